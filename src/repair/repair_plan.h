#pragma once
// An AI repair plan as the service proposes it, and the saved approval of
// one: the records the plan check reads and the approval binds.
#include <cstdint>
#include <string>
#include <vector>

namespace repair {

enum class ActionKind : std::int32_t {
    PluginDisable = 0,  // "plugin.disable"
    PluginEnable = 1,   // "plugin.enable"
    HotkeySet = 2,      // "hotkey.set"
};

struct Action {
    ActionKind kind = ActionKind::PluginDisable;
    std::string target;   // relative to the game folder, "/" separators
    std::string section;  // "hotkey.set" only
    std::string name;
    std::string value;
};

struct Plan {
    std::string planId;
    std::vector<Action> actions;
};

// The key of a saved approval: which plan, on which installation, in which form.
struct Approval {
    std::string planId;
    std::string installation;
    std::string digest;
};

}  // namespace repair
