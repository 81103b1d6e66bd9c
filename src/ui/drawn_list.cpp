/*
 * Replaces a report list's own row painting with drawn cards, while the native list keeps the
 * texts, selection and scrolling. The row window's paint handler goes through the visible rows,
 * and each is drawn by the subclass's drawRow into a bitmap and then copied to the window.
 * CardList takes the texts from the list's columns and the colours from two tone vectors indexed
 * by row, which its insert and delete handlers keep in step with the list. The free functions at
 * the end accept any report list and either store a tone in a CardList or colour a plain list's
 * item.
 */
#include "ui/drawn_list.h"

#include <algorithm>
#include <map>

#include <wx/bmpbndl.h>
#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>

#include "ui/native.h"
#include "ui/theme.h"

namespace ui {

// Of `style` only wxLC_SINGLE_SEL gets through; the report mode, the missing header and the
// missing border are fixed, because the painting relies on them.
DrawnList::DrawnList(wxWindow* parent, int rowHeightDip, long style)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_NO_HEADER | wxBORDER_NONE | (style & wxLC_SINGLE_SEL), wxDefaultValidator,
                 wxListCtrlNameStr),
      rowHeight_(FromDIP(rowHeightDip)) {
    // The list makes every row as high as its small images and its own
    // margin; an image list needs one picture before the list measures it.
    const int imageHeight = std::max(1, rowHeight_ - native::listRowMargin());
    // One fully transparent picture, a pixel wide, is enough to set the row height without
    // showing. AssignImageList hands the image list to the control, which deletes it.
    auto* images = new wxImageList(1, imageHeight, false, 1);
    wxImage blank(1, imageHeight);
    blank.SetAlpha();
    std::fill(blank.GetAlpha(), blank.GetAlpha() + imageHeight, 0);
    images->Add(wxBitmap(blank));
    AssignImageList(images, wxIMAGE_LIST_SMALL);

    rowWindow_ = native::listRowWindow(this);
    // With this style the system does not erase the background before a paint event, which avoids
    // flicker; in return paintRows has to cover the whole window itself.
    rowWindow_->SetBackgroundStyle(wxBG_STYLE_PAINT);
    // The event is not skipped, so the list's own row painting does not run over the cards. The
    // wxPaintDC has to be made even when there are no rows, as a paint handler must create one.
    rowWindow_->Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
        wxPaintDC dc(rowWindow_);
        paintRows(dc);
    });
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        fitColumns();
        // A row is laid out over the whole width (a card's badge at its
        // right end): all of it is painted anew, not only what a wider
        // window uncovers (the system's list repaints no more).
        rowWindow_->Refresh(false);
        e.Skip();
    });
    // The outline of selected rows depends on the focus, so they are repainted when it comes or
    // goes. Skipping the event lets the native control do its own focus handling.
    auto refocus = [this](wxFocusEvent& e) {
        Refresh();
        e.Skip();
    };
    Bind(wxEVT_SET_FOCUS, refocus);
    Bind(wxEVT_KILL_FOCUS, refocus);
    // Where the rows live in a child window, that child can hold the focus itself. Where it is the
    // list, a second binding would only run the handler twice.
    if (rowWindow_ != this) {
        rowWindow_->Bind(wxEVT_SET_FOCUS, refocus);
        rowWindow_->Bind(wxEVT_KILL_FOCUS, refocus);
    }
    // At this point the list has no columns yet, so fitting is put off until the creating code has
    // had the chance to add them.
    CallAfter([this] { fitColumns(); });
}

DrawnList::~DrawnList() = default;

// Column 0 takes the whole client width and the others shrink to 0: they only store texts for the
// drawing to read. A client 600 pixels wide with four columns gives 600, 0, 0, 0. Widths are set
// only where they differ, so a repeated call changes nothing.
void DrawnList::fitColumns() {
    const int count = GetColumnCount();
    const int width = GetClientSize().GetWidth();
    if (count == 0 || width < 1) return;
    for (int c = 1; c < count; ++c)
        if (GetColumnWidth(c) != 0) SetColumnWidth(c, 0);
    if (GetColumnWidth(0) != width) SetColumnWidth(0, width);
}

bool DrawnList::hasListFocus() const {
    const wxWindow* focus = wxWindow::FindFocus();
    return focus && (focus == this || focus == rowWindow_);
}

void DrawnList::paintRows(wxDC& dc) {
    const wxSize client = rowWindow_->GetClientSize();
    dc.SetBackground(wxBrush(backgroundColour()));
    dc.Clear();
    const long count = GetItemCount();
    if (count == 0) return;
    // GetItemRect answers in the list's coordinates, but the drawing happens in the row window's.
    // If that window sits 3 pixels down in the list, a row at y 75 is drawn at y 72.
    const wxPoint offset = rowWindow_ == this ? wxPoint(0, 0) : rowWindow_->GetPosition();
    const long first = std::max(0L, static_cast<long>(GetTopItem()));
    // GetCountPerPage counts whole rows only; the two extra ones cover rows partly visible at the
    // edges. With top row 10 and 6 per page, rows 10 to 17 are drawn, or fewer when the list ends
    // sooner.
    const long last = std::min(count, first + GetCountPerPage() + 2);
    const bool focusHere = hasListFocus();
    for (long row = first; row < last; ++row) {
        wxRect rect;
        if (!GetItemRect(row, rect, wxLIST_RECT_BOUNDS)) continue;
        rect.Offset(-offset.x, -offset.y);
        const int w = std::min(client.GetWidth(), rect.GetWidth());
        const int h = rect.GetHeight();
        if (w <= 0 || h <= 0) continue;
        wxBitmap bitmap(w, h);
        wxMemoryDC mem(bitmap);
        mem.SetBackground(wxBrush(backgroundColour()));
        mem.Clear();
        mem.SetFont(GetFont());
        const bool selected = GetItemState(row, wxLIST_STATE_SELECTED) != 0;
        {
            // The inner block ends the graphics context before the Blit: it may hold back drawing
            // until it is destroyed, and the copy would then miss part of the row.
            std::unique_ptr<wxGraphicsContext> gc = createGraphicsContext(mem);
            if (gc) drawRow(*gc, mem, row, w, h, selected, selected && focusHere);
        }
        dc.Blit(rect.GetX(), rect.GetY(), w, h, &mem, 0, 0);
        mem.SelectObject(wxNullBitmap);
    }
}

namespace {

// The position in this array is the icon number that iconBitmap looks up, so the order must stay,
// and a further picture also needs the range check there widened.
const char* const kIconSvg[5] = {
    // A police car seen from the front.
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<rect x="11" y="3" width="4" height="4" rx="1" fill="#ef4444"/><rect x="17" y="3" width="4" height="4" rx="1" fill="#3b82f6"/>
<path d="M7 14 L10 8 H22 L25 14 Z" fill="#e5edf7"/><path d="M10 13 L12 9.5 H20 L22 13 Z" fill="#7dd3fc"/>
<rect x="4" y="14" width="24" height="10" rx="3" fill="#f1f5f9"/><rect x="4" y="17" width="24" height="3" fill="#1d4ed8"/>
<circle cx="8" cy="16" r="1.6" fill="#fde68a"/><circle cx="24" cy="16" r="1.6" fill="#fde68a"/>
<rect x="5" y="24" width="5" height="4" rx="1" fill="#0f172a"/><rect x="22" y="24" width="5" height="4" rx="1" fill="#0f172a"/></svg>)",
    // A green puzzle piece.
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<path d="M6 9 H12 A4 4 0 1 1 20 9 H26 V15 A4 4 0 1 0 26 23 V27 H6 V21 A4 4 0 1 1 6 15 Z" fill="#84cc16"/></svg>)",
    // A script window with angle brackets.
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<rect x="3" y="5" width="26" height="22" rx="3" fill="#1e3a5f"/><rect x="3" y="5" width="26" height="5" rx="2" fill="#38bdf8"/>
<path d="M11 14 L7 18 L11 22" stroke="#e5edf7" stroke-width="2" fill="none"/><path d="M21 14 L25 18 L21 22" stroke="#e5edf7" stroke-width="2" fill="none"/>
<path d="M18 13 L14 23" stroke="#fcd34d" stroke-width="2"/></svg>)",
    // A painter's palette.
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<path d="M16 4 C8 4 3 10 3 16 C3 23 9 28 15 28 C18 28 18 25 17 23 C16 21 18 19 21 20 C26 21 29 19 29 15 C29 9 23 4 16 4 Z" fill="#e5edf7"/>
<circle cx="10" cy="12" r="2.4" fill="#ef4444"/><circle cx="16" cy="9" r="2.4" fill="#f59e0b"/>
<circle cx="22" cy="12" r="2.4" fill="#38bdf8"/><circle cx="9" cy="19" r="2.4" fill="#84cc16"/></svg>)",
    // A box seen from a corner.
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<path d="M16 3 L28 9 L16 15 L4 9 Z" fill="#7dd3fc"/><path d="M4 9 L16 15 V29 L4 23 Z" fill="#38bdf8"/>
<path d="M28 9 L16 15 V29 L28 23 Z" fill="#0ea5e9"/><path d="M10 6 L22 12 V17" stroke="#e5edf7" stroke-width="1.5" fill="none"/></svg>)",
};

}  // namespace

// Numbers outside 0 to 4, such as -1 or 9, get the picture of Other. The parsed drawing is cached
// once per icon, not per size; the bundle renders it for the `size` asked, in pixels.
wxBitmap iconBitmap(int icon, int size) {
    static std::map<int, wxBitmapBundle> cache;
    const int key = (icon >= 0 && icon <= 4) ? icon : Other;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, wxBitmapBundle::FromSVG(kIconSvg[key], wxSize(32, 32))).first;
    return it->second.GetBitmap(wxSize(size, size));
}

CardList::CardList(wxWindow* parent, long style) : DrawnList(parent, 72, style) {
    SetBackgroundColour(theme::palette().window);
    Bind(wxEVT_LIST_DELETE_ALL_ITEMS, [this](wxListEvent& e) {
        rowTones_.clear();
        textTones_.clear();
        e.Skip();
    });
    // Tones after the deleted row move up with their rows: {0, -1, 2} becomes {-1, 2} when row 0
    // goes. The vectors can be shorter than the list, so a row past their end has nothing to
    // remove.
    Bind(wxEVT_LIST_DELETE_ITEM, [this](wxListEvent& e) {
        const long row = e.GetIndex();
        for (auto* v : {&rowTones_, &textTones_})
            if (row >= 0 && row < static_cast<long>(v->size())) v->erase(v->begin() + row);
        e.Skip();
    });
    // An inserted row starts without a tone and pushes the later ones down: {2, 0} becomes {2, -1,
    // 0} for an insertion at 1. A row added at or past the vector's end needs no entry, since a
    // missing one reads as -1.
    Bind(wxEVT_LIST_INSERT_ITEM, [this](wxListEvent& e) {
        const long row = e.GetIndex();
        for (auto* v : {&rowTones_, &textTones_})
            if (row >= 0 && static_cast<long>(v->size()) > row) v->insert(v->begin() + row, -1);
        e.Skip();
    });
}

CardList::~CardList() = default;

wxColour CardList::backgroundColour() const { return theme::palette().window; }

// Each pair in `layout` is a column and whether its heading goes before its text; their order is
// the order on the detail line. Nothing is repainted here, and column numbers the list lacks are
// passed over when drawing.
void CardList::setLayout(int badgeColumn, std::vector<std::pair<int, bool>> layout) {
    badgeColumn_ = badgeColumn;
    layout_ = std::move(layout);
}

// The vector grows only as far as needed: a first tone for row 3 makes {-1, -1, -1, tone}. Set the
// tone after inserting the row, because the insert handler would move an earlier one down to the
// next row.
void CardList::setRowTone(long row, int tone, bool cardTone) {
    if (row < 0) return;
    std::vector<int>& v = cardTone ? rowTones_ : textTones_;
    if (static_cast<long>(v.size()) <= row) v.resize(static_cast<std::size_t>(row) + 1, -1);
    v[static_cast<std::size_t>(row)] = tone;
    if (row < GetItemCount()) RefreshItem(row);
}

int CardList::rowTone(long row) const {
    return row >= 0 && row < static_cast<long>(rowTones_.size()) ? rowTones_[static_cast<std::size_t>(row)] : -1;
}
int CardList::textTone(long row) const {
    return row >= 0 && row < static_cast<long>(textTones_.size()) ? textTones_[static_cast<std::size_t>(row)] : -1;
}

// Joins the cells named in the layout, leaving out those that are blank or "-", so no separator is
// left dangling. Cells "1.2" without label and "5 MB" under the heading "Size" give "1.2  ·  Size:
// 5 MB".
wxString CardList::detailLine(long row) const {
    wxString line;
    const int columns = GetColumnCount();
    for (const auto& [column, withLabel] : layout_) {
        if (column < 0 || column >= columns) continue;
        wxString cell = GetItemText(row, column);
        cell.Trim(true).Trim(false);
        if (cell.empty() || cell == "-") continue;
        wxString part = cell;
        if (withLabel) {
            wxListItem info;
            info.SetMask(wxLIST_MASK_TEXT);
            if (GetColumn(column, info) && !info.GetText().empty()) part = info.GetText() + ": " + cell;
        }
        if (!line.empty()) line += wxString::FromUTF8("  \xC2\xB7  ");
        line += part;
    }
    return line;
}

// `gc` does the drawing, while `measure` only serves to shorten the texts. Coordinates start at
// the row's own top left corner, and the halves put thin lines on pixel centres so that they stay
// sharp.
void CardList::drawRow(wxGraphicsContext& gc, wxDC& measure, long row, int W, int H, bool selected, bool focused) {
    const theme::Palette& p = theme::palette();
    const bool hc = theme::mode() == theme::kHighContrast;
    auto D = [this](int n) { return FromDIP(n); };
    const int tone = rowTone(row), textT = textTone(row);
    // The card's height leaves a gap of 8 DIP below it, which separates it from the next card: a
    // 72 pixel row at normal scale has a card of 63.
    const double C = H - D(8) - 1;

    gc.SetBrush(wxBrush(selected ? p.cardSelected : p.card));
    gc.SetPen(focused ? wxPen(p.focus, D(2)) : wxPen(p.border, D(1)));
    gc.DrawRoundedRectangle(0.5, 0.5, W - 1, C, D(9));

    // On a selected card in high contrast the selection's text colour wins over every tone, to
    // stay readable on the selected background; the badge follows the same rule.
    const wxColour titleColour = (hc && selected) ? p.selectionText : (textT == Muted ? p.mutedText : p.text);
    const wxColour detailColour = (hc && selected) ? p.selectionText : p.mutedText;

    if (tone >= 0) {
        const wxColour bar = toneColour(tone);
        if (bar.IsOk()) {
            gc.SetPen(*wxTRANSPARENT_PEN);
            gc.SetBrush(wxBrush(bar));
            gc.DrawRoundedRectangle(D(4) + 0.5, D(10) + 0.5, D(4), C - D(20), D(2));
        }
    }

    const double T = D(42), X = D(14), Y = static_cast<int>((C - T) / 2) + 0.5;
    gc.SetPen(hc ? wxPen(p.border, D(1)) : *wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(p.tile));
    gc.DrawRoundedRectangle(X + 0.5, Y, T, T, D(8));
    const int iconSize = D(28);
    const wxBitmap icon = iconBitmap(rowIcon ? rowIcon(row) : Other, iconSize);
    if (icon.IsOk())
        gc.DrawBitmap(icon, X + 0.5 + (T - iconSize) / 2, Y + (T - iconSize) / 2, iconSize, iconSize);

    // R is the right edge of the space still free, and moves left as the badge takes its part. At
    // normal scale with W 600 it starts at 585.5; a badge text 30 wide makes a badge of 50, and R
    // ends at 521.5. The texts start at 70.5, so their room is 451.
    double R = W - 1 + 0.5 - D(14);
    const wxString badge = (badgeColumn_ >= 0 && badgeColumn_ < GetColumnCount()) ? GetItemText(row, badgeColumn_)
                                                                                   : wxString();
    if (!badge.empty()) {
        wxColour colour = p.badgeText;
        if (hc && selected)
            colour = p.selectionText;
        else if (textT >= 0 && textT <= 3 && toneColour(textT).IsOk())
            colour = toneColour(textT);
        else if (textT == Muted)
            colour = p.mutedText;
        const wxFont font = uiFont(this, 12, true);
        gc.SetFont(font, colour);
        double tw = 0, th = 0;
        gc.GetTextExtent(badge, &tw, &th);
        // The text gets 10 DIP on either side, but the badge is never narrower than 44 DIP, so
        // short texts still give badges of equal width.
        const double B = std::max<double>(D(44), D(20) + tw);
        R -= B;
        if (hc)
            gc.SetPen(wxPen(selected ? p.selectionText : p.border, D(1)));
        else
            gc.SetPen(*wxTRANSPARENT_PEN);
        gc.SetBrush(wxBrush(hc && selected ? p.cardSelected : p.badge));
        const double by = static_cast<int>((C - D(26)) / 2) + 0.5;
        gc.DrawRoundedRectangle(R, by, B, D(26), D(6));
        gc.DrawText(badge, R + (B - tw) / 2, by + (D(26) - th) / 2);
        R -= D(14);
    }

    const double tx = X + 0.5 + T + D(14);
    int room = static_cast<int>(R - tx);
    // In a very narrow window the badge can reach past the start of the texts; the room is then 0,
    // not negative.
    if (room < 1) room = 0;
    const wxFont titleFont = uiFont(this, 15.5, true), detailFont = uiFont(this, 12.5, false);
    // Ellipsize measures with the font set in the DC, so each font has to be set before its text
    // is shortened. The title loses its end, the detail line its middle, which keeps both its
    // first and last parts.
    measure.SetFont(titleFont);
    const wxString title =
        wxControl::Ellipsize(GetItemText(row, 0), measure, wxELLIPSIZE_END, room, wxELLIPSIZE_FLAGS_DEFAULT);
    measure.SetFont(detailFont);
    const wxString detail =
        wxControl::Ellipsize(detailLine(row), measure, wxELLIPSIZE_MIDDLE, room, wxELLIPSIZE_FLAGS_DEFAULT);
    double w = 0, titleH = 0, detailH = 0;
    gc.SetFont(titleFont, titleColour);
    // An empty title is measured as "X" so that it still takes up a line's height and the detail
    // line keeps its usual place.
    gc.GetTextExtent(title.empty() ? wxString("X") : title, &w, &titleH);
    if (!detail.empty()) {
        gc.SetFont(detailFont, detailColour);
        gc.GetTextExtent(detail, &w, &detailH);
    }
    const double gap = detail.empty() ? 0 : D(3);
    // Title, gap and detail are centred on the card as one block: heights of 20, 3 and 16 in a
    // card of 63 start at 12.5. Without a detail line the title alone is centred.
    const double top = static_cast<int>((C - (gap + titleH + detailH)) / 2) + 0.5;
    // Measuring the detail line left its font in the context, so the title's has to be set again.
    gc.SetFont(titleFont, titleColour);
    gc.DrawText(title, tx, top);
    if (!detail.empty()) {
        gc.SetFont(detailFont, detailColour);
        gc.DrawText(detail, tx, top + titleH + gap);
    }
}

// A CardList stores the tone and draws it as a bar at the card's left edge; another list gets
// coloured item backgrounds. A tone without a valid background leaves such a row as it was. The
// light theme uses black text on the tint, the other themes the tone's own colour.
void setRowTone(wxListCtrl* list, long row, int tone) {
    if (!list) return;
    if (auto* cards = dynamic_cast<CardList*>(list)) {
        cards->setRowTone(row, tone, true);
        return;
    }
    const wxColour back = toneBackground(tone);
    if (!back.IsOk()) return;
    list->SetItemBackgroundColour(row, back);
    list->SetItemTextColour(row, theme::mode() == theme::kLight ? *wxBLACK : toneColour(tone));
}

// In a CardList this tone colours the badge, and Muted also dims the title. In another list it
// colours the row's text, and a tone without a valid colour leaves the present one.
void setRowTextTone(wxListCtrl* list, long row, int tone) {
    if (!list) return;
    if (auto* cards = dynamic_cast<CardList*>(list)) {
        cards->setRowTone(row, tone, false);
        return;
    }
    const wxColour c = toneColour(tone);
    if (c.IsOk()) list->SetItemTextColour(row, c);
}

}  // namespace ui
