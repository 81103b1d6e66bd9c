#include "repair/snapshot_road.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/fs.h"
#include "snapshots/safetysnap.h"
#include "snapshots/snapshot_manager.h"
#include "txn/folder_status.h"

namespace fs = std::filesystem;

namespace repair {
txengine::OpenResult openState(const fs::path& gameFolder, const ChangeHooks& hooks) {
    CallFileOps files(hooks.fileOps);
    std::unique_ptr<txengine::Engine> engine;
    txengine::OpenResult opened = txengine::Engine::open(files.get(), gameFolder, engine, hooks.processLister);
    engine.reset();
    return opened;
}

namespace {

// What the register and the journals show, read without the folder's lock:
// true when they show no unfinished change. The register is replaced whole
// and a journal being written reads as unfinished or damaged, so a change
// running meanwhile reads as clean only before it has begun, when the
// locked read reports 0 for it as well; otherwise it sends the caller to
// the locked read.
bool showsNoUnfinishedChange(const fs::path& gameFolder, const ChangeHooks& hooks) {
    CallFileOps files(hooks.fileOps);
    txregistry::FolderStatus status;
    if (!txregistry::readFolderStatus(files.get(), gameFolder, status) || !status.changesAllowed) return false;
    return std::none_of(status.transactions.begin(), status.transactions.end(),
                        [](const txregistry::EntryStatus& t) { return t.severity != txregistry::Severity::fine; });
}

}  // namespace

std::int32_t unfinishedChangeState(const fs::path& gameFolder, const ChangeHooks& hooks) {
    platform::FileStatus st;
    if (platform::statPath(gameFolder / ".vintrel" / "transactions.json", st) != 0) return 0;
    const txengine::OpenResult opened = openState(gameFolder, hooks);
    if (opened.kind == 1) return 1;
    if (opened.kind == 2) return 2;
    return 0;
}

txengine::RecoveryResult recoverChange(const fs::path& gameFolder, const ChangeHooks& hooks, bool retryBlocked) {
    txengine::RecoveryResult report;
    if (const fileops::Status blocked = blockingPrograms(gameFolder, hooks.processLister); !blocked) {
        report.kind = 2;
        report.error = blocked;
        return report;
    }
    CallFileOps files(hooks.fileOps);
    std::unique_ptr<txengine::Engine> engine;
    const txengine::OpenResult opened = txengine::Engine::open(files.get(), gameFolder, engine, hooks.processLister);
    if (!engine) {
        report.kind = 4;
        report.error = opened.error;
        return report;
    }
    return retryBlocked ? engine->retryBlocked() : engine->recoverInterrupted();
}

std::int32_t shownChangeState(const fs::path& gameFolder, const ChangeHooks& hooks) {
    platform::FileStatus st;
    if (platform::statPath(gameFolder / ".vintrel" / "transactions.json", st) != 0) return 0;
    // A clean folder is told without the lock, so that showing the state
    // never refuses a change started at the same moment. Anything else is
    // judged under the lock, where a change that runs in another window is
    // told apart from one that was interrupted.
    if (showsNoUnfinishedChange(gameFolder, hooks)) return 0;
    return unfinishedChangeState(gameFolder, hooks);
}

std::string caughtText(std::exception_ptr error) {
    std::string what;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    return what.empty() ? trUtf8("An unknown error occurred.") : what;
}

SnapshotRoadResult runBehindFullSnapshot(const fs::path& gameFolder, const fs::path& snapshotFolder,
                                         const SnapshotRoadRequest& request, const ChangeHooks& hooks) {
    SnapshotRoadResult result;
    CallFileOps files(hooks.fileOps);
    // The folder's mutex lives until the change has ended: a snapshot taken
    // meanwhile (it holds only the mutex) would save half of the change as
    // complete. Declared first, it goes after the engine.
    std::unique_ptr<FolderLock> mutex;
    std::unique_ptr<txengine::Engine> engine;
    bool applying = false;
    try {
        const txengine::OpenResult opened =
            txengine::Engine::open(files.get(), gameFolder, engine, hooks.processLister);
        if (opened.kind != 0 || !engine) {
            engine.reset();
            result.message = txengine::blockedText(opened);
            return result;
        }
        std::string lockProblem;
        mutex = tryLockGameFolder(gameFolder, lockProblem);
        if (!mutex) {
            engine.reset();
            result.message = std::move(lockProblem);
            return result;
        }
        txengine::Plan plan;
        if (const fileops::Status st = engine->makePlan(request.change, plan); !st) {
            engine.reset();
            result.message = fileops::describe(st);
            return result;
        }
        if (request.checkPlan) {
            if (std::string refusal = request.checkPlan(plan); !refusal.empty()) {
                engine.reset();
                result.message = std::move(refusal);
                return result;
            }
        }
        if (snapshotFolder.empty() || isSameOrInside(snapshotFolder, gameFolder)) {
            engine.reset();
            result.message = trUtf8("The safety snapshot could not be made: ") +
                             trUtf8("The snapshot folder must not be inside the game folder.");
            return result;
        }

        const std::string& id = plan.id;
        result.snapshotName =
            request.snapshotPrefix + timeStamp() + "_" + (id.size() > 4 ? id.substr(id.size() - 4) : id);
        std::atomic<bool> localCancel{false};
        const std::atomic<bool>& cancel = hooks.cancel ? *hooks.cancel : localCancel;
        SnapshotReport report;
        try {
            SnapshotManager store(gameFolder, snapshotFolder);
            report = store.create(result.snapshotName, hooks.progress, cancel, 1, request.snapshotReason);
        } catch (const std::exception& e) {
            engine.reset();
            result.snapshotName.clear();
            result.message = trUtf8("The safety snapshot could not be made: ") + e.what();
            return result;
        }
        if (report.cancelled) {
            engine.reset();
            result.snapshotName.clear();
            result.message = trUtf8("The safety snapshot was cancelled.");
            return result;
        }
        if (!report.problems.empty()) {
            engine.reset();
            result.message = trUtf8("The safety snapshot is not complete: ") + report.problems.front();
            return result;
        }

        safetysnap::CheckResult proof;
        applying = true;
        txengine::TxResult tx =
            safetysnap::applyChecked(files.get(), *engine, plan, snapshotFolder / result.snapshotName, proof);
        applying = false;
        engine.reset();
        if (!proof.ok) {
            result.message = safetysnap::describeCheck(proof);
            return result;
        }
        result.stage = SnapshotRoadResult::ran;
        result.tx = std::move(tx);
        return result;
    } catch (...) {
        const std::string what = caughtText(std::current_exception());
        // Released before the folder is asked again: the lock must be free.
        engine.reset();
        result.message = what;
        if (applying) {
            result.stage = SnapshotRoadResult::brokeOff;
            result.pending = unfinishedChangeState(gameFolder, hooks);
        }
        return result;
    }
}

}  // namespace repair
