// The AI Repair connection and answer job against the loopback AI Repair
// service and sign-in server.
#include "online/ai_repair_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/ai_repair_online.h"

namespace {

using namespace airepair;
using aitest::Online;
using testsupport::AiServiceFixture;
using testsupport::ServerScript;
using Call = AiServiceFixture::Call;
using Intercept = std::function<std::optional<ServerScript>(const Call&)>;

// Compared character for character by the lookup and the submit case alike, so both must report a
// lost connection in the same words.
const std::string kNoConnection = "The AI service could not be reached. Check the connection and try again.";

// The path part matches anywhere in the path, so "/analyses" also fits longer paths below it, and
// the method is what tells a submit from a lookup. The arguments are captured by copy because the
// service calls the function after they are gone. Returning nullopt leaves the request to the
// service's usual handling.
Intercept on(const std::string& method, const std::string& pathPart, ServerScript script) {
    return [=](const Call& c) -> std::optional<ServerScript> {
        if (c.method == method && c.path.find(pathPart) != std::string::npos) return script;
        return std::nullopt;
    };
}

// Closing is the sole step, so the caller gets no status at all. That makes it a lost connection,
// unlike the error(...) scripts, which do answer.
ServerScript dropped() {
    ServerScript s;
    s.steps.push_back(testsupport::ServerStep::close());
    return s;
}

TEST(AiRepairConnection, TokenRenewedOnceAfter401AndASecondOneReturned) {
    Online o;
    aiapi::Limits limits;
    std::string error;
    // One refusal is used up by the first request. The call then goes out again with a renewed
    // token, which gives two calls, tok-1 and tok-2, and two token requests.
    o.service.set([](auto& b) { b.rejectTokens = 1; });
    EXPECT_EQ(o.connection->limits(limits, error).kind, aiapi::none) << error;
    EXPECT_EQ(limits.models, std::vector<std::string>{"vintrel/fast"});
    auto calls = o.service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].authorization, "Bearer tok-1");
    EXPECT_EQ(calls[1].authorization, "Bearer tok-2");
    EXPECT_EQ(o.service.tokenRequests(), 2);

    // Now the retry is refused too. The cached tok-2 fails, tok-3 is fetched and fails as well,
    // and the second 401 is returned. The totals rise from 2 to 4 calls but from 2 to 3 token
    // requests, since the first try needed no new token.
    o.service.set([](auto& b) { b.rejectTokens = 2; });
    EXPECT_EQ(o.connection->limits(limits, error).kind, aiapi::unauthorized);
    EXPECT_EQ(error, "The AI service did not accept the sign-in. Sign out and sign in again under Account.");
    EXPECT_EQ(o.service.calls().size(), 4u);  // no third try
    EXPECT_EQ(o.service.tokenRequests(), 3);
    // The token cached since is used as it is.
    EXPECT_EQ(o.connection->limits(limits, error).kind, aiapi::none);
    // Both refusals are used up, so the same tok-3 that was just turned down now works. The count
    // staying at 3 shows that a failed call does not discard the newest token.
    EXPECT_EQ(o.service.tokenRequests(), 3);
    EXPECT_EQ(o.service.calls().back().authorization, "Bearer tok-3");
}

TEST(AiRepairConnection, WithoutASignInNothingReachesTheService) {
    Online o(false);
    const std::string text = "Sign in under Account to use the AI service.";
    std::string error;
    aiapi::Limits limits;
    EXPECT_EQ(o.connection->limits(limits, error).kind, aiapi::unauthorized);
    EXPECT_EQ(error, text);
    EXPECT_EQ(o.connection->feedback(aitest::kPlanId, true, error).kind, aiapi::unauthorized);
    EXPECT_EQ(error, text);
    bool recorded = false, final = false;
    EXPECT_EQ(o.connection->reportOutcome(aiapi::OutcomeReport::cancelled(aitest::kPlanId), recorded, final, error).kind,
              aiapi::unauthorized);
    EXPECT_EQ(error, text);
    // A job without a sign-in fails like the direct calls but sets keepWaiting, so the question
    // can be taken up again after signing in.
    WaitingAnalysis w = o.ask("Why?");
    const std::atomic<bool> no{false};
    const Answer a = runJob(*o.connection, w, 15, no, nullptr, &o.timing);
    EXPECT_TRUE(a.keepWaiting);
    EXPECT_EQ(a.error, text);
    // Both counts at zero show that the missing sign-in is noticed before any request leaves,
    // including one for a token.
    EXPECT_TRUE(o.service.calls().empty());
    EXPECT_EQ(o.service.tokenRequests(), 0);

    // A sign-in the server no longer accepts is cleared and ends the same way.
    o.signIn();
    // Here the sign-in exists, so the failure comes from the token request. The service still sees
    // no call, and the state drops to 0, which is why the text asks for a new sign-in.
    o.service.set([](auto& b) { b.refuseRefresh = true; });
    EXPECT_EQ(o.connection->limits(limits, error).kind, aiapi::unauthorized);
    EXPECT_EQ(error, text);
    EXPECT_TRUE(o.service.calls().empty());
    EXPECT_EQ(o.connection->signInService().status().state, 0);
}

TEST(AiRepairJob, EachWayAJobEnds) {
    // The intercept and the poll settings choose where the job ends, and the remaining fields say
    // what it must report. An empty error is also expected for a failed analysis: that job
    // finished, it just did not succeed. posts and finds pin down how often the service was asked.
    struct Case {
        const char* name;
        bool followUp;
        bool notSent;
        Intercept intercept;
        int pollsUntilFinal;
        std::string finalStatus;
        bool finished, succeeded, keepWaiting, closes;
        std::string error;
        int posts, finds;
    } cases[] = {
        {"made in this run: submitted at once", false, true, nullptr, 1, "succeeded", true, true, false, false, "", 1, 0},
        {"loaded, unknown to the service: looked up, then submitted", false, false, nullptr, 0, "succeeded", true, true,
         false, false, "", 1, 1},
        {"lookup without a connection", false, false, on("GET", "idempotencyKey", dropped()), 0, "succeeded", false,
         false, true, false, kNoConnection, 0, 1},
        {"lookup refused otherwise: submitted", false, false,
         on("GET", "idempotencyKey", AiServiceFixture::error(503, "AI_STOPPED")), 0, "succeeded", true, true, false,
         false, "", 1, 1},
        {"submit: invalid", false, true, on("POST", "/analyses", AiServiceFixture::error(400, "INVALID_REQUEST")), 0,
         "", false, false, false, false, "The AI service did not accept the request.", 1, 0},
        {"submit: key conflict", false, true,
         on("POST", "/analyses", AiServiceFixture::error(409, "IDEMPOTENCY_CONFLICT")), 0, "", false, false, false,
         false, "The AI service already has a different request with the same key. Ask again.", 1, 0},
        {"submit: context mismatch", true, true,
         on("POST", "/followups", AiServiceFixture::error(409, "CONTEXT_MISMATCH")), 0, "", false, false, false, true,
         "The conversation on this computer is not the one the AI service answered. Start a new analysis.", 1, 0},
        {"submit: conversation closed", true, true,
         on("POST", "/followups", AiServiceFixture::error(409, "CONVERSATION_CLOSED")), 0, "", false, false, false,
         true,
         "This conversation is closed: at most 10 follow-up questions, within 24 hours of the analysis. Start a new "
         "analysis.",
         1, 0},
        {"submit: follow-up of an unknown analysis", true, true,
         on("POST", "/followups", AiServiceFixture::error(404, "NOT_FOUND")), 0, "", false, false, false, true,
         "The AI service does not know this analysis.", 1, 0},
        {"submit: new analysis not found", false, true, on("POST", "/analyses", AiServiceFixture::error(404, "NOT_FOUND")),
         0, "", false, false, false, false, "The AI service does not know this analysis.", 1, 0},
        {"submit: too many jobs", false, true, on("POST", "/analyses", AiServiceFixture::error(429, "TOO_MANY_JOBS")), 0,
         "", false, false, true, false, "Two analyses are already running for the account. Wait until they are done.",
         1, 0},
        {"submit: no connection", false, true, on("POST", "/analyses", dropped()), 0, "", false, false, true, false,
         kNoConnection, 1, 0},
        {"poll: not found", false, true, on("GET", "-8000-", AiServiceFixture::error(404, "NOT_FOUND")), 0, "", false,
         false, false, false, "The AI service does not know this analysis.", 1, 0},
        {"poll: unavailable", false, true, on("GET", "-8000-", AiServiceFixture::error(503, "X")), 0, "", false, false,
         true, false, "The AI service is not available right now. Try again later.", 1, 0},
        {"poll: failed", false, true, nullptr, 2, "failed", true, false, false, false, "", 1, 0},
        {"poll: still running at the limit", false, true, nullptr, 1000, "succeeded", false, false, true, false, "", 1,
         0},
    };
    // Each case builds its own Online, so request counts, tokens and the clock start afresh and
    // one case cannot disturb the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Online o;
        std::string first;
        // This runs before the case's intercept and poll settings are in place, so the first
        // analysis succeeds undisturbed. runJob writes the new id into w0, and the follow-up is
        // then asked with that id.
        if (c.followUp) {
            // The conversation's first analysis, known to the service.
            WaitingAnalysis w0 = o.ask("First");
            const std::atomic<bool> no{false};
            ASSERT_TRUE(runJob(*o.connection, w0, 15, no, nullptr, &o.timing).finished);
            first = w0.analysisId;
        }
        // A follow-up case has already posted its first analysis, which must not count towards
        // posts. Lookups need no such correction, because the first question is new and is
        // submitted without one.
        const int postsBefore = o.count("POST", "/analyses");
        o.service.set([&](auto& b) {
            b.intercept = c.intercept;
            b.pollsUntilFinal = c.pollsUntilFinal;
            // Cases that end before a final poll leave the status empty. They fall back to
            // "succeeded", so a job that wrongly went on would show up as a success.
            b.finalStatus = c.finalStatus.empty() ? "succeeded" : c.finalStatus;
            b.planJson = aitest::planJson();
        });
        WaitingAnalysis w = o.ask("Why does it crash?", first);
        // With false the request counts as possibly sent by an earlier run, and the job looks its
        // key up before submitting. With true it submits directly.
        w.notSent = c.notSent;
        const std::atomic<bool> no{false};
        const Answer a = runJob(*o.connection, w, 15, no, nullptr, &o.timing);
        EXPECT_EQ(a.finished, c.finished);
        EXPECT_EQ(a.succeeded, c.succeeded);
        EXPECT_EQ(a.keepWaiting, c.keepWaiting);
        EXPECT_EQ(a.closesConversation, c.closes);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(o.count("POST", "/analyses") - postsBefore, c.posts);
        EXPECT_EQ(o.count("GET", "/analyses?idempotencyKey="), c.finds);
        // The waiting file must still be readable after a success, so runJob itself does not
        // remove it. The id has to agree in three places: the file, the request passed in and the
        // answer.
        if (c.succeeded) {
            EXPECT_EQ(a.analysis.cause, "A plugin fails to load");
            EXPECT_TRUE(a.analysis.hasPlan);
            // The analysis id went to the store before the answer came.
            WaitingAnalysis stored;
            ASSERT_TRUE(readWaitingAnalysis(w.file, stored));
            EXPECT_EQ(stored.analysisId, w.analysisId);
            EXPECT_EQ(a.analysis.analysisId, w.analysisId);
        }
        // With a limit of 15 seconds the poll at 14 is still inside it, so one more 2-second wait
        // follows. The last poll falls at 16 seconds, the ninth in all.
        if (c.pollsUntilFinal == 1000) {
            // Polls at 0, 2, ... 16 seconds: the limit counts whole seconds of polling.
            EXPECT_EQ(o.count("GET", "/analyses/"), 9);
            EXPECT_EQ(*o.ms, 16000);
        }
    }
}

TEST(AiRepairJob, ARequestTheServiceKnowsIsNeverSentAgain) {
    Online o;
    WaitingAnalysis w = o.ask("Why?");
    const std::atomic<bool> no{false};
    // The analysis stays running past the 2-second limit, so the first job gives up with the
    // request already posted and its key known to the service.
    o.service.set([](auto& b) { b.pollsUntilFinal = 1000; });
    // Sent, then the program ended before the answer (the id never stored).
    Answer a = runJob(*o.connection, w, 2, no, nullptr, &o.timing);
    ASSERT_TRUE(a.keepWaiting);
    WaitingAnalysis again = o.ask("Why?");
    // The key and the file are carried over but the analysis id is not. The second job can
    // therefore reach the running analysis only by looking up the key.
    again.key = w.key;
    again.file = w.file;
    again.notSent = false;
    o.service.set([](auto& b) { b.pollsUntilFinal = 0; });
    a = runJob(*o.connection, again, 15, no, nullptr, &o.timing);
    EXPECT_TRUE(a.finished);
    // The lookup must yield the id of the first job, and the single post for the key proves that
    // nothing was submitted twice.
    EXPECT_EQ(again.analysisId, w.analysisId);
    EXPECT_EQ(o.service.postsOfKey(w.key), 1);
    // A follow-up whose lookup names the analysis it continues is still submitted.
    WaitingAnalysis f = o.ask("And then?", w.analysisId);
    f.notSent = false;
    // The lookup is made to answer with the id of the parent analysis. Taking that id would show
    // the answer to "Why?" as the answer to "And then?", so the job has to disregard it and post
    // the follow-up under its own key.
    o.service.set([&](auto& b) {
        b.intercept = on("GET", "idempotencyKey",
                         AiServiceFixture::json(200, "{\"analysisId\":\"" + w.analysisId + "\",\"status\":\"running\"}"));
    });
    a = runJob(*o.connection, f, 15, no, nullptr, &o.timing);
    EXPECT_TRUE(a.finished);
    EXPECT_NE(f.analysisId, w.analysisId);
    EXPECT_EQ(o.service.postsOfKey(f.key), 1);
}

TEST(AiRepairJob, StoppingEndsAStalledCallAtOnceAndTheRequestKeepsWaiting) {
    struct Case {
        const char* name;
        std::string method;
        std::string pathPart;
        bool notSent;
    } cases[] = {
        {"find", "GET", "idempotencyKey", false},
        {"submit", "POST", "/analyses", true},
        {"poll", "GET", "-8000-", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Online o;
        // The transport's own stall limit far beyond the bound below.
        o.connection = o.makeConnection(60);
        ServerScript stall;
        stall.steps.push_back(testsupport::ServerStep::pause(120000));
        o.service.set([&](auto& b) { b.intercept = on(c.method, c.pathPart, stall); });
        WaitingAnalysis w = o.ask("Why?");
        // This steers the job to the call that stalls: false makes it start with the lookup, true
        // makes it go straight to the submit and then the poll.
        w.notSent = c.notSent;
        std::atomic<bool> cancel{false};
        // runJob blocks this thread inside the stalled call, so the flag has to be raised from
        // another one. For the poll case "-8000-", which is part of the analysis id, is replaced
        // by "/analyses/" when counting.
        std::thread stopper([&] {
            // Raised once the stalled call has reached the service.
            while (o.count(c.method, c.pathPart.front() == '-' ? "/analyses/" : "/analyses") == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancel = true;
        });
        // Real time is measured because the job hangs in a network call, not in a wait that goes
        // through o.timing.
        const auto start = std::chrono::steady_clock::now();
        const Answer a = runJob(*o.connection, w, 180, cancel, nullptr, &o.timing);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // The thread refers to o, c and cancel, so it must end before they go out of scope.
        // Destroying a joinable std::thread would also terminate the program.
        stopper.join();
        // Far below the transport's own time-out of 60 seconds.
        EXPECT_LT(seconds, 30);
        // Stopping is not a failure: the error stays empty, and the waiting file remains so that
        // the question can be resumed.
        EXPECT_TRUE(a.keepWaiting);
        EXPECT_FALSE(a.finished);
        EXPECT_EQ(a.error, "");
        WaitingAnalysis stored;
        EXPECT_TRUE(readWaitingAnalysis(w.file, stored));
    }
}

TEST(AiRepairJob, TheAnswerIsShownWhileItIsWrittenAndStopWaitingEndsTheWait) {
    Online o;
    o.service.set([](auto& b) {
        b.partials = {"Dis", "Disable the plugin."};
        b.pollsUntilFinal = 1;
    });
    // The window shows the newest text it was given at each wait between polls.
    std::string newest;
    std::vector<std::string> seen;
    // Working on a copy keeps o.timing intact for the second half of the test. The old sleep is
    // taken out first and captured by value, because a replacement that called timing.sleep would
    // call itself without end.
    auto timing = o.timing;
    auto sleep = timing.sleep;
    timing.sleep = [&, sleep](int ms) {
        // The exchange empties newest, so a text is recorded once and a wait without news records
        // nothing. A text overwritten before the next wait is lost, which is why "Dis" is missing
        // from seen.
        if (!newest.empty()) seen.push_back(std::exchange(newest, std::string()));
        sleep(ms);
    };
    const PartialFunction partial = [&](const std::string& cause, const std::string& explanation) {
        newest = cause + "|" + explanation;
    };
    std::atomic<bool> cancel{false};
    WaitingAnalysis why = o.ask("Why?");
    const Answer answer = runJob(*o.connection, why, kJobSeconds, cancel, partial, &timing);
    EXPECT_TRUE(answer.finished);
    // The finished answer carries its own explanation, which differs from the last partial text.
    // The result must come from there and not from what was shown on the way.
    EXPECT_EQ(answer.analysis.explanation, "Disable it.");
    EXPECT_EQ(seen, std::vector<std::string>{"A plugin fails to load|Disable the plugin."});
    EXPECT_EQ(newest, "");
    EXPECT_EQ(o.count("GET", "/analyses/00000000-0000-4000-8000-000000000001/stream"), 1);

    // Stop waiting during the poll wait: the job ends at the next 100 ms step.
    o.service.set([](auto& b) { b.pollsUntilFinal = 1000; });
    JobTiming stopping = o.timing;
    std::atomic<bool> stop{false};
    int sleeps = 0;
    // This sleep returns at once and just counts its calls, raising the flag in the third. A count
    // of exactly 3 at the end shows that the job checks the flag after a step and starts no
    // fourth.
    stopping.sleep = [&](int) {
        if (++sleeps == 3) stop = true;
    };
    WaitingAnalysis again = o.ask("Again?");
    const Answer stopped = runJob(*o.connection, again, kJobSeconds, stop, nullptr, &stopping);
    EXPECT_TRUE(stopped.keepWaiting);
    EXPECT_FALSE(stopped.finished);
    EXPECT_EQ(sleeps, 3);
}

}  // namespace
