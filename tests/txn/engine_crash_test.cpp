// Crash proof of the transaction engine: a change of three steps is cut short
// at every call of the file layer, by a power loss that keeps only what was
// flushed, and by SIGKILL from outside at random moments; roll-backs and
// recoveries are cut short too. A fresh process must then find the game
// folder either as it was or fully changed, never a mix, after recovery when
// it asks for one, and the folder status must never be "fine" while mixed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "support/crash.h"
#include "support/durable_fileops.h"
#include "platform/processes.h"
#include "platform/testing_process.h"

namespace enginetest {
namespace {

using testsupport::changesDisk;
using testsupport::CrashingFileOps;
using testsupport::distinctEnds;
using testsupport::NoFlushFileOps;
using testsupport::runChild;

// Nothing runs: the crash proof is about the files, and a process list per
// check would only slow the walks down.
FakeLister nothingRuns;

// Opens, plans and runs the scene's change through `ops`; 0 when made. What
// stopped it goes to stderr: a walk's child that ends with its own code instead
// of at its crash point says why.
int runChange(const SceneFolders& s, fileops::FileOps& ops) {
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(ops, s.game, engine, &nothingRuns);
    if (opened.kind != 0 || !engine) {
        std::fprintf(stderr, "the change's open failed: %s\n", txengine::blockedText(opened).c_str());
        return 2;
    }
    txengine::Plan plan;
    if (Status st = engine->makePlan(s.request(), plan); !st) {
        std::fprintf(stderr, "the change's plan failed: %s\n", fileops::describe(st).c_str());
        return 3;
    }
    txengine::CheckReport report;
    const auto result = engine->run(plan, &report);
    if (result.kind == txengine::TxResult::made) return 0;
    std::fprintf(stderr, "the change was not made: %s\n", txengine::resultText(result).c_str());
    for (const txengine::CheckProblem& line : report.problems) {
        if (line.ok) continue;
        std::fprintf(stderr, "  the folder check %d refused %s: %s (%s)\n", static_cast<int>(line.kind),
                     line.path.string().c_str(), line.message.c_str(), fileops::describe(line.status).c_str());
    }
    return 1;
}

// Recovers when the folder asks for it; 0 when the folder ends ready.
int recoverFolder(const SceneFolders& s, fileops::FileOps& ops) {
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(ops, s.game, engine, &nothingRuns);
    if (!engine) return 10 + opened.kind;
    if (opened.kind == 1) engine->recoverInterrupted();
    if (engine->state() == 2) engine->retryBlocked();
    return engine->state() == 0 ? 0 : 20 + engine->state();
}

// A change whose third move fails, so that it rolls back.
void failThirdMove(testsupport::FaultyFileOps& faulty) {
    faulty.failAt(Slot::moveChecked, 4, Status::fromWin32(fileops::Op::moveChecked, 5));
}

// The child of the walks: in the scene under args[1], ends the process
// before call args[2] of
//   "change"    the scene's change (flushes answered at once),
//   "rollback"  the change whose third move fails, rolling back,
//   "recover"   the recovery of an interrupted change,
//   "journal"   the change, every call made as it is;
// or "interrupt": the change, ended before its fourth checked move.
const testsupport::ChildBody kEndedChange("engine-ended-change", [](const testsupport::ChildArgs& args) {
    const std::string& what = args.at(0);
    const SceneFolders s(args.at(1));
    const int n = std::stoi(args.at(2));
    fileops::WindowsFileOps real;
    NoFlushFileOps fast(real);
    if (what == "change") {
        CrashingFileOps crashing(fast, n);
        return runChange(s, crashing);
    }
    if (what == "rollback") {
        testsupport::FaultyFileOps faulty(fast);
        failThirdMove(faulty);
        CrashingFileOps crashing(faulty, n);
        return runChange(s, crashing);
    }
    if (what == "recover") {
        CrashingFileOps crashing(fast, n);
        return recoverFolder(s, crashing);
    }
    if (what == "journal") {
        CrashingFileOps crashing(real, n);
        return runChange(s, crashing);
    }
    if (what == "killed") {  // runs to its end unless killed; args[3] is made when it begins
        std::ofstream(Path(args.at(3))) << "started";
        return runChange(s, fast);
    }
    int moves = 0;
    ScriptedFileOps scripted(real);
    scripted.rule = [&](Slot slot, const Path&, const Path&) -> std::optional<Status> {
        if (slot == Slot::moveChecked && ++moves == 4) platform::endProcessNow(testsupport::kCrashExitCode);
        if (slot == Slot::flushFile || slot == Slot::flushFolder) return Status::ok();
        return std::nullopt;
    };
    return runChange(s, scripted);
});

// Runs the walks' child on the scene `s`.
testsupport::ChildEnd endedChange(const char* what, const Scene& s, int n) {
    return runChild(kEndedChange, {what, s.dir.path().string(), std::to_string(n)});
}

// What a fresh process finds: a mixed folder is never "fine", and after
// recovery the folder is the original or the changed one, and ready.
void expectWholeState(Scene& s, const std::string& where) {
    SCOPED_TRACE(where);
    // A fresh process needs no flushes to see what the ended one left; without
    // them the walks cost the same on a disk that is slow to flush.
    NoFlushFileOps fast(s.real);
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(fast, s.game, engine, &nothingRuns);
    ASSERT_TRUE(engine) << txengine::blockedText(opened);
    if (opened.kind == 0) {
        ASSERT_TRUE(s.isOriginal() || s.isApplied()) << "a mixed folder reads as fine";
        return;
    }
    if (opened.kind == 1) engine->recoverInterrupted();
    if (engine->state() == 2) engine->retryBlocked();
    ASSERT_EQ(engine->state(), 0) << txregistry::describeFolderStatus(engine->folderStatus());
    ASSERT_TRUE(s.isOriginal() || s.isApplied()) << "the folder is mixed after recovery";
}

TEST(EngineCrashTest, EndingTheProcessAtEveryFileCallLeavesAWholeFolder) {
    int total = 0;
    // Ending before a call that follows one which changed nothing leaves the
    // same files as ending one call earlier: one end per such run of calls.
    std::vector<int> ends;
    {
        Scene dry;
        NoFlushFileOps fast(dry.real);
        testsupport::FaultyFileOps counting(fast);
        ASSERT_EQ(runChange(dry, counting), 0);
        total = static_cast<int>(counting.log().size());
        ends = distinctEnds(counting.log());
    }
    ASSERT_GT(total, 20);
    RecordProperty("calls", total);
    RecordProperty("ends", static_cast<int>(ends.size()));
    int original = 0, applied = 0;
    for (int n : ends) {
        Scene s;
        const auto end = endedChange("change", s, n);
        ASSERT_TRUE(end.crashed()) << "call " << n << ", the child ended with " << end.exitCode;
        expectWholeState(s, "crash before call " + std::to_string(n));
        if (HasFatalFailure()) return;
        (s.isOriginal() ? original : applied)++;
    }
    // Both ends are reached: early crashes roll back, late ones keep the change.
    EXPECT_GT(original, 0);
    EXPECT_GT(applied, 0);
}

// A power loss at call n: that call and every later one fail, and whatever
// was not flushed is lost. Read-only calls between two that change the disk or
// flush it lead to the same files, so one loss per such gap is enough.
TEST(EngineCrashTest, OnlyFlushedDataSurvivesAPowerLoss) {
    std::vector<int> losses;
    {
        Scene dry;
        NoFlushFileOps fast(dry.real);
        testsupport::FaultyFileOps counting(fast);
        ASSERT_EQ(runChange(dry, counting), 0);
        const auto& log = counting.log();
        for (int n = 1; n <= static_cast<int>(log.size()) + 1; ++n) {
            if (n == 1 || n == static_cast<int>(log.size()) + 1) {
                losses.push_back(n);
                continue;
            }
            const Slot previous = log[n - 2].slot;
            if (changesDisk(previous) || previous == Slot::flushFile || previous == Slot::flushFolder)
                losses.push_back(n);
        }
    }
    RecordProperty("losses", static_cast<int>(losses.size()));
    for (int n : losses) {
        Scene s;
        {
            NoFlushFileOps fast(s.real);
            testsupport::FaultyFileOps faulty(fast);
            faulty.failAllFrom(n);
            testsupport::DurableFileOps durable(faulty, s.game);
            runChange(s, durable);
            durable.crash();
        }
        expectWholeState(s, "power lost at call " + std::to_string(n));
        if (HasFatalFailure()) return;
    }
}

// Starting a process costs many times more on Windows than on Linux: fewer
// moments there.
#ifdef _WIN32
constexpr int kRandomMoments = 60;
#else
constexpr int kRandomMoments = 300;
#endif

TEST(EngineCrashTest, SigkillAtRandomMomentsLeavesAWholeFolder) {
    // How long one change takes here, flushes left out as in the children (a
    // process end keeps what was written without them).
    std::chrono::nanoseconds full{};
    {
        Scene s;
        NoFlushFileOps fast(s.real);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(runChange(s, fast), 0);
        full = std::chrono::steady_clock::now() - start;
    }
    std::mt19937_64 random(20261214);
    // A fixed number of moments: where they fall depends on the machine's
    // speed, the verdict of each does not.
    int trials = 0, original = 0, applied = 0;
    for (; trials < kRandomMoments; ++trials) {
        Scene s;
        const auto delay = std::chrono::nanoseconds(random() % (full.count() + full.count() / 4 + 1));
        const Path started = s.dir / "started";
        testsupport::RunningChild child(kEndedChange, {"killed", s.dir.path().string(), "0", started.string()});
        ASSERT_TRUE(child.started());
        // The moment counts from the start of the change, not of the process.
        for (int i = 0; i < 600000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(fs::exists(started));
        std::this_thread::sleep_for(delay);
        child.kill();
        expectWholeState(s, "SIGKILL after " + std::to_string(delay.count()) + " ns");
        if (HasFatalFailure()) return;
        (s.isOriginal() ? original : applied)++;
    }
    RecordProperty("trials", trials);
    RecordProperty("original", original);
    RecordProperty("applied", applied);
}

// The random-moment walk looks at the folder as soon as the killed child's end
// is seen: by then no thread of the child may still write. A child whose four
// threads append to files without a pause is killed again and again, as the
// walks' children are started but without the walks' pause after an end; what
// the files hold when its end is seen must be all they ever hold.
const testsupport::ChildBody kWriters("endless-writers", [](const testsupport::ChildArgs& args) {
    std::vector<std::thread> writers;
    for (int k = 0; k < 4; ++k) {
        writers.emplace_back([folder = Path(args.at(0)), k] {
            std::ofstream out(folder / ("w" + std::to_string(k)), std::ios::binary | std::ios::app);
            const std::string block(512, 'x');
            for (;;) out.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
        });
    }
    for (auto& w : writers) w.join();
    return 0;
});

TEST(KilledChild, WritesNothingOnceItsEndIsSeen) {
    const auto written = [](const Path& folder) {
        std::uintmax_t total = 0;
        for (int k = 0; k < 4; ++k) {
            std::error_code ec;
            const auto size = fs::file_size(folder / ("w" + std::to_string(k)), ec);
            if (!ec) total += size;
        }
        return total;
    };
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        testsupport::TempDir dir;
        const auto program = platform::currentProgramPath();
        platform::ChildProcess child;
        ASSERT_EQ(child.start(program, {program.string(), "--gtest_filter=KilledChild.*"},
                              {{"VINTREL_TEST_CHILD", kWriters.name()},
                               {"VINTREL_TEST_CHILD_ARGS", "[\"" + dir.path().generic_string() + "\"]"},
                               {"GTEST_OUTPUT", ""},
                               {"GTEST_TOTAL_SHARDS", "1"},
                               {"GTEST_SHARD_INDEX", "0"}}),
                  0);
        for (int i = 0; i < 30000 && written(dir.path()) < 64 * 1024; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(written(dir.path()), 64u * 1024);
        const auto end = child.kill();
        EXPECT_TRUE(end.killed) << "it ended by itself with " << end.exitCode;
        const auto atTheEnd = written(dir.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(written(dir.path()), atTheEnd);
    }
}

// A change whose third step fails, so that it is rolled back; the roll-back
// is ended at each of its calls, then recovery runs in a fresh process.
TEST(EngineCrashTest, RollBackEndedHalfWayAndRunAgainRestoresTheFolder) {
    std::vector<int> ends;
    {
        Scene dry;
        NoFlushFileOps fast(dry.real);
        testsupport::FaultyFileOps faulty(fast);
        failThirdMove(faulty);
        ASSERT_EQ(runChange(dry, faulty), 1);
        ASSERT_TRUE(dry.isOriginal());
        // The roll-back begins right after the failed move.
        const auto& log = faulty.log();
        int failed = 0;
        for (std::size_t i = 0; i < log.size() && !failed; ++i) {
            if (log[i].injected) failed = static_cast<int>(i) + 1;
        }
        ASSERT_GT(failed, 0);
        ends = distinctEnds(log, failed + 1);
    }
    ASSERT_GT(ends.size(), 5u);
    RecordProperty("ends", static_cast<int>(ends.size()));
    for (int n : ends) {
        Scene s;
        const auto end = endedChange("rollback", s, n);
        ASSERT_TRUE(end.crashed()) << "call " << n << ", the child ended with " << end.exitCode;
        expectWholeState(s, "roll-back ended before call " + std::to_string(n));
        if (HasFatalFailure()) return;
        EXPECT_TRUE(s.isOriginal());
    }
}

// An interrupted change (ended before its third step's move), whose recovery
// is ended at each of its calls and then run again.
TEST(EngineCrashTest, RecoveryEndedHalfWayAndRunAgainRestoresTheFolder) {
    const auto interrupt = [](Scene& s) { return endedChange("interrupt", s, 0).crashed(); };
    std::vector<int> ends;
    {
        Scene dry;
        ASSERT_TRUE(interrupt(dry));
        ASSERT_FALSE(dry.isOriginal());
        ASSERT_FALSE(dry.isApplied());
        NoFlushFileOps fast(dry.real);
        testsupport::FaultyFileOps logging(fast);
        ASSERT_EQ(recoverFolder(dry, logging), 0);
        ASSERT_TRUE(dry.isOriginal());
        ends = distinctEnds(logging.log(), 1);
    }
    ASSERT_GT(ends.size(), 5u);
    RecordProperty("ends", static_cast<int>(ends.size()));
    for (int n : ends) {
        Scene s;
        ASSERT_TRUE(interrupt(s));
        const auto end = endedChange("recover", s, n);
        ASSERT_TRUE(end.crashed()) << "call " << n << ", the child ended with " << end.exitCode;
        expectWholeState(s, "recovery ended before call " + std::to_string(n));
        if (HasFatalFailure()) return;
        EXPECT_TRUE(s.isOriginal());
    }
}

// A change of two files to the content of generation `k`: "data/a.txt" and
// `second` both get "generation k".
txengine::ChangeRequest generationChange(Scene& s, int k, const std::string& second = "old/c.txt") {
    const std::string content = "generation " + std::to_string(k);
    s.dir.write("work/gen.new", content);
    txengine::ChangeRequest r;
    r.kind = "repair";
    r.name = "generation " + std::to_string(k);
    r.steps.push_back({0, "data/a.txt", s.work / "gen.new"});
    r.steps.push_back({0, second, s.work / "gen.new"});
    return r;
}

// Opens (recovering when asked) and makes the change; 0 when made, else
// what stopped it.
int makeChange(Scene& s, fileops::FileOps& ops, const txengine::ChangeRequest& request, std::string& why) {
    std::unique_ptr<txengine::Engine> engine;
    auto opened = txengine::Engine::open(ops, s.game, engine, &nothingRuns);
    if (engine && opened.kind == 1) engine->recoverInterrupted();
    if (!engine || engine->state() != 0) {
        why = engine ? txregistry::describeFolderStatus(engine->folderStatus()) : txengine::blockedText(opened);
        return 2;
    }
    txengine::Plan plan;
    if (Status st = engine->makePlan(request, plan); !st) {
        why = fileops::describe(st);
        return 3;
    }
    txengine::CheckReport report;
    const auto result = engine->run(plan, &report);
    why = txengine::resultText(result);
    // Which of the folder checks refused, and with what.
    for (const txengine::CheckProblem& line : report.problems) {
        if (line.ok) continue;
        why += "\n  the folder check " + std::to_string(line.kind) + " refused " + line.path.string() + ": " +
               line.message + " (" + fileops::describe(line.status) + ")";
    }
    return result.kind == txengine::TxResult::made ? 0 : 1;
}

// The calls of a journal's creation that a process end can fall before: each
// flush and each rename of the register and journal files, up to the first
// staged copy, and the first call after them.
std::vector<int> journalCreationPoints(const std::vector<testsupport::CallRecord>& log) {
    std::vector<int> points;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const testsupport::CallRecord& call = log[i];
        if (call.slot == Slot::copyFile) {
            points.push_back(static_cast<int>(i) + 1);
            break;
        }
        const std::string where = call.path.generic_string();
        const bool journalOrRegister =
            where.find("/.vintrel/journal") != std::string::npos || where.find("transactions.json") != std::string::npos;
        const bool flushOrRename =
            call.slot == Slot::flushFile || call.slot == Slot::flushFolder || call.slot == Slot::moveFile;
        if (journalOrRegister && flushOrRename) points.push_back(static_cast<int>(i) + 1);
    }
    return points;
}

// A change ended while its journal files were being written never moved a
// file: the next open discards it, so that later changes of the same files
// are not blocked by a journal that no longer fits the folder.
TEST(EngineCrashTest, ChangeEndedWhileItsJournalIsWrittenNeverBlocksLaterChanges) {
    std::vector<int> points;
    {
        Scene dry;
        testsupport::FaultyFileOps logging(dry.real);
        ASSERT_EQ(runChange(dry, logging), 0);
        points = journalCreationPoints(logging.log());
    }
    ASSERT_GT(points.size(), 10u);
    RecordProperty("points", static_cast<int>(points.size()));
    for (int n : points) {
        SCOPED_TRACE("ended before call " + std::to_string(n));
        Scene s;
        const auto end = endedChange("journal", s, n);
        ASSERT_TRUE(end.crashed()) << "the child ended with " << end.exitCode;
        ASSERT_TRUE(s.isOriginal());
        NoFlushFileOps fast(s.real);
        std::string why;
        ASSERT_EQ(makeChange(s, fast, s.request(), why), 0) << why;
        ASSERT_TRUE(s.isApplied());
        ASSERT_EQ(makeChange(s, fast, generationChange(s, 1, "newdir/sub/b.txt"), why), 0) << why;
        EXPECT_EQ(readAll(s.game / "data/a.txt"), "generation 1");
        EXPECT_EQ(readAll(s.game / "newdir/sub/b.txt"), "generation 1");
        // Nothing of the ended change is left behind.
        std::unique_ptr<txengine::Engine> engine;
        txengine::Engine::open(s.real, s.game, engine, &nothingRuns);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->state(), 0);
        for (const auto& t : engine->folderStatus().transactions) {
            EXPECT_EQ(t.verdict, txregistry::Verdict::finished) << t.id;
            EXPECT_NE(t.entry->phase, txregistry::Phase::prepared) << t.id;
        }
        for (const std::string& file : s.filesIn("journal"))
            EXPECT_EQ(file.find(".new"), std::string::npos) << file;
        EXPECT_TRUE(s.filesIn("staging").empty());
        if (HasFatalFailure()) return;
    }
}

// Changes of two files, each ended at a random call of the file layer as a
// killed process ends, one after another in one folder: after each, the folder
// opens (after recovery when asked) ready, with both files of one generation.
// Two walks of 150 changes, each from a seed of its own: the journals a folder
// keeps stop growing after about a hundred such changes, so each walk runs on
// well past that, and a sharded run (under Wine every file call costs a few
// milliseconds) takes the two side by side.
class ManyChangesWalk : public ::testing::TestWithParam<unsigned> {};

constexpr int kWalkChanges = 150;

TEST_P(ManyChangesWalk, KilledAtRandomCallsNeverBlockTheFolder) {
    int total = 0;
    {
        Scene dry;
        CrashingFileOps counting(dry.real, 0);
        std::string why;
        ASSERT_EQ(makeChange(dry, counting, generationChange(dry, 1), why), 0) << why;
        total = counting.calls();
    }
    ASSERT_GT(total, 20);
    Scene s;
    std::mt19937 random(GetParam());
    std::string previousA = kOldA, previousC = kOldC;
    int made = 0;
    for (int k = 1; k <= kWalkChanges; ++k) {
        const int n = 1 + static_cast<int>(random() % static_cast<unsigned>(total + total / 4));
        const txengine::ChangeRequest request = generationChange(s, k);
        SCOPED_TRACE("change " + std::to_string(k) + " ended before call " + std::to_string(n));
        {
            // The change ends before call n as a killed process ends: that
            // call and every later one change nothing, and the engine goes
            // with its lock. No child process is needed for that, so the walk
            // costs little even on a loaded machine.
            NoFlushFileOps fast(s.real);
            testsupport::FaultyFileOps ending(fast);
            ending.failAllFrom(n);
            std::string why;
            makeChange(s, ending, request, why);
        }
        std::unique_ptr<txengine::Engine> engine;
        NoFlushFileOps fast(s.real);
        const auto opened = txengine::Engine::open(fast, s.game, engine, &nothingRuns);
        ASSERT_TRUE(engine) << txengine::blockedText(opened);
        if (opened.kind == 1) engine->recoverInterrupted();
        ASSERT_EQ(engine->state(), 0) << txregistry::describeFolderStatus(engine->folderStatus());
        engine.reset();
        const std::string a = readAll(s.game / "data/a.txt");
        const std::string c = readAll(s.game / "old/c.txt");
        const std::string now = "generation " + std::to_string(k);
        if (a == now) {
            ASSERT_EQ(c, now);
            previousA = previousC = now;
            ++made;
        } else {
            ASSERT_EQ(a, previousA);
            ASSERT_EQ(c, previousC);
        }
    }
    RecordProperty("made", made);
    std::string why;
    NoFlushFileOps fast(s.real);
    EXPECT_EQ(makeChange(s, fast, generationChange(s, kWalkChanges + 1), why), 0) << why;
    EXPECT_EQ(makeChange(s, fast, generationChange(s, kWalkChanges + 2), why), 0) << why;
}

INSTANTIATE_TEST_SUITE_P(EngineCrashTest, ManyChangesWalk, ::testing::Values(20261214u, 20261215u));

}  // namespace
}  // namespace enginetest
