/*
 * Turns the bytes of a service plan into a ContractPlan and ties a checked plan to the user's
 * approval. parsePlan hands the text to readPlan, which goes from the byte limits through the JSON
 * parse to the members and then the actions, stopping at the first broken rule. The JSON helpers
 * below do the type and key tests for it, and parseTime turns both times into seconds. approve
 * comes later: it tests those seconds against the clock, then builds the approval from the plan id
 * and the PlanCheck.
 */
#include "repair/plan_contract.h"

#include <limits>
#include <utility>

#include "foundation/crypto.h"
#include "foundation/message.h"
#include "platform/jsontext.h"
#include "platform/pathrules.h"
#include "repair/approval.h"

using Json = nlohmann::json;

namespace repair::contract {
namespace {

constexpr const char* kRefused = "The repair plan from the service is not valid. Nothing was changed.";
// Limits count bytes, not characters, because getString compares the string's size. 36 is the
// length of a UUID text (32 hex digits and 4 hyphens), and 6 is just enough for "medium".
constexpr std::size_t kMaxIdBytes = 36, kMaxTimeBytes = 40, kMaxTextBytes = 4096, kMaxRiskBytes = 6,
                      kMaxTypeBytes = 32, kMaxTargetBytes = 240, kMaxSectionBytes = 128, kMaxNameBytes = 128,
                      kMaxValueBytes = 64, kMaxActions = 10;

// The caller must make sure that at + count lies within the text, as no bounds are tested here. On
// false, `value` keeps whatever digits came before the bad character.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table; parseTime tests the month earlier in the
// same condition.
int daysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, the year
// counted from March so the leap day ends it.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year before. Traced for 1970-01-01: y = 1969, era = 4,
    // yoe = 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The month is counted from March = 0, and (153 * month + 2) / 5 gives the days before it: 0
    // for March, 31 for April, 61 for May. The -3 is converted to unsigned, and the sum wraps
    // round to the right small number.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years; 719468 is the number from 0000-03-01 to
    // 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isUuid(const std::string& text) { return text.size() == kMaxIdBytes && isUuidForm(text); }

// The body of the reader; every false is the one refusal.
bool readPlan(std::string_view text, ContractPlan& out) {
    if (text.empty() || text.size() > kMaxPlanBytes) return false;
    if (!platform::jsonDepthWithin(text, kMaxPlanDepth)) return false;

    bool repeated = false;
    Json root;
    try {
        // The last two arguments make syntax errors throw and comments count as errors. The parser
        // works on a copy of the guard, so the finding must come back through the referenced flag.
        root = Json::parse(text.begin(), text.end(), DuplicateKeyGuard(repeated), true, false);
    } catch (...) {
        return false;
    }
    // The parsed object holds one value per key, so a repeated "target" would no longer be visible
    // in `root`.
    if (repeated) return false;

    // This must come before the root["..."] reads below: on a non-const object, operator[] would
    // insert a null for an absent key.
    if (!hasExactKeys(root, {"schemaVersion", "planId", "analysisId", "createdAt", "expiresAt", "actions"},
                      {"cause", "risk", "explanation"}))
        return false;

    std::int64_t version = 0;
    // The number must be written as an integer; 1.0 is parsed as a float and refused.
    if (!getInt64(root["schemaVersion"], version) || version != 1) return false;

    ContractPlan plan;
    if (!getString(root, "planId", kMaxIdBytes, plan.plan.planId) || !isUuid(plan.plan.planId)) return false;
    if (!getString(root, "analysisId", kMaxIdBytes, plan.analysisId) || !isUuid(plan.analysisId)) return false;
    plan.plan.planId = toLowerAscii(plan.plan.planId);
    plan.analysisId = toLowerAscii(plan.analysisId);

    std::string created, expires;
    if (!getString(root, "createdAt", kMaxTimeBytes, created) || !parseTime(created, plan.createdAt)) return false;
    if (!getString(root, "expiresAt", kMaxTimeBytes, expires) || !parseTime(expires, plan.expiresAt)) return false;
    if (plan.createdAt >= plan.expiresAt) return false;

    // An absent optional member leaves its field empty, but one that is present with another type,
    // null included, refuses the plan.
    if (root.contains("cause") && !getString(root, "cause", kMaxTextBytes, plan.cause)) return false;
    if (root.contains("explanation") && !getString(root, "explanation", kMaxTextBytes, plan.explanation))
        return false;
    if (root.contains("risk")) {
        if (!getString(root, "risk", kMaxRiskBytes, plan.risk)) return false;
        // A present but empty "risk" fails here, so an empty plan.risk means that the member was
        // absent.
        if (plan.risk != "low" && plan.risk != "medium" && plan.risk != "high") return false;
    }

    const Json& actions = root["actions"];
    if (!actions.is_array() || actions.empty() || actions.size() > kMaxActions) return false;
    for (const Json& element : actions) {
        if (!element.is_object()) return false;
        Action action;
        std::string type;
        // The type is read first because it decides which keys the action must have.
        if (!getString(element, "type", kMaxTypeBytes, type) || !parseActionKind(type, action.kind)) return false;
        if (action.kind == ActionKind::HotkeySet) {
            if (!hasExactKeys(element, {"type", "target", "section", "name", "value"}, {})) return false;
            // The section may be empty; name and value may not.
            if (!getString(element, "section", kMaxSectionBytes, action.section)) return false;
            if (!getString(element, "name", kMaxNameBytes, action.name) || action.name.empty()) return false;
            if (!getString(element, "value", kMaxValueBytes, action.value) || action.value.empty()) return false;
        } else if (!hasExactKeys(element, {"type", "target"}, {})) {
            return false;
        }
        if (!getString(element, "target", kMaxTargetBytes, action.target) || action.target.empty()) return false;
        plan.plan.actions.push_back(std::move(action));
    }
    out = std::move(plan);
    return true;
}

}  // namespace

// Keeps one key set for each object that is open, so {"a":{"a":1}} passes while {"a":1,"a":2} sets
// the flag.
bool DuplicateKeyGuard::operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
        case Json::parse_event_t::object_start: keys_.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!keys_.empty()) keys_.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!keys_.empty() && parsed.is_string() && !keys_.back().insert(parsed.get<std::string>()).second)
                repeated_ = true;
            break;
        default: break;
    }
    return true;
}

// A text over the limit has already been copied to `out` when false is returned, so callers must
// not use `out` then.
bool getString(const Json& object, const char* key, std::size_t maxBytes, std::string& out) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return out.size() <= maxBytes;
}

bool hasExactKeys(const Json& value, std::initializer_list<const char*> required,
                  std::initializer_list<const char*> optional) {
    if (!value.is_object()) return false;
    for (const char* key : required) {
        if (!value.contains(key)) return false;
    }
    for (const auto& item : value.items()) {
        bool known = false;
        for (const char* key : required) known = known || item.key() == key;
        for (const char* key : optional) known = known || item.key() == key;
        if (!known) return false;
    }
    return true;
}

std::string toLowerAscii(std::string_view text) { return platform::asciiLower(text); }

// The unsigned test must come first, because is_number_integer is also true for unsigned values.
// Parsed numbers from 0 up take the first branch and negative ones the second.
bool getInt64(const Json& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    return false;
}

bool parsePlan(std::string_view text, ContractPlan& plan, std::string& error) {
    plan = ContractPlan{};
    error = trUtf8(kRefused);
    if (!readPlan(text, plan)) {
        plan = ContractPlan{};
        return false;
    }
    error.clear();
    return true;
}

bool parseTime(std::string_view text, std::int64_t& seconds) {
    seconds = 0;
    // 19 characters of date and time plus at least "Z"; this also keeps the fixed positions read
    // below inside the text.
    if (text.size() < 20) return false;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
        return false;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
    // A leap second written as 60 is refused.
    if (hour > 23 || minute > 59 || second > 59) return false;

    std::string_view rest = text.substr(19);
    if (!rest.empty() && rest.front() == '.') {
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        // n also counts the dot: for ".250Z" it stops at 4, giving 3 digits and leaving "Z".
        const std::size_t fractionDigits = n - 1;
        if (fractionDigits < 1 || fractionDigits > 9) return false;
        rest = rest.substr(n);
    }
    if (rest != "Z" && rest != "+00:00") return false;

    seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
              hour * 3600 + minute * 60 + second;
    return true;
}

std::int64_t approvalDeadline(std::int64_t createdAt, std::int64_t expiresAt) {
    // Guards the sum below against overflow. The true sum would then lie beyond every 64-bit
    // expiry, so the expiry is the smaller of the two anyway.
    if (createdAt > std::numeric_limits<std::int64_t>::max() - kApprovalWindow) return expiresAt;
    // With createdAt 1000 and expiresAt 200000 the deadline is 87400, a day after creation.
    return std::min(expiresAt, createdAt + kApprovalWindow);
}

bool isApprovable(std::int64_t createdAt, std::int64_t expiresAt, std::int64_t moment) {
    // Requiring createdAt >= 1 also refuses a default ContractPlan, whose times are 0.
    return createdAt >= 1 && createdAt < expiresAt && moment >= createdAt &&
           moment <= approvalDeadline(createdAt, expiresAt);
}

bool approve(const ContractPlan& plan, const PlanCheck& check, std::int64_t now, ApprovedPlan& approved,
             std::string& error) {
    approved = ApprovedPlan{};
    error.clear();
    if (!isApprovable(plan.createdAt, plan.expiresAt, now)) {
        error = trUtf8("This repair plan has expired and can no longer be approved. Ask for a new analysis.");
        return false;
    }
    ApprovedPlan result;
    result.plan.planId = plan.plan.planId;
    result.plan.actions = plan.plan.actions;
    // The times are filled in after this call, so nothing it writes to the approval can replace
    // them. `approved` is assigned only once everything has succeeded.
    if (!makeApprovalKey(plan.plan.planId, check, result.approval)) {
        error = trUtf8("This repair plan cannot be approved.");
        return false;
    }
    result.approval.approvedAt = now;
    result.approval.createdAt = plan.createdAt;
    result.approval.expiresAt = plan.expiresAt;
    approved = std::move(result);
    return true;
}

}  // namespace repair::contract
