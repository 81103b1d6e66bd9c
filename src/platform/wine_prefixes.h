#pragma once
// The Wine and Proton prefixes that the launchers of this system keep, and how
// each launcher runs a program in them: the Linux form of "the machine" that a
// Windows game's launchers and registry live on.
//
//   Wine      ~/.wine (and $WINEPREFIX): run with the "wine" found on PATH.
//   Steam     <library>/steamapps/compatdata/<id>/pfx of each library of each
//             Steam client (~/.local/share/Steam, ~/.steam/steam, ~/.steam/root,
//             ~/.steam/debian-installation, the Flatpak's
//             ~/.var/app/com.valvesoftware.Steam/.local/share/Steam): run with
//             `proton run` of the Proton build that compatdata/<id>/config_info
//             names (the Flatpak's client names it as its sandbox sees it: its
//             ~/.local/share/Steam is ~/.var/app/com.valvesoftware.Steam/.local/share/Steam)
//             or whose CURRENT_PREFIX_VERSION equals compatdata/<id>/version,
//             STEAM_COMPAT_DATA_PATH the compatdata folder and
//             STEAM_COMPAT_CLIENT_INSTALL_PATH the Steam client.
//   Heroic    its per-game settings (GamesConfig/<app>.json: winePrefix,
//             wineVersion {bin, type}) and its legendary install list
//             (install_path), in $XDG_CONFIG_HOME/heroic or the Flatpak's
//             ~/.var/app/com.heroicgameslauncher.hgl/config/heroic; plus each
//             prefix in its prefixes folder (~/Games/Heroic/Prefixes and
//             .../default), whose runner is then unknown.
//   Lutris    its game files (games/*.yml in $XDG_CONFIG_HOME/lutris and
//             $XDG_DATA_HOME/lutris): game.prefix, game.exe, wine.version; the
//             runner $XDG_DATA_HOME/lutris/runners/wine/<version>/bin/wine.
//   Bottles   $XDG_DATA_HOME/bottles/bottles/* (and the Flatpak's): bottle.yml's
//             Runner, run from bottles/runners/<Runner>/bin/wine ("sys-" runners:
//             the "wine" on PATH).
//
// The home and the XDG folders come from the environment (platform/userdirs.h).
// Nothing here creates a file or runs a program.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

enum class PrefixLauncher { wine, steam, heroic, lutris, bottles };

// How the launcher that keeps a prefix runs a program in it.
struct PrefixRunner {
    std::filesystem::path wine;        // a Wine program, run with WINEPREFIX; empty when not this way
    std::filesystem::path proton;      // a Proton build's "proton" script, run as `proton run`; empty when not
    std::filesystem::path compatData;  // STEAM_COMPAT_DATA_PATH for Proton (holds "pfx")
    std::filesystem::path steamRoot;   // STEAM_COMPAT_CLIENT_INSTALL_PATH for Proton
    std::string missing;               // when neither is known: why, in English
    bool known() const { return !wine.empty() || !proton.empty(); }
};

struct KnownPrefix {
    std::filesystem::path folder;  // the prefix: holds drive_c and system.reg
    PrefixLauncher launcher = PrefixLauncher::wine;
    std::string appId;             // Steam: the compatdata number; Heroic: the app name; Lutris: the file's name
    std::filesystem::path library; // Steam: the library the compatdata folder is in
    std::vector<std::filesystem::path> gameFolders;  // install folders the launcher names for it
    PrefixRunner runner;
};

// The folders of the Steam clients that exist, in the order above, each once.
std::vector<std::filesystem::path> steamRoots();

// The library folders of one Steam client: the client's folder, then those of
// steamapps/libraryfolders.vdf in file order, in the current form (a "path"
// key; a pair of backslashes stands for "/") and in the form before 2021
// ("1" "/path" under "LibraryFolders"). Repeats stay.
std::vector<std::filesystem::path> steamLibraries(const std::filesystem::path& steamRoot);

// Every prefix of every launcher above that exists, each folder once (the
// first launcher to name it keeps it).
std::vector<KnownPrefix> knownPrefixes();

// How Steam runs programs in compatdata/<id> of a library: the Proton build named
// by its config_info or, with `lookForBuilds`, the one in the libraries'
// steamapps/common and the client's compatibilitytools.d whose prefix version
// equals the prefix's (which reads every build's script). knownPrefixes only
// follows config_info; callers that are about to start something ask again.
PrefixRunner protonRunnerFor(const std::filesystem::path& compatData, const std::filesystem::path& steamRoot,
                             bool lookForBuilds = true);

// The places knownPrefixes and the Steam search look in, short, "~" for the home.
std::vector<std::string> searchedPlaces();

// The program `name` as the first executable file of that name in PATH; empty when none.
std::filesystem::path findOnPath(const std::string& name);

// True where Windows programs run on the system itself (Windows): the game
// and its tools then need no prefix and are started as they are.
bool windowsProgramsRunNatively();

}  // namespace platform
