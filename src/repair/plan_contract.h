#pragma once
// The repair plan as the AI Repair service sends it, read strictly, and the
// user's approval of it.
//
// A plan document is all or nothing: any broken rule refuses the whole text
// with one message and nothing of it is used. The reader looks at the raw
// bytes first (size, nesting depth) and parses only what passes; every
// integer is read as 64 bits after its type was checked, and every member of
// every object is accounted for. Whether a target exists or may be changed is
// not the reader's business: `repair::check` judges that afterwards against
// the game folder. An approval is only ever made from a passed check of the
// very plan, inside the plan's approval window.
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "repair/plan_check.h"
#include "repair/repair_plan.h"

namespace repair::contract {

// The largest plan document, in bytes.
inline constexpr std::size_t kMaxPlanBytes = 65536;
// Objects and arrays nest at most this deep: the document, "actions", an action.
inline constexpr std::size_t kMaxPlanDepth = 3;
// The longest a plan may wait for its approval after it was made, in seconds.
inline constexpr std::int64_t kApprovalWindow = 86400;

struct ContractPlan {
    Plan plan;               // first, so the contract plan passes as a plain plan
    std::string analysisId;  // lower-case UUID text
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
    std::string cause;
    std::string risk;  // empty, "low", "medium" or "high"
    std::string explanation;
};

// Watches the parse for a key repeated in one object, at any depth. The flag
// is the caller's; the parse always keeps its values and runs to the end.
class DuplicateKeyGuard {
public:
    explicit DuplicateKeyGuard(bool& repeated) : repeated_(repeated) {}
    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed);

private:
    std::vector<std::set<std::string>> keys_;
    bool& repeated_;
};

// True for a valid plan document. `plan` is emptied and `error` set to the
// refusal text first; on success the plan is filled and the error emptied.
bool parsePlan(std::string_view text, ContractPlan& plan, std::string& error);

// A UTC time "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+00:00)" from 1970 on, as whole
// seconds since 1970-01-01T00:00:00Z (the fraction is dropped). `seconds` is
// 0 unless the text is valid.
bool parseTime(std::string_view text, std::int64_t& seconds);

// The last second at which a plan may be approved: its expiry, but never
// more than a day after it was made.
std::int64_t approvalDeadline(std::int64_t createdAt, std::int64_t expiresAt);
// Whether a plan with these times may be approved (or, for a saved approval,
// was approved) at that moment; both ends of the window count.
bool isApprovable(std::int64_t createdAt, std::int64_t expiresAt, std::int64_t moment);

// The user's approval of a plan that `check` passed for the current game
// folder, at `now` (seconds since 1970 UTC). False with the user's text and an
// empty `approved` when the window has closed or the check allows no approval.
bool approve(const ContractPlan& plan, const PlanCheck& check, std::int64_t now, ApprovedPlan& approved,
             std::string& error);

// The reader's helpers.
// The member must exist and be a string; its text is copied; true when it
// holds at most `maxBytes` bytes.
bool getString(const nlohmann::json& object, const char* key, std::size_t maxBytes, std::string& out);
// An object holding every required key and no key outside the two lists.
bool hasExactKeys(const nlohmann::json& value, std::initializer_list<const char*> required,
                  std::initializer_list<const char*> optional);
std::string toLowerAscii(std::string_view text);
// A JSON integer as signed 64 bits; an unsigned value above the signed range,
// a fraction, an exponent form or another type gives false. Never narrowed.
bool getInt64(const nlohmann::json& value, std::int64_t& out);

}  // namespace repair::contract
