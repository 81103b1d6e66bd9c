// The read primitive: newest request wins, requests made while a read runs
// collapse into one more, errors arrive as text once, and an answer whose
// Reader or window is gone is dropped without anyone waiting for the read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <wx/frame.h>

#include "gui_support/gui_test.h"
#include "ui/reader.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the GUI thread's queue: workers post, the test runs what came.
// What a worker posts after the test ended goes to the shared queue, which
// lives as long as any poster does.
class Mailbox {
public:
    void post(std::function<void()> call) { State::post(*state_, std::move(call)); }
    ui::Reader<int>::Post poster() {
        return [state = state_](std::function<void()> call) { State::post(*state, std::move(call)); };
    }
    // Runs the next posted call; false when none came within ten seconds (a
    // process's first exceptions under Wine on a loaded machine take seconds
    // to unwind).
    bool runNext() {
        std::function<void()> call;
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (!state_->arrived.wait_for(lock, 10s, [this] { return !state_->calls.empty(); })) return false;
            call = std::move(state_->calls.front());
            state_->calls.pop_front();
        }
        call();
        return true;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<std::function<void()>> calls;
        static void post(State& s, std::function<void()> call) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.calls.push_back(std::move(call));
            s.arrived.notify_all();
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Holds every read on its worker until released, and counts the reads begun.
// The workers are detached and may still be inside the probe when a test
// ends: the destructor releases them and waits until none is left inside, so
// no worker touches this object (or the next test's stack) afterwards.
class HeldReads {
public:
    HeldReads() {
        ui::readProbeForTesting() = [this] {
            ++inside;
            ++begun;
            while (!released.load()) std::this_thread::sleep_for(2ms);
            --inside;
        };
    }
    ~HeldReads() {
        released = true;
        for (int i = 0; i < 5000 && inside.load() > 0; ++i) std::this_thread::sleep_for(1ms);
        ui::readProbeForTesting() = nullptr;
    }
    bool waitBegun(int n) {
        for (int i = 0; i < 1000 && begun.load() < n; ++i) std::this_thread::sleep_for(2ms);
        return begun.load() >= n;
    }
    std::atomic<bool> released{false};
    std::atomic<int> begun{0};
    std::atomic<int> inside{0};
};

// Each row makes requests while the first read is held, then lets the reads
// run to their end: only the newest request's answer arrives, and the reads
// made are the first and at most one more.
TEST(Reader, NewestRequestWinsAndRepeatsCollapseIntoOneMore) {
    struct Case {
        const char* what;
        std::vector<int> requests;
        bool forgetAfter;
        std::vector<int> answers;
        int reads;
    } cases[] = {
        {"one request", {1}, false, {1}, 1},
        {"two requests", {1, 2}, false, {2}, 2},
        {"many requests", {1, 2, 3, 4, 5}, false, {5}, 2},
        {"forgotten", {1}, true, {}, 1},
        {"forgotten with one waiting", {1, 2, 3}, true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mailbox mail;
        std::vector<int> answers;
        std::atomic<int> reads{0};
        {
            HeldReads hold;
            ui::Reader<int> reader(nullptr, mail.poster());
            for (int n : c.requests)
                reader.request(
                    [n, &reads] {
                        ++reads;
                        return n;
                    },
                    [&answers](int v) { answers.push_back(v); });
            EXPECT_TRUE(reader.running());
            ASSERT_TRUE(hold.waitBegun(1));
            if (c.forgetAfter) reader.forget();
            hold.released = true;
            for (int i = 0; i < c.reads; ++i) ASSERT_TRUE(mail.runNext());
            EXPECT_FALSE(reader.running());
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(reads.load(), c.reads);
    }
}

// A read that throws reaches `failed` with its text, once; an answer after
// it goes to `answered` again.
TEST(Reader, ErrorsArriveAsTextAndTheNextReadAnswers) {
    struct Case {
        const char* what;
        std::function<int()> read;
        std::string error;
        std::vector<int> answers;
    } cases[] = {
        {"a failure with a message", [] () -> int { throw std::runtime_error("The drive is gone."); },
         "The drive is gone.", {}},
        {"something else thrown", [] () -> int { throw 7; }, "An unknown error occurred.", {}},
        {"an answer", [] { return 3; }, "", {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mailbox mail;
        ui::Reader<int> reader(nullptr, mail.poster());
        std::vector<int> answers;
        std::vector<std::string> errors;
        reader.request(
            c.read, [&](int v) { answers.push_back(v); }, [&](const std::string& e) { errors.push_back(e); });
        ASSERT_TRUE(mail.runNext());
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        reader.request([] { return 9; }, [&](int v) { answers.push_back(v); });
        ASSERT_TRUE(mail.runNext());
        EXPECT_EQ(answers.back(), 9);
    }
}

// The Reader goes while its read is held: nothing waits, and the answer that
// comes later is dropped.
TEST(Reader, AnswerAfterTheReaderWentIsDropped) {
    Mailbox mail;
    bool answered = false;
    HeldReads hold;
    auto reader = std::make_unique<ui::Reader<int>>(nullptr, mail.poster());
    reader->request([] { return 1; }, [&](int) { answered = true; });
    ASSERT_TRUE(hold.waitBegun(1));
    const auto before = std::chrono::steady_clock::now();
    reader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    hold.released = true;
    ASSERT_TRUE(mail.runNext());
    EXPECT_FALSE(answered);
}

// A window that reads is closed while its read is held on a slow drive:
// closing returns at once and the answer is dropped when it comes.
TEST(GuiReader, ClosingTheWindowWhileAReadIsHeldDoesNotWait) {
    HeldReads hold;
    bool answered = false;
    struct Reading : wxFrame {
        Reading() : wxFrame(nullptr, wxID_ANY, "reading"), reader(this) {}
        ui::Reader<int> reader;
    };
    auto* frame = new Reading;
    frame->Show();
    guitest::pump(30);
    frame->reader.request([] { return 1; }, [&](int) { answered = true; });
    ASSERT_TRUE(hold.waitBegun(1));
    const auto before = std::chrono::steady_clock::now();
    frame->Destroy();
    guitest::pump(50);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    hold.released = true;
    guitest::pump(200);
    EXPECT_FALSE(answered);

    // A window that stays gets its answer through the application's queue.
    auto* open = new Reading;
    open->Show();
    open->reader.request([] { return 2; }, [&](int) { answered = true; });
    EXPECT_TRUE(guitest::pumpUntil([&] { return answered; }, 3000));
    open->Destroy();
    guitest::pump(30);
}

}  // namespace
