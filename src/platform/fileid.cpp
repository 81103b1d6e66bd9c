#include "platform/fileid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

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

}  // namespace

std::string FileId::text() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016" PRIx64 "-%016" PRIx64, volumeSerial, fileIndex);
    return buf;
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
    if (auto ec = volumeSerialOfFd(fd, serial)) return ec;
    FileId id;
    id.volumeSerial = serial;
    id.fileIndex = static_cast<std::uint64_t>(st.st_ino);
    id.linkCount = static_cast<std::uint32_t>(st.st_nlink);
    id.isFolder = S_ISDIR(st.st_mode);
    id.isLink = S_ISLNK(st.st_mode);
    out = id;
    return {};
}

std::error_code identityOfPath(const std::filesystem::path& path, FileId& out, Follow follow) {
    out = FileId{};
    if (path.empty()) return winError(kErrBadPathname);
    // O_PATH opens anything, a link itself with O_NOFOLLOW, without needing
    // read access; fstat and fstatfs work on such a descriptor.
    UniqueFd self(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!self) {
        if (errno == ENOENT) return notFoundError(path);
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

}  // namespace platform
