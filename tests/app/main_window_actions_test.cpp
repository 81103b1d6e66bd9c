// The main window's File and Help actions under Xvfb: switching between
// installations, the box that game actions show without a game folder, and
// the About box.
#include <wx/choicdlg.h>

#include "app_fixture.h"

namespace apptest {
namespace {

class GuiMainWindowActions : public AppTest {
protected:
    void menu(int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(event);
    }
};

TEST_F(GuiMainWindowActions, SwitchInstallationOffersKnownAndFoundFolders) {
    const fs::path first = legacyFolder("first"), second = legacyFolder("second"), found = legacyFolder("found");
    wxConfigBase::Get()->Write("/GameDir", wxString::FromUTF8(first.string()));
    wxConfigBase::Get()->Write("/GameDirs", wxString::FromUTF8(first.string() + "|" + second.string()));
    guitest::DialogScript dialogs(wxID_NO);
    open({"--test-installations", found.string()});
    ASSERT_EQ(frame->installation().gameDir, first);

    // The current folder chosen again: nothing changes.
    dialogs.push(wxID_OK);
    menu(kIdSwitchInstallation);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].title, "Switch installation");
    EXPECT_EQ(dialogs.seen[0].choices,
              (std::vector<std::string>{first.string(), second.string(), found.string()}));
    EXPECT_EQ(frame->installation().gameDir, first);

    dialogs.push([](wxDialog* d) {
        auto* choice = dynamic_cast<wxSingleChoiceDialog*>(d);
        if (!choice) return wxID_CANCEL;
        choice->SetSelection(2);
        return wxID_OK;
    });
    menu(kIdSwitchInstallation);
    EXPECT_EQ(frame->installation().gameDir, found);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0).utf8_string(),
              "Switched to the installation in " + found.string() + ".");
    wxString stored;
    wxConfigBase::Get()->Read("/GameDirs", &stored);
    EXPECT_EQ(stored.utf8_string(), found.string() + "|" + first.string() + "|" + second.string());
}

TEST_F(GuiMainWindowActions, SwitchWithoutAnyInstallationSaysSo) {
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", (dir / "nowhere").string(), "--test-installations", "none"});
    menu(kIdSwitchInstallation);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].message, "No GTA V Legacy installation was found. Choose the game folder in Settings.");
}

TEST_F(GuiMainWindowActions, GameActionsWithoutAGameFolderShowTheBox) {
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", (dir / "nowhere").string()});
    for (int id : {kIdStartCorvane, kIdOpenGameFolder, kIdHotkeyEditor, kIdClearLogs}) menu(id);
    ASSERT_EQ(dialogs.seen.size(), 4u);
    for (const guitest::SeenDialog& d : dialogs.seen) {
        EXPECT_EQ(d.title, "No game folder");
        EXPECT_EQ(d.message, "Choose your GTA V Legacy folder in Settings to get started.");
    }
}

TEST_F(GuiMainWindowActions, StartCorvaneWithoutItsLoaderSaysWhy) {
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", legacyFolder().string()});
    menu(kIdStartCorvane);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].title, "Corvane was not started");
    EXPECT_NE(dialogs.seen[0].message.find("RAGEPluginHook.exe"), std::string::npos);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Corvane was not started.");
}

TEST_F(GuiMainWindowActions, AboutNamesTheDataFolders) {
    guitest::DialogScript dialogs(wxID_OK);
    open({"--game-dir", legacyFolder().string(), "--snapshot-dir", (dir / "snaps").string()});
    menu(wxID_ABOUT);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].title, "About Vintrel");
    EXPECT_EQ(dialogs.seen[0].message.rfind("Vintrel 1.4.1\n\n", 0), 0u);
    EXPECT_NE(dialogs.seen[0].message.find("  snapshots: " + (dir / "snaps").string()), std::string::npos);
}

}  // namespace
}  // namespace apptest
