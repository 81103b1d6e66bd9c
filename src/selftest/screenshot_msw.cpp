// Pictures of windows with wx's Windows port: a top-level window prints its
// client area (ui/native.h); a control is copied from what the screen shows.
#include "selftest/screenshot.h"

#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/window.h>

#include "ui/native.h"

namespace selftest {

Drawn drawWindow(wxWindow* window, wxImage& image) {
    if (!window || !window->GetHWND()) return Drawn::NoSize;
    const wxSize size = window->GetClientSize();
    if (size.x <= 0 || size.y <= 0) return Drawn::NoSize;
    if (window->IsTopLevel()) {
        image = ui::native::windowPicture(window);
    } else {
        wxBitmap bitmap(size.x, size.y, 24);
        wxClientDC screen(window);
        wxMemoryDC memory(bitmap);
        if (!memory.Blit(0, 0, size.x, size.y, &screen, 0, 0)) return Drawn::Failed;
        memory.SelectObject(wxNullBitmap);
        image = bitmap.ConvertToImage();
    }
    return image.IsOk() ? Drawn::Ok : Drawn::Failed;
}

}  // namespace selftest
