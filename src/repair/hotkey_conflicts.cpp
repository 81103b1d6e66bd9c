/*
 * Groups scanned settings by the key combination they use and reports the groups that clash; it
 * also proposes unused keys. Each plain key setting is first paired with its modifier, and the two
 * canonical names form the group's key. Groups are judged only after all settings have been seen,
 * since one later setting can turn a harmless group into a clash.
 */
#include "repair/hotkey_conflicts.h"

#include <map>
#include <set>

#include "platform/pathrules.h"
#include "repair/hotkey_names.h"

namespace hotkeys {

// The modifier belongs to a setting when file, section and base name agree, the base name without
// regard to case. The first match in scan order wins. Without a match `modifierDisplay` is left as
// it was.
std::string findModifier(const std::vector<KeySetting>& settings, const KeySetting& setting,
                         std::string& modifierDisplay) {
    const std::string base = platform::asciiLower(setting.baseName);
    for (const auto& other : settings) {
        if (other.flags != kModifierFlag || other.file != setting.file || other.section != setting.section) continue;
        if (platform::asciiLower(other.baseName) != base) continue;
        modifierDisplay = other.keyDisplay;
        return other.key.empty() ? std::string("?") : other.key;
    }
    return "none";
}

std::vector<Conflict> findConflicts(const ScanResult& scanResult) {
    struct Group {
        std::string label;
        std::vector<std::size_t> settings;
        bool gameOnly = true;
    };
    std::map<std::string, Group> groups;  // ordered by the combination's bytes
    const auto& settings = scanResult.settings;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const KeySetting& s = settings[i];
        // Modifiers and other flagged entries are no keys of their own here, and a setting without
        // a key cannot clash.
        if (s.flags != 0 || s.key.empty() || s.key == "none") continue;
        std::string modifierDisplay;
        const std::string m = findModifier(settings, s, modifierDisplay);
        // F5 with a ControlKey modifier falls under "controlkey+f5", F5 alone under "none+f5", so
        // the two do not clash. The group's label comes from its first setting.
        Group& group = groups[m + "+" + s.key];
        if (group.settings.empty())
            group.label = m == "none" ? s.keyDisplay : modifierDisplay + " + " + s.keyDisplay;
        if (s.source != Source::Game) group.gameOnly = false;
        group.settings.push_back(i);
    }
    std::vector<Conflict> out;
    for (auto& [combination, group] : groups) {
        // One setting from elsewhere is enough to make a group of the game's own controls
        // reportable.
        if (group.settings.size() < 2 || group.gameOnly) continue;
        std::size_t listening = 0;
        for (std::size_t i : group.settings)
            if (settings[i].alwaysActive) ++listening;
        Conflict conflict;
        conflict.possibleOnly = listening < 2 ? 1 : 0;
        conflict.label = group.label;
        conflict.settings = std::move(group.settings);
        out.push_back(std::move(conflict));
    }
    return out;
}

// Candidates are tried in a fixed order, F5 to F12 first and letters last, so the result may hold
// fewer than `count` names.
std::vector<std::string> keyChoices(const std::vector<KeySetting>& settings, std::size_t count) {
    std::set<std::string> used;
    for (const auto& s : settings)
        if ((s.flags == 0 || s.flags == kModifierFlag) && !s.key.empty()) used.insert(s.key);
    std::vector<std::string> candidates;
    for (int f = 5; f <= 12; ++f) candidates.push_back("F" + std::to_string(f));
    for (int f = 1; f <= 4; ++f) candidates.push_back("F" + std::to_string(f));
    for (int d = 0; d <= 9; ++d) candidates.push_back("NumPad" + std::to_string(d));
    for (const char* name : {"Insert", "Home", "End", "PageUp", "PageDown", "Delete", "OemOpenBrackets",
                             "OemCloseBrackets", "OemSemicolon", "OemQuotes", "Oemcomma", "OemPeriod"})
        candidates.emplace_back(name);
    for (char c = 'A'; c <= 'Z'; ++c) candidates.emplace_back(1, c);
    std::vector<std::string> out;
    for (const auto& name : candidates) {
        if (out.size() >= count) break;
        // The used keys are in canonical form, so the candidate's display spelling has to be
        // converted before the lookup.
        if (used.count(canonicalKeyName(name)) == 0) out.push_back(name);
    }
    return out;
}

}  // namespace hotkeys
