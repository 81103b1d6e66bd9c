// The AI Repair store: its files, their limits and checks, the exact bytes
// written, and the crash-safe writer.
#include "online/ai_repair_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/fileops.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/ai_repair_online.h"

namespace {

namespace fs = std::filesystem;
using aitest::fileText;
using aitest::Store;
using aitest::writeText;
using namespace airepair;
using Json = nlohmann::json;
using fileops::Slot;
using testsupport::TempDir;

// Analysis id for the sample data. Its hyphens stand at 8, 13, 18 and 23 and its length is 36,
// which the position loop in UuidPositionsAndIntegerRules relies on.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kKey = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A document that parseConversation accepts as it stands, so a test can break one member and know
// the refusal comes from that edit. The body is JSON kept as a string, not as an object. Keep
// 1800000000 out of the other members: the integer test finds the time by searching the dumped
// text for those digits.
Json conversationJson() {
    return Json{{"analysisId", kId},
                {"body", R"({"question":"q"})"},
                {"closed", false},
                {"createdAt", 1800000000},
                {"first", {{"question", "q"}, {"cause", "c"}, {"explanation", "e"}}},
                {"followups", Json::array()}};
}

// The matching base for waiting analyses. An empty analysisId marks a request that has no analysis
// yet; followupOf and question are left out because they belong to follow-ups.
Json waitingJson() {
    return Json{{"key", kKey}, {"body", R"({"question":"q"})"}, {"analysisId", ""}, {"startedAt", 1800000000}};
}

// The text padded with a member "pad" to exactly `size` bytes.
std::string padded(Json value, std::size_t size) {
    // The empty member goes in first so that base already counts its name, quotes and comma. After
    // that one 'x' adds one byte, since it needs no escaping. The subtraction is unsigned, so size
    // must not be below base. This works because the readers accept unknown members.
    value["pad"] = "";
    const std::size_t base = value.dump().size();
    value["pad"] = std::string(size - base, 'x');
    std::string text = value.dump();
    EXPECT_EQ(text.size(), size);
    return text;
}

// Pins the limits as inclusive: a file of exactly the limit is read and one byte more is refused.
// Both texts are valid JSON of the same shape, so size is the one thing that differs between the
// two reads.
TEST(AiRepairStore, EachFileKindAtItsLimitAndOneByteMore) {
    Store s;
    struct Case {
        const char* name;
        Json value;
        std::size_t limit;
        // Hides the different record types behind one signature, so a single loop can drive both
        // readers.
        std::function<bool(const fs::path&)> read;
    } cases[] = {
        {"conversation", conversationJson(), kMaxConversationBytes,
         [](const fs::path& p) {
             Conversation c;
             return readConversation(p, c);
         }},
        {"waiting analysis", waitingJson(), kMaxWaitingBytes,
         [](const fs::path& p) {
             WaitingAnalysis w;
             return readWaitingAnalysis(p, w);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = s.dir / "f.json";
        writeText(path, padded(c.value, c.limit));
        EXPECT_TRUE(c.read(path));
        writeText(path, padded(c.value, c.limit + 1));
        EXPECT_FALSE(c.read(path));
    }
    std::string text;
    const fs::path plain = s.dir / "plain.json";
    // The content is not JSON on purpose: readFileLimited looks at the size and kind of the file
    // and leaves parsing to its callers.
    writeText(plain, std::string(kMaxReceivedBytes, 'a'));
    EXPECT_TRUE(readFileLimited(plain, kMaxReceivedBytes, text));
    EXPECT_EQ(text.size(), kMaxReceivedBytes);
    writeText(plain, std::string(kMaxReceivedBytes + 1, 'a'));
    EXPECT_FALSE(readFileLimited(plain, kMaxReceivedBytes, text));
    EXPECT_FALSE(readFileLimited(s.dir / "missing.json", 10, text));
    // A folder can carry a matching name too. It has to give false like the missing file above,
    // not an exception or an empty text.
    fs::create_directories(s.dir / "folder.json");
    EXPECT_FALSE(readFileLimited(s.dir / "folder.json", 10, text));
}

// The target holds two bytes and the limit is far above that, so the refusal can come only from
// the path being a link.
TEST(AiRepairStore, ALinkIsNotReadThrough) {
    Store s;
    std::string text;
    const fs::path plain = s.dir / "plain.json";
    writeText(plain, "{}");
    fs::create_symlink(plain, s.dir / "link.json");
    EXPECT_FALSE(readFileLimited(s.dir / "link.json", kMaxReceivedBytes + 1, text));
}

TEST(AiRepairStore, UuidPositionsAndIntegerRules) {
    EXPECT_TRUE(isUuid(kId));
    EXPECT_TRUE(isUuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_TRUE(isUuid("00000000-0000-0000-0000-000000000000"));  // no version asked for
    const std::string good = kId;
    // Breaks one position at a time. At a hyphen position a valid hex digit is put in, elsewhere a
    // hyphen, so the length stays 36 and the layout alone is wrong. For i = 8 the text starts
    // "0f8fad5ba469..." minus its first hyphen.
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = (i == 8 || i == 13 || i == 18 || i == 23) ? 'a' : '-';
        EXPECT_FALSE(isUuid(bad)) << i;
        // The first letter after the hex digits, wrong at hyphen and digit positions alike.
        bad[i] = 'g';
        EXPECT_FALSE(isUuid(bad)) << i;
    }
    EXPECT_FALSE(isUuid(good.substr(1)));
    EXPECT_FALSE(isUuid(good + "0"));
    EXPECT_FALSE(isUuid(""));

    // The times are kept as raw JSON spellings because a value built in C++ would lose the
    // difference between 1, 1.0 and 1e3. 9223372036854775808 is one above INT64_MAX and must be
    // refused, not wrapped to a negative time.
    struct Case {
        const char* createdAt;
        bool readable;
        std::int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"-1", true, -1},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"18446744073709551615", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"\"1\"", false, 0},
        {"true", false, 0},
        {"null", false, 0},
    };
    for (const auto& c : cases) {
        std::string text = conversationJson().dump();
        // 10 is the length of "1800000000". The replacement goes in without quotes, so the "\"1\""
        // row brings its own and arrives as a JSON string.
        text.replace(text.find("1800000000"), 10, c.createdAt);
        Conversation conversation;
        EXPECT_EQ(parseConversation(text, conversation), c.readable) << c.createdAt;
        if (c.readable) {
            EXPECT_EQ(conversation.createdAt, c.value);
        }
        std::string waiting = waitingJson().dump();
        waiting.replace(waiting.find("1800000000"), 10, c.createdAt);
        WaitingAnalysis w;
        EXPECT_EQ(parseWaitingAnalysis(waiting, w), c.readable) << c.createdAt;
    }
}

// Each row edits a fresh copy of the valid document. Together they show that feedback may be
// absent but must be a boolean when present, that ten follow-ups is the most, and that unknown
// members are tolerated so that a file with added members still loads.
TEST(AiRepairStore, ConversationChecks) {
    // The cause is empty here and still accepted, so an empty cause is not an error in a
    // follow-up, while a missing cause in "first" is.
    auto followups = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) list.push_back({{"question", "f"}, {"cause", ""}, {"explanation", "x"}});
        return list;
    };
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool readable;
    } cases[] = {
        {"as written", [](Json&) {}, true},
        {"10 follow-ups", [&](Json& j) { j["followups"] = followups(10); }, true},
        {"11 follow-ups", [&](Json& j) { j["followups"] = followups(11); }, false},
        {"feedback true", [](Json& j) { j["feedback"] = true; }, true},
        {"feedback a number", [](Json& j) { j["feedback"] = 1; }, false},
        {"feedback null", [](Json& j) { j["feedback"] = nullptr; }, false},
        {"id not a UUID", [](Json& j) { j["analysisId"] = "0f8fad5b"; }, false},
        {"empty body", [](Json& j) { j["body"] = ""; }, false},
        {"closed missing", [](Json& j) { j.erase("closed"); }, false},
        {"closed a text", [](Json& j) { j["closed"] = "false"; }, false},
        {"first without cause", [](Json& j) { j["first"].erase("cause"); }, false},
        {"follow-up not an object", [](Json& j) { j["followups"] = Json::array({"x"}); }, false},
        {"followups an object", [](Json& j) { j["followups"] = Json::object(); }, false},
        {"unknown member", [](Json& j) { j["later"] = Json::array({1, 2}); }, true},
        {"not an object", [](Json& j) { j = Json::array(); }, false},
    };
    for (const auto& c : cases) {
        Json value = conversationJson();
        c.edit(value);
        Conversation kept;
        // Seeds the output so the check below can show that a refused text leaves the caller's
        // record as it was.
        kept.analysisId = "before";
        EXPECT_EQ(parseConversation(value.dump(), kept), c.readable) << c.name;
        if (!c.readable) {
            EXPECT_EQ(kept.analysisId, "before") << c.name;
        }
    }
    Conversation c;
    EXPECT_FALSE(parseConversation(R"({"analysisId":"x","analysisId":"y"})", c));
    // A repeated key is refused even where the rest would pass.
    std::string twice = conversationJson().dump();
    // Position 1 is just behind the opening brace, so the text holds "closed" twice, first true
    // and then false. A plain nlohmann parse would keep the last value and accept it, which is why
    // the reader has to notice the repeat itself.
    twice.insert(1, R"("closed":true,)");
    EXPECT_FALSE(parseConversation(twice, c));
}

// The presence of followupOf decides which rules apply. With it, both a UUID and a question that
// is not empty are needed; without it, question is not looked at, so even the number 5 passes.
TEST(AiRepairStore, WaitingAnalysisChecks) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool readable;
    } cases[] = {
        {"new analysis", [](Json&) {}, true},
        {"named analysis", [](Json& j) { j["analysisId"] = kId; }, true},
        {"analysis id not a UUID", [](Json& j) { j["analysisId"] = "x"; }, false},
        {"follow-up", [](Json& j) { j["followupOf"] = kId, j["question"] = "why"; }, true},
        {"follow-up without question", [](Json& j) { j["followupOf"] = kId; }, false},
        {"follow-up with empty question", [](Json& j) { j["followupOf"] = kId, j["question"] = ""; }, false},
        {"follow-up of no UUID", [](Json& j) { j["followupOf"] = "x", j["question"] = "why"; }, false},
        {"key not a UUID", [](Json& j) { j["key"] = "k"; }, false},
        {"empty body", [](Json& j) { j["body"] = ""; }, false},
        {"no analysisId", [](Json& j) { j.erase("analysisId"); }, false},
        {"question alone is ignored", [](Json& j) { j["question"] = 5; }, true},
    };
    for (const auto& c : cases) {
        Json value = waitingJson();
        c.edit(value);
        WaitingAnalysis w;
        EXPECT_EQ(parseWaitingAnalysis(value.dump(), w), c.readable) << c.name;
    }
}

// Compares whole files, because a change in member order, spacing or escaping would otherwise go
// unnoticed. Members come out in alphabetical order, whatever order the fields were set in.
TEST(AiRepairStore, WrittenBytesAreCompactSortedWithoutByteOrderMark) {
    Store s;
    Conversation c;
    c.file = conversationsDir() / (std::string(kId) + ".json");
    c.analysisId = kId;
    c.body = "{\"question\":\"Spel kraschar \xc3\xa5\"}";
    c.createdAt = 1800000000;
    // Feedback has three states in memory: 0 is written as false, and -1, set further down, leaves
    // the member out of the file.
    c.feedback = 0;
    c.first = {"q\n", "c", "e"};
    c.followups = {{"f", "", "x\ty"}};
    ASSERT_TRUE(saveConversation(c));
    EXPECT_EQ(fileText(c.file),
              std::string(R"({"analysisId":")") + kId +
                  R"(","body":"{\"question\":\"Spel kraschar )" "\xc3\xa5" R"(\"}","closed":false,"createdAt":1800000000,)"
                  R"("feedback":false,"first":{"cause":"c","explanation":"e","question":"q\n"},)"
                  R"("followups":[{"cause":"","explanation":"x\ty","question":"f"}]})");
    // The path is not among the written members, so the reader has to fill in back.file from the
    // path it was given.
    Conversation back;
    ASSERT_TRUE(readConversation(c.file, back));
    EXPECT_EQ(back.feedback, 0);
    EXPECT_EQ(back.followups.size(), 1u);
    EXPECT_EQ(back.file, c.file);
    c.feedback = -1;
    ASSERT_TRUE(saveConversation(c));
    EXPECT_EQ(fileText(c.file).find("feedback"), std::string::npos);

    WaitingAnalysis w;
    w.file = analysesDir() / (std::string(kKey) + ".json");
    w.key = kKey;
    w.body = "{}";
    w.startedAt = -5;
    // Mirrors the reader's rule: a question without followupOf is left out of the file instead of
    // being stored as a member nobody reads.
    w.question = "dropped without followupOf";
    ASSERT_TRUE(saveWaitingAnalysis(w));
    EXPECT_EQ(fileText(w.file), std::string(R"({"analysisId":"","body":"{}","key":")") + kKey + R"(","startedAt":-5})");
    w.followupOf = kId;
    w.question = "why?";
    ASSERT_TRUE(saveWaitingAnalysis(w));
    EXPECT_EQ(fileText(w.file), std::string(R"({"analysisId":"","body":"{}","followupOf":")") + kId +
                                    R"(","key":")" + kKey + R"(","question":"why?","startedAt":-5})");
    EXPECT_FALSE(fs::exists(w.file.string() + ".tmp"));
    // Text that is not UTF-8 is never written.
    w.question = "\xff";
    // By default nlohmann throws when it dumps a string that is not valid UTF-8, so the caller
    // must get a plain false here and no exception.
    EXPECT_FALSE(saveWaitingAnalysis(w));
}

// The stored body is a JSON text inside a JSON string, so its quotes are escaped once more. The
// waiting limit has to leave room for that growth, or a request could be saved that can't be read
// back.
TEST(AiRepairStore, AFollowUpBodyEscapedOnceMoreStillFitsAndMoreIsRefused) {
    Store s;
    WaitingAnalysis w;
    // A quote takes two bytes once escaped, so 131072 of them become 262144 bytes, and the other
    // members push the file past that.
    ASSERT_TRUE(newWaitingAnalysis(std::string(131072, '"'), 1800000000, kId, "why?", w));
    EXPECT_TRUE(w.notSent);
    EXPECT_EQ(w.file, analysesDir() / (w.key + ".json"));
    ASSERT_TRUE(saveWaitingAnalysis(w));
    EXPECT_GT(fs::file_size(w.file), 262144u);
    WaitingAnalysis back;
    ASSERT_TRUE(readWaitingAnalysis(w.file, back));
    EXPECT_EQ(back.body, w.body);
    // notSent lives in memory only. It is true for a new record and false for one read from disk,
    // because a stored request may already have gone out.
    EXPECT_FALSE(back.notSent);
    // One more escaped byte than the reader takes: refused, the old file stays.
    const std::size_t room = kMaxWaitingBytes - fs::file_size(w.file);
    // Each added quote costs two bytes, so room / 2 + 1 of them always overshoot: with 100 or 101
    // bytes of room, 51 quotes need 102.
    w.body += std::string(room / 2 + 1, '"');
    EXPECT_FALSE(saveWaitingAnalysis(w));
    ASSERT_TRUE(readWaitingAnalysis(w.file, back));
    EXPECT_EQ(back.body.size(), 131072u);
    EXPECT_EQ(requestNotSavedText(), "The request could not be saved on this computer, so it was not sent.");
}

// Covers choosing and clearing together, because loadLatestConversation deletes the conversations
// that are too old while it looks for the newest one.
TEST(AiRepairStore, LatestConversationAgeAndOrder) {
    Store s;
    const std::int64_t now = 1800000000;
    auto put = [](const std::string& name, std::int64_t createdAt, const std::string& id = kId) {
        Json j = conversationJson();
        j["createdAt"] = createdAt;
        j["analysisId"] = id;
        writeText(conversationsDir() / name, j.dump());
    };
    put("a.json", now - kConversationMaxAgeSeconds);       // exactly 30 days: stays
    put("b.json", now - kConversationMaxAgeSeconds - 1);   // one second more: removed
    put("c.json", now - 10, "11111111-1111-1111-1111-111111111111");
    put("d.json", now - 10, "22222222-2222-2222-2222-222222222222");  // equal: the first in path order stays
    writeText(conversationsDir() / "e.json", "{broken");
    // Its time equals now, which is newer than c.json and d.json. It would win if it were read, so
    // c.json winning below shows that the extension is matched with its case.
    writeText(conversationsDir() / "f.JSON", conversationJson().dump());
    Conversation c;
    ASSERT_TRUE(loadLatestConversation(c, now));
    EXPECT_EQ(c.analysisId, "11111111-1111-1111-1111-111111111111");
    EXPECT_EQ(c.file, conversationsDir() / "c.json");
    EXPECT_TRUE(fs::exists(conversationsDir() / "a.json"));
    EXPECT_FALSE(fs::exists(conversationsDir() / "b.json"));
    EXPECT_TRUE(fs::exists(conversationsDir() / "d.json"));
    EXPECT_TRUE(fs::exists(conversationsDir() / "e.json"));  // unreadable files stay
    // A time in the future counts as young and wins.
    put("g.json", now + 1000000000, "33333333-3333-3333-3333-333333333333");
    ASSERT_TRUE(loadLatestConversation(c, now));
    EXPECT_EQ(c.createdAt, now + 1000000000);
    // Clears by listing, not by reading, so the broken e.json goes as well; f.JSON is not in the
    // list and stays.
    removeOtherConversations(conversationsDir() / "g.json");
    EXPECT_EQ(listFiles(conversationsDir(), ".json"), std::vector<fs::path>{conversationsDir() / "g.json"});
    EXPECT_TRUE(fs::exists(conversationsDir() / "f.JSON"));
    // A stored time that far in the past is simply old, with no overflow.
    put("g.json", INT64_MIN);
    EXPECT_FALSE(loadLatestConversation(c, now));
    EXPECT_TRUE(listFiles(conversationsDir(), ".json").empty());
}

TEST(AiRepairStore, ListingAndQuestionFromBody) {
    Store s;
    EXPECT_TRUE(listFiles(s.dir / "missing", ".json").empty());
    // Near misses for the ".json" filter: a longer ending, other case, another extension and a
    // bare name without a dot. The folder created next has the right name but is not a file.
    for (const char* name : {"b.json", "a.json", "c.json.tmp", "d.JSON", "e.sent", "json"})
        writeText(s.dir / "l" / name, "{}");
    fs::create_directories(s.dir / "l" / "f.json");
    EXPECT_EQ(listFiles(s.dir / "l", ".json"), (std::vector<fs::path>{s.dir / "l" / "a.json", s.dir / "l" / "b.json"}));
    EXPECT_EQ(listFiles(s.dir / "l", ".sent"), std::vector<fs::path>{s.dir / "l" / "e.sent"});

    // The question is taken from a stored body for display, so whatever is wrong with the body
    // gives an empty text and no error. A repeated question counts as wrong too, instead of
    // picking one of the two.
    struct Case {
        const char* body;
        const char* question;
    } cases[] = {
        {R"({"question":"Why?","locale":"en"})", "Why?"},
        {R"({"question":""})", ""},
        {R"({"question":5})", ""},
        {R"(["question"])", ""},
        {R"({"question":"a","question":"b"})", ""},
        {"", ""},
        {"{\"question\":\"\xc3\xa5\"}", "\xc3\xa5"},
        {"{\"question\":\"\xff\"}", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(questionFromBody(c.body), c.question) << c.body;
}

TEST(AiRepairStore, OverrideAndSampleFolder) {
    TempDir dir;
    testsupport::ScopedEnv env;
    // Moves the user's folders into the temporary one, so the default path can be checked without
    // touching real data.
    env.userFoldersIn(dir.path());
    setAiRepairDataDirOverride({});
    EXPECT_EQ(aiRepairDataDir(), dir / "data" / "vintrel" / "ai_repair");
    setAiRepairSampleDir(dir / "samples");  // before the override: ignored
    setAiRepairDataDirOverride(dir / "t");
    EXPECT_TRUE(aiRepairDataDirOverridden());
    EXPECT_EQ(aiRepairSampleDir(), fs::path());
    setAiRepairSampleDir(dir / "samples");
    EXPECT_EQ(aiRepairSampleDir(), dir / "samples");
    EXPECT_EQ(outcomesDir(), dir / "t" / "outcomes");
    EXPECT_EQ(pendingDir(), dir / "t" / "pending");
    // An empty path switches the override off and clears the sample folder with it, so a sample
    // folder can't outlive the test data it belongs to. It also leaves the process-wide setting
    // clear for later tests.
    setAiRepairDataDirOverride({});
    EXPECT_FALSE(aiRepairDataDirOverridden());
    EXPECT_EQ(aiRepairSampleDir(), fs::path());
}

TEST(AiRepairStoreWrite, StaleTemporaryFilesAreReplacedNeverFollowed) {
    Store s;
    const fs::path target = s.dir / "store" / "x" / "a.json";
    // Longer than the new text on purpose: if the old file were opened and written over without
    // being emptied, its tail would show up behind "{}".
    writeText(target.string() + ".tmp", "stale and longer than the new text");
    ASSERT_TRUE(writeJsonFileAtomic(target, "{}"));
    EXPECT_EQ(fileText(target), "{}");
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

// A link left at the temporary name is removed as a link; its target stays.
TEST(AiRepairStoreWrite, ALinkAtTheTemporaryNameIsNeverFollowed) {
    Store s;
    const fs::path target = s.dir / "store" / "x" / "a.json";
    writeText(target, "{}");
    writeText(s.dir / "outside.txt", "keep");
    fs::create_symlink(s.dir / "outside.txt", target.string() + ".tmp");
    // "[]" differs from the "{}" already there, so the next check can tell a real replacement from
    // a write that went through the link.
    ASSERT_TRUE(writeJsonFileAtomic(target, "[]"));
    EXPECT_EQ(fileText(target), "[]");
    EXPECT_EQ(fileText(s.dir / "outside.txt"), "keep");
}

TEST(AiRepairStoreWrite, FailuresLeaveTheOldFileAndNoTemporary) {
    Store s;
    const fs::path target = s.dir / "store" / "a.json";
    writeText(target, "old");
    fileops::WindowsFileOps real;
    // One failure in each stage: writing the temporary file, flushing it, and moving it over the
    // target. The target may change in the last stage only, so after any of these failures it
    // still reads "old".
    for (Slot slot : {Slot::writeNewFile, Slot::flushFile, Slot::moveFile}) {
        testsupport::FaultyFileOps faulty(real);
        faulty.failAt(slot, 1, fileops::Status::fromWin32(0, 5));
        setStoreFileOps(&faulty);
        // EXPECT and not ASSERT: an early return would skip the reset below and leave the store
        // pointing at the local faulty object.
        EXPECT_FALSE(writeJsonFileAtomic(target, "new")) << fileops::slotName(slot);
        setStoreFileOps(nullptr);
        EXPECT_EQ(fileText(target), "old");
        EXPECT_FALSE(fs::exists(target.string() + ".tmp")) << fileops::slotName(slot);
    }
}

// Writes "new" over the file given, ending the process at the given call.
const testsupport::ChildBody kWriteEndedAt("ai-store-write-ended-at", [](const testsupport::ChildArgs& args) {
    fileops::WindowsFileOps real;
    // args holds the target path and then the number of the file call at which the process ends,
    // counted from 1. There is no need to undo setStoreFileOps, since this runs in a child process
    // of its own.
    testsupport::CrashingFileOps crashing(real, std::stoi(args.at(1)));
    setStoreFileOps(&crashing);
    return writeJsonFileAtomic(fs::path(args.at(0)), "new") ? 0 : 1;
});

TEST(AiRepairStoreWrite, KilledAtEveryStepLeavesOldOrNew) {
    int calls = 0;
    {
        Store s;
        fileops::WindowsFileOps real;
        // With 0 no call ends the process, so this run just counts the calls of a complete write.
        // It starts with the same old file and stale temporary file as the loop below; otherwise
        // the counted steps would not match.
        testsupport::CrashingFileOps counter(real, 0);
        setStoreFileOps(&counter);
        writeText(s.dir / "store" / "a.json", "old");
        writeText(s.dir / "store" / "a.json.tmp", "stale");
        ASSERT_TRUE(writeJsonFileAtomic(s.dir / "store" / "a.json", "new"));
        calls = counter.calls();
    }
    // Keeps the loop from passing without testing much if the counting object were not the one in
    // use.
    ASSERT_GE(calls, 4);
    for (int at = 1; at <= calls; ++at) {
        // A new store for each step, so what one crash leaves behind can't help or hinder the
        // next.
        Store s;
        const fs::path target = s.dir / "store" / "a.json";
        writeText(target, "old");
        writeText(target.string() + ".tmp", "stale");
        const auto end = testsupport::runChild(kWriteEndedAt, {target.string(), std::to_string(at)});
        // The child must really have died at this step. A child that finished normally would leave
        // "new" and pass the next check without proving anything.
        ASSERT_TRUE(end.crashed()) << at;
        const std::string now = fileText(target);
        EXPECT_TRUE(now == "old" || now == "new") << at << ": " << now;
        // The next write goes through whatever was left.
        ASSERT_TRUE(writeJsonFileAtomic(target, "next")) << at;
        EXPECT_EQ(fileText(target), "next");
    }
}

}  // namespace
