// Volumes on Windows: the volume that holds a file is its volume mount point
// (GetVolumePathNameW) with the file system name and flags of
// GetVolumeInformationByHandleW, the drive kind of GetDriveTypeW, the free
// space of GetDiskFreeSpaceExW (what the calling user may use), and the seek
// penalty of the volume's disk (IOCTL_STORAGE_QUERY_PROPERTY).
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

// The volume root ("C:\", or a folder where a volume is mounted) that holds a path.
bool volumeRootOf(const std::wstring& path, std::wstring& root) {
    // The result can be as long as the path itself, so the buffer grows with it but never falls
    // below 261 characters: a 300-character path gets 302.
    std::wstring buffer(std::max<std::size_t>(path.size() + 2, MAX_PATH + 1), L'\0');
    if (!::GetVolumePathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()))) return false;
    // Cuts the zero padding off. Left in, it would count as part of the string, and the callers'
    // checks for a trailing backslash would look at a zero instead.
    buffer.resize(std::wcslen(buffer.c_str()));
    root = buffer;
    return true;
}

// The final path of an open handle, "\\?\" taken away.
bool pathOfHandle(HANDLE h, std::wstring& out) {
    // Asked with no buffer, the call returns the size with the ending zero; the second call
    // returns the length without it. For "\\?\C:\a" that is 9, then 8, so the resize below drops
    // the spare character.
    DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    std::wstring buffer(n, L'\0');
    n = ::GetFinalPathNameByHandleW(h, buffer.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    buffer.resize(n);
    out = fromSystemPath(buffer).wstring();
    return true;
}

// Goes from descriptor to handle to current path to volume root. The || stops at the first step
// that fails, so the last error read afterwards belongs to that step.
std::error_code rootOfFd(int fd, std::wstring& root) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    std::wstring path;
    if (!pathOfHandle(h, path) || !volumeRootOf(path, root)) return lastWinError();
    return {};
}

// Fills `out` only once the volume query has succeeded; on an error the entry stays as the caller
// passed it. `h` may be any open handle on the volume, while `root` supplies the mount point and
// the name lookup.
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
    // The lookup demands a trailing backslash. Where it gives no volume name, as for a network
    // share, the root stands in as the source.
    if (::GetVolumeNameForVolumeMountPointW(rootSlash.c_str(), volumeName, MAX_PATH + 1)) out.source = narrow(volumeName);
    else out.source = narrow(root);
    out.readOnly = (flags & FILE_READ_ONLY_VOLUME) != 0;
    // Windows has no major and minor numbers, so the volume serial alone tells devices apart.
    out.devMajor = 0;
    out.devMinor = serial;
    return {};
}

// Opens the root folder itself, so callers need only a root string. The backslash matters for a
// bare "C:", which would otherwise mean the current folder on that drive.
std::error_code describeRoot(const std::wstring& root, MountEntry& out) {
    std::wstring rootSlash = root;
    if (rootSlash.empty() || rootSlash.back() != L'\\') rootSlash += L'\\';
    // Backup semantics are what let CreateFileW open a folder. Attribute access is enough for the
    // volume query, and sharing everything keeps other users of the folder undisturbed.
    Handle h(::CreateFileW(rootSlash.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return lastWinError();
    return describe(h.get(), root, out);
}

}  // namespace

std::error_code mountOfFd(int fd, MountEntry& out) {
    // Cleared first, so a failure leaves an empty entry and not data from an earlier call.
    out = MountEntry{};
    std::wstring root;
    if (auto ec = rootOfFd(fd, root)) return ec;
    return describeRoot(root, out);
}

std::error_code mountOfPath(const std::filesystem::path& path, MountEntry& out) {
    out = MountEntry{};
    std::wstring root;
    if (!volumeRootOf(systemPath(path), root)) return lastWinError();
    // GetVolumePathNameW can succeed for a path that does not exist, so this is the check that
    // makes a missing file an error.
    if (::GetFileAttributesW(systemPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) return lastWinError();
    return describeRoot(root, out);
}

DriveKind driveKindOf(const MountEntry& mount) {
    // The file system's name is tried first, so a network file system counts as remote whatever
    // drive type Windows reports for it.
    if (isNetworkFileSystem(mount.fsType)) return DriveKind::remote;
    std::wstring root = mount.mountPoint.wstring();
    if (root.empty()) return DriveKind::other;
    if (root.back() != L'\\') root += L'\\';
    switch (::GetDriveTypeW(root.c_str())) {
        case DRIVE_FIXED: return DriveKind::fixed;
        case DRIVE_REMOVABLE: return DriveKind::removable;
        case DRIVE_REMOTE: return DriveKind::remote;
        // Optical drives, RAM disks and unknown roots all end here.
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
    // The figure for the calling user, which a disk quota can make smaller than the volume's
    // `free`.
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

// The cluster size is asked by root path, the read-only flag through the descriptor's own handle.
// Both outputs are written only after both queries succeed.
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
    // Widened before multiplying so the product is formed in 64 bits: 8 sectors of 512 bytes give
    // 4096.
    clusterSize = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
    readOnly = (flags & FILE_READ_ONLY_VOLUME) != 0;
    return {};
}

// Spares the path lookup and the volume query when the caller already has the mount entry. `fd` is
// used only if that entry has no mount point, and `readOnly` is as old as the entry.
std::error_code volumeGeometryOfMount(int fd, const MountEntry& mount, std::uint64_t& clusterSize, bool& readOnly) {
    std::wstring root = mount.mountPoint.wstring();
    if (root.empty()) return volumeGeometryOfFd(fd, clusterSize, readOnly);
    if (root.back() != L'\\') root += L'\\';
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!::GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
        return lastWinError();
    clusterSize = static_cast<std::uint64_t>(sectorsPerCluster) * bytesPerSector;
    readOnly = mount.readOnly;
    return {};
}

std::error_code mountIdOfFd(int fd, std::uint64_t& id) {
    // One volume is one place for a move: its serial.
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileInformation(h, &info)) return lastWinError();
    id = info.dwVolumeSerialNumber;
    return {};
}

// Goes from path to root to volume name to device, then asks the driver. Once the root is known,
// each failure is reported as "not supported", and `rotating` keeps its old value, so callers must
// check the error first.
std::error_code isRotatingDisk(const std::filesystem::path& path, bool& rotating) {
    std::wstring root;
    if (!volumeRootOf(systemPath(path), root)) return lastWinError();
    if (root.back() != L'\\') root += L'\\';
    wchar_t volumeName[MAX_PATH + 1] = {};
    if (!::GetVolumeNameForVolumeMountPointW(root.c_str(), volumeName, MAX_PATH + 1))
        return winError(kErrNotSupported);
    std::wstring device = volumeName;
    if (!device.empty() && device.back() == L'\\') device.pop_back();  // the volume itself, not its root folder
    // Zero access rights suffice for this query and avoid the administrator rights that reading a
    // raw volume needs.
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
        // In a do-while loop, continue still evaluates the condition, so the search moves on to
        // the next volume.
        if (needed == 0) continue;
        std::wstring names(needed, L'\0');
        if (!::GetVolumePathNamesForVolumeNameW(volume, names.data(), needed, &needed)) continue;
        // The names lie one after another, each ended by a zero, with an empty one last. A volume
        // mounted in two places gives two entries, one mounted nowhere gives none.
        for (const wchar_t* p = names.c_str(); *p; p += std::wcslen(p) + 1) {
            std::wstring root = p;
            // "C:\mnt\" becomes "C:\mnt", while the three characters of "C:\" stay whole because
            // "C:" is not a root.
            if (root.size() > 3 && root.back() == L'\\') root.pop_back();
            MountEntry entry;
            // Volumes that can't be opened or queried, such as a drive with no medium, are left
            // out without failing the list.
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
    // Links are followed, so the answer is for the target's volume. Unlike the functions above,
    // this returns an errno value, and the outputs are untouched on failure.
    if (const int err = statPath(path, st, Follow::yes)) return err;
    device = st.device;
    mountId = st.device;
    mountKnown = true;
    return 0;
}

}  // namespace platform
