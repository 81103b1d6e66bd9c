/*
 * Runs repair::execute against scratch game folders and checks what it reports together with what
 * it leaves on disk. A test fills a GuardedScene, builds its list of changes from the files as
 * they then stand, and hands both to run(), which supplies the remaining arguments and a plan
 * check that compares the engine's plan with that same list. Hooks in the run options let a test
 * act in the middle of a change, and faulty or hooked file operations make a chosen step fail.
 * Where a lock or a killed process matters, a child process runs one of the bodies registered
 * here. Most of the order matters: content must be written before a change is built from it, and
 * holders must outlive the run they obstruct.
 */
#include "repair/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>

#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"
#include "foundation/helpers.h"
#include "foundation/sha256.h"
#include "platform/fs.h"
#include "platform/heldfolder.h"
#include "platform/testing_process.h"
#include "repair/guarded_fixture.h"
#include "snapshots/snapshot_manager.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/local_time.h"
#include "support/special_files.h"
#include "txn/txengine.h"

namespace {

namespace fs = std::filesystem;
using fileops::Path;
using fileops::Slot;
using fileops::Status;
using guardedtest::GuardedScene;

using guardedtest::HookedFileOps;

// Takes the before digest and size from the file as it is now, so the old content must be written
// first and any later write to it makes the change stale. The new content goes to a file outside
// the game folder and is passed on by path, unlike createFrom, which carries it in memory.
repair::FileChange replaceFrom(GuardedScene& s, const std::string& rel, const std::string& newText) {
    repair::FileChange c;
    const std::string old = s.read(rel);
    c.kind = 0;
    c.path = rel;
    c.beforeSha256 = sha256BufferHex(old);
    c.beforeSize = old.size();
    c.afterSha256 = sha256BufferHex(newText);
    c.afterSize = newText.size();
    c.source = s.writeOutside(rel + ".new", newText);
    return c;
}

// Leaves the before fields at their defaults, since a create has no earlier file to describe. With
// fromData set, the content travels inside the change and there is no source file that could go
// missing or be altered between building the change and running it.
repair::FileChange createFrom(GuardedScene& s, const std::string& rel, const std::string& newText) {
    repair::FileChange c;
    c.kind = 1;
    c.path = rel;
    c.afterSha256 = sha256BufferHex(newText);
    c.afterSize = newText.size();
    c.fromData = true;
    c.data = newText;
    (void)s;
    return c;
}

// Only the state before is recorded. There is no source and no after digest, which is why a
// removal needs no work file.
repair::FileChange removeOf(GuardedScene& s, const std::string& rel) {
    repair::FileChange c;
    const std::string old = s.read(rel);
    c.kind = 2;
    c.path = rel;
    c.beforeSha256 = sha256BufferHex(old);
    c.beforeSize = old.size();
    return c;
}

// The arguments of a run that tests vary one at a time. An empty check is filled in by run(), and
// an empty planId goes with changes that are not tied to a repair plan.
struct Call {
    std::string kind = "plugin_toggle";
    std::string label = "Test change";
    std::string planId;
    bool pruneOld = true;
    repair::PlanCheckFn check;
};

// The two root pointers separate "not given" from "given but empty": null falls back to the
// scene's own folder, while a pointer to an empty path passes that empty path on to execute. The
// result is filled through a reference, so it starts fresh for every call.
repair::RunResult run(GuardedScene& s, const std::vector<repair::FileChange>& changes, const repair::RunOptions& o,
                      Call r = {}, const fs::path* workRoot = nullptr, const fs::path* snapRoot = nullptr) {
    repair::RunResult result;
    std::string installation(64, 'a');
    // An empty list of issues lets the change go ahead. The lambda refers to changes instead of
    // copying it, which holds because the check is used within this call and r is a copy that ends
    // with it.
    if (!r.check) r.check = [&](const txengine::Plan& plan) { return repair::matchesApprovedSteps(changes, plan); };
    repair::execute(result, s.game, snapRoot ? *snapRoot : s.snaps, workRoot ? *workRoot : s.work, r.kind, r.label,
                    "test", "before_test_", changes, r.check, repair::Confirmation{installation, std::string(64, 'b')},
                    r.pruneOld, o, r.planId);
    return result;
}

// Probes by opening an engine of its own on the folder, with the real file operations so that a
// test's faults cannot disturb the answer. The engine is local and is destroyed on return, so the
// probe does not keep the folder. It asks the scene's lister too, so a game marked as running
// would spoil the result.
bool lockIsFree(GuardedScene& s) {
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(s.real, s.game, engine, &s.lister);
    return opened.kind == 0 && engine;
}

// One change of each kind in a single run, with the removal placed in the middle to show that it
// takes no number among the work files. The create also needs a folder that does not exist yet.
TEST(Executor, MadeAndVerifiedLeavesOnlyTheSafetySnapshot) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    s.write("plugins/b.dll", "gone");
    const std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a"),
                                                     removeOf(s, "plugins/b.dll"),
                                                     createFrom(s, "scripts/new/c.dll", "made")};
    std::vector<fs::path> seen;
    auto o = s.options();
    o.onWorkFile = [&](const fs::path& p) { seen.push_back(p); };
    const repair::RunResult r = run(s, changes, o);
    EXPECT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(r.reason, 13);
    EXPECT_TRUE(r.message.empty());
    EXPECT_EQ(s.read("plugins/a.dll"), "new-a");
    EXPECT_FALSE(s.exists("plugins/b.dll"));
    EXPECT_EQ(s.read("scripts/new/c.dll"), "made");
    // Work files are numbered over the changes that are not removals.
    ASSERT_EQ(seen.size(), 2u);
    // a.dll becomes 1.src. The removal of b.dll is passed over, so c.dll, third in the list,
    // becomes 2.src.
    EXPECT_EQ(seen[0].filename(), "1.src");
    EXPECT_EQ(seen[1].filename(), "2.src");
    // The files lie two levels below the work root, as in work/test_.../1.src. The folder's prefix
    // matches the "test" that run() passes, and its five characters include the underscore.
    EXPECT_EQ(seen[0].parent_path().parent_path(), s.work);
    EXPECT_EQ(seen[0].parent_path().filename().string().substr(0, 5), "test_");
    EXPECT_TRUE(s.workEmpty());
    // In the default mode the safety snapshot is named after the transaction's id, so the two can
    // be matched up later.
    EXPECT_EQ(r.snapshotName, "_repair/" + r.transaction.id);
    EXPECT_TRUE(fs::is_directory(r.snapshotFolder));
    EXPECT_TRUE(r.targetedSnapshot.ok);
    EXPECT_TRUE(r.snapshotCheck.ok);
    EXPECT_EQ(r.folderState, 0);
    EXPECT_TRUE(lockIsFree(s));
    // The mutex went with the change.
    EXPECT_NE(testsupport::holdFolderLock(s.game), nullptr);
}

// Each case spoils one thing in an otherwise good replacement and names the reason expected for
// it. The assertions after the run are shared: whatever the cause, the game file keeps its
// content, the work folder is empty, no snapshot exists and the engine can be opened again.
TEST(Executor, RefusalsBeforeTheSnapshotLeaveNothingBehind) {
    // An empty message means that the exact text is left open; the loop still demands that there
    // is one. The arrange function may alter the scene, the changes, the options, the call and
    // both roots before the run.
    struct Case {
        const char* name;
        std::int32_t reason;
        std::string message;
        std::function<void(GuardedScene&, std::vector<repair::FileChange>&, repair::RunOptions&, Call&, fs::path&,
                           fs::path&)>
            arrange;
    };
    const std::vector<Case> cases = {
        {"game runs", 4, "", [](GuardedScene& s, auto&, auto&, auto&, auto&, auto&) { s.lister.gameRuns = true; }},
        {"work root inside the game folder", 6, "The working folder must be outside the game folder.",
         [](GuardedScene& s, auto&, auto&, auto&, fs::path& work, auto&) { work = s.game / "w"; }},
        {"work root holds the game folder", 6, "The working folder must be outside the game folder.",
         [](GuardedScene& s, auto&, auto&, auto&, fs::path& work, auto&) { work = s.dir.path(); }},
        {"empty work root", 6, "The working folder must be outside the game folder.",
         [](GuardedScene&, auto&, auto&, auto&, fs::path& work, auto&) { work.clear(); }},
        {"source missing", 6, "The file could not be read, or another program is writing to it: plugins/a.dll",
         [](GuardedScene& s, auto& c, auto&, auto&, auto&, auto&) { c[0].source = s.outside / "nothing"; }},
        {"upper-case digest", 6,
         "The files or the repair plan have changed since the repair was approved. Approve it again.",
         [](GuardedScene&, auto& c, auto&, auto&, auto&, auto&) {
             // The digest still stands for the same bytes, yet it is refused: here the text must
             // be in lower case. Comparing the plan's steps is more lenient, as
             // PlanStepsCompareByKind shows.
             for (char& ch : c[0].afterSha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         }},
        {"source changed after the preview", 6,
         "The files or the repair plan have changed since the repair was approved. Approve it again.",
         [](GuardedScene& s, auto& c, auto&, auto&, auto&, auto&) { s.writeOutside("plugins/a.dll.new", "other!"); }},
        {"engine refuses the plan", 7, "",
         [](GuardedScene& s, auto& c, auto&, auto&, auto&, auto&) {
             // The change says that the file is to be created, and the next line puts a file of
             // that name in place. The engine therefore refuses the plan, before the plan check is
             // asked.
             c.push_back(createFrom(s, "plugins/a.dll.x", "x"));
             s.write("plugins/a.dll.x", "already");
         }},
        {"plan check finds issues", 8, "The prepared change is not the approved repair. Nothing was changed.",
         [](GuardedScene&, auto&, auto&, Call& r, auto&, auto&) {
             // Any issue at all refuses the change, even though the plan itself fits the list.
             r.check = [](const txengine::Plan&) { return std::vector<repair::Issue>{{22, -1, {}}}; };
         }},
        {"plan differs from the confirmed changes", 8,
         "The prepared change is not the approved repair. Nothing was changed.",
         [](GuardedScene&, auto& c, auto&, Call& r, auto&, auto&) {
             // Copied by value into the check, because c refers to the loop's list and that list
             // must stay as it is. The copy expects 6 bytes before the change where the file
             // "old-a" has 5, so exactly one step differs.
             auto other = c;
             other[0].beforeSize += 1;
             r.check = [other](const txengine::Plan& p) { return repair::matchesApprovedSteps(other, p); };
         }},
        {"no snapshot folder", 9,
         "The safety snapshot could not be made: The snapshot folder must not be inside the game folder.",
         [](GuardedScene&, auto&, auto&, auto&, auto&, fs::path& snaps) { snaps.clear(); }},
        {"snapshot folder inside the game folder", 9,
         "The safety snapshot could not be made: The snapshot folder must not be inside the game folder.",
         [](GuardedScene& s, auto&, auto&, auto&, auto&, fs::path& snaps) { snaps = s.game / "snaps"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene for every case, so a file, a moved root or a running game from one case
        // cannot cause the refusal of the next.
        GuardedScene s;
        s.write("plugins/a.dll", "old-a");
        std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a")};
        auto o = s.options();
        Call r;
        fs::path work = s.work, snaps = s.snaps;
        // Runs after the change was built. What it writes now differs from the recorded digests,
        // which is how the case of the changed source works.
        c.arrange(s, changes, o, r, work, snaps);
        // Pointers to the local copies are passed even when a case leaves them alone. This way a
        // root that was cleared arrives as empty instead of being replaced by the scene's folder.
        const repair::RunResult result = run(s, changes, o, r, &work, &snaps);
        EXPECT_EQ(result.outcome, 2);
        EXPECT_EQ(result.reason, c.reason);
        if (!c.message.empty()) { EXPECT_EQ(result.message, c.message); }
        EXPECT_FALSE(result.message.empty());
        EXPECT_EQ(s.read("plugins/a.dll"), "old-a");
        EXPECT_TRUE(s.workEmpty());
        EXPECT_EQ(s.safetySnapshots(), 0u);
        EXPECT_TRUE(result.snapshotName.empty());
        // The probe below uses the same lister, so the case in which the game runs has to be
        // undone first; otherwise the open would be refused for that and say nothing about the
        // lock.
        s.lister.gameRuns = false;
        EXPECT_TRUE(lockIsFree(s));
        // Both cases with reason 8 yield one issue: one check returns it directly, the other finds
        // a single step whose size is off by one.
        if (c.reason == 8) { EXPECT_EQ(result.issues.size(), 1u); }
    }
}

// Every change's work folder has a name of its own: folders named as a change
// of this second would have named its folder never refuse the change.
TEST(Executor, AFolderOfTheSecondsNameNeverRefusesTheChange) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    const std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a")};
    // The names of this second and the next few, so a tick of the clock cannot slip past.
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> made;
    for (int i = 0; i < 4; ++i) {
        // The seconds are added before the conversion to local time, so they carry into the
        // minute. Starting at 12:00:58, the four names end in 120058, 120059, 120100 and 120101.
        const std::time_t t = now + i;
        const std::tm local = testsupport::localTime(t);
        char name[32];
        std::strftime(name, sizeof name, "%Y%m%d_%H%M%S", &local);
        made.push_back(s.work / (std::string("test_") + name));
        fs::create_directories(made.back());
    }
    const repair::RunResult r = run(s, changes, s.options());
    EXPECT_EQ(r.outcome, 0) << r.message;
    for (const auto& p : made) EXPECT_TRUE(fs::is_directory(p));  // not ours to remove
    EXPECT_EQ(s.read("plugins/a.dll"), "new-a");
}

// A removal has no new content to stage, so the hook must stay silent while the change still
// succeeds.
TEST(Executor, ARemovalOnlyChangeWritesNoWorkFile) {
    GuardedScene s;
    s.write("plugins/b.dll", "gone");
    int workFiles = 0;
    auto o = s.options();
    o.onWorkFile = [&](const fs::path&) { ++workFiles; };
    const repair::RunResult r = run(s, {removeOf(s, "plugins/b.dll")}, o);
    EXPECT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(workFiles, 0);
    EXPECT_FALSE(s.exists("plugins/b.dll"));
}

// Here another process holds the engine's own lock, not the folder mutex of the next test. The
// beforeOpen hook proves that the run got as far as opening the engine, so the refusal comes from
// the engine and not from an earlier check.
TEST(Executor, TheEngineNotReadyRefusesWithReasonFive) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    const std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a")};
    // The holder has to stay in scope until the run is over, and took() makes sure that the lock
    // really is held before the run starts.
    const auto holder = guardedtest::lockHeldElsewhere(s.game);
    ASSERT_TRUE(holder->took());
    bool opened = false;
    auto o = s.options();
    o.beforeOpen = [&] { opened = true; };
    const repair::RunResult r = run(s, changes, o);
    EXPECT_TRUE(opened);
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, 5);
    EXPECT_EQ(r.folderState, 3);
    // Searched for inside the message, so other text may stand around the engine's sentence.
    EXPECT_NE(r.message.find("Another Vintrel window is changing this game folder right now."), std::string::npos)
        << r.message;
    EXPECT_TRUE(s.workEmpty());
}

// The mutex is asked for separately from the engine's lock: it is taken by the other process here
// while lockIsFree still finds the engine free. The reason is 4, the same as for a running game,
// so the message is what tells the two apart.
TEST(Executor, TheFolderMutexHeldElsewhereRefusesWithReasonFour) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    const std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a")};
    // A snapshot, restore or installation of another process holds the mutex.
    const auto holder = guardedtest::mutexHeldElsewhere(s.game);
    ASSERT_TRUE(holder->took());
    const repair::RunResult r = run(s, changes, s.options());
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, 4);
    EXPECT_EQ(r.message, folderBusyMessage());
    EXPECT_EQ(s.read("plugins/a.dll"), "old-a");
    EXPECT_TRUE(lockIsFree(s));
    EXPECT_TRUE(s.workEmpty());
}

// Takes a snapshot of the game folder args[0] into args[1]: 0 when it is
// refused as the folder is busy, 1 when it is made, 2 for another refusal.
const testsupport::ChildBody kSnapshotDuring("executor-snapshot-during", [](const testsupport::ChildArgs& args) {
    try {
        SnapshotManager store(fs::path(args.at(0)), fs::path(args.at(1)));
        std::atomic<bool> cancel{false};
        store.create("during", {}, cancel, 0, "");
        return 1;
    } catch (const std::exception& e) {
        // The refusal is told from other failures by its exact text. The test relies on this: code
        // 0 means busy, and not merely that some exception was thrown.
        return std::string(e.what()) == folderBusyMessage() ? 0 : 2;
    }
});

// The child runs from the work-file hook, so the change is under way and waits for the child to
// finish before it goes on.
TEST(Executor, ASnapshotOfAnotherProcessIsRefusedWhileTheChangeRuns) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    const std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a")};
    auto o = s.options();
    // Starts at a value the child body does not return, so a hook that is not called fails the
    // test as well.
    int childCode = -1;
    o.onWorkFile = [&](const fs::path&) {
        childCode = testsupport::runChild(kSnapshotDuring, {s.game.string(), (s.dir / "full").string()}).exitCode;
    };
    const repair::RunResult r = run(s, changes, o);
    EXPECT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(childCode, 0);
}

// The mutex must let its own thread in a second time and keep every other thread out. The main
// thread takes it before the run, and the thread started from the hook then tries for it in the
// middle of the change.
TEST(Executor, AnotherThreadIsRefusedTheMutexThatTheChangeHolds) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    const std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a")};
    auto o = s.options();
    // Begins as true so that the test fails if the hook is not reached. If the thread did get the
    // lock, the temporary guard would release it on that same thread at the end of the statement.
    bool otherThreadGotIt = true;
    o.onWorkFile = [&](const fs::path&) {
        std::thread t([&] { otherThreadGotIt = testsupport::holdFolderLock(s.game) != nullptr; });
        t.join();
    };
    // The caller's own thread may hold it already, as a plugin installation does.
    auto own = testsupport::holdFolderLock(s.game);
    ASSERT_NE(own, nullptr);
    const repair::RunResult r = run(s, changes, o);
    EXPECT_EQ(r.outcome, 0) << r.message;
    EXPECT_FALSE(otherThreadGotIt);
}

// The snapshot gets made, but checking it afterwards fails. The change stops before the
// transaction, and the snapshot stays because it was already complete when the refusal came.
TEST(Executor, SnapshotCheckRefusalKeepsTheSnapshot) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    const std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a")};
    HookedFileOps hooked(s.real);
    int reads = 0;
    hooked.hook = [&](Slot slot, const Path& path) -> std::optional<Status> {
        // The counter stands last in the condition, so it moves only for reads of repair.json. The
        // first such read goes through; the second and later ones fail. Returning nullopt lets
        // every other operation reach the real file system.
        if (slot == Slot::readFile && path.filename() == "repair.json" && ++reads >= 2)
            return Status::fromWin32(fileops::Op::readFile, 30, path);
        return std::nullopt;
    };
    const repair::RunResult r = run(s, changes, s.options(&hooked));
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, 10);
    EXPECT_FALSE(r.message.empty());
    EXPECT_FALSE(r.snapshotName.empty());
    EXPECT_EQ(s.safetySnapshots(), 1u);
    // Shows that the game files are untouched because no transaction took place, not because one
    // was rolled back.
    EXPECT_EQ(r.transaction.kind, txengine::TxResult::notMade);
    EXPECT_EQ(s.read("plugins/a.dll"), "old-a");
    EXPECT_TRUE(s.workEmpty());
}

// Unlike the refusals above, this failure comes after the transaction has begun, hence outcome 3
// instead of 2. Both files must be back to their old content, the safety snapshot stays, and the
// message is the engine's own text for the transaction.
TEST(Executor, AFailedTransactionIsReportedWithItsText) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    s.write("plugins/b.dll", "old-b");
    const std::vector<repair::FileChange> changes = {replaceFrom(s, "plugins/a.dll", "new-a"),
                                                     replaceFrom(s, "plugins/b.dll", "new-b")};
    testsupport::FaultyFileOps faulty(s.real);
    // The second swap fails; the first is rolled back.
    faulty.failAt(Slot::moveChecked, 3, Status::fromWin32(fileops::Op::moveChecked, 5));
    const repair::RunResult r = run(s, changes, s.options(&faulty));
    EXPECT_EQ(r.reason, 11);
    EXPECT_EQ(r.outcome, 3) << r.message;
    EXPECT_EQ(r.message, txengine::resultText(r.transaction));
    EXPECT_EQ(s.read("plugins/a.dll"), "old-a");
    EXPECT_EQ(s.read("plugins/b.dll"), "old-b");
    EXPECT_EQ(s.safetySnapshots(), 1u);
    EXPECT_TRUE(s.workEmpty());
}

TEST(Executor, AReadBackThatFindsATwinInCaseEndsWithReasonTwelve) {
    // The engine removes the exact name; the read-back looks as the game
    // would, without regard to case, and finds a twin left in place.
    GuardedScene s;
    if (!testsupport::caseTwinsPossible(s.dir.path()))
        GTEST_SKIP() << "the file system finds names without regard to case: no twins can be made";
    s.write("plugins/x.dll", "x");
    s.write("plugins/X.DLL", "twin");
    const std::vector<repair::FileChange> changes = {removeOf(s, "plugins/x.dll")};
    const repair::RunResult r = run(s, changes, s.options());
    // The outcome is 1 and not 2 because the removal did take place; what fails is the look at the
    // folder afterwards. The snapshot's name is therefore still reported, so the user can go back
    // to it.
    EXPECT_EQ(r.outcome, 1) << r.message;
    EXPECT_EQ(r.reason, 12);
    EXPECT_EQ(r.message, "The file does not look as expected: plugins/x.dll");
    EXPECT_FALSE(r.snapshotName.empty());
    EXPECT_EQ(s.read("plugins/X.DLL"), "twin");
}

// The journal in the game folder remembers the plan's id, and a second run with that id is
// refused. Letters are compared without regard to case, so Plan-7, PLAN-7 and pLaN-7 are one plan.
TEST(Executor, AnAiRepairRunsOncePerGameFolder) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    Call first;
    first.kind = "ai_repair";
    first.label = "AI Repair Plan-7";
    first.planId = "Plan-7";
    const repair::RunResult made = run(s, {replaceFrom(s, "plugins/a.dll", "new-a")}, s.options(), first);
    ASSERT_EQ(made.outcome, 0) << made.message;

    bool found = false;
    // The return value says whether the record could be read, and found carries the answer. The
    // two must be kept apart: a caller who looks at found alone would take an unreadable record
    // for a plan that has not run.
    ASSERT_TRUE(repair::alreadyCarriedOut(s.game, "PLAN-7", found));
    EXPECT_TRUE(found);
    ASSERT_TRUE(repair::alreadyCarriedOut(s.game, "plan-8", found));
    EXPECT_FALSE(found);

    Call again = first;
    again.planId = "pLaN-7";
    // The change is built anew from the present content "new-a", so it is not stale and the
    // repeated id is the only thing left to refuse.
    const repair::RunResult second = run(s, {replaceFrom(s, "plugins/a.dll", "newer")}, s.options(), again);
    EXPECT_EQ(second.reason, 2);
    EXPECT_EQ(second.message, "This repair has already been carried out in this game folder. It is never carried out twice.");
    EXPECT_EQ(s.read("plugins/a.dll"), "new-a");

    // A stray file in the journal folder: the record cannot be read. (The
    // engine refuses every change then, before this question is asked.)
    s.write(".vintrel/journal/stray.json", "{}");
    EXPECT_FALSE(repair::alreadyCarriedOut(s.game, "plan-9", found));
    Call other = first;
    // An id that has not run yet, so the refusal below can only come from the stray journal file.
    // Reason 5 is the one for an engine that is not ready.
    other.planId = "plan-9";
    const repair::RunResult stray = run(s, {replaceFrom(s, "plugins/a.dll", "newer")}, s.options(), other);
    EXPECT_EQ(stray.outcome, 2);
    EXPECT_EQ(stray.reason, 5);
}

// With mode 0 an ordinary snapshot of the whole folder takes the place of the targeted one. Its
// name starts with the "before_test_" that run() passes, the old file lies in it under its own
// relative path, and no safety snapshot is counted.
TEST(Executor, AFullSnapshotModeTakesAWholeSnapshotFirst) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    auto o = s.options();
    o.snapshotMode = 0;
    const repair::RunResult r = run(s, {replaceFrom(s, "plugins/a.dll", "new-a")}, o);
    EXPECT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(r.snapshotName.rfind("before_test_", 0), 0u);
    EXPECT_EQ(testsupport::readAll(s.snaps / r.snapshotName / "plugins/a.dll"), "old-a");
    EXPECT_EQ(s.safetySnapshots(), 0u);
}

TEST(Executor, SmallHelpers) {
    // A value outside 1 to 365 becomes the default of 30; it is not moved to the nearest limit. So
    // 366 gives 30 and not 365, while 365 itself is kept.
    EXPECT_EQ(repair::clampSnapshotDays(0), 30);
    EXPECT_EQ(repair::clampSnapshotDays(1), 1);
    EXPECT_EQ(repair::clampSnapshotDays(365), 365);
    EXPECT_EQ(repair::clampSnapshotDays(366), 30);
    EXPECT_EQ(repair::clampSnapshotDays(-5), 30);

    testsupport::TempDir dir;
    const fs::path game = dir / "Game";
    fs::create_directories(game / "sub");
    EXPECT_TRUE(repair::isSameOrInside(game, game));
    EXPECT_TRUE(repair::isSameOrInside(game / "sub", game));
    // Letter case is ignored whatever the file system does, and the path need not exist. The next
    // line adds a ".." inside the path and a slash at the end of the root, neither of which may
    // change the answer.
    EXPECT_TRUE(repair::isSameOrInside(dir / "GAME" / "x", game));
    EXPECT_TRUE(repair::isSameOrInside(game / "sub/../sub/x", game.string() + "/"));
    // "Game2" begins with the letters of "Game" but is a sibling. The comparison has to go by
    // whole path components, not by the start of the text.
    EXPECT_FALSE(repair::isSameOrInside(dir / "Game2", game));
    EXPECT_FALSE(repair::isSameOrInside(dir.path(), game));
    EXPECT_TRUE(repair::isSameOrInside(game, game.root_path()));

    // Three issues give two lines, with a line break between them and none at the end.
    EXPECT_EQ(repair::describeIssues({{22, -1, {}}, {0, -1, {}}, {13, 0, "a.ini"}}),
              "The prepared change is not the approved repair. Nothing was changed.\nThe file is missing: a.ini");

    // A fresh file is never one that exists, never through a link.
    bool created = true;
    const std::string data = "abc";
    EXPECT_TRUE(repair::writeFreshFile(dir / "w1", {}, &data, created));
    EXPECT_TRUE(created);
    // The existing file is refused and created turns false. That tells the caller that the file is
    // not its own, so it must not be cleaned up as a leftover.
    EXPECT_FALSE(repair::writeFreshFile(dir / "w1", {}, &data, created));
    EXPECT_FALSE(created);
    // With neither a source nor data the write fails, but only after the file was made. So the
    // call returns false while created is true, and the caller has a file to remove.
    EXPECT_FALSE(repair::writeFreshFile(dir / "w3", {}, nullptr, created));
    EXPECT_TRUE(created);
    if (testsupport::kPosixFiles) {
        platform::FileStatus st;
        ASSERT_EQ(platform::statPath(dir / "w1", st), 0);
        // The mask drops the bits that are not permissions. What remains lets the owner read and
        // write and gives no access to anyone else.
        EXPECT_EQ(st.permissions & 0777, 0600u);
    }
}

// The link points to a name that does not exist. A plain open for writing would follow it and
// create "elsewhere"; creation must instead fail on the link itself, and the missing target at the
// end proves that nothing went through.
TEST(Executor, AFreshFileIsNeverWrittenThroughALink) {
    testsupport::TempDir dir;
    bool created = true;
    const std::string data = "abc";
    ASSERT_TRUE(testsupport::makeLink(dir / "elsewhere", dir / "w2"));
    ASSERT_TRUE(fs::is_symlink(dir / "w2"));
    EXPECT_FALSE(repair::writeFreshFile(dir / "w2", {}, &data, created));
    EXPECT_FALSE(created);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(Executor, PlanStepsCompareByKind) {
    txengine::Plan plan;
    txengine::Step create;
    create.type = txengine::StepType::create;
    create.path = "a";
    create.after = std::string(64, 'A');
    create.afterSize = 3;
    // The before fields are filled in on purpose although a create has none. They must not count,
    // or the comparison below would find a difference. The digest in capitals also matches its
    // lower-case twin in the change.
    create.before = std::string(64, '0');
    create.beforeSize = 99;
    plan.steps.push_back(create);
    repair::FileChange c;
    c.kind = 1;
    c.path = "a";
    c.afterSha256 = std::string(64, 'a');
    c.afterSize = 3;
    EXPECT_TRUE(repair::matchesApprovedSteps({c}, plan).empty());
    // Unlike digests, paths are compared with their letter case: "A" is not the approved "a".
    c.path = "A";
    EXPECT_EQ(repair::matchesApprovedSteps({c}, plan).size(), 1u);
    c.path = "a";
    c.afterSize = 4;
    EXPECT_EQ(repair::matchesApprovedSteps({c}, plan)[0].code, 22);
    // A step that nobody approved is an issue too, so a plan longer than the list cannot pass.
    EXPECT_EQ(repair::matchesApprovedSteps({}, plan).size(), 1u);
    const auto digests = repair::stepDigestsOfPlan(plan);
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(digests[0].kind, 1);
}

}  // namespace

namespace {

// Must use the same layout and local time as the names of work folders, or the folders made from
// it would not compete with a change's own. A stamp such as 20200101_000000 has 15 characters and
// fits the buffer with its closing zero.
std::string timeStampIn(int seconds) {
    const std::time_t t = std::time(nullptr) + seconds;
    const std::tm local = testsupport::localTime(t);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

// A change killed part-way leaves its work folder (a full copy of the new
// content). A retry at once is not refused for its name, the next change takes
// the leftover away, and a folder that a live change holds is never touched.
// The two replacements of the scene under args[0], ended once the first
// copy is written.
std::vector<repair::FileChange> twoReplacements(GuardedScene& s) {
    return {replaceFrom(s, "plugins/a.dll", "new-a"), replaceFrom(s, "plugins/b.dll", "new-b")};
}
const testsupport::ChildBody kEndedChange("executor-ended-change", [](const testsupport::ChildArgs& args) {
    // Built on the folder of the parent's scene instead of a new one, so the leftover lies where
    // the parent looks for it.
    GuardedScene s{fs::path(args.at(0))};
    const std::vector<repair::FileChange> changes = twoReplacements(s);
    auto o = s.options();
    int files = 0;
    o.onWorkFile = [&](const fs::path&) {
        if (++files == 2) platform::endProcessNow(testsupport::kCrashExitCode);  // the first copy is written
    };
    run(s, changes, o);
    return 0;
});

// Makes and holds a work folder in args[0] as a live change of another
// process does, until killed.
const testsupport::ChildBody kLiveChange("executor-live-change", [](const testsupport::ChildArgs& args) -> int {
    // Local to the body, so the folder stays held for as long as holderReady does not return.
    platform::HeldFolder held;
    testsupport::holderReady(!held.make(fs::path(args.at(0)), "other_20200101_000000_", ".change"));
});

// The work root ends up with three sorts of folder: one left by a killed change, two with names of
// the current seconds, and one held by a live process. The next change may remove the first and
// its own, and must leave the others.
TEST(Executor, WorkFoldersOfKilledChangesGoWithTheNextChange) {
    GuardedScene s;
    s.write("plugins/a.dll", "old-a");
    s.write("plugins/b.dll", "old-b");
    const std::vector<repair::FileChange> changes = twoReplacements(s);
    // Runs before any other folder is made, so the count of one below can only be the killed
    // change's folder.
    const testsupport::ChildEnd killed = testsupport::runChild(kEndedChange, {s.dir.path().string()});
    ASSERT_TRUE(killed.crashed());
    ASSERT_FALSE(s.workEmpty());
    const std::size_t left = std::distance(fs::directory_iterator(s.work), fs::directory_iterator());
    ASSERT_EQ(left, 1u);

    // Names as a change of this second or the next would take them.
    const std::vector<std::string> taken = {"test_" + timeStampIn(0), "test_" + timeStampIn(1)};
    for (const std::string& name : taken) fs::create_directories(s.work / name);
    // A live change of another process holds its folder.
    testsupport::HolderChild holder(kLiveChange, {s.work.string()});
    ASSERT_TRUE(holder.took());
    std::string live;
    // The name has to be looked up because the holder passes only the start of it. The prefix
    // "other_" sets it apart from the folders that begin with "test_".
    for (const auto& e : fs::directory_iterator(s.work))
        if (e.path().filename().string().rfind("other_", 0) == 0) live = e.path().filename().string();
    ASSERT_FALSE(live.empty());

    std::vector<fs::path> seen;
    auto o = s.options();
    o.onWorkFile = [&](const fs::path& p) { seen.push_back(p); };
    const repair::RunResult r = run(s, changes, o);
    EXPECT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(s.read("plugins/a.dll"), "new-a");
    ASSERT_FALSE(seen.empty());
    // The change's own folder must be gone as well, not just the one left by the killed change.
    EXPECT_FALSE(fs::exists(seen.front().parent_path()));
    std::vector<std::string> remaining;
    for (const auto& e : fs::directory_iterator(s.work)) remaining.push_back(e.path().filename().string());
    // A directory is listed in no fixed order. After sorting, "other_" comes before "test_" and
    // the earlier stamp before the later one, which is the order of the expected list.
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, (std::vector<std::string>{live, taken[0], taken[1]}))
        << "the killed change's folder goes, the live one and foreign names stay";
}

}  // namespace
