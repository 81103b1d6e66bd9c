// The test steps' focus and foreground calls with wx's Windows port, where
// every control is a window of its own that wx knows.
#include "selftest/test_ops.h"

#include <wx/toplevel.h>

#include "ui/native.h"

namespace selftest {

bool isForeground(wxWindow* window) {
    auto* top = dynamic_cast<wxTopLevelWindow*>(window ? wxGetTopLevelParent(window) : nullptr);
    return top && top->IsActive();
}

bool bringToFront(wxWindow* window) {
    wxWindow* top = window ? wxGetTopLevelParent(window) : nullptr;
    if (!top) return false;
    for (int attempt = 0; attempt < 3 && !isForeground(top); ++attempt) {
        top->Raise();
        ui::native::present(top);
        ticks(10);
    }
    return isForeground(top);
}

wxWindow* focusedWindow() { return wxWindow::FindFocus(); }

}  // namespace selftest
