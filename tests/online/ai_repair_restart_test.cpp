// A program that asks, waits for the answer and keeps it, killed with SIGKILL
// at random moments and started again: every request reaches the service at
// most once and no answer is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/crash.h"
#include "online/ai_repair_job.h"
#include "support/ai_repair_online.h"
#include "online/ai_repair_result.h"
#include "support/system_roots.h"

namespace {

namespace fs = std::filesystem;
using namespace airepair;
using aitest::Online;

const char* const kQuestion = "Why does it crash?";
const char* const kFollowUp = "And after that?";

// Made by a start once the system's trusted roots are loaded: the moment to
// kill it is drawn from then on (support/system_roots.h says why).
fs::path startedMark(const std::string& dir) { return fs::path(dir) / "started"; }

// One start of the program, a process of its own: fetch what waits, then ask
// what is not asked yet. Its arguments: the test's folder, the trusted roots
// and the two connect-to entries of the services.
const testsupport::ChildBody kOneStart("ai-repair-one-start", [](const testsupport::ChildArgs& args) {
    testsupport::loadSystemRoots();
    std::ofstream(startedMark(args.at(0))).put('1');
    auto connection = Online::childConnection(args);
    std::int64_t ms = 0;
    JobTiming timing;
    timing.monotonicSeconds = [&ms] { return ms / 1000; };
    timing.sleep = [&ms](int milliseconds) { ms += milliseconds; };
    const std::atomic<bool> no{false};
    auto fetchWaiting = [&] {
        for (const auto& path : listFiles(analysesDir(), ".json")) {
            WaitingAnalysis w;
            if (!readWaitingAnalysis(path, w)) continue;
            const Answer answer = runJob(*connection, w, kFetchSeconds, no, nullptr, &timing);
            WaitingAnalysis again = w;
            readWaitingAnalysis(path, again);
            storeResult(answer, again, true);
        }
    };
    fetchWaiting();
    Conversation conversation;
    const bool loaded = loadLatestConversation(conversation, 1800000000);
    if (!listFiles(analysesDir(), ".json").empty()) return 2;  // answers still missing
    if (!loaded) {
        WaitingAnalysis w = Online::ask(kQuestion);
        const Answer answer = runJob(*connection, w, kJobSeconds, no, nullptr, &timing);
        storeResult(answer, w, false);
    } else if (conversation.followups.empty()) {
        WaitingAnalysis w = Online::ask(kFollowUp, conversation.analysisId);
        const Answer answer = runJob(*connection, w, kJobSeconds, no, nullptr, &timing);
        storeResult(answer, w, false);
    }
    return 0;
});

TEST(AiRepairRestart, KilledAtRandomMomentsEachRequestIsSentOnceAndEveryAnswerKept) {
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Online o;
        o.service.set([](auto& b) {
            b.pollsUntilFinal = 1;
            b.planJson = aitest::planJson();
        });
        const testsupport::ChildArgs args = o.childArgs();
        int kills = 0;
        for (int start = 0; start < 20; ++start) {
            std::error_code ignored;
            fs::remove(startedMark(args.at(0)), ignored);
            testsupport::RunningChild child(kOneStart, args);
            ASSERT_TRUE(child.started());
            const bool kill = start < 8;
            testsupport::ChildEnd end;
            if (kill) {
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!fs::exists(startedMark(args.at(0))) && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
                end = child.kill();
            } else {
                // A start that has not ended within a minute is killed, as any
                // start may be.
                end = child.wait(60);
            }
            if (end.signaled) ++kills;
            if (!kill && end.exited) {
                Conversation c;
                if (end.exitCode == 0 && loadLatestConversation(c, 1800000000) && c.followups.size() == 1) break;
            }
        }
        Conversation c;
        ASSERT_TRUE(loadLatestConversation(c, 1800000000)) << kills << " kills";
        EXPECT_EQ(c.first.question, kQuestion);
        EXPECT_EQ(c.first.cause, "A plugin fails to load");
        ASSERT_EQ(c.followups.size(), 1u);
        EXPECT_EQ(c.followups[0].question, kFollowUp);
        EXPECT_TRUE(listFiles(analysesDir(), ".json").empty());
        EXPECT_TRUE(fs::exists(receivedDir() / (std::string(aitest::kPlanId) + ".json")));
        // Two questions, two analyses, each made by one POST of its key.
        const auto analyses = o.service.analyses();
        EXPECT_EQ(analyses.size(), 2u);
        for (const auto& a : analyses) EXPECT_EQ(o.service.postsOfKey(a.key), 1) << a.key;
        EXPECT_EQ(c.analysisId, analyses.front().id);
    }
}

}  // namespace
