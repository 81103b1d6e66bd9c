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

#include <wx/gdicmn.h>

class wxWindow;
class wxTopLevelWindow;

namespace ui {

// Registers the hook once; later calls do nothing.
void keepDialogsOnTop();

// Calls `call` on the GUI thread once `topLevel` is mapped with its size, so a
// question asked at start-up finds the window it belongs to in its place.
// Nothing is called when the window goes first.
void afterFirstShow(wxWindow* topLevel, std::function<void()> call);

// A top-level window's first size and minimum size fitted to the work area
// of its monitor (the screen less panels and docks), less a fiftieth of it
// for the window manager's frame: neither is larger, and each stays as asked
// where the area allows it. `cut`: the wanted size did not fit.
struct WorkAreaFit {
    wxSize size;
    wxSize minimum;
    bool cut = false;
};
WorkAreaFit fitToWorkArea(const wxSize& wanted, const wxSize& minimum, const wxSize& area);

// Gives `window` its first size `wanted` and its minimum `minimum`, fitted to
// the work area of the monitor it opens on; a window cut to the area opens
// centred on it, so that none of it lies off the screen.
void sizeToWorkArea(wxTopLevelWindow* window, const wxSize& wanted, const wxSize& minimum);

}  // namespace ui
