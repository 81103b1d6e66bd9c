// The main window under Xvfb: its menus and shortcuts, view switching, the
// notice bar for a missing or Enhanced folder, the start-up search with
// "--test-installations", the settings it saves, the looks at the game folder
// off the window's thread, and Esc.
#include <wx/choicdlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app_fixture.h"
#include "gui_support/user_input.h"
#include "game/gamedir.h"
#include "ui/control_helpers.h"
#include "ui/mnemonics.h"
#include "ui/native.h"
#include "ui/side_menu.h"
#include "ui/status_bar.h"
#include "views/snapshot_panel.h"

namespace apptest {
namespace {

class GuiMainWindow : public AppTest {};

TEST_F(GuiMainWindow, MenusCarryTheirShortcuts) {
    open({"--game-dir", legacyFolder().string()});
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 3u);
    EXPECT_EQ(bar->GetMenuLabel(0), "&File");
    wxMenu* viewMenu = bar->GetMenu(1);
    EXPECT_EQ(bar->FindItem(kIdFirstView + kSettingsView)->GetItemLabel(), "Settings\tCtrl+0");
    EXPECT_EQ(bar->FindItem(kIdFirstView + kLibraryView)->GetItemLabel(), "Library\tCtrl+1");
    EXPECT_EQ(bar->FindItem(wxID_PREFERENCES)->GetItemLabel(), "Settings\tCtrl+,");
    EXPECT_EQ(bar->FindItem(kIdRefresh)->GetItemLabel(), "Refresh\tF5");
    // Separators before Check and before Account, and before Refresh.
    std::vector<std::string> items;
    for (wxMenuItem* item : viewMenu->GetMenuItems())
        items.push_back(item->IsSeparator() ? "-" : item->GetItemLabelText().utf8_string());
    EXPECT_EQ(items, (std::vector<std::string>{"Library", "Install", "Vehicles", "Plugins", "Snapshots", "-", "Check",
                                               "Troubleshooting", "AI Repair", "-", "Account", "Settings", "-",
                                               "Refresh", "Search in the list"}));
    // The accelerator reaches the window through the keyboard.
    frame->Raise();
    frame->sideMenu()->SetFocus();
    guitest::pump(100);
    wxUIActionSimulator sim;
    sim.Char('4', wxMOD_CONTROL);
    EXPECT_TRUE(guitest::pumpUntil([&] { return frame->book()->GetSelection() == kPluginsView; }));
    sim.Char('0', wxMOD_CONTROL);
    EXPECT_TRUE(guitest::pumpUntil([&] { return frame->book()->GetSelection() == kSettingsView; }));
}

TEST_F(GuiMainWindow, LegacyFolderShowsLibraryAndViewsSwitch) {
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    EXPECT_EQ(frame->book()->GetSelection(), kLibraryView);
    EXPECT_EQ(frame->headerTitle()->GetLabel(), "Library");
    EXPECT_EQ(frame->folderStateLabel()->GetLabel(), "GTA V Legacy");
    EXPECT_EQ(frame->gameFolderField()->GetValue().utf8_string(), game.string());
    EXPECT_EQ(frame->installation().gameDir, game);
    EXPECT_EQ(frame->installation().gameState, 2);
    EXPECT_EQ(frame->installation().snapshotDir, dir / "snaps");
    EXPECT_EQ(frame->book()->GetPageCount(), 10u);
    EXPECT_EQ(frame->installationViews().size(), 7u);
    wxWindow* focus = wxWindow::FindFocus();
    EXPECT_TRUE(focus == frame->sideMenu() || focus == ui::native::listRowWindow(frame->sideMenu()));

    wxCommandEvent menu(wxEVT_MENU, kIdFirstView + kCheckView);
    frame->GetEventHandler()->ProcessEvent(menu);
    EXPECT_EQ(frame->book()->GetSelection(), kCheckView);
    EXPECT_EQ(ui::selectedRow(frame->sideMenu()), kCheckView);
    EXPECT_EQ(frame->headerTitle()->GetLabel(), "Check");
    // Out of range: nothing; a click on a side menu row switches.
    frame->selectView(10);
    frame->selectView(-1);
    EXPECT_EQ(frame->book()->GetSelection(), kCheckView);
    frame->sideMenu()->SetItemState(kSnapshotsView, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                    wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    EXPECT_EQ(frame->book()->GetSelection(), kSnapshotsView);
    EXPECT_EQ(frame->headerTitle()->GetLabel(), "Snapshots");
    // Exactly one side menu row stays selected.
    frame->sideMenu()->SetItemState(kSnapshotsView, 0, wxLIST_STATE_SELECTED);
    guitest::pump(50);
    EXPECT_EQ(ui::selectedRow(frame->sideMenu()), kSnapshotsView);
    EXPECT_EQ(frame->book()->GetSelection(), kSnapshotsView);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0).utf8_string(), "Game folder: " + game.string());
}

TEST_F(GuiMainWindow, MissingAndEnhancedFoldersDisableViewsBehindANotice) {
    for (const fs::path& folder : {dir / "nowhere", enhancedFolder()}) {
        open({"--game-dir", folder.string()});
        const bool enhanced = folder.filename() == "enhanced";
        EXPECT_EQ(frame->folderStateLabel()->GetLabel(),
                  enhanced ? "GTA V Enhanced - not supported" : "No game folder selected");
        EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);
        EXPECT_EQ(frame->installation().gameDir, noGameFolderPlaceholder());
        EXPECT_EQ(frame->installation().gameState, enhanced ? 3 : 0);
        for (int i = 0; i < 8; ++i) EXPECT_FALSE(frame->view(i)->IsEnabled()) << i;
        EXPECT_TRUE(frame->view(kAccountView)->IsEnabled());
        EXPECT_FALSE(frame->noticePanel()->IsShown());
        EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1), "Check: no game folder");
        EXPECT_EQ(frame->toneStatusBar()->tone(1), ui::Muted);

        frame->selectView(kVehiclesView);
        EXPECT_FALSE(frame->book()->IsShown());
        EXPECT_TRUE(frame->noticePanel()->IsShown());
        EXPECT_EQ(frame->noticeText()->GetLabelText(), "Choose your GTA V Legacy folder in Settings to get started.");
        EXPECT_EQ(frame->noticeButton()->GetLabelText(), "Open Settings");
        wxCommandEvent click(wxEVT_BUTTON, frame->noticeButton()->GetId());
        click.SetEventObject(frame->noticeButton());
        frame->noticeButton()->GetEventHandler()->ProcessEvent(click);
        EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);
        EXPECT_TRUE(frame->book()->IsShown());
        EXPECT_FALSE(frame->noticePanel()->IsShown());
        guitest::destroyFrame(frame);
    }
}

TEST_F(GuiMainWindow, StartUpSearchTakesTheOnlyInstallation) {
    const fs::path game = legacyFolder();
    guitest::DialogScript dialogs;
    open({"--test-installations", (dir / "nowhere").string() + ";" + game.string()});
    EXPECT_TRUE(guitest::pumpUntil([&] { return frame->installation().gameState == 2; }));
    EXPECT_TRUE(dialogs.seen.empty());
    EXPECT_EQ(frame->book()->GetSelection(), kLibraryView);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0).utf8_string(), "Found GTA V Legacy (Test): " + game.string());
    // Saved and remembered.
    wxString stored;
    wxConfigBase::Get()->Read("/GameDir", &stored);
    EXPECT_EQ(stored.utf8_string(), game.string());
}

// The start-up search runs on a worker; until it ends the header, the notice
// and the status line say that the game is looked for, not that none is set.
TEST_F(GuiMainWindow, StartUpSearchSaysItLooksForTheGameUntilItEnds) {
    const fs::path game = legacyFolder();
    std::atomic<bool> release{false}, searching{false};
    MainFrame::startSearchProbeForTesting() = [&] {
        searching = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!release && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    guitest::DialogScript dialogs;
    open({"--test-installations", game.string()});
    ASSERT_TRUE(guitest::pumpUntil([&] { return searching.load(); }, 10000));
    guitest::pump(50);
    EXPECT_TRUE(frame->searchingAtStart());
    EXPECT_EQ(frame->folderStateLabel()->GetLabel(), "Looking for GTA V installations...");
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Looking for GTA V installations...");
    EXPECT_NE(frame->noticeText()->GetLabel(), "Choose your GTA V Legacy folder in Settings to get started.");
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return frame->installation().gameState == gamedir::kLegacy; }, 10000));
    MainFrame::startSearchProbeForTesting() = nullptr;
    EXPECT_FALSE(frame->searchingAtStart());
    EXPECT_EQ(frame->folderStateLabel()->GetLabel(), describeGameFolder(gamedir::kLegacy));
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0).utf8_string(), "Found GTA V Legacy (Test): " + game.string());
    EXPECT_TRUE(dialogs.seen.empty());
}

TEST_F(GuiMainWindow, StartUpSearchAsksAmongSeveralAndWelcomesWithoutOne) {
    const fs::path first = legacyFolder("one"), second = legacyFolder("two");
    {
        guitest::DialogScript dialogs;
        dialogs.push([](wxDialog* d) {
            auto* choice = dynamic_cast<wxSingleChoiceDialog*>(d);
            if (!choice) return wxID_CANCEL;
            choice->SetSelection(1);
            return wxID_OK;
        });
        open({"--test-installations", first.string() + ";" + second.string()});
        ASSERT_TRUE(guitest::pumpUntil([&] { return !dialogs.seen.empty(); }));
        EXPECT_EQ(dialogs.seen[0].title, "Choose GTA V installation");
        EXPECT_EQ(dialogs.seen[0].choices,
                  (std::vector<std::string>{"[Test] " + first.string(), "[Test] " + second.string()}));
        EXPECT_TRUE(guitest::pumpUntil([&] { return frame->installation().gameDir == second; }));
        EXPECT_EQ(frame->book()->GetSelection(), kLibraryView);
        guitest::destroyFrame(frame);
    }
    {
        // A cancelled choice leads to the welcome box and the Settings view.
        delete wxConfigBase::Set(nullptr);
        settings::useSettingsFile(dir / "fresh.ini");
        guitest::DialogScript dialogs(wxID_CANCEL);
        open({"--test-installations", first.string() + ";" + second.string()});
        ASSERT_TRUE(guitest::pumpUntil([&] { return dialogs.seen.size() >= 2; }));
        EXPECT_EQ(dialogs.seen[1].title, "Welcome to Vintrel");
        EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);
        guitest::destroyFrame(frame);
    }
    {
        guitest::DialogScript dialogs(wxID_OK);
        open({"--test-installations", "none"});
        ASSERT_TRUE(guitest::pumpUntil([&] { return !dialogs.seen.empty(); }));
        EXPECT_EQ(dialogs.seen[0].title, "Welcome to Vintrel");
        EXPECT_NE(dialogs.seen[0].message.find("No GTA V Legacy installation is selected."), std::string::npos);
    }
}

TEST_F(GuiMainWindow, GameDirFromTheCommandLineIsNeverReplacedBySearch) {
    const fs::path game = legacyFolder();
    guitest::DialogScript dialogs;
    open({"--game-dir", (dir / "nowhere").string(), "--test-installations", game.string()});
    guitest::pump(300);
    EXPECT_TRUE(dialogs.seen.empty());
    EXPECT_EQ(frame->installation().gameState, 0);
}

TEST_F(GuiMainWindow, SavedSettingsApplyAndThemeIsWrittenOnlyWhenChanged) {
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string()});
    settings::SettingsValues values = frame->currentSettingsValues();
    EXPECT_EQ(values.theme, "dark");
    values.repairSnapshotDays = 12;
    values.snapshotDir = dir / "other_snaps";
    ASSERT_TRUE(frame->onSettingsSaved(values));
    EXPECT_FALSE(wxConfigBase::Get()->HasEntry("/Theme"));
    EXPECT_EQ(frame->appSettings().repairSnapshotDays, 12);
    EXPECT_EQ(frame->installation().snapshotDir, dir / "other_snaps");
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Settings saved.");
    // The game folder came from the command line and was not changed: not written.
    EXPECT_FALSE(wxConfigBase::Get()->HasEntry("/GameDir"));
    values.theme = "light";
    const fs::path other = legacyFolder("other");
    values.gameDir = other;
    ASSERT_TRUE(frame->onSettingsSaved(values));
    wxString theme, gameDir;
    wxConfigBase::Get()->Read("/Theme", &theme);
    wxConfigBase::Get()->Read("/GameDir", &gameDir);
    EXPECT_EQ(theme, "light");
    EXPECT_EQ(gameDir.utf8_string(), other.string());
}

TEST_F(GuiMainWindow, CheckStatusTextsAndTones) {
    open({"--game-dir", legacyFolder().string()});
    struct Case {
        bool running;
        std::size_t errors, warnings;
        const char* text;
        int tone;
    } cases[] = {
        {false, 0, 0, "Check: no errors or warnings", ui::Ok},
        {false, 0, 3, "Check: 0 errors, 3 warnings", ui::Warning},
        {false, 2, 1, "Check: 2 errors, 1 warnings", ui::Error},
        {true, 2, 1, "Check: running...", ui::Muted},
    };
    for (const Case& c : cases) {
        frame->setCheckStatus(c.running, c.errors, c.warnings);
        EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1), c.text);
        EXPECT_EQ(frame->toneStatusBar()->tone(1), c.tone) << c.text;
        EXPECT_EQ(frame->checkButton()->GetLabelText(), c.text);
    }
    // Header mnemonics keep clear of the menu letters f, v and h.
    const wxString used = ui::usedMnemonics(frame->headerPanel());
    EXPECT_EQ(used.find_first_of("fvh"), wxString::npos) << used;
}

// Holds every look at the game folder on its worker until `release` is set,
// or for a minute at most (a window that waited for a held look would never
// let it go: the test then fails instead of hanging), and counts the looks.
struct HeldFolderLooks {
    HeldFolderLooks() {
        const std::thread::id windowThread = std::this_thread::get_id();
        MainFrame::gameFolderLookProbeForTesting() = [this, windowThread] {
            if (std::this_thread::get_id() == windowThread) onWindowThread = true;
            ++looks;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!release && !(gaveUp = std::chrono::steady_clock::now() > until))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
    }
    ~HeldFolderLooks() {
        release = true;
        MainFrame::gameFolderLookProbeForTesting() = nullptr;
    }
    HeldFolderLooks(const HeldFolderLooks&) = delete;
    HeldFolderLooks& operator=(const HeldFolderLooks&) = delete;

    std::atomic<bool> release{false};
    std::atomic<bool> gaveUp{false};
    std::atomic<bool> onWindowThread{false};
    std::atomic<int> looks{0};
};

// A game folder on a slow or sleeping drive never holds up the window: after
// start, whatever looks at the folder again (a check's end, the header, the
// AI Repair view) looks on a worker, the window goes on meanwhile with the
// kind it last saw, and a game that went away shows once the look answers.
// Looks asked for while one runs end in one more look, not one each.
TEST_F(GuiMainWindow, TheGameFolderIsLookedAtOffTheWindowsThread) {
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string()});
    auto looked = [&] { return guitest::pumpUntil([&] { return !frame->lookingAtGameFolder(); }, 10000); };
    struct Case {
        const char* what;
        std::function<void()> ask;
    } cases[] = {
        {"a check's end", [&] { frame->setCheckStatus(false, 0, 1); }},
        {"the header", [&] { frame->updateGameFolderHeader(); }},
        {"the AI Repair view", [&] { frame->selectView(kAiRepairView); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("game/GTA5.exe", "exe");
        frame->updateGameFolderHeader();
        ASSERT_TRUE(looked());
        ASSERT_EQ(frame->folderStateLabel()->GetLabel(), describeGameFolder(gamedir::kLegacy));
        frame->selectView(kLibraryView);
        {
            HeldFolderLooks held;
            fs::remove(game / "GTA5.exe");  // the game goes while the window shows
            c.ask();
            // More asks while the look runs; a check's end shows at once.
            frame->updateGameFolderHeader();
            frame->setCheckStatus(false, 2, 1);
            bool fired = false;
            wxTimer timer;
            timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
            timer.StartOnce(30);
            EXPECT_TRUE(guitest::pumpUntil([&] { return fired; }, 10000));  // the window goes on meanwhile
            EXPECT_TRUE(frame->lookingAtGameFolder());
            EXPECT_EQ(held.looks.load(), 1);
            EXPECT_EQ(frame->folderStateLabel()->GetLabel(), describeGameFolder(gamedir::kLegacy));
            EXPECT_TRUE(frame->view(kLibraryView)->IsEnabled());
            EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1), "Check: 2 errors, 1 warnings");
            held.release = true;
            ASSERT_TRUE(looked());
            EXPECT_FALSE(held.gaveUp.load());
            EXPECT_FALSE(held.onWindowThread.load());
            EXPECT_EQ(held.looks.load(), 2);
        }
        EXPECT_EQ(frame->folderStateLabel()->GetLabel(), describeGameFolder(gamedir::folderKind(game)));
        EXPECT_NE(frame->folderStateLabel()->GetLabel(), describeGameFolder(gamedir::kLegacy));
        EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1), "Check: no game folder");
        EXPECT_EQ(frame->toneStatusBar()->tone(1), ui::Muted);
        EXPECT_FALSE(frame->view(kLibraryView)->IsEnabled());
        EXPECT_EQ(frame->noticeTarget(), kSettingsView);
        EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);
    }
}

// The answer of a look at a folder the window has since left is dropped: the
// folder chosen meanwhile keeps its state, and the window never went to the
// Settings view or said there was no game folder on the way.
TEST_F(GuiMainWindow, ALookAtAFolderTheWindowLeftIsDropped) {
    const fs::path game = legacyFolder(), other = legacyFolder("other");
    open({"--game-dir", game.string()});
    ASSERT_TRUE(guitest::pumpUntil([&] { return !frame->lookingAtGameFolder(); }, 10000));
    frame->selectView(kLibraryView);
    {
        HeldFolderLooks held;
        fs::remove(game / "GTA5.exe");
        frame->updateGameFolderHeader();
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.looks.load() == 1; }, 10000));
        frame->setGameFolder(other, false);  // the window moves on meanwhile
        held.release = true;
        ASSERT_TRUE(guitest::pumpUntil([&] { return !frame->lookingAtGameFolder(); }, 10000));
        guitest::pump(50);
        EXPECT_FALSE(held.gaveUp.load());
    }
    EXPECT_EQ(frame->installation().gameDir, other);
    EXPECT_EQ(frame->book()->GetSelection(), kLibraryView);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0).utf8_string(), "Game folder: " + other.string());
    EXPECT_EQ(frame->folderStateLabel()->GetLabel(), describeGameFolder(gamedir::kLegacy));
    EXPECT_EQ(frame->noticeTarget(), -1);
    EXPECT_TRUE(frame->view(kLibraryView)->IsEnabled());
    EXPECT_NE(frame->GetStatusBar()->GetStatusText(1), "Check: no game folder");
}

// Closing the window never waits for a read of the windows' reader: with a
// read held on its worker (from the start, or one that F5 in the Library
// began later) the window is gone within a second, and the answer that comes
// after it is dropped.
TEST_F(GuiMainWindow, ClosingWhileAReadIsHeldReturnsWithinASecond) {
    const fs::path game = legacyFolder();
    for (const bool fromTheStart : {true, false}) {
        SCOPED_TRACE(fromTheStart ? "held from the start" : "F5 in the Library");
        std::unique_ptr<guitest::HeldReads> held;
        if (fromTheStart) held = std::make_unique<guitest::HeldReads>();
        open({"--game-dir", game.string()});
        frame->selectView(kLibraryView);
        if (!fromTheStart) {
            ASSERT_TRUE(guitest::pumpUntil([&] { return frame->view(kLibraryView)->IsEnabled(); }, 10000));
            guitest::pump(200);
            held = std::make_unique<guitest::HeldReads>();
            wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
            frame->GetEventHandler()->ProcessEvent(f5);
        }
        ASSERT_TRUE(guitest::pumpUntil([&] { return held->holding(); }, 10000));
        const long long took = guitest::closeAndWait(frame, 10000);
        ASSERT_GE(took, 0) << "the window did not close";
        EXPECT_LT(took, 1000);
        EXPECT_TRUE(held->holding());  // the read outlived the window
        EXPECT_FALSE(held->onWindowThread());
        held.reset();  // lets the reads go and waits for them
        guitest::pump(100);
    }
}

TEST_F(GuiMainWindow, EscapeClicksTheShownPagesCancelButtonOnly) {
    open({"--game-dir", legacyFolder().string()});
    wxWindow* page = frame->view(kLibraryView);
    auto* cancel = new wxButton(page, wxID_ANY, "Cancel");
    ui::cancelOnEscape(page, cancel);  // as the views give theirs
    int clicks = 0;
    cancel->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    page->Layout();
    guitest::pump(50);
    auto press = [&](int modifiers) {
        wxKeyEvent key(wxEVT_CHAR_HOOK);
        key.m_keyCode = WXK_ESCAPE;
        key.SetControlDown(modifiers & wxMOD_CONTROL);
        key.SetShiftDown(modifiers & wxMOD_SHIFT);
        key.SetEventObject(frame);
        frame->GetEventHandler()->ProcessEvent(key);
    };
    press(wxMOD_NONE);
    EXPECT_EQ(clicks, 1);
    press(wxMOD_SHIFT);
    EXPECT_EQ(clicks, 1);
    cancel->Disable();
    press(wxMOD_NONE);
    EXPECT_EQ(clicks, 1);
}

// Esc presses the running task's Cancel wherever the focus is, also when the
// focused button has disabled itself as its task started: the focus then goes
// on to the next control that takes it, never nowhere, whether Start was
// pressed, clicked with the mouse or asked a question first, and also when a
// control lost the focus as it was disabled and was enabled again at once.
TEST_F(GuiMainWindow, EscapeReachesTheRunningTasksCancelFromEveryFocus) {
    open({"--game-dir", legacyFolder().string()});
    wxWindow* page = frame->view(kLibraryView);
    auto* start = new wxButton(page, wxID_ANY, "Start");
    auto* cancel = new wxButton(page, wxID_ANY, "Cancel");
    ui::cancelOnEscape(page, cancel);
    page->GetSizer()->Add(start);
    page->GetSizer()->Add(cancel);
    page->Layout();
    int cancels = 0;
    enum How { kEvent, kSpace, kMouse, kQuestionFirst, kDisabledAndEnabled };
    How how = kEvent;
    auto idle = [&] {
        start->Enable();
        cancel->Disable();
    };
    start->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
        if (how == kQuestionFirst) {
            wxMessageDialog ask(frame, "Start the task?", "Start", wxYES_NO);
            if (ask.ShowModal() != wxID_YES) return;
        }
        start->Disable();  // as the views' buttons do while their task runs
        if (how == kDisabledAndEnabled) start->Enable();
        cancel->Enable();
    });
    cancel->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) {
        ++cancels;
        idle();
    });
    idle();
    ui::native::present(frame);
    guitest::pump(150);
    wxUIActionSimulator keys;
    struct Case {
        const char* where;
        std::function<wxWindow*()> focus;
        How how;
    };
    auto startButton = [&] { return static_cast<wxWindow*>(start); };
    const Case cases[] = {
        {"the side menu", [&] { return static_cast<wxWindow*>(frame->sideMenu()); }, kEvent},
        {"the header", [&] { return static_cast<wxWindow*>(frame->checkButton()); }, kEvent},
        {"the game folder field", [&] { return static_cast<wxWindow*>(frame->gameFolderField()); }, kEvent},
        {"Start, clicked", startButton, kEvent},
        {"Start, pressed and disabled", startButton, kSpace},
        {"Start, clicked with the mouse and disabled", startButton, kMouse},
        {"Start, pressed, a question answered, disabled", startButton, kQuestionFirst},
        {"Start, pressed, disabled and enabled again", startButton, kDisabledAndEnabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const int before = cancels;
        how = c.how;
        guitest::DialogScript script(wxID_NO);
        script.push(guitest::answerOnceActive(wxID_YES));
        wxWindow* focus = c.focus();
        focus->SetFocus();
        ASSERT_TRUE(guitest::pumpUntil([&] { return wxWindow::FindFocus() == focus; }, 3000));
        if (c.how == kEvent) {
            guitest::click(start);
        } else if (c.how == kMouse) {
            ASSERT_TRUE(guitest::clickWithMouse(start));
        } else {
            keys.Char(' ');
        }
        ASSERT_TRUE(guitest::pumpUntil([&] { return cancel->IsEnabled(); }, 10000));
        EXPECT_EQ(script.seen.size(), c.how == kQuestionFirst ? 1u : 0u);
        guitest::pump(150);
        wxWindow* now = wxWindow::FindFocus();
        ASSERT_NE(now, nullptr);
        EXPECT_TRUE(now->IsEnabled());
        EXPECT_TRUE(now->IsShownOnScreen());
        EXPECT_EQ(wxGetTopLevelParent(now), frame);
        keys.Char(WXK_ESCAPE);
        EXPECT_TRUE(guitest::pumpUntil([&] { return cancels == before + 1; }, 3000));
    }
}

}  // namespace
}  // namespace apptest
