// The rules about volumes that are the same on every system: the mountinfo
// parser and the mount picker (for texts that come from Linux systems), and
// which file system names stand for NTFS or for a network.
#include "platform/volumes.h"

#include <algorithm>
#include <array>
#include <cstdio>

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

constexpr std::array<std::string_view, 6> kNtfsEquivalents = {"ext4", "xfs", "btrfs", "f2fs", "zfs", "ntfs3"};

constexpr std::array<std::string_view, 14> kNetworkTypes = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph",
    "glusterfs", "9p", "fuse.sshfs", "fuse.glusterfs", "davfs", "fuse.rclone"};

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

// The system's own name, and the local journalling file systems that Linux
// offers in its place.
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

}  // namespace platform
