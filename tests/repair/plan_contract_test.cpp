/*
 * Tests of the repair plan contract: reading a service's JSON plan, reading its times and
 * integers, and deciding whether it may still be approved. Many cases start from one valid plan,
 * change a single thing in it as a JSON value or as raw text, and pass the result through a helper
 * that calls the parser and also checks what it leaves in its outputs. Tables pair each input with
 * the expected verdict, often on both sides of a limit. Later tests cover the approval window and
 * the step that joins a parsed plan to a passed check.
 */
#include "repair/plan_contract.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <limits>
#include <string>

#include "support/local_time.h"

namespace {

using Json = nlohmann::json;
using repair::contract::ContractPlan;

// A refused text must give exactly this message whatever the cause, so a test that expects a
// refusal cannot tell which rule refused it. Each case should therefore break just one rule.
const std::string kRefusal = "The repair plan from the service is not valid. Nothing was changed.";
// Kept in lower case because the parser returns ids in lower case, and the tests compare its
// output with this constant.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kAnalysis = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The smallest change to this plan can flip a verdict, so it has to stay valid itself. It holds
// one action of each shape: a plugin action with only a target, and a hotkey action with section,
// name and value. Creation and expiry lie exactly 86400 seconds apart.
Json basePlan() {
    return Json{{"schemaVersion", 1},
                {"planId", kId},
                {"analysisId", kAnalysis},
                {"createdAt", "2026-12-14T12:00:00Z"},
                {"expiresAt", "2026-12-15T12:00:00Z"},
                {"actions",
                 Json::array({Json{{"type", "plugin.disable"}, {"target", "a.asi"}},
                              Json{{"type", "hotkey.set"},
                                   {"target", "corvane/keys.ini"},
                                   {"section", "Keys"},
                                   {"name", "MenuKey"},
                                   {"value", "F7"}}})},
                {"cause", "c"},
                {"risk", "low"},
                {"explanation", "e"}};
}

// Applies the edit to a fresh copy of the base plan, so cases cannot affect each other. The result
// passes through a JSON value, which means it is well-formed text with each key at most once in an
// object.
std::string edited(const std::function<void(Json&)>& edit) {
    Json j = basePlan();
    edit(j);
    return j.dump();
}

// The base text with one piece of it replaced, for forms a JSON value cannot give.
std::string replaced(const std::string& from, const std::string& to) {
    // The compact dump has no spaces and sorts keys by name, so search pieces must be written like
    // "cause":"c" without a blank after the colon. Only the first match is replaced.
    std::string text = basePlan().dump();
    const auto at = text.find(from);
    // A piece that is not found fails the test here. Without that check the unchanged base plan
    // would be returned, and a case that expects success would pass without testing anything. The
    // guard below is needed as well, since replace throws when the position is npos.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// A field missing from this list could keep old data after a refusal without being noticed, so a
// field added to the plan needs a term here too.
bool emptyPlan(const ContractPlan& p) {
    return p.plan.planId.empty() && p.plan.actions.empty() && p.analysisId.empty() && p.createdAt == 0 &&
           p.expiresAt == 0 && p.cause.empty() && p.risk.empty() && p.explanation.empty();
}

// Reads the text and checks that a refusal is the one text with an empty plan.
bool reads(const std::string& text) {
    ContractPlan plan;
    // Both outputs start out filled, so the checks below also prove that the parser resets them:
    // the error on success, the plan on refusal.
    plan.plan.planId = "left over";
    std::string error = "left over";
    const bool ok = repair::contract::parsePlan(text, plan, error);
    if (ok) {
        EXPECT_TRUE(error.empty());
        // A case that changes planId and is still accepted would fail here, which is why the id
        // table calls the parser directly.
        EXPECT_EQ(plan.plan.planId, kId);
    } else {
        EXPECT_EQ(error, kRefusal);
        EXPECT_TRUE(emptyPlan(plan));
    }
    return ok;
}

// Gives expected times without using the parser under test. The tm structure counts years from
// 1900 and months from 0, so December 2026 is stored as year 126 and month 11.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(testsupport::fromUtcTime(tm));
}

TEST(PlanContract, ReadsAValidPlanWhole) {
    ContractPlan plan;
    std::string error;
    ASSERT_TRUE(repair::contract::parsePlan(basePlan().dump(), plan, error));
    EXPECT_EQ(plan.plan.planId, kId);
    EXPECT_EQ(plan.analysisId, kAnalysis);
    EXPECT_EQ(plan.createdAt, utc(2026, 12, 14, 12, 0, 0));
    EXPECT_EQ(plan.expiresAt, utc(2026, 12, 15, 12, 0, 0));
    EXPECT_EQ(plan.cause, "c");
    EXPECT_EQ(plan.risk, "low");
    EXPECT_EQ(plan.explanation, "e");
    // An ASSERT ends the test at a wrong count, so the indexing below cannot run past the end of
    // the actions.
    ASSERT_EQ(plan.plan.actions.size(), 2u);
    EXPECT_EQ(plan.plan.actions[0].kind, repair::ActionKind::PluginDisable);
    EXPECT_EQ(plan.plan.actions[0].target, "a.asi");
    // A plugin action has no section member in the text, and the field stays empty in the parsed
    // action.
    EXPECT_TRUE(plan.plan.actions[0].section.empty());
    EXPECT_EQ(plan.plan.actions[1].kind, repair::ActionKind::HotkeySet);
    EXPECT_EQ(plan.plan.actions[1].section, "Keys");
    EXPECT_EQ(plan.plan.actions[1].name, "MenuKey");
    EXPECT_EQ(plan.plan.actions[1].value, "F7");

    // The optional members may all be absent.
    EXPECT_TRUE(reads(edited([](Json& j) {
        j.erase("cause");
        j.erase("risk");
        j.erase("explanation");
    })));
}

TEST(PlanContract, ByteLimitsOfTheWholeText) {
    const std::string base = basePlan().dump();
    // Pads with trailing spaces, which are valid after a JSON document, so only the length
    // changes. The requested size must not be below the base length, because the unsigned
    // subtraction would wrap to a huge count.
    const auto padded = [&](std::size_t size) { return base + std::string(size - base.size(), ' '); };
    // The limit is inclusive: 65536 bytes are read and one more byte is refused, although both
    // texts hold the same plan.
    EXPECT_TRUE(reads(padded(65536)));
    EXPECT_FALSE(reads(padded(65537)));
    EXPECT_FALSE(reads(""));
    EXPECT_FALSE(reads(" "));
}

TEST(PlanContract, DepthPreScan) {
    // Four levels: an action whose target is an array.
    EXPECT_FALSE(reads(edited([](Json& j) { j["actions"][0]["target"] = Json::array({"a.asi"}); })));
    // A document far too deep for a recursive parser is refused by the scan alone.
    EXPECT_FALSE(reads(std::string(1000000, '[') + std::string(1000000, ']')));
    // Unbalanced nesting that the scan lets through still fails the parse.
    EXPECT_FALSE(reads(std::string("}}}}") + basePlan().dump()));
    // Brackets inside strings are not counted, nor after an escaped quote.
    EXPECT_TRUE(reads(edited([](Json& j) { j["cause"] = "[[[[{{{{ not nesting }}}}]]]]"; })));
    // In the dumped text the last part becomes an escaped backslash followed by an escaped quote,
    // then the braces. A scan that took that quote as the end of the string would count the four
    // braces as nesting and refuse a valid plan.
    EXPECT_TRUE(reads(edited([](Json& j) { j["explanation"] = "say \"[[[[\" and \\\"{{{{"; })));
    EXPECT_TRUE(reads(edited([](Json& j) { j["actions"][0]["target"] = "[[[[.asi"; })));
}

TEST(PlanContract, SchemaVersionIsTheInteger1) {
    struct Row {
        std::string value;
        bool ok;
    };
    // The large numbers catch narrowing. 4294967297 is 2^32 + 1 and becomes 1 when cut to 32 bits,
    // and 18446744073709551617 is 2^64 + 1 and becomes 1 when cut to 64. 9223372036854775809 and
    // -9223372036854775807 also have 1 in their low 32 bits. Forms such as 1.0 and 1e0 equal one
    // but are not integers in JSON, so they are refused too.
    const Row rows[] = {{"1", true},
                        {"1.0", false},
                        {"1e0", false},
                        {"\"1\"", false},
                        {"true", false},
                        {"null", false},
                        {"0", false},
                        {"2", false},
                        {"-1", false},
                        {"4294967297", false},
                        {"18446744073709551617", false},
                        {"18446744073709551615", false},
                        {"9223372036854775809", false},
                        {"-9223372036854775807", false}};
    for (const auto& r : rows) EXPECT_EQ(reads(replaced("\"schemaVersion\":1", "\"schemaVersion\":" + r.value)), r.ok) << r.value;
    EXPECT_FALSE(reads(edited([](Json& j) { j.erase("schemaVersion"); })));
}

TEST(PlanContract, Int64ReadingNeverNarrows) {
    std::int64_t out = 0;
    // Exactly 2^32 + 1, which a 32-bit step on the way would turn into 1.
    EXPECT_TRUE(repair::contract::getInt64(Json::parse("4294967297"), out));
    EXPECT_EQ(out, 4294967297LL);
    EXPECT_TRUE(repair::contract::getInt64(Json::parse("9223372036854775807"), out));
    EXPECT_EQ(out, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(repair::contract::getInt64(Json::parse("-9223372036854775808"), out));
    EXPECT_EQ(out, std::numeric_limits<std::int64_t>::min());
    // One above the signed maximum. The JSON library still holds it as an unsigned integer, so the
    // reader has to check the range itself; a plain conversion would give a negative number.
    EXPECT_FALSE(repair::contract::getInt64(Json::parse("9223372036854775808"), out));
    EXPECT_FALSE(repair::contract::getInt64(Json::parse("18446744073709551615"), out));
    EXPECT_FALSE(repair::contract::getInt64(Json::parse("1.0"), out));
    EXPECT_FALSE(repair::contract::getInt64(Json::parse("\"1\""), out));
}

TEST(PlanContract, PlanAndAnalysisIds) {
    struct Row {
        std::string id;
        bool ok;
    };
    // Capitals are the only variation accepted. The other rows break one property each: braces, 35
    // or 37 characters, a wrong separator, a letter that is not hexadecimal. The row ending in a
    // hyphen has the right length and the right number of hyphens, so only a check of their
    // positions refuses it.
    const Row rows[] = {{"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
                        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
                        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
                        {"0f8fad5b-d9cb-469f-a165-70867728950ee", false},
                        {"0f8fad5bxd9cb-469f-a165-70867728950e", false},
                        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
                        {"0f8fad5b-d9cb-469f-a16570867728950e-", false},
                        {"", false}};
    for (const auto& r : rows) {
        for (const char* key : {"planId", "analysisId"}) {
            ContractPlan plan;
            std::string error;
            const bool ok = repair::contract::parsePlan(edited([&](Json& j) { j[key] = r.id; }), plan, error);
            EXPECT_EQ(ok, r.ok) << key << " " << r.id;
            if (ok) {
                // The capitals row is the only one that gets here, so this proves that either id
                // comes back in lower case. Ids that differ only in case therefore compare equal
                // after parsing.
                EXPECT_EQ(std::string(key) == "planId" ? plan.plan.planId : plan.analysisId,
                          "0f8fad5b-d9cb-469f-a165-70867728950e");
            }
        }
    }
    EXPECT_FALSE(reads(edited([](Json& j) { j["planId"] = 5; })));
}

TEST(PlanContract, DuplicateKeysPerObject) {
    const std::string base = basePlan().dump();
    // Twice in the top object.
    EXPECT_FALSE(reads(replaced("\"cause\":\"c\"", "\"cause\":\"c\",\"cause\":\"c\"")));
    // Both copies carry the same valid value, so the repeat itself is the reason for refusal. A
    // parsed JSON object keeps one value per key, so the repeat has to be caught while the text is
    // being read.
    EXPECT_FALSE(reads(replaced("\"schemaVersion\":1", "\"schemaVersion\":1,\"schemaVersion\":1")));
    // Twice inside one action.
    EXPECT_FALSE(reads(replaced("\"target\":\"a.asi\"", "\"target\":\"a.asi\",\"target\":\"b.asi\"")));
    // The same key in two different actions is fine (both have "type" and "target").
    EXPECT_TRUE(reads(base));
    repair::contract::ContractPlan plan;
    std::string error;
    EXPECT_TRUE(repair::contract::parsePlan(base, plan, error));
}

TEST(PlanContract, TopLevelMembers) {
    struct Row {
        std::string name;
        std::function<void(Json&)> edit;
        bool ok;
    };
    // Text limits count bytes, not letters: 2048 two-byte letters make 4096 bytes and pass, while
    // 2049 make 4098 and fail. The optional members may be absent but not null. Expiry must be
    // strictly later than creation, so equal times are refused and one second is enough.
    const Row rows[] = {
        {"unknown member", [](Json& j) { j["extra"] = "x"; }, false},
        {"missing planId", [](Json& j) { j.erase("planId"); }, false},
        {"missing analysisId", [](Json& j) { j.erase("analysisId"); }, false},
        {"missing createdAt", [](Json& j) { j.erase("createdAt"); }, false},
        {"missing expiresAt", [](Json& j) { j.erase("expiresAt"); }, false},
        {"missing actions", [](Json& j) { j.erase("actions"); }, false},
        {"cause null", [](Json& j) { j["cause"] = nullptr; }, false},
        {"cause number", [](Json& j) { j["cause"] = 1; }, false},
        {"cause 4096", [](Json& j) { j["cause"] = std::string(4096, 'c'); }, true},
        {"cause 4097", [](Json& j) { j["cause"] = std::string(4097, 'c'); }, false},
        {"cause 4096 bytes of two-byte letters", [](Json& j) { j["cause"] = repeat("\xC3\xA9", 2048); }, true},
        {"cause 4098 bytes of two-byte letters", [](Json& j) { j["cause"] = repeat("\xC3\xA9", 2049); }, false},
        {"explanation 4096", [](Json& j) { j["explanation"] = std::string(4096, 'e'); }, true},
        {"explanation 4097", [](Json& j) { j["explanation"] = std::string(4097, 'e'); }, false},
        {"explanation array", [](Json& j) { j["explanation"] = Json::array(); }, false},
        {"risk medium", [](Json& j) { j["risk"] = "medium"; }, true},
        {"risk high", [](Json& j) { j["risk"] = "high"; }, true},
        {"risk Low", [](Json& j) { j["risk"] = "Low"; }, false},
        {"risk empty", [](Json& j) { j["risk"] = ""; }, false},
        {"risk severe", [](Json& j) { j["risk"] = "severe"; }, false},
        {"risk null", [](Json& j) { j["risk"] = nullptr; }, false},
        {"createdAt 41 bytes", [](Json& j) { j["createdAt"] = "2026-12-14T12:00:00.123456789+00:00      "; }, false},
        {"createdAt a number", [](Json& j) { j["createdAt"] = 1765713600; }, false},
        {"created equals expires", [](Json& j) { j["expiresAt"] = j["createdAt"]; }, false},
        {"created after expires", [](Json& j) { j["createdAt"] = "2026-12-16T12:00:00Z"; }, false},
        {"expires one second later", [](Json& j) { j["expiresAt"] = "2026-12-14T12:00:01Z"; }, true},
        {"top level array", [](Json& j) { j = Json::array({j}); }, false},
        {"top level string", [](Json& j) { j = "plan"; }, false},
    };
    for (const auto& r : rows) EXPECT_EQ(reads(edited(r.edit)), r.ok) << r.name;
}

TEST(PlanContract, Actions) {
    const Json plugin{{"type", "plugin.enable"}, {"target", "b.asi.disabled"}};
    const Json key{{"type", "hotkey.set"}, {"target", "k.ini"}, {"section", "S"}, {"name", "N"}, {"value", "F5"}};
    // Takes the action by value, so the shared plugin and key samples stay unchanged from row to
    // row.
    const auto with = [](Json action, const char* member, const Json& value) {
        // A discarded value means "remove this member". Null cannot serve as that marker, because
        // a member that is present but null is a case of its own in the table.
        if (value.is_discarded())
            action.erase(member);
        else
            action[member] = value;
        return action;
    };
    const Json gone(Json::value_t::discarded);
    struct Row {
        std::string name;
        Json actions;
        bool ok;
    };
    // A member's presence counts as well as its content: a plugin action with an empty section is
    // refused, while a hotkey action must have a section but may leave it empty. Target, name and
    // value may not be empty. The target of 236 letters plus ".asi" is exactly 240 bytes and
    // passes; one letter more fails. Ten identical actions pass, so repeated actions are no reason
    // for refusal.
    const Row rows[] = {
        {"empty", Json::array(), false},
        {"ten", Json(std::vector<Json>(10, plugin)), true},
        {"eleven", Json(std::vector<Json>(11, plugin)), false},
        {"not an array", plugin, false},
        {"element not an object", Json::array({"plugin.enable"}), false},
        {"plugin with section", Json::array({with(plugin, "section", "")}), false},
        {"plugin without target", Json::array({with(plugin, "target", gone)}), false},
        {"plugin target empty", Json::array({with(plugin, "target", "")}), false},
        {"target 240", Json::array({with(plugin, "target", std::string(236, 'a') + ".asi")}), true},
        {"target 241", Json::array({with(plugin, "target", std::string(237, 'a') + ".asi")}), false},
        {"target a number", Json::array({with(plugin, "target", 3)}), false},
        {"hotkey without section", Json::array({with(key, "section", gone)}), false},
        {"hotkey empty section", Json::array({with(key, "section", "")}), true},
        {"hotkey section 128", Json::array({with(key, "section", std::string(128, 's'))}), true},
        {"hotkey section 129", Json::array({with(key, "section", std::string(129, 's'))}), false},
        {"hotkey empty name", Json::array({with(key, "name", "")}), false},
        {"hotkey name 128", Json::array({with(key, "name", std::string(128, 'n'))}), true},
        {"hotkey name 129", Json::array({with(key, "name", std::string(129, 'n'))}), false},
        {"hotkey empty value", Json::array({with(key, "value", "")}), false},
        {"hotkey value 64", Json::array({with(key, "value", std::string(64, 'v'))}), true},
        {"hotkey value 65", Json::array({with(key, "value", std::string(65, 'v'))}), false},
        {"hotkey value null", Json::array({with(key, "value", nullptr)}), false},
        {"hotkey extra member", Json::array({with(key, "extra", "x")}), false},
        {"type unknown", Json::array({with(plugin, "type", "plugin.remove")}), false},
        {"type in capitals", Json::array({with(plugin, "type", "Plugin.Enable")}), false},
        {"type 33 bytes", Json::array({with(plugin, "type", "plugin.enable" + std::string(20, ' '))}), false},
        {"type missing", Json::array({with(plugin, "type", gone)}), false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(reads(edited([&](Json& j) { j["actions"] = r.actions; })), r.ok) << r.name;
    }
}

TEST(PlanContract, TextForms) {
    // Comments, trailing text, and bytes that are not UTF-8.
    EXPECT_FALSE(reads(basePlan().dump() + "//x"));
    EXPECT_FALSE(reads("/* c */" + basePlan().dump()));
    EXPECT_FALSE(reads(basePlan().dump() + "{}"));
    // The first byte announces a two-byte letter, but the second is no continuation byte. It is
    // put in as raw text because dumping a JSON value that holds such bytes throws by default.
    EXPECT_FALSE(reads(replaced("\"c\"", "\"\xC3\x28\"")));
    // These three bytes have the shape of a UTF-8 letter but encode a surrogate, U+D800, which
    // UTF-8 does not allow.
    EXPECT_FALSE(reads(replaced("\"c\"", "\"\xED\xA0\x80\"")));
    // An escaped letter and a raw three-byte letter may stand side by side in one string.
    EXPECT_TRUE(reads(replaced("\"c\"", "\"\\u00e9\xE2\x82\xAC\"")));
    EXPECT_TRUE(reads("\n\t " + basePlan().dump() + "\r\n"));
}

TEST(PlanContract, TimeFormat) {
    struct Row {
        std::string text;
        std::int64_t want;  // -1: refused
    };
    // Leap years follow the full rule: 2000 divides by 400 and has a 29 February, 2100 does not. A
    // fraction has one to nine digits and is cut off, not rounded, so 59.9 seconds still gives 59.
    // The zone must be Z or +00:00; even -00:00 is refused. Each field needs its full width in
    // plain digits.
    const Row rows[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12, 0, 0)},
        {"2023-02-29T12:00:00Z", -1},
        {"2000-02-29T00:00:00Z", utc(2000, 2, 29, 0, 0, 0)},
        {"2100-02-29T00:00:00Z", -1},
        {"2100-02-28T23:59:59Z", utc(2100, 2, 28, 23, 59, 59)},
        {"2026-04-31T00:00:00Z", -1},
        {"2026-12-31T23:59:59Z", utc(2026, 12, 31, 23, 59, 59)},
        {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
        {"2026-00-10T00:00:00Z", -1},
        {"2026-13-10T00:00:00Z", -1},
        {"2026-01-00T00:00:00Z", -1},
        {"2026-01-32T00:00:00Z", -1},
        {"2026-01-10T24:00:00Z", -1},
        {"2026-01-10T23:60:00Z", -1},
        {"2026-01-10T23:59:60Z", -1},
        {"2026-01-10T23:59:59.123456789+00:00", utc(2026, 1, 10, 23, 59, 59)},
        {"2026-01-10T23:59:59.9Z", utc(2026, 1, 10, 23, 59, 59)},
        {"2026-01-10T23:59:59.1234567890Z", -1},
        {"2026-01-10T23:59:59.Z", -1},
        {"2026-01-10T23:59:59-00:00", -1},
        {"2026-01-10T23:59:59+01:00", -1},
        {"2026-01-10 23:59:59Z", -1},
        {"2026-01-10t23:59:59Z", -1},
        {"2026-01-10T23:59:59z", -1},
        {"2026-01-10T23:59:59", -1},
        {"2026-01-10T23:59:59ZZ", -1},
        {"2026-01-10T23:59:59+00:00 ", -1},
        {"2026-1-10T23:59:59Z", -1},
        {"+026-01-10T23:59:59Z", -1},
        {"2026-01-1aT23:59:59Z", -1},
        {"", -1},
    };
    for (const auto& r : rows) {
        // A start value that no row expects shows that the parser writes its output in both cases:
        // the time on success and 0 on refusal.
        std::int64_t seconds = 77;
        const bool ok = repair::contract::parseTime(r.text, seconds);
        // Zero is a valid result, the first second of 1970, so the test for an expected success
        // has to include it.
        EXPECT_EQ(ok, r.want >= 0) << r.text;
        EXPECT_EQ(seconds, ok ? r.want : 0) << r.text;
    }
    // Every day of a span of years, against the C library.
    for (std::int64_t day = 0; day < 366 * 8; day += 1) {
        // Runs 2928 days from 1 January 2020 into January 2028, crossing the leap days of 2020 and
        // 2024. UTC has no clock changes, so adding 86400 seconds keeps the time at 13:05:09 each
        // day.
        const std::time_t t = static_cast<std::time_t>(utc(2020, 1, 1, 13, 5, 9) + day * 86400);
        const std::tm tm = testsupport::utcTime(t);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::int64_t seconds = 0;
        ASSERT_TRUE(repair::contract::parseTime(text, seconds)) << text;
        ASSERT_EQ(seconds, static_cast<std::int64_t>(t)) << text;
    }
}

TEST(PlanContract, ApprovalWindow) {
    const std::int64_t T = 1765713600;
    using repair::contract::isApprovable;
    struct Row {
        std::int64_t expires, moment;
        bool ok;
    };
    // The window runs from creation to the earlier of expiry and creation plus 86400 seconds, both
    // ends included. With expiry at T + 172800 the day limit decides, so T + 86400 passes and T +
    // 86401 fails. With expiry at T + 600 the expiry decides. A plan that expires at or before its
    // creation has no valid moment.
    const Row rows[] = {
        {T + 172800, T - 1, false},     {T + 172800, T, true},          {T + 172800, T + 86400, true},
        {T + 172800, T + 86401, false}, {T + 600, T + 600, true},       {T + 600, T + 601, false},
        {T + 1, T + 1, true},           {T, T, false},                  {T - 5, T, false},
    };
    for (const auto& r : rows) EXPECT_EQ(isApprovable(T, r.expires, r.moment), r.ok) << r.expires - T << " " << r.moment - T;
    EXPECT_EQ(repair::contract::approvalDeadline(T, T + 172800), T + 86400);
    EXPECT_EQ(repair::contract::approvalDeadline(T, T + 600), T + 600);
    // A creation time so late that a day more would overflow: the expiry holds.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Adding 86400 to max - 10 does not fit in 64 bits, and signed overflow is undefined in C++.
    EXPECT_EQ(repair::contract::approvalDeadline(max - 10, max), max);
    EXPECT_TRUE(isApprovable(max - 10, max, max));
    // No creation time at or before 1970.
    EXPECT_FALSE(isApprovable(0, 100, 50));
    // The moment 0 lies between creation and expiry here, so the creation time alone causes the
    // refusal. The next line shows 1 as the earliest creation time accepted.
    EXPECT_FALSE(isApprovable(-100, 100, 0));
    EXPECT_TRUE(isApprovable(1, 100, 1));
}

// The smallest check result that approval accepts: ok is set, no issue is added, and the digest is
// filled. The refusal cases below each spoil one of these.
repair::PlanCheck passedCheck() {
    repair::PlanCheck check;
    check.ok = true;
    check.installation = std::string(64, 'a');
    check.digest = std::string(64, 'b');
    return check;
}

TEST(PlanContract, Approve) {
    ContractPlan plan;
    std::string error;
    // Moves expiry to two days after creation. In the base plan the expiry and the one-day limit
    // fall on the same second, so a test could not tell which of them ended the window.
    ASSERT_TRUE(repair::contract::parsePlan(edited([](Json& j) { j["expiresAt"] = "2026-12-16T12:00:00Z"; }), plan, error));
    const std::int64_t T = plan.createdAt;

    repair::ApprovedPlan approved;
    // Approves at the last second allowed, one day after creation.
    ASSERT_TRUE(repair::contract::approve(plan, passedCheck(), T + 86400, approved, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(approved.plan.planId, kId);
    EXPECT_EQ(approved.plan.actions.size(), 2u);
    EXPECT_EQ(approved.approval.planId, kId);
    EXPECT_EQ(approved.approval.installation, std::string(64, 'a'));
    EXPECT_EQ(approved.approval.digest, std::string(64, 'b'));
    EXPECT_EQ(approved.approval.approvedAt, T + 86400);
    EXPECT_EQ(approved.approval.createdAt, T);
    // The approval records the plan's own expiry, not the earlier deadline of T + 86400.
    EXPECT_EQ(approved.approval.expiresAt, T + 172800);

    const std::string expired = "This repair plan has expired and can no longer be approved. Ask for a new analysis.";
    // One second before the window and one second after it give the same message. The first pass
    // starts with the result of the successful approval above, so it also proves that a refusal
    // clears what was there.
    for (const std::int64_t moment : {T - 1, T + 86401}) {
        EXPECT_FALSE(repair::contract::approve(plan, passedCheck(), moment, approved, error));
        EXPECT_EQ(error, expired);
        EXPECT_TRUE(approved.plan.planId.empty() && approved.approval.digest.empty());
    }

    const std::string refused = "This repair plan cannot be approved.";
    repair::PlanCheck withIssue = passedCheck();
    // The ok flag stays true here, so a single listed issue is enough to refuse approval.
    withIssue.issues.push_back(repair::Issue{13, 0, "a.asi"});
    repair::PlanCheck failed = passedCheck();
    failed.ok = false;
    repair::PlanCheck noDigest = passedCheck();
    noDigest.digest.clear();
    for (const auto& check : {withIssue, failed, noDigest}) {
        // T lies inside the window, so the refusal can come only from the check result, and the
        // message differs from the one for expiry.
        EXPECT_FALSE(repair::contract::approve(plan, check, T, approved, error));
        EXPECT_EQ(error, refused);
        EXPECT_TRUE(approved.plan.planId.empty() && approved.plan.actions.empty());
        EXPECT_EQ(approved.approval.approvedAt, 0);
    }
}

}  // namespace
