/*
 * Checks the transaction register in .vintrel/transactions.json: its canonical text with a
 * checksum, the verdicts on damaged or missing files, and the saves that add, start and close
 * entries. Many tests change the register through an open one, then compare what it holds, the
 * bytes on disk and a parse of those bytes. Expected documents are also built through the general
 * JSON functions, so the register's writer and reader are not checked against each other alone.
 * Layers around the file operations make chosen calls fail or hand back altered bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/faulty_fileops.h"
#include "txn/folder_status.h"
#include "txn/txregistry.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using txjournal::Json;
using txregistry::Entry;
using txregistry::Phase;
using txtest::Game;

namespace {

// Kept at namespace scope so that the many lambdas below can use it without a capture. It is a
// checksum of 64 lower-case hex digits; tests that need an invalid one cut off its first digit.
const std::string kPlan = txtest::shaOf("plan");

// Nothing is judged here: the transactions may be entries of the wrong type, and callers alter the
// result afterwards, so that documents arise which the register's own writer would not make.
Json registryWith(Json transactions, std::uint64_t seq = 3) {
    Json registry = Json::object();
    registry["format"] = 1u;
    registry["seq"] = seq;
    registry["transactions"] = std::move(transactions);
    return registry;
}

// A null outcome leaves the member out, which differs from an empty string: a closed entry without
// the member is refused, while one whose outcome is "" is accepted.
Json entry(const std::string& id, const std::string& phase, const char* outcome = nullptr) {
    Json e = Json::object();
    e["id"] = id;
    e["plan"] = kPlan;
    e["phase"] = phase;
    e["created"] = "2026-01-01T00:00:00";
    if (outcome) e["outcome"] = outcome;
    return e;
}

// The checksum covers the compact text of the registry member alone, not the whole document. As it
// is computed from whatever registry is passed in, a faulty registry still gets a fitting
// checksum, and the reader's verdict then comes from the checks behind the checksum.
std::string documentOf(const Json& registry) {
    Json document = Json::object();
    document["registry"] = registry;
    document["sha256"] = txjournal::sha256OfText(txjournal::compactText(registry));
    return txjournal::compactText(document);
}

txregistry::ParseResult parse(const std::string& text) {
    std::vector<Entry> entries;
    std::uint64_t seq = 0;
    return txregistry::parseRegister(text, entries, seq);
}

// The register loads exactly as a fresh parse of the file's bytes says.
void loadsAsAFreshParse(Game& game, const std::string& where) {
    SCOPED_TRACE(where);
    // The bytes are read and parsed here independently of the load, so they serve as the
    // yardstick. If loading ever reused something remembered from an earlier read or save although
    // the file had changed, its verdict, entries or seq would differ from this parse.
    const std::string bytes = game.read(".vintrel/transactions.json");
    std::vector<Entry> entries;
    std::uint64_t seq = 0;
    const txregistry::ParseResult fresh = txregistry::parseRegister(bytes, entries, seq);
    const auto loaded = txregistry::loadRegister(game.ops, game.dir);
    EXPECT_EQ(loaded.damage, fresh.damage);
    EXPECT_EQ(loaded.detail, fresh.detail);
    // With the file in place there are just two possible outcomes, loaded or unusable; the absent
    // condition would be an error here. Entries and seq are compared only for a sound text.
    EXPECT_EQ(loaded.condition, fresh.damage == 0 ? txregistry::kLoaded : txregistry::kUnusable);
    if (fresh.damage == 0) {
        EXPECT_EQ(loaded.entries, entries);
        EXPECT_EQ(loaded.seq, seq);
    }
}

// Writes the register's new text over it and gives it back its modification
// time, as an edit within one tick of a coarse clock leaves it.
void rewriteKeepingTime(Game& game, const std::string& text) {
    // The time has to be taken before the file is opened for writing, since the write itself
    // changes it.
    const fs::path file = txregistry::registerPath(game.dir);
    const fs::file_time_type modified = fs::last_write_time(file);
    {
        // The file is truncated and filled in place, not replaced by another one. The braces
        // matter: the stream is closed at their end, which flushes its buffer, and only then is
        // the time put back. With the stream still open, a later flush would set a new
        // modification time and undo the purpose.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    fs::last_write_time(file, modified);
    ASSERT_EQ(game.read(".vintrel/transactions.json"), text);
}

}  // namespace

TEST(Register, WriterMakesTheCanonicalDocument) {
    const std::string empty = txregistry::serializeRegister({}, 1);
    // An empty register still has its transactions member, as an empty array, and its members
    // stand in alphabetical order. The checksum that follows is taken over exactly this inner
    // text.
    const std::string inner = R"({"format":1,"seq":1,"transactions":[]})";
    EXPECT_EQ(empty, R"({"registry":)" + inner + R"(,"sha256":")" + txjournal::sha256OfText(inner) + "\"}");
    const std::vector<Entry> entries = {{"a", kPlan, Phase::closed, "t", "committed"}, {"b", kPlan, Phase::active, "t", ""}};
    const std::string text = txregistry::serializeRegister(entries, 7);
    // The members of an entry are in alphabetical order too, so outcome comes between id and phase
    // when it is present. The order is part of the format, because the reader refuses a file whose
    // text is not canonical.
    EXPECT_NE(text.find(R"({"created":"t","id":"a","outcome":"committed","phase":"closed","plan":")"), std::string::npos);
    std::vector<Entry> back;
    std::uint64_t seq = 0;
    ASSERT_EQ(txregistry::parseRegister(text, back, seq).damage, 0);
    EXPECT_EQ(back, entries);
    EXPECT_EQ(seq, 7u);
}

// The writer gives byte for byte the compact text of the document, whatever
// the texts it carries (a hand-edited register keeps what it says).
TEST(Register, WriterAgreesWithTheCompactTextForAnyText) {
    // The explicit length 9 keeps the NUL inside the third-but-one kind of text: without it the
    // string would end after "nul ". The broken sequences are not valid UTF-8, so they test how
    // the writer treats bytes that JSON text cannot carry as they are.
    const std::string texts[] = {"",
                                 "2026-01-01T00:00:00",
                                 "quote \" and back\\slash",
                                 std::string("nul \0 tab", 9) + "\t new\nline \x1f unit",
                                 "del \x7f",
                                 "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "broken \xc3 and \xff\xfe",
                                 "/slash </script> \\u0041"};
    for (const std::string& text : texts) {
        const std::vector<Entry> entries = {{"a", kPlan, Phase::closed, text, text}, {"b", kPlan, Phase::active, text, ""}};
        Json list = Json::array();
        for (const Entry& e : entries) {
            Json item = Json::object();
            item["id"] = e.id;
            item["plan"] = e.plan;
            item["phase"] = txregistry::phaseName(e.phase);
            item["created"] = e.created;
            // Only a closed entry carries an outcome member, so the active entry must be written
            // without one, not with an empty string.
            if (e.phase == Phase::closed) item["outcome"] = e.outcome;
            list.push_back(std::move(item));
        }
        EXPECT_EQ(txregistry::serializeRegister(entries, 12), documentOf(registryWith(list, 12))) << text;
        // Created and outcome are free text: none of these strings makes the register unsound, not
        // even an empty outcome on a closed entry.
        EXPECT_EQ(parse(txregistry::serializeRegister(entries, 12)).damage, 0) << text;
    }
    // Each byte alone, and between plain letters, in every field the writer
    // writes from an entry.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        for (const std::string& text : {one, "a" + one + "b"}) {
            // The same byte goes into the id and the plan as well, where the reader would refuse
            // most values. Hence only the two writers are compared here and the result is not
            // parsed.
            const std::vector<Entry> entries = {{text, text, Phase::closed, text, text}};
            Json item = Json::object();
            item["id"] = text;
            item["plan"] = text;
            item["phase"] = "closed";
            item["created"] = text;
            item["outcome"] = text;
            EXPECT_EQ(txregistry::serializeRegister(entries, 3), documentOf(registryWith(Json::array({item}), 3)))
                << "byte " << byte;
        }
    }
}

TEST(Register, ParseTable) {
    const std::string good = documentOf(registryWith(Json::array({entry("a", "prepared")})));
    std::string spaced = good;
    // The space goes between the two outer members, outside the text that the checksum covers. The
    // checksum therefore still fits, and only the comparison with the canonical form can refuse
    // the file.
    spaced.insert(spaced.find(",\"sha256\""), " ");
    std::string changed = good;
    // The replacement has the same length and leaves the old checksum in place. "prepaxed" is also
    // an unknown phase, but the expected verdict is the checksum's, so this row holds the order of
    // the checks: checksum first, then the entries.
    changed.replace(changed.find("prepared"), 8, "prepaxed");
    // Wraps a single entry in an otherwise sound register with a fitting checksum, so that the
    // entry's own rules decide the verdict.
    auto bad = [](Json e) { return documentOf(registryWith(Json::array({std::move(e)}))); };
    Json withExtra = registryWith(Json::array());
    withExtra["x"] = 1u;
    Json format2 = registryWith(Json::array());
    format2["format"] = 2u;
    Json formatNeg = registryWith(Json::array());
    formatNeg["format"] = -1;
    Json prepWithOutcome = entry("a", "prepared", "committed");
    Json badPlan = entry("a", "prepared");
    badPlan["plan"] = kPlan.substr(1);
    Json badCreated = entry("a", "prepared");
    badCreated["created"] = 5u;
    // The same register's members in another order, a member twice, and a
    // letter of an entry written as an escape: each has the right checksum
    // and is refused for its form alone.
    const std::string inner = txjournal::compactText(registryWith(Json::array({entry("a", "prepared")})));
    const std::string sum = "\"" + txjournal::sha256OfText(inner) + "\"";
    const std::string sumFirst = R"({"sha256":)" + sum + R"(,"registry":)" + inner + "}";
    const std::string sumTwice = R"({"registry":)" + inner + R"(,"sha256":"0","sha256":)" + sum + "}";
    std::string escapedLetter = good;
    escapedLetter.replace(escapedLetter.find("prepared"), 1, "\\u0070");
    struct Row {
        const char* name;
        std::string text;
        int damage;
        const char* detail;
    };
    // Damage numbers and detail texts are both fixed, as the same number can stand for several
    // reasons: 6 covers each wrong field, and 4 both a wrong checksum and a form that is not
    // canonical. The last row nests 100000 brackets, and the reader has to return its ordinary
    // verdict for invalid JSON instead of exhausting the stack.
    const Row rows[] = {
        {"good", good, 0, ""},
        {"empty", "", 1, "the file is empty"},
        {"zeros", std::string(10, '\0'), 2, "the file contains only zero bytes"},
        {"truncated", good.substr(0, 20), 3, "not valid JSON (truncated or damaged)"},
        {"not a register", R"({"plan":{},"sha256":"x"})", 6, "not a transaction register"},
        {"changed value", changed, 4, "the content does not match its checksum"},
        {"one space", spaced, 4, "the file is not in canonical form"},
        {"checksum first", sumFirst, 4, "the file is not in canonical form"},
        {"checksum twice", sumTwice, 4, "the file is not in canonical form"},
        {"escaped letter", escapedLetter, 4, "the file is not in canonical form"},
        {"no format", documentOf(Json::parse(R"({"seq":1,"transactions":[]})")), 6, "no format version"},
        {"format 2", documentOf(format2), 5, "written by a program version with another register format"},
        {"format -1", documentOf(formatNeg), 6, "no format version"},
        {"extra member", documentOf(withExtra), 6, "a field is missing or has the wrong type"},
        {"entry not object", bad(Json(1u)), 6, "an entry is not an object"},
        {"created not string", bad(badCreated), 6, "an entry field is missing or has the wrong type"},
        {"unknown phase", bad(entry("a", "open")), 6, "an entry has an unknown phase"},
        {"closed without outcome", bad(entry("a", "closed")), 6, "a closed entry has no outcome"},
        {"prepared with outcome", bad(prepWithOutcome), 6, "an entry has unexpected fields"},
        {"id of 81", bad(entry(std::string(81, 'a'), "prepared")), 6, "an entry has an invalid id or plan checksum"},
        {"id with dot", bad(entry("a.b", "prepared")), 6, "an entry has an invalid id or plan checksum"},
        {"id that climbs", bad(entry("..", "prepared")), 6, "an entry has an invalid id or plan checksum"},
        {"plan of 63", bad(badPlan), 6, "an entry has an invalid id or plan checksum"},
        {"twice", documentOf(registryWith(Json::array({entry("a", "prepared"), entry("a", "active")}))), 6,
         "the same transaction is registered twice"},
        {"deep", R"({"registry":)" + std::string(100000, '[') + "}", 3, "not valid JSON (truncated or damaged)"},
    };
    for (const auto& row : rows) {
        const auto result = parse(row.text);
        EXPECT_EQ(result.damage, row.damage) << row.name;
        EXPECT_EQ(result.detail, row.detail) << row.name;
    }
}

TEST(Register, LoadingJudgesWhatIsOnDisk) {
    using txregistry::kAbsent;
    using txregistry::kLoaded;
    using txregistry::kUnusable;
    const fs::path working = ".vintrel";
    const std::string pendingName = ".vintrel/transactions.json.new";
    struct Row {
        const char* name;
        std::function<void(const Game&)> make;
        std::int32_t condition;
        std::int32_t damage;
        const char* detail;
    };
    // A missing register counts as absent only while nothing speaks for work already begun. Empty
    // sub-folders, an unfinished pending text or a first version with only prepared entries leave
    // it absent; a single journal or staged file, an active entry or a pending seq of 2 makes it
    // unusable, because starting afresh would then lose track of transactions. A sound register
    // loads even with junk in the pending file beside it.
    const Row rows[] = {
        {"fresh folder", [](const Game&) {}, kAbsent, 0, ""},
        {"empty journal sub-folder", [](const Game& g) { fs::create_directories(g.dir / ".vintrel/journal/sub"); },
         kAbsent, 0, ""},
        {"journal file", [](const Game& g) { g.write(".vintrel/journal/sub/x.txt", "x"); }, kUnusable, 8,
         "the register is missing but journal files exist"},
        {"staged file", [](const Game& g) { g.write(".vintrel/staging/a/b", "x"); }, kUnusable, 8,
         "the register is missing but staged files exist"},
        {"pending first version", [&](const Game& g) {
             g.write(pendingName, documentOf(registryWith(Json::array({entry("a", "prepared")}), 1)));
         },
         kAbsent, 0, ""},
        {"pending with active entry", [&](const Game& g) {
             g.write(pendingName, documentOf(registryWith(Json::array({entry("a", "active")}), 1)));
         },
         kUnusable, 8, "the pending register shows transactions that had started"},
        {"pending seq 2", [&](const Game& g) {
             g.write(pendingName, documentOf(registryWith(Json::array({entry("a", "prepared")}), 2)));
         },
         kUnusable, 8, "the pending register is not a first version"},
        {"pending truncated", [&](const Game& g) { g.write(pendingName, "{\"regis"); }, kAbsent, 0, ""},
        {"pending folder", [&](const Game& g) { fs::create_directories(g.dir / pendingName); }, kUnusable, 8,
         "a folder is in the place of the pending register"},
        {"register folder", [](const Game& g) { fs::create_directories(g.dir / ".vintrel/transactions.json"); },
         kUnusable, 6, "a folder is in the place of the register"},
        {"zero bytes", [](const Game& g) { g.write(".vintrel/transactions.json", ""); }, kUnusable, 1,
         "the file is empty"},
        {"sound with pending beside", [&](const Game& g) {
             g.write(".vintrel/transactions.json", documentOf(registryWith(Json::array({entry("a", "closed", "x")}))));
             g.write(pendingName, "junk");
         },
         kLoaded, 0, ""},
    };
    for (const auto& row : rows) {
        // Each row gets its own game folder, so the files of one row cannot influence the verdict
        // on the next.
        Game game;
        row.make(game);
        const txregistry::Register reg = txregistry::loadRegister(game.ops, game.dir);
        EXPECT_EQ(reg.condition, row.condition) << row.name;
        EXPECT_EQ(reg.damage, row.damage) << row.name;
        EXPECT_EQ(reg.detail, row.detail) << row.name;
        EXPECT_EQ(reg.path, game.dir / ".vintrel/transactions.json");
        // An unusable register hands out no entries, so a caller that looks at the list alone
        // finds no half-read content there.
        if (reg.condition == kUnusable) EXPECT_TRUE(reg.entries.empty());
    }
}

TEST(Register, UnreadableRegisterKeepsTheFailedStatus) {
    Game game;
    testsupport::FaultyFileOps faulty(game.ops);
    // Win32 error 5 is "access denied". A register that exists but cannot be read must not pass
    // for an absent one, and the original status has to survive in readStatus next to the general
    // detail text.
    faulty.failAt(fileops::Slot::stat, 1, fileops::Status::fromWin32(fileops::Op::stat, 5));
    const auto reg = txregistry::loadRegister(faulty, game.dir);
    EXPECT_EQ(reg.condition, txregistry::kUnusable);
    EXPECT_EQ(reg.damage, 7);
    EXPECT_EQ(reg.detail, "the file could not be read");
    EXPECT_EQ(testsupport::winErrorOf(reg.readStatus), 5);
    std::unique_ptr<txregistry::OpenRegister> open;
    // Call numbers count from the creation of the fault layer, not from this line, so the third
    // stat is one that openRegister makes. It must return the same error and leave the pointer
    // empty.
    faulty.failAt(fileops::Slot::stat, 3, fileops::Status::fromWin32(fileops::Op::stat, 5));
    EXPECT_EQ(testsupport::winErrorOf(txregistry::openRegister(faulty, game.dir, open)), 5);
    EXPECT_FALSE(open);
}

TEST(Register, EnsureAddActivateClose) {
    Game game;
    // The second call to ensureRegister must find the register and leave its bytes alone; writing
    // it again would raise seq or drop entries.
    ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
    const std::string text = game.read(".vintrel/transactions.json");
    EXPECT_EQ(text, txregistry::serializeRegister({}, 1));
    EXPECT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
    EXPECT_EQ(game.read(".vintrel/transactions.json"), text);

    std::unique_ptr<txregistry::OpenRegister> reg;
    ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
    std::string upper = kPlan;
    // Plan checksums are accepted in either case, both when adding and when looking up, but stored
    // in lower case. The stored form matters because later comparisons and the canonical text rest
    // on it.
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    ASSERT_TRUE(reg->add("a", upper));
    EXPECT_EQ(reg->find("a")->plan, kPlan);  // stored lower-case
    EXPECT_EQ(reg->seq(), 2u);
    // Refused calls write nothing: the expected seq still goes from 2 to 3 with the next
    // successful change. An id or plan checksum of invalid form is reported with the same error as
    // a plan that differs from the registered one.
    EXPECT_TRUE(txregistry::isRegisterError(reg->add("a", kPlan), txregistry::Errc::alreadyRegistered));
    EXPECT_TRUE(txregistry::isRegisterError(reg->add("a.b", kPlan), txregistry::Errc::otherPlan));
    EXPECT_TRUE(txregistry::isRegisterError(reg->add("c", "abc"), txregistry::Errc::otherPlan));
    EXPECT_TRUE(txregistry::isRegisterError(reg->markActive("zz", kPlan), txregistry::Errc::notRegistered));
    EXPECT_TRUE(txregistry::isRegisterError(reg->markActive("a", txtest::shaOf("other")), txregistry::Errc::otherPlan));
    ASSERT_TRUE(reg->markActive("a", upper));
    ASSERT_TRUE(reg->markActive("a", kPlan));  // already active: nothing written
    EXPECT_EQ(reg->seq(), 3u);
    ASSERT_TRUE(reg->close("a", kPlan, "committed"));
    EXPECT_EQ(reg->seq(), 4u);
    // Closing again with the same outcome succeeds without a write, so a caller may repeat the
    // call after an interruption. Another outcome, or starting a closed entry, contradicts what is
    // recorded and is refused.
    EXPECT_TRUE(reg->close("a", kPlan, "committed"));
    EXPECT_EQ(reg->seq(), 4u);
    EXPECT_TRUE(txregistry::isRegisterError(reg->close("a", kPlan, "rolled_back"), txregistry::Errc::contradiction));
    EXPECT_TRUE(txregistry::isRegisterError(reg->markActive("a", kPlan), txregistry::Errc::contradiction));
    // A prepared entry may be closed directly.
    ASSERT_TRUE(reg->add("b", kPlan));
    ASSERT_TRUE(reg->close("b", kPlan, "rolled_back"));

    const auto loaded = txregistry::loadRegister(game.ops, game.dir);
    ASSERT_EQ(loaded.condition, txregistry::kLoaded);
    // The first version has seq 1 and each real change adds one: a added 2, started 3, closed 4, b
    // added 5, closed 6. The repeated calls in between do not count.
    EXPECT_EQ(loaded.seq, 6u);
    ASSERT_EQ(loaded.entries.size(), 2u);
    EXPECT_EQ(loaded.find("a")->outcome, "committed");
    // Ids are compared with regard to case, unlike plan checksums.
    EXPECT_FALSE(loaded.find("A"));
    EXPECT_FALSE(game.exists(".vintrel/transactions.json.new"));
}

// What a save leaves on disk and a register edited by hand load exactly as a
// fresh parse of the file's bytes says, whatever this program read or wrote
// before.
TEST(Register, LoadingAgreesWithAFreshParseOfTheBytes) {
    Game game;
    ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
    std::unique_ptr<txregistry::OpenRegister> reg;
    ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
    std::string upper = kPlan;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    const auto agrees = [&](const std::string& where) { loadsAsAFreshParse(game, where); };
    // The steps build on one another and must run in this order. Together they take seq from 1 to
    // 6, and after each one the file is loaded and compared with a fresh parse.
    const std::vector<std::pair<std::string, std::function<bool()>>> steps = {
        {"add", [&] { return reg->add("a", upper).isOk(); }},
        {"activate", [&] { return reg->markActive("a", kPlan).isOk(); }},
        {"add another", [&] { return reg->add("b", kPlan).isOk(); }},
        {"close", [&] { return reg->close("a", kPlan, "committed").isOk(); }},
        {"close prepared", [&] { return reg->close("b", kPlan, "rolled_back").isOk(); }},
    };
    for (const auto& [name, step] : steps) {
        ASSERT_TRUE(step()) << name;
        agrees(name);
    }
    // Edited by hand, same size: one digit of the sequence number, then a
    // letter of the checksum.
    std::string text = game.read(".vintrel/transactions.json");
    // The search text is six characters long, so the index lands on the first digit of the number.
    // At this point seq is 6 and becomes 7; a 9 would become 8, so that the file keeps its size in
    // either case.
    const std::size_t seqAt = text.find("\"seq\":") + 6;
    text[seqAt] = text[seqAt] == '9' ? '8' : static_cast<char>(text[seqAt] + 1);
    game.write(".vintrel/transactions.json", text);
    agrees("sequence edited");
    // The document ends with a quote and a brace, so the third character from the end is the last
    // digit of the checksum. This edit is made on top of the previous one.
    text[text.size() - 3] = text[text.size() - 3] == 'a' ? 'b' : 'a';
    game.write(".vintrel/transactions.json", text);
    agrees("checksum edited");

    // Edited by hand right after this program saved it, before its next load:
    // same size with the time kept, a byte more, a byte less; each on top of
    // a fresh save.
    struct Edit {
        const char* what;
        std::function<std::string(std::string)> make;
    };
    // The offsets 9, 10 and 8 are the lengths of the search texts, so each index points at the
    // first character of the value. The swaps always pick a different character: the phase of the
    // new entry begins with p, which becomes c. The last row changes nothing and must still load
    // as sound, so a rewritten file may not be refused just for having been touched.
    const Edit edits[] = {
        {"an entry's phase letter, same size and time",
         [](std::string t) {
             const std::size_t at = t.find("\"phase\":\"") + 9;
             t[at] = t[at] == 'c' ? 'x' : 'c';
             return t;
         }},
        {"a checksum digit, same size and time",
         [](std::string t) {
             const std::size_t at = t.find("\"sha256\":\"") + 10;
             t[at] = t[at] == '0' ? '1' : '0';
             return t;
         }},
        {"the last entry's plan in capitals, same size and time",
         [](std::string t) {
             const std::size_t at = t.rfind("\"plan\":\"") + 8;
             for (std::size_t i = at; i < at + 64; ++i) t[i] = static_cast<char>(std::toupper(t[i]));
             return t;
         }},
        {"a space appended", [](std::string t) { return t + " "; }},
        {"the last byte cut", [](std::string t) { return t.substr(0, t.size() - 1); }},
        {"the same bytes written again", [](std::string t) { return t; }},
    };
    int saved = 0;
    for (const Edit& edit : edits) {
        std::unique_ptr<txregistry::OpenRegister> again;
        // Every edit starts from an empty register with seq 40, so edits do not pile up, and the
        // save under test writes seq 41 with a single entry.
        game.write(".vintrel/transactions.json", txregistry::serializeRegister({}, 40));
        ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, again));
        ASSERT_TRUE(again->add("e" + std::to_string(++saved), kPlan)) << edit.what;
        agrees(std::string("saved, before: ") + edit.what);
        rewriteKeepingTime(game, edit.make(game.read(".vintrel/transactions.json")));
        agrees(edit.what);
        // Loaded a second time without any change to the file, since the first load after the edit
        // could itself leave something remembered that spoils the next one.
        agrees(std::string("again: ") + edit.what);
    }
}

// A save ended at each of its file calls (every later call failing, as in a
// process that ends there) leaves a register that this same process, which
// read and wrote it before, loads exactly as a fresh parse; it opens again
// and takes the next save.
TEST(Register, ASaveEndedAtEachCallLoadsAsAFreshParseAndTakesTheNextSave) {
    bool completed = false;
    // Each round lets the save get one call further: n = 1 fails its first call, n = 2 its second,
    // and so on. The loop ends with the first round in which the save is through before the
    // failing call is reached. The limit of 64 only keeps a save that never succeeds from looping
    // without end, and the check after the loop reports that case.
    for (int n = 1; !completed && n < 64; ++n) {
        SCOPED_TRACE("ended at call " + std::to_string(n));
        Game game;
        ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
        {
            // This open register is gone at the end of the block, before the same folder is opened
            // again through the fault layer.
            std::unique_ptr<txregistry::OpenRegister> reg;
            ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
            ASSERT_TRUE(reg->add("a", kPlan));
            ASSERT_TRUE(reg->markActive("a", kPlan));
        }
        loadsAsAFreshParse(game, "before");
        const std::string before = game.read(".vintrel/transactions.json");
        testsupport::FaultyFileOps faulty(game.ops);
        std::unique_ptr<txregistry::OpenRegister> reg;
        ASSERT_TRUE(txregistry::openRegister(faulty, game.dir, reg));
        // Set only after the register is open, and counted from the calls made so far, so the
        // failures hit the calls of close and not those of opening.
        faulty.failAllFrom(faulty.totalCalls() + n);
        completed = reg->close("a", kPlan, "committed").isOk();
        const std::string after = game.read(".vintrel/transactions.json");
        // After an ended save the file holds either the old bytes or a whole new version, never a
        // mixture. Which of the two it is depends on whether the move had taken place.
        if (!completed) EXPECT_TRUE(after == before || parse(after).damage == 0);
        loadsAsAFreshParse(game, "after the save ended");

        std::unique_ptr<txregistry::OpenRegister> next;
        // Opened through the plain file operations, as a new start after the break would be.
        // Opening has to cope with whatever the ended save left behind, including a pending file.
        ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, next));
        ASSERT_TRUE(next->add("b", kPlan));
        loadsAsAFreshParse(game, "after the next save");
        const auto loaded = txregistry::loadRegister(game.ops, game.dir);
        // Entry a is there whether or not its closing reached the disk, since it was added
        // beforehand; its phase is left open here. The pending flag must be clear, so nothing of
        // the ended save is left after a complete one.
        ASSERT_EQ(loaded.entries.size(), 2u);
        EXPECT_EQ(loaded.entries[0].id, "a");
        EXPECT_EQ(loaded.entries[1].id, "b");
        EXPECT_FALSE(loaded.pending);
    }
    EXPECT_TRUE(completed);
}

// A save changes the register's own list only: a register loaded before it,
// and an entry shared from that one, keep what they read, whether or not
// anything else shares the list; and what the open register then holds is
// what the file reads as.
TEST(Register, ASaveLeavesListsHandedOutAsTheyWere) {
    // Expected lists the ids and phases after the change, in the order of adding: a change keeps
    // an entry in its place.
    struct Case {
        const char* name;
        std::function<fileops::Status(txregistry::OpenRegister&)> change;
        std::vector<std::pair<std::string, Phase>> expected;
    };
    const std::vector<Case> cases = {
        {"add", [](auto& reg) { return reg.add("d", kPlan); },
         {{"a", Phase::closed}, {"b", Phase::active}, {"c", Phase::prepared}, {"d", Phase::prepared}}},
        {"activate the last", [](auto& reg) { return reg.markActive("c", kPlan); },
         {{"a", Phase::closed}, {"b", Phase::active}, {"c", Phase::active}}},
        {"close the middle", [](auto& reg) { return reg.close("b", kPlan, "committed"); },
         {{"a", Phase::closed}, {"b", Phase::closed}, {"c", Phase::prepared}}},
        {"close a prepared one", [](auto& reg) { return reg.close("c", kPlan, "rolled_back"); },
         {{"a", Phase::closed}, {"b", Phase::active}, {"c", Phase::closed}}},
    };
    for (const Case& c : cases) {
        // Both ways are needed. With nothing held, the open register may be the only owner of its
        // list; with a copy held, changing a shared list in place would alter what the copy shows.
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", a loaded copy held" : ", nothing else held"));
            Game game;
            ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
            {
                std::unique_ptr<txregistry::OpenRegister> reg;
                ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
                // Gives one entry for each phase: a closed, b active, c prepared. The changes in
                // the table start from this state.
                for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(reg->add(id, kPlan));
                ASSERT_TRUE(reg->markActive("b", kPlan));
                ASSERT_TRUE(reg->close("a", kPlan, "committed"));
            }
            std::optional<txregistry::Register> copy;
            std::shared_ptr<const Entry> shared;
            std::vector<Entry> before;
            if (held) {
                copy = txregistry::loadRegister(game.ops, game.dir);
                ASSERT_EQ(copy->entries.size(), 3u);
                // A real copy of the entries is taken as the yardstick, because comparing the
                // loaded register with something that shares its list would prove nothing.
                before = copy->entries.items();
                shared = copy->entries.share(1);
            }
            std::unique_ptr<txregistry::OpenRegister> reg;
            ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
            ASSERT_TRUE(c.change(*reg));

            if (held) {
                EXPECT_EQ(copy->entries, before);
                // Index 1 is entry b, the one that "close the middle" changes. The shared entry
                // must still read as active with no outcome even though the register now has it
                // closed as committed.
                EXPECT_EQ(shared->id, "b");
                EXPECT_EQ(shared->phase, Phase::active);
                EXPECT_EQ(shared->outcome, "");
            }
            ASSERT_EQ(reg->entries().size(), c.expected.size());
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(reg->entries()[i].id, c.expected[i].first);
                EXPECT_EQ(reg->entries()[i].phase, c.expected[i].second);
                EXPECT_EQ(reg->entries()[i].plan, kPlan);
            }
            std::vector<Entry> fresh;
            std::uint64_t seq = 0;
            // Reads the file anew to show that the list in memory and the saved text are the same,
            // in content and in seq; a save that updated only one of them would fail here.
            ASSERT_EQ(txregistry::parseRegister(game.read(".vintrel/transactions.json"), fresh, seq).damage, 0);
            EXPECT_EQ(reg->entries(), fresh);
            EXPECT_EQ(reg->seq(), seq);
            loadsAsAFreshParse(game, "after the save");
        }
    }
}

// A folder status read before the saves of a change (its own entry added,
// started and closed, or an older entry closed first), through one open
// register or one per save, still says after them what it said: its
// entries, ids and texts stay as they were read.
TEST(Register, AStatusHandedOutKeepsWhatItSaidAcrossSaves) {
    using Save = std::function<fileops::Status(txregistry::OpenRegister&)>;
    // The saves of a case run one after another, and expected is the state after the last. In the
    // third case the first save closes an already closed entry with the same outcome and so writes
    // nothing; the status must survive that path too.
    struct Case {
        const char* name;
        std::vector<Save> saves;
        std::vector<std::pair<std::string, Phase>> expected;
    };
    const std::vector<Case> cases = {
        {"a change's own entry",
         {[](auto& reg) { return reg.add("d", kPlan); }, [](auto& reg) { return reg.markActive("d", kPlan); },
          [](auto& reg) { return reg.close("d", kPlan, "committed"); }},
         {{"a", Phase::closed}, {"b", Phase::active}, {"c", Phase::prepared}, {"d", Phase::closed}}},
        {"an older entry closed, then a new one",
         {[](auto& reg) { return reg.close("b", kPlan, "committed"); },
          [](auto& reg) { return reg.add("d", kPlan); }, [](auto& reg) { return reg.markActive("d", kPlan); }},
         {{"a", Phase::closed}, {"b", Phase::closed}, {"c", Phase::prepared}, {"d", Phase::active}}},
        {"the first entry closed again and the last one",
         {[](auto& reg) { return reg.close("a", kPlan, "committed"); },
          [](auto& reg) { return reg.close("c", kPlan, "rolled_back"); },
          [](auto& reg) { return reg.add("e", kPlan); }},
         {{"a", Phase::closed}, {"b", Phase::active}, {"c", Phase::closed}, {"e", Phase::prepared}}},
    };
    // Holds its own strings for everything a status says about an entry, including the description
    // made from it. Copies are essential: a reference or view into the status would change along
    // with it, and the comparison after the saves would always succeed.
    struct Seen {
        std::string id, plan, outcome, text;
        Phase phase;
        txregistry::Verdict verdict;
        bool operator==(const Seen&) const = default;
    };
    const auto seen = [](const txregistry::FolderStatus& status) {
        std::vector<Seen> out;
        for (const auto& t : status.transactions)
            out.push_back({std::string(t.id), t.entry->plan, t.entry->outcome, txregistry::describeEntry(t),
                           t.entry->phase, t.verdict});
        return out;
    };
    for (const Case& c : cases) {
        for (const bool reopen : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reopen ? ", a register opened per save" : ", one open register"));
            Game game;
            ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
            {
                std::unique_ptr<txregistry::OpenRegister> reg;
                ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
                for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(reg->add(id, kPlan));
                ASSERT_TRUE(reg->markActive("b", kPlan));
                ASSERT_TRUE(reg->close("a", kPlan, "committed"));
            }
            std::shared_ptr<const txregistry::FolderStatus> held;
            // Read before the first save and kept until after the last. Whatever the saves do to
            // the register's lists, the entries that this status refers to have to live on
            // unchanged.
            ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, held));
            const std::vector<Seen> before = seen(*held);
            const std::string text = txregistry::describeFolderStatus(*held);
            ASSERT_EQ(before.size(), 3u);

            std::unique_ptr<txregistry::OpenRegister> reg;
            for (const Save& save : c.saves) {
                // The first save always needs an open register. With reopen set, each further save
                // replaces it by a newly opened one, so the saves start from a loaded list and not
                // from the one that the previous save left in memory.
                if (!reg || reopen) ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
                ASSERT_TRUE(save(*reg));
            }
            EXPECT_EQ(seen(*held), before);
            EXPECT_EQ(txregistry::describeFolderStatus(*held), text);
            EXPECT_EQ(held->reg.entries.size(), 3u);

            txregistry::FolderStatus now;
            // A status read now must show the new state, which proves that the saves took effect
            // and that the old status stayed the same for a better reason than nothing having
            // changed.
            ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, now));
            ASSERT_EQ(now.reg.entries.size(), c.expected.size());
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(now.reg.entries[i].id, c.expected[i].first);
                EXPECT_EQ(now.reg.entries[i].phase, c.expected[i].second);
            }
            loadsAsAFreshParse(game, "after the saves");
        }
    }
}

// Every save writes what the whole writer writes for the list it leaves
// and the next seq, whichever entry it adds or changes (the first, one in the
// middle, the last, a new one), with outcomes that need escapes, through one
// open register or one per save (each loading the last text written or, after
// a hand copy, a text read from the file), with and without a loaded copy
// held meanwhile.
TEST(Register, EachSaveWritesWhatTheWholeWriterWrites) {
    using Step = std::function<fileops::Status(txregistry::OpenRegister&)>;
    // Contains quotes, a tab and a control byte, which JSON has to escape, and a two-byte UTF-8
    // character. The written outcome is thus longer than the string in memory, which would expose
    // a save that reckons positions from the unescaped length.
    const std::string odd = "rolled \"back\" \xc3\xa9\t\x01";
    // The order is fixed, since each step needs the entries left by the ones before it. Between
    // them they change an entry that is alone, first, in the middle and last, the positions where
    // the commas around it differ.
    const std::vector<std::pair<const char*, Step>> steps = {
        {"add the only one", [](auto& reg) { return reg.add("a", kPlan); }},
        {"start the only one", [](auto& reg) { return reg.markActive("a", kPlan); }},
        {"close the only one", [&](auto& reg) { return reg.close("a", kPlan, odd); }},
        {"add a second", [](auto& reg) { return reg.add("b", kPlan); }},
        {"add a third", [](auto& reg) { return reg.add("c", kPlan); }},
        {"start the last", [](auto& reg) { return reg.markActive("c", kPlan); }},
        {"close the middle", [](auto& reg) { return reg.close("b", kPlan, "committed"); }},
        {"close the last", [&](auto& reg) { return reg.close("c", kPlan, odd); }},
        {"add a fourth", [](auto& reg) { return reg.add("d", kPlan); }},
        {"start the fourth", [](auto& reg) { return reg.markActive("d", kPlan); }},
        {"close the fourth", [](auto& reg) { return reg.close("d", kPlan, "committed"); }},
    };
    for (const bool reopen : {false, true}) {
        for (const bool held : {false, true}) {
            for (const bool copiedByHand : {false, true}) {
                SCOPED_TRACE(std::string(reopen ? "a register opened per save" : "one open register") +
                             (held ? ", a loaded copy held" : "") + (copiedByHand ? ", the file copied by hand" : ""));
                Game game;
                ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
                std::unique_ptr<txregistry::OpenRegister> reg;
                std::optional<txregistry::Register> copy;
                for (const auto& [name, step] : steps) {
                    SCOPED_TRACE(name);
                    if (copiedByHand && reopen) {
                        // The same bytes written again by hand: the next load
                        // compares or parses them, as it finds them.
                        rewriteKeepingTime(game, game.read(".vintrel/transactions.json"));
                    }
                    if (!reg || reopen) ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
                    // Replaced at each step, so a copy of the state just before the save is alive
                    // while the save runs.
                    if (held) copy = txregistry::loadRegister(game.ops, game.dir);
                    ASSERT_TRUE(step(*reg));
                    const std::string bytes = game.read(".vintrel/transactions.json");
                    std::vector<Entry> fresh;
                    std::uint64_t seq = 0;
                    ASSERT_EQ(txregistry::parseRegister(bytes, fresh, seq).damage, 0);
                    // The whole text is written anew from the list and seq and compared byte by
                    // byte. A save that puts together its text from parts of the old one must
                    // arrive at exactly the same document, checksum included.
                    EXPECT_EQ(bytes, txregistry::serializeRegister(reg->entries(), reg->seq()));
                    EXPECT_EQ(reg->entries(), fresh);
                    EXPECT_EQ(reg->seq(), seq);
                }
                std::vector<Entry> fresh;
                std::uint64_t seq = 0;
                ASSERT_EQ(txregistry::parseRegister(game.read(".vintrel/transactions.json"), fresh, seq).damage, 0);
                ASSERT_EQ(fresh.size(), 4u);
                EXPECT_EQ(fresh[0].outcome, odd);
                EXPECT_EQ(fresh[1].outcome, "committed");
                EXPECT_EQ(fresh[2].outcome, odd);
                EXPECT_EQ(fresh[3].phase, Phase::closed);
                // All eleven steps are real changes, so seq goes from 1 to 12 whichever
                // combination of the three settings is running.
                EXPECT_EQ(seq, steps.size() + 1);
                loadsAsAFreshParse(game, "after the saves");
            }
        }
    }
}

TEST(Register, FailedSaves) {
    Game game;
    ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
    const std::string before = game.read(".vintrel/transactions.json");
    testsupport::FaultyFileOps faulty(game.ops);
    std::unique_ptr<txregistry::OpenRegister> reg;
    ASSERT_TRUE(txregistry::openRegister(faulty, game.dir, reg));

    // A failure before the move leaves the old register and no pending file; the object stays usable.
    faulty.failAt(fileops::Slot::flushFile, 1, testsupport::simulatedCrash());
    EXPECT_FALSE(reg->add("a", kPlan));
    EXPECT_EQ(game.read(".vintrel/transactions.json"), before);
    EXPECT_FALSE(game.exists(".vintrel/transactions.json.new"));
    EXPECT_FALSE(reg->mustReread());
    // The same change on the same object now succeeds, since the fault applies to a single call
    // and the failed save left no trace in the object.
    ASSERT_TRUE(reg->add("a", kPlan));

    // A failure after the move: everything further is refused until the register is opened again.
    faulty.failAt(fileops::Slot::flushFolder, faulty.calls(fileops::Slot::flushFolder) + 2, testsupport::simulatedCrash());
    EXPECT_FALSE(reg->add("b", kPlan));
    EXPECT_TRUE(reg->mustReread());
    // These three calls would be valid or at least get another answer on a fresh register. Here
    // each must return mustReread, because after a failure behind the move the object cannot know
    // which version the disk holds.
    for (const auto& status : {reg->add("c", kPlan), reg->markActive("a", kPlan), reg->close("a", kPlan, "x")})
        EXPECT_TRUE(txregistry::isRegisterError(status, txregistry::Errc::mustReread));
    // The file itself is sound; only the open object's idea of it is in doubt. Opening it again is
    // therefore enough to go on.
    EXPECT_EQ(txregistry::loadRegister(game.ops, game.dir).condition, txregistry::kLoaded);
}

TEST(Register, ReadBackDifference) {
    // A layer that hands back other bytes than were written for the register.
    class Garbling : public testsupport::ForwardingFileOps {
    public:
        using ForwardingFileOps::ForwardingFileOps;
        fileops::Status readFile(const fs::path& path, std::uint64_t max, fileops::Bytes& bytes) override {
            fileops::Status status = ForwardingFileOps::readFile(path, max, bytes);
            // Only a successful, non-empty read is altered, and just in its last byte, so the size
            // still matches and nothing but a comparison of the contents can notice.
            if (status && garble && !bytes.empty()) bytes.back() = 'X';
            return status;
        }
        bool garble = false;
    };
    Game game;
    Garbling ops(game.ops);
    std::unique_ptr<txregistry::OpenRegister> reg;
    // Opened with garbling still off, as the altered text could not be read as a register. No
    // ensureRegister comes before it: opening must work in a fresh folder too.
    ASSERT_TRUE(txregistry::openRegister(ops, game.dir, reg));
    ops.garble = true;
    EXPECT_TRUE(txregistry::isRegisterError(reg->add("a", kPlan), txregistry::Errc::readBackDiffers));
    // A difference on reading back leaves the object in the same state as a failure after the
    // move: further changes are refused until the register is opened again.
    EXPECT_TRUE(txregistry::isRegisterError(reg->add("b", kPlan), txregistry::Errc::mustReread));
}

TEST(Register, ErrorTexts) {
    const auto status = txregistry::registerError(txregistry::Errc::notRegistered, "/g/.vintrel/transactions.json");
    EXPECT_EQ(status.op, 20);
    EXPECT_STREQ(status.code.category().name(), "txregistry");
    EXPECT_EQ(status.code.message(), "the transaction is not in the transaction register");
    // Numbers outside the known ones must give a fixed text, as an error code can be made from any
    // integer; the phase name on the next line follows the same rule.
    EXPECT_EQ(txregistry::makeErrorCode(8).message(), "unknown error");
    EXPECT_EQ(txregistry::phaseName(static_cast<Phase>(3)), "?");
}

namespace {

// Both readers give the same verdict, entries and seq for the text.
void readersAgree(const std::string& text, const std::string& where) {
    // Each reader gets its own outputs, so one cannot pass by finding the other's results already
    // in place. Entries and seq are compared only for a sound text; for damage, the number and the
    // detail must agree.
    std::vector<Entry> direct, general;
    std::uint64_t directSeq = 0, generalSeq = 0;
    const txregistry::ParseResult a = txregistry::parseRegister(text, direct, directSeq);
    const txregistry::ParseResult b = txregistry::parseRegisterJson(text, general, generalSeq);
    ASSERT_EQ(a.damage, b.damage) << where;
    ASSERT_EQ(a.detail, b.detail) << where;
    if (a.damage == 0) {
        ASSERT_EQ(direct, general) << where;
        ASSERT_EQ(directSeq, generalSeq) << where;
    }
}

// The document of a registry's text with the checksum that fits it.
std::string documentOfText(const std::string& inner) {
    // Takes raw text, not a JSON value, because a value would be written out in canonical form
    // again and lose what is to be tested, such as the leading zero in 07. The text may be invalid
    // JSON; its checksum fits all the same.
    return R"({"registry":)" + inner + R"(,"sha256":")" + txjournal::sha256OfText(inner) + "\"}";
}

}  // namespace

// A register in the writer's own form is read directly; whatever else a file
// may hold (a byte changed, left out or doubled anywhere, with the checksum
// as it was or made to fit again) reads exactly as the general reader reads it.
TEST(Register, TheWritersFormReadsAsTheGeneralReaderReadsIt) {
    // Half a checksum in lower case and 32 capital hex characters give a plan of the full 64
    // characters in mixed case, which both readers have to treat alike.
    const std::string upperPlan = txtest::shaOf("other plan").substr(0, 32) + "ABCDEF0123456789ABCDEF0123456789";
    const std::vector<std::vector<Entry>> lists = {
        {},
        {{"a", kPlan, Phase::closed, "2026-01-01T00:00:00", "committed"},
         {"b-2", upperPlan, Phase::active, "", ""},
         {"c_3", kPlan, Phase::prepared, "x/y z'", ""}},
        {{"a", kPlan, Phase::closed, "caf\xc3\xa9", "rolled \"back\""}},
    };
    // These stand for the kinds of character a hand-written reader must tell apart: letters and
    // digits, hex in capitals, the signs that end or separate JSON values, a space, a NUL and the
    // first byte of a UTF-8 sequence without its second.
    const char replacements[] = {'a', '0', '9', 'F', '"', '\\', ' ', ',', '}', ']', '\0', '\xc3'};
    for (std::size_t l = 0; l < lists.size(); ++l) {
        // The last value has all 64 bits set, 18446744073709551615, the largest seq that fits.
        // Together with 0 it covers both ends of the range.
        for (const std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
            const std::string text = txregistry::serializeRegister(lists[l], seq);
            const std::string where = "list " + std::to_string(l) + ", seq " + std::to_string(seq);
            readersAgree(text, where);
            if (seq != 7) continue;  // the changes below need one seq
            // The registry's text starts after the first colon of the document and ends before the
            // outer checksum member, which is searched from the end so that the last match counts.
            const std::size_t innerStart = text.find(':') + 1, innerEnd = text.rfind(",\"sha256\"");
            const std::string inner = text.substr(innerStart, innerEnd - innerStart);
            for (std::size_t at = 0; at <= text.size(); ++at) {
                const std::string cut = where + ", cut at " + std::to_string(at);
                readersAgree(text.substr(0, at), cut);
                if (at == text.size()) continue;
                const std::string changed = where + ", byte " + std::to_string(at);
                readersAgree(text.substr(0, at) + text.substr(at + 1), changed + " left out");
                // The two parts overlap in one byte: for "abc" and position 1 they are "ab" and
                // "bc", which gives "abbc". Leaving out a byte skips position at in the same
                // manner.
                readersAgree(text.substr(0, at + 1) + text.substr(at), changed + " doubled");
                for (const char c : replacements) {
                    std::string other = text;
                    other[at] = c;
                    readersAgree(other, changed + " made " + std::to_string(static_cast<unsigned char>(c)));
                }
                // The same index also runs through the registry's text, which is shorter than the
                // document. Without this stop, substr would be called with a start beyond its end
                // and throw.
                if (at >= inner.size()) continue;
                // The registry's part changed and the checksum made to fit it.
                const std::string fitted = where + ", registry byte " + std::to_string(at);
                // With the checksum fitted again, the change gets past the checksum comparison, so
                // the readers have to agree on the form and the entries themselves. The changes
                // above, with the old checksum, mostly end at the comparison.
                readersAgree(documentOfText(inner.substr(0, at) + inner.substr(at + 1)), fitted + " left out");
                readersAgree(documentOfText(inner.substr(0, at + 1) + inner.substr(at)), fitted + " doubled");
                for (const char c : replacements) {
                    std::string other = inner;
                    other[at] = c;
                    readersAgree(documentOfText(other), fitted + " made " + std::to_string(static_cast<unsigned char>(c)));
                }
            }
        }
    }
    // Forms near the writer's that only the general reader may judge.
    const std::string entryText = R"({"created":"t","id":"a","phase":"prepared","plan":")" + kPlan + "\"}";
    // The first number is 2 to the power of 64, one more than the largest seq, so a reader that
    // adds up digits without a check would wrap round to 0. The other rows use number forms,
    // fields and ids that look almost right.
    const struct {
        const char* name;
        std::string inner;
    } rows[] = {
        {"seq past 64 bits", R"({"format":1,"seq":18446744073709551616,"transactions":[]})"},
        {"seq with a leading zero", R"({"format":1,"seq":07,"transactions":[]})"},
        {"seq as a fraction", R"({"format":1,"seq":7.0,"transactions":[]})"},
        {"seq negative", R"({"format":1,"seq":-7,"transactions":[]})"},
        {"format 2", R"({"format":2,"seq":7,"transactions":[]})"},
        {"format 01", R"({"format":01,"seq":7,"transactions":[]})"},
        {"an id twice", R"({"format":1,"seq":7,"transactions":[)" + entryText + "," + entryText + "]}"},
        {"a trailing comma", R"({"format":1,"seq":7,"transactions":[)" + entryText + ",]}"},
        {"an escaped letter",
         R"({"format":1,"seq":7,"transactions":[{"created":"\u0074","id":"a","phase":"prepared","plan":")" + kPlan +
             "\"}]}"},
        {"an outcome while prepared",
         R"({"format":1,"seq":7,"transactions":[{"created":"t","id":"a","outcome":"x","phase":"prepared","plan":")" +
             kPlan + "\"}]}"},
        {"closed without an outcome",
         R"({"format":1,"seq":7,"transactions":[{"created":"t","id":"a","phase":"closed","plan":")" + kPlan + "\"}]}"},
        {"a plan of 63", R"({"format":1,"seq":7,"transactions":[{"created":"t","id":"a","phase":"prepared","plan":")" +
                             kPlan.substr(1) + "\"}]}"},
        {"an id that climbs",
         R"({"format":1,"seq":7,"transactions":[{"created":"t","id":"..","phase":"prepared","plan":")" + kPlan +
             "\"}]}"},
    };
    for (const auto& row : rows) readersAgree(documentOfText(row.inner), row.name);
    std::string upperSum = documentOfText(R"({"format":1,"seq":7,"transactions":[]})");
    // The document ends with 64 hex digits, a quote and a brace, so the digits lie between size
    // minus 66 and size minus 2. Only the checksum is put in capitals; the member names stay as
    // they are.
    for (std::size_t i = upperSum.size() - 66; i < upperSum.size() - 2; ++i)
        upperSum[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperSum[i])));
    readersAgree(upperSum, "the checksum in upper case");
}

// A register that this program did not write itself (here: written by hand,
// so never parsed or written before) is read in its own form and then saved
// by writing only the changed entry anew: each save still writes what the
// whole writer writes.
TEST(Register, SavesAfterReadingTheWritersFormWriteWhatTheWholeWriterWrites) {
    using Step = std::function<fileops::Status(txregistry::OpenRegister&)>;
    // Each step runs alone on a fresh folder, so k, l and m are always in the state set up below.
    // The changed entry is a new one, the last or the first, with untouched entries on one side of
    // it.
    const std::vector<std::pair<const char*, Step>> steps = {
        {"add", [](auto& reg) { return reg.add("n", kPlan); }},
        {"start the last", [](auto& reg) { return reg.markActive("m", kPlan); }},
        {"close the last", [](auto& reg) { return reg.close("m", kPlan, "rolled back"); }},
        {"close the first", [](auto& reg) { return reg.close("k", kPlan, "committed"); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        Game game;
        ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
        // The closed entry in the middle has an outcome, so the text that a save may carry over
        // includes both shapes of entry, with and without that member.
        const std::vector<Entry> before = {{"k", kPlan, Phase::prepared, "2026-01-01T00:00:00", ""},
                                           {"l", kPlan, Phase::closed, "2026-01-01T00:00:01", "committed"},
                                           {"m", kPlan, Phase::prepared, "2026-01-01T00:00:02", ""}};
        // Written past the register's own save, with seq 40, so opening has to read the text from
        // the file. The entries are compared before the step to make sure that the save starts
        // from the right list.
        game.write(".vintrel/transactions.json", txregistry::serializeRegister(before, 40));
        std::unique_ptr<txregistry::OpenRegister> reg;
        ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
        ASSERT_EQ(reg->entries(), before);
        ASSERT_TRUE(step(*reg));
        EXPECT_EQ(reg->seq(), 41u);
        // One change raises seq to 41, which alters the text near its start as well as the entry
        // and the checksum. A save that replaced only the entry's text would fail this comparison.
        EXPECT_EQ(game.read(".vintrel/transactions.json"), txregistry::serializeRegister(reg->entries(), 41));
        loadsAsAFreshParse(game, "after the save");
    }
}
