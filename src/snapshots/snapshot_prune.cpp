// Removing one snapshot (marked incomplete before its first file goes) and
// choosing the snapshots a clean-up deletes.
#include <algorithm>

#include "foundation/folder_mutex.h"
#include "foundation/message.h"
#include "platform/fs.h"
#include "platform/winerror.h"
#include "snapshots/snapshot_internal.h"
#include "snapshots/snapshot_manager.h"

using namespace snapshot_detail;

bool SnapshotManager::remove(const std::string& name, std::string& error) const {
    error.clear();
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
        error = trUtf8("Invalid snapshot name");
        return false;
    }
    const std::filesystem::path folder = snapshotDir / name;
    if (!isFolder(folder)) {
        error = textNoSnapshot(name);
        return false;
    }
    // A snapshot that another window or a scheduled run (perhaps of another
    // installation sharing this snapshot folder) is taking is never deleted
    // under it. The check and the delete are one step for every taker: the
    // sign claimed here is the one a taker holds from before it looks whether
    // the name is free until its last write. Either the taker has it (the
    // claim is refused, nothing is touched), or the claim has it and no taker
    // can start on this name until the folder is gone and the claim let go;
    // the taker then finds the name free and starts afresh.
    const std::unique_ptr<FolderLock> claim = claimSnapshot(folder, error);
    if (!claim) return false;
    platform::FileStatus st;
    if (platform::statPath(folder, st, platform::Follow::no) == 0 && st.isLink()) {
        // A listed link to a snapshot elsewhere: only the link goes; its
        // target is neither marked nor touched.
        if (const int err = platform::removeFile(folder)) {
            error = errorText(platform::errorFromErrno(err));
            return false;
        }
        return true;
    }
    // Never the game folder, nor a folder that holds it.
    if (!gameDir.empty() && foldersOverlap(folder, gameDir)) {
        error = textNoSnapshot(name);
        return false;
    }
    if (!writeIncompleteMarker(folder, {trUtf8("This snapshot was being deleted.")})) {
        error = "snapshot.incomplete: " + trUtf8("could not be written");
        return false;
    }
    if (const std::error_code ec = removeTree(folder, "snapshot.incomplete")) {
        error = errorText(ec);
        return false;
    }
    return true;
}

PrunePlan SnapshotManager::prunePlan(std::uint64_t keepOwn, std::uint64_t keepSafety) const {
    PrunePlan plan;
    if (keepOwn == 0) keepOwn = 1;
    if (keepSafety == 0) keepSafety = 1;
    struct Item {
        std::string name;
        std::uint64_t age;
    };
    std::vector<Item> own, safety;
    for (const std::string& name : list()) {
        if (!isComplete(name)) continue;
        Item item{name, creationTime(name)};
        (readKind(name) == 1 ? safety : own).push_back(std::move(item));
    }
    const PendingRestore notice = readPendingRestore();
    std::vector<Item> removed;
    for (auto* group : {&own, &safety}) {
        std::sort(group->begin(), group->end(), [](const Item& a, const Item& b) {
            return a.age != b.age ? a.age > b.age : a.name > b.name;
        });
        const std::uint64_t keep = group == &own ? keepOwn : keepSafety;
        for (std::size_t i = 0; i < group->size(); ++i) {
            if (i < keep) continue;
            const Item& item = (*group)[i];
            if (notice.exists && (item.name == notice.snapshot || item.name == notice.safety))
                plan.keptForRestore.push_back(item.name);
            else
                removed.push_back(item);
        }
    }
    std::sort(removed.begin(), removed.end(), [](const Item& a, const Item& b) {
        return a.age != b.age ? a.age < b.age : a.name < b.name;
    });
    for (const Item& item : removed) plan.toRemove.push_back(item.name);
    return plan;
}
