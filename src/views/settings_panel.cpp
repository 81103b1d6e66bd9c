/*
 * Builds the settings form and moves its values between the controls and the stored settings.
 * loadValues keeps the last stored values in saved_ and fills the controls from them; an edit runs
 * through onChanged and enables Save and Undo. Save takes a copy of the controls, has a worker
 * check it, and passes the checked values to onSaved before they are loaded back as the new
 * saved_. Disk reads go through reader members and longer work through task_, with answers handled
 * back in the panel. The flags loading_, saving_, pruning_ and finding_ keep these flows apart,
 * and updateButtons must follow a change of those it reads.
 */
#include "views/settings_panel.h"

#include <algorithm>

#include <wx/choicdlg.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "foundation/langpacks.h"
#include "foundation/message.h"
#include "foundation/translations.h"
#include "game/game_search.h"
#include "game/gamedir.h"
#include "install/mod_site.h"
#include "install/plugin_manager.h"
#include "repair/executor.h"
#include "repair/safety_pruning.h"
#include "ui/background_task.h"
#include "ui/mnemonics.h"
#include "ui/side_menu.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/settings_texts.h"
#include "platform/pathtext.h"

namespace {

using ui::tr;

// Returns the id of the button pressed, so a yes/no question is compared with wxID_YES. The modal
// dialog runs its own event loop, so other events can change the panel while it is open; callers
// check their state again afterwards where that matters.
int box(wxWindow* parent, const wxString& text, const wxString& caption, long style) {
    wxMessageDialog dialog(parent, text, caption, style);
    return dialog.ShowModal();
}

// The site's name as people write it: its host with the name in capitals.
wxString siteName() {
    wxString host = wxString::FromUTF8(installer::communitySiteHost);
    // Only the part before the first dot is put in capitals: "name.tld" gives dot = 4, Left(4) =
    // "name" and Mid(4) = ".tld", together "NAME.tld".
    const int dot = host.Find('.');
    return dot == wxNOT_FOUND ? host.Upper() : host.Left(dot).Upper() + host.Mid(dot);
}

}  // namespace

// Controls are created first, then bound, then the task and the button states are set up.
// setChanged near the end touches Save, Undo, Remove now, Find, the language pack button and the
// status text, so all of these must exist by then.
SettingsPanel::SettingsPanel(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
    auto D = [this](int n) { return FromDIP(n); };
    auto* outer = new wxBoxSizer(wxVERTICAL);
    // Only the form scrolls. The progress row, the status text and the Undo and Save buttons are
    // children of the panel itself and so stay in view.
    scroll_ = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxTAB_TRAVERSAL);
    scroll_->SetScrollRate(0, D(12));
    auto* column = new wxBoxSizer(wxVERTICAL);
    wxWindow* area = scroll_;
    auto label = [area](const wxString& text) { return new wxStaticText(area, wxID_ANY, text); };
    // Captures the column pointer and D by value; the lambdas are used only inside this
    // constructor.
    auto item = [column, D](wxWindow* w) {
        column->AddSpacer(D(6));
        column->Add(w, 0, wxLEFT | wxRIGHT, D(12));
    };
    auto itemSizer = [column, D](wxSizer* s, int flags = 0) {
        column->AddSpacer(D(6));
        column->Add(s, 0, wxLEFT | wxRIGHT | flags, D(12));
    };

    // Folders
    addSection(column, tr("Folders"), true);
    // Four cells a row: label, field, browse button, find button. Only the field's column grows
    // with the window.
    auto* grid = new wxFlexGridSizer(4, D(6), D(6));
    grid->AddGrowableCol(1, 1);
    gameField_ = new wxTextCtrl(area, wxID_ANY);
    gameField_->SetToolTip(tr("Only GTA V Legacy is supported."));
    auto* browseGame = new wxButton(area, wxID_ANY, tr("Browse..."));
    browseGame->SetToolTip(tr("Choose GTA V folder"));
    auto* findGame = findGame_ = new wxButton(area, wxID_ANY, tr("Find GTA V"));
    snapshotField_ = new wxTextCtrl(area, wxID_ANY);
    snapshotField_->SetToolTip(tr("The snapshot folder must not be inside the game folder."));
    auto* browseSnaps = new wxButton(area, wxID_ANY, tr("Browse..."));
    browseSnaps->SetToolTip(tr("Choose snapshot folder"));
    grid->Add(label(tr("GTA V folder:")), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(gameField_, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
    grid->Add(browseGame, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(findGame, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(label(tr("Snapshot folder:")), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(snapshotField_, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
    grid->Add(browseSnaps, 0, wxALIGN_CENTER_VERTICAL);
    // The snapshot row has no find button; the empty cell completes it, so that a row added later
    // would start in the first column.
    grid->AddSpacer(0);
    itemSizer(grid, wxEXPAND);
    gameState_ = new wxStaticText(area, wxID_ANY, wxString());
    item(gameState_);

    // Snapshots
    addSection(column, tr("Snapshots"), false);
    beforeInstall_ = new wxCheckBox(area, wxID_ANY, tr("Suggest a snapshot before each installation"));
    item(beforeInstall_);
    beforeRestore_ = new wxCheckBox(area, wxID_ANY, tr("Save the current state before restoring a snapshot"));
    item(beforeRestore_);
    auto* daysRow = new wxBoxSizer(wxHORIZONTAL);
    daysRow->Add(label(tr("Keep safety snapshots for:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    // The control itself limits the number to 1 to 365. The 30 is only what it holds until
    // loadValues sets the stored value.
    days_ = new wxSpinCtrl(area, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1,
                           365, 30);
    days_->SetToolTip(tr("Safety snapshots of finished AI repairs that are older than this are removed before the next "
                         "repair. A snapshot that is still needed for an unfinished change is always kept. 1 to 365 "
                         "days."));
    days_->SetName(tr("Keep safety snapshots for:"));
    daysRow->Add(days_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    daysRow->Add(label(tr("days")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(24));
    storage_ = new wxStaticText(area, wxID_ANY, wxString());
    storage_->SetToolTip(tr("The safety snapshots that plugin changes and AI Repair take, in the snapshot folder: how "
                            "many, and the space they take."));
    daysRow->Add(storage_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    auto* prune = prune_ = new wxButton(area, wxID_ANY, tr("Remove now..."));
    prune->SetToolTip(tr("Removes the safety snapshots of finished AI repairs now. A removed snapshot can no longer be "
                         "used to undo its repair."));
    daysRow->Add(prune, 0, wxALIGN_CENTER_VERTICAL);
    itemSizer(daysRow);

    // Language
    addSection(column, tr("Language"), false);
    auto* languageRow = new wxBoxSizer(wxHORIZONTAL);
    languageRow->Add(label(tr("Language:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    language_ = new wxChoice(area, wxID_ANY);
    language_->Append(tr("System default"));
    // languageCodes_ runs parallel to the entries of language_: entry i has code i, and the empty
    // code at index 0 stands for "System default". Append to both together, or a selection is
    // saved as the wrong language.
    languageCodes_.push_back(std::string());
    language_->SetToolTip(tr("A new language is used the next time the program starts."));
    languageRow->Add(language_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    auto* pack = pack_ = new wxButton(area, wxID_ANY, tr("Install language pack..."));
    languageRow->Add(pack, 0, wxALIGN_CENTER_VERTICAL);
    itemSizer(languageRow);

    // Appearance
    addSection(column, tr("Appearance"), false);
    auto* themeRow = new wxBoxSizer(wxHORIZONTAL);
    themeRow->Add(label(tr("Theme:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    theme_ = new wxChoice(area, wxID_ANY);
    theme_->Append(tr("Dark"));
    theme_->Append(tr("Light"));
    // Gives the choice a valid selection before any values are loaded. The handlers are bound
    // further down, so nothing is marked as changed.
    theme_->SetSelection(0);
    theme_->SetToolTip(tr("A new theme is used the next time the program starts. With high contrast on in the "
                          "system, the colours of the system are used."));
    themeRow->Add(theme_, 0, wxALIGN_CENTER_VERTICAL);
    itemSizer(themeRow);

    // Plugins
    addSection(column, tr("Plugins"), false);
    auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
    keyRow->Add(label(tr("API key:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    apiKey_ = new wxTextCtrl(area, wxID_ANY, wxString(), wxDefaultPosition, wxSize(D(320), -1), wxTE_PASSWORD);
    apiKey_->SetHint(siteName() + tr(" Version Check Key (optional)"));
    // Only sets the field's tooltip, so apiKey_ has to be created before this call.
    setApiKeyFile(PluginManager::configPath());
    keyRow->Add(apiKey_, 0, wxALIGN_CENTER_VERTICAL);
    itemSizer(keyRow);
    column->AddSpacer(D(8));
    scroll_->SetSizer(column);

    outer->Add(scroll_, 1, wxEXPAND);
    progressRow_ = new ui::ProgressRow(this);
    outer->Add(progressRow_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(12));
    outer->Add(new ui::Divider(this, wxSize(-1, D(1)), ui::theme::palette().border), 0, wxEXPAND | wxLEFT | wxRIGHT,
               D(12));
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    // Without auto-resize a new label keeps the width the sizer gave it, and a text too long for
    // that width ends in an ellipsis.
    status_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    bottom->Add(status_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    undo_ = new wxButton(this, wxID_ANY, tr("Undo changes"));
    bottom->Add(undo_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    save_ = new wxButton(this, wxID_ANY, tr("Save"));
    bottom->Add(save_, 0, wxALIGN_CENTER_VERTICAL);
    outer->Add(bottom, 0, wxEXPAND | wxALL, D(12));
    SetSizer(outer);

    // Setting a text field's value from code also sends wxEVT_TEXT, so these handlers run for
    // loadValues and for the browse and find buttons as well as for typing.
    for (wxTextCtrl* t : {gameField_, snapshotField_, apiKey_}) t->Bind(wxEVT_TEXT, &SettingsPanel::onChanged, this);
    // Typing a number and using the arrows report through different events. Both may arrive for
    // one edit, which does no harm because onChanged only sets the same state again.
    days_->Bind(wxEVT_TEXT, &SettingsPanel::onChanged, this);
    days_->Bind(wxEVT_SPINCTRL, &SettingsPanel::onChanged, this);
    for (wxCheckBox* c : {beforeInstall_, beforeRestore_}) c->Bind(wxEVT_CHECKBOX, &SettingsPanel::onChanged, this);
    for (wxChoice* c : {language_, theme_}) c->Bind(wxEVT_CHOICE, &SettingsPanel::onChanged, this);
    browseGame->Bind(wxEVT_BUTTON, &SettingsPanel::onBrowseGame, this);
    browseSnaps->Bind(wxEVT_BUTTON, &SettingsPanel::onBrowseSnapshots, this);
    findGame->Bind(wxEVT_BUTTON, &SettingsPanel::onFindGame, this);
    pack->Bind(wxEVT_BUTTON, &SettingsPanel::onInstallLanguagePack, this);
    prune->Bind(wxEVT_BUTTON, &SettingsPanel::onPruneRepair, this);
    save_->Bind(wxEVT_BUTTON, &SettingsPanel::onSave, this);
    undo_->Bind(wxEVT_BUTTON, &SettingsPanel::onUndo, this);
    // Skip lets other handlers see the event too. Only hiding is acted on here; showing the panel
    // again starts nothing.
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        event.Skip();
        if (event.IsShown()) return;
        // What Save or "Remove now..." read for is out of date once the view is left.
        saveReader_.forget();
        pruneReader_.forget();
        // The dropped answers would have cleared these flags. Left set, they would keep the
        // buttons disabled and make onSave and onPruneRepair return at once.
        saving_ = false;
        pruning_ = false;
        updateButtons();
    });
    // Needs progressRow_, and has to come before the Cancel handler is wrapped below, so that a
    // handler the task puts on the row is the one that gets wrapped.
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    task_->onBusyChanged = [this] { updateButtons(); };
    // The row's Cancel (or Esc) stops waiting for a search, else cancels the task.
    progressRow_->onCancel = [this, cancelTask = progressRow_->onCancel] {
        // A search is not run by task_, so its end is handled here: drop the answer, then reset
        // the row and the buttons. The copy in cancelTask was taken before the assignment replaced
        // the row's handler.
        if (finding_) {
            findReader_.forget();
            endFind();
        } else if (cancelTask) {
            cancelTask();
        }
    };
    setChanged(false);
    // The catalogues and language packs are looked for on the disk: on a worker.
    languagesReader_.request([] { return availableLanguages(); },
                             [this](const std::vector<SelectableLanguage>& languages) { showLanguages(languages); });
}

// The owner's callbacks are cleared first, so that nothing which still finishes below calls into
// an owner that may itself be closing.
SettingsPanel::~SettingsPanel() {
    onSaved = nullptr;
    waitReason = nullptr;
    // A search is not waited for (its reader drops the answer); an
    // installation or a removal finishes.
    task_->cancel();
    // Destroyed here rather than with the members' own turn, so that the task's end is settled
    // while the panel is still whole. The child windows, the progress row among them, go later in
    // the base class destructor.
    task_.reset();
}

void SettingsPanel::setApiKeyFile(const std::filesystem::path& file) {
    apiKey_->SetToolTip(wxString::Format(tr("Optional. Only used when checking for plugin updates. Saved in: %s"),
                                         wxString::FromUTF8(platform::utf8OfPath(file))));
}

// The divider and the title are children of scroll_, which must exist before the first call. The
// first section gets no divider above it.
void SettingsPanel::addSection(wxSizer* column, const wxString& title, bool first) {
    auto D = [this](int n) { return FromDIP(n); };
    if (!first) {
        column->AddSpacer(D(8));
        column->Add(new ui::Divider(scroll_, wxSize(-1, D(1)), ui::theme::palette().border), 0,
                    wxEXPAND | wxLEFT | wxRIGHT, D(12));
    }
    column->AddSpacer(D(8));
    auto* text = new wxStaticText(scroll_, wxID_ANY, title);
    text->SetFont(GetFont().Bold());
    column->Add(text, 0, wxLEFT | wxRIGHT, D(12));
}

// Makes sure the stored language has an entry before the worker's list arrives. With only "System
// default" present, "de" is added as entry 1 and the codes become {"", "de"}. Once the list is
// there it alone decides what can be chosen, so nothing is added any more.
void SettingsPanel::offerLanguage(const std::string& code) {
    if (languagesListed_ || code.empty()) return;
    if (std::find(languageCodes_.begin(), languageCodes_.end(), code) != languageCodes_.end()) return;
    language_->Append(wxString::FromUTF8(languageDisplayName(code)));
    languageCodes_.push_back(code);
}

void SettingsPanel::showLanguages(const std::vector<SelectableLanguage>& languages) {
    // The entry shown stays chosen; a language that cannot be chosen becomes
    // "System default", as when it is loaded.
    const int shown = language_->GetSelection();
    // The code is kept rather than the index, because the new list may put the same language
    // elsewhere. No selection (-1) leaves the code empty, which ends at entry 0.
    std::string code;
    if (shown >= 0 && static_cast<std::size_t>(shown) < languageCodes_.size())
        code = languageCodes_[static_cast<std::size_t>(shown)];
    languagesListed_ = true;
    language_->Clear();
    // Back to the single empty code that matches the "System default" entry appended next; the two
    // lists start level again.
    languageCodes_.assign(1, std::string());
    language_->Append(tr("System default"));
    int select = 0;
    for (const SelectableLanguage& l : languages) {
        // Taken before the push_back, the size is the index this entry is about to get: the first
        // language sees size 1 and becomes entry 1.
        if (l.code == code) select = static_cast<int>(languageCodes_.size());
        language_->Append(wxString::FromUTF8(l.displayName));
        languageCodes_.push_back(l.code);
    }
    // SetSelection on a wxChoice sends no event, so replacing the list does not mark the settings
    // as changed.
    language_->SetSelection(select);
    // The new names may be wider than the old ones. The cached size is dropped before the layout,
    // and FitInside then renews the scrollable area.
    language_->InvalidateBestSize();
    scroll_->Layout();
    scroll_->FitInside();
}

// Makes the given values the new saved state and shows them. The language is offered before the
// conversion, because controlsFromValues gets languageCodes_ to turn the code into an index. Undo
// passes saved_ itself, so values may be the same object as the one assigned to.
void SettingsPanel::loadValues(const settings::SettingsValues& values) {
    saved_ = values;
    offerLanguage(values.language);
    const settingsview::Controls c = settingsview::controlsFromValues(values, languageCodes_);
    // The SetValue calls on the text fields send change events. The flag makes onChanged ignore
    // them, which would otherwise mark the form as changed and check the game folder while it is
    // half filled.
    loading_ = true;
    gameField_->SetValue(c.gameDir);
    snapshotField_->SetValue(c.snapshotDir);
    beforeInstall_->SetValue(c.snapshotBeforeInstall);
    beforeRestore_->SetValue(c.safetySnapshotBeforeRestore);
    days_->SetValue(c.days);
    apiKey_->SetValue(c.apiKey);
    language_->SetSelection(c.language);
    theme_->SetSelection(c.theme);
    loading_ = false;
    // onChanged was held back during the fill, so the folder line is brought up to date by hand.
    updateGameFolderState();
    updateStorage();
    setChanged(false);
}

// Takes over a key stored elsewhere without losing typing. If saved_ has "abc" and the field shows
// "abx", the field stays as it is and only saved_ gets the new key, which Undo would then show.
// The changed state is left alone.
void SettingsPanel::showStoredApiKey(const std::string& key) {
    // Has to be compared with the old saved key, before the next line replaces it.
    const bool edited = apiKey_->GetValue().utf8_string() != saved_.apiKey;
    saved_.apiKey = key;
    if (edited) return;
    loading_ = true;
    apiKey_->SetValue(wxString::FromUTF8(key));
    loading_ = false;
}

// Turns Save on although the controls may equal saved_, so that values which did not reach the
// store can be saved without an edit.
void SettingsPanel::markNotStored() {
    if (!changed_) setChanged(true);
}

// Values are not compared with saved_: typing a text and then the old one again still counts as a
// change until Save or Undo.
void SettingsPanel::onChanged(wxEvent& event) {
    event.Skip();
    if (loading_) return;
    updateGameFolderState();
    setChanged(true);
}

void SettingsPanel::setChanged(bool changed) {
    changed_ = changed;
    updateButtons();
    status_->SetLabel(changed ? tr("Changes not saved yet.") : tr("Saved."));
}

// Call it after changed_, saving_, pruning_ or the busy state changes. Save and Undo do not depend
// on a running task here; onSave asks waitReason about that.
void SettingsPanel::updateButtons() {
    save_->Enable(changed_ && !saving_);
    undo_->Enable(changed_ && !saving_);
    const bool idle = !isBusy();
    prune_->Enable(!pruning_ && idle);
    findGame_->Enable(idle);
    pack_->Enable(idle);
}

void SettingsPanel::updateGameFolderState() {
    // Read on the window's thread and captured by value, so the worker never touches the control.
    const std::filesystem::path folder = platform::pathFromUtf8(gameField_->GetValue().utf8_string());
    if (folder.empty()) {
        // An empty field needs no disk read. An earlier request is dropped, or its late answer
        // would replace the state shown here.
        folderReader_.forget();
        showGameFolderState(gamedir::kMissing);
        return;
    }
    // A read that fails is shown like a missing folder.
    folderReader_.request([folder] { return gamedir::folderKind(folder); },
                          [this](int kind) { showGameFolderState(kind); },
                          [this](const std::string&) { showGameFolderState(gamedir::kMissing); });
}

void SettingsPanel::showGameFolderState(int kind) {
    gameState_->SetLabel(describeGameFolder(kind));
    // Only the Legacy kind gets the good colour; the others, a missing folder included, are shown
    // as errors.
    ui::setToneColour(gameState_, kind == gamedir::kLegacy ? ui::Ok : ui::Error);
    scroll_->Layout();
}

void SettingsPanel::updateStorage() {
    // The saved folder, not the text in the field: the figures follow a newly chosen folder only
    // after Save.
    const std::filesystem::path folder = saved_.snapshotDir;
    storageReader_.request([folder] { return repair::repairSnapshotStorage(folder); },
                           [this](const repair::SnapshotStorage& storage) { showStorage(storage); },
                           [this](const std::string&) { showStorage(repair::SnapshotStorage{}); });
}

void SettingsPanel::showStorage(const repair::SnapshotStorage& storage) {
    storage_->SetLabel(settingsview::storageText(storage));
    ui::setToneColour(storage_, storage.ok ? ui::Muted : ui::Warning);
    scroll_->Layout();
    scroll_->FitInside();
}

// Returns what the controls show now, stored or not. The language travels as an index and is
// turned back into its code through languageCodes_.
settings::SettingsValues SettingsPanel::readValues() const {
    settingsview::Controls c;
    c.gameDir = gameField_->GetValue();
    c.snapshotDir = snapshotField_->GetValue();
    c.snapshotBeforeInstall = beforeInstall_->GetValue();
    c.safetySnapshotBeforeRestore = beforeRestore_->GetValue();
    c.days = days_->GetValue();
    c.language = language_->GetSelection();
    c.apiKey = apiKey_->GetValue();
    c.theme = theme_->GetSelection();
    return settingsview::valuesFromControls(c, languageCodes_);
}

void SettingsPanel::onBrowseGame(wxCommandEvent&) {
    // An empty field starts in the home folder; the game's folders often lie below hidden ones (.local, .var, .steam).
    const wxString start = gameField_->GetValue().empty() ? wxGetHomeDir() : gameField_->GetValue();
    wxDirDialog dialog(this, tr("Choose GTA V folder"), start, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST | wxDD_SHOW_HIDDEN);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString chosen = dialog.GetPath();
    // Setting the field sends its change event, so onChanged marks the form as changed and checks
    // the new folder; nothing is stored yet.
    if (!chosen.empty()) gameField_->SetValue(chosen);
}

void SettingsPanel::onBrowseSnapshots(wxCommandEvent&) {
    // Unlike the game folder dialog, this one does not ask for an existing folder.
    wxDirDialog dialog(this, tr("Choose snapshot folder"), snapshotField_->GetValue(), wxDD_DEFAULT_STYLE);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString chosen = dialog.GetPath();
    if (!chosen.empty()) snapshotField_->SetValue(chosen);
}

void SettingsPanel::onFindGame(wxCommandEvent&) {
    if (isBusy()) return;
    // The search cannot be stopped half-way: Cancel only drops its answer,
    // and closing the view does not wait for it.
    finding_ = true;
    progressRow_->begin(tr("Looking for GTA V installations..."));
    updateButtons();
    findReader_.request([] { return gamedir::findInstallations(); },
                        [this](const std::vector<GameCandidate>& found) {
                            // The row is ended before the result is shown, because showFound may
                            // open a modal box and the view would look busy for as long as it
                            // stays open.
                            endFind();
                            showFound(found);
                        },
                        [this](const std::string&) {
                            // A search that fails is treated like one that found nothing.
                            endFind();
                            showFound({});
                        });
}

// Shared by the answer, the failure and Cancel, so the three leave the same state behind.
void SettingsPanel::endFind() {
    finding_ = false;
    progressRow_->end();
    updateButtons();
}

void SettingsPanel::showFound(const std::vector<GameCandidate>& found) {
    if (found.empty()) {
        box(this,
            settingsview::gameNotFoundText(tr("Could not find a GTA V installation."), gamedir::searchedPlaces()),
            tr("GTA V not found"), wxOK | wxICON_WARNING);
        return;
    }
    // A single hit goes straight into the field without a question; the user still has to save it.
    if (found.size() == 1) {
        gameField_->SetValue(wxString::FromUTF8(platform::utf8OfPath(found[0].folder)));
        return;
    }
    wxArrayString lines;
    // One line per candidate in the same order, so the index chosen in the dialog is the index in
    // found.
    for (const GameCandidate& c : found) lines.Add(settingsview::candidateLine(c.label, c.folder, c.folderKind));
    wxSingleChoiceDialog dialog(this, tr("Several GTA V installations were found.\nChoose which one to use:"),
                                tr("Choose GTA V installation"), lines);
    dialog.SetSelection(0);
    const int answer = dialog.ShowModal();
    const int chosen = dialog.GetSelection();
    if (answer != wxID_OK || chosen < 0 || chosen >= static_cast<int>(found.size())) return;
    gameField_->SetValue(wxString::FromUTF8(platform::utf8OfPath(found[static_cast<std::size_t>(chosen)].folder)));
}

void SettingsPanel::onInstallLanguagePack(wxCommandEvent&) {
    wxFileDialog dialog(this, tr("Choose a language pack"), wxString(), wxString(), tr("Language packs (*.zip)|*.zip"),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString chosen = dialog.GetPath();
    if (chosen.empty()) return;
    const std::filesystem::path source = platform::pathFromUtf8(chosen.utf8_string());
    struct Outcome {
        bool ok = false;
        LanguagePackInfo info;
        std::string error;
    };
    // Asked after the file dialog, because a task may have begun while it was open.
    if (isBusy()) return;
    // The job returns its result by value, so the worker shares nothing with the panel. A refused
    // pack comes back with ok = false and its error text, a failed job through the last callback;
    // both end in languagePackInstalled.
    const bool started = task_->start<Outcome>(
        tr("Installing the language pack..."),
        [source](ui::ViewTask::Job&) {
            Outcome o;
            o.ok = installLanguagePack(source, builtInTrustedKeys(), langpacksFolder(), o.info, o.error);
            return o;
        },
        [this](Outcome r) { languagePackInstalled(r.ok, r.info, r.error); },
        [this](const std::string& error) { languagePackInstalled(false, {}, error); });
    // The pack is checked and written in one step: the row's Cancel stays off.
    if (started) progressRow_->cancelButton()->Disable();
}

// An error replaces the success text, and info is used only when ok is true. The cast gives the
// version the exact type that %llu expects.
void SettingsPanel::languagePackInstalled(bool ok, const LanguagePackInfo& info, const std::string& error) {
    if (ok)
        box(this,
            wxString::Format(tr("Language pack '%s' (version %llu) was installed. It is used the next time the program "
                                "starts."),
                             wxString::FromUTF8(info.locale), static_cast<unsigned long long>(info.version)),
            tr("Language"), wxOK | wxICON_INFORMATION);
    else
        box(this, tr("The language pack was not installed.") + "\n\n" + wxString::FromUTF8(error), tr("Language"),
            wxOK | wxICON_ERROR);
}

// Three steps: read the saved folder's storage on a worker, ask the user in pruneAnswered, then
// remove as a task. pruning_ covers only the first step; after that isBusy guards the start.
void SettingsPanel::onPruneRepair(wxCommandEvent&) {
    if (pruning_) return;
    // The snapshot folder may be on a slow drive: its storage is read on a worker, then asked about.
    const std::filesystem::path folder = saved_.snapshotDir;
    pruning_ = true;
    updateButtons();
    // Success and failure share this function, so pruning_ is cleared either way, and before a box
    // opens. A failure arrives as a default-constructed storage.
    auto answered = [this, folder](const repair::SnapshotStorage& storage) {
        pruning_ = false;
        updateButtons();
        pruneAnswered(folder, storage);
    };
    pruneReader_.request([folder] { return repair::repairSnapshotStorage(folder); }, answered,
                         [answered](const std::string&) { answered(repair::SnapshotStorage{}); });
}

void SettingsPanel::pruneAnswered(const std::filesystem::path& folder, const repair::SnapshotStorage& storage) {
    const wxString title = tr("Safety snapshots of changes");
    // Gets both the folder that was read and the one saved now, as a Save may have changed it in
    // the meantime.
    switch (settingsview::pruneStep(folder, saved_.snapshotDir, storage)) {
        case settingsview::PruneStep::Drop:
            return;
        case settingsview::PruneStep::Unreadable:
            box(this, tr("The safety snapshots of changes could not be read. Nothing was removed."), title,
                wxOK | wxICON_ERROR);
            showStorage(storage);
            return;
        case settingsview::PruneStep::Nothing:
            box(this, tr("There are no safety snapshots of changes to remove."), title, wxOK | wxICON_INFORMATION);
            return;
        case settingsview::PruneStep::Ask:
            break;
    }
    // No is the default button, and an answer other than Yes removes nothing.
    if (box(this, settingsview::pruneQuestion(storage), title, wxYES_NO | wxNO_DEFAULT | wxICON_WARNING) != wxID_YES)
        return;
    // The question box let other events run, so a task may have begun since the button was
    // pressed.
    if (isBusy()) return;
    const std::filesystem::path game = saved_.gameDir, snaps = saved_.snapshotDir;
    // Used for a finished run and for a failed one. A non-empty message selects the warning icon,
    // and the figures are read again in both cases, since a run may have removed some snapshots
    // before it failed.
    auto removed = [this, title](const repair::PruneRun& run) {
        box(this, wxString::FromUTF8(repair::describePrune(run)), title,
            wxOK | (run.message.empty() ? wxICON_INFORMATION : wxICON_WARNING));
        updateStorage();
    };
    const bool started = task_->start<repair::PruneRun>(
        tr("Removing safety snapshots..."),
        [game, snaps](ui::ViewTask::Job&) {
            repair::RunOptions options;
            options.snapshotMode = 1;
            options.snapshotDays = 30;
            options.now = 0;
            return repair::pruneSnapshots(game, snaps, -1, options);
        },
        removed,
        [removed](const std::string& error) {
            // Wraps the error in a run, so that describePrune and the icon choice treat it like a
            // run that reported a problem.
            repair::PruneRun run;
            run.message = error;
            removed(run);
        });
    // The snapshots go one by one under the change lock: the row's Cancel stays off.
    if (started) progressRow_->cancelButton()->Disable();
}

void SettingsPanel::onSave(wxCommandEvent&) {
    if (saving_) return;  // one Save at a time
    const wxString title = tr("Settings");
    if (waitReason) {
        const wxString reason = waitReason();
        if (!reason.empty()) {
            box(this, reason, title, wxOK | wxICON_INFORMATION);
            return;
        }
    }
    // The folders may be on a slow drive: their kind and the checks are read
    // on a worker; the boxes and storing follow here.
    const settings::SettingsValues read = readValues();
    // Turns Save and Undo off until the answer comes or the view is hidden. The fields themselves
    // stay editable meanwhile.
    saving_ = true;
    updateButtons();
    auto answered = [this](const settingsview::SaveAnswer& answer) {
        saving_ = false;
        updateButtons();
        saveAnswered(answer);
    };
    saveReader_.request([read] { return settingsview::readForSave(read); }, answered,
                        [answered, read](const std::string& error) {
                            // A failed read becomes a refusal, so saveAnswered shows its text in
                            // the same box as a failed check. asked is filled in because saveStep
                            // gets it along with the answer.
                            settingsview::SaveAnswer answer;
                            answer.asked = read;
                            answer.check.refusal = wxString::FromUTF8(error);
                            answered(answer);
                        });
}

void SettingsPanel::saveAnswered(const settingsview::SaveAnswer& answer) {
    const wxString title = tr("Settings");
    const wxString wait = waitReason ? waitReason() : wxString();
    // The controls are read a second time, so that the step can weigh what was checked against
    // what they show now. Only Store goes on below the switch.
    switch (settingsview::saveStep(answer, readValues(), wait)) {
        case settingsview::SaveStep::Drop:
            return;
        case settingsview::SaveStep::Wait:  // a task began while the folders were read
            box(this, wait, title, wxOK | wxICON_INFORMATION);
            return;
        case settingsview::SaveStep::Refuse:
            box(this, answer.check.refusal, title, wxOK | wxICON_ERROR);
            return;
        case settingsview::SaveStep::Store:
            break;
    }
    // The checked values are stored, not the raw ones from the controls.
    const settings::SettingsValues values = answer.check.values;
    // Both comparisons must come before loadValues, which overwrites saved_ and would make them
    // false.
    const bool languageChanged = values.language != saved_.language;
    const bool themeChanged = values.theme != saved_.theme;
    // A false answer means the values were not stored: saved_, the fields and the changed state
    // stay as they are, so the user can try again. With no callback set, the values are loaded as
    // if stored.
    if (onSaved && !onSaved(values)) return;
    // The fields show what was stored (the folders in their canonical form).
    loadValues(values);
    if (languageChanged)
        box(this, tr("The language changes the next time the program starts."), tr("Language"),
            wxOK | wxICON_INFORMATION);
    if (themeChanged)
        box(this, tr("The theme changes the next time the program starts."), tr("Appearance"),
            wxOK | wxICON_INFORMATION);
}

// Nothing is written. Besides the fields, this also checks the game folder and reads the storage
// figures again, and it leaves Save and Undo disabled.
void SettingsPanel::onUndo(wxCommandEvent&) { loadValues(saved_); }
