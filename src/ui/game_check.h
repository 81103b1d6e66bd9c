#pragma once
// Looks for a running game, or another program that uses the game folder,
// on a worker before an action, so that a slow process listing or a game
// folder on a sleeping drive does not freeze the window. A view holds one
// GameRunCheck as a member: its answer reaches the GUI thread through the
// owner's event queue and is dropped with it when the owner goes first.
#include <filesystem>
#include <functional>
#include <thread>

#include <wx/event.h>
#include <wx/msgdlg.h>
#include <wx/window.h>

namespace procguard {
class ProcessLister;
}

namespace ui {

class GameRunCheck {
public:
    // `owner` receives the answer; it destroys this check before its own
    // event queue goes (a member of the owner does).
    explicit GameRunCheck(wxWindow* owner) : owner_(owner) {}
    GameRunCheck(const GameRunCheck&) = delete;
    GameRunCheck& operator=(const GameRunCheck&) = delete;
    ~GameRunCheck();

    // Looks on a worker and returns true; then, on the GUI thread, shows the
    // "Close the game first" box over the owner while the game or a related
    // program runs, or else calls `then`. False, nothing started, while an
    // earlier look runs. When no worker can be made it looks at once.
    bool start(const std::filesystem::path& gameFolder, std::function<void()> then,
               procguard::ProcessLister* lister = nullptr);
    bool running() const { return running_; }
    // Called on the GUI thread when a look starts and when its answer came,
    // before the box or `then`: the owner turns its buttons off and on.
    std::function<void()> onRunningChanged;

    // Test seams: called only by tests and src/selftest/.
    // Runs on the worker before each look (the tests hold a look with it).
    static std::function<void()>& probeForTesting();
    // Set by tests that drive a view one step at a time: the look is then
    // made at once, on the GUI thread, before start returns.
    static bool& lookAtOnceForTesting();

private:
    wxWindow* owner_;
    std::thread worker_;
    bool running_ = false;
};

}  // namespace ui
