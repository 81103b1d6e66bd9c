/*
 * Finds the known log files of a game on a worker thread, lets the user choose among them in a
 * modal preview and moves the chosen ones to the Trash. showClearLogs copies the test overrides,
 * starts the search and posts its result to the window's thread, where showPreview runs the dialog
 * and reports the outcome. The dialog does the move as its own task and stays open until that task
 * has ended. Failures travel as text in the error member of the preview or of the result, so both
 * stages are reported in one place. A counter covers the whole flow, from the start of the search
 * until the last message is closed.
 */
#include "views/clear_logs_dialog.h"

#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "diagnostics/logclean.h"
#include "foundation/message.h"
#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/mnemonics.h"
#include "ui/reader.h"
#include "ui/text.h"
#include "ui/view_task.h"
#include "ui/theme.h"
#include "views/diagnose_texts.h"
#include "platform/winerror.h"
#include "platform/durable.h"

using diagview::tr;

namespace {

// Set by the test hooks and read by showClearLogs, both under the mutex. launcherSet is separate
// from the path, so an empty launcher folder can be set as an override; for recycle, an empty path
// means no override.
struct Overrides {
    std::mutex mutex;
    bool launcherSet = false;
    std::filesystem::path launcher;
    std::filesystem::path recycle;
};
Overrides& overrides() {
    static Overrides o;
    return o;
}

// The test runs' stand-in for the Trash: a plain folder, filled by a rename
// that never replaces a file of the same name.
bool moveIntoFolder(const std::filesystem::path& folder, const std::filesystem::path& file, std::string& reason) {
    // The error of create_directories is not looked at: if the folder is missing after this, the
    // rename fails and supplies the reason.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path target = folder / file.filename();
    const std::error_code moved = platform::renameNoReplace(file, target);
    if (!moved) return true;
    // A name clash gets its own text, since the file is then left where it was and the user can
    // tell why.
    reason = moved == platform::errorFromErrno(EEXIST) ? trUtf8("a file of that name is already in the Trash folder")
                             : trUtf8("the file could not be moved to the Trash");
    return false;
}

// A find of the logs runs or a preview is up.
std::atomic<int>& flowsRunning() {
    // A count and not a flag, because a second flow may start before the first has ended.
    static std::atomic<int> running{0};
    return running;
}

// Moves the chosen logs (on the dialog's worker).
using MoveLogs = std::function<logclean::ClearResult(const std::vector<logclean::Entry>&)>;

// The preview; "Move to the Trash" moves the checked logs as the dialog's
// task, in its progress row, and the dialog ends with the move.
class ClearLogsDialog : public wxDialog {
public:
    // Row i of the list stands for entries_[i] throughout the dialog. Sorting, adding or removing
    // rows without doing the same to entries_ would move files other than the ones checked.
    ClearLogsDialog(wxWindow* parent, const logclean::Preview& preview, MoveLogs move)
        : wxDialog(parent, wxID_ANY, tr("Clear logs - preview"), wxDefaultPosition, wxDefaultSize,
                   wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
          entries_(preview.entries),
          move_(std::move(move)) {
        SetFont(ui::bodyFont(this));
        auto D = [this](int n) { return FromDIP(n); };
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(new wxStaticText(this, wxID_ANY, tr("Known log files that can be cleared:")), 0,
                    wxLEFT | wxRIGHT | wxTOP, D(12));

        list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(760, 250)), wxLC_REPORT);
        list_->SetName(tr("Known log files that can be cleared"));
        list_->EnableCheckBoxes(true);
        list_->AppendColumn(tr("File"), wxLIST_FORMAT_LEFT, D(240));
        list_->AppendColumn(tr("Belongs to"), wxLIST_FORMAT_LEFT, D(220));
        list_->AppendColumn(tr("Where"), wxLIST_FORMAT_LEFT, D(170));
        list_->AppendColumn(tr("Size"), wxLIST_FORMAT_RIGHT, D(100));
        for (const logclean::Entry& e : entries_) {
            const diagview::ClearLogRow r = diagview::clearLogRow(e);
            const long i = list_->InsertItem(list_->GetItemCount(), r.file);
            list_->SetItem(i, 1, r.owner);
            list_->SetItem(i, 2, r.where);
            list_->SetItem(i, 3, r.size);
            // The check handlers are bound further down, so these first checks do not reach
            // updateSummary while the summary label and the buttons are still missing. The
            // constructor calls it once itself when everything exists.
            list_->CheckItem(i, e.preselected);
        }
        ui::stretchColumn(list_, 1, 180);
        ui::showRowTips(list_);
        column->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(12));

        summary_ = new wxStaticText(this, wxID_ANY, wxString());
        column->Add(summary_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(12));
        auto* note = new wxStaticText(
            this, wxID_ANY,
            tr("The selected files are moved to the Trash; nothing is deleted for good. Only these known log files are "
               "touched, never settings or mods. The launcher's logs are shared by all Rockstar games and are not "
               "selected from the start."));
        note->Wrap(D(760));
        ui::setToneColour(note, ui::Muted);
        column->Add(note, 0, wxLEFT | wxRIGHT | wxTOP, D(12));

        progressRow_ = new ui::ProgressRow(this);
        column->Add(progressRow_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(12));

        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->AddStretchSpacer();
        // The handler bound to this button does not skip the event, so the standard closing of a
        // dialog on wxID_OK does not happen. The dialog ends in moved() instead.
        moveButton_ = new wxButton(this, wxID_OK, tr("Move to the Trash"));
        auto* cancel = cancel_ = new wxButton(this, wxID_CANCEL, tr("Cancel"));
        row->Add(moveButton_, 0, wxRIGHT, D(8));
        row->Add(cancel, 0);
        column->Add(row, 0, wxEXPAND | wxALL, D(12));
        SetSizer(column);
        task_ = std::make_unique<ui::ViewTask>(this, progressRow_);

        // The move changes files: it cannot be left half-way, by Cancel, Esc or the close box.
        Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { startMove(); }, wxID_OK);
        // Only a skipped event reaches the standard handling that ends the dialog; during a move
        // the click is swallowed here.
        Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
            if (!task_->busy()) e.Skip();
        }, wxID_CANCEL);
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
            // A close that cannot be vetoed is let through even during a move; the task's
            // destructor then does the waiting.
            if (task_->busy() && e.CanVeto()) {
                e.Veto();
                return;
            }
            e.Skip();
        });

        list_->Bind(wxEVT_LIST_ITEM_CHECKED, [this](wxListEvent&) { updateSummary(); });
        list_->Bind(wxEVT_LIST_ITEM_UNCHECKED, [this](wxListEvent&) { updateSummary(); });
        SetEscapeId(wxID_CANCEL);
        SetAffirmativeId(wxID_OK);
        // Cancel is the default button and also gets the focus below, so pressing Enter in the
        // freshly opened dialog moves nothing.
        cancel->SetDefault();
        updateSummary();
        ui::assignMnemonics(this);
        ui::theme::styleWindowTree(this);
        Fit();
        // The fitted size becomes the lower limit, so the window can be enlarged but not shrunk
        // until controls are cut off.
        SetMinSize(GetSize());
        CentreOnParent();
        cancel->SetFocus();
    }

    // Returns copies in list order, so the worker needs neither the list control nor entries_.
    std::vector<logclean::Entry> chosenEntries() const {
        std::vector<logclean::Entry> chosen;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (list_->IsItemChecked(static_cast<long>(i))) chosen.push_back(entries_[i]);
        return chosen;
    }

    // The move's result, once the dialog ended with wxID_OK.
    const logclean::ClearResult& result() const { return result_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }

    void startMove() {
        const std::vector<logclean::Entry> chosen = chosenEntries();
        if (chosen.empty() || task_->busy()) return;
        // The job captures this copy and the chosen entries by value, not the dialog, so the
        // worker reads no member that belongs to the window's thread.
        const MoveLogs move = move_;
        // Locks the choice once it has been read; the list keeps showing what is being moved.
        for (wxWindow* w : std::initializer_list<wxWindow*>{list_, moveButton_, cancel_}) w->Disable();
        const bool started = task_->start<logclean::ClearResult>(
            tr("Moving the logs to the Trash..."), [move, chosen](ui::ViewTask::Job&) { return move(chosen); },
            [this](logclean::ClearResult r) { moved(std::move(r)); },
            [this](const std::string& error) {
                // An error of the task is wrapped as a result, so success and failure both end in
                // moved().
                logclean::ClearResult failed;
                failed.error = error;
                moved(std::move(failed));
            });
        // Each file is moved on its own check: the row's Cancel stays off.
        if (started) progressRow_->cancelButton()->Disable();
    }

    // Ends with wxID_OK after a failed move too. The return code only says that a move was tried;
    // whether it worked is in result().error.
    void moved(logclean::ClearResult r) {
        result_ = std::move(r);
        if (IsModal()) EndModal(wxID_OK);
    }

    // With sizes 100, 50 and 7 and the first two checked, the summary gets 2 of 3 files and 150
    // bytes. With nothing checked the move button goes off.
    void updateSummary() {
        std::size_t checked = 0;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (list_->IsItemChecked(static_cast<long>(i))) {
                ++checked;
                bytes += entries_[i].size;
            }
        summary_->SetLabel(diagview::clearLogsSummary(checked, entries_.size(), bytes));
        moveButton_->Enable(checked > 0);
    }

private:
    std::vector<logclean::Entry> entries_;
    MoveLogs move_;
    logclean::ClearResult result_;
    wxListCtrl* list_ = nullptr;
    wxStaticText* summary_ = nullptr;
    wxButton* moveButton_ = nullptr;
    wxButton* cancel_ = nullptr;
    ui::ProgressRow* progressRow_ = nullptr;
    // Last: it goes (waiting for a running move) before what the move uses.
    std::unique_ptr<ui::ViewTask> task_;
};

int box(wxWindow* parent, const wxString& text, const wxString& caption, long style) {
    wxMessageDialog dialog(parent, text, caption, style);
    return dialog.ShowModal();
}

}  // namespace

// Even an empty path counts as set here and replaces the folder that would otherwise be looked up.
void setClearLogsLauncherDirOverride(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(overrides().mutex);
    overrides().launcherSet = true;
    overrides().launcher = folder;
}

// An empty path takes the override back, as showPreview only builds its own mover for a non-empty
// one.
void setClearLogsRecycleDirOverride(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(overrides().mutex);
    overrides().recycle = folder;
}

namespace {

// The launcher folder travels with the preview, so the move is given the same folder that was
// searched.
struct Found {
    std::filesystem::path launcher;
    logclean::Preview preview;
};

// Runs on the window's thread and blocks in each modal dialog. An error or an empty find ends it
// before the preview is built.
void showPreview(wxWindow* parent, const std::filesystem::path& gameFolder, const Found& found,
                 const std::filesystem::path& recycle) {
    const wxString title = tr("Clear logs");
    if (!found.preview.error.empty()) {
        box(parent, wxString::FromUTF8(found.preview.error), title, wxOK | wxICON_WARNING);
        return;
    }
    if (found.preview.entries.empty()) {
        box(parent,
            tr("No known log files were found in the game folder or the Rockstar Games Launcher folder, so there is "
               "nothing to clear.\n\nOther files are never touched."),
            title, wxOK | wxICON_INFORMATION);
        return;
    }
    // Stays empty without an override, which leaves the way of moving to logclean::clear.
    logclean::Mover mover;
    if (!recycle.empty())
        mover = [recycle](const std::filesystem::path& file, std::string& reason) {
            return moveIntoFolder(recycle, file, reason);
        };
    const std::filesystem::path launcher = found.launcher;
    // Everything is captured by value because the function runs on the dialog's worker. An
    // exception from clear() comes back as a result with its text in error.
    MoveLogs move = [gameFolder, launcher, mover](const std::vector<logclean::Entry>& chosen) {
        try {
            return logclean::clear(gameFolder, launcher, chosen, {}, mover);
        } catch (const std::exception& e) {
            logclean::ClearResult failed;
            failed.error = e.what();
            return failed;
        }
    };
    // Declared outside the block so that it outlives the dialog: result() refers to a member, and
    // the copy lets the dialog and its task go before any message is shown.
    logclean::ClearResult result;
    {
        ClearLogsDialog dialog(parent, found.preview, std::move(move));
        const int answer = dialog.ShowModal();
        if (answer != wxID_OK) return;
        result = dialog.result();
    }
    // A result with an error is reported by that text alone; otherwise clearLogsMessage supplies
    // the wording, and its warning flag picks the icon.
    if (!result.error.empty()) {
        box(parent, wxString::FromUTF8(result.error), tr("No logs were cleared"), wxOK | wxICON_WARNING);
        return;
    }
    const diagview::ClearLogsMessage message = diagview::clearLogsMessage(result);
    showStatus(message.firstLine);
    box(parent, message.text, message.title, wxOK | (message.warning ? wxICON_WARNING : wxICON_INFORMATION));
}

}  // namespace

void showClearLogs(wxWindow* parent, const std::filesystem::path& gameFolder) {
    bool launcherSet = false;
    std::filesystem::path launcherOverride, recycle;
    {
        // Copied once under the lock, so an override changed later does not affect a flow that has
        // already started.
        std::lock_guard<std::mutex> lock(overrides().mutex);
        launcherSet = overrides().launcherSet;
        launcherOverride = overrides().launcher;
        recycle = overrides().recycle;
    }
    // The logs are looked for on a worker; the preview follows on the
    // window's thread, unless the window went meanwhile.
    ++flowsRunning();
    // A wxWeakRef registers itself with its window, which is not meant for other threads. The
    // shared pointer lets the worker pass it on without touching it, and moving it into the posted
    // function makes it end there. That move is why the lambda is mutable.
    auto owner = std::make_shared<wxWeakRef<wxWindow>>(parent);
    ui::runDetached([owner = std::move(owner), gameFolder, launcherSet, launcherOverride, recycle]() mutable {
        auto found = std::make_shared<Found>();
        try {
            found->launcher = launcherSet ? launcherOverride : logclean::launcherLogFolder(gameFolder);
            found->preview = logclean::preview(gameFolder, found->launcher);
        } catch (const std::exception&) {
            // Drops whatever was there before the exception, so showPreview sees the error and no
            // entries.
            found->preview = {};
            found->preview.error = trUtf8("The game folder could not be read.");
        }
        ui::postToGuiThread([owner = std::move(owner), found, gameFolder, recycle] {
            wxWindow* parent = *owner;
            // The reference is null once the window is destroyed; IsBeingDeleted covers a window
            // whose destruction has begun. In both cases the find is dropped silently, but the
            // counter still goes down.
            if (parent && !parent->IsBeingDeleted()) showPreview(parent, gameFolder, *found, recycle);
            --flowsRunning();
        });
    });
}

// Stays true while the preview or a message box is open, because the counter goes up before the
// worker starts and down only after showPreview has returned.
bool clearLogsRunningForTesting() { return flowsRunning().load() > 0; }
