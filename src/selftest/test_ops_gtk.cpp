// The test steps' focus and foreground calls with wx's GTK port.
#include "selftest/test_ops.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <wx/toplevel.h>

namespace selftest {

bool isForeground(wxWindow* window) {
    wxWindow* top = window ? wxGetTopLevelParent(window) : nullptr;
    if (!top || !top->GetHandle()) return false;
    return gtk_window_is_active(GTK_WINDOW(top->GetHandle())) != FALSE;
}

bool bringToFront(wxWindow* window) {
    wxWindow* top = window ? wxGetTopLevelParent(window) : nullptr;
    if (!top || !top->GetHandle()) return false;
    for (int attempt = 0; attempt < 3 && !isForeground(top); ++attempt) {
        top->Raise();
        GtkWidget* widget = top->GetHandle();
        GdkWindow* gdkWindow = gtk_widget_get_window(widget);
        // A window manager refuses to hand the focus to a request without a
        // current time stamp; the X server's own time is the freshest there is.
        guint32 when = GDK_CURRENT_TIME;
        if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) when = gdk_x11_get_server_time(gdkWindow);
        gtk_window_present_with_time(GTK_WINDOW(widget), when);
        ticks(10);
    }
    return isForeground(top);
}

namespace {

// The deepest window below `window` whose native widget is `widget` or holds it.
wxWindow* windowHolding(wxWindow* window, GtkWidget* widget) {
    for (wxWindow* child : window->GetChildren()) {
        GtkWidget* own = child->GetHandle();
        if (own && (own == widget || gtk_widget_is_ancestor(widget, own))) {
            wxWindow* deeper = windowHolding(child, widget);
            return deeper ? deeper : child;
        }
    }
    return nullptr;
}

}  // namespace

wxWindow* focusedWindow() {
    if (wxWindow* focus = wxWindow::FindFocus()) return focus;
    // A choice reached by the keyboard gives the focus to the button inside
    // its GTK widget, which the toolkit does not know as one of its windows.
    for (wxWindow* top : wxTopLevelWindows) {
        GtkWidget* handle = top->GetHandle();
        if (!handle || !GTK_IS_WINDOW(handle) || !gtk_window_is_active(GTK_WINDOW(handle))) continue;
        GtkWidget* widget = gtk_window_get_focus(GTK_WINDOW(handle));
        if (widget) return windowHolding(top, widget);
    }
    return nullptr;
}

}  // namespace selftest
