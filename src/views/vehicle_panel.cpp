/*
 * Lists a game folder's addon packs and lets the user scan, enable, disable, delete and install
 * them, look into a dlc.rpf and clean up dlclist.xml. Handlers that change files first refuse
 * while a task runs, then look for a running game, then ask or start a job on task_. Jobs work on
 * manager_ and hand back a result; the done callbacks copy it into snapshot_ and badLines_, from
 * which refreshList draws. While a job runs manager_ belongs to it, so a new game folder waits in
 * pendingFolder_ until a callback calls takePendingFolder.
 */
#include "views/vehicle_panel.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include <wx/choicdlg.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/procguard.h"
#include "install/dlclist_edit.h"
#include "install/els_checks.h"
#include "install/install_selection.h"
#include "install/plan.h"
#include "install/prepare.h"
#include "install/quick_install.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/mnemonics.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/rpf_viewer_dialog.h"

namespace {

using ui::tr;
using ui::utf8;

}  // namespace

// Works on a manager of its own, built from the folder alone, so a job can call it without
// touching the panel's manager_ or its pack list. Lines for missing packs and repeated lines come
// back merged into one list.
std::vector<BadDlcLine> findBadDlcLines(const std::filesystem::path& gameDir) {
    VehicleManager manager(gameDir);
    return vehicleview::mergeBadLines(manager.findMissingPackLines(), manager.findDuplicateLines());
}

// ---- construction

VehiclePanel::VehiclePanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {
    // Both start on the placeholder, which onInstall compares against to tell that no folder was
    // chosen yet.
    installation_.gameDir = noGameFolderPlaceholder();
    manager_.setGameDir(noGameFolderPlaceholder());
    createControls();
    // Has to follow createControls: the task is given progressRow_, which is created there.
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    task_->onBusyChanged = [this] { busyChanged(); };
}

VehiclePanel::~VehiclePanel() {
    // A scan stops early; a change finishes what it began.
    task_->cancel();
    // Destroyed here in the body, while manager_ and the other members that jobs and callbacks
    // reach through `this` still exist.
    task_.reset();
}

void VehiclePanel::createControls() {
    auto D = [this](int n) { return FromDIP(n); };
    auto* column = new wxBoxSizer(wxVERTICAL);
    // Takes the untranslated label and binds the click to a member function; the sizer is left to
    // the caller, since the buttons go into different rows.
    auto button = [this](const char* label, void (VehiclePanel::*handler)(wxCommandEvent&)) {
        auto* b = new wxButton(this, wxID_ANY, tr(label));
        b->Bind(wxEVT_BUTTON, handler, this);
        return b;
    };

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    scanButton_ = button("Scan", &VehiclePanel::onScan);
    enableButton_ = button("Enable", &VehiclePanel::onEnable);
    disableButton_ = button("Disable", &VehiclePanel::onDisable);
    deleteButton_ = button("Delete", &VehiclePanel::onRemove);
    installButton_ = button("Install...", &VehiclePanel::onInstall);
    viewRpfButton_ = button("View RPF...", &VehiclePanel::onViewRpf);
    for (wxButton* b : {scanButton_, enableButton_, disableButton_, deleteButton_, installButton_, viewRpfButton_})
        buttons->Add(b, 0, wxRIGHT, D(6));
    column->Add(buttons, 0, wxEXPAND | wxALL, D(10));

    auto* progress = new wxBoxSizer(wxVERTICAL);
    progressRow_ = new ui::ProgressRow(this);
    progress->Add(progressRow_, 0, wxEXPAND | wxBOTTOM, D(4));
    statusLabel_ = new wxStaticText(this, wxID_ANY, tr("Ready."), wxDefaultPosition, wxDefaultSize,
                                    wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
    progress->Add(statusLabel_, 0, wxEXPAND);
    column->Add(progress, 0, wxEXPAND | wxLEFT | wxRIGHT, D(10));

    auto* search = new wxBoxSizer(wxHORIZONTAL);
    search->Add(new wxStaticText(this, wxID_ANY, tr("Search:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    searchBox_ = new wxSearchCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(D(240), -1));
    searchBox_->SetDescriptiveText(tr("Name, path or spawn name"));
    searchBox_->ShowCancelButton(true);
    search->Add(searchBox_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    search->Add(new wxStaticText(this, wxID_ANY, tr("Show:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    filterChoice_ = new wxChoice(this, wxID_ANY);
    for (const char* item : {"All addon packs", "Enabled", "Disabled"}) filterChoice_->Append(tr(item));
    filterChoice_->SetSelection(0);
    search->Add(filterChoice_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    countLabel_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    search->Add(countLabel_, 1, wxALIGN_CENTER_VERTICAL);
    column->Add(search, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    packList_ = new ui::CardList(this, wxLC_REPORT);
    packList_->SetName(tr("Vehicles"));
    const std::pair<const char*, int> columns[] = {{"Name", 200}, {"Status", 100}, {"Vehicles", 80},
                                                   {"DLC.rpf", 80}, {"Path", 300}};
    // "DLC.rpf" is a file name and stays as it is; the other headings are translated.
    for (const auto& [heading, width] : columns)
        packList_->AppendColumn(std::string(heading) == "DLC.rpf" ? wxString(heading) : tr(heading),
                                wxLIST_FORMAT_LEFT, D(width));
    packList_->setLayout(1, {{2, true}, {3, true}, {4, false}});
    packList_->rowIcon = [](long) { return static_cast<int>(ui::Vehicle); };
    column->Add(packList_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    conflictNote_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                     wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    column->Add(conflictNote_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    auto* warning = new wxBoxSizer(wxHORIZONTAL);
    warningLabel_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                     wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    warning->Add(warningLabel_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    removeLinesButton_ = button("Remove lines...", &VehiclePanel::onRemoveOrphans);
    removeLinesButton_->SetToolTip(tr("Removes the lines in dlclist.xml that point to addon packs that are not there, "
                                      "and extra copies of a line. dlclist.xml is saved first."));
    warning->Add(removeLinesButton_, 0, wxALIGN_CENTER_VERTICAL);
    // Label and button start hidden together. dlcListWarning reads the label's state to decide
    // whether both must change, so they have to be shown and hidden as a pair.
    warningLabel_->Hide();
    removeLinesButton_->Hide();
    column->Add(warning, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    auto* names = new wxBoxSizer(wxHORIZONTAL);
    names->Add(new wxStaticText(this, wxID_ANY, tr("Spawn names:")), 0, wxTOP | wxRIGHT, D(4));
    spawnNamesBox_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, D(52)),
                                    wxTE_MULTILINE | wxTE_READONLY, wxDefaultValidator, tr("Spawn names:"));
    names->Add(spawnNamesBox_, 1, wxEXPAND | wxRIGHT, D(6));
    copyButton_ = button("Copy spawn names", &VehiclePanel::onCopySpawnNames);
    copyButton_->SetToolTip(tr("Copies the selected pack's spawn names, one per line, for use in a trainer or the "
                               "console."));
    names->Add(copyButton_, 0);
    column->Add(names, 0, wxEXPAND | wxALL, D(10));
    SetSizer(column);

    // These need a selected pack, and the list starts empty; updateButtons turns them on later.
    for (wxButton* b : {enableButton_, disableButton_, deleteButton_, viewRpfButton_, copyButton_}) b->Disable();

    searchBox_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { refreshList(); });
    searchBox_->Bind(wxEVT_SEARCH_CANCEL, [this](wxCommandEvent&) {
        // ChangeValue sends no text event, unlike SetValue, so the list is refreshed by hand, and
        // just once.
        searchBox_->ChangeValue(wxString());
        refreshList();
    });
    filterChoice_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { refreshList(); });
    packList_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { updateButtons(); });
    packList_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { updateButtons(); });
    // A double click or Enter on a row acts like the View RPF button. It arrives whatever the
    // button's state, which is why onViewRpf checks the selection itself.
    packList_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) {
        wxCommandEvent none;
        onViewRpf(none);
    });
    packList_->Bind(wxEVT_LIST_KEY_DOWN, &VehiclePanel::onListKey, this);
}

// ---- the main window's side

void VehiclePanel::setInstallation(const InstallationContext& context) {
    // The context is taken at once even during a job; only the manager's folder has to wait.
    installation_ = context;
    if (isBusy()) {
        // The manager belongs to the running job: the folder is taken when it ends.
        folderPending_ = true;
        // A second change during the same job overwrites the first, so just the last folder chosen
        // is taken.
        pendingFolder_ = context.gameDir;
        return;
    }
    // The same folder again, for example after other settings were saved, keeps the list and its
    // scan results.
    if (context.gameDir == manager_.gameDir) return;
    manager_.setGameDir(context.gameDir);
    clearForNewFolder();
}

void VehiclePanel::clearForNewFolder() {
    // Rows, records, notes and warnings of the previous folder never act on
    // the new one; nothing is scanned until the user asks.
    snapshot_ = {};
    manager_.packs.clear();
    manager_.dlcList = {};
    badLines_.clear();
    conflicts_.clear();
    // Runs after the data is emptied, so the rows, both notes and the buttons follow the empty
    // state.
    refreshList();
    // refreshList has just written a count; it is blanked because nothing has been scanned in this
    // folder.
    countLabel_->SetLabel(wxString());
}

void VehiclePanel::focusSearch() {
    searchBox_->SetFocus();
    searchBox_->SelectAll();
}

// Does nothing when a scan cannot start now, without the wait text that onScan would show through
// startPackJob. Calling it at any time is therefore harmless to a running job.
void VehiclePanel::rescan() {
    if (task_->busy() || !scanButton_->IsEnabled()) return;
    wxCommandEvent none;
    onScan(none);
}

// ---- the view's job

bool VehiclePanel::startPackJob(std::function<PackJob(ui::ViewTask::Job&)> work) {
    // False means that nothing was started and neither callback will come.
    if (refuseWhileBusy()) return false;
    // `work` must not touch controls; it returns what the list needs in a PackJob. It reports
    // failure by throwing, and the message then reaches packJobFailed instead of packJobDone.
    return task_->start<PackJob>(
        tr("Starting..."), std::move(work), [this](PackJob result) { packJobDone(std::move(result)); },
        [this](const std::string& error) { packJobFailed(error); });
}

// Takes the same road as a real pack job, including the busy check and packJobDone. Snapshot and
// bad lines stay unset, so the rows keep their data.
bool VehiclePanel::startJobForTesting(std::function<wxString(ui::ViewTask::Job&)> work) {
    return startPackJob([work](ui::ViewTask::Job& job) {
        PackJob result;
        result.text = work(job);
        return result;
    });
}

void VehiclePanel::showWaitText() { statusLabel_->SetLabel(tr("Wait until the running task has finished.")); }

// True means the caller must return; the user has then already been told to wait.
bool VehiclePanel::refuseWhileBusy() {
    if (!task_->busy()) return false;
    showWaitText();
    return true;
}

void VehiclePanel::lookForGameThen(bool sameSelection, std::function<void()> then) {
    // Folder and selection are remembered as they were at the click, since the look ends later and
    // the user can go on using the list meanwhile.
    const std::filesystem::path gameDir = manager_.gameDir;
    const std::vector<std::string> selected = selectedPackNames();
    task_->lookThen(tr("Vehicles"), gameDir, [this, gameDir, sameSelection, selected, then] {
        // A job began, or the folder (or the selected packs) changed, while
        // the game was looked for.
        if (task_->busy() || manager_.gameDir != gameDir) return;
        // Enable, disable and delete pass true, because they act on the selected packs: if A was
        // selected at the click and B is selected now, nothing happens. Installing and removing
        // lines do not depend on the selection and pass false.
        if (sameSelection && selectedPackNames() != selected) return;
        then();
    });
}

// Copies the packs out of manager_, so the list can be filtered and selected from snapshot_ while
// a later job changes the manager. The pack jobs call it as they finish, which also keeps the ELS
// lookups out of the drawing code.
VehicleSnapshot VehiclePanel::takeSnapshot() const {
    VehicleSnapshot snapshot;
    snapshot.hasEls = hasEls(manager_.gameDir);
    for (const AddonPack& pack : manager_.packs) {
        VehiclePackRow row{pack, {}};
        if (snapshot.hasEls)
            for (const AddonVehicle& v : pack.vehicles) row.elsConfigured.push_back(hasElsConfig(manager_.gameDir, v.modelName));
        snapshot.packs.push_back(std::move(row));
    }
    return snapshot;
}

// Called first when a job's result arrives, or, in packJobDone, before the result is shown. True
// means the manager has moved to another folder and the view was emptied, so a result about the
// old folder must be dropped.
bool VehiclePanel::takePendingFolder() {
    if (!folderPending_) return false;
    folderPending_ = false;
    // Going from folder A to B and back to A during a job ends here: nothing changed, and the
    // job's result is still good.
    if (pendingFolder_ == manager_.gameDir) return false;
    manager_.setGameDir(pendingFolder_);
    clearForNewFolder();
    return true;
}

void VehiclePanel::packJobDone(PackJob result) {
    // A result without a snapshot or bad lines keeps the old ones. This must come before
    // takePendingFolder, which empties both if the folder changed; the other way round the old
    // folder's packs would reappear.
    if (result.snapshot) snapshot_ = std::move(*result.snapshot);
    if (result.badLines) badLines_ = std::move(*result.badLines);
    // The notes of an installation never show over another folder's list.
    if (takePendingFolder()) result.notes.clear();
    const wxString& text = result.text;
    // A completed scan is announced in the status bar alone, as the filled list and its count
    // already show it. Other results, such as "Cancelled.", stay in the label too.
    statusLabel_->SetLabel(text == tr("Scan complete.") ? wxString() : text);
    showStatus(text);
    // Also ends with updateButtons, so the buttons fit the new rows before the notes box opens.
    refreshList();
    if (!result.notes.empty()) {
        wxMessageDialog box(this, vehicleview::doneWithNotes(text, result.notes), tr("Vehicles"),
                            wxOK | wxICON_INFORMATION);
        box.ShowModal();
    }
}

void VehiclePanel::packJobFailed(const std::string& error) {
    // A failed job leaves the list as it was; its partial results are dropped.
    takePendingFolder();
    statusLabel_->SetLabel(tr("Error."));
    wxLogError("%s", utf8(error));
}

// ---- the list

void VehiclePanel::say(const wxString& text) {
    // The label belongs to this view, the status bar to the main window; both get the same text.
    statusLabel_->SetLabel(text);
    showStatus(text);
}

void VehiclePanel::busyChanged() {
    if (isBusy()) {
        // The job's progress is in its row; the last result's text goes, here
        // and in the status bar, where the job's start says what runs.
        statusLabel_->SetLabel(wxString());
        showStatus(progressRow_->IsShown() ? progressRow_->statusLine()->GetLabel() : wxString());
        // Turned off directly rather than through updateButtons, which would also rewrite the
        // spawn names; those stay readable during the job.
        for (wxButton* b : {scanButton_, enableButton_, disableButton_, deleteButton_, installButton_, viewRpfButton_,
                            copyButton_, removeLinesButton_})
            b->Disable();
    } else {
        // Which buttons come back depends on the selection at this moment, not on what was enabled
        // before the job.
        updateButtons();
    }
}

void VehiclePanel::updateButtons() {
    // With two packs selected Enable and Disable are on, Delete and View RPF off; with none
    // selected only Scan, Install and Remove lines are on.
    const int n = packList_->GetSelectedItemCount();
    // While a task runs the action buttons stay off, whatever the selection.
    const bool idle = !task_->busy();
    scanButton_->Enable(idle);
    installButton_->Enable(idle);
    enableButton_->Enable(idle && n >= 1);
    disableButton_->Enable(idle && n >= 1);
    deleteButton_->Enable(idle && n == 1);
    viewRpfButton_->Enable(idle && n == 1);
    removeLinesButton_->Enable(idle);
    // The copy button and the spawn names depend on the selection as well, so they are brought up
    // to date here.
    showDetails();
}

// The pointer leads into snapshot_.packs and is good only until the snapshot is replaced or
// emptied; use it at once and never keep it for a job. An empty name, which selectedPackName gives
// without a single selection, finds nothing.
const VehiclePackRow* VehiclePanel::findPack(const std::string& name) const {
    if (name.empty()) return nullptr;
    for (const VehiclePackRow& row : snapshot_.packs)
        if (row.pack.name == name) return &row;
    return nullptr;
}

// Rebuilds the rows from snapshot_ and the current search and filter, without reading the disk for
// packs. Deleting the rows drops the selection, so the spawn names and the selection's buttons are
// reset by updateButtons at the end.
void VehiclePanel::refreshList() {
    packList_->Freeze();
    packList_->DeleteAllItems();
    // Lowered once here for the whole loop instead of for each pack.
    const std::string needle = toLower(searchBox_->GetValue().utf8_string());
    const int filter = filterChoice_->GetSelection();
    std::size_t total = 0;
    long shown = 0;
    for (const VehiclePackRow& row : snapshot_.packs) {
        const AddonPack& pack = row.pack;
        ++total;
        if (!vehicleview::packShown(pack, needle, filter)) continue;
        // `shown` is the row number and grows only for packs that pass the filter, so rows have no
        // gaps. Rows and snapshot_.packs therefore differ in their indexes, and a row is matched
        // to its pack by the name in column 0.
        const long item = packList_->InsertItem(shown, utf8(pack.name));
        packList_->SetItem(item, 1, pack.enabled ? tr("Enabled") : tr("Disabled"));
        packList_->SetItem(item, 2, wxString::Format("%zu", pack.vehicles.size()));
        packList_->SetItem(item, 3, pack.hasDlcRpf ? tr("Yes") : tr("No"));
        packList_->SetItem(item, 4, displayPath(pack.folder, manager_.gameDir));
        ++shown;
    }
    packList_->Thaw();

    std::vector<AddonPack> packs;
    packs.reserve(snapshot_.packs.size());
    for (const VehiclePackRow& row : snapshot_.packs) packs.push_back(row.pack);
    // Conflicts are worked out over every pack, hidden ones included: a search that shows one of
    // two clashing packs must not make the clash disappear.
    conflicts_ = VehicleManager::spawnNameConflicts(packs);
    conflictNote_->SetLabel(vehicleview::conflictNoteText(conflicts_.size()));
    if (!conflicts_.empty()) ui::setToneColour(conflictNote_, ui::Warning);
    dlcListWarning();
    // With 12 packs of which 3 pass the filter, this gets 3 and 12.
    countLabel_->SetLabel(vehicleview::countText(static_cast<std::size_t>(shown), total));
    updateButtons();
}

void VehiclePanel::showDetails() {
    const VehiclePackRow* row = findPack(selectedPackName());
    // Asked again here because showDetails also runs when a selection changes during a job, when
    // copying must stay off.
    copyButton_->Enable(!isBusy() && row && !row->pack.vehicles.empty());
    if (!row) {
        spawnNamesBox_->ChangeValue(wxString());
        return;
    }
    // conflicts_ has to match the snapshot; refreshList sets it before updateButtons leads here.
    spawnNamesBox_->ChangeValue(vehicleview::detailsText(*row, snapshot_.hasEls, conflicts_));
}

void VehiclePanel::dlcListWarning() {
    const bool show = !badLines_.empty();
    if (show) {
        warningLabel_->SetLabel(vehicleview::warningText(badLines_.size()));
        ui::setToneColour(warningLabel_, ui::Warning);
    }
    // The layout is redone only when the warning appears or goes. A changed number of lines has
    // already been written to the label above.
    if (warningLabel_->IsShown() == show) return;
    warningLabel_->Show(show);
    removeLinesButton_->Show(show);
    // The shown buttons have changed, so the keyboard letters are given out again before the
    // layout.
    ui::assignMnemonics(this);
    Layout();
}

std::string VehiclePanel::selectedPackName() const {
    // Several selected rows count as no selection here; actions on more than one pack use
    // selectedPackNames.
    if (packList_->GetSelectedItemCount() != 1) return {};
    const long row = packList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    return row < 0 ? std::string() : packList_->GetItemText(row, 0).utf8_string();
}

std::vector<std::string> VehiclePanel::selectedPackNames() const {
    std::vector<std::string> names;
    // The search starts after the row it is given, so -1 includes the first row; it returns -1
    // when no selected row is left, which ends the loop. The names come in the order shown.
    for (long row = packList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
         row = packList_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        names.push_back(packList_->GetItemText(row, 0).utf8_string());
    return names;
}

void VehiclePanel::onListKey(wxListEvent& event) {
    // The key follows the button's state, so Delete does nothing to the packs during a job or with
    // several selected; the event is then passed on to the list.
    if (event.GetKeyCode() == WXK_DELETE && deleteButton_->IsEnabled()) {
        wxCommandEvent none;
        onRemove(none);
        return;
    }
    event.Skip();
}

// ---- scan, copy, view

void VehiclePanel::onScan(wxCommandEvent&) {
    startPackJob([this](ui::ViewTask::Job& job) {
        PackJob result;
        manager_.scan([&job](std::uint64_t d, std::uint64_t t, const std::string& s) { job.progress({d, t, s}); },
                      job.cancel);
        // A cancelled scan skips this second read and leaves badLines unset, so packJobDone keeps
        // the earlier warning. The snapshot is taken either way and shows what the manager holds
        // at that point.
        if (!job.cancel.load()) result.badLines = findBadDlcLines(manager_.gameDir);
        result.snapshot = takeSnapshot();
        result.text = job.cancel.load() ? tr("Cancelled.") : tr("Scan complete.");
        return result;
    });
}

// Copies from the snapshot, not from the text box, whose text is made for reading.
void VehiclePanel::onCopySpawnNames(wxCommandEvent&) {
    const VehiclePackRow* row = findPack(selectedPackName());
    if (!row) return;
    const std::string text = vehicleview::spawnNamesClipboard(row->pack);
    if (text.empty()) return;
    if (!wxTheClipboard->Open()) return;
    // The clipboard takes ownership of the data object, so it is not deleted here.
    wxTheClipboard->SetData(new wxTextDataObject(utf8(text)));
    // Asks the system to keep the text after the program has closed.
    wxTheClipboard->Flush();
    wxTheClipboard->Close();
    say(wxString::Format(tr("Copied %zu spawn names."), row->pack.vehicles.size()));
}

void VehiclePanel::onViewRpf(wxCommandEvent&) {
    const std::string name = selectedPackName();
    if (name.empty()) {
        wxLogWarning("%s", tr("Select an addon pack in the list."));
        return;
    }
    // The row is looked up by name in the snapshot; hasDlcRpf is therefore as old as the last scan
    // or change, not read from disk now.
    const VehiclePackRow* row = findPack(name);
    if (!row || !row->pack.hasDlcRpf) {
        wxLogWarning("%s", tr("The pack has no dlc.rpf file."));
        return;
    }
    showRpfViewer(this, row->pack.folder / "dlc.rpf");
}

// ---- install and delete (the view's worker)

void VehiclePanel::onInstall(wxCommandEvent&) {
    if (refuseWhileBusy()) return;
    // Checked before the look for the game, so that nobody waits for a look that could lead
    // nowhere.
    if (manager_.gameDir == noGameFolderPlaceholder()) {
        wxMessageBox(tr("Choose your GTA V Legacy folder in Settings to get started."), tr("Vehicles"),
                     wxOK | wxICON_INFORMATION, this);
        return;
    }
    lookForGameThen(false, [this] { installChecked(); });
}

// Runs after the look for the game and asks first for the kind of source, then for the path.
// Leaving either dialog returns before anything is started.
void VehiclePanel::installChecked() {
    wxArrayString choices;
    choices.Add(tr("An archive (zip, rar, 7z)"));
    choices.Add(tr("A folder"));
    wxSingleChoiceDialog kind(this, tr("Install a vehicle (addon pack, replacement or skins) from:"),
                              tr("Install vehicle"), choices);
    kind.SetSelection(0);
    if (kind.ShowModal() != wxID_OK) return;
    wxString source;
    if (kind.GetSelection() == 1) {
        wxDirDialog dialog(this, tr("Choose the folder with the vehicle"), wxString(),
                           wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        if (dialog.ShowModal() != wxID_OK) return;
        source = dialog.GetPath();
    } else {
        // GTK matches patterns case-sensitively: each extension in both cases.
        const wxString filter = tr("Archives (*.zip;*.rar;*.7z)") + "|*.zip;*.ZIP;*.rar;*.RAR;*.7z;*.7Z|" +
                                tr("All files (*.*)") + "|*";
        wxFileDialog dialog(this, tr("Choose an archive"), wxString(), wxString(), filter,
                            wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (dialog.ShowModal() != wxID_OK) return;
        source = dialog.GetPath();
    }
    if (source.empty()) return;
    const std::string path = source.utf8_string();
    // Path and folder are copied into the job, so it depends on no dialog or control.
    const std::filesystem::path gameDir = manager_.gameDir;
    startPackJob([this, path, gameDir](ui::ViewTask::Job& job) {
        const vehicleview::InstallRun run = vehicleview::installRun(installer::quickInstall(
            path, gameDir, [&job](std::uint64_t d, std::uint64_t t, const std::string& s) { job.progress({d, t, s}); },
            job.cancel));
        // Thrown so that the run's own text ends up in packJobFailed, which leaves the list as it
        // was.
        if (!run.ok) throw std::runtime_error(run.text.utf8_string());
        PackJob result;
        // A run that is ok but installed nothing sets just the text; without a snapshot the list
        // stays unchanged.
        if (run.installed) {
            // The list shows the new pack when the job has ended.
            manager_.loadDlcList();
            // The scan reports to an empty function, so its steps do not appear in the progress
            // row; Cancel still reaches it.
            manager_.scan([](std::uint64_t, std::uint64_t, const std::string&) {}, job.cancel);
            result.snapshot = takeSnapshot();
            result.notes = run.notes;
        }
        result.text = run.text;
        return result;
    });
}

void VehiclePanel::onRemove(wxCommandEvent&) {
    if (refuseWhileBusy()) return;
    lookForGameThen(true, [this] { removeChecked(); });
}

void VehiclePanel::removeChecked() {
    // Read again rather than handed over: lookForGameThen has just checked that the selection is
    // still the one from the click.
    const std::string name = selectedPackName();
    if (name.empty()) {
        wxLogWarning("%s", tr("Select an addon pack in the list."));
        return;
    }
    wxMessageDialog ask(this, vehicleview::removeQuestion(name), tr("Confirm removal"),
                        wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    if (ask.ShowModal() != wxID_YES) return;
    startPackJob([this, name](ui::ViewTask::Job& job) {
        // removePack returns only true or false; its last progress text serves as the reason after
        // a failure and as the result after a success. If it reported nothing, a general message
        // stands in for the reason.
        std::string last;
        const bool ok = manager_.removePack(
            name,
            [&job, &last](std::uint64_t d, std::uint64_t t, const std::string& s) {
                last = s;
                job.progress({d, t, s});
            },
            job.cancel);
        if (!ok) throw std::runtime_error(last.empty() ? trUtf8("The removal failed.") : last);
        PackJob result;
        // No new scan: the snapshot is taken from the manager's list as removePack left it.
        result.snapshot = takeSnapshot();
        result.text = utf8(last);
        return result;
    });
}

// ---- enable, disable and bad lines

void VehiclePanel::onEnable(wxCommandEvent&) { setSelectedEnabled(true); }
void VehiclePanel::onDisable(wxCommandEvent&) { setSelectedEnabled(false); }

// Carries just the enabled flags over by name, so the rows keep their vehicles and ELS marks
// without new disk lookups. Rows whose pack the manager does not have keep their flag. It reads
// manager_ and so belongs in a done callback, after the job has let go of it.
void VehiclePanel::adoptEnabledStates() {
    for (VehiclePackRow& row : snapshot_.packs)
        for (const AddonPack& pack : manager_.packs)
            if (pack.name == row.pack.name) row.pack.enabled = pack.enabled;
}

void VehiclePanel::setSelectedEnabled(bool enable) {
    if (refuseWhileBusy()) return;
    lookForGameThen(true, [this, enable] { setSelectedEnabledChecked(enable); });
}

void VehiclePanel::setSelectedEnabledChecked(bool enable) {
    // The names are copied before the job starts; the worker must not read the list control.
    const std::vector<std::string> names = selectedPackNames();
    if (names.empty()) {
        wxLogWarning("%s", tr("Select an addon pack in the list."));
        return;
    }
    if (refuseWhileBusy()) return;
    // Captures by value, because the callbacks that use it run after this function has returned.
    const auto sayFailed = [this, names, enable](const std::string& error) {
        wxMessageDialog box(this, vehicleview::enableFailedText(names, enable, error), tr("Vehicles"),
                            wxOK | wxICON_ERROR);
        box.ShowModal();
    };
    // Uses its own result type instead of startPackJob: a refusal by the manager comes back as
    // `ok` false with its error and gets a box naming the packs.
    task_->start<EnableJob>(
        tr("Saving dlclist.xml..."),
        [this, names, enable](ui::ViewTask::Job&) {
            EnableJob result;
            result.ok = manager_.setPacksEnabled(names, enable);
            if (!result.ok) result.error = manager_.lastError;
            return result;
        },
        [this, names, enable, sayFailed](EnableJob result) {
            // After a folder change the packs named here are no longer in the list, so neither
            // success nor failure is reported.
            if (takePendingFolder()) return;
            if (!result.ok) {
                sayFailed(result.error);
                return;
            }
            // Must come before refreshList, which draws the status column and applies the Enabled
            // and Disabled filter from these flags.
            adoptEnabledStates();
            refreshList();
            say(vehicleview::enabledText(names, enable));
        },
        [this, sayFailed](const std::string& error) {
            if (takePendingFolder()) return;
            sayFailed(error);
        });
}

void VehiclePanel::onRemoveOrphans(wxCommandEvent&) {
    if (refuseWhileBusy()) return;
    lookForGameThen(false, [this] { removeOrphansChecked(); });
}

// Reads dlclist.xml afresh instead of using badLines_, which may be older than the file, so the
// question names the lines that are there now. Two jobs follow each other: this one reads, and
// removeOrphanLines writes after the user has said yes.
void VehiclePanel::removeOrphansChecked() {
    if (refuseWhileBusy()) return;
    const std::filesystem::path game = manager_.gameDir;
    task_->start<std::vector<BadDlcLine>>(
        tr("Reading dlclist.xml..."), [game](ui::ViewTask::Job&) { return findBadDlcLines(game); },
        [this](std::vector<BadDlcLine> lines) {
            // Lines read in another folder are never removed from this one.
            if (takePendingFolder()) return;
            if (lines.empty()) {
                // The file has been put right since the last scan, so the warning is taken away as
                // well.
                badLines_.clear();
                refreshList();
                wxMessageDialog box(this, tr("dlclist.xml has no lines for missing addon packs and no pack twice."),
                                    tr("Vehicles"), wxOK | wxICON_INFORMATION);
                box.ShowModal();
                return;
            }
            wxMessageDialog ask(this, vehicleview::removeLinesQuestion(lines), tr("Remove lines"),
                                wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
            if (ask.ShowModal() != wxID_YES) return;
            removeOrphanLines(lines);
        },
        [this](const std::string& error) { linesJobFailed(error); });
}

// Shared by the reading and the writing job. The waiting folder must be taken after a failure too,
// or the manager would stay on the old one.
void VehiclePanel::linesJobFailed(const std::string& error) {
    takePendingFolder();
    wxLogError("%s", utf8(error));
}

void VehiclePanel::removeOrphanLines(const std::vector<BadDlcLine>& lines) {
    if (refuseWhileBusy()) return;
    // What the job found afterwards: the bad lines still in the file, and the reason given if
    // lines were kept.
    struct Removed {
        std::vector<BadDlcLine> left;
        std::string keptBecause;
    };
    const std::filesystem::path game = manager_.gameDir;
    std::vector<std::string> texts;
    // The removal works on the text of the lines, not on their positions.
    for (const BadDlcLine& line : lines) texts.push_back(line.line);
    const std::size_t count = lines.size();
    task_->start<Removed>(
        tr("Saving dlclist.xml..."),
        [this, game, texts](ui::ViewTask::Job&) {
            Removed result;
            installer::removePacksFromDlclist(game, texts, result.keptBecause);
            // The manager's copy of dlclist.xml is now out of date. It is loaded again first,
            // since markEnabled sets the packs' flags from it and adoptEnabledStates then copies
            // those to the rows.
            manager_.loadDlcList();
            manager_.markEnabled();
            // Success is judged by reading the file again, not by what the removal reports: an
            // empty list here means no bad line is left.
            result.left = findBadDlcLines(game);
            return result;
        },
        [this, count](Removed result) {
            if (takePendingFolder()) return;
            // Set before refreshList, which shows or hides the warning according to badLines_.
            badLines_ = std::move(result.left);
            adoptEnabledStates();
            refreshList();
            if (badLines_.empty()) {
                // `count` is the number of lines the user agreed to, so it is named only when none
                // is left over.
                say(wxString::Format(tr("Removed %zu lines from dlclist.xml."), count));
                return;
            }
            wxString text = vehicleview::linesLeftText(badLines_);
            // The reason goes first, above the list of remaining lines; without one the list
            // stands alone.
            if (!result.keptBecause.empty()) text = wxString::FromUTF8(result.keptBecause) + "\n\n" + text;
            wxMessageDialog box(this, text, tr("Vehicles"), wxOK | wxICON_WARNING);
            box.ShowModal();
        },
        [this](const std::string& error) { linesJobFailed(error); });
}
