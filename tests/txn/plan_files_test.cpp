/*
 * Turns plans and state records into their JSON text, reads them back and checks which contents
 * are refused and with which message. A plan text first goes through `loadCanonical`, which hands
 * out the inner object and the checksum, and then through `readPlan`. The two files share the
 * work: the plan file holds what stays fixed, while the state file holds the sequence number, the
 * state and the marks and names its plan by checksum. The last test damages whole texts byte by
 * byte, the register's included.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "txn/plan_files.h"
#include "txn/txregistry.h"
#include "txn_fixture.h"

using txjournal::Json;
using txjournal::ReadResult;
using txtest::Game;

namespace {

// The first failure is returned as it is. When the outer document is refused, `readPlan` is not
// reached and `out` stays as the caller made it. The default id is the one of the sample plan,
// which must match the id inside the text.
ReadResult readPlanText(const std::string& text, const Game& game, txengine::Plan& out,
                        const std::string& id = "20260101_120000_abcd") {
    Json inner;
    std::string sum;
    ReadResult result = txjournal::loadCanonical(text, "plan", inner, sum);
    if (!result.ok()) return result;
    return txjournal::readPlan(inner, id, game.dir, out);
}

// Edits the inner object of the sample plan file and reads it back.
ReadResult readEdited(const Game& game, const std::function<void(Json&)>& edit) {
    Json inner = txtest::innerOf(txjournal::writePlan(txtest::samplePlan()), "plan");
    edit(inner);
    txengine::Plan out;
    // The edited object is wrapped into a whole document again, so that `loadCanonical` lets it
    // through and the refusal comes from `readPlan`, whose messages the table below expects.
    return readPlanText(txtest::documentOf("plan", inner), game, out);
}

// Unlike the plan helper, this hands the edited object straight to `readState`, with no text or
// outer checksum in between. `out` receives the record even after a refusal, so its contents mean
// something only when the result is ok.
ReadResult readStateEdited(const std::function<void(Json&)>& edit, txjournal::StateRecord* out = nullptr) {
    txengine::Plan plan = txtest::samplePlan();
    plan.seq = 4;
    Json inner = txtest::innerOf(txjournal::writeState(plan, txtest::shaOf("plan")), "state");
    edit(inner);
    txjournal::StateRecord record;
    const ReadResult result = txjournal::readState(inner, plan.id, record);
    if (out) *out = record;
    return result;
}

}  // namespace

TEST(PlanFiles, PlanRoundTrip) {
    Game game;
    txengine::Plan plan = txtest::samplePlan();
    plan.steps[0].before = "ABCDEF" + plan.steps[0].before.substr(6);  // capital digits are written lower-case
    // State, sequence number and mark are moved away from planned, 0 and pending, the values
    // expected below after reading back.
    plan.state = txjournal::TxState::applying;
    plan.seq = 7;
    plan.steps[0].backupMark = txjournal::Mark::done;
    std::string sum;
    const std::string text = txjournal::writePlan(plan, &sum);
    // `rfind` with position 0 can match only at the very start, so this is a "starts with" test.
    // It also fixes the order of the members, which is alphabetical: created, dirs, format, hash.
    EXPECT_EQ(text.rfind(R"({"plan":{"created":"2026-01-01T12:00:00","dirs":["newdir"],"format":3,"hash":"sha256",)", 0),
              0u)
        << text;
    EXPECT_NE(text.find(R"({"after":")"), std::string::npos);
    EXPECT_NE(text.find("abcdef"), std::string::npos);
    txengine::Plan back;
    const ReadResult result = readPlanText(text, game, back);
    ASSERT_TRUE(result.ok()) << result.detail;
    txengine::Plan expected = plan;
    // The first six digits were replaced by "ABCDEF" before writing, so the same digits come back
    // as "abcdef"; the other 58 are still those of the sample's hash.
    expected.steps[0].before = txtest::shaOf("old-a").replace(0, 6, "abcdef");
    expected.state = txjournal::TxState::planned;  // only the state file holds these
    expected.seq = 0;
    expected.steps[0].backupMark = txjournal::Mark::pending;
    EXPECT_TRUE(back.samePersistent(expected));
    // Writing the plan that was read must give the same checksum again. The state file names its
    // plan by this value, so a plan that changed on the way through the reader would no longer
    // belong to its state.
    std::string sumAgain;
    txjournal::writePlan(back, &sumAgain);
    EXPECT_EQ(sumAgain, sum);
}

TEST(PlanFiles, PlanReaderRefusals) {
    // The reader needs the game folder because it ends with the plan's safety rules, which look at
    // paths inside it.
    Game game;
    using E = std::function<void(Json&)>;
    struct Row {
        const char* name;
        E edit;
        const char* detail;
    };
    // The exact message shows which check refused the plan. An "n" of 10000001 already fails as a
    // field, while 0 is a readable number and fails only at the safety rules. "format 1 with dirs"
    // drops "place" from the steps, so that the folder list is what remains too much for that
    // format. "no dirs" adds "x" for the member it removes, so the number of members stays the
    // same.
    const Row rows[] = {
        {"other id", E([](Json& j) { j["id"] = "other"; }), "the id inside the file does not match the file name"},
        {"format 1 with dirs", E([](Json& j) {
             j["format"] = 1;
             for (auto& s : j["steps"]) s.erase("place");
         }),
         "a field is missing or has the wrong type"},
        {"format 2 with place", E([](Json& j) { j["format"] = 2; }), "a step has unexpected fields"},
        {"format 3 without place", E([](Json& j) { j["steps"][0].erase("place"); }),
         "a step lacks the list of folders it lay in"},
        {"place of three numbers", E([](Json& j) { j["steps"][0]["place"][0] = Json::array({1, 2, 3}); }),
         "a folder identity is not two numbers"},
        {"remove with staged", E([](Json& j) { j["steps"][2]["staged"] = "x"; }), "a step has unexpected fields"},
        {"create without after", E([](Json& j) { j["steps"][1].erase("after"); }),
         "a step lacks the new file or its SHA-256"},
        {"replace without backup", E([](Json& j) { j["steps"][0].erase("backup"); }),
         "a step lacks the backup or its SHA-256"},
        {"hash SHA256", E([](Json& j) { j["hash"] = "SHA256"; }), "unknown hash algorithm"},
        {"unknown type", E([](Json& j) { j["steps"][0]["type"] = "move"; }), "a step has an unknown type"},
        {"step not object", E([](Json& j) { j["steps"][0] = 1; }), "a step is not an object"},
        {"n too large", E([](Json& j) { j["steps"][0]["n"] = 10000001; }), "a step field is missing or has the wrong type"},
        {"dirs not paths", E([](Json& j) { j["dirs"][0] = 5; }), "a folder is not a path"},
        {"no dirs", E([](Json& j) { j.erase("dirs"); j["x"] = 1; }), "the list of folders is missing"},
        {"n zero", E([](Json& j) { j["steps"][0]["n"] = 0; }), "the plan breaks the safety rules"},
        {"n 1, 3", E([](Json& j) { j["steps"][1]["n"] = 3; }), "the plan breaks the safety rules"},
        {"staged outside", E([](Json& j) { j["steps"][1]["staged"] = "newdir/c.txt"; }),
         "the plan breaks the safety rules"},
    };
    for (const auto& row : rows) {
        const ReadResult result = readEdited(game, row.edit);
        EXPECT_EQ(result.damage, 6) << row.name;
        EXPECT_EQ(result.detail, row.detail) << row.name;
    }
}

TEST(PlanFiles, StateRoundTripAndRefusals) {
    txjournal::StateRecord record;
    ASSERT_TRUE(readStateEdited([](Json&) {}, &record).ok());
    EXPECT_EQ(record.seq, 4u);
    // Three steps with three marks each make nine letters, where p is pending, i is intent and d
    // is done.
    EXPECT_EQ(record.marks, "ppppppppp");
    EXPECT_EQ(record.format, 3);
    ASSERT_EQ(record.dirs.size(), 1u);

    using E = std::function<void(Json&)>;
    struct Row {
        const char* name;
        E edit;
        int damage;
        const char* detail;
    };
    // Damage 0 with an empty message means the record was accepted. Empty marks pass because
    // `readState` is given only the id, not the plan, and so cannot compare the number of letters
    // with the number of steps. A folder's identity goes with its mark: "done" needs volume and
    // index, and "pending" must not have them.
    const Row rows[] = {
        {"letters p i d", E([](Json& j) { j["marks"] = "pidpidpid"; }), 0, ""},
        {"empty marks", E([](Json& j) { j["marks"] = ""; }), 0, ""},
        {"capital plan", E([](Json& j) { j["plan"] = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"; }), 0, ""},
        {"done folder", E([](Json& j) { j["dirs"][0] = Json::parse(R"({"mark":"done","volume":1,"index":2})"); }), 0, ""},
        {"mark x", E([](Json& j) { j["marks"] = "ppxpppppp"; }), 6, "unknown mark"},
        {"seq -1", E([](Json& j) { j["seq"] = -1; }), 6, "a field is missing or has the wrong type"},
        {"other id", E([](Json& j) { j["id"] = "b"; }), 6, "the id inside the file does not match the file name"},
        {"plan not sha", E([](Json& j) { j["plan"] = "abc"; }), 6, "the plan checksum is not a SHA-256"},
        {"state x", E([](Json& j) { j["state"] = "done"; }), 6, "unknown transaction state"},
        {"done without identity", E([](Json& j) { j["dirs"][0] = Json::parse(R"({"mark":"done"})"); }), 6,
         "a folder is done but has no identity"},
        {"pending with identity",
         E([](Json& j) { j["dirs"][0] = Json::parse(R"({"mark":"pending","volume":1,"index":2})"); }), 6,
         "a folder that is not done has unexpected fields"},
        {"mark gone", E([](Json& j) { j["dirs"][0]["mark"] = "gone"; }), 6, "a folder has no known mark"},
        {"no dirs", E([](Json& j) { j.erase("dirs"); j["x"] = 1; }), 6, "the folder marks are missing"},
        {"format 1 with dirs", E([](Json& j) { j["format"] = 1u; }), 6, "a field is missing or has the wrong type"},
    };
    for (const auto& row : rows) {
        const ReadResult result = readStateEdited(row.edit);
        EXPECT_EQ(result.damage, row.damage) << row.name;
        EXPECT_EQ(result.detail, row.detail) << row.name;
    }
}

TEST(PlanFiles, StateWriterMembers) {
    txengine::Plan plan = txtest::samplePlan();
    plan.seq = 2;
    plan.state = txjournal::TxState::applying;
    // The letters of a step begin with the backup mark, followed by the mark of the new file. Done
    // and intent on the first step therefore give "di", and the other seven marks stay "p", which
    // makes "dippppppp".
    plan.steps[0].backupMark = txjournal::Mark::done;
    plan.steps[0].newMark = txjournal::Mark::intent;
    plan.dirs[0].mark = txjournal::FolderMark::done;
    plan.dirs[0].volume = 5;
    plan.dirs[0].index = 6;
    const std::string sum = txtest::shaOf("p");
    const std::string text = txjournal::writeState(plan, sum);
    EXPECT_EQ(text.rfind(R"({"sha256":")", 0), 0u);
    // One unbroken piece of text is searched for, so order and spacing of the members are tested
    // too. The leading comma shows that "state" follows the checksum.
    EXPECT_NE(text.find(R"(,"state":{"dirs":[{"index":6,"mark":"done","volume":5}],"format":3,"id":"20260101_120000_abcd","marks":"dippppppp")"),
              std::string::npos)
        << text;
}

// Every truncation and every single changed byte of a sound plan, state or
// register file is refused, never half-read.
TEST(PlanFiles, DamagedBytesAreAlwaysRefused) {
    Game game;
    txengine::Plan plan = txtest::samplePlan();
    std::string sum;
    const std::string planText = txjournal::writePlan(plan, &sum);
    // The plan text does not hold the sequence number, so changing it here leaves `sum` valid for
    // the plan written above.
    plan.seq = 3;
    const std::string stateText = txjournal::writeState(plan, sum);
    const std::string registerText =
        txregistry::serializeRegister({{plan.id, sum, txregistry::Phase::active, "2026-01-01T00:00:00", ""}}, 4);

    // `which` is 0 for the plan, 1 for the state and 2 for the register. The register's parser
    // takes the whole text itself; the other two must get through both `loadCanonical` and their
    // own reader to count as accepted.
    auto accepted = [&](const std::string& text, int which) {
        if (which == 2) {
            std::vector<txregistry::Entry> entries;
            std::uint64_t seq = 0;
            return txregistry::parseRegister(text, entries, seq).damage == 0;
        }
        Json inner;
        std::string checksum;
        if (!txjournal::loadCanonical(text, which == 0 ? "plan" : "state", inner, checksum).ok()) return false;
        if (which == 0) {
            txengine::Plan out;
            return txjournal::readPlan(inner, plan.id, game.dir, out).ok();
        }
        txjournal::StateRecord record;
        return txjournal::readState(inner, plan.id, record).ok();
    };
    const std::string texts[] = {planText, stateText, registerText};
    for (int which = 0; which < 3; ++which) {
        const std::string& text = texts[which];
        // The undamaged text has to be accepted first. Otherwise every refusal below would be met
        // for the wrong reason.
        ASSERT_TRUE(accepted(text, which)) << which;
        // `cut` starts at 0, the empty text, and stays below the full length, since the whole text
        // is sound.
        for (std::size_t cut = 0; cut < text.size(); ++cut) EXPECT_FALSE(accepted(text.substr(0, cut), which)) << cut;
        for (std::size_t at = 0; at < text.size(); ++at) {
            // A digit, a letter and a space can leave the JSON well formed, the quote and the
            // brace break its structure, and 0xff occurs nowhere in UTF-8.
            for (const char replacement : {'\0', ' ', '0', 'x', '"', '}', '\xff'}) {
                // Putting in the byte that is already there damages nothing: the second byte of
                // the plan text is a quote, so the quote is skipped at that place.
                if (text[at] == replacement) continue;
                std::string damaged = text;
                damaged[at] = replacement;
                // The replacement is printed as a number because a zero byte or 0xff would not be
                // readable in the message.
                EXPECT_FALSE(accepted(damaged, which)) << which << " at " << at << " -> " << int(replacement);
            }
        }
    }
}
