// Wine and Proton prefixes have no Windows form: on Windows the game runs
// on the system itself, so there are no prefixes, Steam compatibility data or
// runners to find, and no prefix is searched. A Steam client's libraries are
// read the same way on every system (steam_libraries.cpp). Looking a program up on the
// search path is the system's own (SearchPathW).
#include "platform/win32/win32.h"

#include "platform/wine_prefixes.h"

namespace platform {

std::vector<std::filesystem::path> steamRoots() { return {}; }

std::vector<KnownPrefix> knownPrefixes() { return {}; }

PrefixRunner protonRunnerFor(const std::filesystem::path& compatData, const std::filesystem::path& steamRoot, bool) {
    PrefixRunner runner;
    runner.compatData = compatData;
    runner.steamRoot = steamRoot;
    runner.missing = "Windows programs run on Windows itself, without Wine or Proton";
    return runner;
}

// The Windows sources of the search for installations (game/game_search.h).
std::vector<std::string> searchedPlaces() {
    return {
        "Rockstar Games Launcher: its registry entry and the game's uninstall entry",
        "Steam: the folder in its registry entry, with its libraries",
        "Epic Games Launcher: the manifests in ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests",
        "fixed drives: Games, Program Files, SteamLibrary and similar folders",
    };
}

bool windowsProgramsRunNatively() { return true; }

std::filesystem::path findOnPath(const std::string& name) {
    if (name.empty()) return {};
    const std::wstring wide = win32::widen(name);
    std::wstring buffer(32768, L'\0');
    const DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(buffer.size()), buffer.data(),
                                  nullptr);
    if (n == 0 || n >= buffer.size()) return {};
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

}  // namespace platform
