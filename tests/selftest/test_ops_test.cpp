// Finding windows, reading them, pressing buttons and keys, waiting.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "selftest/test_ops.h"
#include "selftest_fixture.h"
#include "ui/view_task.h"

using namespace selftest;

namespace {

// A main window in miniature: a field in a header, a page book of two pages
// (the second, hidden, with a running task's Cancel), a list and a status bar.
class MiniFrame : public wxFrame {
public:
    // Every child belongs to its wx parent, so the pointers kept in the members are borrowed and
    // end with the frame. The tests compare the labels, row names and status texts literally, and
    // they rely on the folder field being created first.
    MiniFrame() : wxFrame(nullptr, wxID_ANY, "Vintrel", wxDefaultPosition, wxSize(640, 480)) {
        auto* root = new wxPanel(this);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        folder = new wxTextCtrl(root, wxID_ANY, "/games/GTA V");
        sizer->Add(folder, 0, wxEXPAND | wxALL, 4);
        book = new wxSimplebook(root);
        auto* first = new wxPanel(book);
        auto* firstSizer = new wxBoxSizer(wxVERTICAL);
        list = new wxListCtrl(first, wxID_ANY, wxDefaultPosition, wxSize(300, 150), wxLC_REPORT);
        list->AppendColumn("Name");
        list->AppendColumn("Size");
        for (const char* name : {"alpha.asi", "beta.dll", "gamma.oiv"}) list->InsertItem(list->GetItemCount(), name);
        firstSizer->Add(list, 1, wxEXPAND | wxALL, 4);
        go = new wxButton(first, wxID_ANY, "&Go");
        firstSizer->Add(go, 0, wxALL, 4);
        off = new wxButton(first, wxID_ANY, "Off");
        off->Disable();
        firstSizer->Add(off, 0, wxALL, 4);
        choice = new wxChoice(first, wxID_ANY);
        choice->Append("daily");
        choice->Append("weekly");
        firstSizer->Add(choice, 0, wxALL, 4);
        // The line break is deliberate: the text search and the window summary each treat it in
        // their own way.
        auto* note = new wxStaticText(first, wxID_ANY, "Three files\nare installed");
        firstSizer->Add(note, 0, wxALL, 4);
        first->SetSizer(firstSizer);
        auto* second = new wxPanel(book);
        auto* secondSizer = new wxBoxSizer(wxVERTICAL);
        cancel = new wxButton(second, wxID_ANY, "Cancel");
        secondSizer->Add(cancel, 0, wxALL, 4);
        gauge = new wxGauge(second, wxID_ANY, 100);
        secondSizer->Add(gauge, 0, wxALL, 4);
        second->SetSizer(secondSizer);
        // The first page added becomes the shown one and the second stays hidden, which the tests
        // on hidden pages depend on.
        book->AddPage(first, "Library");
        book->AddPage(second, "Install");
        sizer->Add(book, 1, wxEXPAND);
        root->SetSizer(sizer);
        CreateStatusBar(2);
        SetStatusText("Ready", 0);
        SetStatusText("GTA V 1.0.3717", 1);
        // The handlers only record, so a test can tell how many events a helper caused and with
        // which index.
        go->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ++goPresses; });
        choice->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) { chosen.push_back(e.GetInt()); });
        list->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { selected.push_back(e.GetIndex()); });
    }
    wxTextCtrl* folder;
    wxSimplebook* book;
    wxListCtrl* list;
    wxButton* go;
    wxButton* off;
    wxButton* cancel;
    wxChoice* choice;
    wxGauge* gauge;
    int goPresses = 0;
    std::vector<int> chosen;
    std::vector<long> selected;
};

class GuiTestOps : public SelfTestFixture {
protected:
    // The base set-up comes first because it resets the report and sets reportPath, which
    // writeReportHeader() needs.
    void SetUp() override {
        SelfTestFixture::SetUp();
        frame = new MiniFrame;
        frame->Show();
        pumpEvents(150);
        writeReportHeader(reportPath, "GUI test");
    }
    // The pump lets the queued deletion of the frame happen before the next test builds its own;
    // the report is closed last.
    void TearDown() override {
        frame->Destroy();
        pumpEvents(40);
        SelfTestFixture::TearDown();
    }
    MiniFrame* frame = nullptr;
};

}  // namespace

TEST_F(GuiTestOps, ButtonsAreFoundByTheirPlainLabelAlsoOnHiddenPages) {
    EXPECT_EQ(findByLabel(frame, "Cancel"), frame->cancel);  // on the page not shown
    EXPECT_EQ(findByLabel(frame, "Go"), frame->go);           // "&Go" without its marker
    EXPECT_EQ(findByLabel(frame, "go"), nullptr);
    EXPECT_EQ(findByLabel(frame, "&Go"), nullptr);
    EXPECT_TRUE(isCancelEnabled(frame));
    EXPECT_TRUE(isControlShown(frame, "Off"));
    EXPECT_FALSE(isButtonEnabled(frame, "Off"));
    // Hiding the button itself takes it out of the search, unlike merely lying on a page that is
    // not shown.
    frame->cancel->Hide();
    EXPECT_EQ(findByLabel(frame, "Cancel"), nullptr);
    EXPECT_FALSE(isCancelEnabled(frame));
    EXPECT_EQ(findPageBook(frame), frame->book);
    EXPECT_EQ(listControlsOf(frame).size(), 1u);
}

TEST_F(GuiTestOps, WhatTheWindowShowsIsRead) {
    EXPECT_EQ(statusFieldText(frame, 0), "Ready");
    EXPECT_EQ(statusFieldText(frame, 1), "GTA V 1.0.3717");
    // A field number out of range, too high or negative, gives an empty text.
    EXPECT_EQ(statusFieldText(frame, 2), "");
    EXPECT_EQ(statusFieldText(frame, -1), "");
    EXPECT_EQ(firstTextValue(frame), "/games/GTA V");
    // The label has a line break between "files" and "are", so the search has to treat it as a
    // space. The next two lines show that an empty text matches nothing and that letter case
    // counts.
    EXPECT_TRUE(shownWindowWithText(frame, "files are installed"));
    EXPECT_FALSE(shownWindowWithText(frame, ""));
    EXPECT_FALSE(shownWindowWithText(frame, "Files"));
    // The gauge lies on the hidden page and still counts as shown: its own visibility decides, not
    // that of its page.
    EXPECT_FALSE(noGaugeShown(frame));
    frame->gauge->Hide();
    EXPECT_TRUE(noGaugeShown(frame));
    // A view's progress row shows its gauge only while a job runs.
    auto* row = new ui::ProgressRow(frame->gauge->GetParent());
    // The frame's own gauge is hidden by now, so from here on only the row's gauge decides the
    // result.
    EXPECT_TRUE(noGaugeShown(frame));
    row->begin("Scanning...");
    EXPECT_FALSE(noGaugeShown(frame));
    row->end();
    EXPECT_TRUE(noGaugeShown(frame));
    row->Destroy();
    EXPECT_EQ(rowCount(frame->list), 3);
    EXPECT_EQ(rowText(frame->list, 1), "beta.dll");
    EXPECT_EQ(describeWindow(nullptr), "(nothing)");
    EXPECT_EQ(describeWindow(frame->go), "wxButton '&Go'");
    // Each part ends with " | " and a line break inside a part becomes " / ". Button labels, list
    // rows and the choice do not appear.
    EXPECT_EQ(windowTextSummary(frame), "/games/GTA V | Three files / are installed | ");
    EXPECT_TRUE(dpiAwarenessName(frame).StartsWith("per monitor"));
    EXPECT_TRUE(isContainerWindow(frame->book));
    EXPECT_FALSE(isContainerWindow(frame->go));
    // The book qualifies through the controls of its shown page. Cancel does not, although
    // findByLabel() finds it: the keyboard cannot reach a hidden page.
    EXPECT_TRUE(hasKeyboardStop(frame->book));
    EXPECT_FALSE(hasKeyboardStop(frame->cancel));  // on the hidden page
}

TEST_F(GuiTestOps, SummaryKeepsTheEndOfALongText) {
    auto* page = frame->book->GetPage(0);
    // The page owns the new text. Being created last, it also comes last in the summary.
    new wxStaticText(page, wxID_ANY, wxString(L'a', 300) + "END");
    const wxString summary = windowTextSummary(frame);
    // The text has 303 characters, 306 with its separator, so the limit of 260 cuts into it: the
    // beginning is dropped and the end stays.
    EXPECT_EQ(summary.length(), 260u);
    EXPECT_TRUE(summary.EndsWith("aEND | "));
}

TEST_F(GuiTestOps, ButtonsAreCheckedAndPressedThroughTheirHandlers) {
    EXPECT_TRUE(pressButtonChecked(frame, "Go", true));
    EXPECT_EQ(frame->goPresses, 1);
    EXPECT_FALSE(pressButtonChecked(frame, "Off", false));
    EXPECT_FALSE(pressButtonChecked(frame, "Missing", false));
    const auto all = lines();
    // The comparison starts at the second line because the first is the header from SetUp(). A
    // successful press leaves only its "press" line, while a disabled and a missing button each
    // leave a FAIL line of their own.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()),
              (std::vector<std::string>{"  press [Go]", "  FAIL  button 'Off' is enabled",
                                        "  FAIL  button 'Missing' exists"}));
    EXPECT_EQ(report().failed, 2);
}

TEST_F(GuiTestOps, ChoicesAndRowsAreSelectedWithOneEventEach) {
    selectChoiceItem(frame->choice, 1);
    EXPECT_EQ(frame->choice->GetSelection(), 1);
    // Setting the selection of a wxChoice from code sends no event, so the helper has to raise it,
    // and exactly once.
    EXPECT_EQ(frame->chosen, std::vector<int>{1});

    // Part of the row's text is enough: "gamma" selects "gamma.oiv" at index 2.
    EXPECT_TRUE(selectRowByText(frame->list, "gamma"));
    EXPECT_EQ(frame->selected, std::vector<long>{2});
    // An empty text selects the first row, index 0; once the list is empty, as at the end of this
    // test, even that fails.
    EXPECT_TRUE(selectRowByText(frame->list, ""));
    EXPECT_EQ(frame->selected, (std::vector<long>{2, 0}));
    EXPECT_FALSE(selectRowByText(frame->list, "delta"));
    frame->list->DeleteAllItems();
    EXPECT_FALSE(selectRowByText(frame->list, ""));
}

TEST_F(GuiTestOps, WaitsPollTheConditionAndLetPostedWorkRun) {
    bool posted = false;
    // A call posted with CallAfter() runs only when events are processed, so waitFor() has to let
    // them through between its polls.
    frame->CallAfter([&] { posted = true; });
    EXPECT_TRUE(waitFor([&] { return posted; }, "a posted call"));
    int calls = 0;
    EXPECT_TRUE(waitFor([&] { return ++calls > 0; }, "at once"));
    // A condition that already holds is evaluated once and not again, which matters for conditions
    // with side effects.
    EXPECT_EQ(calls, 1);
    pumpEvents(10);
    EXPECT_EQ(report().failed, 0);
}

TEST_F(GuiTestOps, KeysMoveTheFocusInTheForegroundWindow) {
    // Keys reach only the window in front, so nothing after this step would mean anything if it
    // failed.
    ASSERT_TRUE(bringToFront(frame));
    settleFocus(frame->folder);
    ASSERT_EQ(wxWindow::FindFocus(), frame->folder);
    // The next control is not named, so the layout may change; the test asks only that the focus
    // leaves the field and that the reverse step brings it back.
    wxWindow* next = pressKeyWaitFocus(frame, WXK_TAB, false);
    EXPECT_NE(next, frame->folder);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(pressKeyWaitFocus(frame, WXK_TAB, true), frame->folder);
}
