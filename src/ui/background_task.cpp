/*
 * Carries work from a worker thread back to the GUI and turns progress numbers into text. A task
 * runs on its own thread and reports through clones of thread events queued on a window's handler,
 * which that handler processes later in its own event loop. The worker owns its callbacks and
 * shares only a finished flag with the task object, so start() can tell a worker that has ended
 * from one still busy.
 */
#include "ui/background_task.h"

#include <algorithm>
#include <exception>

#include <wx/any.h>

#include "foundation/helpers.h"
#include "foundation/message.h"

namespace ui {

int Progress::percent() const {
    if (total == 0) return 0;
    // Capping done at total keeps the result within 0 to 100, and the cast drops the fraction: 2
    // of 3 gives 66.
    return static_cast<int>(static_cast<double>(std::min(done, total)) * 100.0 / static_cast<double>(total));
}

wxString Progress::text() const {
    if (total == 0) return wxString::FromUTF8(message);
    return wxString::Format("%d%%  (%llu/%llu)  %s", percent(), static_cast<unsigned long long>(done),
                            static_cast<unsigned long long>(total), wxString::FromUTF8(message));
}

void postProgress(wxEvtHandler* target, wxEventType type, Progress progress) {
    if (!target) return;
    wxThreadEvent event(type, wxID_ANY);
    event.SetPayload(progress);
    // QueueEvent takes ownership of the heap clone, so the local event may go at return.
    target->QueueEvent(event.Clone());
}

// Only for events from postProgress; one from postText carries a string and no Progress payload.
Progress progressFromEvent(const wxThreadEvent& event) { return event.GetPayload<Progress>(); }

void postText(wxEvtHandler* target, wxEventType type, const wxString& text) {
    if (!target) return;
    wxThreadEvent event(type, wxID_ANY);
    event.SetString(text);
    target->QueueEvent(event.Clone());
}

}  // namespace ui

BackgroundTask::~BackgroundTask() {
    if (thread_.joinable()) {
        // A thread cannot join itself, and destroying a joinable std::thread ends the program, so
        // a worker that destroys its own task object is detached.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

bool BackgroundTask::running() const { return thread_.joinable() && finished_ && !finished_->load(); }

bool BackgroundTask::start(std::function<void()> task, std::function<void(const std::string&)> onError) {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) return false;
        if (running()) return false;
        thread_.join();
    }
    // Reset only after the old worker is joined, so a cancel meant for it is not cleared while it
    // runs.
    cancel.exchange(false);
    auto block = std::make_unique<Block>(Block{std::move(task), std::move(onError)});
    auto finished = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread(&BackgroundTask::run, std::move(block), finished);
    finished_ = std::move(finished);
    return true;
}

void BackgroundTask::join() {
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
}

void BackgroundTask::run(std::unique_ptr<Block> block, std::shared_ptr<std::atomic<bool>> finished) {
    try {
        block->task();
    } catch (const std::exception& e) {
        if (block->onError) block->onError(e.what());
    } catch (...) {
        if (block->onError) block->onError(trUtf8("An unknown error occurred."));
    }
    // The callbacks and what they captured are destroyed on the worker before the flag is set, so
    // once running() turns false none of them remains.
    block.reset();
    finished->store(true);
}

int snapshotProgressPercent(const SnapshotProgress& p) {
    if (!p.running || p.phase == 0) return -1;
    if (p.phase == 2 || p.filesTotal == 0) return 100;
    // With 3 of 8 files done this gives 37.
    return ui::Progress{p.filesDone, p.filesTotal, {}}.percent();
}

wxString snapshotProgressText(const SnapshotProgress& p) {
    if (!p.running) return wxString();
    const bool safety = p.kind == 1;
    if (p.phase == 0)
        return wxString::FromUTF8(trUtf8(safety ? "Taking a safety snapshot: counting the files..."
                                                : "Taking a snapshot: counting the files..."));
    if (p.phase == 2)
        return wxString::FromUTF8(trUtf8(safety ? "Taking a safety snapshot: saving the file list..."
                                                : "Taking a snapshot: saving the file list..."));
    const std::string format =
        trUtf8(safety ? "Taking a safety snapshot: %d%% (%llu of %llu files), %s of %s copied"
                      : "Taking a snapshot: %d%% (%llu of %llu files), %s of %s copied");
    return wxString::Format(wxString::FromUTF8(format), snapshotProgressPercent(p),
                            static_cast<unsigned long long>(std::min(p.filesDone, p.filesTotal)),
                            static_cast<unsigned long long>(p.filesTotal),
                            wxString::FromUTF8(formatSize(std::min(p.bytesDone, p.bytesTotal))),
                            wxString::FromUTF8(formatSize(p.bytesTotal)));
}

namespace {
std::function<void(const wxString&)>& sink() {
    static std::function<void(const wxString&)> s;
    return s;
}
}  // namespace

void setStatusSink(std::function<void(const wxString&)> s) { sink() = std::move(s); }

// Without a sink the text is dropped.
void showStatus(const wxString& text) {
    if (sink()) sink()(text);
}
