#pragma once
// The installed add-on packs' model files: for every pack of the game folder
// the .ytd and .yft files inside its dlc.rpf, nested archives included, by
// lower-case file name. Reads archives only.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

class RpfReader;

namespace installer {

struct PackFiles {
    std::string name;    // the pack folder's name
    std::string dlcRpf;  // its dlc.rpf relative to the game folder, "/" separated
    // Lower-case .ytd/.yft name -> its path inside dlc.rpf through nested archives.
    std::map<std::string, std::string> files;
};

// One installed add-on pack folder.
struct InstalledPack {
    std::string name;
    std::filesystem::path folder;
};

// The add-on pack folders of the game folder: the folders of the mods
// dlcpacks folder, then those of the game's own dlcpacks folder whose name
// (in any case) is not already listed and is not one of the game's own packs.
// Links are not followed.
std::vector<InstalledPack> installedPackFolders(const std::filesystem::path& gameDir);

std::vector<PackFiles> indexInstalledPacks(const std::filesystem::path& gameDir);
// The same over a pack list the caller already has.
std::vector<PackFiles> indexInstalledPacks(const std::filesystem::path& gameDir, const std::vector<InstalledPack>& packs);

// Adds the model files of one archive level (paths preceded by `prefix`) and
// of its nested archives, down to three levels below dlc.rpf.
void indexRpf(const RpfReader& reader, const std::string& prefix, PackFiles& pack, int depth);

}  // namespace installer
