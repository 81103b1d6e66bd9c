#pragma once
// Long work off the GUI thread: a view's or the main window's BackgroundTask
// reports through queued thread events. Also the progress record the
// events carry, the texts of a running snapshot and the process-wide status
// sink through which views write into the main window's status bar.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

#include "snapshots/snapshot_manager.h"

namespace ui {

struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string message;  // UTF-8, translated by the poster

    int percent() const;
    wxString text() const;
};

void postProgress(wxEvtHandler* target, wxEventType type, Progress progress);
Progress progressFromEvent(const wxThreadEvent& event);
// Queues a thread event of `type` carrying `text` (any thread).
void postText(wxEvtHandler* target, wxEventType type, const wxString& text);

}  // namespace ui

class BackgroundTask {
public:
    BackgroundTask() = default;
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;
    // The owner joins before it goes; a worker still held is joined here.
    ~BackgroundTask();

    // Starts `task` on a new worker, with `cancel` reset. Refused (false,
    // nothing started) while the previous task still runs: the GUI thread
    // never waits for a worker here. A finished worker is joined first.
    // Throws std::system_error when no thread can be made.
    bool start(std::function<void()> task, std::function<void(const std::string&)> onError);
    // Waits for the worker (not when called on the worker itself).
    void join();
    bool running() const;

    std::atomic<bool> cancel{false};

private:
    struct Block {
        std::function<void()> task;
        std::function<void(const std::string&)> onError;
    };
    static void run(std::unique_ptr<Block> block, std::shared_ptr<std::atomic<bool>> finished);

    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

// -1 when no snapshot runs or it is counting, 100 while its list is saved or
// it has no files, else the share of files done.
int snapshotProgressPercent(const SnapshotProgress& progress);
wxString snapshotProgressText(const SnapshotProgress& progress);

void setStatusSink(std::function<void(const wxString&)> sink);
void showStatus(const wxString& text);
