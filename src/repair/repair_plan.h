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

// The user's approval of one plan for one installation: which plan, on which
// installation, in which form (the approval digest), when it was approved and
// the plan's own creation and expiry times (seconds since 1970 UTC).
struct Approval {
    std::string planId;
    std::string installation;
    std::string digest;
    std::int64_t approvedAt = 0;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
};

// A plan followed by the user's approval of it, as the approval store keeps it.
struct ApprovedPlan {
    Plan plan;
    Approval approval;
};

}  // namespace repair
