/*
 * Answers questions about the file system behind a path or descriptor: its mount, kind of drive,
 * free space, block size, mount id and whether the disk rotates. Mounts are found by matching the
 * real path and device number against the kernel's mount table. Drive properties go on from the
 * mount to its block device and then to the whole disk's folder in sysfs. Most path variants open
 * a descriptor and hand over to the descriptor variant.
 */
#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/fd.h"
#include "platform/winerror.h"

namespace platform {
namespace {

std::string readMountInfo() {
    std::string text;
    int err = 0;
    // The size limit is 16 << 20 = 16777216 bytes.
    readSmallFile("/proc/self/mountinfo", text, 16u << 20, err);
    return text;
}

// The real path of an open descriptor.
bool realPathOfFd(int fd, std::filesystem::path& out) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(256, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        // readlink() cuts a long result without an error, so a completely filled buffer may hold
        // only part of the path. It then grows from 256 to 1024, 4096 and so on.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            out = buf;
            return true;
        }
        buf.resize(buf.size() * 4);
    }
    // readlink() itself succeeded, so errno is set by hand for the caller, which reports
    // lastError().
    errno = ENAMETOOLONG;
    return false;
}

// The block device (as major:minor) behind a mount, if any.
bool blockDeviceOf(const MountEntry& mount, unsigned& major, unsigned& minor) {
    // The source is tried first because file systems such as btrfs report an anonymous device
    // number that names no disk.
    if (mount.source.rfind("/dev/", 0) == 0) {
        struct stat st {};
        if (::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            major = ::major(st.st_rdev);
            minor = ::minor(st.st_rdev);
            return true;
        }
    }
    // Major number 0 marks devices without real hardware behind them, so it gives no answer.
    if (mount.devMajor != 0) {
        major = mount.devMajor;
        minor = mount.devMinor;
        return true;
    }
    return false;
}

// The sysfs folder of the whole disk that holds a block device.
bool diskFolderOf(unsigned major, unsigned minor, std::filesystem::path& out) {
    std::error_code ec;
    auto dir = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), ec);
    if (ec) return false;
    // A partition's folder lies inside its disk's folder: 8:1 may resolve to .../sda/sda1, whose
    // parent sda holds the "removable" and "queue" entries.
    if (std::filesystem::exists(dir / "partition", ec)) dir = dir.parent_path();
    out = dir;
    return true;
}

// The first character decides, so "1" followed by a newline is true. On false, value is left
// untouched.
bool readFlag(const std::filesystem::path& file, bool& value) {
    std::string text;
    int err = 0;
    if (!readSmallFile(file, text, 4096, err)) return false;
    if (text.empty()) return false;
    value = text[0] == '1';
    return true;
}

// File systems that normally sit on a block device; driveKindOf() reports a type that is neither
// here nor a network one as other.
constexpr std::array<std::string_view, 20> kBlockTypes = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "zfs", "ntfs3", "ntfs", "vfat",
    "msdos", "exfat", "fuseblk", "iso9660", "udf", "hfsplus", "jfs", "reiserfs", "bcachefs", "nilfs2"};

template <std::size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::error_code mountOfFd(int fd, MountEntry& out) {
    out = MountEntry{};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return lastError();
    std::filesystem::path real;
    if (!realPathOfFd(fd, real)) return lastError();
    const auto mounts = parseMountInfo(readMountInfo());
    if (!pickMount(mounts, real, ::major(st.st_dev), ::minor(st.st_dev), out))
        return winError(kErrNotSupported);
    return {};
}

std::error_code mountOfPath(const std::filesystem::path& path, MountEntry& out) {
    // O_PATH needs no read permission on the file itself and does not open its contents.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return lastError();
    return mountOfFd(fd.get(), out);
}

DriveKind driveKindOf(const MountEntry& mount) {
    // Network types are sorted out first, before the local device is looked up.
    if (isNetworkFileSystem(mount.fsType)) return DriveKind::remote;
    if (!inList(kBlockTypes, mount.fsType)) return DriveKind::other;
    unsigned major = 0, minor = 0;
    if (!blockDeviceOf(mount, major, minor)) return DriveKind::fixed;  // zfs pools name no device
    std::filesystem::path disk;
    if (!diskFolderOf(major, minor, disk)) return DriveKind::fixed;
    bool removable = false;
    // A missing or unreadable flag counts as not removable.
    if (readFlag(disk / "removable", removable) && removable) return DriveKind::removable;
    return DriveKind::fixed;
}

std::error_code freeSpaceOfFd(int fd, std::uint64_t& bytes) {
    bytes = 0;
    struct statvfs sv {};
    if (::fstatvfs(fd, &sv) != 0) return lastError();
    // Block counts are in units of f_frsize; f_bsize steps in when that is 0. With 1000 free
    // blocks of 4096 bytes the result is 4096000.
    const std::uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    // f_bavail leaves out blocks reserved for privileged users, and the cast keeps the
    // multiplication in 64 bits.
    bytes = static_cast<std::uint64_t>(sv.f_bavail) * unit;
    return {};
}

std::error_code freeSpaceOf(const std::filesystem::path& path, std::uint64_t& bytes) {
    bytes = 0;
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return lastError();
    return freeSpaceOfFd(fd.get(), bytes);
}

std::error_code volumeGeometryOfFd(int fd, std::uint64_t& clusterSize, bool& readOnly) {
    clusterSize = 0;
    readOnly = false;
    struct statvfs sv {};
    if (::fstatvfs(fd, &sv) != 0) return lastError();
    clusterSize = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    readOnly = (sv.f_flag & ST_RDONLY) != 0;
    return {};
}

// The descriptor alone is enough here, so the mount goes unused.
std::error_code volumeGeometryOfMount(int fd, const MountEntry&, std::uint64_t& clusterSize, bool& readOnly) {
    return volumeGeometryOfFd(fd, clusterSize, readOnly);
}

std::error_code mountIdOfFd(int fd, std::uint64_t& id) {
    id = 0;
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself; AT_STATX_DONT_SYNC
    // accepts cached attributes rather than forcing a query to a file server.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return lastError();
    // The call can succeed without supplying the id, so the returned mask must be checked.
    if (!(sx.stx_mask & STATX_MNT_ID)) return winError(kErrNotSupported);
    id = sx.stx_mnt_id;
    return {};
}

// An error means the answer is unknown, for instance when no block device is found; rotating is
// then false but says nothing about the disk.
std::error_code isRotatingDisk(const std::filesystem::path& path, bool& rotating) {
    rotating = false;
    MountEntry mount;
    if (auto ec = mountOfPath(path, mount)) return ec;
    unsigned major = 0, minor = 0;
    std::filesystem::path disk;
    if (!blockDeviceOf(mount, major, minor) || !diskFolderOf(major, minor, disk))
        return winError(kErrNotSupported);
    if (!readFlag(disk / "queue" / "rotational", rotating)) return winError(kErrNotSupported);
    return {};
}

}  // namespace platform

namespace platform {

// The table is read anew on each call, so later mounts and unmounts do not show in a list already
// returned.
std::vector<MountEntry> currentMounts() { return parseMountInfo(readMountInfo()); }

// Returns 0 or a plain errno value, unlike the functions above. mountId may be used only when
// mountKnown is true, and on failure none of the outputs is written.
int volumeAndMountOfPath(const std::filesystem::path& path, std::uint64_t& device, std::uint64_t& mountId,
                         bool& mountKnown) {
    struct statx sx {};
    // AT_NO_AUTOMOUNT keeps the question from mounting an automount point named by the last part
    // of the path.
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return errno;
    mountKnown = (sx.stx_mask & STATX_MNT_ID) != 0;
    device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    mountId = sx.stx_mnt_id;
    return 0;
}

}  // namespace platform
