#include "views/clear_logs_dialog.h"

#include <stdio.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "diagnostics/logclean.h"
#include "foundation/message.h"
#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/mnemonics.h"
#include "ui/theme.h"
#include "views/diagnose_texts.h"
#include "platform/winerror.h"
#include "platform/durable.h"

using diagview::tr;

namespace {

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
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path target = folder / file.filename();
    const std::error_code moved = platform::renameNoReplace(file, target);
    if (!moved) return true;
    reason = moved == platform::errorFromErrno(EEXIST) ? trUtf8("a file of that name is already in the Trash folder")
                             : trUtf8("the file could not be moved to the Trash");
    return false;
}

class ClearLogsDialog : public wxDialog {
public:
    ClearLogsDialog(wxWindow* parent, const logclean::Preview& preview)
        : wxDialog(parent, wxID_ANY, tr("Clear logs - preview"), wxDefaultPosition, wxDefaultSize,
                   wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
          entries_(preview.entries) {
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

        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->AddStretchSpacer();
        moveButton_ = new wxButton(this, wxID_OK, tr("Move to the Trash"));
        auto* cancel = new wxButton(this, wxID_CANCEL, tr("Cancel"));
        row->Add(moveButton_, 0, wxRIGHT, D(8));
        row->Add(cancel, 0);
        column->Add(row, 0, wxEXPAND | wxALL, D(12));
        SetSizer(column);

        list_->Bind(wxEVT_LIST_ITEM_CHECKED, [this](wxListEvent&) { updateSummary(); });
        list_->Bind(wxEVT_LIST_ITEM_UNCHECKED, [this](wxListEvent&) { updateSummary(); });
        SetEscapeId(wxID_CANCEL);
        SetAffirmativeId(wxID_OK);
        cancel->SetDefault();
        updateSummary();
        ui::assignMnemonics(this);
        ui::theme::styleWindowTree(this);
        Fit();
        SetMinSize(GetSize());
        CentreOnParent();
        cancel->SetFocus();
    }

    std::vector<logclean::Entry> chosenEntries() const {
        std::vector<logclean::Entry> chosen;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (list_->IsItemChecked(static_cast<long>(i))) chosen.push_back(entries_[i]);
        return chosen;
    }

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
    wxListCtrl* list_ = nullptr;
    wxStaticText* summary_ = nullptr;
    wxButton* moveButton_ = nullptr;
};

int box(wxWindow* parent, const wxString& text, const wxString& caption, long style) {
    wxMessageDialog dialog(parent, text, caption, style);
    return dialog.ShowModal();
}

}  // namespace

void setClearLogsLauncherDirOverride(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(overrides().mutex);
    overrides().launcherSet = true;
    overrides().launcher = folder;
}

void setClearLogsRecycleDirOverride(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(overrides().mutex);
    overrides().recycle = folder;
}

bool showClearLogs(wxWindow* parent, const std::filesystem::path& gameFolder) {
    bool launcherSet = false;
    std::filesystem::path launcherOverride, recycle;
    {
        std::lock_guard<std::mutex> lock(overrides().mutex);
        launcherSet = overrides().launcherSet;
        launcherOverride = overrides().launcher;
        recycle = overrides().recycle;
    }
    const wxString title = tr("Clear logs");
    struct Found {
        std::filesystem::path launcher;
        logclean::Preview preview;
    };
    const Found found = runWithProgressDialog<Found>(parent, title, tr("Looking for log files..."), [&] {
        Found f;
        try {
            f.launcher = launcherSet ? launcherOverride : logclean::launcherLogFolder(gameFolder);
            f.preview = logclean::preview(gameFolder, f.launcher);
        } catch (const std::exception&) {
            f.preview = {};
            f.preview.error = trUtf8("The game folder could not be read.");
        }
        return f;
    });
    if (!found.preview.error.empty()) {
        box(parent, wxString::FromUTF8(found.preview.error), title, wxOK | wxICON_WARNING);
        return false;
    }
    if (found.preview.entries.empty()) {
        box(parent,
            tr("No known log files were found in the game folder or the Rockstar Games Launcher folder, so there is "
               "nothing to clear.\n\nOther files are never touched."),
            title, wxOK | wxICON_INFORMATION);
        return false;
    }
    std::vector<logclean::Entry> chosen;
    {
        ClearLogsDialog dialog(parent, found.preview);
        const int answer = dialog.ShowModal();
        if (answer != wxID_OK) return false;
        chosen = dialog.chosenEntries();
    }
    logclean::Mover mover;
    if (!recycle.empty())
        mover = [recycle](const std::filesystem::path& file, std::string& reason) {
            return moveIntoFolder(recycle, file, reason);
        };
    const logclean::ClearResult result = runWithProgressDialog<logclean::ClearResult>(
        parent, title, tr("Moving the logs to the Trash..."),
        [&] {
            try {
                return logclean::clear(gameFolder, found.launcher, chosen, {}, mover);
            } catch (const std::exception& e) {
                logclean::ClearResult failed;
                failed.error = e.what();
                return failed;
            }
        });
    if (!result.error.empty()) {
        box(parent, wxString::FromUTF8(result.error), tr("No logs were cleared"), wxOK | wxICON_WARNING);
        return false;
    }
    const diagview::ClearLogsMessage message = diagview::clearLogsMessage(result);
    showStatus(message.firstLine);
    box(parent, message.text, message.title, wxOK | (message.warning ? wxICON_WARNING : wxICON_INFORMATION));
    return !result.moved.empty();
}
