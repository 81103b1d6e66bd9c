/*
 * Checks what pruning the safety snapshots of repairs removes, keeps and reports. The first test
 * disables a plugin, which leaves one snapshot, and offers it to three prune runs in a row: a
 * limit of 30 days keeps it, -1 removes it at any age, and a repeat finds nothing. The second
 * covers a missing game folder and a lock held elsewhere.
 */
#include "repair/safety_pruning.h"

#include <gtest/gtest.h>

#include "foundation/helpers.h"
#include "repair/guarded_fixture.h"
#include "repair/plugin_change.h"
#include "support/crash.h"
#include "txn/txengine.h"

namespace {

namespace fs = std::filesystem;
using guardedtest::GuardedScene;

// This line follows the "Removed" line only when something was kept, so the runs with -1 expect no
// trace of it.
const std::string kKept =
    "Kept: 1. They are still needed for a change that has not finished, belong to another game folder, or could not "
    "be identified with certainty.";

TEST(SafetyPruning, RemoveNowAndKeptLines) {
    GuardedScene s;
    s.write("plugins/Foo.dll", "foo");
    ASSERT_EQ(repair::setPluginEnabled(s.game, s.snaps, s.work, "plugins/Foo.dll", false, s.options()).outcome, 0);
    ASSERT_EQ(s.safetySnapshots(), 1u);
    const repair::SnapshotStorage storage = repair::repairSnapshotStorage(s.snaps);
    EXPECT_TRUE(storage.ok);
    EXPECT_EQ(storage.count, 1u);
    EXPECT_GT(storage.bytes, 0u);

    // Young snapshots stay with 30 days, and are counted as kept.
    repair::PruneRun run = repair::pruneSnapshots(s.game, s.snaps, 30, s.options());
    EXPECT_EQ(run.openKind, 0);
    EXPECT_TRUE(run.result.ok);
    EXPECT_EQ(repair::describePrune(run), "Removed: 0 (0 B).\n" + kKept);

    // "Remove now..." removes it however young.
    run = repair::pruneSnapshots(s.game, s.snaps, -1, s.options());
    EXPECT_EQ(run.result.removed, 1u);
    EXPECT_EQ(repair::describePrune(run), "Removed: 1 (" + formatSize(run.result.bytesFreed) + ").");
    EXPECT_EQ(s.safetySnapshots(), 0u);

    run = repair::pruneSnapshots(s.game, s.snaps, -1, s.options());
    EXPECT_EQ(repair::describePrune(run), "Removed: 0 (0 B).");
}

TEST(SafetyPruning, Refusals) {
    GuardedScene s;
    repair::PruneRun run = repair::pruneSnapshots(s.dir / "missing", s.snaps, -1, s.options());
    EXPECT_EQ(run.message, "The game folder could not be read.");
    EXPECT_EQ(repair::describePrune(run), run.message);
    // The refused run must not create the folder it was asked about.
    EXPECT_FALSE(fs::exists(s.dir / "missing"));

    // Named, so that the holder lives until the end of the test and the prune below meets its
    // lock.
    const auto holder = guardedtest::lockHeldElsewhere(s.game);
    ASSERT_TRUE(holder->took());
    run = repair::pruneSnapshots(s.game, s.snaps, -1, s.options());
    EXPECT_EQ(run.openKind, 3);
    // With start position 0, rfind can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(run.message.rfind("Old safety snapshots for repairs were not removed, because the state of earlier "
                                "changes could not be confirmed.\nAnother Vintrel window",
                                0),
              0u)
        << run.message;
}

}  // namespace
