#pragma once
// The client of the AI Repair service.
//
// Every operation is one HTTPS request through `nethttp::Transport`, carries
// the signed-in user's access token, and reads its answer strictly: a repeated
// key at any depth, a document nested deeper than 64 levels, a missing member
// or a value out of range makes the answer unreadable. Every failure, local or
// remote, comes out as one numbered error kind with a user text. The client
// changes nothing on the computer and keeps no state between calls; nothing
// here throws.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "online/nethttp.h"

namespace repair {
struct RunResult;
struct Issue;
}  // namespace repair

namespace aiapi {

// The service's API base (host of the program's maker and "/api/v1/ai").
inline constexpr const char* kDefaultBaseUrl = "https://ai.vintrel.net/api/v1/ai";

enum ErrorKind : std::uint32_t {
    none = 0,
    noConnection = 1,
    invalidRequest = 2,
    unauthorized = 3,
    insufficientScope = 4,
    aiStopped = 6,
    budgetExhausted = 7,
    idempotencyConflict = 9,
    tooManyJobs = 10,
    outcomeConflict = 11,
    notFound = 12,
    planNotFound = 13,
    contextMismatch = 14,
    conversationClosed = 15,
    tooManyRequests = 17,
    unavailable = 18,
    unreadable = 19,
};

struct Limits {
    std::vector<std::string> models;
    std::int64_t followupsMax = 0;
    std::int32_t policyVersion = 0;
};

struct Submission {
    std::string analysisId;
    std::string status;
    bool existing = false;
};

struct Analysis {
    std::string analysisId;
    std::string status;
    std::string error;
    bool hasResult = false;
    std::string cause;
    std::string risk;
    std::string explanation;
    bool hasPlan = false;
    std::string planJson;
};

struct AnalysisRequest {
    std::string locale = "en";
    std::string question;
    std::string gameBuild;
    std::string corvaneVersion;
    std::string logExcerpt;
    std::vector<std::string> plugins;
    std::string model;
    bool shareDiagnostics = false;

    bool toJson(std::string& body, std::string& error) const;
};

// The outcome of one repair plan as the service is told it.
struct OutcomeReport {
    std::string planId;
    std::string outcome;
    std::string refusal;
    std::int32_t actionsDone = -1;

    static bool fromRun(const repair::RunResult& result, const std::string& planId, std::int32_t actionCount,
                        bool alreadyCarriedOut, OutcomeReport& out);
    static OutcomeReport refused(const std::string& planId, std::int32_t issueCode);
    static OutcomeReport cancelled(const std::string& planId);
    static bool parse(const std::string& text, OutcomeReport& out);

    bool isInterim() const;
    bool isValid() const;
    std::string toJson() const;
};

// The reader of one server-sent events stream. Lines are taken by offset;
// at most `maxBytes` of an unfinished line, or of one event's name and data,
// are held.
struct SseParser {
    std::function<void(const std::string& name, const std::string& data)> onEvent;
    std::size_t maxBytes = 65536;
    std::string pending;
    std::string eventName;
    std::string data;
    bool hasData = false;

    bool feed(const char* bytes, std::size_t length);
    bool feedLine(std::string_view line);
};

class Api {
public:
    struct Result {
        ErrorKind kind = none;
        std::int32_t retryAfter = -1;
    };
    using PartialHandler = std::function<void(const std::string& cause, const std::string& explanation)>;

    Api(nethttp::Transport& transport, std::string baseUrl) : transport(transport), baseUrl(std::move(baseUrl)) {}

    nethttp::Request authorizedRequest(const std::string& method, const std::string& url,
                                       const std::string& accessToken) const;

    // The cancel flag (may be null) of the calls below ends a call under way
    // within about 100 ms, as "no answer" (kind 1).
    Result limits(const std::string& accessToken, Limits& out, const std::atomic<bool>* cancel = nullptr);
    Result analyse(const std::string& accessToken, const std::string& idempotencyKey, const std::string& body,
                   Submission& out, const std::atomic<bool>* cancel = nullptr);
    Result findByIdempotencyKey(const std::string& accessToken, const std::string& idempotencyKey, Submission& out,
                                const std::atomic<bool>* cancel = nullptr);
    Result getAnalysis(const std::string& accessToken, const std::string& analysisId, Analysis& out,
                       const std::atomic<bool>* cancel = nullptr);
    Result stream(const std::string& accessToken, const std::string& analysisId, const PartialHandler& onPartial,
                  const std::atomic<bool>* cancel);
    Result followUp(const std::string& accessToken, const std::string& analysisId, const std::string& idempotencyKey,
                    const std::string& body, Submission& out, const std::atomic<bool>* cancel = nullptr);
    Result feedback(const std::string& accessToken, const std::string& analysisId, bool solved,
                    const std::atomic<bool>* cancel = nullptr);
    Result reportOutcome(const std::string& accessToken, const OutcomeReport& report, bool& recorded, bool& final,
                         const std::atomic<bool>* cancel = nullptr);

    nethttp::Transport& transport;
    std::string baseUrl;

private:
    Result postJson(const std::string& accessToken, const std::string& url, const std::string& body,
                    const std::string& idempotencyKey, nethttp::Response& response,
                    const std::atomic<bool>* cancel = nullptr);
    // One whole answer; with a cancel flag through the streaming call, whose
    // flag the transport watches.
    nethttp::Response send(const nethttp::Request& request, const std::atomic<bool>* cancel);
    Result submission(const nethttp::Response& response, Submission& out, bool existing, const std::string* askedId);
};

using Json = nlohmann::json;

Api::Result parseError(const nethttp::Response& response);
std::string errorCode(const Json& value);
std::string errorText(const Api::Result& result);
// The discarded value for any text that cannot be read strictly.
Json parseStrict(std::string_view text);
bool hasKeys(const Json& value, std::initializer_list<const char*> keys);
bool hasExactKeys(const Json& value, std::initializer_list<const char*> keys);
bool isOneOf(const Json& value, std::initializer_list<const char*> texts, std::string& out);
bool readCount(const Json& value, std::int64_t& out);
bool isText(std::string_view text, bool allowLineBreaks);
bool isModelName(std::string_view text);
// isText, and writable as JSON (no overlong forms, no encoded surrogates).
bool isSendableText(std::string_view text, bool allowLineBreaks);
// Nothing but blanks, TABs, LFs and CRs (the empty text included).
bool isBlankOnly(std::string_view text);
bool isPluginPath(std::string_view text);
std::string cleanTail(std::string_view text, std::size_t maxBytes);
std::string redact(std::string_view text, const std::filesystem::path& gameFolder);
AnalysisRequest collectDiagnostics(const std::filesystem::path& gameFolder, const std::string& question,
                                   const std::string& language);
bool buildFollowUpBody(const std::string& original, const std::vector<std::string>& previous,
                       const std::string& question, const std::string& locale, std::string& body,
                       std::string& error);
bool planLevelIssue(const std::vector<repair::Issue>& issues, std::int32_t& code);

// Compact JSON with the members in byte order of their keys and UTF-8 kept
// as it is; false when a text is not writable as JSON.
bool writeCompact(const Json& value, std::string& out);

}  // namespace aiapi

// Exactly 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere: the
// service's ids need not be version 4, which the foundation's isUuidText asks for.
namespace aiapi {
bool isUuidText(std::string_view text);
}
