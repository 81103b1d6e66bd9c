// The Plugins view in a window: two plugins of one name in different folders
// (the chosen row's file is the one changed), a new game folder that empties
// the list, a running job that shows in the view's progress row and keeps the
// actions off, its Cancel and Esc, closing the window while a job runs, and
// the row in the main window's pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include "app/app_fixture.h"
#include "gui_support/gui_test.h"
#include "install/loopback_web.h"
#include "support/archives.h"
#include "support/scoped_env.h"
#include "support/game_fixture.h"
#include "support/tempdir.h"
#include "ui/drawn_list.h"
#include "ui/game_check.h"
#include "ui/native.h"
#include "ui/theme.h"
#include "ui/view_task.h"
#include "views/plugin_panel.h"

namespace {

using guitest::buttonLabelled;
using guitest::clickLabelled;

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A job that runs until it is released.
std::function<wxString(ui::ViewTask::Job&)> heldUntil(std::atomic<bool>& release) {
    return [&release](ui::ViewTask::Job&) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return wxString("done");
    };
}

bool focusIn(wxWindow* window) {
    for (wxWindow* w = wxWindow::FindFocus(); w; w = w->GetParent())
        if (w == window) return true;
    return false;
}

class GuiPluginView : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::haveDisplay()) GTEST_SKIP() << "no display";
        // The actions look for a running game before they go on: made at
        // once here, so that a click is followed by its dialogs.
        ui::GameRunCheck::lookAtOnceForTesting() = true;
        for (const fs::path& game : {a, b}) {
            testsupport::makeGameFolder(game, {});
            write(game / "plugins/Foo.dll", "rage foo");
            write(game / "scripts/Foo.dll", "script foo");
            write(game / "plugins/Off.dll.disabled", "off");
        }
        panel = guitest::showPanel<PluginPanel>(frame, "Plugins view");
        // The view's settings file is read on a worker: the scan waits for it.
        ASSERT_TRUE(guitest::pumpUntil([this] { return !panel->isReadingSettings(); }, 10000));
    }
    void TearDown() override {
        ui::GameRunCheck::lookAtOnceForTesting() = false;
        guitest::destroyFrame(frame, 30);
    }
    void use(const fs::path& game) {
        InstallationContext context;
        context.gameDir = game;
        context.snapshotDir = dir / "snapshots";
        panel->setInstallation(context);
    }
    void waitIdle() {
        ASSERT_TRUE(guitest::pumpUntil([this] { return !panel->isBusy(); }, 30000));
        guitest::pump(20);
    }
    // `part` written with '/'; the list shows paths with the system's separator.
    long rowWithPath(const std::string& part) {
        const std::string shown = fs::path(part).make_preferred().string();
        for (long row = 0; row < panel->list()->GetItemCount(); ++row)
            if (s(panel->list()->GetItemText(row, 5)).find(shown) != std::string::npos) return row;
        return -1;
    }
    void select(long row) {
        panel->list()->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                    wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        guitest::pump(20);
    }

    TempDir dir;
    fs::path a = dir / "a", b = dir / "b";
    wxFrame* frame = nullptr;
    PluginPanel* panel = nullptr;
};

TEST_F(GuiPluginView, TheChosenRowsFileIsTheOneChanged) {
    guitest::DialogScript script(wxID_YES);
    use(a);
    clickLabelled(panel, "Scan");
    waitIdle();
    ASSERT_EQ(panel->list()->GetItemCount(), 3);
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "");
    // The disabled plugin: muted text, and the button reads "Enable".
    const long off = rowWithPath("Off.dll");
    ASSERT_GE(off, 0);
    EXPECT_EQ(panel->list()->textTone(off), ui::Muted);
    select(off);
    EXPECT_EQ(s(wxButton::GetLabelText(buttonLabelled(panel, "Enable")->GetLabel())), "Enable");

    const long script_ = rowWithPath("scripts/Foo.dll");
    ASSERT_GE(script_, 0);
    select(script_);
    EXPECT_EQ(s(wxButton::GetLabelText(buttonLabelled(panel, "Disable")->GetLabel())), "Disable");
    clickLabelled(panel, "Disable");
    waitIdle();
    EXPECT_TRUE(fs::exists(a / "scripts/Foo.dll.disabled"));
    EXPECT_FALSE(fs::exists(a / "scripts/Foo.dll"));
    EXPECT_TRUE(fs::exists(a / "plugins/Foo.dll"));
    EXPECT_FALSE(fs::exists(a / "plugins/Foo.dll.disabled"));

    const long rage = rowWithPath("plugins/Foo.dll");
    ASSERT_GE(rage, 0);
    select(rage);
    clickLabelled(panel, "Delete");
    waitIdle();
    EXPECT_FALSE(fs::exists(a / "plugins/Foo.dll"));
    EXPECT_TRUE(fs::exists(a / "scripts/Foo.dll.disabled"));
}

TEST_F(GuiPluginView, ANewGameFolderEmptiesTheListAndARunningTaskBlocksTheActions) {
    guitest::DialogScript script(wxID_YES);
    use(a);
    clickLabelled(panel, "Scan");
    waitIdle();
    select(0);
    use(b);
    EXPECT_EQ(panel->list()->GetItemCount(), 0);
    clickLabelled(panel, "Disable");
    clickLabelled(panel, "Delete");
    guitest::pump(50);
    EXPECT_FALSE(panel->isBusy());
    for (const fs::path& game : {a, b}) {
        EXPECT_TRUE(fs::exists(game / "plugins/Foo.dll"));
        EXPECT_TRUE(fs::exists(game / "scripts/Foo.dll"));
    }

    clickLabelled(panel, "Scan");
    waitIdle();
    std::atomic<bool> release{false};
    ASSERT_TRUE(panel->startJobForTesting(heldUntil(release)));
    select(0);
    for (const char* off : {"Scan", "Check for updates", "Update selected", "Install...", "Delete"})
        EXPECT_FALSE(buttonLabelled(panel, off)->IsEnabled()) << off;
    const std::size_t dialogs = script.seen.size();
    clickLabelled(panel, "Delete");
    EXPECT_EQ(script.seen.size(), dialogs);
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "Wait until the running task has finished.");
    release = true;
    waitIdle();
    EXPECT_TRUE(fs::exists(b / "plugins/Foo.dll"));
}

// The view's settings file is read on a worker: while the read is held the
// window answers, Scan and the update actions are off (Install, which needs
// no settings, is not) and a scan asked for waits. Released, the file asked
// for last is the one used, the scan runs with its plugin ids, and a key set
// while a file was read is kept.
TEST_F(GuiPluginView, TheSettingsFileIsReadOnAWorkerAndTheScanWaitsForIt) {
    use(a);
    write(dir / "first.ini", "[API]\r\nKey=first\r\n\r\n[PluginIds]\r\nFoo=11\r\n");
    write(dir / "second.ini", "[API]\r\nKey=second\r\n\r\n[PluginIds]\r\nFoo=22\r\n");
    // Every read of the settings file is held on its worker until released.
    guitest::HeldReads held;
    auto fileIdsOfFoo = [this] {
        std::vector<std::int32_t> ids;
        for (const PluginInfo& p : panel->plugins())
            if (p.name == "Foo") ids.push_back(p.fileId);
        return ids;
    };

    panel->setConfigFile(dir / "first.ini");
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() == 1; }, 10000));
    panel->setConfigFile(dir / "second.ini");
    panel->rescan();
    wxTimer timer;
    bool fired = false;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
    timer.StartOnce(30);
    EXPECT_TRUE(guitest::pumpUntil([&] { return fired; }, 5000));
    EXPECT_TRUE(panel->isReadingSettings());
    for (const char* off : {"Scan", "Check for updates", "Update all..."})
        EXPECT_FALSE(buttonLabelled(panel, off)->IsEnabled()) << off;
    EXPECT_TRUE(buttonLabelled(panel, "Install...")->IsEnabled());
    clickLabelled(panel, "Scan");
    guitest::pump(50);
    EXPECT_FALSE(panel->isBusy());
    EXPECT_EQ(panel->list()->GetItemCount(), 0);
    EXPECT_EQ(panel->apiKey(), "");
    EXPECT_EQ(held.reads(), 1);

    held.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !panel->isReadingSettings(); }, 10000));
    EXPECT_EQ(held.reads(), 2);  // the first file's answer was dropped for a read of the second
    EXPECT_EQ(panel->apiKey(), "second");
    // The scan asked for meanwhile runs now, with the second file's ids.
    ASSERT_TRUE(guitest::pumpUntil([&] { return panel->list()->GetItemCount() == 3 && !panel->isBusy(); }, 30000));
    EXPECT_EQ(fileIdsOfFoo(), (std::vector<std::int32_t>{22, 22}));
    EXPECT_TRUE(buttonLabelled(panel, "Scan")->IsEnabled());

    held.hold();
    panel->setConfigFile(dir / "first.ini");
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() == 3; }, 10000));
    EXPECT_FALSE(buttonLabelled(panel, "Scan")->IsEnabled());
    panel->setApiKey("typed");
    held.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !panel->isReadingSettings(); }, 10000));
    EXPECT_EQ(panel->apiKey(), "typed");
    clickLabelled(panel, "Scan");
    waitIdle();
    EXPECT_EQ(fileIdsOfFoo(), (std::vector<std::int32_t>{11, 11}));
}

std::string zipBytes(const std::vector<testsupport::ZipFile>& files) {
    TempDir dir;
    EXPECT_TRUE(testsupport::writeZip(dir / "p.zip", files));
    std::ifstream in(dir / "p.zip", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(GuiPluginView, UpdateAllGoesOnAfterAFailingSecondPlugin) {
    TempDir cache;
    testsupport::ScopedEnv env;
    env.set("XDG_CACHE_HOME", cache.path().string());
    testsupport::LoopbackWeb web;
    guitest::DialogScript script(wxID_YES);
    for (const char* name : {"Alpha", "Beta", "Gamma"})
        write(a / "plugins/Corvane" / (std::string(name) + ".dll"), std::string("old ") + name);
    use(a);
    clickLabelled(panel, "Scan");
    waitIdle();
    // As an update check leaves them: ids, newer versions, the key.
    ASSERT_TRUE(panel->startJobForTesting([this](ui::ViewTask::Job&) {
        PluginManager& m = panel->managerForTesting();
        m.apiKey = "key";
        std::int32_t id = 10;
        for (PluginInfo& p : m.plugins)
            if (p.category == 0) {
                p.fileId = ++id;
                p.latestVersion = "2.0";
                p.updateAvailable = true;
            }
        return wxString("marked");
    }));
    waitIdle();
    ASSERT_TRUE(buttonLabelled(panel, "Update all...")->IsEnabled());
    const std::string page = "https://www.lcpdfr.com/files/file/11-x/";
    auto reply = [&page] { return "{\"version\":\"2.0\",\"pageUrl\":\"" + page + "\"}"; };
    web.server.push(testsupport::answer(200, reply()));
    web.server.push(testsupport::answer(200, zipBytes({{"Alpha.dll", "new Alpha"}})));
    web.server.push(testsupport::answer(200, reply()));
    web.server.push(testsupport::answer(404, ""));
    web.server.push(testsupport::answer(200, reply()));
    web.server.push(testsupport::answer(200, zipBytes({{"Gamma.dll", "new Gamma"}})));
    clickLabelled(panel, "Update all...");
    ASSERT_FALSE(script.seen.empty());
    EXPECT_EQ(script.seen.back().title, "Update all");
    EXPECT_EQ(script.seen.back().message.rfind("Update these 3 plugins?\n  Alpha\n  Beta\n  Gamma\n\n", 0), 0u);
    waitIdle();
    const std::string summary = s(panel->statusLine()->GetLabel());
    EXPECT_EQ(summary.rfind("2 of 3 plugins updated. Not updated: Beta (", 0), 0u) << summary;
    auto read = [](const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read(a / "plugins/Corvane/Alpha.dll"), "new Alpha");
    EXPECT_EQ(read(a / "plugins/Corvane/Beta.dll"), "old Beta");
    EXPECT_EQ(read(a / "plugins/Corvane/Gamma.dll"), "new Gamma");
}

// Scan and Check for updates run as the view's job. While one is held its
// row shows it with Cancel on, the last result's line is empty and every
// action is off; Cancel, and Esc pressed with the focus in the plugin list,
// end it within a second with "Cancelled.". A check that finds no plugin with
// an id says so once its row has gone.
TEST_F(GuiPluginView, AHeldJobShowsInTheRowAndCancelOrEscEndsIt) {
    guitest::DialogScript script(wxID_OK);
    use(a);
    clickLabelled(panel, "Scan");
    waitIdle();
    ASSERT_EQ(panel->list()->GetItemCount(), 3);
    ui::ProgressRow* row = panel->progressRow();
    EXPECT_FALSE(row->IsShown());
    EXPECT_FALSE(row->cancelButton()->IsEnabled());

    clickLabelled(panel, "Check for updates");
    waitIdle();
    EXPECT_FALSE(row->IsShown());
    EXPECT_EQ(s(panel->statusLine()->GetLabel()), "No plugins have an lcpdfr.com ID configured.");

    ui::native::present(frame);
    guitest::pump(150);
    struct Case {
        const char* action;
        bool esc;  // else Cancel
    };
    for (const Case c : {Case{"Check for updates", false}, Case{"Scan", true}}) {
        SCOPED_TRACE(std::string(c.action) + (c.esc ? " ended by Esc" : " ended by Cancel"));
        select(rowWithPath("scripts/Foo.dll"));
        guitest::HeldJobs held;
        clickLabelled(panel, c.action);
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        EXPECT_TRUE(panel->isBusy());
        EXPECT_TRUE(row->IsShownOnScreen());
        EXPECT_EQ(s(row->statusLine()->GetLabel()), "Starting...");
        EXPECT_TRUE(row->cancelButton()->IsEnabled());
        EXPECT_EQ(s(panel->statusLine()->GetLabel()), "");
        for (const char* off :
             {"Scan", "Check for updates", "Update selected", "Update all...", "Install...", "Disable", "Delete"}) {
            ASSERT_NE(buttonLabelled(panel, off), nullptr) << off;
            EXPECT_FALSE(buttonLabelled(panel, off)->IsEnabled()) << off;
        }
        if (c.esc) {
            panel->list()->SetFocus();
            ASSERT_TRUE(guitest::pumpUntil([&] { return focusIn(panel->list()); }));
            wxUIActionSimulator keys;
            keys.Char(WXK_ESCAPE);
        } else {
            guitest::click(row->cancelButton());
            EXPECT_EQ(s(row->statusLine()->GetLabel()), "Cancelling...");
        }
        EXPECT_TRUE(guitest::pumpUntil([&] { return !panel->isBusy(); }, 1000));
        waitIdle();
        EXPECT_FALSE(row->IsShown());
        EXPECT_EQ(s(panel->statusLine()->GetLabel()), "Cancelled.");
        EXPECT_EQ(held.jobs(), 1);
    }
    EXPECT_TRUE(script.seen.empty());
}

// Closing the window while a change is held waits for the change, which is
// finished rather than cut, and returns as soon as it has ended.
TEST_F(GuiPluginView, ClosingTheWindowWhileAJobIsHeldReturnsOnceItEnds) {
    use(a);
    clickLabelled(panel, "Scan");
    waitIdle();
    select(rowWithPath("scripts/Foo.dll"));
    guitest::HeldJobs held;
    clickLabelled(panel, "Disable");
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
    EXPECT_TRUE(fs::exists(a / "scripts/Foo.dll"));
    // A close that does not end the job waits for this release instead.
    std::atomic<bool> closed{false};
    std::thread releaser([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!closed.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held.release();
    });
    const long long took = guitest::closeAndWait(frame);
    closed = true;
    releaser.join();
    ASSERT_GE(took, 0) << "the window is still there";
    panel = nullptr;
    EXPECT_LT(took, 1000);
    EXPECT_FALSE(held.holding());
    EXPECT_TRUE(fs::exists(a / "scripts/Foo.dll.disabled"));
    EXPECT_FALSE(fs::exists(a / "scripts/Foo.dll"));
}

// The view in the main window with a scan held, light and dark, at the
// default and the smallest window size: the progress row is whole and
// overlaps nothing.
class GuiPluginWindow : public apptest::AppTest {};

TEST_F(GuiPluginWindow, TheProgressRowOfARunningJobFitsAtEverySize) {
    if (!guitest::haveDisplay()) GTEST_SKIP() << "no display";
    const fs::path game = legacyFolder();
    write(game / "plugins/Foo.dll", "rage foo");
    write(game / "scripts/Foo.dll", "script foo");
    write(game / "plugins/Off.dll.disabled", "off");
    guitest::DialogScript script(wxID_OK);
    for (const std::string theme : {"light", "dark"}) {
        open({"--game-dir", game.string()}, theme);
        frame->selectView(kPluginsView);
        auto* view = static_cast<PluginPanel*>(frame->view(kPluginsView));
        ASSERT_TRUE(guitest::pumpUntil([view] { return view->isSettled() && !view->isBusy(); }, 60000));
        guitest::click(buttonLabelled(view, "Scan"));
        ASSERT_TRUE(guitest::pumpUntil([view] { return !view->isBusy(); }, 60000));
        EXPECT_EQ(view->list()->GetItemCount(), 3) << s(view->statusLine()->GetLabel());
        {
            guitest::HeldJobs held;
            guitest::click(buttonLabelled(view, "Scan"));
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
            guitest::expectRunningRowAtEverySize(frame, view->progressRow(), "plugins_" + theme + "_running");
            guitest::click(view->progressRow()->cancelButton());
            ASSERT_TRUE(guitest::pumpUntil([view] { return !view->isBusy(); }, 60000));
        }
        guitest::destroyFrame(frame);
    }
}

}  // namespace

// "Choose category" shows every category as a whole row.
TEST_F(GuiPluginView, ChooseCategoryShowsEveryCategoryWhole) {
    guitest::DialogScript script;
    script.push(guitest::pictureThenClose(guitest::shotsFolder() / "choose_category.png"));
    const std::unique_ptr<wxSingleChoiceDialog> dialog = pluginview::categoryDialog(panel);
    const int answer = dialog->ShowModal();
    EXPECT_EQ(answer, wxID_CANCEL);
    wxListBox* list = nullptr;
    for (wxWindow* child : dialog->GetChildren())
        if (auto* box = dynamic_cast<wxListBox*>(child)) list = box;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), pluginview::installCategories().size());
    EXPECT_GE(list->GetCountPerPage(), static_cast<int>(list->GetCount()));
}

// The two rows of buttons begin at the same place, and so does a running
// job's row, whose Cancel ends where the list does.
TEST_F(GuiPluginView, TheButtonRowsLineUp) {
    use(a);
    std::atomic<bool> release{false};
    ASSERT_TRUE(panel->startJobForTesting(heldUntil(release)));
    for (const wxSize size : {wxSize(1120, 720), wxSize(940, 600)}) {
        frame->SetClientSize(frame->FromDIP(size));
        guitest::pump(60);
        wxButton* scan = buttonLabelled(panel, "Scan");
        wxButton* install = buttonLabelled(panel, "Install...");
        ui::ProgressRow* row = panel->progressRow();
        ASSERT_TRUE(scan && install && row->IsShownOnScreen());
        EXPECT_EQ(install->GetPosition().x, scan->GetPosition().x) << size.x;
        EXPECT_EQ(row->GetPosition().x, scan->GetPosition().x) << size.x;
        EXPECT_EQ(row->GetPosition().x + row->cancelButton()->GetRect().GetRight(),
                  panel->list()->GetRect().GetRight())
            << size.x;
    }
    release = true;
    waitIdle();
}
