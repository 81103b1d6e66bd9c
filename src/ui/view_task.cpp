/*
 * Runs one job at a time on a worker thread and brings its progress and end back to the GUI
 * thread. startJob() refuses while busy and goes through the look for a running game when a folder
 * is given; launch() then shows the row, raises busy_ and starts the worker. What the worker posts
 * passes a shared guard, so calls that arrive after the ViewTask is gone do nothing. A job's end
 * reaches finished(), which takes the row down before the view's done or failed is called.
 */
#include "ui/view_task.h"

#include <exception>

#include <wx/sizer.h>

#include "ui/control_helpers.h"
#include "ui/mnemonics.h"
#include "ui/text.h"

namespace ui {

ProgressRow::ProgressRow(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    gauge_ = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(FromDIP(160), -1));
    status_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    cancel_ = new wxButton(this, wxID_ANY, tr("Cancel"));
    row->Add(gauge_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(8));
    row->Add(status_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(8));
    row->Add(cancel_, 0, wxALIGN_CENTER_VERTICAL);
    SetSizer(row);
    cancel_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (onCancel) onCancel();
    });
    // Falls back to the parent itself when no top-level window is found above it.
    cancelOnEscape(wxGetTopLevelParent(parent) ? wxGetTopLevelParent(parent) : parent, cancel_);
    cancel_->Disable();
    Hide();
}

void ProgressRow::begin(const wxString& status) {
    status_->SetLabel(status);
    status_->SetToolTip(status);
    gauge_->Pulse();
    cancel_->Enable();
    Show();
    if (GetParent()) GetParent()->Layout();
}

void ProgressRow::update(const Progress& progress) {
    if (progress.total == 0)
        gauge_->Pulse();
    else
        gauge_->SetValue(progress.percent());
    const wxString text = progress.text();
    // Equal text is not set again, and an empty one keeps the last message.
    if (!text.empty() && text != status_->GetLabel()) {
        status_->SetLabel(text);
        status_->SetToolTip(text);
    }
}

void ProgressRow::cancelling() {
    cancel_->Disable();
    status_->SetLabel(tr("Cancelling..."));
}

void ProgressRow::end() {
    gauge_->SetValue(0);
    cancel_->Disable();
    Hide();
    if (GetParent()) GetParent()->Layout();
}

std::function<void(const std::atomic<bool>&)>& ViewTask::jobProbeForTesting() {
    static std::function<void(const std::atomic<bool>&)> probe;
    return probe;
}

ViewTask::ViewTask(wxWindow* owner, ProgressRow* row) : owner_(owner), row_(row), look_(owner) {
    guard_->owner = this;
    if (row_) row_->onCancel = [this] { cancel(); };
    // The look's box ("Close the game first") ends the wait.
    look_.onRunningChanged = [this] {
        // A look that ends without a job has no finished() to lower busy_; while the worker runs,
        // finished() does it.
        if (!look_.running() && !worker_.running() && busy_) setBusy(false);
    };
}

ViewTask::~ViewTask() {
    // Cleared before the join: calls the worker still posts find no owner and are dropped. The
    // cancel flag is not raised here, so the join waits for the job's own end.
    guard_->owner = nullptr;
    if (row_) row_->onCancel = nullptr;
    worker_.join();
}

void ViewTask::cancel() {
    if (!busy_ || worker_.cancel.load()) return;
    // Raises a flag and returns: the job runs on until it looks at the flag, and busy_ stays up
    // until finished().
    worker_.cancel = true;
    if (row_) row_->cancelling();
}

void ViewTask::setBusy(bool busy) {
    busy_ = busy;
    if (onBusyChanged) onBusyChanged();
}

bool ViewTask::refuseWhileBusy(const wxString& title) {
    if (!busy_ && !worker_.running()) return false;
    messageBox(owner_, tr("Wait until the running task in the game folder has finished."), title,
               wxOK | wxICON_INFORMATION);
    return true;
}

bool ViewTask::lookThen(const wxString& title, const std::filesystem::path& folder, std::function<void()> then) {
    if (refuseWhileBusy(title)) return false;
    setBusy(true);
    if (!look_.start(folder, std::move(then))) {
        setBusy(false);  // an earlier look still runs
        return false;
    }
    return true;
}

bool ViewTask::startJob(const wxString& status, std::function<void(Job&)> work, std::function<void()> done,
                        std::function<void(const std::string&)> failed, const std::filesystem::path& lookFirst) {
    if (lookFirst.empty()) {
        if (refuseWhileBusy(status)) return false;
        launch(status, std::move(work), std::move(done), std::move(failed));
        return true;
    }
    // The arguments are held by copy, as the look may end after this call has returned.
    return lookThen(status, lookFirst, [this, status, work, done, failed] { launch(status, work, done, failed); });
}

void ViewTask::launch(const wxString& status, std::function<void(Job&)> work, std::function<void()> done,
                      std::function<void(const std::string&)> failed) {
    worker_.join();  // the last job has ended: this does not wait
    // The row shows the job before the owner hears of it, so the owner can say what runs.
    if (row_) row_->begin(status);
    setBusy(true);
    auto guard = guard_;
    auto deliver = [guard](std::function<void()> call) {
        postToGuiThread([guard, call = std::move(call)] {
            // Tested when the call runs on the GUI thread, not when the worker posts it, as the
            // owner may go in between.
            if (guard->owner) call();
        });
    };
    ProgressRow* row = row_;
    auto job = std::make_shared<Job>(Job{worker_.cancel, [deliver, guard, row](const Progress& p) {
                                             deliver([guard, row, p] {
                                                 // Progress that arrives with busy_ already down
                                                 // leaves the ended row alone.
                                                 if (guard->owner->busy_ && row) row->update(p);
                                             });
                                         }});
    try {
        worker_.start(
            [this, job, work, done, failed, deliver] {
                if (jobProbeForTesting()) jobProbeForTesting()(job->cancel);
                work(*job);
                deliver([this, done, failed] { finished(done, failed, std::string(), false); });
            },
            [this, done, failed, deliver](const std::string& error) {
                deliver([this, done, failed, error] { finished(done, failed, error, true); });
            });
    } catch (const std::exception& e) {
        // Without a worker no end is posted, so finished() is called directly: failed runs before
        // launch() returns, and startJob() still returns true.
        finished(done, failed, e.what(), true);  // no worker could be made
    }
}

void ViewTask::finished(const std::function<void()>& done, const std::function<void(const std::string&)>& failed,
                        const std::string& error, bool threw) {
    worker_.join();  // it has posted its end: this does not wait
    if (row_) row_->end();
    // The worker is joined and busy_ lowered before done or failed is called, so that either may
    // start the next job without being refused.
    setBusy(false);
    if (threw) {
        if (failed) failed(error);
        return;
    }
    if (done) done();
}

}  // namespace ui
