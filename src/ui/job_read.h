#pragma once
// A read as a ViewTask job: the read runs on a detached worker of its own
// while the job's worker waits for its answer or for the job's cancel flag,
// whichever comes first. On cancel the read is told to stop and left behind
// (it owns what it reads with and its answer is dropped), so Cancel, Esc and
// closing the window never wait for a read stuck in the file system. Only
// for reads: a change must finish what it began. The read probe of
// ui/reader.h runs on the read's worker first, so the tests hold these reads
// as they hold a Reader's.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ui/reader.h"

namespace ui {

// Runs `read` (with its own stop flag, raised when the job is cancelled) and
// returns its answer, or nothing when `cancel` was raised first. What the
// read throws is thrown here. `read` must own everything it uses.
template <typename T>
std::optional<T> readOrAbandon(const std::atomic<bool>& cancel, std::function<T(const std::atomic<bool>&)> read) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        std::atomic<bool> stop{false};
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    if (cancel.load()) return std::nullopt;
    auto shared = std::make_shared<Shared>();
    runDetached([shared, read = std::move(read)]() mutable {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            if (readProbeForTesting()) readProbeForTesting()();
            value.emplace(read(shared->stop));
        } catch (...) {
            error = std::current_exception();
        }
        read = nullptr;
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->value = std::move(value);
        shared->error = error;
        shared->done = true;
        shared->ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->done) {
        if (cancel.load()) {
            shared->stop = true;
            return std::nullopt;
        }
        // The cancel flag is only polled: it has no way to wake this wait.
        shared->ended.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (shared->error) std::rethrow_exception(shared->error);
    return std::move(shared->value);
}

}  // namespace ui
