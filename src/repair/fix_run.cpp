/*
 * Works out how much room a safety snapshot needs, runs an accepted plan behind such a snapshot,
 * and puts what happened into sentences for the user. The estimate walks the game folder, asks for
 * the free space and looks for an earlier complete snapshot, and its result carries either figures
 * or an error text. A run turns the plan into engine steps, hands them to the snapshot road and
 * folds the road's stage, pending state and transaction into one outcome number. That number
 * selects the closing sentence later. Restoring goes its own way: it reads the folder's state
 * first and calls the recovery only for two of its kinds.
 */
#include "repair/fix_run.h"

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <exception>

#include "foundation/message.h"
#include "platform/fd.h"
#include "platform/folder_walk.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "repair/snapshot_road.h"
#include "snapshots/snapshot_manager.h"

namespace fs = std::filesystem;

namespace fix {
namespace {

// Applies only when an earlier complete snapshot exists and the free space does not exceed the
// size of the whole game; estimateSnapshot then asks for more than this.
constexpr std::uint64_t kIncrementalFloor = 67108864;  // 64 MiB
// Folders nested deeper than this are not counted (each level holds a descriptor).
constexpr int kMaxWalkDepth = 256;

// True only when the stat succeeds, so a register that cannot be reached counts as absent.
bool registerExists(const fs::path& gameFolder) {
    platform::FileStatus st;
    return platform::statPath(gameFolder / ".vintrel" / "transactions.json", st) == 0;
}

std::string systemText(const std::error_code& ec) { return ec.message(); }

// Counts the regular files below an open folder and their sizes, reading
// each folder through its own descriptor (names looked up relative to it, as
// du does), never following links. Folders that may not be read are skipped;
// any other failure ends the walk with its error.
std::error_code countFiles(int folderFd, std::uint64_t& files, std::uint64_t& bytes, int depth) {
    // The starting folder is depth 0, so folders at depths 0 to 256 are read. Going deeper is not
    // an error: the caller gets an empty code and carries on with its next entry.
    if (depth > kMaxWalkDepth) return {};
    using platform::FileType;
    std::error_code result;
    // The callback can only say go on (true) or stop (false), so an error found inside it travels
    // out through `result`.
    const int err = platform::forEachFolderEntryWhile(folderFd, [&](std::string_view entry, FileType type) {
        const char* name = entry.data();  // NUL-terminated
        platform::FileStatus st;
        // A listing may not know an entry's type, and a file's size is needed in any case, so both
        // kinds are looked up here.
        if (type == FileType::file || type == FileType::unknown) {
            if (platform::statAt(folderFd, name, st, platform::Follow::no) != 0) return true;  // gone, or its size unreadable
            if (st.isFile()) {
                ++files;
                bytes += st.size;
                return true;
            }
            // What was listed as a file or as unknown may turn out to be a folder, which then
            // falls through to the descent below. Links and devices end up as unknown and are
            // passed over.
            type = st.isFolder() ? FileType::folder : FileType::unknown;
        }
        if (type != FileType::folder) return true;
        int openErr = 0;
        // The entry may have been swapped since it was listed. Asking for a folder and no link
        // makes such a swap fail to open instead of leading the walk out of the game folder.
        const platform::UniqueFd sub = platform::openAt(
            folderFd, name, platform::Open::read | platform::Open::folder | platform::Open::noFollow, openErr);
        if (!sub) {
            // No permission, gone, now a link, or no longer a folder: these are skipped. Anything
            // else, such as running out of descriptors, would make the totals meaningless and
            // stops the walk.
            if (openErr == EACCES || openErr == EPERM || openErr == ENOENT || openErr == ELOOP || openErr == ENOTDIR)
                return true;
            result = platform::errorFromErrno(openErr);
            return false;
        }
        // The assignment is intended: it keeps the subfolder's error and, when there is one,
        // returns false. Each level above does the same, so the first error ends the whole walk.
        return !(result = countFiles(sub.get(), files, bytes, depth + 1));
    });
    // A failure of the listing itself replaces whatever the callback stored.
    if (err != 0) result = platform::errorFromErrno(err);
    return result;
}

}  // namespace

// Each early return leaves `ok` false and sets `error`. The counts may already be partly filled by
// then, so they mean something only when `ok` is true.
SnapshotEstimate estimateSnapshot(const fs::path& gameFolder, const fs::path& snapshotFolder) {
    SnapshotEstimate estimate;
    std::error_code ec;
    if (!fs::is_directory(gameFolder, ec)) {
        estimate.error = trUtf8("The game folder does not exist: ") + gameFolder.string();
        return estimate;
    }
    if (snapshotFolder.empty()) {
        estimate.error = trUtf8("No snapshot folder is set.");
        return estimate;
    }
    {
        // The inner block limits the life of the root descriptor to the walk.
        int err = 0;
        const platform::UniqueFd root =
            platform::openPath(gameFolder, platform::Open::read | platform::Open::folder, err);
        const std::error_code walked =
            root ? countFiles(root.get(), estimate.files, estimate.bytes, 0) : platform::errorFromErrno(err);
        if (walked) {
            estimate.error = systemText(walked);
            return estimate;
        }
    }
    fs::path where = snapshotFolder;
    // The snapshot folder need not exist yet, so the free space is asked of its nearest existing
    // ancestor: for /data/snaps/new with only /data present, that is /data. The comparison with
    // the parent ends the climb at the root, whose parent is itself.
    while (!fs::exists(where, ec) && where.has_parent_path() && where.parent_path() != where)
        where = where.parent_path();
    if (const std::error_code spaceError = platform::freeSpaceOf(where, estimate.freeBytes)) {
        estimate.error = systemText(spaceError);
        return estimate;
    }
    // `fullCopy` starts out true and one complete snapshot is enough to clear it. If the store
    // throws, the estimate falls back to a full copy, the larger need.
    try {
        SnapshotManager store(gameFolder, snapshotFolder);
        for (const std::string& name : store.list())
            if (store.isComplete(name)) {
                estimate.fullCopy = false;
                break;
            }
    } catch (const std::exception&) {
        estimate.fullCopy = true;
    }
    // A full copy needs strictly more free space than the game's bytes. With a 100 GB game and 2
    // GB free this is false, but if an earlier complete snapshot exists the next test compares 2
    // GB with the 64 MiB floor and makes it true.
    estimate.enough = estimate.freeBytes > estimate.bytes;
    if (!estimate.fullCopy && estimate.freeBytes <= estimate.bytes)
        estimate.enough = estimate.freeBytes > kIncrementalFloor;
    estimate.ok = true;
    return estimate;
}

// The unit is chosen from the exact byte count before rounding, in steps of 1024. So 1048575 bytes
// print as "1024 kB", one byte more as "1 MB", and 1610612736 as "1.5 GB".
std::string formatEstimateSize(std::uint64_t bytes) {
    char text[64];
    const double value = static_cast<double>(bytes);
    if (bytes < 1048576)
        std::snprintf(text, sizeof text, "%.0f kB", value / 1024.0);
    else if (bytes < 1073741824)
        std::snprintf(text, sizeof text, "%.0f MB", value / 1048576.0);
    else
        std::snprintf(text, sizeof text, "%.1f GB", value / 1073741824.0);
    return text;
}

// Figures are shown only for an estimate that succeeded; otherwise the text consists of the reason
// alone.
std::string describeEstimate(const SnapshotEstimate& estimate) {
    if (!estimate.ok) return trUtf8("The size of the safety snapshot could not be worked out: ") + estimate.error;
    std::string text = trUtf8("A safety snapshot of the game folder is taken first: ") +
                       std::to_string(estimate.files) + " " + trUtf8("files, ") + formatEstimateSize(estimate.bytes) +
                       ".\n";
    text += estimate.fullCopy ? trUtf8("There is no earlier complete snapshot, so the whole game folder is copied. "
                                       "That can take a long time and needs as much free space as the game.")
                              : trUtf8("Files that have not changed since the last snapshot are shared with it, so "
                                       "only what has changed is copied.");
    text += "\n";
    text += trUtf8("Free space where the snapshot is saved: ") + formatEstimateSize(estimate.freeBytes) + ".";
    if (!estimate.enough) text += "\n" + trUtf8("That is not enough for the snapshot. Nothing will be changed.");
    return text;
}

// Keeps the order of the plan's actions. The engine's step codes used here are 0 for replace, 1
// for add and 2 for remove, and a removal carries no source. An action of another kind adds no
// step.
txengine::ChangeRequest toChangeRequest(const Plan& plan) {
    txengine::ChangeRequest request;
    request.kind = "repair";
    request.name = plan.findingId.empty() ? plan.repairId : plan.findingId;
    for (const Action& a : plan.actions) {
        switch (a.kind) {
            case Add: request.steps.push_back(txengine::RequestStep{1, a.target, a.source}); break;
            case Replace: request.steps.push_back(txengine::RequestStep{0, a.target, a.source}); break;
            case Remove: request.steps.push_back(txengine::RequestStep{2, a.target, {}}); break;
            default: break;
        }
    }
    return request;
}

// The outcome starts as NotMade, so each return before the road has been taken reports an
// unchanged game folder. The checks run from cheap to costly: the plan itself, then running
// programs, then the snapshot and the transaction.
RunResult run(const Plan& plan, const fs::path& gameFolder, const fs::path& snapshotFolder, const Options& options) {
    RunResult result;
    try {
        if (!plan.hasWork()) {
            result.message = plan.blockers.empty() ? trUtf8("There is nothing to do.") : plan.blockers.front();
            return result;
        }
        // The status converts to false when a program stands in the way. Asking here ends the run
        // before a snapshot is begun.
        if (const fileops::Status blocked = repair::blockingPrograms(gameFolder, options.processLister); !blocked) {
            result.message = fileops::describe(blocked);
            return result;
        }
        repair::SnapshotRoadRequest request;
        request.change = toChangeRequest(plan);
        request.snapshotPrefix = "before_fix_";
        request.snapshotReason = "repair";
        const repair::SnapshotRoadResult road =
            repair::runBehindFullSnapshot(gameFolder, snapshotFolder, request, options);
        // Copied before the stage is looked at, so a refused or broken-off run still passes on the
        // snapshot's name and the road's reason.
        result.snapshotName = road.snapshotName;
        result.message = road.message;
        switch (road.stage) {
            case repair::SnapshotRoadResult::refused: return result;
            case repair::SnapshotRoadResult::brokeOff:
                // The road's pending state decides how a break-off is told: 1 means interrupted, 2
                // means not surely restored, and any other value leaves it unknown whether the
                // change was made.
                result.outcome = road.pending == 1 ? Interrupted : road.pending == 2 ? NotSurelyRestored : Unknown;
                return result;
            case repair::SnapshotRoadResult::ran: break;
        }
        result.tx = road.tx;
        // The engine's result kinds are taken over by number, so they must stay in step with
        // RunOutcome; renumbering either one would show the wrong sentence.
        result.outcome = static_cast<std::int32_t>(road.tx.kind);
        // A success needs no further reason, as describeRunResult has its own sentence for it.
        result.message = result.outcome == Made ? std::string() : txengine::resultText(road.tx);
        return result;
    } catch (...) {
        // The road catches what escapes once the engine is opened; before it
        // nothing in the game folder was touched.
        result.outcome = NotMade;
        result.message = repair::caughtText(std::current_exception());
        return result;
    }
}

// Builds up to three parts: a sentence for the outcome, the detailed message and the snapshot's
// name. The last two are left out when empty.
std::string describeRunResult(const RunResult& result) {
    std::string text;
    switch (result.outcome) {
        case Made: text = trUtf8("The repair was made and verified."); break;
        case NotMade: text = trUtf8("The repair was not made. Nothing in the game folder was changed."); break;
        case Undone:
            // Undone has two wordings, because a rollback leaves alone the files that another
            // program changed in the meantime.
            text = result.tx.rollback.filesLeftChanged.empty()
                       ? trUtf8("The repair failed and was undone. The game's files are as they were before.")
                       : trUtf8("The repair failed and was undone, except for files that another program changed in "
                                "the meantime. Those were not moved and are as that program left them.");
            break;
        case Interrupted:
            text = trUtf8("The repair was interrupted, and could not be undone right now. Nothing more was changed. "
                          "Close the game and other programs that use the files, then choose to restore.");
            break;
        case NotSurelyRestored:
            text = trUtf8("The repair failed, and one or more files could not be restored with certainty. They have "
                          "been left untouched. No new changes can be made until this has been dealt with.");
            break;
        case Unknown:
            text = trUtf8("The repair broke off, and it is not known whether it was made. Run the checks again to see "
                          "the game folder as it is now.");
            break;
        default: break;
    }
    if (!result.message.empty()) text += "\n" + result.message;
    if (!result.snapshotName.empty()) text += "\n" + trUtf8("Safety snapshot: ") + result.snapshotName;
    return text;
}

std::int32_t pendingChangeState(const fs::path& gameFolder, const Options& options) {
    return repair::shownChangeState(gameFolder, options);
}

// Passes on only the kind and the text; the open result itself ends with this call, and recover()
// starts from the game folder again.
FolderState readFolderState(const fs::path& gameFolder, const Options& options) {
    const txengine::OpenResult opened = repair::openState(gameFolder, options);
    FolderState state;
    state.kind = opened.kind;
    state.text = txengine::blockedText(opened);
    return state;
}

// A folder without a register is answered at once, without opening the engine's state. Having
// nothing to restore counts as success.
RestoreResult restore(const fs::path& gameFolder, const Options& options) {
    RestoreResult result;
    if (!registerExists(gameFolder)) {
        result.ok = true;
        result.message = trUtf8("There is nothing to restore.");
        return result;
    }
    const FolderState state = readFolderState(gameFolder, options);
    // Only kinds 1 and 2 go on to the recovery, and kind 2 also sets `retryBlocked`.
    if (state.kind != 1 && state.kind != 2) {
        result.ok = true;
        result.message = trUtf8("There is nothing to restore.");
        return result;
    }
    const txengine::RecoveryResult recovery = recover(gameFolder, options, state.kind == 2);
    // Recovery kinds 0 and 1 count as success; the message is filled for each kind.
    result.ok = recovery.kind == 0 || recovery.kind == 1;
    result.message = txengine::recoveryText(recovery);
    return result;
}

txengine::RecoveryResult recover(const fs::path& gameFolder, const Options& options, bool retryBlocked) {
    return repair::recoverChange(gameFolder, options, retryBlocked);
}

}  // namespace fix
