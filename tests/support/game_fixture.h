#pragma once
// Game folders and their dlclist.xml for the installation tests, made by code.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A dlclist.xml as the game ships it: declaration, SMandatoryPacksData,
// Paths, one Item per line, indented by two spaces.
std::string dlclistXml(const std::vector<std::string>& lines);

// An update.rpf holding common/data/dlclist.xml with `dlclist`, plus a
// filler file; encrypted (the NG word) when asked. Returns the path.
std::filesystem::path writeUpdateRpf(const std::filesystem::path& file, const std::string& dlclist,
                                     bool encrypted = false);

// The text of common/data/dlclist.xml inside an archive; empty when it cannot be read.
std::string dlclistInArchive(const std::filesystem::path& archive);

// A minimal Legacy game folder: GTA5.exe and an update/update.rpf with the
// given lines.
void makeGameFolder(const std::filesystem::path& game, const std::vector<std::string>& lines);

// Every regular file below a folder with its content, keyed by the path
// relative to it ("/" separators); links listed as "->" + target.
std::vector<std::pair<std::string, std::string>> treeContents(const std::filesystem::path& folder);

}  // namespace testsupport
