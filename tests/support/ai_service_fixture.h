#pragma once
// A loopback AI Repair service and sign-in server, both over TLS under a test
// CA, that keep state as the real ones do: analyses made once per
// idempotency key (a second POST of a known key with the same body names the
// same analysis, with another body it is refused), analyses that finish after
// a number of polls, answer streams, outcome reports and feedback. The
// sign-in server hands out access tokens "tok-1", "tok-2", ... for refresh
// requests; the AI service accepts only the newest one. A test reads back
// what reached each server and can make any answer misbehave.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "online/nethttp.h"
#include "online/oidc.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace testsupport {

class AiServiceFixture {
public:
    static constexpr const char* kIssuer = "https://id.vintrel.test/realms/vintrel";
    static constexpr const char* kApiBase = "https://ai.vintrel.test/api/v1/ai";

    // One request as the service read it.
    struct Call {
        std::string method;
        std::string path;  // below the API base, with the query ("/analyses?idempotencyKey=...")
        std::string authorization;
        std::string idempotencyKey;
        std::string body;
    };

    struct Analysis {
        std::string id;
        std::string key;
        std::string body;
        std::string followupOf;
        int polls = 0;
    };

    AiServiceFixture();
    ~AiServiceFixture();

    nethttp::TestRoute route(long stallSeconds = 0) const;
    oidc::Config signInConfig() const;

    // Behaviour, changed under the fixture's lock with `set`.
    struct Behaviour {
        int pollsUntilFinal = 0;             // "running" this many times, then final
        std::string finalStatus = "succeeded";
        std::string cause = "A plugin fails to load";
        std::string explanation = "Disable it.";
        std::string planJson;                // "" no plan; else the "plan" member (compact JSON object)
        int rejectTokens = 0;                // the AI service answers 401 to this many calls
        bool refuseRefresh = false;          // the sign-in server answers invalid_grant
        std::vector<std::string> partials;   // explanation texts streamed before "end"
        // Answers a call in place of the service (nullopt: the service answers).
        std::function<std::optional<ServerScript>(const Call&)> intercept;
    };
    void set(const std::function<void(Behaviour&)>& change);

    std::vector<Call> calls() const;
    int tokenRequests() const;
    // POSTs that made or named an analysis with this key.
    int postsOfKey(const std::string& key) const;
    std::vector<Analysis> analyses() const;
    // Outcome reports received per plan id (bodies in order).
    std::map<std::string, std::vector<std::string>> outcomes() const;

    // Plain answer helpers for intercepts.
    static ServerScript json(int status, const std::string& body);
    static ServerScript error(int status, const std::string& code);

private:
    ServerScript answerAi(const std::string& raw);
    ServerScript answerSignIn(const std::string& raw);

    TestCert ca_;
    TestCert cert_;
    std::unique_ptr<TlsTestServer> ai_;
    std::unique_ptr<TlsTestServer> signIn_;
    mutable std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<Call> calls_;
    int tokenRequests_ = 0;
    int tokenCount_ = 0;
    std::map<std::string, int> postsOfKey_;
    std::vector<Analysis> analyses_;
    std::map<std::string, std::vector<std::string>> outcomes_;
};

}  // namespace testsupport
