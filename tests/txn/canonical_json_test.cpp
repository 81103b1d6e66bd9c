#include <gtest/gtest.h>

#include <string>

#include "txn/canonical_json.h"

using txjournal::Json;
using txjournal::loadCanonical;
using txjournal::ReadResult;

namespace {

Json sampleInner() {
    return Json::parse(R"({"format":3,"id":"x","name":"Caf\u00e9 fix","steps":[{"n":1,"place":[[1,2]]}]})");
}

ReadResult load(const std::string& text, const std::string& kind = "plan") {
    Json inner;
    std::string sum;
    return loadCanonical(text, kind, inner, sum);
}

std::string withInner(const std::string& innerText) {
    // A document around a hand-written inner text, with the checksum of what it parses to.
    const std::string sum = txjournal::sha256OfText(txjournal::compactText(Json::parse(innerText)));
    return R"({"plan":)" + innerText + R"(,"sha256":")" + sum + R"("})";
}

}  // namespace

TEST(CanonicalJson, RoundTripGivesTheSameObjectAndChecksum) {
    std::string sum;
    const std::string text = txjournal::serializeCanonical("plan", sampleInner(), &sum);
    EXPECT_EQ(text.rfind(R"({"plan":{"format":3,"id":"x","name":"Café fix",)", 0), 0u) << text;
    EXPECT_EQ(text.find(' ', text.find("fix")), std::string::npos);
    Json inner;
    std::string readSum;
    const ReadResult result = loadCanonical(text, "plan", inner, readSum);
    ASSERT_EQ(result.damage, 0) << result.detail;
    EXPECT_EQ(inner, sampleInner());
    EXPECT_EQ(readSum, sum);
    EXPECT_EQ(sum, txjournal::sha256OfText(txjournal::compactText(sampleInner())));
}

TEST(CanonicalJson, RefusalsByClassAndDetail) {
    const std::string good = txjournal::serializeCanonical("plan", sampleInner());
    std::string changed = good;
    changed.replace(changed.find("fix"), 3, "fiz");
    std::string pretty = sampleInner().dump(2);
    struct Row {
        std::string name;
        std::string text;
        int damage;
        std::string detail;
    };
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
    EXPECT_EQ(load(state, "plan").damage, 6);
    EXPECT_EQ(load(pretty).damage, 6);
}

TEST(CanonicalJson, OutputsUntouchedOnRefusal) {
    Json inner = Json::parse(R"({"keep":1})");
    std::string sum = "keep";
    EXPECT_EQ(loadCanonical("{}", "plan", inner, sum).damage, 6);
    EXPECT_EQ(inner, Json::parse(R"({"keep":1})"));
    EXPECT_EQ(sum, "keep");
}

TEST(CanonicalJson, DeepNestingIsRefusedWithoutRecursion) {
    // Deep enough to overflow the stack of any recursive walk.
    const std::string deep = R"({"plan":{"format":3,"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                             R"(},"sha256":"00"})";
    const ReadResult result = load(deep);
    EXPECT_EQ(result.damage, 3);
    // Brackets inside strings do not count.
    Json inner = Json::parse(R"({"format":3})");
    inner["name"] = std::string(100, '[');
    EXPECT_EQ(load(txjournal::serializeCanonical("plan", inner)).damage, 0);
    Json parsed;
    EXPECT_FALSE(txjournal::parseJson(std::string(40, '[') + std::string(40, ']'), parsed));
    EXPECT_TRUE(txjournal::parseJson(std::string(20, '[') + std::string(20, ']'), parsed));
}

TEST(CanonicalJson, InvalidUtf8IsWrittenAsReplacementCharacter) {
    Json inner = Json::parse(R"({"format":3})");
    inner["name"] = std::string("a\xff" "b");
    const std::string text = txjournal::serializeCanonical("plan", inner);
    EXPECT_NE(text.find("a\xef\xbf\xbd" "b"), std::string::npos);
    // The checksum was made of the replaced text, so the document reads back as written.
    Json back;
    std::string sum;
    ASSERT_EQ(loadCanonical(text, "plan", back, sum).damage, 0);
    EXPECT_EQ(back["name"], "a\xef\xbf\xbd" "b");
}

TEST(CanonicalJson, MemberReaders) {
    const Json object = Json::parse(R"({"s":"t","u":7,"neg":-1,"f":3.0,"str":"3","b":true,"big":18446744073709551615})");
    std::string text = "untouched";
    EXPECT_TRUE(txjournal::readStringMember(object, "s", text));
    EXPECT_EQ(text, "t");
    text = "untouched";
    EXPECT_FALSE(txjournal::readStringMember(object, "u", text));
    EXPECT_FALSE(txjournal::readStringMember(object, "missing", text));
    EXPECT_EQ(text, "untouched");
    std::uint64_t value = 99;
    EXPECT_TRUE(txjournal::readUnsignedMember(object, "u", value));
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(txjournal::readUnsignedMember(object, "big", value));
    EXPECT_EQ(value, 18446744073709551615ull);
    for (const char* key : {"neg", "f", "str", "b", "missing"}) EXPECT_FALSE(txjournal::readUnsignedMember(object, key, value)) << key;
    EXPECT_EQ(txjournal::withNewSuffix("/g/.vintrel/transactions.json"), "/g/.vintrel/transactions.json.new");
}
