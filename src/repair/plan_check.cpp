/*
 * Checks a plan of plugin and hotkey actions against a game folder and turns it into file steps
 * with hashes, without changing a file. `check` judges the plan and the folder first, then gives
 * each action to one PlanChecker, which collects issues, files and steps in the shared result. An
 * action that fails adds no steps, yet later actions are still examined, so one run can report
 * several problems. Claimed targets and the hotkey scan are carried from action to action.
 */
#include "repair/plan_check.h"

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "repair/approval.h"
#include "repair/case_twins.h"
#include "repair/hotkey_change.h"
#include "repair/hotkey_names.h"
#include "txn/path_policy.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

// Values for the code of an Issue. The index beside it is the position of the action in the plan,
// or -1 when the plan or the game folder as a whole is meant.
constexpr std::int32_t kBadPlanId = 1, kEmptyPlan = 2, kTooManyActions = 3, kBadText = 4, kUnsafePath = 5,
                       kProtectedPath = 6, kNotAllowedPath = 7, kDuplicateTarget = 8, kNotAGame = 9,
                       kGameThroughLink = 10, kPathThroughLink = 11, kNotAFile = 12, kMissing = 13,
                       kAlreadyExists = 14, kUnreadable = 15, kHotkeyNotFound = 16, kHotkeyNotEditable = 17,
                       kBadKeyValue = 18, kNoChange = 19;
constexpr std::size_t kMaxActions = 10;

// The text must be longer than the suffix, so a bare ".asi" with no name before it does not match.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string upperWide(const std::string& path) { return platform::asciiUpper(path); }

bool isValidPlanId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Matching is exact, including letter case. `kind` keeps its old value for an unknown text, so the
// return value has to be checked first.
bool parseActionKind(const std::string& text, ActionKind& kind) {
    if (text == "plugin.disable") {
        kind = ActionKind::PluginDisable;
    } else if (text == "plugin.enable") {
        kind = ActionKind::PluginEnable;
    } else if (text == "hotkey.set") {
        kind = ActionKind::HotkeySet;
    } else {
        return false;
    }
    return true;
}

const char* actionKindName(ActionKind kind) {
    switch (kind) {
        case ActionKind::PluginDisable: return "plugin.disable";
        case ActionKind::PluginEnable: return "plugin.enable";
        case ActionKind::HotkeySet: return "hotkey.set";
    }
    return "?";
}

// The limit counts bytes, not characters: 120 letters of two bytes each fill a limit of 240. Empty
// text is decided by `allowEmpty` alone.
bool isValidText(const std::string& text, std::size_t maxBytes, bool allowEmpty) {
    if (text.size() > maxBytes) return false;
    if (text.empty()) return allowEmpty;
    std::size_t i = 0;
    // The loop has no step of its own and relies on decodeUtf8At to move `i` past each character.
    // Tabs and line breaks fail with the other control characters.
    while (i < text.size()) {
        char32_t cp = 0;
        if (!platform::decodeUtf8At(text, i, cp)) return false;
        if (cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    }
    return true;
}

// The depth of the path decides: an .asi directly in the game folder, a .dll directly in "plugins"
// or "scripts", or a .dll directly in "plugins/corvane". So "scripts/sub/x.dll" is refused, since
// with three parts only the last form counts.
bool isPluginFile(const std::string& path) {
    const auto parts = splitPathComponents(toLower(path));
    if (parts.size() == 1) return endsWith(parts[0], ".asi");
    if (parts.size() == 2) return (parts[0] == "plugins" || parts[0] == "scripts") && endsWith(parts[1], ".dll");
    if (parts.size() == 3) return parts[0] == "plugins" && parts[1] == "corvane" && endsWith(parts[2], ".dll");
    return false;
}

bool isTogglablePlugin(const std::string& path) {
    const std::string lower = toLower(path);
    // These three would pass isPluginFile, so they have to be excluded before it is asked.
    if (lower == "plugins/corvane.dll" || lower == "scripthookvdotnet.asi" || lower == "openiv.asi") return false;
    return isPluginFile(path);
}

void PlanChecker::add(std::int32_t code, std::int32_t index, const std::string& detail) {
    check_.issues.push_back(Issue{code, index, detail});
}

// A claim is not given back when the action fails later on, so a second action on the same path is
// reported as a duplicate either way.
bool PlanChecker::claim(std::int32_t index, const std::string& path) {
    if (!targets_.insert(upperWide(path)).second) {
        add(kDuplicateTarget, index, path);
        return false;
    }
    return true;
}

// The path is claimed last, so one that is refused for its form or as the game's own file does not
// take up a place in the set.
bool PlanChecker::checkTarget(std::int32_t index, const std::string& path) {
    if (!isValidText(path, 240, false) || !isSafeRelativePath(path)) {
        add(kUnsafePath, index, path);
        return false;
    }
    if (isGameOwnFile(path)) {
        add(kProtectedPath, index, path);
        return false;
    }
    return claim(index, path);
}

// Looks up one path on disk, and on failure adds an issue and returns false. With `mustExist` the
// file has to be there and is hashed. Without it the name has to be free, and success leaves only
// the path filled in.
bool PlanChecker::examineFile(std::int32_t index, const std::string& path, bool mustExist, CheckedFile& file) {
    file = CheckedFile{};
    file.path = path;
    fs::path where;
    if (fix::checkPathTypes(gameFolder_, path, where)) {
        add(kPathThroughLink, index, path);
        return false;
    }
    // Names are matched without regard to case; a link met on the way in
    // another letter case is still a link, and two names that differ only
    // in case leave it open which file is meant.
    // Beside a twin that differs only in case it cannot be told which file a
    // change would reach, nor which one the game loads: both are named.
    if (const std::vector<std::string> twins = caseTwins(gameFolder_, path); !twins.empty()) {
        add(kNotAllowedPath, index,
            path + " (" + trUtf8("these files differ only in upper and lower case: ") + joinTwins(twins) + ")");
        return false;
    }
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    const platform::Resolution res = platform::resolvePath(gameFolder_, path, options);
    if (res.link) {
        add(kPathThroughLink, index, path);
        return false;
    }
    if (res.ambiguous) {
        add(kUnreadable, index, path);
        return false;
    }
    // Names are spelled as they are on disk from here on: a name that differs
    // only in case would reach no file, or another one, when the change runs.
    if (res.ok()) file.path = res.relative();
    bool notFound = false;
    if (!res.ok()) {
        const int code = res.error.value();
        // Only the listed codes count as "not there". Other errors are reported as unreadable, so
        // that a failed access is not mistaken for a free name.
        notFound = code == 2 || code == 3 || code == 53 || code == 64 || code == 123 || code == 267;
        if (!notFound) {
            add(kUnreadable, index, path);
            return false;
        }
    } else if (!res.exists()) {
        notFound = true;
    }
    if (notFound) {
        if (mustExist) {
            add(kMissing, index, path);
            return false;
        }
        return true;
    }
    if (!mustExist) {
        add(kAlreadyExists, index, path);
        return false;
    }
    platform::FileStatus st;
    if (res.isFolder || platform::statPath(res.path, st, platform::Follow::no) != 0 || !st.isFile()) {
        add(kNotAFile, index, path);
        return false;
    }
    Sha256Digest digest{};
    std::error_code ec;
    std::uint64_t size = 0;
    // The size comes from the hashing call and not from `st`, so size and hash describe the same
    // read of the file.
    if (!sha256File(res.path, digest, ec, &size)) {
        add(kUnreadable, index, path);
        return false;
    }
    file.exists = true;
    file.size = size;
    file.sha256 = sha256ToHex(digest);
    return true;
}

// Switching a plugin is a rename expressed as two steps: disabling "Foo.asi" removes "Foo.asi" and
// creates "Foo.asi.disabled" with the same hash and size. Both names are claimed, so disabling and
// enabling the same plugin in one plan ends as a duplicate target.
void PlanChecker::checkPluginAction(std::int32_t index, const Action& action) {
    const std::string& target = action.target;
    // These fields have no meaning for a plugin action, and one that carries them is refused
    // rather than having them ignored.
    if (!action.section.empty() || !action.name.empty() || !action.value.empty()) {
        add(kBadText, index, target);
        return;
    }
    const bool enable = action.kind == ActionKind::PluginEnable;
    std::string other;
    if (enable) {
        const std::string suffix = ".disabled";
        // The length is tested first because the subtraction is unsigned: for a shorter target it
        // would wrap round and substr would throw.
        if (target.size() < suffix.size() || toLower(target.substr(target.size() - suffix.size())) != suffix) {
            add(kNotAllowedPath, index, target);
            return;
        }
        other = target.substr(0, target.size() - suffix.size());
    } else {
        other = target + ".disabled";
    }
    // The name without the suffix in both directions. The plugin rules are applied to it because
    // "Foo.asi.disabled" does not end in ".asi" and would fail them.
    const std::string& live = enable ? other : target;
    if (!isValidText(target, 240, false) || !isSafeRelativePath(target) || !isSafeRelativePath(other)) {
        add(kUnsafePath, index, target);
        return;
    }
    if (isGameOwnFile(live)) {
        add(kProtectedPath, index, live);
        return;
    }
    if (!isTogglablePlugin(live)) {
        add(kNotAllowedPath, index, live);
        return;
    }
    // Matters when enabling, where the target is the suffixed name and has not been judged yet.
    // When disabling, it is the same path as `live`.
    if (isGameOwnFile(target)) {
        add(kProtectedPath, index, target);
        return;
    }
    if (!claim(index, target)) return;
    if (!checkTarget(index, other)) return;
    CheckedFile present, twin;
    const bool presentOk = examineFile(index, target, true, present);
    // The other name beside the plugin as the plugin is spelled on disk.
    const std::string suffix = ".disabled";
    // If the plan says "foo.asi" and the disk has "Foo.asi", disabling uses "Foo.asi.disabled",
    // not "foo.asi.disabled".
    const std::string otherOnDisk =
        !presentOk ? other
        : enable   ? present.path.substr(0, present.path.size() - suffix.size())
                   : present.path + suffix;
    // Examined even when the plugin itself failed, so that both problems show up in one run.
    const bool twinOk = examineFile(index, otherOnDisk, false, twin);
    if (!presentOk || !twinOk) return;
    check_.files.push_back(present);
    check_.files.push_back(twin);
    ChangeStep remove;
    remove.kind = 2;
    remove.path = present.path;
    remove.beforeSha256 = present.sha256;
    remove.beforeSize = present.size;
    check_.steps.push_back(remove);
    ChangeStep create;
    create.kind = 1;
    create.path = twin.path;
    create.afterSha256 = present.sha256;
    create.afterSize = present.size;
    // The source is the path that the step before removes, so whoever carries out the steps has to
    // secure its content before the removal.
    create.source = present.path;
    check_.steps.push_back(create);
}

// Finds the setting in the scan, has the new file text prepared and records it as one replace
// step. The section may be empty, but name and value may not.
void PlanChecker::checkHotkeyAction(std::int32_t index, const Action& action) {
    const std::string& target = action.target;
    if (!isValidText(action.section, 128, true) || !isValidText(action.name, 128, false) ||
        !isValidText(action.value, 64, false)) {
        add(kBadText, index, target);
        return;
    }
    // The claim is on the file, not on the setting, so two key changes in the same settings file
    // within one plan are refused as a duplicate target.
    if (!checkTarget(index, target)) return;
    // The scan is made when the first hotkey action needs it and is reused by the later ones.
    if (!scanned_) {
        scan_ = hotkeys::scan(gameFolder_, {});
        scanned_ = true;
    }
    const std::string wanted = upperWide(target);
    const hotkeys::KeySetting* setting = nullptr;
    for (const auto& s : scan_.settings) {
        // The file is matched without regard to case, but section and name must agree exactly. The
        // first match is taken.
        if (s.inGameFolder && upperWide(s.file) == wanted && s.section == action.section && s.name == action.name) {
            setting = &s;
            break;
        }
    }
    if (!setting) {
        // The scan offers no file that has a case twin; the refusal then names both.
        if (!caseTwins(gameFolder_, target).empty()) {
            CheckedFile twin;
            // Called for the issue it adds; the examined file itself is not used.
            examineFile(index, target, true, twin);
            return;
        }
        add(kHotkeyNotFound, index, target);
        return;
    }
    // The flags are compared as a whole value, so the modifier flag passes alone but not together
    // with another flag.
    if (!setting->editable || (setting->flags != 0 && setting->flags != hotkeys::kModifierFlag)) {
        add(kHotkeyNotEditable, index, target);
        return;
    }
    if (!hotkeys::isKnownKeyName(action.value)) {
        add(kBadKeyValue, index, target);
        return;
    }
    CheckedFile file;
    if (!examineFile(index, target, true, file)) return;
    const hotkeys::PreparedChange prepared = hotkeys::prepareChange(gameFolder_, *setting, action.value);
    if (!prepared.ok) {
        add(kHotkeyNotEditable, index, target);
        return;
    }
    if (prepared.unchanged) {
        add(kNoChange, index, target);
        return;
    }
    // The hash and the old text come from separate calls. If they disagree, the recorded
    // before-state would not be the text that the new content was made from.
    if (prepared.oldText.size() != file.size || sha256BufferHex(prepared.oldText) != file.sha256) {
        add(kUnreadable, index, target);
        return;
    }
    const std::string after = sha256BufferHex(prepared.newText);
    if (after.empty()) {
        add(kUnreadable, index, target);
        return;
    }
    check_.files.push_back(file);
    ChangeStep step;
    step.kind = 0;
    step.path = file.path;
    step.beforeSha256 = file.sha256;
    step.beforeSize = file.size;
    step.afterSha256 = after;
    step.afterSize = prepared.newText.size();
    // The step carries the complete new text itself, where a plugin step names a source file
    // instead.
    step.content = prepared.newText;
    check_.steps.push_back(std::move(step));
}

// Faults of the plan itself are collected together. The folder is looked at only when there are
// none, and that part stops at its first problem.
PlanCheck check(const fs::path& gameFolder, const Plan& plan) {
    PlanCheck result;
    if (!isValidPlanId(plan.planId)) result.issues.push_back(Issue{kBadPlanId, -1, {}});
    if (plan.actions.empty()) result.issues.push_back(Issue{kEmptyPlan, -1, {}});
    if (plan.actions.size() > kMaxActions) result.issues.push_back(Issue{kTooManyActions, -1, {}});
    if (result.issues.empty()) {
        fs::path where;
        if (!isLegacyGameExe(gameFolder)) {
            result.issues.push_back(Issue{kNotAGame, -1, {}});
        } else if (fix::linkOnTheWay(gameFolder, where)) {
            result.issues.push_back(Issue{kGameThroughLink, -1, {}});
        } else if (!installationId(gameFolder, result.installation)) {
            result.installation.clear();
            result.issues.push_back(Issue{kUnreadable, -1, {}});
        }
    }
    if (result.issues.empty()) {
        PlanChecker checker(gameFolder, result);
        for (std::size_t i = 0; i < plan.actions.size(); ++i) {
            const Action& action = plan.actions[i];
            const auto index = static_cast<std::int32_t>(i);
            switch (action.kind) {
                case ActionKind::PluginDisable:
                case ActionKind::PluginEnable: checker.checkPluginAction(index, action); break;
                case ActionKind::HotkeySet: checker.checkHotkeyAction(index, action); break;
                // A kind outside the three known ones is reported instead of being skipped
                // silently.
                default: result.issues.push_back(Issue{kBadText, index, action.target}); break;
            }
        }
    }
    // Steps of good actions stay in the result when another action failed, so `ok` has to be
    // checked before the steps are used.
    result.ok = result.issues.empty() && !result.steps.empty();
    if (result.ok) {
        // The digest is taken last because it is given the finished result. An empty one withdraws
        // `ok` without adding an issue, so an empty issue list alone does not mean success.
        result.digest = approvalDigest(plan, result);
        if (result.digest.empty()) result.ok = false;
    }
    return result;
}

}  // namespace repair
