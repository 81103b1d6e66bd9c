#pragma once
// Every modal dialog comes up above its parent, centred on it, with the focus.
//
// A frame that was just shown may not be mapped yet: wx waits for the window
// manager's frame size first. A dialog that shows in that moment (a question
// at start-up) is mapped before its parent, and the window manager then puts
// the parent above it: the window looks frozen. The hook watches each modal
// dialog until it and its parent are both mapped, then centres it on the
// parent and raises it with the focus.
#include <functional>

class wxWindow;

namespace ui {

// Registers the hook once; later calls do nothing.
void keepDialogsOnTop();

// Calls `call` on the GUI thread once `topLevel` is mapped with its size, so a
// question asked at start-up finds the window it belongs to in its place.
// Nothing is called when the window goes first.
void afterFirstShow(wxWindow* topLevel, std::function<void()> call);

}  // namespace ui
