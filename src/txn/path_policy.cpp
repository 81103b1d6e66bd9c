/*
 * Judges paths below a game folder, first by their text and then on disk. The text checks refuse
 * names that are unfit to write to and recognise those that belong to the game itself. The disk
 * checks look for links, one climbing from a path to the root, the other walking down from the
 * game folder. Mind the meaning of true: from isSafeRelativePath it means the path passed, from
 * the link checks that it must be stopped at where.
 */
#include "txn/path_policy.h"


#include <array>
#include <system_error>

#include "foundation/helpers.h"
#include "platform/fs.h"
#include "platform/pathrules.h"

namespace {

constexpr std::array<std::string_view, 5> kGameFolders = {"update", "x64", "mods", "redistributables",
                                                          "installers"};

// Entries must be in lower case, since contains compares exactly. The count must match too, as
// leftover slots would be empty views and match an empty path.
constexpr std::array<std::string_view, 20> kGameRootFiles = {
    "gta5.exe",           "gta5_enhanced.exe",
    "gta5_be.exe",        "playgtav.exe",
    "gtavlauncher.exe",   "gtavlanguageselect.exe",
    "bink2w64.dll",       "d3dcompiler_46.dll",
    "d3dcsx_46.dll",      "gfsdk_shadowlib.win64.dll",
    "gfsdk_txaa.win64.dll", "gfsdk_txaa_alpharesolve.win64.dll",
    "gpuperfapidx11-x64.dll", "nvpmapi.core.win64.dll",
    "version.txt",        "commandline.txt",
    "steam_api64.dll",    "steam_appid.txt",
    "installscript.vdf",  "title.rgl",
};

constexpr std::string_view kWorkingFolder = ".vintrel";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    for (auto item : list)
        if (item == value) return true;
    return false;
}

// The attributes of the path itself, a link at its end not followed.
bool readAttributes(const std::filesystem::path& path, platform::FileStatus& st) {
    return platform::statPath(path, st, platform::Follow::no) == 0;
}

}  // namespace

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
// So there is always a front element, which isGameOwnFile relies on.
std::vector<std::string> splitPathComponents(const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            parts.push_back(relative.substr(start));
            return parts;
        }
        parts.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
}

// Windows reserves these names with an extension too, so the part before the first dot decides,
// less its trailing spaces. "NUL.txt" and "com1 .log" match; "com10" has five characters and does
// not.
bool isReservedDeviceName(std::string_view element) {
    std::string_view stem = element.substr(0, element.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (stem.size() == 3) {
        for (const std::string_view name : {"con", "prn", "aux", "nul"})
            if (platform::equalsFolded(stem, name)) return true;
        return false;
    }
    if (stem.size() == 4) {
        const std::string_view head = stem.substr(0, 3);
        return (platform::equalsFolded(head, "com") || platform::equalsFolded(head, "lpt")) &&
               stem[3] >= '0' && stem[3] <= '9';
    }
    return false;
}

bool isSafeRelativePath(const std::string& relative) {
    if (relative.empty() || relative.size() > 240) return false;
    if (relative.front() == '/') return false;
    for (unsigned char c : relative) {
        if (c == '\\' || c == ':') return false;
        if (c < 0x20 || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') return false;
    }
    // The bytes alone would let a broken UTF-8 sequence through, which no
    // wide file name can hold; such a path is not one we write to.
    if (!platform::isValidUtf8(relative)) return false;
    const std::string_view text = relative;
    for (std::size_t start = 0;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        // Windows drops trailing dots and spaces, so such a name would reach a different file from
        // the one checked.
        if (part.back() == '.' || part.back() == ' ') return false;
        if (isReservedDeviceName(part)) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Only the first element is compared, in any letter case: ".vintrel/x" is refused,
    // "mods/.vintrel" passes.
    return !platform::equalsFolded(text.substr(0, text.find('/')), kWorkingFolder);
}

// An .rpf name counts at any depth and a listed folder covers all beneath it, but root file names
// count only alone: "scripts/version.txt" does not match.
bool isGameOwnFile(const std::string& relative) {
    const std::string lower = toLower(relative);
    const auto parts = splitPathComponents(lower);
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".rpf") == 0) return true;
    if (contains(kGameFolders, parts.front())) return true;
    return parts.size() == 1 && contains(kGameRootFiles, parts.front());
}

namespace fix {

// Also returns true, with where set to the given path, when no absolute path can be formed or the
// climb exceeds its limit. A level whose attributes cannot be read is passed over, so a path not
// yet created is judged by its parents.
bool linkOnTheWay(const std::filesystem::path& path, std::filesystem::path& where) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec || absolute.empty()) {
        where = path;
        return true;
    }
    std::filesystem::path current = absolute.lexically_normal();
    // A normal form may keep a trailing separator ("/a/b/"); the folder is the same.
    if (current.has_relative_path() && !current.has_filename()) current = current.parent_path();
    for (int step = 0; step < 256; ++step) {
        platform::FileStatus st;
        if (readAttributes(current, st) && st.isLink()) {
            where = current;
            return true;
        }
        const std::filesystem::path parent = current.parent_path();
        if (parent.empty() || parent == current) return false;
        current = parent;
    }
    where = path;
    return true;
}

// The game folder itself is not tested, only the levels below it. The walk ends at the first level
// that cannot be read, since a name that does not exist has nothing beneath it.
bool checkPathTypes(const std::filesystem::path& gameFolder, const std::string& relative,
                    std::filesystem::path& where) {
    std::filesystem::path current = gameFolder;
    for (const auto& part : splitPathComponents(relative)) {
        // An empty element would add only a separator, and a trailing
        // separator makes the system follow a link at that place.
        if (part.empty()) return false;
        current /= part;
        platform::FileStatus st;
        if (!readAttributes(current, st)) return false;
        if (st.isLink()) {
            where = current;
            return true;
        }
    }
    return false;
}

}  // namespace fix
