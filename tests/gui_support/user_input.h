#pragma once
// Input as a user gives it, for GUI tests: a mouse click moved through the X
// server (XTest; on Windows the system's input queue) to where the screen
// shows a control, so that the toolkit sees it as a user's click, focus
// included; and a dialog that is let show, take the focus from the window
// below it, and is then answered.
#include "gui_support/gui_test.h"

#include <wx/gdicmn.h>

class wxWindow;

namespace guitest {

// Moves the pointer to the middle of `control` and clicks the left button.
// False when the control is not shown on the screen.
bool clickWithMouse(wxWindow* control);

// Moves the pointer to `at` in `window`'s client area and double-clicks the
// left button there, as a user does on a list's row: the system's own
// control (a native list on Windows) sees it. False when the window is not
// shown on the screen.
bool doubleClickWithMouse(wxWindow* window, const wxPoint& at);

// A DialogScript answer that lets the dialog show until the window manager
// has made it the active window, then presses its button `id`.
DialogScript::Answer answerOnceActive(int id);

}  // namespace guitest
