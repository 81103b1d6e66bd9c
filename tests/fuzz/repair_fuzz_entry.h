/*
 * Each run function gives raw bytes to one reader or check and returns 0, whether the input was
 * accepted or refused; a wrong result traps instead. The plan and approval readers are tested by a
 * round trip: what was accepted is written out and must be read again. The plan check works on a
 * plan built from the bytes and on a small game folder, which is the one thing runs share on disk,
 * so no run may alter it.
 */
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

#include <ctime>

#include "repair/approval.h"
#include "repair/approval_store.h"
#include "repair/hotkey_ini.h"
#include "repair/plan_check.h"
#include "repair/plan_contract.h"

namespace repairfuzz {

// The do/while makes the macro a single statement, so it can follow an if without braces. The
// condition is evaluated in every build, unlike assert() under NDEBUG; some conditions below make
// calls that later lines depend on.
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
    // Empty text must still give one line.
    REPAIRFUZZ_ASSERT(!lines.empty());
    std::size_t previous = 0;
    for (const auto& [start, end] : lines) {
        // Ranges are half-open and may leave a gap, where the line feed sits, but may not overlap
        // or run backwards.
        REPAIRFUZZ_ASSERT(start >= previous && start <= end && end <= text.size());
        previous = end;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        REPAIRFUZZ_ASSERT(line.find('\n') == std::string_view::npos);
        std::string section;
        if (hotkeys::parseSectionHeader(line, section)) REPAIRFUZZ_ASSERT(section.size() < line.size());
        const hotkeys::IniLine ini = hotkeys::parseIniLine(line);
        if (!ini.ok) continue;
        REPAIRFUZZ_ASSERT(!ini.key.empty() && !ini.value.empty());
        // Offsets count from the start of the line, not of the text. For the value F6 in
        // "OpenKey=F6 ; note" they are 8 and 10, and the splice below gives "OpenKey=F7 ; note".
        REPAIRFUZZ_ASSERT(ini.valueStart < ini.valueEnd && ini.valueEnd <= line.size());
        REPAIRFUZZ_ASSERT(line.substr(ini.valueStart, ini.valueEnd - ini.valueStart) == ini.value);
        const std::string changed = std::string(line.substr(0, ini.valueStart)) + "F7" +
                                    std::string(line.substr(ini.valueEnd));
        // Reading the changed line again shows that the kept head and tail do not alter how the
        // new value is found.
        const hotkeys::IniLine again = hotkeys::parseIniLine(changed);
        REPAIRFUZZ_ASSERT(again.ok && again.key == ini.key && again.value == "F7");
    }
    return 0;
}

// A small game folder that the plan check reads; made once per process.
inline const std::filesystem::path& planGameFolder() {
    // The initialiser runs on the first call and later calls reuse the path. The process id in the
    // name keeps fuzzers running side by side out of each other's folder.
    static const std::filesystem::path folder = [] {
        const auto root = std::filesystem::temp_directory_path() /
                          ("vintrel-repairfuzz-" + std::to_string(static_cast<long>(::getpid())));
        // Folders come first: std::ofstream does not create missing parents, and put does not
        // report a failed open.
        std::filesystem::create_directories(root / "plugins" / "Corvane");
        std::filesystem::create_directories(root / "corvane");
        auto put = [&](const char* rel, const char* text) { std::ofstream(root / rel, std::ios::binary) << text; };
        put("GTA5.exe", "MZ");
        put("a.asi", "a");
        put("b.asi.disabled", "b");
        put("plugins/X.dll", "x");
        // The two settings files differ in layout on purpose of coverage: spaces around "=" here,
        // none and a trailing note in the next.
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
    // The "<=" lets an empty last line count. Empty text gives an empty identity and no actions;
    // "id\n" gives the identity "id" and one action whose text fields are all empty.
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
            // A line with fewer tabs leaves the remaining fields empty, so "0\ta.asi" sets only
            // the kind and the target.
            while (f < 6) {
                const std::size_t tab = line.find('\t', p);
                fields[f++] = std::string(line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p));
                if (tab == std::string_view::npos) break;
                p = tab + 1;
            }
            repair::Action action;
            // A single character is taken as a digit without a range check: "2" gives 2 and "A"
            // gives 17, so the check also meets kinds outside its range. An empty or longer field
            // falls back to PluginDisable.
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
    // Tested in both directions: a plan without steps may not be ok, even when it has no issues.
    REPAIRFUZZ_ASSERT(check.ok == (check.issues.empty() && !check.steps.empty() && check.digest.size() == 64));
    for (const auto& issue : check.issues) {
        REPAIRFUZZ_ASSERT(issue.code >= 1 && issue.code <= 19);
        // -1 is allowed as an index that points at no action. The cast keeps the comparison
        // signed; against an unsigned size, -1 would turn into a huge number and trap.
        REPAIRFUZZ_ASSERT(issue.action >= -1 && issue.action < static_cast<std::int32_t>(plan.actions.size()));
    }
    // Steps are held to these rules even when the plan as a whole is refused.
    for (const auto& step : check.steps) {
        REPAIRFUZZ_ASSERT(step.kind >= 0 && step.kind <= 2);
        REPAIRFUZZ_ASSERT(repair::isValidText(step.path, 240, false));
    }
    if (check.ok) {
        // An empty answer means the steps match. The approval made next must then let the same
        // plan through against the unchanged folder.
        REPAIRFUZZ_ASSERT(repair::matchesCheckedPlan(check, check.steps).empty());
        repair::Approval approval;
        REPAIRFUZZ_ASSERT(repair::makeApprovalKey(plan.planId, check, approval));
        REPAIRFUZZ_ASSERT(repair::checkApproved(game, plan, approval).ok);
    }
    // Nothing in the folder was changed.
    REPAIRFUZZ_ASSERT(!std::filesystem::exists(game / "a.asi.disabled"));
    // Looking for both names catches a copy as well as a rename.
    REPAIRFUZZ_ASSERT(std::filesystem::exists(game / "a.asi"));
    return 0;
}

// The service's plan document: a refusal is the one text with an empty plan;
// an accepted plan keeps every rule, and written out again it reads the same.
inline int runParsePlan(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    repair::contract::ContractPlan plan;
    std::string error;
    const bool ok = repair::contract::parsePlan(text, plan, error);
    if (!ok) {
        // Nothing read before the refusal may remain in the output, so a caller cannot pick up
        // half a plan.
        REPAIRFUZZ_ASSERT(!error.empty() && plan.plan.planId.empty() && plan.plan.actions.empty());
        REPAIRFUZZ_ASSERT(plan.createdAt == 0 && plan.expiresAt == 0 && plan.analysisId.empty());
        return 0;
    }
    REPAIRFUZZ_ASSERT(error.empty() && size >= 1 && size <= repair::contract::kMaxPlanBytes);
    // Comparing the identity with its own lower-case form means upper-case letters never get
    // through as they came.
    REPAIRFUZZ_ASSERT(plan.plan.planId.size() == 36 && repair::contract::toLowerAscii(plan.plan.planId) == plan.plan.planId);
    REPAIRFUZZ_ASSERT(plan.analysisId.size() == 36);
    REPAIRFUZZ_ASSERT(plan.createdAt >= 0 && plan.createdAt < plan.expiresAt);
    REPAIRFUZZ_ASSERT(!plan.plan.actions.empty() && plan.plan.actions.size() <= 10);
    nlohmann::json actions = nlohmann::json::array();
    for (const auto& a : plan.plan.actions) {
        REPAIRFUZZ_ASSERT(!a.target.empty() && a.target.size() <= 240);
        nlohmann::json j{{"type", repair::actionKindName(a.kind)}, {"target", a.target}};
        // A hotkey action may have an empty section but needs a name and a value. Other kinds must
        // leave all three empty, so they are not written to the document either.
        if (a.kind == repair::ActionKind::HotkeySet) {
            REPAIRFUZZ_ASSERT(!a.name.empty() && !a.value.empty() && a.section.size() <= 128);
            j["section"] = a.section;
            j["name"] = a.name;
            j["value"] = a.value;
        } else {
            REPAIRFUZZ_ASSERT(a.section.empty() && a.name.empty() && a.value.empty());
        }
        actions.push_back(j);
    }
    // gmtime_r gives UTC, which the literal Z requires; 0 becomes 1970-01-01T00:00:00Z.
    const auto timeText = [](std::int64_t seconds) {
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char buffer[40];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return std::string(buffer);
    };
    nlohmann::json doc{{"schemaVersion", 1}, {"planId", plan.plan.planId}, {"analysisId", plan.analysisId},
                       {"createdAt", timeText(plan.createdAt)}, {"expiresAt", timeText(plan.expiresAt)},
                       {"actions", actions}, {"cause", plan.cause}, {"explanation", plan.explanation}};
    if (!plan.risk.empty()) doc["risk"] = plan.risk;
    // dump() throws on strings that are not valid UTF-8, so accepting such text would also end the
    // run here.
    const std::string again = doc.dump();
    repair::contract::ContractPlan back;
    // A rewritten text above the limit would be refused for its size alone, so the second reading
    // is skipped.
    if (again.size() <= repair::contract::kMaxPlanBytes) {
        REPAIRFUZZ_ASSERT(repair::contract::parsePlan(again, back, error));
        REPAIRFUZZ_ASSERT(back.plan.planId == plan.plan.planId && back.createdAt == plan.createdAt &&
                          back.expiresAt == plan.expiresAt && back.plan.actions.size() == plan.plan.actions.size());
    }
    return 0;
}

// A time: 0 unless valid; a valid one is written back as the same second.
inline int runParseTime(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Starting at -1 shows that a refusal really writes the 0 expected below.
    std::int64_t seconds = -1;
    const bool ok = repair::contract::parseTime(text, seconds);
    if (!ok) {
        REPAIRFUZZ_ASSERT(seconds == 0);
        return 0;
    }
    REPAIRFUZZ_ASSERT(seconds >= 0 && size >= 20 && size <= 35);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    REPAIRFUZZ_ASSERT(::gmtime_r(&t, &tm) != nullptr);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    // The first 19 characters are the date and time without fraction or zone. They must equal the
    // UTC time, so an accepted offset that moves the hour would trap: 12:00 at +02:00 is 10:00 in
    // UTC.
    REPAIRFUZZ_ASSERT(text.substr(0, 19) == buffer);
    return 0;
}

// The saved-approval reader behind the seal: an accepted text keeps the
// store's rules and, written again, reads back the same.
inline int runApprovalReader(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The reader is told which plan identity to expect; an accepted text must carry this one in
    // both the plan and the approval.
    static const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    repair::ApprovedPlan approved;
    if (!repair::parseApprovalFileText(text, kId, approved)) {
        REPAIRFUZZ_ASSERT(approved.plan.planId.empty() && approved.plan.actions.empty());
        return 0;
    }
    const repair::Approval& a = approved.approval;
    REPAIRFUZZ_ASSERT(approved.plan.planId == kId && a.planId == kId);
    REPAIRFUZZ_ASSERT(!a.installation.empty() && a.digest.size() == 64);
    REPAIRFUZZ_ASSERT(repair::contract::isApprovable(a.createdAt, a.expiresAt, a.approvedAt));
    REPAIRFUZZ_ASSERT(!approved.plan.actions.empty() && approved.plan.actions.size() <= 10);
    const std::string again = repair::approvalFileText(approved);
    // An empty text means nothing was written, so there is nothing to read back.
    if (!again.empty()) {
        repair::ApprovedPlan back;
        REPAIRFUZZ_ASSERT(repair::parseApprovalFileText(again, kId, back));
        // The second writing is compared with the first, not with the input, whose layout may
        // differ while its content is the same.
        REPAIRFUZZ_ASSERT(repair::approvalFileText(back) == again);
    }
    return 0;
}

}  // namespace repairfuzz
