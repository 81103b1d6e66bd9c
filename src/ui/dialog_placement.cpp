#include "ui/dialog_placement.h"

#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "ui/native.h"

namespace ui {
namespace {

// Calls `step` every 25 ms until it answers true or `limitMs` have passed (the
// last call is told so), then deletes itself, never inside its own timer
// notification. The window polls below own themselves this way.
class Poll : public wxTimer {
public:
    Poll(int limitMs, std::function<bool(bool last)> step) : step_(std::move(step)), maxTicks_(limitMs / kPeriodMs) {
        Start(kPeriodMs);
    }

    void Notify() override {
        const bool last = ++ticks_ > maxTicks_;
        if (!step_(last) && !last) return;
        Stop();
        wxTheApp->CallAfter([this] { delete this; });
    }

private:
    static constexpr int kPeriodMs = 25;
    std::function<bool(bool)> step_;
    int maxTicks_;
    int ticks_ = 0;
};

void centreOn(wxDialog* dialog, wxWindow* parent) {
    const wxRect outer = native::frameRect(parent);
    const wxSize size = native::frameRect(dialog).GetSize();
    if (size.x <= 1 || size.y <= 1) return;
    native::moveFrame(dialog, wxPoint(outer.x + (outer.width - size.x) / 2, outer.y + (outer.height - size.y) / 2));
}

// Waits until a dialog and its parent are mapped, then centres the dialog on
// its parent and brings it to the front with the focus.
void placeWhenMapped(wxDialog* dialog) {
    wxWindow* parent = dialog->GetParent() ? dialog->GetParent() : wxTheApp->GetTopWindow();
    wxWeakRef<wxWindow> parentRef;
    if (parent && parent != dialog) parentRef = wxGetTopLevelParent(parent);
    wxWeakRef<wxDialog> dialogRef(dialog);
    new Poll(30000, [dialogRef, parentRef](bool last) {
        wxDialog* d = dialogRef.get();
        // A dialog that another hook answered without showing it, or that closed.
        if (!d || last) return true;
        if (!native::isMapped(d)) return false;
        wxWindow* p = parentRef.get();
        if (p && p->IsShown() && !native::isMapped(p)) return false;
        if (p && p->IsShown()) centreOn(d, p);
        native::present(d);
        return true;
    });
}

class OnTopHook : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override {
        // The dialog's own widget may come only with ShowModal (native
        // message boxes): the placer waits for it.
        placeWhenMapped(dialog);
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

}  // namespace

void afterFirstShow(wxWindow* topLevel, std::function<void()> call) {
    if (!topLevel) return;
    wxWeakRef<wxWindow> window(topLevel);
    wxSize lastSize;
    int steadyTicks = 0;
    new Poll(10000, [window, call = std::move(call), lastSize, steadyTicks](bool last) mutable {
        wxWindow* w = window.get();
        if (!w) return true;
        const wxSize size = w->GetClientSize();
        // wx lays a new frame out at its least size before the window
        // manager's answer gives it its own: wait until the size holds.
        if (!w->IsShown() || !native::isMapped(w) || size.x <= 1 || size.y <= 1 || size != lastSize)
            steadyTicks = 0;
        else
            ++steadyTicks;
        lastSize = size;
        // Without a window manager's answer the window still works: ask anyway.
        if (steadyTicks < 4 && !last) return false;
        wxTheApp->CallAfter([window, call] {
            if (window.get()) call();
        });
        return true;
    });
}

void keepDialogsOnTop() {
    static OnTopHook hook;
    static bool registered = false;
    if (registered) return;
    hook.Register();
    registered = true;
}

WorkAreaFit fitToWorkArea(const wxSize& wanted, const wxSize& minimum, const wxSize& area) {
    WorkAreaFit fit;
    if (area.x <= 0 || area.y <= 0) return {wanted, minimum, false};
    // The window manager's frame comes around the size asked, and the toolkit
    // does not know its width before the window is shown: a fiftieth of the
    // area is left for it.
    const wxSize room(area.x - area.x / 50, area.y - area.y / 50);
    fit.size = wxSize(std::min(wanted.x, room.x), std::min(wanted.y, room.y));
    fit.minimum = wxSize(std::min(minimum.x, room.x), std::min(minimum.y, room.y));
    fit.cut = fit.size != wanted;
    return fit;
}

void sizeToWorkArea(wxTopLevelWindow* window, const wxSize& wanted, const wxSize& minimum) {
    // The monitor the window opens on: the one under it, else the primary one.
    const wxRect area = wxDisplay(window).GetClientArea();
    // The sizes are those of the window within the system's frame: where the
    // frame is part of the window's size (Windows), it is added.
    const wxSize frame = native::frameDecoration(window);
    const WorkAreaFit fit = fitToWorkArea(wanted + frame, minimum + frame, area.GetSize());
    window->SetMinSize(fit.minimum);
    window->SetSize(fit.size);
    if (fit.cut)
        window->Move(area.x + (area.width - fit.size.x) / 2, area.y + (area.height - fit.size.y) / 2);
}

}  // namespace ui
