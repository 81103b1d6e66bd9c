#include "ui/reader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <wx/app.h>

#include "foundation/message.h"

namespace ui {

std::function<void()>& readProbeForTesting() {
    static std::function<void()> probe;
    return probe;
}

std::string readErrorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return trUtf8("An unknown error occurred.");
}

void postToGuiThread(std::function<void()> call) {
    if (wxTheApp) wxTheApp->CallAfter(std::move(call));
}

namespace {

// The parked workers and the jobs waiting for one. A worker is never ended:
// with MinGW-w64's threads under Wine, a thread that ends while another
// throws and catches an exception could leave the next one hanging for good
// (one process in a few when several ran at once); threads that live on
// never end beside a throw, and a read costs no thread start either.
struct Workers {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<std::function<void()>>> jobs;
    std::size_t idle = 0;
};

Workers& workers() {
    static Workers* const all = new Workers;  // never destroyed: parked workers use it until the process ends
    return *all;
}

[[noreturn]] void workLoop(Workers& w) {
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        ++w.idle;
        w.wake.wait(lock, [&w] { return !w.jobs.empty(); });
        --w.idle;
        std::shared_ptr<std::function<void()>> job = std::move(w.jobs.front());
        w.jobs.pop_front();
        lock.unlock();
        (*job)();
        job.reset();  // what the job holds goes now, not when the worker takes the next
        lock.lock();
    }
}

}  // namespace

void runDetached(std::function<void()> work) {
    Workers& w = workers();
    auto job = std::make_shared<std::function<void()>>(std::move(work));
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.jobs.push_back(job);
        if (w.idle >= w.jobs.size()) {
            w.wake.notify_one();
            return;
        }
    }
    try {
        std::thread([&w] { workLoop(w); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the job runs here unless a worker took it meanwhile.
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            const auto at = std::find(w.jobs.begin(), w.jobs.end(), job);
            if (at == w.jobs.end()) return;
            w.jobs.erase(at);
        }
        (*job)();
    }
}

}  // namespace ui
