#pragma once
// The Wine or Proton prefix that the game of a game folder runs in, and how
// its launcher runs programs there (platform/wine_prefixes.h):
//  - a folder inside a prefix's drive_c: that prefix;
//  - a folder in a Steam library (<library>/steamapps/common/<folder>): the
//    library's steamapps/compatdata/271590/pfx, run with the Proton that Steam
//    recorded for it;
//  - a folder that Heroic or Lutris names as a game's install folder: that
//    game's prefix.
// Nothing is created; a prefix that is not there is not found.
#include <filesystem>
#include <string>

#include "platform/wine_prefixes.h"

namespace gamedir {

inline constexpr const char* kSteamAppId = "271590";

struct GamePrefix {
    bool found = false;
    platform::KnownPrefix prefix;  // folder, launcher and runner when found
    std::string missing;           // when not found: why, in English (the caller translates)
};

GamePrefix prefixOfGame(const std::filesystem::path& gameFolder);

}  // namespace gamedir
