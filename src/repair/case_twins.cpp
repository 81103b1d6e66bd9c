/*
 * Looks along a relative path for names that differ only in ASCII case. The walk holds one open
 * folder at a time and goes down from it by descriptor, so a folder renamed meanwhile does not
 * divert it. It stops at the first level with several matches; joinTwins turns the result into
 * text for a message.
 */
#include "repair/case_twins.h"

#include <algorithm>

#include "platform/fd.h"
#include "platform/folder_entries.h"
#include "platform/pathrules.h"
#include "txn/path_policy.h"

namespace repair {

std::vector<std::string> caseTwins(const std::filesystem::path& root, const std::string& relative) {
    int err = 0;
    platform::UniqueFd folder = platform::openPath(root, platform::Open::read | platform::Open::folder, err);
    if (!folder) return {};
    std::string prefix;
    for (const std::string& name : splitPathComponents(relative)) {
        if (name.empty() || name == "." || name == "..") return {};
        // A descriptor of its own for the listing, read from its start.
        platform::UniqueFd list =
            platform::openAt(folder.get(), ".", platform::Open::read | platform::Open::folder, err);
        if (!list) return {};
        const std::string wanted = platform::asciiLower(name);
        std::vector<std::string> matches;
        platform::forEachFolderEntry(list.get(), [&](std::string_view entryName, platform::FileType) {
            if (platform::asciiLower(entryName) == wanted) matches.emplace_back(entryName);
        });
        list.reset();
        // If "mods" holds both "Update" and "update", the path "mods/UPDATE/x" gives "mods/Update"
        // and "mods/update", capitals sorting first.
        if (matches.size() > 1) {
            std::sort(matches.begin(), matches.end());
            for (std::string& match : matches) match = prefix + match;
            return matches;
        }
        if (matches.empty()) return {};
        // Goes on with the spelling found on disk. A final component that is a file fails to open
        // as a folder, which ends the walk with no twins.
        platform::UniqueFd next = platform::openAt(
            folder.get(), matches.front(), platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
        if (!next) return {};
        folder = std::move(next);
        prefix += matches.front() + "/";
    }
    return {};
}

std::string joinTwins(const std::vector<std::string>& twins) {
    std::string text;
    for (const std::string& twin : twins) text += (text.empty() ? "" : ", ") + twin;
    return text;
}

}  // namespace repair
