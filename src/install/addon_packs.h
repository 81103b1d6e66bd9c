#pragma once
// The effective add-on pack list of a game folder, shared by the installer,
// the installed-pack index, the diagnostics and the conflict checks: one
// AddonPack per pack folder name (compared in lower case), ordered by that
// lower-case name (byte order), from <game>/update/x64/dlcpacks and
// <game>/mods/update/x64/dlcpacks, where the mods copy takes the place of the
// game folder's pack of the same name (inModsFolder set). Base-game packs are
// never in it. Nothing is cached: every call inspects each pack afresh.
//
// A failure while stepping through a folder listing is thrown as
// std::filesystem::filesystem_error, as are status errors of the inspection.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "install/vehicle_manager.h"

namespace installer {

// The game's 38 own pack names and every pack folder of
// <game>/update/x64/dlcpacks whose dlc.rpf opens as an encrypted archive, all
// lower-cased.
std::set<std::string> baseGamePackNames(const std::filesystem::path& gameDir);

// The effective list with the given base-game names left out; the names of
// mods packs that replaced a pack of the game folder (as spelled under mods,
// in listing order) are appended to `foundTwice` when given.
std::vector<AddonPack> effectiveAddonPacks(const std::filesystem::path& gameDir,
                                           const std::set<std::string>& baseGamePacks,
                                           std::vector<std::string>* foundTwice);

// effectiveAddonPacks with baseGamePackNames.
std::vector<AddonPack> listAddonPacks(const std::filesystem::path& gameDir);

}  // namespace installer
