/*
 * Tests how a snapshot is put back over a game folder that has changed since, and what is left
 * behind when that goes wrong. Most tests start from RestoreCase, which fills a game folder and
 * takes the snapshot "base"; the test then changes the folder, restores, and compares the report,
 * the files on the disk and the pending-restore notice. That notice outlives a failed, cancelled
 * or killed restore and is gone after a complete one. Failures come from a file layer handed to
 * the manager, kills from child processes running the same restore on the same folders. The
 * snapshot has to be taken before the changes, or there is nothing to put back.
 */
#include "snapshots/snapshot_manager.h"

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"
#include "foundation/lockfile.h"
#include "snapshots/manifest.h"
#include "snapshots/profiles.h"
#include "store_fixture.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/special_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

using namespace storetest;

namespace {

// Restores the snapshot "base" to the game folder args[0] (snapshots in
// args[1]) and ends the process before call args[2] of the file layer;
// args[3] "all" counts every call, "moves" only file moves, with the state
// before saved first.
const testsupport::ChildBody kEndedRestore("snapshot-restore-ended", [](const testsupport::ChildArgs& args) {
    fileops::WindowsFileOps real;
    const bool moves = args.at(3) == "moves";
    // An empty set makes each call count towards args[2]; with moveFile in it, only moves do.
    std::set<fileops::Slot> slots;
    if (moves) slots.insert(fileops::Slot::moveFile);
    testsupport::CrashingFileOps crashing(real, std::stoi(args.at(2)), slots);
    std::atomic<bool> no{false};
    RestoreOptions options;
    // Tied to "moves", so such a restore first saves the state before and its notice can name a
    // way back.
    options.saveCurrentFirst = moves;
    SnapshotManager(fs::path(args.at(0)), fs::path(args.at(1)), &crashing).restore("base", options, {}, no);
    // Reached only if the restore makes fewer calls than args[2]; the parent notices, because it
    // asserts that the child crashed.
    return 0;
});

// Takes the lock of the game folder args[0] as another window would and holds it.
const testsupport::ChildBody kHoldGameLock("snapshot-hold-game-lock", [](const testsupport::ChildArgs& args) -> int {
    std::unique_ptr<gamelock::Lock> lock;
    // Reports whether the lock was really taken. The lock object lives in this scope, so it is
    // still held during the call.
    testsupport::holderReady(gamelock::acquire(fs::path(args.at(0)), lock).kind == gamelock::kAcquired);
});

// Every file of a folder (relative path -> content), the snapshot store's own folders left aside.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        // Only the start of the relative path is tested: .vintrel/transactions.json is skipped,
        // while mods/a.asi.vintrel_tmp stays in the map, so a leftover side file shows up in
        // comparisons.
        if (rel.rfind(".vintrel", 0) == 0) continue;  // the lock file of the restore
        if (it->is_regular_file()) out[rel] = testsupport::readAll(it->path());
    }
    return out;
}

// A game folder, its snapshot "base" and then some changes.
struct RestoreCase : Store {
    // What the snapshot holds, as relative path to content: five files. The log is taken out
    // because snapshots do not save it and a restore leaves it alone.
    std::map<std::string, std::string> original;
    RestoreCase() {
        write("GTA5.exe", "game binary");
        write("mods/a.asi", "plugin a");
        write("mods/b.asi", "plugin b");
        write("x64/deep/c.rpf", std::string(50, 'c'));
        write("readme.txt", "read me");
        write("game.log", "a log");
        original = contents(game);
        original.erase("game.log");
        // A constructor cannot use the ASSERT macros, since they return from the function, so a
        // failed snapshot is only recorded here and the test runs on.
        EXPECT_TRUE(take("base").problems.empty());
    }
    // Makes one difference of each kind against "base": two changed files, one removed, one added,
    // and a log that must not matter. A restore therefore has three files to write, a.asi, b.asi
    // and c.rpf, while GTA5.exe and readme.txt are identical.
    void change() {
        write("mods/a.asi", "plugin a, version 2");
        write("mods/b.asi", "plugin B");  // same size, new time
        // A fixed time differs from the recorded one even when the rewrite follows the snapshot
        // within the same clock tick.
        Store::setTime(game / "mods/b.asi", 1800000000);
        fs::remove_all(game / "x64");
        write("added/new.asi", "new");
        write("game.log", "another log");
    }
    // The game folder in the form of original, without the log, so the two maps can be compared
    // directly.
    std::map<std::string, std::string> gameNow() const {
        auto now = contents(game);
        now.erase("game.log");
        return now;
    }
};

TEST(SnapshotRestoreTest, RestoresChangedAndRemovedFilesAndMovesAddedOnes) {
    RestoreCase s;
    s.change();
    RestoreOptions options;
    options.moveAddedFiles = true;
    const RestoreReport r = s.manager().restore("base", options, {}, s.noCancel);
    // The message is built only when the expectation fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(r.failures.empty()) << r.failures.front();
    // The five saved files split into 3 restored and 2 identical; the one moved away is
    // added/new.asi, which the snapshot does not know.
    EXPECT_EQ(r.restored, 3u);
    EXPECT_EQ(r.identical, 2u);
    EXPECT_EQ(r.movedAway, 1u);
    EXPECT_EQ(r.notRestored, 0u);
    EXPECT_EQ(s.gameNow(), s.original);
    EXPECT_EQ(s.read("game.log"), "another log");
    // The folder goes too, not just the file in it, since the snapshot has no such folder.
    EXPECT_FALSE(fs::exists(s.game / "added"));
    EXPECT_EQ(r.movedFolder.parent_path(), s.snaps / "_moved_by_restore");
    // Added files are kept, not deleted, and keep their relative path below the folder of this
    // restore.
    EXPECT_EQ(testsupport::readAll(r.movedFolder / "added/new.asi"), "new");
    EXPECT_FALSE(s.manager().readPendingRestore().exists);
    // A second comparison finds nothing left to do.
    const SnapshotDiff d = s.manager().compareWithGame("base", {}, s.noCancel);
    // The log differs from the time of the snapshot and still appears in none of the three lists.
    EXPECT_TRUE(d.changed.empty() && d.removed.empty() && d.added.empty());
}

TEST(SnapshotRestoreTest, NothingDiffersChangesNothingAndClearsAnOldNotice) {
    RestoreCase s;
    SnapshotManager store = s.manager();
    PendingRestore old;
    old.snapshot = "base";
    old.state = "running";
    // Leaves the notice of a restore that seems to have been interrupted; finding nothing to do
    // has to clear it as well.
    ASSERT_TRUE(writeRestoreNotice(store, old));
    RestoreOptions options;
    options.saveCurrentFirst = true;
    // An added file alone is no reason to write, so it must not trigger the safety snapshot asked
    // for above. It also stays, because moving added files is not switched on.
    s.write("only-added.txt", "x");
    const RestoreReport r = store.restore("base", options, {}, s.noCancel);
    EXPECT_EQ(r.restored, 0u);
    EXPECT_EQ(r.identical, 5u);
    EXPECT_TRUE(r.safetySnapshot.empty());
    // No second snapshot in the store confirms what the empty name in the report says.
    EXPECT_EQ(store.list(), std::vector<std::string>{"base"});
    EXPECT_FALSE(store.readPendingRestore().exists);
    EXPECT_TRUE(fs::exists(s.game / "only-added.txt"));
}

TEST(SnapshotRestoreTest, ChangedSavedCopyIsFoundByCheckAndStopsThatFile) {
    RestoreCase s;
    s.change();
    // One byte of a saved copy changed, size and time kept.
    const fs::path copy = s.snaps / "base/mods/a.asi";
    platform::FileStatus before;
    ASSERT_EQ(platform::statPath(copy, before), 0);
    // "plugin A" has the same 8 bytes in length as "plugin a", and the next line puts the old time
    // back, so only reading the content can tell them apart.
    s.dir.write("snaps/base/mods/a.asi", "plugin A");
    Store::setTime(copy, 0, before.modifiedNs);
    SnapshotManager store = s.manager();
    const SnapshotCheck c = store.check("base", {}, s.noCancel);
    EXPECT_EQ(c.changed, std::vector<std::string>{"mods/a.asi"});
    // Five saved files less the altered one.
    EXPECT_EQ(c.matching, 4u);

    const RestoreReport r = store.restore("base", {}, {}, s.noCancel);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0], "The saved copy in the snapshot has changed since the snapshot was taken: mods/a.asi");
    // One bad copy stops only its own file: of the three that differ, b.asi and c.rpf are still
    // put back.
    EXPECT_EQ(r.restored, 2u);
    EXPECT_EQ(r.notRestored, 1u);
    // The game keeps its newer file; a copy that does not match the manifest must not replace it,
    // not even for a moment.
    EXPECT_EQ(s.read("mods/a.asi"), "plugin a, version 2");
    EXPECT_FALSE(fs::exists(s.game / "mods/a.asi.vintrel_tmp"));
    const PendingRestore notice = store.readPendingRestore();
    EXPECT_TRUE(notice.exists);
    EXPECT_EQ(notice.state, "failed");
    EXPECT_EQ(notice.failures, 1u);
    EXPECT_EQ(notice.snapshot, "base");
    std::string error;
    fs::path saved;
    std::uint64_t size = 0;
    // The single-file road makes the same check. The path is given in capitals and still found,
    // and the message uses the spelling of the manifest.
    EXPECT_FALSE(store.restoreFiles("base", "MODS/A.ASI", saved, size, error));
    EXPECT_EQ(error, "The saved copy in the snapshot has changed since the snapshot was taken: mods/a.asi");
}

// A folder of the game replaced by a link to somewhere else is never written through.
TEST(SnapshotRestoreTest, NeverWritesThroughALinkInTheGameFolder) {
    RestoreCase s;
    s.dir.write("outside/a.asi", "outside file");
    // The real folder has to go first, so that the link can take its name.
    fs::remove_all(s.game / "mods");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "outside", s.game / "mods"));
    const RestoreReport r = s.manager().restore("base", {}, {}, s.noCancel);
    EXPECT_EQ(testsupport::readAll(s.dir / "outside/a.asi"), "outside file");
    // The outside folder never had a b.asi, so one appearing there would prove a write through the
    // link.
    EXPECT_FALSE(fs::exists(s.dir / "outside/b.asi"));
    // Neither saved file is where it belongs: both are failures that name the link, and the notice stays.
    EXPECT_TRUE(r.excluded.empty());
    // The three files outside mods are unchanged and the two inside are blocked, so there is
    // nothing to count as restored.
    EXPECT_EQ(r.restored, 0u);
    EXPECT_EQ(r.failures,
              (std::vector<std::string>{
                  "mods/a.asi: a link stands where a folder on the way belongs, so the file was not put back: mods",
                  "mods/b.asi: a link stands where a folder on the way belongs, so the file was not put back: mods"}));
    EXPECT_EQ(s.manager().readPendingRestore().state, "failed");
}

// A game file replaced by a link to a file elsewhere: the link is replaced, its target never written.
TEST(SnapshotRestoreTest, ReplacesALinkInPlaceOfAFile) {
    RestoreCase s;
    s.dir.write("outside/target.txt", "someone else's file");
    // The rest of the folder still matches the snapshot, so this one file is the whole work of the
    // restore.
    fs::remove(s.game / "readme.txt");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "outside/target.txt", s.game / "readme.txt"));
    const RestoreReport r = s.manager().restore("base", {}, {}, s.noCancel);
    EXPECT_TRUE(r.failures.empty());
    EXPECT_EQ(r.restored, 1u);
    EXPECT_EQ(testsupport::readAll(s.dir / "outside/target.txt"), "someone else's file");
    // The content alone would not prove it: reading through a link whose target had been
    // overwritten would give the same text.
    EXPECT_FALSE(fs::is_symlink(s.game / "readme.txt"));
    EXPECT_EQ(s.read("readme.txt"), "read me");
}

TEST(SnapshotRestoreTest, SafetySnapshotFirst) {
    RestoreCase s;
    s.change();
    RestoreOptions options;
    options.saveCurrentFirst = true;
    const RestoreReport r = s.manager().restore("base", options, {}, s.noCancel);
    // rfind with position 0 looks only at the start of the name; the rest varies from run to run.
    ASSERT_EQ(r.safetySnapshot.rfind("before_restore_", 0), 0u);
    EXPECT_EQ(r.safetySnapshotPath, s.snaps / r.safetySnapshot);
    SnapshotManager store = s.manager();
    // Kind 1 sets it apart from a snapshot taken by hand, which has kind 0.
    EXPECT_EQ(store.readKind(r.safetySnapshot), 1);
    EXPECT_TRUE(store.isComplete(r.safetySnapshot));
    // The safety copy holds the changed text, which shows that it was taken before the first file
    // was put back.
    EXPECT_EQ(testsupport::readAll(r.safetySnapshotPath / "mods/a.asi"), "plugin a, version 2");
    EXPECT_NE(testsupport::readAll(r.safetySnapshotPath / "snapshot.info").find("reason=restore"), std::string::npos);
    EXPECT_EQ(s.gameNow().at("mods/a.asi"), "plugin a");
}

// Goes through the reasons to refuse one after another, each time removing the cause before the
// next is set up. The order matters, because a cause left in place could hide the one that is
// tested after it.
TEST(SnapshotRestoreTest, Refusals) {
    RestoreCase s;
    s.change();
    SnapshotManager store = s.manager();
    EXPECT_EQ(refusal([&] { store.restore("nothing", {}, {}, s.noCancel); }), "Snapshot does not exist: nothing");
    // The marker file alone makes the snapshot count as incomplete, although its files and
    // manifest are all there.
    s.dir.write("snaps/base/snapshot.incomplete", "x\n");
    EXPECT_EQ(refusal([&] { store.restore("base", {}, {}, s.noCancel); }),
              "The snapshot is incomplete and cannot be used to restore the game folder: base");
    fs::remove(s.snaps / "base/snapshot.incomplete");
    // Another installation: refused unless asked, then bound to this one.
    const std::string info = testsupport::readAll(s.snaps / "base/snapshot.info");
    // Replaces the whole record with one that names a different installation; the saved files stay
    // as they are.
    s.dir.write("snaps/base/snapshot.info", "kind=manual\ninstallation=1-2\n");
    EXPECT_EQ(refusal([&] { store.restore("base", {}, {}, s.noCancel); }),
              "The snapshot was taken of another game installation (or of this game folder before it was moved, "
              "copied or reinstalled), so nothing was restored.");
    // A refusal comes before any write, so the changed file is still the changed one.
    EXPECT_EQ(s.read("mods/a.asi"), "plugin a, version 2");
    // An unfinished transaction in the game folder.
    s.write(".vintrel/transactions.json", "{}");
    RestoreOptions other;
    // The record still names the other installation, so without this option the restore would stop
    // there and never get to the unfinished change.
    other.restoreOtherInstallation = true;
    EXPECT_EQ(refusal([&] { store.restore("base", other, {}, s.noCancel); }),
              "A change made by this program in the game folder has not been finished or undone, so nothing was "
              "restored. Open Check to deal with it first.");
    fs::remove(s.game / ".vintrel/transactions.json");
    const RestoreReport r = store.restore("base", other, {}, s.noCancel);
    EXPECT_TRUE(r.failures.empty());
    // The successful restore has bound the snapshot to this folder, which is why the calls below
    // need no option any more.
    EXPECT_EQ(store.isOtherInstallation("base"), 0);
    // Busy: another thread holds the folder's mutex.
    s.change();
    // held tells this thread that the lock is taken, release tells the holder to let go. Without
    // the wait for held, the restore could run before the lock exists and succeed.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        auto lock = testsupport::holdFolderLock(s.game);
        held = lock != nullptr;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string busy = refusal([&] { store.restore("base", {}, {}, s.noCancel); });
    release = true;
    // The holder has to be gone before the next case, or the folder's mutex would still be busy
    // there and give this message instead of the one about the lock file.
    holder.join();
    EXPECT_EQ(busy, "Another snapshot, restore or installation is running for this game folder. Try again when it has finished.");
    // Another window holds the game folder's lock file.
    testsupport::HolderChild child(kHoldGameLock, {s.game.string()});
    ASSERT_TRUE(child.took());
    const std::string lockText = refusal([&] { store.restore("base", {}, {}, s.noCancel); });
    EXPECT_EQ(lockText.rfind("Another Vintrel window is changing this game folder right now.", 0), 0u) << lockText;
    // The message names the process that holds the lock, so the user can find the other window.
    EXPECT_NE(lockText.find(std::to_string(child.id())), std::string::npos) << lockText;
    child.kill();
    // From the snapshot store this path leads back to the real "base", so the folder exists; a
    // name that contains a path is still not accepted as a snapshot. The same holds for the
    // comparison and the binding below.
    EXPECT_EQ(refusal([&] { store.restore("../snaps/base", {}, {}, s.noCancel); }), "Snapshot does not exist: ../snaps/base");
    EXPECT_EQ(refusal([&] { store.compareWithGame("../snaps/base", {}, s.noCancel); }),
              "Snapshot does not exist: ../snaps/base");
    std::string error;
    EXPECT_FALSE(store.bindToInstallation("../snaps/base", error));
    EXPECT_EQ(error, "Snapshot does not exist: ../snaps/base");
}

TEST(SnapshotRestoreTest, CancelDuringCopyBackLeavesACancelledNotice) {
    RestoreCase s;
    for (int i = 0; i < 60; ++i) s.write("many/f" + std::to_string(i), "v1");
    ASSERT_TRUE(s.take("big").problems.empty());
    // Makes all 60 files differ from "big", so restored and not restored have to add up to 60; the
    // other saved files are identical.
    for (int i = 0; i < 60; ++i) s.write("many/f" + std::to_string(i), "version 2");
    std::atomic<bool> cancel{false};
    RestoreOptions options;
    options.moveAddedFiles = true;
    s.write("added.txt", "x");
    const RestoreReport r = s.manager().restore("big", options, [&](std::uint64_t done, std::uint64_t, const std::string&) {
        // Cancels from within the progress callback, so the restore is already under way. Exactly
        // where it stops is not fixed, and the checks below only use r.restored.
        if (done >= 20) cancel = true;
    }, cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_LT(r.restored, 60u);
    EXPECT_EQ(r.notRestored, 60u - r.restored);
    // Added files are left alone after a cancel, although moving them was asked for.
    EXPECT_EQ(r.movedAway, 0u);
    EXPECT_TRUE(fs::exists(s.game / "added.txt"));
    const PendingRestore notice = s.manager().readPendingRestore();
    EXPECT_EQ(notice.state, "cancelled");
    // Finishing it: the same restore again writes only what still differs.
    const RestoreReport again = s.manager().restore("big", {}, {}, s.noCancel);
    // If 25 files came back before the cancel, the second run writes 60 - 25 = 35. The files
    // already in place are not written again.
    EXPECT_EQ(again.restored, 60u - r.restored);
    // This run does not move added.txt, and the notice still goes: an added file does not make a
    // restore unfinished.
    EXPECT_FALSE(s.manager().readPendingRestore().exists);
}

// A failing write leaves the file as it was, a failure line, and the notice "failed".
// A folder now where a saved file belongs: the file cannot be put back, which
// is a failure with what stands in its way, and the notice stays.
TEST(SnapshotRestoreTest, AFolderWhereASavedFileBelongsIsAFailure) {
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "moving added files" : "keeping added files");
        RestoreCase s;
        fs::remove(s.game / "readme.txt");
        // The write creates a folder called readme.txt with a file inside, where the snapshot has
        // a plain file.
        s.write("readme.txt/inside.txt", "in the way");
        SnapshotManager store = s.manager();
        const SnapshotDiff d = store.compareWithGame("base", {}, s.noCancel);
        // The saved file counts as changed, not as removed or excluded, since something does stand
        // at its path.
        EXPECT_EQ(d.changed, std::vector<std::string>{"readme.txt"});
        EXPECT_TRUE(d.excluded.empty());

        RestoreOptions options;
        options.moveAddedFiles = move;
        const RestoreReport r = store.restore("base", options, {}, s.noCancel);
        EXPECT_TRUE(r.excluded.empty());
        const PendingRestore notice = store.readPendingRestore();
        if (move) {
            // The folder goes out of the way first, and the file is put back in the same run.
            EXPECT_TRUE(r.failures.empty());
            EXPECT_EQ(r.restored, 1u);
            EXPECT_EQ(r.movedAway, 1u);
            // The folder is moved with what it contains, so the user's file can still be found
            // under the same relative path.
            EXPECT_EQ(testsupport::readAll(r.movedFolder / "readme.txt/inside.txt"), "in the way");
            EXPECT_EQ(s.read("readme.txt"), "read me");
            EXPECT_FALSE(notice.exists);
        } else {
            ASSERT_EQ(r.failures.size(), 1u);
            EXPECT_EQ(r.failures[0],
                      "readme.txt: a folder stands where the saved file belongs, so the file was not put back");
            EXPECT_EQ(r.restored, 0u);
            EXPECT_EQ(r.notRestored, 1u);
            EXPECT_TRUE(notice.exists);
            EXPECT_EQ(notice.state, "failed");
            EXPECT_EQ(notice.failures, 1u);
            // Without moving, the folder and its content are not touched to make room.
            EXPECT_EQ(s.read("readme.txt/inside.txt"), "in the way");
        }
    }
}

TEST(SnapshotRestoreTest, FailedWriteIsAFailureLine) {
    RestoreCase s;
    s.change();
    fileops::WindowsFileOps real;
    testsupport::FaultyFileOps faulty(real);
    // Makes the first file move fail with Win32 error 5, which is the "Access is denied" looked
    // for in the failure line.
    faulty.failAt(fileops::Slot::moveFile, 1, fileops::Status::fromWin32(fileops::Op::moveFile, 5));
    SnapshotManager store(s.game, s.snaps, &faulty);
    const RestoreReport r = store.restore("base", {}, {}, s.noCancel);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_NE(r.failures[0].find(": Access is denied"), std::string::npos) << r.failures[0];
    // Three files differ and one move fails, so the other two still have to arrive.
    EXPECT_EQ(r.restored, 2u);
    EXPECT_EQ(store.readPendingRestore().failures, 1u);
    // The side file written for the failed move has to be cleaned up; contents() would show it, as
    // its name only ends in the suffix.
    for (const auto& item : contents(s.game)) EXPECT_EQ(item.first.find(".vintrel_tmp"), std::string::npos);
}

// The process is killed at every call of the file layer: the notice stays
// whenever the game folder was touched, and a second restore finishes.
TEST(SnapshotRestoreTest, KilledAtEveryFileCallThenFinished) {
    int calls = 0;
    {
        // A first run without a kill only counts the calls, so the loop below covers each one even
        // when the number of calls changes.
        RestoreCase probe;
        probe.change();
        fileops::WindowsFileOps real;
        // Calls are numbered from 1, so 0 is never reached and the restore runs to its end.
        testsupport::CrashingFileOps counter(real, 0);
        SnapshotManager(probe.game, probe.snaps, &counter).restore("base", {}, {}, probe.noCancel);
        calls = counter.calls();
    }
    // Guards against an empty loop: with too few calls counted, the test would pass without
    // proving much.
    ASSERT_GT(calls, 10);
    for (int at = 1; at <= calls; ++at) {
        SCOPED_TRACE("killed at call " + std::to_string(at));
        // Each kill gets a fresh game folder and store, so no pass builds on the leftovers of the
        // one before.
        RestoreCase s;
        s.change();
        const auto changedState = s.gameNow();
        const testsupport::ChildEnd end =
            testsupport::runChild(kEndedRestore, {s.game.string(), s.snaps.string(), std::to_string(at), "all"});
        ASSERT_TRUE(end.crashed());
        SnapshotManager store = s.manager();
        const PendingRestore notice = store.readPendingRestore();
        // The notice has to be written before the first change to the game folder. If it is
        // missing, the folder must therefore be exactly as it was; if it is there, it still says
        // "running", as nobody could update it after the kill.
        if (!notice.exists) EXPECT_EQ(s.gameNow(), changedState);
        else EXPECT_EQ(notice.state, "running");
        // Uses the normal file layer, as the next start of the program would, on whatever the
        // killed process left.
        const RestoreReport r = store.restore("base", {}, {}, s.noCancel);
        EXPECT_TRUE(r.failures.empty());
        auto now = s.gameNow();
        // Added files are not moved in this run, so new.asi is still there and has to be left out
        // of the comparison.
        now.erase("added/new.asi");
        EXPECT_EQ(now, s.original);
        EXPECT_FALSE(store.readPendingRestore().exists);
    }
}

}  // namespace

// Finishing an unfinished restore without a new safety snapshot keeps the way
// back that the first restore saved, also when the finish fails again; a
// notice of another game folder lends it nothing.
TEST(SnapshotRestoreTest, FinishKeepsTheSafetySnapshotOfTheNoticeForThisFolder) {
    RestoreCase s;
    s.change();
    fileops::WindowsFileOps real;
    testsupport::FaultyFileOps faulty(real);
    faulty.failAt(fileops::Slot::moveFile, 1, fileops::Status::fromWin32(fileops::Op::moveFile, 5));
    RestoreOptions first;
    // Only the first restore saves the state before. The later ones go without, so a name in their
    // notices can only be carried over.
    first.saveCurrentFirst = true;
    {
        // This manager uses the faulty file layer, so it is kept to this block; the notice is read
        // back afterwards through a fresh one.
        SnapshotManager store(s.game, s.snaps, &faulty);
        const RestoreReport r = store.restore("base", first, {}, s.noCancel);
        ASSERT_EQ(r.failures.size(), 1u);
        ASSERT_FALSE(r.safetySnapshot.empty());
        EXPECT_EQ(store.readPendingRestore().safety, r.safetySnapshot);
    }
    const std::string safety = s.manager().readPendingRestore().safety;
    // The finish fails too: the notice still names the way back.
    s.write("mods/a.asi", "plugin a, version 3");
    testsupport::FaultyFileOps faultyAgain(real);
    faultyAgain.failAt(fileops::Slot::moveFile, 1, fileops::Status::fromWin32(fileops::Op::moveFile, 5));
    SnapshotManager again(s.game, s.snaps, &faultyAgain);
    const RestoreReport r2 = again.restore("base", {}, {}, s.noCancel);
    ASSERT_FALSE(r2.failures.empty());
    // The report speaks of this run alone, which saved nothing; the notice below still names the
    // snapshot of the first run.
    EXPECT_TRUE(r2.safetySnapshot.empty());
    const PendingRestore notice = again.readPendingRestore();
    EXPECT_EQ(notice.state, "failed");
    EXPECT_EQ(notice.safety, safety);
    // A notice written for another game folder gives its name to nobody.
    PendingRestore foreign = notice;
    // Only the folder differs from the real notice. The safety name in it is still valid, so the
    // folder alone has to decide whether it is carried over.
    foreign.game = (s.dir / "elsewhere").string();
    ASSERT_TRUE(writeRestoreNotice(again, foreign));
    // As before, a difference is needed for the failure that keeps a notice on the disk to read.
    s.write("mods/a.asi", "plugin a, version 4");
    testsupport::FaultyFileOps faultyThird(real);
    faultyThird.failAt(fileops::Slot::moveFile, 1, fileops::Status::fromWin32(fileops::Op::moveFile, 5));
    SnapshotManager third(s.game, s.snaps, &faultyThird);
    ASSERT_FALSE(third.restore("base", {}, {}, s.noCancel).failures.empty());
    // Going back to a state saved from another folder would put the wrong files here, so no name
    // is better than that one.
    EXPECT_EQ(third.readPendingRestore().safety, "");
}

namespace {

// Something where a saved file, or a folder on its way, belongs: the saved
// file is never reported as put back or left out while it is not in place.
struct InTheWayCase {
    const char* what;
    // Puts the obstacle into a game folder whose snapshot has already been taken, so the snapshot
    // knows nothing of it.
    std::function<void(RestoreCase&)> place;
    // Compared as a whole list, so order and wording count, and a failure too many is noticed as
    // well.
    std::vector<std::string> failures;      // without moving
    // Their number is also the expected count: of failures when nothing is moved, of restored
    // files when it is.
    std::vector<std::string> savedFiles;    // the files it keeps from their place
    // Relative to the game folder, and after the move relative to the folder of moved files.
    std::string obstacle;                   // what moving takes away
};

// Each case blocks the saved files in one way and leaves the rest of the folder equal to the
// snapshot, so the counts in the tests come from the obstacle alone.
std::vector<InTheWayCase> inTheWayCases() {
    return {
        {"a folder on the way is a link to another folder",
         [](RestoreCase& s) {
             // The outside folder has an a.asi of its own but no b.asi, so both overwriting a file
             // and creating one through the link can be noticed.
             s.dir.write("outside/a.asi", "someone else's a");
             fs::remove_all(s.game / "mods");
             ASSERT_TRUE(testsupport::makeLink(s.dir / "outside", s.game / "mods"));
         },
         {"mods/a.asi: a link stands where a folder on the way belongs, so the file was not put back: mods",
          "mods/b.asi: a link stands where a folder on the way belongs, so the file was not put back: mods"},
         {"mods/a.asi", "mods/b.asi"},
         "mods"},
        {"a pipe in the file's place",
         [](RestoreCase& s) {
             fs::remove(s.game / "readme.txt");
             ASSERT_TRUE(testsupport::makeFifo(s.game / "readme.txt"));
         },
         {"readme.txt: something that is not a file (such as a pipe) stands where the saved file belongs, so the "
          "file was not put back"},
         {"readme.txt"},
         "readme.txt"},
        {"a folder in the file's place",
         [](RestoreCase& s) {
             fs::remove(s.game / "readme.txt");
             s.write("readme.txt/inside.txt", "in the way");
         },
         {"readme.txt: a folder stands where the saved file belongs, so the file was not put back"},
         {"readme.txt"},
         "readme.txt"},
        {"a file in a folder's place on the way",
         [](RestoreCase& s) {
             // x64 is not the parent of the saved file but two levels above it, so the whole way
             // to x64/deep/c.rpf has to be looked at.
             fs::remove_all(s.game / "x64");
             s.write("x64", "not a folder");
         },
         {"x64/deep/c.rpf: a file stands where a folder on the way belongs, so the file was not put back: x64"},
         {"x64/deep/c.rpf"},
         "x64"},
    };
}

}  // namespace

TEST(SnapshotRestoreTest, WhatStandsInASavedFilesWayIsNamedOrMovedNeverPassedOver) {
    for (const InTheWayCase& c : inTheWayCases()) {
        if (!testsupport::kPosixFiles && std::string(c.what) == "a pipe in the file's place") continue;  // FIFOs are Linux's
        for (const bool move : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (move ? ", moving added files" : ", keeping added files"));
            // Built anew for each pass, because the moving pass changes both the game folder and
            // the store.
            RestoreCase s;
            s.dir.write("outside/other.txt", "outside");
            c.place(s);
            SnapshotManager store = s.manager();
            const SnapshotDiff d = store.compareWithGame("base", {}, s.noCancel);
            // Excluded would mean left out on purpose; a blocked file is not that, and the user
            // would never hear of it.
            EXPECT_TRUE(d.excluded.empty());
            RestoreOptions options;
            options.moveAddedFiles = move;
            const RestoreReport r = store.restore("base", options, {}, s.noCancel);
            EXPECT_TRUE(r.excluded.empty());
            if (!move) {
                EXPECT_EQ(r.failures, c.failures);
                EXPECT_EQ(r.restored, 0u);
                EXPECT_EQ(r.notRestored, c.savedFiles.size());
                EXPECT_EQ(store.readPendingRestore().state, "failed");
                platform::FileStatus st;
                // Follow::no looks at the link itself. Following it would find the folder behind
                // it and prove nothing about the link.
                EXPECT_EQ(platform::statPath(s.game / c.obstacle, st, platform::Follow::no), 0)
                    << "the obstacle is left as it is";
                continue;
            }
            EXPECT_TRUE(r.failures.empty()) << r.failures.front();
            // Once the obstacle is gone, the files are put back in the same run, with no second
            // restore needed.
            EXPECT_EQ(r.restored, c.savedFiles.size());
            EXPECT_GE(r.movedAway, 1u);
            EXPECT_FALSE(store.readPendingRestore().exists);
            // Nothing but the obstacle was changed, so the folder has to match completely, without
            // leaving out any added file.
            EXPECT_EQ(s.gameNow(), s.original);
            platform::FileStatus st;
            EXPECT_EQ(platform::statPath(r.movedFolder / c.obstacle, st, platform::Follow::no), 0)
                << "the obstacle is kept, moved";
            // Nothing behind a link was written or moved.
            EXPECT_EQ(testsupport::readAll(s.dir / "outside/other.txt"), "outside");
            // Had the link been followed while mods was put back, the missing b.asi would have
            // been created here.
            EXPECT_FALSE(fs::exists(s.dir / "outside/b.asi"));
        }
    }
}

// A profile switch moves added files, so what stands in a saved file's way
// goes too and the switch finishes; it never calls a switch done while a
// saved file is not in place.
TEST(SnapshotRestoreTest, AProfileSwitchMovesWhatStandsInTheWayAndFinishes) {
    for (const InTheWayCase& c : inTheWayCases()) {
        SCOPED_TRACE(c.what);
        RestoreCase s;
        SnapshotManager store = s.manager();
        ASSERT_TRUE(profiles::saveCurrentAsProfile(store, "Base", {}, s.noCancel).ok);
        // Gives the second profile a file that the first lacks, so the two differ.
        s.write("mods/other.asi", "another profile");
        ASSERT_TRUE(profiles::saveCurrentAsProfile(store, "Other", {}, s.noCancel).ok);
        // Taken away again, so that the obstacle is the only difference from "Base" and the count
        // of restored files can be exact.
        fs::remove(s.game / "mods/other.asi");
        c.place(s);
        const profiles::Result r = profiles::switchToProfile(store, "Base", {}, s.noCancel, false);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(r.restore.failures.empty());
        EXPECT_EQ(r.restore.restored, c.savedFiles.size());
        // Read at their own paths in the game folder, since a report of success alone would not
        // show that they are in place.
        for (const std::string& rel : c.savedFiles) EXPECT_EQ(s.read(rel), s.original.at(rel)) << rel;
        EXPECT_FALSE(store.readPendingRestore().exists);
        profiles::ProfileList list;
        std::string message;
        ASSERT_TRUE(profiles::loadProfiles(s.snaps, list, message)) << message;
        // The active profile changes only with a finished switch, so the name here has to go with
        // the files checked above.
        EXPECT_EQ(list.active, "Base");
    }
}

namespace {

// The side files of a copy cut short below a folder.
std::vector<std::string> sideFilesIn(const fs::path& root) {
    // Lists the paths whose file name looks like a side file, relative to root. Errors go to ec
    // instead of being thrown: a missing or empty root gives an empty list, and an error on the
    // way ends the walk with what was found so far.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (isCopySideFile(it->path().filename().string()))
            out.push_back(fs::relative(it->path(), root).generic_string());
    return out;
}

}  // namespace

// A restore killed while it writes leaves side files beside the game files.
// They are never saved, never counted as added, and every road on from there
// (the next start, finishing the restore, going back, marking it dealt with)
// removes them; a user's file that only looks like one stays.
TEST(SnapshotRestoreTest, AKilledRestoresSideFilesGoOnEveryRoad) {
    // What may happen after the kill. Each road is tried with each kill, as the side files left
    // depend on where the restore stopped.
    enum Road { nextStart, finish, goBack, dealtWith, newSnapshot };
    int moves = 0;
    {
        RestoreCase probe;
        probe.change();
        fileops::WindowsFileOps real;
        // Counts moves only, with the same options as the child uses for "moves". With other
        // options the numbers would not fit the child's run.
        testsupport::CrashingFileOps counter(real, 0, {fileops::Slot::moveFile});
        RestoreOptions options;
        options.saveCurrentFirst = true;
        SnapshotManager(probe.game, probe.snaps, &counter).restore("base", options, {}, probe.noCancel);
        moves = counter.calls();
    }
    // With a single move there would be no kill between two files, the case where some are in
    // place and others are not.
    ASSERT_GT(moves, 1);
    // Adds up over all kills, because a single kill may rightly leave none.
    int sideFilesSeen = 0;
    for (const Road road : {nextStart, finish, goBack, dealtWith, newSnapshot}) {
        for (int at = 1; at <= moves; ++at) {
            SCOPED_TRACE("road " + std::to_string(road) + ", killed before move " + std::to_string(at));
            RestoreCase s;
            s.change();
            // The name has the suffix of a side file, but the snapshot has no notes.txt it could
            // belong to. That is what tells it from a real leftover.
            s.write("notes.txt.vintrel_tmp", "the user's own file");  // not a file of the snapshot
            const testsupport::ChildEnd end =
                testsupport::runChild(kEndedRestore, {s.game.string(), s.snaps.string(), std::to_string(at), "moves"});
            ASSERT_TRUE(end.crashed());
            SnapshotManager store = s.manager();
            const PendingRestore notice = store.readPendingRestore();
            const std::vector<std::string> left = sideFilesIn(s.game);
            if (!notice.exists) {
                // Killed while the state before was saved: nothing was written yet.
                EXPECT_EQ(left, std::vector<std::string>{"notes.txt.vintrel_tmp"});
                continue;
            }
            // Less one for the user's own file, which is always in the list: a.asi.vintrel_tmp
            // beside notes.txt.vintrel_tmp counts as 1.
            sideFilesSeen += static_cast<int>(left.size()) - 1;
            const SnapshotDiff before = store.compareWithGame("base", {}, s.noCancel);
            // Were a side file listed as added, a restore that moves added files would carry it
            // off as the user's.
            for (const std::string& rel : before.added) EXPECT_FALSE(isCopySideFile(rel)) << rel;
            switch (road) {
                case nextStart: EXPECT_TRUE(store.removeRestoreSideFiles()); break;
                case finish: EXPECT_TRUE(store.restore("base", {}, {}, s.noCancel).failures.empty()); break;
                case goBack: {
                    // The state before was saved ahead of the first write, so a notice that exists
                    // must name it; without the name there is no way back.
                    ASSERT_FALSE(notice.safety.empty());
                    RestoreOptions options;
                    // Going back also moves what the saved state lacks, the step in which a side
                    // file could be mistaken for an added one.
                    options.moveAddedFiles = true;
                    const RestoreReport r = store.restore(notice.safety, options, {}, s.noCancel);
                    EXPECT_TRUE(r.failures.empty());
                    EXPECT_TRUE(sideFilesIn(r.movedFolder).empty()) << "moved as if the user had added it";
                    break;
                }
                case dealtWith:
                    // Deletes the notice. The side files have to go in the same step, as nothing
                    // would point to them afterwards.
                    store.dismissPendingRestore();
                    EXPECT_FALSE(store.readPendingRestore().exists);
                    break;
                case newSnapshot: {
                    ASSERT_TRUE(s.take("after").problems.empty());
                    // Both the manifest and the folder are looked at, since a side file could be
                    // copied without being listed, or the other way round.
                    ManifestMap saved;
                    ASSERT_TRUE(readManifest(s.snaps / "after" / "snapshot.manifest", saved));
                    for (const auto& item : saved) EXPECT_FALSE(isCopySideFile(item.first)) << item.first;
                    EXPECT_TRUE(sideFilesIn(s.snaps / "after").empty());
                    // Leaves the loop body before the check below, which expects the side files to
                    // be gone from the game folder.
                    continue;  // taking a snapshot leaves the game folder alone
                }
            }
            // Exactly one name may be left: the real side files are gone and the user's file is
            // not taken along with them.
            EXPECT_EQ(sideFilesIn(s.game), std::vector<std::string>{"notes.txt.vintrel_tmp"});
            EXPECT_EQ(s.read("notes.txt.vintrel_tmp"), "the user's own file");
        }
    }
    // Without a single side file from all those kills, the checks above would have passed with
    // nothing to remove.
    EXPECT_GT(sideFilesSeen, 0) << "no kill left a side file";
}
