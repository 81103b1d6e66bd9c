// Rolling back and cleaning up: every touched file is put back from its
// backup with proof, in reverse step order; created folders are removed when
// they are still the created, empty folders; staged copies are removed. A file
// whose state cannot be proven is never moved: it is reported and the
// transaction is blocked.
#include <algorithm>
#include <map>
#include <set>

#include "foundation/message.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "txn/txengine.h"

namespace txengine {

namespace {

// What is found at the place of a folder that the transaction created.
enum FolderVerdict { kFolderGone = 0, kFolderOther = 1, kFolderHolds = 2, kFolderEmpty = 3 };

}  // namespace

// Works back from whatever state the journal is in: a plan that never began to apply only has its
// staged copies removed, any other unfinished one has its steps undone, then its created folders,
// then its staging. The owner is taken by reference because a broken journal is replaced by a
// freshly opened one. A result of notNow leaves the marks and the state as they stand, so a later
// call goes on from there.
RollbackReport Engine::rollBack(std::unique_ptr<txjournal::Journal>& owner) {
    RollbackReport report;
    bool anyUncertain = false;
    // The first error wins: a status stored earlier by addUncertain is kept, so finish(blocked,
    // ok) still returns the error of the first uncertain file.
    const auto finish = [&](RollbackReport::Kind kind, const Status& status) {
        report.kind = kind;
        if (report.error.isOk()) report.error = status;
        return report;
    };
    // Does not end the rollback. The loop goes on with the other steps, and anyUncertain turns the
    // end result into blocked. The state is null when no inspection was made.
    const auto addUncertain = [&](const Step& step, const Status& status, const fileops::SwapState* state) {
        UncertainFile file;
        file.step = step.n;
        file.path = step.path;
        file.status = status;
        if (state) file.state = *state;
        report.uncertain.push_back(std::move(file));
        if (report.error.isOk()) report.error = status;
        anyUncertain = true;
    };
    const auto addMessage = [&](const Status& status) { report.messages.push_back(fileops::describe(status)); };

    if (!owner) return finish(RollbackReport::failed, engineError(Errc::nothingPrepared, gameFolder_));
    report.id = owner->plan().id;
    // A broken journal can't take new marks, so it is read again from disk. The reference below is
    // taken only after this exchange, since a reference to the old journal would dangle.
    if (owner->broken()) {
        std::unique_ptr<txjournal::Journal> fresh;
        if (Status st = txjournal::Journal::reopen(files_, gameFolder_, report.id, fresh, nullptr); !st)
            return finish(RollbackReport::failed, st);
        owner = std::move(fresh);
    }
    txjournal::Journal& journal = *owner;

    // Setting the state can fail although the journal is usable and its plan already says
    // rolledBack. Then one more try is made, and a second failure is only reported through
    // stateNotRecorded and a message. In other cases the first failure is returned.
    const auto setRolledBack = [&]() -> Status {
        Status st = journal.setState(txjournal::TxState::rolledBack);
        if (st) return st;
        if (!journal.broken() && journal.plan().state == txjournal::TxState::rolledBack) {
            Status again = journal.setState(txjournal::TxState::rolledBack);
            if (!again) {
                report.stateNotRecorded = true;
                addMessage(again);
            }
            return Status::ok();
        }
        return st;
    };

    const txjournal::TxState state = journal.plan().state;
    if (txjournal::isFinalState(state)) return finish(RollbackReport::failed, engineError(Errc::emptyOrContradictory, journal.statePath()));

    // No step has moved a game file in these two states, so there is nothing to put back. The way
    // still leads through rollingBack, because isAllowedTransition knows no direct change from
    // planned or staging to rolledBack.
    if (state == txjournal::TxState::planned || state == txjournal::TxState::staging) {
        const Plan copy = journal.plan();
        if (Status st = journal.setState(txjournal::TxState::rollingBack); !st) return finish(RollbackReport::failed, st);
        if (Status st = setRolledBack(); !st) return finish(RollbackReport::failed, st);
        cleanup(copy, &report.messages);
        return finish(RollbackReport::done, Status::ok());
    }

    // The list of checks is not used further, as the loop below inspects each step again by
    // itself. A failure matters here only if it left the journal broken, because no mark could
    // then be recorded.
    if (state == txjournal::TxState::applying) {
        std::vector<txjournal::StepCheck> checks;
        Status st = journal.inspectSteps(checks);
        if (!st && journal.broken()) return finish(RollbackReport::failed, st);
    }
    // An earlier call that ended with notNow has already left the plan in rollingBack, and
    // isAllowedTransition has no change from that state to itself.
    if (journal.plan().state != txjournal::TxState::rollingBack) {
        if (Status st = journal.setState(txjournal::TxState::rollingBack); !st) return finish(RollbackReport::failed, st);
    }

    procguard::Guard guard(gameFolder_, processLister_);
    guard.readUserList(procguard::userListPath(gameFolder_));

    // The index is unsigned, so it is tested before it is lowered: with 3 steps the loop sees 2,
    // 1, 0 and ends without wrapping. The journal counts positions from 1, so these are positions
    // 3, 2, 1.
    for (std::size_t idx = journal.plan().steps.size(); idx-- > 0;) {
        const Step step = journal.plan().steps[idx];
        const int position = static_cast<int>(idx + 1);
        // A step finished by an earlier, interrupted rollback is not undone twice.
        if (step.restoreMark == txjournal::Mark::done) continue;
        // Nothing was begun for this step, not even an intent, so its files are as they were.
        // guardHolds does not ask for a restore mark here either.
        if (step.backupMark == txjournal::Mark::pending && step.newMark == txjournal::Mark::pending &&
            step.restoreMark == txjournal::Mark::pending)
            continue;

        fileops::Swap swap;
        // A busy file ends the whole call with notNow, since waiting may help. Any other failure
        // concerns this file alone, so it is noted as uncertain and the next step is tried.
        if (Status st = stepSwap(journal.plan(), step, swap); !st) {
            if (isBusy(st)) return finish(RollbackReport::notNow, st);
            addUncertain(step, st, nullptr);
            continue;
        }
        txjournal::StepCheck check;
        if (Status st = journal.inspectStep(position, check); !st) {
            if (isBusy(st)) return finish(RollbackReport::notNow, st);
            addUncertain(step, st, nullptr);
            continue;
        }

        if (check.verdict == txjournal::StepVerdict::contradicts) {
            const fileops::SwapState& found = check.inspection;
            // Decides whether the game file can be left alone because this step has moved nothing.
            // Neither mark may be done, an original must have no backup yet, and a new file must
            // still be at its own path with the planned content, shown by kContentNew or by an
            // equal hash in either letter case. For example, backup mark intent, no backup on disk
            // and the new file intact means that someone else changed the game file.
            bool changedByOther = step.backupMark != txjournal::Mark::done && step.newMark != txjournal::Mark::done;
            if (changedByOther && swap.hasOriginal) changedByOther = !found.backup.exists;
            if (changedByOther && !swap.newPath.empty()) {
                changedByOther = found.newFile.exists && !found.newFile.isFolder && !swap.newSha256.empty() &&
                                 (found.newFile.content == fileops::kContentNew ||
                                  (!found.newFile.sha256.empty() &&
                                   platform::asciiLower(found.newFile.sha256) == platform::asciiLower(swap.newSha256)));
            }
            if (changedByOther) {
                // Both marks are written although no file moves: guardHolds lets the plan become
                // rolledBack only when each touched step has its restore mark done.
                if (Status st = journal.markRestore(position, txjournal::Mark::intent); !st)
                    return finish(RollbackReport::failed, st);
                if (Status st = journal.markRestore(position, txjournal::Mark::done); !st)
                    return finish(RollbackReport::failed, st);
                report.messages.push_back(trUtf8("A file was changed by another program after the change was "
                                                 "prepared, so it was not moved and has been left as it is: ") +
                                          step.path);
                report.filesLeftChanged.push_back(step.path);
            } else {
                addUncertain(step, engineError(Errc::notRestoredSurely, swap.gamePath), &found);
            }
            continue;
        }

        // The intent is recorded before the first move. If the program stops in between, the step
        // is not done and the next rollback takes it up again.
        if (Status st = journal.markRestore(position, txjournal::Mark::intent); !st)
            return finish(RollbackReport::failed, st);
        const fileops::Swap restored = swap;
        // Time passes between the inspection and a move, so the blocking processes are looked for
        // again and the swap is built anew. Its game, new and backup folders must still be the
        // same objects as at the start, otherwise the move would act in a folder that was
        // exchanged meanwhile.
        const fileops::SwapBackCallback beforeEachMove = [&]() -> Status {
            if (Status st = procguard::toStatus(guard.findBlocking()); !st) return st;
            fileops::Swap fresh;
            if (Status st = stepSwap(journal.plan(), step, fresh); !st) return st;
            if (!fresh.gameFolder.sameObject(restored.gameFolder) || !fresh.newFolder.sameObject(restored.newFolder) ||
                !fresh.backupFolder.sameObject(restored.backupFolder))
                return engineError(Errc::wayChanged, restored.gamePath);
            return Status::ok();
        };
        fileops::SwapState after;
        if (Status st = fileops::swapBack(files_, swap, false, &after, beforeEachMove); !st) {
            if (isBusy(st)) return finish(RollbackReport::notNow, st);
            addUncertain(step, st, &after);
            continue;
        }
        // Success of swapBack is not taken as proof. The files are inspected once more, and only
        // the stage before the change with proven content earns the done mark. Anything else is
        // uncertain.
        fileops::SwapState inspected;
        if (Status st = fileops::inspectSwap(files_, swap, inspected); !st) {
            if (isBusy(st)) return finish(RollbackReport::notNow, st);
            addUncertain(step, st, nullptr);
            continue;
        }
        if (inspected.stage == fileops::kStageBefore && inspected.contentProven) {
            if (Status st = journal.markRestore(position, txjournal::Mark::done); !st)
                return finish(RollbackReport::failed, st);
            ++report.filesRestored;
        } else {
            addUncertain(step, engineError(Errc::notRestoredSurely, swap.gamePath), &inspected);
        }
    }

    // One uncertain file blocks the transaction before folders and staged copies are touched, so
    // what may be needed to settle it stays on disk.
    if (anyUncertain) {
        if (Status st = journal.setState(txjournal::TxState::blocked); !st) return finish(RollbackReport::failed, st);
        return finish(RollbackReport::blocked, Status::ok());
    }

    // The folders that the transaction created, deepest first.
    if (!journal.plan().hasFolderList) {
        report.messages.push_back(
            trUtf8("Folders that this change created are not recorded for it, so none were removed."));
    } else {
        // The verdict starts as kFolderOther, so an early return with ok means that something else
        // stands at this place and must stay. Only the way above the folder is checked for links
        // first: for "a/b/c" that is "a/b". The folder itself is checked by its own identity.
        const auto inspectCreatedFolder = [&](const PlanFolder& folder, int& verdict) -> Status {
            verdict = kFolderOther;
            const auto cut = folder.path.rfind('/');
            if (cut != std::string::npos) {
                if (Status st = noLinkOnTheWay(folder.path.substr(0, cut)); !st) return st;
            }
            fileops::FileIdentity id;
            bool exists = false;
            if (Status st = identityIfExists(files_, join(folder.path), id, exists); !st) return st;
            if (!exists) {
                verdict = kFolderGone;
                return Status::ok();
            }
            if (!id.isFolder || id.isReparsePoint) return Status::ok();
            // The recorded volume and index are compared only under the done mark. A folder with
            // an intent mark is judged by being a real folder and by its contents.
            if (folder.mark == txjournal::FolderMark::done &&
                (id.volumeSerial != folder.volume || id.fileIndex != folder.index))
                return Status::ok();
            std::vector<fileops::DirEntry> entries;
            if (Status st = files_.listFolder(join(folder.path), entries); !st) return st;
            verdict = entries.empty() ? kFolderEmpty : kFolderHolds;
            return Status::ok();
        };
        // With "a" at 0 and "a/b" at 1, index 1 goes first, so "a" can be found empty when its
        // turn comes.
        for (std::size_t d = journal.plan().dirs.size(); d-- > 0;) {
            const PlanFolder folder = journal.plan().dirs[d];
            // A pending folder was never begun, and one marked removed or left was settled by an
            // earlier call.
            if (folder.mark != txjournal::FolderMark::intent && folder.mark != txjournal::FolderMark::done) continue;
            int verdict = kFolderOther;
            Status st = inspectCreatedFolder(folder, verdict);
            if (st && verdict == kFolderEmpty) {
                // The folder is inspected a second time after the process check, so that the
                // removal rests on the latest finding and not on the one from before it.
                if (Status blocking = procguard::toStatus(guard.findBlocking()); !blocking)
                    return finish(RollbackReport::notNow, blocking);
                st = inspectCreatedFolder(folder, verdict);
            }
            bool removed = false;
            if (!st) {
                if (isBusy(st)) return finish(RollbackReport::notNow, st);
                addMessage(st);
            } else if (verdict == kFolderGone) {
                removed = true;
            } else if (verdict == kFolderEmpty) {
                const Path full = join(folder.path);
                if (Status rm = files_.removeFolder(full); !rm) {
                    if (isBusy(rm)) return finish(RollbackReport::notNow, rm);
                    addMessage(rm);
                } else {
                    if (Status fl = files_.flushFolder(full.parent_path()); !fl) addMessage(fl);
                    removed = true;
                }
            }
            // The outcome is recorded for folders that stay as well, because guardHolds refuses
            // rolledBack while a folder mark is intent or done. A folder that was already gone
            // counts as removed.
            if (Status mk = journal.markFolderRolledBack(
                    d, removed ? txjournal::FolderMark::removed : txjournal::FolderMark::left);
                !mk)
                return finish(RollbackReport::failed, mk);
            (removed ? report.foldersRemoved : report.foldersLeft).push_back(folder.path);
        }
    }

    const Plan copy = journal.plan();
    if (Status st = setRolledBack(); !st) return finish(RollbackReport::failed, st);
    // Runs only after the rolled back state is set. Failures in it become messages and do not
    // change the result.
    cleanup(copy, &report.messages);
    return finish(RollbackReport::done, Status::ok());
}

// Deletes the staged files of a plan and then the emptied folders up to its own staging folder. It
// returns nothing: a failure is added to the messages, if the caller gave a list, and the work
// goes on with the next item.
void Engine::cleanup(const Plan& plan, std::vector<std::string>* messages) {
    const auto note = [&](const Status& status) {
        if (messages) messages->push_back(fileops::describe(status));
    };
    const Path root = gameFolder_ / ".vintrel" / "staging" / plan.id;
    const std::size_t rootLength = root.native().size();
    std::set<Path> folders;
    // Per folder, the names removed in it: a staged file that a scanner holds
    // for a moment keeps its name after its deletion (Windows without POSIX
    // delete), and its folder is tried again for a while.
    std::map<Path, std::vector<fileops::DirEntry>> removedIn;
    for (const Step& step : plan.steps) {
        if (step.staged.empty()) continue;
        // A link on the way would lead the deletion to a file outside the staging folder.
        if (Status st = noLinkOnTheWay(step.staged); !st) {
            note(st);
            continue;
        }
        const Path staged = join(step.staged);
        fileops::FileInfo info;
        if (Status st = files_.stat(staged, info); !st) {
            note(st);
            continue;
        }
        if (info.exists && !info.isFolder) {
            if (Status st = files_.deleteFile(staged); !st) note(st);
            // The name is noted even when the deletion failed, and removeEmptiedFolder gets it
            // later with the folder.
            removedIn[staged.parent_path()].push_back({platform::utf8OfPath(staged.filename())});
        }
        // Climbs from the file to the staging folder of the plan. For "a/b.dll" below it, folder
        // "a" is collected and then the staging folder itself. The length test stops a path that
        // never meets the root, and the last test stops at the top of the drive, where parent_path
        // gives the same path again.
        for (Path folder = staged.parent_path(); folder.native().size() >= rootLength; folder = folder.parent_path()) {
            folders.insert(folder);
            if (folder == root || folder == folder.parent_path()) break;
        }
    }
    std::vector<Path> ordered(folders.begin(), folders.end());
    // A folder's path is longer than its parent's, so sorting by falling length puts children
    // before parents.
    std::sort(ordered.begin(), ordered.end(),
              [](const Path& a, const Path& b) { return a.native().size() > b.native().size(); });
    for (const Path& folder : ordered) {
        fileops::FileInfo info;
        if (Status st = files_.stat(folder, info); !st) {
            note(st);
            continue;
        }
        if (info.exists && info.isFolder) {
            // A removed folder is added to the names removed in its parent, which comes later in
            // this order and so gets the full list.
            if (Status st = fileops::removeEmptiedFolder(files_, folder, removedIn[folder]); !st)
                note(st);
            else
                removedIn[folder.parent_path()].push_back({platform::utf8OfPath(folder.filename()), true});
        }
    }
}

}  // namespace txengine
