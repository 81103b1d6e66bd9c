// The Install view in a window: preparing, planning and installing a mod as
// the view's jobs in its progress row, the refusals, Cancel and Esc, a
// failing installation, the gauge of a large file, the clipboard line and the
// links it opens; and the row of a held preparation in the main window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <wx/clipbrd.h>
#include <wx/eventfilter.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include "app/app_fixture.h"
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

// What a progress row shows each time the window handles an event: the
// values it passes through between two looks of a test.
class RowWatch : public wxEventFilter {
public:
    struct Seen {
        int gauge;
        std::string status;
    };
    explicit RowWatch(ui::ProgressRow* row) : row_(row) { wxEvtHandler::AddFilter(this); }
    ~RowWatch() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent&) override {
        if (row_->IsShown()) {
            const int value = row_->gauge()->GetValue();
            const std::string status = s(row_->statusLine()->GetLabel());
            if (seen.empty() || seen.back().gauge != value || seen.back().status != status)
                seen.push_back({value, status});
        }
        return Event_Skip;
    }
    std::vector<Seen> seen;

private:
    ui::ProgressRow* row_;
};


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
        panel = guitest::showPanel<UrlInstallPanel>(frame, "Install view");
        panel->onInstalled = [this] { ++installedCalls; };
        panel->setInstallation({game, snaps, 2});
    }
    void TearDown() override {
        ui::GameRunCheck::lookAtOnceForTesting() = false;
        installer::setLinkRoad({});
        guitest::destroyFrame(frame, 30);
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
    EXPECT_FALSE(panel->progressRow()->cancelButton()->IsEnabled());
    EXPECT_FALSE(panel->openInBrowserButton()->IsShown());
    EXPECT_FALSE(panel->progressRow()->IsShown());

    dir.write("game/plugins/Beta.dll", "old beta");
    ASSERT_TRUE(prepare("  " + pluginZip().string() + "\n"));
    EXPECT_EQ(s(panel->linkField()->GetValue()).substr(0, 2), "  ");  // the field keeps what was typed
    EXPECT_TRUE(panel->installButton()->IsEnabled());
    EXPECT_FALSE(panel->progressRow()->IsShown());
    EXPECT_TRUE(panel->statusLabel()->IsShown());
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
// The Checks tab judges a script package on the folder as the install would
// leave it: a package that brings ScriptHookV and the ASI loader with its
// script warns of neither, a script alone warns that they are missing, and
// one that finds them in the game folder says nothing.
TEST_F(GuiInstallView, ScriptPrerequisitesAreJudgedOnTheFolderAfterTheInstall) {
    const std::string missing = "ScriptHookV/ASI loader is missing";
    struct Case {
        const char* zip;
        std::vector<testsupport::ZipFile> files;
        std::vector<std::string> inGame;
        bool warns;
    } cases[] = {
        {"Native Trainer.zip",
         {{"ScriptHookV.dll", "MZ hook"}, {"dinput8.dll", "MZ loader"}, {"NativeTrainer.asi", "MZ trainer"}},
         {},
         false},
        {"Lone Trainer.zip", {{"Trainer.asi", "MZ trainer"}}, {}, true},
        {"Loader And Trainer.zip", {{"dinput8.dll", "MZ loader"}, {"Trainer.asi", "MZ trainer"}}, {}, true},
        {"Trainer For A Ready Game.zip", {{"Trainer.asi", "MZ trainer"}}, {"ScriptHookV.dll", "dinput8.dll"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zip);
        for (const std::string& f : c.inGame) dir.write("game/" + f, "MZ");
        const fs::path zip = dir / "archives" / c.zip;
        fs::create_directories(zip.parent_path());
        ASSERT_TRUE(testsupport::writeZip(zip, c.files));
        ASSERT_TRUE(prepare(zip.string()));
        ASSERT_TRUE(panel->installButton()->IsEnabled()) << s(panel->titleLabel()->GetLabel());
        std::vector<std::string> checks;
        for (int row = 0; row < panel->checksList()->GetItemCount(); ++row)
            checks.push_back(s(panel->checksList()->GetItemText(row, 2)));
        EXPECT_EQ(std::count(checks.begin(), checks.end(), missing), c.warns ? 1 : 0) << ::testing::PrintToString(checks);
        for (const std::string& f : c.inGame) fs::remove(game / f);
    }
}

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
    EXPECT_TRUE(panel->progressRow()->cancelButton()->IsEnabled());
    click(panel->progressRow()->cancelButton());
    EXPECT_EQ(s(panel->progressRow()->statusLine()->GetLabel()), "Cancelling...");
    ASSERT_TRUE(guitest::pumpUntil([&] { return !panel->isBusy(); }, 60000));
    EXPECT_TRUE(script.saw("The installation failed", "Cancelled"));
    EXPECT_FALSE(fs::exists(game / "plugins/Alpha.dll"));
    EXPECT_TRUE(panel->installButton()->IsEnabled());
    EXPECT_EQ(installedCalls, 0);
}

// An addon pack whose dlclist.xml line cannot be written (only the game's own
// list in update.rpf exists): the box says what to add by hand and the
// clipboard holds exactly the line.
TEST_F(GuiInstallView, ClipboardHoldsExactlyTheLine) {
    dir.write("car/MyCar/dlc.rpf", "RPF");
    ASSERT_TRUE(prepare((dir / "car").string()));
    ASSERT_TRUE(panel->installButton()->IsEnabled()) << s(panel->statusLabel()->GetLabel());
    guitest::DialogScript script(wxID_YES);
    click(panel->installButton());
    ASSERT_TRUE(guitest::pumpUntil([&] { return installedCalls == 1; }, 60000)) << s(panel->statusLabel()->GetLabel());
    EXPECT_TRUE(script.saw("Installation complete", "The line has been copied to the clipboard."));
    EXPECT_TRUE(script.saw("Installation complete", "\xE2\x80\xA2 Add the line"));
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    EXPECT_TRUE(wxTheClipboard->GetData(data));
    wxTheClipboard->Close();
    EXPECT_EQ(s(data.GetText()), "<Item>dlcpacks:/MyCar/</Item>\n");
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

// Install of a staged package (here a gameconfig.xml for update.rpf) first
// prepares the archives' changes as the view's job: its row shows it, busy,
// with Cancel and the other actions off (it cannot be stopped), while the
// window goes on; its question or its refusal follows, and the status line
// is back as it was.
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
    EXPECT_EQ(s(panel->progressRow()->statusLine()->GetLabel()), "Preparing the archives...");
    EXPECT_TRUE(panel->progressRow()->IsShown());
    EXPECT_FALSE(panel->progressRow()->cancelButton()->IsEnabled());
    EXPECT_FALSE(panel->installButton()->IsEnabled());
    EXPECT_FALSE(panel->fetchButton()->IsEnabled());
    EXPECT_TRUE(script.seen.empty());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !panel->isBusy() && !script.seen.empty(); }, 60000));
    EXPECT_EQ(script.seen.front().title, "Install");
    EXPECT_EQ(panel->statusLabel()->GetLabel(), status);
    EXPECT_FALSE(panel->progressRow()->IsShown());
    EXPECT_TRUE(panel->installButton()->IsEnabled());
    EXPECT_EQ(installedCalls, 0);
}

// Esc as the window gets it with the focus in `target`.
void pressEscapeIn(wxWindow* target) {
    target->SetFocus();
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(target);
    target->GetEventHandler()->ProcessEvent(key);
}

TEST_F(GuiInstallView, EscapeWithNothingRunningDoesNothing) {
    pressEscapeIn(panel);
    EXPECT_NE(s(panel->statusLabel()->GetLabel()), "Cancelling...");
    EXPECT_NE(s(panel->progressRow()->statusLine()->GetLabel()), "Cancelling...");
}

// A held preparation: the row shows it with Cancel on, the view's start
// buttons are off and start nothing, and the status line gives way to the
// row. Cancel, or Esc with the focus anywhere in the window, ends it within a
// second; the view then says the preparation was cancelled, not that it failed.
TEST_F(GuiInstallView, AHeldPreparationEndsWithCancelOrEscape) {
    const fs::path zip = pluginZip();
    const struct {
        const char* how;
        std::function<wxWindow*()> focus;  // null: Cancel is clicked
    } ways[] = {
        {"Cancel clicked", nullptr},
        {"Esc in the files list", [this] { return static_cast<wxWindow*>(panel->filesList()); }},
        {"Esc on the page tabs", [this] { return static_cast<wxWindow*>(panel->pages()); }},
        {"Esc on the row's Cancel", [this] { return static_cast<wxWindow*>(panel->progressRow()->cancelButton()); }},
        {"Esc in the view", [this] { return static_cast<wxWindow*>(panel); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        guitest::HeldJobs held;
        panel->linkField()->ChangeValue(wxString::FromUTF8(zip.string()));
        click(panel->fetchButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        ui::ProgressRow* row = panel->progressRow();
        EXPECT_TRUE(panel->isBusy());
        EXPECT_TRUE(row->IsShown());
        EXPECT_TRUE(row->cancelButton()->IsEnabled());
        EXPECT_EQ(s(row->statusLine()->GetLabel()), "Starting...");
        EXPECT_FALSE(panel->statusLabel()->IsShown());
        for (wxWindow* off : std::initializer_list<wxWindow*>{panel->linkField(), panel->fetchButton(),
                                                               panel->chooseFileButton(), panel->chooseFolderButton(),
                                                               panel->installButton()})
            EXPECT_FALSE(off->IsEnabled()) << s(off->GetLabel());
        // A second Fetch while it runs starts no other job.
        click(panel->fetchButton());
        guitest::pump(30);
        EXPECT_EQ(held.jobs(), 1);

        const auto pressed = std::chrono::steady_clock::now();
        if (way.focus)
            pressEscapeIn(way.focus());
        else
            click(row->cancelButton());
        EXPECT_EQ(s(row->statusLine()->GetLabel()), "Cancelling...");
        EXPECT_FALSE(row->cancelButton()->IsEnabled());
        ASSERT_TRUE(guitest::pumpUntil([&] { return !panel->isBusy(); }, 1000));
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(1));
        EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Cancelled.");
        EXPECT_EQ(s(panel->titleLabel()->GetLabel()), "Preparing the mod was cancelled.");
        EXPECT_EQ(s(panel->infoLabel()->GetLabel()), "");
        EXPECT_FALSE(panel->hasPreparedMod());
        EXPECT_FALSE(row->IsShown());
        EXPECT_TRUE(panel->statusLabel()->IsShown());
        for (wxWindow* on : std::initializer_list<wxWindow*>{panel->linkField(), panel->fetchButton(),
                                                              panel->chooseFileButton(), panel->chooseFolderButton()})
            EXPECT_TRUE(on->IsEnabled()) << s(on->GetLabel());
        EXPECT_FALSE(panel->installButton()->IsEnabled());
    }
    // Nothing was held back: the same mod prepares to its plan.
    ASSERT_TRUE(prepare(zip.string()));
    EXPECT_TRUE(panel->installButton()->IsEnabled());
}

// One file of several copy pieces: the gauge follows the bytes copied within
// it, rather than standing still for the whole copy.
TEST_F(GuiInstallView, OneLargeFileMovesTheGaugeAsItIsCopied) {
    dir.write("big/plugins/Big.dll", std::string(12 * 1024 * 1024, 'b'));
    ASSERT_TRUE(prepare((dir / "big").string()));
    ASSERT_EQ(panel->selection().files.size(), 1u);
    RowWatch watch(panel->progressRow());
    guitest::DialogScript script(wxID_OK);
    click(panel->installButton());
    ASSERT_TRUE(guitest::pumpUntil([&] { return installedCalls == 1; }, 60000));
    std::vector<int> within;  // the gauge's values while the file was copied, short of its end
    for (const RowWatch::Seen& seen : watch.seen)
        if (seen.status.find("Big.dll") != std::string::npos && seen.gauge > 0 && seen.gauge < 100)
            within.push_back(seen.gauge);
    EXPECT_GE(within.size(), 2u) << "the gauge did not follow the copy";
    EXPECT_TRUE(std::is_sorted(within.begin(), within.end()));
    EXPECT_EQ(fs::file_size(game / "plugins/Big.dll"), 12u * 1024 * 1024);
}

// The view in the main window, light and dark, at the default and the
// smallest size, with a preparation held: its row is whole and overlaps
// nothing.
class GuiInstallWindow : public apptest::AppTest {};

TEST_F(GuiInstallWindow, TheProgressRowOfAHeldPreparationFitsAtEverySize) {
    const fs::path game = legacyFolder();
    dir.write("archives/Four Plugins/plugins/Alpha.dll", "alpha");
    for (const std::string theme : {"light", "dark"}) {
        open({"--game-dir", game.string()}, theme);
        frame->selectView(kInstallView);
        auto* view = static_cast<UrlInstallPanel*>(frame->view(kInstallView));
        guitest::pump(100);
        guitest::HeldJobs held;
        view->linkField()->ChangeValue(wxString::FromUTF8((dir / "archives" / "Four Plugins").string()));
        click(view->fetchButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        guitest::expectRunningRowAtEverySize(frame, view->progressRow(), "install_" + theme + "_preparing");
        click(view->progressRow()->cancelButton());
        ASSERT_TRUE(guitest::pumpUntil([view] { return !view->isBusy(); }, 10000));
        guitest::destroyFrame(frame);
    }
}

}  // namespace
