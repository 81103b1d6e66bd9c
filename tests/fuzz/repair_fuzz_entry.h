#pragma once
// Fuzz inputs through the key-settings file reading and the repair plan
// check, each with the promises it makes checked. Shared by the libFuzzer
// targets and by the unit test that replays sample inputs. A broken promise
// calls __builtin_trap().
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "repair/approval.h"
#include "repair/hotkey_ini.h"
#include "repair/plan_check.h"

namespace repairfuzz {

#define REPAIRFUZZ_ASSERT(cond)            \
    do {                                   \
        if (!(cond)) __builtin_trap();     \
    } while (0)

// Lines cover the text in order; a setting's value lies inside its line,
// and replacing it keeps every other byte.
inline int runIni(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)hotkeys::looksLikeText(text);
    const auto lines = hotkeys::splitLines(text);
    REPAIRFUZZ_ASSERT(!lines.empty());
    std::size_t previous = 0;
    for (const auto& [start, end] : lines) {
        REPAIRFUZZ_ASSERT(start >= previous && start <= end && end <= text.size());
        previous = end;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        REPAIRFUZZ_ASSERT(line.find('\n') == std::string_view::npos);
        std::string section;
        if (hotkeys::parseSectionHeader(line, section)) REPAIRFUZZ_ASSERT(section.size() < line.size());
        const hotkeys::IniLine ini = hotkeys::parseIniLine(line);
        if (!ini.ok) continue;
        REPAIRFUZZ_ASSERT(!ini.key.empty() && !ini.value.empty());
        REPAIRFUZZ_ASSERT(ini.valueStart < ini.valueEnd && ini.valueEnd <= line.size());
        REPAIRFUZZ_ASSERT(line.substr(ini.valueStart, ini.valueEnd - ini.valueStart) == ini.value);
        const std::string changed = std::string(line.substr(0, ini.valueStart)) + "F7" +
                                    std::string(line.substr(ini.valueEnd));
        const hotkeys::IniLine again = hotkeys::parseIniLine(changed);
        REPAIRFUZZ_ASSERT(again.ok && again.key == ini.key && again.value == "F7");
    }
    return 0;
}

// A small game folder that the plan check reads; made once per process.
inline const std::filesystem::path& planGameFolder() {
    static const std::filesystem::path folder = [] {
        const auto root = std::filesystem::temp_directory_path() /
                          ("vintrel-repairfuzz-" + std::to_string(static_cast<long>(::getpid())));
        std::filesystem::create_directories(root / "plugins" / "Corvane");
        std::filesystem::create_directories(root / "corvane");
        auto put = [&](const char* rel, const char* text) { std::ofstream(root / rel, std::ios::binary) << text; };
        put("GTA5.exe", "MZ");
        put("a.asi", "a");
        put("b.asi.disabled", "b");
        put("plugins/X.dll", "x");
        put("corvane/keys.ini", "[Keys]\nMenuKey = F4\nMenuModifierKey = LControlKey\n");
        put("plugins/Mod.ini", "[Keys]\nOpenKey=F6 ; note\n");
        return root;
    }();
    return folder;
}

// A plan read from the bytes: lines of tab-separated fields, the first line
// the plan identity, each further line kind, target, section, name, value.
inline repair::Plan planFrom(std::string_view text) {
    repair::Plan plan;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        if (first) {
            plan.planId = std::string(line);
            first = false;
        } else {
            std::string fields[6];
            std::size_t f = 0, p = 0;
            while (f < 6) {
                const std::size_t tab = line.find('\t', p);
                fields[f++] = std::string(line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p));
                if (tab == std::string_view::npos) break;
                p = tab + 1;
            }
            repair::Action action;
            action.kind = fields[0].size() == 1 ? static_cast<repair::ActionKind>(fields[0][0] - '0')
                                                : repair::ActionKind::PluginDisable;
            action.target = fields[1];
            action.section = fields[2];
            action.name = fields[3];
            action.value = fields[4];
            plan.actions.push_back(action);
        }
        if (end == text.size()) break;
        pos = end + 1;
    }
    return plan;
}

inline int runPlanCheck(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const repair::Plan plan = planFrom(text);
    const auto& game = planGameFolder();
    const repair::PlanCheck check = repair::check(game, plan);
    REPAIRFUZZ_ASSERT(check.ok == (check.issues.empty() && !check.steps.empty() && check.digest.size() == 64));
    for (const auto& issue : check.issues) {
        REPAIRFUZZ_ASSERT(issue.code >= 1 && issue.code <= 19);
        REPAIRFUZZ_ASSERT(issue.action >= -1 && issue.action < static_cast<std::int32_t>(plan.actions.size()));
    }
    for (const auto& step : check.steps) {
        REPAIRFUZZ_ASSERT(step.kind >= 0 && step.kind <= 2);
        REPAIRFUZZ_ASSERT(repair::isValidText(step.path, 240, false));
    }
    if (check.ok) {
        REPAIRFUZZ_ASSERT(repair::matchesCheckedPlan(check, check.steps).empty());
        repair::Approval approval;
        REPAIRFUZZ_ASSERT(repair::makeApprovalKey(plan.planId, check, approval));
        REPAIRFUZZ_ASSERT(repair::checkApproved(game, plan, approval).ok);
    }
    // Nothing in the folder was changed.
    REPAIRFUZZ_ASSERT(!std::filesystem::exists(game / "a.asi.disabled"));
    REPAIRFUZZ_ASSERT(std::filesystem::exists(game / "a.asi"));
    return 0;
}

}  // namespace repairfuzz
