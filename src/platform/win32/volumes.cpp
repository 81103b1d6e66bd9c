// Volumes on Windows: the volume that holds a file is its volume mount point
// (GetVolumePathNameW) with the file system name and flags of
// GetVolumeInformationByHandleW, the drive kind of GetDriveTypeW, the free
// space of GetDiskFreeSpaceExW (what the calling user may use), and the seek
// penalty of the volume's disk (IOCTL_STORAGE_QUERY_PROPERTY). The mountinfo
// parser and the mount picker are the same rules as on Linux, for the tests
// and for texts that come from Linux systems.
#include "platform/win32/win32.h"

#include <winioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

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

// The volume root ("C:\", or a folder where a volume is mounted) that holds a path.
bool volumeRootOf(const std::wstring& path, std::wstring& root) {
    std::wstring buffer(std::max<std::size_t>(path.size() + 2, MAX_PATH + 1), L'\0');
    if (!::GetVolumePathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()))) return false;
    buffer.resize(std::wcslen(buffer.c_str()));
    root = buffer;
    return true;
}

// The final path of an open handle, "\\?\" taken away.
bool pathOfHandle(HANDLE h, std::wstring& out) {
    DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    std::wstring buffer(n, L'\0');
    n = ::GetFinalPathNameByHandleW(h, buffer.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    buffer.resize(n);
    out = fromSystemPath(buffer).wstring();
    return true;
}

std::error_code rootOfFd(int fd, std::wstring& root) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    std::wstring path;
    if (!pathOfHandle(h, path) || !volumeRootOf(path, root)) return lastWinError();
    return {};
}

std::error_code describe(HANDLE h, const std::wstring& root, MountEntry& out) {
    wchar_t fsName[MAX_PATH + 1] = {};
    DWORD serial = 0, maxName = 0, flags = 0;
    if (!::GetVolumeInformationByHandleW(h, nullptr, 0, &serial, &maxName, &flags, fsName, MAX_PATH + 1))
        return lastWinError();
    out.mountPoint = std::filesystem::path(root);
    out.fsType = narrow(fsName);
    wchar_t volumeName[MAX_PATH + 1] = {};
    std::wstring rootSlash = root;
    if (rootSlash.empty() || rootSlash.back() != L'\\') rootSlash += L'\\';
    if (::GetVolumeNameForVolumeMountPointW(rootSlash.c_str(), volumeName, MAX_PATH + 1)) out.source = narrow(volumeName);
    else out.source = narrow(root);
    out.readOnly = (flags & FILE_READ_ONLY_VOLUME) != 0;
    out.devMajor = 0;
    out.devMinor = serial;
    return {};
}

std::error_code describeRoot(const std::wstring& root, MountEntry& out) {
    std::wstring rootSlash = root;
    if (rootSlash.empty() || rootSlash.back() != L'\\') rootSlash += L'\\';
    Handle h(::CreateFileW(rootSlash.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return lastWinError();
    return describe(h.get(), root, out);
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
    std::wstring root;
    if (auto ec = rootOfFd(fd, root)) return ec;
    return describeRoot(root, out);
}

std::error_code mountOfPath(const std::filesystem::path& path, MountEntry& out) {
    out = MountEntry{};
    std::wstring root;
    if (!volumeRootOf(systemPath(path), root)) return lastWinError();
    if (::GetFileAttributesW(systemPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) return lastWinError();
    return describeRoot(root, out);
}

bool isNtfsEquivalent(std::string_view fsType) {
    return fsType == "NTFS" || inList(kNtfsEquivalents, fsType);
}

std::string windowsFileSystemName(std::string_view fsType) {
    if (isNtfsEquivalent(fsType)) return "NTFS";
    if (fsType == "vfat" || fsType == "msdos") return "FAT32";
    if (fsType == "exfat") return "exFAT";
    return std::string(fsType);
}

bool isNetworkFileSystem(std::string_view fsType) { return inList(kNetworkTypes, fsType); }

DriveKind driveKindOf(const MountEntry& mount) {
    if (isNetworkFileSystem(mount.fsType)) return DriveKind::remote;
    std::wstring root = mount.mountPoint.wstring();
    if (root.empty()) return DriveKind::other;
    if (root.back() != L'\\') root += L'\\';
    switch (::GetDriveTypeW(root.c_str())) {
        case DRIVE_FIXED: return DriveKind::fixed;
        case DRIVE_REMOVABLE: return DriveKind::removable;
        case DRIVE_REMOTE: return DriveKind::remote;
        default: return DriveKind::other;
    }
}

std::error_code freeSpaceOf(const std::filesystem::path& path, std::uint64_t& bytes) {
    std::wstring root;
    if (!volumeRootOf(systemPath(path), root)) return lastWinError();
    if (::GetFileAttributesW(systemPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) return lastWinError();
    if (root.back() != L'\\') root += L'\\';
    ULARGE_INTEGER available{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) return lastWinError();
    bytes = available.QuadPart;
    return {};
}

std::error_code freeSpaceOfFd(int fd, std::uint64_t& bytes) {
    std::wstring root;
    if (auto ec = rootOfFd(fd, root)) return ec;
    if (root.back() != L'\\') root += L'\\';
    ULARGE_INTEGER available{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free)) return lastWinError();
    bytes = available.QuadPart;
    return {};
}

std::error_code volumeGeometryOfFd(int fd, std::uint64_t& clusterSize, bool& readOnly) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    std::wstring root;
    if (auto ec = rootOfFd(fd, root)) return ec;
    if (root.back() != L'\\') root += L'\\';
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!::GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
        return lastWinError();
    DWORD serial = 0, maxName = 0, flags = 0;
    if (!::GetVolumeInformationByHandleW(h, nullptr, 0, &serial, &maxName, &flags, nullptr, 0)) return lastWinError();
    clusterSize = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
    readOnly = (flags & FILE_READ_ONLY_VOLUME) != 0;
    return {};
}

std::error_code mountIdOfFd(int fd, std::uint64_t& id) {
    // One volume is one place for a move: its serial.
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return lastWinError();
    id = info.dwVolumeSerialNumber;
    return {};
}

std::error_code isRotatingDisk(const std::filesystem::path& path, bool& rotating) {
    std::wstring root;
    if (!volumeRootOf(systemPath(path), root)) return lastWinError();
    if (root.back() != L'\\') root += L'\\';
    wchar_t volumeName[MAX_PATH + 1] = {};
    if (!::GetVolumeNameForVolumeMountPointW(root.c_str(), volumeName, MAX_PATH + 1))
        return winError(kErrNotSupported);
    std::wstring device = volumeName;
    if (!device.empty() && device.back() == L'\\') device.pop_back();  // the volume itself, not its root folder
    Handle h(::CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h) return winError(kErrNotSupported);
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceSeekPenaltyProperty;
    query.QueryType = PropertyStandardQuery;
    DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
    DWORD got = 0;
    if (!::DeviceIoControl(h.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty, sizeof penalty,
                           &got, nullptr) ||
        got < sizeof penalty)
        return winError(kErrNotSupported);
    rotating = penalty.IncursSeekPenalty != FALSE;
    return {};
}

std::vector<MountEntry> currentMounts() {
    std::vector<MountEntry> mounts;
    wchar_t volume[MAX_PATH + 1];
    HANDLE find = ::FindFirstVolumeW(volume, MAX_PATH + 1);
    if (find == INVALID_HANDLE_VALUE) return mounts;
    do {
        DWORD needed = 0;
        ::GetVolumePathNamesForVolumeNameW(volume, nullptr, 0, &needed);
        if (needed == 0) continue;
        std::wstring names(needed, L'\0');
        if (!::GetVolumePathNamesForVolumeNameW(volume, names.data(), needed, &needed)) continue;
        for (const wchar_t* p = names.c_str(); *p; p += std::wcslen(p) + 1) {
            std::wstring root = p;
            if (root.size() > 3 && root.back() == L'\\') root.pop_back();
            MountEntry entry;
            if (!describeRoot(root, entry)) mounts.push_back(std::move(entry));
        }
    } while (::FindNextVolumeW(find, volume, MAX_PATH + 1));
    ::FindVolumeClose(find);
    return mounts;
}

int volumeAndMountOfPath(const std::filesystem::path& path, std::uint64_t& device, std::uint64_t& mountId,
                         bool& mountKnown) {
    // A volume is its own mount here: both are the volume's serial.
    FileStatus st;
    if (const int err = statPath(path, st, Follow::yes)) return err;
    device = st.device;
    mountId = st.device;
    mountKnown = true;
    return 0;
}

}  // namespace platform
