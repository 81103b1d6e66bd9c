/*
 * Draws the toolkit's field first, then the tone over it.
 */
#include "ui/status_bar.h"

namespace ui {

void ToneStatusBar::DrawField(wxDC& dc, int i, int textHeight) {
    wxStatusBar::DrawField(dc, i, textHeight);
    paintStatusTones(this, dc, i);
}

}  // namespace ui
