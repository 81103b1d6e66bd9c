// The Windows half of the GUI tests' support: where the desktop shows a
// window, the program's top-level windows in their stacking order, the
// foreground window, the buttons of the native message box (which has no
// window of the toolkit while it is shown) and a click through the system's
// input queue (SendInput).
#include <windows.h>

#include <algorithm>
#include <vector>

#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include "gui_support/gui_test.h"
#include "gui_support/user_input.h"

namespace guitest {

namespace {

HWND handleOf(wxWindow* window) { return window ? static_cast<HWND>(window->GetHandle()) : nullptr; }

// The message box this thread shows now (the system's dialog class), or null.
HWND shownMessageBox() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM out) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(hwnd, name, 16);
            if (IsWindowVisible(hwnd) && std::wstring_view(name) == L"#32770") {
                *reinterpret_cast<HWND*>(out) = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// A top-level window's handle; a native message box's while it is shown.
HWND topLevelHandle(wxWindow* topLevel) {
    HWND hwnd = handleOf(topLevel);
    if (!hwnd && dynamic_cast<wxMessageDialog*>(topLevel)) hwnd = shownMessageBox();
    return hwnd;
}

}  // namespace

bool shownWithItsSize(wxWindow* topLevel) {
    HWND hwnd = handleOf(topLevel);
    RECT r{};
    return hwnd && topLevel->IsShownOnScreen() && IsWindowVisible(hwnd) && GetClientRect(hwnd, &r) &&
           r.right - r.left > 1 && r.bottom - r.top > 1;
}

bool focusInside(wxWindow* topLevel, wxWindow* control) {
    HWND inside = handleOf(control);
    HWND focus = GetFocus();
    return inside && focus && GetAncestor(focus, GA_ROOT) == handleOf(topLevel) &&
           (focus == inside || IsChild(inside, focus));
}

// Windows lays a message box out before it shows it.
void layOutNow(wxDialog*) {}

unsigned long xWindowOf(wxWindow* topLevel) {
    return static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(topLevelHandle(topLevel)));
}

std::vector<unsigned long> clientStacking() {
    // EnumWindows goes from the top of the desktop's order down.
    std::vector<unsigned long> order;
    EnumWindows(
        [](HWND hwnd, LPARAM out) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(hwnd, &process);
            if (process == GetCurrentProcessId() && IsWindowVisible(hwnd))
                reinterpret_cast<std::vector<unsigned long>*>(out)->push_back(
                    static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(hwnd)));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&order));
    std::reverse(order.begin(), order.end());
    return order;
}

unsigned long activeWindow() { return static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(GetForegroundWindow())); }

// The window's own area (as the X server's window of a GTK window): the
// client area, without the frame and title bar the system draws round it.
wxRect screenRectOf(wxWindow* topLevel) {
    HWND hwnd = topLevelHandle(topLevel);
    RECT r{};
    POINT origin{0, 0};
    if (!hwnd || !GetClientRect(hwnd, &r) || !ClientToScreen(hwnd, &origin)) return {};
    return wxRect(origin.x, origin.y, r.right - r.left, r.bottom - r.top);
}

void answerDialog(wxDialog* dialog, int id) {
    if (!dialog) return;
    if (dynamic_cast<wxMessageDialog*>(dialog)) {
        if (HWND box = shownMessageBox()) {
            int button = IDCANCEL;
            if (id == wxID_OK) button = IDOK;
            if (id == wxID_YES) button = IDYES;
            if (id == wxID_NO) button = IDNO;
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
            return;
        }
    }
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(dialog);
    dialog->GetEventHandler()->ProcessEvent(click);
}

bool clickWithMouse(wxWindow* control) {
    HWND hwnd = handleOf(control);
    RECT r{};
    if (!hwnd || !control->IsShownOnScreen() || !IsWindowVisible(hwnd) || !GetWindowRect(hwnd, &r)) return false;
    wxUIActionSimulator mouse;
    mouse.MouseMove((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    pump(50);  // the pointer is over the control before its button goes down
    mouse.MouseClick();
    return true;
}

}  // namespace guitest
