/*
 * Carries one transaction's progress on disk so that it survives a crash. Creation registers the
 * id, then writes a plan file and a state file; the later changes made here rewrite only the state
 * file, which is rendered together with the plan's checksum. Each mark or state method first tests
 * the journal's state and the current mark, changes the held plan in place, and saves through one
 * shared routine that undoes the change on failure. Once replacing the state file has gone wrong,
 * the journal counts as broken and refuses further changes. A recorder ties the two moves of a
 * file swap to these marks, intent before and done after.
 */
#include "txn/txjournal.h"

#include "foundation/helpers.h"
#include "txn/folder_status.h"
#include "txn/journal_cache.h"
#include "txn/journal_checks.h"
#include "txn/plan_files.h"
#include "txn/plan_rules.h"
#include "txn/txregistry.h"

namespace txjournal {

namespace {

using txengine::StepType;

// Changes are allowed and no other transaction waits for recovery.
fileops::Status checkFolderAllows(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                  const std::string& id, const std::filesystem::path& errorPath) {
    // The caller's own id is skipped, because setState asks this about a transaction that is
    // already registered and must not be blocked by its own entry.
    std::shared_ptr<const txregistry::FolderStatus> status;
    if (auto read = txregistry::readFolderStatus(ops, gameFolder, status); !read) return read;
    if (!status->changesAllowed) return journalError(Errc::blockedByEarlier, errorPath);
    for (const auto& t : status->transactions)
        if (t.id != id && t.severity == txregistry::Severity::needsRecovery)
            return journalError(Errc::blockedByEarlier, errorPath);
    return fileops::Status::ok();
}

// create stores the first record with seq 1, so a plan that already carries progress or a later
// seq must not get in: its marks would claim work that this journal never saw.
bool isFresh(const txengine::Plan& plan) {
    if (plan.state != TxState::planned || plan.seq != 0 || plan.format != txengine::kPlanFormat) return false;
    for (const auto& step : plan.steps)
        if (step.backupMark != Mark::pending || step.newMark != Mark::pending || step.restoreMark != Mark::pending)
            return false;
    for (const auto& dir : plan.dirs)
        if (dir.mark != FolderMark::pending) return false;
    return true;
}

// The listed folders among the ancestors of a path, nearest first.
std::vector<std::size_t> listedAncestors(const txengine::Plan& plan, const std::string& path) {
    std::vector<std::size_t> found;
    const std::string lower = toLower(path);
    // For "Data/Textures/a.dds" this tries "data/textures" and then "data". Stopping at slash 0
    // also matters for the step expression: slash - 1 would wrap to npos there, and the search
    // would start again from the end without ever finishing.
    for (std::size_t slash = lower.rfind('/'); slash != std::string::npos && slash > 0;
         slash = lower.rfind('/', slash - 1)) {
        const std::string ancestor = lower.substr(0, slash);
        for (std::size_t i = 0; i < plan.dirs.size(); ++i) {
            if (toLower(plan.dirs[i].path) == ancestor) {
                found.push_back(i);
                // At most one entry is taken per ancestor, the first that matches without regard
                // to letter case.
                break;
            }
        }
    }
    return found;
}

// The listed folder that holds the folder at `index`, if any.
const txengine::PlanFolder* listedParent(const txengine::Plan& plan, std::size_t index) {
    const std::string parent = toLower(parentOf(plan.dirs[index].path));
    if (parent.empty()) return nullptr;
    for (const auto& dir : plan.dirs)
        if (toLower(dir.path) == parent) return &dir;
    return nullptr;
}

// Splitting drops the empty parts that doubled or trailing separators leave, so "C:\Game\\Data\"
// and "C:/Game/Data" compare equal.
bool samePathElements(const std::filesystem::path& a, const std::filesystem::path& b) {
    // "/" and "\" alike, letter case significant.
    auto split = [](const std::filesystem::path& p) {
        std::vector<std::string> parts;
        std::string current;
        for (char c : p.string()) {
            if (c == '/' || c == '\\') {
                if (!current.empty()) parts.push_back(std::move(current));
                // The string was moved from just above when it held text, so its contents are
                // unspecified until it is cleared.
                current.clear();
            } else {
                current += c;
            }
        }
        if (!current.empty()) parts.push_back(std::move(current));
        return parts;
    };
    // An empty path and a lone "/" both split into no parts; the second test keeps them apart.
    return split(a) == split(b) && a.empty() == b.empty();
}

}  // namespace

// Only stores its arguments: the held plan stays empty until writeNewFiles or saveState fills it.
// The file layer is kept by reference and must outlive the journal.
Journal::Journal(fileops::FileOps& ops, std::filesystem::path gameFolder, std::filesystem::path planPath,
                 std::filesystem::path statePath)
    : ops_(ops),
      gameFolder_(std::move(gameFolder)),
      planPath_(std::move(planPath)),
      statePath_(std::move(statePath)) {}

fileops::Status Journal::create(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                const txengine::Plan& plan, std::unique_ptr<Journal>& out, GameFolderLooks* looks) {
    out.reset();
    if (auto status = checkPlanRules(gameFolder, plan, looks); !status) return status;
    const std::filesystem::path plans = txjournal::planPath(gameFolder, plan.id);
    const std::filesystem::path states = txjournal::statePath(gameFolder, plan.id);
    if (!isFresh(plan)) return journalError(Errc::unsafePlan, states);

    // The id is taken when any file of its journal exists, and also when its
    // backup or staging folder exists: those folders are shared with the
    // install ledger, and a clean-up of this transaction must never reach
    // another owner's files.
    for (const auto& path : {plans, states, withNewSuffix(plans), withNewSuffix(states),
                             backupFolder(gameFolder, plan.id), stagingFolder(gameFolder, plan.id)}) {
        fileops::FileInfo info;
        if (auto status = ops.stat(path, info); !status) return status;
        if (info.exists) return journalError(Errc::exists, path);
    }

    // Rendered here only for the checksum, which the register needs before any file exists.
    // writeNewFiles builds the same copy, persistent() with seq 1, and so gets the same checksum;
    // changing one without the other would make the register disagree with the files.
    txengine::Plan first = plan.persistent();
    first.seq = 1;
    std::string checksum;
    writePlan(first, &checksum);

    // The register is opened before the folder is judged and stays open until create returns, so
    // the judgement, the new entry and both files fall within one opening. Adding the entry before
    // writing means that a crash in between leaves an entry without files, not files that no entry
    // accounts for.
    std::unique_ptr<txregistry::OpenRegister> reg;
    if (auto status = txregistry::openRegister(ops, gameFolder, reg); !status) return status;
    if (auto status = checkFolderAllows(ops, gameFolder, plan.id, states); !status) return status;
    if (auto status = reg->add(plan.id, checksum); !status) return status;
    if (auto status = txregistry::createFoldersDurably(ops, journalFolder(gameFolder)); !status) return status;

    auto journal = std::make_unique<Journal>(ops, gameFolder, plans, states);
    if (auto status = journal->writeNewFiles(plan); !status) return status;
    out = std::move(journal);
    return fileops::Status::ok();
}

// Both texts are complete and flushed under their side names before either gets its final name.
// The plan is moved and its folder flushed before the state file follows, so a state file under
// its final name has its plan already on disk.
fileops::Status Journal::writeNewFiles(const txengine::Plan& plan) {
    txengine::Plan copy = plan.persistent();
    copy.seq = 1;
    std::string checksum;
    const std::string planText = writePlan(copy, &checksum);
    const std::string stateText = writeState(copy, checksum);
    const std::filesystem::path folder = planPath_.parent_path();
    const std::filesystem::path planSide = withNewSuffix(planPath_);
    const std::filesystem::path stateSide = withNewSuffix(statePath_);

    const JournalCache::OwnWrite writing(ops_, gameFolder_, copy.id);
    fileops::Status status = ops_.writeNewFile(planSide, planText.data(), planText.size());
    if (status) status = ops_.flushFile(planSide);
    if (status) status = ops_.writeNewFile(stateSide, stateText.data(), stateText.size());
    if (status) status = ops_.flushFile(stateSide);
    if (status) status = ops_.flushFolder(folder);
    // Up to here neither final name has been used, so both side files can simply be dropped. Once
    // the first move has been tried, a failure returns without deleting anything.
    if (!status) {
        ops_.deleteFile(planSide);
        ops_.deleteFile(stateSide);
        return status;
    }
    if (status = ops_.moveFile(planSide, planPath_, false); !status) return status;
    if (status = ops_.flushFolder(folder); !status) return status;
    if (status = ops_.moveFile(stateSide, statePath_, false); !status) return status;
    if (status = ops_.flushFolder(folder); !status) return status;
    // create found no side file, and the one written here is moved into place.
    sideMayExist_ = false;
    // The members change only now that both files are in place; an earlier return leaves the held
    // plan and checksum as they were.
    planChecksum_ = checksum;
    plan_ = std::move(copy);
    return fileops::Status::ok();
}

// Tests no transition and no mark order, so the caller must hand in a record that is already
// valid. Its own seq is ignored: with 7 held, the record is saved as 8, and it replaces the held
// plan only after the write succeeded.
fileops::Status Journal::saveState(txengine::Plan record) {
    if (broken_) return journalError(Errc::broken, statePath_);
    record.seq = plan_.seq + 1;
    if (auto status = writeStateFile(record); !status) return status;
    plan_ = std::move(record);
    return fileops::Status::ok();
}

// The whole held plan is written, so marks noted earlier without a save go to disk here too. If
// seq 4 becomes 5 and the write fails, it returns to 4 and the next attempt uses 5 again. `undo`
// must restore exactly what the caller changed; noted marks stay held.
template <typename Undo>
fileops::Status Journal::saveChanged(Undo&& undo) {
    ++plan_.seq;
    fileops::Status status = writeStateFile(plan_);
    if (!status) {
        --plan_.seq;
        undo();
    }
    return status;
}

fileops::Status Journal::writeStateFile(const txengine::Plan& record) {
    const std::string text = writeState(record, planChecksum_);
    const std::filesystem::path folder = statePath_.parent_path();
    const std::filesystem::path side = withNewSuffix(statePath_);

    const JournalCache::OwnWrite writing(ops_, gameFolder_, plan_.id);
    if (sideMayExist_) {
        fileops::FileInfo info;
        if (auto status = ops_.stat(side, info); !status) return status;
        if (info.exists) {
            if (auto status = ops_.deleteFile(side); !status) return status;
        }
    }
    sideMayExist_ = true;  // until the move below has taken it
    fileops::Status status = ops_.writeNewFile(side, text.data(), text.size());
    // The side file's contents and its folder entry are flushed before the move, so that the final
    // name does not come to stand for text that is not yet on disk.
    if (status) status = ops_.flushFile(side);
    if (status) status = ops_.flushFolder(folder);
    if (!status) {
        ops_.deleteFile(side);
        return status;
    }
    if (status = ops_.moveFile(side, statePath_, true); !status) {
        // From the move on, the disk may hold either the old or the new state while the caller
        // takes its change back in memory. Another save could then reuse a seq that is already on
        // disk, so the journal stops here.
        broken_ = true;
        return status;
    }
    sideMayExist_ = false;
    if (status = ops_.flushFolder(folder); !status) {
        broken_ = true;
        return status;
    }
    return fileops::Status::ok();
}

fileops::Status Journal::setState(TxState state) {
    if (broken_) return journalError(Errc::broken, statePath_);
    // Runs only when the held state is already the final one and saved, so the register does not
    // call a transaction closed before its state file does.
    auto closeEntry = [&]() -> fileops::Status {
        std::unique_ptr<txregistry::OpenRegister> reg;
        if (auto status = txregistry::openRegister(ops_, gameFolder_, reg); !status) return status;
        return reg->close(plan_.id, planChecksum_, stateName(state));
    };
    // Asking again for a final state repeats the closing. That is the way to finish when the state
    // was saved but the register could not be updated: the first call returns the error, and a
    // second one with the same state comes straight here.
    if (state == plan_.state) return isFinalState(state) ? closeEntry() : fileops::Status::ok();
    if (!isAllowedTransition(plan_.state, state) || !guardHolds(plan_, state))
        return journalError(Errc::badTransition, statePath_);
    // The register is marked active before the state file says applying. A crash between the two
    // leaves an active entry over a planned state, rather than applying work that the register
    // still lists as prepared.
    if (state == TxState::applying) {
        std::unique_ptr<txregistry::OpenRegister> reg;
        if (auto status = txregistry::openRegister(ops_, gameFolder_, reg); !status) return status;
        if (auto status = checkFolderAllows(ops_, gameFolder_, plan_.id, statePath_); !status) return status;
        if (auto status = reg->markActive(plan_.id, planChecksum_); !status) return status;
    }
    const TxState was = plan_.state;
    plan_.state = state;
    if (auto status = saveChanged([&] { plan_.state = was; }); !status) return status;
    return isFinalState(state) ? closeEntry() : fileops::Status::ok();
}

// Takes one move of one step from pending to intent or from intent to done. `step` counts from 1.
// Repeating the current mark succeeds without a write, while pending straight to done is refused,
// since a move must be announced before it can be finished. `to` is expected to be intent or done:
// anything but intent takes the done branch.
fileops::Status Journal::changeMove(int step, int which, Mark to, bool save) {
    if (broken_) return journalError(Errc::broken, statePath_);
    const fileops::Status refused = journalError(Errc::badTransition, statePath_);
    if (plan_.state != TxState::applying) return refused;
    if (step < 1 || static_cast<std::size_t>(step) > plan_.steps.size() || (which != 0 && which != 1)) return refused;
    const txengine::Step& current = plan_.steps[static_cast<std::size_t>(step) - 1];
    // A create step has no original to back up, and a remove step has no new file to put in place,
    // so those moves do not exist.
    if (which == 0 && current.type == StepType::create) return refused;
    if (which == 1 && current.type == StepType::remove) return refused;
    const Mark now = which == 0 ? current.backupMark : current.newMark;
    if (to == Mark::intent) {
        // Once a restore of the step has begun, no further move of it may start. For a replace,
        // the original must be in its backup before the new file takes its place; a done mark that
        // is only noted counts, since the held plan is what is tested.
        if (current.restoreMark != Mark::pending) return refused;
        if (which == 1 && current.type == StepType::replace && current.backupMark != Mark::done) return refused;
        if (which == 1) {
            // The new file can only arrive once the listed folders above it have been made, so
            // each of them must be marked done.
            for (std::size_t folder : listedAncestors(plan_, current.path))
                if (plan_.dirs[folder].mark != FolderMark::done) return refused;
        }
        if (now == Mark::intent) return fileops::Status::ok();
        if (now != Mark::pending) return refused;
    } else {
        // A mark that is already done is not written again; one that was only noted still waits
        // for the next save.
        if (now == Mark::done) return fileops::Status::ok();
        if (now != Mark::intent) return refused;
    }
    txengine::Step& changed = plan_.steps[static_cast<std::size_t>(step) - 1];
    Mark& field = which == 0 ? changed.backupMark : changed.newMark;
    field = to;
    // The seq stays as it is too, because it counts saved states and not changes in memory.
    if (!save) return fileops::Status::ok();
    return saveChanged([&] { field = now; });
}

fileops::Status Journal::markMoveIntent(int step, int which) { return changeMove(step, which, Mark::intent); }

fileops::Status Journal::markMoveDone(int step, int which) { return changeMove(step, which, Mark::done); }

fileops::Status Journal::noteMoveDone(int step, int which) { return changeMove(step, which, Mark::done, false); }

// Allowed only while rolling back, and one stage at a time: pending to intent, then intent to
// done. Asking for the mark already held succeeds without a save; going back or skipping intent is
// refused.
fileops::Status Journal::markRestore(int step, Mark mark) {
    if (broken_) return journalError(Errc::broken, statePath_);
    const fileops::Status refused = journalError(Errc::badTransition, statePath_);
    if (plan_.state != TxState::rollingBack) return refused;
    if (step < 1 || static_cast<std::size_t>(step) > plan_.steps.size()) return refused;
    const Mark now = plan_.steps[static_cast<std::size_t>(step) - 1].restoreMark;
    if (now == mark) return fileops::Status::ok();
    const bool forward = (now == Mark::pending && mark == Mark::intent) || (now == Mark::intent && mark == Mark::done);
    if (!forward) return refused;
    Mark& field = plan_.steps[static_cast<std::size_t>(step) - 1].restoreMark;
    field = mark;
    return saveChanged([&] { field = now; });
}

// `folder` counts from 0, unlike the step numbers. A listed parent must be done first, so folders
// are made from the top down: "a/b" is refused while "a" is still at intent. This test comes
// before the one for a repeated call, so it applies there as well.
fileops::Status Journal::markFolderIntent(std::size_t folder) {
    if (broken_) return journalError(Errc::broken, statePath_);
    const fileops::Status refused = journalError(Errc::badTransition, statePath_);
    if (plan_.state != TxState::applying || !plan_.hasFolderList || folder >= plan_.dirs.size()) return refused;
    if (const auto* parent = listedParent(plan_, folder); parent && parent->mark != FolderMark::done) return refused;
    const FolderMark now = plan_.dirs[folder].mark;
    if (now == FolderMark::intent) return fileops::Status::ok();
    if (now != FolderMark::pending) return refused;
    plan_.dirs[folder].mark = FolderMark::intent;
    return saveChanged([&] { plan_.dirs[folder].mark = now; });
}

fileops::Status Journal::markFolderDone(std::size_t folder, const fileops::FileIdentity& identity) {
    if (broken_) return journalError(Errc::broken, statePath_);
    const fileops::Status refused = journalError(Errc::badTransition, statePath_);
    if (plan_.state != TxState::applying || !plan_.hasFolderList || folder >= plan_.dirs.size()) return refused;
    // Volume and index both 0 is what markFolderRolledBack stores once a folder has no identity
    // any more, so such a pair cannot be accepted as one. A zero in just one of them passes.
    if (!identity.isFolder || identity.isReparsePoint || (identity.volumeSerial == 0 && identity.fileIndex == 0))
        return refused;
    const txengine::PlanFolder& now = plan_.dirs[folder];
    // A repeated call must name the same folder: after volume 5, index 90 was recorded, index 91
    // on that volume is refused instead of replacing the record.
    if (now.mark == FolderMark::done)
        return now.volume == identity.volumeSerial && now.index == identity.fileIndex ? fileops::Status::ok() : refused;
    if (now.mark != FolderMark::intent) return refused;
    txengine::PlanFolder& changed = plan_.dirs[folder];
    const std::uint64_t volume = changed.volume, index = changed.index;
    changed.mark = FolderMark::done;
    changed.volume = identity.volumeSerial;
    changed.index = identity.fileIndex;
    // Intent can be restored as a constant, since no other mark gets past the test above.
    return saveChanged([&] {
        changed.mark = FolderMark::intent;
        changed.volume = volume;
        changed.index = index;
    });
}

// Settles a folder as removed or left, starting from intent or done. Intent is included because
// the folder may have been made just before a crash, with no done mark saved. A pending folder is
// refused, and so is a switch between the two outcomes. The identity is cleared with the mark and
// comes back with it if the save fails.
fileops::Status Journal::markFolderRolledBack(std::size_t folder, FolderMark mark) {
    if (broken_) return journalError(Errc::broken, statePath_);
    const fileops::Status refused = journalError(Errc::badTransition, statePath_);
    if (plan_.state != TxState::rollingBack || !plan_.hasFolderList || folder >= plan_.dirs.size()) return refused;
    if (mark != FolderMark::removed && mark != FolderMark::left) return refused;
    const FolderMark now = plan_.dirs[folder].mark;
    if (now == mark) return fileops::Status::ok();
    if (now != FolderMark::intent && now != FolderMark::done) return refused;
    txengine::PlanFolder& changed = plan_.dirs[folder];
    const std::uint64_t volume = changed.volume, index = changed.index;
    changed.mark = mark;
    changed.volume = 0;
    changed.index = 0;
    return saveChanged([&] {
        changed.mark = now;
        changed.volume = volume;
        changed.index = index;
    });
}

// Keeps a reference to the journal, which must outlive the recorder.
StepRecorder::StepRecorder(Journal& journal, int step, Hook hook, bool doneWithNextSave)
    : journal_(journal), step_(step), hook_(std::move(hook)), doneWithNextSave_(doneWithNextSave) {}

StepRecorder::~StepRecorder() = default;

// Builds the swap anew from the plan's step and compares paths, hashes and the presence of an
// original before anything is marked, so an intent cannot be recorded for files other than the
// planned ones. Hashes match regardless of letter case.
fileops::Status StepRecorder::beforeMove(int move, const fileops::Swap& swap) {
    const txengine::Plan& plan = journal_.plan();
    const fileops::Status mismatch = journalError(Errc::unsafePlan, journal_.statePath());
    if (step_ < 1 || static_cast<std::size_t>(step_) > plan.steps.size()) return mismatch;
    const fileops::Swap expected = swapForStep(journal_.gameFolder(), plan.steps[static_cast<std::size_t>(step_) - 1]);
    if (!samePathElements(swap.gamePath, expected.gamePath) || !samePathElements(swap.newPath, expected.newPath) ||
        !samePathElements(swap.backupPath, expected.backupPath) || swap.hasOriginal != expected.hasOriginal ||
        toLower(swap.originalSha256) != toLower(expected.originalSha256) ||
        toLower(swap.newSha256) != toLower(expected.newSha256))
        return mismatch;
    // The hook runs once the intent is saved. If it fails, the mark stays: intent says that the
    // move may have happened, not that it did.
    if (auto status = journal_.markMoveIntent(step_, move); !status) return status;
    if (hook_) return hook_();
    return fileops::Status::ok();
}

fileops::Status StepRecorder::afterMove(int move, const fileops::Swap&) {
    // A replace step saved mark by mark costs four saves: intent and done for each of its two
    // moves. With noting it costs two, as the backup's done mark goes out with the second intent
    // and the last done mark waits for whatever is saved next.
    return doneWithNextSave_ ? journal_.noteMoveDone(step_, move) : journal_.markMoveDone(step_, move);
}

}  // namespace txjournal
