#pragma once
// The main window's status bar, whose fields can show their text in a tone's
// colour, and the sizing of its fields.
#include <vector>

#include <wx/statusbr.h>

namespace ui {

class ToneStatusBar : public wxStatusBar {
public:
    explicit ToneStatusBar(wxWindow* parent);
    ~ToneStatusBar() override;

    int tone(int field) const;
    void setTone(int field, int tone);

protected:
#ifdef __WXMSW__
    // The native status bar on Windows paints its fields itself: the tones
    // are painted over them after each of its paints (status_bar_msw.cpp).
    WXLRESULT MSWWindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam) override;
#else
    // wx's status bar on GTK draws its fields itself: the tone is painted
    // over the field's own drawing (status_bar_gtk.cpp).
    void DrawField(wxDC& dc, int i, int textHeight) override;
#endif

private:
    friend void paintStatusTones(ToneStatusBar* bar, wxDC& dc, int field);
    std::vector<int> tones_;
};

// Paints one field's text in its tone (nothing in high contrast or without a tone).
void paintStatusTones(ToneStatusBar* bar, wxDC& dc, int field);

// Field widths in pixels for a bar of `clientWidth` whose fields 1.. hold
// texts `textWidths` wide; field 0 gets -1 (the rest). `dip` converts DIP.
std::vector<int> statusFieldWidths(int clientWidth, const std::vector<int>& textWidths, int dip28, int dip80);

// Sizes the fields of a bar with three or more fields from their texts.
void fitStatusBar(wxStatusBar* bar);

}  // namespace ui
