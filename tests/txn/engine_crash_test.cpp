// Crash proof of the transaction engine: a change of three steps is cut short
// at every call of the file layer, by a power loss that keeps only what was
// flushed, and by SIGKILL from outside at random moments; roll-backs and
// recoveries are cut short too. A fresh process must then find the game
// folder either as it was or fully changed, never a mix, after recovery when
// it asks for one, and the folder status must never be "fine" while mixed.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "support/crash.h"
#include "support/durable_fileops.h"

namespace enginetest {
namespace {

using testsupport::changesDisk;
using testsupport::CrashingFileOps;
using testsupport::distinctEnds;
using testsupport::NoFlushFileOps;
using testsupport::runInChild;

// Nothing runs: the crash proof is about the files, and a process list per
// check would only slow the walks down.
FakeLister nothingRuns;

// Opens, plans and runs the scene's change through `ops`; 0 when made.
int runChange(Scene& s, fileops::FileOps& ops) {
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(ops, s.game, engine, &nothingRuns);
    if (opened.kind != 0 || !engine) return 2;
    txengine::Plan plan;
    if (!engine->makePlan(s.request(), plan)) return 3;
    const auto result = engine->run(plan);
    return result.kind == txengine::TxResult::made ? 0 : 1;
}

// Recovers when the folder asks for it; 0 when the folder ends ready.
int recoverFolder(Scene& s, fileops::FileOps& ops) {
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(ops, s.game, engine, &nothingRuns);
    if (!engine) return 10 + opened.kind;
    if (opened.kind == 1) engine->recoverInterrupted();
    if (engine->state() == 2) engine->retryBlocked();
    return engine->state() == 0 ? 0 : 20 + engine->state();
}

// What a fresh process finds: a mixed folder is never "fine", and after
// recovery the folder is the original or the changed one, and ready.
void expectWholeState(Scene& s, const std::string& where) {
    SCOPED_TRACE(where);
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(s.real, s.game, engine, &nothingRuns);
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
    {
        Scene dry;
        NoFlushFileOps fast(dry.real);
        CrashingFileOps counting(fast, 0);
        ASSERT_EQ(runChange(dry, counting), 0);
        total = counting.calls();
    }
    ASSERT_GT(total, 20);
    RecordProperty("calls", total);
    int original = 0, applied = 0;
    for (int n = 1; n <= total; ++n) {
        Scene s;
        const auto end = runInChild([&] {
            NoFlushFileOps fast(s.real);
            CrashingFileOps crashing(fast, n);
            return runChange(s, crashing);
        });
        ASSERT_TRUE(end.crashed()) << "call " << n;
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

TEST(EngineCrashTest, SigkillAtRandomMomentsLeavesAWholeFolder) {
    // How long one change takes here.
    std::chrono::nanoseconds full{};
    {
        Scene s;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(runChange(s, s.real), 0);
        full = std::chrono::steady_clock::now() - start;
    }
    std::mt19937_64 random(20261214);
    // A few hundred moments, within 45 seconds even on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    int trials = 0, original = 0, applied = 0;
    for (; trials < 300 && std::chrono::steady_clock::now() < deadline; ++trials) {
        Scene s;
        const auto delay = std::chrono::nanoseconds(random() % (full.count() + full.count() / 4 + 1));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            fileops::WindowsFileOps ops;
            ::_exit(runChange(s, ops));
        }
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        expectWholeState(s, "SIGKILL after " + std::to_string(delay.count()) + " ns");
        if (HasFatalFailure()) return;
        (s.isOriginal() ? original : applied)++;
    }
    RecordProperty("trials", trials);
    EXPECT_GE(trials, 30);
    EXPECT_GT(original, 0);
}

// A change whose third step fails, so that it is rolled back; the roll-back
// is ended at each of its calls, then recovery runs in a fresh process.
TEST(EngineCrashTest, RollBackEndedHalfWayAndRunAgainRestoresTheFolder) {
    const auto failThirdMove = [](testsupport::FaultyFileOps& faulty) {
        faulty.failAt(Slot::moveChecked, 4, Status::fromWin32(fileops::Op::moveChecked, 5));
    };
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
        const auto end = runInChild([&] {
            NoFlushFileOps fast(s.real);
            testsupport::FaultyFileOps faulty(fast);
            failThirdMove(faulty);
            CrashingFileOps crashing(faulty, n);
            return runChange(s, crashing);
        });
        ASSERT_TRUE(end.crashed()) << "call " << n;
        expectWholeState(s, "roll-back ended before call " + std::to_string(n));
        if (HasFatalFailure()) return;
        EXPECT_TRUE(s.isOriginal());
    }
}

// An interrupted change (ended before its third step's move), whose recovery
// is ended at each of its calls and then run again.
TEST(EngineCrashTest, RecoveryEndedHalfWayAndRunAgainRestoresTheFolder) {
    const auto interrupt = [](Scene& s) {
        int moves = 0;
        const auto end = runInChild([&] {
            ScriptedFileOps scripted(s.real);
            scripted.rule = [&](Slot slot, const Path&, const Path&) -> std::optional<Status> {
                if (slot == Slot::moveChecked && ++moves == 4) ::_exit(testsupport::kCrashExitCode);
                if (slot == Slot::flushFile || slot == Slot::flushFolder) return Status::ok();
                return std::nullopt;
            };
            return runChange(s, scripted);
        });
        return end.crashed();
    };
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
        const auto end = runInChild([&] {
            NoFlushFileOps fast(s.real);
            CrashingFileOps crashing(fast, n);
            return recoverFolder(s, crashing);
        });
        ASSERT_TRUE(end.crashed()) << "call " << n;
        expectWholeState(s, "recovery ended before call " + std::to_string(n));
        if (HasFatalFailure()) return;
        EXPECT_TRUE(s.isOriginal());
    }
}

}  // namespace
}  // namespace enginetest
