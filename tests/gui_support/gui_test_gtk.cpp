// The GTK and X11 half of the GUI tests' support: where the X server shows
// a window, the window manager's stacking and active window, the native
// message dialog's buttons and a click through the X server (XTest).
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <wx/dialog.h>
#include <wx/uiaction.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "gui_support/gui_test.h"
#include "gui_support/user_input.h"

namespace guitest {

// GTK 3 gives a widget a size of 1 by 1 until its first layout, so only a larger one counts as
// given.
bool shownWithItsSize(wxWindow* topLevel) {
    GtkWidget* widget = topLevel ? topLevel->GetHandle() : nullptr;
    return widget && topLevel->IsShownOnScreen() && gtk_widget_get_mapped(widget) &&
           gtk_widget_get_allocated_width(widget) > 1 && gtk_widget_get_allocated_height(widget) > 1;
}

// Asks the window for the focus widget it remembers, which it has even while another window is
// active. The control itself is compared separately, since GTK does not count a widget as its own
// ancestor. A null window or control, or no focus at all, gives false.
bool focusInside(wxWindow* topLevel, wxWindow* control) {
    GtkWidget* inside = control ? control->GetHandle() : nullptr;
    GtkWidget* top = topLevel ? topLevel->GetHandle() : nullptr;
    GtkWidget* focus = top && GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
    return inside && focus && (focus == inside || gtk_widget_is_ancestor(focus, inside));
}

void layOutNow(wxDialog* dialog) {
    // Does the pending layout now instead of leaving it to the loop's next idle time.
    if (GtkWidget* widget = dialog ? dialog->GetHandle() : nullptr; widget && GTK_IS_CONTAINER(widget))
        gtk_container_check_resize(GTK_CONTAINER(widget));
}

unsigned long xWindowOf(wxWindow* topLevel) {
    GtkWidget* widget = topLevel ? topLevel->GetHandle() : nullptr;
    GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
    // A window not realized yet has no GDK window, and one of another GDK backend has no X id;
    // both give 0.
    if (!window || !GDK_IS_X11_WINDOW(window)) return 0;
    return gdk_x11_window_get_xid(window);
}

namespace {

// The window ids that `xprop -root PROPERTY` prints, in its order.
std::vector<unsigned long> rootWindowList(const char* property) {
    std::vector<unsigned long> ids;
    const std::string command = std::string("xprop -root ") + property + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return ids;
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
    // The ids follow the '#': "window id # 0x1400003, 0x1600004" leaves the tokens "0x1400003,"
    // and "0x1600004". The comma is cut off, and base 16 accepts the 0x prefix.
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos) return ids;
    std::istringstream in(text.substr(hash + 1));
    std::string token;
    while (in >> token) {
        if (!token.empty() && token.back() == ',') token.pop_back();
        ids.push_back(std::strtoul(token.c_str(), nullptr, 16));
    }
    return ids;
}

}  // namespace

std::vector<unsigned long> clientStacking() { return rootWindowList("_NET_CLIENT_LIST_STACKING"); }

unsigned long activeWindow() {
    const std::vector<unsigned long> ids = rootWindowList("_NET_ACTIVE_WINDOW");
    // No id in the answer reads as 0, the same value xWindowOf gives for a window without one, so
    // a test should check for 0 before comparing the two.
    return ids.empty() ? 0 : ids.front();
}

wxRect screenRectOf(wxWindow* topLevel) {
    GtkWidget* widget = topLevel ? topLevel->GetHandle() : nullptr;
    GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!window) return {};
    int x = 0, y = 0;
    // The origin is that of the window's own area in screen coordinates, without the title bar and
    // borders a window manager puts round it.
    gdk_window_get_origin(window, &x, &y);
    return wxRect(x, y, gdk_window_get_width(window), gdk_window_get_height(window));
}

void answerDialog(wxDialog* dialog, int id) {
    GtkWidget* widget = dialog ? dialog->GetHandle() : nullptr;
    if (widget && GTK_IS_MESSAGE_DIALOG(widget)) {
        // An id other than the three below is sent as Cancel.
        int response = GTK_RESPONSE_CANCEL;
        if (id == wxID_OK) response = GTK_RESPONSE_OK;
        if (id == wxID_YES) response = GTK_RESPONSE_YES;
        if (id == wxID_NO) response = GTK_RESPONSE_NO;
        gtk_dialog_response(GTK_DIALOG(widget), response);
        return;
    }
    if (!dialog) return;
    // The program's own dialogs get a button event with the id alone, so this works without
    // looking up the button and even when it is disabled.
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(dialog);
    dialog->GetEventHandler()->ProcessEvent(click);
}

// False means that no click was sent, because the control is null, hidden or not mapped. True
// means only that it was sent: the events come back through the X server, so the caller has to run
// the event loop before looking for an effect.
bool clickWithMouse(wxWindow* control) {
    wxWindow* top = control ? wxGetTopLevelParent(control) : nullptr;
    GtkWidget* topWidget = top ? top->GetHandle() : nullptr;
    GtkWidget* widget = control ? control->GetHandle() : nullptr;
    GdkWindow* topWindow = topWidget ? gtk_widget_get_window(topWidget) : nullptr;
    if (!widget || !topWindow || !control->IsShownOnScreen() || !gtk_widget_get_mapped(widget)) return false;
    // The window manager's placement, as the X server has it (the toolkit's
    // own idea of a new window's place can lag behind it).
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(widget, topWidget, 0, 0, &x, &y)) return false;
    int originX = 0, originY = 0;
    gdk_window_get_origin(topWindow, &originX, &originY);
    const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    wxUIActionSimulator mouse;
    // Aims at the control's middle: with the window at 100,50, the control at 20,30 inside it and
    // a size of 80 by 24, the pointer goes to 160,92.
    mouse.MouseMove(originX + x + width / 2, originY + y + height / 2);
    pump(50);  // the pointer is over the control before its button goes down
    mouse.MouseClick();
    return true;
}

}  // namespace guitest
