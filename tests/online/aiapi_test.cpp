/*
 * Checks the client of the AI service from the requests it sends to the answers it accepts. Most
 * tests queue answers in a fake transport, call one method and compare the error kind, the output
 * values and, where it matters, the recorded request; the last group repeats key cases over TLS
 * against a loopback server. Answers are taken in the order they were queued, so pushes and calls
 * must stay in step. A recurring rule is that ids go out in lower case and that a refused answer
 * leaves a caller's record as it was. The rest covers what is built locally: the analysis request,
 * the follow-up body and the outcome report.
 */
#include "online/aiapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "diagnostics/diagnostic_engine.h"
#include "platform/pathrules.h"
#include "support/fake_transport.h"
#include "support/pe_builder.h"
#include "support/tempdir.h"
#include "support/test_pki.h"
#include "support/tls_server.h"
#include "repair/run_result.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeTransport;
using testsupport::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kBase = "https://ai.vintrel.test/api/v1/ai";
// Upper case on purpose, paired with the lower-case form below: the tests pass this one in and
// expect the other in URLs, bodies and results.
constexpr const char* kId = "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
constexpr const char* kIdLower = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
// Also in upper case, so the header and the query string can be seen to carry it in lower case.
constexpr const char* kKey = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
// A second analysis, for answers that must name another id than the one asked about.
constexpr const char* kOtherId = "11111111-2222-3333-4444-555555555555";

// The transport is declared before the api because members are built in order and the api is
// constructed from it.
struct Client {
    FakeTransport transport;
    aiapi::Api api{transport, kBase};
    // Queues one answer. The Retry-After text is set separately, since FakeTransport::answer takes
    // just a status and a body.
    void push(int status, std::string body, std::string retryAfter = {}) {
        auto reply = FakeTransport::answer(status, std::move(body));
        reply.response.retryAfter = std::move(retryAfter);
        transport.push(reply);
    }
};

// The expected headers are a list of pairs, so their order is part of the comparison as well as
// their text.
Headers getHeaders(const char* accept = "application/json") {
    return {{"Accept", accept}, {"Authorization", "Bearer tok"}};
}
// Without a key no Idempotency-Key header is expected. Analyses and follow-ups send one; feedback
// and outcome reports do not.
Headers postHeaders(const char* key = nullptr) {
    Headers h = {{"Accept", "application/json"}, {"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    if (key) h.emplace_back("Idempotency-Key", key);
    return h;
}

// ---- Requests byte for byte ----

TEST(AiApiRequests, EachCallsMethodPathHeadersAndBody) {
    Client c;
    // Names another analysis than kId, because followUp refuses an answer that carries the id it
    // was asked about.
    const std::string submitted = std::string(R"({"analysisId":")") + kOtherId + R"(","status":"running"})";
    // The eight answers stand in the order of the eight calls below. Adding a call means adding
    // its answer at the same place here and its row in the expected table.
    c.push(200, R"({"policyVersion":1,"followups":{"max":0}})");
    c.push(202, std::string(R"({"analysisId":")") + kId + R"(","status":"reserved"})");
    c.push(200, std::string(R"({"analysisId":")") + kId + R"(","status":"running"})");
    c.push(200, std::string(R"({"analysisId":")") + kId + R"(","status":"running","error":null,"result":null,"plan":null})");
    c.push(200, "event: end\n\n");
    c.push(202, submitted);
    c.push(200, R"({"recorded":true})");
    c.push(200, R"({"recorded":true,"final":true})");

    aiapi::Limits limits;
    aiapi::Submission submission;
    aiapi::Analysis analysis;
    EXPECT_EQ(c.api.limits("tok", limits).kind, aiapi::none);
    EXPECT_EQ(c.api.analyse("tok", kKey, R"({"a":1})", submission).kind, aiapi::none);
    EXPECT_EQ(submission.analysisId, kIdLower);
    // The 202 answer means the analysis was just accepted, so it is not an existing one. The
    // lookup by key below finds something already there and sets the flag.
    EXPECT_FALSE(submission.existing);
    EXPECT_EQ(c.api.findByIdempotencyKey("tok", kKey, submission).kind, aiapi::none);
    EXPECT_TRUE(submission.existing);
    EXPECT_EQ(c.api.getAnalysis("tok", kId, analysis).kind, aiapi::none);
    EXPECT_EQ(c.api.stream("tok", kId, [](const std::string&, const std::string&) {}, nullptr).kind, aiapi::none);
    EXPECT_EQ(c.api.followUp("tok", kId, kKey, R"({"q":1})", submission).kind, aiapi::none);
    EXPECT_EQ(c.api.feedback("tok", kIdLower, true).kind, aiapi::none);
    bool recorded = false, final = false;
    const auto report = aiapi::OutcomeReport::cancelled(kId);
    EXPECT_EQ(c.api.reportOutcome("tok", report, recorded, final).kind, aiapi::none);
    EXPECT_TRUE(recorded && final);

    const auto r = c.transport.requests();
    ASSERT_EQ(r.size(), 8u);
    const std::string base = kBase;
    struct Expect {
        const char* method;
        std::string url;
        Headers headers;
        std::string body;
        // The most bytes the transport may take for the answer: 262144 for plain JSON and 8388608
        // for the stream, which carries many events.
        std::uint64_t cap;
    } expected[] = {
        {"GET", base + "/limits", getHeaders(), "", 262144},
        {"POST", base + "/analyses", postHeaders("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), R"({"a":1})", 262144},
        {"GET", base + "/analyses?idempotencyKey=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", getHeaders(), "", 262144},
        {"GET", base + "/analyses/" + kIdLower, getHeaders(), "", 262144},
        {"GET", base + "/analyses/" + kIdLower + "/stream", getHeaders("text/event-stream"), "", 8388608},
        {"POST", base + "/analyses/" + kIdLower + "/followups", postHeaders("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), R"({"q":1})", 262144},
        {"POST", base + "/analyses/" + kIdLower + "/feedback", postHeaders(), R"({"solved":true})", 262144},
        {"POST", base + "/plans/" + kIdLower + "/outcome", postHeaders(), "{\"actionsDone\":0,\"outcome\":\"cancelled\",\"planId\":\"" + std::string(kIdLower) + "\"}", 262144},
    };
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].method, expected[i].method) << i;
        EXPECT_EQ(r[i].url, expected[i].url) << i;
        EXPECT_EQ(r[i].headers, expected[i].headers) << i;
        EXPECT_EQ(r[i].body, expected[i].body) << i;
        EXPECT_EQ(r[i].maxResponse, expected[i].cap) << i;
    }
}

// Bad input is stopped before the transport is touched, and it is reported with the same kind as a
// request the service itself refuses.
TEST(AiApiRequests, NothingIsSentAfterAFailedLocalCheck) {
    Client c;
    aiapi::Submission s;
    s.analysisId = "kept";
    aiapi::Analysis a;
    // Both start as true so the check below can show that reportOutcome clears them even when it
    // sends nothing. The Submission behaves differently: it keeps its old content.
    bool recorded = true, final = true;
    // One character short of a UUID's 36, with no hyphens either.
    const std::string shortKey(35, 'a');
    // No answer is queued, so a call that got past its check would show up in the transport's
    // list. The body of 131073 spaces is one byte above what followUp accepts, and the feedback id
    // has underscores where the hyphens belong.
    const aiapi::Api::Result results[] = {
        c.api.analyse("tok", shortKey, "{}", s),
        c.api.analyse("tok", kKey, "", s),
        c.api.findByIdempotencyKey("tok", "not-a-uuid", s),
        c.api.getAnalysis("tok", "x", a),
        c.api.stream("tok", "x", {}, nullptr),
        c.api.followUp("tok", "x", kKey, "{}", s),
        c.api.followUp("tok", kId, "x", "{}", s),
        c.api.followUp("tok", kId, kKey, "", s),
        c.api.followUp("tok", kId, kKey, std::string(131073, ' '), s),
        c.api.feedback("tok", "0b1c2d3e_4f50_6172_8394_a5b6c7d8e9f0", true),
        c.api.reportOutcome("tok", aiapi::OutcomeReport::cancelled("bad"), recorded, final),
    };
    for (const auto& r : results) {
        EXPECT_EQ(r.kind, aiapi::invalidRequest);
        // -1 stands for "no waiting time given", which is kept apart from a real 0.
        EXPECT_EQ(r.retryAfter, -1);
    }
    EXPECT_FALSE(recorded || final);
    EXPECT_EQ(s.analysisId, "kept");
    EXPECT_TRUE(c.transport.requests().empty());
}

// ---- Errors ----

TEST(AiApiErrors, EveryKindThroughParseErrorWithItsText) {
    auto body = [](const char* code) { return std::string(R"({"error":{"code":")") + code + R"("}})"; };
    // The code in the body decides where it is known, and the status decides otherwise: 500 with
    // AI_STOPPED gives aiStopped, while 429 without a body falls back to tooManyRequests. A 401
    // needs no readable body at all.
    struct Case {
        int status;
        std::string body;
        aiapi::ErrorKind kind;
        // Null where another row already pins the text of that kind.
        const char* text;
    } cases[] = {
        {400, body("INVALID_REQUEST"), aiapi::invalidRequest, "The AI service did not accept the request."},
        {400, body("OTHER"), aiapi::unreadable, "The AI service answered something that could not be read. Nothing was changed."},
        {401, "", aiapi::unauthorized, "The AI service did not accept the sign-in. Sign out and sign in again under Account."},
        {401, "{{", aiapi::unauthorized, nullptr},
        {403, body("INSUFFICIENT_SCOPE"), aiapi::insufficientScope, "The sign-in does not include AI Repair yet. Sign out and sign in again under Account."},
        {403, "", aiapi::unreadable, nullptr},
        {404, body("NOT_FOUND"), aiapi::notFound, "The AI service does not know this analysis."},
        {404, body("not_found"), aiapi::unreadable, nullptr},
        {404, R"({"error":{"code":"NOT_FOUND","x":1}})", aiapi::unreadable, nullptr},
        {404, R"({"error":{"code":"NOT_FOUND"},"x":1})", aiapi::unreadable, nullptr},
        {404, R"({"error":{"code":"NOT_FOUND","code":"NOT_FOUND"}})", aiapi::unreadable, nullptr},
        {404, body("PLAN_NOT_FOUND"), aiapi::planNotFound, "The AI service does not know this plan."},
        {409, body("IDEMPOTENCY_CONFLICT"), aiapi::idempotencyConflict, "The AI service already has a different request with the same key. Ask again."},
        {409, body("OUTCOME_CONFLICT"), aiapi::outcomeConflict, "The AI service already has a different final result for this plan."},
        {409, body("CONTEXT_MISMATCH"), aiapi::contextMismatch, "The conversation on this computer is not the one the AI service answered. Start a new analysis."},
        {409, body("CONVERSATION_CLOSED"), aiapi::conversationClosed, "This conversation is closed: at most 10 follow-up questions, within 24 hours of the analysis. Start a new analysis."},
        {409, "", aiapi::unreadable, nullptr},
        {429, body("TOO_MANY_JOBS"), aiapi::tooManyJobs, "Two analyses are already running for the account. Wait until they are done."},
        {429, "", aiapi::tooManyRequests, "Too many requests to the AI service. Wait a minute and try again."},
        {503, body("AI_STOPPED"), aiapi::aiStopped, "AI Repair is switched off on the service right now. Try again later."},
        {503, body("BUDGET_EXHAUSTED"), aiapi::budgetExhausted, "The AI service has reached its limit for now. Try again later."},
        {503, "", aiapi::unavailable, "The AI service is not available right now. Try again later."},
        {500, body("AI_STOPPED"), aiapi::aiStopped, nullptr},
        {201, "", aiapi::unreadable, nullptr},
    };
    for (const auto& c : cases) {
        nethttp::Response response;
        response.ok = true;
        response.status = c.status;
        response.body = c.body;
        // Sent with every row, because the waiting time must come through whichever kind is
        // chosen, including the unreadable ones.
        response.retryAfter = "120";
        const auto r = aiapi::parseError(response);
        EXPECT_EQ(r.kind, c.kind) << c.status << " " << c.body;
        EXPECT_EQ(r.retryAfter, 120);
        if (c.text) {
            EXPECT_EQ(aiapi::errorText(r), c.text);
        }
    }
    // A default Response is not ok, meaning no HTTP answer arrived. That must be told apart from
    // an answer that came with an error status.
    nethttp::Response none;
    none.error = "no connection";
    const auto r = aiapi::parseError(none);
    EXPECT_EQ(r.kind, aiapi::noConnection);
    EXPECT_EQ(r.retryAfter, -1);
    EXPECT_EQ(aiapi::errorText(r), "The AI service could not be reached. Check the connection and try again.");
    // A default Result has no error, so its text is empty and can be shown without a check first.
    EXPECT_EQ(aiapi::errorText({}), "");
    nethttp::Response noHeader;
    noHeader.ok = true;
    noHeader.status = 429;
    EXPECT_EQ(aiapi::parseError(noHeader).retryAfter, -1);
}

// Strict means that a repeated key, text behind the value and deep nesting each spoil the whole
// answer. A plain JSON parser would let some of these through and leave the caller with an
// arbitrary reading.
TEST(AiApiErrors, StrictReadingAndTooLargeAnswers) {
    Client c;
    aiapi::Limits limits;
    // A value no answer here contains, so the check after the four failures can show that none of
    // them wrote into limits.
    limits.policyVersion = 77;
    c.push(200, R"({"policyVersion":1,"followups":{"max":1,"max":2}})");
    c.push(200, R"({"policyVersion":1,"followups":{"max":1}} {})");
    c.push(200, std::string(100, '[') + std::string(100, ']'));
    // The padding alone is over the cap of 262144. The transport stops such an answer, so it
    // counts as no connection and not as unreadable.
    c.push(200, R"({"policyVersion":1,"followups":{"max":1},"pad":")" + std::string(262145, 'x') + "\"}");
    const std::string head = R"({"policyVersion":1,"followups":{"max":1},"pad":")";
    // The 2 is for the closing quote and brace, so head, padding and ending add up to 262144
    // bytes.
    c.push(200, head + std::string(262144 - head.size() - 2, 'x') + "\"}");  // exactly the cap
    EXPECT_EQ(c.api.limits("tok", limits).kind, aiapi::unreadable);
    EXPECT_EQ(c.api.limits("tok", limits).kind, aiapi::unreadable);
    EXPECT_EQ(c.api.limits("tok", limits).kind, aiapi::unreadable);
    EXPECT_EQ(c.api.limits("tok", limits).kind, aiapi::noConnection);
    EXPECT_EQ(limits.policyVersion, 77);
    EXPECT_EQ(c.api.limits("tok", limits).kind, aiapi::none);
    // 64 levels is the deepest nesting accepted and 65 is refused.
    EXPECT_TRUE(aiapi::parseStrict(std::string(64, '[') + std::string(64, ']')).is_array());
    EXPECT_TRUE(aiapi::parseStrict(std::string(65, '[') + std::string(65, ']')).is_discarded());
    // A million open brackets must end in a refusal, not in a call stack that runs out.
    EXPECT_TRUE(aiapi::parseStrict(std::string(1000000, '[')).is_discarded());
    // Keys are compared within one object. The "b" in two sibling objects is no repeat, while the
    // next line repeats it inside a single object and is refused.
    EXPECT_TRUE(aiapi::parseStrict(R"({"a":{"b":1},"c":{"b":2}})").is_object());
    EXPECT_TRUE(aiapi::parseStrict(R"({"a":[{"b":1,"b":2}]})").is_discarded());
    EXPECT_TRUE(aiapi::parseStrict("// c\n{}").is_discarded());
}

// ---- Limits and the shared checks ----

TEST(AiApiLimits, Table) {
    // The rows mark out the ranges: policyVersion from 1 to 1000, follow-ups from 0 to 10, and at
    // most ten different, well-formed model names, with the list itself optional. 3.0 is refused
    // though its value is whole, because the count must be written as an integer. Unknown members
    // are let through at both levels.
    struct Case {
        const char* body;
        aiapi::ErrorKind kind;
    } cases[] = {
        {R"({"policyVersion":1,"followups":{"max":10}})", aiapi::none},
        {R"({"policyVersion":1000,"followups":{"max":0,"x":1},"models":[],"extra":true})", aiapi::none},
        {R"({"policyVersion":1,"followups":{"max":10},"models":["a/b","c/d:tag"]})", aiapi::none},
        {R"({"policyVersion":0,"followups":{"max":1}})", aiapi::unreadable},
        {R"({"policyVersion":1001,"followups":{"max":1}})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":11}})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":3.0}})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":"3"}})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":-1}})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{}})", aiapi::unreadable},
        {R"({"followups":{"max":1}})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":1},"models":["a/b","a/b"]})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":1},"models":["ab"]})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":1},"models":["a/-b"]})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":1},"models":["a/1","a/2","a/3","a/4","a/5","a/6","a/7","a/8","a/9","a/10","a/11"]})", aiapi::unreadable},
        {R"({"policyVersion":1,"followups":{"max":1},"models":"a/b"})", aiapi::unreadable},
    };
    for (const auto& c : cases) {
        Client client;
        client.push(200, c.body);
        aiapi::Limits limits;
        EXPECT_EQ(client.api.limits("tok", limits).kind, c.kind) << c.body;
    }
    Client client;
    // "z/b" stands before "a/b" so the check can show that the service's order of models is kept
    // and not sorted.
    client.push(200, R"({"policyVersion":7,"followups":{"max":4},"models":["z/b","a/b"]})");
    aiapi::Limits limits;
    ASSERT_EQ(client.api.limits("tok", limits).kind, aiapi::none);
    EXPECT_EQ(limits.models, (std::vector<std::string>{"z/b", "a/b"}));
    EXPECT_EQ(limits.followupsMax, 4);
    EXPECT_EQ(limits.policyVersion, 7);
}

TEST(AiApiChecks, NamesTextsUuidsAndCounts) {
    for (const char* ok : {"acme/model-1", "acme/model-1:2024.05", "acme/model:-x", "a/b", "A.b/c_d"})
        EXPECT_TRUE(aiapi::isModelName(ok)) << ok;
    // One character above the 64 allowed for the part before the slash. The list below does the
    // same with 101 for the name and 33 for the tag.
    const std::string provider65 = std::string(65, 'p') + "/m";
    const std::vector<std::string> badNames = {"/model", "acme/", "acme/x/y", "acme/model:", "acme", "-a/b", "a/_b",
                                               "a/b c", "a/b:t/x", provider65, "a/" + std::string(101, 'n'),
                                               "a/b:" + std::string(33, 't')};
    for (const std::string& bad : badNames)
        EXPECT_FALSE(aiapi::isModelName(bad)) << bad;
    // All three parts at their longest at once, so the limits hold per part and there is no
    // smaller one for the whole name.
    EXPECT_TRUE(aiapi::isModelName(std::string(64, 'p') + "/" + std::string(100, 'n') + ":" + std::string(32, 't')));

    // The second argument allows tab, LF and CR. Other control characters, such as form feed and
    // DEL, are refused even then.
    EXPECT_TRUE(aiapi::isText("", false));
    EXPECT_FALSE(aiapi::isText("a\tb", false));
    EXPECT_TRUE(aiapi::isText("a\tb\nc\rd", true));
    EXPECT_FALSE(aiapi::isText("a\fb", true));
    EXPECT_FALSE(aiapi::isText("a\x7f", true));
    // A lead byte with nothing behind it, then a continuation byte with no lead, then a five-byte
    // form: three ways in which the UTF-8 structure itself is broken.
    EXPECT_FALSE(aiapi::isText("a\xc3", true));
    EXPECT_FALSE(aiapi::isText("\x80", true));
    EXPECT_FALSE(aiapi::isText("\xf8\x80\x80\x80\x80", true));
    EXPECT_TRUE(aiapi::isText("\xc0\xaf", true));        // overlong: structure only
    EXPECT_TRUE(aiapi::isText("\xed\xa0\x80", true));    // surrogate: structure only
    // Text going out is held to more than text coming in: the same overlong and surrogate bytes
    // that isText accepts are refused here.
    EXPECT_FALSE(aiapi::isSendableText("\xc0\xaf", true));
    EXPECT_FALSE(aiapi::isSendableText("\xed\xa0\x80", true));

    EXPECT_TRUE(aiapi::isUuidText(kId));
    EXPECT_TRUE(aiapi::isUuidText(kOtherId));
    EXPECT_FALSE(aiapi::isUuidText(std::string(kId).substr(1)));
    EXPECT_FALSE(aiapi::isUuidText("0b1c2d3e-4f50-6172-8394-a5b6c7d8e9fg"));
    // The hyphen at position 13 is replaced by a digit, so the length still fits and the position
    // check has to catch it.
    EXPECT_FALSE(aiapi::isUuidText("0b1c2d3e-4f5006172-8394-a5b6c7d8e9f0"));

    // Starts at a value readCount can't produce, so the 3 below must have been written by the
    // call.
    std::int64_t n = -5;
    EXPECT_TRUE(aiapi::readCount(nlohmann::json(3), n));
    EXPECT_EQ(n, 3);
    // The largest value that fits. The next one up is read by nlohmann as an unsigned number and
    // must be refused, not turned negative.
    EXPECT_TRUE(aiapi::readCount(nlohmann::json::parse("9223372036854775807"), n));
    EXPECT_FALSE(aiapi::readCount(nlohmann::json::parse("9223372036854775808"), n));
    for (const char* bad : {"3.0", "\"3\"", "-1", "true", "null"})
        EXPECT_FALSE(aiapi::readCount(nlohmann::json::parse(bad), n)) << bad;
    EXPECT_TRUE(aiapi::hasExactKeys(nlohmann::json::parse(R"({"a":1})"), {"a"}));
    EXPECT_FALSE(aiapi::hasExactKeys(nlohmann::json::parse(R"({"a":1,"b":2})"), {"a"}));
    // With nothing required, what is left of the check is that the value is an object, so the
    // empty array fails.
    EXPECT_TRUE(aiapi::hasKeys(nlohmann::json::object(), {}));
    EXPECT_FALSE(aiapi::hasKeys(nlohmann::json::array(), {}));
}

// ---- Analyses ----

std::string analysisBody(const std::string& status, const std::string& result, const std::string& plan,
                         const std::string& id = kId, const std::string& error = "null") {
    // result, plan and error go in as raw JSON, so "null" becomes a null and a string has to bring
    // its own quotes. The extra member at the end makes each test using this body also show that
    // unknown members are tolerated.
    return R"({"analysisId":")" + id + R"(","status":")" + status + R"(","error":)" + error + R"(,"result":)" + result +
           R"(,"plan":)" + plan + ",\"more\":1}";
}

TEST(AiApiAnalysis, SubmittingAndFinding) {
    Client c;
    // For a submission, 200 means the key was already known and 202 that the analysis is new.
    c.push(200, std::string(R"({"analysisId":")") + kId + R"(","status":"succeeded","x":[]})");
    // The body is fine and the status is a success, but 201 is not one of the two statuses the
    // call expects, so the answer is unreadable. The two after it have a good status and fail on
    // an unknown state and on a bad id.
    c.push(201, std::string(R"({"analysisId":")") + kId + R"(","status":"running"})");
    c.push(202, std::string(R"({"analysisId":")") + kId + R"(","status":"done"})");
    c.push(202, R"({"analysisId":"nope","status":"running"})");
    c.push(404, R"({"error":{"code":"NOT_FOUND"}})");
    aiapi::Submission s;
    ASSERT_EQ(c.api.analyse("tok", kKey, "{}", s).kind, aiapi::none);
    EXPECT_EQ(s.analysisId, kIdLower);
    EXPECT_EQ(s.status, "succeeded");
    EXPECT_TRUE(s.existing);
    // Emptied so the last check can show that none of the failed calls filled it in.
    s = {};
    EXPECT_EQ(c.api.analyse("tok", kKey, "{}", s).kind, aiapi::unreadable);
    EXPECT_EQ(c.api.analyse("tok", kKey, "{}", s).kind, aiapi::unreadable);
    EXPECT_EQ(c.api.analyse("tok", kKey, "{}", s).kind, aiapi::unreadable);
    EXPECT_EQ(c.api.findByIdempotencyKey("tok", kKey, s).kind, aiapi::notFound);
    EXPECT_EQ(s.analysisId, "");
}

// A result may come only with "succeeded", which in turn needs one; the plan may be missing even
// then. The cause must be a single line, while the explanation may have line breaks.
TEST(AiApiAnalysis, GetAnalysisRules) {
    const std::string result = R"({"cause":"Old hook","risk":"low","explanation":"Line one\nline two","x":1})";
    const std::string plan = std::string(R"({"analysisId":")") + kIdLower + R"(","z":1,"actions":[{"b":2,"a":"\u00e9"}]})";
    // Sizes in the rows sit one above the limit: 4097 characters of cause and 65 of error. The 70
    // brackets put the plan past the 64 levels that strict reading allows.
    struct Case {
        const char* name;
        std::string body;
        aiapi::ErrorKind kind;
    } cases[] = {
        {"succeeded with plan", analysisBody("succeeded", result, plan), aiapi::none},
        {"succeeded without plan", analysisBody("succeeded", result, "null"), aiapi::none},
        {"running", analysisBody("running", "null", "null"), aiapi::none},
        {"failed with error", analysisBody("failed", "null", "null", kId, R"("model_error")"), aiapi::none},
        {"running with result", analysisBody("running", result, "null"), aiapi::unreadable},
        {"running with plan", analysisBody("running", "null", plan), aiapi::unreadable},
        {"succeeded without result", analysisBody("succeeded", "null", "null"), aiapi::unreadable},
        {"LF in cause", analysisBody("succeeded", R"({"cause":"a\nb","risk":"low","explanation":"x"})", "null"), aiapi::unreadable},
        {"TAB in cause", analysisBody("succeeded", R"({"cause":"a\tb","risk":"low","explanation":"x"})", "null"), aiapi::unreadable},
        {"form feed in explanation", analysisBody("succeeded", R"({"cause":"a","risk":"low","explanation":"\f"})", "null"), aiapi::unreadable},
        {"cause too long", analysisBody("succeeded", R"({"cause":")" + std::string(4097, 'c') + R"(","risk":"low","explanation":"x"})", "null"), aiapi::unreadable},
        {"risk unknown", analysisBody("succeeded", R"({"cause":"a","risk":"none","explanation":"x"})", "null"), aiapi::unreadable},
        {"plan of another analysis", analysisBody("succeeded", result, std::string(R"({"analysisId":")") + kOtherId + "\"}"), aiapi::unreadable},
        {"plan without id", analysisBody("succeeded", result, "{}"), aiapi::unreadable},
        {"plan an array", analysisBody("succeeded", result, "[]"), aiapi::unreadable},
        {"another id", analysisBody("running", "null", "null", kOtherId), aiapi::unreadable},
        {"error too long", analysisBody("failed", "null", "null", kId, "\"" + std::string(65, 'e') + "\""), aiapi::unreadable},
        {"error with LF", analysisBody("failed", "null", "null", kId, R"("a\nb")"), aiapi::unreadable},
        {"status unknown", analysisBody("done", "null", "null"), aiapi::unreadable},
        {"missing plan member", std::string(R"({"analysisId":")") + kId + R"(","status":"running","error":null,"result":null})", aiapi::unreadable},
        {"deep plan", analysisBody("succeeded", result, std::string(R"({"analysisId":")") + kIdLower + R"(","n":)" + std::string(70, '[') + std::string(70, ']') + "}"), aiapi::unreadable},
    };
    for (const auto& c : cases) {
        Client client;
        client.push(200, c.body);
        aiapi::Analysis a;
        // A row that fails must leave this value alone, so a caller polling for the answer keeps
        // the last good state.
        a.status = "kept";
        EXPECT_EQ(client.api.getAnalysis("tok", kId, a).kind, c.kind) << c.name;
        if (c.kind != aiapi::none) {
            EXPECT_EQ(a.status, "kept") << c.name;
        }
    }
    Client client;
    client.push(200, analysisBody("succeeded", result, plan));
    aiapi::Analysis a;
    ASSERT_EQ(client.api.getAnalysis("tok", kId, a).kind, aiapi::none);
    EXPECT_EQ(a.analysisId, kIdLower);
    EXPECT_TRUE(a.hasResult);
    EXPECT_EQ(a.cause, "Old hook");
    EXPECT_EQ(a.risk, "low");
    EXPECT_EQ(a.explanation, "Line one\nline two");
    EXPECT_TRUE(a.hasPlan);
    // The plan comes back compact, with its keys sorted at each level and "é" as plain UTF-8, so
    // equal plans give equal text.
    EXPECT_EQ(a.planJson, std::string(R"({"actions":[{"a":"é","b":2}],"analysisId":")") + kIdLower + R"(","z":1})");
}

// ---- The answer stream ----

const std::string kPartial = R"({"cause":"C","explanation":"E\nF","extra":1})";

// One good partial, a comment line, an event of another name, the end, and a second partial behind
// the end. Just the first may be handed on, so a correct reading counts one partial and finishes
// without an error.
std::string streamText(const std::string& eol = "\n") {
    return "event: partial" + eol + "data: " + kPartial + eol + eol + ": comment" + eol + "event: message" + eol +
           "data: x" + eol + eol + "event: end" + eol + eol + "event: partial" + eol + "data: " + kPartial + eol + eol;
}

// What a run of the stream leaves to check: how it ended and how often the callback was called.
struct StreamRun {
    aiapi::ErrorKind kind;
    int partials;
};

StreamRun runStream(const std::string& body, std::size_t pieceSize = 65536, int status = 200,
                    const std::atomic<bool>* cancel = nullptr, std::function<void(std::size_t)> beforePiece = {}) {
    // The answer is handed over in pieces of pieceSize bytes, and beforePiece runs ahead of them
    // with the piece's number, which lets a test slow the stream down or cancel in the middle.
    Client c;
    auto reply = FakeTransport::answer(status, body);
    reply.pieceSize = pieceSize;
    reply.beforePiece = std::move(beforePiece);
    c.transport.push(reply);
    int partials = 0;
    const auto r = c.api.stream("tok", kId,
                                [&](const std::string& cause, const std::string& explanation) {
                                    // Checked inside the callback, so every run that delivers a
                                    // partial also checks its content. The JSON escape \n has to
                                    // arrive as a real line break.
                                    EXPECT_EQ(cause, "C");
                                    EXPECT_EQ(explanation, "E\nF");
                                    ++partials;
                                },
                                cancel);
    return {r.kind, partials};
}

TEST(AiApiStream, EventsSplitAtEveryByteAndCrLf) {
    for (const std::string& eol : {std::string("\n"), std::string("\r\n")}) {
        const std::string text = streamText(eol);
        // With pieces of one byte, a line ending of CR and LF is split between two reads, as are
        // the field names. The result must be the same as with the whole text in one piece.
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), text.size()}) {
            const auto run = runStream(text, piece);
            EXPECT_EQ(run.kind, aiapi::none) << piece;
            EXPECT_EQ(run.partials, 1) << piece;
        }
    }
    // Two data lines of one event are joined with LF before reading.
    EXPECT_EQ(runStream("event: partial\ndata: {\"cause\":\"C\",\ndata: \"explanation\":\"E\\nF\"}\n\nevent: end\n\n").partials, 1);
    // Without the last empty line the end is never handed on.
    EXPECT_EQ(runStream("event: partial\ndata: " + kPartial + "\n\nevent: end\n").kind, aiapi::noConnection);
    // A lone CR does not end a line.
    EXPECT_EQ(runStream("event: end\r\r").kind, aiapi::noConnection);
}

TEST(AiApiStream, HostileStreams) {
    // A repeated key in a partial: unreadable, and nothing more handed on.
    auto run = runStream("event: partial\ndata: {\"cause\":\"a\",\"cause\":\"b\",\"explanation\":\"\"}\n\nevent: partial\ndata: " +
                         kPartial + "\n\nevent: end\n\n");
    EXPECT_EQ(run.kind, aiapi::unreadable);
    // The second partial is well formed, but the first bad one has already ended the reading.
    EXPECT_EQ(run.partials, 0);
    EXPECT_EQ(runStream("event: partial\ndata: {\"cause\":\"\\f\",\"explanation\":\"\"}\n\n").kind, aiapi::unreadable);
    EXPECT_EQ(runStream("event: partial\ndata: {\"cause\":1,\"explanation\":\"\"}\n\n").kind, aiapi::unreadable);
    // Broken as well as deep: 70 brackets are opened and none closed.
    EXPECT_EQ(runStream("event: partial\ndata: " + std::string(70, '[') + "\n\n").kind, aiapi::unreadable);
    // A data line longer than 65536 bytes.
    EXPECT_EQ(runStream("event: partial\ndata: " + std::string(65537, 'x') + "\n\nevent: end\n\n").kind, aiapi::noConnection);
    // Here the long line has no line break at all, so the limit has to apply while the line is
    // still growing and not when it is complete.
    EXPECT_EQ(runStream("data: " + std::string(65537, 'x')).kind, aiapi::noConnection);
    // 8 MiB of one-byte lines without "end"; more than 8 MiB is cut by the transport.
    {
        // ":\n" is an empty comment line of two bytes, so 8 MiB hold 4194304 of them. That is the
        // worst case for a parser that moves its whole buffer for each line, which the time limit
        // below would show.
        std::string lots;
        lots.reserve(8388608);
        while (lots.size() + 2 <= 8388608) lots += ":\n";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(runStream(lots).kind, aiapi::noConnection);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        // The end lies behind the cap, so it is cut off and the stream counts as not finished.
        EXPECT_EQ(runStream(lots + "event: end\n\n").kind, aiapi::noConnection);
    }
    // A cut connection, and a cancel of a slow stream.
    Client c;
    auto reply = FakeTransport::failure(nethttp::kInterrupted);
    c.transport.push(reply);
    EXPECT_EQ(c.api.stream("tok", kId, {}, nullptr).kind, aiapi::noConnection);
    std::atomic<bool> cancel{false};
    // The partial event is 67 bytes long and is followed by 1000 empty lines. In pieces of 16
    // bytes, piece 20 falls near byte 320, after the partial and well before the end, so the
    // cancel lands between the two.
    const std::string slow = "event: partial\ndata: " + kPartial + "\n\n" + std::string(1000, '\n') + "event: end\n\n";
    run = runStream(slow, 16, 200, &cancel, [&](std::size_t piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (piece == 20) cancel = true;
    });
    // Cancelling has no kind of its own: it gives the same result as a lost connection, and the
    // partial delivered before it stands.
    EXPECT_EQ(run.kind, aiapi::noConnection);
    EXPECT_EQ(run.partials, 1);
    // An error status goes through the error reading.
    EXPECT_EQ(runStream(R"({"error":{"code":"NOT_FOUND"}})", 65536, 404).kind, aiapi::notFound);
}

// Complete lines must leave the buffer at once. The 100 chunks add up to 409600 bytes, far more
// than the limit for a line, and are accepted because nothing stays pending.
TEST(AiApiStream, ParserHoldsAtMostItsLimitPlusAChunk) {
    aiapi::SseParser parser;
    int events = 0;
    parser.onEvent = [&](const std::string&, const std::string&) { ++events; };
    const std::string chunk(4096, '\n');
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(parser.feed(chunk.data(), chunk.size()));
    EXPECT_TRUE(parser.pending.empty());
    // Empty lines with no event before them close nothing, so no event is reported.
    EXPECT_EQ(events, 0);
    // A line without its ending may grow to 65536 bytes. These fit exactly, and the single byte
    // after them makes feed return false.
    const std::string part(65536, 'a');
    EXPECT_TRUE(parser.feed(part.data(), part.size()));
    EXPECT_FALSE(parser.feed("b", 1));
}

// ---- The analysis request ----

TEST(AiApiRequest, ToJsonChecksAndForm) {
    aiapi::AnalysisRequest r;
    // The spaces around the question are kept: it is checked for being blank but sent as the user
    // typed it.
    r.question = " Why? ";
    std::string body, error;
    ASSERT_TRUE(r.toJson(body, error));
    // Empty optional fields and a false shareDiagnostics are left out, while logExcerpt and
    // plugins are sent even when empty.
    EXPECT_EQ(body, R"({"locale":"en","logExcerpt":"","plugins":[],"question":" Why? ","schemaVersion":1})");
    r.gameBuild = "3095";
    r.corvaneVersion = "0.4.9";
    r.model = "acme/m:1";
    r.shareDiagnostics = true;
    r.plugins = {"plugins/Ä.dll"};
    r.logExcerpt = "x\ty";
    ASSERT_TRUE(r.toJson(body, error));
    EXPECT_EQ(body,
              "{\"corvaneVersion\":\"0.4.9\",\"gameBuild\":\"3095\",\"locale\":\"en\",\"logExcerpt\":\"x\\ty\",\"model\":"
              "\"acme/m:1\",\"plugins\":[\"plugins/Ä.dll\"],\"question\":\" Why? \",\"schemaVersion\":1,"
              "\"shareDiagnostics\":true}");

    // The user sees one of these five texts. Problems in fields the user did not type, such as the
    // log or the plugin list, share the text about the size.
    const char* unsupported = "The language of the request is not supported.";
    const char* write = "Write what the problem is.";
    const char* question = "The question is too long or has characters that cannot be sent.";
    const char* larger = "The request is larger than the AI service accepts.";
    const char* model = "The chosen AI model cannot be used.";
    // Each change starts from a request that is valid with "ok" as its question. The first row
    // breaks both the language and the question, which shows that the language is checked first.
    struct Case {
        std::function<void(aiapi::AnalysisRequest&)> change;
        const char* error;
    } cases[] = {
        {[](auto& q) { q.locale = "de"; q.question = ""; }, unsupported},
        {[](auto& q) { q.question = " \t\r\n"; }, write},
        {[](auto& q) { q.question = std::string(2001, 'q'); }, question},
        {[](auto& q) { q.question = "a\fb"; }, question},
        {[](auto& q) { q.question = "\xc0\xaf"; }, question},
        {[](auto& q) { q.question = "\xed\xa0\x80"; }, question},
        {[](auto& q) { q.gameBuild = std::string(33, '1'); }, larger},
        {[](auto& q) { q.corvaneVersion = "1\n"; }, larger},
        {[](auto& q) { q.logExcerpt = std::string(16385, 'l'); }, larger},
        {[](auto& q) { q.logExcerpt = "\xed\xbf\xbf"; }, larger},
        {[](auto& q) { q.plugins.assign(201, "plugins/a.dll"); }, larger},
        {[](auto& q) { q.plugins = {"plugins/../x.dll"}; }, larger},
        {[](auto& q) { q.model = "acme"; }, model},
    };
    for (const auto& c : cases) {
        aiapi::AnalysisRequest q;
        q.question = "ok";
        c.change(q);
        // Filled beforehand, because a failed toJson must empty the body so that an old text can't
        // be sent by mistake.
        body = "x";
        EXPECT_FALSE(q.toJson(body, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(body, "");
    }
    // The largest question and plugin list that are accepted, one below the refused 2001 and 201.
    // The 200 equal names also show that repeats are not an error.
    aiapi::AnalysisRequest q;
    q.question = std::string(2000, 'q');
    q.plugins.assign(200, "plugins/a.dll");
    EXPECT_TRUE(q.toJson(body, error));
}

TEST(AiApiRequest, PluginPathsAndTails) {
    // A path is made of parts joined by forward slashes, with spaces and letters outside ASCII
    // allowed inside a part.
    for (const char* ok : {"plugins/a.dll", "a", "plugins/Corvane/É.dll", "a b/c"}) EXPECT_TRUE(aiapi::isPluginPath(ok)) << ok;
    // Besides empty, "." and ".." parts, this refuses a part that ends in a dot or a space,
    // because Windows drops these and the name would then mean another file.
    for (const char* bad : {"", "/a", "a/", "a//b", "a/./b", "a/../b", "a\\b", "c:x", "a./b", "a /b", "a<b", "a|b",
                            "a?b", "a*b", "a\"b", "a\tb"})
        EXPECT_FALSE(aiapi::isPluginPath(bad)) << bad;
    // 240 bytes is the longest path accepted.
    EXPECT_TRUE(aiapi::isPluginPath(std::string(240, 'p')));
    EXPECT_FALSE(aiapi::isPluginPath(std::string(241, 'p')));

    // Control characters are taken out, with tab, CR and LF kept. The number is a limit in bytes
    // counted from the end, so "abcdef" with 3 leaves "def".
    EXPECT_EQ(aiapi::cleanTail("a\x01\x7f\tb\r\n", 100), "a\tb\r\n");
    EXPECT_EQ(aiapi::cleanTail("abcdef", 3), "def");
    EXPECT_EQ(aiapi::cleanTail("a\xc3\xa9z", 2), "z");  // a character cut by the limit is dropped whole
    EXPECT_EQ(aiapi::cleanTail("a\xc3\xa9z", 3), "\xc3\xa9z");
}

TEST(AiApiRequest, CollectDiagnostics) {
    TempDir game;
    // The third of the four version numbers becomes the game build, here "3095". For the plugin
    // below, the first three are joined into "0.4.9".
    testsupport::writeVersionedExe(game / "GTA5.exe", std::array<std::uint16_t, 4>{1, 0, 3095, 0});
    testsupport::writeVersionedExe(game / "plugins" / "Corvane.dll", std::array<std::uint16_t, 4>{0, 4, 9, 0});
    // d.txt has the wrong extension and y.dll lies one folder too deep, so neither may be listed.
    // "a.DLL" and "c.disabled" do count.
    for (const char* f : {"plugins/B.dll", "plugins/a.DLL", "plugins/c.disabled", "plugins/d.txt",
                          "plugins/Corvane/Z.dll", "plugins/Corvane/sub/y.dll"})
        game.write(f, "x");
    // A folder with a plugin's name, which must not be taken for a file.
    fs::create_directories(game / "plugins" / "e.dll");
    game.write("plugins/user@example.com.dll", "x");  // the mask would change this name
    // A log of 40000 bytes: lines with a control character and the game folder
    // in them, and enough text beside the folder that the last 32 KiB read
    // still passes 16 KiB once the folder is masked (a temporary folder on
    // Windows is twice as long as on Linux).
    std::string log;
    int line = 0;
    while (log.size() < 40000)
        log += "line " + std::to_string(line++) + " \x01 at " + game.path().string() + "/x and then some words of the line\n";
    game.write("RagePluginHook.log", log);

    // The game folder is put into the question as well, since it often holds a user name and has
    // to be masked there just as in the log.
    const aiapi::AnalysisRequest r = aiapi::collectDiagnostics(game.path(), "Crash in " + game.path().string(), "sv");
    EXPECT_EQ(r.locale, "sv");
    EXPECT_EQ(r.question.find(game.path().string()), std::string::npos);
    EXPECT_EQ(r.gameBuild, "3095");
    EXPECT_EQ(r.corvaneVersion, "0.4.9");
    // Sorted by byte value, so capital letters come before small ones: B, Corvane, a, c. Files of
    // the inner folder follow after the whole outer folder, not mixed in by name.
    EXPECT_EQ(r.plugins, (std::vector<std::string>{"plugins/B.dll", "plugins/Corvane.dll", "plugins/a.DLL",
                                                   "plugins/c.disabled", "plugins/Corvane/Z.dll"}));
    EXPECT_LE(r.logExcerpt.size(), 16384u);
    // The lower bound shows that the excerpt really is filled close to its limit after masking,
    // and not cut much shorter than allowed.
    EXPECT_GT(r.logExcerpt.size(), 16000u);
    EXPECT_EQ(r.logExcerpt.find('\x01'), std::string::npos);
    EXPECT_EQ(r.logExcerpt.find(game.path().string()), std::string::npos);
    EXPECT_EQ(r.logExcerpt.back(), '\n');
    std::string body, error;
    // What is collected must pass the request's own checks without further editing, or the user
    // would get an error about things they did not write.
    EXPECT_TRUE(r.toJson(body, error)) << error;

    // Only the exact texts of supported languages count. A region or capital letters fall back to
    // English here, where toJson would refuse an unknown language.
    EXPECT_EQ(aiapi::collectDiagnostics(game.path(), "q", "sv-SE").locale, "en");
    EXPECT_EQ(aiapi::collectDiagnostics(game.path(), "q", "SV").locale, "en");
    // With nothing to find the fields stay empty and there is no error, so a question can still be
    // asked without a complete game folder.
    TempDir empty;
    const auto nothing = aiapi::collectDiagnostics(empty.path(), "q", "en");
    EXPECT_EQ(nothing.gameBuild, "");
    EXPECT_EQ(nothing.corvaneVersion, "");
    EXPECT_EQ(nothing.logExcerpt, "");
    EXPECT_TRUE(nothing.plugins.empty());
    // 250 plugin files: only the first 200 names, those of "plugins" first.
    TempDir many;
    for (int i = 0; i < 150; ++i) many.write("plugins/p" + std::to_string(1000 + i) + ".dll", "x");
    for (int i = 0; i < 100; ++i) many.write("plugins/Corvane/c" + std::to_string(1000 + i) + ".dll", "x");
    const auto capped = aiapi::collectDiagnostics(many.path(), "q", "en");
    ASSERT_EQ(capped.plugins.size(), 200u);
    // The 150 outer files take places 0 to 149, p1000 to p1149, and the remaining 50 places go to
    // the inner folder starting with c1000. The other 50 inner files are dropped.
    EXPECT_EQ(capped.plugins[149], "plugins/p1149.dll");
    EXPECT_EQ(capped.plugins[150], "plugins/Corvane/c1000.dll");
}

// A link among the plugins is not listed as a plugin.
TEST(AiApiRequest, CollectDiagnosticsLeavesLinksOut) {
    TempDir game;
    game.write("plugins/B.dll", "x");
    // The link points at a real plugin and has the right extension, so being a link is the one
    // reason to leave it out.
    fs::create_symlink(game / "plugins" / "B.dll", game / "plugins" / "link.dll");
    const aiapi::AnalysisRequest r = aiapi::collectDiagnostics(game.path(), "Crash", "en");
    EXPECT_EQ(r.plugins, std::vector<std::string>{"plugins/B.dll"});
}

TEST(AiApiRequest, ALogByteThatIsNotUtf8ReachesFindingAndRequestAsReplacement) {
    // A Latin-1 "å" (0xE5) in the RAGE Plugin Hook log, on the line of a
    // finding and around it: the finding's details and excerpt, the log's
    // tail in the request and the lines around the finding added to it all
    // carry U+FFFD, and the request is written.
    TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game);
    // Points the rules at a path inside the temporary folder, so a rules file on the machine
    // running the tests can't change the findings.
    diagnostics_detail::setRulesPathOverride(dir / "diagnostic_rules.json");
    dir.write("game/RagePluginHook.log",
              "[10:00:00] Loading plugins from C:\\Spel\\Bl\xe5ljus\n"
              "[10:00:01] System.IO.FileNotFoundException: Could not load file or assembly 'Bl\xe5ljus, "
              "Version=1.9' or one of its dependencies.\n"
              "[10:00:02] done\n");
    std::atomic<bool> cancel{false};
    const DiagnosticReport report = DiagnosticEngine::run(game, [](const std::string&) {}, cancel);
    // Cleared right after the run and before the first ASSERT, because an early return would leave
    // the override in place for later tests.
    diagnostics_detail::setRulesPathOverride(std::nullopt);
    // The three bytes are U+FFFD in UTF-8 and stand for the one bad byte; the letters on both
    // sides of it must survive.
    const std::string replaced = "Bl\xEF\xBF\xBDljus";
    // Points into report.findings, so the report has to stay alive and unchanged while the finding
    // is used.
    const DiagnosticFinding* found = nullptr;
    for (const auto& f : report.findings)
        if (f.rule == "rph.missing-assembly") found = &f;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->detail, "A plugin needs " + replaced + " but .NET could not load it.");
    // The finding is on the second line, and its excerpt takes in the line before and the line
    // after, which here is the whole log.
    ASSERT_EQ(found->excerpt.size(), 3u);
    EXPECT_EQ(found->excerpt[0], "[10:00:00] Loading plugins from C:\\Spel\\" + replaced);
    std::string context;
    for (const auto& line : found->excerpt) {
        EXPECT_TRUE(platform::isValidUtf8(line)) << line;
        context += line + "\n";
    }

    aiapi::AnalysisRequest request = aiapi::collectDiagnostics(game, "Why does it crash?", "en");
    EXPECT_TRUE(platform::isValidUtf8(request.logExcerpt));
    EXPECT_NE(request.logExcerpt.find(replaced), std::string::npos);
    // The lines of the finding are added last because cleanTail cuts from the front: if the limit
    // is reached, the older log text goes and the finding stays. They are redacted first, since
    // the excerpt comes straight from the report.
    request.logExcerpt =
        aiapi::cleanTail(request.logExcerpt + "\n\n--- Lines around the finding ---\n" + aiapi::redact(context, game),
                         16384);
    std::string body, error;
    // Writing the request is the real proof: toJson refuses a log that is not valid UTF-8, so one
    // byte left over would make it fail.
    ASSERT_TRUE(request.toJson(body, error)) << error;
    EXPECT_LT(body.size(), 2000u);
    EXPECT_NE(body.find("'" + replaced + ", Version=1.9'"), std::string::npos) << body;
}

// ---- Follow-ups, feedback and outcome reports ----

TEST(AiApiFollowUp, BuildingTheBody) {
    // The members are not in sorted order, and the expected body has them sorted. The original
    // goes in as an object and not as an escaped string, which keeps it from growing.
    const std::string original = R"({"schemaVersion":1,"question":"Q","plugins":[],"locale":"en","logExcerpt":""})";
    std::string body, error;
    ASSERT_TRUE(aiapi::buildFollowUpBody(original, {"first?"}, "second?", "sv", body, error));
    EXPECT_EQ(body,
              R"({"locale":"sv","original":{"locale":"en","logExcerpt":"","plugins":[],"question":"Q","schemaVersion":1},"previous":["first?"],"question":"second?","schemaVersion":1})");
    const char* closed =
        "This conversation is closed: at most 10 follow-up questions, within 24 hours of the analysis. Start a new analysis.";
    // One text for everything wrong with the stored conversation, including a blank earlier
    // question: the user can't repair these by typing something else.
    const char* saved = "The saved conversation could not be read.";
    // The first row has a wrong language and an empty question, which shows that the language is
    // checked first. Ten earlier questions close the conversation, because this one would be the
    // eleventh.
    struct Case {
        std::string original;
        std::vector<std::string> previous;
        std::string question;
        std::string locale;
        const char* error;
    } cases[] = {
        {original, {}, "", "de", "The language of the request is not supported."},
        {original, {}, " \n\t", "en", "Write a question."},
        {original, {}, std::string(2001, 'q'), "en", "The question is too long or has characters that cannot be sent."},
        {original, {}, "a\fb", "en", "The question is too long or has characters that cannot be sent."},
        {original, {}, "\xed\xa0\x80", "en", "The question is too long or has characters that cannot be sent."},
        {original, std::vector<std::string>(10, "q"), "q", "en", closed},
        {original, {"ok", " "}, "q", "en", saved},
        {R"({"schemaVersion":2})", {}, "q", "en", saved},
        {R"([{"schemaVersion":1}])", {}, "q", "en", saved},
        {R"({"schemaVersion":1,"a":1,"a":2})", {}, "q", "en", saved},
        {R"({"schemaVersion":1,"deep":)" + std::string(70, '[') + std::string(70, ']') + "}", {}, "q", "en", saved},
        {R"({"schemaVersion":1,"pad":")" + std::string(131072, 'p') + "\"}", {}, "q", "en",
         "The request is larger than the AI service accepts."},
    };
    for (const auto& c : cases) {
        // As with toJson, a failure must leave an empty body behind and not the old text.
        body = "x";
        EXPECT_FALSE(aiapi::buildFollowUpBody(c.original, c.previous, c.question, c.locale, body, error)) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(body, "");
    }
    // Nine earlier questions and this one make ten, the most allowed, with the new question at its
    // full 2000 characters.
    EXPECT_TRUE(aiapi::buildFollowUpBody(original, std::vector<std::string>(9, "q"), std::string(2000, 'q'), "en", body, error));
    // The version is compared by value, so 1.0 passes as 1, unlike the counts elsewhere that must
    // be written as integers.
    EXPECT_TRUE(aiapi::buildFollowUpBody(R"({"schemaVersion":1.0})", {}, "q", "en", body, error));
}

TEST(AiApiFollowUp, AnswersOfFollowUpFeedbackAndOutcome) {
    Client c;
    // A follow-up gets an analysis of its own, so the answer names another id. 202 marks a new one
    // and 200 one that the same key had already started.
    c.push(202, std::string(R"({"analysisId":")") + kOtherId + R"(","status":"reserved"})");
    c.push(200, std::string(R"({"analysisId":")") + kOtherId + R"(","status":"running"})");
    c.push(200, std::string(R"({"analysisId":")") + kIdLower + R"(","status":"running"})");
    c.push(409, R"({"error":{"code":"CONVERSATION_CLOSED"}})");
    aiapi::Submission s;
    ASSERT_EQ(c.api.followUp("tok", kId, kKey, "{}", s).kind, aiapi::none);
    EXPECT_FALSE(s.existing);
    ASSERT_EQ(c.api.followUp("tok", kId, kKey, "{}", s).kind, aiapi::none);
    EXPECT_TRUE(s.existing);
    EXPECT_EQ(c.api.followUp("tok", kId, kKey, "{}", s).kind, aiapi::unreadable);  // the same analysis
    EXPECT_EQ(c.api.followUp("tok", kId, kKey, "{}", s).kind, aiapi::conversationClosed);

    // A 200 is not enough for feedback: recorded must be the boolean true. false and the text
    // "true" both count as unreadable.
    c.push(200, R"({"recorded":false})");
    c.push(200, R"({"recorded":"true"})");
    c.push(404, R"({"error":{"code":"NOT_FOUND"}})");
    EXPECT_EQ(c.api.feedback("tok", kIdLower, false).kind, aiapi::unreadable);
    EXPECT_EQ(c.api.feedback("tok", kIdLower, false).kind, aiapi::unreadable);
    EXPECT_EQ(c.api.feedback("tok", kIdLower, false).kind, aiapi::notFound);
    EXPECT_EQ(c.transport.requests().back().body, R"({"solved":false})");

    // A number in place of a boolean spoils the whole answer, even though recorded is fine by
    // itself.
    c.push(200, R"({"recorded":true,"final":1})");
    c.push(409, R"({"error":{"code":"OUTCOME_CONFLICT"}})");
    bool recorded = true, final = true;
    const auto report = aiapi::OutcomeReport::cancelled(kId);
    EXPECT_EQ(c.api.reportOutcome("tok", report, recorded, final).kind, aiapi::unreadable);
    // Both flags were true before the call, so a failed report can't be mistaken for one the
    // service has taken.
    EXPECT_FALSE(recorded || final);
    EXPECT_EQ(c.api.reportOutcome("tok", report, recorded, final).kind, aiapi::outcomeConflict);
}

TEST(AiApiOutcome, ReportsFromRunsAndTheirOneForm) {
    repair::RunResult run;
    run.outcome = repair::Verified;
    aiapi::OutcomeReport report;
    ASSERT_TRUE(aiapi::OutcomeReport::fromRun(run, kId, 3, false, report));
    // The report has one fixed form: sorted members, no spaces and the plan id in lower case,
    // whatever form the caller passed in.
    EXPECT_EQ(report.toJson(), std::string(R"({"actionsDone":3,"outcome":"done","planId":")") + kIdLower + "\"}");
    // The outcome decides the name and whether the number of actions is reported: it is kept for
    // "unconfirmed", set to 0 for "rolled_back" and "nothing_changed", and -1, meaning left out,
    // for "waiting" and "blocked". Outcome 2 gives a report only when already is set and the
    // reason is 13.
    struct Case {
        std::int32_t outcome;
        std::int32_t reason;
        bool already;
        bool made;
        const char* name;
        std::int32_t actions;
    } cases[] = {
        {1, 13, false, true, "unconfirmed", 4}, {3, 11, false, true, "rolled_back", 0},
        {4, 11, false, true, "waiting", -1},    {5, 11, false, true, "blocked", -1},
        {2, 13, true, true, "nothing_changed", 0}, {2, 2, true, false, "", -1},
        {2, 13, false, false, "", -1},          {7, 13, true, false, "", -1},
    };
    for (const auto& c : cases) {
        run.outcome = c.outcome;
        run.reason = c.reason;
        EXPECT_EQ(aiapi::OutcomeReport::fromRun(run, kId, 4, c.already, report), c.made) << c.name;
        if (c.made) {
            EXPECT_EQ(report.outcome, c.name);
            EXPECT_EQ(report.actionsDone, c.actions);
            EXPECT_FALSE(report.toJson().empty());
        }
    }
    run.outcome = 4;
    ASSERT_TRUE(aiapi::OutcomeReport::fromRun(run, kId, 4, false, report));
    const std::string waiting = report.toJson();
    // The count of 4 passed in does not appear, because a waiting plan has no final number yet.
    // isInterim marks such a report as one that a final result may follow.
    EXPECT_EQ(waiting, std::string(R"({"outcome":"waiting","planId":")") + kIdLower + "\"}");
    EXPECT_TRUE(report.isInterim());
    EXPECT_FALSE(aiapi::OutcomeReport::fromRun(run, "not-a-plan", 4, false, report));
    run.outcome = 0;
    ASSERT_TRUE(aiapi::OutcomeReport::fromRun(run, kId, 11, false, report));
    // fromRun accepts the 11 actions and still makes a report, but the report has no valid form,
    // so its text is empty. Callers must test for that before sending or storing it.
    EXPECT_EQ(report.toJson(), "");

    const auto refused = aiapi::OutcomeReport::refused(kId, 1);
    EXPECT_EQ(refused.toJson(),
              std::string(R"({"actionsDone":0,"outcome":"refused","planId":")") + kIdLower + R"(","refusal":"bad_plan_id"})");
    // An unknown code also ends in an empty text and not in a report with a made-up reason.
    EXPECT_EQ(aiapi::OutcomeReport::refused(kId, 99).toJson(), "");  // "?" is no refusal

    // The result is 5, though it carries a 1 in its second field and the skipped 9 carries -1. So
    // the choice goes by the code and not by that field, and the later 1 does not replace the 5.
    std::vector<repair::Issue> issues = {{9, -1, ""}, {13, 0, "a"}, {5, 1, "b"}, {1, -1, ""}};
    std::int32_t code = 0;
    ASSERT_TRUE(aiapi::planLevelIssue(issues, code));
    EXPECT_EQ(code, 5);
    // Neither code gives a result, so the function returns false and the caller has nothing to
    // report.
    issues = {{9, -1, ""}, {22, -1, ""}};
    EXPECT_FALSE(aiapi::planLevelIssue(issues, code));

    // Reading a queued report back: exactly one form of content.
    aiapi::OutcomeReport read;
    const std::string id = kIdLower;
    ASSERT_TRUE(aiapi::OutcomeReport::parse(waiting, read));
    EXPECT_EQ(read.outcome, "waiting");
    // A missing count is read back as -1, the same value fromRun uses, so a report survives the
    // way through its text.
    EXPECT_EQ(read.actionsDone, -1);
    // Spacing and member order are free when reading, even though toJson writes one form.
    EXPECT_TRUE(aiapi::OutcomeReport::parse(" { \"planId\" : \"" + id + "\", \"outcome\":\"done\", \"actionsDone\": 3 } ", read));
    // Set once, ahead of the loop, so a bad text that changed the report would be noticed in its
    // own round and in those after it.
    read.outcome = "kept";
    // Each outcome has its own set of members: no count with "waiting", a count with "done", a
    // refusal with "refused" alone. The rest fail on an extra or repeated member, on 3.0 or 1001
    // as a count, and on a plan id in upper case, which is not the stored form.
    for (const std::string& bad : {
             R"({"outcome":"waiting","actionsDone":0,"planId":")" + id + "\"}",
             R"({"outcome":"cancelled","actionsDone":0,"refusal":"bad_plan_id","planId":")" + id + "\"}",
             R"({"outcome":"done","actionsDone":3,"planId":")" + id + R"(","extra":1})",
             R"({"outcome":"done","actionsDone":3.0,"planId":")" + id + "\"}",
             R"({"outcome":"done","actionsDone":1001,"planId":")" + id + "\"}",
             R"({"outcome":"done","actionsDone":3,"actionsDone":3,"planId":")" + id + "\"}",
             R"({"outcome":"done","planId":")" + id + "\"}",
             R"({"outcome":"refused","actionsDone":0,"refusal":"","planId":")" + id + "\"}",
             R"({"outcome":"done","actionsDone":3,"planId":")" + std::string(kId) + "\"}",
             R"({"outcome":"finished","actionsDone":0,"planId":")" + id + "\"}",
             std::string("[]"), std::string("")}) {
        EXPECT_FALSE(aiapi::OutcomeReport::parse(bad, read)) << bad;
        EXPECT_EQ(read.outcome, "kept");
    }
}

// ---- Over the real transport ----

TEST(AiApiTransport, ErrorAnswersOfTheServiceByStatusAndBody) {
    // Every error answer as the loopback service sends it, read once by a
    // call without a cancel flag and once by one with it (the streamed read).
    testsupport::TestPki pki("ai.vintrel.test");
    // The certificate is made for the host name in kBase, and route leads that name to the
    // loopback server with the test authority trusted. The client can therefore use its normal
    // address and the full TLS check.
    testsupport::TlsTestServer server(pki.server);
    nethttp::WinHttpTransport transport(server.route(pki.ca));
    aiapi::Api api(transport, kBase);
    auto coded = [](const char* code) { return std::string(R"({"error":{"code":")") + code + R"("}})"; };
    const std::string html = "<html><body>Bad Gateway</body></html>";
    const char* unavailableText = "The AI service is not available right now. Try again later.";
    const char* unreadableText = "The AI service answered something that could not be read. Nothing was changed.";
    // The same error codes mean different things by status: INTERNAL with a 5xx is unavailable,
    // with 429 tooManyRequests, with 401 unauthorized and with 400 unreadable. For a 5xx even an
    // HTML page or an extra member gives unavailable, since the status says enough.
    struct Case {
        int status;
        std::string body;
        aiapi::ErrorKind kind;
        const char* text;
    } cases[] = {
        {500, coded("INTERNAL"), aiapi::unavailable, unavailableText},
        {500, "", aiapi::unavailable, unavailableText},
        {500, html, aiapi::unavailable, unavailableText},
        {500, coded("AI_STOPPED"), aiapi::aiStopped, "AI Repair is switched off on the service right now. Try again later."},
        {502, html, aiapi::unavailable, unavailableText},
        {502, coded("BUDGET_EXHAUSTED"), aiapi::budgetExhausted, "The AI service has reached its limit for now. Try again later."},
        {503, coded("INTERNAL"), aiapi::unavailable, unavailableText},
        {503, coded("AI_STOPPED"), aiapi::aiStopped, nullptr},
        {504, "", aiapi::unavailable, unavailableText},
        {599, R"({"error":{"code":"INTERNAL","detail":"x"}})", aiapi::unavailable, unavailableText},
        {400, coded("INVALID_REQUEST"), aiapi::invalidRequest, "The AI service did not accept the request."},
        {400, coded("INTERNAL"), aiapi::unreadable, unreadableText},
        {400, "", aiapi::unreadable, unreadableText},
        {401, coded("INTERNAL"), aiapi::unauthorized, nullptr},
        {403, coded("INSUFFICIENT_SCOPE"), aiapi::insufficientScope, nullptr},
        {404, coded("NOT_FOUND"), aiapi::notFound, "The AI service does not know this analysis."},
        {404, html, aiapi::unreadable, unreadableText},
        {409, coded("CONVERSATION_CLOSED"), aiapi::conversationClosed, nullptr},
        {422, coded("INVALID_REQUEST"), aiapi::invalidRequest, nullptr},
        {429, coded("INTERNAL"), aiapi::tooManyRequests, "Too many requests to the AI service. Wait a minute and try again."},
        {429, coded("TOO_MANY_JOBS"), aiapi::tooManyJobs, nullptr},
        {302, "", aiapi::unreadable, unreadableText},
    };
    for (const auto& c : cases) {
        for (const bool withCancel : {false, true}) {
            SCOPED_TRACE(std::to_string(c.status) + " " + c.body + (withCancel ? " (cancellable)" : ""));
            // Pushed inside the inner loop, because one queued answer serves one call and each
            // case makes two.
            server.push(testsupport::answer(c.status, c.body, {"Content-Type: application/json", "Retry-After: 30"}));
            aiapi::Analysis analysis;
            analysis.status = "kept";
            // Stays false throughout. Passing its address merely selects the other way of reading,
            // and the results must not differ.
            std::atomic<bool> cancel{false};
            const auto r = api.getAnalysis("tok", kId, analysis, withCancel ? &cancel : nullptr);
            EXPECT_EQ(r.kind, c.kind);
            EXPECT_EQ(r.retryAfter, 30);
            EXPECT_EQ(analysis.status, "kept");
            if (c.text) {
                EXPECT_EQ(aiapi::errorText(r), c.text);
            }
        }
    }
}

TEST(AiApiTransport, LargeAnswersAndACutStreamOverTls) {
    testsupport::TestPki pki("ai.vintrel.test");
    testsupport::TlsTestServer server(pki.server);
    nethttp::WinHttpTransport transport(server.route(pki.ca));
    aiapi::Api api(transport, kBase);
    // The same oversized answer as in the test with the fake transport, to show that the real one
    // enforces the cap as well and reports it alike.
    server.push(testsupport::answer(200, R"({"policyVersion":1,"followups":{"max":1},"p":")" + std::string(262145, 'x') + "\"}"));
    aiapi::Limits limits;
    EXPECT_EQ(api.limits("tok", limits).kind, aiapi::noConnection);

    testsupport::ServerScript cut;
    // The header promises 100000 bytes, but the connection closes after one event, so the client
    // can tell that the answer was cut.
    cut.steps = {testsupport::ServerStep::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\n"
                                               "event: partial\ndata: " + kPartial + "\n\n"),
                 testsupport::ServerStep::close()};
    server.push(cut);
    int partials = 0;
    EXPECT_EQ(api.stream("tok", kId, [&](const std::string&, const std::string&) { ++partials; }, nullptr).kind,
              aiapi::noConnection);
    // The partial had arrived whole before the cut and was handed on at once, not held back until
    // the stream ended.
    EXPECT_EQ(partials, 1);
}

// Each call that takes a cancel flag ends within moments of it while the
// service keeps the answer back, as "no answer".
TEST(AiApiTransport, CancelEndsAStalledCallOverTls) {
    // Static, so the lambdas in the table can use it without capturing anything.
    static constexpr const char* kV4Id = "66666666-6666-4666-8666-666666666666";
    // Wraps calls with different arguments in one signature. The outputs they fill are local to
    // the lambdas, because the kind is all that is checked here.
    struct Case {
        const char* call;
        std::function<aiapi::Api::Result(aiapi::Api&, const std::atomic<bool>*)> run;
    };
    const Case cases[] = {
        {"stream", [](aiapi::Api& api, const std::atomic<bool>* cancel) { return api.stream("tok", kId, {}, cancel); }},
        {"limits",
         [](aiapi::Api& api, const std::atomic<bool>* cancel) {
             aiapi::Limits limits;
             return api.limits("tok", limits, cancel);
         }},
        {"feedback",
         [](aiapi::Api& api, const std::atomic<bool>* cancel) { return api.feedback("tok", kV4Id, true, cancel); }},
        {"outcome report",
         [](aiapi::Api& api, const std::atomic<bool>* cancel) {
             bool recorded = false, final = false;
             return api.reportOutcome("tok", aiapi::OutcomeReport::cancelled(kV4Id), recorded, final, cancel);
         }},
    };
    testsupport::TestPki pki("ai.vintrel.test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // A new server for each call: the one before may still be in its pause and could not
        // answer the next client.
        testsupport::TlsTestServer server(pki.server);
        nethttp::WinHttpTransport transport(server.route(pki.ca));
        aiapi::Api api(transport, kBase);
        testsupport::ServerScript slow;
        // The headers arrive and then nothing for 20 seconds, so the call is already waiting for
        // the body when the flag is raised.
        slow.steps = {testsupport::ServerStep::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"),
                      testsupport::ServerStep::pause(20000)};
        server.push(slow);
        std::atomic<bool> cancel{false};
        // Raises the flag from another thread after 300 ms, since the call under test blocks this
        // one.
        std::thread raise([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(api, &cancel).kind, aiapi::noConnection);
        // Three seconds leave room for a slow machine and are still far below the 20-second pause,
        // so passing means that the flag ended the call and not the server.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        // The thread uses cancel by reference and must be done before it goes out of scope;
        // destroying an unjoined thread would also end the program. The checks above are EXPECT so
        // this line is reached even when they fail.
        raise.join();
    }
}

}  // namespace
