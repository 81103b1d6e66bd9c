#include "gui_support/user_input.h"

#include <gtk/gtk.h>

#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include "gui_support/gui_test.h"

namespace guitest {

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
    mouse.MouseMove(originX + x + width / 2, originY + y + height / 2);
    pump(50);  // the pointer is over the control before its button goes down
    mouse.MouseClick();
    return true;
}

DialogScript::Answer answerOnceActive(int id) {
    return [id](wxDialog* dialog) {
        struct Press : wxTimer {
            wxDialog* dialog = nullptr;
            int id = wxID_OK;
            int looks = 0;
            void Notify() override {
                if (activeWindow() != xWindowOf(dialog) && ++looks < 200) {  // ten seconds
                    StartOnce(50);
                    return;
                }
                answerDialog(dialog, id);
                delete this;
            }
        };
        auto* press = new Press;
        press->dialog = dialog;
        press->id = id;
        press->StartOnce(50);
        return static_cast<int>(wxID_NONE);
    };
}

}  // namespace guitest
