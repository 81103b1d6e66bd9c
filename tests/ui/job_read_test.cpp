// A read run as a view's job: its answer or what it threw comes back, a read
// of a job already cancelled never starts, and a read that does not stop is
// left behind at once when its job is cancelled, told to stop and let finish
// on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ui/job_read.h"
#include "ui/reader.h"

namespace {

using namespace std::chrono_literals;

TEST(ReadOrAbandon, GivesTheAnswerOrWhatTheReadThrewAndStartsNoReadForACancelledJob) {
    struct Case {
        const char* name;
        bool cancelled;  // the job's cancel flag is up before the read
        bool throws;
        std::optional<int> answer;
        bool readRuns;
    };
    for (const Case c : {Case{"answer", false, false, 7, true}, Case{"throws", false, true, std::nullopt, true},
                         Case{"cancelled first", true, false, std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        const std::atomic<bool> cancel{c.cancelled};
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto stopSeen = std::make_shared<std::atomic<bool>>(true);
        const auto read = [&] {
            return ui::readOrAbandon<int>(cancel, [ran, stopSeen, throws = c.throws](const std::atomic<bool>& stop) {
                *ran = true;
                *stopSeen = stop.load();
                if (throws) throw std::runtime_error("the log could not be read");
                return 7;
            });
        };
        if (c.throws) {
            try {
                read();
                ADD_FAILURE() << "nothing thrown";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "the log could not be read");
            }
        } else {
            EXPECT_EQ(read(), c.answer);
        }
        EXPECT_EQ(ran->load(), c.readRuns);
        if (c.readRuns) {
            EXPECT_FALSE(stopSeen->load());
        }
    }
}

TEST(ReadOrAbandon, AStuckReadIsLeftBehindWhenItsJobIsCancelledAndFinishesOnItsOwn) {
    std::atomic<bool> cancel{false};
    struct Held {
        std::atomic<bool> entered{false}, release{false}, stopSeen{false}, finished{false};
    };
    auto held = std::make_shared<Held>();
    std::optional<std::optional<std::string>> answer;
    std::thread job([&] {
        answer = ui::readOrAbandon<std::string>(cancel, [held](const std::atomic<bool>& stop) {
            held->entered = true;
            // Blocked as in a read of a file system that does not answer (for
            // five seconds at most: a wait for it shows as late, not stuck).
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (!held->release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
            held->stopSeen = stop.load();
            held->finished = true;
            return std::string("late");
        });
    });
    while (!held->entered) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    cancel = true;
    job.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    EXPECT_FALSE(held->finished);

    held->release = true;
    for (int i = 0; i < 5000 && !held->finished; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(held->finished);
    EXPECT_TRUE(held->stopSeen);  // it was told to stop
}

// The read probe runs on the read's worker before the read, so a probe that
// holds keeps the read from starting while the job stays cancellable, and what
// the probe throws comes back as what the read threw.
TEST(ReadOrAbandon, TheReadProbeRunsFirstOnTheReadsWorkerAndWhatItThrowsIsTheAnswer) {
    struct Probe {
        std::atomic<bool> entered{false}, release{false};
        std::atomic<bool> throws{false};
        std::thread::id thread;
    };
    auto probe = std::make_shared<Probe>();
    struct Cleanup {
        ~Cleanup() { ui::readProbeForTesting() = nullptr; }
    } cleanup;
    ui::readProbeForTesting() = [probe] {
        probe->thread = std::this_thread::get_id();
        probe->entered = true;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!probe->release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        if (probe->throws) throw std::runtime_error("Input/output error: plugins");
    };
    auto readRan = std::make_shared<std::atomic<bool>>(false);
    const auto read = [readRan](const std::atomic<bool>&) {
        *readRan = true;
        return 3;
    };

    // Held by the probe: the read has not begun, and Cancel leaves it behind.
    std::atomic<bool> cancel{false};
    std::optional<std::optional<int>> answer;
    std::thread::id jobThread;
    std::thread job([&] {
        jobThread = std::this_thread::get_id();
        answer = ui::readOrAbandon<int>(cancel, read);
    });
    while (!probe->entered) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(answer.has_value());
    EXPECT_FALSE(readRan->load());
    cancel = true;
    job.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    EXPECT_NE(probe->thread, jobThread);
    probe->release = true;  // the read left behind runs now, on its own
    for (int i = 0; i < 5000 && !*readRan; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(readRan->load());

    // A probe that throws is a read that threw.
    probe->entered = false;
    probe->throws = true;
    const std::atomic<bool> notCancelled{false};
    try {
        ui::readOrAbandon<int>(notCancelled, read);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Input/output error: plugins");
    }
    EXPECT_TRUE(probe->entered);
}

}  // namespace
