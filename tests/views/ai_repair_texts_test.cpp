// Pure rules of the AI Repair view: follow-ups, the lines around a finding,
// usable suggestions and local times.
#include "views/ai_repair_texts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/system.h"
#include "support/scoped_env.h"

namespace {

using namespace airepair;

// A follow-up needs a loaded, open conversation with fewer than ten follow-ups, at a time from its
// creation up to, but not including, 86400 seconds later. The rows step over one limit at a time,
// so a failing row points to the rule that moved.
TEST(AiRepairRules, CanFollowUp) {
    const std::int64_t created = 1800000000;
    // Only the number of follow-ups matters here, so resize fills the list with default entries.
    auto conversation = [&](std::size_t followups, bool closed) {
        Conversation c;
        c.createdAt = created;
        c.closed = closed;
        c.followups.resize(followups);
        return c;
    };
    struct Case {
        const char* name;
        Conversation c;
        bool loaded;
        std::int64_t now;
        bool can;
    } cases[] = {
        {"fresh", conversation(0, false), true, created, true},
        {"9 follow-ups, 23 hours on", conversation(9, false), true, created + 23 * 3600, true},
        {"10 follow-ups", conversation(10, false), true, created + 1, false},
        {"last second of the day", conversation(0, false), true, created + 86399, true},
        {"a day on", conversation(0, false), true, created + 86400, false},
        {"before it was made", conversation(0, false), true, created - 1, false},
        {"closed", conversation(0, true), true, created + 1, false},
        {"not loaded", conversation(0, false), false, created + 1, false},
        {"oldest time stored", [] { Conversation c; c.createdAt = INT64_MIN; return c; }(), true, created, false},
    };
    // The row with INT64_MIN expects a plain refusal: subtracting that value from 1800000000 does
    // not fit in 64 signed bits, so the age can't be found by a bare subtraction.
    for (const auto& c : cases) EXPECT_EQ(canFollowUp(c.c, c.loaded, c.now), c.can) << c.name;
}

TEST(AiRepairRules, LinesAroundTheFindingStandAtTheEndOfTheExcerpt) {
    const std::filesystem::path game = "/games/GTAV";
    const std::string block = contextBlock("line 1\nline 2", game);
    EXPECT_EQ(block, "\n\n--- Lines around the finding ---\nline 1\nline 2");
    // The log gives way to the block; the whole stays within 16384 bytes.
    const std::string log(20000, 'L');
    // The block is 48 bytes, a 35-byte heading part and 13 bytes of lines, so 16336 bytes of the
    // log remain in front of it.
    std::string excerpt = excerptWithContext(log, block);
    EXPECT_EQ(excerpt.size(), 16384u);
    EXPECT_EQ(excerpt.substr(16384 - block.size()), block);
    EXPECT_EQ(excerpt.substr(0, 16384 - block.size()), std::string(16384 - block.size(), 'L'));
    // A short log stays whole, control characters aside.
    EXPECT_EQ(excerptWithContext("a\x01" "b", block), "ab" + block);
    // With a context of 20000 bytes nothing of the log is left.
    std::string lines;
    while (lines.size() < 20000) lines += "line of the log\n";
    const std::string big = contextBlock(lines, game);
    // This must stop the test on failure: with a block shorter than 16384 bytes the subtraction
    // below would wrap around and substr would throw.
    ASSERT_GT(big.size(), 20000u);
    // An oversized block loses its start, heading included, and keeps its last 16384 bytes.
    excerpt = excerptWithContext(log, big);
    EXPECT_EQ(excerpt, big.substr(big.size() - 16384));
    // The cut starts at a character boundary: a two-byte character is never split.
    std::string wide;
    // Each turn adds two bytes, except every 64th, which adds a one-byte newline. That makes 17860
    // bytes, enough to force a cut.
    for (int i = 0; i < 9000; ++i) wide += i % 64 == 63 ? "\n" : "\xc3\xa5";
    for (const std::string& log : {std::string(), std::string("x")}) {
        excerpt = excerptWithContext(log, contextBlock(wide, game));
        // One byte less than the limit is allowed, since a cut inside a two-byte character has to
        // drop the leftover half.
        EXPECT_GE(excerpt.size(), 16383u);
        EXPECT_LE(excerpt.size(), 16384u);
        // In UTF-8 a byte of the form 10xxxxxx continues a character, so the excerpt may not begin
        // with one.
        EXPECT_NE(static_cast<unsigned char>(excerpt[0]) & 0xC0, 0x80);
    }
}

// The user name occurs only in the home path, not in the game folder, so it must be masked through
// HOME. The form of the replacement is left open.
TEST(AiRepairRules, ContextIsMaskedForTheGameFolder) {
    testsupport::ScopedEnv env;
    env.set("HOME", "/home/erik");
    const std::string block = contextBlock("Loaded /home/erik/mods/x.dll", "/games/GTAV");
    EXPECT_EQ(block.find("erik"), std::string::npos) << block;
}

// Two time limits apply together, the plan's own expiry and one day from its creation, and both
// include their last second, unlike the day for follow-ups. The last two rows move the expiry out
// to 200000 so that the day limit, 1000 + 86400 = 87400, decides.
TEST(AiRepairRules, UsableSuggestion) {
    Suggestion base;
    base.planReadable = true;
    base.plan.createdAt = 1000;
    base.plan.expiresAt = 5000;
    struct Case {
        const char* name;
        std::function<void(Suggestion&)> edit;
        bool checkPassed;
        std::int64_t now;
        bool usable;
    } cases[] = {
        {"new", [](Suggestion&) {}, true, 1000, true},
        {"at its expiry", [](Suggestion&) {}, true, 5000, true},
        {"expired", [](Suggestion&) {}, true, 5001, false},
        {"before it was made", [](Suggestion&) {}, true, 999, false},
        {"check failed", [](Suggestion&) {}, false, 2000, false},
        {"unreadable", [](Suggestion& s) { s.planReadable = false; }, true, 2000, false},
        {"saved", [](Suggestion& s) { s.hasApproval = true; }, true, 2000, false},
        {"carried out", [](Suggestion& s) { s.carriedOut = true; }, true, 2000, false},
        {"register unreadable", [](Suggestion& s) { s.registerUnreadable = true; }, true, 2000, false},
        {"a day after it was made", [](Suggestion& s) { s.plan.expiresAt = 200000; }, true, 1000 + 86400, true},
        {"a day and a second", [](Suggestion& s) { s.plan.expiresAt = 200000; }, true, 1000 + 86401, false},
    };
    for (const auto& c : cases) {
        // Each row edits a fresh copy, so no change carries over to the next row.
        Suggestion s = base;
        c.edit(s);
        EXPECT_EQ(isUsable(s, c.checkPassed, c.now), c.usable) << c.name;
    }
}

TEST(AiRepairRules, LocalMinute) {
    testsupport::ScopedEnv env;
    env.set("TZ", "UTC");
    tzset();
    // Zero and negative times give an empty text; 1 is the first value shown as a time.
    EXPECT_EQ(formatLocalMinute(0), "");
    EXPECT_EQ(formatLocalMinute(-1), "");
    EXPECT_EQ(formatLocalMinute(1), "1970-01-01 00:00");
    // This time is 08:00:59, so the seconds are cut off, not rounded up.
    EXPECT_EQ(formatLocalMinute(1800000059), "2027-01-15 08:00");
    // Windows' C library reads only the "CET-1CEST" form of a zone.
    env.set("TZ", platform::kWindowsBuild ? "CET-1CEST" : "Europe/Stockholm");
    // The C library keeps the zone it has read, so tzset must follow each change of TZ.
    tzset();
    // January is winter time, one hour ahead of UTC.
    EXPECT_EQ(formatLocalMinute(1800000059), "2027-01-15 09:00");
    env.unset("TZ");
    tzset();
}

}  // namespace
