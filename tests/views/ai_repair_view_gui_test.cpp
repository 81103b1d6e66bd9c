// The AI Repair view in the real main window under Xvfb: sample plans of a
// test run's store, a plan carried out, undone, saved for later and that
// approval carried out, the earlier repairs folded in and out; the repair
// history is never listed on the GUI thread; "Ask AI Repair..." fills in the
// question; pictures light and dark at the default and the minimum size.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/thread.h>

#include <atomic>

#include "app/app_fixture.h"
#include "views/ai_repair_gui_finders.h"
#include "selftest/test_files.h"
#include "ui/game_check.h"
#include "ui/native.h"
#include "ui/view_task.h"
#include "views/ai_repair_panel.h"
#include "online/ai_repair_store.h"
#include "views/ai_repair_view_texts.h"

namespace apptest {
namespace {

bool enabled(wxWindow* view, const char* label) {
    wxButton* b = buttonLabelled(view, aiview::tr(label));
    return b && b->IsShownOnScreen() && b->IsEnabled();
}

class GuiAiRepair : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Repair, Undo and Restore look for a running game before they go
        // on: made at once here, so that a click is followed by its dialogs.
        ui::GameRunCheck::lookAtOnceForTesting() = true;
        airepair::setAiRepairDataDirOverride(dir / "store");
        airepair::setAiRepairSampleDir(dir / "plans");
        aiview::setHistoryListedHook([this] {
            ++historyListings;
            if (wxIsMainThread()) ++historyOnGuiThread;
        });
    }
    void TearDown() override {
        AppTest::TearDown();
        ui::GameRunCheck::lookAtOnceForTesting() = false;
        aiview::setHistoryListedHook(nullptr);
        airepair::setAiRepairSampleDir({});
        airepair::setAiRepairDataDirOverride({});
    }
    void openView(const std::string& theme = "light") {
        game = legacyFolder();
        open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()}, theme);
        frame->selectView(kAiRepairView);
        view = static_cast<AiRepairPanel*>(frame->view(kAiRepairView));
        ASSERT_TRUE(idle());
        std::vector<wxListCtrl*> lists;
        childrenOfType(view, lists);
        ASSERT_EQ(lists.size(), 2u);
        suggestions = lists[0];
        earlier = lists[1];
    }
    bool idle() { return guitest::pumpUntil([this] { return !view->isBusy(); }, 30000) && (guitest::pump(30), true); }
    void select(wxListCtrl* list, long row) {
        list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        guitest::pump(30);
    }
    void press(const char* label) {
        wxButton* b = buttonLabelled(view, aiview::tr(label));
        ASSERT_NE(b, nullptr) << label;
        guitest::click(b);
        guitest::pump(30);
    }
    wxTextCtrl* named(const wxString& name) { return namedText(view, name); }
    ui::ProgressRow* progressRow() {
        std::vector<ui::ProgressRow*> rows;
        childrenOfType(view, rows);
        return rows.size() == 1 ? rows[0] : nullptr;
    }
    void fold(bool on) {
        std::vector<wxCheckBox*> boxes;
        childrenOfType(view, boxes);
        ASSERT_FALSE(boxes.empty());
        boxes[0]->SetValue(on);
        wxCommandEvent event(wxEVT_CHECKBOX, boxes[0]->GetId());
        event.SetEventObject(boxes[0]);
        event.SetInt(on);
        boxes[0]->GetEventHandler()->ProcessEvent(event);
        guitest::pump(60);
    }
    void pictures(const std::string& name) {
        for (const wxSize size : {wxSize(1100, 720), wxSize(940, 600)}) {
            frame->SetClientSize(frame->FromDIP(size));
            guitest::pump(150);
            expectCardsAndControlsApart(view, suggestions, name + " at " + std::to_string(size.GetWidth()));
            EXPECT_TRUE(guitest::savePicture(
                frame, guitest::shotsFolder() / (name + "_" + std::to_string(size.GetWidth()) + ".png")));
        }
    }
    bool textShownWith(const char* id) {
        std::vector<wxStaticText*> texts;
        childrenOfType(view, texts);
        for (wxStaticText* t : texts)
            if (t->IsShown() && t->GetLabel().Contains(aiview::tr(id))) return true;
        return false;
    }
    void writePlan(const std::string& file, const std::string& id, const std::string& target, const std::string& cause,
                   std::int64_t age) {
        selftest::writeSyntheticAiPlan(dir / "plans" / file, id, target, cause, age, 3600, "");
    }

    std::atomic<int> historyListings{0}, historyOnGuiThread{0};
    fs::path game;
    AiRepairPanel* view = nullptr;
    wxListCtrl* suggestions = nullptr;
    wxListCtrl* earlier = nullptr;
};

TEST_F(GuiAiRepair, CarryOutUndoSaveForLaterAndTheHistoryOffTheGuiThread) {
    dir.write("game/plugins/Now.dll", "now");
    dir.write("game/plugins/Later.dll", "later");
    writePlan("1.json", "11111111-1111-4111-8111-111111111111", "plugins/Now.dll", "Now crashes the game", 60);
    writePlan("2.json", "22222222-2222-4222-8222-222222222222", "plugins/Later.dll", "Later is out of date", 60);
    guitest::DialogScript script(wxID_YES);
    openView();
    ASSERT_EQ(suggestions->GetItemCount(), 2);
    EXPECT_EQ(earlier->GetItemCount(), 0);
    EXPECT_FALSE(earlier->IsShownOnScreen());
    EXPECT_FALSE(named(aiview::tr("Conversation"))->IsShown());
    EXPECT_TRUE(textShownWith("The AI service is not contacted in this run."));
    // The first row is selected by the reload: its checked files are shown.
    const wxString details = named(aiview::tr("What the repair does"))->GetValue();
    EXPECT_TRUE(details.Contains("Remove: plugins/Now.dll")) << details;
    EXPECT_TRUE(details.Contains("Create: plugins/Now.dll.disabled")) << details;
    EXPECT_TRUE(enabled(view, "Repair..."));
    EXPECT_TRUE(enabled(view, "Save for later..."));
    EXPECT_FALSE(buttonLabelled(view, aiview::tr("Decline..."))->IsShown());  // no service client
    pictures("ai_repair_suggestions");

    // The card counts the files the Repair question names.
    EXPECT_EQ(suggestions->GetItemText(0, 2), "2");
    {
        // The repair runs as the view's task: its row shows it, without
        // Cancel, and the buttons that start a change are off meanwhile.
        guitest::HeldJobs held;
        press("Repair...");
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        EXPECT_TRUE(script.saw("AI Repair", "Repair now? 2 files are changed, and the repair can be undone."));
        ui::ProgressRow* row = progressRow();
        EXPECT_TRUE(row->IsShownOnScreen());
        EXPECT_EQ(row->statusLine()->GetLabel(), aiview::tr("Taking a safety snapshot and changing the files..."));
        EXPECT_FALSE(row->cancelButton()->IsEnabled());
        for (const char* label : {"Repair...", "Save for later..."}) EXPECT_FALSE(enabled(view, label)) << label;
        EXPECT_TRUE(view->isBusy());
        EXPECT_TRUE(fs::exists(game / "plugins/Now.dll"));
        // Another game folder is not taken while the change runs.
        wxCommandEvent switchInstallation(wxEVT_MENU, kIdSwitchInstallation);
        frame->GetEventHandler()->ProcessEvent(switchInstallation);
        EXPECT_TRUE(script.saw("Switch installation", "Wait until the running task in the game folder has finished."));
        held.release();
        ASSERT_TRUE(idle());
        EXPECT_FALSE(row->IsShown());
    }
    // The lists are complete when the task has ended.
    EXPECT_FALSE(fs::exists(game / "plugins/Now.dll"));
    EXPECT_EQ(testsupport::readAll(game / "plugins/Now.dll.disabled"), "now");
    EXPECT_EQ(earlier->GetItemCount(), 1);
    EXPECT_EQ(suggestions->GetItemText(0, 3), aiview::tr("Carried out"));
    EXPECT_TRUE(script.saw("The repair was carried out", "_repair/"));
    EXPECT_FALSE(enabled(view, "Repair..."));

    fold(true);
    EXPECT_TRUE(earlier->IsShownOnScreen());
    EXPECT_FALSE(suggestions->IsShownOnScreen());
    select(earlier, 0);
    EXPECT_TRUE(enabled(view, "Undo..."));
    pictures("ai_repair_earlier");
    {
        // The files are checked before the question, with Cancel: it drops
        // the check, and nothing is asked or changed.
        guitest::HeldJobs held;
        const std::size_t seen = script.seen.size();
        press("Undo...");
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        ui::ProgressRow* row = progressRow();
        EXPECT_EQ(row->statusLine()->GetLabel(), aiview::tr("Checking the files..."));
        EXPECT_FALSE(enabled(view, "Undo..."));
        ASSERT_TRUE(row->cancelButton()->IsEnabled());
        guitest::click(row->cancelButton());
        ASSERT_TRUE(idle());
        EXPECT_EQ(script.seen.size(), seen);
        EXPECT_TRUE(fs::exists(game / "plugins/Now.dll.disabled"));
        EXPECT_TRUE(enabled(view, "Undo..."));
    }
    press("Undo...");
    ASSERT_TRUE(idle());
    EXPECT_EQ(testsupport::readAll(game / "plugins/Now.dll"), "now");
    EXPECT_FALSE(fs::exists(game / "plugins/Now.dll.disabled"));
    EXPECT_EQ(earlier->GetItemCount(), 2);
    // What happened last: the line under the lists and the repair's row say it was undone.
    EXPECT_TRUE(textShownWith("The repair was undone. The files are back as they were before it."));
    EXPECT_FALSE(textShownWith("The repair was carried out. Start the game again, then analyse the logs under "
                               "Troubleshooting to see whether the problem is gone."));
    for (long row = 0; row < earlier->GetItemCount(); ++row) {
        if (earlier->GetItemText(row, 1) == aiview::tr("Repair")) {
            EXPECT_EQ(earlier->GetItemText(row, 3), aiview::tr("This repair was undone."));
        }
    }
    fold(false);
    EXPECT_TRUE(suggestions->IsShownOnScreen());

    select(suggestions, 1);
    press("Save for later...");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(fs::exists(game / "plugins/Later.dll"));
    select(suggestions, 1);
    EXPECT_EQ(suggestions->GetItemText(1, 3), aiview::tr("Saved for later"));
    EXPECT_TRUE(enabled(view, "Remove saved..."));
    EXPECT_TRUE(enabled(view, "Repair..."));
    EXPECT_FALSE(buttonLabelled(view, aiview::tr("Save for later..."))->IsShown());
    press("Repair...");
    ASSERT_TRUE(idle());
    EXPECT_FALSE(fs::exists(game / "plugins/Later.dll"));
    EXPECT_EQ(suggestions->GetItemText(1, 3), aiview::tr("Carried out"));

    // F5 and showing the page again read the state on a worker only.
    wxCommandEvent refresh(wxEVT_MENU, kIdRefresh);
    frame->GetEventHandler()->ProcessEvent(refresh);
    ASSERT_TRUE(idle());
    frame->selectView(kLibraryView);
    frame->selectView(kAiRepairView);
    ASSERT_TRUE(idle());
    EXPECT_GT(historyListings.load(), 4);
    EXPECT_EQ(historyOnGuiThread.load(), 0);
}

// A card selected below the list's fold is scrolled into sight, at the
// default size and the smallest.
// A repair held in its task, light and dark: the row shows whole at the
// window's default and smallest size.
TEST_F(GuiAiRepair, ARunningRepairShowsItsRowAtEverySize) {
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        dir.write("game/plugins/Now.dll", "now");
        writePlan("1.json", "11111111-1111-4111-8111-111111111111", "plugins/Now.dll", "Now crashes the game", 60);
        guitest::DialogScript script(wxID_YES);
        openView(theme);
        ASSERT_EQ(suggestions->GetItemCount(), 1);
        {
            guitest::HeldJobs held;
            press("Repair...");
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
            guitest::expectRunningRowAtEverySize(frame, progressRow(), "ai_repair_" + theme + "_running");
            held.release();
            ASSERT_TRUE(idle());
        }
        guitest::destroyFrame(frame);
        fs::remove_all(dir / "store");
        fs::remove_all(dir / "game");
    }
}

TEST_F(GuiAiRepair, TheSelectedCardIsScrolledIntoSight) {
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        dir.write("game/plugins/P" + n + ".dll", "p");
        writePlan(n + ".json", std::string(8, static_cast<char>('1' + i)) + "-1111-4111-8111-111111111111",
                  "plugins/P" + n + ".dll", "P" + n + " crashes the game", 60);
    }
    openView();
    ASSERT_EQ(suggestions->GetItemCount(), 6);
    for (const wxSize size : {wxSize(1120, 720), wxSize(940, 600)}) {
        frame->SetClientSize(frame->FromDIP(size));
        guitest::pump(100);
        for (const long row : {5L, 0L, 4L}) {
            select(suggestions, row);
            guitest::pump(60);
            const long top = suggestions->GetTopItem();
            EXPECT_TRUE(row >= top && row < top + std::max(1, suggestions->GetCountPerPage()))
                << size.x << " row " << row << " top " << top << " per page " << suggestions->GetCountPerPage();
        }
    }
}

TEST_F(GuiAiRepair, RefusedPlansAndThePlaceholderFolder) {
    dir.write("game/plugins/A.dll", "a");
    writePlan("1.json", "33333333-3333-4333-8333-333333333333", "plugins/A.dll", "An expired plan", 172800);
    writePlan("2.json", "44444444-4444-4444-8444-444444444444", "../outside.dll", "A plan outside the folder", 60);
    guitest::DialogScript script(wxID_YES);
    openView("dark");
    ASSERT_EQ(suggestions->GetItemCount(), 2);
    select(suggestions, 0);
    EXPECT_EQ(suggestions->GetItemText(0, 3), aiview::tr("Expired"));
    EXPECT_FALSE(enabled(view, "Repair..."));
    EXPECT_FALSE(enabled(view, "Save for later..."));
    EXPECT_TRUE(textShownWith("This suggestion has expired. Analyse the problem again."));
    select(suggestions, 1);
    EXPECT_FALSE(enabled(view, "Repair..."));
    pictures("ai_repair_refused_dark");
    // Repair on a plan that is not usable does nothing, asks nothing.
    press("Repair...");
    EXPECT_TRUE(script.seen.empty());

    // Without a game folder the view is empty and asks nothing.
    view->configure(fs::path("/nonexistent-placeholder"), dir / "snaps", 30, {});
    guitest::pump(60);
    EXPECT_EQ(suggestions->GetItemCount(), 0);
    EXPECT_FALSE(enabled(view, "Analyse..."));
}

TEST_F(GuiAiRepair, AskAboutFillsTheQuestionAndSendsNothing) {
    openView();
    view->askAbout("first question", "context one");
    view->askAbout("The game crashes (RagePluginHook.log, line 3)", "context two");
    guitest::pump(30);
    wxTextCtrl* question = named(aiview::tr("What is the problem?"));
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->GetValue(), "The game crashes (RagePluginHook.log, line 3)");
    EXPECT_EQ(wxWindow::FindFocus(), question);
    EXPECT_EQ(question->GetInsertionPoint(), question->GetLastPosition());
    // A test run has no service client: Analyse stays disabled.
    EXPECT_FALSE(enabled(view, "Analyse..."));
    EXPECT_EQ(ui::native::accessibleName(question), aiview::tr("What is the problem?"));
}

}  // namespace
}  // namespace apptest
