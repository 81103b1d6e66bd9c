#include "platform/heldfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// The names in a held folder, "." and ".." left out.
std::vector<std::string> namesIn(int dirFd) {
    std::vector<std::string> names;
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
    return ::fstat(fd, &held) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

UniqueFd openFolderAt(int dirFd, const std::string& name) {
    return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool validPrefix(std::string_view prefix) {
    return prefix.find('/') == std::string_view::npos && prefix.find('\\') == std::string_view::npos &&
           prefix.find('\0') == std::string_view::npos;
}

}  // namespace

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

HeldFolder::~HeldFolder() { remove(); }

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

std::error_code HeldFolder::make(const std::filesystem::path& root, std::string_view prefix, std::string_view suffix) {
    remove();
    if (!validPrefix(prefix) || !validPrefix(suffix)) return winError(kErrInvalidParameter);
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return lastError();
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string random;
        if (auto ec = randomBytes(6, random)) return ec;
        std::string name(prefix);
        for (unsigned char c : random) name += kChars[c % (sizeof kChars - 1)];
        name += suffix;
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

std::error_code HeldFolder::makeInWorkRoot(std::string_view prefix) {
    std::filesystem::path root;
    if (auto ec = workRoot(root)) return ec;
    return make(root, prefix);
}

void HeldFolder::remove() {
    if (fd_) {
        removeContentsAt(fd_.get());
        ::rmdir(path_.c_str());
    }
    release();
}

void HeldFolder::release() {
    fd_.reset();
    path_.clear();
}

int removeUnheldFolders(const std::filesystem::path& root, std::string_view prefix, std::string_view suffix) {
    if (prefix.empty() && suffix.empty()) return 0;  // never every folder of the root
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return 0;
    int removed = 0;
    for (const std::string& name : namesIn(rootFd.get())) {
        if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        UniqueFd fd = openFolderAt(rootFd.get(), name);
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a living holder, or not a folder
        if (!sameFolder(rootFd.get(), name, fd.get())) continue;
        removeContentsAt(fd.get());
        if (::unlinkat(rootFd.get(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    return removed;
}

}  // namespace platform
