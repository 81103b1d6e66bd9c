// Recovery of interrupted and blocked transactions, run only when the user
// asks for it: interrupted transactions are rolled back or closed in the
// register, blocked ones are checked again step by step and then rolled back.
#include <algorithm>

#include "txn/txengine.h"

namespace txengine {

namespace {

// The result's kind from the collected kinds: 0 and 1 count as 1.
std::int32_t combinedKind(const std::vector<TransactionRecovery>& list, std::int32_t whenEmpty) {
    if (list.empty()) return whenEmpty;
    std::int32_t kind = 1;
    // The highest kind wins, so one bad transaction decides the whole result: kinds 0, 2 and 1
    // give 2, while a lone 0 gives 1 because something was dealt with.
    for (const auto& item : list) kind = std::max(kind, item.kind <= 1 ? 1 : item.kind);
    return kind;
}

}  // namespace

// Shared entry check of both recovery calls. False means that the result is already filled in and
// is to be returned as it is; true means that state_ and folderStatus_ were just read and the
// folder is not ready.
bool Engine::startRecovery(RecoveryResult& result) {
    if (journal_) {
        result.error = engineError(Errc::alreadyPreparing, gameFolder_);
        return false;
    }
    if (Status st = refreshStatus(); !st) {
        result.error = st;
        return false;
    }
    if (state_ == ready) {
        result.kind = 0;
        return false;
    }
    return true;
}

RecoveryResult Engine::recoverInterrupted() {
    RecoveryResult result;
    if (!startRecovery(result)) return result;
    // Handles only the recoveryNeeded state. A blocked folder gives 3, which points to
    // retryBlocked, and any other state gives 4.
    if (state_ != recoveryNeeded) {
        result.kind = state_ == blocked ? 3 : 4;
        result.error = engineError(Errc::notReady, gameFolder_);
        return result;
    }
    // Restoring reads the status again: the status read before stays as it is.
    const std::shared_ptr<const txregistry::FolderStatus> status = folderStatus_;
    for (const auto& entry : status->transactions) {
        // Entries of other severities are passed over and do not count towards the combined kind.
        if (entry.severity != txregistry::Severity::needsRecovery) continue;
        result.transactions.push_back(restoreTransaction(entry, false));
    }
    result.kind = combinedKind(result.transactions, 0);
    // The folder is read once more so that state_ reflects what the restoring did. If that fails,
    // 4 replaces the combined kind, but the list of transactions stays in the result.
    if (Status st = refreshStatus(); !st) {
        result.kind = 4;
        result.error = st;
    }
    return result;
}

RecoveryResult Engine::retryBlocked() {
    RecoveryResult result;
    if (!startRecovery(result)) return result;
    // Read after startRecovery, which has refreshed folderStatus_. A retry needs the register
    // itself to have loaded, not just a blocked state.
    const bool registerLoaded = folderStatus_->reg.condition == txregistry::kLoaded;
    if (state_ != blocked || !registerLoaded) {
        // The kinds of a refusal: 2 when recoverInterrupted is the call to make, 3 when the folder
        // is blocked but its register did not load, 4 for the rest.
        result.kind = state_ == recoveryNeeded ? 2 : (state_ == blocked ? 3 : 4);
        result.error = engineError(Errc::notReady, gameFolder_);
        return result;
    }
    // Restoring reads the status again: the status read before stays as it is.
    const std::shared_ptr<const txregistry::FolderStatus> status = folderStatus_;
    for (const auto& entry : status->transactions) {
        if (entry.severity != txregistry::Severity::blocksChanges) continue;
        // Only the blocked verdict is retried. An entry that blocks for another reason is listed
        // with kind 3, so the whole result cannot fall below 3 even when the others were rolled
        // back: kinds 1 and 3 give 3.
        if (entry.verdict == txregistry::Verdict::blocked) {
            result.transactions.push_back(restoreTransaction(entry, true));
        } else {
            TransactionRecovery untouched;
            untouched.id = entry.id;
            untouched.stateSeen = 0;
            untouched.kind = 3;
            untouched.status = engineError(Errc::notReady, gameFolder_);
            result.transactions.push_back(std::move(untouched));
        }
    }
    // An empty list gives 3 here, not 0 as in recoverInterrupted: the folder is blocked although
    // no entry accounts for it.
    result.kind = combinedKind(result.transactions, 3);
    if (Status st = refreshStatus(); !st) {
        result.kind = 4;
        result.error = st;
    }
    return result;
}

TransactionRecovery Engine::restoreTransaction(const txregistry::EntryStatus& entry, bool retry) {
    TransactionRecovery out;
    out.id = entry.id;
    const std::string& id = out.id;
    // Sets the kind but keeps an error already stored in out.status, then returns a copy of out so
    // that each refusal is a single return.
    const auto fail = [&](std::int32_t kind, const Status& status) {
        out.kind = kind;
        if (out.status.isOk()) out.status = status;
        return out;
    };
    const txjournal::JournalInfo& info = *entry.journal;

    // 1. Only a journal that was read can be acted on.
    if (info.kind != txjournal::JournalKind::present) {
        // A journal can be unusable although its status is ok; the error is then made from
        // faultPath, so that a refusal always carries a reason.
        const Status why = !info.status.isOk() ? info.status : txjournal::journalError(1, info.faultPath);
        return fail(retry ? 3 : 4, why);
    }
    const txjournal::TxState seen = info.plan.state;
    out.stateSeen = static_cast<std::int32_t>(seen);

    // 3. A committed journal is believed only when the files prove it.
    if (seen == txjournal::TxState::committed) {
        Status check;
        // 0 goes on to the live journal below. Every other answer ends here: 1 with an error made
        // on the spot, the rest with the one left in check, where a busy file gives 2 instead of
        // 4.
        switch (confirmCommitted(id, check)) {
            case 0:
                break;
            case 1:
                return fail(4, engineError(Errc::emptyOrContradictory, gameFolder_));
            case 2:
                return fail(3, check);
            default:
                return fail(isBusy(check) ? 2 : 4, check);
        }
    }

    // 4-5. The live journal, as it is now.
    std::unique_ptr<txjournal::Journal> journal;
    if (Status st = txjournal::Journal::reopen(files_, gameFolder_, id, journal, nullptr); !st)
        return fail(retry ? 3 : 4, st);
    // The choices so far rest on the state seen in the status read. If the reopened journal shows
    // another state, they no longer hold and nothing is done.
    if (journal->plan().state != seen) return fail(4, engineError(Errc::emptyOrContradictory, journal->statePath()));

    // 6. Final states are only closed in the register.
    if (txjournal::isFinalState(seen)) {
        if (Status st = journal->setState(seen); !st) return fail(4, st);
        out.kind = 0;
        return out;
    }

    if (seen == txjournal::TxState::blocked) {
        // 7. A blocked transaction is left to the retry.
        if (!retry) return fail(3, engineError(Errc::notReady, journal->statePath()));
        // 8. Every touched step must again be where the journal allows.
        for (std::size_t idx = journal->plan().steps.size(); idx-- > 0;) {
            // From the last step to the first: with three steps idx is 2, 1, 0, and with none the
            // loop does not run. inspectStep below counts from 1, hence idx + 1.
            const Step step = journal->plan().steps[idx];
            if (step.restoreMark == txjournal::Mark::done) continue;
            if (step.backupMark == txjournal::Mark::pending && step.newMark == txjournal::Mark::pending &&
                step.restoreMark == txjournal::Mark::pending)
                continue;
            fileops::Swap swap;
            Status error = stepSwap(journal->plan(), step, swap);
            txjournal::StepCheck check;
            bool inspected = false;
            // A Status is true when it is ok, so the step is inspected only if its swap could be
            // worked out. A failed inspection leaves inspected false, and its empty check is then
            // not reported.
            if (error) {
                error = journal->inspectStep(static_cast<int>(idx + 1), check);
                inspected = error.isOk();
            }
            if (error && inspected && check.verdict == txjournal::StepVerdict::contradicts)
                error = engineError(Errc::notRestoredSurely, join(step.path));
            // The first step that fails ends the retry before rollBack is called. The report names
            // just that step, as kind 2 when the file is busy, so that trying later can help, and
            // as 3 otherwise.
            if (!error) {
                const bool busy = isBusy(error);
                out.report = RollbackReport{};
                out.report.id = entry.id;
                out.report.error = error;
                out.report.kind = busy ? RollbackReport::notNow : RollbackReport::blocked;
                UncertainFile file;
                file.step = step.n;
                file.path = step.path;
                file.status = error;
                if (inspected) file.state = check.inspection;
                out.report.uncertain.push_back(std::move(file));
                return fail(busy ? 2 : 3, error);
            }
        }
    }

    // 9. Roll back.
    out.report = rollBack(journal);
    // Turns the report's kind into the numbers that combinedKind compares, where higher is worse.
    // A kind not named here counts as 4.
    switch (out.report.kind) {
        case RollbackReport::done:
            out.kind = 1;
            out.status = Status::ok();
            break;
        case RollbackReport::notNow:
            out.kind = 2;
            out.status = out.report.error;
            break;
        case RollbackReport::blocked:
            out.kind = 3;
            out.status = out.report.error;
            break;
        default:
            out.kind = 4;
            out.status = out.report.error;
            break;
    }
    return out;
}

}  // namespace txengine
