/*
 * Looks names up in a folder and detects symbolic links without following them. lookupName and
 * openFolderNoFollow work relative to a folder descriptor the caller holds, while hasLinkBelow
 * walks a path from a base. A missing name is not an error in lookupName or hasLinkBelow.
 */
#include "platform/pathrules.h"
#include "platform/pathrules_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/winerror.h"

namespace platform {
namespace pathlookup {

// Looks the name up in the folder: exact first, else the single ASCII-folded
// match. `found` receives the name on disk.
std::error_code lookupName(int dirFd, const std::string& name, std::string& found, bool& ambiguous,
                           EntryKind& kind) {
    // Missing and ambiguous names both return no error with kind missing, so the caller must look
    // at `ambiguous` to tell them apart.
    ambiguous = false;
    found.clear();
    kind = EntryKind::missing;
    struct stat st {};
    // An exact match wins even beside other spellings: with "Data" and "data" on disk, "data" is
    // not ambiguous.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        found = name;
    } else if (errno != ENOENT) {
        return lastError();
    } else {
        // Scan the folder through a descriptor of its own: fdopendir takes
        // ownership and moves the offset.
        int scanFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (scanFd < 0) return lastError();
        DIR* dir = ::fdopendir(scanFd);
        if (!dir) {
            // The error is taken before close, which may change errno.
            auto ec = lastError();
            ::close(scanFd);
            return ec;
        }
        std::size_t matches = 0;
        // readdir returns null both at the end and on failure; only errno, cleared before each
        // call, tells which.
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view entryName(entry->d_name);
            if (entryName == "." || entryName == "..") continue;
            if (equalsFolded(entryName, name)) {
                // Counting goes on after the first match: "DATA" and "Data" both match "data",
                // which makes it ambiguous.
                if (++matches == 1) found.assign(entryName);
            }
            errno = 0;
        }
        const int readErr = errno;
        ::closedir(dir);
        if (readErr != 0) return errorFromErrno(readErr);
        if (matches > 1) {
            ambiguous = true;
            found.clear();
            return {};
        }
        if (matches == 0) return {};
        // The first look failed, so `st` must be filled from the name found on disk.
        if (::fstatat(dirFd, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Vanished between the scan and the look: treat it as missing.
            if (errno == ENOENT) {
                found.clear();
                return {};
            }
            return lastError();
        }
    }
    if (S_ISLNK(st.st_mode))
        kind = EntryKind::link;
    else if (S_ISDIR(st.st_mode))
        kind = EntryKind::folder;
    else
        kind = EntryKind::other;
    return {};
}

std::filesystem::path pathOfName(const std::string& name) { return name; }

}  // namespace pathlookup

std::error_code openFolderNoFollow(int dirFd, const std::filesystem::path& name, UniqueFd& out) {
    // O_NOFOLLOW guards only the last component of the name; links in earlier ones would still be
    // followed.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        bool isLink = false;
        return pathlookup::folderOpenError(dirFd, name.c_str(), errno, isLink);
    }
    out.reset(fd);
    return {};
}

std::error_code hasLinkBelow(const std::filesystem::path& base, const std::filesystem::path& rel, bool& found) {
    found = false;
    // The base itself is not checked, only what lies below it.
    std::filesystem::path walk = base;
    for (const auto& part : rel) {
        // Iterating "mods/data/" gives "mods", "data" and an empty part for the trailing slash.
        if (part.empty() || part == "/") continue;
        walk /= part;
        struct stat st {};
        if (::lstat(walk.c_str(), &st) != 0) {
            // Nothing can exist below a missing part, so no link can follow.
            if (errno == ENOENT) return {};
            return lastError();
        }
        if (S_ISLNK(st.st_mode)) {
            found = true;
            return {};
        }
    }
    return {};
}

}  // namespace platform
