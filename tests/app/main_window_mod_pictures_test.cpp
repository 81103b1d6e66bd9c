// Pictures of the Install view (empty, a plan, an OpenIV package's plan) and
// the Library view (cards, checked files) in the main window, light and dark,
// at the default and the minimum size, each with the fit and tab-order checks
// of the layout test.
#include <wx/listctrl.h>

#include "app_fixture.h"
#include "selftest/layout_checks.h"
#include "selftest/test_report.h"
#include "support/oiv_fixture.h"
#include "support/synthetic_folders.h"
#include "ui/drawn_list.h"
#include "views/installs_panel.h"
#include "views/url_install_panel.h"

namespace apptest {
namespace {

using guitest::click;

class GuiModViewPictures : public AppTest {
protected:
    UrlInstallPanel* installView() const { return dynamic_cast<UrlInstallPanel*>(frame->view(kInstallView)); }
    InstallsPanel* library() const { return dynamic_cast<InstallsPanel*>(frame->view(kLibraryView)); }

    // Pictures at the default and the minimum size, each after the fit and
    // tab-order checks, whose failures are collected in `problems`.
    void shoot(const std::string& theme, const std::string& what) {
        const wxSize normal = frame->FromDIP(wxSize(1120, 720));
        for (const char* size : {"default", "minimum"}) {
            frame->SetSize(std::string(size) == "minimum" ? frame->GetMinSize() : normal);
            guitest::pump(300);
            const std::int32_t before = selftest::report().failed;
            const std::size_t lines = selftest::report().pending.size();
            selftest::checkTextFit(frame, wxString::FromUTF8(what + " " + theme + " " + size));
            if (selftest::report().failed != before)
                for (std::size_t i = lines; i < selftest::report().pending.size(); ++i)
                    if (selftest::report().pending[i].StartsWith("  FAIL"))
                        problems.push_back(selftest::report().pending[i].ToStdString(wxConvUTF8));
            const fs::path file = guitest::shotsFolder() / ("mods_" + what + "_" + theme + "_" + size + ".png");
            EXPECT_TRUE(guitest::savePicture(frame, file)) << file;
        }
        frame->SetSize(normal);
        guitest::pump(200);
    }

    bool fetch(const fs::path& source) {
        installView()->linkField()->ChangeValue(wxString::FromUTF8(source.string()));
        click(installView()->fetchButton());
        guitest::pump(50);
        return guitest::pumpUntil([&] { return !installView()->isBusy(); }, 60000);
    }

    std::vector<std::string> problems;
};

TEST_F(GuiModViewPictures, InstallAndLibraryLightAndDark) {
    const testsupport::SyntheticFolders folders = testsupport::writeSyntheticFolders(dir / "synthetic");
    fs::create_directories(folders.game / "mods");
    // An OpenIV package the program carries out: a file added inside a copy of update.rpf.
    const fs::path oiv = folders.archives / "Readme Package.oiv";
    ASSERT_TRUE(testsupport::writeOiv(oiv,
                                      testsupport::AssemblyBuilder()
                                          .name("Readme Package")
                                          .version("<major>1</major><minor>2</minor>")
                                          .author("<displayName>Vintrel tests</displayName>")
                                          .beginArchive("update/update.rpf")
                                          .add("readme.txt", "common/data/oiv_readme.txt")
                                          .endArchive()
                                          .build(),
                                      {{"readme.txt", "added by the package"}}));
    guitest::DialogScript answers(wxID_OK);

    for (const std::string theme : {"light", "dark"}) {
        open({"--game-dir", folders.game.string(), "--snapshot-dir", folders.snapshots.string()}, theme);
        frame->selectView(kInstallView);
        guitest::pump(200);
        shoot(theme, "install_empty");

        ASSERT_TRUE(fetch(folders.archives / "Better Callouts.zip"));
        ASSERT_TRUE(installView()->installButton()->IsEnabled());
        wxListCtrl* checks = installView()->checksList();
        if (checks->GetItemCount() > 0) {
            installView()->pages()->SetSelection(1);
            checks->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                 wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        }
        shoot(theme, "install_plan");

        ASSERT_TRUE(fetch(oiv));
        shoot(theme, "install_oiv");

        // Install the plugin mod for the Library (first pass only; the second finds it recorded).
        if (theme == "light") {
            ASSERT_TRUE(fetch(folders.archives / "Better Callouts.zip"));
            click(installView()->installButton());
            // Install first looks for a running game on a worker, then installs on another.
            ASSERT_TRUE(guitest::pumpUntil(
                [&] { return !installView()->isLookingForGame() && !installView()->isBusy(); }, 60000));
        }
        frame->selectView(kLibraryView);
        guitest::pumpUntil([&] { return library()->installList()->GetItemCount() == 1; }, 10000);
        ASSERT_EQ(library()->installList()->GetItemCount(), 1);
        shoot(theme, "library_cards");

        library()->installList()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                               wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        guitest::pump(100);
        click(library()->verifyButton());
        // The check reads the files on a worker: its answer comes when it ends.
        ASSERT_TRUE(guitest::pumpUntil(
            [&] { return library()->isSettled() && !library()->fileList()->GetItemText(0, 3).empty(); }, 30000));
        EXPECT_EQ(library()->fileList()->GetItemCount(), 3);
        EXPECT_EQ(library()->fileList()->GetItemText(0, 3), "OK");
        shoot(theme, "library_checked");

        guitest::destroyFrame(frame, 100);
    }
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

}  // namespace
}  // namespace apptest
