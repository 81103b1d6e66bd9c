/*
 * Checks the canonical JSON form of journal files: a document with one member named after its kind
 * and one holding the SHA-256 of that member's compact text. The first tests write documents and
 * read them back, then feed the reader damaged ones and check the damage number, the detail text
 * and that outputs stay as they were. The last test runs a large table of altered documents
 * through loadCanonical and through a plain reference check kept here, and expects the same
 * verdict from both.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "txn/canonical_json.h"

using txjournal::Json;
using txjournal::loadCanonical;
using txjournal::ReadResult;

namespace {

Json sampleInner() {
    return Json::parse(R"({"format":3,"id":"x","name":"Caf\u00e9 fix","steps":[{"n":1,"place":[[1,2]]}]})");
}

// For tests that look only at the verdict; the inner object and the checksum read are dropped.
ReadResult load(const std::string& text, const std::string& kind = "plan") {
    Json inner;
    std::string sum;
    return loadCanonical(text, kind, inner, sum);
}

std::string withInner(const std::string& innerText) {
    // A document around a hand-written inner text, with the checksum of what it parses to.
    const std::string sum = txjournal::sha256OfText(txjournal::compactText(Json::parse(innerText)));
    // The inner text goes in exactly as given while the checksum belongs to its compact form. The
    // checksum therefore matches even when the text is badly formed, which leaves the form check
    // or the format check to refuse the document.
    return R"({"plan":)" + innerText + R"(,"sha256":")" + sum + R"("})";
}

}  // namespace

TEST(CanonicalJson, RoundTripGivesTheSameObjectAndChecksum) {
    std::string sum;
    const std::string text = txjournal::serializeCanonical("plan", sampleInner(), &sum);
    EXPECT_EQ(text.rfind(R"({"plan":{"format":3,"id":"x","name":"Café fix",)", 0), 0u) << text;
    // The sample name "Café fix" has a blank of its own, so the search begins at "fix", behind it.
    // Finding none from there on shows that no blanks separate the members that follow.
    EXPECT_EQ(text.find(' ', text.find("fix")), std::string::npos);
    Json inner;
    std::string readSum;
    const ReadResult result = loadCanonical(text, "plan", inner, readSum);
    ASSERT_EQ(result.damage, 0) << result.detail;
    EXPECT_EQ(inner, sampleInner());
    EXPECT_EQ(readSum, sum);
    // Recomputed from a fresh sample, so the writer's checksum is tied to the inner compact text
    // and not merely to what the reader returned.
    EXPECT_EQ(sum, txjournal::sha256OfText(txjournal::compactText(sampleInner())));
}

// The text is the compact form of the whole document {kind: inner, "sha256":
// sum}, whichever way the kind's name sorts against "sha256", and reads back.
TEST(CanonicalJson, TextIsTheCompactDocumentForEveryKind) {
    // Besides the sample, an empty object and one whose string needs escapes for a quote, a
    // backslash, a line break and a control character, since each must come out as compactText
    // writes it.
    const Json inners[] = {sampleInner(), Json::object(), Json::parse(R"({"s":"a\"b\\c\n\u0001\u00e9","n":[]})")};
    // The kinds fall on both sides of "sha256": "plan" and "sha" sort before it, "state" and
    // "sha2560" after it. "sha" is a prefix of it and "sha2560" extends it, where a careless
    // comparison would go wrong, and the last kind has a quote that must be escaped in the key.
    for (const std::string kind : {"plan", "state", "register", "a", "sha", "sha2560", "zz", "k\"ey"}) {
        for (const Json& inner : inners) {
            SCOPED_TRACE(kind + " " + inner.dump());
            std::string sum;
            const std::string text = txjournal::serializeCanonical(kind, inner, &sum);
            Json document = Json::object();
            document[kind] = inner;
            document["sha256"] = sum;
            EXPECT_EQ(text, txjournal::compactText(document));
            EXPECT_EQ(sum, txjournal::sha256OfText(txjournal::compactText(inner)));
            // Only the sample has a format member. The other two can be written, but the reader
            // refuses an inner object without a format version, so reading them back is not tried.
            if (inner.contains("format")) {
                Json back;
                std::string readSum;
                EXPECT_EQ(loadCanonical(text, kind, back, readSum).damage, 0);
                EXPECT_EQ(back, inner);
                EXPECT_EQ(readSum, sum);
            }
        }
    }
}

TEST(CanonicalJson, RefusalsByClassAndDetail) {
    const std::string good = txjournal::serializeCanonical("plan", sampleInner());
    std::string changed = good;
    // One letter is replaced by another, so the text stays valid JSON in canonical form and the
    // checksum is all that is left to refuse it.
    changed.replace(changed.find("fix"), 3, "fiz");
    std::string pretty = sampleInner().dump(2);
    struct Row {
        std::string name;
        std::string text;
        int damage;
        std::string detail;
    };
    // The rows also fix the order of the checks. "third member" carries the wrong checksum "00"
    // yet gets 6, so the shape is judged before the checksum. The format rows have matching
    // checksums, so their verdict comes from the number alone: 0 and 4 are unsigned integers
    // outside the accepted range and give 5, while -1, 3.0 and "3" do not count as a format
    // version and give 6.
    const Row rows[] = {
        {"empty", "", 1, "the file is empty"},
        {"zeros", std::string(4096, '\0'), 2, "the file contains only zero bytes"},
        {"cut", good.substr(0, good.find("fix")), 3, "not valid JSON (truncated or damaged)"},
        {"comment", "/* x */" + good, 3, "not valid JSON (truncated or damaged)"},
        {"line break", good + "\n", 4, "the file is not in canonical form"},
        {"one space", " " + good, 4, "the file is not in canonical form"},
        {"indented", R"({"plan": )" + txjournal::compactText(sampleInner()) + R"(, "sha256": ")" +
                         txjournal::sha256OfText(txjournal::compactText(sampleInner())) + "\"}",
         4, "the file is not in canonical form"},
        {"sha first", R"({"sha256":")" + txjournal::sha256OfText(txjournal::compactText(sampleInner())) +
                          R"(","plan":)" + txjournal::compactText(sampleInner()) + "}",
         4, "the file is not in canonical form"},
        {"changed letter", changed, 4, "the content does not match its checksum"},
        {"capital checksum",
         R"({"plan":{"format":3},"sha256":")" + [] {
             // The same digest in capitals is refused, because the checksum is compared as text
             // and not as a number.
             std::string s = txjournal::sha256OfText(R"({"format":3})");
             for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
         }() + "\"}",
         4, "the content does not match its checksum"},
        {"duplicate member", withInner(R"({"format":3,"id":"x","id":"x"})"), 4, "the file is not in canonical form"},
        {"escaped letters", withInner(R"({"format":3,"name":"Caf\u00e9"})"), 4, "the file is not in canonical form"},
        {"third member", R"({"extra":1,"plan":{"format":3},"sha256":"00"})", 6, "not a journal file of the expected kind"},
        {"numeric checksum", R"({"plan":{"format":3},"sha256":5})", 6, "not a journal file of the expected kind"},
        {"inner array", R"({"plan":[1],"sha256":"00"})", 6, "not a journal file of the expected kind"},
        {"format 4", withInner(R"({"format":4})"), 5, "written by a program version with another journal format"},
        {"format 0", withInner(R"({"format":0})"), 5, "written by a program version with another journal format"},
        {"format -1", withInner(R"({"format":-1})"), 6, "no format version"},
        {"format 3.0", withInner(R"({"format":3.0})"), 6, "no format version"},
        {"format string", withInner(R"({"format":"3"})"), 6, "no format version"},
        {"no format", withInner(R"({"id":"x"})"), 6, "no format version"},
    };
    for (const auto& row : rows) {
        const ReadResult result = load(row.text);
        EXPECT_EQ(result.damage, row.damage) << row.name;
        EXPECT_EQ(result.detail, row.detail) << row.name;
    }
    // A state file read as a plan.
    const std::string state = txjournal::serializeCanonical("state", Json::parse(R"({"format":3})"));
    // The document is sound in itself, but it has no member named "plan", so the kind check
    // refuses it.
    EXPECT_EQ(load(state, "plan").damage, 6);
    // The inner object alone, without the document around it, fails on its shape before its
    // indentation matters.
    EXPECT_EQ(load(pretty).damage, 6);
}

TEST(CanonicalJson, OutputsUntouchedOnRefusal) {
    Json inner = Json::parse(R"({"keep":1})");
    std::string sum = "keep";
    // An empty object parses, so the refusal comes from the missing members, after parsing has
    // succeeded. Even then both outputs must keep what the caller had in them.
    EXPECT_EQ(loadCanonical("{}", "plan", inner, sum).damage, 6);
    EXPECT_EQ(inner, Json::parse(R"({"keep":1})"));
    EXPECT_EQ(sum, "keep");
}

TEST(CanonicalJson, DeepNestingIsRefusedWithoutRecursion) {
    // Deep enough to overflow the stack of any recursive walk.
    const std::string deep = R"({"plan":{"format":3,"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                             R"(},"sha256":"00"})";
    // The brackets balance, so apart from its depth this is valid JSON. Damage 3 shows that the
    // depth alone stops it at the parsing stage, before the false checksum "00" is compared.
    const ReadResult result = load(deep);
    EXPECT_EQ(result.damage, 3);
    // Brackets inside strings do not count.
    Json inner = Json::parse(R"({"format":3})");
    // A hundred brackets are more than the 40 refused below, so a depth counter that looked inside
    // strings would refuse this document.
    inner["name"] = std::string(100, '[');
    EXPECT_EQ(load(txjournal::serializeCanonical("plan", inner)).damage, 0);
    Json parsed;
    // Together with the next line this places the limit somewhere from 20 to 39 levels without
    // fixing its exact value.
    EXPECT_FALSE(txjournal::parseJson(std::string(40, '[') + std::string(40, ']'), parsed));
    EXPECT_TRUE(txjournal::parseJson(std::string(20, '[') + std::string(20, ']'), parsed));
}

TEST(CanonicalJson, InvalidUtf8IsWrittenAsReplacementCharacter) {
    Json inner = Json::parse(R"({"format":3})");
    // The literal is split because b is a hexadecimal digit: written in one piece, the escape
    // would take it in and no longer mean the single byte 0xFF, which cannot occur in UTF-8.
    inner["name"] = std::string("a\xff" "b");
    const std::string text = txjournal::serializeCanonical("plan", inner);
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
    EXPECT_NE(text.find("a\xef\xbf\xbd" "b"), std::string::npos);
    // The checksum was made of the replaced text, so the document reads back as written.
    Json back;
    std::string sum;
    ASSERT_EQ(loadCanonical(text, "plan", back, sum).damage, 0);
    EXPECT_EQ(back["name"], "a\xef\xbf\xbd" "b");
}

TEST(CanonicalJson, MemberReaders) {
    // "big" is 2^64 - 1, the largest value a std::uint64_t holds, so a reader that went through a
    // signed or floating type would lose it.
    const Json object = Json::parse(R"({"s":"t","u":7,"neg":-1,"f":3.0,"str":"3","b":true,"big":18446744073709551615})");
    std::string text = "untouched";
    EXPECT_TRUE(txjournal::readStringMember(object, "s", text));
    EXPECT_EQ(text, "t");
    text = "untouched";
    // Both refusals, a number where a string is wanted and a member that is absent, must leave the
    // caller's text alone.
    EXPECT_FALSE(txjournal::readStringMember(object, "u", text));
    EXPECT_FALSE(txjournal::readStringMember(object, "missing", text));
    EXPECT_EQ(text, "untouched");
    std::uint64_t value = 99;
    EXPECT_TRUE(txjournal::readUnsignedMember(object, "u", value));
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(txjournal::readUnsignedMember(object, "big", value));
    EXPECT_EQ(value, 18446744073709551615ull);
    // No conversions are made: 3.0 is refused though its value is whole, and neither "3" nor true
    // is taken as a number.
    for (const char* key : {"neg", "f", "str", "b", "missing"}) EXPECT_FALSE(txjournal::readUnsignedMember(object, key, value)) << key;
    EXPECT_EQ(txjournal::withNewSuffix("/g/.vintrel/transactions.json"), "/g/.vintrel/transactions.json.new");
}

namespace {

// The verdict of the whole document's compact text compared with the file,
// as every journal file was checked before its parts were compared instead.
ReadResult loadComparingWholeText(const std::string& text, const std::string& kind) {
    if (text.empty()) return {1, "the file is empty"};
    if (txjournal::allZeroBytes(text)) return {2, "the file contains only zero bytes"};
    Json document;
    if (!txjournal::parseJson(text, document)) return {3, "not valid JSON (truncated or damaged)"};
    if (!document.is_object() || document.size() != 2 || !document.contains("sha256") ||
        !document["sha256"].is_string() || !document.contains(kind) || !document[kind].is_object())
        return {6, "not a journal file of the expected kind"};
    // Taken over the parsed member written out again, not over the bytes in the file. Extra
    // blanks, swapped members or escaped letters therefore pass here and are caught by the
    // whole-text comparison below.
    const std::string computed = txjournal::sha256OfText(txjournal::compactText(document[kind]));
    if (computed != document["sha256"].get<std::string>()) return {4, "the content does not match its checksum"};
    if (txjournal::compactText(document) != text) return {4, "the file is not in canonical form"};
    std::uint64_t format = 0;
    // Read only after checksum and form have passed, so a damaged file is reported as damaged and
    // not as one from another program version.
    if (!txjournal::readUnsignedMember(document[kind], "format", format)) return {6, "no format version"};
    if (format == 0 || format > txjournal::kMaxJournalFormat)
        return {5, "written by a program version with another journal format"};
    return {};
}

// The letter written as a JSON escape.
std::string escaped(char c) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return text;
}

// A document of `kind` around a hand-written inner text, with the checksum of
// what it parses to (of the text itself when it does not parse), its members
// in the order given.
std::string documentOf(const std::string& kind, const std::string& innerText, bool sumFirst) {
    // With exceptions off, text that does not parse gives a discarded value instead of ending the
    // test. A number with leading zeros such as 000001 takes that way, and its checksum is then
    // made of the raw text.
    const Json parsed = Json::parse(innerText, nullptr, /*allow_exceptions=*/false);
    const std::string sum = txjournal::sha256OfText(parsed.is_discarded() ? innerText : txjournal::compactText(parsed));
    // The kind is put in without escaping, so a caller can pass a key that already contains a JSON
    // escape.
    const std::string kindMember = "\"" + kind + "\":" + innerText;
    const std::string sumMember = R"("sha256":")" + sum + "\"";
    return "{" + (sumFirst ? sumMember + "," + kindMember : kindMember + "," + sumMember) + "}";
}

}  // namespace

// The plan comes before the checksum in a canonical document and the state
// after it: for both, hand-made and damaged documents get the verdict that
// comparing the whole compact text gives, and the accepted ones the same
// inner object and checksum.
TEST(CanonicalJson, PartsComparedGiveTheVerdictOfTheWholeText) {
    const std::string inners[] = {
        R"({"format":3,"id":"x","name":"Caf\u00e9 fix","steps":[{"n":1,"place":[[1,2]]}]})",
        R"({"format":3,"dirs":[],"marks":"ppd","seq":18446744073709551615})",
    };
    for (const std::string kind : {"plan", "state"}) {
        // "plan" sorts before "sha256", so its checksum comes last; "state" sorts after it, so its
        // checksum comes first.
        const bool sumFirstIsCanonical = kind > std::string("sha256");
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& inner : inners) {
            const std::string good = txjournal::serializeCanonical(kind, Json::parse(inner));
            rows.emplace_back("as written", good);
            // Content and checksum are right and only the order of the two members is wrong, so
            // the form check alone can refuse it.
            rows.emplace_back("members swapped", documentOf(kind, txjournal::compactText(Json::parse(inner)), !sumFirstIsCanonical));
            rows.emplace_back("escaped letter", documentOf(kind, inner, sumFirstIsCanonical));
            // Every cut, and every byte changed to a few others.
            for (std::size_t n = 0; n < good.size(); ++n) rows.emplace_back("cut at " + std::to_string(n), good.substr(0, n));
            for (std::size_t i = 0; i < good.size(); ++i)
                for (const char c : {'"', '0', '}', ' ', 'a'}) {
                    std::string changed = good;
                    // Where the byte already had this value the row is the unchanged document and
                    // must be accepted. No special case is needed, since the expected verdict is
                    // computed for each row.
                    changed[i] = c;
                    rows.emplace_back("byte " + std::to_string(i) + " made " + c, changed);
                }
            rows.emplace_back("trailing brace", good + "}");
            rows.emplace_back("two documents", good + good);
        }
        // This inner text is already compact, so the digest can be set directly into the hand-made
        // rows. With it, a parser that keeps the last of two equal members finds a matching
        // checksum, and the repeated member has to be noticed by the form check.
        const std::string sum = txjournal::sha256OfText(R"({"format":3})");
        const std::string kindKey = "\"" + kind + "\"";
        const std::pair<std::string, std::string> handMade[] = {
            {"duplicate kind member", "{" + kindKey + R"(:{"format":1},)" + kindKey + R"(:{"format":3},"sha256":")" + sum + "\"}"},
            {"duplicate checksum", "{" + kindKey + R"(:{"format":3},"sha256":"00","sha256":")" + sum + "\"}"},
            {"duplicate inner member", documentOf(kind, R"({"format":3,"format":3})", sumFirstIsCanonical)},
            {"escaped key", documentOf(escaped(kind[0]) + kind.substr(1), R"({"format":3})", sumFirstIsCanonical)},
            {"escaped checksum digit", "{" + kindKey + R"(:{"format":3},"sha256":")" + escaped(sum[0]) + sum.substr(1) + "\"}"},
            {"checksum number", "{" + kindKey + R"(:{"format":3},"sha256":5})"},
            {"inner string", "{" + kindKey + R"(:"x","sha256":")" + sum + "\"}"},
            {"inner null", "{" + kindKey + R"(:null,"sha256":")" + sum + "\"}"},
            {"huge format", documentOf(kind, R"({"format":18446744073709551616})", sumFirstIsCanonical)},
            {"huge exponent", documentOf(kind, R"({"format":1e400})", sumFirstIsCanonical)},
            {"format with exponent", documentOf(kind, R"({"format":3e0})", sumFirstIsCanonical)},
            {"negative zero", documentOf(kind, R"({"format":-0})", sumFirstIsCanonical)},
            {"long digits", documentOf(kind, R"({"format":3,"seq":000001})", sumFirstIsCanonical)},
            {"array", "[" + kindKey + "]"},
            {"number", "3"},
        };
        for (const auto& row : handMade) rows.push_back(row);
        // Each of the two inner objects gives one "as written" row, hence the minimum of two
        // below. Without that count the test would also pass if both checks refused every row.
        std::size_t accepted = 0;
        for (const auto& [name, text] : rows) {
            SCOPED_TRACE(kind + ": " + name);
            Json inner, expectedInner;
            // A marker that no checksum equals, so a refusal that still wrote to the output shows
            // up.
            std::string checksum = "untouched", expectedChecksum = "untouched";
            const ReadResult expected = loadComparingWholeText(text, kind);
            const ReadResult result = loadCanonical(text, kind, inner, checksum);
            EXPECT_EQ(result.damage, expected.damage);
            EXPECT_EQ(result.detail, expected.detail);
            if (expected.ok()) {
                ++accepted;
                Json document;
                // The accepted text is parsed afresh, so the inner object and checksum are
                // compared with the document itself and not with anything the reader under test
                // produced.
                ASSERT_TRUE(txjournal::parseJson(text, document));
                EXPECT_EQ(inner, document[kind]);
                EXPECT_EQ(checksum, document["sha256"].get<std::string>());
            } else {
                EXPECT_EQ(checksum, "untouched");
            }
        }
        // The table holds accepted documents as well as refused ones.
        EXPECT_GE(accepted, 2u);
    }
}
