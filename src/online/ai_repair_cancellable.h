#pragma once
// A task run on a thread of its own with a cancel flag: the worker half of the
// AI Repair view's `runCancellable`. The view shows its modal progress dialog,
// calls waitFor(100) until it gives true, pulses the dialog meanwhile and
// calls cancel() when Cancel was pressed; then take() joins the thread and
// gives the task's result or throws the task's exception. Cancel only raises
// the flag: the task decides how soon it returns.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace airepair {

template <typename T>
class CancellableRun {
public:
    using Task = std::function<T(const std::atomic<bool>& cancel)>;

    // Starts the task; throws std::system_error when no thread can be started.
    explicit CancellableRun(Task task) {
        auto flag = cancel_;
        std::packaged_task<T()> packaged([task = std::move(task), flag]() { return task(*flag); });
        future_ = packaged.get_future();
        thread_ = std::thread(std::move(packaged));
    }
    ~CancellableRun() {
        if (thread_.joinable()) {
            cancel_->store(true);
            thread_.join();
        }
    }
    CancellableRun(const CancellableRun&) = delete;
    CancellableRun& operator=(const CancellableRun&) = delete;

    // True once the task has returned (or thrown).
    bool waitFor(int milliseconds) {
        return future_.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
    }
    void cancel() { cancel_->store(true); }
    bool cancelled() const { return cancel_->load(); }
    // Joins the thread; the task's result, or its exception thrown here.
    T take() {
        if (thread_.joinable()) thread_.join();
        return future_.get();
    }

private:
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::future<T> future_;
    std::thread thread_;
};

// Runs the task on its own thread and waits for it without a window, calling
// `tick` (may be empty) every `tickMs` until it returns; `tick` answers true to
// raise the cancel flag. What runCancellable does without its dialog.
template <typename T>
T runCancellableWith(typename CancellableRun<T>::Task task, const std::function<bool()>& tick, int tickMs = 100) {
    CancellableRun<T> run(std::move(task));
    while (!run.waitFor(tickMs)) {
        if (tick && tick()) run.cancel();
    }
    return run.take();
}

}  // namespace airepair
