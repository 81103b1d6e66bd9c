#pragma once
// Where the data the program ships lies: the translation catalogues (lang/),
// the data files (data/compat.json, an optional data/diagnostic_rules.json)
// and corvaneignore.example. An installed program (PREFIX/bin/vintrel,
// PREFIX/libexec/vintrel/vintrel-gui) finds them in PREFIX/share/vintrel; a
// program in the build folder finds the same layout beside itself.
#include <filesystem>
#include <string>
#include <vector>

// The data folder of the program at `program`: "../share/vintrel" from its
// folder, or "../../share/vintrel" (from libexec/vintrel), whichever is a
// folder; else the program's own folder. Empty for an empty path.
std::filesystem::path programDataFolderFor(const std::filesystem::path& program);
// The running program's (programPath()).
std::filesystem::path programDataFolder();

// "data" in the data folder: compat.json and diagnostic_rules.json.
std::filesystem::path programDataFilesFolder();

// What of the shipped data is missing from `dataFolder`, one translated line
// each ("compat.json", then the translation catalogues); empty when all is
// there.
std::vector<std::string> missingProgramData(const std::filesystem::path& dataFolder);
// The warning shown at start when something is missing: what is missing,
// where it was looked for, what the program does without it and how to get it
// back. Empty when nothing is missing.
std::string missingProgramDataText(const std::filesystem::path& dataFolder);

// The PNG files of the program's icon for the window, smallest first: those
// of the installed icon theme (PREFIX/share/icons/hicolor/NxN/apps/vintrel.png
// beside the data folder), else those of the build folder (icons/vintrel-N.png
// in the data folder). Only files that exist.
std::vector<std::filesystem::path> programIconFiles(const std::filesystem::path& dataFolder);
