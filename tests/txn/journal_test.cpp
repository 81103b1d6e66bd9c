/*
 * Drives a transaction journal through creation, state changes, step and folder marks, commit and
 * rollback, and checks after each move what is in memory, on disk and in the transaction register.
 * Refused changes are tested beside allowed ones, so the tests also spell out the order a caller
 * has to keep: create, staging, applying, marks around each move, verifying, committed, or rolling
 * back instead. Wrappers around the file layer count calls, make chosen ones fail or drop
 * unflushed data. The last two tests run one sample transaction over and over, stopping it at a
 * different call each time, and reopen what is left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/swap.h"
#include "support/crash.h"
#include "support/durable_fileops.h"
#include "support/faulty_fileops.h"
#include "txn/folder_status.h"
#include "txn/journal_checks.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using fileops::Slot;
using txjournal::Errc;
using txjournal::FolderMark;
using txjournal::Journal;
using txjournal::JournalKind;
using txjournal::Mark;
using txjournal::TxState;
using txtest::Game;

namespace {

// Part of the journal's file names and of the backup and staging folder names, so the tests can
// build those paths from it.
const std::string kId = "20260101_120000_abcd";

// Reads the saved sequence number by opening the journal afresh, not from a Journal object in
// memory. A journal that is absent or damaged gives 0, which cannot be mistaken for a saved one,
// because creation already writes 1.
std::uint64_t seqOnDisk(Game& game, const std::string& id = kId) {
    const auto info = Journal::open(game.ops, game.dir, id);
    return info.kind == JournalKind::present ? info.plan.seq : 0;
}

// Runs the sample transaction in the game folder `dir` from its creation to
// its commit through `ops`, calling `saved` after every journal change that
// reported success. Returns the first failure.
fileops::Status runSample(fileops::FileOps& ops, const fs::path& dir,
                          const std::function<void(const Journal&)>& saved = {}) {
    // The sample has three steps: replace scripts/a.dll, create newdir/b.txt and remove c.ini. Its
    // one folder entry, index 0, is newdir.
    const txengine::Plan plan = txtest::samplePlan(kId);
    std::unique_ptr<Journal> journal;
    // Passes the status through and reports only successes, so a callback can take each call as a
    // change that has been saved. It dereferences the journal, so it may be used only once create
    // has filled the pointer.
    auto step = [&](fileops::Status status) {
        if (status && saved) saved(*journal);
        return status;
    };
    if (auto s = Journal::create(ops, dir, plan, journal); !s) return s;
    if (saved) saved(*journal);
    // What preparing does before applying: the staged copies and the backup folders.
    txtest::stageSample(dir, plan);
    // Must come after create, which refuses an id whose backup or staging folder already exists.
    // The folder is made directly and not through ops, so a counting or failing wrapper does not
    // see it.
    fs::create_directories(dir / ".vintrel/backup" / kId / "scripts");
    if (auto s = step(journal->setState(TxState::staging)); !s) return s;
    if (auto s = step(journal->setState(TxState::applying)); !s) return s;
    for (int n = 1; n <= 3; ++n) {
        // Step 2 creates a file inside newdir, and the journal refuses the intent for that file's
        // move until the folder is marked done. The folder therefore has to be made and recorded
        // before the swap of step 2 starts.
        if (n == 2) {
            // The intent is saved before the folder exists, so a run ended in between leaves a
            // journal that says the folder may be there.
            if (auto s = step(journal->markFolderIntent(0)); !s) return s;
            const fs::path folder = dir / "newdir";
            if (auto s = ops.createFolder(folder); !s) return s;
            // Flushes the parent, which holds the new folder's entry, before the done mark is
            // saved. Otherwise a power loss could keep the mark and lose the folder.
            if (auto s = ops.flushFolder(dir); !s) return s;
            fileops::FileIdentity identity;
            if (auto s = ops.identity(folder, identity); !s) return s;
            if (auto s = step(journal->markFolderDone(0, identity)); !s) return s;
        }
        // The recorder saves intent before a move and done after it. The hook runs once the intent
        // is saved and before the move is made, which is the point where a crash matters most.
        txjournal::StepRecorder recorder(*journal, n, [&]() {
            if (saved) saved(*journal);
            return fileops::Status::ok();
        });
        // Step numbers start at 1 and the vector at 0, so step 1 is steps[0].
        const fileops::Swap swap = txjournal::swapForStep(dir, plan.steps[static_cast<std::size_t>(n) - 1]);
        if (auto s = fileops::swapIn(ops, swap, &recorder); !s) return s;
        // Reports the done mark of the swap's last move, which the hook has not reported. The
        // commit test relies on this, as it expects a higher sequence number at each call.
        if (saved) saved(*journal);
    }
    if (auto s = step(journal->setState(TxState::verifying)); !s) return s;
    return step(journal->setState(TxState::committed));
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On failure
// the test goes on and the pointer may be null, so callers check it before use where that matters.
std::unique_ptr<Journal> created(Game& game, fileops::FileOps& ops, const txengine::Plan& plan = txtest::samplePlan(kId)) {
    std::unique_ptr<Journal> journal;
    EXPECT_TRUE(Journal::create(ops, game.dir, plan, journal));
    return journal;
}

}  // namespace

TEST(Journal, CreateWritesPlanStateAndRegisterEntry) {
    Game game;
    auto journal = created(game, game.ops);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->plan().seq, 1u);
    EXPECT_EQ(journal->plan().state, TxState::planned);
    EXPECT_TRUE(fs::exists(journal->planPath()));
    EXPECT_TRUE(fs::exists(journal->statePath()));
    // The side files with the new suffix exist only while a save is under way; a finished create
    // has moved them to their final names.
    EXPECT_FALSE(fs::exists(txjournal::withNewSuffix(journal->planPath())));
    EXPECT_FALSE(fs::exists(txjournal::withNewSuffix(journal->statePath())));
    const auto reg = txregistry::loadRegister(game.ops, game.dir);
    ASSERT_EQ(reg.entries.size(), 1u);
    EXPECT_EQ(reg.entries[0].phase, txregistry::Phase::prepared);
    // The register entry carries the plan's checksum, which ties it to this plan and not just to
    // the id.
    EXPECT_EQ(reg.entries[0].plan, journal->planChecksum());
    const auto info = Journal::open(game.ops, game.dir, kId);
    ASSERT_EQ(info.kind, JournalKind::present);
    EXPECT_EQ(info.plan.seq, 1u);
    EXPECT_EQ(info.planChecksum, journal->planChecksum());
}

TEST(Journal, CreateRefusals) {
    using E = std::function<void(txengine::Plan&)>;
    // Each edit spoils one thing in an otherwise good plan: a state other than planned, a sequence
    // number already set, format 2 with the places cleared, and a mark already made. The lambdas
    // are wrapped in E because each has its own type and the list needs a common one.
    for (const E& edit : {E([](txengine::Plan& p) { p.state = TxState::staging; }),
                          E([](txengine::Plan& p) { p.seq = 1; }),
                          E([](txengine::Plan& p) { p.format = 2; for (auto& s : p.steps) s.place.clear(); }),
                          E([](txengine::Plan& p) { p.steps[0].backupMark = Mark::intent; })}) {
        Game game;
        txengine::Plan plan = txtest::samplePlan(kId);
        edit(plan);
        std::unique_ptr<Journal> journal;
        EXPECT_TRUE(txjournal::isJournalError(Journal::create(game.ops, game.dir, plan, journal), Errc::unsafePlan));
        // A refusal leaves the caller's pointer empty, so there is no half-made journal to use by
        // mistake.
        EXPECT_FALSE(journal);
    }
    // Any file of the id, and a backup or staging folder of the id (shared with
    // the install ledger's backups), makes the id taken.
    const std::string taken[] = {".vintrel/journal/" + kId + ".plan.json", ".vintrel/journal/" + kId + ".state.json",
                                 ".vintrel/journal/" + kId + ".plan.json.new",
                                 ".vintrel/journal/" + kId + ".state.json.new", ".vintrel/backup/" + kId,
                                 ".vintrel/staging/" + kId};
    for (const auto& rel : taken) {
        Game game;
        // Makes a folder even where the path looks like a file name, so the test shows that
        // anything existing under that name takes the id. The error must name the very path that
        // collided.
        fs::create_directories(game.path(rel));
        std::unique_ptr<Journal> journal;
        const auto status = Journal::create(game.ops, game.dir, txtest::samplePlan(kId), journal);
        EXPECT_TRUE(txjournal::isJournalError(status, Errc::exists)) << rel;
        EXPECT_EQ(status.path, game.path(rel)) << rel;
        EXPECT_FALSE(journal);
    }
}

TEST(Journal, AnIdCollisionWithTheLedgerLeavesItsBackupsAlone) {
    Game game;
    // The install ledger keeps a backup under the same id form.
    game.write(".vintrel/backup/" + kId + "/scripts/a.dll", "ledger backup");
    std::unique_ptr<Journal> journal;
    EXPECT_TRUE(txjournal::isJournalError(Journal::create(game.ops, game.dir, txtest::samplePlan(kId), journal),
                                          Errc::exists));
    EXPECT_EQ(game.read(".vintrel/backup/" + kId + "/scripts/a.dll"), "ledger backup");
    // The refusal comes without a register entry, so the colliding id leaves no transaction that
    // would later need recovery.
    EXPECT_EQ(txregistry::loadRegister(game.ops, game.dir).entries.size(), 0u);
}

TEST(Journal, CreateAndApplyingRefusedWhileAnotherNeedsRecovery) {
    Game game;
    auto first = created(game, game.ops);
    // Leaving the first transaction in staging makes it unfinished, and that is enough to block a
    // new one in the same folder.
    ASSERT_TRUE(first->setState(TxState::staging));
    std::unique_ptr<Journal> second;
    const std::string otherId = "20260101_130000_beef";
    EXPECT_TRUE(txjournal::isJournalError(Journal::create(game.ops, game.dir, txtest::samplePlan(otherId), second),
                                          Errc::blockedByEarlier));
    EXPECT_FALSE(txregistry::loadRegister(game.ops, game.dir).find(otherId));

    // A registered second transaction that reaches applying while the first waits.
    {
        std::unique_ptr<txregistry::OpenRegister> reg;
        ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
        txengine::Plan plan = txtest::samplePlan(otherId);
        // A created journal's plan has sequence number 1, so the plan registered by hand gets the
        // same before its checksum is taken.
        plan.seq = 1;
        std::string sum;
        txjournal::writePlan(plan, &sum);
        ASSERT_TRUE(reg->add(otherId, sum));
    }
    // Builds the journal through its constructor, because create would refuse the second id here.
    // The steps below then do by hand what create does: a register entry, then the two files.
    Journal direct(game.ops, game.dir, txjournal::planPath(game.dir, otherId), txjournal::statePath(game.dir, otherId));
    ASSERT_TRUE(direct.writeNewFiles(txtest::samplePlan(otherId)));
    // Staging is still allowed for the second transaction; the check for an earlier unfinished one
    // is made again on entering applying, before game files are touched.
    ASSERT_TRUE(direct.setState(TxState::staging));
    const std::string before = testsupport::readAll(direct.statePath());
    EXPECT_TRUE(txjournal::isJournalError(direct.setState(TxState::applying), Errc::blockedByEarlier));
    // The state file must be the same byte for byte, so the refusal came before any save.
    EXPECT_EQ(testsupport::readAll(direct.statePath()), before);
}

TEST(Journal, StateChangesAndTheRegister) {
    Game game;
    testsupport::FaultyFileOps log(game.ops);
    auto journal = created(game, log);
    ASSERT_TRUE(journal);
    // Planned cannot jump to committed; the refused change does not use up a sequence number,
    // which is why staging below is saved as 2.
    EXPECT_TRUE(txjournal::isJournalError(journal->setState(TxState::committed), Errc::badTransition));
    ASSERT_TRUE(journal->setState(TxState::staging));
    EXPECT_EQ(seqOnDisk(game), 2u);
    ASSERT_TRUE(journal->setState(TxState::staging));  // the same state writes nothing
    EXPECT_EQ(seqOnDisk(game), 2u);
    ASSERT_TRUE(journal->setState(TxState::applying));
    EXPECT_EQ(txregistry::loadRegister(game.ops, game.dir).entries[0].phase, txregistry::Phase::active);
    EXPECT_TRUE(txjournal::isJournalError(journal->setState(TxState::committed), Errc::badTransition));
    // The order applying to verifying is allowed in itself, but here no step has been carried out,
    // so the guard on the marks refuses it.
    EXPECT_TRUE(txjournal::isJournalError(journal->setState(TxState::verifying), Errc::badTransition));  // guard
    ASSERT_TRUE(journal->setState(TxState::rollingBack));
    EXPECT_TRUE(txjournal::isJournalError(journal->setState(TxState::applying), Errc::badTransition));
    // No move was begun, so there is nothing to restore and rolling back can finish at once.
    ASSERT_TRUE(journal->setState(TxState::rolledBack));
    const auto entry = txregistry::loadRegister(game.ops, game.dir).entries[0];
    EXPECT_EQ(entry.phase, txregistry::Phase::closed);
    EXPECT_EQ(entry.outcome, "rolled_back");

    // The same final state again closes the register entry again and saves no state file.
    const int writes = log.calls(Slot::writeNewFile);
    ASSERT_TRUE(journal->setState(TxState::rolledBack));
    EXPECT_EQ(log.calls(Slot::writeNewFile), writes);
    // seqOnDisk reads through game.ops and not through the logging wrapper, so these checks do not
    // disturb the counts.
    EXPECT_EQ(seqOnDisk(game), journal->plan().seq);
    EXPECT_TRUE(txjournal::isJournalError(journal->setState(TxState::rollingBack), Errc::badTransition));
}

// Walks the marks in the only order the journal accepts and tries a wrong one at each point. Step
// numbers start at 1 and folder indexes at 0; move 0 takes the original to the backup and move 1
// brings the new file in. Three kinds of step are at hand: 1 replaces, 2 creates and 3 removes.
TEST(Journal, MarkChanges) {
    Game game;
    txengine::Plan plan = txtest::samplePlan(kId);
    // A nested folder list: newdir, then newdir/sub holding the created file.
    plan.steps[1].path = "newdir/sub/b.txt";
    plan.steps[1].staged = ".vintrel/staging/" + kId + "/newdir/sub/b.txt";
    // The parent must stand before its child in the list: newdir is index 0 and newdir/sub index
    // 1. Both start pending.
    plan.dirs.push_back({"newdir/sub", FolderMark::pending, 0, 0});
    auto journal = created(game, game.ops, plan);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(1, 0), Errc::badTransition));  // not applying
    ASSERT_TRUE(journal->setState(TxState::staging));
    ASSERT_TRUE(journal->setState(TxState::applying));
    // Create, staging and applying have each saved once, so this is 3, and the repeated intent
    // below must leave it at 4.
    const std::uint64_t seq = journal->plan().seq;

    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveDone(1, 0), Errc::badTransition));    // pending
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(2, 0), Errc::badTransition));  // create: no backup move
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(3, 1), Errc::badTransition));  // remove: no new move
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(4, 0), Errc::badTransition));  // out of range
    ASSERT_TRUE(journal->markMoveIntent(1, 0));
    ASSERT_TRUE(journal->markMoveIntent(1, 0));  // twice writes once
    EXPECT_EQ(journal->plan().seq, seq + 1);
    // The original has to be in the backup before the new file may take its place, otherwise the
    // original would be overwritten with no copy kept.
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(1, 1), Errc::badTransition));  // backup not done
    ASSERT_TRUE(journal->markMoveDone(1, 0));
    // Marks go forward only: a move that is done cannot return to intent.
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(1, 0), Errc::badTransition));  // done
    ASSERT_TRUE(journal->markMoveIntent(1, 1));

    // Folders: a child before its parent is refused; the new move of the created file waits for both.
    EXPECT_TRUE(txjournal::isJournalError(journal->markFolderIntent(1), Errc::badTransition));
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(2, 1), Errc::badTransition));
    ASSERT_TRUE(journal->markFolderIntent(0));
    fileops::FileIdentity id{1, 2, true, false, 2};
    // The zero pair is refused as an identity, and so are the two whose flags differ from the
    // accepted one. The journal thus records only an identity that can later tell this folder from
    // another.
    EXPECT_TRUE(txjournal::isJournalError(journal->markFolderDone(0, {0, 0, true, false, 2}), Errc::badTransition));
    EXPECT_TRUE(txjournal::isJournalError(journal->markFolderDone(0, {1, 2, false, false, 1}), Errc::badTransition));
    EXPECT_TRUE(txjournal::isJournalError(journal->markFolderDone(0, {1, 2, true, true, 1}), Errc::badTransition));
    ASSERT_TRUE(journal->markFolderDone(0, id));
    // Repeating the same identity is accepted, but a different one for the same folder is refused
    // on the next line, so a recorded folder cannot be exchanged.
    ASSERT_TRUE(journal->markFolderDone(0, id));
    EXPECT_TRUE(txjournal::isJournalError(journal->markFolderDone(0, {1, 3, true, false, 2}), Errc::badTransition));
    ASSERT_TRUE(journal->markFolderIntent(1));
    // The child folder has only its intent, so the file that belongs in it still has to wait.
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(2, 1), Errc::badTransition));
    ASSERT_TRUE(journal->markFolderDone(1, {1, 3, true, false, 2}));
    ASSERT_TRUE(journal->markMoveIntent(2, 1));
    EXPECT_TRUE(txjournal::isJournalError(journal->markRestore(1, Mark::intent), Errc::badTransition));  // not rolling back
    EXPECT_TRUE(txjournal::isJournalError(journal->markFolderRolledBack(0, FolderMark::removed), Errc::badTransition));

    ASSERT_TRUE(journal->setState(TxState::rollingBack));
    // Once rolling back, no new forward move may begin, even for step 3, which was never touched.
    EXPECT_TRUE(txjournal::isJournalError(journal->markMoveIntent(3, 0), Errc::badTransition));
    EXPECT_TRUE(txjournal::isJournalError(journal->markRestore(1, Mark::done), Errc::badTransition));  // skips intent
    ASSERT_TRUE(journal->markRestore(1, Mark::intent));
    ASSERT_TRUE(journal->markRestore(1, Mark::done));
    EXPECT_TRUE(txjournal::isJournalError(journal->markRestore(1, Mark::intent), Errc::badTransition));
    // Rollback ends a folder as removed or left; done belongs to the forward direction and is
    // refused here.
    EXPECT_TRUE(txjournal::isJournalError(journal->markFolderRolledBack(0, FolderMark::done), Errc::badTransition));
    // The child goes first, since a folder can be removed only when it is empty.
    ASSERT_TRUE(journal->markFolderRolledBack(1, FolderMark::removed));
    ASSERT_TRUE(journal->markFolderRolledBack(0, FolderMark::left));
    // A folder that was left in place loses its recorded identity, so the volume is back at 0.
    EXPECT_EQ(journal->plan().dirs[0].volume, 0u);
    // A step needs restoring once either of its moves has reached intent. Step 1 is restored
    // already, step 2 has its new move at intent and blocks the change, and step 3 has no marks
    // and needs nothing.
    EXPECT_TRUE(txjournal::isJournalError(journal->setState(TxState::rolledBack), Errc::badTransition));  // step 2 not restored
    ASSERT_TRUE(journal->markRestore(2, Mark::intent));
    ASSERT_TRUE(journal->markRestore(2, Mark::done));
    ASSERT_TRUE(journal->setState(TxState::rolledBack));

    // What the file holds is what the journal holds.
    const auto info = Journal::open(game.ops, game.dir, kId);
    ASSERT_EQ(info.kind, JournalKind::present) << info.message;
    // Compares the whole saved plan, so a mark that changed in memory but did not reach the file
    // would show up here.
    EXPECT_TRUE(info.plan.samePersistent(journal->plan()));
}

TEST(Journal, StepRecorderChecksTheSwap) {
    Game game;
    auto journal = created(game, game.ops);
    for (const TxState state : {TxState::staging, TxState::applying}) {
        const fileops::Status st = journal->setState(state);
        ASSERT_TRUE(st) << fileops::describe(st);
    }
    fileops::Swap swap = txjournal::swapForStep(game.dir, journal->plan().steps[0]);
    // The hashes are compared without regard to case, so upper-case digits must still match the
    // plan.
    for (auto& c : swap.originalSha256) c = static_cast<char>(std::toupper(c));
    // Paths are compared by their elements, so a doubled separator makes no difference, while the
    // changed letter case in A.dll below does.
    swap.gamePath = game.dir.string() + "//scripts/a.dll";  // the same path elements
    int hookCalls = 0;
    txjournal::StepRecorder recorder(*journal, 1, [&] {
        ++hookCalls;
        return fileops::Status::ok();
    });
    ASSERT_TRUE(recorder.beforeMove(0, swap));
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(journal->plan().steps[0].backupMark, Mark::intent);
    fileops::Swap other = swap;
    other.gamePath = game.dir / "scripts/A.dll";
    EXPECT_TRUE(txjournal::isJournalError(recorder.beforeMove(0, other), Errc::unsafePlan));
    other = swap;
    // Claims there is no original to back up, although step 1 replaces an existing file. The
    // recorder must refuse a swap that disagrees with the plan in this too.
    other.hasOriginal = false;
    EXPECT_TRUE(txjournal::isJournalError(recorder.beforeMove(0, other), Errc::unsafePlan));
    // The plan has three steps, so number 9 must be refused and not used as an index.
    txjournal::StepRecorder outOfRange(*journal, 9);
    EXPECT_TRUE(txjournal::isJournalError(outOfRange.beforeMove(0, swap), Errc::unsafePlan));
    ASSERT_TRUE(recorder.afterMove(0, swap));
    EXPECT_EQ(journal->plan().steps[0].backupMark, Mark::done);

    // A failing hook leaves the mark at intent, and the move is not made.
    txjournal::StepRecorder failing(*journal, 1, [] { return testsupport::simulatedCrash(); });
    fileops::Swap newMove = txjournal::swapForStep(game.dir, journal->plan().steps[0]);
    // The intent is saved before the hook runs, so the hook's failure cannot take it back. An
    // intent therefore means that the move may or may not have happened, and recovery has to look
    // at the files.
    EXPECT_FALSE(failing.beforeMove(1, newMove));
    EXPECT_EQ(journal->plan().steps[0].newMark, Mark::intent);
}

TEST(Journal, SavesAndBrokenJournal) {
    Game game;
    testsupport::FaultyFileOps faulty(game.ops);
    auto journal = created(game, faulty);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->setState(TxState::staging));
    EXPECT_EQ(seqOnDisk(game), 2u);
    // Staging may go straight to rolling back, without passing through applying.
    ASSERT_TRUE(journal->setState(TxState::rollingBack));
    EXPECT_EQ(seqOnDisk(game), 3u);

    // A failure while writing the side file leaves seq and the journal as they were.
    Game second;
    testsupport::FaultyFileOps f2(second.ops);
    auto j2 = created(second, f2);
    // Counts from the calls made so far, so the fault hits the next write and not one made during
    // creation.
    f2.failAt(Slot::writeNewFile, f2.calls(Slot::writeNewFile) + 1, testsupport::simulatedCrash());
    EXPECT_FALSE(j2->setState(TxState::staging));
    EXPECT_EQ(j2->plan().state, TxState::planned);
    EXPECT_EQ(j2->plan().seq, 1u);
    EXPECT_FALSE(j2->broken());
    EXPECT_EQ(seqOnDisk(second), 1u);
    EXPECT_FALSE(fs::exists(txjournal::withNewSuffix(j2->statePath())));
    // The fault hits one call only, so the same object can save again; a failure before the move
    // does no lasting harm.
    ASSERT_TRUE(j2->setState(TxState::staging));

    // A failed move sets broken; every later change refuses without touching a file.
    f2.failAt(Slot::moveFile, f2.calls(Slot::moveFile) + 1, testsupport::simulatedCrash());
    EXPECT_FALSE(j2->setState(TxState::rollingBack));
    EXPECT_TRUE(j2->broken());
    // Memory keeps the last state known to be saved, even though the move of the next one was
    // tried.
    EXPECT_EQ(j2->plan().state, TxState::staging);
    const int calls = f2.totalCalls();
    EXPECT_TRUE(txjournal::isJournalError(j2->setState(TxState::rollingBack), Errc::broken));
    EXPECT_TRUE(txjournal::isJournalError(j2->saveState(j2->plan()), Errc::broken));
    EXPECT_TRUE(txjournal::isJournalError(j2->markMoveIntent(1, 0), Errc::broken));
    std::vector<txjournal::StepCheck> checks;
    EXPECT_TRUE(txjournal::isJournalError(j2->inspectSteps(checks), Errc::broken));
    // The same call count proves that the refusals were decided from the broken flag alone. Even
    // inspectSteps, which only looks, refuses.
    EXPECT_EQ(f2.totalCalls(), calls);
    // A stale side file is removed by the next save of a journal made again.
    std::unique_ptr<Journal> again;
    // Broken belongs to the object and is not stored, so a journal reopened from disk can go on.
    // It starts from staging, the state the failed move left in place.
    ASSERT_TRUE(Journal::reopen(second.ops, second.dir, kId, again));
    EXPECT_TRUE(fs::exists(txjournal::withNewSuffix(again->statePath())));
    ASSERT_TRUE(again->setState(TxState::rollingBack));
    EXPECT_FALSE(fs::exists(txjournal::withNewSuffix(again->statePath())));
}

// A save that fails after writing its side file, with the side file's removal
// failing too, leaves it behind; the journal's next save removes it and goes
// through, though the saves before did not look for one.
TEST(Journal, ASideFileLeftByAFailedSaveIsRemovedByTheNext) {
    // Both flushes come after the side file is written and before it is moved, so a failure in
    // either leaves the state file untouched and the journal usable.
    for (const Slot failing : {Slot::flushFile, Slot::flushFolder}) {
        SCOPED_TRACE(fileops::slotName(failing));
        Game game;
        testsupport::FaultyFileOps faulty(game.ops);
        auto journal = created(game, faulty);
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->setState(TxState::staging));
        faulty.failAt(failing, faulty.calls(failing) + 1, testsupport::simulatedCrash());
        // Cleaning up after the failed flush would normally delete the side file; failing that
        // call as well is what leaves it behind.
        faulty.failAt(Slot::deleteFile, faulty.calls(Slot::deleteFile) + 1, testsupport::simulatedCrash());
        EXPECT_FALSE(journal->setState(TxState::rollingBack));
        EXPECT_FALSE(journal->broken());
        EXPECT_TRUE(fs::exists(txjournal::withNewSuffix(journal->statePath())));
        faulty.clearFaults();
        ASSERT_TRUE(journal->setState(TxState::rollingBack));
        EXPECT_FALSE(fs::exists(txjournal::withNewSuffix(journal->statePath())));
        // Create saved 1 and staging 2. The failed save used up no number, so the retry is 3 and
        // rolled back becomes 4.
        EXPECT_EQ(seqOnDisk(game), 3u);
        ASSERT_TRUE(journal->setState(TxState::rolledBack));
        EXPECT_EQ(seqOnDisk(game), 4u);
    }
}

TEST(Journal, AWholeTransactionCommits) {
    Game game;
    std::uint64_t lastSeq = 0;
    ASSERT_TRUE(runSample(game.ops, game.dir, [&](const Journal& j) {
        // Strictly greater, so each report must stand for a new save and none may be reported
        // twice.
        EXPECT_GT(j.plan().seq, lastSeq);
        lastSeq = j.plan().seq;
    }));
    EXPECT_EQ(game.read("scripts/a.dll"), "new-a");
    EXPECT_EQ(game.read("newdir/b.txt"), "new-b");
    EXPECT_FALSE(game.exists("c.ini"));
    const auto info = Journal::open(game.ops, game.dir, kId);
    ASSERT_EQ(info.kind, JournalKind::present);
    EXPECT_EQ(info.plan.state, TxState::committed);
    EXPECT_EQ(info.plan.seq, lastSeq);
    txregistry::FolderStatus status;
    ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
    EXPECT_TRUE(status.changesAllowed);
    ASSERT_EQ(status.transactions.size(), 1u);
    EXPECT_EQ(status.transactions[0].verdict, txregistry::Verdict::finished);
}

// The sample transaction in the game folder args[0], the process ended
// before the file layer's call args[1].
const testsupport::ChildBody kSampleEndedAt("journal-sample-ended", [](const testsupport::ChildArgs& args) {
    fileops::WindowsFileOps real;
    testsupport::CrashingFileOps crashing(real, std::stoi(args.at(1)));
    return runSample(crashing, fs::path(args.at(0))) ? 0 : 1;
});

// The process ends before each file-layer call of a whole transaction in
// turn. Whatever it left must reopen to a state the journal allows: never a
// damaged journal or register, never a blocked folder, and, once applying,
// marks that the files on disk bear out. Ends with no change to the disk
// between them leave the same files: one of each is enough (the staged
// copies, written beside the file layer after a journal change, count as a
// change).
TEST(JournalCrash, EndingTheProcessAtAnyCallLeavesAnAllowedState) {
    int total = 0;
    std::set<int> ends;
    {
        Game dry;
        testsupport::FaultyFileOps counting(dry.ops);
        // Adds the call after each reported change. If a change is reported after 12 calls, 13 is
        // added, so the process is ended with that change saved and nothing later begun.
        ASSERT_TRUE(runSample(counting, dry.dir, [&](const Journal&) { ends.insert(counting.totalCalls() + 1); }));
        total = counting.totalCalls();
        for (const int n : testsupport::distinctEnds(counting.log())) ends.insert(n);
    }
    // Guards against a dry run that counted too little, which would make the sweep pass without
    // testing much.
    ASSERT_GT(total, 50);
    // One past the last call stands for the run that is not ended, so the committed state is
    // covered as well.
    ends.insert(total + 1);
    std::set<std::string> statesSeen;
    for (const int n : ends) {
        SCOPED_TRACE("crash before call " + std::to_string(n) + " of " + std::to_string(total));
        Game game;
        // The last one runs to the end without being ended.
        const auto end =
            testsupport::runChild(kSampleEndedAt, {game.dir.string(), std::to_string(n <= total ? n : 0)});
        // Every other run must really have crashed. A child that simply failed or finished would
        // leave a folder that proves nothing about crashes.
        ASSERT_TRUE(n <= total ? end.crashed() : end.exited && end.exitCode == 0)
            << "exited " << end.exited << " with " << end.exitCode << ", timed out " << end.timedOut;

        const auto info = Journal::open(game.ops, game.dir, kId);
        // An absent journal is accepted, because an early end comes before creation has put its
        // files in place.
        ASSERT_NE(info.kind, JournalKind::damaged) << info.message;
        txregistry::FolderStatus status;
        ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
        ASSERT_NE(status.reg.condition, txregistry::kUnusable) << status.reg.detail;
        ASSERT_TRUE(status.changesAllowed) << txregistry::describeFolderStatus(status);
        statesSeen.insert(info.kind == JournalKind::present ? txjournal::stateName(info.plan.state)
                                                            : std::string("kind ") + std::to_string(static_cast<int>(info.kind)));
        // With no journal or a final state there is nothing to recover, so reopening is tried only
        // for the unfinished ones.
        if (info.kind != JournalKind::present || txjournal::isFinalState(info.plan.state)) continue;
        std::unique_ptr<Journal> journal;
        ASSERT_TRUE(Journal::reopen(game.ops, game.dir, kId, journal));
        if (info.plan.state == TxState::applying || info.plan.state == TxState::verifying) {
            std::vector<txjournal::StepCheck> checks;
            ASSERT_TRUE(journal->inspectSteps(checks));
        }
    }
    // Makes sure the chosen ends reached each state on the way to commit; otherwise a gap in the
    // sweep would go unnoticed.
    for (const char* state : {"planned", "staging", "applying", "verifying", "committed"})
        EXPECT_TRUE(statesSeen.count(state)) << state;
}

// A power loss keeps only what was flushed. Every call of a whole transaction
// in turn is the last to reach the disk. No journal change may report success
// before it is on disk, and what survives reopens at least as far as the last
// change that reported success.
TEST(JournalCrash, OnlyFlushedSavesSurviveAPowerLoss) {
    int total = 0;
    {
        Game dry;
        testsupport::FaultyFileOps counting(dry.ops);
        ASSERT_TRUE(runSample(counting, dry.dir));
        total = counting.totalCalls();
    }
    // Call n and all later ones fail, so calls 1 to n - 1 succeed. At total + 1 nothing fails and
    // the run is complete.
    for (int n = 1; n <= total + 1; n += 1) {
        SCOPED_TRACE("power lost at call " + std::to_string(n));
        Game game;
        testsupport::FaultyFileOps faulty(game.ops);
        faulty.failAllFrom(n);
        // The durable layer sits on top of the failing one, so a flush that fails below does not
        // count as flushed.
        testsupport::DurableFileOps durable(faulty, game.dir);
        std::uint64_t reported = 0;
        // The result is ignored on purpose: for n up to total a failure is expected, and what
        // counts is what was reported before it.
        runSample(durable, game.dir, [&](const Journal& j) {
            // At each report nothing may be waiting to be flushed, neither folder entries nor file
            // data, or the success would have been announced too early.
            EXPECT_EQ(durable.pendingEntries(), 0u);
            EXPECT_EQ(durable.pendingData(), 0u);
            reported = j.plan().seq;
        });
        durable.crash();

        // Reads through game.ops, since the faulty layer would still fail each call.
        const auto info = Journal::open(game.ops, game.dir, kId);
        ASSERT_NE(info.kind, JournalKind::damaged) << info.message;
        const std::uint64_t onDisk = info.kind == JournalKind::present ? info.plan.seq : 0;
        // More than reported is allowed: a change can reach the disk while a later call of the
        // same save fails. With 4 reported, 4 or 5 may be found but not 3. If nothing was
        // reported, an absent journal counts as 0 and passes.
        EXPECT_GE(onDisk, reported);
        txregistry::FolderStatus status;
        ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
        ASSERT_TRUE(status.changesAllowed) << txregistry::describeFolderStatus(status);
        if (info.kind == JournalKind::present &&
            (info.plan.state == TxState::applying || info.plan.state == TxState::verifying)) {
            std::unique_ptr<Journal> journal;
            ASSERT_TRUE(Journal::reopen(game.ops, game.dir, kId, journal));
            std::vector<txjournal::StepCheck> checks;
            ASSERT_TRUE(journal->inspectSteps(checks));
        }
    }
}

