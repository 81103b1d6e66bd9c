// The main window's game folder: setting, remembering and checking it,
// handing it to the views, switching installations, and the start-up search
// and recovery that depend on it.
#include <wx/choicdlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>


#include "app/main_frame.h"
#include "foundation/folder_mutex.h"
#include "foundation/message.h"
#include "foundation/procguard.h"
#include "game/game_search.h"
#include "game/gamedir.h"
#include "game/install_ledger.h"
#include "install/dlclist_edit.h"
#include "install/installer.h"
#include "platform/fs.h"
#include "platform/openurl.h"
#include "platform/userdirs.h"
#include "repair/pending_installs.h"
#include "ui/control_helpers.h"
#include "ui/reader.h"
#include "ui/side_menu.h"
#include "ui/status_bar.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/settings_texts.h"
#include "views/installs_panel.h"
#include "views/snapshot_panel.h"

namespace {

// The tests' hook (MainFrame::startSearchProbeForTesting): it runs on the worker first.
std::function<void()>& startSearchHook() {
    static std::function<void()> hook;
    return hook;
}

// The tests' hook (MainFrame::gameFolderLookProbeForTesting): it runs on the worker first.
std::function<void()>& gameFolderLookHook() {
    static std::function<void()> hook;
    return hook;
}

using ui::tr;
wxString pathText(const std::filesystem::path& p) { return displayPath(p, {}); }

}  // namespace

// Makes `folder` the current one and hands it on to the header and every installation view. The
// result is false only when `save` was asked for and the settings could not be written; the window
// has moved to the folder all the same. A `knownKind` of 0 or more is taken as the folder's kind
// and spares the disk a look, while a negative one has the folder read here, on the calling
// thread.
bool MainFrame::setGameFolder(const std::filesystem::path& folder, bool save, int knownKind) {
    settings_->gameDir = folder;
    bool saved = true;
    if (save) {
        // A folder held while gameDirFromArgs is set is left out of the remembered list, though
        // the settings are still saved. switchInstallation() clears the flag before it calls, so
        // that its choice does get remembered.
        if (!settings_->gameDirFromArgs) settings_->gameDirs = gamedir::rememberFolder(folder, settings_->gameDirs);
        saved = settings::saveSettings(*settings_);
    }
    InstallationContext context;
    context.snapshotDir = snapshotPanel_->snapshotFolder();
    // At start this is the one look at the game folder on the window's thread,
    // before the window shows.
    if (knownKind >= 0)
        context.gameState = knownKind;
    else
        context.gameState = folder.empty() ? gamedir::kMissing : gamedir::folderKind(folder);
    // The views get the real path only for a Legacy folder and a placeholder for every other kind.
    // settings_->gameDir keeps the path as chosen, and the header shows that one.
    context.gameDir = context.gameState == gamedir::kLegacy ? folder : noGameFolderPlaceholder();
    context_ = context;
    // Must be set before showGameFolderHeader() below, which draws from gameKind_ and not from the
    // context.
    gameKind_ = context.gameState;
    ++folderChoice_;  // a look still under way is about the folder before
    for (InstallationView* v : installationViews_) v->setInstallation(context_);
    if (save) snapshotPanel_->refreshList();
    showGameFolderHeader();
    // For any other kind showGameFolderHeader() has already put its notice in the status line, and
    // the messages below would replace it.
    if (context_.gameState != gamedir::kLegacy) return saved;
    showStatus(wxString::Format(tr("Game folder: %s"), pathText(folder)));
    updateHeaderState();  // reloads the Settings view when it is shown and has no unsaved changes
    return saved;
}

// Draws at once from the kind known so far, then has a worker read the folder again. The header is
// drawn a second time only when that answer differs.
void MainFrame::updateGameFolderHeader() {
    showGameFolderHeader();
    lookAtGameFolder();
}

std::function<void()>& MainFrame::gameFolderLookProbeForTesting() { return gameFolderLookHook(); }

void MainFrame::lookAtGameFolder() {
    const std::filesystem::path folder = settings_->gameDir;
    // The number of the choice travels with the request. If it is 3 now and setGameFolder() runs
    // before the answer arrives, folderChoice_ is 4 and gameFolderLooked() ignores the answer for
    // 3. The path is copied for the same reason: the worker reads no member of the window.
    const std::int32_t choice = folderChoice_;
    folderLook_.request(
        [folder] {
            if (gameFolderLookHook()) gameFolderLookHook()();
            return folder.empty() ? gamedir::kMissing : gamedir::folderKind(folder);
        },
        [this, choice](int kind) { gameFolderLooked(choice, kind); },
        [this, choice](const std::string&) { gameFolderLooked(choice, gamedir::kMissing); });
}

// Takes the answer of lookAtGameFolder(), where a look that threw arrives as kMissing. An answer
// equal to gameKind_ redraws nothing.
void MainFrame::gameFolderLooked(std::int32_t choice, int kind) {
    // An answer about a folder the window has moved on from is dropped.
    if (choice == folderChoice_ && kind != gameKind_) {
        gameKind_ = kind;
        showGameFolderHeader();
        showCheckStatus();
    }
}

// Brings the header, the pages and the notice in line with gameKind_ without reading the folder.
// There are three cases: not Legacy while the start-up search runs, not Legacy otherwise, and
// Legacy. The order matters, since the search flag is looked at only when the folder is not
// already usable.
void MainFrame::showGameFolderHeader() {
    const int kind = gameKind_;
    // ChangeValue() sends no text event, unlike SetValue(), so filling the field here is not taken
    // for typing.
    folderField_->ChangeValue(pathText(settings_->gameDir));
    folderField_->SetToolTip(pathText(settings_->gameDir));
    folderState_->SetLabel(describeGameFolder(kind));
    ui::setToneColour(folderState_, kind == gamedir::kLegacy ? ui::Ok : ui::Error);
    // Only the pages before kAccountView depend on a game folder. Those from kAccountView on are
    // not touched, so that Settings stays open for choosing one.
    for (int i = 0; i < kAccountView; ++i) book_->GetPage(static_cast<std::size_t>(i))->Enable(kind == gamedir::kLegacy);
    if (kind != gamedir::kLegacy && searchingAtStart_) {
        const wxString looking = tr("Looking for GTA V installations...");
        folderState_->SetLabel(looking);
        ui::setToneColour(folderState_, ui::Muted);
        // While the search runs the view is not switched. installationsFoundAtStart() decides
        // where the user ends up.
        noticeMessage_ = looking;
        noticeTarget_ = kSettingsView;
        showStatus(looking);
        showCheckStatus();
    } else if (kind != gamedir::kLegacy) {
        noticeMessage_ = tr("Choose your GTA V Legacy folder in Settings to get started.");
        noticeTarget_ = kSettingsView;
        showStatus(noticeMessage_);
        showCheckStatus();
        showView(kSettingsView);
    } else {
        noticeMessage_.clear();
        // -1 stands for no view to go to, as there is no notice left to follow.
        noticeTarget_ = -1;
    }
    updateHeaderState();
    if (book_->GetSelection() == kAiRepairView) configureAiRepairView();
    header_->Layout();
}

// Runs `then` only if the folder is Legacy at this moment. The kind is read again on a worker
// instead of trusting gameKind_, which may date from before a drive was unplugged. A read that
// throws counts as kMissing and ends in the same message box, with `then` not called.
void MainFrame::runGameAction(std::function<void()> then) {
    const std::filesystem::path folder = settings_->gameDir;
    auto answered = [this, then](int kind) {
        if (kind == gamedir::kLegacy) {
            then();
            return;
        }
        wxMessageBox(tr("Choose your GTA V Legacy folder in Settings to get started."), tr("No game folder"),
                     wxOK | wxICON_INFORMATION, this);
    };
    gameActionKind_.request([folder] { return gamedir::folderKind(folder); }, answered,
                            [answered](const std::string&) { answered(gamedir::kMissing); });
}

void MainFrame::onOpenGameFolder(wxCommandEvent&) {
    runGameAction([this] { openGameFolder(); });
}

void MainFrame::openGameFolder() {
    platform::FileStatus st;
    // A link (or a file) in its place is not opened.
    if (platform::statPath(settings_->gameDir, st, platform::Follow::no) != 0 || !st.isFolder()) return;
    // The opener's answer is waited for on a worker; a second click while it
    // is waited for opens nothing more.
    const std::filesystem::path folder = settings_->gameDir;
    // Serves both endings of the request: an opener that throws is reported like one that answers
    // false. The folder is captured so that the message names the one that was tried, even if
    // another has been chosen since.
    auto answered = [this, folder](bool opened) {
        if (!opened) ui::sayFolderNotOpened(this, folder, tr("Open game folder"));
    };
    if (openFolderRead_.running()) return;
    openFolderRead_.request([folder] { return platform::openFolder(folder); }, answered,
                            [answered](const std::string&) { answered(false); });
}

// Starts the switch: the guard is asked first, and any text it returns is shown as the reason for
// refusing. The slow reading then goes to a worker, and switchInstallation() carries on with the
// result. If the reading throws, it gets an empty SwitchRead, so the list is made up from the
// remembered folders alone.
void MainFrame::onSwitchInstallation(wxCommandEvent&) {
    const wxString guard = snapshotTaskGuard();
    if (!guard.empty()) {
        wxMessageBox(guard, tr("Switch installation"), wxOK | wxICON_INFORMATION, this);
        return;
    }
    // The search and the folders' kinds are read on a worker: a drive may be asleep.
    const std::filesystem::path atStart = gameDirAtStart_, current = settings_->gameDir;
    switchSearch_.request(
        [atStart, current] {
            SwitchRead read;
            for (const GameCandidate& c : gamedir::findInstallations())
                if (c.folderKind == gamedir::kLegacy) read.found.push_back(c.folder);
            read.startIsLegacy = !atStart.empty() && gamedir::folderKind(atStart) == gamedir::kLegacy;
            read.currentIsLegacy = gamedir::folderKind(current) == gamedir::kLegacy;
            return read;
        },
        [this](const SwitchRead& read) { switchInstallation(read); },
        [this](const std::string&) { switchInstallation(SwitchRead{}); });
}

void MainFrame::switchInstallation(const SwitchRead& read) {
    const std::vector<std::filesystem::path>& found = read.found;
    // Works on a copy. settings_->gameDirs changes only once a different folder has been picked,
    // so leaving the dialog by Cancel alters nothing.
    std::vector<std::filesystem::path> known = settings_->gameDirs;
    if (read.startIsLegacy) known = gamedir::rememberFolder(gameDirAtStart_, known);
    known = gamedir::rememberFolder(settings_->gameDir, known);
    const std::vector<std::filesystem::path> list = gamedir::mergeGameFolders(known, found);
    if (list.empty()) {
        wxMessageBox(tr("No GTA V Legacy installation was found. Choose the game folder in Settings."),
                     tr("Switch installation"), wxOK | wxICON_INFORMATION, this);
        return;
    }
    wxArrayString lines;
    // Stays 0, the first line, when no entry of the list is the current folder.
    int preselected = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        lines.Add(pathText(list[i]));
        if (gamedir::sameFolder(list[i], settings_->gameDir)) preselected = static_cast<int>(i);
    }
    wxSingleChoiceDialog dialog(this, tr("Choose the GTA V installation to use:"), tr("Switch installation"), lines);
    dialog.SetSelection(preselected);
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return;
    const int chosenIndex = dialog.GetSelection();
    if (chosenIndex < 0 || chosenIndex >= static_cast<int>(list.size())) return;
    const std::filesystem::path chosen = list[static_cast<std::size_t>(chosenIndex)];
    // Picking the folder already in use ends here, without saving or handing it to the views
    // again.
    if (gamedir::sameFolder(chosen, settings_->gameDir)) return;
    // Keeps the folder being left in the list for a later switch back, provided it was Legacy and
    // did not come with gameDirFromArgs. This has to happen before setGameFolder(), which
    // overwrites settings_->gameDir.
    if (!settings_->gameDirFromArgs && read.currentIsLegacy)
        settings_->gameDirs = gamedir::rememberFolder(settings_->gameDir, settings_->gameDirs);
    // Cleared before the call below, since setGameFolder() does not remember a folder while this
    // flag is set.
    settings_->gameDirFromArgs = false;
    setGameFolder(chosen, true);
    // Comes after setGameFolder() because that writes a status message of its own, which this one
    // replaces.
    showStatus(wxString::Format(tr("Switched to the installation in %s."), pathText(chosen)));
}

std::function<void()>& MainFrame::startSearchProbeForTesting() { return startSearchHook(); }

void MainFrame::findInstallationsAtStart() {
    // Set before the header is drawn, so that it shows the search under way instead of asking for
    // a folder and switching to Settings.
    searchingAtStart_ = true;
    showGameFolderHeader();
    const std::int32_t choice = folderChoice_;
    startSearch_.request(
        [] {
            if (startSearchHook()) startSearchHook()();
            return gamedir::findInstallations();
        },
        [this, choice](const std::vector<GameCandidate>& found) { installationsFoundAtStart(choice, found); },
        [this, choice](const std::string&) { installationsFoundAtStart(choice, {}); });
}

// Ends the start-up search on the window's side. One Legacy installation is taken without a
// question, several are offered in a dialog, and none leads to the welcome message and the
// Settings view. A search that threw arrives as an empty list and is treated as none found.
void MainFrame::installationsFoundAtStart(std::int32_t choice, const std::vector<GameCandidate>& found) {
    // Cleared before anything is drawn, or showGameFolderHeader() would go on announcing the
    // search.
    searchingAtStart_ = false;
    // A folder chosen meanwhile (in Settings) stays.
    if (choice != folderChoice_) {
        showGameFolderHeader();
        return;
    }
    std::vector<GameCandidate> legacy;
    for (const GameCandidate& c : found)
        if (c.folderKind == gamedir::kLegacy) legacy.push_back(c);
    // With none or several, the "Looking for" notice has to go now, before a dialog opens. With
    // exactly one, setGameFolder() redraws the header itself.
    if (legacy.empty() || legacy.size() > 1) showGameFolderHeader();
    if (legacy.size() == 1) {
        setGameFolder(legacy[0].folder, true);
        showView(kLibraryView);
        showStatus(wxString::Format(tr("Found GTA V Legacy (%s): %s"), wxString::FromUTF8(legacy[0].label),
                                    pathText(legacy[0].folder)));
        return;
    }
    if (legacy.size() > 1) {
        wxArrayString lines;
        // The lines are added in the order of `legacy`, so the dialog's selection can be used as
        // an index into it.
        for (const GameCandidate& c : legacy)
            lines.Add(wxString::Format("[%s] %s", wxString::FromUTF8(c.label), pathText(c.folder)));
        wxSingleChoiceDialog dialog(this, tr("Several GTA V installations were found.\nChoose which one to use:"),
                                    tr("Choose GTA V installation"), lines);
        dialog.SetSelection(0);
        const int answer = dialog.ShowModal();
        const int chosen = dialog.GetSelection();
        if (answer == wxID_OK && chosen >= 0 && chosen < static_cast<int>(legacy.size())) {
            setGameFolder(legacy[static_cast<std::size_t>(chosen)].folder, true);
            showView(kLibraryView);
            return;
        }
    }
    // Reached when no Legacy folder was found and also when the dialog above was cancelled, which
    // is why the text speaks of none being selected.
    wxMessageBox(settingsview::gameNotFoundText(tr("No GTA V Legacy installation is selected."),
                                                gamedir::searchedPlaces()),
                 tr("Welcome to Vintrel"), wxOK | wxICON_INFORMATION, this);
    showView(kSettingsView);
    if (wxWindow* settingsPage = view(kSettingsView)) settingsPage->SetFocus();
}

// Names at most 20 of the files left alone, to keep the message box to a readable height. With 23
// in `left`, twenty are listed and the last line says "... and 3 more".
wxString partialUndoText(std::size_t handled, const std::vector<std::string>& left) {
    wxString text = wxString::Format(tr("The installation was undone in part: %zu file(s) removed or put back."), handled);
    if (!left.empty()) {
        text += "\n\n" + tr("These files have changed since, or could not be read, and were left as they are:") + "\n";
        for (std::size_t i = 0; i < left.size() && i < 20; ++i) text += "    " + wxString::FromUTF8(left[i]) + "\n";
        if (left.size() > 20) text += "    " + wxString::Format(tr("... and %zu more"), left.size() - 20) + "\n";
    }
    text += "\n" + tr("The question comes back at the next start.");
    return text;
}

namespace {

// No is the default button, so pressing Enter by habit changes nothing. Callers compare with
// wxID_YES and treat every other answer as "later".
int askYesNo(wxWindow* parent, const wxString& text, const wxString& title, const wxString& yes, const wxString& no) {
    wxMessageDialog dialog(parent, text, title, wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    dialog.SetYesNoLabels(yes, no);
    return dialog.ShowModal();
}

// Sorts the result from the most specific case to the most general. A busy result with a refusal
// other than the usual busy message is shown with that refusal, then comes plain busy, then an
// undo that is done with nothing left. Whatever remains, including a result that is not done, is
// told as a partial undo.
void showUndoResult(wxWindow* parent, const InstallLedger::UndoResult& r) {
    const wxString title = tr("An installation did not finish");
    if (r.busy && !r.refusal.empty() && r.refusal != folderBusyMessage()) {
        // The lock folder cannot be used: that is said, not "another change".
        wxMessageBox(wxString::FromUTF8(r.refusal) + "\n\n" +
                         tr("Nothing was undone; the question comes back at the next start."),
                     title, wxOK | wxICON_WARNING, parent);
    } else if (r.busy) {
        wxMessageBox(tr("Another change to the game folder is running. Nothing was undone; the question comes back "
                        "at the next start."),
                     title, wxOK | wxICON_WARNING, parent);
    } else if (r.done && r.left.empty()) {
        wxMessageBox(wxString::Format(tr("The installation was undone: %zu file(s) removed or put back."),
                                      r.undone.size()),
                     title, wxOK | wxICON_INFORMATION, parent);
    } else {
        wxMessageBox(partialUndoText(r.undone.size(), r.left), title, wxOK | wxICON_WARNING, parent);
    }
}

}  // namespace

// Collects what the user has to be asked about and settles the rest on the way, so it writes to
// the disk as well as reading it. Both callers run it on a worker. Calling it only for its side
// effects is valid too, as recoverUnfinishedInstall() does without a window.
UnfinishedChanges findUnfinishedChanges(const std::filesystem::path& gameDir) {
    UnfinishedChanges found;
    // Guarded installations first: their notes follow their transactions.
    repair::recordPendingInstalls(gameDir);
    InstallLedger ledger(gameDir);
    // Side files of writes that a crash cut short changed nothing in the folder.
    ledger.removeStaleSideFiles();
    // Without a readable ledger nothing is returned, and so no question is asked in this run.
    if (!ledger.load()) return found;
    for (InstallLedger::PendingRecord& rec : ledger.loadPending()) {
        if (rec.valid && !rec.journal.empty()) continue;  // a guarded change: the transaction engine settles it
        if (rec.valid && rec.inLedger) {
            // Recorded as installed: only its note is left to settle.
            installer::undoInterruptedInstall(gameDir, rec.id);
            continue;
        }
        // Two kinds get this far: valid notes that have no journal and are not in the ledger, and
        // notes that could not be read. askInstall() tells them apart by `valid`.
        found.installs.push_back(std::move(rec));
    }
    for (InstallLedger::InterruptedUninstall& u : ledger.listInterruptedUninstalls()) {
        if (!u.known) {
            // An entry that is not `known` never becomes a question; only its marker is removed.
            ledger.removeUninstallMarker(u.id);
            continue;
        }
        found.uninstalls.push_back(std::move(u));
    }
    return found;
}

namespace {

// The questions about what a killed run left, one at a time: each change the
// user answers with Undo or Finish runs as the Library view's task, and the
// next question comes after its result.
struct RecoveryWalk : std::enable_shared_from_this<RecoveryWalk> {
    // Not owned; the window has to outlive the walk, whose callbacks use it after each task.
    MainFrame* frame = nullptr;
    std::filesystem::path gameDir;
    UnfinishedChanges found;
    std::size_t next = 0;  // over the installations, then the uninstalls
    // Called once after the last question, whatever the answers were; may be empty.
    std::function<void()> then;

    // The cast is unchecked: the page at kLibraryView has to be an InstallsPanel.
    InstallsPanel* library() const { return static_cast<InstallsPanel*>(frame->view(kLibraryView)); }
    // Shows the Library view with the work's progress, then runs it there.
    // What the work threw is shown in a box titled `title`.
    template <typename T>
    void run(const wxString& title, const wxString& status, std::function<T()> work, std::function<void(T)> done) {
        // The callbacks hold this pointer and so keep the walk alive between questions.
        // askAboutUnfinishedChanges() drops its own as soon as the first step returns.
        auto self = shared_from_this();
        // The change starts before the view is shown, so that showing it
        // reads no list half-way through the change (the list is read
        // again when the change has ended).
        const bool started = library()->runChange<T>(
            status, std::move(work),
            [self, done](T result) {
                // The result is shown first, then the list is read again, and only then does the
                // next question come. The error path below keeps the same order.
                done(std::move(result));
                self->library()->reload();
                self->step();
            },
            [self, title](const std::string& error) {
                wxMessageBox(wxString::FromUTF8(error), title, wxOK | wxICON_WARNING, self->frame);
                self->library()->reload();
                self->step();
            });
        frame->selectView(kLibraryView);
        // A change that was not started has to pass the turn on here, or the walk would stop and
        // `then` would never run.
        if (!started) step();  // the view said why; the question comes back at the next start
    }
    void step();
    void askInstall(const InstallLedger::PendingRecord& rec);
    void askUninstall(const InstallLedger::InterruptedUninstall& u);
};

void RecoveryWalk::step() {
    // Counted up before the question is put, because the ask functions call step() again from
    // inside this call. With 2 installations and 1 uninstall, i = 0 and 1 ask about the
    // installations, i = 2 gives 2 - 2 = 0, the first uninstall, and i = 3 gives 1, which is past
    // the end, so `then` runs. The subtraction cannot wrap, since smaller values of i have
    // returned already.
    const std::size_t i = next++;
    if (i < found.installs.size()) {
        askInstall(found.installs[i]);
        return;
    }
    if (i - found.installs.size() < found.uninstalls.size()) {
        askUninstall(found.uninstalls[i - found.installs.size()]);
        return;
    }
    if (then) then();
}

void RecoveryWalk::askInstall(const InstallLedger::PendingRecord& rec) {
    const wxString installTitle = tr("An installation did not finish");
    // An unreadable note has no file list to undo from, so the user is only told about it and the
    // walk goes on.
    if (!rec.valid) {
        wxMessageBox(tr("An installation did not finish, and the note about it cannot be read. Nothing has been "
                        "changed. Check the game folder, or restore a snapshot from before the installation."),
                     installTitle, wxOK | wxICON_WARNING, frame);
        step();
        return;
    }
    // The file being written when the run stopped is counted on top of the recorded ones: 5
    // recorded and one in flight make 6. The text says "up to" because that last one may not have
    // reached the folder.
    const std::size_t files = rec.record.files.size() + (rec.inFlight.path.empty() ? 0 : 1);
    const wxString text =
        wxString::Format(tr("The installation of '%s' did not finish: the program was closed, or stopped, while "
                            "it was running. Up to %zu file(s) from it may be in the game folder."),
                         wxString::FromUTF8(rec.record.name), files) +
        "\n\n" +
        tr("Undo it? A file is removed or put back only when it still has exactly the content the installation "
           "wrote. A file that has changed since is left as it is.");
    if (askYesNo(frame, text, installTitle, tr("Undo"), tr("Later")) != wxID_YES) {
        step();
        return;
    }
    // The look for a running game and the undo read and write the disk: on a worker.
    struct Undo {
        // Text here means that the undo was not attempted, and `result` then says nothing.
        std::string blocking;
        InstallLedger::UndoResult result;
    };
    // The worker gets copies of the folder and the id, so it does not reach into the walk while
    // the window's thread uses it.
    const std::filesystem::path dir = gameDir;
    const std::string id = rec.id;
    MainFrame* parent = frame;
    run<Undo>(
        installTitle, tr("Undoing the installation..."),
        [dir, id] {
            Undo u;
            // Looked at right before the undo and not when the question was put, as the game may
            // have been started while the dialog was open.
            u.blocking = blockingProcessesMessage(dir);
            if (u.blocking.empty()) u.result = installer::undoInterruptedInstall(dir, id);
            return u;
        },
        [parent](Undo undo) {
            if (!undo.blocking.empty()) {
                wxMessageBox(wxString::FromUTF8(undo.blocking), tr("Close the game first"), wxOK | wxICON_WARNING,
                             parent);
                return;
            }
            showUndoResult(parent, undo.result);
        });
}

void RecoveryWalk::askUninstall(const InstallLedger::InterruptedUninstall& u) {
    const wxString uninstallTitle = tr("An uninstall did not finish");
    const wxString text =
        wxString::Format(tr("The uninstall of '%s' did not finish: the program was closed, or stopped, while it "
                            "was running. Some of its files may still be in the game folder."),
                         wxString::FromUTF8(u.name)) +
        "\n\n" +
        tr("Finish it? Only files that still have exactly the content the installation wrote are removed, and "
           "overwritten files are put back from the backup.");
    if (askYesNo(frame, text, uninstallTitle, tr("Finish"), tr("Later")) != wxID_YES) {
        step();
        return;
    }
    struct Finish {
        std::string blocking;
        InstallLedger::UninstallResult result;
        // The dlclist lines that could not be taken out, shown to the user for removal by hand;
        // linesKeptBecause holds the reason, if one was given.
        std::vector<std::string> leftLines;
        std::string linesKeptBecause;
    };
    const std::filesystem::path dir = gameDir;
    const std::string id = u.id;
    MainFrame* parent = frame;
    run<Finish>(
        uninstallTitle, tr("Finishing the uninstall..."),
        [dir, id] {
            Finish f;
            f.blocking = blockingProcessesMessage(dir);
            if (!f.blocking.empty()) return f;
            InstallLedger ledger(dir);
            if (!ledger.load()) return f;
            f.result = ledger.uninstall(id);
            // The pack lines are taken out only after the uninstall has reported success. After a
            // failed one this step leaves the list alone, and the uninstall can be tried again at
            // the next start.
            if (f.result.ok)
                f.leftLines = installer::removePacksFromDlclist(dir, f.result.dlcLinesToRemove, f.linesKeptBecause);
            return f;
        },
        [parent, uninstallTitle](Finish finish) {
            if (!finish.blocking.empty()) {
                wxMessageBox(wxString::FromUTF8(finish.blocking), tr("Close the game first"), wxOK | wxICON_WARNING,
                             parent);
                return;
            }
            const InstallLedger::UninstallResult& r = finish.result;
            if (!r.ok) {
                wxString text = tr("The uninstall could not be finished. The question comes back at the next start.");
                if (!r.refusal.empty()) text += "\n\n" + wxString::FromUTF8(r.refusal);
                wxMessageBox(text, uninstallTitle, wxOK | wxICON_WARNING, parent);
                return;
            }
            wxString result =
                wxString::Format(tr("The uninstall was finished: %zu removed, %zu restored, %zu left in place."),
                                 r.removed.size(), r.restored.size(), r.left.size());
            // The uninstall itself counts as finished even with lines left over. They only add
            // instructions to the message and turn its icon into a warning.
            if (!finish.leftLines.empty()) {
                if (!finish.linesKeptBecause.empty()) result += "\n\n" + wxString::FromUTF8(finish.linesKeptBecause);
                result += "\n\n" + tr("The following line(s) could not be removed from dlclist.xml in "
                                      "mods/update/update.rpf. Remove them with OpenIV:\n\n");
                for (const std::string& line : finish.leftLines)
                    result += "<Item>" + wxString::FromUTF8(line) + "</Item>\n";
            }
            wxMessageBox(result, uninstallTitle,
                         wxOK | (finish.leftLines.empty() ? wxICON_INFORMATION : wxICON_WARNING), parent);
        });
}

}  // namespace

// Puts the questions one after another and calls `then` at the end, or straight away when there is
// no window or nothing to ask. It returns before the walk is over if a change is running, which is
// why `found` is copied into the walk.
void askAboutUnfinishedChanges(MainFrame* frame, const std::filesystem::path& gameDir, const UnfinishedChanges& found,
                               std::function<void()> then) {
    if (!frame || found.empty()) {
        if (then) then();
        return;
    }
    // Has to be owned by a shared_ptr: run() calls shared_from_this(), which throws for an object
    // that is not.
    auto walk = std::make_shared<RecoveryWalk>();
    walk->frame = frame;
    walk->gameDir = gameDir;
    walk->found = found;
    walk->then = std::move(then);
    walk->step();
}

void MainFrame::recoverUnfinishedChanges(const std::filesystem::path& gameDir, std::function<void()> then) {
    // Shared because both callbacks below need `then` and only one of them will run; moving it
    // into the first would leave the second with an empty function.
    auto last = std::make_shared<std::function<void()>>(std::move(then));
    recoveryRead_.request([gameDir] { return findUnfinishedChanges(gameDir); },
                          [this, gameDir, last](UnfinishedChanges found) {
                              askAboutUnfinishedChanges(this, gameDir, found, *last);
                          },
                          [last](const std::string&) {
                              // Nothing could be read: nothing to ask.
                              if (*last) (*last)();
                          });
}

// Without a window nobody can be asked: what settles itself is settled on a detached worker, and
// the changes that need an answer wait for a later start. `then` is posted back to the window
// toolkit's thread in that case.
void recoverUnfinishedInstall(MainFrame* frame, const std::filesystem::path& gameDir, std::function<void()> then) {
    if (frame) {
        frame->recoverUnfinishedChanges(gameDir, std::move(then));
        return;
    }
    // The lambda is mutable so that `then` can be moved out of it; in a const one std::move would
    // only make a copy.
    ui::runDetached([gameDir, then = std::move(then)]() mutable {
        findUnfinishedChanges(gameDir);
        if (then) ui::postToGuiThread(std::move(then));
    });
}
