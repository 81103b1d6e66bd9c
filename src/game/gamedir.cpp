/*
 * Decides what kind of game folder a path is and reads the version of the executable in it. Every
 * name test goes through entryWhere, which filters the matching entries by what they turn out to
 * be once links are followed. The folder tests accept an entry of any type, while detectGame wants
 * a regular file, so the two can disagree about one folder. No state is kept, so each call looks
 * at the disk again.
 */
#include "game/gamedir.h"

#include "foundation/helpers.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pe_image.h"


#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A link whose target is gone counts as absent, and so does any path whose status cannot be read.
bool existsFollowing(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::yes) == 0;
}

bool isRegularFollowing(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::yes) == 0 && st.isFile();
}

bool isDirectoryFollowing(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::yes) == 0 && st.isFolder();
}

// The first entry named `name` that passes `test`; empty when none.
std::filesystem::path entryWhere(const std::filesystem::path& folder, const std::string& name,
                                 const std::function<bool(const std::filesystem::path&)>& test) {
    // Several entries can match one name, so a dangling link or a folder among them does not hide
    // a usable one after it.
    for (const auto& entry : entriesNamed(folder, name))
        if (test(entry)) return entry;
    return {};
}

bool hasEntry(const std::filesystem::path& folder, const std::string& name) {
    return !entryWhere(folder, name, existsFollowing).empty();
}

}  // namespace

namespace gamedir {

bool isGameFolder(const std::filesystem::path& folder) {
    if (folder.empty() || !isDirectoryFollowing(folder)) return false;
    if (!hasEntry(folder, "GTA5.exe") && !hasEntry(folder, "PlayGTAV.exe")) return false;
    return hasEntry(folder, "update") || hasEntry(folder, "x64");
}

std::filesystem::path entryIn(const std::filesystem::path& folder, const std::string& rel) {
    platform::ResolveOptions options;
    options.refuseLinks = false;
    options.allowNew = false;
    options.pathRules.windowsNameRules = false;
    const platform::Resolution r = platform::resolvePath(folder, rel, options);
    if (!r.ok() || !r.exists()) return {};
    return r.path;
}

std::int32_t folderKind(const std::filesystem::path& folder) {
    if (folder.empty() || !isDirectoryFollowing(folder)) return kMissing;
    // Tested before isGameFolder, since an Enhanced folder that also holds PlayGTAV.exe and update
    // would otherwise count as Legacy.
    if (hasEntry(folder, "GTA5_Enhanced.exe")) return kEnhanced;
    return isGameFolder(folder) ? kLegacy : kNotGameFolder;
}

// Makes the tests of folderKind and isGameFolder in the same order, so that "" goes with kLegacy;
// a change to one needs the same change here.
std::string whatLegacyFolderLacks(const std::filesystem::path& folder) {
    if (folder.empty() || !existsFollowing(folder)) return "it does not exist";
    if (!isDirectoryFollowing(folder)) return "it is not a folder";
    if (hasEntry(folder, "GTA5_Enhanced.exe")) return "it holds GTA5_Enhanced.exe: it is GTA V Enhanced";
    if (!hasEntry(folder, "GTA5.exe") && !hasEntry(folder, "PlayGTAV.exe")) return "it has no GTA5.exe or PlayGTAV.exe";
    if (!hasEntry(folder, "update") && !hasEntry(folder, "x64")) return "it has no update or x64 folder";
    return {};
}

}  // namespace gamedir

// A folder with only PlayGTAV.exe can be kLegacy and still give found = false here.
GameInfo detectGame(const std::filesystem::path& folder) {
    GameInfo info;
    if (folder.empty()) return info;
    if (auto exe = entryWhere(folder, "GTA5_Enhanced.exe", isRegularFollowing); !exe.empty()) {
        info.found = info.enhanced = true;
        info.exe = exe;
    } else if (auto legacy = entryWhere(folder, "GTA5.exe", isRegularFollowing); !legacy.empty()) {
        info.found = true;
        info.exe = legacy;
    }
    if (info.found) {
        info.version = getFileVersion(info.exe);
        int n[4] = {0, 0, 0, 0};
        // Groups that getFileVersion trimmed keep their 0: "1.0.3095" gives build 3095, while
        // "1.0" or an empty text gives 0.
        std::sscanf(info.version.c_str(), "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
        info.build = n[2];
    }
    return info;
}

std::string getFileVersion(const std::filesystem::path& file) {
    const auto version = platform::peFileVersionOfFile(file);
    if (!version) return "";
    std::string text = std::to_string((*version)[0]) + "." + std::to_string((*version)[1]) + "." +
                       std::to_string((*version)[2]) + "." + std::to_string((*version)[3]);
    while (text.size() > 1 && text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.erase(text.size() - 2);
    return text;
}
