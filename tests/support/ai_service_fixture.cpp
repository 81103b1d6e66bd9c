/*
 * Answers HTTP requests for two loopback TLS servers from state held in memory. Each server passes
 * the raw request text to its responder, which parses it and works out a scripted answer. The
 * sign-in side and the AI side share that state under one mutex: a token request raises
 * `tokenCount_`, and the AI side accepts only the token with that number, so a test has to obtain
 * a token before an ordinary AI call succeeds. Tests change the behaviour through `set` and read
 * copies of what was recorded.
 */
#include "support/ai_service_fixture.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

using Json = nlohmann::json;

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct RawRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Splits at the first blank line into head and body. The target is what lies between the first two
// spaces: in "GET /limits HTTP/1.1" they are at 3 and 11, which gives the 7 characters "/limits".
// A first line with fewer than two spaces leaves method and target empty.
RawRequest parseRaw(const std::string& raw) {
    RawRequest r;
    const auto headEnd = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, headEnd);
    if (headEnd != std::string::npos) r.body = raw.substr(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const auto s1 = first.find(' ');
    const auto s2 = first.find(' ', s1 + 1);
    if (s1 != std::string::npos && s2 != std::string::npos) {
        r.method = first.substr(0, s1);
        r.target = first.substr(s1 + 1, s2 - s1 - 1);
    }
    // `lineEnd` marks the line break before the header to be read. The head stops short of the
    // blank line, so the last header finds no further break and the loop ends after it.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Names are stored in lower case, so `header` must be asked with a lower-case name. Of a
        // repeated header the last value stays.
        r.headers[lower(line.substr(0, colon))] = value;
    }
    return r;
}

std::string header(const RawRequest& r, const std::string& name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

// The result has 36 characters, the length that `answerAi` cuts from a path: 1 gives an id ending
// in 000000000001.
std::string idFor(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

}  // namespace

ServerScript AiServiceFixture::json(int status, const std::string& body) {
    return answer(status, body, {"Content-Type: application/json"});
}

ServerScript AiServiceFixture::error(int status, const std::string& code) {
    return json(status, Json{{"error", {{"code", code}}}}.dump());
}

// One certificate carries both host names, so both servers can use it. The responders are set in
// the body because the mutex and the records they use are declared after the servers and do not
// exist yet when the servers are made.
AiServiceFixture::AiServiceFixture()
    : ca_(makeCert(CertSpec{"Vintrel Test Root CA", "Vintrel Tests", {}, true}, nullptr)),
      cert_(makeCert(CertSpec{"ai.vintrel.test", "", {"ai.vintrel.test", "id.vintrel.test"}}, &ca_)),
      ai_(std::make_unique<TlsTestServer>(cert_)),
      signIn_(std::make_unique<TlsTestServer>(cert_)) {
    ai_->setResponder([this](const std::string& raw) { return answerAi(raw); });
    signIn_->setResponder([this](const std::string& raw) { return answerSignIn(raw); });
}

// Members are destroyed in reverse order of declaration, so without these resets the mutex and
// records would go before the servers whose responders use them.
AiServiceFixture::~AiServiceFixture() {
    ai_.reset();
    signIn_.reset();
}

nethttp::TestRoute AiServiceFixture::route(long stallSeconds) const {
    nethttp::TestRoute r;
    r.caPem = ca_.certPem();
    // Each entry sends a host name and port to a loopback port, so the client keeps its normal URL
    // and the name still matches the certificate. The AI service comes first and the sign-in
    // server second.
    r.connectTo = {"ai.vintrel.test:443:127.0.0.1:" + std::to_string(ai_->port()),
                   "id.vintrel.test:443:127.0.0.1:" + std::to_string(signIn_->port())};
    r.stallSeconds = stallSeconds;
    return r;
}

oidc::Config AiServiceFixture::signInConfig() const {
    oidc::Config c;
    c.issuer = kIssuer;
    c.lockWaitMs = 5000;
    return c;
}

// `change` runs with the mutex held, so it must not call `calls`, `set` or another method that
// locks it.
void AiServiceFixture::set(const std::function<void(Behaviour&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(behaviour_);
}

std::vector<AiServiceFixture::Call> AiServiceFixture::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

int AiServiceFixture::tokenRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokenRequests_;
}

int AiServiceFixture::postsOfKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keys are counted in lower case by `answerAi`, hence the same folding here.
    const auto it = postsOfKey_.find(lower(key));
    return it == postsOfKey_.end() ? 0 : it->second;
}

std::vector<AiServiceFixture::Analysis> AiServiceFixture::analyses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return analyses_;
}

std::map<std::string, std::vector<std::string>> AiServiceFixture::outcomes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
}

ServerScript AiServiceFixture::answerSignIn(const std::string& raw) {
    const RawRequest r = parseRaw(raw);
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts every request, refused ones too, while `tokenCount_` rises only when a token is given
    // out. A refused refresh therefore leaves the last token valid.
    ++tokenRequests_;
    if (r.target != "/realms/vintrel/protocol/openid-connect/token") return error(404, "NOT_FOUND");
    if (behaviour_.refuseRefresh) return json(400, R"({"error":"invalid_grant"})");
    ++tokenCount_;
    return json(200, Json{{"access_token", "tok-" + std::to_string(tokenCount_)},
                          {"token_type", "Bearer"},
                          {"expires_in", 300}}
                         .dump());
}

ServerScript AiServiceFixture::answerAi(const std::string& raw) {
    const RawRequest r = parseRaw(raw);
    Call call;
    call.method = r.method;
    const std::string base = "/api/v1/ai";
    // "/api/v1/ai/limits" becomes "/limits"; a target outside the base stays whole.
    call.path = r.target.rfind(base, 0) == 0 ? r.target.substr(base.size()) : r.target;
    call.authorization = header(r, "authorization");
    call.idempotencyKey = header(r, "idempotency-key");
    call.body = r.body;

    // The intercept is copied under the lock and run after its release, so it may itself call
    // `set` or `calls`. The call is recorded first and so is seen even when the intercept answers
    // it.
    std::function<std::optional<ServerScript>(const Call&)> intercept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        intercept = behaviour_.intercept;
    }
    if (intercept) {
        if (auto script = intercept(call)) return *script;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // Once tok-2 is out, tok-1 gets 401. The test for zero keeps "tok-0" from passing before any
    // token was given out.
    if (call.authorization != "Bearer tok-" + std::to_string(tokenCount_) || tokenCount_ == 0)
        return error(401, "UNAUTHORIZED");
    // Only calls with the current token use up this number, as others were refused above.
    if (behaviour_.rejectTokens > 0) {
        --behaviour_.rejectTokens;
        return error(401, "UNAUTHORIZED");
    }
    const std::string& path = call.path;
    auto find = [&](const std::string& id) -> Analysis* {
        for (auto& a : analyses_) {
            if (a.id == lower(id)) return &a;
        }
        return nullptr;
    };
    // A new key makes an analysis and answers 202; a known key with the same body answers 200 with
    // the same id. The count goes up before the body is compared.
    auto submit = [&](const std::string& followupOf) {
        const std::string key = lower(call.idempotencyKey);
        ++postsOfKey_[key];
        for (auto& a : analyses_) {
            if (a.key != key) continue;
            if (a.body != call.body) return error(409, "IDEMPOTENCY_CONFLICT");
            return json(200, Json{{"analysisId", a.id}, {"status", "reserved"}}.dump());
        }
        Analysis made;
        made.id = idFor(static_cast<int>(analyses_.size()) + 1);
        made.key = key;
        made.body = call.body;
        // Copied before `push_back`, since for a follow-up the reference points to an id inside
        // `analyses_`, which may move when it grows.
        made.followupOf = followupOf;
        analyses_.push_back(made);
        return json(202, Json{{"analysisId", made.id}, {"status", "reserved"}}.dump());
    };

    if (call.method == "GET" && path == "/limits")
        return json(200, R"({"followups":{"max":10},"models":["vintrel/fast"],"policyVersion":1})");
    // Finds an analysis without adding to its polls, and says "running" even when it would already
    // be final.
    if (call.method == "GET" && path.rfind("/analyses?idempotencyKey=", 0) == 0) {
        const std::string key = path.substr(std::string("/analyses?idempotencyKey=").size());
        for (const auto& a : analyses_) {
            if (a.key == key) return json(200, Json{{"analysisId", a.id}, {"status", "running"}}.dump());
        }
        return error(404, "NOT_FOUND");
    }
    if (call.method == "POST" && path == "/analyses") return submit({});
    const std::string prefix = "/analyses/";
    if (path.rfind(prefix, 0) == 0) {
        std::string rest = path.substr(prefix.size());
        // After the 36 characters of the id comes the tail, such as "/stream"; an empty tail asks
        // for the analysis itself.
        const std::string id = rest.substr(0, 36);
        const std::string tail = rest.size() > 36 ? rest.substr(36) : std::string();
        Analysis* analysis = find(id);
        if (!analysis) return error(404, "NOT_FOUND");
        if (call.method == "POST" && tail == "/followups") return submit(analysis->id);
        if (call.method == "POST" && tail == "/feedback") return json(200, R"({"recorded":true})");
        if (call.method == "GET" && tail == "/stream") {
            // The blank line after each event ends it. All partials and the closing "end" go out
            // in one answer, and polls are not touched.
            std::string events;
            for (const auto& text : behaviour_.partials)
                events += "event: partial\ndata: " + Json{{"cause", behaviour_.cause}, {"explanation", text}}.dump() +
                          "\n\n";
            events += "event: end\ndata: {}\n\n";
            return answer(200, events, {"Content-Type: text/event-stream"});
        }
        if (call.method == "GET" && tail.empty()) {
            Json value = {{"analysisId", analysis->id}, {"error", nullptr}, {"result", nullptr}, {"plan", nullptr}};
            // Polls are counted per analysis: with `pollsUntilFinal` at 2, the first two reads say
            // "running" and the third gives the final status.
            if (analysis->polls < behaviour_.pollsUntilFinal) {
                ++analysis->polls;
                value["status"] = "running";
            } else {
                value["status"] = behaviour_.finalStatus;
                if (behaviour_.finalStatus == "succeeded") {
                    value["result"] = {{"cause", behaviour_.cause}, {"risk", "low"},
                                       {"explanation", behaviour_.explanation}};
                    if (!behaviour_.planJson.empty()) {
                        Json plan = Json::parse(behaviour_.planJson);
                        // The test writes its plan before the analysis has an id, so the id made
                        // here replaces the one in the text.
                        plan["analysisId"] = analysis->id;
                        value["plan"] = plan;
                    }
                } else {
                    value["error"] = "MODEL_FAILED";
                }
            }
            return json(200, value.dump());
        }
    }
    if (call.method == "POST" && path.rfind("/plans/", 0) == 0) {
        const std::string planId = path.substr(7, 36);
        auto& list = outcomes_[planId];
        const Json report = Json::parse(call.body, nullptr, false);
        // "waiting" and "blocked" may be followed by further reports for the same plan. Once any
        // other outcome is stored, later reports get 409 and are not kept.
        for (const auto& earlier : list) {
            const Json was = Json::parse(earlier, nullptr, false);
            const std::string outcome = was.value("outcome", "");
            if (outcome != "waiting" && outcome != "blocked") return error(409, "OUTCOME_CONFLICT");
        }
        list.push_back(call.body);
        const std::string outcome = report.is_object() ? report.value("outcome", "") : "";
        const bool final = outcome != "waiting" && outcome != "blocked";
        return json(200, Json{{"recorded", true}, {"final", final}}.dump());
    }
    return error(404, "NOT_FOUND");
}

}  // namespace testsupport
