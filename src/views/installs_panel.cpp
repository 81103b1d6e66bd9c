/*
 * Shows the ledger of installed mods as a filtered list of cards, with the files of the selected
 * one below, and runs the check and the uninstall on them. `reload()` reads the ledger on a
 * worker, its answer replaces `ledger_.installs`, and `showLedger()` then rebuilds the filters and
 * calls `refreshList()` for the cards, the status and the buttons. A row carries the index of its
 * installation in `ledger_.installs`, so the rows have to be rebuilt after that vector changes.
 * The check and the uninstall share the single `task_`, and each works on a ledger of its own. An
 * answer that belongs to a folder no longer shown is dropped by comparing `gameDir`. Groups live
 * in the settings and are looked up by installation id.
 */
#include "views/installs_panel.h"

#include <algorithm>
#include <exception>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>

#include <wx/config.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/textdlg.h>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/settings_store.h"
#include "game/gamedir.h"
#include "install/dlclist_edit.h"
#include "platform/openurl.h"
#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace {

using ui::tr;
using ui::utf8;

// An id "abc" gives "/InstallGroups/abc". A slash separates levels in a wxConfig path, so
// `groupOf()` and `setGroup()` ask `groupKeyAllowed()` before they build a key here.
wxString groupKey(const std::string& id) { return "/InstallGroups/" + utf8(id); }

// Types without a case of their own, also ones added later, get the general icon.
int iconOf(InstallType type) {
    switch (type) {
    case InstallType::addonVehicle:
    case InstallType::replaceVehicle: return ui::Vehicle;
    case InstallType::skin: return ui::Skin;
    case InstallType::corvanePlugin:
    case InstallType::ragePlugin:
    case InstallType::asi: return ui::Plugin;
    case InstallType::script: return ui::Script;
    default: return ui::Other;
    }
}

}  // namespace

// The ledger starts on the placeholder folder, so the `reload()` at the end starts no read and
// just fills the empty view. That call writes to the filters, both lists, the status line and the
// buttons, which is why it comes after all of them are made.
InstallsPanel::InstallsPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER),
      ledger_(noGameFolderPlaceholder()) {
    // Without this, `installation()` would return an empty `gameDir` until the first
    // `setInstallation()`.
    installation_.gameDir = noGameFolderPlaceholder();
    auto D = [this](int n) { return FromDIP(n); };
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    refreshButton_ = new wxButton(this, wxID_ANY, tr("Refresh"));
    uninstallButton_ = new wxButton(this, wxID_ANY, tr("Uninstall"));
    verifyButton_ = new wxButton(this, wxID_ANY, tr("Check files"));
    verifyButton_->SetToolTip(tr("Compare the installed files with what was recorded when they were installed. With "
                                 "nothing selected, every installation is checked."));
    openSourceButton_ = new wxButton(this, wxID_ANY, tr("Open source page"));
    setGroupButton_ = new wxButton(this, wxID_ANY, tr("Set group..."));
    setGroupButton_->SetToolTip(tr("Give the installation a group of your own, for example the department a set of "
                                   "skins belongs to. Saved in your settings, not in the game folder."));
    // Set group is added after the loop, so that no spacer trails the last button.
    for (wxButton* b : {refreshButton_, uninstallButton_, verifyButton_, openSourceButton_}) {
        buttons->Add(b, 0);
        buttons->AddSpacer(D(6));
    }
    buttons->Add(setGroupButton_, 0);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, D(10));
    progressRow_ = new ui::ProgressRow(this);
    sizer->Add(progressRow_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));

    auto* filters = new wxBoxSizer(wxHORIZONTAL);
    filters->Add(new wxStaticText(this, wxID_ANY, tr("Search:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    search_ = new wxSearchCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(D(240), -1));
    search_->SetDescriptiveText(tr("Name, type or source"));
    search_->ShowCancelButton(true);
    filters->Add(search_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    filters->Add(new wxStaticText(this, wxID_ANY, tr("Type:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    typeFilter_ = new wxChoice(this, wxID_ANY);
    // Entry 0 stands for no filter: `refreshList()` narrows only when the selection is above 0,
    // and `showLedger()` puts this entry back first at each rebuild.
    typeFilter_->Append(tr("All types"));
    typeFilter_->SetSelection(0);
    filters->Add(typeFilter_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    filters->Add(new wxStaticText(this, wxID_ANY, tr("Group:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    groupFilter_ = new wxChoice(this, wxID_ANY);
    groupFilter_->Append(tr("All groups"));
    groupFilter_->SetSelection(0);
    filters->Add(groupFilter_, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(filters, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));

    auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                          wxSP_LIVE_UPDATE | wxSP_3D, "splitter");
    splitter->SetMinimumPaneSize(D(80));
    list_ = new ui::CardList(splitter, wxLC_REPORT | wxLC_SINGLE_SEL);
    // The order here fixes the column numbers: `refreshList()` inserts the name as column 0 and
    // fills 1 to 6 by number, so a column moved here has to move there too.
    const std::pair<const char*, int> columns[] = {{"Name", 220},         {"Type", 120},  {"Version", 80},
                                                   {"Files", 50},         {"Installed on", 140},
                                                   {"Source", 300},       {"Group", 120}};
    // The alignment is decided on the untranslated heading, so it holds in every language.
    for (const auto& [heading, width] : columns)
        list_->AppendColumn(tr(heading), std::string(heading) == "Files" ? wxLIST_FORMAT_RIGHT : wxLIST_FORMAT_LEFT,
                            D(width));
    list_->setLayout(1, {{6, true}, {2, true}, {3, true}, {4, false}, {5, false}});
    // Goes from the row through its item data to the installation. Both ranges are checked because
    // the list may be drawn after `ledger_.installs` was replaced or cleared and before the rows
    // are rebuilt; an index past the end then gets the general icon.
    list_->rowIcon = [this](long row) {
        if (row < 0 || row >= list_->GetItemCount()) return static_cast<int>(ui::Other);
        const auto index = static_cast<std::size_t>(list_->GetItemData(row));
        return index < ledger_.installs.size() ? iconOf(ledger_.installs[index].type) : static_cast<int>(ui::Other);
    };
    files_ = new wxListCtrl(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    files_->AppendColumn(tr("File"), wxLIST_FORMAT_LEFT, D(460));
    files_->AppendColumn(tr("Size"), wxLIST_FORMAT_RIGHT, D(80));
    files_->AppendColumn(tr("Replaced"), wxLIST_FORMAT_LEFT, D(200));
    // This column stays empty until a check of the single installation shown fills it in
    // `verified()`.
    files_->AppendColumn(tr("State"), wxLIST_FORMAT_LEFT, D(200));
    ui::stretchColumn(files_, 0, 200);
    ui::showRowTips(files_);
    splitter->SplitHorizontally(list_, files_, D(300));
    sizer->Add(splitter, 1, wxEXPAND | wxLEFT | wxRIGHT, D(10));

    status_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    sizer->Add(status_, 0, wxEXPAND | wxALL, D(10));
    SetSizer(sizer);

    refreshButton_->Bind(wxEVT_BUTTON, &InstallsPanel::onRefresh, this);
    uninstallButton_->Bind(wxEVT_BUTTON, &InstallsPanel::onUninstall, this);
    verifyButton_->Bind(wxEVT_BUTTON, &InstallsPanel::onVerify, this);
    openSourceButton_->Bind(wxEVT_BUTTON, &InstallsPanel::onOpenSource, this);
    setGroupButton_->Bind(wxEVT_BUTTON, &InstallsPanel::onSetGroup, this);
    search_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { refreshList(); });
    search_->Bind(wxEVT_SEARCHCTRL_CANCEL_BTN, [this](wxCommandEvent&) {
        // `ChangeValue()` sends no text event, unlike `SetValue()`, so the list is refreshed once,
        // by the call below.
        search_->ChangeValue(wxString());
        refreshList();
    });
    typeFilter_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { refreshList(); });
    groupFilter_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { refreshList(); });
    list_->Bind(wxEVT_LIST_ITEM_SELECTED, &InstallsPanel::onSelectionChanged, this);
    // Deselecting is handled too, so that the file list empties and the buttons turn off when no
    // row is selected.
    list_->Bind(wxEVT_LIST_ITEM_DESELECTED, &InstallsPanel::onSelectionChanged, this);
    list_->Bind(wxEVT_LIST_KEY_DOWN, &InstallsPanel::onListKey, this);
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    // The flag is cleared before the buttons are updated, because `updateButtons()` passes it on
    // to `buttonStates()`. This is also the place that ends `changing_` for a task started by
    // `runChange()`.
    task_->onBusyChanged = [this] {
        if (!task_->busy()) changing_ = false;
        updateButtons();
    };
    reload();
}

InstallsPanel::~InstallsPanel() {
    // A check stops after the installation it is at; an uninstall finishes.
    task_->cancel();
    // Done in the body, while the other members and the child controls still exist; wxPanel's
    // destructor deletes the controls later.
    task_.reset();
}

// Stores the context as given, but points the ledger at the placeholder unless the folder is a
// usable one. The same folder again keeps its cards on screen until the new read answers; another
// folder clears them at once.
void InstallsPanel::setInstallation(const InstallationContext& context) {
    installation_ = context;
    // Only a GTA V Legacy folder has a ledger to read.
    const bool usable = !context.gameDir.empty() && context.gameState == gamedir::kLegacy;
    const std::filesystem::path gameDir = usable ? context.gameDir : noGameFolderPlaceholder();
    // `ledger_.gameDir` changes before the new read is requested, so an answer still on its way
    // for the old folder fails the comparison in `reload()` and is dropped.
    if (gameDir != ledger_.gameDir) {
        // Another folder: its cards come with its read, none of the last one's stay meanwhile.
        ledger_.gameDir = gameDir;
        ledger_.installs.clear();
        refreshList();
        // `refreshList()` has just written "0 installations registered.", which is not yet known
        // of the new folder, so the line is blanked until the read answers.
        setStatus(wxString());
    }
    reload();
}

void InstallsPanel::setStatus(const wxString& text) { status_->SetLabel(text); }

// Without a usable folder the view is emptied and `then` runs before this returns; otherwise both
// wait for the worker's answer. `then` also runs when the ledger could not be loaded, but not when
// the read threw or the folder changed meanwhile, so nothing that must happen may depend on it.
void InstallsPanel::reload(std::function<void()> then) {
    // Without a GTA V Legacy folder there is nothing to read.
    if (ledger_.gameDir == noGameFolderPlaceholder()) {
        ledgerReader_.forget();
        ledger_.installs.clear();
        // Passed as loaded, because having no folder is no damaged ledger and should show no
        // error.
        showLedger(true);
        if (then) then();
        return;
    }
    // A copy, for two uses: the worker must not touch `ledger_`, which the GUI thread may change,
    // and the answer is compared with it to see whether the folder is still the same.
    const std::filesystem::path gameDir = ledger_.gameDir;
    ledgerReader_.request(
        [gameDir] {
            InstallLedger ledger(gameDir);
            LedgerRead read;
            read.loaded = ledger.load();
            read.installs = std::move(ledger.installs);
            return read;
        },
        [this, gameDir, then = std::move(then)](LedgerRead read) {
            if (ledger_.gameDir != gameDir) return;
            // From here on, pointers got earlier from `selectedInstallation()` are invalid. Code
            // that waits for a dialog or a task therefore keeps a copy of the id or of the whole
            // installation.
            ledger_.installs = std::move(read.installs);
            showLedger(read.loaded);
            if (then) then();
        },
        [this, gameDir](const std::string& error) {
            if (ledger_.gameDir != gameDir) return;
            ledger_.installs.clear();
            showLedger(false);
            // Comes after `showLedger()`, which writes its own shorter message, so that the text
            // with the error's details is the one that stays.
            setStatus(tr("Could not read installs.json - the file may be damaged.") + " " + utf8(error));
        });
}

// Collects the types and groups that occur in `ledger_.installs`, rebuilds both filters from them
// and then refills the cards. The filters have to come first, since `refreshList()` reads their
// selections.
void InstallsPanel::showLedger(bool loaded) {
    // Keeps the user's choice by its text, because its position may move. With "Skin" chosen as
    // entry 3 and now standing as entry 2, 2 is selected. A choice that no longer occurs falls
    // back to entry 0, so the list is not left filtered by something that cannot be seen.
    const auto rebuild = [](wxChoice* choice, const wxString& all, const std::vector<wxString>& entries) {
        wxString remembered;
        // Entry 0 is not remembered: an empty text already leads back to it.
        if (choice->GetSelection() > 0) remembered = choice->GetStringSelection();
        choice->Freeze();
        choice->Clear();
        choice->Append(all);
        for (const wxString& e : entries) choice->Append(e);
        int select = 0;
        if (!remembered.empty())
            for (unsigned i = 1; i < choice->GetCount(); ++i)
                if (choice->GetString(i).CmpNoCase(remembered) == 0) {
                    select = static_cast<int>(i);
                    break;
                }
        // Setting the selection in code sends no choice event, so `refreshList()` does not run for
        // each filter, but once at the end of `showLedger()`.
        choice->SetSelection(select);
        choice->Thaw();
        choice->InvalidateBestSize();
    };
    std::vector<wxString> types, groups;
    for (const InstallLedger::Installation& inst : ledger_.installs) {
        const wxString type(installTypeLabel(inst.type));
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
        const wxString group = utf8(groupOf(inst));
        // Installations without a group add no entry, as an empty one could not be told from no
        // filter in `refreshList()`.
        if (!group.empty() && std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    }
    std::sort(types.begin(), types.end());
    std::sort(groups.begin(), groups.end());
    rebuild(typeFilter_, tr("All types"), types);
    rebuild(groupFilter_, tr("All groups"), groups);
    // The entries may have changed the width the choices want, which `rebuild` marked as outdated;
    // the row is laid out anew for it.
    Layout();
    refreshList();
    // Has to follow `refreshList()`, which overwrites the status with the count.
    if (!loaded) setStatus(tr("Could not read installs.json - the file may be damaged."));
}

// Rebuilds the rows from `ledger_.installs` and the current filters without reading the ledger.
// The selection is lost with the old rows, so callers that want it back, such as `onSetGroup()`,
// select the row again. The count is written to the status line, so a message of one's own has to
// be set after this call.
void InstallsPanel::refreshList() {
    const wxString search = search_->GetValue();
    const wxString type = typeFilter_->GetSelection() > 0 ? typeFilter_->GetStringSelection() : wxString();
    const wxString group = groupFilter_->GetSelection() > 0 ? groupFilter_->GetStringSelection() : wxString();
    list_->Freeze();
    list_->DeleteAllItems();
    long shown = 0;
    // Walks from the last entry to the first. The index is compared before it is lowered: with 3
    // installations the body sees 2, 1 and 0, and with none it does not run, although the unsigned
    // index cannot go below 0.
    for (std::size_t i = ledger_.installs.size(); i-- > 0;) {
        const InstallLedger::Installation& inst = ledger_.installs[i];
        const libraryview::RowTexts row = libraryview::rowTexts(inst, utf8(groupOf(inst)));
        if (!libraryview::matches(row, search, type, group)) continue;
        const long r = list_->InsertItem(list_->GetItemCount(), row.name);
        list_->SetItem(r, 1, row.type);
        list_->SetItem(r, 2, row.version);
        list_->SetItem(r, 3, wxString::Format("%zu", inst.files.size()));
        wxString when = utf8(inst.installedAt);
        when.Replace("T", " ");
        list_->SetItem(r, 4, when);
        list_->SetItem(r, 5, row.source);
        list_->SetItem(r, 6, row.group);
        // The row number and the ledger index differ. With 3 installations of which index 1 is
        // filtered out, rows 0 and 1 carry 2 and 0.
        list_->SetItemData(r, static_cast<long>(i));
        ++shown;
    }
    list_->Thaw();
    const std::size_t total = ledger_.installs.size();
    if (static_cast<std::size_t>(shown) == total)
        setStatus(wxString::Format(tr("%zu installations registered."), total));
    else
        setStatus(wxString::Format(tr("%ld of %zu installations shown."), shown, total));
    // No row is selected after the rebuild, so the files of the former selection have to go as
    // well.
    files_->Freeze();
    files_->DeleteAllItems();
    files_->Thaw();
    updateButtons();
}

void InstallsPanel::focusSearch() {
    search_->SetFocus();
    search_->SelectAll();
}

// Null when no row is selected or its index lies past the end of the ledger. The pointer leads
// into `ledger_.installs` and holds only until that vector changes, so it must not be kept across
// a modal dialog, a `reload()` or a task.
const InstallLedger::Installation* InstallsPanel::selectedInstallation() const {
    const long row = ui::selectedRow(list_);
    if (row < 0) return nullptr;
    const auto index = static_cast<std::size_t>(list_->GetItemData(row));
    return index < ledger_.installs.size() ? &ledger_.installs[index] : nullptr;
}

// Gives an empty string alike for an id that may not become a key, for missing settings and for an
// installation without a group. Just the id is read from the argument, which `onSetGroup()` makes
// use of.
std::string InstallsPanel::groupOf(const InstallLedger::Installation& installation) const {
    if (!libraryview::groupKeyAllowed(installation.id)) return {};
    // False keeps a mere lookup from creating a settings object; `setGroup()` below lets it be
    // created, since it has something to store.
    wxConfigBase* config = wxConfigBase::Get(false);
    if (!config) return {};
    wxString value;
    if (!config->Read(groupKey(installation.id), &value)) return {};
    return value.ToStdString(wxConvUTF8);
}

// Stores the cleaned text, or removes the entry when nothing is left of it. The cards and the
// group filter are not touched: the caller has to reload, as `onSetGroup()` does.
void InstallsPanel::setGroup(const std::string& id, const wxString& text) {
    // Only an id the ledger makes becomes part of a settings key.
    if (!libraryview::groupKeyAllowed(id)) return;
    wxConfigBase* config = wxConfigBase::Get();
    if (!config) return;
    const wxString group = libraryview::cleanGroup(text);
    if (group.empty()) {
        // True removes the settings group too once its last entry is gone.
        config->DeleteEntry(groupKey(id), true);
    } else {
        config->Write(groupKey(id), group);
    }
    // Saved at once, so the change does not wait for the program's end.
    settings::saveStore();
}

// Lists the files in the order of `installation->files`. `verified()` relies on this when it
// writes the result of check r into row r. Null just empties the list.
void InstallsPanel::showFiles(const InstallLedger::Installation* installation) {
    files_->Freeze();
    files_->DeleteAllItems();
    if (installation) {
        for (const InstallLedger::FileEntry& f : installation->files) {
            const long r = files_->InsertItem(files_->GetItemCount(), utf8(f.path));
            files_->SetItem(r, 1, utf8(formatSize(f.size)));
            // Either recorded hash is enough to show that a file was replaced. Its former owner is
            // named only while that installation is still found in the ledger; otherwise the
            // general text appears.
            if (!f.replacedMd5.empty() || !f.replacedSha256.empty()) {
                const InstallLedger::Installation* owner = f.prevOwner.empty() ? nullptr : ledger_.find(f.prevOwner);
                files_->SetItem(r, 2, owner ? utf8(owner->name) : tr("Original file / unknown source"));
            }
        }
    }
    files_->Thaw();
}

// Also works while `task_` is null, before the constructor has made it or once the destructor has
// reset it; it then counts as not busy.
void InstallsPanel::updateButtons() {
    const InstallLedger::Installation* inst = selectedInstallation();
    const libraryview::Buttons b = libraryview::buttonStates(
        inst != nullptr, inst && platform::isWebAddress(inst->source), task_ && task_->busy(), changing_);
    refreshButton_->Enable(b.refresh);
    uninstallButton_->Enable(b.uninstall);
    verifyButton_->Enable(b.verify);
    setGroupButton_->Enable(b.setGroup);
    openSourceButton_->Enable(b.openSource);
}

void InstallsPanel::onSelectionChanged(wxListEvent&) {
    showFiles(selectedInstallation());
    updateButtons();
}

// The Delete key follows the button's state, so it cannot start an uninstall that the button would
// refuse. Other keys are skipped on to the list's own handling.
void InstallsPanel::onListKey(wxListEvent& event) {
    if (event.GetKeyCode() == WXK_DELETE && uninstallButton_->IsEnabled()) {
        wxCommandEvent click(wxEVT_BUTTON, uninstallButton_->GetId());
        onUninstall(click);
        return;
    }
    event.Skip();
}

void InstallsPanel::onRefresh(wxCommandEvent&) { refresh(); }

void InstallsPanel::refresh() {
    if (!changing_) reload();
}

void InstallsPanel::onOpenSource(wxCommandEvent&) {
    const InstallLedger::Installation* inst = selectedInstallation();
    // The source is whatever the ledger says: only a web address is opened,
    // never a path or a "file:" address.
    if (inst) ui::openWebPageOrSay(this, inst->source, tr("Open source page"));
}

void InstallsPanel::onSetGroup(wxCommandEvent&) {
    const InstallLedger::Installation* inst = selectedInstallation();
    if (!inst) return;
    // Copied before the dialog opens: its event loop may deliver a ledger read that replaces the
    // installations and leaves `inst` dangling.
    const std::string id = inst->id;
    wxTextEntryDialog dialog(this, wxString::Format(tr("Group for '%s' (empty = no group):"), utf8(inst->name)),
                             tr("Set group"), utf8(groupOf(*inst)), wxOK | wxCANCEL | wxCENTRE);
    dialog.SetMaxLength(static_cast<unsigned long>(libraryview::kGroupLimit));
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return;
    setGroup(id, dialog.GetValue());
    // The reload brings the new group into the filter and the cards. Its rows are new, so the
    // installation is found again by id; if the filters now hide it, nothing is selected.
    reload([this, id] {
        for (long r = 0; r < list_->GetItemCount(); ++r) {
            const auto index = static_cast<std::size_t>(list_->GetItemData(r));
            if (index < ledger_.installs.size() && ledger_.installs[index].id == id) {
                list_->SetItemState(r, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                    wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
                list_->EnsureVisible(r);
                break;
            }
        }
        // An installation with just the id suffices for `groupOf()`. Reading the group back shows
        // what was stored after cleaning, not what was typed.
        InstallLedger::Installation probe;
        probe.id = id;
        const std::string stored = groupOf(probe);
        setStatus(stored.empty() ? tr("The group was removed.")
                                 : wxString::Format(tr("Group set: %s"), utf8(stored)));
    });
}

// Checks the selected installation, or all of them when none is selected, and hands the results to
// `verified()` on success. `single` decides between the two ways both in the worker and at the
// end, so a selection changed meanwhile does not matter to either.
void InstallsPanel::onVerify(wxCommandEvent&) {
    if (task_->busy()) return;
    const InstallLedger::Installation* selected = selectedInstallation();
    std::optional<InstallLedger::Installation> single;
    // A full copy, as the worker uses it while the view's own list may be replaced.
    if (selected) single = *selected;
    // The check reads a ledger of its own: a read of the view's one may
    // answer while the check runs.
    auto ledger = std::make_shared<InstallLedger>(ledger_.gameDir);
    // Taken from the view instead of loaded again, so that the check covers just what the cards
    // showed when it began.
    ledger->installs = ledger_.installs;
    struct Checked {
        libraryview::CheckResults results;
        bool cancelled = false;
    };
    task_->start<Checked>(
        tr("Checking the installed files..."),
        [ledger, single](ui::ViewTask::Job& job) {
            Checked out;
            if (single) {
                // Exactly one result goes out here, on which `verified()` relies when it takes the
                // first. Cancel is not looked at on this way.
                out.results.emplace_back(single->name, ledger->verify(*single));
                return out;
            }
            const std::uint64_t total = ledger->installs.size();
            std::uint64_t done = 0;
            for (const InstallLedger::Installation& inst : ledger->installs) {
                if (job.cancel.load()) break;
                // Reports the number finished before this one: with 3 installations the counts are
                // 0, 1 and 2 of 3.
                job.progress({done, total, inst.name});
                out.results.emplace_back(inst.name, ledger->verify(inst));
                ++done;
            }
            // Asked once more after the loop, so a Cancel during the last installation counts too,
            // and the results are then dropped.
            out.cancelled = job.cancel.load();
            return out;
        },
        [this, single, total = ledger->installs.size()](Checked checked) {
            if (checked.cancelled) {
                setStatus(tr("Cancelled."));
                return;
            }
            verified(single, checked.results, total);
        },
        [this](const std::string& error) {
            wxMessageBox(utf8(error), tr("Check files"), wxOK | wxICON_ERROR, this);
            reload();
        });
}

// A single check goes into the State column and the status line; a check of all goes into a
// message box, with `installs` as the number there were to check. With `single` set, `results`
// must not be empty.
void InstallsPanel::verified(const std::optional<InstallLedger::Installation>& single,
                             const libraryview::CheckResults& results, std::size_t installs) {
    if (single) {
        const std::vector<InstallLedger::FileCheck>& checks = results.front().second;
        // The rows are the checked installation's files while it is still the one selected.
        const InstallLedger::Installation* shown = selectedInstallation();
        if (shown && shown->id == single->id) {
            // Only the rows both sides have are marked: with 5 rows and 4 checks, rows 0 to 3. The
            // two can differ when the ledger was read again during the check.
            const long rows = std::min<long>(files_->GetItemCount(), static_cast<long>(checks.size()));
            for (long r = 0; r < rows; ++r) {
                const InstallLedger::FileCheck& c = checks[static_cast<std::size_t>(r)];
                files_->SetItem(r, 3, libraryview::fileStateText(c));
                if (c.state == 2 || c.state == 3 || c.state == 5) ui::setRowTextTone(files_, r, ui::Error);
            }
        }
        setStatus(libraryview::singleCheckText(single->name, checks));
        return;
    }
    const libraryview::AllChecks all = libraryview::allChecksText(results, installs);
    wxMessageBox(all.boxText, tr("Check files"), wxOK | (all.warning ? wxICON_WARNING : wxICON_INFORMATION), this);
    setStatus(all.status);
}

// First half of the uninstall: has the task look for a running game and goes on to
// `uninstallChecked()` if the folder and the selection are still the same. With nothing selected
// the id is empty and the step after the look returns.
void InstallsPanel::onUninstall(wxCommandEvent&) {
    const std::filesystem::path gameDir = ledger_.gameDir;
    if (gameDir == noGameFolderPlaceholder() || task_->busy()) return;
    const InstallLedger::Installation* selected = selectedInstallation();
    const std::string selectedId = selected ? selected->id : std::string();
    task_->lookThen(tr("Uninstall"), gameDir, [this, gameDir, selectedId] {
        // The folder or the selection changed while the game was looked for.
        const InstallLedger::Installation* inst = selectedInstallation();
        if (ledger_.gameDir != gameDir || !inst || inst->id != selectedId) return;
        uninstallChecked();
    });
}

void InstallsPanel::uninstallChecked() {
    const std::filesystem::path gameDir = ledger_.gameDir;
    const InstallLedger::Installation* inst = selectedInstallation();
    if (!inst) return;
    // Copied because the question below and the worker both outlast `inst`. The pack entries have
    // to be kept now, since the worker needs them after the uninstall.
    const std::string name = inst->name, id = inst->id;
    const std::vector<std::string> entries = inst->dlcEntries;
    wxMessageDialog ask(this, libraryview::uninstallQuestion(name, inst->files.size()), tr("Confirm uninstall"),
                        wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    const int answer = ask.ShowModal();
    // Asked again after the dialog, since a task may have started while its event loop ran.
    if (answer != wxID_YES || task_->busy()) return;

    struct Result {
        InstallLedger::UninstallResult first;
        std::vector<std::string> second;  // the dlclist.xml lines left to remove by hand
        std::string linesKeptBecause;     // why they were left, when the folder could not be held
    };
    // A ledger of the task's own: the cards keep reading the view's one
    // while the uninstall changes the file.
    changing_ = true;  // before the start, which tells the buttons
    // The files go first and the dlclist.xml lines after them, because the lines to remove are
    // chosen with the help of `r.first.left`, the files that stayed. Where nothing was
    // uninstalled, the list is not touched.
    const bool started = task_->start<Result>(
        tr("Uninstalling..."),
        [gameDir, id, entries](ui::ViewTask::Job&) {
            Result r;
            InstallLedger ledger(gameDir);
            if (!ledger.load()) return r;
            r.first = ledger.uninstall(id);
            // A refused uninstall changed nothing: the lines of packs still in place stay.
            if (libraryview::uninstallChangedNothing(r.first)) return r;
            const std::vector<std::string> lines = libraryview::dlcEntriesToRemove(entries, r.first.left);
            if (!lines.empty()) r.second = installer::removePacksFromDlclist(gameDir, lines, r.linesKeptBecause);
            return r;
        },
        [this, name](Result result) {
            if (libraryview::uninstallChangedNothing(result.first)) {
                const wxString text = libraryview::notUninstalledText(name);
                wxMessageBox(libraryview::notUninstalledText(name, result.first.refusal), tr("Uninstall"),
                             wxOK | wxICON_ERROR, this);
                // The text is set again after the reload, whose `refreshList()` would otherwise
                // leave the count in its place.
                reload([this, text] { setStatus(text); });
                showStatus(text);
                return;
            }
            if (!result.second.empty())
                wxMessageBox(libraryview::dlclistBoxText(result.second, result.linesKeptBecause), "dlclist.xml",
                             wxOK | (result.linesKeptBecause.empty() ? wxICON_INFORMATION : wxICON_WARNING), this);
            const wxString text = libraryview::uninstallText(name, result.first);
            if (!result.first.left.empty())
                wxMessageBox(libraryview::leftInPlaceText(result.first.left), tr("Some files were left in place"),
                             wxOK | wxICON_INFORMATION, this);
            if (!result.first.ok) wxLogError("%s", tr("Could not save installs.json after uninstalling."));
            reload([this, text] { setStatus(text); });
            showStatus(text);
        },
        [this](const std::string& error) {
            wxMessageBox(utf8(error), tr("Uninstall"), wxOK | wxICON_ERROR, this);
            // What threw may have changed the folder before, so the cards are read anew instead of
            // being trusted.
            reload();
        });
    // An uninstall cannot stop half-way: the row's Cancel stays off.
    if (started)
        progressRow_->cancelButton()->Disable();
    else
        changing_ = false;
}
