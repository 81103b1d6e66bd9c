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

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string_view> splitBlanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::string readMountInfo() {
    std::string text;
    int err = 0;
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
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            out = buf;
            return true;
        }
        buf.resize(buf.size() * 4);
    }
    errno = ENAMETOOLONG;
    return false;
}

// Whether `base` is `path` or one of its ancestors (element by element).
bool containsPath(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b) {
        if (b->empty()) continue;  // trailing separator
        if (p == path.end() || *p != *b) return false;
        ++p;
    }
    return true;
}

std::size_t depthOf(const std::filesystem::path& p) {
    std::size_t n = 0;
    for (const auto& e : p)
        if (!e.empty()) ++n;
    return n;
}

// The block device (as major:minor) behind a mount, if any.
bool blockDeviceOf(const MountEntry& mount, unsigned& major, unsigned& minor) {
    if (mount.source.rfind("/dev/", 0) == 0) {
        struct stat st {};
        if (::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            major = ::major(st.st_rdev);
            minor = ::minor(st.st_rdev);
            return true;
        }
    }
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
    if (std::filesystem::exists(dir / "partition", ec)) dir = dir.parent_path();
    out = dir;
    return true;
}

bool readFlag(const std::filesystem::path& file, bool& value) {
    std::string text;
    int err = 0;
    if (!readSmallFile(file, text, 4096, err)) return false;
    if (text.empty()) return false;
    value = text[0] == '1';
    return true;
}

constexpr std::array<std::string_view, 6> kNtfsEquivalents = {"ext4", "xfs", "btrfs", "f2fs", "zfs", "ntfs3"};

constexpr std::array<std::string_view, 14> kNetworkTypes = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph",
    "glusterfs", "9p", "fuse.sshfs", "fuse.glusterfs", "davfs", "fuse.rclone"};

constexpr std::array<std::string_view, 20> kBlockTypes = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "zfs", "ntfs3", "ntfs", "vfat",
    "msdos", "exfat", "fuseblk", "iso9660", "udf", "hfsplus", "jfs", "reiserfs", "bcachefs", "nilfs2"};

template <std::size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        const auto fields = splitBlanks(line);
        if (fields.size() < 10) continue;
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 2 >= fields.size()) continue;
        MountEntry m;
        unsigned maj = 0, min = 0;
        if (std::sscanf(std::string(fields[2]).c_str(), "%u:%u", &maj, &min) != 2) continue;
        m.devMajor = maj;
        m.devMinor = min;
        m.mountPoint = unescapeMountField(fields[4]);
        const std::string options(fields[5]);
        m.readOnly = options == "ro" || options.rfind("ro,", 0) == 0;
        m.fsType = unescapeMountField(fields[dash + 1]);
        m.source = unescapeMountField(fields[dash + 2]);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

bool pickMount(const std::vector<MountEntry>& mounts, const std::filesystem::path& realPath,
               unsigned devMajor, unsigned devMinor, MountEntry& out) {
    const MountEntry* best = nullptr;
    bool bestDevMatch = false;
    std::size_t bestDepth = 0;
    for (const auto& m : mounts) {
        if (!containsPath(m.mountPoint, realPath)) continue;
        const bool devMatch = m.devMajor == devMajor && m.devMinor == devMinor;
        const std::size_t depth = depthOf(m.mountPoint);
        // A mount of the descriptor's own device beats any other; then the
        // deepest; among equals the one listed last (mounted on top).
        if (!best || (devMatch && !bestDevMatch) ||
            (devMatch == bestDevMatch && depth >= bestDepth)) {
            best = &m;
            bestDevMatch = devMatch;
            bestDepth = depth;
        }
    }
    if (!best) return false;
    out = *best;
    return true;
}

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
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return lastError();
    return mountOfFd(fd.get(), out);
}

bool isNtfsEquivalent(std::string_view fsType) { return inList(kNtfsEquivalents, fsType); }

std::string windowsFileSystemName(std::string_view fsType) {
    if (isNtfsEquivalent(fsType)) return "NTFS";
    if (fsType == "vfat" || fsType == "msdos") return "FAT32";
    if (fsType == "exfat") return "exFAT";
    return std::string(fsType);
}

bool isNetworkFileSystem(std::string_view fsType) { return inList(kNetworkTypes, fsType); }

DriveKind driveKindOf(const MountEntry& mount) {
    if (isNetworkFileSystem(mount.fsType)) return DriveKind::remote;
    if (!inList(kBlockTypes, mount.fsType)) return DriveKind::other;
    unsigned major = 0, minor = 0;
    if (!blockDeviceOf(mount, major, minor)) return DriveKind::fixed;  // zfs pools name no device
    std::filesystem::path disk;
    if (!diskFolderOf(major, minor, disk)) return DriveKind::fixed;
    bool removable = false;
    if (readFlag(disk / "removable", removable) && removable) return DriveKind::removable;
    return DriveKind::fixed;
}

std::error_code freeSpaceOfFd(int fd, std::uint64_t& bytes) {
    bytes = 0;
    struct statvfs sv {};
    if (::fstatvfs(fd, &sv) != 0) return lastError();
    const std::uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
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

std::error_code mountIdOfFd(int fd, std::uint64_t& id) {
    id = 0;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return lastError();
    if (!(sx.stx_mask & STATX_MNT_ID)) return winError(kErrNotSupported);
    id = sx.stx_mnt_id;
    return {};
}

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

std::vector<MountEntry> currentMounts() { return parseMountInfo(readMountInfo()); }

int volumeAndMountOfPath(const std::filesystem::path& path, std::uint64_t& device, std::uint64_t& mountId,
                         bool& mountKnown) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return errno;
    mountKnown = (sx.stx_mask & STATX_MNT_ID) != 0;
    device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    mountId = sx.stx_mnt_id;
    return 0;
}

}  // namespace platform
