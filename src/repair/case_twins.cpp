#include "repair/case_twins.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fd.h"
#include "platform/pathrules.h"
#include "txn/path_policy.h"

namespace repair {

std::vector<std::string> caseTwins(const std::filesystem::path& root, const std::string& relative) {
    platform::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return {};
    std::string prefix;
    for (const std::string& name : splitPathComponents(relative)) {
        if (name.empty() || name == "." || name == "..") return {};
        // A descriptor of its own for the listing: fdopendir takes it over.
        const int listFd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listFd < 0) return {};
        DIR* dir = ::fdopendir(listFd);
        if (!dir) {
            ::close(listFd);
            return {};
        }
        const std::string wanted = platform::asciiLower(name);
        std::vector<std::string> matches;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != ".." && platform::asciiLower(entryName) == wanted)
                matches.push_back(entryName);
        }
        ::closedir(dir);
        if (matches.size() > 1) {
            std::sort(matches.begin(), matches.end());
            for (std::string& match : matches) match = prefix + match;
            return matches;
        }
        if (matches.empty()) return {};
        const int next = ::openat(folder.get(), matches.front().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return {};
        folder.reset(next);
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
