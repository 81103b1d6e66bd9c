// The Snapshots view in the real main window under Xvfb: the failed path of a
// task, Cancel, sizes of an older refresh, "Archives..." while busy, closing
// while busy, F5 and showing the page, a settings save, clean-up with mod
// profiles and the help's buttons while busy, and the checks before Clean up,
// the restores, Archives, Profiles and Create, the removal of the notice and
// the line of scheduled snapshots read off the window's thread.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/translation.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "app/app_fixture.h"
#include "gui_support/gui_test.h"
#include "foundation/helpers.h"
#include "foundation/translations.h"
#include "snapshots/profiles.h"
#include "snapshots/schedule_log.h"
#include "support/crash.h"
#include "ui/reader.h"
#include "ui/status_bar.h"
#include "ui/theme.h"
#include "ui/view_task.h"
#include "views/snapshot_dialogs.h"
#include "views/schedule_dialog.h"
#include "views/snapshot_panel.h"

namespace apptest {
namespace {

void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A snapshot folder that the store takes for complete.
void fakeSnapshot(const fs::path& folder, const char* kind = "manual") {
    writeFile(folder / "snapshot.manifest", "<vintrel-manifest>\t3\t0\t1\t4\nfile.bin\t4\t0\t\n<end>\t1\t4\n");
    writeFile(folder / "snapshot.info", std::string("kind=") + kind + "\n");
    writeFile(folder / "file.bin", "data");
}

bool sawMessage(const guitest::DialogScript& script, const std::string& part) {
    for (const auto& d : script.seen)
        if (d.message.find(part) != std::string::npos) return true;
    return false;
}
bool sawTitle(const guitest::DialogScript& script, const std::string& title) {
    for (const auto& d : script.seen)
        if (d.title == title) return true;
    return false;
}

using guitest::buttonLabelled;

void click(wxButton* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(e);
}

class GuiSnapshotView : public AppTest {
protected:
    void openView(const std::string& theme = "light") {
        game = legacyFolder();
        snaps = dir / "snaps";
        open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()}, theme);
        frame->selectView(kSnapshotsView);
        guitest::pump(50);
        view = static_cast<SnapshotPanel*>(frame->view(kSnapshotsView));
        listed();
    }
    bool idle() { return guitest::pumpUntil([this] { return !view->isBusy() && !view->isListing(); }, 10000); }
    // The list is read on a worker: waits until it is shown.
    bool listed() { return guitest::pumpUntil([this] { return !view->isListing(); }, 10000); }
    // What an action or the help checks first is read on a worker too: waits
    // until every such read has answered and its dialogs are done.
    bool checked() { return guitest::pumpUntil([this] { return !view->isReading(); }, 10000); }
    // The schedule's line as one line (it is wrapped to the view's width).
    wxString scheduleLine() const {
        wxString text = view->scheduleLine()->GetLabel();
        text.Replace("\n", " ");
        return text;
    }

    fs::path game, snaps;
    SnapshotPanel* view = nullptr;
};

using guitest::HeldReads;

TEST_F(GuiSnapshotView, AWorkerThatThrowsEndsInTheFailedPathWithItsBox) {
    openView();
    guitest::DialogScript script(wxID_OK);
    using Args = const std::atomic<bool>&;
    struct Case {
        SnapshotPanel::TaskWork worker;
        const char* text;
    } cases[] = {{[](Args, const ProgressCallback&) -> wxString { throw std::runtime_error("The disk went away."); },
                  "The disk went away."},
                 {[](Args, const ProgressCallback&) -> wxString { throw 42; }, "An unknown error occurred."}};
    for (const Case& c : cases) {
        bool continued = false;
        ASSERT_TRUE(view->startTask(c.worker, [&] { continued = true; }));
        EXPECT_TRUE(view->isBusy());
        EXPECT_TRUE(view->cancelButton()->IsEnabled());
        ASSERT_TRUE(idle());
        guitest::pump(50);
        EXPECT_FALSE(continued);
        EXPECT_EQ(view->statusLine()->GetLabel(), "Error.");
        ASSERT_FALSE(script.seen.empty());
        EXPECT_EQ(script.seen.back().title, "Snapshots");
        EXPECT_EQ(script.seen.back().message, c.text);
        EXPECT_FALSE(view->cancelButton()->IsEnabled());
        EXPECT_FALSE(view->gauge()->IsShownOnScreen());
    }
}

TEST_F(GuiSnapshotView, CancelEndsWithTheWorkersTextAndTheContinuationRuns) {
    openView();
    bool continued = false;
    ASSERT_TRUE(view->startTask(
        [](const std::atomic<bool>& cancel, const ProgressCallback&) {
            while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return wxString("Stopped by the user.");
        },
        [&] { continued = true; }));
    EXPECT_EQ(view->progressRow()->statusLine()->GetLabel(), "Starting...");
    click(view->cancelButton());
    EXPECT_EQ(view->progressRow()->statusLine()->GetLabel(), "Cancelling...");
    ASSERT_TRUE(idle());
    guitest::pump(30);
    EXPECT_TRUE(continued);
    EXPECT_EQ(view->statusLine()->GetLabel(), "Stopped by the user.");
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(0), "Stopped by the user.");
}

// The sizes are counted on workers that nothing waits for: a count still
// under way when the folder is read again is dropped, and the rows of the
// new read get their own.
TEST_F(GuiSnapshotView, SizesOfAnOlderRefreshNeverShow) {
    fs::create_directories(dir / "snaps");
    fakeSnapshot(dir / "snaps" / "one");
    openView();
    ASSERT_EQ(view->list()->GetItemCount(), 1);
    ASSERT_TRUE(guitest::pumpUntil([this] { return view->list()->GetItemText(0, 4) != "..."; }));
    EXPECT_EQ(view->list()->GetItemText(0, 4), "1");
    EXPECT_EQ(view->totalLine()->GetLabel(), "All snapshots together: 4 B on disk");

    // Reads in turn: the listing (1), its count (2, held), the next listing
    // (3) and its count (4, held until the older count has answered).
    std::atomic<int> reads{0};
    std::atomic<bool> releaseOlder{false}, releaseNewer{false};
    ui::readProbeForTesting() = [&] {
        const int n = ++reads;
        std::atomic<bool>* release = n == 2 ? &releaseOlder : n == 4 ? &releaseNewer : nullptr;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (release && !release->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    struct Unhold {
        std::atomic<bool>& older;
        std::atomic<bool>& newer;
        ~Unhold() {
            older = newer = true;
            ui::readProbeForTesting() = nullptr;
        }
    } unhold{releaseOlder, releaseNewer};
    view->refreshList();
    EXPECT_TRUE(view->isListing());
    EXPECT_EQ(view->list()->GetItemCount(), 1);
    ASSERT_TRUE(listed());
    ASSERT_TRUE(guitest::pumpUntil([&] { return reads.load() == 2; }));
    writeFile(dir / "snaps" / "one" / "more.bin", "more data");
    view->refreshList();
    ASSERT_TRUE(listed());
    EXPECT_EQ(view->list()->GetItemText(0, 4), "...");
    // The older count answers: dropped; the newer one waits behind it.
    releaseOlder = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return reads.load() == 4; }));
    guitest::pump(100);
    EXPECT_EQ(view->list()->GetItemText(0, 4), "...");
    EXPECT_TRUE(view->countingSizes());
    releaseNewer = true;
    ASSERT_TRUE(guitest::pumpUntil([this] { return view->list()->GetItemText(0, 4) != "..."; }));
    EXPECT_EQ(view->list()->GetItemText(0, 4), "2");
    EXPECT_EQ(view->totalLine()->GetLabel(), "All snapshots together: 13 B on disk");
}

TEST_F(GuiSnapshotView, ArchivesWhileBusyShowsTheWaitTextAndStartsNothing) {
    openView();
    guitest::DialogScript script(wxID_OK);
    std::atomic<bool> release{false};
    bool firstContinued = false, secondContinued = false;
    ASSERT_TRUE(view->startTask(
        [&](const std::atomic<bool>&, const ProgressCallback&) {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return wxString("first");
        },
        [&] { firstContinued = true; }));
    click(buttonLabelled(view, "Archives..."));
    EXPECT_TRUE(sawMessage(script, "Wait until the running snapshot task has finished."));
    EXPECT_FALSE(sawTitle(script, "Snapshot archives"));
    // A second start is refused and keeps the first task's continuation.
    EXPECT_FALSE(view->startTask([](const std::atomic<bool>&, const ProgressCallback&) { return wxString(); },
                                 [&] { secondContinued = true; }));
    // The help's buttons that change something are off while busy.
    writeFile(view->snapshotFolder() / "_restore_not_finished.txt", "snapshot=base\nsafety=\nstate=failed\n");
    std::vector<bool> enabled;
    script.push([&](wxDialog* d) {
        for (const char* label : {"Finish the restore", "Mark as dealt with", "Open snapshot folder"}) {
            wxButton* b = buttonLabelled(d, label);
            enabled.push_back(b && b->IsEnabled());
        }
        return wxID_CANCEL;
    });
    view->showPendingRestoreHelp({});
    ASSERT_TRUE(checked());
    EXPECT_EQ(enabled, (std::vector<bool>{false, false, true}));
    release = true;
    ASSERT_TRUE(idle());
    guitest::pump(30);
    EXPECT_TRUE(firstContinued);
    EXPECT_FALSE(secondContinued);
    EXPECT_EQ(view->statusLine()->GetLabel(), "first");
}

TEST_F(GuiSnapshotView, ClosingWhileBusyAsksTheViewsQuestion) {
    openView();
    std::atomic<bool> release{false};
    ASSERT_TRUE(view->startTask(
        [&](const std::atomic<bool>&, const ProgressCallback&) {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return wxString("done");
        },
        {}));
    EXPECT_EQ(frame->snapshotTaskGuard(), "Wait until the running snapshot task has finished.");
    {
        guitest::DialogScript script(wxID_NO);
        frame->Close(false);
        guitest::pump(50);
        ASSERT_FALSE(script.seen.empty());
        EXPECT_EQ(script.seen.back().message, "A snapshot task is still running. Closing now cancels it. Close anyway?");
        EXPECT_FALSE(frame->IsBeingDeleted());
    }
    release = true;
    ASSERT_TRUE(idle());
    EXPECT_EQ(frame->snapshotTaskGuard(), "");
}

TEST_F(GuiSnapshotView, ShowingThePageAndF5RefreshTheList) {
    openView();
    EXPECT_EQ(view->list()->GetItemCount(), 0);
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(2), "No snapshots yet");
    fakeSnapshot(snaps / "first");
    frame->selectView(kLibraryView);
    frame->selectView(kSnapshotsView);
    ASSERT_TRUE(listed());
    EXPECT_EQ(view->list()->GetItemCount(), 1);
    EXPECT_TRUE(frame->toneStatusBar()->GetStatusText(2).StartsWith("Latest snapshot: first ("));
    fakeSnapshot(snaps / "second");
    wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
    frame->GetEventHandler()->ProcessEvent(f5);
    ASSERT_TRUE(listed());
    EXPECT_EQ(view->list()->GetItemCount(), 2);
    // F5 on another page leaves the Snapshots list alone.
    fakeSnapshot(snaps / "third");
    frame->selectView(kLibraryView);
    frame->GetEventHandler()->ProcessEvent(f5);
    EXPECT_FALSE(view->isListing());
    guitest::pump(50);
    EXPECT_EQ(view->list()->GetItemCount(), 2);
}

// A snapshot folder that answers slowly (a sleeping disk, a network share)
// never holds up the window: the folder is read on a worker while the window
// goes on, and the rows come when the read is done.
TEST_F(GuiSnapshotView, TheFolderIsReadOffTheWindowsThread) {
    openView();
    fakeSnapshot(snaps / "first");
    HeldReads held;
    held.atEnd = [this] { listed(); };
    wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
    frame->GetEventHandler()->ProcessEvent(f5);
    guitest::pump(100);  // the window handles its events meanwhile
    EXPECT_TRUE(view->isListing());
    EXPECT_EQ(view->list()->GetItemCount(), 0);
    held.release();
    EXPECT_TRUE(listed());
    EXPECT_FALSE(held.gaveUp());
    EXPECT_EQ(view->list()->GetItemCount(), 1);
    EXPECT_GE(held.reads(), 1);
    EXPECT_FALSE(held.onWindowThread());
}

// The line of scheduled snapshots is read with the list, on the list's
// worker: while that read is held the window goes on and the line keeps its
// text; the run logged meanwhile shows once the read answers. Asked for on
// its own (after the schedule dialog), it is read off the window's thread too.
TEST_F(GuiSnapshotView, TheScheduleLineIsReadOffTheWindowsThread) {
    openView();
    ASSERT_EQ(scheduleLine(), "Scheduled snapshots: Off");
    struct Case {
        const char* what;
        const char* skipped;  // the reason of the run logged before the read
        std::function<void()> ask;
        std::function<bool()> reading;
    } cases[] = {
        {"F5", "GTA5.exe is running.",
         [this] {
             wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
             frame->GetEventHandler()->ProcessEvent(f5);
         },
         [this] { return view->isListing(); }},
        {"the line alone", "RAGEPluginHook.exe is running.", [this] { view->updateScheduleLine(); },
         [this] { return view->isReading(); }},
    };
    std::int64_t time = 1800403200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        snapshots::ScheduleLogEntry run;
        run.time = time += 3600;
        run.outcome = snapshots::ScheduleOutcome::gameRunning;
        run.message = c.skipped;
        ASSERT_TRUE(snapshots::appendScheduleLog(snapshots::scheduleRunLogPath(), run, 10));
        const wxString before = scheduleLine();
        HeldReads held;
        held.atEnd = [this] {
            listed();
            checked();
        };
        c.ask();
        bool fired = false;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
        timer.StartOnce(30);
        EXPECT_TRUE(guitest::pumpUntil([&] { return fired; }, 10000));  // the window goes on meanwhile
        EXPECT_TRUE(c.reading());
        EXPECT_EQ(scheduleLine(), before);
        held.release();
        ASSERT_TRUE(listed());
        ASSERT_TRUE(checked());
        EXPECT_FALSE(held.gaveUp());
        EXPECT_FALSE(held.onWindowThread());
        const wxString line = scheduleLine();
        EXPECT_TRUE(line.StartsWith("Scheduled snapshots: Off. Latest run: ")) << line;
        EXPECT_TRUE(line.Contains(c.skipped)) << line;
        EXPECT_EQ(view->scheduleLine()->GetToolTipText(), line);
    }
}

// A long schedule line is wrapped within the view at the default and the
// smallest window size: all of its text shows, none past the view's edge.
TEST_F(GuiSnapshotView, TheScheduleLineShowsWholeAtEverySize) {
    snapshots::ScheduleLogEntry run;
    run.time = 1800403200;
    run.outcome = snapshots::ScheduleOutcome::gameRunning;
    run.message = "No snapshot was taken because the game or a tool was running: GTA5.exe, RAGEPluginHook.exe, "
                  "GTAVLauncher.exe.";
    ASSERT_TRUE(snapshots::appendScheduleLog(snapshots::scheduleRunLogPath(), run, 10));
    for (const std::string theme : {"light", "dark"}) {
        openView(theme);
        ASSERT_TRUE(checked());
        for (const std::string size : {"default", "minimum"}) {
            SCOPED_TRACE(theme + " " + size);
            if (size == "minimum") frame->SetSize(frame->GetMinSize());
            guitest::pump(300);
            wxStaticText* line = view->scheduleLine();
            EXPECT_EQ(scheduleLine(), line->GetToolTipText());
            EXPECT_TRUE(scheduleLine().Contains("GTAVLauncher.exe.")) << scheduleLine();
            EXPECT_LE(line->GetPosition().x + line->GetBestSize().GetWidth(), view->GetClientSize().GetWidth());
            EXPECT_LE(line->GetBestSize().GetWidth(), line->GetSize().GetWidth());
            EXPECT_LE(line->GetBestSize().GetHeight(), line->GetSize().GetHeight());
            EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() /
                                                        ("snapshots_schedule_line_" + theme + "_" + size + ".png")));
        }
        guitest::destroyFrame(frame);
    }
}

// The schedule dialog's runs show their Result and Details whole: each
// column is as wide as its widest text, and the dialog stays on the screen.
TEST_F(GuiSnapshotView, TheScheduleDialogShowsItsRunsWhole) {
    const std::pair<snapshots::ScheduleOutcome, const char*> runs[] = {
        {snapshots::ScheduleOutcome::gameRunning,
         "No snapshot was taken because the game or a tool was running: GTA5.exe, RAGEPluginHook.exe."},
        {snapshots::ScheduleOutcome::done, "Snapshot created: 41233 files (120 copied, 41113 unchanged)."},
    };
    std::int64_t time = 1800403200;
    for (const auto& [outcome, message] : runs) {
        snapshots::ScheduleLogEntry run;
        run.time = time += 3600;
        run.outcome = outcome;
        run.message = message;
        if (outcome == snapshots::ScheduleOutcome::done) run.snapshot = "20270101_030000";
        ASSERT_TRUE(snapshots::appendScheduleLog(snapshots::scheduleRunLogPath(), run, 10));
    }
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        openView(theme);
        guitest::DialogScript script(wxID_CANCEL);
        bool looked = false;
        script.push(guitest::pictureThenClose(guitest::shotsFolder() / ("schedule_dialog_" + theme + ".png"),
                                              [&](wxDialog* dialog) {
                                                  looked = true;
                                                  wxListCtrl* list = nullptr;
                                                  for (wxWindow* child : dialog->GetChildren())
                                                      if (auto* l = dynamic_cast<wxListCtrl*>(child)) list = l;
                                                  ASSERT_NE(list, nullptr);
                                                  ASSERT_EQ(list->GetItemCount(), 2);
                                                  wxClientDC dc(list);
                                                  dc.SetFont(list->GetFont());
                                                  for (int c = 0; c < list->GetColumnCount(); ++c)
                                                      for (long row = 0; row < list->GetItemCount(); ++row)
                                                          EXPECT_LE(dc.GetTextExtent(list->GetItemText(row, c)).GetWidth() +
                                                                        list->FromDIP(8),
                                                                    list->GetColumnWidth(c))
                                                              << list->GetItemText(row, c);
                                                  int columns = 0;
                                                  for (int c = 0; c < list->GetColumnCount(); ++c)
                                                      columns += list->GetColumnWidth(c);
                                                  EXPECT_LE(columns, list->GetClientSize().GetWidth());
                                                  const wxRect screen = wxDisplay(0u).GetClientArea();
                                                  EXPECT_TRUE(screen.Contains(dialog->GetScreenRect())) << dialog->GetSize().GetWidth();
                                              }));
        runScheduleDialog(view);
        EXPECT_TRUE(looked);
        guitest::destroyFrame(frame);
    }
}

// F5 pressed again while the folder is still read does not wait for that
// read, and what is shown in the end is the later read: here a snapshot made
// between the two reads is in the list.
TEST_F(GuiSnapshotView, F5DuringAReadShowsTheLaterRead) {
    openView();
    fakeSnapshot(snaps / "first");
    const fs::path second = snaps / "second";
    HeldReads held([&](int read) {
        if (read == 2) fakeSnapshot(second);  // made after the first read
    });
    held.atEnd = [this] { listed(); };
    wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
    frame->GetEventHandler()->ProcessEvent(f5);
    guitest::pump(50);
    frame->GetEventHandler()->ProcessEvent(f5);
    frame->GetEventHandler()->ProcessEvent(f5);
    guitest::pump(50);
    EXPECT_FALSE(held.gaveUp());
    EXPECT_EQ(held.reads(), 1);
    EXPECT_TRUE(view->isListing());
    held.release();
    ASSERT_TRUE(listed());
    ASSERT_TRUE(guitest::pumpUntil([this] { return !view->countingSizes(); }, 10000));
    EXPECT_FALSE(held.gaveUp());
    ASSERT_EQ(view->list()->GetItemCount(), 2);
    EXPECT_EQ(held.reads(), 2 + 2);  // the two listings, then the sizes of each row
    EXPECT_EQ(view->list()->GetItemText(1, 0), "second");
}

// The window closed while its folder is read: the read ends and its answer
// goes nowhere (the sanitizers see any use of the dead view).
TEST_F(GuiSnapshotView, ClosingDuringAReadLeavesNoAnswerBehind) {
    openView();
    fakeSnapshot(snaps / "first");
    std::thread releaser;
    HeldReads held;
    held.atEnd = [&] {
        if (releaser.joinable()) releaser.join();
    };
    wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
    frame->GetEventHandler()->ProcessEvent(f5);
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() > 0; }, 10000));
    // Let the read go a moment after the window starts to close.
    releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.release();
    });
    guitest::destroyFrame(frame, 200);
}

// What Clean up, Restore and Restore single files check first (every
// snapshot's manifest, the profiles, the game folder, the snapshot's state
// and installation) is read on a worker: while those reads are held the
// window handles its events, the buttons that start a task are off, another
// action is refused with the text of a running task, and when the reads are
// let go the action goes on to its next dialog.
TEST_F(GuiSnapshotView, ChecksBeforeAnActionLeaveTheWindowResponsiveAndThenGoOn) {
    fakeSnapshot(dir / "snaps" / "one");
    openView();
    ASSERT_EQ(view->list()->GetItemCount(), 1);
    struct Case {
        const char* button;
        std::vector<int> before;  // answers to the dialogs before the check
        const char* title;        // the dialog the check leads to
        const char* message;      // part of its text, if a message box
    } cases[] = {
        {"Clean up...", {wxID_OK}, "Clean up snapshots", "There is nothing to remove"},
        {"Restore...", {}, "Restore snapshot", ""},
        // The fake snapshot passes the check (its manifest ends well) but its
        // list of files is too thin to compare: the compare task's box ends it.
        {"Restore single files...", {}, "Snapshots", "The snapshot's list of files is damaged"},
        // The archives and the profiles are read before their dialogs.
        {"Archives...", {}, "Snapshot archives", ""},
        {"Profiles...", {}, "Mod profiles", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        view->list()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                   wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        guitest::DialogScript script(wxID_CANCEL);
        for (int answer : c.before) script.push(answer);
        {
            HeldReads held;
            held.atEnd = [this] {
                idle();
                checked();
            };
            click(buttonLabelled(view, c.button));
            EXPECT_EQ(script.seen.size(), c.before.size());
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() > 0; }, 10000));
            bool fired = false;
            wxTimer timer;
            timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
            timer.StartOnce(30);
            EXPECT_TRUE(guitest::pumpUntil([&] { return fired; }, 10000));
            EXPECT_TRUE(view->isChecking());
            EXPECT_FALSE(view->isBusy());
            for (const char* label : {"Create", "Restore...", "Delete", "Clean up...", "Restore single files...",
                                      "Check files", "Make archive"})
                EXPECT_FALSE(buttonLabelled(view, label)->IsEnabled()) << label;
            EXPECT_TRUE(view->cancelButton()->IsEnabled());
            click(buttonLabelled(view, "Archives..."));
            ASSERT_EQ(script.seen.size(), c.before.size() + 1);
            EXPECT_EQ(script.seen.back().message, "Wait until the running snapshot task has finished.");
            held.release();
            const std::size_t after = c.before.size() + 2;
            ASSERT_TRUE(guitest::pumpUntil([&] { return script.seen.size() >= after; }, 20000));
            EXPECT_EQ(script.seen[after - 1].title, c.title) << script.seen[after - 1].message;
            EXPECT_FALSE(held.gaveUp());
            EXPECT_FALSE(held.onWindowThread());
        }
        EXPECT_TRUE(sawMessage(script, c.message));
        ASSERT_TRUE(idle());
        EXPECT_FALSE(view->isChecking());
        EXPECT_TRUE(buttonLabelled(view, "Clean up...")->IsEnabled());
        EXPECT_FALSE(view->cancelButton()->IsEnabled());
    }
}

// A check whose answer comes after the view moved on (Cancel, another game
// folder, another snapshot folder) leads to nothing: no question comes, and
// the buttons are back at once.
TEST_F(GuiSnapshotView, TheAnswerOfACheckTheViewMovedOnFromIsDropped) {
    fakeSnapshot(dir / "snaps" / "one");
    const fs::path otherGame = legacyFolder("other_game");
    openView();
    struct Case {
        const char* what;
        std::function<void()> moveOn;
    } cases[] = {
        {"Cancel", [this] { click(view->cancelButton()); }},
        {"another game folder",
         [&] {
             InstallationContext context = view->installation();
             context.gameDir = otherGame;
             view->setInstallation(context);
         }},
        {"another snapshot folder", [this] { view->setSnapshotFolder(dir / "other_snaps"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakeSnapshot(view->snapshotFolder() / "one");
        view->refreshList();
        ASSERT_TRUE(listed());
        ASSERT_EQ(view->list()->GetItemCount(), 1);
        view->list()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                   wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        guitest::DialogScript script(wxID_CANCEL);
        {
            HeldReads held;
            held.atEnd = [this] {
                listed();
                checked();
            };
            click(buttonLabelled(view, "Restore..."));
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() > 0; }, 10000));
            ASSERT_TRUE(view->isChecking());
            c.moveOn();
            EXPECT_FALSE(view->isChecking());
            EXPECT_FALSE(view->cancelButton()->IsEnabled());
            held.release();
            EXPECT_TRUE(checked());
            EXPECT_FALSE(held.gaveUp());
        }
        guitest::pump(50);
        EXPECT_TRUE(script.seen.empty()) << script.seen.front().title;
        EXPECT_FALSE(view->isBusy());
    }
}

// "Mark as dealt with" removes the notice on a worker: held there, the window
// handles its events with the buttons that start a task off and the notice
// still shown; let go, the notice file is gone and its line hidden.
TEST_F(GuiSnapshotView, MarkAsDealtWithRemovesTheNoticeOffTheWindowsThread) {
    fakeSnapshot(dir / "snaps" / "one");
    openView();
    ASSERT_TRUE(checked());
    const fs::path notice = snaps / "_restore_not_finished.txt";
    writeFile(notice, "snapshot=one\nsafety=\nstate=failed\n");
    view->refreshList();
    ASSERT_TRUE(listed());
    ASSERT_TRUE(view->noticeLine()->IsShown());
    guitest::DialogScript script(wxID_CANCEL);
    {
        // The help's own read goes; the removal, a job of the view, is held.
        guitest::HeldJobs held;
        script.push(snapview::kMarkDealtWith);
        view->showPendingRestoreHelp({});
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }, 10000));
        bool fired = false;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
        timer.StartOnce(30);
        EXPECT_TRUE(guitest::pumpUntil([&] { return fired; }, 10000));
        EXPECT_TRUE(view->isChecking());
        for (const char* label : {"Create", "Clean up...", "Restore..."})
            EXPECT_FALSE(buttonLabelled(view, label)->IsEnabled()) << label;
        EXPECT_TRUE(fs::exists(notice));
        EXPECT_TRUE(view->noticeLine()->IsShown());
        held.release();
        ASSERT_TRUE(checked());
        EXPECT_EQ(held.jobs(), 1);
        EXPECT_FALSE(held.onWindowThread());
    }
    EXPECT_FALSE(fs::exists(notice));
    EXPECT_FALSE(view->noticeLine()->IsShown());
    EXPECT_FALSE(view->isChecking());
    EXPECT_TRUE(buttonLabelled(view, "Clean up...")->IsEnabled());
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "A restore did not finish");
}

// The status bar's field of the latest snapshot shows its whole text in
// Swedish (the longest words) at the smallest window size, for a snapshot of
// the default name and for one named by the user.
TEST_F(GuiSnapshotView, TheLatestSnapshotFieldIsWholeInSwedishAtTheSmallestSize) {
    initTranslationsWith({fs::path(VINTREL_TEST_DATA) / ".." / "lang", dir / "packs", {}}, "sv", "", {});
    struct Translations {
        ~Translations() { wxTranslations::Set(nullptr); }
    } englishAfter;
    openView("light");
    frame->SetSize(frame->GetMinSize());
    for (const std::string name : {makeTimestamp(), std::string("before mods")}) {
        SCOPED_TRACE(name);
        fakeSnapshot(snaps / name);
        view->refreshList();
        ASSERT_TRUE(listed());
        guitest::pump(150);
        ui::ToneStatusBar* bar = frame->toneStatusBar();
        const wxString text = bar->GetStatusText(2);
        EXPECT_TRUE(text.StartsWith(wxString::FromUTF8("Senaste ögonblicksbild: ") + wxString::FromUTF8(name))) << text;
        wxClientDC dc(bar);
        dc.SetFont(bar->GetFont());
        wxRect field;
        ASSERT_TRUE(bar->GetFieldRect(2, field));
        // The field draws its text within 2 pixels of each side, less 4.
        EXPECT_LE(dc.GetTextExtent(text).GetWidth(), field.GetWidth() - bar->FromDIP(8)) << text;
        EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / "status_bar_sv_minimum.png"));
        fs::remove_all(snaps / name);
    }
}

// A snapshot that this program is taking (here by another view's worker,
// held before its file list is saved) is listed as being taken, in the
// default colour, and the status bar's latest snapshot is the newest finished
// one meanwhile; once taken it is listed complete and is the latest. A read
// of the list under way when the window first sees the snapshot (F5 pressed
// just before it began) is read again, never dropped with the older rows
// left as if they were its answer.
TEST_F(GuiSnapshotView, ASnapshotBeingTakenIsListedSoAndIsNeverTheLatest) {
    fakeSnapshot(dir / "snaps" / "before mods");
    openView();
    ASSERT_TRUE(checked());
    HeldReads held;
    view->refreshList();  // held until the window has seen the snapshot begin
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }, 10000));
    std::atomic<bool> holding{false}, release{false}, taken{false};
    std::thread taker([&] {
        SnapshotManager store(game, snaps);
        const std::atomic<bool> noCancel{false};
        store.create(
            "after mods",
            [&](std::uint64_t, std::uint64_t, const std::string& text) {
                if (text != "Saving manifest...") return;
                holding = true;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!release && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            },
            noCancel, 0, "");
        taken = true;
    });
    struct Join {
        std::thread& t;
        std::atomic<bool>& release;
        ~Join() {
            release = true;
            t.join();
        }
    } join{taker, release};
    ASSERT_TRUE(guitest::pumpUntil([&] { return holding.load(); }, 20000));
    // The main window's timer has shown the snapshot in the view's row.
    ASSERT_TRUE(guitest::pumpUntil([&] { return view->progressRow()->IsShown(); }, 20000));
    const auto rowOf = [this](const wxString& name) {
        for (long row = 0; row < view->list()->GetItemCount(); ++row)
            if (view->list()->GetItemText(row, 0) == name) return row;
        return -1L;
    };
    const auto expectBeingTaken = [&] {
        const long row = rowOf("after mods");
        ASSERT_GE(row, 0);
        EXPECT_EQ(view->list()->GetItemText(row, 1), "Being taken...");
        EXPECT_NE(view->list()->GetItemTextColour(row), ui::toneColour(ui::Error));
        EXPECT_EQ(frame->toneStatusBar()->GetStatusText(2).BeforeFirst('('), "Latest snapshot: before mods ");
    };
    held.release();
    ASSERT_TRUE(listed());
    {
        SCOPED_TRACE("the read under way when the snapshot began");
        expectBeingTaken();
    }
    // Read while the snapshot goes on (F5), and read again at once, so that
    // a read may end before or after the main window's timer saw it.
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        view->refreshList();
        ASSERT_TRUE(listed());
        expectBeingTaken();
    }
    // Once taken, the next read lists it complete.
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return taken.load(); }, 20000));
    view->refreshList();
    ASSERT_TRUE(listed());
    ASSERT_TRUE(guitest::pumpUntil(
        [&] { return rowOf("after mods") >= 0 && view->list()->GetItemText(rowOf("after mods"), 1) == "Complete"; },
        20000));
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(2).BeforeFirst('('), "Latest snapshot: after mods ");
}

// Takes the snapshot args[2] of the game folder args[0] into args[1], as a
// scheduled run does, and stops once a file is copied, until it is killed.
const testsupport::ChildBody kOtherTaker("snapshot-view-other-taker", [](const testsupport::ChildArgs& args) -> int {
    std::atomic<bool> no{false};
    SnapshotManager(fs::path(args.at(0)), fs::path(args.at(1)))
        .create(args.at(2), [&](std::uint64_t done, std::uint64_t, const std::string& t) {
            if (done > 0 && t.find("copied") != std::string::npos) testsupport::holderReady(true);
        }, no, 0, "");
    testsupport::holderReady(false);
});

// A snapshot that another process (a scheduled run) is taking right now is
// listed as being taken, not as a failed one, and is not the latest; once its
// taker is gone without finishing, the view reads the list again and shows
// it INCOMPLETE.
TEST_F(GuiSnapshotView, ASnapshotAnotherProcessTakesIsListedAsBeingTaken) {
    fakeSnapshot(dir / "snaps" / "before mods");
    openView();
    ASSERT_TRUE(checked());
    for (int i = 0; i < 40; ++i) dir.write("game/mods/f" + std::to_string(i) + ".bin", std::string(200, 'x'));
    const std::string name = "scheduled_20261217_040000";
    testsupport::HolderChild child(kOtherTaker, {game.string(), snaps.string(), name});
    ASSERT_TRUE(child.took());
    const auto rowOf = [this](const wxString& text) {
        for (long row = 0; row < view->list()->GetItemCount(); ++row)
            if (view->list()->GetItemText(row, 0) == text) return row;
        return -1L;
    };
    view->refreshList();
    ASSERT_TRUE(listed());
    long row = rowOf(name);
    ASSERT_GE(row, 0);
    EXPECT_EQ(view->list()->GetItemText(row, 1), "Being taken...");
    EXPECT_NE(view->list()->GetItemTextColour(row), ui::toneColour(ui::Error));
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(2).BeforeFirst('('), "Latest snapshot: before mods ");
    guitest::pump(300);  // the refreshed list is drawn before its picture is taken
    EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / "snapshots_taken_by_another_process.png"));

    // The view watches it: the list is read again on its own once the taker is gone.
    child.kill();
    ASSERT_TRUE(guitest::pumpUntil(
        [&] { return rowOf(name) >= 0 && view->list()->GetItemText(rowOf(name), 1) == "INCOMPLETE"; }, 15000));
    row = rowOf(name);
    EXPECT_EQ(view->list()->GetItemTextColour(row), ui::toneColour(ui::Error));
}

// A snapshot that another process is taking can be neither deleted nor used
// from the view: with its row selected, Delete, Compare, Restore and Restore
// single files are off, Delete's tooltip and the status line say why, and the
// Delete key does nothing but say it too. Once its taker is gone, the
// abandoned snapshot can be deleted again.
TEST_F(GuiSnapshotView, ASnapshotAnotherProcessTakesCanBeNeitherDeletedNorUsed) {
    const wxString why =
        "This snapshot is being taken by another Vintrel window or a scheduled snapshot. It can be used or deleted "
        "when it has finished.";
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        fs::remove_all(dir / "snaps");
        fakeSnapshot(dir / "snaps" / "before mods");
        openView(theme);
        ASSERT_TRUE(checked());
        for (int i = 0; i < 40; ++i) dir.write("game/mods/f" + std::to_string(i) + ".bin", std::string(200, 'x'));
        const std::string name = "scheduled_20261217_040000";
        testsupport::HolderChild child(kOtherTaker, {game.string(), snaps.string(), name});
        ASSERT_TRUE(child.took());
        const auto select = [this](const wxString& text) {
            for (long row = 0; row < view->list()->GetItemCount(); ++row) {
                if (view->list()->GetItemText(row, 0) != text) continue;
                view->list()->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
                guitest::pump(30);
                return row;
            }
            return -1L;
        };
        const auto button = [this](const char* label) { return guitest::buttonLabelled(view, label); };
        for (const char* label : {"Delete", "Compare...", "Restore...", "Restore single files..."})
            ASSERT_NE(button(label), nullptr) << label;

        view->refreshList();
        ASSERT_TRUE(listed());
        // A finished snapshot first: its buttons are on.
        ASSERT_GE(select("before mods"), 0);
        EXPECT_TRUE(button("Delete")->IsEnabled());
        const long row = select(name);
        ASSERT_GE(row, 0);
        ASSERT_EQ(view->list()->GetItemText(row, 1), "Being taken...");
        for (const char* label : {"Delete", "Compare...", "Restore...", "Restore single files..."})
            EXPECT_FALSE(button(label)->IsEnabled()) << label;
        EXPECT_EQ(button("Delete")->GetToolTipText(), why);
        EXPECT_EQ(view->statusLine()->GetLabel(), why);
        guitest::pump(300);  // drawn before its picture is taken
        EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() /
                                                    ("snapshots_being_taken_selected_" + theme + ".png")));

        // The Delete key with the list focused: no question, nothing deleted.
        {
            guitest::DialogScript script(wxID_YES);
            view->statusLine()->SetLabel("Ready.");
            view->list()->SetFocus();
            guitest::pump(30);
            wxKeyEvent key(wxEVT_CHAR_HOOK);
            key.m_keyCode = WXK_DELETE;
            key.SetEventObject(view->list());
            view->GetEventHandler()->ProcessEvent(key);
            guitest::pump(100);
            EXPECT_TRUE(script.seen.empty());
            EXPECT_EQ(view->statusLine()->GetLabel(), why);
        }
        EXPECT_TRUE(fs::exists(snaps / name / "snapshot.incomplete"));

        // Its taker gone, the row reads INCOMPLETE and may be deleted.
        child.kill();
        ASSERT_TRUE(guitest::pumpUntil(
            [&] {
                const long r = select(name);
                return r >= 0 && view->list()->GetItemText(r, 1) == "INCOMPLETE";
            },
            15000));
        select(name);
        EXPECT_TRUE(button("Delete")->IsEnabled());
        EXPECT_TRUE(button("Delete")->GetToolTipText().empty());
        EXPECT_NE(view->statusLine()->GetLabel(), why);
        guitest::destroyFrame(frame);
    }
}

// Delete counts the snapshot's files on a worker, as a check: the buttons
// that start a task are off, the window answers, and Cancel drops the count
// without a question. The question comes with what was counted; Yes removes
// the snapshot as the view's task, without Cancel, and the list read at its
// end shows the rest. Light and dark; the running removal at the window's
// default and smallest size.
TEST_F(GuiSnapshotView, DeleteCountsAndRemovesOffTheWindowsThread) {
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        fakeSnapshot(dir / "snaps" / "one");
        fakeSnapshot(dir / "snaps" / "two");
        openView(theme);
        ASSERT_TRUE(checked());
        const long row = view->list()->FindItem(-1, "one");
        ASSERT_GE(row, 0);
        view->list()->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                   wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        guitest::pump(30);
        wxButton* remove = buttonLabelled(view, "Delete");
        ASSERT_TRUE(remove->IsEnabled());
        guitest::DialogScript script(wxID_NO);
        {
            HeldReads held;
            held.atEnd = [this] { checked(); };
            click(remove);
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() > 0; }));
            EXPECT_TRUE(view->isChecking());
            EXPECT_EQ(view->progressRow()->statusLine()->GetLabel(), "Counting the files...");
            EXPECT_TRUE(view->gauge()->IsShownOnScreen());
            EXPECT_FALSE(remove->IsEnabled());
            EXPECT_FALSE(buttonLabelled(view, "Create")->IsEnabled());
            EXPECT_TRUE(view->cancelButton()->IsEnabled());
            bool answered = false;
            frame->CallAfter([&] { answered = true; });
            EXPECT_TRUE(guitest::pumpUntil([&] { return answered; }, 1000));
            // Cancel gives the held count up at once: the window does not
            // wait for it.
            click(view->cancelButton());
            EXPECT_FALSE(view->isChecking());
            EXPECT_TRUE(guitest::pumpUntil([&] { return remove->IsEnabled(); }, 1000));
            EXPECT_EQ(view->statusLine()->GetLabel(), "Ready.");
            EXPECT_FALSE(view->gauge()->IsShownOnScreen());
            held.release();
            ASSERT_TRUE(checked());
        }
        EXPECT_TRUE(script.seen.empty());

        // No: nothing is removed.
        click(remove);
        ASSERT_TRUE(checked());
        ASSERT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(script.seen[0].title, "Confirm deletion");
        EXPECT_NE(script.seen[0].message.find("Delete snapshot 'one'?\n\n3 files"), std::string::npos)
            << script.seen[0].message;
        EXPECT_FALSE(view->isBusy());
        EXPECT_TRUE(fs::exists(snaps / "one"));

        {
            // Yes: the count goes, the removal (with the list read at its end) is held.
            guitest::HeldJobs held;
            held.release();
            script.push([&](wxDialog*) {
                held.hold();
                return static_cast<int>(wxID_YES);
            });
            click(remove);
            ASSERT_TRUE(guitest::pumpUntil([&] { return view->isBusy() && held.holding(); }, 10000));
            EXPECT_EQ(view->progressRow()->statusLine()->GetLabel(), "Deleting snapshot...");
            EXPECT_FALSE(view->cancelButton()->IsEnabled());
            EXPECT_FALSE(remove->IsEnabled());
            guitest::expectRunningRowAtEverySize(frame, view->progressRow(), "snapshots_delete_" + theme + "_running");
            EXPECT_TRUE(view->statusLine()->IsShownOnScreen());
            EXPECT_TRUE(fs::exists(snaps / "one"));
            held.release();
            ASSERT_TRUE(idle());
        }
        EXPECT_FALSE(fs::exists(snaps / "one"));
        EXPECT_EQ(view->list()->GetItemCount(), 1);
        EXPECT_EQ(view->list()->FindItem(-1, "one"), -1);
        EXPECT_EQ(view->statusLine()->GetLabel(), "Snapshot deleted: one");
        EXPECT_FALSE(view->gauge()->IsShownOnScreen());
        guitest::destroyFrame(frame);
    }
}

// Finish or Go back in the help about an unfinished restore brings up the
// Snapshots view with the work's progress and Cancel from its first moment
// (the snapshot's check, then the restore), also when another view showed.
TEST_F(GuiSnapshotView, ARestoreChosenInTheHelpShowsItsProgressAndCancel) {
    fakeSnapshot(dir / "snaps" / "one");
    fakeSnapshot(dir / "snaps" / "safety", "safety");
    openView();
    ASSERT_TRUE(checked());
    for (int choice : {snapview::kFinishRestore, snapview::kGoBack}) {
        SCOPED_TRACE(choice);
        writeFile(snaps / "_restore_not_finished.txt", "snapshot=one\nsafety=safety\nstate=failed\n");
        view->refreshList();
        ASSERT_TRUE(listed());
        frame->selectView(kLibraryView);
        guitest::pump(50);
        guitest::DialogScript script(wxID_OK);
        {
            HeldReads held;
            held.release();  // the help's own read goes; what follows it is held
            held.atEnd = [this] {
                checked();
                idle();
            };
            script.push([&](wxDialog*) {
                held.hold();
                return choice;
            });
            view->showPendingRestoreHelp({});
            ASSERT_TRUE(guitest::pumpUntil([&] { return view->isChecking(); }, 10000));
            guitest::pump(50);
            EXPECT_EQ(frame->book()->GetSelection(), kSnapshotsView);
            EXPECT_TRUE(view->gauge()->IsShownOnScreen());
            EXPECT_EQ(view->progressRow()->statusLine()->GetLabel(), "Checking the snapshot...");
            EXPECT_TRUE(buttonLabelled(view, "Cancel")->IsEnabled());
            if (choice == snapview::kFinishRestore)
                EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / "pending_help_restore_checking.png"));
            held.release();
            ASSERT_TRUE(checked());
            ASSERT_TRUE(idle());
        }
        EXPECT_FALSE(view->gauge()->IsShownOnScreen());
        EXPECT_NE(view->statusLine()->GetLabel(), "Checking the snapshot...");  // the restore ran and ended
    }
}

// A held job of the view, a task ("Make archive") and a check (what "Restore..."
// looks at first), shows in the row with Cancel on and the buttons that
// start work off; Cancel and Esc (wherever the focus is) each end it within a
// second, and nothing follows it.
TEST_F(GuiSnapshotView, AHeldJobShowsTheRowAndCancelOrEscEndsItWithinASecond) {
    {
        // A whole snapshot: the archive of a fake one fails before it starts.
        std::atomic<bool> cancel{false};
        SnapshotManager store(legacyFolder(), dir / "snaps");
        ASSERT_TRUE(store.create("one", {}, cancel, 0, "test").problems.empty());
    }
    openView();
    ASSERT_TRUE(checked());
    const auto pressEscape = [this] {
        wxKeyEvent esc(wxEVT_CHAR_HOOK);
        esc.m_keyCode = WXK_ESCAPE;
        esc.SetEventObject(view->list());
        view->list()->GetEventHandler()->ProcessEvent(esc);
    };
    struct Case {
        const char* button;
        bool task;
        const char* how;
    } cases[] = {{"Make archive", true, "Cancel"}, {"Make archive", true, "Esc"},
                 {"Restore...", false, "Cancel"}, {"Restore...", false, "Esc"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " / " + c.how);
        view->list()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                   wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        guitest::pump(20);
        guitest::DialogScript script(wxID_CANCEL);
        {
            guitest::HeldJobs held;
            click(buttonLabelled(view, c.button));
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
            EXPECT_EQ(view->isBusy(), c.task);
            EXPECT_EQ(view->isChecking(), !c.task);
            EXPECT_TRUE(view->progressRow()->IsShownOnScreen());
            EXPECT_TRUE(view->cancelButton()->IsEnabled());
            for (const char* label : {"Create", "Restore...", "Delete", "Make archive"})
                EXPECT_FALSE(buttonLabelled(view, label)->IsEnabled()) << label;
            const auto start = std::chrono::steady_clock::now();
            if (std::string(c.how) == "Esc")
                pressEscape();
            else
                click(view->cancelButton());
            EXPECT_TRUE(guitest::pumpUntil(
                [&] { return !view->isBusy() && !view->isChecking() && !view->progressRow()->IsShown(); }, 1000));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            ASSERT_TRUE(idle());
            ASSERT_TRUE(checked());
            EXPECT_EQ(held.jobs(), 1);
        }
        guitest::pump(50);
        // Nothing followed: no dialog of the restore, no archive.
        EXPECT_TRUE(script.seen.empty()) << script.seen.front().title << ": " << script.seen.front().message;
        EXPECT_FALSE(fs::exists(snaps / "_archives" / "one.zip"));
        EXPECT_TRUE(buttonLabelled(view, "Create")->IsEnabled());
        EXPECT_FALSE(view->cancelButton()->IsEnabled());
    }
}

// A snapshot that another part of the program takes shows in the row, without
// Cancel (this view cannot stop it; Esc does nothing), with the buttons that
// start a task off; at its end the row goes and the list is read again.
TEST_F(GuiSnapshotView, ASnapshotTakenElsewhereShowsInTheRowWithoutCancel) {
    openView();
    ASSERT_TRUE(checked());
    SnapshotProgress p;
    p.running = true;
    p.name = "elsewhere";
    p.phase = 1;
    p.filesTotal = 10;
    p.filesDone = 4;
    p.bytesTotal = 1000;
    p.bytesDone = 420;
    view->showOutsideProgress(p);
    ui::ProgressRow* row = view->progressRow();
    EXPECT_TRUE(row->IsShownOnScreen());
    EXPECT_EQ(row->statusLine()->GetLabel(), snapshotProgressText(p));
    EXPECT_NE(view->statusLine()->GetLabel(), snapshotProgressText(p));  // said once, in the row
    EXPECT_FALSE(row->cancelButton()->IsEnabled());
    EXPECT_FALSE(buttonLabelled(view, "Create")->IsEnabled());
    wxKeyEvent esc(wxEVT_CHAR_HOOK);
    esc.m_keyCode = WXK_ESCAPE;
    esc.SetEventObject(view->list());
    view->list()->GetEventHandler()->ProcessEvent(esc);
    EXPECT_TRUE(row->IsShownOnScreen());
    EXPECT_EQ(row->statusLine()->GetLabel(), snapshotProgressText(p));
    p.running = false;
    view->showOutsideProgress(p);
    EXPECT_FALSE(row->IsShown());
    EXPECT_EQ(view->statusLine()->GetLabel(), "Ready.");
    EXPECT_TRUE(view->isListing());
    ASSERT_TRUE(listed());
    EXPECT_TRUE(buttonLabelled(view, "Create")->IsEnabled());
}

// The window closed while a check's read (what "Restore..." looks at first) is
// held by its probe: it goes within a second and leaves the read behind, and
// the read's answer goes nowhere (the sanitizers see any use of the dead view).
TEST_F(GuiSnapshotView, ClosingDuringAHeldCheckReturnsWithinASecond) {
    fakeSnapshot(dir / "snaps" / "one");
    openView();
    ASSERT_TRUE(checked());
    view->list()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                               wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    guitest::DialogScript script(wxID_CANCEL);
    HeldReads held;
    click(buttonLabelled(view, "Restore..."));
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }, 10000));
    ASSERT_TRUE(view->isChecking());
    const auto start = std::chrono::steady_clock::now();
    guitest::destroyFrame(frame, 50);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(held.holding());  // still held: nothing waited for it
    guitest::pump(50);
    EXPECT_TRUE(script.seen.empty());
}

// The window closed while a change is held (the removal of a snapshot, after
// its count and question): the window waits for it, the change finishes and
// the window goes.
TEST_F(GuiSnapshotView, ClosingDuringAHeldRemovalFinishesItAndTheWindowGoes) {
    fakeSnapshot(dir / "snaps" / "one");
    fakeSnapshot(dir / "snaps" / "two");
    openView();
    ASSERT_TRUE(checked());
    const long row = view->list()->FindItem(-1, "one");
    ASSERT_GE(row, 0);
    view->list()->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                               wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    guitest::pump(20);
    guitest::DialogScript script(wxID_YES);
    // The count passes; the removal is held until a moment after the window
    // has begun to close.
    std::atomic<int> jobs{0};
    std::atomic<bool> release{false}, cancelSeen{false};
    ui::ViewTask::jobProbeForTesting() = [&](const std::atomic<bool>& cancel) {
        if (++jobs == 1) return;
        while (!release.load()) {
            if (cancel.load()) cancelSeen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    click(buttonLabelled(view, "Delete"));
    ASSERT_TRUE(guitest::pumpUntil([&] { return jobs.load() == 2; }, 10000));
    EXPECT_TRUE(view->isBusy());
    EXPECT_FALSE(view->cancelButton()->IsEnabled());  // a removal cannot stop half-way
    EXPECT_TRUE(fs::exists(snaps / "one"));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release = true;
    });
    const auto start = std::chrono::steady_clock::now();
    guitest::destroyFrame(frame, 50);
    const auto took = std::chrono::steady_clock::now() - start;
    releaser.join();
    ui::ViewTask::jobProbeForTesting() = nullptr;
    EXPECT_GE(took, std::chrono::milliseconds(250));  // it waited for the change
    EXPECT_FALSE(fs::exists(snaps / "one"));
    EXPECT_TRUE(fs::exists(snaps / "two" / "snapshot.manifest"));
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Confirm deletion");
}

// Create and a compare with the game folder look at the game folder on a
// worker first: a missing one gives its box there, and nothing starts.
TEST_F(GuiSnapshotView, CreateWithoutAGameFolderSaysSoAfterItsCheck) {
    fakeSnapshot(dir / "snaps" / "one");
    openView();
    ASSERT_TRUE(checked());
    InstallationContext context = view->installation();
    context.gameDir = dir / "gone";
    view->setInstallation(context);
    guitest::DialogScript script(wxID_OK);
    {
        HeldReads held;
        held.atEnd = [this] { checked(); };
        click(buttonLabelled(view, "Create"));
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() > 0; }, 10000));
        EXPECT_TRUE(view->isChecking());
        EXPECT_FALSE(buttonLabelled(view, "Create")->IsEnabled());
        EXPECT_TRUE(script.seen.empty());
        held.release();
        ASSERT_TRUE(checked());
        EXPECT_FALSE(held.onWindowThread());
    }
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "No game folder");
    EXPECT_FALSE(view->isBusy());
    EXPECT_TRUE(buttonLabelled(view, "Create")->IsEnabled());
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(GuiSnapshotView, SettingsSaveMovesTheViewToTheNewFolder) {
    openView();
    const fs::path other = dir / "other_snaps";
    fakeSnapshot(other / "elsewhere");
    settings::SettingsValues values = frame->currentSettingsValues();
    values.snapshotDir = other;
    values.safetySnapshotBeforeRestore = false;
    values.repairSnapshotDays = 12;
    ASSERT_TRUE(frame->onSettingsSaved(values));
    ASSERT_TRUE(listed());
    EXPECT_EQ(view->snapshotFolder(), other);
    EXPECT_EQ(view->manager().gameDir, game);
    ASSERT_EQ(view->list()->GetItemCount(), 1);
    EXPECT_EQ(view->list()->GetItemText(0, 0), "elsewhere");
    EXPECT_FALSE(view->saveFirstDefault());
    EXPECT_EQ(view->repairSnapshotDays(), 12);
    // The same folder written with doubled separators changes nothing.
    view->setSnapshotFolder(fs::path(other.string() + "//"));
    EXPECT_EQ(view->snapshotFolder(), other);
}

TEST_F(GuiSnapshotView, CleanUpKeepsProfileSnapshotsAndStopsOnAnUnreadableList) {
    fs::create_directories(dir / "snaps");
    for (int i = 0; i < 13; ++i) fakeSnapshot(dir / "snaps" / ("s" + std::to_string(10 + i)));
    openView();
    profiles::ProfileList list;
    profiles::Profile p;
    p.name = "Police", p.snapshot = "s10";
    list.profiles.push_back(p);
    std::string error;
    ASSERT_TRUE(profiles::saveProfiles(snaps, list, error)) << error;
    {
        guitest::DialogScript script(wxID_NO);
        script.push(wxID_OK);  // the clean-up numbers: 10 and 5
        click(buttonLabelled(view, "Clean up..."));
        ASSERT_TRUE(checked());
        ASSERT_EQ(script.seen.size(), 2u);
        EXPECT_NE(script.seen[1].message.find("Remove these 2 snapshots?"), std::string::npos) << script.seen[1].message;
        EXPECT_NE(script.seen[1].message.find("1 snapshot(s) are kept, because mod profiles use them."),
                  std::string::npos);
        EXPECT_EQ(script.seen[1].message.find("s10"), std::string::npos);
    }
    // An unreadable list of profiles: nothing goes.
    writeFile(snaps / "_profiles" / "profiles.json", "{ not json");
    {
        guitest::DialogScript script(wxID_YES);
        script.push(wxID_OK);
        click(buttonLabelled(view, "Clean up..."));
        ASSERT_TRUE(checked());
        ASSERT_EQ(script.seen.size(), 2u);
        EXPECT_EQ(script.seen[1].message.rfind("The list of mod profiles could not be read: ", 0), 0u);
        guitest::pump(50);
        EXPECT_FALSE(view->isBusy());
        EXPECT_EQ(view->list()->GetItemCount(), 13);
    }
}

// Pictures, light and dark: the view with rows of all four states and their
// sizes and the notice line at the default and the minimum window size, a
// running task, and each of the view's own dialogs.
TEST_F(GuiSnapshotView, PicturesOfTheViewAndItsDialogs) {
    game = legacyFolder();
    snaps = dir / "snaps";
    fakeSnapshot(snaps / "20240301_101500");
    fakeSnapshot(snaps / "before_restore_20240302_090000", "safety");
    fakeSnapshot(snaps / "moved_install");
    writeFile(snaps / "moved_install" / "snapshot.info", "kind=manual\ninstallation=ffff-ffff\n");
    writeFile(snaps / "half_done" / "mods" / "a.asi", std::string(5000, 'a'));
    writeFile(snaps / "_archives" / "20240301_101500.zip", std::string(3000, 'z'));
    writeFile(snaps / "_restore_not_finished.txt",
              "snapshot=20240301_101500\nsafety=before_restore_20240302_090000\nstate=cancelled\ngame=" + game.string() +
                  "\n");
    for (const std::string theme : {"light", "dark"}) {
        {
            guitest::DialogScript startup(wxID_CANCEL);  // the notice's help at start
            openView(theme);
            ASSERT_TRUE(guitest::pumpUntil([&] { return !startup.seen.empty(); }, 10000));
            ASSERT_TRUE(checked());
        }
        ASSERT_TRUE(guitest::pumpUntil([this] { return !view->totalLine()->GetLabel().empty(); }));
        guitest::pump(200);
        const wxSize defaultSize = frame->GetSize();
        for (const std::string size : {"default", "minimum"}) {
            if (size == "minimum") frame->SetSize(frame->GetMinSize());
            guitest::pump(300);
            EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / ("snapshots_" + theme + "_" + size + ".png")));
        }
        std::atomic<bool> release{false};
        ASSERT_TRUE(view->startTask(
            [&](const std::atomic<bool>&, const ProgressCallback& progress) {
                progress(420, 1000, "Copying mods/a.asi");
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return wxString("done");
            },
            {}));
        frame->SetSize(defaultSize);
        guitest::pump(300);
        EXPECT_EQ(view->progressRow()->gauge()->GetValue(), 42);
        EXPECT_EQ(view->progressRow()->statusLine()->GetLabel(), "42%  (420/1000)  Copying mods/a.asi");
        guitest::expectRunningRowAtEverySize(frame, view->progressRow(), "snapshots_" + theme + "_running");
        release = true;
        ASSERT_TRUE(idle());

        // Each own dialog shown, pictured from a timer once laid out, and closed.
        guitest::DialogScript script(wxID_CANCEL);
        auto shoot = [&](const std::string& name) {
            return guitest::pictureThenClose(guitest::shotsFolder() /
                                             ("snapshots_dialog_" + name + "_" + theme + ".png"));
        };
        const char* names[] = {"help", "not_saved", "clean_up", "archives", "restore", "compare"};
        for (const char* name : names) fs::remove(guitest::shotsFolder() / ("snapshots_dialog_" + std::string(name) + "_" + theme + ".png"));
        script.push(shoot("help"));
        view->showPendingRestoreHelp(std::vector<std::string>(3, "mods/locked.asi"));
        ASSERT_TRUE(checked());
        script.push(shoot("not_saved"));
        click(buttonLabelled(view, "What is not saved?"));
        script.push(shoot("clean_up"));
        click(buttonLabelled(view, "Clean up..."));
        script.push(shoot("archives"));
        click(buttonLabelled(view, "Archives..."));
        ASSERT_TRUE(checked());
        const auto selectFirst = [this] {
            view->list()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        };
        selectFirst();
        ASSERT_EQ(view->selectedSnapshot(), "20240301_101500");
        script.push(shoot("restore"));
        click(buttonLabelled(view, "Restore..."));
        ASSERT_TRUE(checked());
        selectFirst();
        script.push(shoot("compare"));
        click(buttonLabelled(view, "Compare..."));
        guitest::pump(100);
        for (const char* name : names)
            EXPECT_TRUE(fs::exists(guitest::shotsFolder() / ("snapshots_dialog_" + std::string(name) + "_" + theme + ".png")))
                << name;
        guitest::destroyFrame(frame, 100);
    }
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// The total of all snapshots is whole at the smallest window size, also with a
// large size and in longer languages; the schedule's line beside it gives way
// (its whole text is its tooltip).
TEST_F(GuiSnapshotView, TheTotalLineIsWholeAtTheMinimumSize) {
    game = legacyFolder();
    snaps = dir / "snaps";
    fakeSnapshot(snaps / "20240301_101500");
    openView();
    ASSERT_TRUE(guitest::pumpUntil([this] { return !view->totalLine()->GetLabel().empty(); }));
    // As Swedish has it.
    view->totalLine()->SetLabel(wxString::FromUTF8("Alla \xc3\xb6gonblicksbilder tillsammans: 1023.9 GB p\xc3\xa5 disken"));
    frame->SetSize(frame->GetMinSize());
    frame->Layout();
    guitest::pump(300);
    wxStaticText* total = view->totalLine();
    EXPECT_GE(total->GetSize().x, total->GetTextExtent(total->GetLabel()).x) << total->GetLabel().utf8_string();
    EXPECT_LE(total->GetRect().GetRight(), total->GetParent()->GetClientSize().x);
}

// "Open folder" without a file manager to start says so and shows the
// snapshot folder's path in a read-only field with a Copy button; with one,
// no box comes.
TEST_F(GuiSnapshotView, OpenFolderWithoutAFileManagerShowsThePathToCopy) {
    struct Case {
        const char* opener;  // nullptr: no xdg-open on PATH; on Windows the shell's opener fails
        bool box;
    };
#ifdef _WIN32
    // The shell's "open" verb fails (no program for folders, say) or starts
    // one; that one is not waited for, so its failing end is never seen.
    const Case cases[] = {{nullptr, true}, {"opens", false}};
#else
    const Case cases[] = {{nullptr, true}, {"exit 3", true}, {"exit 0", false}};
#endif
    for (const Case& c : cases) {
#ifdef _WIN32
        guitest::OpenedFolders opener(c.opener != nullptr);
#else
        fs::remove_all(dir / "bin");
        if (c.opener) {
            dir.write("bin/xdg-open", std::string("#!/bin/sh\n") + c.opener + "\n");
            fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
        }
        env.set("PATH", (dir / "bin").string());
#endif
        if (!frame) openView();
        guitest::DialogScript dialogs(wxID_OK);
        wxString field;
        bool editable = true;
        dialogs.push([&](wxDialog* dialog) {
            std::function<void(wxWindow*)> find = [&](wxWindow* window) {
                for (wxWindow* child : window->GetChildren()) {
                    if (auto* text = dynamic_cast<wxTextCtrl*>(child)) {
                        field = text->GetValue();
                        editable = text->IsEditable();
                    }
                    find(child);
                }
            };
            find(dialog);
            click(buttonLabelled(dialog, "Copy"));
            return static_cast<int>(wxID_OK);
        });
        click(buttonLabelled(view, "Open folder"));
        ASSERT_TRUE(checked());
        guitest::pump(50);
        const char* name = c.opener ? c.opener : "none";
        EXPECT_TRUE(fs::is_directory(snaps)) << name;
#ifdef _WIN32
        EXPECT_EQ(opener.list(), std::vector<fs::path>{snaps}) << name;
#endif
        if (!c.box) {
            EXPECT_TRUE(dialogs.seen.empty()) << name;
            continue;
        }
        ASSERT_EQ(dialogs.seen.size(), 1u) << name;
        EXPECT_EQ(dialogs.seen[0].title, "Open folder");
        EXPECT_EQ(dialogs.seen[0].message,
                  "No file manager could be started to show the folder. The folder is:\n" + snaps.string());
        EXPECT_EQ(field.utf8_string(), snaps.string());
        EXPECT_FALSE(editable);
        wxString copied;
        ASSERT_TRUE(wxTheClipboard->Open());
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) copied = data.GetText();
        wxTheClipboard->Close();
        EXPECT_EQ(copied.utf8_string(), snaps.string()) << name;
        EXPECT_EQ(frame->toneStatusBar()->GetStatusText(0), "The path was copied.");
    }
}

}  // namespace
}  // namespace apptest
