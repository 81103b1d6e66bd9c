// The Vehicles view in a window: scan, details, enable and disable of one and
// three packs with their failure box, the refusals, a running job that keeps
// the actions off, Esc that cancels it, and a new game folder that empties
// the list (given during a job, it is taken when the job ends).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <wx/frame.h>
#include <wx/sizer.h>

#include "app/app_fixture.h"
#include "foundation/procguard.h"
#include "gui_support/gui_test.h"
#include "install/dlclist_edit.h"
#include "support/game_fixture.h"
#include "support/pack_fixture.h"
#include "support/tempdir.h"
#include "ui/background_task.h"
#include "ui/drawn_list.h"
#include "ui/game_check.h"
#include "views/vehicle_panel.h"

namespace {

using guitest::buttonLabelled;
using guitest::clickLabelled;

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }

testsupport::PackSpec models(std::vector<std::string> names) {
    testsupport::PackSpec spec;
    spec.metaModels = std::move(names);
    return spec;
}

class GameRuns : public procguard::ProcessLister {
public:
    fs::path game;
    bool list(std::vector<procguard::ProcessInfo>& out, std::error_code&) override {
        out = {{1, "init", true, "/sbin/init"}, {4242, "GTA5.exe", true, game / "GTA5.exe"}};
        return true;
    }
};

// A job that shows some progress and runs until it is released or cancelled.
std::function<wxString(ui::ViewTask::Job&)> heldJob(std::atomic<bool>& release) {
    return [&release](ui::ViewTask::Job& job) {
        job.progress({420, 1000, "Copying mods/update/x64/dlcpacks/alpha/dlc.rpf"});
        while (!release.load() && !job.cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return job.cancel.load() ? wxString("Cancelled.") : wxString("done");
    };
}

void writePacks(const fs::path& game) {
    testsupport::makeGameFolder(game, {});
    testsupport::writeUpdateRpf(game / "mods/update/update.rpf",
                                testsupport::dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/alpha/", "dlcpacks:/beta/",
                                                         "dlcpacks:/gamma/", "dlcpacks:/ghost/"}));
    for (const char* pack : {"alpha", "beta", "gamma"})
        testsupport::writePack(game / "mods/update/x64/dlcpacks" / pack, models({std::string(pack) + "1"}));
}

class GuiVehicleView : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::haveDisplay()) GTEST_SKIP() << "no display";
        // The actions look for a running game before they go on: made at
        // once here, so that a click is followed by its dialogs.
        ui::GameRunCheck::lookAtOnceForTesting() = true;
        a = makeGame("a");
        b = makeGame("b");
        panel = guitest::showPanel<VehiclePanel>(frame, "Vehicles view");
    }
    void TearDown() override {
        ui::GameRunCheck::lookAtOnceForTesting() = false;
        guitest::destroyFrame(frame, 30);
    }
    fs::path makeGame(const std::string& name) {
        const fs::path game = dir / name;
        writePacks(game);
        return game;
    }
    void use(const fs::path& game) {
        InstallationContext context;
        context.gameDir = game;
        context.snapshotDir = dir / "snapshots";
        panel->setInstallation(context);
    }
    void scan() { act("Scan"); }
    // Clicks the button and waits for the end of the job it starts.
    void act(const char* label) {
        clickLabelled(panel, label);
        ASSERT_TRUE(guitest::pumpUntil([this] { return !panel->isBusy() && !panel->isLookingForGame(); }, 20000));
        guitest::pump(20);
    }
    // A job that runs until it is released or cancelled.
    void startHeldJob(std::atomic<bool>& release) { ASSERT_TRUE(panel->startJobForTesting(heldJob(release))); }
    void selectRows(std::vector<long> rows) {
        for (long row = 0; row < panel->packList()->GetItemCount(); ++row) {
            const bool on = std::find(rows.begin(), rows.end(), row) != rows.end();
            panel->packList()->SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
        }
        guitest::pump(20);
    }
    bool lineIn(const fs::path& game, const std::string& pack) {
        return testsupport::dlclistInArchive(game / "mods/update/update.rpf").find("dlcpacks:/" + pack + "/") !=
               std::string::npos;
    }

    TempDir dir;
    fs::path a, b;
    wxFrame* frame = nullptr;
    VehiclePanel* panel = nullptr;
};

TEST_F(GuiVehicleView, ScanShowsPacksDetailsAndTheWarningRow) {
    // A new view: nothing listed, only Scan and Install... on.
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Ready.");
    EXPECT_EQ(s(panel->countLabel()->GetLabel()), "");
    EXPECT_FALSE(panel->warningLabel()->IsShown());
    for (const char* off : {"Enable", "Disable", "Delete", "View RPF...", "Copy spawn names"})
        EXPECT_FALSE(buttonLabelled(panel, off)->IsEnabled()) << off;
    EXPECT_FALSE(panel->progressRow()->IsShown());
    EXPECT_FALSE(panel->progressRow()->cancelButton()->IsEnabled());
    EXPECT_TRUE(buttonLabelled(panel, "Scan")->IsEnabled());
    EXPECT_TRUE(buttonLabelled(panel, "Install...")->IsEnabled());

    use(a);
    scan();
    EXPECT_EQ(panel->packList()->GetItemCount(), 3);
    EXPECT_EQ(s(panel->countLabel()->GetLabel()), "3 addon packs");
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "");
    EXPECT_FALSE(panel->progressRow()->IsShown());
    EXPECT_FALSE(panel->progressRow()->cancelButton()->IsEnabled());
    EXPECT_TRUE(panel->warningLabel()->IsShown());
    EXPECT_NE(s(panel->warningLabel()->GetLabel()).find("dlclist.xml has 1 lines"), std::string::npos);
    selectRows({0});
    EXPECT_EQ(s(panel->spawnNamesBox()->GetValue()), "alpha1 (ALPHA1)");
    EXPECT_TRUE(buttonLabelled(panel, "Copy spawn names")->IsEnabled());
    selectRows({0, 1});
    EXPECT_EQ(s(panel->spawnNamesBox()->GetValue()), "");
    EXPECT_FALSE(buttonLabelled(panel, "Delete")->IsEnabled());
    EXPECT_FALSE(buttonLabelled(panel, "View RPF...")->IsEnabled());
    EXPECT_TRUE(buttonLabelled(panel, "Enable")->IsEnabled());
}

TEST_F(GuiVehicleView, EnableAndDisableOneAndThreePacksAndTheirFailureBox) {
    guitest::DialogScript script(wxID_OK);
    use(a);
    scan();
    selectRows({0, 1, 2});
    act("Disable");
    EXPECT_FALSE(lineIn(a, "alpha") || lineIn(a, "beta") || lineIn(a, "gamma"));
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Disabled 3 addon packs");
    selectRows({0});
    act("Enable");
    EXPECT_TRUE(lineIn(a, "alpha"));
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Enabled: alpha");

    // The game runs (as the manager's guard sees it): nothing changes, and the box says why.
    GameRuns lister;
    lister.game = a;
    panel->managerForTesting().processLister = &lister;
    selectRows({0, 1, 2});
    act("Disable");
    ASSERT_FALSE(script.seen.empty());
    EXPECT_EQ(script.seen.back().title, "Vehicles");
    EXPECT_EQ(script.seen.back().message.rfind("Could not disable the 3 selected packs. None of them was changed.", 0), 0u);
    EXPECT_TRUE(lineIn(a, "alpha"));
    selectRows({1});
    act("Enable");
    EXPECT_EQ(script.seen.back().message.rfind("Could not enable the pack 'beta':", 0), 0u);
    EXPECT_FALSE(lineIn(a, "beta"));
    panel->managerForTesting().processLister = nullptr;
}

// What the status bar shows of the view: each action's result replaces the
// one before, and an action that starts takes the last job's text away (its
// row says what runs), as in the other views.
TEST_F(GuiVehicleView, TheStatusBarFollowsTheViewsActions) {
    std::vector<wxString> bar;
    setStatusSink([&bar](const wxString& text) { bar.push_back(text); });
    struct Unsink {
        ~Unsink() { setStatusSink({}); }
    } unsink;
    use(a);
    scan();
    ASSERT_FALSE(bar.empty());
    EXPECT_EQ(s(bar.back()), "Scan complete.");
    const struct {
        const char* what;
        std::vector<long> rows;
        const char* button;
        std::string result;
    } actions[] = {
        {"disable one pack", {0}, "Disable", "Disabled: alpha"},
        {"enable three packs", {0, 1, 2}, "Enable", "Enabled 3 addon packs"},
        {"copy the spawn names", {1}, "Copy spawn names", "Copied 1 spawn names."},
        {"scan again", {}, "Scan", "Scan complete."},
    };
    for (const auto& action : actions) {
        SCOPED_TRACE(action.what);
        const std::string last = s(bar.back());
        selectRows(action.rows);
        bar.clear();
        act(action.button);
        ASSERT_FALSE(bar.empty());
        // Nothing of the last action stays shown while this one runs or after it.
        for (const wxString& shown : bar) {
            if (action.result != last) EXPECT_NE(s(shown), last);
        }
        EXPECT_EQ(s(bar.back()), action.result);
        if (action.result != "Scan complete.") {
            EXPECT_EQ(s(panel->statusLabel()->GetLabel()), action.result);
        }
    }
    // A job clears the text before it and shows its start, then its result.
    std::atomic<bool> release{false};
    bar.clear();
    startHeldJob(release);
    ASSERT_GE(bar.size(), 1u);
    EXPECT_EQ(s(bar.back()), "Starting...");
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([this] { return !panel->isBusy(); }, 20000));
    EXPECT_EQ(s(bar.back()), "done");
}

TEST_F(GuiVehicleView, ANewGameFolderEmptiesTheListAndItsRowsActOnNothing) {
    guitest::DialogScript script(wxID_YES);
    use(a);
    scan();
    selectRows({0});
    use(b);
    EXPECT_EQ(panel->packList()->GetItemCount(), 0);
    EXPECT_EQ(s(panel->countLabel()->GetLabel()), "");
    EXPECT_EQ(s(panel->spawnNamesBox()->GetValue()), "");
    EXPECT_FALSE(panel->warningLabel()->IsShown());
    clickLabelled(panel, "Delete");
    clickLabelled(panel, "Disable");
    guitest::pump(100);
    EXPECT_FALSE(panel->isBusy());
    for (const fs::path& game : {a, b}) {
        EXPECT_TRUE(fs::exists(game / "mods/update/x64/dlcpacks/alpha/dlc.rpf"));
        EXPECT_TRUE(lineIn(game, "alpha"));
        EXPECT_FALSE(fs::exists(game / ".vintrel/removed_addons"));
    }
    // The next scan lists the new folder's packs.
    scan();
    EXPECT_EQ(panel->packList()->GetItemCount(), 3);
    EXPECT_NE(s(panel->packList()->GetItemText(0, 4)).find("dlcpacks"), std::string::npos);
}

TEST_F(GuiVehicleView, WhileATaskRunsTheActionsStayOffAndStartNothing) {
    guitest::DialogScript script(wxID_YES);
    use(a);
    scan();
    std::atomic<bool> release{false};
    startHeldJob(release);
    // The row shows the job: first its start, then its progress.
    EXPECT_EQ(s(panel->progressRow()->statusLine()->GetLabel()), "Starting...");
    selectRows({0});
    for (const char* off : {"Scan", "Enable", "Disable", "Delete", "View RPF...", "Install...", "Copy spawn names"})
        EXPECT_FALSE(buttonLabelled(panel, off)->IsEnabled()) << off;
    EXPECT_TRUE(panel->progressRow()->IsShown());
    EXPECT_TRUE(panel->progressRow()->cancelButton()->IsEnabled());
    ASSERT_TRUE(guitest::pumpUntil([this] { return panel->progressRow()->gauge()->GetValue() == 42; }));
    EXPECT_EQ(s(panel->progressRow()->statusLine()->GetLabel()),
              "42%  (420/1000)  Copying mods/update/x64/dlcpacks/alpha/dlc.rpf");
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "");
    const std::size_t dialogs = script.seen.size();
    clickLabelled(panel, "Delete");
    clickLabelled(panel, "Disable");
    clickLabelled(panel, "Install...");
    clickLabelled(panel, "Scan");
    clickLabelled(panel, "Remove lines...");
    EXPECT_FALSE(panel->startJobForTesting([](ui::ViewTask::Job&) { return wxString("second"); }));
    EXPECT_EQ(script.seen.size(), dialogs);
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Wait until the running task has finished.");
    EXPECT_TRUE(lineIn(a, "alpha"));
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([this] { return !panel->isBusy(); }, 20000));
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "done");
    EXPECT_FALSE(panel->progressRow()->IsShown());
    EXPECT_TRUE(buttonLabelled(panel, "Delete")->IsEnabled() || panel->packList()->GetSelectedItemCount() != 1);
}

// Esc presses the row's Cancel wherever the focus is; the row says
// "Cancelling..." until the job ends, and the status then says "Cancelled.".
TEST_F(GuiVehicleView, EscapeCancelsTheRunningJob) {
    use(a);
    std::atomic<bool> release{false};
    startHeldJob(release);
    panel->searchBox()->SetFocus();
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(panel->searchBox());
    panel->searchBox()->GetEventHandler()->ProcessEvent(key);
    EXPECT_EQ(s(panel->progressRow()->statusLine()->GetLabel()), "Cancelling...");
    EXPECT_FALSE(panel->progressRow()->cancelButton()->IsEnabled());
    ASSERT_TRUE(guitest::pumpUntil([this] { return !panel->isBusy(); }, 20000));
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Cancelled.");
    // With nothing running Esc does nothing.
    panel->GetEventHandler()->ProcessEvent(key);
    EXPECT_EQ(s(panel->statusLabel()->GetLabel()), "Cancelled.");
}

// A game folder given while a job runs is taken when the job ends: the job's
// rows never show under the new folder.
TEST_F(GuiVehicleView, AFolderGivenDuringAJobIsTakenAfterIt) {
    use(a);
    scan();
    ASSERT_EQ(panel->packList()->GetItemCount(), 3);
    std::atomic<bool> release{false};
    startHeldJob(release);
    use(b);
    EXPECT_EQ(panel->packList()->GetItemCount(), 3);
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([this] { return !panel->isBusy(); }, 20000));
    EXPECT_EQ(panel->packList()->GetItemCount(), 0);
    EXPECT_EQ(panel->managerForTesting().gameDir, b);
    // A scan started in the old folder and ended after the change lists nothing of it.
    use(a);
    scan();
    clickLabelled(panel, "Scan");
    use(b);
    ASSERT_TRUE(guitest::pumpUntil([this] { return !panel->isBusy(); }, 20000));
    guitest::pump(20);
    EXPECT_EQ(panel->packList()->GetItemCount(), 0);
    EXPECT_FALSE(panel->warningLabel()->IsShown());
}

TEST_F(GuiVehicleView, RefusalsAndACancelBeforeInstalling) {
    guitest::DialogScript script(wxID_CANCEL);
    use(a);
    scan();
    // Delete: "No" (the default) leaves everything.
    selectRows({0});
    clickLabelled(panel, "Delete");
    ASSERT_FALSE(script.seen.empty());
    EXPECT_EQ(script.seen.back().title, "Confirm removal");
    EXPECT_FALSE(panel->isBusy());
    EXPECT_TRUE(fs::exists(a / "mods/update/x64/dlcpacks/alpha"));
    // Install...: cancelling the source choice starts nothing.
    clickLabelled(panel, "Install...");
    EXPECT_EQ(script.seen.back().title, "Install vehicle");
    EXPECT_EQ(script.seen.back().choices.size(), 2u);
    EXPECT_FALSE(panel->isBusy());
}

// The view in the main window, light and dark, at the default and the
// smallest window size, with a job running: the progress row lies between the
// buttons and the status line, whole, and overlaps nothing.
class GuiVehicleWindow : public apptest::AppTest {};

TEST_F(GuiVehicleWindow, TheProgressRowOfARunningJobFitsAtEverySize) {
    if (!guitest::haveDisplay()) GTEST_SKIP() << "no display";
    const fs::path game = dir / "game";
    writePacks(game);
    for (const std::string theme : {"light", "dark"}) {
        open({"--game-dir", game.string()}, theme);
        frame->selectView(kVehiclesView);
        guitest::pump(50);
        auto* view = static_cast<VehiclePanel*>(frame->view(kVehiclesView));
        view->rescan();
        ASSERT_TRUE(guitest::pumpUntil([view] { return !view->isBusy(); }, 20000));
        std::atomic<bool> release{false};
        ASSERT_TRUE(view->startJobForTesting(heldJob(release)));
        for (const std::string size : {"default", "minimum"}) {
            if (size == "minimum") frame->SetSize(frame->GetMinSize());
            guitest::pump(300);
            const std::string name = theme + "/" + size;
            ui::ProgressRow* row = view->progressRow();
            ASSERT_TRUE(row->IsShownOnScreen()) << name;
            const wxRect rowRect = row->GetRect();
            EXPECT_GE(rowRect.GetLeft(), 0) << name;
            EXPECT_LE(rowRect.GetRight(), view->GetClientSize().x) << name;
            for (wxWindow* part : row->GetChildren()) {
                const wxRect r = part->GetRect();
                EXPECT_TRUE(r.GetLeft() >= 0 && r.GetRight() < rowRect.width && r.GetTop() >= 0 &&
                            r.GetBottom() < rowRect.height)
                    << name << ": a part of the row is cut";
            }
            EXPECT_GT(row->statusLine()->GetSize().x, 0) << name;
            for (wxWindow* other : view->GetChildren())
                if (other != row && other->IsShown())
                    EXPECT_FALSE(other->GetRect().Intersects(rowRect))
                        << name << ": the row overlaps " << other->GetClassInfo()->GetClassName();
            EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / ("vehicles_" + theme + "_" + size +
                                                                              "_running.png")));
        }
        release = true;
        ASSERT_TRUE(guitest::pumpUntil([view] { return !view->isBusy(); }, 20000));
        guitest::destroyFrame(frame);
    }
}

}  // namespace
