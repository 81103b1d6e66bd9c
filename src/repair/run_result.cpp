#include "repair/run_result.h"

#include "foundation/message.h"

namespace repair {
namespace {

struct IssueCode {
    const char* name;
    const char* text;
};

constexpr IssueCode kIssues[] = {
    {"none", ""},
    {"bad_plan_id", "The repair plan has no valid identity."},
    {"empty_plan", "The repair plan contains no actions."},
    {"too_many_actions", "The repair plan contains more actions than one plan may have."},
    {"bad_text", "The repair plan contains text that is not allowed."},
    {"unsafe_path", "The path is not one this program writes to: "},
    {"protected_path", "This is one of the game's own files, which a repair never touches: "},
    {"not_allowed_path", "A repair may not change this file: "},
    {"duplicate_target", "The same file is named more than once in the repair plan: "},
    {"not_a_game", "The folder is not a GTA V Legacy installation."},
    {"game_through_link", "The game folder is reached through a link to another place."},
    {"path_through_link", "A folder on the way to the file is a link to another place: "},
    {"not_a_file", "A folder is in the place of a file: "},
    {"missing", "The file is missing: "},
    {"already_exists", "The file already exists: "},
    {"unreadable", "The file could not be read, or another program is writing to it: "},
    {"hotkey_not_found", "The key binding was not found in the file: "},
    {"hotkey_not_editable", "This key binding cannot be changed by the program: "},
    {"bad_key_value", "The new value is not a key name: "},
    {"no_change", "The key binding already has this value: "},
    {"installation_changed", "The repair was approved for another game installation. Approve it again."},
    {"approval_stale",
     "The files or the repair plan have changed since the repair was approved. Approve it again."},
    {"engine_differs", "The prepared change is not the approved repair. Nothing was changed."},
};

constexpr std::int32_t kIssueCount = static_cast<std::int32_t>(sizeof kIssues / sizeof kIssues[0]);
static_assert(kIssueCount == 23);

}  // namespace

const char* issueCodeName(std::int32_t code) {
    if (code < 0 || code >= kIssueCount) return "?";
    return kIssues[code].name;
}

std::string describeIssue(const Issue& issue) {
    if (issue.code <= 0 || issue.code >= kIssueCount) return {};
    std::string text = trUtf8(kIssues[issue.code].text);
    if (!text.empty() && text.back() == ' ') {
        if (!issue.detail.empty()) {
            text += issue.detail;
        } else if (text.size() >= 2) {
            text.resize(text.size() - 2);
        }
    }
    return text;
}

}  // namespace repair
