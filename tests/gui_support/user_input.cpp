/*
 * Sends real pointer input to a shown window, and answers a dialog from a self-deleting timer once
 * that dialog is the active window or the wait has run out.
 */
#include "gui_support/user_input.h"

#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/window.h>

#include "gui_support/gui_test.h"

namespace guitest {

bool doubleClickWithMouse(wxWindow* window, const wxPoint& at) {
    if (!window || !window->IsShownOnScreen()) return false;
    const wxPoint screen = window->ClientToScreen(at);
    wxUIActionSimulator mouse;
    mouse.MouseMove(screen);
    pump(50);  // the pointer is over the row before its button goes down
    mouse.MouseDblClick();
    return true;
}

DialogScript::Answer answerOnceActive(int id) {
    return [id](wxDialog* dialog) {
        struct Press : wxTimer {
            wxDialog* dialog = nullptr;
            int id = wxID_OK;
            int looks = 0;
            void Notify() override {
                // Looks come 50 ms apart. The first 199 may restart the timer, the 200th goes on
                // regardless, so a dialog that never becomes active is still answered.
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
