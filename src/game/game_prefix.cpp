/*
 * Finds the Wine or Proton prefix for a game folder by trying three sources in turn: a prefix that
 * contains the folder, the Steam library around it, and the install folders named by the
 * launchers' settings. The first two work from the path alone and run once for the path as given
 * and once for the path with links resolved. The first match returns at once; otherwise the result
 * carries a translated reason.
 */
#include "game/game_prefix.h"

#include <system_error>

#include "foundation/message.h"
#include "platform/pathrules.h"
#include "platform/wine_registry.h"

namespace gamedir {

namespace {

namespace fs = std::filesystem;

// Gives both sides of a comparison the same form, so a folder reached through a link equals its
// target. fs::canonical fails for a path that does not exist, which then gets only its "." and
// ".." parts tidied.
fs::path canonicalOr(const fs::path& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

// The Steam client whose libraries hold `library`; the first client when none does.
fs::path steamRootFor(const fs::path& library) {
    const auto roots = platform::steamRoots();
    const fs::path wanted = canonicalOr(library);
    for (const auto& root : roots)
        for (const auto& candidate : platform::steamLibraries(root))
            if (canonicalOr(candidate) == wanted) return root;
    return roots.empty() ? fs::path() : roots.front();
}

// The translation of `id` with its "%s" replaced by `value`.
std::string trWith(const char* id, const std::string& value) {
    std::string text = trUtf8(id);
    // A translation without "%s" is returned as it is, without the value.
    const std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

GamePrefix prefixOfGame(const fs::path& gameFolder) {
    GamePrefix result;
    if (gameFolder.empty()) {
        result.missing = trUtf8("no game folder is set");
        return result;
    }
    const fs::path folder = canonicalOr(gameFolder);
    const auto known = platform::knownPrefixes();
    // The returned pointer refers into `known`, so it holds only until this function returns; the
    // match is copied into the result.
    auto knownFor = [&](const fs::path& prefixFolder) -> const platform::KnownPrefix* {
        const fs::path wanted = canonicalOr(prefixFolder);
        for (const auto& prefix : known)
            if (canonicalOr(prefix.folder) == wanted) return &prefix;
        return nullptr;
    };

    // The folder as given and as it is on disk: a library may be reached through a link.
    for (const fs::path& path : {gameFolder.lexically_normal(), folder}) {
        fs::path at = path;
        while (!at.empty() && !at.has_filename()) at = at.parent_path();
        // Inside a prefix.
        const fs::path holding = platform::prefixHolding(at);
        if (!holding.empty()) {
            result.found = true;
            if (const auto* prefix = knownFor(holding)) {
                result.prefix = *prefix;
                if (prefix->launcher == platform::PrefixLauncher::steam && !prefix->runner.known())
                    result.prefix.runner = platform::protonRunnerFor(prefix->runner.compatData, prefix->runner.steamRoot);
            } else {
                // A prefix that no launcher lists still counts as found; only its runner is
                // unknown, and the reason goes into runner.missing.
                result.prefix.folder = holding;
                result.prefix.runner.missing = trWith("no launcher on this system names the prefix %s", holding.string());
            }
            return result;
        }
        // In a Steam library.
        const fs::path common = at.parent_path();
        // For "/lib/steamapps/common/Game" this climbs to "common", then to "steamapps"; the
        // library itself is one level higher.
        const fs::path steamapps = common.parent_path();
        if (!platform::equalsFolded(common.filename().string(), "common") ||
            !platform::equalsFolded(steamapps.filename().string(), "steamapps"))
            continue;
        const fs::path compatData = steamapps / "compatdata" / kSteamAppId;
        if (platform::isWinePrefix(compatData / "pfx")) {
            result.found = true;
            result.prefix.folder = compatData / "pfx";
            result.prefix.launcher = platform::PrefixLauncher::steam;
            result.prefix.appId = kSteamAppId;
            result.prefix.library = steamapps.parent_path();
            result.prefix.runner = platform::protonRunnerFor(compatData, steamRootFor(steamapps.parent_path()));
            return result;
        }
        result.missing = trWith("the game's Proton prefix %s is not there yet (Steam makes it when the game is "
                                "first started)",
                                (compatData / "pfx").string());
    }
    // Set only by the Steam branch above: a game in a Steam library without its Proton prefix ends
    // here, and the launchers' settings are not asked.
    if (!result.missing.empty()) return result;

    // Named by a launcher's settings.
    for (const auto& prefix : known)
        for (const auto& named : prefix.gameFolders)
            if (canonicalOr(named) == folder) {
                result.found = true;
                result.prefix = prefix;
                return result;
            }

    result.missing = trUtf8(
        "the game folder is neither in a Steam library nor inside a Wine prefix, and no launcher's settings name a "
        "prefix for it");
    return result;
}

}  // namespace gamedir
