#pragma once
// Looks for a running game, or another program that uses the game folder,
// on a worker before an action, so that a slow process listing or a game
// folder on a sleeping drive does not freeze the window. A view holds one
// GameRunCheck as a member: the look runs through a ui::Reader, so its answer
// is dropped when the owner goes first and closing never waits for it.
#include <filesystem>
#include <functional>
#include <string>

#include <wx/event.h>
#include <wx/msgdlg.h>
#include <wx/window.h>

#include "ui/reader.h"

namespace procguard {
class ProcessLister;
}

namespace ui {

class GameRunCheck {
public:
    // `owner` receives the answer and shows the box.
    explicit GameRunCheck(wxWindow* owner) : owner_(owner), look_(owner) {}
    GameRunCheck(const GameRunCheck&) = delete;
    GameRunCheck& operator=(const GameRunCheck&) = delete;

    // Looks on a worker and returns true; then, on the GUI thread, shows the
    // "Close the game first" box over the owner while the game or a related
    // program runs, or else calls `then`. False, nothing started, while an
    // earlier look runs. `lister` (the tests') outlives the look.
    bool start(const std::filesystem::path& gameFolder, std::function<void()> then,
               procguard::ProcessLister* lister = nullptr);
    bool running() const { return running_; }
    // Called on the GUI thread when a look starts and when its answer came,
    // before the box or `then`: the owner turns its buttons off and on.
    std::function<void()> onRunningChanged;

    // Test seam: called only by tests and src/selftest/. (The look is a read
    // of a ui::Reader: the tests hold it with ui::readProbeForTesting.)
    // Set by tests that drive a view one step at a time: the look is then
    // made at once, on the GUI thread, before start returns.
    static bool& lookAtOnceForTesting();

private:
    wxWindow* owner_;
    Reader<std::string> look_;
    bool running_ = false;
};

}  // namespace ui
