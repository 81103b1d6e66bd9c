/*
 * Lets the native bar handle each message first, then, after a paint message, paints the toned
 * fields over what it drew.
 */
#include "ui/status_bar.h"

#include <wx/dcclient.h>

namespace ui {

WXLRESULT ToneStatusBar::MSWWindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam) {
    const WXLRESULT result = wxStatusBar::MSWWindowProc(message, wParam, lParam);
    constexpr WXUINT kPaint = 0x000F;  // WM_PAINT
    if (message == kPaint && !tones_.empty()) {
        wxClientDC dc(this);
        for (int field = 0; field < GetFieldsCount(); ++field) paintStatusTones(this, dc, field);
    }
    return result;
}

}  // namespace ui
