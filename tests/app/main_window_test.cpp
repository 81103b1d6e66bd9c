// The main window under Xvfb: its menus and shortcuts, view switching, the
// notice bar for a missing or Enhanced folder, the start-up search with
// "--test-installations", the settings it saves, and Esc.
#include <wx/choicdlg.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include "app_fixture.h"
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
        frame->Destroy();
        frame = nullptr;
        guitest::pump(50);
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
        frame->Destroy();
        frame = nullptr;
        guitest::pump(50);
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
        frame->Destroy();
        frame = nullptr;
        guitest::pump(50);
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

TEST_F(GuiMainWindow, EscapeClicksTheShownPagesCancelButtonOnly) {
    open({"--game-dir", legacyFolder().string()});
    wxWindow* page = frame->view(kLibraryView);
    auto* cancel = new wxButton(page, wxID_ANY, "Cancel");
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

}  // namespace
}  // namespace apptest
