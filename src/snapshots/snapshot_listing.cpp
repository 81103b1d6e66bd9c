#include "snapshots/snapshot_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "snapshots/snapshot_manager.h"

namespace {

// One regular file met by a walk: its size and link count (0 when unknown).
struct FileSeen {
    bool sized = false;
    std::uint64_t size = 0;
    std::uint64_t links = 0;
};

// Walks the folder open at `fd` (which it takes over). `onFile` gets each
// regular file with its depth; false when the walk ended early (an error or
// the stop flag), which ends the whole walk.
template <typename OnFile>
bool walkFolder(int fd, int depth, const std::atomic<bool>* stop, bool& stopped, OnFile& onFile) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool whole = true;
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            stopped = true;
            whole = false;
            break;
        }
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) whole = false;
            break;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char type = e->d_type;
        struct stat st {};
        bool statted = false;
        if (type == DT_UNKNOWN || type == DT_REG) {
            statted = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (statted)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
            else if (type == DT_UNKNOWN)
                continue;
        }
        if (type == DT_DIR) {
            const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !walkFolder(sub, depth + 1, stop, stopped, onFile)) {
                whole = false;
                break;
            }
        } else if (type == DT_REG) {
            FileSeen seen;
            if (statted) {
                seen.sized = true;
                seen.size = static_cast<std::uint64_t>(st.st_size);
                seen.links = static_cast<std::uint64_t>(st.st_nlink);
            }
            onFile(name, depth, seen);
        }
    }
    ::closedir(dir);
    return whole;
}

int openFolder(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::vector<SnapshotRowInfo> readSnapshotRows(const SnapshotManager& store, const std::vector<std::string>& names) {
    std::vector<SnapshotRowInfo> rows;
    rows.reserve(names.size());
    const std::string identity = store.gameFolderIdentity();
    for (const std::string& name : names) {
        SnapshotRowInfo row;
        row.name = name;
        row.complete = store.isComplete(name);
        row.kind = store.readKind(name);
        if (row.complete) {
            const std::string recorded = readInstallationId(store.snapshotDir / name / "snapshot.info");
            row.otherInstallation = (recorded.empty() || identity.empty()) ? 2 : recorded == identity ? 0 : 1;
        }
        row.created = store.creationTime(name);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool snapshotSizes(const std::filesystem::path& folder, const std::atomic<bool>& stop, SnapshotSizes& sizes) {
    const int fd = openFolder(folder);
    if (fd < 0) return true;
    bool stopped = false;
    auto onFile = [&](const char* name, int depth, const FileSeen& seen) {
        if (depth == 0 && isManifestName(name)) return;
        if (!seen.sized) return;
        sizes.contents += seen.size;
        sizes.files += 1;
        if (seen.links == 0) return;
        if (seen.links == 1) sizes.onlyInThis += seen.size;
        sizes.diskShare += seen.size / seen.links;
    };
    walkFolder(fd, 0, &stop, stopped, onFile);
    return !stopped;
}

void computeSizes(const std::filesystem::path& snapshotDir, const std::vector<std::string>& names,
                  std::int32_t generation, const std::atomic<bool>& stop,
                  const std::function<void(const SnapshotSizes&)>& sink) {
    for (const std::string& name : names) {
        if (stop.load()) return;
        SnapshotSizes sizes;
        sizes.generation = generation;
        sizes.name = name;
        if (!snapshotSizes(snapshotDir / name, stop, sizes)) return;
        if (sink) sink(sizes);
    }
}

std::pair<std::uint64_t, std::uint64_t> folderSize(const std::filesystem::path& folder) {
    std::uint64_t bytes = 0, files = 0;
    const int fd = openFolder(folder);
    if (fd < 0) return {0, 0};
    bool stopped = false;
    auto onFile = [&](const char*, int, const FileSeen& seen) {
        ++files;
        if (seen.sized) bytes += seen.size;
    };
    walkFolder(fd, 0, nullptr, stopped, onFile);
    return {bytes, files};
}
