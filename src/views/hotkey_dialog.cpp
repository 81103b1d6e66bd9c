/*
 * Lists the key settings found for a game folder with their conflicts, and changes one key or
 * undoes an unfinished change. reload reads on a worker and readDone puts the result into scan_,
 * clashes_ and pendingState_, from which fillList and showDetails draw everything. A change or
 * restore first looks for running programs that block it, then asks the user, runs as the view's
 * task and ends in another reload. busy_ is raised through the reading, checking and writing
 * steps; it keeps them from overlapping and the dialog from closing, and showDetails must follow
 * each change of it.
 */
#include "views/hotkey_dialog.h"

#include <memory>

#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include "foundation/procguard.h"
#include "repair/hotkey_conflicts.h"
#include "repair/hotkey_names.h"
#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/mnemonics.h"
#include "ui/text.h"
#include "ui/theme.h"

// Carries progress from the worker to the dialog's thread, where onProgress may touch the title.
wxDEFINE_EVENT(EVT_HOTKEY_PROGRESS, wxThreadEvent);

using hotkeyview::tr;

namespace {

using ui::utf8;

using ui::messageBox;

}  // namespace

// One set of hooks shared by all dialogs, handed out by reference so that tests can fill it in.
// The dialog works on copies and adds its own cancel flag and progress to the copy only.
repair::ChangeHooks& HotkeyDialog::testHooks() {
    static repair::ChangeHooks hooks;
    return hooks;
}

HotkeyDialog::HotkeyDialog(wxWindow* parent, const std::filesystem::path& gameFolder,
                           const std::filesystem::path& snapshotFolder)
    : wxDialog(parent, wxID_ANY, tr("Hotkey editor"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER),
      gameFolder_(gameFolder),
      snapshotFolder_(snapshotFolder) {
    auto D = [this](int n) { return FromDIP(n); };
    SetFont(ui::bodyFont(this));
    auto* column = new wxBoxSizer(wxVERTICAL);

    // Laid out with the text shown while the settings are read, which has as
    // many lines as the summary that follows.
    summary_ = new wxStaticText(this, wxID_ANY, hotkeyview::readingSummaryText());
    column->Add(summary_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(12));

    auto* searchRow = new wxBoxSizer(wxHORIZONTAL);
    searchRow->Add(new wxStaticText(this, wxID_ANY, tr("Search:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    search_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(D(220), -1));
    search_->SetName(tr("Search"));
    searchRow->Add(search_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(14));
    searchRow->Add(new wxStaticText(this, wxID_ANY, tr("Show:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    // The position in this list is passed as a number to visibleSettings, so the order here and
    // the meaning there must change together.
    wxArrayString filters;
    for (const char* f : {"All key settings", "Only keys used more than once", "Only certain conflicts",
                          "Only settings that can be changed here"})
        filters.Add(tr(f));
    filter_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, filters);
    filter_->SetName(tr("Show"));
    filter_->SetSelection(0);
    searchRow->Add(filter_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(14));
    readAgain_ = new wxButton(this, wxID_ANY, tr("Read again"));
    searchRow->Add(readAgain_, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(searchRow, 0, wxEXPAND | wxALL, D(12));

    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(D(980), D(330)), wxLC_REPORT | wxLC_SINGLE_SEL);
    list_->SetName(tr("Key settings"));
    const std::pair<const char*, int> columns[] = {{"Belongs to", 150}, {"Setting", 240},     {"Key", 150},
                                                   {"Conflict", 110},   {"Also used by", 200}, {"Can be changed", 170}};
    // The columns must stay in the order in which rowCells returns its cells, as fillList places
    // them by number.
    for (const auto& [title, width] : columns) list_->AppendColumn(tr(title), wxLIST_FORMAT_LEFT, D(width));
    ui::stretchColumn(list_, 4, 160);
    ui::showRowTips(list_);
    column->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, D(12));

    details_ = new wxStaticText(this, wxID_ANY, wxString());
    column->Add(details_, 0, wxEXPAND | wxALL, D(12));
    freeKeys_ = new wxStaticText(this, wxID_ANY, wxString());
    freeKeys_->SetToolTip(tr("Based only on the files listed here. The game's own keys and programs that are not read "
                             "here can still use them."));
    column->Add(freeKeys_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(12));

    auto* changeRow = new wxBoxSizer(wxHORIZONTAL);
    changeRow->Add(new wxStaticText(this, wxID_ANY, tr("New key:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    wxArrayString keys;
    // keyNames_ keeps the raw name beside each shown item, in the same order. selectedKeyName
    // finds the name by item number, so the shown text is free to differ from what is written.
    for (const std::string& raw : hotkeys::keyNames()) {
        keyNames_.push_back(raw);
        keys.Add(hotkeyview::keyChoiceItem(raw));
    }
    keyChoice_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, keys);
    keyChoice_->SetName(tr("New key"));
    changeRow->Add(keyChoice_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
    changeButton_ = new wxButton(this, wxID_ANY, tr("Change the key..."));
    changeButton_->SetToolTip(
        tr("Changes only this setting. A safety snapshot of the game folder is always taken first."));
    changeRow->Add(changeButton_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(10));
    changeRow->AddStretchSpacer();
    closeButton_ = new wxButton(this, wxID_CANCEL, tr("Close"));
    changeRow->Add(closeButton_, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(changeRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(12));
    progressRow_ = new ui::ProgressRow(this);
    column->Add(progressRow_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(12));

    auto* noteRow = new wxBoxSizer(wxHORIZONTAL);
    note_ = new wxStaticText(this, wxID_ANY, wxString());
    noteRow->Add(note_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(10));
    restoreButton_ = new wxButton(this, wxID_ANY, tr("Restore..."));
    noteRow->Add(restoreButton_, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(noteRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(12));
    SetSizer(column);
    // Esc acts as the Close button, whose handler does nothing while busy_ is set.
    SetEscapeId(wxID_CANCEL);
    Fit();
    // The size that fits the controls becomes the smallest, so that none of them can be squeezed
    // out of view.
    SetMinSize(GetSize());
    // Change and Restore disable themselves while they run.
    ui::keepFocusOnEnabledControls(this);

    list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { showDetails(); });
    list_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { showDetails(); });
    keyChoice_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { showDetails(); });
    search_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { fillList(); });
    filter_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { fillList(); });
    readAgain_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (!busy_) reload();
    });
    changeButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onChange(); });
    restoreButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onRestore(); });
    closeButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (!busy_) EndModal(wxID_CANCEL);
    });
    Bind(wxEVT_CLOSE_WINDOW, &HotkeyDialog::onClose, this);
    Bind(EVT_HOTKEY_PROGRESS, &HotkeyDialog::onProgress, this);
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        // Skip lets the dialog's own layout run. The wrapping is put off until after this event,
        // when the label has its new width to wrap at.
        e.Skip();
        if (!detailsText_.empty()) CallAfter([this] { wrapDetails(); });
    });

    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    // Comes after all controls and the handlers exist, since it already writes to the summary, the
    // note and the buttons.
    reload();
    ui::assignMnemonics(this);
    ui::theme::styleWindowTree(this);
    CentreOnParent(wxBOTH);
}

HotkeyDialog::~HotkeyDialog() {
    // The flag goes up before the task is let go: a key change still running sees it through
    // hooks.cancel, which points to this member. The task goes next, while the members its job
    // uses are still there.
    cancel_.exchange(true);
    task_.reset();
}

// Files in the game folder are stored relative to it, so they are joined to it before being
// shortened for display. Other files are shown as they were recorded.
wxString HotkeyDialog::fileText(const hotkeys::KeySetting& setting) const {
    if (setting.inGameFolder) return displayPath(gameFolder_ / setting.file, gameFolder_);
    return utf8(setting.file);
}

void HotkeyDialog::reload() {
    // The game folder may be slow (a sleeping disk, a network share): its
    // script settings are read on the worker while the dialog goes on, busy,
    // with the rows it shows.
    if (busy_) return;
    // The worker gets its own copies of the folder and the hooks and does not touch the dialog;
    // results come back only through the two callbacks.
    const std::filesystem::path game = gameFolder_;
    const repair::ChangeHooks hooks = testHooks();
    busy_ = reading_ = true;
    // The line keeps its height while read, so the rows do not move.
    summary_->SetLabel(hotkeyview::readingSummaryText());
    ui::setToneColour(summary_, ui::Muted);
    // Called for the buttons: with busy_ now set, they are recomputed for the time of the read.
    showDetails();
    reader_.request(
        [game, hooks] {
            Read read;
            read.scan = hotkeys::scan(game, hotkeys::gameSettingsFolder(game));
            // Read together with the settings, so the rows and the note about an unfinished change
            // come from the same look at the folder.
            read.pendingState = hotkeys::pendingRestore(game, hooks);
            read.ok = true;
            return read;
        },
        [this](const Read& read) { readDone(read); },
        [this](const std::string& error) {
            Read failed;
            failed.error = error;  // the rows shown stay
            readDone(failed);
        });
}

// Receives both success and failure. After a failure scan_, clashes_ and pendingState_ keep their
// old values, so the rows stay usable and only the summary tells of the error.
void HotkeyDialog::readDone(const Read& read) {
    busy_ = reading_ = false;
    if (read.ok) {
        scan_ = read.scan;
        // Always replaced together with scan_: clashes_ is looked up by the index of a setting,
        // and indexes from an older scan would point at others.
        clashes_ = hotkeyview::clashesOf(scan_.settings, hotkeys::findConflicts(scan_));
        summary_->SetLabel(hotkeyview::summaryText(scan_.settings.size(), clashes_.certain, clashes_.possible,
                                                   scan_.unreadable.size()));
        ui::setToneColour(summary_, hotkeyview::summaryTone(clashes_.certain, scan_.unreadable.size()));
        freeKeys_->SetLabel(hotkeyview::freeKeysText(scan_.settings));
        pendingState_ = read.pendingState;
    } else {
        summary_->SetLabel(hotkeyview::readFailedSummaryText(read.error));
        ui::setToneColour(summary_, ui::Error);
    }
    // Needed after a failure as well: it ends in showDetails, which turns the buttons on again now
    // that busy_ is down.
    fillList();
    // Used once and then cleared, so that a later "Read again" does not jump to an old row. It is
    // a position in the list, and the list may have become shorter, hence the range check.
    const long row = selectAfterRead_;
    selectAfterRead_ = -1;
    if (row >= 0 && row < list_->GetItemCount()) {
        list_->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                            wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        list_->EnsureVisible(row);
    }
}

// visible_ maps list rows to settings. With visible_ holding 2 and 5, row 1 shows
// scan_.settings[5]. Rows must be added in exactly this order, or a change would go to the wrong
// setting.
void HotkeyDialog::fillList() {
    const wxString search = search_->GetValue().Lower();
    visible_ = hotkeyview::visibleSettings(scan_.settings, clashes_, filter_->GetSelection(), search);
    list_->Freeze();
    list_->DeleteAllItems();
    for (std::size_t index : visible_) {
        const std::vector<wxString> cells = hotkeyview::rowCells(scan_.settings, clashes_, index);
        const long row = list_->InsertItem(list_->GetItemCount(), cells[0]);
        for (int c = 1; c < static_cast<int>(cells.size()); ++c) list_->SetItem(row, c, cells[c]);
        // Level 2 is drawn as an error and level 1 as a warning; other rows keep the normal
        // colour.
        if (clashes_.level[index] == 2) ui::setRowTextTone(list_, row, ui::Error);
        if (clashes_.level[index] == 1) ui::setRowTextTone(list_, row, ui::Warning);
    }
    list_->Thaw();
    // Rebuilding the rows drops the selection, so the details and the Change button must be worked
    // out again.
    showDetails();
}

// The pointer leads into scan_, which readDone replaces. Anything that waits for a worker must
// copy the setting first, as onChange does.
const hotkeys::KeySetting* HotkeyDialog::selectedSetting() const {
    const long row = ui::selectedRow(list_);
    if (row < 0 || static_cast<std::size_t>(row) >= visible_.size()) return nullptr;
    return &scan_.settings[visible_[static_cast<std::size_t>(row)]];
}

std::string HotkeyDialog::selectedKeyName() const {
    const int item = keyChoice_->GetSelection();
    // No choice made gives an empty name, which onChange takes as nothing to do.
    if (item < 0 || static_cast<std::size_t>(item) >= keyNames_.size()) return {};
    return keyNames_[static_cast<std::size_t>(item)];
}

// The one place that brings details, note and buttons in line with the selection, the chosen key,
// busy_ and pendingState_. It can be called at any time and changes none of these.
void HotkeyDialog::showDetails() {
    const long row = ui::selectedRow(list_);
    const hotkeys::KeySetting* setting = selectedSetting();
    if (setting) {
        const std::size_t index = visible_[static_cast<std::size_t>(row)];
        detailsText_ = hotkeyview::detailsText(scan_.settings, clashes_, index, fileText(*setting));
    } else {
        detailsText_.clear();
    }
    ui::setWrappedLabel(details_, detailsText_, 24);

    // State 0 means that no unfinished change waits. The note and Restore are hidden together
    // then.
    const bool noteShown = pendingState_ != 0;
    note_->SetLabel(hotkeyview::pendingNote(pendingState_));
    if (noteShown) ui::setToneColour(note_, hotkeyview::pendingTone(pendingState_));
    note_->Show(noteShown);
    restoreButton_->Show(noteShown);

    const hotkeyview::Buttons b = hotkeyview::buttonStates(busy_, pendingState_, setting, selectedKeyName());
    changeButton_->Enable(b.change);
    restoreButton_->Enable(b.restore);
    readAgain_->Enable(b.readAgain);
    closeButton_->Enable(b.close);
    // The wrapped text may need more or fewer lines and the note may have come or gone, so the
    // rows below have to be placed anew.
    Layout();
}

void HotkeyDialog::wrapDetails() {
    // The call was put off by the size event, and the selection may have been cleared since.
    if (detailsText_.empty()) return;
    ui::setWrappedLabel(details_, detailsText_, 24);
    Layout();
}

// ---- changes and restores

void HotkeyDialog::onChange() {
    const hotkeys::KeySetting* selected = selectedSetting();
    const std::string newKey = selectedKeyName();
    if (!selected || busy_ || newKey.empty()) return;
    // Copied, as is the index, because the check runs on a worker and the user can go on typing in
    // Search meanwhile. That rebuilds visible_ and may drop the selection, but the change still
    // goes to the setting chosen here.
    const hotkeys::KeySetting setting = *selected;
    const std::size_t index = visible_[static_cast<std::size_t>(ui::selectedRow(list_))];
    checkGameThen([this, setting, index, newKey] { changeChecked(setting, index, newKey); });
}

void HotkeyDialog::changeChecked(const hotkeys::KeySetting& setting, std::size_t index, const std::string& newKey) {
    // The index counts in scan_.settings, not in list rows. It still names the same setting,
    // because reload does nothing while the check holds busy_.
    const wxString question = hotkeyview::changeQuestion(scan_.settings, index, newKey, fileText(setting));
    if (messageBox(this, question, tr("Change the key"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION) != wxID_YES) return;
    busy_ = true;
    // Lowered for each new change, so that a flag left from earlier cannot stop this one.
    cancel_.exchange(false);
    showDetails();
    const std::filesystem::path game = gameFolder_, snaps = snapshotFolder_;
    const bool started = task_->start<hotkeys::WriteResult>(
        tr("Taking the safety snapshot..."),
        [this, game, snaps, setting, newKey](ui::ViewTask::Job& job) {
            hotkeys::WriteResult result;
            try {
                repair::ChangeHooks hooks = testHooks();
                // The address of a member is handed out, so the dialog must outlive the write.
                // Closing is refused while busy_, and the destructor ends the task first.
                hooks.cancel = &cancel_;
                // The tests' own progress function, if any, follows the dialog's.
                hooks.progress = [this, &job, also = hooks.progress](std::uint64_t done, std::uint64_t total,
                                                                     const std::string& text) {
                    // Progress goes two ways: the job's shows in the row, the posted event makes
                    // onProgress update the title. This runs on the worker, so neither may touch a
                    // control directly.
                    job.progress({done, total, text});
                    ui::postProgress(this, EVT_HOTKEY_PROGRESS, {done, total, text});
                    if (also) also(done, total, text);
                };
                result = hotkeys::write(game, snaps, hotkeys::defaultWorkFolder(), setting, newKey, hooks);
            } catch (const std::exception& e) {
                // An exception becomes an ordinary result. Outcome 2 is neither 0 nor 1, so
                // changeDone reports the key as not changed and describes this result.
                result.outcome = 2;
                result.message = e.what();
            }
            return result;
        },
        [this](hotkeys::WriteResult r) { changeDone(r); },
        [this](const std::string&) {
            busy_ = false;
            showDetails();
            messageBox(this, tr("The key change could not be started. Nothing was changed."),
                       tr("The key was not changed"), wxOK | wxICON_WARNING);
        });
    // A key change is one guarded change of one file: the row's Cancel stays off.
    if (started) {
        progressRow_->cancelButton()->Disable();
    } else {
        // The task did not start, so none of the callbacks will lower busy_. Left up, it would
        // keep the dialog from closing.
        busy_ = false;
        showDetails();
    }
}

// Runs `then` only when no blocking program is found. The look is done on a worker, with busy_ up
// to hold off a second change, a restore or a reload until the answer is there.
void HotkeyDialog::checkGameThen(std::function<void()> then) {
    if (busy_) return;
    const std::filesystem::path game = gameFolder_;
    // Fetched here, on the dialog's thread, so the worker does not reach into the shared hooks.
    procguard::ProcessLister* lister = testHooks().processLister;
    busy_ = checkingGame_ = true;
    showDetails();
    gameLook_.request([game, lister] { return blockingProcessesMessage(game, lister); },
                      [this, then](const std::string& blocking) { gameChecked(blocking, then); },
                      // The change and the restore look again themselves and
                      // refuse with their own text.
                      [this, then](const std::string&) { gameChecked(std::string(), then); });
}

void HotkeyDialog::gameChecked(const std::string& blocking, const std::function<void()>& then) {
    // Lowered before `then` runs: the next step asks its question first and raises busy_ itself
    // once the user agrees. A "No" there can simply return.
    busy_ = checkingGame_ = false;
    showDetails();
    if (!blocking.empty()) {
        messageBox(this, utf8(blocking), tr("Close the game first"), wxOK | wxICON_WARNING);
        return;
    }
    if (then) then();
}

void HotkeyDialog::onProgress(wxThreadEvent&) {
    // The row shows the step; the title the snapshot's own progress.
    if (!busy_) return;
    // The event's own numbers are not used. The snapshot's current state is read instead, so
    // events that have piled up all show the latest step.
    const SnapshotProgress p = SnapshotManager::currentProgress();
    if (!p.running) return;
    // Saved at the first step only; a second save would keep a progress text as the dialog's
    // title.
    if (!titleSaved_) {
        savedTitle_ = GetTitle();
        titleSaved_ = true;
    }
    const wxString text = snapshotProgressText(p);
    if (GetTitle() != text) SetTitle(text);
}

void HotkeyDialog::changeDone(const hotkeys::WriteResult& r) {
    busy_ = false;
    // Put back before the box opens, so the title no longer shows progress while the user reads
    // the result. A change that never reached a running snapshot has nothing to put back.
    if (titleSaved_) {
        SetTitle(savedTitle_);
        titleSaved_ = false;
    }
    // Outcomes 0 and 1 both mean that the new key is in place; describe gives the text that tells
    // them apart.
    const bool changed = r.outcome == 0 || r.outcome == 1;
    showStatus(changed ? tr("The key was changed.") : tr("The key was not changed."));
    messageBox(this, utf8(hotkeys::describe(r)), changed ? tr("The key was changed") : tr("The key was not changed"),
        wxOK | (changed ? wxICON_INFORMATION : wxICON_WARNING));
    // Kept because the coming read rebuilds the list; readDone selects the same position again.
    selectAfterRead_ = ui::selectedRow(list_);
    reload();
}

void HotkeyDialog::onRestore() {
    if (busy_) return;
    checkGameThen([this] { restoreChecked(); });
}

void HotkeyDialog::restoreChecked() {
    // "No" is the default button, so pressing Enter by habit starts nothing. busy_ is not up yet,
    // so returning needs no clean-up.
    if (messageBox(this,
            tr("Undo the earlier change that did not finish?\n\nThe files it had started to change are put back as "
               "they were. Nothing is changed unless every file can be restored with certainty."),
            tr("Restore"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION) != wxID_YES)
        return;
    const std::filesystem::path game = gameFolder_;
    const repair::ChangeHooks hooks = testHooks();
    busy_ = true;
    showDetails();
    const bool started = task_->start<hotkeys::RestoreResult>(
        tr("Restoring..."), [game, hooks](ui::ViewTask::Job&) { return hotkeys::restore(game, hooks); },
        [this](hotkeys::RestoreResult r) { restored(r); },
        [this](const std::string& error) {
            // An error is put in the form of a failed result, so both endings pass through
            // restored, which lowers busy_ and reads again.
            hotkeys::RestoreResult r;
            r.ok = false;
            r.message = error;
            restored(r);
        });
    // A restore cannot stop half-way: the row's Cancel stays off.
    if (started) {
        progressRow_->cancelButton()->Disable();
    } else {
        busy_ = false;
        showDetails();
    }
}

void HotkeyDialog::restored(const hotkeys::RestoreResult& r) {
    busy_ = false;
    showStatus(r.ok ? tr("Restored.") : tr("Not restored."));
    messageBox(this, utf8(r.message), r.ok ? tr("Restored") : tr("Not restored"),
        wxOK | (r.ok ? wxICON_INFORMATION : wxICON_WARNING));
    // Read again after a failure too: the files and the pending state may have changed, and the
    // note and Restore go only when the new read finds nothing pending.
    reload();
}

void HotkeyDialog::onClose(wxCloseEvent& event) {
    // Closing is refused while a worker is busy for this dialog. A close that cannot be vetoed
    // goes through, and the destructor then raises the cancel flag.
    if (busy_ && event.CanVeto()) {
        event.Veto();
        return;
    }
    event.Skip();
}

void showHotkeyDialog(wxWindow* parent, const std::filesystem::path& gameFolder,
                      const std::filesystem::path& snapshotFolder) {
    // The dialog lives on the stack: ShowModal returns when it is closed, and the destructor runs
    // at the end of this function.
    HotkeyDialog dialog(parent, gameFolder, snapshotFolder);
    dialog.ShowModal();
}
