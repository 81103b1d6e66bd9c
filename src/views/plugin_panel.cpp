/*
 * Lists a game folder's plugins and runs their scan, update check, update, installation, removal
 * and switching as one job at a time. A button handler refuses while a job runs; those that change
 * files first look for the running game, and their "Checked" part then asks the user where needed
 * and starts the job. While it runs, the job owns manager_, so the window shows the copies
 * plugins_ and shownNotes_, which jobEnded renews. A new folder, or settings that were read
 * meanwhile, wait until the job ends. Scanning and updating also wait for the settings file.
 */
#include "views/plugin_panel.h"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include <wx/choicdlg.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/procguard.h"
#include "foundation/unpack.h"
#include "install/folder_listing.h"
#include "install/plugin_file_install.h"
#include "install/plugin_update.h"
#include "platform/heldfolder.h"
#include "platform/pathtext.h"
#include "platform/userdirs.h"
#include "repair/plugin_install.h"
#include "repair/run_result.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/mnemonics.h"
#include "ui/native.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace {


namespace fs = std::filesystem;

using ui::tr;
using ui::utf8;

// The manager's progress into the job's row, each text after `prefix`;
// `last` (may be null) keeps the last text.
PluginManager::Progress progressInto(ui::ViewTask::Job& job, std::string* last = nullptr,
                                     const std::string& prefix = std::string()) {
    // The returned function keeps a reference to the job and the bare pointer `last`, so both must
    // live as long as it is called. The callers keep `last` as a local of the work function.
    return [&job, last, prefix](std::uint64_t d, std::uint64_t t, const std::string& s) {
        // The text is kept without the prefix, so that a summary which adds the plugin's name
        // itself doesn't show it twice.
        if (last) *last = s;
        job.progress(ui::Progress{d, t, prefix + s});
    };
}

}  // namespace

namespace pluginview {

// The choices are added in the order of installCategories(), so the dialog's selection is also the
// index into that list; installChecked relies on it.
std::unique_ptr<wxSingleChoiceDialog> categoryDialog(wxWindow* parent) {
    wxArrayString choices;
    for (const InstallCategory& c : installCategories()) choices.Add(c.translated ? tr(c.choice) : wxString(c.choice));
    auto dialog = std::make_unique<wxSingleChoiceDialog>(parent, tr("Where should the plugin be installed?"),
                                                         tr("Choose category"), choices);
    // The dialog's own list is a fixed 150 pixels, a row and a half short of
    // the categories: it is given whole rows instead.
    wxListBox* list = nullptr;
    for (wxWindow* child : dialog->GetChildren())
        if (auto* box = dynamic_cast<wxListBox*>(child)) list = box;
    // Without a list or a known row height the value is 0 and the dialog keeps its own size.
    const int row = list ? ui::native::listBoxRowHeight(list) : 0;
    if (row > 0) {
        // At most 8 rows are shown at once. With 6 categories, rows of 18 pixels and a frame of 4,
        // the height is 6 * 18 + 4 + 2 = 114.
        const int rows = std::min(static_cast<int>(list->GetCount()), 8);
        const wxSize frame = list->GetSize() - list->GetClientSize();
        list->SetMinSize(wxSize(list->GetMinSize().GetWidth(), rows * row + frame.GetHeight() + 2));
        list->SetSize(wxSize(list->GetSize().GetWidth(), rows * row + frame.GetHeight() + 2));
        // The sizer has to take up the list's new minimum before the dialog is centred, since this
        // changes the dialog's size.
        dialog->GetSizer()->SetSizeHints(dialog.get());
        dialog->Centre();
    }
    return dialog;
}

// A manager of its own does the reading, so the panel's manager_, which a job may be using, isn't
// touched. The file goes back with the answer so that the receiver can tell which request it
// belongs to.
SettingsRead readSettings(const fs::path& file) {
    PluginManager manager;
    manager.configFile = file;
    manager.loadConfig();
    SettingsRead read;
    read.file = file;
    read.apiKey = manager.apiKey;
    read.pluginIds = manager.pluginIds;
    return read;
}

}  // namespace pluginview

// ---- construction

PluginPanel::PluginPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {
    // The placeholder stands until setInstallation brings a folder; onInstall compares with it to
    // know that none is chosen.
    installation_.gameDir = noGameFolderPlaceholder();
    manager_.gameDir = noGameFolderPlaceholder();
    createControls();
    // The order counts: the task needs the progress row that createControls makes, and the answer
    // to the settings read needs the task.
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    task_->onBusyChanged = [this] { busyChanged(); };
    startSettingsRead();
}

PluginPanel::~PluginPanel() {
    // A scan, a check or an update's download stops early; a change of files
    // finishes what it began.
    task_->cancel();
    // The task goes first, while the manager, the notes and the controls its functions use still
    // exist.
    task_.reset();
}

// ---- the settings file, read off the window's thread

void PluginPanel::setConfigFile(const fs::path& file) {
    manager_.configFile = file;
    manager_.apiKey.clear();
    // Without this, useSettings would keep the emptied key instead of taking the one in the new
    // file. The flag after it holds back scans and updates until that file has been answered.
    keySet_ = false;
    settingsRead_ = false;
    if (!task_->busy()) updateButtons();
    startSettingsRead();
}

void PluginPanel::startSettingsRead() {
    // The newest file asked for wins: a read still running is followed by
    // one of the file asked for now, and its own answer is dropped.
    const fs::path file = manager_.configFile;
    settingsReader_.request(
        [file] { return pluginview::readSettings(file); },
        [this](pluginview::SettingsRead read) { settingsAnswered(read); },
        [this, file](const std::string&) {
            // The empty answer takes the same way as a good one, so scanning becomes possible even
            // when the file can't be read.
            pluginview::SettingsRead none;  // unreadable: as without a file
            none.file = file;
            settingsAnswered(none);
        });
}

void PluginPanel::settingsAnswered(const pluginview::SettingsRead& read) {
    // The answer's file, the file wanted now and the busy state decide. An answer that comes
    // during a job is put aside, and jobEnded uses it.
    switch (pluginview::settingsStep(read, manager_.configFile, isBusy())) {
        case pluginview::SettingsStep::ReadAgain:
            startSettingsRead();
            return;
        case pluginview::SettingsStep::AfterTask:
            pendingSettings_ = read;
            settingsAfterTask_ = true;
            return;
        case pluginview::SettingsStep::Use:
            useSettings(read);
            return;
    }
}

void PluginPanel::useSettings(const pluginview::SettingsRead& read) {
    // A key that was set apart from the file wins over the file's key; the plugins' ids are taken
    // from the file in either case.
    if (!keySet_) manager_.apiKey = read.apiKey;
    manager_.pluginIds = read.pluginIds;
    settingsRead_ = true;
    if (!task_->busy()) updateButtons();
    if (onSettingsRead) onSettingsRead();
    if (scanAfterRead_) {
        scanAfterRead_ = false;
        // The scan starts from the event loop, not from here: jobEnded may be the caller, and it
        // still has to show its own result and refresh the list.
        CallAfter([this] { rescan(); });
    }
}

void PluginPanel::createControls() {
    auto D = [this](int n) { return FromDIP(n); };
    auto button = [this](const char* label, void (PluginPanel::*handler)(wxCommandEvent&)) {
        auto* b = new wxButton(this, wxID_ANY, tr(label));
        b->Bind(wxEVT_BUTTON, handler, this);
        return b;
    };
    auto* column = new wxBoxSizer(wxVERTICAL);

    auto* row1 = new wxBoxSizer(wxHORIZONTAL);
    scanButton_ = button("Scan", &PluginPanel::onScan);
    checkButton_ = button("Check for updates", &PluginPanel::onCheckUpdates);
    updateButton_ = button("Update selected", &PluginPanel::onUpdate);
    updateAllButton_ = button("Update all...", &PluginPanel::onUpdateAll);
    updateAllButton_->SetToolTip(tr("Updates every plugin that has a newer version, one at a time. Each update is "
                                    "undone if it fails."));
    row1->Add(scanButton_, 0, wxRIGHT, D(6));
    row1->Add(checkButton_, 0, wxRIGHT, D(6));
    row1->Add(updateButton_, 0, wxRIGHT, D(6));
    row1->Add(updateAllButton_, 0);
    column->Add(row1, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    auto* row2 = new wxBoxSizer(wxHORIZONTAL);
    installButton_ = button("Install...", &PluginPanel::onInstall);
    toggleButton_ = button("Disable", &PluginPanel::onToggle);
    deleteButton_ = button("Delete", &PluginPanel::onRemove);
    for (wxButton* b : {installButton_, toggleButton_, deleteButton_}) row2->Add(b, 0, wxRIGHT, D(6));
    // The same side margins as the first row, so that the rows line up.
    column->AddSpacer(D(6));
    column->Add(row2, 0, wxEXPAND | wxLEFT | wxRIGHT, D(10));

    // The running job (gauge, status, Cancel), shown only while one runs,
    // and below it the last job's result.
    auto* progress = new wxBoxSizer(wxVERTICAL);
    progressRow_ = new ui::ProgressRow(this);
    progress->Add(progressRow_, 0, wxEXPAND | wxBOTTOM, D(4));
    status_ = new wxStaticText(this, wxID_ANY, tr("Ready."), wxDefaultPosition, wxDefaultSize,
                               wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
    progress->Add(status_, 0, wxEXPAND);
    column->Add(progress, 0, wxEXPAND | wxALL, D(10));

    list_ = new ui::CardList(this, wxLC_REPORT | wxLC_SINGLE_SEL);
    list_->SetName(tr("Plugins"));
    const std::pair<const char*, int> columns[] = {{"Name", 180},     {"Version", 100}, {"Latest", 100},
                                                   {"Category", 100}, {"Status", 90},   {"Path", 350}};
    // The order is fixed by number elsewhere: refreshList fills columns 0 to 5 and the icon is
    // chosen from column 3.
    for (const auto& [heading, width] : columns) list_->AppendColumn(tr(heading), wxLIST_FORMAT_LEFT, D(width));
    list_->setLayout(4, {{3, false}, {1, true}, {2, true}, {5, false}});
    list_->rowIcon = [this](long row) {
        return list_->GetItemText(row, 3) == "Script" ? static_cast<int>(ui::Script) : static_cast<int>(ui::Plugin);
    };
    column->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));
    SetSizer(column);

    // There are no rows yet, so nothing can be acted on. Scan stays on here, which is why onScan
    // tests settingsRead_ itself.
    for (wxButton* b : {checkButton_, updateButton_, updateAllButton_, toggleButton_, deleteButton_}) b->Disable();
    list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { updateButtons(); });
    // Losing the selection counts as much as gaining one; otherwise the buttons for a selected
    // plugin would stay on without one.
    list_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { updateButtons(); });
    list_->Bind(wxEVT_LIST_KEY_DOWN, &PluginPanel::onListKey, this);
}

// ---- the main window's side

void PluginPanel::setInstallation(const InstallationContext& context) {
    // Compared before installation_ is replaced, as afterwards the two would be equal. With the
    // same folder the rows stay and only the other values are renewed.
    const bool newFolder = context.gameDir != installation_.gameDir;
    installation_ = context;
    if (isBusy()) {
        // The manager belongs to the running job: the folder is taken when it ends.
        folderPending_ = true;
        pendingFolder_ = context.gameDir;
        return;
    }
    manager_.gameDir = context.gameDir;
    if (!newFolder) return;
    // The previous folder's rows and records never act on the new one.
    manager_.plugins.clear();
    plugins_.clear();
    shownNotes_.clear();
    {
        std::lock_guard<std::mutex> lock(notesLock_);
        notes_.clear();
    }
    refreshList();
}

void PluginPanel::setRepairSnapshotDays(std::int32_t days) {
    // The manager belongs to a running job; the value is read when a job starts.
    if (!isBusy()) manager_.repairSnapshotDays = days;
    // Kept in either case: startPluginJob hands it to the manager, and installChecked passes it on
    // directly.
    pendingDays_ = days;
}

void PluginPanel::rescan() {
    if (task_->busy()) return;
    if (!settingsRead_) {
        scanAfterRead_ = true;  // the scan needs the plugins' ids
        return;
    }
    // A scan asked for by the program follows the button's state, and a refusal stays silent.
    if (!scanButton_->IsEnabled()) return;
    wxCommandEvent none;
    onScan(none);
}

// ---- the view's job

bool PluginPanel::startPluginJob(std::function<JobEnd(ui::ViewTask::Job&)> work) {
    // Jobs of this panel start here. The work runs first and the notes are computed in the same
    // job, so they describe the folder as the work left it. An error instead of an end becomes a
    // failed JobEnd with the error's text. False means that no job was started.
    if (refuseWhileBusy()) return false;
    // Set before the start, while no job has the manager yet.
    manager_.repairSnapshotDays = pendingDays_;
    return task_->start<JobEnd>(
        tr("Starting..."),
        [this, work](ui::ViewTask::Job& job) {
            JobEnd end = work(job);
            computeNotes();
            return end;
        },
        [this](JobEnd end) { jobEnded(end); },
        [this](const std::string& error) { jobEnded(JobEnd{utf8(error), true}); });
}

// Takes the same way as a real job, with its notes, button states and end, but with work supplied
// by the caller.
bool PluginPanel::startJobForTesting(std::function<wxString(ui::ViewTask::Job&)> work) {
    return startPluginJob([work](ui::ViewTask::Job& job) { return JobEnd{work(job), false}; });
}

void PluginPanel::computeNotes() {
    // The folder is read before the lock is taken, so the lock covers only the swap. The old map
    // is freed after the lock is released, because `lock` is destroyed before `notes`.
    std::map<std::string, std::string> notes = pluginview::requirementNotes(collectPluginReferences(manager_.gameDir));
    std::lock_guard<std::mutex> lock(notesLock_);
    notes_.swap(notes);
}

// True tells the caller to stop; the reason is then already in the status line.
bool PluginPanel::refuseWhileBusy() {
    if (!task_->busy()) return false;
    status_->SetLabel(tr("Wait until the running task has finished."));
    return true;
}

// Runs `then` only if the situation is still the one the user acted on. The selection is
// remembered by its path, because a pointer into plugins_ would not survive a new list. Update all
// and Install don't depend on a selection and pass false.
void PluginPanel::lookForGameThen(bool sameSelection, std::function<void()> then) {
    const fs::path gameDir = manager_.gameDir;
    const PluginInfo* selected = selectedPlugin();
    const fs::path selectedPath = selected ? selected->path : fs::path();
    task_->lookThen(tr("Plugins"), gameDir, [this, gameDir, sameSelection, selectedPath, then] {
        // A job began, or the folder or the selected plugin changed, while
        // the game was looked for.
        if (task_->busy() || manager_.gameDir != gameDir) return;
        if (sameSelection) {
            const PluginInfo* now = selectedPlugin();
            // No selection before and after gives two equal empty paths, so `then` still runs and
            // can ask for a selection.
            if ((now ? now->path : fs::path()) != selectedPath) return;
        }
        then();
    });
}

void PluginPanel::jobEnded(const JobEnd& end) {
    if (folderPending_) {
        folderPending_ = false;
        // If the folder was changed and changed back during the job, both are equal and the job's
        // results are kept.
        if (pendingFolder_ != manager_.gameDir) {
            manager_.gameDir = pendingFolder_;
            manager_.plugins.clear();
            std::lock_guard<std::mutex> lock(notesLock_);
            notes_.clear();
        }
    }
    // Copied after the folder change above, which empties the manager's list: results from the
    // previous folder are then never shown.
    plugins_ = manager_.plugins;
    {
        std::lock_guard<std::mutex> lock(notesLock_);
        shownNotes_ = notes_;
    }
    if (settingsAfterTask_) {
        settingsAfterTask_ = false;
        useSettings(pendingSettings_);
    }
    if (end.failed) {
        status_->SetLabel(tr("Error."));
        refreshList();
        // The text goes in as an argument, so a percent sign in it isn't read as a format.
        wxLogError("%s", end.text);
        return;
    }
    // A finished scan leaves the label empty, while showStatus still gets the text. The comparison
    // works on the translated words, so they must stay the same as in onScan.
    status_->SetLabel(end.text == tr("Scan complete.") ? wxString() : end.text);
    showStatus(end.text);
    refreshList();
}

// ---- the list

void PluginPanel::busyChanged() {
    if (isBusy()) {
        // The job's progress is in its row; the last result's text goes, here
        // and in the status bar, where the job's start says what runs.
        status_->SetLabel(wxString());
        showStatus(progressRow_->IsShown() ? progressRow_->statusLine()->GetLabel() : wxString());
    }
    updateButtons();
}

void PluginPanel::refreshList() {
    list_->Freeze();
    list_->DeleteAllItems();
    for (std::size_t i = 0; i < plugins_.size(); ++i) {
        const pluginview::RowTexts texts = pluginview::rowTexts(plugins_[i], shownNotes_, manager_.gameDir);
        const long row = list_->InsertItem(static_cast<long>(i), texts.name);
        list_->SetItem(row, 1, texts.version);
        list_->SetItem(row, 2, texts.latest);
        list_->SetItem(row, 3, texts.category);
        list_->SetItem(row, 4, texts.status);
        list_->SetItem(row, 5, texts.path);
        // The row carries its index into plugins_, which selectedPlugin uses to find the plugin
        // again.
        list_->SetItemData(row, static_cast<long>(i));
        // A negative tone means that the row keeps its normal colours.
        if (texts.textTone >= 0) ui::setRowTextTone(list_, row, texts.textTone);
        if (texts.rowTone >= 0) ui::setRowTone(list_, row, texts.rowTone);
    }
    list_->Thaw();
    // Deleting the rows also removed the selection, so the buttons have to follow.
    updateButtons();
}

// The pointer leads into plugins_ and is good only until that list is replaced. Callers copy the
// name or path they need before they show a question or start a job.
const PluginInfo* PluginPanel::selectedPlugin() const {
    const long row = ui::selectedRow(list_);
    if (row < 0) return nullptr;
    const auto index = static_cast<std::size_t>(list_->GetItemData(row));
    return index < plugins_.size() ? &plugins_[index] : nullptr;
}

void PluginPanel::updateButtons() {
    const PluginInfo* selected = selectedPlugin();
    // While a job (or its look) runs the action buttons stay off, whatever the selection.
    const bool idle = !task_->busy();
    // Scanning and updating need the settings file (the plugins' ids, the key).
    const bool ready = idle && settingsRead_;
    scanButton_->Enable(ready);
    installButton_->Enable(idle);
    checkButton_->Enable(ready && list_->GetItemCount() > 0);
    updateButton_->Enable(ready && selected);
    deleteButton_->Enable(idle && selected);
    toggleButton_->Enable(idle && selected);
    updateAllButton_->Enable(ready && std::any_of(plugins_.begin(), plugins_.end(),
                                                  [](const PluginInfo& p) { return p.updateAvailable; }));
    const wxString label = pluginview::toggleLabel(plugins_.empty() ? nullptr : selected);
    // The button's label may carry a mnemonic mark, so the texts are compared without it;
    // otherwise every call would set the label and lay out the page again.
    if (wxButton::GetLabelText(toggleButton_->GetLabel()) != label) {
        toggleButton_->SetLabel(label);
        // The new label comes without a mnemonic, so the letters are assigned anew across the
        // panel.
        ui::assignMnemonics(this);
        Layout();
    }
}

void PluginPanel::onListKey(wxListEvent& event) {
    // The Delete key obeys the button's state, so it does nothing here during a job or without a
    // selection. Other keys go on to the list.
    if (event.GetKeyCode() == WXK_DELETE && deleteButton_->IsEnabled()) {
        wxCommandEvent none;
        onRemove(none);
        return;
    }
    event.Skip();
}

// ---- the operations

void PluginPanel::onScan(wxCommandEvent&) {
    if (refuseWhileBusy() || !settingsRead_) return;
    startPluginJob([this](ui::ViewTask::Job& job) {
        manager_.scan(progressInto(job), job.cancel);
        // Cancel is read after the scan has returned, so a cancelled scan ends with its own text
        // and not as an error.
        return JobEnd{job.cancel.load() ? tr("Cancelled.") : tr("Scan complete."), false};
    });
}

void PluginPanel::onCheckUpdates(wxCommandEvent&) {
    if (refuseWhileBusy() || !settingsRead_) return;
    startPluginJob([this](ui::ViewTask::Job& job) {
        std::string last;
        manager_.checkForUpdates(progressInto(job, &last), job.cancel);
        // `last` holds the final progress text of the check, from which the closing text is made
        // unless it was cancelled.
        return JobEnd{pluginview::checkDoneText(job.cancel.load(), last), false};
    });
}

void PluginPanel::onUpdate(wxCommandEvent&) {
    if (refuseWhileBusy() || !settingsRead_) return;
    lookForGameThen(true, [this] { updateChecked(); });
}

void PluginPanel::updateChecked() {
    const PluginInfo* plugin = selectedPlugin();
    if (!plugin) {
        wxLogWarning("%s", tr("Select a plugin in the list."));
        return;
    }
    // Copied because the question runs its own event loop, in which the list may be replaced under
    // `plugin`.
    const std::string name = plugin->name;
    wxMessageDialog ask(this,
                        tr("Update '") + utf8(name) +
                            tr("'?\n\nFiles that are replaced are backed up first, and the update is undone if it "
                               "fails."),
                        tr("Confirm update"), wxYES_NO | wxICON_QUESTION);
    if (ask.ShowModal() != wxID_YES) return;
    // The job gets its own copy of the folder, since setInstallation may replace installation_
    // while the job runs.
    const fs::path snapshots = installation_.snapshotDir;
    startPluginJob([this, name, snapshots](ui::ViewTask::Job& job) {
        std::string last;
        const bool ok = manager_.downloadAndInstall(name, snapshots, installer::pluginWorkFolder("plugin_install"),
                                                    progressInto(job, &last), job.cancel);
        // A failed update isn't marked as a failed job: its reason appears in the status line
        // instead of the error log.
        return JobEnd{ok ? tr("Update complete.") : tr("The update failed.") + " " + utf8(last), false};
    });
}

void PluginPanel::onUpdateAll(wxCommandEvent&) {
    if (refuseWhileBusy() || !settingsRead_) return;
    lookForGameThen(false, [this] { updateAllChecked(); });
}

void PluginPanel::updateAllChecked() {
    std::vector<std::string> names;
    // The names come from the list as shown, so this covers the updates the last check found and
    // doesn't ask for newer ones.
    for (const PluginInfo& p : plugins_)
        if (p.updateAvailable) names.push_back(p.name);
    if (names.empty()) return;
    wxMessageDialog ask(this, pluginview::updateAllQuestion(names), tr("Update all"),
                        wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    if (ask.ShowModal() != wxID_YES) return;
    const fs::path snapshots = installation_.snapshotDir;
    startPluginJob([this, names, snapshots](ui::ViewTask::Job& job) {
        std::size_t updated = 0;
        std::vector<std::string> failures;
        for (const std::string& name : names) {
            // Cancel stops before the next plugin and is also passed to the one being updated.
            // Plugins already updated stay so.
            if (job.cancel.load()) break;
            std::string last;
            const bool ok = manager_.downloadAndInstall(name, snapshots, installer::pluginWorkFolder("plugin_install"),
                                                        progressInto(job, &last, name + ": "), job.cancel);
            // One failure doesn't end the run. Plugin "A" with the last text "x" is noted as "A
            // (x)", or just as "A" when there was no text.
            if (ok)
                ++updated;
            else
                failures.push_back(last.empty() ? name : name + " (" + last + ")");
        }
        // The total is the number of plugins asked for, not tried: 5 names cancelled after 2
        // updates and 1 failure give 2 of 5 and one failure.
        return JobEnd{pluginview::updateAllSummary(updated, names.size(), job.cancel.load(), failures), false};
    });
}

void PluginPanel::onRemove(wxCommandEvent&) {
    if (refuseWhileBusy()) return;
    lookForGameThen(true, [this] { removeChecked(); });
}

void PluginPanel::removeChecked() {
    const PluginInfo* plugin = selectedPlugin();
    if (!plugin) {
        wxLogWarning("%s", tr("Select a plugin in the list."));
        return;
    }
    const std::string name = plugin->name;
    // Removal goes by path, not by name as an update does, so it concerns exactly the file of the
    // selected row.
    const fs::path path = plugin->path;
    wxMessageDialog ask(this, tr("Remove the plugin '") + utf8(name) + tr("'?\n\nA backup is kept in the _backup folder."),
                        tr("Confirm deletion"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    if (ask.ShowModal() != wxID_YES) return;
    const fs::path snapshots = installation_.snapshotDir;
    startPluginJob([this, path, snapshots](ui::ViewTask::Job& job) {
        std::string last;
        const bool ok = manager_.removePlugin(path, snapshots, installer::pluginWorkFolder("plugin_remove"),
                                              progressInto(job, &last), job.cancel);
        if (ok) return JobEnd{tr("Removal complete."), false};
        // Marked as failed, so the reason reaches the error log as well as the label's short
        // "Error."
        return JobEnd{tr("The removal failed.") + "\n" + utf8(last), true};
    });
}

void PluginPanel::onToggle(wxCommandEvent&) {
    if (refuseWhileBusy()) return;
    lookForGameThen(true, [this] { toggleChecked(); });
}

void PluginPanel::toggleChecked() {
    const PluginInfo* plugin = selectedPlugin();
    if (!plugin) return;
    // The whole record is copied because the job needs the state from before the change:
    // setEnabled gets its opposite, and toggleDoneText words the result from it. No question is
    // asked first, and neither progress nor cancel is passed on.
    const PluginInfo chosen = *plugin;
    const fs::path snapshots = installation_.snapshotDir;
    startPluginJob([this, chosen, snapshots](ui::ViewTask::Job&) {
        std::string message;
        const bool ok = manager_.setEnabled(chosen.path, !chosen.enabled, snapshots,
                                           installer::pluginWorkFolder("plugin_toggle"), message);
        if (ok) return JobEnd{pluginview::toggleDoneText(chosen), false};
        return JobEnd{wxString::Format(tr("The plugin could not be changed: %s"), utf8(message)), true};
    });
}

void PluginPanel::onInstall(wxCommandEvent&) {
    if (refuseWhileBusy()) return;
    // The other file operations need a listed plugin, but an installation can be asked for with no
    // folder chosen, so this is tested here.
    if (manager_.gameDir == noGameFolderPlaceholder()) {
        wxMessageBox(tr("Choose your GTA V Legacy folder in Settings to get started."), tr("Plugins"),
                     wxOK | wxICON_INFORMATION, this);
        return;
    }
    lookForGameThen(false, [this] { installChecked(); });
}

void PluginPanel::installChecked() {
    // GTK matches patterns case-sensitively: each extension in both cases.
    wxString pattern;
    for (const char* ext : {"dll", "asi", "zip", "rar", "7z"}) {
        const wxString e(ext);
        if (!pattern.empty()) pattern += ";";
        // "dll" adds "*.dll;*.DLL" to the pattern.
        pattern += "*." + e + ";*." + e.Upper();
    }
    wxFileDialog file(this, tr("Choose a plugin file to install"), wxString(), wxString(),
                      tr("Plugin files (*.dll;*.asi;*.zip;*.rar;*.7z)") + "|" + pattern,
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (file.ShowModal() != wxID_OK) return;
    const wxString chosenPath = file.GetPath();
    const std::unique_ptr<wxSingleChoiceDialog> category = pluginview::categoryDialog(this);
    const int answer = category->ShowModal();
    if (answer != wxID_OK) return;
    const int index = category->GetSelection();
    // Guards the index used below; a list without a selection gives a negative number.
    if (index < 0 || index >= static_cast<int>(pluginview::installCategories().size())) return;
    // Asked again because both dialogs let events run, so a job may have begun since, and manager_
    // would then belong to it.
    if (refuseWhileBusy()) return;
    const pluginview::InstallCategory& c = pluginview::installCategories()[static_cast<std::size_t>(index)];
    installer::PluginFileInstall input;
    input.file = platform::pathFromUtf8(chosenPath.utf8_string());
    input.folder = c.folder;
    input.type = c.type;
    input.mainExtension = c.mainExtension;
    input.gameDir = manager_.gameDir;
    input.snapshotDir = installation_.snapshotDir;
    input.days = pendingDays_;
    // The job works on the copied input alone and leaves manager_.plugins as it was; the new
    // plugin gets its row from a later scan.
    startPluginJob([input](ui::ViewTask::Job& job) {
        const installer::PluginInstallEnd end = installer::runPluginInstall(input, progressInto(job), job.cancel);
        // A cancelled installation isn't ok either, but it must not be reported as an error.
        return JobEnd{utf8(end.text), !end.ok && !end.cancelled};
    });
}
