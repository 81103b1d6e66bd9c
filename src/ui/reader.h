#pragma once
// One way for the windows to read off the GUI thread. A Reader starts a typed
// read on a worker and hands its answer, or the text of what it threw, to the
// GUI thread. The newest request wins: a request made while a read runs waits
// as the one next read (a later request takes its place), and the running
// read's answer is dropped. The answer passes a guard that drops it when the
// Reader or its window is gone, so a window never waits for a read on close:
// the worker is detached and owns only the read and a shared guard.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <wx/weakref.h>
#include <wx/window.h>

namespace ui {

// Runs on each read's worker before the read; the tests hold reads with it.
std::function<void()>& readProbeForTesting();
// What a read that threw says: its message, or a general one.
std::string readErrorText(const std::exception_ptr& error);
// Queues `call` on the application's event queue (any thread); dropped when
// there is no application.
void postToGuiThread(std::function<void()> call);
// Runs `work` on a worker nobody waits for: one of the process's parked
// workers, or a new one when all are busy (a read stuck on a slow drive holds
// its worker, never the others); at once when no thread can be made. Workers
// are kept for the process's life rather than ended after each job.
void runDetached(std::function<void()> work);

template <typename T>
class Reader {
public:
    using Read = std::function<T()>;
    using Answered = std::function<void(T)>;
    using Failed = std::function<void(const std::string&)>;
    using Post = std::function<void(std::function<void()>)>;

    // Answers reach `window`'s thread through `post`; a null window guards
    // with the Reader's life alone.
    explicit Reader(wxWindow* window, Post post = postToGuiThread) : post_(std::move(post)) {
        guard_->owner = this;
        guard_->window = window;
        guard_->hasWindow = window != nullptr;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Never waits: the answer of a running read is dropped.
    ~Reader() {
        guard_->owner = nullptr;
        guard_->window = nullptr;
    }

    // Reads with `read` on a worker; on the GUI thread `answered` gets what it
    // returned, or `failed` (when given) the text of what it threw.
    void request(Read read, Answered answered, Failed failed = {}) {
        Request r{std::move(read), std::move(answered), std::move(failed)};
        if (busy_) {
            next_ = std::move(r);
            return;
        }
        launch(std::move(r));
    }
    // Drops the running read's answer and the waiting request.
    void forget() {
        ++ticket_;
        next_.reset();
    }
    // A read runs (its answer may be dropped) or waits.
    bool running() const { return busy_; }

private:
    struct Request {
        Read read;
        Answered answered;
        Failed failed;
    };
    struct Guard {
        Reader* owner = nullptr;
        wxWeakRef<wxWindow> window;
        bool hasWindow = false;
    };
    struct Outcome {
        std::optional<T> value;
        std::string error;
    };

    void launch(Request r) {
        busy_ = true;
        const unsigned ticket = ++ticket_;
        current_ = Request{{}, std::move(r.answered), std::move(r.failed)};
        runDetached([guard = guard_, post = post_, read = std::move(r.read), ticket]() mutable {
            auto outcome = std::make_shared<Outcome>();
            try {
                if (readProbeForTesting()) readProbeForTesting()();
                outcome->value.emplace(read());
            } catch (...) {
                outcome->error = readErrorText(std::current_exception());
            }
            read = nullptr;
            post([guard = std::move(guard), outcome, ticket] {
                if (!guard->owner) return;
                if (guard->hasWindow && (!guard->window || guard->window->IsBeingDeleted())) return;
                guard->owner->answer(ticket, std::move(*outcome));
            });
        });
    }

    void answer(unsigned ticket, Outcome outcome) {
        busy_ = false;
        if (next_) {
            Request next = std::move(*next_);
            next_.reset();
            launch(std::move(next));
            return;
        }
        if (ticket != ticket_) return;
        Request done = std::move(current_);
        if (outcome.value)
            done.answered(std::move(*outcome.value));
        else if (done.failed)
            done.failed(outcome.error);
    }

    Post post_;
    std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
    bool busy_ = false;
    unsigned ticket_ = 0;
    Request current_;
    std::optional<Request> next_;
};

}  // namespace ui
