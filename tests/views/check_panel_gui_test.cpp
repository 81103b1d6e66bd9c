// The Check view and the key-settings editor in the real main window under
// Xvfb: runs asked for during a run and during a repair, a held or stuck run
// in the view's row, cancelled and closed over, rows that cannot be
// repaired, a preview with too little space, an interrupted repair with its
// banner and restore, a row's page opened three ways, showing the page and F5
// with the header and the status bar; the editor after a key change killed in
// a child, its close rules while a change runs, and its key settings read off
// the window's thread.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/app_fixture.h"
#include "gui_support/user_input.h"
#include "foundation/fileops.h"
#include "repair/fix_plan.h"
#include "repair/fix_run.h"
#include "repair/hotkey_scan.h"
#include "repair/hotkey_write.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "ui/control_helpers.h"
#include "ui/native.h"
#include "ui/status_bar.h"
#include "ui/theme.h"
#include "ui/game_check.h"
#include "ui/reader.h"
#include "views/check_panel.h"
#include "views/hotkey_dialog.h"

namespace apptest {
namespace {

const std::string kPlugin = "a callout plugin built against Corvane";
const std::string kOtherIni = "[Keys]\n// a comment\nMenuKey = F9   ; opens the menu\n";

void click(wxWindow* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(e);
}

void selectRow(wxListCtrl* list, long row) {
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

long rowWithTitle(wxListCtrl* list, const wxString& title) {
    for (long row = 0; row < list->GetItemCount(); ++row)
        if (list->GetItemText(row, 2) == title) return row;
    return -1;
}

checkview::TaggedResult result(int severity, const wchar_t* title, std::string link = {}, std::int32_t kind = 0,
                               std::string arg = {}) {
    checkview::TaggedResult r;
    r.finding.severity = severity;
    r.finding.title = title;
    r.finding.helpUrl = std::move(link);
    r.finding.repairKind = kind;
    r.finding.repairArg = std::move(arg);
    return r;
}

Finding misplacedFinding() {
    Finding f;
    f.id = "plugins.misplaced";
    f.repairKind = 1;
    f.repairArg = "plugins.move";
    return f;
}


// The child of the crash tests: one guarded change in a fresh process (no
// window toolkit), ended at its n-th move of a file. Its arguments: "fix" or
// "hotkey", the game folder, the snapshot folder and n.
const testsupport::ChildBody kKilledChange("check-killed-change", [](const testsupport::ChildArgs& args) {
    const std::string& what = args.at(0);
    const fs::path game = args.at(1);
    const fs::path snaps = args.at(2);
    const int at = std::stoi(args.at(3));
    fileops::WindowsFileOps real;
    testsupport::CrashingFileOps crashing(real, at, {fileops::Slot::moveFile, fileops::Slot::moveChecked});
    repair::ChangeHooks hooks;
    hooks.fileOps = &crashing;
    if (what == "fix") {
        fix::run(fix::planMovePlugins(game, misplacedFinding()), game, snaps, hooks);
    } else {
        for (const auto& s : hotkeys::scan(game, {}).settings)
            if (s.name == "MenuKey") hotkeys::write(game, snaps, snaps.parent_path() / "work", s, "F7", hooks);
    }
    return 0;
});

// Runs the change above in a child; its exit code, -1 when it did not exit.
int killedChange(const char* what, const fs::path& game, const fs::path& snaps, int at) {
    const testsupport::ChildEnd end =
        testsupport::runChild(kKilledChange, {what, game.string(), snaps.string(), std::to_string(at)});
    return end.exited ? end.exitCode : -1;
}

class GuiCheckView : public AppTest {
protected:
    // Repair selected and Restore look for a running game before they go on:
    // made at once here, so that a click is followed by its dialogs; the look
    // on a worker has its own test.
    void SetUp() override {
        AppTest::SetUp();
        ui::GameRunCheck::lookAtOnceForTesting() = true;
    }
    void TearDown() override {
        ui::GameRunCheck::lookAtOnceForTesting() = false;
        AppTest::TearDown();
    }
    void openView(const std::string& theme = "light") {
        game = legacyFolder();
        snaps = dir / "snaps";
        open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()}, theme);
        frame->selectView(kCheckView);
        view = static_cast<CheckPanel*>(frame->view(kCheckView));
        // The first run starts once the window has read the installation:
        // waited for, then its end.
        ASSERT_TRUE(guitest::pumpUntil([this] { return view->runsStarted() > 0; }, 60000));
        ASSERT_TRUE(idle());
    }
    bool idle() {
        return guitest::pumpUntil([this] { return !view->isChecking() && !view->isBusy(); }, 60000);
    }
    // Clicks Repair selected... and waits for the end of the view's task: the
    // preparation (and the preview it leads to) and a repair after it.
    bool repairAndWait() {
        click(view->repairButton());
        return guitest::pumpUntil([this] { return !view->isBusy() && !view->isLookingForGame(); }, 60000);
    }
    void addMisplacedPlugin() {
        legacyFolder();
        dir.write("game/plugins/Callouts.dll", kPlugin);
        dir.write("game/plugins/Corvane.dll", "Corvane");
    }

    fs::path game, snaps;
    CheckPanel* view = nullptr;
};

TEST_F(GuiCheckView, ASecondRunDuringARunGivesExactlyOneMoreAndDropsTheFirst) {
    openView();
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    view->checksOverride = [&](const fs::path&, const std::atomic<bool>&) {
        const int n = ++calls;
        if (n == 1)
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::vector<checkview::TaggedResult>{result(2, n == 1 ? L"first run" : L"later run")};
    };
    const int before = view->runsStarted();
    view->runChecks();
    EXPECT_TRUE(view->isChecking());
    EXPECT_FALSE(view->runButton()->IsEnabled());
    EXPECT_EQ(frame->checkButton()->GetLabelText(), "Check: running...");
    view->runChecks();  // the page shown again
    wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
    frame->GetEventHandler()->ProcessEvent(f5);
    release = true;
    ASSERT_TRUE(idle());
    EXPECT_EQ(view->runsStarted(), before + 2);
    EXPECT_EQ(calls.load(), 2);
    ASSERT_EQ(view->resultList()->GetItemCount(), 1);
    EXPECT_EQ(view->resultList()->GetItemText(0, 2), "later run");
    EXPECT_EQ(frame->checkButton()->GetLabelText(), "Check: 0 errors, 1 warnings");
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(1), "Check: 0 errors, 1 warnings");
    EXPECT_EQ(frame->toneStatusBar()->tone(1), ui::Warning);
}

// A long title is readable whole: the Check column grows to it at the
// default size; at the smallest, where the Details column keeps its room, a
// title still cut shows whole in the details line of its row.
TEST_F(GuiCheckView, TheCheckColumnShowsLongTitlesWhole) {
    openView();
    const wchar_t* title = L"ScriptHookVDotNet is older than the scripts in the scripts folder need";
    view->checksOverride = [&](const fs::path&, const std::atomic<bool>&) {
        return std::vector<checkview::TaggedResult>{result(2, title), result(0, L"fine")};
    };
    wxListCtrl* list = view->resultList();
    for (const wxSize size : {wxSize(1120, 720), wxSize(940, 600)}) {
        frame->SetClientSize(frame->FromDIP(size));
        view->runChecks();
        ASSERT_TRUE(idle());
        guitest::pump(100);
        wxClientDC dc(list);
        dc.SetFont(list->GetFont());
        const bool whole = list->GetColumnWidth(2) >= dc.GetTextExtent(title).GetWidth() + list->FromDIP(8);
        if (size.x == 1120) EXPECT_TRUE(whole) << list->GetColumnWidth(2);
        // The Status and Area columns make room for it by fitting their
        // texts, but keep their headings whole.
        for (int c = 0; c < 2 && size.x == 1120; ++c) {
            wxListItem heading;
            heading.SetMask(wxLIST_MASK_TEXT);
            ASSERT_TRUE(list->GetColumn(c, heading));
            EXPECT_GE(list->GetColumnWidth(c), dc.GetTextExtent(heading.GetText()).GetWidth() + list->FromDIP(8)) << c;
        }
        EXPECT_GE(list->GetColumnWidth(3), list->FromDIP(200)) << size.x;
        selectRow(list, rowWithTitle(list, title));
        guitest::pump(30);
        EXPECT_TRUE(view->detailsLabel()->GetLabel().Contains(title)) << view->detailsLabel()->GetLabel();
    }
}

TEST_F(GuiCheckView, ShowingThePageAndF5RunTheChecksAndTheHeaderFollows) {
    openView();
    view->checksOverride = [](const fs::path&, const std::atomic<bool>&) {
        return std::vector<checkview::TaggedResult>{result(3, L"broken"), result(0, L"fine")};
    };
    frame->selectView(kLibraryView);
    guitest::pump(30);
    int before = view->runsStarted();
    frame->selectView(kCheckView);
    ASSERT_TRUE(idle());
    EXPECT_EQ(view->runsStarted(), before + 1);
    before = view->runsStarted();
    wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
    frame->GetEventHandler()->ProcessEvent(f5);
    ASSERT_TRUE(idle());
    EXPECT_EQ(view->runsStarted(), before + 1);
    EXPECT_EQ(frame->checkButton()->GetLabelText(), "Check: 1 errors, 0 warnings");
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(1), "Check: 1 errors, 0 warnings");
    EXPECT_EQ(frame->toneStatusBar()->tone(1), ui::Error);
    EXPECT_EQ(view->summaryLabel()->GetLabel(), "1 errors, 0 warnings");
    // F5 on another page runs nothing here.
    frame->selectView(kLibraryView);
    guitest::pump(30);
    before = view->runsStarted();
    frame->GetEventHandler()->ProcessEvent(f5);
    guitest::pump(30);
    EXPECT_EQ(view->runsStarted(), before);
}

TEST_F(GuiCheckView, OnlyAKnownRepairEnablesRepairSelected) {
    openView();
    view->checksOverride = [](const fs::path&, const std::atomic<bool>&) {
        return std::vector<checkview::TaggedResult>{result(3, L"kind zero", {}, 0, "plugins.move"),
                                                    result(3, L"unknown id", {}, 1, "disk.format"),
                                                    result(3, L"movable", {}, 1, "plugins.move")};
    };
    view->runChecks();
    ASSERT_TRUE(idle());
    wxListCtrl* list = view->resultList();
    for (const char* title : {"kind zero", "unknown id"}) {
        selectRow(list, rowWithTitle(list, title));
        guitest::pump(20);
        EXPECT_FALSE(view->repairButton()->IsEnabled()) << title;
    }
    selectRow(list, rowWithTitle(list, "movable"));
    guitest::pump(20);
    EXPECT_TRUE(view->repairButton()->IsEnabled());
    EXPECT_EQ(view->detailsLabel()->GetLabel(), "movable");
}

TEST_F(GuiCheckView, TooLittleSpaceOffersOnlyCloseWithTheEstimateInRed) {
    addMisplacedPlugin();
    openView();
    view->estimateOverride = [](fix::SnapshotEstimate& e) {
        e.ok = true;
        e.enough = false;
        e.freeBytes = 1024;
    };
    wxListCtrl* list = view->resultList();
    const long row = rowWithTitle(list, "Corvane plugins are in the wrong folder");
    ASSERT_GE(row, 0);
    selectRow(list, row);
    guitest::pump(20);
    ASSERT_TRUE(view->repairButton()->IsEnabled());
    bool looked = false;
    guitest::DialogScript script(wxID_OK);
    script.push([&](wxDialog* d) {
        looked = true;
        wxButton* repair = dynamic_cast<wxButton*>(d->FindWindow(wxID_OK));
        wxButton* cancel = dynamic_cast<wxButton*>(d->FindWindow(wxID_CANCEL));
        EXPECT_TRUE(repair && !repair->IsShown() && !repair->IsEnabled());
        EXPECT_TRUE(cancel && cancel->GetLabelText() == "Close");
        bool red = false;
        for (wxWindow* child : d->GetChildren())
            if (auto* t = dynamic_cast<wxStaticText*>(child);
                t && t->GetLabel().Contains("not enough") && t->GetForegroundColour() == ui::toneColour(ui::Error))
                red = true;
        EXPECT_TRUE(red);
        return wxID_OK;  // even an OK answer must change nothing
    });
    ASSERT_TRUE(repairAndWait());
    EXPECT_TRUE(looked);
    EXPECT_FALSE(view->isBusy());
    EXPECT_TRUE(fs::exists(game / "plugins/Callouts.dll"));
    EXPECT_FALSE(fs::exists(game / "plugins/Corvane/Callouts.dll"));
}

TEST_F(GuiCheckView, ARepairRunsBehindItsSnapshotAndRefusesRunsMeanwhile) {
    addMisplacedPlugin();
    openView();
    wxListCtrl* list = view->resultList();
    selectRow(list, rowWithTitle(list, "Corvane plugins are in the wrong folder"));
    guitest::pump(20);
    guitest::DialogScript script(wxID_OK);
    script.push(wxID_OK);  // the preview
    click(view->repairButton());
    ASSERT_TRUE(view->isBusy());
    EXPECT_EQ(frame->snapshotTaskGuard(), "Wait until the running task in the game folder has finished.");
    const int before = view->runsStarted();
    view->runChecks();
    EXPECT_EQ(view->runsStarted(), before);
    EXPECT_FALSE(view->isChecking());
    EXPECT_FALSE(view->repairButton()->IsEnabled());
    EXPECT_FALSE(view->runButton()->IsEnabled());
    ASSERT_TRUE(guitest::pumpUntil([this] { return !view->isBusy(); }, 60000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(view->runsStarted(), before + 1);  // the run after the repair
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(0).empty(), false);
    EXPECT_TRUE(script.saw("Repair made", "The repair was made and verified."));
    // The summary says how the repair ended, not the snapshot's last step.
    EXPECT_TRUE(view->summaryLabel()->GetLabel().StartsWith("Repair made.")) << view->summaryLabel()->GetLabel();
    EXPECT_EQ(fs::exists(game / "plugins/Corvane/Callouts.dll"), true);
    EXPECT_EQ(rowWithTitle(list, "Corvane plugins are in the wrong folder"), -1);
    EXPECT_EQ(frame->snapshotTaskGuard(), "");
}

// Repair selected looks for a running game on a worker: while the look is
// held the window answers and the repair and restore buttons are off, a
// second click starts nothing, and when the look answers the preview comes
// and the repair is made.
TEST_F(GuiCheckView, TheLookForARunningGameBeforeARepairIsMadeOffTheWindowsThread) {
    addMisplacedPlugin();
    openView();
    wxListCtrl* list = view->resultList();
    selectRow(list, rowWithTitle(list, "Corvane plugins are in the wrong folder"));
    guitest::pump(20);
    ASSERT_TRUE(view->repairButton()->IsEnabled());
    ui::GameRunCheck::lookAtOnceForTesting() = false;
    guitest::HeldReads held;
    guitest::DialogScript script(wxID_OK);
    script.push(wxID_OK);  // the preview
    click(view->repairButton());
    EXPECT_TRUE(view->isLookingForGame());
    EXPECT_FALSE(view->repairButton()->IsEnabled());
    guitest::pump(150);  // the window answers meanwhile
    click(view->repairButton());
    EXPECT_TRUE(script.seen.empty());
    EXPECT_FALSE(view->isBusy());
    EXPECT_EQ(held.reads(), 1);
    held.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return script.saw("Repair made", ""); }, 60000));
    ASSERT_TRUE(idle());
    // One look, one preview: the click meanwhile left nothing to follow it.
    EXPECT_EQ(std::count_if(script.seen.begin(), script.seen.end(),
                            [](const auto& d) { return d.title == "Repair made"; }),
              1);
    EXPECT_EQ(fs::exists(game / "plugins/Corvane/Callouts.dll"), true);
}

// A repair's preparation (its plan and the estimate of its safety snapshot)
// runs as the view's task: while it is held the row shows it with Cancel, the
// window answers and the actions are off; Esc from the list cancels it, no
// preview comes and nothing changes. Then a repair goes through to the end.
TEST_F(GuiCheckView, ARepairsPreparationRunsInTheRowAndEscCancelsIt) {
    addMisplacedPlugin();
    openView();
    wxListCtrl* list = view->resultList();
    selectRow(list, rowWithTitle(list, "Corvane plugins are in the wrong folder"));
    guitest::pump(20);
    guitest::DialogScript script(wxID_OK);
    {
        guitest::HeldJobs held;
        click(view->repairButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        EXPECT_TRUE(view->isBusy());
        ui::ProgressRow* row = view->progressRow();
        EXPECT_TRUE(row->IsShown());
        EXPECT_EQ(row->statusLine()->GetLabel(), "Estimating the safety snapshot...");
        EXPECT_TRUE(row->cancelButton()->IsEnabled());
        for (wxButton* off : {view->repairButton(), view->runButton()}) EXPECT_FALSE(off->IsEnabled());
        // The window answers: the filter shows fewer rows.
        const int rows = list->GetItemCount();
        view->showOkBox()->SetValue(false);
        wxCommandEvent untick(wxEVT_CHECKBOX, view->showOkBox()->GetId());
        view->showOkBox()->GetEventHandler()->ProcessEvent(untick);
        guitest::pump(100);
        EXPECT_LT(list->GetItemCount(), rows);
        wxKeyEvent esc(wxEVT_CHAR_HOOK);
        esc.m_keyCode = WXK_ESCAPE;
        esc.SetEventObject(list);
        list->GetEventHandler()->ProcessEvent(esc);
        EXPECT_EQ(row->statusLine()->GetLabel(), "Cancelling...");
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 60000));
        EXPECT_FALSE(row->IsShown());
        EXPECT_TRUE(script.seen.empty());
        EXPECT_EQ(frame->toneStatusBar()->GetStatusText(0), "Cancelled.");
        EXPECT_EQ(held.jobs(), 1);
    }
    EXPECT_TRUE(fs::exists(game / "plugins/Callouts.dll"));
    view->showOkBox()->SetValue(true);
    wxCommandEvent tick(wxEVT_CHECKBOX, view->showOkBox()->GetId());
    view->showOkBox()->GetEventHandler()->ProcessEvent(tick);
    selectRow(list, rowWithTitle(list, "Corvane plugins are in the wrong folder"));
    guitest::pump(20);
    script.push(wxID_OK);  // the preview
    ASSERT_TRUE(repairAndWait());
    EXPECT_TRUE(script.saw("Repair made", "The repair was made and verified."));
    EXPECT_TRUE(fs::exists(game / "plugins/Corvane/Callouts.dll"));
}

// The view with its task held in the main window, light and dark, at the
// default and the smallest size: the row is whole and overlaps nothing.
TEST_F(GuiCheckView, TheProgressRowOfARunningTaskFitsAtEverySize) {
    addMisplacedPlugin();
    for (const std::string theme : {"light", "dark"}) {
        guitest::destroyFrame(frame);
        openView(theme);
        wxListCtrl* list = view->resultList();
        selectRow(list, rowWithTitle(list, "Corvane plugins are in the wrong folder"));
        guitest::pump(20);
        guitest::DialogScript script(wxID_CANCEL);
        guitest::HeldJobs held;
        click(view->repairButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        guitest::expectRunningRowAtEverySize(frame, view->progressRow(), "check_" + theme + "_running");
        click(view->progressRow()->cancelButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 60000));
    }
}

void pressEscape(wxWindow* focus) {
    wxKeyEvent esc(wxEVT_CHAR_HOOK);
    esc.m_keyCode = WXK_ESCAPE;
    esc.SetEventObject(focus);
    focus->GetEventHandler()->ProcessEvent(esc);
}

// A check run that does not stop when told: it ends when the test lets it go,
// or after five seconds (a view that waits for it is then seen to be late,
// not stuck). It owns what it uses, as it outlives a view that left it behind.
struct StuckChecks {
    std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ends = std::make_shared<std::atomic<bool>>(false);
    std::function<std::vector<checkview::TaggedResult>(const fs::path&, const std::atomic<bool>&)> run() const {
        return [entered = entered, ends = ends](const fs::path&, const std::atomic<bool>&) {
            *entered = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!*ends && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::vector<checkview::TaggedResult>{result(2, L"a stuck run's row")};
        };
    }
    ~StuckChecks() { *ends = true; }
};

// A check run is the view's job: held, it shows in the row with Cancel while
// Run checks and Repair selected are off, and the focus of the button that
// started it goes on. Cancel and Esc end it within a second, also when its
// read does not stop; the rows of the last run stay.
TEST_F(GuiCheckView, AHeldCheckRunsInTheRowAndCancelAndEscEndItWithinASecond) {
    addMisplacedPlugin();
    openView();
    wxListCtrl* list = view->resultList();
    ui::ProgressRow* row = view->progressRow();
    struct Case {
        const char* name;
        bool stuckRead;  // else the job is held before its read
        bool escape;     // else Cancel is clicked
    };
    for (const Case c : {Case{"Cancel", false, false}, Case{"Esc", false, true}, Case{"Esc, stuck read", true, true},
                         Case{"Cancel, stuck read", true, false}}) {
        SCOPED_TRACE(c.name);
        selectRow(list, rowWithTitle(list, "Corvane plugins are in the wrong folder"));
        guitest::pump(20);
        ASSERT_TRUE(view->repairButton()->IsEnabled());
        const int rows = list->GetItemCount();
        StuckChecks stuck;
        view->checksOverride = c.stuckRead ? stuck.run() : nullptr;
        std::optional<guitest::HeldJobs> held;
        if (!c.stuckRead) held.emplace();
        view->runButton()->SetFocus();
        guitest::pump(20);
        click(view->runButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return c.stuckRead ? stuck.entered->load() : held->holding(); }));
        guitest::pump(50);
        EXPECT_TRUE(view->isChecking());
        EXPECT_FALSE(view->isBusy());  // a check run changes nothing
        EXPECT_TRUE(row->IsShownOnScreen());
        EXPECT_EQ(row->statusLine()->GetLabel(), "Checking...");
        EXPECT_TRUE(row->cancelButton()->IsEnabled());
        for (wxButton* off : {view->runButton(), view->repairButton()}) EXPECT_FALSE(off->IsEnabled());
        EXPECT_EQ(frame->checkButton()->GetLabelText(), "Check: running...");
        if (!c.stuckRead) {
            wxWindow* focus = wxWindow::FindFocus();
            ASSERT_NE(focus, nullptr);
            EXPECT_TRUE(focus->IsEnabled());
            EXPECT_EQ(wxGetTopLevelParent(focus), frame);
        }

        const auto start = std::chrono::steady_clock::now();
        if (c.escape)
            pressEscape(list);
        else
            click(row->cancelButton());
        EXPECT_EQ(row->statusLine()->GetLabel(), "Cancelling...");
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isChecking(); }, 10000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_FALSE(row->IsShown());
        EXPECT_EQ(frame->toneStatusBar()->GetStatusText(0), "Cancelled.");
        EXPECT_EQ(list->GetItemCount(), rows);
        EXPECT_NE(rowWithTitle(list, "Corvane plugins are in the wrong folder"), -1);
        EXPECT_EQ(rowWithTitle(list, "a stuck run's row"), -1);
        EXPECT_TRUE(view->runButton()->IsEnabled());
        if (held) {
            EXPECT_EQ(held->jobs(), 1);
        }
        view->checksOverride = nullptr;
    }
}

// Closing the window while a check run is held, or while its read does not
// stop, returns within a second: the read is left to its own worker.
TEST_F(GuiCheckView, ClosingTheWindowDuringACheckRunDoesNotWaitForIt) {
    guitest::DialogScript script(wxID_CANCEL);
    for (const bool stuckRead : {false, true}) {
        SCOPED_TRACE(stuckRead ? "stuck read" : "held job");
        openView();
        StuckChecks stuck;
        std::optional<guitest::HeldJobs> held;
        if (stuckRead)
            view->checksOverride = stuck.run();
        else
            held.emplace();
        view->runChecks();
        ASSERT_TRUE(guitest::pumpUntil([&] { return stuckRead ? stuck.entered->load() : held->holding(); }));
        ASSERT_TRUE(view->isChecking());
        const long long closing = guitest::closeAndWait(frame);
        ASSERT_GE(closing, 0) << "the window is still there";
        EXPECT_LT(closing, 1000);
    }
    EXPECT_TRUE(script.seen.empty());
}

// Pictures of a held check run, light and dark, at the default and the
// smallest size: the row is whole and overlaps nothing.
TEST_F(GuiCheckView, TheRowOfAHeldCheckRunFitsAtEverySize) {
    addMisplacedPlugin();
    for (const std::string theme : {"light", "dark"}) {
        guitest::destroyFrame(frame);
        openView(theme);
        wxListCtrl* list = view->resultList();
        selectRow(list, rowWithTitle(list, "Corvane plugins are in the wrong folder"));
        guitest::pump(20);
        guitest::HeldJobs held;
        view->runChecks();
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        guitest::expectRunningRowAtEverySize(frame, view->progressRow(), "check_" + theme + "_checking");
        click(view->progressRow()->cancelButton());
        ASSERT_TRUE(idle());
    }
}

// Leaves an unfinished repair of the misplaced plugin in the game folder and
// returns the folder's state: 1 from a repair killed in a child at one of
// its moves, 2 from a repair whose moves fail from one on, so that its undo
// cannot put the plugin back with certainty.
int leaveUnfinishedRepair(const fs::path& game, const fs::path& snaps, int wanted) {
    const auto putBack = [&] {
        if (!fs::exists(game / "plugins/Callouts.dll")) fs::rename(game / "plugins/Corvane/Callouts.dll", game / "plugins/Callouts.dll");
    };
    for (int at = 1; at <= 40; ++at) {
        if (wanted == 1) {
            const int code = killedChange("fix", game, snaps, at);
            if (code != testsupport::kCrashExitCode) return -code;  // no move left to end it at
        } else {
            fileops::WindowsFileOps real;
            testsupport::FaultyFileOps faulty(real);
            faulty.failAt(fileops::Slot::moveChecked, at, fileops::Status::fromWin32(fileops::Op::moveChecked, 5),
                          true);
            repair::ChangeHooks hooks;
            hooks.fileOps = &faulty;
            fix::run(fix::planMovePlugins(game, misplacedFinding()), game, snaps, hooks);
        }
        const int pending = fix::pendingChangeState(game, fix::Options{});
        if (pending == wanted) return pending;
        if (pending != 0) fix::restore(game, fix::Options{});
        putBack();
    }
    return 0;
}

struct BannerCase {
    int state;
    const char* text;
    ui::Tone tone;
    const char* button;
    const char* question;
};

class GuiCheckBanner : public GuiCheckView, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(GuiCheckBanner, AnUnfinishedRepairShowsItsBannerAndBlocksRepairsUntilARestoreAndTheNextRun) {
    const BannerCase& c = GetParam();
    addMisplacedPlugin();
    ASSERT_EQ(leaveUnfinishedRepair(dir / "game", dir / "snaps", c.state), c.state);
    openView();
    EXPECT_EQ(view->pendingRepairState(), c.state);
    EXPECT_TRUE(view->bannerLabel()->IsShown());
    wxString banner = view->bannerLabel()->GetLabel();
    banner.Replace("\n", " ");  // wrapped where the view is narrow
    EXPECT_EQ(banner, c.text);
    EXPECT_EQ(view->bannerLabel()->GetForegroundColour(), ui::toneColour(c.tone));
    EXPECT_TRUE(view->restoreButton()->IsShown());
    EXPECT_TRUE(view->restoreButton()->IsEnabled());
    EXPECT_EQ(view->restoreButton()->GetLabelText(), c.button);
    wxListCtrl* list = view->resultList();
    for (long row = 0; row < list->GetItemCount(); ++row) {
        selectRow(list, row);
        guitest::pump(5);
        EXPECT_FALSE(view->repairButton()->IsEnabled()) << row;
    }
    // A new run keeps the banner while the folder still needs the restore.
    view->runChecks();
    EXPECT_FALSE(view->restoreButton()->IsEnabled());
    ASSERT_TRUE(idle());
    EXPECT_EQ(view->pendingRepairState(), c.state);
    EXPECT_TRUE(view->restoreButton()->IsEnabled());
    guitest::savePicture(frame, guitest::shotsFolder() / ("check_banner_" + std::to_string(c.state) + "_light.png"));

    guitest::DialogScript script(wxID_OK);
    script.push(wxID_YES);  // undo the earlier repair?
    const int runs = view->runsStarted();
    click(view->restoreButton());
    EXPECT_TRUE(script.saw("Restore", c.question));
    // The restore runs as the view's task, in its row, with no Cancel: it
    // cannot stop half-way.
    EXPECT_TRUE(view->isBusy());
    EXPECT_TRUE(view->progressRow()->IsShown());
    EXPECT_FALSE(view->progressRow()->cancelButton()->IsEnabled());
    EXPECT_FALSE(view->restoreButton()->IsEnabled());
    EXPECT_FALSE(view->repairButton()->IsEnabled());
    ASSERT_TRUE(guitest::pumpUntil([&] { return script.saw("Restored", ""); }, 60000));
    // The restore is done; the banner goes with the run that follows it.
    EXPECT_EQ(view->runsStarted(), runs + 1);
    ASSERT_TRUE(idle());
    EXPECT_EQ(view->pendingRepairState(), 0);
    EXPECT_FALSE(view->bannerLabel()->IsShown());
    EXPECT_FALSE(view->restoreButton()->IsShown());
    EXPECT_EQ(fs::exists(game / "plugins/Callouts.dll"), !fs::exists(game / "plugins/Corvane/Callouts.dll"));
    // Repairs are offered again.
    const long row = rowWithTitle(list, "Corvane plugins are in the wrong folder");
    if (fs::exists(game / "plugins/Callouts.dll")) {
        ASSERT_GE(row, 0);
        selectRow(list, row);
        guitest::pump(20);
        EXPECT_TRUE(view->repairButton()->IsEnabled());
    }
}

INSTANTIATE_TEST_SUITE_P(
    GuiStates, GuiCheckBanner,
    ::testing::Values(
        BannerCase{1, "An earlier repair was interrupted. No new repair can be made until it has been restored.",
                   ui::Warning, "Restore...", "Undo the interrupted repair?"},
        BannerCase{2,
                   "An earlier repair could not be undone with certainty. No new repair can be made until it has "
                   "been dealt with.",
                   ui::Error, "Try to restore again...", "Try to undo the earlier repair again?"}),
    [](const ::testing::TestParamInfo<BannerCase>& info) { return "State" + std::to_string(info.param.state); });

TEST_F(GuiCheckView, OpenPageEnterAndADoubleClickOpenTheRowsPageOnce) {
    openView();
    view->checksOverride = [](const fs::path&, const std::atomic<bool>&) {
        return std::vector<checkview::TaggedResult>{result(3, L"first", "https://one.example/"),
                                                    result(2, L"second", "https://two.example/"),
                                                    result(1, L"no page")};
    };
    view->runChecks();
    ASSERT_TRUE(idle());
    std::vector<wxString> opened;
    setCheckPageOpenerOverride([&](const wxString& a) { opened.push_back(a); });
    wxListCtrl* list = view->resultList();
    selectRow(list, 1);
    guitest::pump(20);
    click(view->openPageButton());
    wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
    activated.SetEventObject(list);
    activated.SetIndex(1);
    list->GetEventHandler()->ProcessEvent(activated);
    EXPECT_EQ(opened, (std::vector<wxString>{"https://two.example/", "https://two.example/"}));

    // A user's double-click on an unselected row (the pointer moved there and
    // the button pressed twice) selects it and opens its page once; on a row
    // without a page it opens nothing.
    struct DoubleClick {
        long selected, row;
        std::vector<wxString> opens;
    };
    for (const DoubleClick& c : {DoubleClick{2, 0, {"https://one.example/"}}, DoubleClick{0, 2, {}}}) {
        SCOPED_TRACE(c.row);
        selectRow(list, c.selected);
        guitest::pump(20);
        opened.clear();
        wxRect rect;
        ASSERT_TRUE(list->GetItemRect(c.row, rect));
        ASSERT_TRUE(guitest::doubleClickWithMouse(list, wxPoint(rect.x + 20, rect.y + rect.height / 2)));
        ASSERT_TRUE(guitest::pumpUntil([&] { return ui::selectedRow(list) == c.row; }, 5000));
        if (!c.opens.empty()) guitest::pumpUntil([&] { return opened.size() >= c.opens.size(); }, 5000);
        guitest::pump(100);  // a second opening would come meanwhile
        EXPECT_EQ(opened, c.opens);
    }
    // A row without a page opens nothing when activated (Enter) either.
    opened.clear();
    selectRow(list, 2);
    guitest::pump(20);
    EXPECT_FALSE(view->openPageButton()->IsEnabled());
    activated.SetIndex(2);
    list->GetEventHandler()->ProcessEvent(activated);
    EXPECT_TRUE(opened.empty());
    setCheckPageOpenerOverride({});
}

// Pictures, light and dark: the view with a repairable row at the default
// and the minimum window size, the preview of the move and the one with too
// little space, the key-settings editor with a selected setting, and the
// banner of a repair that could not be undone with certainty at both sizes.
TEST_F(GuiCheckView, PicturesOfTheViewItsPreviewsTheEditorAndTheBanner) {
    addMisplacedPlugin();
    dir.write("game/plugins/Corvane/Other.ini", kOtherIni);
    dir.write("game/corvane/keys.ini", "OPEN_MENU_Key=F9\r\nOPEN_MENU_ModifierKey=LControlKey\r\nINTERACT_Key=E\r\n");
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        guitest::destroyFrame(frame);
        openView(theme);
        const wxSize defaultSize = frame->GetSize();
        const auto shot = [&](const std::string& name) { return guitest::shotsFolder() / ("check_" + theme + "_" + name + ".png"); };
        const auto bothSizes = [&](const std::string& name) {
            for (const std::string size : {"default", "minimum"}) {
                const wxSize wanted = size == "default" ? defaultSize : frame->GetMinSize();
                frame->SetSize(wanted);
                guitest::pumpUntil([&] { return frame->GetSize() == wanted; }, 20000);
                guitest::pump(300);
                // A shown banner is never cut off: its label gets the room its wrapped text needs.
                wxStaticText* banner = view->bannerLabel();
                EXPECT_TRUE(guitest::pumpUntil(
                    [&] { return !banner->IsShown() || banner->GetSize().GetWidth() >= banner->GetBestSize().GetWidth(); },
                    20000))
                    << size << ": " << banner->GetSize().GetWidth() << " < " << banner->GetBestSize().GetWidth();
                EXPECT_TRUE(guitest::savePicture(frame, shot(name + "_" + size)));
            }
            frame->SetSize(defaultSize);
            guitest::pump(100);
        };
        wxListCtrl* list = view->resultList();
        const long row = rowWithTitle(list, "Corvane plugins are in the wrong folder");
        ASSERT_GE(row, 0);
        selectRow(list, row);
        bothSizes("repairable_row");

        guitest::DialogScript script(wxID_CANCEL);
        script.push(guitest::pictureThenClose(shot("preview_move")));
        ASSERT_TRUE(repairAndWait());
        view->estimateOverride = [](fix::SnapshotEstimate& e) {
            e.ok = true;
            e.enough = false;
            e.freeBytes = 1024;
        };
        script.push(guitest::pictureThenClose(shot("preview_no_space")));
        ASSERT_TRUE(repairAndWait());
        view->estimateOverride = {};
        script.push(guitest::pictureThenClose(shot("editor"), [](wxDialog* d) {
            auto* editor = dynamic_cast<HotkeyDialog*>(d);
            // Its key settings are read on its worker: pictured once shown.
            if (editor) {
                EXPECT_TRUE(guitest::pumpUntil([editor] { return !editor->isBusy(); }, 60000));
            }
            if (editor && editor->list()->GetItemCount() > 0) selectRow(editor->list(), 0);
        }));
        wxCommandEvent menu(wxEVT_MENU, kIdHotkeyEditor);
        frame->GetEventHandler()->ProcessEvent(menu);
        EXPECT_TRUE(guitest::pumpUntil([&] { return !frame->isCheckingGameFolder(); }, 10000));
        EXPECT_TRUE(script.saw("Hotkey editor", ""));
        EXPECT_TRUE(fs::exists(game / "plugins/Callouts.dll"));

        ASSERT_EQ(leaveUnfinishedRepair(game, snaps, 2), 2);
        view->runChecks();
        ASSERT_TRUE(idle());
        ASSERT_TRUE(view->bannerLabel()->IsShown());
        bothSizes("banner");
        EXPECT_TRUE(fix::restore(game, fix::Options{}).ok);
        if (!fs::exists(game / "plugins/Callouts.dll"))
            fs::rename(game / "plugins/Corvane/Callouts.dll", game / "plugins/Callouts.dll");
    }
}

// ---- the key-settings editor

class GuiHotkeyEditor : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        game = legacyFolder();
        snaps = dir / "snaps";
        dir.write("game/plugins/Corvane/Other.ini", kOtherIni);
        open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()});
    }
    long settingRow(HotkeyDialog& d, const wxString& name) {
        for (long row = 0; row < d.list()->GetItemCount(); ++row)
            if (d.list()->GetItemText(row, 1).StartsWith(name)) return row;
        return -1;
    }
    void chooseF10(HotkeyDialog& d) {
        selectRow(d.list(), settingRow(d, "MenuKey"));
        d.keyChoice()->SetSelection(d.keyChoice()->FindString("F10", true));
        wxCommandEvent e(wxEVT_CHOICE, d.keyChoice()->GetId());
        d.keyChoice()->GetEventHandler()->ProcessEvent(e);
    }
    static std::string readAll(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The key settings are read on the dialog's worker: waits until shown.
    static bool read(HotkeyDialog& d) { return guitest::pumpUntil([&] { return !d.isBusy(); }, 60000); }
    fs::path game, snaps;
};

TEST_F(GuiHotkeyEditor, AKeyChangeKilledInAChildIsNotedRefusedAndRestoredByteForByte) {
    int pending = 0;
    for (int at = 1; at <= 40 && pending == 0; ++at) {
        dir.write("game/plugins/Corvane/Other.ini", kOtherIni);
        const int code = killedChange("hotkey", game, snaps, at);
        ASSERT_TRUE(code == testsupport::kCrashExitCode || code == 0) << code;
        if (code == 0) break;
        pending = hotkeys::pendingRestore(game, {});
    }
    ASSERT_EQ(pending, 1);
    const std::string left = fs::exists(game / "plugins/Corvane/Other.ini") ? readAll(game / "plugins/Corvane/Other.ini") : "";

    HotkeyDialog dialog(frame, game, snaps);
    dialog.Show();
    ASSERT_TRUE(read(dialog));
    EXPECT_EQ(dialog.pendingState(), 1);
    EXPECT_TRUE(dialog.noteLabel()->IsShown());
    EXPECT_EQ(dialog.noteLabel()->GetLabel(), "An earlier change of the game folder was interrupted. No new change can "
                                              "be made until it has been restored.");
    EXPECT_TRUE(dialog.restoreButton()->IsShown() && dialog.restoreButton()->IsEnabled());
    if (settingRow(dialog, "MenuKey") >= 0) {
        chooseF10(dialog);
        EXPECT_FALSE(dialog.changeButton()->IsEnabled());
    }
    guitest::pump(300);  // drawn before its picture
    EXPECT_TRUE(guitest::savePicture(&dialog, guitest::shotsFolder() / "hotkey_editor_pending_light.png"));
    guitest::DialogScript script(wxID_OK);
    script.push(wxID_YES);
    click(dialog.restoreButton());
    ASSERT_TRUE(read(dialog));
    EXPECT_TRUE(script.saw("Restored", ""));
    EXPECT_EQ(dialog.pendingState(), 0);
    EXPECT_FALSE(dialog.noteLabel()->IsShown());
    // An unfinished change is undone: the file is back byte for byte (one
    // whose commit was recorded keeps the new text it already had).
    const std::string now = readAll(game / "plugins/Corvane/Other.ini");
    if (left != "[Keys]\n// a comment\nMenuKey = F7   ; opens the menu\n") {
        EXPECT_EQ(now, kOtherIni);
    }
    dialog.Hide();
}

// Change disables itself once the key is changed: the focus that was on it
// goes on to the next control of the editor, so that Tab and Esc keep working,
// also when it was clicked with the mouse and when its question and its
// answer showed over the editor (which then gets the focus back).
TEST_F(GuiHotkeyEditor, TheFocusGoesOnWhenTheChangeButtonDisablesItself) {
    HotkeyDialog dialog(frame, game, snaps);
    dialog.Show();
    ASSERT_TRUE(read(dialog));
    ui::native::present(&dialog);
    guitest::pump(150);
    struct Case {
        const char* how;
        const char* key;
        bool mouse;
        bool dialogsShow;
    };
    const Case cases[] = {
        {"Space, answered at once", "F10", false, false},
        {"Space, the boxes shown", "F11", false, true},
        {"the mouse, the boxes shown", "F9", true, true},
    };
    wxUIActionSimulator keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        selectRow(dialog.list(), settingRow(dialog, "MenuKey"));
        dialog.keyChoice()->SetSelection(dialog.keyChoice()->FindString(c.key, true));
        wxCommandEvent chosen(wxEVT_CHOICE, dialog.keyChoice()->GetId());
        dialog.keyChoice()->GetEventHandler()->ProcessEvent(chosen);
        ASSERT_TRUE(dialog.changeButton()->IsEnabled());
        guitest::DialogScript script(wxID_OK);
        if (c.dialogsShow) {
            script.push(guitest::answerOnceActive(wxID_YES));  // change the key?
            script.push(guitest::answerOnceActive(wxID_OK));   // the key was changed
        } else {
            script.push(wxID_YES);
        }
        if (c.mouse) {
            ASSERT_TRUE(guitest::clickWithMouse(dialog.changeButton()));
        } else {
            dialog.changeButton()->SetFocus();
            ASSERT_TRUE(guitest::pumpUntil([&] { return wxWindow::FindFocus() == dialog.changeButton(); }, 3000));
            keys.Char(' ');
        }
        ASSERT_TRUE(
            guitest::pumpUntil([&] { return script.saw("The key was changed", "") && !dialog.isBusy(); }, 60000));
        ASSERT_TRUE(guitest::pumpUntil([&] { return guitest::activeWindow() == guitest::xWindowOf(&dialog); }, 10000));
        guitest::pump(200);
        EXPECT_FALSE(dialog.changeButton()->IsEnabled());
        wxWindow* focus = wxWindow::FindFocus();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(focus->IsEnabled());
        EXPECT_TRUE(focus->IsShownOnScreen());
        EXPECT_EQ(wxGetTopLevelParent(focus), &dialog);
    }
    dialog.Hide();
}

TEST_F(GuiHotkeyEditor, CloseBoxEscAndCloseDoNothingWhileAChangeRunsAndTheTitleShowsTheSnapshot) {
    // The change waits inside its safety snapshot until the test has looked.
    std::atomic<bool> release{false}, inSnapshot{false};
    HotkeyDialog::testHooks().progress = [&](std::uint64_t, std::uint64_t, const std::string&) {
        if (!SnapshotManager::currentProgress().running) return;
        inSnapshot = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    struct Cleanup {
        std::atomic<bool>& release;
        ~Cleanup() {
            release = true;
            HotkeyDialog::testHooks() = {};
        }
    };
    HotkeyDialog dialog(frame, game, snaps);
    const Cleanup cleanup{release};  // before the dialog joins its worker
    dialog.Show();
    ASSERT_TRUE(read(dialog));
    const wxString title = dialog.GetTitle();
    EXPECT_EQ(title, "Hotkey editor");
    chooseF10(dialog);
    ASSERT_TRUE(dialog.changeButton()->IsEnabled());
    guitest::DialogScript script(wxID_OK);
    script.push(wxID_YES);  // change the key?
    click(dialog.changeButton());
    ASSERT_TRUE(dialog.isBusy());
    EXPECT_FALSE(dialog.closeButton()->IsEnabled());
    EXPECT_TRUE(guitest::pumpUntil([&] { return inSnapshot && dialog.GetTitle() != title; }, 60000));
    EXPECT_TRUE(dialog.GetTitle().StartsWith("Taking a safety snapshot")) << dialog.GetTitle();
    EXPECT_FALSE(dialog.Close(false));  // the close box: refused
    click(dialog.closeButton());        // "Close"
    wxKeyEvent esc(wxEVT_CHAR_HOOK);
    esc.m_keyCode = WXK_ESCAPE;
    esc.SetEventObject(&dialog);
    dialog.GetEventHandler()->ProcessEvent(esc);
    guitest::pump(20);
    EXPECT_TRUE(dialog.IsShown());
    EXPECT_TRUE(dialog.isBusy());
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialog.isBusy(); }, 60000));
    guitest::pump(20);
    EXPECT_EQ(dialog.GetTitle(), title);
    EXPECT_TRUE(dialog.IsShown());
    EXPECT_TRUE(script.saw("The key was changed", "Safety snapshot: before_hotkey_"));
    EXPECT_EQ(readAll(game / "plugins/Corvane/Other.ini"), "[Keys]\n// a comment\nMenuKey = F10   ; opens the menu\n");
    EXPECT_EQ(dialog.list()->GetItemText(settingRow(dialog, "MenuKey"), 2), "F10");
    EXPECT_TRUE(dialog.closeButton()->IsEnabled());
    dialog.Hide();
}

// A key change runs as the editor's task in its progress row: while it is
// held the row shows it with no Cancel (one guarded change cannot stop
// half-way), the editor answers (the search narrows the list) and cannot be
// closed. Pictured light and dark at the default and the smallest size.
TEST_F(GuiHotkeyEditor, AKeyChangeRunsInTheEditorsRowWhileItAnswers) {
    for (const std::string theme : {"light", "dark"}) {
        ui::theme::apply(theme);
        HotkeyDialog dialog(frame, game, snaps);
        dialog.Show();
        ASSERT_TRUE(read(dialog));
        EXPECT_FALSE(dialog.progressRow()->IsShown());
        const std::string before = readAll(game / "plugins/Corvane/Other.ini");
        chooseF10(dialog);
        guitest::DialogScript script(wxID_OK);
        script.push(wxID_YES);  // change the key?
        {
            guitest::HeldJobs held;
            click(dialog.changeButton());
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }, 60000));
            ui::ProgressRow* row = dialog.progressRow();
            EXPECT_TRUE(row->IsShown());
            EXPECT_EQ(row->statusLine()->GetLabel(), "Taking the safety snapshot...");
            EXPECT_FALSE(row->cancelButton()->IsEnabled());
            EXPECT_FALSE(dialog.changeButton()->IsEnabled());
            EXPECT_FALSE(dialog.closeButton()->IsEnabled());
            const int rows = dialog.list()->GetItemCount();
            dialog.searchField()->SetValue("no such setting");
            guitest::pump(50);
            EXPECT_LT(dialog.list()->GetItemCount(), rows);
            dialog.searchField()->SetValue(wxString());
            EXPECT_FALSE(dialog.Close(false));
            EXPECT_EQ(readAll(game / "plugins/Corvane/Other.ini"), before);
            guitest::expectRunningRowAtEverySize(&dialog, row, "hotkey_editor_" + theme + "_running");
            held.release();
            ASSERT_TRUE(guitest::pumpUntil([&] { return !dialog.isBusy(); }, 60000));
        }
        EXPECT_FALSE(dialog.progressRow()->IsShown());
        EXPECT_TRUE(script.saw("The key was changed", ""));
        EXPECT_NE(readAll(game / "plugins/Corvane/Other.ini"), before);
        dialog.Hide();
        std::ofstream(game / "plugins/Corvane/Other.ini", std::ios::binary) << kOtherIni;
    }
    ui::theme::apply("light");
}

// The editor's key settings and the state of an earlier change are read on
// its worker (the game folder may be on a slow disk): held there, the editor
// comes up, handles its events and refuses to start a change or to close;
// let go, it shows the settings. Light and dark, with pictures of both.
TEST_F(GuiHotkeyEditor, TheEditorComesUpAndStaysResponsiveWhileItsSettingsAreRead) {
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        if (theme == "dark") {
            guitest::destroyFrame(frame);
            open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()}, theme);
        }
        guitest::HeldReads held;
        struct LetGo {
            guitest::HeldReads& held;
            ~LetGo() { held.release(); }
        };
        HotkeyDialog dialog(frame, game, snaps);
        const LetGo letGo{held};  // before the dialog joins its worker
        dialog.Show();
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() > 0; }, 10000));
        bool fired = false;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
        timer.StartOnce(30);
        EXPECT_TRUE(guitest::pumpUntil([&] { return fired; }, 10000));
        EXPECT_TRUE(dialog.isReading());
        EXPECT_TRUE(dialog.isBusy());
        EXPECT_EQ(dialog.list()->GetItemCount(), 0);
        EXPECT_FALSE(dialog.changeButton()->IsEnabled());
        EXPECT_FALSE(dialog.closeButton()->IsEnabled());
        EXPECT_FALSE(dialog.Close(false));
        EXPECT_EQ(dialog.summaryLabel()->GetLabel(), hotkeyview::readingSummaryText());
        guitest::pump(300);  // drawn before its picture
        EXPECT_TRUE(
            guitest::savePicture(&dialog, guitest::shotsFolder() / ("hotkey_editor_reading_" + theme + ".png")));
        // The summary's line keeps its height once read: the rows stay put.
        const int listTop = dialog.list()->GetPosition().y;

        held.release();
        ASSERT_TRUE(read(dialog));
        EXPECT_FALSE(held.gaveUp());
        EXPECT_FALSE(held.onWindowThread());
        EXPECT_FALSE(dialog.isReading());
        ASSERT_GE(settingRow(dialog, "MenuKey"), 0);
        EXPECT_EQ(dialog.list()->GetItemText(settingRow(dialog, "MenuKey"), 2), "F9");
        EXPECT_TRUE(dialog.summaryLabel()->GetLabel().Contains("key settings. Certain conflicts:"))
            << dialog.summaryLabel()->GetLabel();
        EXPECT_EQ(dialog.list()->GetPosition().y, listTop);
        EXPECT_EQ(dialog.pendingState(), 0);
        EXPECT_TRUE(dialog.closeButton()->IsEnabled());
        chooseF10(dialog);
        EXPECT_TRUE(dialog.changeButton()->IsEnabled());
        guitest::pump(300);
        EXPECT_TRUE(guitest::savePicture(&dialog, guitest::shotsFolder() / ("hotkey_editor_read_" + theme + ".png")));
        dialog.Hide();
    }
}

// A read of the key settings that fails keeps the rows shown and says in the
// summary's line why, and to check the game folder and read again; Read again
// then shows the settings. The rows do not move meanwhile.
TEST_F(GuiHotkeyEditor, AReadThatFailsSaysWhyAndReadAgainShowsTheSettings) {
    struct Cleanup {
        ~Cleanup() { ui::readProbeForTesting() = nullptr; }
    };
    HotkeyDialog dialog(frame, game, snaps);
    const Cleanup cleanup;  // before the dialog joins its worker
    dialog.Show();
    ASSERT_TRUE(read(dialog));
    const long rows = dialog.list()->GetItemCount();
    ASSERT_GT(rows, 0);
    guitest::pump(100);
    const int listTop = dialog.list()->GetPosition().y;
    ui::readProbeForTesting() = [] { throw std::runtime_error("Input/output error: plugins/Corvane"); };
    dialog.reload();
    ASSERT_TRUE(read(dialog));
    ui::readProbeForTesting() = nullptr;
    EXPECT_EQ(dialog.summaryLabel()->GetLabel(), "The key settings could not be read: Input/output error: "
                                                 "plugins/Corvane\nCheck that the game folder is there and can be "
                                                 "read, then press Read again.");
    EXPECT_EQ(dialog.list()->GetItemCount(), rows);
    EXPECT_EQ(dialog.list()->GetPosition().y, listTop);
    EXPECT_TRUE(dialog.closeButton()->IsEnabled());
    guitest::pump(300);
    EXPECT_TRUE(guitest::savePicture(&dialog, guitest::shotsFolder() / "hotkey_editor_read_failed_light.png"));
    wxButton* readAgain = guitest::buttonLabelled(&dialog, "Read again");
    ASSERT_NE(readAgain, nullptr);
    ASSERT_TRUE(readAgain->IsEnabled());
    click(readAgain);
    ASSERT_TRUE(read(dialog));
    EXPECT_TRUE(dialog.summaryLabel()->GetLabel().Contains("key settings. Certain conflicts:"))
        << dialog.summaryLabel()->GetLabel();
    EXPECT_EQ(dialog.list()->GetItemCount(), rows);
    dialog.Hide();
}

// Before a change the running programs are looked at on the editor's worker
// (the look reads the game folder too): held there, the editor handles its
// events with Change, Read again and Close off and asks nothing yet; let go,
// the question comes.
TEST_F(GuiHotkeyEditor, TheLookForARunningGameBeforeAChangeIsMadeOffTheWindowsThread) {
    HotkeyDialog dialog(frame, game, snaps);
    dialog.Show();
    ASSERT_TRUE(read(dialog));
    chooseF10(dialog);
    ASSERT_TRUE(dialog.changeButton()->IsEnabled());
    guitest::HeldReads held;  // let go before the dialog joins its worker
    guitest::DialogScript script(wxID_OK);
    script.push(wxID_NO);  // change the key? not now
    click(dialog.changeButton());
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }, 10000));
    bool fired = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
    timer.StartOnce(30);
    EXPECT_TRUE(guitest::pumpUntil([&] { return fired; }, 10000));
    EXPECT_TRUE(dialog.isCheckingGame());
    EXPECT_TRUE(dialog.isBusy());
    EXPECT_FALSE(dialog.changeButton()->IsEnabled());
    EXPECT_FALSE(dialog.closeButton()->IsEnabled());
    EXPECT_FALSE(dialog.Close(false));
    click(dialog.changeButton());  // a second press starts nothing
    EXPECT_TRUE(script.seen.empty());
    held.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialog.isBusy() && !script.seen.empty(); }, 60000));
    EXPECT_FALSE(held.gaveUp());
    EXPECT_FALSE(held.onWindowThread());
    EXPECT_FALSE(dialog.isCheckingGame());
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Change the key");
    EXPECT_TRUE(dialog.changeButton()->IsEnabled());
    EXPECT_TRUE(dialog.closeButton()->IsEnabled());
    EXPECT_EQ(readAll(game / "plugins/Corvane/Other.ini"), kOtherIni);
    dialog.Hide();
}

// The Check view's run reads the game folder's change state at its end. A
// key change that the user starts from the editor while that read is under
// way (held here at its first file call) goes through: the read of a folder
// that shows nothing unfinished holds no lock that would refuse it.
TEST_F(GuiHotkeyEditor, AKeyChangeDuringTheCheckRunsReadOfTheFolderStateIsNotRefused) {
    ASSERT_EQ(fix::readFolderState(game, fix::Options{}).kind, 0);  // the folder has its register of changes
    struct HeldRead : testsupport::ForwardingFileOps {
        using ForwardingFileOps::ForwardingFileOps;
        std::atomic<bool> reading{false}, release{false};
        std::optional<fileops::Status> before(fileops::Slot, const fileops::Path&, const fileops::Path&) override {
            reading = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::nullopt;
        }
    };
    fileops::WindowsFileOps real;
    HeldRead held(real);
    struct Release {
        HeldRead& held;
        ~Release() { held.release = true; }
    };
    auto* check = static_cast<CheckPanel*>(frame->view(kCheckView));
    const auto idle = [check] { return !check->isChecking() && !check->isBusy(); };
    ASSERT_TRUE(guitest::pumpUntil(idle, 60000));
    check->checksOverride = [](const fs::path&, const std::atomic<bool>&) {
        return std::vector<checkview::TaggedResult>{result(0, L"fine")};
    };
    check->stateReadHooks.fileOps = &held;
    const Release release{held};  // before the view joins its run
    check->runChecks();
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.reading.load(); }, 60000));

    HotkeyDialog dialog(frame, game, snaps);
    dialog.Show();
    ASSERT_TRUE(read(dialog));
    chooseF10(dialog);
    ASSERT_TRUE(dialog.changeButton()->IsEnabled());
    guitest::DialogScript script(wxID_OK);
    script.push(wxID_YES);  // change the key?
    click(dialog.changeButton());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialog.isBusy(); }, 60000));
    EXPECT_TRUE(check->isChecking());  // the read was held all along
    for (const guitest::SeenDialog& seen : script.seen)
        EXPECT_EQ(seen.message.find("Another Vintrel window"), std::string::npos) << seen.title << ": " << seen.message;
    EXPECT_TRUE(script.saw("The key was changed", "Safety snapshot: before_hotkey_"));
    EXPECT_EQ(readAll(game / "plugins/Corvane/Other.ini"), "[Keys]\n// a comment\nMenuKey = F10   ; opens the menu\n");
    dialog.Hide();

    held.release = true;
    ASSERT_TRUE(guitest::pumpUntil(idle, 60000));
    check->stateReadHooks = {};
    EXPECT_EQ(check->pendingRepairState(), 0);
}

}  // namespace
}  // namespace apptest
