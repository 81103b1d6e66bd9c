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

using testsupport::CrashingFileOps;
using testsupport::runInChild;

// Opens, plans and runs the scene's change through `ops`; 0 when made.
int runChange(Scene& s, fileops::FileOps& ops) {
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(ops, s.game, engine);
    if (opened.kind != 0 || !engine) return 2;
    txengine::Plan plan;
    if (!engine->makePlan(s.request(), plan)) return 3;
    const auto result = engine->run(plan);
    return result.kind == txengine::TxResult::made ? 0 : 1;
}

// Recovers when the folder asks for it; 0 when the folder ends ready.
int recoverFolder(Scene& s, fileops::FileOps& ops) {
    std::unique_ptr<txengine::Engine> engine;
    const auto opened = txengine::Engine::open(ops, s.game, engine);
    if (!engine) return 10 + opened.kind;
    if (opened.kind == 1) engine->recoverInterrupted();
    if (engine->state() == 2) engine->retryBlocked();
    return engine->state() == 0 ? 0 : 20 + engine->state();
}

// What a fresh process finds: a mixed folder is never "fine", and after
// recovery the folder is the original or the changed one, and ready.
void expectWholeState(Scene& s, const std::string& where) {
    SCOPED_TRACE(where);
    {
        std::unique_ptr<txengine::Engine> engine;
        const auto opened = txengine::Engine::open(s.real, s.game, engine);
        ASSERT_NE(opened.kind, 3);
        ASSERT_NE(opened.kind, 4) << txengine::blockedText(opened);
        if (opened.kind == 0) {
            ASSERT_TRUE(s.isOriginal() || s.isApplied()) << "a mixed folder reads as fine";
        }
    }
    ASSERT_EQ(recoverFolder(s, s.real), 0);
    ASSERT_TRUE(s.isOriginal() || s.isApplied()) << "the folder is mixed after recovery";
    std::unique_ptr<txengine::Engine> engine;
    ASSERT_EQ(txengine::Engine::open(s.real, s.game, engine).kind, 0);
}

int countCalls(const std::function<void(Scene&, fileops::FileOps&)>& body) {
    Scene dry;
    CrashingFileOps counting(dry.real, 0);
    body(dry, counting);
    return counting.calls();
}

TEST(EngineCrashTest, EndingTheProcessAtEveryFileCallLeavesAWholeFolder) {
    const int total = countCalls([](Scene& s, fileops::FileOps& ops) { EXPECT_EQ(runChange(s, ops), 0); });
    ASSERT_GT(total, 20);
    int original = 0, applied = 0;
    for (int n = 1; n <= total; ++n) {
        Scene s;
        const auto end = runInChild([&] {
            CrashingFileOps crashing(s.real, n);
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

TEST(EngineCrashTest, OnlyFlushedDataSurvivesAPowerLoss) {
    int total = 0;
    {
        Scene dry;
        testsupport::FaultyFileOps counting(dry.real);
        ASSERT_EQ(runChange(dry, counting), 0);
        total = counting.totalCalls();
    }
    for (int n = 1; n <= total; ++n) {
        Scene s;
        {
            testsupport::FaultyFileOps faulty(s.real);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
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
    EXPECT_GE(trials, 100);
    EXPECT_GT(original, 0);
}

// A change whose third step fails, so that it is rolled back; the roll-back
// is cut short at each of its calls, then recovery runs in a fresh process.
TEST(EngineCrashTest, RollBackEndedHalfWayAndRunAgainRestoresTheFolder) {
    const auto failThirdMove = [](testsupport::FaultyFileOps& faulty) {
        faulty.failAt(Slot::moveChecked, 4, Status::fromWin32(fileops::Op::moveChecked, 5));
    };
    int total = 0;
    {
        Scene dry;
        testsupport::FaultyFileOps faulty(dry.real);
        failThirdMove(faulty);
        CrashingFileOps counting(faulty, 0);
        ASSERT_EQ(runChange(dry, counting), 1);
        ASSERT_TRUE(dry.isOriginal());
        total = counting.calls();
    }
    // Only the calls from the failed move on belong to the roll-back; crashing
    // every call covers them and what comes before.
    for (int n = 1; n <= total; ++n) {
        Scene s;
        const auto end = runInChild([&] {
            testsupport::FaultyFileOps faulty(s.real);
            failThirdMove(faulty);
            CrashingFileOps crashing(faulty, n);
            return runChange(s, crashing);
        });
        ASSERT_TRUE(end.crashed()) << "call " << n;
        expectWholeState(s, "roll-back cut at call " + std::to_string(n));
        if (HasFatalFailure()) return;
        EXPECT_TRUE(s.isOriginal());
    }
}

// An interrupted change (cut after its second step), whose recovery is cut
// short at each of its calls and then run again.
TEST(EngineCrashTest, RecoveryEndedHalfWayAndRunAgainRestoresTheFolder) {
    // Cut the change where the third step's move is about to happen.
    const auto interrupt = [](Scene& s) {
        int moves = 0;
        const auto end = runInChild([&] {
            ScriptedFileOps scripted(s.real);
            scripted.rule = [&](Slot slot, const Path&, const Path&) -> std::optional<Status> {
                if (slot == Slot::moveChecked && ++moves == 4) ::_exit(testsupport::kCrashExitCode);
                return std::nullopt;
            };
            return runChange(s, scripted);
        });
        return end.crashed();
    };
    int total = 0;
    {
        Scene dry;
        ASSERT_TRUE(interrupt(dry));
        ASSERT_FALSE(dry.isOriginal());
        ASSERT_FALSE(dry.isApplied());
        CrashingFileOps counting(dry.real, 0);
        ASSERT_EQ(recoverFolder(dry, counting), 0);
        ASSERT_TRUE(dry.isOriginal());
        total = counting.calls();
    }
    ASSERT_GT(total, 5);
    for (int n = 1; n <= total; ++n) {
        Scene s;
        ASSERT_TRUE(interrupt(s));
        const auto end = runInChild([&] {
            CrashingFileOps crashing(s.real, n);
            return recoverFolder(s, crashing);
        });
        ASSERT_TRUE(end.crashed()) << "call " << n;
        expectWholeState(s, "recovery cut at call " + std::to_string(n));
        if (HasFatalFailure()) return;
        EXPECT_TRUE(s.isOriginal());
    }
}

}  // namespace
}  // namespace enginetest
