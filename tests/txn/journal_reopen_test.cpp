/*
 * Checks how an interrupted transaction is picked up again: the marks in the journal are compared
 * with where the files really are. A move is recorded as intent before it is made and as done
 * afterwards, so an intent may be found with the files on either side of the move. The tests bring
 * a journal to applying, move files without telling it, and then inspect the steps or reopen the
 * journal. Reopening also needs a matching entry in the transaction register.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/swap.h"
#include "support/faulty_fileops.h"
#include "txn/journal_checks.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using txjournal::Errc;
using txjournal::Journal;
using txjournal::Mark;
using txjournal::StepVerdict;
using txjournal::TxState;
using txtest::Game;

namespace {

const std::string kId = "20260101_120000_abcd";

// A journal in applying with its staged copies and backup folders in place.
std::unique_ptr<Journal> applying(Game& game) {
    const txengine::Plan plan = txtest::samplePlan(kId);
    std::unique_ptr<Journal> journal;
    // EXPECT is used here because ASSERT returns without a value, which a function returning a
    // pointer does not allow.
    EXPECT_TRUE(Journal::create(game.ops, game.dir, plan, journal));
    txtest::stageSample(game, plan);
    // The tests move files with fs::rename, which does not create parent folders, so the backup
    // folders must exist beforehand.
    fs::create_directories(game.dir / ".vintrel/backup" / kId / "scripts");
    EXPECT_TRUE(journal->setState(TxState::staging));
    EXPECT_TRUE(journal->setState(TxState::applying));
    return journal;
}

// Makes move `which` of step 1 (the replace step) on disk, without the journal.
void moveOnDisk(Game& game, const Journal& journal, int which) {
    // Steps are numbered from 1 in calls to the journal but from 0 in the plan's vector, so step 1
    // is steps[0].
    const fileops::Swap swap = txjournal::swapForStep(game.dir, journal.plan().steps[0]);
    // Move 0 has to come before move 1: rename replaces an existing target, so the other order
    // would overwrite the old file before it was backed up.
    if (which == 0) fs::rename(swap.gamePath, swap.backupPath);
    else fs::rename(swap.newPath, swap.gamePath);
}

}  // namespace

// Follows one step through its stages on disk while its backup mark stays at intent, and shows
// which stages that mark allows.
TEST(JournalReopen, InspectStepOfAReplace) {
    Game game;
    auto journal = applying(game);
    txjournal::StepCheck check;
    ASSERT_TRUE(journal->inspectStep(1, check));
    EXPECT_EQ(check.verdict, StepVerdict::fits);
    EXPECT_EQ(check.inspection.stage, fileops::kStageBefore);
    // The sample plan has three steps, so 4 and 0 lie just outside the valid range of 1 to 3.
    EXPECT_TRUE(txjournal::isJournalError(journal->inspectStep(4, check), Errc::badTransition));
    EXPECT_TRUE(txjournal::isJournalError(journal->inspectStep(0, check), Errc::badTransition));

    // Backup mark intent: stage 0 fits, stage 1 shows the move happened.
    ASSERT_TRUE(journal->markMoveIntent(1, 0));
    ASSERT_TRUE(journal->inspectStep(1, check));
    EXPECT_EQ(check.verdict, StepVerdict::fits);
    moveOnDisk(game, *journal, 0);
    ASSERT_TRUE(journal->inspectStep(1, check));
    EXPECT_EQ(check.verdict, StepVerdict::moveHappened);
    // Tells the caller which of the step's moves was found done; 0 is the backup move, as in
    // markMoveIntent.
    EXPECT_EQ(check.which, 0);
    EXPECT_EQ(check.step, 1);
    // Stage 2 is not allowed while the backup mark is only intent.
    moveOnDisk(game, *journal, 1);
    // Both moves are now made on disk, but the second may only begin once the first is marked
    // done, so no crash in the proper order leads here.
    ASSERT_TRUE(journal->inspectStep(1, check));
    EXPECT_EQ(check.verdict, StepVerdict::contradicts);
}

// Interrupts two steps after their backup moves but before the done marks, then lets a reopened
// journal catch up with the disk.
TEST(JournalReopen, InspectStepsBringsMarksUpToTheDisk) {
    Game game;
    auto journal = applying(game);
    ASSERT_TRUE(journal->markMoveIntent(1, 0));
    moveOnDisk(game, *journal, 0);
    ASSERT_TRUE(journal->markMoveIntent(3, 0));
    // Step 3 removes c.ini, so its only move is into the backup folder. It is done by hand because
    // moveOnDisk handles step 1 alone.
    fs::rename(game.dir / "c.ini", game.dir / ".vintrel/backup" / kId / "c.ini");
    const std::uint64_t seq = journal->plan().seq;

    std::unique_ptr<Journal> again;
    txjournal::JournalInfo info;
    ASSERT_TRUE(Journal::reopen(game.ops, game.dir, kId, again, &info));
    // Reopening by itself saves nothing; the seq rises only with inspectSteps below.
    EXPECT_EQ(info.plan.seq, seq);
    std::vector<txjournal::StepCheck> checks;
    ASSERT_TRUE(again->inspectSteps(checks));
    ASSERT_EQ(checks.size(), 3u);
    // The verdicts describe what was found before the marks were corrected, so a caller can still
    // see which steps had moved.
    EXPECT_EQ(checks[0].verdict, StepVerdict::moveHappened);
    EXPECT_EQ(checks[1].verdict, StepVerdict::fits);
    EXPECT_EQ(checks[2].verdict, StepVerdict::moveHappened);
    EXPECT_EQ(again->plan().seq, seq + 1);  // one save for both marks
    EXPECT_EQ(again->plan().steps[0].backupMark, Mark::done);
    EXPECT_EQ(again->plan().steps[2].backupMark, Mark::done);
    // Reads the files again, which shows that the new marks were saved and not just changed in
    // memory.
    EXPECT_EQ(Journal::open(game.ops, game.dir, kId).plan.seq, seq + 1);

    // In any other state the marks stay as they are.
    Game other;
    auto j2 = applying(other);
    ASSERT_TRUE(j2->markMoveIntent(1, 0));
    moveOnDisk(other, *j2, 0);
    ASSERT_TRUE(j2->setState(TxState::rollingBack));
    // Taken after the change of state, so that only inspectSteps could still raise it.
    const std::uint64_t seq2 = j2->plan().seq;
    ASSERT_TRUE(j2->inspectSteps(checks));
    EXPECT_EQ(checks[0].verdict, StepVerdict::moveHappened);
    EXPECT_EQ(j2->plan().seq, seq2);
    EXPECT_EQ(j2->plan().steps[0].backupMark, Mark::intent);
}

TEST(JournalReopen, ContradictionBlocksAndKeepsTheChecks) {
    Game game;
    auto journal = applying(game);
    // No mark is set for step 3, so c.ini is expected to hold its original content, and no stage
    // of the step explains this text.
    game.write("c.ini", "changed behind our back");
    std::vector<txjournal::StepCheck> checks;
    EXPECT_TRUE(txjournal::isJournalError(journal->inspectSteps(checks), Errc::diskMismatch));
    // The list is filled for all three steps even though the call fails, so the caller can report
    // which one disagrees.
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[2].verdict, StepVerdict::contradicts);
}

// The cases build on one another in a single game folder, so their order matters. After each
// refusal where it is checked, journal is empty, even when an earlier call had filled it.
TEST(JournalReopen, ReopenRefusals) {
    Game game;
    std::unique_ptr<Journal> journal;
    // No journal at all.
    auto status = Journal::reopen(game.ops, game.dir, kId, journal);
    EXPECT_TRUE(txjournal::isJournalError(status, Errc::missing));
    EXPECT_EQ(status.path, txjournal::statePath(game.dir, kId));
    EXPECT_FALSE(journal);

    auto live = applying(game);
    // This succeeds while live still exists, so an open journal does not keep others from opening
    // it.
    ASSERT_TRUE(Journal::reopen(game.ops, game.dir, kId, journal));
    EXPECT_TRUE(journal->plan().samePersistent(live->plan()));
    EXPECT_EQ(journal->planChecksum(), live->planChecksum());

    // The register holds another plan for it.
    {
        // The block ends the life of this register object before reopen looks at the register
        // itself.
        std::unique_ptr<txregistry::OpenRegister> reg;
        ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
        auto entries = reg->entries();
        // Only the plan checksum is replaced and the entry stays, which separates otherPlan from
        // the notRegistered case below.
        entries[0].plan = txtest::shaOf("another plan");
        ASSERT_TRUE(reg->saveRegister(entries));
    }
    status = Journal::reopen(game.ops, game.dir, kId, journal);
    EXPECT_TRUE(txregistry::isRegisterError(status, txregistry::Errc::otherPlan));
    EXPECT_EQ(status.op, 20);
    EXPECT_EQ(status.path, txregistry::registerPath(game.dir));
    EXPECT_FALSE(journal);

    // Not in the register at all.
    {
        std::unique_ptr<txregistry::OpenRegister> reg;
        ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
        ASSERT_TRUE(reg->saveRegister({}));
    }
    EXPECT_TRUE(txregistry::isRegisterError(Journal::reopen(game.ops, game.dir, kId, journal),
                                            txregistry::Errc::notRegistered));

    // A damaged journal; an unreadable one gives the file operation's failure.
    game.write(".vintrel/journal/" + kId + ".state.json", "{");
    // The register is still empty from the case above, so getting damaged and not notRegistered
    // shows that the journal files are judged first.
    EXPECT_TRUE(txjournal::isJournalError(Journal::reopen(game.ops, game.dir, kId, journal), Errc::damaged));
    testsupport::FaultyFileOps faulty(game.ops);
    faulty.failAt(fileops::Slot::readFile, 1, fileops::Status::fromWin32(fileops::Op::readFile, 5));
    EXPECT_EQ(testsupport::winErrorOf(Journal::reopen(faulty, game.dir, kId, journal)), 5);
    EXPECT_FALSE(journal);

    // An unusable register.
    game.write(".vintrel/transactions.json", "");
    // Restores a good state file from the live journal, so the emptied register is the only thing
    // left to refuse.
    txengine::Plan plan = live->plan();
    game.write(".vintrel/journal/" + kId + ".state.json", txjournal::writeState(plan, live->planChecksum()));
    EXPECT_TRUE(txregistry::isRegisterError(Journal::reopen(game.ops, game.dir, kId, journal),
                                            txregistry::Errc::unusable));
}

// The recorder saves the intent and then runs the hook. When the hook fails, swapIn gives up
// before the first move, which leaves the same picture as a crash between saving and moving.
TEST(JournalReopen, AHookThatFailsLeavesTheFilesWhereTheyWere) {
    Game game;
    auto journal = applying(game);
    txjournal::StepRecorder recorder(*journal, 1, [] { return testsupport::simulatedCrash(); });
    const fileops::Swap swap = txjournal::swapForStep(game.dir, journal->plan().steps[0]);
    EXPECT_FALSE(fileops::swapIn(game.ops, swap, &recorder));
    EXPECT_EQ(journal->plan().steps[0].backupMark, Mark::intent);
    txjournal::StepCheck check;
    ASSERT_TRUE(journal->inspectStep(1, check));
    // An intent with the files still in their first stage is a normal state, so the step can be
    // taken up again without repair.
    EXPECT_EQ(check.verdict, StepVerdict::fits);
    EXPECT_EQ(check.inspection.stage, fileops::kStageBefore);
}
