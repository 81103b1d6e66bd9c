#pragma once
// One way for a view to run work that changes files: a ViewTask runs one job
// at a time on a worker, after the look for a running game where the view
// asks for it, and shows it in the view's ProgressRow (a gauge, a status line
// shortened at its end, and Cancel; Esc presses Cancel wherever the focus is
// in the row's window). Progress, the result and the error reach the GUI
// thread; a start while a job runs is refused with a box. Closing the window
// waits for the job's end: it writes, and a half-made change must finish.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "ui/background_task.h"
#include "ui/game_check.h"
#include "ui/reader.h"

namespace ui {

class ProgressRow : public wxPanel {
public:
    explicit ProgressRow(wxWindow* parent);

    // Shows the row with `status`, the gauge pulsing and Cancel on.
    void begin(const wxString& status);
    // The gauge shows the share done (it pulses while the total is unknown)
    // and the status line the message.
    void update(const Progress& progress);
    // Cancel was pressed: it turns off and the status says so.
    void cancelling();
    // Hides the row; Cancel turns off.
    void end();

    // Called when Cancel is pressed (or Esc in the row's window).
    std::function<void()> onCancel;

    wxGauge* gauge() const { return gauge_; }
    wxStaticText* statusLine() const { return status_; }
    wxButton* cancelButton() const { return cancel_; }

private:
    wxGauge* gauge_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxButton* cancel_ = nullptr;
};

class ViewTask {
public:
    // What the job gets on its worker.
    struct Job {
        const std::atomic<bool>& cancel;
        // Posts progress to the row (any thread).
        std::function<void(const Progress&)> progress;
    };

    // `owner` is the view; `row` (may be null) shows the job.
    ViewTask(wxWindow* owner, ProgressRow* row);
    ViewTask(const ViewTask&) = delete;
    ViewTask& operator=(const ViewTask&) = delete;
    // Waits for a running job's end.
    ~ViewTask();

    // Runs `work` on a worker, after the look for a running game in
    // `lookFirst` when it is not empty; then `done` gets its result on the
    // GUI thread, or `failed` the text of what it threw. False, with a box
    // over the owner, while a job (or its look) runs.
    template <typename T>
    bool start(const wxString& status, std::function<T(Job&)> work, std::function<void(T)> done,
               std::function<void(const std::string&)> failed, const std::filesystem::path& lookFirst = {}) {
        auto result = std::make_shared<std::optional<T>>();
        return startJob(
            status, [work, result](Job& job) { result->emplace(work(job)); },
            [done, result] {
                if (done && *result) done(std::move(**result));
            },
            std::move(failed), lookFirst);
    }

    // Looks for a running game in `folder` as a job's look does (busy
    // meanwhile), then calls `then` on the GUI thread unless the game runs:
    // for a view that asks the user something between the look and its job.
    // False, with a box over the owner titled `title`, while a job (or a
    // look) runs.
    bool lookThen(const wxString& title, const std::filesystem::path& folder, std::function<void()> then);

    // A job or its look runs.
    bool busy() const { return busy_; }
    // The look for a running game runs (no job yet).
    bool looking() const { return look_.running(); }
    // Raises the running job's cancel flag.
    void cancel();
    // Called on the GUI thread when a job starts and when it has ended
    // (before `done` or `failed`): the owner turns its buttons off and on.
    std::function<void()> onBusyChanged;

    // Test seam: called only by tests and src/selftest/. Runs on each job's
    // worker before the job, with the job's cancel flag (the tests hold jobs
    // with it).
    static std::function<void(const std::atomic<bool>&)>& jobProbeForTesting();

private:
    struct Guard {
        ViewTask* owner = nullptr;
    };
    bool refuseWhileBusy(const wxString& title);
    bool startJob(const wxString& status, std::function<void(Job&)> work, std::function<void()> done,
                  std::function<void(const std::string&)> failed, const std::filesystem::path& lookFirst);
    void launch(const wxString& status, std::function<void(Job&)> work, std::function<void()> done,
                std::function<void(const std::string&)> failed);
    void finished(const std::function<void()>& done, const std::function<void(const std::string&)>& failed,
                  const std::string& error, bool threw);
    void setBusy(bool busy);

    wxWindow* owner_;
    ProgressRow* row_;
    GameRunCheck look_;
    BackgroundTask worker_;
    std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
    bool busy_ = false;
};

}  // namespace ui
