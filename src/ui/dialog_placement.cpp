#include "ui/dialog_placement.h"

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <utility>

#include "ui/native.h"

namespace ui {
namespace {

// Polls one dialog until it and its parent are mapped; owns itself.
class Placer : public wxTimer {
public:
    explicit Placer(wxDialog* dialog) : dialog_(dialog) {
        wxWindow* parent = dialog->GetParent() ? dialog->GetParent() : wxTheApp->GetTopWindow();
        if (parent && parent != dialog) parent_ = wxGetTopLevelParent(parent);
        Start(kPeriodMs);
    }

    void Notify() override {
        wxDialog* dialog = dialog_.get();
        // A dialog that another hook answered without showing it, or that closed.
        if (!dialog || ++ticks_ > kMaxTicks) return finish();
        if (!native::isMapped(dialog)) return;
        wxWindow* parent = parent_.get();
        if (parent && parent->IsShown() && !native::isMapped(parent)) return;
        if (parent && parent->IsShown()) centreOn(dialog, parent);
        native::present(dialog);
        finish();
    }

private:
    static constexpr int kPeriodMs = 25;
    static constexpr int kMaxTicks = 30000 / kPeriodMs;

    static void centreOn(wxDialog* dialog, wxWindow* parent) {
        const wxRect outer = native::frameRect(parent);
        const wxSize size = native::frameRect(dialog).GetSize();
        if (size.x <= 1 || size.y <= 1) return;
        dialog->Move(outer.x + (outer.width - size.x) / 2, outer.y + (outer.height - size.y) / 2);
    }

    void finish() {
        Stop();
        // Not inside this timer's own notification.
        wxTheApp->CallAfter([this] { delete this; });
    }

    wxWeakRef<wxDialog> dialog_;
    wxWeakRef<wxWindow> parent_;
    int ticks_ = 0;
};

// Polls a shown top-level window until it is mapped with its size; owns itself.
class FirstShowWaiter : public wxTimer {
public:
    FirstShowWaiter(wxWindow* topLevel, std::function<void()> call) : window_(topLevel), call_(std::move(call)) {
        Start(kPeriodMs);
    }

    void Notify() override {
        wxWindow* window = window_.get();
        if (!window) return finish(false);
        const wxSize size = window->GetClientSize();
        // wx lays a new frame out at its least size before the window
        // manager's answer gives it its own: wait until the size holds.
        if (!window->IsShown() || !native::isMapped(window) || size.x <= 1 || size.y <= 1 || size != lastSize_)
            steadyTicks_ = 0;
        else
            ++steadyTicks_;
        lastSize_ = size;
        const bool placed = steadyTicks_ >= kSteadyTicks;
        // Without a window manager's answer the window still works: ask anyway.
        if (placed || ++ticks_ > kMaxTicks) finish(true);
    }

private:
    static constexpr int kPeriodMs = 25;
    static constexpr int kMaxTicks = 10000 / kPeriodMs;

    void finish(bool run) {
        Stop();
        wxTheApp->CallAfter([this, run] {
            if (run && window_.get()) call_();
            delete this;
        });
    }

    wxWeakRef<wxWindow> window_;
    std::function<void()> call_;
    static constexpr int kSteadyTicks = 4;
    int ticks_ = 0;
    int steadyTicks_ = 0;
    wxSize lastSize_;
};

class OnTopHook : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override {
        // The dialog's own widget may come only with ShowModal (native
        // message boxes): the placer waits for it.
        new Placer(dialog);
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

}  // namespace

void afterFirstShow(wxWindow* topLevel, std::function<void()> call) {
    if (topLevel) new FirstShowWaiter(topLevel, std::move(call));
}

void keepDialogsOnTop() {
    static OnTopHook hook;
    static bool registered = false;
    if (registered) return;
    hook.Register();
    registered = true;
}

}  // namespace ui
