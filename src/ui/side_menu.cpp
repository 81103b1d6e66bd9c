/*
 * Draws a single-choice menu of names, a word mark set letter by letter, and plain coloured
 * strips. In the menu, the native list's selection is the source: its selected event updates
 * selected_ and passes the choice on as a command event, while its deselected event puts a lost
 * selection back. quiet_ is raised around selections the code makes itself, so they update the row
 * without reaching listeners.
 */
#include "ui/side_menu.h"

#include <algorithm>

#include <wx/dcclient.h>

#include "ui/native.h"
#include "ui/theme.h"

namespace ui {

SideMenu::SideMenu(wxWindow* parent, const wxArrayString& names) : DrawnList(parent, 40, wxLC_SINGLE_SEL) {
    SetBackgroundColour(theme::palette().sideMenu);
    InsertColumn(0, wxString(), wxLIST_FORMAT_LEFT, -1);
    for (std::size_t i = 0; i < names.size(); ++i) InsertItem(static_cast<long>(i), names[i]);
    // selected_ is set before the command event goes out, and ProcessEvent runs its handlers at
    // once, so a listener that asks selectedRow() already gets the new row.
    Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) {
        selected_ = static_cast<int>(e.GetIndex());
        Refresh();
        if (!quiet_) {
            wxCommandEvent choice(wxEVT_LISTBOX, GetId());
            choice.SetEventObject(this);
            choice.SetInt(selected_);
            GetEventHandler()->ProcessEvent(choice);
        }
    });
    Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent& e) {
        e.Skip();
        // Moving from one row to another also deselects the old one, so the check waits until the
        // pending list events are through. Only if nothing is selected by then, as after a click
        // on empty space, does the last row come back.
        CallAfter([this] {
            if (GetSelectedItemCount() == 0 && selected_ >= 0 && selected_ < GetItemCount()) {
                quiet_ = true;
                SetItemState(selected_, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                             wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
                quiet_ = false;
                EnsureVisible(selected_);
                Refresh();
            }
        });
    });
}

SideMenu::~SideMenu() = default;

wxColour SideMenu::backgroundColour() const { return theme::palette().sideMenu; }

void SideMenu::select(int row) {
    if (row < 0 || row >= GetItemCount()) return;
    quiet_ = true;
    SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    quiet_ = false;
    // Set here too, since selecting a row that is already selected need not raise an event.
    selected_ = row;
    EnsureVisible(row);
    Refresh();
}

void SideMenu::drawRow(wxGraphicsContext& gc, wxDC&, long row, int W, int H, bool selected, bool focused) {
    const theme::Palette& p = theme::palette();
    const int I = FromDIP(3);
    if (selected) {
        gc.SetPen(focused ? wxPen(p.focus, FromDIP(1)) : *wxTRANSPARENT_PEN);
        gc.SetBrush(wxBrush(p.selection));
        gc.DrawRoundedRectangle(0.5, I + 0.5, W - 1, H - 2 * I - 1, FromDIP(7));
    }
    const wxString label = GetItemText(row, 0);
    gc.SetFont(uiFont(this, 15, false), selected ? p.selectionText : p.sideText);
    double tw = 0, th = 0;
    gc.GetTextExtent(label, &tw, &th);
    gc.DrawText(label, FromDIP(14), static_cast<int>((H - th) / 2));
}

// Gives the text width alone; the caller adds the inset that drawRow leaves at the left.
int SideMenu::labelWidth(SideMenu* menu) {
    if (!menu || menu->GetItemCount() == 0) return 0;
    wxClientDC dc(menu);
    dc.SetFont(uiFont(menu, 15, true));
    int widest = 0;
    for (long i = 0; i < menu->GetItemCount(); ++i) widest = std::max(widest, dc.GetTextExtent(menu->GetItemText(i, 0)).GetWidth());
    return widest;
}

namespace {
const wxString kProductName = "Vintrel";
}

WordMark::WordMark(wxWindow* parent) {
    // Must come before Create. With this style the system does not erase the background, so
    // onPaint has to fill the whole window.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, wxPanelNameStr);
    SetName(kProductName);
    wxClientDC dc(this);
    dc.SetFont(markFont());
    const wxSize text = dc.GetTextExtent(kProductName);
    SetMinSize(wxSize(FromDIP(20) + 9 * FromDIP(2) + text.GetWidth(), FromDIP(4) + text.GetHeight()));
    Bind(wxEVT_PAINT, &WordMark::onPaint, this);
}

WordMark::~WordMark() = default;

wxFont WordMark::markFont() const {
    return wxFont(wxFontInfo(wxSize(0, FromDIP(20)))
                      .Family(wxFONTFAMILY_DEFAULT)
                      .FaceName(native::wordMarkFaceName())
                      .Weight(wxFONTWEIGHT_HEAVY));
}

void WordMark::onPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    const theme::Palette& p = theme::palette();
    dc.SetBackground(wxBrush(p.header));
    dc.Clear();
    std::unique_ptr<wxGraphicsContext> gc = createGraphicsContext(dc);
    if (!gc) return;
    const wxFont font = markFont();
    gc->SetFont(font, p.text);
    double w = 0, h = 0;
    gc->GetTextExtent(kProductName, &w, &h);
    double x = FromDIP(2);
    const double y = (GetClientSize().GetHeight() - h) / 2;
    for (std::size_t i = 0; i < kProductName.length(); ++i) {
        const wxString ch(kProductName[i]);
        gc->SetFont(font, i < 7 ? p.text : p.accent);
        gc->DrawText(ch, x, y);
        double cw = 0, chh = 0;
        gc->GetTextExtent(ch, &cw, &chh);
        // x stays fractional so that rounding does not build up; at 100% scale the gap is 1.4
        // pixels.
        x += cw + 0.07 * FromDIP(20);
    }
}

// Needs no paint handler: the system's background erase fills it with the colour.
Divider::Divider(wxWindow* parent, const wxSize& size, const wxColour& colour)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, size, 0, wxPanelNameStr) {
    SetBackgroundColour(colour);
}

Divider::~Divider() = default;

}  // namespace ui
