// A view's job that changes files: its row shows it, progress and the end
// arrive on the GUI thread, a second start is refused with a box, Cancel
// raises the job's flag, a failure arrives as text, the look for a running
// game comes first where asked, and closing the window waits for the job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <wx/frame.h>
#include <wx/sizer.h>

#include "gui_support/gui_test.h"
#include "support/tempdir.h"
#include "ui/view_task.h"

namespace {

using namespace std::chrono_literals;

struct TaskFrame : wxFrame {
    TaskFrame() : wxFrame(nullptr, wxID_ANY, "task", wxDefaultPosition, wxSize(600, 200)) {
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(row, 0, wxEXPAND | wxALL, 8);
        SetSizer(column);
    }
    ui::ProgressRow* row = new ui::ProgressRow(this);
    ui::ViewTask task{this, row};
};

class GuiViewTask : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new TaskFrame;
        frame->Show();
        guitest::pump(30);
    }
    void TearDown() override {
        if (frame) frame->Destroy();
        guitest::pump(30);
    }
    TaskFrame* frame = nullptr;
};

TEST_F(GuiViewTask, AJobShowsItsProgressThenItsResultAndASecondStartIsRefused) {
    guitest::DialogScript script(wxID_OK);
    std::atomic<bool> release{false};
    std::atomic<bool> progressed{false};
    int result = 0;
    EXPECT_FALSE(frame->row->IsShown());
    EXPECT_FALSE(frame->row->cancelButton()->IsEnabled());
    ASSERT_TRUE(frame->task.start<int>(
        "Copying...",
        [&](ui::ViewTask::Job& job) {
            job.progress({1, 4, "one of four"});
            progressed = true;
            while (!release.load()) std::this_thread::sleep_for(2ms);
            return 7;
        },
        [&](int v) { result = v; }, {}));
    EXPECT_TRUE(frame->task.busy());
    EXPECT_TRUE(frame->row->IsShown());
    EXPECT_TRUE(frame->row->cancelButton()->IsEnabled());
    EXPECT_EQ(frame->row->statusLine()->GetLabel(), "Copying...");
    ASSERT_TRUE(guitest::pumpUntil([&] { return frame->row->gauge()->GetValue() == 25; }));
    EXPECT_EQ(frame->row->statusLine()->GetLabel(), "25%  (1/4)  one of four");

    EXPECT_FALSE(frame->task.start<int>("Again", [](ui::ViewTask::Job&) { return 1; }, [&](int v) { result = v; }, {}));
    EXPECT_TRUE(script.saw("Again", "Wait until the running task in the game folder has finished."));

    release = true;
    ASSERT_TRUE(guitest::pumpUntil([&] { return !frame->task.busy(); }));
    EXPECT_EQ(result, 7);
    EXPECT_FALSE(frame->row->IsShown());
    // A hidden row's Cancel is off too: nothing looking for an enabled Cancel finds one.
    EXPECT_FALSE(frame->row->cancelButton()->IsEnabled());
}

TEST_F(GuiViewTask, CancelRaisesTheFlagAndAFailureArrivesAsText) {
    std::string error;
    ASSERT_TRUE(frame->task.start<int>(
        "Working...",
        [](ui::ViewTask::Job& job) -> int {
            while (!job.cancel.load()) std::this_thread::sleep_for(2ms);
            throw std::runtime_error("Cancelled: nothing was changed.");
        },
        {}, [&](const std::string& e) { error = e; }));
    guitest::click(frame->row->cancelButton());
    EXPECT_FALSE(frame->row->cancelButton()->IsEnabled());
    ASSERT_TRUE(guitest::pumpUntil([&] { return !frame->task.busy(); }));
    EXPECT_EQ(error, "Cancelled: nothing was changed.");
}

// A running game (held look) keeps the job from starting until it answers;
// the look for a folder where nothing runs then lets the job run.
TEST_F(GuiViewTask, TheLookForARunningGameComesFirst) {
    testsupport::TempDir game;
    guitest::HeldReads looks;
    bool ran = false;
    ASSERT_TRUE(frame->task.start<int>(
        "Installing...",
        [&](ui::ViewTask::Job&) {
            ran = true;
            return 0;
        },
        {}, {}, game.path()));
    ASSERT_TRUE(guitest::pumpUntil([&] { return looks.reads() == 1; }));
    EXPECT_TRUE(frame->task.busy());
    EXPECT_FALSE(frame->row->IsShown());
    EXPECT_FALSE(ran);
    looks.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return !frame->task.busy() && ran; }));
}

// A view that asks something between the look and its job: busy (and
// refusing starts) while the look runs, then its continuation on the GUI
// thread, which may start the job.
TEST_F(GuiViewTask, ALookAloneComesBeforeTheViewsQuestionAndItsJob) {
    testsupport::TempDir game;
    guitest::DialogScript script(wxID_OK);
    guitest::HeldReads looks;
    bool asked = false;
    int result = 0;
    ASSERT_TRUE(frame->task.lookThen("Delete", game.path(), [&] {
        asked = true;
        EXPECT_FALSE(frame->task.busy());
        EXPECT_TRUE(frame->task.start<int>("Deleting...", [](ui::ViewTask::Job&) { return 3; },
                                           [&](int v) { result = v; }, {}));
    }));
    ASSERT_TRUE(guitest::pumpUntil([&] { return looks.reads() == 1; }));
    EXPECT_TRUE(frame->task.busy());
    EXPECT_TRUE(frame->task.looking());
    EXPECT_FALSE(frame->task.lookThen("Again", game.path(), [] { ADD_FAILURE() << "a second look ran"; }));
    EXPECT_FALSE(frame->task.start<int>("Scan", [](ui::ViewTask::Job&) { return 1; }, {}, {}));
    EXPECT_TRUE(script.saw("Again", "Wait until the running task in the game folder has finished."));
    EXPECT_TRUE(script.saw("Scan", "Wait until the running task in the game folder has finished."));
    EXPECT_FALSE(asked);
    looks.release();
    ASSERT_TRUE(guitest::pumpUntil([&] { return result == 3 && !frame->task.busy(); }));
    EXPECT_TRUE(asked);
    EXPECT_FALSE(frame->task.looking());
}

// A job that writes is waited for when its window closes: its end is never cut.
TEST_F(GuiViewTask, ClosingTheWindowWaitsForTheJob) {
    std::atomic<bool> ended{false};
    ASSERT_TRUE(frame->task.start<int>(
        "Saving...",
        [&](ui::ViewTask::Job&) {
            std::this_thread::sleep_for(300ms);
            ended = true;
            return 0;
        },
        {}, {}));
    delete frame;
    frame = nullptr;
    EXPECT_TRUE(ended.load());
    guitest::pump(50);
}

}  // namespace
