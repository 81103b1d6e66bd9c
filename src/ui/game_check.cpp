#include "ui/game_check.h"

#include <exception>
#include <string>
#include <system_error>

#include "foundation/procguard.h"
#include "foundation/message.h"
#include "ui/control_helpers.h"

namespace ui {

GameRunCheck::~GameRunCheck() {
    if (worker_.joinable()) worker_.join();
}

namespace {

// The tests' hook (GameRunCheck::probeForTesting): it runs on the worker first.
std::function<void()>& lookHook() {
    static std::function<void()> hook;
    return hook;
}

// Set by the tests through GameRunCheck::lookAtOnceForTesting.
bool& lookAtOnceFlag() {
    static bool atOnce = false;
    return atOnce;
}

}  // namespace

std::function<void()>& GameRunCheck::probeForTesting() { return lookHook(); }

bool& GameRunCheck::lookAtOnceForTesting() { return lookAtOnceFlag(); }

bool GameRunCheck::start(const std::filesystem::path& gameFolder, std::function<void()> then,
                         procguard::ProcessLister* lister) {
    if (running_) return false;
    if (worker_.joinable()) worker_.join();  // its answer came: this does not wait
    auto answered = [this, then](const std::string& blocking) {
        running_ = false;
        if (onRunningChanged) onRunningChanged();
        if (!blocking.empty()) {
            messageBox(owner_, wxString::FromUTF8(blocking), wxString::FromUTF8(trUtf8("Close the game first")),
                       wxOK | wxICON_WARNING);
            return;
        }
        if (then) then();
    };
    if (lookAtOnceFlag()) {
        answered(blockingProcessesMessage(gameFolder, lister));
        return true;
    }
    running_ = true;
    if (onRunningChanged) onRunningChanged();
    try {
        worker_ = std::thread([this, gameFolder, lister, answered] {
            std::string blocking;
            try {
                if (lookHook()) lookHook()();
                blocking = blockingProcessesMessage(gameFolder, lister);
            } catch (const std::exception& e) {
                // Not knowing whether the game runs refuses like a running game.
                blocking = e.what();
            }
            owner_->CallAfter([answered, blocking] { answered(blocking); });
        });
    } catch (const std::system_error&) {
        answered(blockingProcessesMessage(gameFolder, lister));  // no worker: look at once
    }
    return true;
}

}  // namespace ui
