#include "platform/fileid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/fd.h"
#include "platform/winerror.h"

namespace platform {
namespace {

std::uint64_t fsidOf(const struct statfs& sfs) {
    std::uint64_t value = 0;
    static_assert(sizeof(sfs.f_fsid) == 8, "fsid_t is two 32-bit words");
    const auto* words = reinterpret_cast<const std::uint32_t*>(&sfs.f_fsid);
    value = static_cast<std::uint64_t>(words[0]) | (static_cast<std::uint64_t>(words[1]) << 32);
    return value;
}

// ENOENT for a path whose folder is missing is "path not found" (3), as Windows reports it.
std::error_code notFoundError(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        struct stat st {};
        if (::stat(parent.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return winError(kErrPathNotFound);
    }
    return winError(kErrFileNotFound);
}

// The pinned volumes: device number, serial and how many pins hold each.
struct Pinned {
    std::uint64_t device = 0;
    std::uint64_t serial = 0;
    int pins = 0;
};
std::mutex pinnedMutex;
std::vector<Pinned> pinnedVolumes;   // guarded by pinnedMutex
std::atomic<int> pinnedCount{0};     // entries of pinnedVolumes, read without the lock

bool pinnedSerial(dev_t device, std::uint64_t& serial) {
    if (pinnedCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(pinnedMutex);
    for (const Pinned& entry : pinnedVolumes) {
        if (entry.device == static_cast<std::uint64_t>(device)) {
            serial = entry.serial;
            return true;
        }
    }
    return false;
}

void fillId(const struct stat& st, std::uint64_t serial, FileId& id) {
    id.volumeSerial = serial;
    id.fileIndex = static_cast<std::uint64_t>(st.st_ino);
    id.linkCount = static_cast<std::uint32_t>(st.st_nlink);
    id.isFolder = S_ISDIR(st.st_mode);
    id.isLink = S_ISLNK(st.st_mode);
}

}  // namespace

VolumePin::VolumePin(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    struct stat st {};
    std::uint64_t serial = 0;
    if (::fstat(fd_.get(), &st) != 0 || volumeSerialOfFd(fd_.get(), serial)) {
        fd_.reset();
        return;
    }
    device_ = static_cast<std::uint64_t>(st.st_dev);
    std::lock_guard<std::mutex> lock(pinnedMutex);
    for (Pinned& entry : pinnedVolumes) {
        if (entry.device == device_) {
            // The volume is mounted throughout, so its serial is the one read before.
            ++entry.pins;
            pinned_ = true;
            return;
        }
    }
    pinnedVolumes.push_back(Pinned{device_, serial, 1});
    pinnedCount.store(static_cast<int>(pinnedVolumes.size()), std::memory_order_release);
    pinned_ = true;
}

VolumePin::~VolumePin() {
    if (!pinned_) return;
    std::lock_guard<std::mutex> lock(pinnedMutex);
    for (auto it = pinnedVolumes.begin(); it != pinnedVolumes.end(); ++it) {
        if (it->device != device_) continue;
        // Unpinned before the descriptor that holds the volume is closed.
        if (--it->pins == 0) pinnedVolumes.erase(it);
        break;
    }
    pinnedCount.store(static_cast<int>(pinnedVolumes.size()), std::memory_order_release);
}

bool pinnedVolumeSerial(std::uint64_t device, std::uint64_t& serial) {
    return pinnedSerial(static_cast<dev_t>(device), serial);
}

std::error_code volumeSerialOfFd(int fd, std::uint64_t& out) {
    struct statfs sfs {};
    if (::fstatfs(fd, &sfs) != 0) return lastError();
    out = fsidOf(sfs);
    return {};
}

std::error_code identityOfFd(int fd, FileId& out) {
    out = FileId{};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return lastError();
    std::uint64_t serial = 0;
    if (!pinnedSerial(st.st_dev, serial)) {
        if (auto ec = volumeSerialOfFd(fd, serial)) return ec;
    }
    FileId id;
    fillId(st, serial, id);
    out = id;
    return {};
}

namespace {

// identityOfPath; with `missing`, a missing path sets it instead of failing.
std::error_code readIdentity(const std::filesystem::path& path, FileId& out, Follow follow, bool* missing) {
    const auto notFound = [&]() -> std::error_code {
        if (!missing) return notFoundError(path);
        *missing = true;
        return {};
    };
    out = FileId{};
    if (path.empty()) return winError(kErrBadPathname);
    if (pinnedCount.load(std::memory_order_acquire) != 0) {
        // One status call names the object; on a pinned volume its serial is
        // known. A link, another volume or a failure other than a missing
        // path is read through a descriptor below.
        struct stat st {};
        if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            std::uint64_t serial = 0;
            if (!S_ISLNK(st.st_mode) && pinnedSerial(st.st_dev, serial)) {
                fillId(st, serial, out);
                return {};
            }
        } else if (errno == ENOENT) {
            return notFound();
        }
    }
    // O_PATH opens anything, a link itself with O_NOFOLLOW, without needing
    // read access; fstat and fstatfs work on such a descriptor.
    UniqueFd self(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!self) {
        if (errno == ENOENT) return notFound();
        return lastError();
    }
    FileId id;
    if (auto ec = identityOfFd(self.get(), id)) return ec;
    if (follow == Follow::yes && id.isLink) {
        UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!target) {
            // A dangling link: its target is missing.
            if (errno == ENOENT) return winError(kErrFileNotFound);
            return lastError();
        }
        FileId targetId;
        if (auto ec = identityOfFd(target.get(), targetId)) return ec;
        targetId.isLink = true;
        id = targetId;
    }
    out = id;
    return {};
}

}  // namespace

std::error_code identityOfPath(const std::filesystem::path& path, FileId& out, Follow follow) {
    return readIdentity(path, out, follow, nullptr);
}

std::error_code identityOfPathIfExists(const std::filesystem::path& path, FileId& out, bool& exists, Follow follow) {
    bool missing = false;
    exists = false;
    if (auto ec = readIdentity(path, out, follow, &missing)) return ec;
    exists = !missing;
    return {};
}

std::error_code finalPathOfFd(int fd, std::filesystem::path& out) {
    out.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode) && st.st_nlink == 0) return winError(kErrFileNotFound);
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(512, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n <= 0) return n == 0 ? winError(kErrGenFailure) : lastError();
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            if (buf.empty() || buf[0] != '/') return winError(kErrFileNotFound);
            while (buf.size() > 1 && buf.back() == '/') buf.pop_back();
            out = buf;
            return {};
        }
        buf.resize(65536);
    }
    return winError(kErrInsufficientBuffer);
}

}  // namespace platform
