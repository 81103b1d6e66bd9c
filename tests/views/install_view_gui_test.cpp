// The Install view in a window: preparing, planning and installing a mod on
// the view's worker, the refusals, Cancel, a failing installation, the
// clipboard line and the links it opens.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <wx/clipbrd.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include "game/install_ledger.h"
#include "gui_support/gui_test.h"
#include "install/prepare.h"
#include "platform/openurl.h"
#include "snapshots/snapshot_manager.h"
#include "support/archives.h"
#include "support/game_fixture.h"
#include "support/tempdir.h"
#include "ui/game_check.h"
#include "views/url_install_panel.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

using guitest::click;

std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }


class GuiInstallView : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::haveDisplay()) GTEST_SKIP() << "no display";
        // Install looks for a running game before it goes on: made at once
        // here, so that a click is followed by its dialogs.
        ui::GameRunCheck::lookAtOnceForTesting() = true;
        game = dir / "game";
        testsupport::makeGameFolder(game, {});
        snaps = dir / "snaps";
        fs::create_directories(snaps);
        frame = new wxFrame(nullptr, wxID_ANY, "Install view");
        panel = new UrlInstallPanel(frame);
        panel->onInstalled = [this] { ++installedCalls; };
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->SetClientSize(frame->FromDIP(wxSize(940, 560)));
        frame->Show();
        panel->setInstallation({game, snaps, 2});
        guitest::pump(50);
    }
    void TearDown() override {
        ui::GameRunCheck::lookAtOnceForTesting() = false;
        installer::setLinkRoad({});
        if (frame) {
            frame->Destroy();
            guitest::pump(30);
        }
    }

    // A plugin mod of four files in a ZIP in the archives folder.
    fs::path pluginZip(const std::string& name = "Four Plugins.zip") {
        const fs::path zip = dir / "archives" / name;
        fs::create_directories(zip.parent_path());
        EXPECT_TRUE(testsupport::writeZip(zip, {{"plugins/Alpha.dll", "alpha"},
                                                 {"plugins/Beta.dll", "beta"},
                                                 {"plugins/Gamma.dll", "gamma"},
                                                 {"plugins/Delta.dll", "delta"}}));
        return zip;
    }

    // Gives the source as a user types it and presses Fetch; waits for the plan.
    bool prepare(const std::string& source) {
        panel->linkField()->ChangeValue(wxString::FromUTF8(source));
        click(panel->fetchButton());
        return guitest::pumpUntil([&] { return !panel->isBusy(); }, 60000);
    }

    TempDir dir;
    fs::path game, snaps;
    wxFrame* frame = nullptr;
    UrlInstallPanel* panel = nullptr;
    int installedCalls = 0;
    guitest::OpenedPages opened;
};

TEST_F(GuiInstallView, EmptyViewAndPlanOfAZip) {
    EXPECT_EQ(s(panel->titleLabel()->GetLabel()), "No mod selected");
    EXPECT_FALSE(panel->installButton()->IsEnabled());
    EXPECT_FALSE(panel->cancelButton()->IsEnabled());
    EXPECT_FALSE(panel->openInBrowserButton()->IsShown());
    EXPECT_FALSE(panel->gauge()->IsShown());

    dir.write("game/plugins/Beta.dll", "old beta");
    ASSERT_TRUE(prepare("  " + pluginZip().string() + "\n"));
    EXPECT_EQ(s(panel->linkField()->GetValue()).substr(0, 2), "  ");  // the field keeps what was typed
    EXPECT_TRUE(panel->installButton()->IsEnabled());
    EXPECT_FALSE(panel->gauge()->IsShown());
    EXPECT_EQ(s(panel->titleLabel()->GetLabel()), "Four Plugins");
    EXPECT_EQ(s(panel->infoLabel()->GetLabel()), "Local file");
    ASSERT_EQ(panel->filesList()->GetItemCount(), 4);
    EXPECT_EQ(s(panel->pages()->GetPageText(0)), "Files (4)");
    bool overwriteShown = false;
    for (long r = 0; r < 4; ++r)
        if (s(panel->filesList()->GetItemText(r, 2)) == "Overwrites an existing file")
            overwriteShown = s(panel->filesList()->GetItemText(r, 1)) == "plugins/Beta.dll";
    EXPECT_TRUE(overwriteShown);
    EXPECT_NE(s(panel->statusLabel()->GetLabel()).find("4 files. Review the plan and click Install."),
              std::string::npos);

    // Selecting a row shows its one-line details; a page change hides them.
    panel->filesList()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                     wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    guitest::pump(30);
    EXPECT_TRUE(panel->detailsLabel()->IsShown());
    EXPECT_NE(s(panel->detailsLabel()->GetLabel()).find("File in the archive: "), std::string::npos);
    panel->pages()->SetSelection(2);
    guitest::pump(30);
    EXPECT_FALSE(panel->detailsLabel()->IsShown());

    // Only "_repair" in the snapshot folder: no earlier snapshot to link to.
    EXPECT_TRUE(panel->snapshotBox()->IsShown());
    EXPECT_FALSE(panel->snapshotBox()->GetValue());
    EXPECT_NE(s(panel->snapshotBox()->GetToolTipText()).find("There is no earlier snapshot"), std::string::npos);
}

// A mod with nothing to install after a plan: the page titles count what the
// pages show now, not the earlier plan; a failed fetch shows them bare.
TEST_F(GuiInstallView, PageTitlesFollowWhatThePagesShow) {
    ASSERT_TRUE(prepare(pluginZip().string()));
    EXPECT_EQ(s(panel->pages()->GetPageText(0)), "Files (4)");

    const fs::path notes = dir / "archives" / "Notes.zip";
    ASSERT_TRUE(testsupport::writeZip(notes, {{"readme.txt", "nothing to install"}, {"notes.txt", "notes"}}));
    ASSERT_TRUE(prepare(notes.string()));
    ASSERT_EQ(s(panel->statusLabel()->GetLabel()), "Cannot be installed automatically.");
    EXPECT_EQ(panel->checksList()->GetItemCount(), 1);
    // The reason is whole in Details and in the details line of the row.
    const std::string reason = s(panel->checksList()->GetItemText(0, 3));
    EXPECT_FALSE(reason.empty());
    panel->pages()->SetSelection(1);
    panel->checksList()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                      wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    guitest::pump(30);
    wxString shown = panel->detailsLabel()->GetLabel();  // wrapped at the view's width
    shown.Replace("\n", " ");
    EXPECT_NE(s(shown).find(reason), std::string::npos) << s(shown);
    EXPECT_EQ(s(panel->pages()->GetPageText(0)), "Files (0)");
    EXPECT_EQ(s(panel->pages()->GetPageText(1)), "Checks (1 errors, 0 warnings)");
    EXPECT_EQ(s(panel->pages()->GetPageText(2)),
              "Skipped (" + std::to_string(panel->skippedList()->GetItemCount()) + ")");
    EXPECT_FALSE(panel->installButton()->IsEnabled());

    const fs::path broken = dir / "archives" / "broken.zip";
    dir.write("archives/broken.zip", "PK this is not an archive");
    ASSERT_TRUE(prepare(broken.string()));
    EXPECT_EQ(s(panel->pages()->GetPageText(0)), "Files");
    EXPECT_EQ(s(panel->pages()->GetPageText(1)), "Checks");
    EXPECT_EQ(s(panel->pages()->GetPageText(2)), "Skipped");
}

TEST_F(GuiInstallView, RepairFolderAloneLeavesTheSnapshotBoxUnticked) {
    fs::create_directories(snaps / "_repair" / "20250101_000000_abcd");
    panel->snapshotBeforeInstall = true;
    ASSERT_TRUE(prepare(pluginZip().string()));
    EXPECT_TRUE(panel->snapshotBox()->IsShown());
    EXPECT_FALSE(panel->snapshotBox()->GetValue());
    EXPECT_NE(s(panel->snapshotBox()->GetToolTipText()).find("There is no earlier snapshot"), std::string::npos);

    // A complete snapshot of this game folder ticks it.
    SnapshotManager store(game, snaps);
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(store.create("base", {}, cancel, 0, "test").problems.empty());
    ASSERT_TRUE(prepare(pluginZip().string()));
    EXPECT_TRUE(panel->snapshotBox()->GetValue());
    EXPECT_NE(s(panel->snapshotBox()->GetToolTipText()).find("delta snapshot is quick"), std::string::npos);
}

// No GTA V Legacy folder: Install refuses before anything, even with Yes to
// every question, and writes nothing anywhere.
TEST_F(GuiInstallView, InstallRefusedWithoutALegacyFolder) {
    const fs::path zip = pluginZip();
    TempDir other;
    other.write("enhanced/GTA5_Enhanced.exe", "exe");
    other.write("enhanced/GTA5.exe", "exe");
    const struct {
        fs::path folder;
        int state;
    } cases[] = {{noGameFolderPlaceholder(), 0}, {noGameFolderPlaceholder(), 1}, {other / "enhanced", 3}};
    for (const auto& c : cases) {
        const bool placeholderExisted = fs::exists(noGameFolderPlaceholder());
        const auto before = testsupport::treeContents(other.path());
        panel->setInstallation({c.folder, snaps, c.state});
        ASSERT_TRUE(prepare(zip.string()));
        ASSERT_TRUE(panel->installButton()->IsEnabled());
        guitest::DialogScript script(wxID_YES);
        click(panel->installButton());
        guitest::pump(300);
        EXPECT_FALSE(panel->isBusy());
        EXPECT_TRUE(script.saw("Install", "Choose your GTA V Legacy folder in Settings to get started."))
            << c.state;
        EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Choose your GTA V Legacy folder in Settings to get started.");
        EXPECT_EQ(fs::exists(noGameFolderPlaceholder()), placeholderExisted) << c.state;
        EXPECT_EQ(testsupport::treeContents(other.path()), before) << c.state;
        EXPECT_EQ(installedCalls, 0);
    }
    EXPECT_TRUE(testsupport::treeContents(snaps).empty());
}

// The third file cannot be written: everything is rolled back, the plan stays
// and a second Install goes through.
TEST_F(GuiInstallView, FailingInstallationKeepsThePlanForASecondTry) {
    ASSERT_TRUE(prepare(pluginZip().string()));
    ASSERT_EQ(panel->selection().files.size(), 4u);
    const std::string third = panel->selection().files[2].target;
    fs::create_directories(game / third / "in the way");

    {
        guitest::DialogScript script(wxID_OK);
        click(panel->installButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return !panel->isBusy(); }, 60000));
        EXPECT_TRUE(script.saw("The installation failed", ""));
    }
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "The installation failed.");
    EXPECT_TRUE(panel->hasPreparedMod());
    EXPECT_TRUE(panel->installButton()->IsEnabled());
    EXPECT_EQ(panel->filesList()->GetItemCount(), 4);
    EXPECT_EQ(installedCalls, 0);
    for (const ClassifiedFile& f : panel->selection().files) {
        if (f.target != third) {
            EXPECT_FALSE(fs::exists(game / f.target)) << f.target;
        }
    }

    fs::remove_all(game / third);
    {
        guitest::DialogScript script(wxID_OK);
        click(panel->installButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return installedCalls == 1; }, 60000));
        EXPECT_TRUE(script.saw("Installation complete", "'Four Plugins' was installed (4 files)."));
    }
    EXPECT_EQ(testsupport::readAll(game / "plugins/Gamma.dll"), "gamma");
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Installed: Four Plugins");
    EXPECT_EQ(s(panel->titleLabel()->GetLabel()), "No mod selected");
    EXPECT_TRUE(panel->linkField()->GetValue().empty());
    InstallLedger ledger(game);
    ASSERT_TRUE(ledger.load());
    ASSERT_EQ(ledger.installs.size(), 1u);
    EXPECT_EQ(ledger.installs[0].name, "Four Plugins");
}

TEST_F(GuiInstallView, CancelDuringTheSnapshotInstallsNothing) {
    SnapshotManager store(game, snaps);
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(store.create("base", {}, cancel, 0, "test").problems.empty());
    ASSERT_TRUE(prepare(pluginZip().string()));
    ASSERT_TRUE(panel->snapshotBox()->GetValue());
    guitest::DialogScript script(wxID_OK);
    click(panel->installButton());
    EXPECT_TRUE(panel->cancelButton()->IsEnabled());
    click(panel->cancelButton());
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Cancelling...");
    ASSERT_TRUE(guitest::pumpUntil([&] { return !panel->isBusy(); }, 60000));
    EXPECT_TRUE(script.saw("The installation failed", "Cancelled"));
    EXPECT_FALSE(fs::exists(game / "plugins/Alpha.dll"));
    EXPECT_TRUE(panel->installButton()->IsEnabled());
    EXPECT_EQ(installedCalls, 0);
}

TEST_F(GuiInstallView, ClipboardHoldsExactlyTheLine) {
    auto outcome = std::make_shared<InstallOutcome>();
    outcome->ok = true;
    outcome->fileCount = 1;
    outcome->manualSteps = {"Add the line  <Item>dlcpacks:/mycar/</Item>  to mods/update/update.rpf/common/data/"
                            "dlclist.xml (with OpenIV)."};
    outcome->dlclistLines = {"dlcpacks:/mycar/"};
    guitest::DialogScript script(wxID_OK);
    wxThreadEvent event(EVT_URL_INSTALL_INSTALLED);
    event.SetPayload(outcome);
    panel->GetEventHandler()->ProcessEvent(event);
    EXPECT_TRUE(script.saw("Installation complete", "The line has been copied to the clipboard."));
    EXPECT_TRUE(script.saw("Installation complete", "\xE2\x80\xA2 Add the line"));
    EXPECT_EQ(installedCalls, 1);
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    EXPECT_TRUE(wxTheClipboard->GetData(data));
    wxTheClipboard->Close();
    EXPECT_EQ(s(data.GetText()), "dlcpacks:/mycar/\n");
}

// Only a web address with a host is ever opened.
TEST_F(GuiInstallView, OnlyWebAddressesAreOpened) {
    std::string pageLink;
    installer::setLinkRoad([&](const std::string&, PreparedMod&, fs::path&, PrepareResult& result,
                               const installer::Progress&, const std::atomic<bool>&) {
        result.error = "The download failed.";
        result.pageCanBeOpened = true;
        result.link = pageLink;
        return false;
    });
    for (const char* bad : {"file:///etc/passwd", "/usr/bin/xterm", "-x", "https:///etc/passwd"}) {
        pageLink = bad;
        ASSERT_TRUE(prepare("https://" + std::string("gta5-mods.com/vehicles/x")));
        EXPECT_EQ(s(panel->titleLabel()->GetLabel()), "Could not fetch the mod");
        EXPECT_FALSE(panel->openInBrowserButton()->IsShown()) << bad;
        click(panel->openInBrowserButton());
    }
    pageLink = "https://gta5-mods.com/vehicles/x";
    ASSERT_TRUE(prepare(pageLink));
    EXPECT_TRUE(panel->openInBrowserButton()->IsShown());
    click(panel->openInBrowserButton());
    ASSERT_TRUE(opened.waitFor(1));
    guitest::pump(50);
    EXPECT_EQ(opened.list(), std::vector<std::string>{pageLink});
}

// Esc presses Cancel only while a task runs.
// Install of a staged package (here a gameconfig.xml for update.rpf) first
// prepares the archives' changes as the view's task: the view shows it in its
// gauge and status line, busy and with its other actions off, while the
// window goes on; its question or its refusal follows, and the status line
// is given back.
TEST_F(GuiInstallView, APackagesChangesArePreparedAsTheViewsTask) {
    for (const char* archive : {"update/update.rpf", "mods/update/update.rpf"})
        testsupport::writeUpdateRpf(game / archive, testsupport::dlclistXml({"dlcpacks:/mpbeach/"}));
    dir.write("mod/gameconfig.xml", "<CGameConfig/>");
    ASSERT_TRUE(prepare((dir / "mod").string()));
    ASSERT_TRUE(panel->installButton()->IsEnabled()) << s(panel->statusLabel()->GetLabel());
    const wxString status = panel->statusLabel()->GetLabel();
    guitest::DialogScript script(wxID_NO);
    click(panel->installButton());
    EXPECT_TRUE(panel->isBusy());
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Preparing the archives...");
    EXPECT_TRUE(panel->gauge()->IsShown());
    EXPECT_FALSE(panel->cancelButton()->IsEnabled());
    EXPECT_FALSE(panel->installButton()->IsEnabled());
    EXPECT_FALSE(panel->fetchButton()->IsEnabled());
    EXPECT_TRUE(script.seen.empty());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !panel->isBusy() && !script.seen.empty(); }, 60000));
    EXPECT_EQ(script.seen.front().title, "Install");
    EXPECT_EQ(panel->statusLabel()->GetLabel(), status);
    EXPECT_FALSE(panel->gauge()->IsShown());
    EXPECT_TRUE(panel->installButton()->IsEnabled());
    EXPECT_EQ(installedCalls, 0);
}

TEST_F(GuiInstallView, EscapeWithNothingRunningDoesNothing) {
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(panel);
    panel->GetEventHandler()->ProcessEvent(key);
    EXPECT_NE(s(panel->statusLabel()->GetLabel()), "Cancelling...");
}

}  // namespace
