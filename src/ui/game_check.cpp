/*
 * Lets an action go on only when no blocking program is found. The look runs through look_, and
 * one handler, answered, takes both its result and its failure text: an empty string means nothing
 * blocks and runs then, any other string goes into a warning box and then is dropped.
 */
#include "ui/game_check.h"

#include <string>

#include "foundation/procguard.h"
#include "foundation/message.h"
#include "ui/control_helpers.h"

namespace ui {

namespace {

// Set by the tests through GameRunCheck::lookAtOnceForTesting.
bool& lookAtOnceFlag() {
    static bool atOnce = false;
    return atOnce;
}

}  // namespace

bool& GameRunCheck::lookAtOnceForTesting() { return lookAtOnceFlag(); }

bool GameRunCheck::start(const std::filesystem::path& gameFolder, std::function<void()> then,
                         procguard::ProcessLister* lister) {
    if (running_) return false;
    auto answered = [this, then](const std::string& blocking) {
        // Cleared before the callbacks run, because then may itself call start, which refuses
        // while running_ is set.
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
    look_.request(
        [gameFolder, lister] { return blockingProcessesMessage(gameFolder, lister); },
        answered,
        // Not knowing whether the game runs refuses like a running game.
        answered);
    return true;
}

}  // namespace ui
