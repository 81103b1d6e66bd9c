/*
 * Builds the modal dialogs around snapshots: a list of lines, the options of a restore, the
 * clean-up numbers, the help after an unfinished restore, and the archive list. The dialogs do not
 * restore, import or delete anything; they collect a choice, confirm the weightier ones and close.
 * The functions at the end create a dialog on the stack, run it, and copy the choice out before
 * the dialog and its controls are destroyed. Results travel either as the modal return code (the
 * help dialog) or as public members read after wxID_OK. readArchiveEntries stands apart: it needs
 * no window and gathers the rows that the archive dialog shows.
 */
#include "views/snapshot_dialogs.h"


#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "snapshots/snaparchive.h"
#include "ui/control_helpers.h"
#include "ui/mnemonics.h"
#include "ui/theme.h"
#include "views/snapshot_panel.h"
#include "views/snapshot_texts.h"
#include "platform/fs.h"
#include "platform/pathtext.h"

using snapview::tr;

namespace {

wxString pathText(const std::filesystem::path& p) { return wxString::FromUTF8(platform::utf8OfPath(p)); }

// Shows lines in a read-only, fixed-width field without wrapping, so columns stay aligned and a
// long path remains on one line. The field takes the spare height when the dialog is resized.
class LinesDialog : public wxDialog {
public:
    LinesDialog(wxWindow* parent, const wxString& title, const wxString& intro, const std::vector<wxString>& lines)
        : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                   wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER) {
        SetFont(ui::bodyFont(this));
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* introText = new wxStaticText(this, wxID_ANY, intro);
        introText->Wrap(FromDIP(720));
        column->Add(introText, 0, wxALL, FromDIP(10));
        // Joined into a member, not a local, because the copy button's handler needs the text
        // after the constructor has returned.
        for (const wxString& line : lines) text_ << line << "\n";
        auto* field = new wxTextCtrl(this, wxID_ANY, text_, wxDefaultPosition, wxDefaultSize,
                                     wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
        field->SetFont(ui::monoFont(this));
        column->Add(field, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* copy = new wxButton(this, wxID_ANY, tr("Copy to clipboard"));
        row->Add(copy, 0, wxRIGHT, FromDIP(8));
        row->AddStretchSpacer();
        row->Add(new wxButton(this, wxID_OK, tr("Close")), 0);
        column->Add(row, 0, wxEXPAND | wxALL, FromDIP(10));
        SetSizer(column);
        SetSize(FromDIP(wxSize(760, 520)));
        SetMinSize(FromDIP(wxSize(420, 280)));
        // Copies the whole text, whatever part is selected in the field.
        copy->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ui::copyToClipboard(text_); });
        // Close carries wxID_OK and there is no cancel button, so Escape is tied to that id
        // explicitly.
        SetEscapeId(wxID_OK);
        CentreOnParent();
    }

private:
    wxString text_;
};

// Asks the restore question with its two options. The dialog only holds the check boxes;
// askRestoreOptions reads them after OK.
class RestoreDialog : public wxDialog {
public:
    RestoreDialog(wxWindow* parent, const wxString& question, bool saveFirst)
        : wxDialog(parent, wxID_ANY, tr("Restore snapshot")) {
        SetFont(ui::bodyFont(this));
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* text = new wxStaticText(this, wxID_ANY, question);
        // Wrapped before SetSizerAndFit measures the text; otherwise a long question would stretch
        // the dialog to the width of its longest line.
        text->Wrap(FromDIP(520));
        column->Add(text, 0, wxALL, FromDIP(12));
        saveFirst_ = new wxCheckBox(this, wxID_ANY,
                                    tr("Save the current state first (recommended) - so this restore can be undone"));
        saveFirst_->SetValue(saveFirst);
        column->Add(saveFirst_, 0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(12));
        // Starts unticked, unlike the box above, whose start value comes from the caller: added
        // files are moved only when the user asks for it.
        moveAdded_ = new wxCheckBox(
            this, wxID_ANY, tr("Also move away files added after the snapshot was taken (they are kept, not deleted)"));
        column->Add(moveAdded_, 0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(12));
        column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, FromDIP(12));
        SetSizerAndFit(column);
        CentreOnParent();
    }
    // Public so that askRestoreOptions can read them. The dialog owns both controls as child
    // windows, so the pointers hold only as long as the dialog does.
    wxCheckBox* saveFirst_;
    wxCheckBox* moveAdded_;
};

// Asks for two separate limits, one for the user's own snapshots and one for safety snapshots;
// askCleanUpNumbers reads both after OK.
class CleanUpDialog : public wxDialog {
public:
    explicit CleanUpDialog(wxWindow* parent) : wxDialog(parent, wxID_ANY, tr("Clean up snapshots")) {
        SetFont(ui::bodyFont(this));
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* grid = new wxFlexGridSizer(2, FromDIP(8), FromDIP(12));
        grid->Add(new wxStaticText(this, wxID_ANY, tr("Keep the newest snapshots you made:")), 0,
                  wxALIGN_CENTER_VERTICAL);
        // The range starts at 1, so the dialog cannot ask for every snapshot of a kind to be
        // removed; 10 is only the starting value.
        own_ = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1, 999,
                              10);
        own_->SetName(tr("Keep the newest snapshots you made:"));
        grid->Add(own_, 0);
        grid->Add(new wxStaticText(this, wxID_ANY, tr("Keep the newest safety snapshots:")), 0, wxALIGN_CENTER_VERTICAL);
        safety_ = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1,
                                 999, 5);
        safety_->SetName(tr("Keep the newest safety snapshots:"));
        grid->Add(safety_, 0);
        column->Add(grid, 0, wxALL, FromDIP(12));
        column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, FromDIP(12));
        SetSizerAndFit(column);
        // Called after the controls are created, because it is handed nothing but the dialog.
        ui::assignMnemonics(this);
        CentreOnParent();
    }
    // Public for askCleanUpNumbers, and owned by the dialog like any child window.
    wxSpinCtrl* own_;
    wxSpinCtrl* safety_;
};

// Offers the ways out of an unfinished restore. Finishing, going back and marking each need a Yes
// and then end the dialog with their own code; opening the folder leaves it open. The work behind
// a code is left to the caller of runPendingHelpDialog.
class HelpDialog : public wxDialog {
public:
    HelpDialog(wxWindow* parent, const snapview::HelpChoices& c)
        : wxDialog(parent, wxID_ANY, tr("A restore did not finish"), wxDefaultPosition, wxDefaultSize,
                   wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER),
          choices_(c) {
        // From here on the layout reads `c`, but the handlers use the copy in `choices_`, since
        // they run after the constructor has returned.
        SetFont(ui::bodyFont(this));
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* field = new wxTextCtrl(this, wxID_ANY, c.text, wxDefaultPosition, wxDefaultSize,
                                     wxTE_MULTILINE | wxTE_READONLY);
        column->Add(field, 1, wxEXPAND | wxALL, FromDIP(10));
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* finish = new wxButton(this, wxID_ANY, tr("Finish the restore"));
        finish->SetToolTip(tr("Restores the same snapshot again. Only the files that still differ are written."));
        finish->Enable(c.finishEnabled);
        finish->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
            ask(wxString::Format(tr("Finish the restore of snapshot '%s' now?\n\nClose the game, RAGE Plugin Hook and "
                                    "OpenIV first. Only the files that still differ from the snapshot are written."),
                                 choices_.snapshot),
                snapview::kFinishRestore);
        });
        row->Add(finish, 0, wxRIGHT, FromDIP(8));
        // Without a safety snapshot there is no state to go back to, so the button is not created
        // at all and goBackEnabled is not consulted.
        if (c.hasSafety) {
            auto* back = new wxButton(this, wxID_ANY, tr("Go back"));
            back->SetToolTip(tr("Restores the state from before the restore, and moves away the files that were added "
                                "since then (they are kept, not deleted)."));
            back->Enable(c.goBackEnabled);
            back->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
                ask(wxString::Format(tr("Go back to the state before the restore (snapshot '%s') now?\n\nClose the "
                                        "game, RAGE Plugin Hook and OpenIV first. Files added since then are moved "
                                        "away, not deleted."),
                                     choices_.safety),
                    snapview::kGoBack);
            });
            row->Add(back, 0, wxRIGHT, FromDIP(8));
        }
        auto* open = new wxButton(this, wxID_ANY, tr("Open snapshot folder"));
        open->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
            // Calling an empty std::function throws, so a caller that sets no callback gets a
            // button without effect.
            if (choices_.openFolder) choices_.openFolder();
        });
        row->Add(open, 0, wxRIGHT, FromDIP(8));
        auto* mark = new wxButton(this, wxID_ANY, tr("Mark as dealt with"));
        mark->Enable(c.markEnabled);
        mark->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
            wxMessageDialog box(this,
                                tr("Remove this notice? Do this only when the game folder is the way you want it. "
                                   "Nothing in the game folder or the snapshots is changed."),
                                tr("A restore did not finish"), wxYES_NO | wxICON_QUESTION);
            // Any answer but Yes returns to the help dialog, which is still open with its other
            // choices.
            if (box.ShowModal() != wxID_YES) return;
            EndModal(snapview::kMarkDealtWith);
        });
        row->Add(mark, 0, wxRIGHT, FromDIP(8));
        row->AddStretchSpacer();
        // Uses wxID_CANCEL, so Escape and the title bar's close box end the dialog the same way,
        // and the caller receives that id instead of an action.
        row->Add(new wxButton(this, wxID_CANCEL, tr("Close")), 0);
        column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
        SetSizer(column);
        SetMinSize(FromDIP(wxSize(560, 320)));
        SetSize(FromDIP(wxSize(780, 560)));
        ui::assignMnemonics(this);
        CentreOnParent();
    }

private:
    // Shared by the two choices that write to the game folder. No is the default button, so a
    // stray Enter does not start a restore; after No the help dialog stays open.
    void ask(const wxString& question, int result) {
        wxMessageDialog box(this, question, tr("A restore did not finish"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
        if (box.ShowModal() == wxID_YES) EndModal(result);
    }
    // A copy, including the callback, so the dialog does not depend on the caller's object.
    snapview::HelpChoices choices_;
};

// Lists the archives and closes with one action and one path. Verify, Import and Delete act on the
// selected row, while "Import a file..." brings its own path. The row numbers of the list and the
// indexes of `archives_` must stay in step, since a selection is turned into a path by index
// alone.
class ArchiveDialog : public wxDialog {
public:
    ArchiveDialog(wxWindow* parent, const std::vector<snapview::ArchiveEntry>& archives)
        : wxDialog(parent, wxID_ANY, tr("Snapshot archives"), wxDefaultPosition, wxDefaultSize,
                   wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
        SetFont(ui::bodyFont(this));
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(new wxStaticText(this, wxID_ANY, tr("Archives:")), 0, wxLEFT | wxRIGHT | wxTOP, FromDIP(12));
        list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(640, 240)),
                               wxLC_REPORT | wxLC_SINGLE_SEL, wxDefaultValidator, tr("Archives"));
        list_->AppendColumn(tr("Archive"), wxLIST_FORMAT_LEFT, FromDIP(300));
        list_->AppendColumn(tr("Size"), wxLIST_FORMAT_RIGHT, FromDIP(110));
        list_->AppendColumn(tr("Created"), wxLIST_FORMAT_LEFT, FromDIP(160));
        ui::stretchColumn(list_, 0, 180);
        ui::showRowTips(list_);
        column->Add(list_, 1, wxEXPAND | wxALL, FromDIP(12));
        auto* note = new wxStaticText(this, wxID_ANY,
                                      tr("Importing makes a new snapshot from the archive. It never changes the game "
                                         "folder; you restore the snapshot yourself if you want to."));
        note->Wrap(FromDIP(640));
        column->Add(note, 0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(12));
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        verify_ = new wxButton(this, wxID_ANY, tr("Verify"));
        verify_->SetToolTip(
            tr("Reads the whole archive and checks every file against its SHA-256 manifest. Changes nothing."));
        import_ = new wxButton(this, wxID_ANY, tr("Import"));
        auto* importFile = new wxButton(this, wxID_ANY, tr("Import a file..."));
        importFile->SetToolTip(tr("Import an archive from another folder, for example one moved from another computer."));
        delete_ = new wxButton(this, wxID_ANY, tr("Delete..."));
        for (wxButton* b : {verify_, import_, importFile, delete_}) row->Add(b, 0, wxRIGHT, FromDIP(8));
        row->AddStretchSpacer();
        row->Add(new wxButton(this, wxID_CANCEL, tr("Close")), 0);
        column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(12));
        SetSizerAndFit(column);
        // Taken after the fit, so the size at which every control has room becomes the smallest
        // the user can choose.
        SetMinSize(GetSize());
        list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { updateButtons(); });
        // Both events are needed: with selection alone, the buttons would stay enabled after the
        // row was deselected.
        list_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { updateButtons(); });
        verify_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { choose(1); });
        import_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { choose(2); });
        importFile->Bind(wxEVT_BUTTON, &ArchiveDialog::onImportFile, this);
        delete_->Bind(wxEVT_BUTTON, &ArchiveDialog::onDelete, this);
        SetEscapeId(wxID_CANCEL);
        // Must follow the creation of the list and the buttons, because it ends in updateButtons,
        // which uses their pointers.
        fillList(archives);
        ui::assignMnemonics(this);
        CentreOnParent(wxBOTH);
    }

    // What was chosen: 1 verify, 2 import, 3 delete, and 0 as long as nothing was. It is
    // meaningful together with `path`, and only when the dialog ended with wxID_OK.
    std::int32_t action = 0;
    std::filesystem::path path;

private:
    void fillList(const std::vector<snapview::ArchiveEntry>& archives) {
        // The paths and the rows are emptied together and refilled in one loop, so row i shows the
        // archive at archives_[i].
        archives_.clear();
        list_->DeleteAllItems();
        for (std::size_t i = 0; i < archives.size(); ++i) {
            archives_.push_back(archives[i].path);
            const snapview::ArchiveRow cells = snapview::archiveRow(archives[i]);
            const long row = list_->InsertItem(static_cast<long>(i), cells.name);
            list_->SetItem(row, 1, cells.size);
            list_->SetItem(row, 2, cells.created);
        }
        // New rows are not selected, so this turns the three row buttons off until the user picks
        // an archive.
        updateButtons();
    }
    // Returns an empty path when no row is selected or the row has no stored path; choose and
    // onDelete take that as "do nothing".
    std::filesystem::path selectedArchive() const {
        const long row = ui::selectedRow(list_);
        if (row < 0 || static_cast<std::size_t>(row) >= archives_.size()) return {};
        return archives_[static_cast<std::size_t>(row)];
    }
    // "Import a file..." is left out because it needs no selection and stays enabled even when the
    // list is empty.
    void updateButtons() {
        const bool any = ui::selectedRow(list_) >= 0;
        verify_->Enable(any);
        import_->Enable(any);
        delete_->Enable(any);
    }
    // Stores the action and the path before EndModal, since the caller reads them as soon as
    // ShowModal returns. Without a selected archive the dialog simply stays open.
    void choose(std::int32_t what) {
        const std::filesystem::path p = selectedArchive();
        if (p.empty()) return;
        action = what;
        path = p;
        EndModal(wxID_OK);
    }
    void onImportFile(wxCommandEvent&) {
        wxFileDialog dialog(this, tr("Choose a snapshot archive"), wxString(), wxString(), tr("ZIP archives (*.zip)|*.zip"),
                            wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        // Cancelling the file chooser leads back to the archive list, with nothing recorded.
        if (dialog.ShowModal() != wxID_OK) return;
        const wxString chosen = dialog.GetPath();
        if (chosen.empty()) return;
        // The same action as the Import button, so the caller needs no separate case: only the
        // path may lie outside the listed archives.
        action = 2;
        path = platform::pathFromUtf8(chosen.utf8_string());
        EndModal(wxID_OK);
    }
    // Deletes nothing itself: after a Yes it reports action 3 with the full path. The question
    // shows just the file name, and No, its default, returns to the list.
    void onDelete(wxCommandEvent&) {
        const std::filesystem::path p = selectedArchive();
        if (p.empty()) return;
        wxMessageDialog box(this,
                            wxString::Format(tr("Delete the archive '%s' for good?\n\nThe snapshots are not affected."),
                                             pathText(p.filename())),
                            tr("Delete archive"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
        if (box.ShowModal() != wxID_YES) return;
        action = 3;
        path = p;
        EndModal(wxID_OK);
    }

    // One path per list row, in row order. The list holds only display text, so this is where a
    // selection gets its file.
    std::vector<std::filesystem::path> archives_;
    wxListCtrl* list_ = nullptr;
    wxButton* verify_ = nullptr;
    wxButton* import_ = nullptr;
    wxButton* delete_ = nullptr;
};

}  // namespace

// Blocks until the user closes the dialog. The return code is ignored because there is nothing to
// choose.
void showLines(wxWindow* parent, const wxString& title, const wxString& intro, const std::vector<wxString>& lines) {
    LinesDialog dialog(parent, title, intro, lines);
    dialog.ShowModal();
}

namespace snapview {

// True only after OK. On any other end `options` keeps what the caller put in, so it must not be
// taken as an answer.
bool askRestoreOptions(wxWindow* parent, const wxString& question, bool saveFirst, RestoreOptions& options) {
    RestoreDialog dialog(parent, question, saveFirst);
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return false;
    options.saveCurrentFirst = dialog.saveFirst_->GetValue();
    options.moveAddedFiles = dialog.moveAdded_->GetValue();
    // The dialog does not offer this option, so it is reset here; a value set by the caller before
    // the call does not survive OK.
    options.restoreOtherInstallation = false;
    return true;
}

bool askCleanUpNumbers(wxWindow* parent, std::uint64_t& keepOwn, std::uint64_t& keepSafety) {
    CleanUpDialog dialog(parent);
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return false;
    // The spin control's minimum of 1 means the value is not negative, so the cast to an unsigned
    // type cannot wrap to a huge number. On cancel both numbers keep the caller's values.
    keepOwn = static_cast<std::uint64_t>(dialog.own_->GetValue());
    keepSafety = static_cast<std::uint64_t>(dialog.safety_->GetValue());
    return true;
}

int runPendingHelpDialog(wxWindow* parent, const HelpChoices& choices) {
    HelpDialog dialog(parent, choices);
    // The code is passed on unchanged: one of the three snapview results, or wxID_CANCEL when the
    // dialog was merely closed.
    return dialog.ShowModal();
}

// Keeps the order of listArchives and makes one entry per archive, even for one whose status
// cannot be read: it stays in the list with statOk not set here.
std::vector<ArchiveEntry> readArchiveEntries(const std::filesystem::path& snapshotFolder) {
    std::vector<ArchiveEntry> entries;
    for (const std::filesystem::path& p : snaparchive::listArchives(snapshotFolder)) {
        ArchiveEntry entry;
        entry.path = p;
        platform::FileStatus st;
        if (platform::statPath(p, st, platform::Follow::yes) == 0) {
            entry.statOk = true;
            entry.size = st.size;
            // Nanoseconds to whole seconds, rounded down. Integer division rounds towards zero, so
            // a time before 1970 with a remainder needs one less: 1500000000 gives 1, -1500000000
            // gives -1 - 1 = -2, and -2000000000 has no remainder and stays -2.
            entry.modified = st.modifiedNs / 1000000000 - (st.modifiedNs % 1000000000 < 0 ? 1 : 0);
        }
        entries.push_back(entry);
    }
    return entries;
}

ArchiveChoice runArchiveDialog(wxWindow* parent, const std::vector<ArchiveEntry>& archives) {
    ArchiveDialog dialog(parent, archives);
    ArchiveChoice choice;
    const int answer = dialog.ShowModal();
    // Closed without an action: the caller gets the choice as it was default-constructed.
    if (answer != wxID_OK) return choice;
    choice.action = dialog.action;
    choice.path = dialog.path;
    return choice;
}

}  // namespace snapview
