/*
 * Searches for installed copies of the game in the registry, Steam libraries, Epic manifests, Wine
 * prefixes and common folders, and keeps the lists of folders the user has used. Each source turns
 * its hints into paths and passes on only those that isGameFolder accepts; findInstallations runs
 * the sources in a fixed order over one shared set of prefixes, and addCandidate resolves links
 * and drops repeats. A test override, guarded by a mutex, can replace the whole search. The list
 * functions at the end compare folders by a text key, without resolving links on disk.
 */
#include "game/game_search.h"


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <string_view>

#include "game/gamedir.h"
#include "platform/fs.h"
#include "platform/fd.h"
#include "platform/knownfolders.h"
#include "platform/pathrules.h"
#include "platform/userdirs.h"
#include "platform/volumes.h"
#include "platform/wine_prefixes.h"
#include "platform/wine_registry.h"

namespace gamedir {

namespace {

// 16 MiB; readSourceFile refuses larger files, which also bounds the buffer it allocates.
constexpr std::uint64_t kMaxSourceFile = 16 * 1024 * 1024;
// Counts the closing zero, so a registry text of 259 bytes passes and one of 260 is treated as
// absent.
constexpr std::size_t kRegistryBuffer = 260;
// Limits both rememberFolder and splitList, so a stored list cannot grow past it when it is read
// back.
constexpr std::size_t kRememberedMax = 10;
const char* const kSteamAppManifest = "appmanifest_271590.acf";
const char* const kGameFolderName = "Grand Theft Auto V";

// Guards the two override variables below. The flag is separate from the list because an override
// with an empty list is meaningful: it makes the search find nothing.
std::mutex overrideMutex;
bool overrideOn = false;
std::vector<std::filesystem::path> overrideList;

// A whole small text file (links followed, as the launchers' own readers
// would). False when it is missing, unreadable, not a regular file or too large.
bool readSourceFile(const std::filesystem::path& path, std::string& text) {
    text.clear();
    int err = 0;
    // Non-blocking, because opening a named pipe for reading would otherwise wait for a writer
    // before the check for a regular file is reached.
    platform::UniqueFd fd = platform::openPath(path, platform::Open::read | platform::Open::nonBlocking, err);
    if (!fd) return false;
    platform::FileStatus st;
    // The status is taken from the open descriptor, not from the path, so the checks apply to the
    // very file that is read below.
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile() || st.size > kMaxSourceFile)
        return false;
    std::string buffer(static_cast<std::size_t>(st.size), '\0');
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::int64_t n = platform::readSome(fd.get(), buffer.data() + done, buffer.size() - done);
        if (n < 0) return false;
        // The file became shorter after its size was taken; the resize below cuts the unused rest
        // of the buffer. Bytes added in the meantime are not read.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    buffer.resize(done);
    text = std::move(buffer);
    return true;
}

// The views point into `text`, which has to outlive them. "a\n\nb\n" gives "a", "" and "b": empty
// lines stay, but a final newline adds none. A "\r" before the newline stays in the line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The quoted value after the first `"key"` in a line: the next quote opens
// it, the one after closes it. False when the line has no such value.
bool quotedValueAfter(std::string_view line, std::string_view quotedKey, std::string& value) {
    // The key is passed with its quotes, so it cannot match the tail of a longer key. In a line
    // such as "installdir" "GTA" the search goes on behind the key's closing quote and yields GTA.
    // `value` is left untouched when false is returned.
    const std::size_t key = line.find(quotedKey);
    if (key == std::string_view::npos) return false;
    const std::size_t open = line.find('"', key + quotedKey.size());
    if (open == std::string_view::npos) return false;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    value = std::string(line.substr(open + 1, close - open - 1));
    return true;
}

// Returns no element or one, so callers can loop over the result instead of testing it. The folder
// kind stays 0 here; addCandidate fills it in.
std::vector<GameCandidate> candidateIf(const std::filesystem::path& folder, const char* label) {
    if (folder.empty() || !isGameFolder(folder)) return {};
    return {GameCandidate{folder, label, true, 0}};
}

// Splits at both kinds of slash and drops empty parts, so "/a//b/" and "a\b" both give "a" and
// "b". The leading slash is lost this way, which is why callers ask rooted() as well.
std::vector<std::string> pathElements(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == '/' || c == '\\') {
            if (!current.empty()) parts.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

bool rooted(const std::string& text) { return !text.empty() && (text[0] == '/' || text[0] == '\\'); }

// Compares letter case exactly, unlike folderKey, and ignores doubled or trailing slashes. The
// rooted test keeps "/a/b" and "a/b" apart.
bool equalPaths(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string ta = a.string(), tb = b.string();
    return rooted(ta) == rooted(tb) && pathElements(ta) == pathElements(tb);
}

// The prefixes of the launchers, with their registries read at most once per search.
struct Prefixes {
    // `registries` holds one entry for each element of `known`, in the same order.
    std::vector<platform::KnownPrefix> known;
    std::vector<platform::PrefixRegistry> registries;
};

Prefixes findPrefixes() {
    Prefixes set;
    set.known = platform::knownPrefixes();
    for (const auto& prefix : set.known) set.registries.emplace_back(prefix.folder);
    return set;
}

// One registry's string values of a key list, as folders: the stand-in's as
// they stand, a prefix's Windows paths through the prefix's drives.
void registryCandidates(const Prefixes& prefixes, const std::vector<const char*>& keys, const char* valueName,
                        const char* label, std::vector<GameCandidate>& out) {
    // The registry behind readRegistryString comes first and its values are used as paths
    // directly. Every key is tried even after a hit; addCandidate later removes a folder that two
    // keys name.
    for (const char* key : keys)
        for (auto& c : candidateIf(readRegistryString(platform::RegistryRoot::localMachine, key, valueName), label))
            out.push_back(std::move(c));
    for (const auto& registry : prefixes.registries)
        for (const char* key : keys) {
            const std::string text = registry.readString(platform::RegistryRoot::localMachine, key, valueName);
            // The same length limit that readRegistryString applies, so both kinds of registry
            // accept the same texts.
            if (text.empty() || text.size() + 1 > kRegistryBuffer) continue;
            for (auto& c : candidateIf(platform::hostPathInPrefix(registry.prefix(), text), label))
                out.push_back(std::move(c));
        }
}

std::vector<GameCandidate> rockstarFrom(const Prefixes& prefixes) {
    std::vector<GameCandidate> out;
    registryCandidates(prefixes,
                       {"SOFTWARE\\WOW6432Node\\Rockstar Games\\Grand Theft Auto V",
                        "SOFTWARE\\Rockstar Games\\Grand Theft Auto V"},
                       "InstallFolder", "Rockstar", out);
    return out;
}

std::vector<GameCandidate> uninstallFrom(const Prefixes& prefixes) {
    std::vector<GameCandidate> out;
    registryCandidates(
        prefixes,
        {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5EFC6C07-6B87-43FC-9524-F9E967241741}",
         "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5EFC6C07-6B87-43FC-9524-F9E967241741}"},
        "InstallLocation", "Rockstar", out);
    return out;
}

// Collects client folders in the order registry, prefixes, Linux clients. The list may name a
// folder twice; repeated games are dropped only when addCandidate merges them.
std::vector<std::filesystem::path> steamFoldersFrom(const Prefixes& prefixes) {
    std::vector<std::filesystem::path> folders;
    std::string registered;
    for (const char* key : {"SOFTWARE\\Valve\\Steam", "SOFTWARE\\WOW6432Node\\Valve\\Steam"}) {
        registered = readRegistryString(platform::RegistryRoot::currentUser, key, "SteamPath");
        // The machine-wide value is asked only when the user's own is missing, and the first key
        // that yields either one ends the loop.
        if (registered.empty()) registered = readRegistryString(platform::RegistryRoot::localMachine, key, "InstallPath");
        if (!registered.empty()) break;
    }
    if (!registered.empty()) folders.emplace_back(registered);
    // Steam for Windows inside a prefix.
    for (const auto& registry : prefixes.registries) {
        for (const char* key : {"SOFTWARE\\Valve\\Steam", "SOFTWARE\\WOW6432Node\\Valve\\Steam"}) {
            std::string text = registry.readString(platform::RegistryRoot::currentUser, key, "SteamPath");
            if (text.empty()) text = registry.readString(platform::RegistryRoot::localMachine, key, "InstallPath");
            if (text.empty()) continue;
            const std::filesystem::path folder = platform::hostPathInPrefix(registry.prefix(), text);
            if (!folder.empty()) folders.push_back(folder);
            // The first key with a value settles this prefix, even when its path could not be
            // mapped to a host folder.
            break;
        }
    }
    // Where the Linux Steam clients live, native and Flatpak.
    for (const auto& root : platform::steamRoots()) folders.push_back(root);
    return folders;
}

// An Epic manifests folder's candidates; `prefix` maps their Windows paths (empty: none).
void epicManifestsIn(const std::filesystem::path& manifests, const std::filesystem::path& prefix,
                     std::vector<GameCandidate>& out);

std::vector<GameCandidate> epicFrom(const Prefixes& prefixes) {
    std::vector<GameCandidate> out;
    // The empty prefix tells epicManifestsIn to take the install paths in these manifests as they
    // stand.
    if (const auto common = platform::knownFolder(platform::KnownFolder::commonAppData))
        epicManifestsIn(*common / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests", {}, out);
    for (const auto& prefix : prefixes.known) {
        const std::filesystem::path programData = platform::hostPathInPrefix(prefix.folder, "C:\\ProgramData");
        if (!programData.empty())
            epicManifestsIn(programData / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests", prefix.folder, out);
    }
    // Heroic installs Epic games where its settings say.
    for (const auto& prefix : prefixes.known)
        if (prefix.launcher == platform::PrefixLauncher::heroic)
            for (const auto& folder : prefix.gameFolders)
                for (auto& c : candidateIf(folder, "Epic")) out.push_back(std::move(c));
    return out;
}

// The launchers' own folders in each prefix, and the folders that Lutris names.
void prefixFolders(const Prefixes& prefixes, std::vector<GameCandidate>& out) {
    for (const auto& prefix : prefixes.known) {
        for (auto& c : candidateIf(
                 platform::hostPathInPrefix(prefix.folder, "C:\\Program Files\\Rockstar Games\\Grand Theft Auto V"),
                 "Rockstar"))
            out.push_back(std::move(c));
        for (auto& c : candidateIf(platform::hostPathInPrefix(prefix.folder, "C:\\Program Files\\Epic Games\\GTAV"),
                                   "Epic"))
            out.push_back(std::move(c));
        // Only Lutris folders are added here, since epicFrom already covers those that Heroic
        // names.
        if (prefix.launcher == platform::PrefixLauncher::lutris)
            for (const auto& folder : prefix.gameFolders)
                for (auto& c : candidateIf(folder, "Manual")) out.push_back(std::move(c));
    }
}

std::vector<GameCandidate> steamFrom(const Prefixes& prefixes) {
    std::vector<GameCandidate> out;
    for (const auto& folder : steamFoldersFrom(prefixes))
        for (auto& c : fromSteamFolder(folder)) out.push_back(std::move(c));
    return out;
}

}  // namespace

// Affects findInstallations only; the functions for a single source, such as fromSteam, go on
// searching the real system.
void setCandidateOverride(const std::vector<std::filesystem::path>& list) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideOn = true;
    overrideList = list;
}

void clearCandidateOverride() {
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideOn = false;
    overrideList.clear();
}

std::vector<GameCandidate> findInstallations() {
    {
        // The lock is held while the override list is walked, since another thread could replace
        // it, and it is released before the real search starts.
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (overrideOn) {
            std::vector<GameCandidate> result;
            for (const auto& folder : overrideList) {
                if (!isGameFolder(folder)) continue;
                // Test folders keep the order and spelling they were given in. They bypass
                // addCandidate, so links are not resolved and repeats stay, and the folder kind
                // has to be set here.
                result.push_back(GameCandidate{folder, "Test", true, folderKind(folder)});
            }
            return result;
        }
    }
    // Built once and handed to all sources, so that one search lists the launchers' prefixes a
    // single time.
    const Prefixes prefixes = findPrefixes();
    std::vector<GameCandidate> result;
    // The order decides the label: when several sources find the same folder, the first one added
    // keeps its entry. A game known to both Steam and the common folders is therefore shown as
    // "Steam", not "Manual".
    addCandidate(result, rockstarFrom(prefixes));
    addCandidate(result, uninstallFrom(prefixes));
    addCandidate(result, steamFrom(prefixes));
    addCandidate(result, epicFrom(prefixes));
    std::vector<GameCandidate> common = fromCommonFoldersOn(fixedDrives());
    // Appended to the common folders, so that these guesses come last and cannot take the label
    // from a more specific source.
    prefixFolders(prefixes, common);
    addCandidate(result, common);
    return result;
}

void addCandidate(std::vector<GameCandidate>& result, const std::vector<GameCandidate>& batch) {
    // Taken by value because the folder and its kind are changed before the entry is stored.
    for (GameCandidate candidate : batch) {
        std::error_code ec;
        const std::filesystem::path final = std::filesystem::canonical(candidate.folder, ec);
        // Resolving links first lets two routes to one folder compare equal below. When that
        // fails, the folder is kept as it was found.
        if (!ec && !final.empty()) candidate.folder = final;
        candidate.folderKind = folderKind(candidate.folder);
        const bool repeat = std::any_of(result.begin(), result.end(), [&](const GameCandidate& c) {
            return equalPaths(c.folder, candidate.folder);
        });
        if (!repeat) result.push_back(std::move(candidate));
    }
}

std::string readRegistryString(platform::RegistryRoot hive, const std::string& subKey, const std::string& valueName) {
    platform::RegistryValue value;
    // Any result other than zero counts as a failure. Missing values, values that are not text and
    // texts that are too long all come back as "", so callers cannot tell these cases apart.
    if (platform::readRegistryValue(hive, subKey, valueName, value)) return "";
    if (value.type != platform::RegistryType::sz && value.type != platform::RegistryType::expandSz) return "";
    if (value.text.size() + 1 > kRegistryBuffer) return "";
    return value.text;
}

// This and the other functions for a single source gather the prefixes anew on each call;
// findInstallations shares one set instead.
std::vector<GameCandidate> fromRockstarRegistry() { return rockstarFrom(findPrefixes()); }

std::vector<GameCandidate> fromUninstallKey() { return uninstallFrom(findPrefixes()); }

std::vector<std::filesystem::path> steamFolders() { return steamFoldersFrom(findPrefixes()); }

std::vector<std::string> searchedPlaces() { return platform::searchedPlaces(); }

std::vector<GameCandidate> fromSteamFolder(const std::filesystem::path& steamFolder) {
    std::vector<GameCandidate> out;
    if (steamFolder.empty()) return out;
    const std::vector<std::filesystem::path> libraries = platform::steamLibraries(steamFolder);
    for (const auto& library : libraries) {
        const std::filesystem::path apps = library / "steamapps";
        std::string manifest;
        if (readSourceFile(apps / kSteamAppManifest, manifest)) {
            std::string installDir;
            // All lines are read, so the last "installdir" wins if there are several.
            for (std::string_view line : splitLines(manifest)) {
                std::string value;
                if (quotedValueAfter(line, "\"installdir\"", value)) installDir = value;
            }
            // A manifest without a usable "installdir" falls back to the usual folder name.
            const std::filesystem::path folder = apps / "common" / (installDir.empty() ? kGameFolderName : installDir);
            if (isGameFolder(folder)) {
                out.push_back(GameCandidate{folder, "Steam", true, 0});
                // Skips the default folder below, so each library contributes at most one
                // candidate.
                continue;
            }
        }
        // Reached when the manifest cannot be read, or when the folder it leads to is not a game
        // folder.
        for (auto& c : candidateIf(apps / "common" / kGameFolderName, "Steam")) out.push_back(std::move(c));
    }
    return out;
}

std::vector<GameCandidate> fromSteam() { return steamFrom(findPrefixes()); }

std::vector<GameCandidate> fromEpicManifests() { return epicFrom(findPrefixes()); }

namespace {

void epicManifestsIn(const std::filesystem::path& manifests, const std::filesystem::path& prefix,
                     std::vector<GameCandidate>& out) {
    std::error_code ec;
    // A manifests folder that does not exist sets `ec`, and the loop then does not run at all.
    std::filesystem::directory_iterator it(manifests, ec), end;
    // A listing that fails part-way keeps what was found so far.
    for (; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path file = it->path();
        if (file.extension().string() != ".item") continue;
        std::string text;
        if (!readSourceFile(file, text)) continue;
        // A cheap text filter: a manifest that contains none of these three strings belongs to
        // another product and is skipped.
        if (text.find("GTA5") == std::string::npos && text.find("Grand Theft Auto V") == std::string::npos &&
            text.find("9d2d0eb64d5c44529cece33fe2a46482") == std::string::npos)
            continue;
        const std::size_t key = text.find("\"InstallLocation\"");
        if (key == std::string::npos) continue;
        // 17 is the length of "InstallLocation" with its two quotes, so the search for the colon
        // starts right behind the key.
        const std::size_t colon = text.find(':', key + 17);
        if (colon == std::string::npos) continue;
        const std::size_t open = text.find('"', colon + 1);
        if (open == std::string::npos) continue;
        const std::size_t close = text.find('"', open + 1);
        if (close == std::string::npos) continue;
        const std::string raw = text.substr(open + 1, close - open - 1);
        std::string value;
        // Undoes the JSON escaping of the path: a backslash is dropped and the character after it
        // is taken as it is, so C:\\Games becomes C:\Games. A single backslash at the very end is
        // kept.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            value += raw[i];
        }
        const std::filesystem::path folder = prefix.empty() ? std::filesystem::path(value)
                                                            : platform::hostPathInPrefix(prefix, value);
        for (auto& c : candidateIf(folder, "Epic")) out.push_back(std::move(c));
    }
}

}  // namespace

std::vector<std::string> fixedDrives() {
    std::vector<std::string> drives;
    for (const auto& mount : platform::currentMounts()) {
        if (platform::driveKindOf(mount) != platform::DriveKind::fixed) continue;
        std::string text = mount.mountPoint.string();
        while (!text.empty() && text.back() == '/') text.pop_back();
        // The root mount "/" becomes an empty text here and is kept on purpose: the suffixes in
        // fromCommonFoldersOn start with a slash, so "" gives "/Games/GTAV" and "/mnt/data" gives
        // "/mnt/data/Games/GTAV".
        drives.push_back(text);
    }
    // std::unique removes only neighbouring repeats, so the list has to be sorted first.
    std::sort(drives.begin(), drives.end());
    drives.erase(std::unique(drives.begin(), drives.end()), drives.end());
    return drives;
}

std::vector<GameCandidate> fromCommonFoldersOn(const std::vector<std::string>& drives) {
    static const char* const kSuffixes[] = {
        "/Program Files/Rockstar Games/Grand Theft Auto V",
        "/Program Files (x86)/Rockstar Games/Grand Theft Auto V",
        "/Program Files (x86)/Steam/steamapps/common/Grand Theft Auto V",
        "/SteamLibrary/steamapps/common/Grand Theft Auto V",
        "/Steam/steamapps/common/Grand Theft Auto V",
        "/Games/Grand Theft Auto V",
        "/Games/GTA V",
        "/Games/GTAV",
        "/Epic Games/GTAV",
        "/Epic Games/Grand Theft Auto V",
        "/Rockstar Games/Grand Theft Auto V",
        "/Grand Theft Auto V",
        "/GTA V",
        "/GTAV",
    };
    std::vector<GameCandidate> out;
    // Each drive is joined to a suffix as plain text, so the entries must not end in a slash;
    // fixedDrives sees to that.
    for (const auto& drive : drives)
        for (const char* suffix : kSuffixes)
            for (auto& c : candidateIf(drive + suffix, "Manual")) out.push_back(std::move(c));
    if (const auto pf = platform::knownFolder(platform::KnownFolder::programFiles))
        for (auto& c : candidateIf(*pf / "Rockstar Games" / kGameFolderName, "Manual")) out.push_back(std::move(c));
    if (const auto pf86 = platform::knownFolder(platform::KnownFolder::programFilesX86))
        for (auto& c : candidateIf(*pf86 / "Steam" / "steamapps" / "common" / kGameFolderName, "Manual"))
            out.push_back(std::move(c));
    return out;
}

std::vector<GameCandidate> fromCommonFolders() { return fromCommonFoldersOn(fixedDrives()); }

// Makes a comparison key from the text alone: "/Games/./Old/../GTAV/" becomes "\games\gtav".
// Folders that differ only in letter case share a key, and links are not followed. The key is for
// comparing, not for opening a folder.
std::string folderKey(const std::filesystem::path& folder) {
    const std::string text = folder.string();
    std::vector<std::string> kept;
    for (auto& part : pathElements(text)) {
        if (part == ".") continue;
        // A ".." removes the part before it; with nothing left to remove it is kept, so "../a" and
        // "a" stay different.
        if (part == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string normal = rooted(text) ? "\\" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) normal += '\\';
        normal += kept[i];
    }
    while (normal.size() > 3 && normal.back() == '\\') normal.pop_back();
    std::string lowered;
    for (std::size_t i = 0; i < normal.size();) {
        const std::size_t start = i;
        char32_t cp = 0;
        if (!platform::decodeUtf8At(normal, i, cp)) {
            // A byte that is not valid UTF-8 is copied unchanged. The loop has no step of its own,
            // so it relies on decodeUtf8At moving `i` forward in this case as well.
            lowered += normal[start];
            continue;
        }
        platform::appendUtf8(lowered, static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))));
    }
    return lowered;
}

bool sameFolder(const std::filesystem::path& first, const std::filesystem::path& second) {
    // An empty path means no folder, so it equals nothing, not even another empty path.
    if (first.empty() || second.empty()) return false;
    return folderKey(first) == folderKey(second);
}

std::vector<std::filesystem::path> rememberFolder(const std::filesystem::path& folder,
                                                  const std::vector<std::filesystem::path>& list) {
    if (folder.empty()) return list;
    // The new folder goes to the front and its older entry is dropped below, so the list runs from
    // the most recent to the oldest. With ten other folders in `list`, the first nine stay and the
    // last falls out.
    std::vector<std::filesystem::path> out{folder};
    const std::string key = folderKey(folder);
    for (const auto& entry : list) {
        if (out.size() >= kRememberedMax) break;
        if (entry.empty() || folderKey(entry) == key) continue;
        out.push_back(entry);
    }
    return out;
}

std::vector<std::filesystem::path> mergeGameFolders(const std::vector<std::filesystem::path>& first,
                                                    const std::vector<std::filesystem::path>& second) {
    std::vector<std::filesystem::path> out;
    std::vector<std::string> keys;
    for (const auto* list : {&first, &second}) {
        for (const auto& entry : *list) {
            if (entry.empty()) continue;
            const std::string key = folderKey(entry);
            // On a repeat the earlier entry stays, so the spelling and position from `first` win
            // over those from `second`.
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
            // Only folders that are of kind kLegacy at this moment are taken over; others are left
            // out of the result.
            if (folderKind(entry) != kLegacy) continue;
            keys.push_back(key);
            out.push_back(entry);
        }
    }
    return out;
}

std::string joinList(const std::vector<std::filesystem::path>& list) {
    std::string out;
    bool first = true;
    for (const auto& entry : list) {
        const std::string text = entry.string();
        // The separator has no escape, so a path that contains "|" is left out; splitList would
        // otherwise read it back as two folders.
        if (text.empty() || text.find('|') != std::string::npos) continue;
        if (!first) out += '|';
        out += text;
        first = false;
    }
    return out;
}

std::vector<std::filesystem::path> splitList(const std::string& text) {
    std::vector<std::filesystem::path> out;
    std::size_t start = 0;
    // When no further separator is found, `end` is the text's length and `start` moves one past
    // it, which ends the loop. "a||b" gives "a" and "b", since empty parts are skipped and do not
    // count towards the limit.
    while (start <= text.size() && out.size() < kRememberedMax) {
        std::size_t end = text.find('|', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace gamedir
