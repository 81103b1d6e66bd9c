#include "platform/pathrules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/winerror.h"

namespace platform {
namespace {

// The error of a failed openat(..., O_DIRECTORY | O_NOFOLLOW): Linux answers
// ENOTDIR for a link there, which is reported as the link it is (ELOOP).
std::error_code folderOpenError(int dirFd, const char* name, int err, bool& isLink) {
    isLink = false;
    if (err == ENOTDIR || err == ELOOP) {
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            isLink = true;
            return errorFromErrno(ELOOP);
        }
    }
    return errorFromErrno(err);
}

Resolution refused(PathRefusal refusal) {
    Resolution r;
    r.refusal = refusal;
    r.error = refusalError(refusal);
    return r;
}

// What one folder holds under a name, without following a link.
enum class EntryKind { missing, folder, link, other };

// Looks the name up in the folder: exact first, else the single ASCII-folded
// match. `found` receives the name on disk.
std::error_code lookup(int dirFd, const std::string& name, std::string& found, bool& ambiguous,
                       EntryKind& kind) {
    ambiguous = false;
    found.clear();
    kind = EntryKind::missing;
    struct stat st {};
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
            auto ec = lastError();
            ::close(scanFd);
            return ec;
        }
        std::size_t matches = 0;
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view entryName(entry->d_name);
            if (entryName == "." || entryName == "..") continue;
            if (equalsFolded(entryName, name)) {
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

}  // namespace

std::error_code openFolderNoFollow(int dirFd, const std::filesystem::path& name, UniqueFd& out) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        bool isLink = false;
        return folderOpenError(dirFd, name.c_str(), errno, isLink);
    }
    out.reset(fd);
    return {};
}

Resolution resolvePath(const std::filesystem::path& root, std::string_view rel, const ResolveOptions& options) {
    // The root itself may be reached through links (a library folder that is a link is fine).
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) {
        // Refusals of the relative path come first, whatever the root.
        std::vector<std::string> ignored;
        if (auto why = checkRelativePath(rel, &ignored, options.pathRules); why != PathRefusal::none)
            return refused(why);
        Resolution r;
        r.error = errno == ENOENT ? winError(kErrPathNotFound) : lastError();
        return r;
    }
    return resolveAt(rootFd.get(), root, rel, options, nullptr);
}

Resolution resolveAt(int rootFd, const std::filesystem::path& rootPath, std::string_view rel,
                     const ResolveOptions& options, UniqueFd* holder) {
    std::vector<std::string> parts;
    if (auto why = checkRelativePath(rel, &parts, options.pathRules); why != PathRefusal::none) return refused(why);

    Resolution r;
    r.path = rootPath;
    UniqueFd current;  // folder of the component being looked up; rootFd while empty
    auto currentFd = [&] { return current ? current.get() : rootFd; };
    bool missing = false;

    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (missing) {
            r.names.push_back(parts[i]);
            r.path /= parts[i];
            continue;
        }
        std::string found;
        bool ambiguous = false;
        EntryKind kind = EntryKind::missing;
        if (auto ec = lookup(currentFd(), parts[i], found, ambiguous, kind)) {
            r.error = ec;
            return r;
        }
        if (ambiguous) {
            r.ambiguous = true;
            r.ambiguousAt = i;
            r.error = winError(kErrInvalidName);
            return r;
        }
        if (kind == EntryKind::missing) {
            if (!options.allowNew) {
                r.error = winError(last ? kErrFileNotFound : kErrPathNotFound);
                return r;
            }
            missing = true;
            r.names.push_back(parts[i]);
            r.path /= parts[i];
            continue;
        }
        r.names.push_back(found);
        r.path /= found;
        r.existing = i + 1;
        if (kind == EntryKind::link && options.refuseLinks) {
            r.link = true;
            r.linkAt = i;
            r.error = errorFromErrno(ELOOP);
            return r;
        }
        if (last) {
            if (kind == EntryKind::folder) {
                r.isFolder = true;
            } else if (kind == EntryKind::link) {
                struct stat st {};
                r.isFolder = ::fstatat(currentFd(), found.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            break;
        }
        // Step into the folder. With refuseLinks, O_NOFOLLOW keeps a link
        // swapped in after the look from being followed.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.refuseLinks ? O_NOFOLLOW : 0);
        const int next = ::openat(currentFd(), found.c_str(), flags);
        if (next < 0) {
            // A file on the way gives 267; a link swapped in after the look
            // is reported as a link.
            bool isLink = false;
            r.error = folderOpenError(currentFd(), found.c_str(), errno, isLink);
            if (isLink) {
                r.link = true;
                r.linkAt = i;
            }
            return r;
        }
        current.reset(next);
    }
    if (holder) {
        const int fd = ::fcntl(currentFd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            r.error = lastError();
            return r;
        }
        holder->reset(fd);
    }
    return r;
}

std::error_code hasLinkBelow(const std::filesystem::path& base, const std::filesystem::path& rel, bool& found) {
    found = false;
    std::filesystem::path walk = base;
    for (const auto& part : rel) {
        if (part.empty() || part == "/") continue;
        walk /= part;
        struct stat st {};
        if (::lstat(walk.c_str(), &st) != 0) {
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
