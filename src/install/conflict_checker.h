#pragma once
// The conflict checks of one game folder: problems between the things mods put
// there. Read only; every operation reads the disk afresh, so several checkers
// may run at once on different threads.
//
// The effective add-on pack list is shared by the checks, the installer and
// the diagnostics: one AddonPack per pack folder name (compared in lower
// case), ordered by that lower-case name, from <game>/update/x64/dlcpacks and
// <game>/mods/update/x64/dlcpacks, where the mods copy takes the place of the
// game folder's pack of the same name. Base-game packs are never in it.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "game/finding.h"
#include "install/vehicle_manager.h"

class ConflictChecker {
public:
    explicit ConflictChecker(std::filesystem::path gameDir) : gameDir(std::move(gameDir)) {}

    std::filesystem::path gameDir;

    // The game's 38 own pack names and every pack folder of
    // <game>/update/x64/dlcpacks whose dlc.rpf is encrypted, lower-cased.
    std::set<std::string> baseGamePackNames() const;
    // The effective add-on pack list; appends a note when packs lie in both
    // dlcpacks folders.
    std::vector<AddonPack> checkPackLocations(const std::set<std::string>& baseGamePacks,
                                              std::vector<Finding>& findings) const;
    // The effective add-on pack list alone.
    std::vector<AddonPack> listAddonPacks() const;
};

// The names joined with ", ", at most `limit` of them, then ", … (+N)" for the rest.
std::wstring formatNameList(const std::vector<std::string>& names, std::size_t limit);
// Decimal digits of a count.
std::wstring toWideDecimal(std::uint64_t value);
