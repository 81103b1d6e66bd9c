/*
 * Keeps a tone number for each status bar field and paints a toned field's text again in the
 * tone's colour, over what the toolkit drew. setTone() stores the number and asks for a repaint;
 * the platform's paint hook then calls paintStatusTones() for a field. Separately, fitStatusBar()
 * measures the texts and sizes the fields with what statusFieldWidths() makes of them.
 */
#include "ui/status_bar.h"

#include <algorithm>

#include <wx/control.h>
#include <wx/dc.h>
#include <wx/dcclient.h>

#include "ui/theme.h"

namespace ui {

ToneStatusBar::ToneStatusBar(wxWindow* parent)
    : wxStatusBar(parent, wxID_ANY, wxSTB_DEFAULT_STYLE, wxStatusBarNameStr) {}

ToneStatusBar::~ToneStatusBar() = default;

int ToneStatusBar::tone(int field) const {
    if (field < 0 || field >= static_cast<int>(tones_.size())) return -1;
    return tones_[static_cast<std::size_t>(field)];
}

void ToneStatusBar::setTone(int field, int tone) {
    if (field < 0) return;
    // Fields skipped over get -1, no tone: setting field 2 on an empty list leaves -1, -1, tone.
    if (static_cast<int>(tones_.size()) <= field) tones_.resize(static_cast<std::size_t>(field) + 1, -1);
    tones_[static_cast<std::size_t>(field)] = tone;
    Refresh();
}

void paintStatusTones(ToneStatusBar* bar, wxDC& dc, int field) {
    if (!bar || isHighContrast()) return;
    if (field < 0 || field >= bar->GetFieldsCount()) return;
    const int t = bar->tone(field);
    if (t < 0) return;
    const wxColour colour = toneColour(t);
    if (!colour.IsOk()) return;
    wxRect rect;
    if (!bar->GetFieldRect(field, rect)) return;
    const int d2 = bar->FromDIP(2), d4 = bar->FromDIP(4);
    rect.Deflate(d2);
    // The toolkit draws the next fields with the same drawing: it gets its
    // colours back, so that a field without a tone keeps the bar's colour.
    wxDCTextColourChanger keepText(dc);
    wxDCPenChanger keepPen(dc, *wxTRANSPARENT_PEN);
    wxDCBrushChanger keepBrush(dc, wxBrush(bar->GetBackgroundColour()));
    dc.SetFont(bar->GetFont());
    // Covers the toolkit's text with the bar's background, or both texts would show.
    dc.DrawRectangle(rect);
    const wxString text = wxControl::Ellipsize(bar->GetStatusText(field), dc, wxELLIPSIZE_END,
                                               rect.GetWidth() - d4, wxELLIPSIZE_FLAGS_DEFAULT);
    keepText.Set(colour);
    dc.DrawText(text, rect.GetX() + d2, rect.GetY() + (rect.GetHeight() - dc.GetCharHeight()) / 2);
}

std::vector<int> statusFieldWidths(int clientWidth, const std::vector<int>& textWidths, int dip28, int dip80) {
    std::vector<int> widths{-1};
    // The 80 DIP minimum is applied last and wins over the 38% cap: with dip28 28 and dip80 80, a
    // text of 100 gets 128 at width 1000 and a text of 500 gets 380, while at width 200 the cap of
    // 76 still gives 80.
    for (int text : textWidths) widths.push_back(std::max(std::min(clientWidth * 38 / 100, dip28 + text), dip80));
    return widths;
}

void fitStatusBar(wxStatusBar* bar) {
    if (!bar || bar->GetFieldsCount() < 3) return;
    wxClientDC dc(bar);
    dc.SetFont(bar->GetFont());
    std::vector<int> texts;
    for (int i = 1; i < bar->GetFieldsCount(); ++i) texts.push_back(dc.GetTextExtent(bar->GetStatusText(i)).GetWidth());
    const std::vector<int> widths =
        statusFieldWidths(bar->GetClientSize().GetWidth(), texts, bar->FromDIP(28), bar->FromDIP(80));
    bar->SetStatusWidths(static_cast<int>(widths.size()), widths.data());
}

}  // namespace ui
