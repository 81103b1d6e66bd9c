/*
 * Finds the Wine prefixes that Steam, Heroic, Lutris, Bottles and plain Wine keep under the user's
 * home, and works out which Wine or Proton runs each. knownPrefixes() passes one Found through a
 * scanner per launcher; a scanner builds each KnownPrefix from folders and settings files and
 * hands it to addPrefix, which drops folders that are no prefix and merges those that resolve to
 * one place. The scanners' order counts, as the first to name a prefix fixes its launcher and app
 * id. A runner that cannot be used is no error: its reason goes into the runner's missing text.
 */
#include "platform/wine_prefixes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/fd.h"
#include "platform/jsontext.h"
#include "platform/userdirs.h"
#include "platform/wine_registry.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// 16 MiB, or 16777216 bytes; a file of just that size is still read. The buffer is allocated from
// the file's size, so this also bounds the memory.
constexpr std::uint64_t kMaxConfigFile = 16 * 1024 * 1024;

// A whole small text file (links followed); false when missing, unreadable or too large.
bool readSmallFile(const fs::path& path, std::string& text) {
    // Cleared before anything can fail, because heroicPrefixes reuses one string for many files
    // and must not see the last one's text again.
    text.clear();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file test below then turns it down.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    struct stat st {};
    // Asked of the open descriptor and not of the path, so the file that is checked is the file
    // that is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxConfigFile)
        return false;
    std::string buffer(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // read() may give fewer bytes than asked for, so it is repeated until the buffer is full; a
    // signal's interruption is no end.
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat gives fewer bytes than its size said; this drops the zero
    // bytes left at the buffer's end.
    buffer.resize(done);
    text = std::move(buffer);
    return true;
}

// stat follows links, so a link to a folder counts as a folder.
bool isDirectory(const fs::path& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular-file test is needed beside X_OK, since access() also grants X_OK on a folder that
// may be entered.
bool isExecutableFile(const fs::path& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The subfolders of a folder, sorted; none when it cannot be listed.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error_code forms a missing or unreadable folder ends the loop and does not throw.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (isDirectory(it->path())) out.push_back(it->path());
    // Directory order is unspecified. Sorting keeps results the same from run to run, which
    // matters where the first match wins, as in protonRunnerFor.
    std::sort(out.begin(), out.end());
    return out;
}

fs::path home() { return homeFolderPath(); }

// A value of a "key: value" line of a simple YAML file, quotes taken off.
std::string yamlScalar(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Takes off one matching pair only; the size test keeps a lone quote character from counting
    // as both ends. Escapes inside the quotes stay as written.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

// The values of "section: / key: value" pairs of a block-style YAML file (one level).
std::string yamlValue(std::string_view text, std::string_view section, std::string_view key) {
    // The last unindented name seen, which is the section that indented lines belong to. For
    // section "game" and key "prefix", the line "game:" sets it and "  prefix: /a" then returns
    // "/a". An empty section asks for an unindented key instead.
    std::string current;
    for (const std::string& line : splitTextLines(text)) {
        if (line.empty() || line[0] == '#') continue;
        const bool indented = line[0] == ' ' || line[0] == '\t';
        std::string_view body = line;
        while (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
        // Split at the first colon, so a value may hold colons itself: "exe: /a:b" gives "/a:b".
        const std::size_t colon = body.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = body.substr(0, colon);
        if (!indented) {
            current = std::string(name);
            if (section.empty() && name == key) return yamlScalar(body.substr(colon + 1));
            continue;
        }
        if (!section.empty() && current == section && name == key) return yamlScalar(body.substr(colon + 1));
    }
    return "";
}

// The prefixes found so far, with the final path of each (to drop a prefix
// that two launchers name, or one reached through a link).
struct Found {
    // The two vectors run in parallel: entry i of both is the same prefix, so they must grow
    // together.
    std::vector<KnownPrefix> list;
    std::vector<fs::path> finalPaths;
};

void addPrefix(Found& out, KnownPrefix prefix) {
    // The one gate for all scanners: they may offer folders that do not exist or are not prefixes,
    // and those end here.
    if (!isWinePrefix(prefix.folder)) return;
    std::error_code ec;
    fs::path canonical = fs::canonical(prefix.folder, ec);
    // A path that cannot be resolved is still compared in its tidied form, so "/a/./b" and "/a/b"
    // match.
    if (ec) canonical = prefix.folder.lexically_normal();
    for (std::size_t i = 0; i < out.list.size(); ++i) {
        if (out.finalPaths[i] != canonical) continue;
        // The same place again: the earlier entry keeps its launcher and app id, gains the game
        // folders, and takes the new runner only if it had no known one.
        KnownPrefix& known = out.list[i];
        for (auto& folder : prefix.gameFolders) known.gameFolders.push_back(folder);
        if (!known.runner.known() && prefix.runner.known()) known.runner = prefix.runner;
        return;
    }
    out.list.push_back(std::move(prefix));
    out.finalPaths.push_back(std::move(canonical));
}

PrefixRunner systemWine() {
    PrefixRunner runner;
    runner.wine = findOnPath("wine");
    // An unusable runner still gives a listed prefix; the text tells why it cannot be started.
    if (runner.wine.empty()) runner.missing = "no \"wine\" program was found on PATH";
    return runner;
}

void winePrefixes(Found& out) {
    std::vector<fs::path> folders;
    // A relative WINEPREFIX would depend on the current folder, so only an absolute one is taken.
    // If it names ~/.wine, addPrefix merges the two.
    if (const char* env = std::getenv("WINEPREFIX"); env && env[0] == '/') folders.emplace_back(env);
    folders.push_back(home() / ".wine");
    for (const auto& folder : folders) {
        KnownPrefix prefix;
        prefix.folder = folder;
        prefix.launcher = PrefixLauncher::wine;
        prefix.runner = systemWine();
        addPrefix(out, std::move(prefix));
    }
}

void steamPrefixes(Found& out) {
    for (const auto& root : steamRoots()) {
        for (const auto& library : steamLibraries(root)) {
            for (const auto& compat : subfolders(library / "steamapps" / "compatdata")) {
                KnownPrefix prefix;
                // Steam names the outer folder by app id and the prefix sits in its pfx:
                // compatdata/620/pfx gives the app id "620".
                prefix.folder = compat / "pfx";
                prefix.launcher = PrefixLauncher::steam;
                prefix.appId = compat.filename().string();
                prefix.library = library;
                // addPrefix tests this too, but asking first saves protonRunnerFor's file reading
                // for folders without a prefix.
                if (!isWinePrefix(prefix.folder)) continue;
                // false limits the lookup to the paths recorded in config_info, so listing many
                // prefixes does not read every installed build's script for each of them. The
                // runner gets the outer folder, not pfx.
                prefix.runner = protonRunnerFor(compat, root, false);
                addPrefix(out, std::move(prefix));
            }
        }
    }
}

std::vector<fs::path> heroicConfigFolders() {
    return {configHomePath() / "heroic", home() / ".var/app/com.heroicgameslauncher.hgl/config/heroic"};
}

// Heroic's wine or Proton for a wineVersion object and a prefix folder as its settings give them.
void heroicRunner(const nlohmann::json& wineVersion, const fs::path& winePrefix, KnownPrefix& prefix) {
    prefix.folder = winePrefix;
    // The settings may name the folder above pfx. If neither place is a prefix, the folder stays
    // as given and addPrefix drops it.
    if (!isWinePrefix(winePrefix) && isWinePrefix(winePrefix / "pfx")) prefix.folder = winePrefix / "pfx";
    if (!wineVersion.is_object()) {
        prefix.runner.missing = "Heroic's settings name no Wine for this game";
        return;
    }
    const std::string bin = wineVersion.value("bin", std::string());
    const std::string type = wineVersion.value("type", std::string());
    if (type == "proton") {
        if (isExecutableFile(bin)) {
            prefix.runner.proton = bin;
            // The folder as the settings give it, even when prefix.folder has moved into its pfx:
            // for Proton the compat data folder is the one that holds pfx.
            prefix.runner.compatData = winePrefix;
            const auto roots = steamRoots();
            if (!roots.empty()) prefix.runner.steamRoot = roots.front();
        } else {
            prefix.runner.missing = "the Proton that Heroic names (" + bin + ") is not there";
        }
    } else if (type == "wine" || type == "toolkit" || type.empty()) {
        // A missing type lands here too and is treated as Wine. An empty bin fails the executable
        // test and gets its own message below, without an empty name in brackets.
        if (isExecutableFile(bin)) prefix.runner.wine = bin;
        else if (bin.empty()) prefix.runner.missing = "Heroic's settings name no Wine for this game";
        else prefix.runner.missing = "the Wine that Heroic names (" + bin + ") is not there";
    } else {
        prefix.runner.missing = "Heroic runs this game with \"" + type + "\", which this program cannot start";
    }
}

void heroicPrefixes(Found& out) {
    for (const auto& config : heroicConfigFolders()) {
        if (!isDirectory(config)) continue;
        std::string text;
        // Stays an empty object when installed.json is absent or not an object; the games are then
        // listed without a game folder.
        nlohmann::json installed = nlohmann::json::object();
        if (readSmallFile(config / "legendaryConfig/legendary/installed.json", text)) {
            nlohmann::json parsed;
            if (parseJsonLimited(text, parsed) && parsed.is_object()) installed = std::move(parsed);
        }
        // Stays null when there are no defaults, so the is_object() tests below skip the fallback.
        nlohmann::json defaults;
        if (readSmallFile(config / "config.json", text)) {
            nlohmann::json parsed;
            if (parseJsonLimited(text, parsed) && parsed.is_object() && parsed.contains("defaultSettings"))
                defaults = parsed["defaultSettings"];
        }
        std::error_code ec;
        fs::directory_iterator it(config / "GamesConfig", ec), end;
        std::vector<fs::path> files;
        for (; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json") files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            nlohmann::json parsed;
            if (!readSmallFile(file, text) || !parseJsonLimited(text, parsed) || !parsed.is_object()) continue;
            const std::string app = file.stem().string();
            // The settings sit under a key equal to the file's stem, or else at the top level.
            // Both choices are lvalues, so this refers into parsed and holds only while parsed
            // lives.
            const nlohmann::json& settings = parsed.contains(app) ? parsed[app] : parsed;
            if (!settings.is_object()) continue;
            std::string winePrefix = settings.value("winePrefix", std::string());
            // settings is const, and operator[] on a const JSON object must not be given an absent
            // key, hence the contains() test.
            nlohmann::json wineVersion = settings.contains("wineVersion") ? settings["wineVersion"] : nlohmann::json();
            // The prefix and the Wine version fall back to the defaults separately, so a game may
            // set one and inherit the other.
            if (winePrefix.empty() && defaults.is_object()) winePrefix = defaults.value("winePrefix", std::string());
            if (!wineVersion.is_object() && defaults.is_object() && defaults.contains("wineVersion"))
                wineVersion = defaults["wineVersion"];
            if (winePrefix.empty() || winePrefix[0] != '/') continue;
            KnownPrefix prefix;
            prefix.launcher = PrefixLauncher::heroic;
            prefix.appId = app;
            heroicRunner(wineVersion, winePrefix, prefix);
            if (installed.contains(app) && installed[app].is_object()) {
                const std::string path = installed[app].value("install_path", std::string());
                if (!path.empty() && path[0] == '/') prefix.gameFolders.emplace_back(path);
            }
            addPrefix(out, std::move(prefix));
        }
    }
    // Picks up prefix folders that no game's settings name. It runs after the settings, so a
    // prefix found there keeps its app id and runner, and this nameless entry only merges into it.
    for (const fs::path& folder : {home() / "Games/Heroic/Prefixes", home() / "Games/Heroic/Prefixes/default"}) {
        for (const auto& sub : subfolders(folder)) {
            KnownPrefix prefix;
            prefix.launcher = PrefixLauncher::heroic;
            prefix.folder = isWinePrefix(sub / "pfx") ? sub / "pfx" : sub;
            prefix.runner.missing = "Heroic's settings name no game for this prefix";
            addPrefix(out, std::move(prefix));
        }
    }
}

void lutrisPrefixes(Found& out) {
    // Lutris's own Wine builds: a version from a game's file is a folder name under here, with the
    // program at bin/wine.
    const fs::path runners = dataHomePath() / "lutris/runners/wine";
    for (const fs::path& folder : {configHomePath() / "lutris/games", dataHomePath() / "lutris/games"}) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        std::vector<fs::path> files;
        for (; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".yml") files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::string text;
            if (!readSmallFile(file, text)) continue;
            const std::string prefixText = yamlValue(text, "game", "prefix");
            if (prefixText.empty() || prefixText[0] != '/') continue;
            KnownPrefix prefix;
            prefix.launcher = PrefixLauncher::lutris;
            prefix.appId = file.stem().string();
            prefix.folder = prefixText;
            const std::string exe = yamlValue(text, "game", "exe");
            // The folder of the program stands for the game's folder: "/g/Foo/foo.exe" gives
            // "/g/Foo". A relative exe is passed over.
            if (!exe.empty() && exe[0] == '/') prefix.gameFolders.push_back(fs::path(exe).parent_path());
            const std::string version = yamlValue(text, "wine", "version");
            if (version.empty()) {
                prefix.runner.missing = "Lutris's settings for this game name no Wine version";
            } else if (version == "system") {
                prefix.runner = systemWine();
            } else if (isExecutableFile(runners / version / "bin/wine")) {
                prefix.runner.wine = runners / version / "bin/wine";
            } else {
                prefix.runner.missing = "the Wine that Lutris names (" + version + ") is not in " + runners.string();
            }
            addPrefix(out, std::move(prefix));
        }
    }
}

void bottlesPrefixes(Found& out) {
    // The bottles and their runners share one data folder, so a bottle's runner is looked for in
    // the same installation, native or Flatpak.
    for (const fs::path& data : {dataHomePath() / "bottles", home() / ".var/app/com.usebottles.bottles/data/bottles"}) {
        for (const auto& bottle : subfolders(data / "bottles")) {
            KnownPrefix prefix;
            prefix.launcher = PrefixLauncher::bottles;
            prefix.folder = bottle;
            prefix.appId = bottle.filename().string();
            std::string text;
            // The empty section asks for a top-level key. An unreadable bottle.yml and one without
            // a Runner both end as an empty name.
            const std::string runner = readSmallFile(bottle / "bottle.yml", text) ? yamlValue(text, "", "Runner") : "";
            if (runner.empty()) {
                prefix.runner.missing = "the bottle's bottle.yml names no runner";
            } else if (runner.rfind("sys-", 0) == 0) {
                // Any name that begins with "sys-" means the system's Wine; the rest of the name
                // is not compared with what PATH gives.
                prefix.runner = systemWine();
            } else if (isExecutableFile(data / "runners" / runner / "bin/wine")) {
                prefix.runner.wine = data / "runners" / runner / "bin/wine";
            } else {
                prefix.runner.missing = "the runner that Bottles names (" + runner + ") is not there";
            }
            addPrefix(out, std::move(prefix));
        }
    }
}

// CURRENT_PREFIX_VERSION="..." of a proton script.
std::string prefixVersionOf(const fs::path& proton) {
    std::string text;
    if (!readSmallFile(proton, text)) return "";
    const std::size_t at = text.find("CURRENT_PREFIX_VERSION=\"");
    if (at == std::string::npos) return "";
    // 24 is the length of the searched text with its opening quote, so start is the first
    // character of the version: CURRENT_PREFIX_VERSION="A-1" gives "A-1".
    const std::size_t start = at + 24;
    const std::size_t end = text.find('"', start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

std::string firstLine(const std::string& text) {
    // Without a line break end is npos, and substr then takes the whole text.
    const std::size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

std::vector<fs::path> steamRoots() {
    const fs::path h = home();
    // The order is a preference: heroicRunner takes the first root that exists.
    const std::vector<fs::path> candidates = {
        h / ".local/share/Steam",
        h / ".steam/steam",
        h / ".steam/root",
        h / ".steam/debian-installation",
        h / ".var/app/com.valvesoftware.Steam/.local/share/Steam",
        h / ".var/app/com.valvesoftware.Steam/data/Steam",
    };
    std::vector<fs::path> out;
    std::vector<fs::path> seen;
    for (const auto& folder : candidates) {
        if (!isDirectory(folder)) continue;
        std::error_code ec;
        // Several candidates are often links to one folder. They are compared by final path, but
        // the folder is returned as it was named here.
        const fs::path real = fs::canonical(folder, ec);
        if (!ec && std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        if (!ec) seen.push_back(real);
        out.push_back(folder);
    }
    return out;
}

namespace {

// The Flatpak's Steam sees ~/.var/app/com.valvesoftware.Steam as the home and
// writes the paths it sees there (~/.local/share/Steam/...): for a client in
// that folder, the place outside the sandbox of such a path; empty otherwise.
fs::path outsideSteamSandbox(const fs::path& path, const fs::path& steamRoot) {
    const fs::path sandbox = home() / ".var/app/com.valvesoftware.Steam";
    // A root outside the sandbox folder gives a relative path that starts with "..", or an empty
    // one; then no translation applies.
    const fs::path client = steamRoot.lexically_relative(sandbox);
    if (client.empty() || *client.begin() == "..") return {};
    // A path outside the home has no counterpart, and one already under .var needs none. Otherwise
    // ~/.local/share/Steam/x becomes ~/.var/app/com.valvesoftware.Steam/.local/share/Steam/x.
    const fs::path inHome = path.lexically_normal().lexically_relative(home());
    if (inHome.empty() || *inHome.begin() == ".." || *inHome.begin() == ".var") return {};
    return sandbox / inHome;
}

}  // namespace

PrefixRunner protonRunnerFor(const fs::path& compatData, const fs::path& steamRoot, bool lookForBuilds) {
    PrefixRunner runner;
    // Set before any search, so a runner that ends with only a missing text still names its
    // folders.
    runner.compatData = compatData;
    runner.steamRoot = steamRoot;
    std::string text;
    std::string version;
    if (readSmallFile(compatData / "config_info", text)) {
        const auto all = splitTextLines(text);
        // The first line is the version; the later ones are searched for paths that lead into the
        // build.
        if (!all.empty()) version = std::string(all[0]);
        for (std::size_t i = 1; i < all.size(); ++i) {
            for (std::string_view marker : {"/files/", "/dist/"}) {
                const std::size_t at = all[i].find(marker);
                if (at == std::string_view::npos) continue;
                // Cutting before the marker leaves the build's top folder:
                // "/s/common/P/files/share/" gives "/s/common/P", where the proton script is
                // expected.
                const fs::path build(std::string(all[i].substr(0, at)));
                for (const fs::path& folder : {build, outsideSteamSandbox(build, steamRoot)}) {
                    if (folder.empty() || !isExecutableFile(folder / "proton")) continue;
                    runner.proton = folder / "proton";
                    return runner;
                }
            }
        }
    }
    // The version file outranks config_info's first line, but only if its own first line is not
    // empty.
    if (readSmallFile(compatData / "version", text) && !firstLine(text).empty()) version = firstLine(text);
    if (!version.empty() && lookForBuilds) {
        std::vector<fs::path> builds;
        for (const auto& library : steamLibraries(steamRoot))
            for (const auto& folder : subfolders(library / "steamapps" / "common")) builds.push_back(folder);
        // Added after the libraries' builds, so when two builds carry the same version, one from
        // steamapps/common is taken.
        for (const auto& folder : subfolders(steamRoot / "compatibilitytools.d")) builds.push_back(folder);
        for (const auto& build : builds) {
            const fs::path proton = build / "proton";
            // The executable test comes first, so scripts are read only where there is something
            // to run.
            if (isExecutableFile(proton) && prefixVersionOf(proton) == version) {
                runner.proton = proton;
                return runner;
            }
        }
    }
    runner.missing = version.empty() ? "Steam has not recorded which Proton runs this prefix"
                                     : "the Proton build that made this prefix (" + version + ") is not installed";
    return runner;
}

std::vector<KnownPrefix> knownPrefixes() {
    Found out;
    steamPrefixes(out);
    heroicPrefixes(out);
    lutrisPrefixes(out);
    bottlesPrefixes(out);
    winePrefixes(out);
    // A member of a local is not moved by a plain return, so std::move is what saves copying the
    // list.
    return std::move(out.list);
}

bool windowsProgramsRunNatively() { return false; }

// Text for people, written by hand: a scanner that gains or loses a folder needs its line changed
// here as well.
std::vector<std::string> searchedPlaces() {
    return {
        "Steam: ~/.local/share/Steam, ~/.steam and the Flatpak's ~/.var/app/com.valvesoftware.Steam, with their libraries",
        "Proton prefixes: steamapps/compatdata/*/pfx of each Steam library",
        "Heroic: its settings and ~/Games/Heroic/Prefixes",
        "Lutris: its games' prefixes",
        "Bottles: ~/.local/share/bottles/bottles",
        "Wine: ~/.wine",
        "fixed drives: Games, Program Files, SteamLibrary and similar folders",
    };
}

fs::path findOnPath(const std::string& name) {
    if (name.empty()) return {};
    // A name with a slash is a path already and is not searched for, as in a shell.
    if (name.find('/') != std::string::npos) return isExecutableFile(name) ? fs::path(name) : fs::path();
    const char* path = std::getenv("PATH");
    // The default list serves only when PATH is unset. A PATH that is set but empty finds nothing.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries are skipped, so the result does not depend on the current
        // folder.
        if (!dir.empty() && dir[0] == '/') {
            const fs::path candidate = fs::path(std::string(dir)) / name;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace platform
