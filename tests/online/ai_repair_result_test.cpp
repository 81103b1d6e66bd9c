// What a finished answer leaves in the AI Repair store and what the view says.
#include "online/ai_repair_result.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/fileops.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/tempdir.h"
#include "support/ai_repair_online.h"

namespace {

namespace fs = std::filesystem;
using aitest::fileText;
using aitest::Store;
using aitest::writeText;
using namespace airepair;
using fileops::Slot;

// Checks what storeResult does with an answer: it adds the answer to the conversation file, saves
// a suggested plan in the received folder and then removes the waiting request, whose presence
// means the answer still has to be fetched. That order is what the failure tests rely on, since
// any step may be repeated but the request may not leave early. The helpers build an answer, a
// stored request and a stored conversation with fixed ids and times. Later tests fail one write,
// or end a child process at each file-layer call, and then store the same answer again.
constexpr const char* kFirst = "11111111-1111-4111-8111-111111111111";
constexpr const char* kFollow = "22222222-2222-4222-8222-222222222222";

// The sample plan gets its analysisId replaced by id, so plan and analysis belong together.
// planJson holds the dumped text, which the received file must later match byte for byte.
Answer finished(const std::string& id, bool withPlan, const std::string& cause = "Old plugin") {
    Answer a;
    a.finished = true;
    a.succeeded = true;
    a.keepWaiting = false;
    a.analysis.analysisId = id;
    a.analysis.status = "succeeded";
    a.analysis.cause = cause;
    a.analysis.explanation = "Disable it.";
    if (withPlan) {
        a.analysis.hasPlan = true;
        nlohmann::json plan = nlohmann::json::parse(aitest::planJson());
        plan["analysisId"] = id;
        a.analysis.planJson = plan.dump();
    }
    return a;
}

// Saves the request as a running program would and returns it with its file path, which the tests
// use to see whether the request has left. An empty followupOf makes it a first question.
WaitingAnalysis waiting(const std::string& analysisId, const std::string& followupOf, const std::string& question) {
    WaitingAnalysis w;
    newWaitingAnalysis(R"({"question":"Why does it crash?"})", 1800000000, followupOf, question, w);
    w.analysisId = analysisId;
    EXPECT_TRUE(saveWaitingAnalysis(w));
    return w;
}

// Writes to the same file on each call, so calling it again within a test replaces the
// conversation, including a closed mark. The follow-ups are named f0, f1 and so on.
Conversation conversationWith(std::size_t followups) {
    Conversation c;
    c.file = conversationsDir() / (std::string(kFirst) + ".json");
    c.analysisId = kFirst;
    c.body = R"({"question":"Why does it crash?"})";
    c.createdAt = 1800000000;
    c.first = {"Why does it crash?", "c", "e"};
    for (std::size_t i = 0; i < followups; ++i) c.followups.push_back({"f" + std::to_string(i), "", "x"});
    EXPECT_TRUE(saveConversation(c));
    return c;
}

TEST(AiRepairResult, AFirstAnswerWithAPlanIsKeptThenItsRequestLeaves) {
    Store s;
    Conversation older = conversationWith(0);
    // The copy moves to another id and the kFirst file is removed, so the store begins with one
    // unrelated conversation and none for the answer about to arrive.
    older.file = conversationsDir() / "33333333-3333-4333-8333-333333333333.json";
    older.analysisId = "33333333-3333-4333-8333-333333333333";
    ASSERT_TRUE(saveConversation(older));
    fs::remove(conversationsDir() / (std::string(kFirst) + ".json"));
    const WaitingAnalysis w = waiting(kFirst, "", "");
    const StoredResult r = storeResult(finished(kFirst, true), w, false);
    EXPECT_TRUE(r.waitingRemoved);
    EXPECT_FALSE(fs::exists(w.file));
    EXPECT_TRUE(r.conversationSaved);
    Conversation c;
    ASSERT_TRUE(readConversation(conversationsDir() / (std::string(kFirst) + ".json"), c));
    EXPECT_EQ(c.first.question, "Why does it crash?");
    EXPECT_EQ(c.first.cause, "Old plugin");
    EXPECT_EQ(c.createdAt, 1800000000);
    EXPECT_EQ(c.body, w.body);
    // Keeping the new conversation removes the older one.
    EXPECT_FALSE(fs::exists(older.file));
    // The file is named after the plan's id, not the analysis id, and holds the plan's text
    // unchanged.
    EXPECT_EQ(fileText(receivedDir() / (std::string(aitest::kPlanId) + ".json")), finished(kFirst, true).analysis.planJson);
    EXPECT_EQ(r.planId, aitest::kPlanId);
    EXPECT_EQ(r.statusText, "A repair is suggested below. Nothing is changed until you choose Repair.");
    EXPECT_EQ(r.statusTone, 1);
    EXPECT_EQ(r.mainStatus, "A repair was suggested. Nothing is changed until you approve it.");
    EXPECT_EQ(r.answerText, "Cause: Old plugin\nDisable it.");
    // The note stays empty because the conversation took the answer; a full conversation shows the
    // other case.
    EXPECT_EQ(r.answerNote, "");
}

TEST(AiRepairResult, WhatIsSaidForEachKindOfAnswer) {
    struct Case {
        const char* name;
        Answer answer;
        // Quiet suppresses the status text and gives tone 4, for an unready answer as well as for
        // an error. It has no effect on whether the request is removed.
        bool quiet;
        std::string status;
        int tone;
        std::string mainStatus;
        // Follows keepWaiting: a default Answer and a plain error leave the request in place for
        // another fetch, while a failed analysis or a lasting refusal removes it.
        bool removed;
    } cases[] = {
        {"no plan", finished(kFirst, false), false,
         "No change to the game folder is suggested. You can ask a follow-up question.", 1,
         "The AI service answered without a repair.", true},
        {"failed", [] { Answer a; a.finished = true; a.keepWaiting = false; return a; }(), false,
         "The analysis did not succeed.", 2, "The analysis did not succeed.", true},
        {"not ready", Answer(), false,
         "The answer is not ready yet. It is fetched when you open the view again or press F5. No new analysis is "
         "started for it.",
         1, "", false},
        {"not ready, quiet", Answer(), true, "", 4, "", false},
        {"an error", [] { Answer a; a.error = "No way."; return a; }(), false, "No way.", 2, "", false},
        {"refused for good", [] { Answer a; a.error = "No."; a.keepWaiting = false; return a; }(), true, "", 4, "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        const WaitingAnalysis w = waiting(kFirst, "", "");
        const StoredResult r = storeResult(c.answer, w, c.quiet);
        EXPECT_EQ(r.statusText, c.status);
        EXPECT_EQ(r.statusTone, c.tone);
        EXPECT_EQ(r.mainStatus, c.mainStatus);
        EXPECT_EQ(r.waitingRemoved, c.removed);
        // The returned flag must agree with the disk, since a request left behind is fetched
        // again.
        EXPECT_EQ(fs::exists(w.file), !c.removed);
    }
    // A plan that cannot be read: nothing in "received", the parser's reason shown.
    Store s;
    Answer bad = finished(kFirst, true, "");
    bad.analysis.planJson = R"({"planId":"x"})";
    const StoredResult r = storeResult(bad, waiting(kFirst, "", ""), false);
    // rfind with position 0 tests for a prefix; the size check after it makes sure that a reason
    // follows the colon.
    EXPECT_EQ(r.statusText.rfind("The suggested repair could not be read, so it cannot be used: ", 0), 0u);
    EXPECT_GT(r.statusText.size(), std::string("The suggested repair could not be read, so it cannot be used: ").size());
    EXPECT_EQ(r.statusTone, 2);
    EXPECT_TRUE(listFiles(receivedDir(), ".json").empty());
    EXPECT_EQ(r.answerText, "Disable it.");  // no "Cause: " line without a cause
    // An unreadable plan does not hold the request back, unlike a plan that could not be written.
    EXPECT_TRUE(r.waitingRemoved);
}

TEST(AiRepairResult, FollowUpsAreAppendedOnceAndClosingIsKept) {
    Store s;
    conversationWith(1);
    const WaitingAnalysis w = waiting(kFollow, kFirst, "And now?");
    // The conversation starts with f0, so this answer becomes followups[1].
    StoredResult r = storeResult(finished(kFollow, false), w, false);
    EXPECT_TRUE(r.conversationSaved);
    Conversation c;
    ASSERT_TRUE(readConversation(conversationsDir() / (std::string(kFirst) + ".json"), c));
    ASSERT_EQ(c.followups.size(), 2u);
    EXPECT_EQ(c.followups[1].question, "And now?");
    // The same answer shown again (its request left behind) is not appended twice.
    r = storeResult(finished(kFollow, false), waiting(kFollow, kFirst, "And now?"), false);
    ASSERT_TRUE(readConversation(conversationsDir() / (std::string(kFirst) + ".json"), c));
    // The count stays at 2, yet conversationSaved is true, because the answer is in the
    // conversation either way.
    EXPECT_EQ(c.followups.size(), 2u);
    EXPECT_TRUE(r.conversationSaved);
    // Refused as closed: the conversation is marked closed, the request leaves.
    Answer closed;
    closed.keepWaiting = false;
    closed.closesConversation = true;
    // The empty analysis id stands for a follow-up refused before any analysis was started for it.
    const WaitingAnalysis w2 = waiting("", kFirst, "More?");
    r = storeResult(closed, w2, false);
    EXPECT_TRUE(r.conversationClosed);
    ASSERT_TRUE(readConversation(conversationsDir() / (std::string(kFirst) + ".json"), c));
    EXPECT_TRUE(c.closed);
    EXPECT_FALSE(fs::exists(w2.file));
    // A full conversation cannot take the answer: it becomes the note, the request leaves.
    conversationWith(10);
    const WaitingAnalysis w3 = waiting(kFollow, kFirst, "Eleven?");
    r = storeResult(finished(kFollow, false), w3, false);
    // Ten follow-ups are the limit, so the eleventh answer is not saved. The text goes to
    // answerNote instead, and the status no longer invites another question.
    EXPECT_FALSE(r.conversationSaved);
    EXPECT_EQ(r.answerNote, "Cause: Old plugin\nDisable it.");
    EXPECT_EQ(r.statusText, "No change to the game folder is suggested. The answer is shown below.");
    EXPECT_FALSE(fs::exists(w3.file));
}

TEST(AiRepairResult, AFailedWriteKeepsTheRequestSoTheAnswerIsFetchedAgain) {
    // Fails the n-th new file: 1 the conversation, 2 the received plan.
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        Store s;
        conversationWith(0);
        const WaitingAnalysis w = waiting(kFollow, kFirst, "And now?");
        fileops::WindowsFileOps real;
        testsupport::FaultyFileOps faulty(real);
        // Installed after the conversation and the request are saved, so those writes do not count
        // towards n.
        faulty.failAt(Slot::writeNewFile, n, fileops::Status::fromWin32(0, 112));
        setStoreFileOps(&faulty);
        StoredResult r = storeResult(finished(kFollow, true), w, false);
        // Puts the normal file layer back before faulty goes out of scope, and lets the second
        // attempt below succeed.
        setStoreFileOps(nullptr);
        // Either failed write is enough to keep the request, even with n = 2, where the
        // conversation was written before the plan failed.
        EXPECT_FALSE(r.waitingRemoved);
        EXPECT_TRUE(fs::exists(w.file));
        if (n == 2) {
            EXPECT_EQ(r.statusText, "The suggested repair could not be saved on this computer.");
        } else {
            EXPECT_FALSE(r.conversationSaved);
        }
        // Fetched again: everything kept once, then the request leaves.
        WaitingAnalysis again;
        // Reads the request from disk, as a new start would, instead of reusing w from memory.
        ASSERT_TRUE(readWaitingAnalysis(w.file, again));
        r = storeResult(finished(kFollow, true), again, false);
        EXPECT_TRUE(r.waitingRemoved);
        Conversation c;
        ASSERT_TRUE(readConversation(conversationsDir() / (std::string(kFirst) + ".json"), c));
        // With n = 2 the first attempt had already added the follow-up, so the second must
        // recognise it; appending blindly would give 2.
        EXPECT_EQ(c.followups.size(), 1u);
        EXPECT_TRUE(fs::exists(receivedDir() / (std::string(aitest::kPlanId) + ".json")));
    }
}

// Keeps a finished follow-up answer, a process of its own ended at the given
// call of the store's file layer. Its arguments: the store's test folder, the
// waiting request's file and the call.
const testsupport::ChildBody kStoreEndedAt("ai-result-store-ended-at", [](const testsupport::ChildArgs& args) {
    setAiRepairDataDirOverride(fs::path(args.at(0)) / "store");
    WaitingAnalysis w;
    // An exit code is not a crash, so a request that cannot be read fails the parent's crashed()
    // check instead of passing for a kill.
    if (!readWaitingAnalysis(fs::path(args.at(1)), w)) return 3;
    fileops::WindowsFileOps real;
    testsupport::CrashingFileOps crashing(real, std::stoi(args.at(2)));
    // Set after the request is read, so that the numbering starts with storeResult, as in the
    // parent's counting run.
    setStoreFileOps(&crashing);
    storeResult(finished(kFollow, true), w, false);
    return 0;
});

// Each round begins with a new store, ends the child at one call and accepts two states: the
// request is gone and everything is kept, or it remains and storing again completes the work.
TEST(AiRepairResult, KilledAtEveryStepNoAnswerIsLostOrKeptTwice) {
    int calls = 0;
    {
        Store s;
        conversationWith(0);
        const WaitingAnalysis w = waiting(kFollow, kFirst, "And now?");
        fileops::WindowsFileOps real;
        // The 0 means no call is fatal, so this run goes through and yields the number of calls to
        // try.
        testsupport::CrashingFileOps counter(real, 0);
        setStoreFileOps(&counter);
        storeResult(finished(kFollow, true), w, false);
        calls = counter.calls();
    }
    ASSERT_GE(calls, 8);
    for (int at = 1; at <= calls; ++at) {
        SCOPED_TRACE(at);
        Store s;
        conversationWith(0);
        const WaitingAnalysis w = waiting(kFollow, kFirst, "And now?");
        const auto end = testsupport::runChild(kStoreEndedAt, {s.dir.path().string(), w.file.string(), std::to_string(at)});
        ASSERT_TRUE(end.crashed());
        Conversation c;
        // Must succeed after any kill: the conversation file is either the earlier or the new one,
        // not a half-written mix.
        ASSERT_TRUE(readConversation(conversationsDir() / (std::string(kFirst) + ".json"), c));
        WaitingAnalysis left;
        if (!readWaitingAnalysis(w.file, left)) {
            // Gone only once the answer and its plan were kept.
            EXPECT_EQ(c.followups.size(), 1u);
            EXPECT_TRUE(fs::exists(receivedDir() / (std::string(aitest::kPlanId) + ".json")));
            continue;
        }
        // Still waiting: the next start shows the answer again, once.
        const StoredResult r = storeResult(finished(kFollow, true), left, true);
        EXPECT_TRUE(r.waitingRemoved);
        ASSERT_TRUE(readConversation(conversationsDir() / (std::string(kFirst) + ".json"), c));
        // Covers a kill between saving the conversation and removing the request: the follow-up is
        // already there, and storing it again must leave one.
        EXPECT_EQ(c.followups.size(), 1u);
        EXPECT_TRUE(fs::exists(receivedDir() / (std::string(aitest::kPlanId) + ".json")));
    }
}

}  // namespace
