#pragma once
// The AI Repair view's connection to the AI Repair service: the HTTPS
// transport, the clock, the sign-in service over the Account view's state
// file and the AI service client, under shared ownership of the view and its
// job thread. Every call gets an access token first and is repeated once with
// a renewed token when the service answers 401; without a token nothing is
// sent to the AI service. One thread uses a connection at a time.
//
// No window code here: the view makes its calls as its task, on a worker,
// with the task's cancel flag.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "online/account.h"
#include "online/aiapi.h"
#include "online/nethttp.h"
#include "online/oidc.h"

namespace airepair {

struct WaitingAnalysis;

using CallResult = aiapi::Api::Result;

class AiConnection {
public:
    // What a connection is built over; the program's own unless a test says otherwise.
    struct Services {
        std::unique_ptr<nethttp::Transport> transport;
        std::unique_ptr<account::Clock> clock;
        oidc::Config config;
        std::string apiBase = aiapi::kDefaultBaseUrl;
    };

    // The program's transport, clock, sign-in configuration and AI API base
    // (or the test services, when set).
    explicit AiConnection(std::filesystem::path stateFile);
    AiConnection(std::filesystem::path stateFile, Services services);
    ~AiConnection();
    AiConnection(const AiConnection&) = delete;
    AiConnection& operator=(const AiConnection&) = delete;

    // Test seam, process-wide: connections made from now on with the one-argument
    // constructor use these services. An empty function puts the program's own back.
    static void setTestServices(std::function<Services()> make);

    // false with the user's text when no token was had.
    bool accessToken(std::string& token, bool forceRefresh, std::string& error);

    // Each call writes the user's text to `error` on failure (kind other than 0).
    // The cancel flag (may be null) ends a call under way within about 100 ms;
    // a cancelled call is the kind 1 (no answer).
    CallResult limits(aiapi::Limits& out, std::string& error, const std::atomic<bool>* cancel = nullptr);
    CallResult feedback(const std::string& analysisId, bool solved, std::string& error,
                        const std::atomic<bool>* cancel = nullptr);
    CallResult findByKey(const std::string& idempotencyKey, std::string& analysisId, std::string& error,
                         const std::atomic<bool>* cancel = nullptr);
    // A follow-up when the request continues an analysis, else a new analysis.
    CallResult submit(const WaitingAnalysis& waiting, std::string& analysisId, std::string& error,
                      const std::atomic<bool>* cancel = nullptr);
    CallResult stream(const std::string& analysisId, const aiapi::Api::PartialHandler& onPartial,
                      const std::atomic<bool>* cancel, std::string& error);
    CallResult getAnalysis(const std::string& analysisId, aiapi::Analysis& out, std::string& error,
                           const std::atomic<bool>* cancel = nullptr);
    CallResult reportOutcome(const aiapi::OutcomeReport& report, bool& recorded, bool& final, std::string& error,
                             const std::atomic<bool>* cancel = nullptr);

    account::Clock& clock() { return *clock_; }
    account::Service& signInService() { return *service_; }
    const std::filesystem::path& stateFile() const { return stateFile_; }

private:
    CallResult call(const std::function<CallResult(const std::string& token)>& op, std::string& error);

    std::unique_ptr<nethttp::Transport> transport_;
    std::unique_ptr<account::Clock> clock_;
    std::filesystem::path stateFile_;
    account::StateFile file_;
    std::unique_ptr<account::Service> service_;
    std::unique_ptr<aiapi::Api> api_;
};

}  // namespace airepair
