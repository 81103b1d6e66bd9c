#pragma once
// The program's only top-level window: header, side menu, the ten views in a
// page book, the notice bar that replaces a disabled view, and the status bar.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "app/command_line.h"
#include "views/installation_context.h"
#include "views/settings_texts.h"  // describeGameFolder, the state words of the header
#include "game/app_settings.h"
#include "game/game_search.h"
#include "game/install_ledger.h"
#include "game/rphstart.h"
#include "install/api_key_writer.h"
#include "online/update_offer.h"
#include "ui/background_task.h"
#include "ui/reader.h"

namespace ui {
class SideMenu;
class ToneStatusBar;
}  // namespace ui
class InstallsPanel;
class UrlInstallPanel;
class VehiclePanel;
class PluginPanel;
class SnapshotPanel;
class CheckPanel;
class DiagnosePanel;
class AiRepairPanel;
class AccountPanel;
class SettingsPanel;

// View indices: pages of the book, rows of the side menu, View menu order.
enum ViewIndex : int {
    kLibraryView = 0,
    kInstallView = 1,
    kVehiclesView = 2,
    kPluginsView = 3,
    kSnapshotsView = 4,
    kCheckView = 5,
    kTroubleshootingView = 6,
    kAiRepairView = 7,
    kAccountView = 8,
    kSettingsView = 9,
    kViewCount = 10
};

// Menu command ids.
enum MenuId : int {
    kIdOpenGameFolder = 6050,
    kIdStartCorvane = 6051,
    kIdHotkeyEditor = 6052,
    kIdClearLogs = 6053,
    kIdSwitchInstallation = 6054,
    kIdCheckForUpdates = 6055,
    kIdRefresh = 6060,
    kIdSearch = 6061,
    kIdFirstView = 6200
};

// What a run that was killed left unfinished in a game folder: the
// installations and uninstalls to ask the user about. Reading it settles
// what needs no question (notes of guarded changes, side files of cut
// writes, installations recorded as finished, uninstall notes of unknown
// installations); it reads and writes the disk, so it runs on a worker.
struct UnfinishedChanges {
    std::vector<InstallLedger::PendingRecord> installs;
    std::vector<InstallLedger::InterruptedUninstall> uninstalls;
    bool empty() const { return installs.empty() && uninstalls.empty(); }
};

class MainFrame : public wxFrame {
public:
    explicit MainFrame(const app::CommandLine& args);
    ~MainFrame() override;

    // The game folder (part of the window's state; saved when `save`).
    // False when `save` and the settings could not be written. `knownKind`
    // is the folder's kind when the caller has just looked (a gamedir kind);
    // otherwise it is looked at here.
    bool setGameFolder(const std::filesystem::path& folder, bool save, int knownKind = -1);
    // The header with the game folder's kind as last seen, then a look at the
    // folder on a worker that updates the header when its kind changed.
    void updateGameFolderHeader();
    // Looks at the kind of the game folder on a worker, so that a folder on a
    // slow, sleeping or network drive does not freeze the window. The header,
    // the notice, the status line and the AI Repair view follow a kind that
    // changed since the last look; an answer about a folder that is no longer
    // the game folder is dropped.
    void lookAtGameFolder();
    bool lookingAtGameFolder() const { return folderLook_.running(); }
    // Runs on the worker before each look at the game folder (tests hold
    // the looks with it).
    static std::function<void()>& gameFolderLookProbeForTesting();
    // Reads the game folder's kind on a worker, then runs `then` when it is
    // GTA V Legacy, or says to choose one; a later action replaces one asked
    // for while the folder is read.
    void runGameAction(std::function<void()> then);
    // For the tests: a game action waits for the game folder's kind.
    bool isCheckingGameFolder() const { return gameActionKind_.running() || switchSearch_.running(); }
    void selectView(int view);
    void updateHeaderState();
    wxString snapshotTaskGuard() const;
    settings::SettingsValues currentSettingsValues() const;
    bool onSettingsSaved(const settings::SettingsValues& values);
    // The check's state in the status line and the header; whether there is
    // a game folder is looked at again on a worker.
    void setCheckStatus(bool running, std::size_t errors, std::size_t warnings);
    void updateHeaderMnemonics();
    void showView(int view);  // select it, or refresh the header when it is shown
    // Hands the AI Repair view the game folder (as last looked at), the
    // snapshot folder, the days to keep safety snapshots and the Account
    // view's sign-in state file, then looks at the game folder again.
    void updateAiRepairView();

    // Read by the tests and the self-test.
    const settings::AppSettings& appSettings() const { return *settings_; }
    const InstallationContext& installation() const { return context_; }
    const std::vector<InstallationView*>& installationViews() const { return installationViews_; }
    wxSimplebook* book() const { return book_; }
    ui::SideMenu* sideMenu() const { return sideMenu_; }
    ui::ToneStatusBar* toneStatusBar() const { return statusBar_; }
    wxWindow* headerPanel() const { return header_; }
    wxWindow* noticePanel() const { return noticePanel_; }
    wxStaticText* noticeText() const { return noticeText_; }
    wxButton* noticeButton() const { return noticeButton_; }
    wxStaticText* headerTitle() const { return headerTitle_; }
    wxTextCtrl* gameFolderField() const { return folderField_; }
    wxStaticText* folderStateLabel() const { return folderState_; }
    wxButton* checkButton() const { return checkButton_; }
    int noticeTarget() const { return noticeTarget_; }
    wxWindow* view(int index) const;

    // The start-up search for installations (posted when no usable folder is
    // set): it runs on a worker, and until it ends the header and the status
    // line say that the game is being looked for.
    void findInstallationsAtStart();
    bool searchingAtStart() const { return searchingAtStart_; }
    // Runs on the worker before the start-up search (tests hold it with it).
    static std::function<void()>& startSearchProbeForTesting();
    // What a killed run left unfinished in `gameDir`, read on a worker (the
    // window answers meanwhile, and closing it never waits for the read);
    // the questions about it follow on the GUI thread as
    // askAboutUnfinishedChanges asks them, and `then` after the last. The
    // newest request wins: an earlier one still reading is dropped with its
    // `then`, and so is the read when the window closes first.
    void recoverUnfinishedChanges(const std::filesystem::path& gameDir, std::function<void()> then = {});

    // The program update: Help > "Check for updates..." and the check after start-up.
    update::UpdateOffer& updateOffer() const { return *updateOffer_; }
    // The update setup of windows made from now on (tests: a loopback feed, or
    // updates off); without one, the program's own. The test modes never check.
    static void setUpdateSetupOverride(std::function<update::OfferSetup()> make);

    // The settings file is written on a worker (settings::saveStore hands
    // the store's text over); closing the window writes a text still waiting.
    bool writingSettings() const { return storeWrite_.running(); }
    // Runs on the worker before each write of the settings file (tests hold
    // the disk with it).
    static std::function<void()>& settingsWriteProbeForTesting();
    // The plugin service's key is written the same way, by its own writer.
    bool writingApiKey() const { return keyWrite_.running(); }
    static std::function<void()>& apiKeyWriteProbeForTesting();
    // The key's ini file of windows made from now on (tests); empty: as the
    // run chooses it.
    static std::filesystem::path& apiKeyFileForTesting();

private:
    void buildMenus();
    // The window's icon from the program's icon files (programIconFiles).
    void setProgramIcon();
    void buildHeader(wxWindow* root);
    void onViewMenu(wxCommandEvent& event);
    void onSideMenu(wxCommandEvent& event);
    void onPageChanged(wxBookCtrlEvent& event);
    void onNoticeButton(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void onTimer(wxTimerEvent& event);
    void onStatusBarSize(wxSizeEvent& event);
    void onOpenGameFolder(wxCommandEvent& event);
    void onSwitchInstallation(wxCommandEvent& event);
    void onAbout(wxCommandEvent& event);
    void onHotkeyEditor(wxCommandEvent& event);
    void onCheckForUpdatesMenu(wxCommandEvent& event);
    void buildUpdateOffer();
    // Starts the next queued update task when the worker is free.
    void startUpdateTask();
    // F5 and Ctrl+F: what they do depends on the shown view.
    void onRefresh(wxCommandEvent& event);
    void onSearch(wxCommandEvent& event);
    void startGame();
    void startGameChecked();
    void openGameFolder();
    // The plugin service's key that the Plugins view holds.
    std::string readApiKey() const;
    // `choice` is the folderChoice_ the look started with.
    void gameFolderLooked(std::int32_t choice, int kind);
    // The header, the views' state and the notice from gameKind_.
    void showGameFolderHeader();
    // What the start-up search found (`choice` is folderChoice_ when it started).
    void installationsFoundAtStart(std::int32_t choice, const std::vector<GameCandidate>& found);
    // The status line and the header's button from gameKind_ and the check's
    // last state.
    void showCheckStatus();
    void configureAiRepairView();
    // The settings file could not be written: said, and Save is offered again.
    void settingsNotWritten();
    // Writes the newest key put into keyWriter_ on a worker.
    void writeApiKey();
    // The answer of a key write: a failure is said, and Save is offered again.
    void apiKeyWritten(bool stored);

    std::unique_ptr<settings::AppSettings> settings_;
    // Writes the settings file off the window's thread; the newest text wins.
    ui::Reader<std::error_code> storeWrite_{this};
    int storeRunner_ = 0;
    // The key's writer (shared with a worker still writing) and its runner.
    std::shared_ptr<ApiKeyWriter> keyWriter_ = std::make_shared<ApiKeyWriter>();
    ui::Reader<bool> keyWrite_{this};
    // The last key write failed: the next Save writes the key again, changed or not.
    bool keyNotStored_ = false;
    app::CommandLine args_;
    bool testRun_ = false;
    std::filesystem::path gameDirAtStart_;
    // The kind of the game folder as last looked at (a gamedir kind).
    int gameKind_ = 0;
    std::int32_t folderChoice_ = 0;  // counts the folders set
    // The newest look wins; neither read is waited for on close.
    ui::Reader<int> folderLook_{this};
    ui::Reader<std::vector<GameCandidate>> startSearch_{this};
    bool searchingAtStart_ = false;
    struct CheckState {
        bool running = false;
        std::size_t errors = 0, warnings = 0;
    } checkState_;
    std::filesystem::path apiKeyFile_;  // empty: the plugin manager's own ini file
    InstallationContext context_;
    std::vector<InstallationView*> installationViews_;

    wxPanel* header_ = nullptr;
    ui::SideMenu* sideMenu_ = nullptr;
    wxSimplebook* book_ = nullptr;
    wxStaticText* headerTitle_ = nullptr;
    wxPanel* noticePanel_ = nullptr;
    wxStaticText* noticeText_ = nullptr;
    wxButton* noticeButton_ = nullptr;
    wxTextCtrl* folderField_ = nullptr;
    wxStaticText* folderState_ = nullptr;
    wxButton* checkButton_ = nullptr;
    ui::ToneStatusBar* statusBar_ = nullptr;

    InstallsPanel* installsPanel_ = nullptr;
    UrlInstallPanel* urlInstallPanel_ = nullptr;
    VehiclePanel* vehiclePanel_ = nullptr;
    PluginPanel* pluginPanel_ = nullptr;
    SnapshotPanel* snapshotPanel_ = nullptr;
    CheckPanel* checkPanel_ = nullptr;
    DiagnosePanel* diagnosePanel_ = nullptr;
    AiRepairPanel* aiRepairPanel_ = nullptr;
    AccountPanel* accountPanel_ = nullptr;
    SettingsPanel* settingsPanel_ = nullptr;

    wxString noticeMessage_;
    int noticeTarget_ = -1;
    wxString menuMnemonics_;
    wxString savedStatus_;
    wxString lastProgressText_;
    bool progressShowing_ = false;
    BackgroundTask task_;
    // Opening the game folder and starting Corvane wait for the child's first
    // answer: read on workers of their own, so that the window never waits,
    // not even when it closes meanwhile. A click while one is waited for does
    // nothing more.
    ui::Reader<bool> openFolderRead_{this};
    ui::Reader<rphstart::StartResult> startGameRead_{this};
    ui::Reader<int> gameActionKind_{this};
    // What Switch installation offers: the Legacy folders found, and whether
    // the folder at start and the current one are GTA V Legacy.
    struct SwitchRead {
        std::vector<std::filesystem::path> found;
        bool startIsLegacy = false;
        bool currentIsLegacy = false;
    };
    ui::Reader<SwitchRead> switchSearch_{this};
    // What a killed run left unfinished in the game folder, read at start.
    ui::Reader<UnfinishedChanges> recoveryRead_{this};
    void switchInstallation(const SwitchRead& read);
    wxTimer timer_;

    class UpdateWindow;
    std::unique_ptr<update::OfferWindow> updateWindow_;
    std::unique_ptr<update::UpdateSettings> updateSettings_;
    std::unique_ptr<update::UpdateOffer> updateOffer_;
    std::vector<std::function<void()>> updateTasks_;
    wxMenuItem* updateItem_ = nullptr;
};

UnfinishedChanges findUnfinishedChanges(const std::filesystem::path& gameDir);
// The user's questions about `found`, one at a time; what is answered with
// Undo or Finish is carried out as the Library view's task, shown there with
// its progress, and the next question follows its result. `then` runs after
// the last (at once with nothing to ask or no window: nothing is asked).
void askAboutUnfinishedChanges(MainFrame* frame, const std::filesystem::path& gameDir,
                               const UnfinishedChanges& found, std::function<void()> then = {});
// MainFrame::recoverUnfinishedChanges of `frame` (the GUI self-test and the
// tests). Without a window nothing is asked: what the read settles by itself
// is settled on a worker, and `then` follows on the GUI thread.
void recoverUnfinishedInstall(MainFrame* frame, const std::filesystem::path& gameDir,
                              std::function<void()> then = {});

// The check's field of the status line (also the header's button) and its
// tone (a ui::Tone): the last check's state, or no game folder when the
// folder's kind (a gamedir kind) is not GTA V Legacy.
struct CheckStatusLine {
    wxString text;
    int tone = 0;
};
CheckStatusLine checkStatusLine(int folderKind, bool running, std::size_t errors, std::size_t warnings);

// The text of a partial undo's result (at most 20 files listed).
wxString partialUndoText(std::size_t handled, const std::vector<std::string>& left);

