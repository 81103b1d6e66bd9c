// The AI Repair view's connection: a token before every call, renewed once
// when the service does not accept it.
#include "online/ai_repair_connection.h"

#include <mutex>

#include "foundation/message.h"
#include "online/ai_repair_store.h"

namespace airepair {
namespace {

// A function-local static is built on first use, so the mutex is ready even when a test sets its
// services during static initialisation.
std::mutex& testMutex() {
    static std::mutex m;
    return m;
}

// Read or replaced only with testMutex() held.
std::function<AiConnection::Services()>& testFactory() {
    static std::function<AiConnection::Services()> make;
    return make;
}

// The factory runs while the mutex is held, so it must not call setTestServices or build a
// connection with the one-argument constructor: the mutex is not recursive and the thread would
// block on itself.
AiConnection::Services programServices() {
    {
        std::lock_guard<std::mutex> lock(testMutex());
        if (testFactory()) return testFactory()();
    }
    AiConnection::Services services;
    services.transport = std::make_unique<nethttp::WinHttpTransport>();
    services.clock = std::make_unique<account::SystemClock>();
    return services;
}

}  // namespace

void AiConnection::setTestServices(std::function<Services()> make) {
    std::lock_guard<std::mutex> lock(testMutex());
    testFactory() = std::move(make);
}

AiConnection::AiConnection(std::filesystem::path stateFile) : AiConnection(std::move(stateFile), programServices()) {}

// The members are initialised in the order of their declaration, and file_ copies stateFile_, so
// stateFile_ has to stay declared before it.
AiConnection::AiConnection(std::filesystem::path stateFile, Services services)
    : transport_(std::move(services.transport)),
      clock_(std::move(services.clock)),
      stateFile_(std::move(stateFile)),
      file_(stateFile_) {
    // Services may leave the transport or clock null. The gaps are filled before the next lines
    // dereference them; account::Service keeps references, so neither object may be replaced
    // later. Being declared after them, service_ and api_ are destroyed first.
    if (!transport_) transport_ = std::make_unique<nethttp::WinHttpTransport>();
    if (!clock_) clock_ = std::make_unique<account::SystemClock>();
    service_ = std::make_unique<account::Service>(*transport_, file_, *clock_, services.config);
    api_ = std::make_unique<aiapi::Api>(*transport_, services.apiBase);
}

AiConnection::~AiConnection() = default;

// Turns each sign-in result into text for the user. On success `error` is empty; on failure it is
// set and `token` is wiped.
bool AiConnection::accessToken(std::string& token, bool forceRefresh, std::string& error) {
    error.clear();
    switch (service_->aiAccessToken(token, forceRefresh)) {
        case account::tokenGiven: return true;
        case account::notSignedIn: error = trUtf8("Sign in under Account to use the AI service."); break;
        case account::scopeRefused:
            error = trUtf8("The sign-in does not include AI Repair yet. Sign out and sign in again under Account.");
            break;
        case account::serviceUnreachable:
            error = trUtf8("The AI service could not be reached. Check the connection and try again.");
            break;
        case account::answerUnreadable:
            error = trUtf8("The sign-in service answered something that could not be read.");
            break;
        case account::accountBusy:
            error = trUtf8("The account is busy in another part of the program. Try again in a moment.");
            break;
    }
    // Covers a result that none of the cases names, so that a failure does not reach the view
    // without a text.
    if (error.empty()) error = trUtf8("Sign in under Account to use the AI service.");
    account::wipe(token);
    return false;
}

// The path shared by all service calls. `op` may run zero times, once or twice, so it must be
// repeatable and must not keep the token, which is wiped before the return. Example: a stale token
// gives unauthorized, a forced refresh follows, and the second result is the one returned, even if
// it is unauthorized again.
CallResult AiConnection::call(const std::function<CallResult(const std::string& token)>& op, std::string& error) {
    error.clear();
    std::string token;
    // `op` has not run here; `error` already holds the sign-in text.
    if (!accessToken(token, false, error)) return {aiapi::unauthorized, -1};
    CallResult result = op(token);
    if (result.kind == aiapi::unauthorized) {
        std::string renewed;
        std::string refreshError;
        // The first answer's unauthorized result is returned, but with the reason the renewal
        // failed, such as a busy account, which tells the user more.
        if (!accessToken(renewed, true, refreshError)) {
            account::wipe(token);
            error = refreshError;
            return result;
        }
        result = op(renewed);
        account::wipe(renewed);
    }
    account::wipe(token);
    // After a successful accessToken `error` is empty, so the text comes from the final result; a
    // call that worked leaves it empty.
    if (result.kind != aiapi::none && error.empty()) error = aiapi::errorText(result);
    return result;
}

CallResult AiConnection::limits(aiapi::Limits& out, std::string& error, const std::atomic<bool>* cancel) {
    return call([&](const std::string& token) { return api_->limits(token, out, cancel); }, error);
}

CallResult AiConnection::feedback(const std::string& analysisId, bool solved, std::string& error,
                                  const std::atomic<bool>* cancel) {
    return call([&](const std::string& token) { return api_->feedback(token, analysisId, solved, cancel); },
                error);
}

// `analysisId` is written on success only, so the caller's value survives a failure.
CallResult AiConnection::findByKey(const std::string& idempotencyKey, std::string& analysisId, std::string& error,
                                   const std::atomic<bool>* cancel) {
    aiapi::Submission found;
    const CallResult result = call(
        [&](const std::string& token) { return api_->findByIdempotencyKey(token, idempotencyKey, found, cancel); },
        error);
    if (result.kind == aiapi::none) analysisId = found.analysisId;
    return result;
}

// A repeat after a renewed token sends the same key and body as the first try, so both carry one
// idempotency key. As in findByKey, the id is handed over on success only.
CallResult AiConnection::submit(const WaitingAnalysis& waiting, std::string& analysisId, std::string& error,
                                const std::atomic<bool>* cancel) {
    aiapi::Submission made;
    const CallResult result = call(
        [&](const std::string& token) {
            // A non-empty followupOf names the analysis being continued; an empty one starts a new
            // analysis.
            if (!waiting.followupOf.empty())
                return api_->followUp(token, waiting.followupOf, waiting.key, waiting.body, made, cancel);
            return api_->analyse(token, waiting.key, waiting.body, made, cancel);
        },
        error);
    if (result.kind == aiapi::none) analysisId = made.analysisId;
    return result;
}

// `onPartial` is handed to each attempt and runs within this call, on the calling thread's time,
// so what it captures must last until the return.
CallResult AiConnection::stream(const std::string& analysisId, const aiapi::Api::PartialHandler& onPartial,
                                const std::atomic<bool>* cancel, std::string& error) {
    return call([&](const std::string& token) { return api_->stream(token, analysisId, onPartial, cancel); },
                error);
}

CallResult AiConnection::getAnalysis(const std::string& analysisId, aiapi::Analysis& out, std::string& error,
                                     const std::atomic<bool>* cancel) {
    return call([&](const std::string& token) { return api_->getAnalysis(token, analysisId, out, cancel); }, error);
}

// `recorded` and `final` go straight to the client, so read them only when the result's kind is
// none.
CallResult AiConnection::reportOutcome(const aiapi::OutcomeReport& report, bool& recorded, bool& final,
                                       std::string& error, const std::atomic<bool>* cancel) {
    return call(
        [&](const std::string& token) { return api_->reportOutcome(token, report, recorded, final, cancel); },
        error);
}

}  // namespace airepair
