/*
 * Runs whole repairs on a small game folder and checks what is on disk afterwards. Scene builds
 * the folder, and its movePlan() feeds fix::run, which takes a safety snapshot before it changes
 * game files; pendingChangeState and restore then report and settle a change that was cut short.
 * Faults come in through the FileOps in the options: wrappers round the real layer that throw,
 * fail or end the process at a counted call. The rule behind these walks is that the plugin lies
 * in exactly one of its two places, as atOld() and atNew() tell. Some tests start child processes,
 * whose bodies are the ChildBody constants.
 */
#include "repair/fix_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <stdexcept>

#include "repair/fix_plan.h"
#include "repair/fix_planner.h"
#include "repair/snapshot_road.h"
#include "snapshots/snapshot_manager.h"
#include "support/archives.h"
#include "support/crash.h"
#include "repair/change_fixture.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "foundation/lockfile.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using fileops::Path;
using fileops::Slot;
using fileops::Status;
using testsupport::readAll;
using testsupport::TempDir;

using changetest::HookedFileOps;
using changetest::QuietLister;

// The text is compared after a move, and its length of 38 bytes goes into the estimates.
const std::string kPlugin = "a callout plugin built against Corvane";

// A game folder with one misplaced police-mod plugin.
struct Scene {
    TempDir dir;
    fs::path game;
    fs::path snaps;
    QuietLister lister;
    fileops::WindowsFileOps real;

    // Four files of 7, 3, 38 and 7 bytes, 55 in all; the estimate tests count on exactly these.
    // Adding a file here changes their numbers.
    Scene() {
        setPaths();
        dir.write("GTA V/GTA5.exe", "MZ game");
        dir.write("GTA V/update/update.rpf", "rpf");
        dir.write("GTA V/plugins/Callouts.dll", kPlugin);
        dir.write("GTA V/plugins/Corvane.dll", "Corvane");
    }
    // The scene a test made in `root`, as its child process sees it.
    explicit Scene(const fs::path& root) : dir(root, TempDir::Borrowed{}) { setPaths(); }

    // Shared by both constructors, so a child process looks at the same places as its parent
    // without writing the files again. The snapshots lie beside the game because a run refuses a
    // snapshot folder inside it.
    void setPaths() {
        game = dir / "GTA V";
        snaps = dir / "snapshots";
        lister.game = game;
    }
    // The options keep plain pointers to the lister and the file layer, so the scene and the
    // wrapper have to outlive the call that uses them.
    fix::Options options(fileops::FileOps* ops = nullptr) {
        fix::Options o;
        o.processLister = &lister;
        o.fileOps = ops;
        return o;
    }
    // Plans from the folder as it is at the moment of the call. After a finished move there is
    // nothing left to plan, so tests that need the plan later keep a copy.
    fix::Plan movePlan() const {
        Finding f;
        f.id = "plugins.misplaced";
        f.repairKind = 1;
        f.repairArg = "plugins.move";
        return fix::planMovePlugins(game, f);
    }
    // Read together with atNew(): exactly one of them true means the plugin is whole in one place,
    // both or neither means a half-done move.
    bool atOld() const { return fs::exists(game / "plugins/Callouts.dll"); }
    bool atNew() const { return fs::exists(game / "plugins/Corvane/Callouts.dll"); }
    // A missing snapshot folder gives an empty list. The order is whatever the directory yields,
    // which does not matter while tests expect no more than one name.
    std::vector<std::string> snapshots() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(snaps, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    }
};

}  // namespace

// The unit follows the exact byte count and not the rounded number: 1048575 bytes are just under 1
// MB and so read "1024 kB", one more byte gives "1 MB". Only gigabytes carry a decimal, as in
// 64424509440 / 1073741824 = 60.0.
TEST(FixEstimate, SizesAndTexts) {
    EXPECT_EQ(fix::formatEstimateSize(0), "0 kB");
    EXPECT_EQ(fix::formatEstimateSize(1048575), "1024 kB");
    EXPECT_EQ(fix::formatEstimateSize(1048576), "1 MB");
    EXPECT_EQ(fix::formatEstimateSize(1073741823), "1024 MB");
    EXPECT_EQ(fix::formatEstimateSize(1073741824), "1.0 GB");
    EXPECT_EQ(fix::formatEstimateSize(64424509440ull), "60.0 GB");

    fix::SnapshotEstimate e;
    e.error = "No snapshot folder is set.";
    EXPECT_EQ(fix::describeEstimate(e),
              "The size of the safety snapshot could not be worked out: No snapshot folder is set.");
    // From here on the error text is still set but no longer shown, as ok decides which
    // description is given.
    e.ok = true;
    e.files = 12;
    e.bytes = 64424509440ull;
    e.freeBytes = 104857600;
    e.fullCopy = false;
    // Set by hand although 100 MB is far less than 60 GB: the description goes by the flags and
    // does no sums of its own. With shared files the full size would not be needed anyway.
    e.enough = true;
    EXPECT_EQ(fix::describeEstimate(e),
              "A safety snapshot of the game folder is taken first: 12 files, 60.0 GB.\n"
              "Files that have not changed since the last snapshot are shared with it, so only what has changed is "
              "copied.\n"
              "Free space where the snapshot is saved: 100 MB.");
    e.fullCopy = true;
    e.enough = false;
    EXPECT_EQ(fix::describeEstimate(e),
              "A safety snapshot of the game folder is taken first: 12 files, 60.0 GB.\n"
              "There is no earlier complete snapshot, so the whole game folder is copied. That can take a long time "
              "and needs as much free space as the game.\n"
              "Free space where the snapshot is saved: 100 MB.\n"
              "That is not enough for the snapshot. Nothing will be changed.");
}

TEST(FixEstimate, WalksTheFolderPassingOverLinks) {
    Scene s;
    // Counting this link would add a file and 7 bytes to the totals.
    ASSERT_TRUE(testsupport::makeLink(s.game / "GTA5.exe", s.game / "link.exe"));
    // Points to the folder above the game, so a walk that followed it would come back to the game
    // again and again.
    ASSERT_TRUE(testsupport::makeLink(s.dir.path(), s.game / "loop"));
    ASSERT_TRUE(fs::is_symlink(s.game / "loop"));
    const fix::SnapshotEstimate e = fix::estimateSnapshot(s.game, s.snaps);
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.files, 4u);
    EXPECT_EQ(e.bytes, 7u + 3u + kPlugin.size() + 7u);
}

TEST(FixEstimate, WalksTheFolderAndMeasuresTheNearestExistingParent) {
    Scene s;
    // Neither of the last two folders exists, so the free space has to be measured at a parent
    // that does.
    const fix::SnapshotEstimate e = fix::estimateSnapshot(s.game, s.snaps / "not" / "yet");
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.files, 4u);
    EXPECT_EQ(e.bytes, 7u + 3u + kPlugin.size() + 7u);
    EXPECT_GT(e.freeBytes, 0u);
    EXPECT_TRUE(e.fullCopy);
    // The free space depends on the machine, so the flag is checked against the same comparison
    // instead of a fixed answer.
    EXPECT_EQ(e.enough, e.freeBytes > e.bytes);

    EXPECT_EQ(fix::estimateSnapshot(s.dir / "none", s.snaps).error,
              "The game folder does not exist: " + (s.dir / "none").string());
    EXPECT_EQ(fix::estimateSnapshot(s.game, {}).error, "No snapshot folder is set.");

    std::atomic<bool> cancel{false};
    SnapshotManager store(s.game, s.snaps);
    // A snapshot without problems counts as complete, and from then on the estimate no longer
    // expects a full copy.
    ASSERT_TRUE(store.create("first", {}, cancel, 0, "").problems.empty());
    EXPECT_FALSE(fix::estimateSnapshot(s.game, s.snaps).fullCopy);
}

// Outcome 0 is a repair that was made, 1 a refusal, 2 a failure that was undone, 3 one that still
// has to be undone, 4 one that cannot be restored with certainty, and 5 an unknown end. A number
// outside these, here 9, gives an empty first line but still shows the message. Empty messages and
// snapshot names leave no line behind.
TEST(FixRunText, OutcomesWithMessagesAndSnapshot) {
    struct Case {
        std::int32_t outcome;
        bool otherProgram;
        std::string message;
        std::string snapshot;
        std::string text;
    };
    const Case cases[] = {
        {0, false, "", "before_fix_20260101_120000_ab12",
         "The repair was made and verified.\nSafety snapshot: before_fix_20260101_120000_ab12"},
        {1, false, "There is nothing to do.", "",
         "The repair was not made. Nothing in the game folder was changed.\nThere is nothing to do."},
        {2, false, "engine text", "s",
         "The repair failed and was undone. The game's files are as they were before.\nengine text\nSafety snapshot: s"},
        {2, true, "engine text", "s",
         "The repair failed and was undone, except for files that another program changed in the meantime. Those "
         "were not moved and are as that program left them.\nengine text\nSafety snapshot: s"},
        {3, false, "", "",
         "The repair was interrupted, and could not be undone right now. Nothing more was changed. Close the game "
         "and other programs that use the files, then choose to restore."},
        {4, false, "m", "",
         "The repair failed, and one or more files could not be restored with certainty. They have been left "
         "untouched. No new changes can be made until this has been dealt with.\nm"},
        {5, false, "boom", "s",
         "The repair broke off, and it is not known whether it was made. Run the checks again to see the game "
         "folder as it is now.\nboom\nSafety snapshot: s"},
        {9, false, "odd", "", "\nodd"},
    };
    for (const Case& c : cases) {
        fix::RunResult r;
        r.outcome = c.outcome;
        r.message = c.message;
        r.snapshotName = c.snapshot;
        // One entry in this list is enough to switch outcome 2 to its longer text; the name of the
        // file is not part of it.
        if (c.otherProgram) r.tx.rollback.filesLeftChanged.push_back("x.dll");
        EXPECT_EQ(fix::describeRunResult(r), c.text) << c.outcome;
    }
}

// Four actions become three steps in the same order, since a Leave asks nothing of the engine. Add
// maps to type 1, Remove to 2 and Replace to 0.
TEST(FixRun, ChangeRequestFollowsTheActions) {
    fix::Plan p;
    p.repairId = "plugins.move";
    p.actions.push_back({fix::Add, "plugins/Corvane/a.dll", "/g/plugins/a.dll", 3, "", "", ""});
    p.actions.push_back({fix::Remove, "plugins/a.dll", {}, 0, "", "", ""});
    p.actions.push_back({fix::Leave, "plugins/b.dll", {}, 0, "", "", "kept"});
    p.actions.push_back({fix::Replace, "x.dll", "/w/x.dll", 1, "", "", ""});
    txengine::ChangeRequest r = fix::toChangeRequest(p);
    EXPECT_EQ(r.kind, "repair");
    EXPECT_EQ(r.name, "plugins.move");
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[0].type, 1);
    EXPECT_EQ(r.steps[0].source, "/g/plugins/a.dll");
    EXPECT_EQ(r.steps[1].type, 2);
    EXPECT_TRUE(r.steps[1].source.empty());
    EXPECT_EQ(r.steps[2].type, 0);
    EXPECT_EQ(r.steps[2].path, "x.dll");
    // The finding gives the change its name; the repair id used above only steps in when there is
    // no finding.
    p.findingId = "plugins.misplaced";
    EXPECT_EQ(fix::toChangeRequest(p).name, "plugins.misplaced");
}

TEST(FixRun, MovesThePluginBehindASafetySnapshot) {
    Scene s;
    const fix::Plan plan = s.movePlan();
    ASSERT_TRUE(plan.hasWork()) << fix::describePlan(plan);
    const fix::RunResult r = fix::run(plan, s.game, s.snaps, s.options());
    ASSERT_EQ(r.outcome, 0) << fix::describeRunResult(r);
    EXPECT_FALSE(s.atOld());
    EXPECT_EQ(readAll(s.game / "plugins/Corvane/Callouts.dll"), kPlugin);
    // Date, time and the last four characters differ from run to run, so the prefix and the length
    // are checked instead of the whole name.
    ASSERT_EQ(r.snapshotName.rfind("before_fix_", 0), 0u);
    EXPECT_EQ(r.snapshotName.size(), std::string("before_fix_20260101_120000_abcd").size());
    EXPECT_EQ(s.snapshots(), std::vector<std::string>{r.snapshotName});
    EXPECT_EQ(fix::pendingChangeState(s.game, s.options()), 0);
    // Restoring with nothing pending succeeds without undoing the finished repair.
    const fix::RestoreResult back = fix::restore(s.game, s.options());
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.message, "There is nothing to restore.");
}

TEST(FixRun, InstallsAScriptHookVPackage) {
    Scene s;
    TempDir outside;
    const fs::path package = outside / "shv.zip";
    ASSERT_TRUE(testsupport::writeZip(package, {{"bin/ScriptHookV.dll", "hook"}, {"bin/dinput8.dll", "loader"}}));
    // An old hook in the game turns this file into a Replace, while the missing loader is an Add,
    // so one run covers both.
    s.dir.write("GTA V/ScriptHookV.dll", "old hook");
    Finding f;
    f.id = "scripthookv.outdated";
    f.repairKind = 2;
    f.repairArg = "scripthookv";
    // No compat.json is written in this test: a missing version table does not block the plan.
    fix::Plan plan = fix::planFromPackage(s.game, f, package, outside / "vintrel_fix", outside / "compat.json");
    ASSERT_TRUE(plan.hasWork()) << fix::describePlan(plan);
    const fix::RunResult r = fix::run(plan, s.game, s.snaps, s.options());
    ASSERT_EQ(r.outcome, 0) << fix::describeRunResult(r);
    EXPECT_EQ(readAll(s.game / "ScriptHookV.dll"), "hook");
    EXPECT_EQ(readAll(s.game / "dinput8.dll"), "loader");
    EXPECT_EQ(r.snapshotName.rfind("before_fix_", 0), 0u);
    // The run copies from the work folder, so it can be removed only afterwards, and that is left
    // to the caller.
    fix::removeWorkFolder(plan);
    EXPECT_FALSE(fs::exists(plan.workFolder));
}

TEST(FixRun, RefusalsLeaveTheFolderUntouched) {
    // What a refusal has to leave behind: the plugin in its old place, no snapshot and no pending
    // change.
    const auto untouched = [](Scene& s, const fix::RunResult& r, const std::string& message) {
        EXPECT_EQ(r.outcome, 1) << fix::describeRunResult(r);
        EXPECT_EQ(r.message, message);
        EXPECT_TRUE(s.atOld());
        EXPECT_FALSE(s.atNew());
        EXPECT_TRUE(s.snapshots().empty());
        EXPECT_EQ(fix::pendingChangeState(s.game, s.options()), 0);
    };
    {
        Scene s;
        fix::Plan p = s.movePlan();
        p.addBlocker("a reason");
        untouched(s, fix::run(p, s.game, s.snaps, s.options()), "a reason");
        // The state was also read inside untouched() just before, so this shows as well that
        // reading it creates nothing in the game folder.
        EXPECT_FALSE(fs::exists(s.game / ".vintrel"));  // no lock was taken
        fix::Plan leave;
        leave.addLeave("plugins/Callouts.dll", "");
        untouched(s, fix::run(leave, s.game, s.snaps, s.options()), "There is nothing to do.");
    }
    // An empty snapshot path gets the same answer as one inside the game. The third path differs
    // from the second only in case and still counts as inside.
    for (const char* where : {"", "GTA V/snaps", "gta v/Snaps"}) {
        Scene s;
        const fs::path snaps = *where ? s.dir / where : fs::path();
        untouched(s, fix::run(s.movePlan(), s.game, snaps, s.options()),
                  "The safety snapshot could not be made: The snapshot folder must not be inside the game folder.");
    }
    {
        Scene s;
        // The message names the process, and its full wording is left open here, which is why
        // untouched() is not used.
        s.lister.gameRuns = true;
        const fix::RunResult r = fix::run(s.movePlan(), s.game, s.snaps, s.options());
        EXPECT_EQ(r.outcome, 1);
        EXPECT_NE(r.message.find("GTA5.exe"), std::string::npos) << r.message;
        EXPECT_TRUE(s.atOld());
    }
    {
        Scene s;
        // Set before the run starts, so the snapshot is given up and the change never begins. No
        // snapshot name may be reported, or the text would point to something that is not there.
        std::atomic<bool> cancel{true};
        fix::Options o = s.options();
        o.cancel = &cancel;
        const fix::RunResult r = fix::run(s.movePlan(), s.game, s.snaps, o);
        EXPECT_EQ(r.outcome, 1);
        EXPECT_EQ(r.message, "The safety snapshot was cancelled.");
        EXPECT_EQ(r.snapshotName, "");
        EXPECT_TRUE(s.atOld());
        EXPECT_EQ(fix::describeRunResult(r).find("Safety snapshot: "), std::string::npos);
    }
    {
        // The plugin was moved away by hand after planning: the engine refuses.
        Scene s;
        const fix::Plan p = s.movePlan();
        // The plan still lists the file, so this shows that the sources are looked at again when
        // the run begins and that no snapshot stays behind.
        fs::rename(s.game / "plugins/Callouts.dll", s.dir / "Callouts.dll");
        const fix::RunResult r = fix::run(p, s.game, s.snaps, s.options());
        EXPECT_EQ(r.outcome, 1);
        EXPECT_FALSE(s.atNew());
        EXPECT_TRUE(s.snapshots().empty());
    }
}

// Three cases, each throwing at every third call from its own first one:
// every run is a whole fix with its safety snapshot, and cases of their own
// run side by side in a sharded run.
class FixRunThrown : public ::testing::TestWithParam<int> {};
// The parameter is the offset from the first call of the apply. With a first call of 10, the three
// cases take 10, 13, 16, then 11, 14, 17, then 12, 15, 18, so no call is left out or tried twice.
INSTANTIATE_TEST_SUITE_P(Thirds, FixRunThrown, ::testing::Values(0, 1, 2));

TEST_P(FixRunThrown, ExceptionsFromTheApplyOnNeverSayNothingChanged) {
    // Every call of the file layer from the proved apply on throws once, in turn.
    int total = 0;
    int firstApply = 0;
    {
        Scene s;
        HookedFileOps ops(s.real);
        int calls = 0;
        // Returning nullopt lets the call go on to the real layer, so this first run only counts.
        ops.hook = [&](Slot slot, const Path& path) -> std::optional<Status> {
            ++calls;
            // The first call on a path inside the safety snapshot marks where the apply begins.
            // Calls before it belong to an earlier stage, where "nothing was changed" would still
            // be a true answer. The generic form gives forward slashes on Windows too.
            if (firstApply == 0 && fs::exists(s.snaps) && path.generic_string().find("/snapshots/before_fix_") != std::string::npos)
                firstApply = calls;
            return std::nullopt;
        };
        ASSERT_EQ(fix::run(s.movePlan(), s.game, s.snaps, s.options(&ops)).outcome, 0);
        total = calls;
    }
    ASSERT_GT(firstApply, 0);
    int notMade = 0;
    for (int n = firstApply + GetParam(); n <= total; n += 3) {
        SCOPED_TRACE(n);
        // A run changes the folder, so each throwing point starts from a new scene.
        Scene s;
        // The calls are counted above the flushes, which are answered at once:
        // an exception leaves the disk as it is, flushed or not.
        testsupport::NoFlushFileOps fast(s.real);
        HookedFileOps ops(fast);
        int calls = 0;
        ops.hook = [&](Slot, const Path&) -> std::optional<Status> {
            // Throws at this one call only; later calls work again, and so does the restore below.
            if (++calls == n) throw std::runtime_error("injected failure");
            return std::nullopt;
        };
        const fix::RunResult r = fix::run(s.movePlan(), s.game, s.snaps, s.options(&ops));
        if (r.message != "injected failure") continue;  // caught and handled inside a lower layer
        EXPECT_NE(r.outcome, 1) << fix::describeRunResult(r);
        EXPECT_NE(r.outcome, 0);
        EXPECT_EQ(fix::describeRunResult(r).find("Nothing in the game folder was changed"), std::string::npos);
        const int pending = fix::pendingChangeState(s.game, s.options());
        // The outcome has to agree with what the folder itself reports: a change that can be
        // undone gives 3, a blocked one 4, and with nothing pending the end is unknown, which is
        // 5.
        EXPECT_EQ(r.outcome, pending == 1 ? 3 : pending == 2 ? 4 : 5);
        if (pending != 0) {
            const fix::RestoreResult back = fix::restore(s.game, s.options());
            EXPECT_TRUE(back.ok) << back.message;
        }
        // Holds whichever way the restore went: the plugin may be back or moved, but not doubled
        // or lost.
        EXPECT_NE(s.atOld(), s.atNew());
        ++notMade;
    }
    // Fails if no exception reached the result of the run, as the loop would then have checked
    // nothing.
    EXPECT_GT(notMade, 0);
}

// The walk is shared out over three tests, each killing at every third file
// call, so that each stays well inside its time limit on a loaded machine.
// The walk's child: the plugin move on the scene under args[0], ended before
// file call args[1] (flushes answered at once, as a killed process keeps
// what it wrote).
const testsupport::ChildBody kEndedMove("fix-run-ended-move", [](const testsupport::ChildArgs& args) {
    // Takes the constructor for an existing folder, so the child works on the files its parent
    // made.
    Scene s{fs::path(args.at(0))};
    testsupport::NoFlushFileOps fast(s.real);
    testsupport::CrashingFileOps crashing(fast, std::stoi(args.at(1)));
    return fix::run(s.movePlan(), s.game, s.snaps, s.options(&crashing)).outcome;
});

class FixRunKilled : public ::testing::TestWithParam<int> {};
// File calls are numbered from 1, so the cases take 1, 4, 7, then 2, 5, 8, then 3, 6, 9, up to the
// total.
INSTANTIATE_TEST_SUITE_P(Thirds, FixRunKilled, ::testing::Values(1, 2, 3));

TEST_P(FixRunKilled, AtEveryFileCallLeavesThePluginInExactlyOnePlace) {
    int total = 0;
    {
        Scene s;
        testsupport::NoFlushFileOps fast(s.real);
        // Call number 0 is never reached, so this run goes to its end and gives the number of
        // calls to walk over.
        testsupport::CrashingFileOps counting(fast, 0);
        ASSERT_EQ(fix::run(s.movePlan(), s.game, s.snaps, s.options(&counting)).outcome, 0);
        total = counting.calls();
    }
    ASSERT_GT(total, 5);
    int interrupted = 0;
    int rolledBack = 0;
    std::vector<int> points;
    for (int n = GetParam(); n <= total; n += 3) points.push_back(n);
    struct Point {
        Scene s;
        // Declared after the scene and therefore destroyed before it, so the child object is gone
        // before its folder is cleaned up.
        std::unique_ptr<testsupport::RunningChild> child;
    };
    // The first function makes a scene and starts a child on it, the second waits for that child
    // and judges the folder it left. The points share nothing but the counters.
    testsupport::walkAhead<Point>(
        points,
        [](int n) {
            auto p = std::make_unique<Point>();
            p->child = std::make_unique<testsupport::RunningChild>(
                kEndedMove, testsupport::ChildArgs{p->s.dir.path().string(), std::to_string(n)});
            return p;
        },
        [&](Point& p, int n) {
            SCOPED_TRACE(n);
            Scene& s = p.s;
            const auto end = p.child->wait();
            // An ASSERT inside the lambda only leaves the lambda, which is why HasFatalFailure()
            // is asked after the walk.
            ASSERT_TRUE(testsupport::endedAtItsPointOrFinished(end));
            const int pending = fix::pendingChangeState(s.game, s.options());
            // A killed process may leave a change that has to be restored, but not one that is
            // blocked for good.
            EXPECT_NE(pending, 2);
            if (pending == 0) {
                // Told without the lock, as the folder looks clean: whatever a
                // kill leaves, the locked read agrees.
                EXPECT_EQ(repair::unfinishedChangeState(s.game, s.options()), 0);
                ASSERT_NE(s.atOld(), s.atNew()) << "the plugin must be in exactly one place";
                return;
            }
            ++interrupted;
            // Another change is refused until the restore.
            EXPECT_EQ(fix::run(s.movePlan(), s.game, s.snaps, s.options()).outcome, 1);
            const fix::RestoreResult back = fix::restore(s.game, s.options());
            EXPECT_TRUE(back.ok) << back.message;
            EXPECT_NE(s.atOld(), s.atNew());
            // A restore may also end with the plugin in its new place. The bytes are compared when
            // it went back to the old one.
            if (s.atOld()) {
                ++rolledBack;
                EXPECT_EQ(readAll(s.game / "plugins/Callouts.dll"), kPlugin);
            }
            EXPECT_EQ(fix::pendingChangeState(s.game, s.options()), 0);
        });
    if (HasFatalFailure()) return;
    // Both counters have to move in each third; otherwise the kills would have missed the change
    // itself and the checks above would prove little.
    EXPECT_GT(interrupted, 0);
    EXPECT_GT(rolledBack, 0);
}

// A folder that has never seen a repair: reading its state must not create .vintrel, and a restore
// reports success.
TEST(FixRun, PendingStateAndRestoreWithoutARegister) {
    Scene s;
    EXPECT_EQ(fix::pendingChangeState(s.game, s.options()), 0);
    EXPECT_FALSE(fs::exists(s.game / ".vintrel"));
    const fix::RestoreResult r = fix::restore(s.game, s.options());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "There is nothing to restore.");
}

// Reading the change state of a folder that shows nothing unfinished takes
// no lock, so a change started at that moment in this window (the lock
// taken at each file call of the read) is never refused. A folder that
// shows an unfinished change is judged under the lock, where a change that
// another window runs (the lock held) is not reported as unfinished.
TEST(FixRun, TheChangeStateTakesTheLockOnlyForAFolderThatShowsAnUnfinishedChange) {
    Scene s;
    ASSERT_EQ(fix::run(s.movePlan(), s.game, s.snaps, s.options()).outcome, 0);  // the register is there
    HookedFileOps reading(s.real);
    int calls = 0, refused = 0;
    // Tries to take the lock in the middle of the read. A refusal means that the reader is holding
    // it; if the attempt succeeds, the lock is released again when the hook returns.
    reading.hook = [&](Slot, const Path&) -> std::optional<Status> {
        ++calls;
        std::unique_ptr<gamelock::Lock> lock;
        if (gamelock::acquire(s.game, lock).kind != gamelock::kAcquired) ++refused;
        return std::nullopt;
    };
    EXPECT_EQ(fix::pendingChangeState(s.game, s.options(&reading)), 0);
    // Without a single file call the count of refusals would be 0 for no good reason.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(refused, 0);

    // A move that fails from its first checked move on, and its undo with
    // it, leaves the folder blocked.
    int pending = 0;
    // Which checked move has to fail for the undo to fail as well is not known beforehand, so the
    // position moves up one at a time until the folder is blocked, with 40 as the limit.
    for (int at = 1; at <= 40 && pending != 2; ++at) {
        s.dir.write("GTA V/plugins/Callouts.dll", kPlugin);
        testsupport::FaultyFileOps faulty(s.real);
        // Win32 error 5 is "access denied".
        faulty.failAt(Slot::moveChecked, at, Status::fromWin32(fileops::Op::moveChecked, 5), true);
        fix::run(s.movePlan(), s.game, s.snaps, s.options(&faulty));
        pending = fix::pendingChangeState(s.game, s.options());
        // A change that can still be undone is settled here, as the next round would otherwise be
        // refused.
        if (pending == 1) fix::restore(s.game, s.options());
        std::error_code ec;
        // A copy left in the new place would make the next plan leave the plugin alone instead of
        // moving it. In the blocked state the folder has to stay as it is for the checks below.
        if (pending != 2) fs::remove(s.game / "plugins/Corvane/Callouts.dll", ec);
    }
    ASSERT_EQ(pending, 2);
    // The hook counts on across calls, so both numbers start again for the second read.
    calls = refused = 0;
    EXPECT_EQ(fix::pendingChangeState(s.game, s.options(&reading)), 2);
    EXPECT_GT(refused, 0);  // judged under the lock
    {
        std::unique_ptr<gamelock::Lock> held;
        // Stands in for another window that is busy with a change. The lock goes at the end of the
        // block, and the same folder is then reported as blocked again.
        ASSERT_EQ(gamelock::acquire(s.game, held).kind, gamelock::kAcquired);
        EXPECT_EQ(fix::pendingChangeState(s.game, s.options()), 0);
    }
    EXPECT_EQ(fix::pendingChangeState(s.game, s.options()), 2);
}

// Changes a.txt and b.txt of the scene under args[0] together, generation
// after generation, each behind a safety snapshot in args[1], until killed;
// the file args[2] is made once one change went through.
const testsupport::ChildBody kChangesForever("fix-run-changes-forever", [](const testsupport::ChildArgs& args) {
    Scene s{fs::path(args.at(0))};
    const fs::path childSnaps(args.at(1));
    bool told = false;
    for (int k = 1;; ++k) {
        // Both files get the same text in each round, so a snapshot with two different texts has
        // caught a change halfway.
        const std::string content = "generation " + std::to_string(k);
        s.dir.write("work/a.new", content);
        s.dir.write("work/b.new", content);
        repair::SnapshotRoadRequest request;
        request.change.kind = "repair";
        request.change.name = content;
        request.change.steps.push_back({0, "a.txt", s.dir / "work/a.new"});
        request.change.steps.push_back({0, "b.txt", s.dir / "work/b.new"});
        request.snapshotPrefix = "before_fix_";
        request.snapshotReason = "repair";
        const auto road = repair::runBehindFullSnapshot(s.game, childSnaps, request, s.options());
        // A round that is refused, for example while the parent takes a snapshot, is simply
        // followed by the next one. The ready file is written once.
        if (road.stage == repair::SnapshotRoadResult::ran && !told) {
            std::ofstream(fs::path(args.at(2))) << "ran";
            told = true;
        }
        // Old safety snapshots go, so that the disk does not fill.
        std::error_code ec;
        fs::remove_all(childSnaps, ec);
    }
    return 0;
});

// The road of the fixes and the key changes holds the folder's mutex from its
// safety snapshot to the end of the change: a snapshot that another process
// takes meanwhile is refused, and every complete one holds the two files of
// one change together, never one old and one new.
TEST(FixRun, SnapshotsOfAnotherProcessNeverHoldHalfAChange) {
    Scene s;
    // Both files exist from the start with equal text, as the child replaces them and does not add
    // them.
    s.dir.write("GTA V/a.txt", "generation 0");
    s.dir.write("GTA V/b.txt", "generation 0");
    // The child empties its snapshot folder after each round, so it needs one apart from the
    // parent's.
    const fs::path childSnaps = s.dir / "child-snapshots";
    const fs::path ready = s.dir / "ready";
    testsupport::RunningChild child(kChangesForever, {s.dir.path().string(), childSnaps.string(), ready.string()});
    ASSERT_TRUE(child.started());
    // The snapshots start once one change went through.
    for (int i = 0; i < 600000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(fs::exists(ready));
    int complete = 0, mixed = 0;
    for (int i = 0; i < 150; ++i) {
        // A new name for each try, so that something left by a refused or incomplete snapshot
        // cannot get in the way of the next.
        const std::string name = "p" + std::to_string(i);
        std::atomic<bool> cancel{false};
        try {
            const SnapshotReport report = SnapshotManager(s.game, s.snaps).create(name, {}, cancel, 0, "");
            // Cancelled or incomplete snapshots promise nothing about their files and are not
            // compared.
            if (report.cancelled || !report.problems.empty()) continue;
        } catch (const std::exception&) {
            continue;  // refused: another change or snapshot holds the folder
        }
        ++complete;
        const std::string a = readAll(s.snaps / name / "a.txt");
        const std::string b = readAll(s.snaps / name / "b.txt");
        if (a != b) {
            ++mixed;
            ADD_FAILURE() << name << " holds a.txt of " << a << " and b.txt of " << b;
        }
        std::error_code ec;
        fs::remove_all(s.snaps / name, ec);
    }
    child.kill();
    // How many snapshots got through depends on the timing of the two processes, so the number
    // goes into the test report and is not compared with a fixed value.
    RecordProperty("complete", complete);
    EXPECT_EQ(mixed, 0);
}
