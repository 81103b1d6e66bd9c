// Outcome reports: the queue, the send loop against the loopback service, and
// a send loop killed between its steps.
#include "online/ai_repair_reports.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/fileops.h"
#include "support/crash.h"
#include "support/ai_repair_online.h"

namespace {

namespace fs = std::filesystem;
using aitest::fileText;
using aitest::Store;
using aitest::writeText;
using namespace airepair;
using aiapi::OutcomeReport;
using aitest::Online;
using testsupport::AiServiceFixture;
using testsupport::ServerScript;

constexpr const char* kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr const char* kD = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr const char* kE = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";

// Final outcomes get a value in actionsDone, 2 for "done" and 0 for the rest; "waiting" and
// "blocked" leave the field as constructed. Tests compare toJson() of this result with file text,
// so equal arguments must give equal reports.
OutcomeReport report(const std::string& plan, const std::string& outcome) {
    OutcomeReport r;
    r.planId = plan;
    r.outcome = outcome;
    if (outcome != "waiting" && outcome != "blocked") r.actionsDone = outcome == "done" ? 2 : 0;
    return r;
}

// An interim report (waiting, blocked) gives way to a different one, a final report stays, and an
// unreadable record counts as absent: with garbage in .sent, rolled_back is still queued.
TEST(AiRepairReports, QueueKeepsOneFinalReportPerPlan) {
    struct Case {
        const char* name;
        std::string sent;    // "" none, else an outcome or "garbage"
        std::string queued;  // the same for the queued file
        std::string outcome;
        bool written;
        // A refusal must also leave the queued file alone: with done queued, cancelled returns
        // false and the file still says done.
        std::string queuedAfter;  // the outcome in the queued file afterwards ("" none)
    } cases[] = {
        {"nothing before", "", "", "done", true, "done"},
        {"done delivered, then cancelled", "done", "", "cancelled", false, ""},
        {"waiting delivered, waiting again", "waiting", "", "waiting", false, ""},
        {"waiting delivered, then done", "waiting", "", "done", true, "done"},
        {"blocked delivered, then waiting", "blocked", "", "waiting", true, "waiting"},
        {"waiting queued, then done", "", "waiting", "done", true, "done"},
        {"done queued, then cancelled", "", "done", "cancelled", false, "done"},
        {"damaged delivered record", "garbage", "", "rolled_back", true, "rolled_back"},
        {"damaged queued record", "", "garbage", "nothing_changed", true, "nothing_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Online o;
        const fs::path folder = outcomesDir();
        // Writes the record directly instead of through queueOutcome, so a case can start from a
        // damaged file or from a delivered one without a send.
        auto put = [&](const std::string& outcome, const char* extension) {
            if (outcome.empty()) return;
            writeText(folder / (std::string(kA) + extension),
                      outcome == "garbage" ? "{garbage" : report(kA, outcome).toJson());
        };
        put(c.sent, ".sent");
        put(c.queued, ".json");
        EXPECT_EQ(queueOutcome(folder, report(kA, c.outcome)), c.written);
        const fs::path queued = folder / (std::string(kA) + ".json");
        if (c.queuedAfter.empty()) {
            EXPECT_FALSE(fs::exists(queued));
        } else {
            EXPECT_EQ(fileText(queued), report(kA, c.queuedAfter).toJson());
        }
    }
    Online o;
    // The plan id becomes a file name, so a string that is not an id is refused and leaves nothing
    // queued.
    EXPECT_FALSE(queueOutcome(outcomesDir(), report("not-a-plan", "done")));
    EXPECT_FALSE(hasQueuedReports(outcomesDir()));
    EXPECT_TRUE(queueOutcome(outcomesDir(), OutcomeReport::cancelled(kA)));
    EXPECT_TRUE(hasQueuedReports(outcomesDir()));
    // Pins the exact bytes: keys in alphabetical order, and actionsDone written even when it is 0.
    EXPECT_EQ(fileText(outcomesDir() / (std::string(kA) + ".json")),
              std::string(R"({"actionsDone":0,"outcome":"cancelled","planId":")") + kA + "\"}");
}

TEST(AiRepairReports, SendLoopFinishesDropsOrKeepsEachReport) {
    Online o;
    const fs::path folder = outcomesDir();
    ASSERT_TRUE(queueOutcome(folder, report(kA, "done")));
    writeText(folder / (std::string(kB) + ".json"), "{broken");
    // The trailing spaces keep the JSON valid, so it is the size of the file, not its content,
    // that gets this report dropped.
    writeText(folder / (std::string(kC) + ".json"), report(kC, "done").toJson() + std::string(4096, ' '));
    ASSERT_TRUE(queueOutcome(folder, report(kD, "cancelled")));
    ASSERT_TRUE(queueOutcome(folder, report(kE, "waiting")));
    // A record under another plan's name is damaged too.
    writeText(folder / "ffffffff-ffff-4fff-8fff-ffffffffffff.json", report(kA, "done").toJson());
    // D meets a failure that may pass (503) and E a refusal that will not change (404); nullopt
    // lets the service answer A itself.
    o.service.set([](auto& b) {
        b.intercept = [](const AiServiceFixture::Call& c) -> std::optional<ServerScript> {
            if (c.path.find(kD) != std::string::npos) return AiServiceFixture::error(503, "X");
            if (c.path.find(kE) != std::string::npos) return AiServiceFixture::error(404, "PLAN_NOT_FOUND");
            return std::nullopt;
        };
    });
    // The two finished reports are A, accepted, and E, refused with 404. Dropped files and the
    // kept D do not count.
    EXPECT_EQ(sendReport(*o.connection, folder), 2);
    EXPECT_EQ(listFiles(folder, ".json"), std::vector<fs::path>{folder / (std::string(kD) + ".json")});
    EXPECT_EQ(fileText(folder / (std::string(kA) + ".sent")), report(kA, "done").toJson());
    EXPECT_TRUE(fs::exists(folder / (std::string(kE) + ".sent")));
    EXPECT_EQ(o.service.outcomes().at(kA).size(), 1u);
    // One post each for A, D and E: the damaged files are dropped without reaching the service.
    // This count runs on through the rest of the test.
    EXPECT_EQ(o.count("POST", "/plans/"), 3);

    // Without a connection the loop stops at the first report; all stay queued.
    ASSERT_TRUE(queueOutcome(folder, report(kB, "rolled_back")));
    o.service.set([](auto& b) {
        b.intercept = [](const AiServiceFixture::Call&) -> std::optional<ServerScript> {
            ServerScript s;
            s.steps.push_back(testsupport::ServerStep::close());
            return s;
        };
    });
    EXPECT_EQ(sendReport(*o.connection, folder), 0);
    // One more than the 3 before, although B and D are both queued: the closed connection ended
    // the loop before a second post.
    EXPECT_EQ(o.count("POST", "/plans/"), 4);
    EXPECT_EQ(listFiles(folder, ".json").size(), 2u);

    // A report the service already holds a final result for is finished too.
    o.service.set([](auto& b) { b.intercept = nullptr; });
    ASSERT_EQ(sendReport(*o.connection, folder), 2);
    // The .sent record of A says done, so the queue refuses. The next line writes the file by hand
    // to bring a conflicting report before the service.
    EXPECT_FALSE(queueOutcome(folder, report(kA, "cancelled")));
    writeText(folder / (std::string(kA) + ".json"), report(kA, "cancelled").toJson());
    EXPECT_EQ(sendReport(*o.connection, folder), 1);
    EXPECT_EQ(o.service.outcomes().at(kA).size(), 1u);
    // The .sent file takes the text of the report just finished, so it can differ from the result
    // the service kept, which is still the first one.
    EXPECT_EQ(fileText(folder / (std::string(kA) + ".sent")), report(kA, "cancelled").toJson());
    EXPECT_TRUE(listFiles(folder, ".json").empty());
}

TEST(AiRepairReports, AnInterimReportIsFollowedByTheFinalOneInOrder) {
    Online o;
    const fs::path folder = outcomesDir();
    ASSERT_TRUE(queueOutcome(folder, report(kA, "waiting")));
    EXPECT_EQ(sendReport(*o.connection, folder), 1);
    // Refused because .sent already says waiting; the done report that follows differs from it and
    // is let through.
    EXPECT_FALSE(queueOutcome(folder, report(kA, "waiting")));
    ASSERT_TRUE(queueOutcome(folder, report(kA, "done")));
    EXPECT_EQ(sendReport(*o.connection, folder), 1);
    const auto received = o.service.outcomes().at(kA);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(received[0].find("\"waiting\""), std::string::npos);
    EXPECT_NE(received[1].find("\"done\""), std::string::npos);
    EXPECT_FALSE(queueOutcome(folder, report(kA, "cancelled")));
}

// One send loop of a program, a process of its own, ended at the given call
// of the store's file layer. Its arguments: Online::childArgs and the call.
const testsupport::ChildBody kSendEndedAt("ai-reports-send-ended-at", [](const testsupport::ChildArgs& args) {
    auto connection = Online::childConnection(args);
    fileops::WindowsFileOps real;
    testsupport::CrashingFileOps crashing(real, std::stoi(args.at(4)));
    // Installed after the connection is made, so call 1 is the first one sendReport causes,
    // matching how the parent counts.
    setStoreFileOps(&crashing);
    sendReport(*connection, outcomesDir());
    return 0;
});

TEST(AiRepairReports, ASendLoopKilledBetweenItsStepsDeliversEveryReportOnce) {
    int calls = 0;
    {
        Online o;
        ASSERT_TRUE(queueOutcome(outcomesDir(), report(kA, "done")));
        ASSERT_TRUE(queueOutcome(outcomesDir(), report(kB, "cancelled")));
        fileops::WindowsFileOps real;
        // With 0 no call ends the process; this run just measures how many calls a complete send
        // of two reports makes.
        testsupport::CrashingFileOps counter(real, 0);
        setStoreFileOps(&counter);
        ASSERT_EQ(sendReport(*o.connection, outcomesDir()), 2);
        calls = counter.calls();
    }
    // Without a lower bound, a count of 0 would let the loop below pass without testing anything.
    ASSERT_GE(calls, 6);
    for (int at = 1; at <= calls; ++at) {
        SCOPED_TRACE(at);
        Online o;
        ASSERT_TRUE(queueOutcome(outcomesDir(), report(kA, "done")));
        ASSERT_TRUE(queueOutcome(outcomesDir(), report(kB, "cancelled")));
        testsupport::ChildArgs args = o.childArgs();
        args.push_back(std::to_string(at));
        const auto end = testsupport::runChild(kSendEndedAt, args);
        // A child that returned normally would mean the call was not reached, and the checks below
        // would prove nothing about a kill.
        ASSERT_TRUE(end.crashed());
        // The next start sends what is left.
        sendReport(*o.connection, outcomesDir());
        EXPECT_TRUE(listFiles(outcomesDir(), ".json").empty());
        for (const char* plan : {kA, kB}) {
            EXPECT_TRUE(fs::exists(outcomesDir() / (std::string(plan) + ".sent"))) << plan;
            // If the loop ended after the post but before the report was recorded as sent, the
            // next send posts it again; the service must still hold a single result.
            EXPECT_EQ(o.service.outcomes()[plan].size(), 1u) << plan;
            // At most the report under way when the loop ended went out twice.
            int posts = 0;
            for (const auto& c : o.service.calls()) posts += c.path.find(plan) != std::string::npos;
            EXPECT_LE(posts, 2) << plan;
        }
    }
}

}  // namespace
