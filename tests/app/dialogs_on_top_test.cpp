// Modal dialogs under a window manager (openbox, tests/gui_run.sh): each one
// lies above the main window in the root's stacking list, holds the focus
// (_NET_ACTIVE_WINDOW) and is centred on the window, also the questions that
// come up while the window has only just been shown.
#include <cstdlib>
#include <memory>

#include <wx/choicdlg.h>
#include <wx/timer.h>

#include "app_fixture.h"
#include "ui/native.h"

namespace apptest {
namespace {

class GuiDialogsOnTop : public AppTest {};

// What the window manager showed of one dialog.
struct Placement {
    std::string title;
    bool above = false;
    bool active = false;
    bool centred = false;
    std::string where;  // the dialog's and the window's place, for a failure
};

// Watches a dialog from the hook's answer until the window manager shows it
// above `frame` with the focus (or a generous time has passed), notes what it
// saw, then presses `answer`.
class Watcher : public wxTimer {
public:
    Watcher(wxDialog* dialog, MainFrame*& frame, std::vector<Placement>& seen, int answer)
        : dialog_(dialog), frame_(frame), seen_(seen), answer_(answer) {
        Start(20);
    }

    void Notify() override {
        if (done_) return;
        const unsigned long mine = guitest::xWindowOf(dialog_), parent = guitest::xWindowOf(frame_);
        const bool listed = mine && parent && guitest::stackedAbove(mine, parent);
        const bool active = mine && guitest::activeWindow() == mine;
        ++ticks_;
        // Once both hold, a few more looks so that a late restack is seen too.
        if (listed && active) ++settled_;
        if (settled_ < 5 && ticks_ < 500) return;
        done_ = true;
        Stop();
        Placement p;
        p.title = dialog_->GetTitle().utf8_string();
        p.above = listed;
        p.active = active;
        const wxRect d = guitest::screenRectOf(dialog_), f = guitest::screenRectOf(frame_);
        const wxPoint dc(d.x + d.width / 2, d.y + d.height / 2), fc(f.x + f.width / 2, f.y + f.height / 2);
        p.centred = std::abs(dc.x - fc.x) <= 40 && std::abs(dc.y - fc.y) <= 40;
        p.where = wxString::Format("dialog at %d,%d %dx%d, window at %d,%d %dx%d", d.x, d.y, d.width, d.height, f.x,
                                   f.y, f.width, f.height)
                      .utf8_string();
        seen_.push_back(p);
        guitest::answerDialog(dialog_, answer_);
    }

private:
    wxDialog* dialog_;
    MainFrame*& frame_;
    std::vector<Placement>& seen_;
    int answer_;
    int ticks_ = 0;
    int settled_ = 0;
    bool done_ = false;
};

TEST_F(GuiDialogsOnTop, StartUpChoiceAndWelcomeLieAboveTheWindowWithTheFocus) {
    const fs::path first = legacyFolder("one"), second = legacyFolder("two");
    std::vector<Placement> seen;
    std::vector<std::unique_ptr<Watcher>> watchers;
    guitest::DialogScript dialogs(wxID_CANCEL);
    for (int answer : {wxID_CANCEL, wxID_OK})
        dialogs.push([&, answer](wxDialog* d) {
            watchers.push_back(std::make_unique<Watcher>(d, frame, seen, answer));
            return static_cast<int>(wxID_NONE);
        });
    open({"--test-installations", first.string() + ";" + second.string()});
    ASSERT_TRUE(guitest::pumpUntil([&] { return seen.size() >= 2; }, 30000));
    EXPECT_EQ(seen[0].title, "Choose GTA V installation");
    EXPECT_EQ(seen[1].title, "Welcome to Vintrel");
    for (const Placement& p : seen) {
        EXPECT_TRUE(p.above) << p.title << " lies below the main window";
        EXPECT_TRUE(p.active) << p.title << " does not have the focus";
        EXPECT_TRUE(p.centred) << p.title << " is not centred on the main window: " << p.where;
    }
}

TEST_F(GuiDialogsOnTop, MessageBoxOfAShownWindowLiesAboveItWithTheFocus) {
    const fs::path game = legacyFolder();
    open({"--game-dir", game.string(), "--test-installations", "none"});
    ASSERT_TRUE(guitest::pumpUntil([&] { return guitest::xWindowOf(frame) && ui::native::isMapped(frame); }));
    std::vector<Placement> seen;
    std::vector<std::unique_ptr<Watcher>> watchers;
    guitest::DialogScript dialogs(wxID_OK);
    dialogs.push([&](wxDialog* d) {
        watchers.push_back(std::make_unique<Watcher>(d, frame, seen, wxID_OK));
        return static_cast<int>(wxID_NONE);
    });
    wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
    frame->GetEventHandler()->ProcessEvent(about);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "About Vintrel");
    EXPECT_TRUE(seen[0].above);
    EXPECT_TRUE(seen[0].active);
    EXPECT_TRUE(seen[0].centred) << seen[0].where;
}

}  // namespace
}  // namespace apptest
