// The worker half of the AI Repair view's cancellable calls.
#include "online/ai_repair_cancellable.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using airepair::CancellableRun;
using airepair::runCancellableWith;

TEST(AiRepairCancellable, CancelOnlyRaisesTheFlagAndTheTaskDecides) {
    // A task that ignores the flag runs to its end; its result comes back as usual.
    std::atomic<bool> release{false};
    int ticks = 0;
    const int result = runCancellableWith<int>(
        [&](const std::atomic<bool>& cancel) {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return cancel.load() ? 7 : 3;
        },
        [&] {
            if (++ticks == 3) release = true;
            return true;  // Cancel pressed at every tick
        },
        1);
    EXPECT_EQ(result, 7);
    EXPECT_GE(ticks, 3);
    // A task that watches the flag ends when it is raised.
    CancellableRun<std::string> run([](const std::atomic<bool>& cancel) {
        while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::string("stopped");
    });
    EXPECT_FALSE(run.waitFor(1));
    run.cancel();
    while (!run.waitFor(10)) {
    }
    EXPECT_EQ(run.take(), "stopped");
}

TEST(AiRepairCancellable, AnExceptionOfTheTaskReachesTheCallerAfterTheJoin) {
    EXPECT_THROW(runCancellableWith<int>([](const std::atomic<bool>&) -> int { throw std::runtime_error("no"); },
                                         nullptr, 1),
                 std::runtime_error);
    // Dropped while running: the flag is raised and the thread joined.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        CancellableRun<int> run([ended](const std::atomic<bool>& cancel) {
            while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            *ended = true;
            return 0;
        });
    }
    EXPECT_TRUE(ended->load());
}

}  // namespace
