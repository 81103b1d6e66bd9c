// The toolkit's windows under Xvfb: theme choice, fonts, card lists and their
// tones, the side menu, status-bar tones and widths, list helpers, keyboard
// access on real controls and progress events.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/generic/logg.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/srchctrl.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "gui_support/gui_test.h"
#include "platform/system.h"
#include "support/scoped_env.h"
#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/log_boxes.h"
#include "ui/mnemonics.h"
#include "ui/native.h"
#include "ui/side_menu.h"
#include "ui/status_bar.h"
#include "ui/theme.h"

namespace {

class GuiToolkit : public ::testing::Test {
protected:
    void SetUp() override {
        ui::theme::apply("light");
        frame = new wxFrame(nullptr, wxID_ANY, "toolkit", wxDefaultPosition, wxSize(700, 500));
        panel = new wxPanel(frame);
        frame->Show();
        guitest::pump(50);
    }
    void TearDown() override {
        ui::setReservedMnemonics("");
        frame->Destroy();
        guitest::pump(30);
    }
    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
};

TEST_F(GuiToolkit, ThemeNamesChooseTheMode) {
    // A GTK_THEME without ":dark" would keep every window light.
    testsupport::ScopedEnv env;
    env.unset("GTK_THEME");
    // A name that is none of the program's follows the system's wish (dark
    // under tests/gui_run.sh; light under Wine).
    const int system = ui::native::systemPrefersDark() ? ui::theme::kDark : ui::theme::kLight;
    struct Case {
        const char* name;
        int mode;
    } cases[] = {{"light", ui::theme::kLight}, {"Light", system}, {"", system},
                 {"dark", ui::theme::kDark},   {"highcontrast", ui::theme::kHighContrast}};
    for (const Case& c : cases) {
        ui::theme::apply(c.name);
        EXPECT_EQ(ui::theme::mode(), c.mode) << c.name;
    }
    ui::theme::apply("dark");
    EXPECT_EQ(ui::theme::palette().header, wxColour(18, 33, 56));
    EXPECT_EQ(ui::toneColour(ui::Ok), wxColour(166, 243, 209));
    EXPECT_EQ(ui::toneBackground(ui::Error), wxColour(74, 24, 29));
    EXPECT_FALSE(ui::toneBackground(ui::Muted).IsOk());
    EXPECT_FALSE(ui::toneColour(7).IsOk());
    ui::theme::apply("highcontrast");
    // No tone colours in high contrast: the text colour stays.
    EXPECT_FALSE(ui::toneColour(ui::Muted).IsOk());
    auto* label = new wxStaticText(panel, wxID_ANY, "x");
    ui::setToneColour(label, ui::Muted);
    EXPECT_EQ(label->GetForegroundColour(), ui::theme::palette().text);
    ui::theme::apply("light");
    EXPECT_EQ(ui::toneColour(ui::Error), wxColour(170, 0, 0));
    ui::setToneColour(label, ui::Warning);
    EXPECT_EQ(label->GetForegroundColour(), wxColour(180, 83, 9));
}

TEST_F(GuiToolkit, FontsArePixelSized) {
    EXPECT_NEAR(ui::uiFont(frame, 12.5, false).GetPixelSize().GetHeight(), 12, 1);
    EXPECT_EQ(ui::uiFont(frame, 23, true).GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_NEAR(ui::bodyFont(frame).GetPixelSize().GetHeight(), 14, 1);
    // wxMSW reads a fixed-pitch family back as the "modern" one.
    EXPECT_EQ(ui::monoFont(frame).GetFamily(), platform::kWindowsBuild ? wxFONTFAMILY_MODERN : wxFONTFAMILY_TELETYPE);
}

TEST_F(GuiToolkit, CardTonesFollowTheirRows) {
    auto* cards = new ui::CardList(panel, wxLC_SINGLE_SEL);
    cards->SetSize(600, 400);
    cards->InsertColumn(0, "Name");
    cards->InsertColumn(1, "Version");
    cards->InsertColumn(2, "State");
    for (int i = 0; i < 3; ++i) {
        cards->InsertItem(i, wxString::Format("Mod %d", i));
        cards->SetItem(i, 1, i == 1 ? "-" : "1.0");
        cards->SetItem(i, 2, "Active");
    }
    cards->setLayout(2, {{1, true}, {7, true}, {2, false}});
    EXPECT_EQ(cards->detailLine(0), wxString::FromUTF8("Version: 1.0  \xC2\xB7  Active"));
    EXPECT_EQ(cards->detailLine(1), "Active");  // "-" adds nothing, column 7 does not exist
    ui::setRowTone(cards, 1, ui::Warning);
    ui::setRowTextTone(cards, 2, ui::Muted);
    cards->InsertItem(0, "New first");
    EXPECT_EQ(cards->rowTone(2), ui::Warning);
    EXPECT_EQ(cards->textTone(3), ui::Muted);
    cards->InsertItem(10, "Last");  // after every tone: nothing moves
    EXPECT_EQ(cards->rowTone(2), ui::Warning);
    cards->DeleteItem(0);
    EXPECT_EQ(cards->rowTone(1), ui::Warning);
    cards->DeleteAllItems();
    EXPECT_EQ(cards->rowTone(1), -1);
    // Plain lists: Muted leaves a row alone as a row tone, and colours its text as a text tone.
    auto* plain = new wxListCtrl(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    plain->InsertColumn(0, "A");
    plain->InsertItem(0, "row");
    const wxColour before = plain->GetItemTextColour(0);
    ui::setRowTone(plain, 0, ui::Muted);
    EXPECT_EQ(plain->GetItemTextColour(0), before);
    ui::setRowTextTone(plain, 0, ui::Muted);
    EXPECT_EQ(plain->GetItemTextColour(0), ui::theme::palette().mutedText);
    EXPECT_TRUE(ui::iconBitmap(7, 28).IsOk());
    EXPECT_EQ(ui::iconBitmap(ui::Vehicle, 28).GetWidth(), 28);
}

TEST_F(GuiToolkit, CardsArePaintedByTheProgram) {
    ui::theme::apply("dark");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* cards = new ui::CardList(panel, wxLC_SINGLE_SEL);
    sizer->Add(cards, 1, wxEXPAND);
    panel->SetSizer(sizer);
    cards->InsertColumn(0, "Name");
    cards->InsertColumn(1, "Badge");
    cards->InsertItem(0, "Police cruiser pack");
    cards->SetItem(0, 1, "Active");
    cards->setLayout(1, {});
    cards->rowIcon = [](long) { return ui::Vehicle; };
    ui::setRowTone(cards, 0, ui::Ok);
    frame->Layout();
    guitest::pump(200);
    const wxImage picture = ui::native::windowPicture(frame);
    ASSERT_TRUE(picture.IsOk());
    // Inside the first card: the card fill of the dark palette, not the list's own white.
    const wxPoint inCard = cards->GetScreenPosition() - frame->GetScreenPosition() + wxPoint(cards->FromDIP(200), cards->FromDIP(8));
    const wxColour card = ui::theme::palette().card;
    EXPECT_NEAR(picture.GetRed(inCard.x, inCard.y), card.Red(), 3);
    EXPECT_NEAR(picture.GetBlue(inCard.x, inCard.y), card.Blue(), 3);
    EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / "cards_dark.png"));
    ui::theme::apply("light");
}

// The parts of a view the system draws in its own colours unless the dark
// theme takes them over: a report list's headings, a search field with its
// hint, a closed choice box, multi-line fields (a rich one given its text
// after it was darkened, as the views do), a gauge's track, a splitter's
// sash, the frames of a list and a field, and a list's selected row while
// another control has the focus. Each is judged by the share of light
// pixels inside it in the window's picture; the fields' text by light
// pixels being there at all.
TEST_F(GuiToolkit, TheDarkThemeDrawsHeadingsSearchFieldsAndChoicesDark) {
    ui::theme::apply("dark");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* search = new wxSearchCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, wxSize(240, -1));
    search->SetDescriptiveText("Name, type or source");
    auto* choice = new wxChoice(panel, wxID_ANY);
    choice->Append("All types");
    choice->Append("Scripts");
    choice->SetSelection(0);
    auto* gauge = new wxGauge(panel, wxID_ANY, 100, wxDefaultPosition, wxSize(200, -1));
    gauge->SetValue(40);
    row->Add(search, 0, wxALL, 8);
    row->Add(choice, 0, wxALL, 8);
    row->Add(gauge, 0, wxALL | wxALIGN_CENTER_VERTICAL, 8);
    // The list above a detail pane, as the Library has them.
    auto* splitter = new wxSplitterWindow(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_LIVE_UPDATE | wxSP_3D);
    auto* list = new wxListCtrl(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    list->AppendColumn("File", wxLIST_FORMAT_LEFT, 200);
    list->AppendColumn("Size", wxLIST_FORMAT_RIGHT, 80);
    list->InsertItem(0, "scripts/a.dll");
    auto* fields = new wxBoxSizer(wxHORIZONTAL);
    auto* rich = new wxTextCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 90),
                                wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    auto* plain = new wxTextCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 90), wxTE_MULTILINE);
    fields->Add(rich, 1, wxRIGHT, 8);
    fields->Add(plain, 1);
    sizer->Add(row, 0);
    splitter->SplitHorizontally(list, new wxPanel(splitter), 120);
    sizer->Add(splitter, 1, wxEXPAND | wxALL, 8);
    sizer->Add(fields, 0, wxEXPAND | wxALL, 8);
    panel->SetSizer(sizer);
    frame->Layout();
    panel->Layout();
    ui::theme::styleWindowTree(frame);
    const wxString lines = "WWWWWWWWWWWWWWWWWWWW MMMMMMMMMMMMMMMMMMMM\nWWWWWWWWWWWWWWWWWWWW MMMMMMMMMMMMMMMMMMMM\n"
                           "WWWWWWWWWWWWWWWWWWWW MMMMMMMMMMMMMMMMMMMM";
    rich->ChangeValue(lines);
    plain->ChangeValue(lines);
    list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    plain->SetFocus();
    guitest::pump(300);
    const wxImage picture = ui::native::windowPicture(frame);
    EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / "fields_dark.png"));
    const bool listFocused = wxWindow::FindFocus() == list;
    ui::theme::apply("light");
    ASSERT_TRUE(picture.IsOk());
    // The share of light pixels in a part of a window (x, y and the size
    // inside it; a width or height of 0 reaches its right or bottom edge).
    const auto lightShare = [&](wxWindow* w, wxRect part) {
        const wxPoint at = frame->ScreenToClient(w->GetScreenPosition());
        if (part.width <= 0) part.width = w->GetSize().x - part.x + part.width;
        if (part.height <= 0) part.height = w->GetSize().y - part.y + part.height;
        int light = 0, all = 0;
        for (int y = at.y + part.y; y < at.y + part.y + part.height; ++y)
            for (int x = at.x + part.x; x < at.x + part.x + part.width; ++x) {
                if (x < 0 || y < 0 || x >= picture.GetWidth() || y >= picture.GetHeight()) continue;
                ++all;
                if (picture.GetRed(x, y) + picture.GetGreen(x, y) + picture.GetBlue(x, y) > 3 * 160) ++light;
            }
        return all ? static_cast<double>(light) / all : 1.0;
    };
    const wxRect inside(4, 4, -4, -4);
    EXPECT_LT(lightShare(search, inside), 0.2);
    EXPECT_LT(lightShare(choice, inside), 0.2);
    // The headings' strip (the list's first rows of pixels inside its border).
    EXPECT_LT(lightShare(list, wxRect(4, 3, -4, list->FromDIP(12))), 0.2);
    // The sash between the list and its detail pane.
    EXPECT_LT(lightShare(splitter, wxRect(4, splitter->GetSashPosition(), -4, splitter->GetSashSize())), 0.2) << "sash";
    // The gauge's track: the part its bar has not reached, along its middle
    // (GTK draws a thin one there).
    const wxSize gaugeSize = gauge->GetSize();
    EXPECT_LT(lightShare(gauge, wxRect(gaugeSize.x * 6 / 10, gaugeSize.y / 2 - 1, gaugeSize.x * 3 / 10, 2)), 0.2)
        << "gauge";
    // The selected row, the list without the focus: the selection's dark
    // ground with light text, not the system's light face.
    ASSERT_FALSE(listFocused);
    wxRect selected;
    ASSERT_TRUE(list->GetItemRect(0, selected));
    selected.Offset(list->ClientToScreen(wxPoint(0, 0)) - list->GetScreenPosition());
    selected.width = std::min(selected.width, list->GetClientSize().x) - 4;
    selected.x += 2;
    selected.y += 1;
    selected.height -= 2;
    EXPECT_LT(lightShare(list, selected), 0.4) << "selected row";
    // The frames (their outer two pixels all round): the palette's border,
    // not the system's light edge.
    for (wxWindow* w : {static_cast<wxWindow*>(list), static_cast<wxWindow*>(plain)}) {
        const wxSize s = w->GetSize();
        const double frameShare = (lightShare(w, wxRect(0, 0, 0, 2)) + lightShare(w, wxRect(0, s.y - 2, 0, 2)) +
                                   lightShare(w, wxRect(0, 0, 2, 0)) + lightShare(w, wxRect(s.x - 2, 0, 2, 0))) /
                                  4;
        EXPECT_LT(frameShare, 0.2) << (w == list ? "the list's frame" : "the field's frame");
    }
    // Dark ground, light text (a dark text leaves no light pixel at all), in
    // the text's part of the field, without its scroll bar.
    for (wxTextCtrl* field : {rich, plain}) {
        const wxSize client = field->GetClientSize();
        const double share = lightShare(field, wxRect(4, 4, client.x - 8, client.y - 8));
        EXPECT_LT(share, 0.4) << (field == rich ? "rich" : "plain");
        EXPECT_GT(share, 0.02) << (field == rich ? "rich" : "plain");
    }
}

class GuiToolkitInThemes : public GuiToolkit, public ::testing::WithParamInterface<const char*> {};

// Controls a layout moves (a label that takes a shorter text and a field
// below it, pushed down when a field above them is shown, as a view's
// question is when its conversation appears) show after the layout just what
// they show when the whole window is drawn anew: nothing of their old
// pictures is left on the screen, in either theme.
TEST_P(GuiToolkitInThemes, ControlsMovedByALayoutAreDrawnWhole) {
    const std::string theme = GetParam();
    ui::theme::apply(theme);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* above = new wxTextCtrl(panel, wxID_ANY, "You: the game crashes", wxDefaultPosition, wxSize(-1, 120),
                                 wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    auto* label = new wxStaticText(panel, wxID_ANY, "What is the problem? Describe it in a few words");
    auto* field = new wxTextCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 50), wxTE_MULTILINE);
    sizer->Add(above, 0, wxEXPAND | wxALL, 8);
    sizer->Add(label, 0, wxLEFT | wxTOP, 8);
    sizer->Add(field, 0, wxEXPAND | wxALL, 8);
    above->Hide();
    panel->SetSizer(sizer);
    frame->Layout();
    panel->Layout();
    ui::theme::styleWindowTree(frame);
    guitest::pump(300);
    const int before = label->GetPosition().y;
    label->SetLabel("Follow-up");
    above->Show();
    panel->Layout();
    guitest::pump(300);
    const wxImage moved = ui::native::windowPicture(frame);
    EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / ("moved_controls_" + theme + ".png")));
    frame->Refresh();
    frame->Update();
    guitest::pump(300);
    const wxImage drawn = ui::native::windowPicture(frame);
    ui::theme::apply("light");
    ASSERT_TRUE(moved.IsOk() && drawn.IsOk());
    ASSERT_EQ(moved.GetSize(), drawn.GetSize());
    ASSERT_GT(label->GetPosition().y, before);
    // From the label's top to the field's bottom, the panel's width.
    const wxPoint at = frame->ScreenToClient(panel->GetScreenPosition());
    const int top = at.y + label->GetPosition().y, bottom = at.y + field->GetRect().GetBottom();
    int differing = 0, all = 0;
    for (int y = top; y <= bottom && y < moved.GetHeight(); ++y)
        for (int x = at.x; x < at.x + panel->GetSize().x && x < moved.GetWidth(); ++x) {
            ++all;
            const int off = std::abs(moved.GetRed(x, y) - drawn.GetRed(x, y)) +
                            std::abs(moved.GetGreen(x, y) - drawn.GetGreen(x, y)) +
                            std::abs(moved.GetBlue(x, y) - drawn.GetBlue(x, y));
            if (off > 24) ++differing;
        }
    ASSERT_GT(all, 0);
    EXPECT_LT(static_cast<double>(differing) / all, 0.002) << differing << " of " << all << " pixels";
}

INSTANTIATE_TEST_SUITE_P(GuiToolkitThemes, GuiToolkitInThemes, ::testing::Values("light", "dark"));

TEST_F(GuiToolkit, SideMenuKeepsOneRowAndSelectsQuietly) {
    wxArrayString names;
    for (const char* n : {"One", "Two", "Three"}) names.Add(n);
    auto* menu = new ui::SideMenu(panel, names);
    menu->SetSize(200, 300);
    int events = 0, lastRow = -1;
    menu->Bind(wxEVT_LISTBOX, [&](wxCommandEvent& e) {
        ++events;
        lastRow = e.GetInt();
    });
    menu->select(1);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(menu->selectedRow(), 1);
    menu->select(-1);
    menu->select(3);
    EXPECT_EQ(menu->selectedRow(), 1);
    menu->SetItemState(2, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(lastRow, 2);
    // Deselecting everything (a click below the rows) selects the row again, quietly.
    menu->SetItemState(2, 0, wxLIST_STATE_SELECTED);
    guitest::pump(50);
    EXPECT_EQ(ui::selectedRow(menu), 2);
    EXPECT_EQ(events, 1);
    EXPECT_GT(ui::SideMenu::labelWidth(menu), 0);
    EXPECT_EQ(ui::SideMenu::labelWidth(nullptr), 0);
}

TEST_F(GuiToolkit, StatusBarTonesAndWidths) {
    auto* bar = new ui::ToneStatusBar(frame);
    frame->SetStatusBar(bar);
    bar->SetFieldsCount(2);
    const int two[2] = {100, 100};
    bar->SetStatusWidths(2, two);
    ui::fitStatusBar(bar);  // fewer than 3 fields: unchanged
    EXPECT_EQ(bar->GetStatusWidth(0), 100);
    bar->setTone(3, ui::Error);
    EXPECT_EQ(bar->tone(0), -1);
    EXPECT_EQ(bar->tone(2), -1);
    EXPECT_EQ(bar->tone(3), ui::Error);
    EXPECT_EQ(bar->tone(-1), -1);
    bar->SetFieldsCount(3);
    bar->SetStatusText("short", 1);
    bar->SetStatusText(wxString('x', 400), 2);
    ui::fitStatusBar(bar);
    EXPECT_EQ(bar->GetStatusWidth(0), -1);
    EXPECT_EQ(bar->GetStatusWidth(1), bar->FromDIP(80));
    EXPECT_EQ(bar->GetStatusWidth(2), bar->GetClientSize().GetWidth() * 38 / 100);
    frame->SetStatusBar(nullptr);
    bar->Destroy();
}

// A field without a tone is drawn in the bar's own colour, also after a
// field in a tone: painting a tone leaves the drawing's text colour as it was.
TEST_F(GuiToolkit, StatusBarToneStaysInItsField) {
    auto* bar = new ui::ToneStatusBar(frame);
    frame->SetStatusBar(bar);
    bar->SetFieldsCount(3);
    for (int i = 0; i < 3; ++i) bar->SetStatusText(wxString::Format("field %d", i), i);
    bar->setTone(1, ui::Error);
    frame->SendSizeEvent();
    guitest::pump(50);
    wxBitmap bitmap(bar->GetClientSize());
    wxMemoryDC dc(bitmap);
    const wxColour plain(1, 2, 3);
    for (int field = 0; field < 3; ++field) {
        dc.SetTextForeground(plain);
        ui::paintStatusTones(bar, dc, field);
        EXPECT_EQ(dc.GetTextForeground(), plain) << "after field " << field;
    }
    dc.SelectObject(wxNullBitmap);
    frame->SetStatusBar(nullptr);
    bar->Destroy();
}

// The same on the screen: the bar as the toolkit paints it, in a picture of
// the window, has the error colour in the toned field and nowhere right of it,
// whichever field carries the tone.
TEST_F(GuiToolkit, StatusBarTonePaintsOnlyItsField) {
    auto* bar = new ui::ToneStatusBar(frame);
    frame->SetStatusBar(bar);
    bar->SetFieldsCount(3);
    const int widths[] = {-1, 220, 220};
    bar->SetStatusWidths(3, widths);
    for (int i = 0; i < 3; ++i) bar->SetStatusText(wxString::Format("Field number %d of the bar", i), i);
    const wxColour error = ui::toneColour(ui::Error);
    // Reddish: the error colour's red well above its other channels, also
    // where the text's edges blend it with the background.
    const auto reddish = [&](const wxImage& image, int x, int y) {
        const int r = image.GetRed(x, y), g = image.GetGreen(x, y), b = image.GetBlue(x, y);
        return r - std::max(g, b) > (error.Red() - std::max(error.Green(), error.Blue())) / 3;
    };
    for (int toned : {0, 1}) {
        SCOPED_TRACE(toned);
        for (int i = 0; i < 3; ++i) bar->setTone(i, i == toned ? ui::Error : -1);
        frame->SendSizeEvent();
        guitest::pump(100);
        const std::filesystem::path file = guitest::shotsFolder() / wxString::Format("status_bar_tone_%d.png", toned).ToStdString();
        ASSERT_TRUE(guitest::savePicture(frame, file));
        wxImage image;
        ASSERT_TRUE(image.LoadFile(file.string(), wxBITMAP_TYPE_PNG));
        const int top = image.GetHeight() - bar->GetSize().GetHeight();
        const wxPoint origin = bar->GetPosition();
        for (int field = 0; field < 3; ++field) {
            wxRect rect;
            ASSERT_TRUE(bar->GetFieldRect(field, rect));
            int red = 0;
            for (int y = std::max(0, top + rect.GetTop()); y < std::min(image.GetHeight(), top + rect.GetBottom()); ++y)
                for (int x = std::max(0, origin.x + rect.GetLeft()); x < std::min(image.GetWidth(), origin.x + rect.GetRight()); ++x)
                    if (reddish(image, x, y)) ++red;
            if (field == toned)
                EXPECT_GT(red, 0) << "field " << field;
            else
                EXPECT_EQ(red, 0) << "field " << field;
        }
    }
    frame->SetStatusBar(nullptr);
    bar->Destroy();
}

namespace {
// The toolkit's log box, asked for the title it gives an error.
struct TitleOfLogBox : wxLogGui {
    wxString errorTitle() {
        DoLogRecord(wxLOG_Error, "failed", wxLogRecordInfo());
        const wxString title = GetTitle();
        Clear();
        return title;
    }
};
}  // namespace

TEST_F(GuiToolkit, ErrorBoxesCarryTheProgramsName) {
    const wxString name = wxTheApp->GetAppName(), shown = wxTheApp->GetAppDisplayName();
    ui::nameProgram(*wxTheApp);
    EXPECT_EQ(wxTheApp->GetAppName(), "vintrel");
    TitleOfLogBox box;
    EXPECT_EQ(box.errorTitle(), "Vintrel Error");  // what the toolkit's own boxes would say
    // The program's log boxes say its name alone, for one message and for several.
    struct Case {
        std::vector<std::pair<wxLogLevel, const char*>> logged;
        const char* text;
    } cases[] = {
        {{{wxLOG_Error, "The file could not be read."}}, "The file could not be read."},
        {{{wxLOG_Warning, "Select a snapshot in the list."}}, "Select a snapshot in the list."},
        {{{wxLOG_Error, "First."}, {wxLOG_Warning, "Second."}}, "First.\n\nSecond."},
    };
    wxLog* before = wxLog::SetActiveTarget(nullptr);
    ui::useProgramLogBoxes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        guitest::DialogScript script(wxID_OK);
        for (const auto& [level, text] : c.logged) wxLogGeneric(level, "%s", text);
        wxLog::FlushActive();
        ASSERT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(script.seen[0].title, "Vintrel");
        EXPECT_EQ(script.seen[0].message, c.text);
    }
    delete wxLog::SetActiveTarget(before);
    wxTheApp->SetAppName(name);
    wxTheApp->SetAppDisplayName(shown);
}

TEST_F(GuiToolkit, ListHelpers) {
    auto* list = new wxListCtrl(panel, wxID_ANY, wxDefaultPosition, wxSize(500, 300), wxLC_REPORT);
    list->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, 100);
    list->InsertColumn(1, "", wxLIST_FORMAT_LEFT, 100);
    list->InsertColumn(2, "Size", wxLIST_FORMAT_LEFT, 100);
    list->InsertItem(0, " a.asi ");
    list->SetItem(0, 1, "plain");
    list->InsertItem(1, "");
    EXPECT_EQ(ui::rowText(list, 0), "Name: a.asi\nplain");
    EXPECT_EQ(ui::rowText(list, 1), "");
    EXPECT_EQ(ui::selectedRow(list), -1);
    list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    EXPECT_EQ(ui::selectedRow(list), 1);
    ui::stretchColumn(list, 1, 120);
    guitest::pump(50);
    int total = 0;
    for (int c = 0; c < 3; ++c) total += list->GetColumnWidth(c);
    EXPECT_GE(list->GetColumnWidth(1), 100);
    EXPECT_LE(total, list->GetClientSize().GetWidth());
    EXPECT_EQ(list->GetColumnWidth(0), 100);

    auto* gauge = new wxGauge(panel, wxID_ANY, 100);
    gauge->SetValue(40);
    ui::showGauge(gauge, false);
    EXPECT_FALSE(gauge->IsShown());
    EXPECT_EQ(gauge->GetValue(), 0);
    ui::showGauge(gauge, true);
    EXPECT_TRUE(gauge->IsShown());
    ui::showGauge(nullptr, true);
}

TEST_F(GuiToolkit, MnemonicsOnRealControls) {
    auto* overwrite = new wxCheckBox(panel, wxID_ANY, "Overwrite");
    auto* open = new wxButton(panel, wxID_ANY, "Open");
    auto* ok = new wxButton(panel, wxID_ANY, "OK");
    auto* hidden = new wxButton(panel, wxID_ANY, "Find");
    hidden->Hide();
    ui::setReservedMnemonics("F");
    ui::assignMnemonics(panel);
    EXPECT_EQ(ok->GetLabel(), "&OK");
    EXPECT_EQ(open->GetLabel(), "O&pen");
    EXPECT_EQ(overwrite->GetLabel(), "O&verwrite");
    EXPECT_EQ(hidden->GetLabel(), "F&ind");
    EXPECT_EQ(ui::usedMnemonics(panel), "vpoi");  // controls in child order
    ui::assignMnemonics(panel);
    EXPECT_EQ(ok->GetLabel(), "&OK");
}

TEST_F(GuiToolkit, EscapeClicksAShownEnabledCancel) {
    auto* cancel = new wxButton(panel, wxID_ANY, "Cancel");
    int clicks = 0;
    cancel->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    ui::cancelOnEscape(panel, cancel);
    ui::cancelOnEscape(nullptr, cancel);
    auto press = [&](bool shift) {
        wxKeyEvent key(wxEVT_CHAR_HOOK);
        key.m_keyCode = WXK_ESCAPE;
        key.SetShiftDown(shift);
        panel->GetEventHandler()->ProcessEvent(key);
    };
    press(false);
    EXPECT_EQ(clicks, 1);
    press(true);
    EXPECT_EQ(clicks, 1);
    cancel->Hide();
    press(false);
    EXPECT_EQ(clicks, 1);
}

wxDEFINE_EVENT(EVT_TEST_PROGRESS, wxThreadEvent);
wxDEFINE_EVENT(EVT_TEST_DONE, wxThreadEvent);

TEST_F(GuiToolkit, WorkerEventsArriveInOrder) {
    std::vector<std::string> got;
    frame->Bind(EVT_TEST_PROGRESS, [&](wxThreadEvent& e) { got.push_back(ui::progressFromEvent(e).text().utf8_string()); });
    frame->Bind(EVT_TEST_DONE, [&](wxThreadEvent& e) { got.push_back("done " + e.GetString().utf8_string()); });
    BackgroundTask task;
    ASSERT_TRUE(task.start([this] {
        ui::postProgress(frame, EVT_TEST_PROGRESS, {1, 2, "half"});
        auto* done = new wxThreadEvent(EVT_TEST_DONE);
        done->SetString("ok");
        wxQueueEvent(frame, done);
    }, {}));
    task.join();
    ui::postProgress(nullptr, EVT_TEST_PROGRESS, {});
    guitest::pumpUntil([&] { return got.size() == 2; });
    EXPECT_EQ(got, (std::vector<std::string>{"50%  (1/2)  half", "done ok"}));
}

TEST_F(GuiToolkit, StatusSinkReachesItsTarget) {
    wxString shown;
    showStatus("before");  // no sink: nothing
    setStatusSink([&](const wxString& t) { shown = t; });
    showStatus("hello");
    EXPECT_EQ(shown, "hello");
    setStatusSink({});
    showStatus("after");
    EXPECT_EQ(shown, "hello");
}

}  // namespace

namespace {

// How strongly a button shows that it has the keyboard focus: the largest
// change of a pixel's brightness inside the button between the picture with
// the focus on it and the one with the focus on the next button.
int focusRingStrength(wxFrame* frame, const char* theme) {
    ui::theme::apply(theme);
    auto* panel = new wxPanel(frame);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    wxButton* buttons[3];
    for (int i = 0; i < 3; ++i) {
        buttons[i] = new wxButton(panel, wxID_ANY, wxString::Format("Button %d", i));
        row->Add(buttons[i], 0, wxALL, 12);
    }
    panel->SetSizer(row);
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    frame->GetSizer()->Add(panel, 1, wxEXPAND);
    frame->Layout();
    ui::native::present(frame);
    guitest::pump(150);
    buttons[0]->SetFocus();
    guitest::pump(50);
    wxUIActionSimulator keys;
    auto tabTo = [&](wxButton* button) {
        keys.Char(WXK_TAB);  // a key shows the focus ring; SetFocus alone does not
        return guitest::pumpUntil([&] { return wxWindow::FindFocus() == button; }, 3000);
    };
    int strongest = -1;
    if (tabTo(buttons[1])) {
        guitest::pump(100);
        const wxImage focused = ui::native::windowPicture(frame);
        if (tabTo(buttons[2])) {
            guitest::pump(100);
            const wxImage next = ui::native::windowPicture(frame);
            const wxRect r = buttons[1]->GetScreenRect();
            const wxPoint origin = frame->GetClientAreaOrigin() + frame->ScreenToClient(r.GetPosition());
            auto light = [](const wxImage& image, int x, int y) {
                return (image.GetRed(x, y) * 2126 + image.GetGreen(x, y) * 7152 + image.GetBlue(x, y) * 722) / 10000;
            };
            for (int y = origin.y; y < origin.y + r.height && y < focused.GetHeight(); ++y)
                for (int x = origin.x; x < origin.x + r.width && x < focused.GetWidth(); ++x)
                    if (x >= 0 && y >= 0) strongest = std::max(strongest, std::abs(light(focused, x, y) - light(next, x, y)));
            guitest::savePicture(frame, guitest::shotsFolder() / (std::string("focus_ring_") + theme + ".png"));
        }
    }
    frame->SetSizer(nullptr);
    panel->Destroy();
    guitest::pump(30);
    return strongest;
}

}  // namespace

// The dark variant's focus ring on buttons shows as clearly as the light one's.
TEST_F(GuiToolkit, ButtonFocusRingIsAsClearInDarkAsInLight) {
    testsupport::ScopedEnv env;
    env.unset("GTK_THEME");  // a pinned light theme would keep the dark one light
    panel->Destroy();
    panel = nullptr;
    const int light = focusRingStrength(frame, "light");
    const int dark = focusRingStrength(frame, "dark");
    ui::theme::apply("light");
    ASSERT_GT(light, 40);
    EXPECT_GE(dark, light * 9 / 10) << "light " << light << ", dark " << dark;
}
