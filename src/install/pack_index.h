#pragma once
// The installed add-on packs' model files: for every add-on pack of the game folder
// the .ytd and .yft files inside its dlc.rpf, nested archives included, by
// lower-case file name. Reads archives only.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install/vehicle_manager.h"

class RpfReader;

namespace installer {

struct PackFiles {
    std::string name;    // the pack folder's name
    std::string dlcRpf;  // its dlc.rpf relative to the game folder, "/" separated
    // Lower-case .ytd/.yft name -> its path inside dlc.rpf through nested archives.
    std::map<std::string, std::string> files;
};

// The index over the game folder's effective add-on pack list.
std::vector<PackFiles> indexInstalledPacks(const std::filesystem::path& gameDir);
// The same over the pack list the caller already has.
std::vector<PackFiles> indexInstalledPacks(const std::filesystem::path& gameDir, const std::vector<AddonPack>& packs);

// Adds the model files of one archive level (paths preceded by `prefix`) and
// of its nested archives, down to three levels below dlc.rpf.
void indexRpf(const RpfReader& reader, const std::string& prefix, PackFiles& pack, int depth);

}  // namespace installer
