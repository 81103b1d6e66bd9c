// The fit, tab-order and keyboard checks on small windows made to pass or to
// break in one way each.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "selftest/layout_checks.h"
#include "selftest/test_ops.h"
#include "selftest_fixture.h"

using namespace selftest;

namespace {

class GuiLayoutChecks : public SelfTestFixture {
protected:
    void SetUp() override {
        SelfTestFixture::SetUp();
        writeReportHeader(reportPath, "layout test");
    }
    void TearDown() override {
        // Deletion is deferred for frames, so the events pumped afterwards are what really frees
        // them.
        for (wxFrame* f : frames) f->Destroy();
        pumpEvents(40);
        SelfTestFixture::TearDown();
    }
    // A frame with one panel; `build` adds the controls.
    wxPanel* newWindow(const std::function<void(wxPanel*)>& build, wxSize size = wxSize(600, 400)) {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Check", wxDefaultPosition, size);
        auto* panel = new wxPanel(frame);
        // The controls are added before the frame is shown. `build` is called only here and not
        // kept, so it may capture a test's locals by reference.
        build(panel);
        frames.push_back(frame);
        frame->Show();
        // Gives the toolkit time to show the frame and stretch its only child, the panel, over the
        // client area; positions and sizes are not final before that.
        pumpEvents(150);
        return panel;
    }
    // Keeps only the verdicts, in the order written, and leaves out the header and picture lines.
    // rfind with position 0 tests only the start of the line.
    std::vector<std::string> resultLines() const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind("  PASS  ", 0) == 0 || l.rfind("  FAIL  ", 0) == 0) out.push_back(l);
        return out;
    }
    // Remembered for TearDown; wxWidgets deletes the frames, not this vector.
    std::vector<wxFrame*> frames;
};

}  // namespace

// The deliberately broken window: a clipped label and a control out of Tab order.
TEST_F(GuiLayoutChecks, ABrokenWindowIsCaught) {
    wxPanel* panel = newWindow([](wxPanel* p) {
        // 60 pixels are far too narrow for this text, and without an ellipsis style the label is
        // simply clipped.
        new wxStaticText(p, wxID_ANY, "Snapshot folder for this installation", wxPoint(10, 10), wxSize(60, -1));
        new wxTextCtrl(p, wxID_ANY, "", wxPoint(10, 100), wxSize(200, -1));
        // Created (so reached by Tab) after the field below it, yet above it.
        new wxButton(p, wxID_ANY, "Browse", wxPoint(10, 40));
        // Side by side, Tab going from the right one to the left one.
        new wxButton(p, wxID_ANY, "Right", wxPoint(300, 200));
        // Tab follows the order of creation. Both buttons sit at y 200, so going from x 300 to x
        // 150 is a step to the left. The step from "Browse" at y 40 down to "Right" at y 200 is in
        // order and gives no line.
        new wxButton(p, wxID_ANY, "Left", wxPoint(150, 200));
    });
    checkTextFit(panel->GetParent(), "broken");
    EXPECT_EQ(resultLines(),
              (std::vector<std::string>{"  FAIL  broken: text is cut off: 'Snapshot folder for this installation'",
                                        "  FAIL  broken: tab order goes up: wxTextCtrl 'text' -> wxButton 'Browse'",
                                        "  FAIL  broken: tab order goes left on the same row: wxButton 'Right' -> "
                                        "wxButton 'Left'"}));
    // Each problem has its own FAIL line and count, so the two tab order faults are not merged
    // into one.
    EXPECT_EQ(report().failed, 3);
}

TEST_F(GuiLayoutChecks, AWellMadeWindowPassesEveryCheck) {
    wxPanel* panel = newWindow([](wxPanel* p) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(p, wxID_ANY, "Game folder"), 0, wxALL, 6);
        sizer->Add(new wxTextCtrl(p, wxID_ANY, "/games/GTA V"), 0, wxEXPAND | wxALL, 6);
        sizer->Add(new wxCheckBox(p, wxID_ANY, "Take a snapshot before installing"), 0, wxALL, 6);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        // wxRB_GROUP starts a group, and the two buttons created next belong to it. Tab stops once
        // for the whole group, and the arrow keys move within it.
        row->Add(new wxRadioButton(p, wxID_ANY, "Daily", wxDefaultPosition, wxDefaultSize, wxRB_GROUP), 0, wxALL, 6);
        row->Add(new wxRadioButton(p, wxID_ANY, "Weekly"), 0, wxALL, 6);
        row->Add(new wxRadioButton(p, wxID_ANY, "Hourly"), 0, wxALL, 6);
        sizer->Add(row);
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(new wxButton(p, wxID_ANY, "Save"), 0, wxALL, 6);
        buttons->Add(new wxButton(p, wxID_ANY, "Cancel"), 0, wxALL, 6);
        sizer->Add(buttons);
        p->SetSizer(sizer);
    });
    wxWindow* frame = panel->GetParent();
    checkTextFit(frame, "Settings 800x600");
    // Text, check box, one radio group, two buttons.
    EXPECT_EQ(tabStopsOf(frame).size(), 5u);
    checkKeyboardWalk(frame, "Settings 800x600", "");
    EXPECT_EQ(resultLines(),
              (std::vector<std::string>{
                  "  PASS  Settings 800x600: every text fits and every control is inside its window",
                  "  PASS  Settings 800x600: the tab order follows the reading order",
                  "  PASS  Settings 800x600: keys: Tab reaches all 5 controls and comes back, Shift+Tab goes the "
                  "same way back"}));
}

TEST_F(GuiLayoutChecks, SizesHaveAOnePixelTolerance) {
    wxButton* button = nullptr;
    wxPanel* panel = newWindow([&](wxPanel* p) { button = new wxButton(p, wxID_ANY, "Restore files...", wxPoint(10, 10)); });
    // The size the button needs for its label, used as the zero point for the cases below.
    const wxSize best = button->GetBestSize();
    struct Case {
        int narrower;
        bool fails;
    };
    // At 0 or 1 pixel below the best width the button passes; at 2 it fails.
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
        SCOPED_TRACE(c.narrower);
        button->SetSize(best.x - c.narrower, best.y);
        // The failure count grows over the whole test, so each case looks at the difference.
        const int before = report().failed;
        checkTextFit(panel, "fit");
        EXPECT_EQ(report().failed - before, c.fails ? 1 : 0);
    }
    // The tab order is still checked and reported after a text has failed to fit.
    EXPECT_EQ(lines().back(), "  PASS  fit: the tab order follows the reading order");
    EXPECT_TRUE(hasLine("  FAIL  fit: button text does not fit: 'Restore files...'"));
}

TEST_F(GuiLayoutChecks, ShorteningTextsAndScrolledContentAreNotProblems) {
    wxPanel* plainPanel = nullptr;
    wxPanel* panel = newWindow([&](wxPanel* p) {
        new wxStaticText(p, wxID_ANY, "A very long path that the label shortens by itself", wxPoint(10, 10),
                         wxSize(50, -1), wxST_ELLIPSIZE_MIDDLE);
        // The view is 100 pixels high and its content 800. The check box at y 90 reaches past the
        // visible edge, but the user can scroll to it.
        auto* scrolled = new wxScrolledWindow(p, wxID_ANY, wxPoint(10, 40), wxSize(200, 100));
        scrolled->SetVirtualSize(200, 800);
        new wxCheckBox(scrolled, wxID_ANY, "far down", wxPoint(10, 90));
        // Same size as the scrolled window, so that only the ability to scroll differs.
        plainPanel = new wxPanel(p, wxID_ANY, wxPoint(300, 40), wxSize(200, 100));
    });
    checkTextFit(panel, "fit");
    EXPECT_EQ(resultLines().front(), "  PASS  fit: every text fits and every control is inside its window");
    // The same control in an ordinary panel lies outside it.
    new wxCheckBox(plainPanel, wxID_ANY, "far down", wxPoint(10, 90));
    pumpEvents(60);
    checkTextFit(panel, "fit");
    // Only the start of the line is compared, because the size that follows depends on the theme.
    EXPECT_TRUE(hasLineStarting("  FAIL  fit: a control lies outside its window (wxCheckBox at 10,90 size "));
}

TEST_F(GuiLayoutChecks, AFocusTrapEndsTheKeyboardWalk) {
    wxPanel* panel = newWindow([](wxPanel* p) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxTextCtrl(p, wxID_ANY, "name"), 0, wxEXPAND | wxALL, 6);
        // Takes Tab for itself: the keyboard can never leave it.
        sizer->Add(new wxTextCtrl(p, wxID_ANY, "notes", wxDefaultPosition, wxSize(-1, 80),
                                  wxTE_MULTILINE | wxTE_PROCESS_TAB),
                   0, wxEXPAND | wxALL, 6);
        // Counted among the 3 controls although Tab never gets this far: the stops are listed
        // first and then walked.
        sizer->Add(new wxButton(p, wxID_ANY, "OK"), 0, wxALL, 6);
        p->SetSizer(sizer);
    });
    checkKeyboardWalk(panel->GetParent(), "trap", "");
    // The walk gives a single verdict: the trap is added to the end of the line that a pass would
    // also have.
    ASSERT_EQ(resultLines().size(), 1u);
    EXPECT_EQ(resultLines().front(),
              "  FAIL  trap: keys: Tab reaches all 3 controls and comes back, Shift+Tab goes the same way back - Tab "
              "does not leave wxTextCtrl 'text' (a focus trap)");
}

TEST_F(GuiLayoutChecks, ASingleStopPassesAndAPictureIsTakenOnlyWithThreeStops) {
    // With a folder set, the number of stops alone decides whether a picture is taken.
    report().picturesFolder = dir.path();
    wxPanel* single = newWindow([](wxPanel* p) { new wxButton(p, wxID_ANY, "Close", wxPoint(10, 10)); });
    checkKeyboardWalk(single->GetParent(), "single", "keys_single");
    EXPECT_EQ(resultLines().back(),
              "  PASS  single: keys: Tab reaches all 1 controls and comes back, Shift+Tab goes the same way back");
    wxPanel* three = newWindow([](wxPanel* p) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        for (const char* label : {"One", "Two", "Three"}) sizer->Add(new wxButton(p, wxID_ANY, label), 0, wxALL, 6);
        p->SetSizer(sizer);
    });
    checkKeyboardWalk(three->GetParent(), "three", "keys_three");
    // Number 01 shows that the walk over the single button took no picture, although it was given
    // a name for one.
    EXPECT_TRUE(hasLine("    picture: 01_keys_three.png"));
    EXPECT_EQ(report().failed, 0);
}

TEST_F(GuiLayoutChecks, TheSearchFieldGetsTheTextAsTyped) {
    std::vector<wxString> typed;
    wxPanel* view = newWindow([&](wxPanel* p) {
        auto* search = new wxSearchCtrl(p, wxID_ANY, "", wxPoint(10, 10), wxSize(200, -1));
        // Records every text event, so intermediate states would be seen as well as the final
        // text.
        search->Bind(wxEVT_TEXT, [&](wxCommandEvent& e) { typed.push_back(e.GetString()); });
    });
    checkSearchField(view, "beta");
    // One event with the whole word. Text entered letter by letter would have given "b", "be",
    // "bet" and "beta".
    EXPECT_EQ(typed, std::vector<wxString>{"beta"});
    wxPanel* none = newWindow([](wxPanel*) {});
    checkSearchField(none, "beta");
    // A view without a search field is reported as a failure, not skipped.
    EXPECT_EQ(resultLines().back(), "  FAIL  the view has a search field");
}
