// The main window's side of the Install and Library views: a finished
// installation and showing the Library read the ledger again; the Install
// view learns the snapshot setting at start and after every save; F5 and
// Ctrl+F reach the Library when it is shown.
#include "app_fixture.h"
#include "game/install_ledger.h"
#include "ui/drawn_list.h"
#include "views/installs_panel.h"
#include "views/url_install_panel.h"

namespace apptest {
namespace {

class GuiMainWindowMods : public AppTest {
protected:
    InstallsPanel* library() const { return dynamic_cast<InstallsPanel*>(frame->view(kLibraryView)); }
    UrlInstallPanel* installView() const { return dynamic_cast<UrlInstallPanel*>(frame->view(kInstallView)); }
    // The Library's cards once its read of the ledger has answered.
    int cards() const {
        EXPECT_TRUE(guitest::pumpUntil([this] { return library()->isSettled(); }, 60000));
        return library()->installList()->GetItemCount();
    }

    // Records an installation of one file behind the views' back.
    void record(const fs::path& game, const std::string& name) {
        InstallLedger ledger(game);
        ASSERT_TRUE(ledger.load());
        auto pending = ledger.beginInstall(name, InstallType::script, "", "");
        const fs::path src = dir.write("src/" + name + ".dll", name);
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(src, "scripts/" + name + ".dll", ec));
        ASSERT_FALSE(pending->commit().empty());
    }
};

TEST_F(GuiMainWindowMods, FinishedInstallationAndShowingTheLibraryReload) {
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string()});
    ASSERT_TRUE(library() && installView());
    EXPECT_EQ(cards(), 0);

    record(game, "First");
    ASSERT_TRUE(installView()->onInstalled);
    installView()->onInstalled();
    EXPECT_EQ(cards(), 1);

    record(game, "Second");
    frame->selectView(kSettingsView);
    frame->selectView(kLibraryView);
    guitest::pump(50);
    EXPECT_EQ(cards(), 2);
}

TEST_F(GuiMainWindowMods, F5AndCtrlFReachTheLibrary) {
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string()});
    ASSERT_TRUE(library());
    const auto menu = [this](int id) {
        wxCommandEvent event(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(event);
        guitest::pump(50);
    };
    frame->selectView(kLibraryView);
    EXPECT_EQ(cards(), 0);
    record(game, "First");
    EXPECT_EQ(cards(), 0);
    menu(kIdRefresh);
    EXPECT_EQ(cards(), 1);

    menu(kIdSearch);
    // The window's own focus widget: the test does not rely on the window being the active one.
    EXPECT_TRUE(guitest::pumpUntil([this] { return guitest::focusInside(frame, library()->searchBox()); }));

    // F5 on the Install view reads nothing again.
    record(game, "Second");
    frame->selectView(kInstallView);
    menu(kIdRefresh);
    EXPECT_EQ(cards(), 1);
}

TEST_F(GuiMainWindowMods, SnapshotSettingReachesTheInstallView) {
    wxConfigBase::Get()->Write("/SnapshotBeforeInstall", false);
    open({"--game-dir", legacyFolder().string()});
    ASSERT_TRUE(installView());
    EXPECT_EQ(installView()->snapshotBeforeInstall, frame->appSettings().snapshotBeforeInstall);
    settings::SettingsValues values = frame->currentSettingsValues();
    values.snapshotBeforeInstall = !values.snapshotBeforeInstall;
    ASSERT_TRUE(frame->onSettingsSaved(values));
    EXPECT_EQ(installView()->snapshotBeforeInstall, values.snapshotBeforeInstall);
}

TEST_F(GuiMainWindowMods, LibraryReadsNoLedgerWithoutALegacyFolder) {
    const fs::path game = enhancedFolder();
    record(game, "Elsewhere");
    open({"--game-dir", game.string()});
    ASSERT_TRUE(library());
    EXPECT_EQ(cards(), 0);
}

}  // namespace
}  // namespace apptest
