// The AI Repair service client: authorised requests, error answers, strict
// reading, the shared text checks and the service's limits.
#include "online/aiapi.h"

#include <set>
#include <string_view>
#include <utility>

#include "foundation/crypto.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/jsontext.h"
#include "platform/pathrules.h"

namespace aiapi {
namespace {

// Builds authorised requests, sends them under a size cap and turns each answer into either a
// checked value or an error kind. A call goes from authorizedRequest through send to the
// transport. An answer that failed or has another status than the expected one goes to parseError,
// and a good one goes through parseStrict and the small readers below it. parseStrict reports
// failure as a discarded value, which the key checks reject like any other non-object, so callers
// need no separate test. Results are built in a local value and handed over only once complete, so
// a failed call leaves the caller's output as it was.
constexpr std::uint64_t kAnswerCap = 262144;

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters are compared as ASCII ranges, not through the locale, so a byte of a multi-byte
// character never counts as a name byte.
bool isNameByte(char c) { return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; }

// An empty part passes, so isModelName tests for emptiness itself.
bool allNameBytes(std::string_view part) {
    for (char c : part) {
        if (!isNameByte(c)) return false;
    }
    return true;
}

}  // namespace

nethttp::Request Api::authorizedRequest(const std::string& method, const std::string& url,
                                        const std::string& accessToken) const {
    nethttp::Request request;
    request.method = method;
    request.url = url;
    // Accept must stay the first header: Api::stream overwrites entry 0 to ask for an event
    // stream, and with another order it would replace the token instead.
    request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + accessToken}};
    request.maxResponse = kAnswerCap;
    return request;
}

namespace {

// The kind the service means by an error code, whatever status carries it;
// none for a code this client does not know.
ErrorKind kindOfCode(std::string_view code) {
    static constexpr std::pair<std::string_view, ErrorKind> kCodes[] = {
        {"INVALID_REQUEST", invalidRequest},   {"INSUFFICIENT_SCOPE", insufficientScope},
        {"AI_STOPPED", aiStopped},             {"BUDGET_EXHAUSTED", budgetExhausted},
        {"IDEMPOTENCY_CONFLICT", idempotencyConflict}, {"TOO_MANY_JOBS", tooManyJobs},
        {"OUTCOME_CONFLICT", outcomeConflict}, {"NOT_FOUND", notFound},
        {"PLAN_NOT_FOUND", planNotFound},      {"CONTEXT_MISMATCH", contextMismatch},
        {"CONVERSATION_CLOSED", conversationClosed},
    };
    // The comparison is exact and case-sensitive, so "not_found" gives none and parseError falls
    // back to the status.
    for (const auto& [name, kind] : kCodes) {
        if (code == name) return kind;
    }
    return none;
}

}  // namespace

// Expects an answer the caller has already found unusable. The order of the tests decides: 401
// wins over any code in the body, then a known code, then the bare status. So 503 with AI_STOPPED
// gives aiStopped, 502 with an HTML page gives unavailable, and 404 without a known code gives
// unreadable.
Api::Result parseError(const nethttp::Response& response) {
    Api::Result result;
    if (!response.ok) {
        result.kind = noConnection;
        return result;
    }
    // Set before the kind is chosen, so every answered error carries the waiting time; without an
    // answer it stays at -1.
    result.retryAfter = nethttp::parseRetryAfter(response.retryAfter);
    const ErrorKind named = kindOfCode(errorCode(parseStrict(response.body)));
    const std::int32_t status = response.status;
    if (status == 401) {
        result.kind = unauthorized;
    } else if (status >= 400 && status <= 599 && named != none) {
        // A well-formed error answer names what happened, also under a
        // status the service does not usually give it.
        result.kind = named;
    } else if (status == 429) {
        result.kind = tooManyRequests;
    } else if (status >= 500 && status <= 599) {
        // The service (or a gateway in front of it) failed without saying
        // more: it is not available right now, not unreadable.
        result.kind = unavailable;
    } else {
        result.kind = unreadable;
    }
    return result;
}

std::string errorCode(const Json& value) {
    // The contains test has to come before the lookup, because operator[] on a constant JSON
    // object is undefined for a missing key.
    if (!value.is_object() || !value.contains("error")) return {};
    const Json& error = value["error"];
    // Both levels must hold nothing else: {"error":{"code":"NOT_FOUND"}} gives NOT_FOUND, while a
    // further member beside "code" or beside "error" gives the empty text, which kindOfCode maps
    // to none.
    if (!hasExactKeys(error, {"code"}) || !error["code"].is_string() || !hasExactKeys(value, {"error"})) return {};
    return error["code"].get<std::string>();
}

std::string errorText(const Api::Result& result) {
    const char* id = nullptr;
    switch (result.kind) {
        // Returns before trUtf8 is reached, since id is still null here.
        case none: return {};
        case noConnection: id = "The AI service could not be reached. Check the connection and try again."; break;
        case invalidRequest: id = "The AI service did not accept the request."; break;
        case unauthorized:
            id = "The AI service did not accept the sign-in. Sign out and sign in again under Account.";
            break;
        case insufficientScope:
            id = "The sign-in does not include AI Repair yet. Sign out and sign in again under Account.";
            break;
        case aiStopped: id = "AI Repair is switched off on the service right now. Try again later."; break;
        case budgetExhausted: id = "The AI service has reached its limit for now. Try again later."; break;
        case idempotencyConflict:
            id = "The AI service already has a different request with the same key. Ask again.";
            break;
        case tooManyJobs: id = "Two analyses are already running for the account. Wait until they are done."; break;
        case outcomeConflict: id = "The AI service already has a different final result for this plan."; break;
        case notFound: id = "The AI service does not know this analysis."; break;
        case planNotFound: id = "The AI service does not know this plan."; break;
        case contextMismatch:
            id = "The conversation on this computer is not the one the AI service answered. Start a new analysis.";
            break;
        case conversationClosed:
            id = "This conversation is closed: at most 10 follow-up questions, within 24 hours of the analysis. "
                 "Start a new analysis.";
            break;
        case tooManyRequests: id = "Too many requests to the AI service. Wait a minute and try again."; break;
        case unavailable: id = "The AI service is not available right now. Try again later."; break;
        // Takes unreadable as well as any number without a case of its own, so id is set on every
        // path that reaches trUtf8.
        default: id = "The AI service answered something that could not be read. Nothing was changed."; break;
    }
    return trUtf8(id);
}

Json parseStrict(std::string_view text) {
    // The depth check comes first: the parser and every later dump of the
    // value would otherwise recurse as deep as the document nests.
    if (!platform::jsonDepthWithin(text)) return Json(Json::value_t::discarded);
    // One set of seen keys for each object still open, the innermost last. In {"a":1,"b":{"a":2}}
    // the two "a" land in different sets and pass; in {"a":1,"a":2} the second insert fails and
    // marks the text as repeated.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: keys.emplace_back(); break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            default: break;
        }
        // Keeps every value. Returning false would drop the element from the result instead of
        // stopping the parser, so a repeat is only noted here and judged after the parse.
        return true;
    };
    try {
        // The last two arguments let the parser throw on bad syntax, which the catch below turns
        // into the discarded value, and make comments in the text a syntax error.
        Json value = Json::parse(text.begin(), text.end(), watch, true, false);
        // Needed because the parser itself accepts a repeated key and keeps just one of the
        // values.
        if (repeated) return Json(Json::value_t::discarded);
        return value;
    } catch (...) {
        return Json(Json::value_t::discarded);
    }
}

// Further members are allowed, so the service can add some without breaking the reader. A value
// that is no object, the discarded one included, fails.
bool hasKeys(const Json& value, std::initializer_list<const char*> keys) {
    if (!value.is_object()) return false;
    for (const char* key : keys) {
        if (!value.contains(key)) return false;
    }
    return true;
}

bool hasExactKeys(const Json& value, std::initializer_list<const char*> keys) {
    // With every listed key present, equal counts mean there is no other member. The list must
    // name each key once, or the counts could not match.
    return hasKeys(value, keys) && value.size() == keys.size();
}

// Writes out only on a match; the comparison is exact, case included.
bool isOneOf(const Json& value, std::initializer_list<const char*> texts, std::string& out) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (const char* t : texts) {
        if (text == t) {
            out = text;
            return true;
        }
    }
    return false;
}

bool readCount(const Json& value, std::int64_t& out) {
    // Must come before the signed test, because the library also reports an unsigned number as an
    // integer, and reading a large one as signed would wrap to a negative value.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // Refuses 9223372036854775808 and above, so the cast below keeps the value. A number
        // written as 5.0 is a float and fails both branches.
        if (v >= (std::uint64_t{1} << 63)) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return false;
        out = v;
        return true;
    }
    return false;
}

// Checks control characters and the shape of multi-byte sequences only. "é" is C3 A9: the first
// byte announces length 2, the second lies in 80 to BF, and the scan moves on by 2. Overlong forms
// such as C0 80 have the right shape and pass, which is why isSendableText adds a stricter test.
bool isText(std::string_view text, bool allowLineBreaks) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == 0x7F) return false;
            // Refuses NUL too. TAB, LF and CR pass only where line breaks are allowed, so a
            // single-line text cannot hold a TAB either.
            if (c < 0x20 && !(allowLineBreaks && (c == 0x09 || c == 0x0A || c == 0x0D))) return false;
            ++i;
            continue;
        }
        std::size_t length = 0;
        if (c >= 0xC0 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) length = 3;
        else if (c >= 0xF0 && c <= 0xF7) length = 4;
        else return false;
        // Refuses a sequence cut off at the end before the loop below could read past the text.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto f = static_cast<unsigned char>(text[i + k]);
            if (f < 0x80 || f > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

bool isSendableText(std::string_view text, bool allowLineBreaks) {
    return isText(text, allowLineBreaks) && platform::isValidUtf8(text);
}

bool isBlankOnly(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

bool isUuidText(std::string_view text) { return isUuidForm(text); }

// Accepts provider/name with an optional :tag. "abc/def-1:free" splits into "abc", "def-1" and
// "free". A second slash or colon stays inside one of the parts and is refused there, as neither
// is a name byte.
bool isModelName(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view provider = text.substr(0, slash);
    std::string_view rest = text.substr(slash + 1);
    const auto colon = rest.find(':');
    // Without a colon, the npos length takes the whole rest as the name.
    const std::string_view name = rest.substr(0, colon);
    if (provider.empty() || provider.size() > 64 || name.empty() || name.size() > 100) return false;
    // Keeps provider and name from starting with "-", "." or "_"; a tag may start with one. The
    // emptiness test above makes index 0 valid.
    if (!isAsciiAlnum(provider[0]) || !isAsciiAlnum(name[0])) return false;
    if (!allNameBytes(provider) || !allNameBytes(name)) return false;
    if (colon != std::string_view::npos) {
        const std::string_view tag = rest.substr(colon + 1);
        if (tag.empty() || tag.size() > 32 || !allNameBytes(tag)) return false;
    }
    return true;
}

bool writeCompact(const Json& value, std::string& out) {
    try {
        // The strict handler throws on text that is not valid UTF-8 instead of replacing bytes,
        // and the catch turns that into false with an empty out.
        out = value.dump(-1, ' ', false, Json::error_handler_t::strict);
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

Api::Result Api::limits(const std::string& accessToken, Limits& out, const std::atomic<bool>* cancel) {
    const nethttp::Response response = send(authorizedRequest("GET", baseUrl + "/limits", accessToken), cancel);
    if (!response.ok || response.status != 200) return parseError(response);
    const Json value = parseStrict(response.body);
    Result bad{unreadable, -1};
    if (!hasKeys(value, {"policyVersion", "followups"})) return bad;
    Limits read;
    // The list is optional: an answer without it succeeds and leaves models empty. When present,
    // one malformed or repeated name makes the whole answer unreadable rather than being skipped.
    if (value.contains("models")) {
        const Json& models = value["models"];
        if (!models.is_array() || models.size() > 10) return bad;
        for (const Json& m : models) {
            // The type test must come first, because get_ref throws on a value that is not a
            // string.
            if (!m.is_string() || !isModelName(m.get_ref<const std::string&>())) return bad;
            const auto& name = m.get_ref<const std::string&>();
            for (const auto& earlier : read.models) {
                if (earlier == name) return bad;
            }
            read.models.push_back(name);
        }
    }
    const Json& followups = value["followups"];
    if (!hasKeys(followups, {"max"}) || !readCount(followups["max"], read.followupsMax) || read.followupsMax > 10)
        return bad;
    std::int64_t policy = 0;
    // The range is checked on the 64-bit value, before the narrowing below could change it.
    if (!readCount(value["policyVersion"], policy) || policy < 1 || policy > 1000) return bad;
    read.policyVersion = static_cast<std::int32_t>(policy);
    out = std::move(read);
    return {};
}

// The returned kind is always none. What happened is in response, so a caller must check its ok
// and status.
Api::Result Api::postJson(const std::string& accessToken, const std::string& url, const std::string& body,
                          const std::string& idempotencyKey, nethttp::Response& response,
                          const std::atomic<bool>* cancel) {
    nethttp::Request request = authorizedRequest("POST", url, accessToken);
    request.headers.emplace_back("Content-Type", "application/json");
    // Lower case makes one UUID the same key however the caller wrote it, matching the lookup in
    // findByIdempotencyKey.
    if (!idempotencyKey.empty()) request.headers.emplace_back("Idempotency-Key", toLower(idempotencyKey));
    request.body = body;
    response = send(request, cancel);
    return {};
}

nethttp::Response Api::send(const nethttp::Request& request, const std::atomic<bool>* cancel) {
    if (!cancel) return transport.request(request);
    std::string body;
    bool tooLarge = false;
    const nethttp::Sink sink = [&](const char* data, std::size_t size) {
        // An answer of exactly maxResponse bytes still passes. Returning false tells the transport
        // to stop, and the flag records why.
        if (body.size() + size > request.maxResponse) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    nethttp::Response response = transport.requestStreaming(request, sink, cancel);
    if (tooLarge) {
        // A fresh response replaces the transport's, so the part of the body already collected is
        // not handed on as an answer.
        nethttp::Response failed;
        failed.error = nethttp::kTooLarge;
        return failed;
    }
    // Other statuses keep the body the transport returned, where parseError looks for the error
    // code.
    if (response.ok && response.status == 200) response.body = std::move(body);
    return response;
}

}  // namespace aiapi
