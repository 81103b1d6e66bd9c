/*
 * Builds the main window and keeps its parts in step: the menus, the header, the side menu, the
 * status bar and a book with one page per view. Menu entries, buttons and callbacks between views
 * change page through showView or selectView; the book's page event then reads the shown view
 * again and updateHeaderState brings title, side menu and notice in line. Saved settings go
 * through onSettingsSaved into settings_ and the views, while the settings file and the API key
 * are written on workers whose failures come back as messages. A timer copies the progress of a
 * running snapshot into the status bar. Views must exist before the callbacks that use them, and
 * waiting writes are finished before the window is gone.
 */
#include "app/main_frame.h"

#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "app/headless.h"
#include "app/test_run.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/program_data.h"
#include "foundation/settings_store.h"
#include "foundation/translations.h"
#include "foundation/version.h"
#include "game/gamedir.h"
#include "game/rphstart.h"
#include "install/plugin_manager.h"
#include "snapshots/snapshot_manager.h"
#include "selftest/test_report.h"
#include "ui/control_helpers.h"
#include "ui/read_only_field.h"
#include "ui/dialog_placement.h"
#include "ui/mnemonics.h"
#include "ui/native.h"
#include "ui/side_menu.h"
#include "ui/status_bar.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/account_panel.h"
#include "views/ai_repair_panel.h"
#include "views/check_panel.h"
#include "views/clear_logs_dialog.h"
#include "views/diagnose_panel.h"
#include "views/hotkey_dialog.h"
#include "views/installs_panel.h"
#include "views/plugin_panel.h"
#include "views/schedule_dialog.h"
#include "views/settings_panel.h"
#include "views/snapshot_panel.h"
#include "views/url_install_panel.h"
#include "views/vehicle_panel.h"
#include "platform/pathtext.h"

namespace {

const char* const kVersion = VINTREL_VERSION;
// A name's position is its view's number: the side menu's row, the book's page and the offset from
// kIdFirstView all use it. The order must therefore match the AddPage calls in the constructor.
// The names are English keys; tr translates them where they are shown.
const char* const kViewNames[kViewCount] = {"Library", "Install",   "Vehicles", "Plugins", "Snapshots",
                                            "Check",   "Troubleshooting", "AI Repair", "Account", "Settings"};

using ui::tr;

// The traversal style keeps the Tab key moving through the controls inside the panel.
wxPanel* plainPanel(wxWindow* parent) {
    return new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
}

// The tests' hooks (MainFrame::settingsWriteProbeForTesting and
// apiKeyWriteProbeForTesting): they run on the writing worker first.
std::function<void()>& settingsWriteHook() {
    // Made at the first call and kept until the program ends, so it does not depend on the order
    // in which globals are set up. It starts empty, and the writer tests it before calling it.
    static std::function<void()> hook;
    return hook;
}
std::function<void()>& apiKeyWriteHook() {
    static std::function<void()> hook;
    return hook;
}
// Set by the tests through MainFrame::apiKeyFileForTesting.
std::filesystem::path& apiKeyFileOverride() {
    // Read in the constructor, and there only when the test run has not already given a key file,
    // so a test has to set it before it creates the window.
    static std::filesystem::path file;
    return file;
}

}  // namespace

// The settings are loaded before the views that take values from them, and the views are created
// before the callbacks that reach them and before setGameFolder. Questions to the user are put off
// with ui::afterFirstShow, so no dialog appears ahead of its window.
MainFrame::MainFrame(const app::CommandLine& args)
    : wxFrame(nullptr, wxID_ANY,
              wxString("Vintrel ") + kVersion + " - " + tr("Snapshot & Mod Manager"), wxDefaultPosition,
              wxDefaultSize, wxDEFAULT_FRAME_STYLE, wxASCII_STR(wxFrameNameStr)),
      args_(args),
      timer_(this) {
    // Turns sizes written for 100 percent scaling into this window's pixels: on a Windows display
    // at 150 percent, D(16) is 24.
    auto D = [this](int n) { return FromDIP(n); };
    testRun_ = app::hasTestModeSwitch(args);
    ui::keepDialogsOnTop();
    context_.gameDir = noGameFolderPlaceholder();

    // Never larger than the screen's work area (a scaled or small screen).
    ui::sizeToWorkArea(this, FromDIP(wxSize(1120, 720)), FromDIP(wxSize(940, 600)));
    setProgramIcon();
    SetFont(ui::bodyFont(this));

    settings_ = std::make_unique<settings::AppSettings>(settings::loadSettings(args));
    gameDirAtStart_ = settings_->gameDir;
    // Comes before any view or snapshot manager is made, so that they start with the test's
    // folders. The destructor takes it back with clearTestRunOverrides once the pages are deleted.
    if (testRun_) app::applyTestRunOverrides(settings_->snapshotDir);

    buildMenus();

    auto* root = plainPanel(this);
    auto* rootSizer = new wxBoxSizer(wxVERTICAL);
    buildHeader(root);
    rootSizer->Add(header_, 0, wxEXPAND);
    rootSizer->Add(new ui::Divider(root, wxSize(-1, D(1)), ui::theme::palette().headerLine), 0, wxEXPAND);

    auto* body = new wxBoxSizer(wxHORIZONTAL);
    auto* side = plainPanel(root);
    side->SetBackgroundColour(ui::theme::palette().sideMenu);
    auto* sideSizer = new wxBoxSizer(wxVERTICAL);
    wxArrayString names;
    for (const char* name : kViewNames) names.Add(tr(name));
    sideMenu_ = new ui::SideMenu(side, names);
    sideMenu_->SetName(tr("Views"));
    sideMenu_->SetToolTip(tr("Views. Arrow keys change view; Ctrl+1 to Ctrl+9 and Ctrl+0 go straight to one."));
    sideSizer->Add(sideMenu_, 1, wxEXPAND | wxALL, D(10));
    side->SetSizer(sideSizer);
    side->SetMinSize(wxSize(ui::SideMenu::labelWidth(sideMenu_) + D(76), -1));
    body->Add(side, 0, wxEXPAND);
    body->Add(new ui::Divider(root, wxSize(D(1), -1), ui::theme::palette().sideLine), 0, wxEXPAND);

    auto* column = new wxBoxSizer(wxVERTICAL);
    headerTitle_ = new wxStaticText(root, wxID_ANY, wxString());
    headerTitle_->SetFont(ui::uiFont(this, 23, true));
    column->Add(headerTitle_, 0, wxLEFT | wxTOP, D(16));
    column->AddSpacer(D(4));

    noticePanel_ = plainPanel(root);
    auto* noticeSizer = new wxBoxSizer(wxHORIZONTAL);
    noticeText_ = new wxStaticText(noticePanel_, wxID_ANY, wxString());
    noticeButton_ = new wxButton(noticePanel_, wxID_ANY, wxString());
    noticeSizer->Add(noticeText_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    noticeSizer->Add(noticeButton_, 0, wxALIGN_CENTER_VERTICAL);
    noticePanel_->SetSizer(noticeSizer);
    column->Add(noticePanel_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(16));
    noticeButton_->Bind(wxEVT_BUTTON, &MainFrame::onNoticeButton, this);
    noticePanel_->Hide();

    book_ = new wxSimplebook(root, wxID_ANY);
    book_->SetInternalBorder(0);

    // Starts on the placeholder folder because the game folder is set near the end of the
    // constructor. The snapshot view takes ownership below, so manager must not be used after the
    // std::move.
    auto manager = std::make_unique<SnapshotManager>(noGameFolderPlaceholder(), settings_->snapshotDir);
    installsPanel_ = new InstallsPanel(book_);
    urlInstallPanel_ = new UrlInstallPanel(book_);
    vehiclePanel_ = new VehiclePanel(book_);
    pluginPanel_ = new PluginPanel(book_);
    pluginPanel_->setRepairSnapshotDays(settings_->repairSnapshotDays);
    snapshotPanel_ = new SnapshotPanel(book_, std::move(manager));
    snapshotPanel_->setSaveFirstDefault(settings_->safetySnapshotBeforeRestore);
    snapshotPanel_->setRepairSnapshotDays(settings_->repairSnapshotDays);
    checkPanel_ = new CheckPanel(book_);
    diagnosePanel_ = new DiagnosePanel(book_);
    wxWindow* pages[] = {installsPanel_, urlInstallPanel_, vehiclePanel_, pluginPanel_,
                         snapshotPanel_, checkPanel_,      diagnosePanel_};
    // The bound is the length of pages, and the index also picks the name. A view put into the
    // array needs a new bound and the same place in kViewNames, or titles and pages no longer
    // match.
    for (int i = 0; i < 7; ++i) book_->AddPage(pages[i], names[static_cast<std::size_t>(i)], false);
    installationViews_ = {installsPanel_, urlInstallPanel_, vehiclePanel_, pluginPanel_,
                          snapshotPanel_, checkPanel_,      diagnosePanel_};

    aiRepairPanel_ = createAiRepairPanel(book_);
    book_->AddPage(aiRepairPanel_, names[kAiRepairView], false);

    std::filesystem::path accountFile;
    if (testRun_) {
        // The argument after the test switch names a file, and the account file is put beside it:
        // "--gui-test out.txt" gives "out.txt.account.dat". The first switch found wins. The bound
        // i + 1 keeps the read of the next argument inside the list, so a switch in last place
        // leaves accountFile empty.
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--self-test" || args[i] == "--gui-test" || args[i] == "--layout-test") {
                accountFile = args[i + 1] + ".account.dat";
                break;
            }
    }
    accountPanel_ = new AccountPanel(book_, accountFile, !testRun_);
    book_->AddPage(accountPanel_, names[kAccountView], false);
    accountPanel_->setStatusListener([this](const account::Status&) { updateGameFolderHeader(); });
    // The view is shown first: changing the page configures it with the present folders through
    // onPageChanged, and only then does the question reach it.
    diagnosePanel_->askAiRepair = [this](const wxString& question, const std::string& context) {
        showView(kAiRepairView);
        aiRepairPanel_->askAbout(question, context);
    };
    // A test run keeps the plugin service's key in a file of its own, never in the user's.
    if (!accountFile.empty()) {
        // Cuts off the suffix added above and puts the key file's ending in its place:
        // "out.txt.account.dat" has 19 characters, the suffix 12, so the first 7 remain and the
        // result is "out.txt.vintrel_config.ini". The subtraction cannot go below zero because
        // accountFile was built with this suffix.
        const std::string account = platform::utf8OfPath(accountFile), suffix = ".account.dat";
        apiKeyFile_ = platform::pathFromUtf8(account.substr(0, account.size() - suffix.size()) + ".vintrel_config.ini");
    }
    // If the path is still empty after this, the usual file is meant: setConfigFile is not called
    // for the Plugins view, and the Settings view is given PluginManager::configPath().
    if (apiKeyFile_.empty()) apiKeyFile_ = apiKeyFileOverride();

    buildUpdateOffer();
    if (!testRun_) ui::afterFirstShow(this, [this] { updateOffer_->checkForUpdates(false); });

    if (!apiKeyFile_.empty()) pluginPanel_->setConfigFile(apiKeyFile_);
    // Requests to save the settings store go through this function from here on. It captures the
    // window, so the value returned is kept for the destructor, which takes the runner away again.
    // A returned error code and a reported error text lead to the same message.
    storeRunner_ = settings::setStoreWriteRunner([this] {
        // The newest text is written: requests made meanwhile collapse into one.
        storeWrite_.request(
            [] {
                if (settingsWriteHook()) settingsWriteHook()();
                return settings::storeWriter()->writeNewest();
            },
            [this](std::error_code ec) {
                if (ec) settingsNotWritten();
            },
            [this](const std::string&) { settingsNotWritten(); });
    });
    settingsPanel_ = new SettingsPanel(book_);
    settingsPanel_->setApiKeyFile(apiKeyFile_.empty() ? PluginManager::configPath() : apiKeyFile_);
    settingsPanel_->onSaved = [this](const settings::SettingsValues& values) { return onSettingsSaved(values); };
    settingsPanel_->waitReason = [this] { return snapshotTaskGuard(); };
    // The Plugins view reads the key on a worker: the Settings view shows it once known.
    pluginPanel_->onSettingsRead = [this] { settingsPanel_->showStoredApiKey(readApiKey()); };
    book_->AddPage(settingsPanel_, names[kSettingsView], false);
    // The running program may be vintrel-gui, but the scheduled run belongs to `vintrel`. For
    // PREFIX/libexec/vintrel/vintrel-gui the task gets PREFIX/bin/vintrel when that exists.
    setScheduledTaskProgram(app::commandProgram(programPath()));

    urlInstallPanel_->snapshotBeforeInstall = settings_->snapshotBeforeInstall;
    // An installation adds to the library and may have taken a snapshot first.
    urlInstallPanel_->onInstalled = [this] {
        installsPanel_->reload();
        snapshotPanel_->refreshList();
    };

    // Installed before the status bar is created, hence the test of the pointer. The function
    // captures the window, so the destructor replaces it with an empty one.
    setStatusSink([this](const wxString& text) {
        if (statusBar_) statusBar_->SetStatusText(text, 0);
    });

    column->Add(book_, 1, wxEXPAND | wxLEFT | wxRIGHT, D(6));
    body->Add(column, 1, wxEXPAND);
    rootSizer->Add(body, 1, wxEXPAND);
    root->SetSizer(rootSizer);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(root, 1, wxEXPAND);
    SetSizer(frameSizer);

    statusBar_ = new ui::ToneStatusBar(this);
    // Field 0 shows messages and snapshot progress, field 1 the result of the check, field 2 the
    // latest snapshot.
    statusBar_->SetFieldsCount(3);
    SetStatusBar(statusBar_);
    statusBar_->Bind(wxEVT_SIZE, &MainFrame::onStatusBarSize, this);
    statusBar_->SetStatusText(snapshotPanel_->latestSnapshotText(), 2);
    snapshotPanel_->showThisView = [this] { showView(kSnapshotsView); };
    snapshotPanel_->snapshotsChanged = [this] {
        statusBar_->SetStatusText(snapshotPanel_->latestSnapshotText(), 2);
        ui::fitStatusBar(statusBar_);
    };
    checkPanel_->onStateChanged = [this](bool running, std::size_t errors, std::size_t warnings) {
        setCheckStatus(running, errors, warnings);
    };
    checkPanel_->onSnapshotTaken = [this] { snapshotPanel_->refreshList(); };
    ui::fitStatusBar(statusBar_);

    Bind(wxEVT_TIMER, &MainFrame::onTimer, this, timer_.GetId());
    timer_.Start(250);

    // Menu letters first, then the header's, then the pages'.
    for (const char* title : {"File", "View", "Help"}) menuMnemonics_ += tr(title).Left(1).Lower();
    // Leaves the letters of the menus and the header reserved, so the loop below has to find
    // others for the controls on the pages.
    updateHeaderMnemonics();
    for (std::size_t i = 0; i < book_->GetPageCount(); ++i) ui::assignMnemonics(book_->GetPage(i));

    sideMenu_->Bind(wxEVT_LISTBOX, &MainFrame::onSideMenu, this);
    // Bound after all pages were added, so filling the book does not make the views read their
    // lists or start the checks.
    book_->Bind(wxEVT_BOOKCTRL_PAGE_CHANGED, &MainFrame::onPageChanged, this);
    ui::keepFocusOnEnabledControls(this);
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::onClose, this);

    // A test run answers every question by itself: the follow-ups that change
    // a game folder or the settings run in one only on a synthetic test
    // folder, so a test started on a real installation leaves it as it is.
    const bool mayChangeAtStart = !testRun_ || selftest::isSyntheticTestFolder(settings_->gameDir);
    // An empty path counts as missing without a look at the disk. The kind found here decides
    // whether the window says it is searching and is also handed to setGameFolder.
    const int kindAtStart = settings_->gameDir.empty() ? gamedir::kMissing : gamedir::folderKind(settings_->gameDir);
    // Until the search ends the window says that it looks for the game.
    searchingAtStart_ = mayChangeAtStart && kindAtStart != gamedir::kLegacy && !settings_->gameDirFromArgs;
    setGameFolder(settings_->gameDir, false, kindAtStart);
    // Three cases: a GTA V Legacy folder is searched for changes that did not finish; without one,
    // installations are searched for; a folder named on the command line that is of another kind
    // gets neither, because the user chose it for this run.
    if (mayChangeAtStart && gameKind_ == gamedir::kLegacy) {
        // A copy, so the worker and the later question speak of the same folder even if the
        // settings name another one by then.
        const std::filesystem::path gameDir = settings_->gameDir;
        // Read on a worker; the questions come once the window shows.
        recoveryRead_.request([gameDir] { return findUnfinishedChanges(gameDir); },
                              [this, gameDir](UnfinishedChanges found) {
                                  if (found.empty()) return;
                                  // Held through a shared pointer so that the function passed to
                                  // afterFirstShow can be copied without copying the findings.
                                  auto shared = std::make_shared<UnfinishedChanges>(std::move(found));
                                  ui::afterFirstShow(this, [this, gameDir, shared] {
                                      askAboutUnfinishedChanges(this, gameDir, *shared);
                                  });
                              });
    } else if (mayChangeAtStart && !settings_->gameDirFromArgs) {
        ui::afterFirstShow(this, [this] { findInstallationsAtStart(); });
    }

    // The notice of a restore that did not finish is read on the view's
    // worker, after the side files that restore left were removed; its help
    // comes once the window shows.
    snapshotPanel_->readPendingNotice(
        [this](const PendingRestore& notice) {
            if (notice.exists) ui::afterFirstShow(this, [this] { snapshotPanel_->showPendingRestoreHelp({}); });
        },
        mayChangeAtStart);

    // Done when the controls above are in the window's tree, since a walk over the tree cannot
    // reach a control that does not exist yet.
    ui::theme::styleWindowTree(this);
    ui::theme::darkTitleBar(this);
    if (book_->GetSelection() != wxNOT_FOUND) updateHeaderState();
    sideMenu_->SetFocus();
    ui::native::prepareFirstShow(this);
}

// The order matters. The save runner goes first because its callbacks use this window, then the
// waiting texts are written, then the task is told to stop and waited for. Only after that may the
// members those callbacks and workers use be destroyed.
MainFrame::~MainFrame() {
    // A settings text or key still waiting is written now: nothing saved is lost.
    settings::clearStoreWriteRunner(storeRunner_);
    // Without the runner, whatever still waits is written here before the destructor goes on; the
    // key on the next line is written on this thread too.
    settings::finishStoreWrites();
    keyWriter_->writeNewest();
    timer_.Stop();
    // Set before join, so the task can see it and end early; the other way round, closing would
    // wait for the whole task.
    task_.cancel = true;
    // A download of the program update under way ends at its next piece.
    if (updateOffer_) updateOffer_->cancelDownload();
    task_.join();
    // Status texts sent after this must not reach the window, whose pointer the old sink held.
    setStatusSink({});
    if (testRun_) {
        // The views end their workers as they are deleted; only then do the
        // stores get their own folders back, so no late write of a view
        // reaches the user's folders.
        book_->DeleteAllPages();
        app::clearTestRunOverrides();
    }
}

// Runs before the views are created. That works because the handlers look at the views when an
// entry is chosen, not when it is bound.
void MainFrame::buildMenus() {
    auto* bar = new wxMenuBar;
    auto* file = new wxMenu;
    file->Append(kIdOpenGameFolder, tr("Open game folder"));
    file->Append(kIdSwitchInstallation, tr("Switch installation..."));
    file->Append(kIdStartCorvane, tr("Start Corvane"));
    file->Append(kIdHotkeyEditor, tr("Hotkey editor..."));
    file->Append(kIdClearLogs, tr("Clear logs..."));
    file->Append(wxID_PREFERENCES, tr("Settings") + "\tCtrl+,");
    file->AppendSeparator();
    file->Append(wxID_EXIT, tr("Exit") + "\tAlt+F4");
    auto* viewMenu = new wxMenu;
    for (int i = 0; i < kViewCount; ++i) {
        if (i == kCheckView || i == kAccountView) viewMenu->AppendSeparator();
        // The key is the view's number plus one, with the tenth on zero: Library (0) gets Ctrl+1,
        // and Settings (9) gives 10 % 10, so Ctrl+0. The tab character separates the label from
        // its shortcut.
        viewMenu->Append(kIdFirstView + i, tr(kViewNames[i]) + wxString::Format("\tCtrl+%d", (i + 1) % 10));
    }
    viewMenu->AppendSeparator();
    viewMenu->Append(kIdRefresh, tr("Refresh") + "\tF5");
    viewMenu->Append(kIdSearch, tr("Search in the list") + "\tCtrl+F");
    auto* help = new wxMenu;
    updateItem_ = help->Append(kIdCheckForUpdates, tr("Check for updates..."));
    help->Append(wxID_ABOUT, tr("About Vintrel"));
    // The ampersand makes the first letter the menu's Alt key. The constructor collects the same
    // first letters in menuMnemonics_, so a letter chosen differently here must be changed there
    // as well.
    bar->Append(file, "&" + tr("File"));
    bar->Append(viewMenu, "&" + tr("View"));
    bar->Append(help, "&" + tr("Help"));
    SetMenuBar(bar);

    Bind(wxEVT_MENU, [this](wxCommandEvent&) { showView(kSettingsView); }, wxID_PREFERENCES);
    Bind(wxEVT_MENU, &MainFrame::onOpenGameFolder, this, kIdOpenGameFolder);
    Bind(wxEVT_MENU, &MainFrame::onSwitchInstallation, this, kIdSwitchInstallation);
    Bind(wxEVT_MENU, &MainFrame::onHotkeyEditor, this, kIdHotkeyEditor);
    Bind(
        wxEVT_MENU,
        [this](wxCommandEvent&) {
            runGameAction([this] { showClearLogs(this, settings_->gameDir); });
        },
        kIdClearLogs);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { startGame(); }, kIdStartCorvane);
    Bind(wxEVT_MENU, &MainFrame::onAbout, this, wxID_ABOUT);
    Bind(wxEVT_MENU, &MainFrame::onCheckForUpdatesMenu, this, kIdCheckForUpdates);
    // False means the close is not forced, so onClose can still ask and refuse.
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { Close(false); }, wxID_EXIT);
    // One handler serves the whole run of ids, both ends included; onViewMenu subtracts
    // kIdFirstView to get the view's number, so the ids have to stay consecutive.
    Bind(wxEVT_MENU, &MainFrame::onViewMenu, this, kIdFirstView, kIdFirstView + kViewCount - 1);
    Bind(wxEVT_MENU, &MainFrame::onRefresh, this, kIdRefresh);
    Bind(wxEVT_MENU, &MainFrame::onSearch, this, kIdSearch);
}

void MainFrame::buildHeader(wxWindow* root) {
    auto D = [this](int n) { return FromDIP(n); };
    header_ = plainPanel(root);
    header_->SetBackgroundColour(ui::theme::palette().header);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new ui::WordMark(header_), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(22));
    auto* label = new wxStaticText(header_, wxID_ANY, tr("GTA V folder:"));
    label->SetForegroundColour(ui::theme::palette().text);
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    folderField_ = new ui::ReadOnlyField(header_);
    // The only item in the row with a proportion: the folder's path takes the width the others
    // leave and is the first to give way in a narrow window.
    row->Add(folderField_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
    folderState_ = new wxStaticText(header_, wxID_ANY, wxString());
    row->Add(folderState_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
    auto* change = new wxButton(header_, wxID_ANY, tr("Change..."));
    change->SetToolTip(tr("Choose another game folder in Settings."));
    change->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { showView(kSettingsView); });
    row->Add(change, 0, wxRIGHT, D(8));
    checkButton_ = new wxButton(header_, wxID_ANY, tr("Check: not run yet"));
    checkButton_->SetToolTip(
        tr("The result of the latest check of prerequisites and conflicts. Opens the Check view."));
    checkButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { showView(kCheckView); });
    row->Add(checkButton_, 0);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->AddSpacer(D(12));
    outer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, D(16));
    outer->AddSpacer(D(12));
    header_->SetSizer(outer);
    // A narrower window moves the folder's state label over where the folder
    // field was: Windows' static control does not always paint its whole new
    // place, leaving a piece of the field's white over its start. The
    // header is small: it is drawn again whole after each change of size.
    header_->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // Passes the event on so that the panel still lays out its controls for the new size.
        event.Skip();
        header_->Refresh();
    });
}

wxWindow* MainFrame::view(int index) const {
    // The negative case is refused before the conversion to an unsigned page number, which would
    // turn -1 into a huge index. With ten pages, 0 to 9 are valid and the rest give null.
    if (index < 0 || index >= static_cast<int>(book_->GetPageCount())) return nullptr;
    return book_->GetPage(static_cast<std::size_t>(index));
}

// Selecting the page already shown sends no page event, so the header is updated directly in that
// case. The view's content is then not read again; onRefresh does that.
void MainFrame::showView(int view) {
    if (book_->GetSelection() == view)
        updateHeaderState();
    else
        selectView(view);
}

// Configures the view at once with the folder kind already known, then has the folder looked at
// again in case it has changed on disk.
void MainFrame::updateAiRepairView() {
    configureAiRepairView();
    lookAtGameFolder();  // a changed kind configures the view again
}

// A folder that is not GTA V Legacy is replaced by the placeholder, so the view is not pointed at
// it; the kind is passed along as well.
void MainFrame::configureAiRepairView() {
    const bool legacy = gameKind_ == gamedir::kLegacy;
    // Empty when the account view keeps no state.
    const std::filesystem::path stateFile =
        accountPanel_->keepsState() ? accountPanel_->stateFile() : std::filesystem::path();
    aiRepairPanel_->configure(legacy ? settings_->gameDir : noGameFolderPlaceholder(),
                              snapshotPanel_->snapshotFolder(), settings_->repairSnapshotDays, stateFile,
                              gameKind_);
}

// The range check stops a list event without a selection (-1) before the cast to an unsigned
// index. After a real change the page event does the rest in onPageChanged.
void MainFrame::selectView(int view) {
    if (view < 0 || view >= kViewCount) return;
    if (book_->GetSelection() != view)
        book_->SetSelection(static_cast<std::size_t>(view));
    else
        updateHeaderState();
}

void MainFrame::onViewMenu(wxCommandEvent& event) { selectView(event.GetId() - kIdFirstView); }

// Showing another page can move the keyboard focus into it. If the side menu or a direct child had
// the focus before, it gets it back, so the arrow keys keep moving from view to view.
void MainFrame::onSideMenu(wxCommandEvent& event) {
    wxWindow* focus = wxWindow::FindFocus();
    const bool hadFocus = focus && (focus == sideMenu_ || focus->GetParent() == sideMenu_);
    selectView(event.GetInt());
    focus = wxWindow::FindFocus();
    if (hadFocus && !(focus && (focus == sideMenu_ || focus->GetParent() == sideMenu_))) sideMenu_->SetFocus();
}

// Reads again the views whose content can have changed while another was shown. The others keep
// what they have: Vehicles and Plugins, for example, are scanned again through onRefresh. The
// header is updated after the reads have been asked for.
void MainFrame::onPageChanged(wxBookCtrlEvent& event) {
    // Not while the Library changes the game folder: it reads its list when the change has ended.
    if (book_->GetSelection() == kLibraryView) installsPanel_->refresh();
    if (book_->GetSelection() == kSnapshotsView) snapshotPanel_->refreshList();
    if (book_->GetSelection() == kCheckView) checkPanel_->runChecks();
    if (book_->GetSelection() == kAiRepairView) updateAiRepairView();
    updateHeaderState();
    event.Skip();
}

void MainFrame::onRefresh(wxCommandEvent&) {
    // One case per view that has something to read again.
    switch (book_->GetSelection()) {
        case kLibraryView:
            installsPanel_->refresh();
            break;

        case kVehiclesView:
            vehiclePanel_->rescan();
            break;

        case kPluginsView:
            pluginPanel_->rescan();
            break;

        case kSnapshotsView:
            snapshotPanel_->refreshList();
            break;

        case kCheckView:
            checkPanel_->runChecks();
            break;

        case kTroubleshootingView:
            diagnosePanel_->runAnalysis();
            break;

        case kAiRepairView:
            updateAiRepairView();
            break;

        default:  // Install, Account and Settings have nothing to read again.
            break;
    }
}

void MainFrame::onSearch(wxCommandEvent&) {
    // One case per view that has a search field.
    switch (book_->GetSelection()) {
        case kLibraryView:
            installsPanel_->focusSearch();
            break;

        case kVehiclesView:
            vehiclePanel_->focusSearch();
            break;

        default:  // The other views have no search field.
            break;
    }
}

void MainFrame::onNoticeButton(wxCommandEvent&) {
    // A negative target means there is no view that would help; updateHeaderState shows no notice
    // then.
    if (noticeTarget_ >= 0) selectView(noticeTarget_);
}

// Brings title, side menu, notice and page visibility in line with the book's selection. It
// changes no page itself, so it can be called whenever the state of a view or of the notice may
// have changed.
void MainFrame::updateHeaderState() {
    const int sel = book_->GetSelection();
    if (sel == wxNOT_FOUND) return;
    if (ui::selectedRow(sideMenu_) != sel) sideMenu_->select(sel);
    headerTitle_->SetLabel(book_->GetPageText(static_cast<std::size_t>(sel)));
    // The fields are filled from the stored values only while nothing in them was edited;
    // otherwise a return to this view would wipe out what the user has typed and not saved.
    if (sel == kSettingsView && settingsPanel_ && !settingsPanel_->changed())
        settingsPanel_->loadValues(currentSettingsValues());
    // Remembered so that the larger layout below runs only when the book or the notice has
    // appeared or gone.
    const bool bookWasShown = book_->IsShown(), noticeWasShown = noticePanel_->IsShown();
    bool showNotice = false;
    // A disabled page before Account is hidden, and a notice takes its place when there is a
    // target to send the user to. Account and Settings are exempt because the notice's button
    // leads there.
    if (sel < kAccountView && !book_->GetPage(static_cast<std::size_t>(sel))->IsEnabled() && noticeTarget_ >= 0) {
        showNotice = true;
        noticeText_->SetLabel(noticeMessage_);
        ui::setToneColour(noticeText_, ui::Warning);
        noticeButton_->SetLabel(noticeTarget_ == kSettingsView ? tr("Open Settings") : tr("Open Account"));
        ui::assignMnemonics(noticePanel_);
        // The width left for the text, but at least 200: at 100 percent scaling a parent 1120 wide
        // with a button of 120 gives 1120 - 120 - 300 = 700, and one 450 wide gives 30, so 200 is
        // used. Wrap writes line breaks into the label, which is why the text is set afresh from
        // noticeMessage_ each time.
        const int width = std::max(FromDIP(200), noticePanel_->GetParent()->GetClientSize().GetWidth() -
                                                     noticeButton_->GetBestSize().GetWidth() - FromDIP(300));
        noticeText_->Wrap(width);
    }
    const bool bookHidden = sel < kAccountView && !book_->GetPage(static_cast<std::size_t>(sel))->IsEnabled();
    book_->Show(!bookHidden);
    noticePanel_->Show(showNotice);
    if (bookWasShown != book_->IsShown() || noticeWasShown != noticePanel_->IsShown())
        book_->GetParent()->Layout();
    else if (showNotice)
        noticePanel_->Layout();
    headerTitle_->GetParent()->Layout();
}

// Tells why a change must wait, as text for the user; an empty string means nothing stands in the
// way. The first match wins, so the more exact snapshot messages come before the general one. The
// pointers are tested because not every view exists during construction.
wxString MainFrame::snapshotTaskGuard() const {
    if (snapshotPanel_ && snapshotPanel_->isBusy()) return tr("Wait until the running snapshot task has finished.");
    // The progress is asked of the class and not of a view, so a snapshot started outside the
    // Snapshots view counts too.
    if (SnapshotManager::currentProgress().running)
        return tr("Wait until the snapshot that is being taken has finished.");
    if (urlInstallPanel_ && urlInstallPanel_->isBusy()) return tr("Wait until the running task in the game folder has finished.");
    if (vehiclePanel_ && vehiclePanel_->isBusy()) return tr("Wait until the running task in the game folder has finished.");
    if (pluginPanel_ && pluginPanel_->isBusy()) return tr("Wait until the running task in the game folder has finished.");
    if (checkPanel_ && checkPanel_->isBusy()) return tr("Wait until the running task in the game folder has finished.");
    if (installsPanel_ && installsPanel_->isBusy()) return tr("Wait until the running task in the game folder has finished.");
    // This view is asked whether it changes files, not whether it is busy, so other work in it
    // does not hold up the caller.
    if (aiRepairPanel_ && aiRepairPanel_->isChangingFiles())
        return tr("Wait until the running task in the game folder has finished.");
    return wxString();
}

// Asks at most one question, the one about the view's own task before the one about any snapshot.
// When the close cannot be refused, no question is asked. A refusal returns before the timer is
// stopped, so the progress display goes on.
void MainFrame::onClose(wxCloseEvent& event) {
    if (event.CanVeto() && snapshotPanel_->isBusy()) {
        wxMessageDialog ask(this, tr("A snapshot task is still running. Closing now cancels it. Close anyway?"),
                            "Vintrel", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
        if (ask.ShowModal() != wxID_YES) {
            event.Veto();
            return;
        }
    } else if (event.CanVeto() && SnapshotManager::currentProgress().running) {
        wxMessageDialog ask(this,
                            tr("A snapshot is being taken. A snapshot that is interrupted is marked incomplete and "
                               "cannot be used. Close anyway?"),
                            "Vintrel", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
        if (ask.ShowModal() != wxID_YES) {
            event.Veto();
            return;
        }
    }
    // Reached when the close goes ahead. Skip hands the event to the default handler, which
    // destroys the window, and the timer must not fire into that.
    timer_.Stop();
    event.Skip();
}

// Called every 250 ms. progressShowing_ marks the time between the first tick that sees a running
// snapshot and the first that sees none, so the old status text is saved once and restored once.
void MainFrame::onTimer(wxTimerEvent&) {
    startUpdateTask();
    const SnapshotProgress p = SnapshotManager::currentProgress();
    snapshotPanel_->showOutsideProgress(p);
    if (p.running) {
        const wxString text = snapshotProgressText(p);
        if (!progressShowing_) {
            progressShowing_ = true;
            savedStatus_ = statusBar_ ? statusBar_->GetStatusText(0) : wxString();
        }
        // The field is written only when the text differs from the last one, not four times a
        // second.
        if (text != lastProgressText_) {
            lastProgressText_ = text;
            if (statusBar_) statusBar_->SetStatusText(text, 0);
        }
        ui::native::setTaskbarProgress(this, snapshotProgressPercent(p));
    } else if (progressShowing_) {
        progressShowing_ = false;
        ui::native::setTaskbarProgress(this, -2);
        // Puts the old text back only if the field still shows the last progress text; a message
        // that arrived in the meantime stays.
        if (statusBar_ && statusBar_->GetStatusText(0) == lastProgressText_) statusBar_->SetStatusText(savedStatus_, 0);
        lastProgressText_.clear();
    }
}

void MainFrame::onStatusBarSize(wxSizeEvent& event) {
    event.Skip();
    // Put off until the status bar has handled its own size event, so the fields are fitted to the
    // new width.
    CallAfter([this] { ui::fitStatusBar(statusBar_); });
}

// The result is kept so that showCheckStatus can show it again without a new check, for instance
// when the kind of the folder changes what the line says.
void MainFrame::setCheckStatus(bool running, std::size_t errors, std::size_t warnings) {
    checkState_ = CheckState{running, errors, warnings};
    showCheckStatus();
    lookAtGameFolder();
}

// The cases are tried in order: without a GTA V Legacy folder the counts are ignored, and a
// running check hides the earlier result. With 0 errors and 3 warnings the line reads "Check: 0
// errors, 3 warnings" in the warning tone; a single error is enough for the error tone.
CheckStatusLine checkStatusLine(int folderKind, bool running, std::size_t errors, std::size_t warnings) {
    if (folderKind != gamedir::kLegacy) return {tr("Check: no game folder"), ui::Muted};
    if (running) return {tr("Check: running..."), ui::Muted};
    if (errors || warnings)
        return {wxString::Format(tr("Check: %zu errors, %zu warnings"), errors, warnings),
                errors ? ui::Error : ui::Warning};
    return {tr("Check: no errors or warnings"), ui::Ok};
}

void MainFrame::showCheckStatus() {
    const CheckStatusLine line = checkStatusLine(gameKind_, checkState_.running, checkState_.errors, checkState_.warnings);
    if (statusBar_) {
        statusBar_->SetStatusText(line.text, 1);
        statusBar_->setTone(1, line.tone);
        ui::fitStatusBar(statusBar_);
    }
    // GetLabelText leaves out the mnemonic's ampersand; with it the label would differ from the
    // plain text each time. A new label has lost its mnemonic and may need another width, hence
    // the two calls after it.
    if (checkButton_->GetLabelText() != line.text) {
        checkButton_->SetLabel(line.text);
        updateHeaderMnemonics();
        header_->Layout();
    }
}

// Reserves the menus' letters alone at first, so the header may use its own earlier letters again,
// then adds the letters the header ended up with for the pages assigned later.
void MainFrame::updateHeaderMnemonics() {
    ui::setReservedMnemonics(menuMnemonics_);
    ui::assignMnemonics(header_);
    ui::setReservedMnemonics(menuMnemonics_ + ui::usedMnemonics(header_));
}

// Gathers the values from where each is kept: most from settings_, the language and theme from
// their stored settings, the API key from the Plugins view.
settings::SettingsValues MainFrame::currentSettingsValues() const {
    settings::SettingsValues v;
    v.gameDir = settings_->gameDir;
    v.snapshotDir = settings_->snapshotDir;
    v.snapshotBeforeInstall = settings_->snapshotBeforeInstall;
    v.safetySnapshotBeforeRestore = settings_->safetySnapshotBeforeRestore;
    v.repairSnapshotDays = settings_->repairSnapshotDays;
    v.language = readLanguageSetting();
    v.apiKey = readApiKey();
    wxString theme = "dark";
    // Get(false) creates no store, so the pointer can be null and the theme stays dark. Any stored
    // word other than "light" also counts as dark.
    if (wxConfigBase* config = wxConfigBase::Get(false)) config->Read("/Theme", &theme, "dark");
    v.theme = theme == "light" ? "light" : "dark";
    return v;
}

// The result tells whether the game folder and settings could be saved by setGameFolder. Failures
// of the workers come later, through settingsNotWritten and apiKeyWritten, when this method may
// already have returned true.
bool MainFrame::onSettingsSaved(const settings::SettingsValues& values) {
    settings_->snapshotBeforeInstall = values.snapshotBeforeInstall;
    urlInstallPanel_->snapshotBeforeInstall = values.snapshotBeforeInstall;
    settings_->safetySnapshotBeforeRestore = values.safetySnapshotBeforeRestore;
    // Values from 1 to 365 are kept; anything else, such as 0 or 400, becomes 30.
    settings_->repairSnapshotDays = (values.repairSnapshotDays >= 1 && values.repairSnapshotDays <= 365)
                                        ? values.repairSnapshotDays
                                        : 30;
    // Compared before the new folders are stored further down; afterwards old and new would be
    // equal. A folder given on the command line keeps that mark until the user saves a different
    // one.
    if (values.gameDir != settings_->gameDir) settings_->gameDirFromArgs = false;
    if (values.snapshotDir != settings_->snapshotDir) settings_->snapshotDirFromArgs = false;
    if (values.language != readLanguageSetting()) writeLanguageSetting(values.language);
    if (wxConfigBase* config = wxConfigBase::Get(false)) {
        wxString theme;
        config->Read("/Theme", &theme, "dark");
        // Saves the store only for a real change. A missing entry reads as dark, so saving dark
        // for the first time writes nothing.
        if (wxString::FromUTF8(values.theme) != theme) {
            config->Write("/Theme", wxString::FromUTF8(values.theme));
            settings::saveStore();
        }
    }
    // The Plugins view already holds a key whose writing failed, so the comparison alone would see
    // no change. keyNotStored_ makes the next save try the same key again.
    if (values.apiKey != readApiKey() || keyNotStored_) {
        // Written on a worker, as the settings file is: the newest key wins
        // and closing the window writes one still waiting.
        keyWriter_->put(apiKeyFile_, values.apiKey);
        writeApiKey();
        // The Plugins view checks for updates with the key now in use.
        pluginPanel_->setApiKey(values.apiKey);
    }
    snapshotPanel_->setSaveFirstDefault(settings_->safetySnapshotBeforeRestore);
    snapshotPanel_->setRepairSnapshotDays(settings_->repairSnapshotDays);
    pluginPanel_->setRepairSnapshotDays(settings_->repairSnapshotDays);
    settings_->snapshotDir = values.snapshotDir;
    snapshotPanel_->setSnapshotFolder(values.snapshotDir);
    // The Settings view saves only a GTA V Legacy folder, which it has just looked at.
    const bool saved = setGameFolder(values.gameDir, true, gamedir::kLegacy);
    if (!saved) {
        const wxString text =
            tr("The settings could not be saved. Check that the settings folder can be written, and save again.");
        showStatus(text);
        wxMessageBox(text, tr("Settings"), wxOK | wxICON_ERROR, this);
        return false;
    }
    showStatus(tr("Settings saved."));
    return true;
}

std::function<void()>& MainFrame::settingsWriteProbeForTesting() { return settingsWriteHook(); }

std::function<void()>& MainFrame::apiKeyWriteProbeForTesting() { return apiKeyWriteHook(); }

std::filesystem::path& MainFrame::apiKeyFileForTesting() { return apiKeyFileOverride(); }

void MainFrame::writeApiKey() {
    // The worker holds its own share of the writer, so the writer stays alive until the write
    // ends, whatever happens to the window.
    const std::shared_ptr<ApiKeyWriter> writer = keyWriter_;
    keyWrite_.request(
        [writer] {
            if (apiKeyWriteHook()) apiKeyWriteHook()();
            return writer->writeNewest();
        },
        [this](bool stored) { apiKeyWritten(stored); },
        [this](const std::string&) { apiKeyWritten(false); });
}

// Success is silent. A failure is remembered in keyNotStored_, which lets the next save repeat the
// write without a new key being typed.
void MainFrame::apiKeyWritten(bool stored) {
    keyNotStored_ = !stored;
    if (stored) return;
    const wxString text =
        tr("The API key could not be saved. Check that its file can be written, and save again.");
    showStatus(text);
    // Marked before the message box opens, because ShowModal returns only once the user has closed
    // it.
    settingsPanel_->markNotStored();
    wxMessageDialog box(this, text, tr("Settings"), wxOK | wxICON_ERROR);
    box.ShowModal();
}

void MainFrame::settingsNotWritten() {
    const wxString text =
        tr("The settings could not be saved. Check that the settings folder can be written, and save again.");
    showStatus(text);
    settingsPanel_->markNotStored();
    wxMessageDialog box(this, text, tr("Settings"), wxOK | wxICON_ERROR);
    box.ShowModal();
}

// The Plugins view holds the key in use. It reads it on a worker, so the key may not be known
// right after the start; onSettingsRead reports when it is.
std::string MainFrame::readApiKey() const { return pluginPanel_->apiKey(); }

void MainFrame::setProgramIcon() {
    // The installed icon theme's pictures, or the build folder's own.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    // Collects the pictures into one bundle from which the system can take a fitting size. A file
    // that cannot be read as an image is passed over, and with none left the window keeps its
    // default icon.
    wxIconBundle icons;
    for (const std::filesystem::path& file : programIconFiles(programDataFolder())) {
        const wxImage image(wxString::FromUTF8(platform::utf8OfPath(file)), wxBITMAP_TYPE_PNG);
        if (!image.IsOk()) continue;
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(image));
        icons.AddIcon(icon);
    }
    if (!icons.IsEmpty()) SetIcons(icons);
}

void MainFrame::onAbout(wxCommandEvent&) {
    const wxString text = wxString("Vintrel ") + kVersion + "\n\n" +
                          tr("Snapshots, mod installation and vehicle management for GTA V Legacy with Corvane.") +
                          "\n\n" +
                          tr("This program is not affiliated with Rockstar Games, Take-Two Interactive, Corvane or "
                             "OpenIV.") +
                          "\n\n" + tr("Data kept by the program:") + "\n" +
                          tr("  installation history and backups: the folder .vintrel in the game folder") + "\n" +
                          tr("  snapshots: ") + displayPath(settings_->snapshotDir, {});
    wxMessageBox(text, tr("About Vintrel"), wxOK | wxICON_INFORMATION, this);
}

void MainFrame::onHotkeyEditor(wxCommandEvent&) {
    runGameAction([this] {
        showHotkeyDialog(this, settings_->gameDir, snapshotPanel_->snapshotFolder());
        // The dialog was given the snapshot folder, so the list is read again in case a snapshot
        // was added.
        snapshotPanel_->refreshList();
    });
}

void MainFrame::startGame() {
    runGameAction([this] { startGameChecked(); });
}

// Starts the game on a worker and reports the outcome in the status bar, with a message box on
// failure. A second request while one is still being watched does nothing.
void MainFrame::startGameChecked() {
    // Copied for the worker, which must not read settings_ while the window may change it.
    const std::filesystem::path gameDir = settings_->gameDir;
    auto started = [this](const rphstart::StartResult& r) {
        if (r.started) {
            showStatus(tr("RAGEPluginHook.exe was started."));
            return;
        }
        showStatus(tr("Corvane was not started."));
        wxMessageBox(wxString::FromUTF8(r.message), tr("Corvane was not started"), wxOK | wxICON_WARNING, this);
    };
    // The start watches the new process for a moment: on a worker.
    if (startGameRead_.running()) return;
    startGameRead_.request([gameDir] { return rphstart::start(gameDir); }, started,
                           [started](const std::string& error) {
                               // An error text is wrapped in a result whose started flag keeps its
                               // default, so both ways of failing end in the same message.
                               rphstart::StartResult r;
                               r.message = error;
                               started(r);
                           });
    // Stands in the status bar until the outcome replaces it.
    showStatus(tr("Starting RAGEPluginHook.exe..."));
}
