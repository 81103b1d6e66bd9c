/*
 * Makes a folder under a root and holds it with an exclusive flock on its open descriptor, so that
 * a later sweep can tell folders in use from those left behind. make() and removeUnheldFolders()
 * follow the same order: open the folder, take the lock without waiting, then check that the name
 * still leads to what was opened. The lock decides who may delete, the name is just a first
 * filter. Both ways of removal empty the folder through its descriptor before the folder itself
 * goes.
 */
#include "platform/heldfolder.h"
#include "platform/heldfolder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/winerror.h"

namespace platform {
namespace {

// The names in a held folder, "." and ".." left out.
std::vector<std::string> namesIn(int dirFd) {
    std::vector<std::string> names;
    // closedir() also closes the descriptor it was given, so the stream gets a duplicate and dirFd
    // stays open for the caller. The two share one read position, which is why the stream is
    // rewound before reading.
    const int copy = ::dup(dirFd);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Whether `fd` is still what `name` in `dirFd` names (a folder, not a link).
bool sameFolder(int dirFd, const std::string& name, int fd) {
    struct stat held {};
    struct stat named {};
    // Device and inode together identify the folder. While `fd` is open its inode number cannot be
    // reused, so a folder recreated under the same name compares as different.
    return ::fstat(fd, &held) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

UniqueFd openFolderAt(int dirFd, const std::string& name) {
    return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// Works depth first and goes on after a failure, so one stubborn entry does not keep the rest; the
// result then is false. An entry that vanished in the meantime (ENOENT) counts as removed.
bool removeContentsAt(int dirFd) {
    bool ok = true;
    for (const std::string& name : namesIn(dirFd)) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub = openFolderAt(dirFd, name);
            if (!sub || !removeContentsAt(sub.get())) ok = false;
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

std::error_code HeldFolder::make(const std::filesystem::path& root, std::string_view prefix, std::string_view suffix) {
    // A folder held from an earlier call is given up first, even when the arguments then turn out
    // to be invalid.
    remove();
    if (!heldnames::validPart(prefix) || !heldnames::validPart(suffix)) return winError(kErrInvalidParameter);
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return lastError();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        if (auto ec = heldnames::randomName(prefix, suffix, name)) return ec;
        if (::mkdirat(rootFd.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return lastError();
        }
        UniqueFd fd = openFolderAt(rootFd.get(), name);
        // Swept away or taken by a sweep before it was held: a new name.
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !sameFolder(rootFd.get(), name, fd.get())) continue;
        path_ = root / name;
        fd_ = std::move(fd);
        return {};
    }
    return errorFromErrno(EEXIST);
}

void HeldFolder::remove() {
    if (fd_) {
        removeContentsAt(fd_.get());
        ::rmdir(path_.c_str());
    }
    release();
}

int removeUnheldFolders(const std::filesystem::path& root, std::string_view prefix, std::string_view suffix) {
    if (prefix.empty() && suffix.empty()) return 0;  // never every folder of the root
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return 0;
    int removed = 0;
    for (const std::string& name : namesIn(rootFd.get())) {
        if (!heldnames::madeFrom(name, prefix, suffix)) continue;
        UniqueFd fd = openFolderAt(rootFd.get(), name);
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a living holder, or not a folder
        if (!sameFolder(rootFd.get(), name, fd.get())) continue;
        removeContentsAt(fd.get());
        // Fails while something is left inside, so the count covers just the folders that are
        // really gone.
        if (::unlinkat(rootFd.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    return removed;
}

}  // namespace platform
