/*
 * Collects what is shown for each snapshot and adds up the file sizes below a folder.
 * readSnapshotRows asks the SnapshotManager about each name, while snapshotSizes and folderSize
 * open a folder and hand it to the recursive walkFolder, which reports regular files to a callback
 * that does the adding. computeSizes runs snapshotSizes over a list of names and passes finished
 * records to a sink. The size pass polls the caller's atomic stop flag, so another thread can end
 * it.
 */
#include "snapshots/snapshot_listing.h"

#include "foundation/folder_mutex.h"
#include "platform/folder_walk.h"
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
bool walkFolder(platform::UniqueFd fd, int depth, const std::atomic<bool>* stop, bool& stopped, OnFile& onFile) {
    using platform::FileType;
    bool whole = true;
    // `stopped` tells the outermost caller why the walk ended, and `whole` makes each enclosing
    // level end too. A null `stop` never ends the walk.
    const auto stopNow = [&] {
        if (!stop || !stop->load(std::memory_order_relaxed)) return false;
        stopped = true;
        whole = false;
        return true;
    };
    const int err = platform::forEachFolderEntryWhile(fd.get(), [&](std::string_view entry, FileType type) {
        if (stopNow()) return false;
        const char* name = entry.data();  // NUL-terminated
        platform::FileStatus st;
        bool statted = false;
        // Entries already listed as folders need no status. One of unknown type that cannot be
        // read is passed over; one listed as a file is still reported, with `sized` left false.
        if (type == FileType::unknown || type == FileType::file) {
            statted = platform::statAt(fd.get(), name, st, platform::Follow::no) == 0;
            if (statted)
                type = st.isFile() ? FileType::file : st.isFolder() ? FileType::folder : FileType::link;
            else if (type == FileType::unknown)
                return true;
        }
        if (type == FileType::folder) {
            int openErr = 0;
            platform::UniqueFd sub = platform::openAt(
                fd.get(), name, platform::Open::read | platform::Open::folder | platform::Open::noFollow, openErr);
            // A subfolder that cannot be opened ends the whole walk as a stop does, but leaves
            // `stopped` false.
            if (!sub || !walkFolder(std::move(sub), depth + 1, stop, stopped, onFile)) {
                whole = false;
                return false;
            }
        } else if (type == FileType::file) {
            FileSeen seen;
            if (statted) {
                seen.sized = true;
                seen.size = st.size;
                seen.links = st.links;
            }
            onFile(name, depth, seen);
        }
        return true;
    });
    if (err != 0) whole = false;
    // The stop flag is looked at once more where the listing ended.
    else if (whole) stopNow();
    return whole;
}

platform::UniqueFd openFolder(const std::filesystem::path& folder) {
    int err = 0;
    return platform::openPath(folder, platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
}

}  // namespace

std::vector<SnapshotRowInfo> readSnapshotRows(const SnapshotManager& store, const std::vector<std::string>& names) {
    std::vector<SnapshotRowInfo> rows;
    rows.reserve(names.size());
    // Worked out before the loop because it is the same for each row; isOtherInstallation would
    // read it again for each name.
    const std::string identity = store.gameFolderIdentity();
    for (const std::string& name : names) {
        SnapshotRowInfo row;
        row.name = name;
        row.complete = store.isComplete(name);
        row.kind = store.readKind(name);
        if (row.complete) {
            const std::string recorded = readInstallationId(store.snapshotDir / name / "snapshot.info");
            // An id missing on either side proves nothing, so it gives 2 and not 1. Unfinished
            // snapshots keep the default 2.
            row.otherInstallation = (recorded.empty() || identity.empty()) ? 2 : recorded == identity ? 0 : 1;
        }
        row.created = store.creationTime(name);
        // Asked only of an unfinished one, without disturbing its taker.
        if (!row.complete) row.takingNow = snapshotBeingTaken(store.snapshotDir / name);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool snapshotSizes(const std::filesystem::path& folder, const std::atomic<bool>& stop, SnapshotSizes& sizes) {
    platform::UniqueFd fd = openFolder(folder);
    // A folder that cannot be opened gives zero totals and true, so computeSizes still reports it
    // and goes on.
    if (!fd) return true;
    bool stopped = false;
    auto onFile = [&](const char* name, int depth, const FileSeen& seen) {
        // Only at depth 0: a game file of the same name deeper down is counted.
        if (depth == 0 && isManifestName(name)) return;
        if (!seen.sized) return;
        sizes.contents += seen.size;
        sizes.files += 1;
        if (seen.links == 0) return;
        if (seen.links == 1) sizes.onlyInThis += seen.size;
        // A file of 900 bytes with 3 links adds 300 here and nothing to onlyInThis. The division
        // drops the remainder, so 100 bytes with 3 links add 33.
        sizes.diskShare += seen.size / seen.links;
    };
    walkFolder(std::move(fd), 0, &stop, stopped, onFile);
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
        // False means the stop flag was seen, so the partial record is dropped and not handed to
        // the sink.
        if (!snapshotSizes(snapshotDir / name, stop, sizes)) return;
        if (sink) sink(sizes);
    }
}

std::pair<std::uint64_t, std::uint64_t> folderSize(const std::filesystem::path& folder) {
    std::uint64_t bytes = 0, files = 0;
    platform::UniqueFd fd = openFolder(folder);
    if (!fd) return {0, 0};
    bool stopped = false;
    // A file whose size could not be read still counts as a file here, unlike in snapshotSizes.
    auto onFile = [&](const char*, int, const FileSeen& seen) {
        ++files;
        if (seen.sized) bytes += seen.size;
    };
    walkFolder(std::move(fd), 0, nullptr, stopped, onFile);
    return {bytes, files};
}
