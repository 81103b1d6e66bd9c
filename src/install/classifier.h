#pragma once
// Classification of an unpacked mod: where every file belongs in the game
// folder, grouped into install units, the units that are alternatives of each
// other, and the files that are not installed with the reason.
//
// The walk follows no symbolic link (a link is neither a file nor a folder
// here); a name that is not valid UTF-8 is reported as an unknown file. Files
// are only read to look for a few byte strings; nothing is changed on disk.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rpf/classify_result.h"

namespace classifier {

// Classifies the mod in `root`. `modName` names an add-on pack when nothing
// better is found; `intoModsFolder` puts add-on packs under "mods/".
ClassifyResult classify(const std::filesystem::path& root, const std::string& modName, bool intoModsFolder);

// Where a loose DLL belongs: 0 Corvane plugin, 1 RAGE Plugin Hook plugin, 2
// ScriptHookVDotNet script, 3 game-root library, 4 not known.
int identifyDll(const std::filesystem::path& file);

InstallType dominantKind(const std::vector<ClassifiedFile>& files);
InstallType targetAreaOf(std::string_view target);

// Whether a file of at most 64 MiB holds the byte string.
bool fileContains(const std::filesystem::path& path, std::string_view bytes);

bool isDocumentationFile(const std::filesystem::path& file);
bool isKnownDependencyDll(std::string_view nameLower);
// The text, or "" when it is a generic pack folder name ("addon", "dlc", ...).
std::string packNameFromTitle(const std::string& text);
// Lower-case ASCII letters, digits and single "_", at most 32 characters;
// "addon_pack" when nothing is left.
std::string sanitisePackName(std::string_view text);
// The known game folders of a "/" path written in their fixed spelling.
std::string canonicalFolderCase(std::string_view path);
// The path relative to the base, lexically, with "/" separators.
std::string relativeSlashPath(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace classifier

// True when the folder is empty, or the path is longer than the folder,
// starts with it and has "/" right after it.
bool isInFolder(std::string_view path, std::string_view folder);
