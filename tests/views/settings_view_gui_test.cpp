// The Settings view and the Snapshots view's profile and schedule buttons in
// the real main window under Xvfb: a new user without an installation is led
// to Settings and chooses the game folder there; loading never counts as a
// change; refusals keep the changes; a game folder inside the snapshot folder
// is refused; "Profiles..." opens nothing while a task runs; the schedule line.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/timer.h>
#include <wx/radiobut.h>
#include <wx/config.h>
#include <wx/frame.h>
#include <wx/simplebook.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <atomic>
#include <map>
#include <memory>
#include <chrono>
#include <thread>

#include "app/app_fixture.h"
#include "install/plugin_manager.h"
#include "gui_support/gui_test.h"
#include "snapshots/schedule.h"
#include "views/schedule_dialog.h"
#include "ui/reader.h"
#include "ui/status_bar.h"
#include "views/settings_panel.h"
#include "views/snapshot_panel.h"
#include "support/tempdir.h"

namespace apptest {
namespace {

using guitest::buttonLabelled;

std::vector<wxTextCtrl*> fieldsOf(wxWindow* window) {
    std::vector<wxTextCtrl*> out;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* t = dynamic_cast<wxTextCtrl*>(child)) out.push_back(t);
        for (wxTextCtrl* t : fieldsOf(child)) out.push_back(t);
    }
    return out;
}

std::vector<wxChoice*> choicesOf(wxWindow* window) {
    std::vector<wxChoice*> out;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* c = dynamic_cast<wxChoice*>(child)) out.push_back(c);
        for (wxChoice* c : choicesOf(child)) out.push_back(c);
    }
    return out;
}

void choose(wxChoice* choice, int entry) {
    choice->SetSelection(entry);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(entry);
    choice->GetEventHandler()->ProcessEvent(event);
}

// The view's own reads (after loading or an edit) have answered and started no other.
void settle(SettingsPanel* view) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading(); }, 10000));
        guitest::pump(50);
    }
    ASSERT_FALSE(view->isReading());
}

// A one-shot timer of the window's loop fires.
bool timerFires() {
    wxTimer timer;
    bool fired = false;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { fired = true; });
    timer.StartOnce(30);
    return guitest::pumpUntil([&] { return fired; }, 5000);
}

class GuiSettingsView : public AppTest {
protected:
    SettingsPanel* settingsView() { return static_cast<SettingsPanel*>(frame->view(kSettingsView)); }
    wxButton* save() { return buttonLabelled(settingsView(), "Save"); }
};

TEST_F(GuiSettingsView, ANewUserChoosesTheGameFolderInSettingsAndItIsSaved) {
    guitest::DialogScript script(wxID_OK);
    const fs::path game = legacyFolder();
    open({"--snapshot-dir", (dir / "snaps").string()});
    // The welcome box (asked once the window is placed) says where the search
    // looked and how to choose the folder, and leads to Settings.
    EXPECT_TRUE(guitest::pumpUntil([&] { return script.saw("Welcome to Vintrel", "Looked in:"); }, 10000));
#ifdef _WIN32
    EXPECT_TRUE(script.saw("Welcome to Vintrel", "Steam: the folder in its registry entry, with its libraries"));
#else
    EXPECT_TRUE(script.saw("Welcome to Vintrel", "Flatpak's ~/.var/app/com.valvesoftware.Steam"));
#endif
    EXPECT_TRUE(script.saw("Welcome to Vintrel", "Choose the game folder with Browse..."));
    guitest::pump(50);
    EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);
    SettingsPanel* view = settingsView();
    EXPECT_FALSE(view->changed());
    ASSERT_NE(save(), nullptr);
    EXPECT_FALSE(save()->IsEnabled());
    EXPECT_EQ(view->gameFolderState()->GetLabel(), "No game folder selected");
    // "Open Settings" of the notice and "Change..." lead here too.
    frame->selectView(kLibraryView);
    guitest::pump(50);
    ASSERT_TRUE(frame->noticePanel()->IsShown());
    guitest::click(frame->noticeButton());
    guitest::pump(50);
    EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);
    frame->selectView(kLibraryView);
    guitest::click(buttonLabelled(frame->headerPanel(), "Change..."));
    guitest::pump(50);
    EXPECT_EQ(frame->book()->GetSelection(), kSettingsView);

    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);
    fields[0]->SetValue(wxString::FromUTF8(game.string()));
    EXPECT_TRUE(view->changed());
    EXPECT_TRUE(guitest::pumpUntil([&] { return view->gameFolderState()->GetLabel() == "GTA V Legacy"; }, 10000));
    EXPECT_TRUE(save()->IsEnabled());
    guitest::click(save());
    EXPECT_TRUE(guitest::pumpUntil([&] { return !view->isSaving(); }, 10000));
    guitest::pump(50);
    EXPECT_FALSE(view->changed());
    EXPECT_EQ(frame->appSettings().gameDir, fs::canonical(game));
    wxString stored;
    wxConfigBase::Get()->Read("/GameDir", &stored);
    EXPECT_EQ(stored.utf8_string(), fs::canonical(game).string());
    EXPECT_TRUE(frame->book()->GetPage(kLibraryView)->IsEnabled());
    EXPECT_EQ(frame->installation().gameDir, fs::canonical(game));

    // Set from elsewhere while the view has no unsaved changes: it reloads.
    const fs::path other = legacyFolder("other");
    frame->setGameFolder(fs::canonical(other), true);
    guitest::pump(20);
    EXPECT_EQ(fields[0]->GetValue().utf8_string(), fs::canonical(other).string());
    // With unsaved changes it does not.
    fields[1]->SetValue(wxString::FromUTF8((dir / "snaps2").string()));
    frame->setGameFolder(fs::canonical(game), true);
    guitest::pump(20);
    EXPECT_EQ(fields[0]->GetValue().utf8_string(), fs::canonical(other).string());
    EXPECT_TRUE(view->changed());
}

TEST_F(GuiSettingsView, RefusalsKeepTheChangesAndNestedFoldersAreRefused) {
    guitest::DialogScript script(wxID_OK);
    const fs::path game = legacyFolder();
    const fs::path snaps = dir / "snaps";
    open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    EXPECT_FALSE(view->changed());  // loading fires change events but is no change
    EXPECT_FALSE(save()->IsEnabled());
    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);

    // The game folder inside the snapshot folder: the store would list it as a snapshot.
    const fs::path inside = legacyFolder("snaps/game in snaps");
    fields[0]->SetValue(wxString::FromUTF8(inside.string()));
    guitest::click(save());
    EXPECT_TRUE(guitest::pumpUntil(
        [&] { return script.saw("Settings", "The game folder must not be inside the snapshot folder."); }, 10000));
    EXPECT_TRUE(view->changed());
    EXPECT_EQ(frame->appSettings().gameDir, game);

    fields[0]->SetValue(wxString::FromUTF8(game.string()));
    fields[1]->SetValue(wxString::FromUTF8((game / "snaps").string()));
    guitest::click(save());
    EXPECT_TRUE(guitest::pumpUntil(
        [&] { return script.saw("Settings", "The snapshot folder must not be inside the game folder."); }, 10000));
    EXPECT_TRUE(save()->IsEnabled());

    // Saving must wait while a snapshot task runs.
    auto* snapshots = static_cast<SnapshotPanel*>(frame->view(kSnapshotsView));
    std::atomic<bool> release{false};
    ASSERT_TRUE(snapshots->startTask(
        [&](const std::atomic<bool>&, const ProgressCallback&) {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return wxString("done");
        },
        [] {}));
    fields[1]->SetValue(wxString::FromUTF8((dir / "snaps2").string()));
    guitest::click(save());
    EXPECT_TRUE(script.saw("Settings", "Wait until the running snapshot task has finished."));
    EXPECT_EQ(frame->appSettings().snapshotDir, snaps);
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return !snapshots->isBusy(); }, 10000));

    // Undo puts everything back.
    guitest::click(buttonLabelled(view, "Undo changes"));
    EXPECT_FALSE(view->changed());
    EXPECT_EQ(fields[1]->GetValue().utf8_string(), snaps.string());
}

// The game folder's state and the safety snapshots' storage are read on a
// worker: while a read is held the view answers edits and keeps the old state
// line; the answer for a value no longer in the field is dropped for a read
// of the newest one.
TEST_F(GuiSettingsView, TheFolderStateIsReadOnAWorkerAndTheNewestEditWins) {
    guitest::DialogScript script(wxID_OK);
    const fs::path game = legacyFolder();
    const fs::path other = legacyFolder("other");
    guitest::HeldReads held;
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    // What the self-test waits on before it acts in any view.
    const InstallationView& settled = *view;
    EXPECT_TRUE(view->isReading());
    EXPECT_FALSE(settled.isSettled());
    EXPECT_TRUE(view->storageLine()->GetLabel().empty());
    held.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading(); }, 10000));
    EXPECT_TRUE(settled.isSettled());
    EXPECT_EQ(view->gameFolderState()->GetLabel(), "GTA V Legacy");
    EXPECT_NE(view->storageLine()->GetLabel(), "");

    held.hold();
    const int before = held.reads();
    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);
    fields[0]->SetValue(wxString::FromUTF8(other.string()));
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.reads() - before == 1; }, 10000));
    // Held: the window answers, the old line stays, and typing starts no second read.
    const wxSize stateSize = view->gameFolderState()->GetSize();
    fs::create_directories(dir / "plain");
    for (const char* typed : {"pl", "pla", "plain"})
        fields[0]->SetValue(wxString::FromUTF8((dir / typed).string()));
    guitest::pump(100);
    EXPECT_TRUE(view->changed());
    EXPECT_TRUE(save()->IsEnabled());
    EXPECT_EQ(view->statusLine()->GetLabel(), "Changes not saved yet.");
    EXPECT_EQ(view->gameFolderState()->GetLabel(), "GTA V Legacy");
    EXPECT_EQ(view->gameFolderState()->GetSize(), stateSize);
    EXPECT_EQ(held.reads() - before, 1);
    EXPECT_TRUE(view->isReading());
    EXPECT_FALSE(settled.isSettled());
    held.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading() && held.reads() - before == 2; }, 10000));
    guitest::pump(50);
    EXPECT_EQ(view->gameFolderState()->GetLabel(), "Not a GTA V folder");
    EXPECT_EQ(held.reads() - before, 2);
    // An empty field needs no read.
    fields[0]->SetValue(wxString());
    EXPECT_EQ(view->gameFolderState()->GetLabel(), "No game folder selected");
}

// Save reads the folders on a worker: while that read is held the window
// answers, Save and Undo are off and a second Save starts nothing; released,
// the settings are stored, the new snapshot folder is made and the same box
// follows.
TEST_F(GuiSettingsView, SaveReadsTheFoldersOnAWorkerWhileTheWindowAnswers) {
    guitest::DialogScript script(wxID_OK);
    guitest::HeldReads hold;
    hold.release();  // held only where a test asks
    const fs::path game = legacyFolder();
    const fs::path snaps = dir / "snaps";
    open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading(); }, 10000));
    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);
    const fs::path fresh = dir / "new snaps";
    fields[1]->SetValue(wxString::FromUTF8(fresh.string()));
    std::vector<wxChoice*> choices = choicesOf(view);
    ASSERT_EQ(choices.size(), 2u);  // the language, then the theme
    choose(choices[1], 1);
    ASSERT_TRUE(view->changed());
    settle(view);

    hold.hold();
    const int before = hold.reads();
    guitest::click(save());
    ASSERT_TRUE(guitest::pumpUntil([&] { return hold.reads() - before == 1; }, 10000));
    EXPECT_TRUE(view->isSaving());
    EXPECT_TRUE(timerFires());
    EXPECT_FALSE(save()->IsEnabled());
    EXPECT_FALSE(buttonLabelled(view, "Undo changes")->IsEnabled());
    guitest::click(save());
    guitest::pump(100);
    EXPECT_EQ(hold.reads() - before, 1);
    EXPECT_TRUE(script.seen.empty());
    EXPECT_EQ(frame->appSettings().snapshotDir, snaps);
    EXPECT_EQ(view->statusLine()->GetLabel(), "Changes not saved yet.");

    hold.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isSaving() && !view->changed(); }, 10000));
    EXPECT_EQ(view->statusLine()->GetLabel(), "Saved.");
    EXPECT_FALSE(save()->IsEnabled());
    // The snapshot view makes the new folder on its own worker.
    ASSERT_TRUE(guitest::pumpUntil([&] { return fs::is_directory(fresh); }, 10000));
    EXPECT_EQ(frame->appSettings().snapshotDir, fs::canonical(fresh));
    EXPECT_EQ(fields[1]->GetValue().utf8_string(), fs::canonical(fresh).string());
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_TRUE(script.saw("Appearance", "The theme changes the next time the program starts."));
    wxString theme;
    wxConfigBase::Get()->Read("/Theme", &theme);
    EXPECT_EQ(theme, "light");
}

// An answer of Save or "Remove now..." that comes after the view moved on is
// dropped: nothing is stored, asked or made, and the changes stay.
TEST_F(GuiSettingsView, AnAnswerAfterTheViewMovedOnIsDropped) {
    guitest::DialogScript script(wxID_OK);
    guitest::HeldReads hold;
    hold.release();  // held only where a test asks
    const fs::path game = legacyFolder();
    const fs::path snaps = dir / "snaps";
    open({"--game-dir", game.string(), "--snapshot-dir", snaps.string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading(); }, 10000));
    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);
    wxButton* prune = buttonLabelled(view, "Remove now...");
    ASSERT_NE(prune, nullptr);
    struct Case {
        const char* what;
        bool save;  // else "Remove now..."
        std::function<void()> moveOn;
    } cases[] = {
        {"Save, then the page is left", true, [&] { frame->selectView(kLibraryView); }},
        {"Save, then an entry is edited", true, [&] { fields[2]->SetValue("another key"); }},
        {"Remove now, then the page is left", false, [&] { frame->selectView(kLibraryView); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame->selectView(kSettingsView);
        guitest::pump(50);
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading(); }, 10000));
        const fs::path fresh = dir / ("snaps" + std::to_string(++n));
        if (c.save) fields[1]->SetValue(wxString::FromUTF8(fresh.string()));
        settle(view);
        hold.hold();
        const int before = hold.reads();
        guitest::click(c.save ? save() : prune);
        ASSERT_TRUE(guitest::pumpUntil([&] { return hold.reads() - before == 1; }, 10000));
        if (!c.save) {
            EXPECT_TRUE(view->isReadingForRemoval());
            EXPECT_FALSE(prune->IsEnabled());
        }
        c.moveOn();
        guitest::pump(50);
        hold.release();
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading(); }, 10000));
        guitest::pump(100);
        EXPECT_TRUE(script.seen.empty());
        EXPECT_EQ(frame->appSettings().snapshotDir, snaps);
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_TRUE(prune->IsEnabled());
        if (c.save) {
            EXPECT_TRUE(view->changed());
            EXPECT_TRUE(save()->IsEnabled());
        }
    }
}

// "Remove now..." reads the storage on a worker, then asks as before.
TEST_F(GuiSettingsView, RemoveNowReadsTheStorageOnAWorkerBeforeItAsks) {
    guitest::DialogScript script(wxID_OK);
    guitest::HeldReads hold;
    hold.release();  // held only where a test asks
    const fs::path game = legacyFolder();
    fs::create_directories(dir / "snaps");
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading(); }, 10000));
    wxButton* prune = buttonLabelled(view, "Remove now...");
    ASSERT_NE(prune, nullptr);
    settle(view);
    hold.hold();
    const int before = hold.reads();
    guitest::click(prune);
    ASSERT_TRUE(guitest::pumpUntil([&] { return hold.reads() - before == 1; }, 10000));
    EXPECT_TRUE(timerFires());
    EXPECT_FALSE(prune->IsEnabled());
    guitest::click(prune);
    guitest::pump(100);
    EXPECT_EQ(hold.reads() - before, 1);
    EXPECT_TRUE(script.seen.empty());
    hold.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReadingForRemoval() && !script.seen.empty(); }, 10000));
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_TRUE(script.saw("Safety snapshots of changes", "There are no safety snapshots of changes to remove."));
    EXPECT_TRUE(prune->IsEnabled());
}

// Find GTA V runs as a read shown in the view's row: while it is held its
// row shows it, Find, "Install language pack..." and "Remove now..." are off
// and the window answers (an edit is taken); Esc from a field drops the
// search at once, and its late answer brings no box. An unheld search then
// ends in its box or a filled field.
TEST_F(GuiSettingsView, FindGtaVRunsInTheRowAndEscDropsIt) {
    guitest::DialogScript script(wxID_CANCEL);
    open({"--game-dir", legacyFolder().string()});
    frame->selectView(kSettingsView);
    SettingsPanel* view = settingsView();
    settle(view);
    wxButton* find = buttonLabelled(view, "Find GTA V");
    ASSERT_NE(find, nullptr);
    ui::ProgressRow* row = view->progressRow();
    EXPECT_FALSE(row->IsShown());
    wxTextCtrl* gameField = fieldsOf(view).front();
    const wxString folder = gameField->GetValue();
    {
        guitest::HeldReads held;
        guitest::click(find);
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        EXPECT_TRUE(view->isBusy());
        EXPECT_FALSE(static_cast<const InstallationView&>(*view).isSettled());
        EXPECT_TRUE(row->IsShown());
        EXPECT_EQ(row->statusLine()->GetLabel(), "Looking for GTA V installations...");
        EXPECT_TRUE(row->cancelButton()->IsEnabled());
        for (const char* off : {"Find GTA V", "Install language pack...", "Remove now..."})
            EXPECT_FALSE(buttonLabelled(view, off)->IsEnabled()) << off;
        EXPECT_TRUE(timerFires());
        gameField->SetValue(folder + "/sub");
        EXPECT_EQ(view->statusLine()->GetLabel(), "Changes not saved yet.");
        gameField->SetValue(folder);
        gameField->SetFocus();
        wxKeyEvent esc(wxEVT_CHAR_HOOK);
        esc.m_keyCode = WXK_ESCAPE;
        esc.SetEventObject(gameField);
        gameField->GetEventHandler()->ProcessEvent(esc);
        EXPECT_FALSE(view->isBusy());
        EXPECT_FALSE(row->IsShown());
        EXPECT_TRUE(find->IsEnabled());
        held.release();
        ASSERT_TRUE(guitest::pumpUntil([&] { return !held.holding(); }));
        guitest::pump(500);
        EXPECT_TRUE(script.seen.empty());
        EXPECT_EQ(gameField->GetValue(), folder);
    }
    guitest::click(find);
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 60000));
    EXPECT_TRUE(script.saw("GTA V not found", "Could not find a GTA V installation.") ||
                script.saw("Choose GTA V installation", "") || gameField->GetValue() != folder);
}

// Closing the window while Find GTA V is held returns at once: the search is
// a read, not waited for, and its late answer is dropped.
TEST_F(GuiSettingsView, ClosingTheWindowDuringASearchDoesNotWaitForIt) {
    guitest::DialogScript script(wxID_CANCEL);
    open({"--game-dir", legacyFolder().string()});
    frame->selectView(kSettingsView);
    SettingsPanel* view = settingsView();
    settle(view);
    guitest::HeldReads held;
    guitest::click(buttonLabelled(view, "Find GTA V"));
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
    ASSERT_TRUE(view->isBusy());
    const long long closing = guitest::closeAndWait(frame);
    ASSERT_GE(closing, 0) << "the window is still there";
    EXPECT_LT(closing, 1000);
    held.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !held.holding(); }));
    guitest::pump(500);
    EXPECT_TRUE(script.seen.empty());
}

// The view with its task held in the main window, light and dark, at the
// default and the smallest size: the row is whole and overlaps nothing.
TEST_F(GuiSettingsView, TheProgressRowOfARunningTaskFitsAtEverySize) {
    guitest::DialogScript script(wxID_CANCEL);
    const fs::path game = legacyFolder();
    for (const std::string theme : {"light", "dark"}) {
        guitest::destroyFrame(frame);
        open({"--game-dir", game.string()}, theme);
        frame->selectView(kSettingsView);
        SettingsPanel* view = settingsView();
        settle(view);
        guitest::HeldReads held;
        guitest::click(buttonLabelled(view, "Find GTA V"));
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        guitest::expectRunningRowAtEverySize(frame, view->progressRow(), "settings_" + theme + "_running");
        guitest::click(view->progressRow()->cancelButton());
        ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 60000));
    }
}

// The stored key is read on a worker by the Plugins view and may come after
// the values were loaded: the field shows it unless it was edited, and a Save
// of other entries then keeps it instead of writing an empty key.
TEST(GuiSettingsKey, TheStoredKeyArrivesLateAndAnEditedFieldWins) {
    if (!guitest::haveDisplay()) GTEST_SKIP() << "no display";
    testsupport::TempDir tmp;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Settings");
    auto* view = new SettingsPanel(frame);
    frame->Show();
    settings::SettingsValues values;
    values.gameDir = tmp / "game";
    values.snapshotDir = tmp / "snaps";
    view->loadValues(values);
    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);
    fields[1]->SetValue(wxString::FromUTF8((tmp / "other snaps").string()));
    ASSERT_TRUE(view->changed());
    view->showStoredApiKey("stored key");
    EXPECT_EQ(fields[2]->GetValue(), "stored key");
    EXPECT_TRUE(view->changed());
    EXPECT_EQ(view->savedValues().apiKey, "stored key");
    fields[2]->SetValue("typed key");
    view->showStoredApiKey("another stored key");
    EXPECT_EQ(fields[2]->GetValue(), "typed key");
    EXPECT_EQ(view->savedValues().apiKey, "another stored key");
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isReading(); }, 10000));
    frame->Destroy();
    guitest::pump(30);
}

// Saving writes the settings file on a worker: while that write is held at
// the disk the window answers, the view says "Saved." and the file keeps its
// old text; a second save meanwhile joins the one waiting. Closing the window
// writes the newest text at once, without waiting for the held worker.
TEST_F(GuiSettingsView, ASaveWhileTheDiskIsHeldLeavesTheWindowFreeAndClosingWritesIt) {
    guitest::DialogScript script(wxID_OK);
    struct Disk {
        std::atomic<bool> held{true};
        std::atomic<int> entered{0}, left{0};
    };
    auto disk = std::make_shared<Disk>();
    MainFrame::settingsWriteProbeForTesting() = [disk] {
        ++disk->entered;
        while (disk->held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++disk->left;
    };
    struct Unhold {
        std::shared_ptr<Disk> disk;
        ~Unhold() {
            disk->held = false;
            guitest::pumpUntil([&] { return disk->left.load() == disk->entered.load(); }, 10000);
            MainFrame::settingsWriteProbeForTesting() = nullptr;
        }
    } unhold{disk};
    const fs::path game = legacyFolder();
    const fs::path file = dir / "settings.ini";
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    settle(view);
    const std::string before = testsupport::readAll(file);

    std::vector<wxChoice*> choices = choicesOf(view);
    ASSERT_EQ(choices.size(), 2u);
    choose(choices[1], 1);  // Light
    guitest::click(save());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isSaving() && !view->changed(); }, 10000));
    ASSERT_TRUE(guitest::pumpUntil([&] { return disk->entered.load() == 1; }, 10000));
    EXPECT_TRUE(timerFires());
    EXPECT_TRUE(frame->writingSettings());
    EXPECT_EQ(view->statusLine()->GetLabel(), "Saved.");
    EXPECT_EQ(testsupport::readAll(file), before);
    EXPECT_EQ(testsupport::readAll(file).find("Theme=light"), std::string::npos);

    // A second save while the first is held: no second write starts.
    choose(choices[1], 0);  // Dark again
    std::vector<wxCheckBox*> boxes;
    for (wxWindow* w : view->scrollArea()->GetChildren())
        if (auto* c = dynamic_cast<wxCheckBox*>(w)) boxes.push_back(c);
    ASSERT_EQ(boxes.size(), 2u);
    boxes[0]->SetValue(false);
    wxCommandEvent toggled(wxEVT_CHECKBOX, boxes[0]->GetId());
    toggled.SetEventObject(boxes[0]);
    boxes[0]->GetEventHandler()->ProcessEvent(toggled);
    ASSERT_TRUE(view->changed());
    settle(view);
    guitest::click(save());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isSaving() && !view->changed(); }, 10000));
    guitest::pump(100);
    EXPECT_EQ(disk->entered.load(), 1);
    EXPECT_EQ(testsupport::readAll(file), before);

    // Closing writes the newest text while the worker is still held.
    wxWeakRef<wxWindow> window(frame);
    frame->Close(true);
    frame = nullptr;
    ASSERT_TRUE(guitest::pumpUntil([&] { return !window; }, 10000));
    EXPECT_EQ(disk->left.load(), 0);
    const std::string stored = testsupport::readAll(file);
    EXPECT_NE(stored.find("Theme=dark"), std::string::npos) << stored;
    EXPECT_NE(stored.find("SnapshotBeforeInstall=0"), std::string::npos) << stored;
    EXPECT_FALSE(script.saw("Settings", "could not be saved"));
}

// The plugin service's key as the Settings view stores it: the key file of
// the test's own, and the key and plugin ids read back from it.
struct KeyFileOfTheTest {
    fs::path ini;
    explicit KeyFileOfTheTest(fs::path file) : ini(std::move(file)) { MainFrame::apiKeyFileForTesting() = ini; }
    ~KeyFileOfTheTest() { MainFrame::apiKeyFileForTesting().clear(); }
    PluginManager read() const {
        PluginManager plugins;
        plugins.configFile = ini;
        plugins.loadConfig();
        return plugins;
    }
};

// Holds the key's writer at the disk while `held`, and counts its writes.
struct HeldKeyDisk {
    struct Disk {
        std::atomic<bool> held{true};
        std::atomic<int> entered{0}, left{0};
    };
    std::shared_ptr<Disk> disk = std::make_shared<Disk>();
    HeldKeyDisk() {
        MainFrame::apiKeyWriteProbeForTesting() = [disk = disk] {
            ++disk->entered;
            while (disk->held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++disk->left;
        };
    }
    ~HeldKeyDisk() {
        disk->held = false;
        guitest::pumpUntil([&] { return disk->left.load() == disk->entered.load(); }, 10000);
        MainFrame::apiKeyWriteProbeForTesting() = nullptr;
    }
};

// Saving a key writes its file on a worker: while that write is held at the
// disk the window answers, the view says "Saved." and the file is as it was;
// a second key meanwhile joins the write waiting. Closing the window writes
// the newest key at once, protected, with the plugin ids kept.
TEST_F(GuiSettingsView, AKeySavedWhileTheDiskIsHeldLeavesTheWindowFreeAndClosingWritesIt) {
    guitest::DialogScript script(wxID_OK);
    KeyFileOfTheTest keys(dir / "keys.ini");
    dir.write("keys.ini", "[API]\r\nKey=\r\n\r\n[PluginIds]\r\nMyPlugin=12\r\n");
    const std::string before = testsupport::readAll(keys.ini);
    HeldKeyDisk hold;
    open({"--game-dir", legacyFolder().string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    settle(view);
    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);

    fields[2]->SetValue("first-secret-key");
    ASSERT_TRUE(view->changed());
    settle(view);
    guitest::click(save());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isSaving() && !view->changed(); }, 10000));
    ASSERT_TRUE(guitest::pumpUntil([&] { return hold.disk->entered.load() == 1; }, 10000));
    EXPECT_TRUE(timerFires());
    EXPECT_TRUE(frame->writingApiKey());
    EXPECT_EQ(view->statusLine()->GetLabel(), "Saved.");
    EXPECT_EQ(testsupport::readAll(keys.ini), before);

    fields[2]->SetValue("second-secret-key");
    settle(view);
    guitest::click(save());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isSaving() && !view->changed(); }, 10000));
    guitest::pump(100);
    EXPECT_EQ(hold.disk->entered.load(), 1);
    EXPECT_EQ(testsupport::readAll(keys.ini), before);

    wxWeakRef<wxWindow> window(frame);
    frame->Close(true);
    frame = nullptr;
    ASSERT_TRUE(guitest::pumpUntil([&] { return !window; }, 10000));
    EXPECT_EQ(hold.disk->left.load(), 0);
    const PluginManager stored = keys.read();
    EXPECT_EQ(stored.apiKey, "second-secret-key");
    EXPECT_EQ(stored.pluginIds, (std::map<std::string, std::int32_t>{{"MyPlugin", 12}}));
    EXPECT_EQ(testsupport::readAll(keys.ini).find("secret"), std::string::npos);
    EXPECT_FALSE(script.saw("Settings", "could not be saved"));
}

// A key that cannot be written is said once its write has answered, and Save
// is offered again; the next Save writes the key, although it is the one the
// window already holds.
TEST_F(GuiSettingsView, AKeyThatCouldNotBeWrittenIsSaidAndTheNextSaveWritesIt) {
    guitest::DialogScript script(wxID_OK);
    KeyFileOfTheTest keys(dir / "keys.ini");
    open({"--game-dir", legacyFolder().string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    settle(view);
    std::vector<wxTextCtrl*> fields = fieldsOf(view);
    ASSERT_EQ(fields.size(), 3u);

    // The user's protection key lives in the data folder, which cannot be made.
    dir.write("blocked", "a file where the data folder should be");
    env.dataFolderIn(dir / "blocked/data");
    fields[2]->SetValue("secret-key");
    settle(view);
    guitest::click(save());
    ASSERT_TRUE(guitest::pumpUntil(
        [&] { return script.saw("Settings", "The API key could not be saved. Check that its file can be written"); },
        10000));
    EXPECT_TRUE(view->changed());
    EXPECT_TRUE(save()->IsEnabled());
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(0),
              "The API key could not be saved. Check that its file can be written, and save again.");
    EXPECT_EQ(testsupport::readAll(keys.ini).find("secret"), std::string::npos);
    EXPECT_EQ(keys.read().apiKey, "");

    env.dataFolderIn(dir / "data");
    guitest::click(save());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isSaving() && !view->changed() && !frame->writingApiKey(); },
                                   10000));
    EXPECT_EQ(keys.read().apiKey, "secret-key");
}

// The selectable languages are read on a worker: until they come the choice
// already shows the saved language, and when they come it stays chosen and
// nothing counts as changed.
TEST_F(GuiSettingsView, TheLanguagesAreReadOnAWorkerAndTheSavedOneShowsAtOnce) {
    guitest::DialogScript script(wxID_OK);
    guitest::HeldReads hold;  // holds from here
    wxConfigBase::Get()->Write("/Language", "sv");
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSettingsView);
    guitest::pump(50);
    SettingsPanel* view = settingsView();
    EXPECT_TRUE(timerFires());
    EXPECT_FALSE(view->languagesListed());
    std::vector<wxChoice*> choices = choicesOf(view);
    ASSERT_EQ(choices.size(), 2u);
    wxChoice* language = choices[0];
    EXPECT_EQ(language->GetCount(), 2u);
    EXPECT_EQ(language->GetString(0), "System default");
    EXPECT_EQ(language->GetStringSelection(), "Svenska");
    EXPECT_FALSE(view->changed());

    hold.release();
    settle(view);
    EXPECT_TRUE(view->languagesListed());
    EXPECT_GT(language->GetCount(), 2u);
    EXPECT_EQ(language->GetString(0), "System default");
    EXPECT_EQ(language->GetString(1), "English");
    EXPECT_EQ(language->GetStringSelection(), "Svenska");
    EXPECT_FALSE(view->changed());
    EXPECT_FALSE(save()->IsEnabled());
    // Undo and a reload keep it; choosing another one is a change.
    guitest::click(buttonLabelled(view, "Undo changes"));
    EXPECT_EQ(language->GetStringSelection(), "Svenska");
    choose(language, 1);
    EXPECT_TRUE(view->changed());
    EXPECT_TRUE(script.seen.empty());
}

TEST_F(GuiSettingsView, ProfilesOpensNothingWhileATaskRuns) {
    guitest::DialogScript script(wxID_CANCEL);
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSnapshotsView);
    guitest::pump(50);
    auto* view = static_cast<SnapshotPanel*>(frame->view(kSnapshotsView));
    wxButton* profiles = buttonLabelled(view, "Profiles...");
    ASSERT_NE(profiles, nullptr);
    EXPECT_TRUE(profiles->IsEnabled());
    guitest::click(profiles);
    // Idle: the dialog opens once the profiles are read.
    EXPECT_TRUE(guitest::pumpUntil([&] { return script.saw("Mod profiles", "") && !view->isReading(); }, 10000));
    std::atomic<bool> release{false};
    ASSERT_TRUE(view->startTask(
        [&](const std::atomic<bool>&, const ProgressCallback&) {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return wxString("done");
        },
        [] {}));
    const std::size_t before = script.seen.size();
    guitest::click(profiles);
    ASSERT_GT(script.seen.size(), before);
    EXPECT_NE(script.seen.back().message.find("Wait until the running snapshot task has finished."), std::string::npos);
    for (std::size_t i = before; i < script.seen.size(); ++i) EXPECT_NE(script.seen[i].title, "Mod profiles");
    release = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isBusy(); }, 10000));
}

// Shows the schedule dialog, chooses "Every day" and presses Save; a dialog
// that is still open after that (a refused save) is cancelled.
guitest::DialogScript::Answer chooseDailyAndSave() {
    return [](wxDialog* d) {
        d->CallAfter([d] {
            std::vector<wxRadioButton*> radios;
            std::function<void(wxWindow*)> walk = [&](wxWindow* w) {
                for (wxWindow* c : w->GetChildren()) {
                    if (auto* r = dynamic_cast<wxRadioButton*>(c)) radios.push_back(r);
                    walk(c);
                }
            };
            walk(d);
            if (radios.size() == 4) {
                radios[2]->SetValue(true);
                wxCommandEvent pick(wxEVT_RADIOBUTTON, radios[2]->GetId());
                pick.SetEventObject(radios[2]);
                radios[2]->GetEventHandler()->ProcessEvent(pick);
            }
            wxCommandEvent save(wxEVT_BUTTON, wxID_OK);
            save.SetEventObject(d);
            d->GetEventHandler()->ProcessEvent(save);
            // A dialog that Save ended is still modal on Windows until its
            // loop returns: only one that stayed open is cancelled.
            if (d->IsModal() && d->GetReturnCode() != wxID_OK) d->EndModal(wxID_CANCEL);
        });
        return static_cast<int>(wxID_NONE);
    };
}

// The system's scheduler as a test's own: it keeps the tasks registered while
// it answers (Windows Task Scheduler's form of the scheduled task).
struct KeptTasks final : platform::TaskScheduler {
    bool reachable = false;
    std::map<std::string, std::string> tasks;  // folder|task -> XML
    bool connect() override { return reachable; }
    platform::TaskOutcome registerXml(const std::string& folder, const std::string& task,
                                      const std::string& xml) override {
        if (!reachable) return {platform::TaskStep::unreachable, 0};
        tasks[folder + "|" + task] = xml;
        return {};
    }
    platform::TaskOutcome remove(const std::string& folder, const std::string& task) override {
        if (!reachable) return {platform::TaskStep::unreachable, 0};
        tasks.erase(folder + "|" + task);
        return {};
    }
    platform::TaskOutcome read(const std::string& folder, const std::string& task, platform::TaskInfo& info) override {
        info = {};
        if (!reachable) return {platform::TaskStep::unreachable, 0};
        const auto it = tasks.find(folder + "|" + task);
        if (it == tasks.end()) return {};
        info.exists = info.enabled = true;
        const std::size_t from = it->second.find("<Command>") + 9;
        info.command = it->second.substr(from, it->second.find("</Command>") - from);
        return {};
    }
};

// The schedule is stored only once the system's task service took the task:
// the systemd user manager on Linux, Task Scheduler on Windows.
TEST_F(GuiSettingsView, TheScheduleIsStoredOnlyWhenSystemdTookTheTask) {
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    frame->selectView(kSnapshotsView);
    guitest::pump(50);
    snapshots::TaskLocation location;
#ifdef _WIN32
    auto scheduler = std::make_shared<KeptTasks>();
    bool& reachable = scheduler->reachable;
    location.scheduler = scheduler;
    const auto taken = [&] { return scheduler->tasks.count(location.folder + "|" + location.task) == 1; };
    const char* unreachable = "Windows Task Scheduler could not be reached.";
    setScheduledTaskProgram(dir.write("program/vintrel.exe", "exe").string());
#else
    bool reachable = false;
    location.runner = [&](const std::vector<std::string>& args, std::string& out) {
        out.clear();
        if (args.size() > 2 && args[0] == "show" && args[2] == "LoadState") out = "loaded\n";
        return reachable ? 0 : 1;
    };
    location.unitFolder = dir / "units";
    location.recordFolder = dir / "tasks";
    const auto taken = [&] {
        return fs::exists(dir / "units" / snapshots::kTimerUnit) && fs::exists(dir / "units" / snapshots::kServiceUnit);
    };
    const char* unreachable = "The systemd user manager could not be reached.";
    setScheduledTaskProgram("/bin/true");
#endif
    setScheduledTaskLocation(location);
    {
        // Unreachable: the reason is shown, the dialog stays open and nothing is stored.
        guitest::DialogScript script(wxID_OK);
        script.push(chooseDailyAndSave());
        EXPECT_FALSE(runScheduleDialog(frame->view(kSnapshotsView)));
        EXPECT_TRUE(script.saw("The schedule was not saved", unreachable));
        EXPECT_EQ(snapshots::loadSchedule().frequency, snapshots::ScheduleFrequency::off);
        EXPECT_FALSE(taken());
        bool warn = false;
        EXPECT_EQ(scheduleStatusText(warn), wxString());  // off and no run: no status
    }
    {
        reachable = true;
        guitest::DialogScript script(wxID_OK);
        script.push(chooseDailyAndSave());
        EXPECT_TRUE(runScheduleDialog(frame->view(kSnapshotsView)));
        EXPECT_EQ(snapshots::loadSchedule().frequency, snapshots::ScheduleFrequency::daily);
        EXPECT_TRUE(taken());
        bool warn = true;
        const wxString line = scheduleStatusText(warn);
        EXPECT_TRUE(line.StartsWith("Scheduled snapshots: Every day at 03:00")) << line;
        EXPECT_FALSE(warn) << line;
    }
    setScheduledTaskLocation({});
    setScheduledTaskProgram({});
}

}  // namespace
}  // namespace apptest
