#pragma once
// Volumes: which mount holds a file, its file system type, what kind of drive
// it is, its free space and whether its disk rotates.
//
// The file system type comes from /proc/self/mountinfo, free space from statvfs
// (f_bavail * f_frsize, what the calling user may use), the rotating flag from
// /sys/dev/block/<maj:min>/queue/rotational (a partition asks its parent
// device). Where the program asks for NTFS, the local journalling file systems
// ext4, xfs, btrfs, f2fs, zfs and ntfs3 take its place; FAT, exFAT, FUSE,
// network and memory file systems do not.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// One line of /proc/self/mountinfo.
struct MountEntry {
    unsigned devMajor = 0;
    unsigned devMinor = 0;
    std::filesystem::path mountPoint;
    std::string fsType;
    std::string source;
    bool readOnly = false;  // the mount is read-only
};

// Parses the text of a mountinfo file; lines that cannot be read are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The mount that holds an open descriptor: among the mounts whose mount point
// contains the descriptor's real path, the deepest one (the last listed when
// several share it), preferring mounts of the descriptor's device.
std::error_code mountOfFd(int fd, MountEntry& out);
// The same for a path (links followed).
std::error_code mountOfPath(const std::filesystem::path& path, MountEntry& out);

// Picks the mount for a real path and device from a list (the rule of mountOfFd).
bool pickMount(const std::vector<MountEntry>& mounts, const std::filesystem::path& realPath,
               unsigned devMajor, unsigned devMinor, MountEntry& out);

// True for the file systems accepted where the program asks for NTFS.
bool isNtfsEquivalent(std::string_view fsType);

// The name volumeInfo reports: "NTFS" for the accepted file systems, "FAT32"
// and "exFAT" for those, the Linux type name for everything else.
std::string windowsFileSystemName(std::string_view fsType);

enum class DriveKind : int { fixed = 0, removable = 1, remote = 2, other = 3 };

// Network file systems are remote; file systems on a block device are fixed
// or removable (the device's "removable" flag); everything else (memory file
// systems, FUSE without a device, overlays) is other.
DriveKind driveKindOf(const MountEntry& mount);
bool isNetworkFileSystem(std::string_view fsType);

// Bytes the calling user may still write on the volume of a descriptor or path.
std::error_code freeSpaceOfFd(int fd, std::uint64_t& bytes);
std::error_code freeSpaceOf(const std::filesystem::path& path, std::uint64_t& bytes);

// Bytes per allocation unit (f_frsize) and the read-only flag of the volume.
std::error_code volumeGeometryOfFd(int fd, std::uint64_t& clusterSize, bool& readOnly);
// The same for the volume that mountOfFd found for `fd`: where a volume is
// named by its mount point (Windows), the point and the read-only flag found
// there are taken instead of being asked for again.
std::error_code volumeGeometryOfMount(int fd, const MountEntry& mount, std::uint64_t& clusterSize, bool& readOnly);

// The mount id (statx STATX_MNT_ID) of the mount that holds an open
// descriptor. Two bind mounts of one file system have one f_fsid but two
// mount ids, and a rename between them fails: only the same file system on
// the same mount is one volume for a move.
std::error_code mountIdOfFd(int fd, std::uint64_t& id);

// Whether the disk that holds the path rotates. Fails (Windows error 50, not
// supported) when the volume has no block device behind it.
std::error_code isRotatingDisk(const std::filesystem::path& path, bool& rotating);

}  // namespace platform

namespace platform {

// The mounts of this process's mount table, in the order listed.
std::vector<MountEntry> currentMounts();

// The volume (device number) and the mount of a path, read with one status
// call and without opening it (links followed; an automount point is not
// mounted by the call). 0 or an errno
// value; `mountKnown` is false where the system does not tell the mount.
int volumeAndMountOfPath(const std::filesystem::path& path, std::uint64_t& device, std::uint64_t& mountId,
                         bool& mountKnown);

}  // namespace platform
