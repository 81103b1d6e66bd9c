// Applying a transaction: everything that could have changed since the plan
// was made is checked again, the folders the change needs are created, each
// file is swapped in through the verified swap while the journal records every
// move, every result is read back, and the transaction is committed and its
// staged copies removed. A failure before the game folder changed abandons the
// transaction; a failure after it rolls it back.
#include "foundation/sha256.h"
#include "platform/winerror.h"
#include "txn/journal_checks.h"
#include "txn/txengine.h"

namespace txengine {

// Ties preparing and applying together: apply works on the journal that prepare leaves in
// journal_, so it is reached only when prepare succeeds. A failed prepare is reported as notMade
// under the plan's own id.
TxResult Engine::run(const Plan& plan, CheckReport* report) {
    if (Status st = prepare(plan, report); !st) {
        TxResult result;
        result.kind = TxResult::notMade;
        result.id = plan.id;
        result.error = st;
        return result;
    }
    return apply();
}

TxResult Engine::apply() {
    TxResult result;
    if (!journal_) {
        result.kind = TxResult::notMade;
        result.error = engineError(Errc::nothingPrepared, gameFolder_);
        return result;
    }
    result.id = journal_->plan().id;

    procguard::Guard guard(gameFolder_, processLister_);
    guard.readUserList(procguard::userListPath(gameFolder_));
    // Searches anew on each call, since a program can start at any moment. It is asked before each
    // new folder, by the recorder through beforeMoves, and once more just before the commit.
    const auto checkBlockers = [&]() -> Status { return procguard::toStatus(guard.findBlocking()); };
    // The plan_ index of the step being made. beforeMoves captures it by reference, so it has to
    // be set before anything in a step calls beforeMoves, or the wrong step would be checked.
    std::size_t current = 0;
    const std::function<Status()> beforeMoves = [&]() -> Status {
        if (Status st = checkBlockers(); !st) return st;
        return checkStep(plan_, current);
    };
    const Plan planCopy(plan_);

    // For failures before the journal is asked to enter the applying state. No folder or file has
    // been moved yet, so the prepared transaction is abandoned and no rollback is run.
    const auto finishNotMade = [&](const Status& status) {
        result.kind = TxResult::notMade;
        result.error = status;
        abandonPrepared();
        return result;
    };
    // Ends every failure from the applying state on. The step is numbered from 1, and 0 stands for
    // a failure that belongs to no single step. The outcome follows from how the rollback ended,
    // not from the error that caused it. The rollback works on journal_, so the transaction is
    // closed only after it.
    const auto failAndRollBack = [&](const Status& status, std::int32_t step) {
        result.error = status;
        result.failedStep = step;
        result.rollback = rollBack(journal_);
        switch (result.rollback.kind) {
            case RollbackReport::done:
                // A complete rollback reads as undone if something in the game folder may have
                // changed, and as notMade if the failure came before that.
                result.kind = result.started ? TxResult::undone : TxResult::notMade;
                break;
            case RollbackReport::blocked:
                result.kind = TxResult::notSurelyRestored;
                break;
            default:
                result.kind = TxResult::interrupted;
                break;
        }
        closeTransaction();
        return result;
    };

    // 3. Every step's way, before anything is touched.
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
        if (Status st = checkStep(plan_, i); !st) return finishNotMade(st);
    }

    // 4. Free space with the disk as it is now; the staged data is written.
    {
        // Zero means that no cluster size is at hand, and the volume is then asked for it.
        std::uint64_t clusterSize = checkedClusterSize_;
        if (clusterSize == 0) {
            fileops::VolumeInfo volume;
            if (Status st = files_.volumeInfo(gameFolder_, volume); !st) return finishNotMade(st);
            clusterSize = volume.clusterSize;
        }
        fileops::FileInfo registerInfo;
        if (Status st = files_.stat(txregistry::registerPath(gameFolder_), registerInfo); !st)
            return finishNotMade(st);
        std::uint64_t freeBytes = 0;
        if (Status st = files_.freeSpace(gameFolder_ / ".vintrel", freeBytes); !st) return finishNotMade(st);
        const SpaceEstimate estimate =
            estimateSpace(plan_, clusterSize, registerInfo.exists ? registerInfo.size : 0, true);
        // An overflowed estimate has no usable total, so it counts as too little space. Free space
        // exactly equal to the total is enough.
        if (estimate.overflow || freeBytes < estimate.total)
            return finishNotMade(engineError(Errc::noSpaceNow, gameFolder_));
    }

    // 5. Applying; the register marks the transaction active.
    if (Status st = journal_->setState(txjournal::TxState::applying); !st) {
        // If the journal is intact and still says staging, the applying state was not taken on and
        // abandoning is enough. In any other case it may have been recorded, so the rollback has
        // to settle it.
        if (!journal_->broken() && journal_->plan().state == txjournal::TxState::staging) {
            result.kind = TxResult::notMade;
            result.error = st;
            abandonPrepared();
            return result;
        }
        return failAndRollBack(st, 0);
    }

    // 6. Step by step.
    const std::size_t stepCount = journal_->plan().steps.size();
    for (std::size_t position = 0; position < stepCount; ++position) {
        const Step step = journal_->plan().steps[position];
        const std::int32_t n = step.n;
        // Two numberings meet here: n leads into plan_, while position leads into the journal's
        // own list. A step with n 3 standing first in the journal uses index 2 for plan_ and its
        // places, but step number 1 in calls to the journal.
        const std::size_t index = static_cast<std::size_t>(n - 1);
        current = index;

        if (Status st = checkStep(plan_, index); !st) return failAndRollBack(st, n);
        if (!step.backup.empty()) {
            if (Status st = createFoldersDurably(join(step.backup).parent_path()); !st)
                return failAndRollBack(st, n);
        }
        // newFolders may hold fewer entries than there are steps; a step beyond its end creates no
        // folders. A folder already marked done is skipped, so it may be listed for more than one
        // step.
        if (index < plan_.newFolders.size()) {
            for (const std::size_t folderIndex : plan_.newFolders[index]) {
                if (journal_->plan().dirs[folderIndex].mark == txjournal::FolderMark::done) continue;
                if (Status st = beforeMoves(); !st) return failAndRollBack(st, n);
                // The order matters: intent, creation, flush, identity, done. A stop after the
                // intent leaves a record that the folder may exist. started is set before the
                // creation, because a failing call does not prove that nothing was made.
                if (Status st = journal_->markFolderIntent(folderIndex); !st) return failAndRollBack(st, n);
                result.started = true;
                const Path folder = join(journal_->plan().dirs[folderIndex].path);
                if (Status st = files_.createFolder(folder); !st) return failAndRollBack(st, n);
                // The journal records the folder only once it is durable.
                if (Status st = files_.flushFolder(folder.parent_path()); !st) return failAndRollBack(st, n);
                fileops::FileIdentity id;
                if (Status st = files_.identity(folder, id); !st) return failAndRollBack(st, n);
                // What stands at the path must be a real folder. Through a reparse point, later
                // moves could land somewhere else. The identity saved with the done mark is what
                // confirmCommitted compares against.
                if (!id.isFolder || id.isReparsePoint) return failAndRollBack(engineError(Errc::wayChanged, folder), n);
                if (Status st = journal_->markFolderDone(folderIndex, id); !st) return failAndRollBack(st, n);
            }
        }
        fileops::Swap swap;
        if (Status st = stepSwap(journal_->plan(), journal_->plan().steps[position], swap); !st)
            return failAndRollBack(st, n);
        if (index < plan_.places.size() && plan_.places[index].hasFile) {
            swap.hasGameFile = true;
            swap.gameFile = plan_.places[index].file;
        }
        // Each move's done mark goes with the next save: the next move's
        // intent, the next step's, or the state after the last step.
        txjournal::StepRecorder recorder(*journal_, static_cast<int>(position + 1), beforeMoves, true);
        fileops::SwapOutcome outcome;
        Status st = fileops::swapIn(files_, swap, &recorder, &outcome);
        // Decides whether the game folder may have changed. A stage after the backup or done shows
        // that a move happened. A failure counts too, unless it is one of the two kinds that come
        // before a move, a precondition or the journal's record. started is never set back to
        // false, so changes from earlier steps stay counted.
        if (outcome.stage == fileops::kStageAfterBackup || outcome.stage == fileops::kStageDone ||
            (!st && outcome.failure != fileops::kFailPrecondition && outcome.failure != fileops::kFailJournalBefore))
            result.started = true;
        if (!st) return failAndRollBack(st, n);
        ++result.stepsApplied;
    }

    // 7-8. Read every step back.
    if (Status st = journal_->setState(txjournal::TxState::verifying); !st) return failAndRollBack(st, 0);
    for (std::size_t position = 0; position < stepCount; ++position) {
        const Step& step = journal_->plan().steps[position];
        const std::int32_t n = step.n;
        txjournal::StepCheck check;
        if (Status st = journal_->inspectStep(static_cast<int>(position + 1), check); !st)
            return failAndRollBack(st, n);
        // Three things must hold together: the journal's verdict fits, the swap reached its last
        // stage, and the content was proven. A file merely standing in the right place is not
        // enough.
        if (check.verdict != txjournal::StepVerdict::fits || check.inspection.stage != fileops::kStageDone ||
            !check.inspection.contentProven)
            return failAndRollBack(engineError(Errc::verifyFailed, join(step.path)), n);
    }

    // 9. A blocking program that started meanwhile undoes the change.
    if (Status st = checkBlockers(); !st) return failAndRollBack(st, 0);

    // 10. Commit.
    Status committed = journal_->setState(txjournal::TxState::committed);
    // A failed call can still leave the journal unbroken with its plan reading committed. The same
    // state is then set once more before the failure is taken as real.
    if (!committed && !journal_->broken() && journal_->plan().state == txjournal::TxState::committed)
        committed = journal_->setState(txjournal::TxState::committed);
    if (!committed) {
        Status proof;
        // The call's failure does not tell what reached the disk, so the journal is read back. If
        // the commit is proven, the change stands and the failure becomes a note. Only a journal
        // that reads as not committed is rolled back; when the files disagree or cannot be read,
        // nothing more is moved.
        switch (confirmCommitted(result.id, proof)) {
            case 0:
                result.notes.push_back(fileops::describe(committed));
                break;
            case 1:
                return failAndRollBack(committed, 0);
            case 2:
                result.kind = TxResult::notSurelyRestored;
                result.error = proof;
                closeTransaction();
                return result;
            default:
                result.kind = TxResult::interrupted;
                result.error = committed;
                closeTransaction();
                return result;
        }
    }
    result.kind = TxResult::made;
    // Runs only after the commit is settled, as a rollback needs what it removes. The result is
    // already made, and cleanup is handed just the notes to add to.
    cleanup(planCopy, &result.notes);
    closeTransaction();
    return result;
}

// Judges the commit from a freshly opened journal instead of journal_. Returns 0 when the commit
// and all its results are proven, 1 when the journal holds another state, 2 when a file or folder
// contradicts the commit, and 3 when something could not be read. The output holds an error for 2
// and 3 and stays ok for 0 and 1.
int Engine::confirmCommitted(const std::string& id, Status& out) {
    out = Status::ok();
    const txjournal::JournalInfo info = txjournal::Journal::open(files_, gameFolder_, id);
    if (info.kind != txjournal::JournalKind::present) {
        out = !info.status.isOk() ? info.status : txjournal::journalError(1, info.faultPath);
        return 3;
    }
    if (info.plan.state != txjournal::TxState::committed) return 1;
    for (const Step& step : info.plan.steps) {
        const fileops::Swap swap = txjournal::swapForStep(gameFolder_, step);
        fileops::SwapState state;
        if (Status st = fileops::inspectSwap(files_, swap, state); !st) {
            out = st;
            return 3;
        }
        if (state.stage != fileops::kStageDone || !state.contentProven) {
            out = engineError(Errc::commitDisagrees, join(step.path));
            return 2;
        }
    }
    for (const PlanFolder& folder : info.plan.dirs) {
        const Path full = join(folder.path);
        fileops::FileIdentity id;
        Status st = files_.identity(full, id);
        // A missing folder is an answer, not a reading failure: it falls through to the comparison
        // and gives 2, while other errors give 3.
        if (!st && !isMissingPath(st)) {
            out = st;
            return 3;
        }
        // Volume and index must equal those recorded at creation, so another folder put at the
        // same path does not pass.
        if (!st || !id.isFolder || id.isReparsePoint || id.volumeSerial != folder.volume || id.fileIndex != folder.index) {
            out = engineError(Errc::commitDisagrees, full);
            return 2;
        }
    }
    return 0;
}

}  // namespace txengine
