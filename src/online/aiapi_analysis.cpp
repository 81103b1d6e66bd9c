// The AI Repair service client: the analysis request, submitting it once
// under an idempotency key, finding and fetching an analysis, and following
// the answer stream.

#include <algorithm>

#include "diagnostics/redact.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "game/gamedir.h"
#include "online/aiapi.h"
#include "platform/fs.h"
#include "platform/pathrules.h"

namespace aiapi {
namespace {

// Gathers diagnostics from the game folder, checks and writes the request, submits it and follows
// the analysis until its result can be fetched. collectDiagnostics fills an AnalysisRequest,
// toJson turns it into the body, and analyse posts that under an idempotency key. The id it
// returns then serves stream, which delivers partial texts, and getAnalysis, which reads the full
// result. Ids are checked before a request is built and put in lower case for URLs and
// comparisons. stream passes raw chunks to SseParser, which cuts them into lines and events. The
// cap here, 8 MiB, replaces the smaller one for ordinary answers.
constexpr std::uint64_t kStreamCap = 8388608;
// Shared by appendPlugins, which stops filling at this number, and toJson, which refuses a longer
// list.
constexpr std::size_t kMaxPlugins = 200;

// The regular file or folder `rel` below the game folder, found without
// regard to case and without following links; empty when there is none.
std::filesystem::path findBelow(const std::filesystem::path& gameFolder, std::string_view rel) {
    platform::ResolveOptions options;
    options.allowNew = false;
    const platform::Resolution found = platform::resolvePath(gameFolder, rel, options);
    if (!found.exists()) return {};
    return found.path;
}

// Adds the plugin files lying directly in one folder. A missing folder adds nothing, and an error
// while listing ends the loop but keeps the names found so far.
void appendPlugins(const std::filesystem::path& gameFolder, const char* folderText,
                   std::vector<std::string>& plugins) {
    const std::filesystem::path folder = findBelow(gameFolder, folderText);
    if (folder.empty()) return;
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        // symlink_status looks at the entry itself, so a link to a plugin is skipped like a
        // folder.
        const auto status = it->symlink_status(sec);
        if (sec || status.type() != std::filesystem::file_type::regular) continue;
        const std::string file = it->path().filename().string();
        // Only the last extension counts: "Abc.dll.disabled" is listed as disabled, "Abc.DLL"
        // matches after lowering, and "Abc.dll.bak" is skipped.
        const auto dot = file.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string extension = toLower(file.substr(dot));
        if (extension != ".dll" && extension != ".disabled") continue;
        // The folder part is the text given by the caller, not the spelling on disk, so names look
        // alike on every computer.
        const std::string name = std::string(folderText) + "/" + file;
        // A name that redaction would change is left out altogether instead of being sent in
        // altered form.
        if (!isPluginPath(name) || redactText(name, gameFolder) != name) continue;
        names.push_back(name);
    }
    // Directory order is unspecified, so sorting before the cut makes the choice repeatable. With
    // 150 names already in plugins, the first 50 of this folder in byte order still fit.
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
        if (plugins.size() >= kMaxPlugins) break;
        plugins.push_back(std::move(name));
    }
}

// The id is written last and in lower case, so later comparisons can be plain. Further members in
// the answer are ignored.
bool readSubmission(const Json& value, std::string& id, std::string& status) {
    if (!hasKeys(value, {"analysisId", "status"})) return false;
    const Json& analysisId = value["analysisId"];
    if (!analysisId.is_string() || !isUuidText(analysisId.get_ref<const std::string&>())) return false;
    if (!isOneOf(value["status"], {"reserved", "running", "succeeded", "failed"}, status)) return false;
    id = toLower(analysisId.get<std::string>());
    return true;
}

// The limit counts bytes, not characters: 4096 holds 2048 letters of two bytes each. out stays
// untouched on failure.
bool boundedText(const Json& value, std::size_t maxBytes, bool allowLineBreaks, std::string& out) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > maxBytes || !isText(text, allowLineBreaks)) return false;
    out = text;
    return true;
}

}  // namespace

std::string redact(std::string_view text, const std::filesystem::path& gameFolder) {
    return redactText(text, gameFolder);
}

// Keeps the end of the text, where a log has its newest lines. Control characters are dropped
// before the length is measured, so they take no room in the result.
std::string cleanTail(std::string_view text, std::size_t maxBytes) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0x7F || (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D)) continue;
        cleaned.push_back(ch);
    }
    if (cleaned.size() <= maxBytes) return cleaned;
    // The cut may fall inside a character, so the start moves on past continuation bytes. With
    // "aéb" (61 C3 A9 62) and a limit of 2, it begins at A9, moves to 62 and returns "b", one byte
    // less than allowed.
    std::size_t start = cleaned.size() - maxBytes;
    while (start < cleaned.size() && (static_cast<unsigned char>(cleaned[start]) & 0xC0) == 0x80) ++start;
    return cleaned.substr(start);
}

// Accepts a relative path with "/" as its only separator. Refusing the colon also excludes drive
// letters such as "C:/x".
bool isPluginPath(std::string_view text) {
    if (text.empty() || text.size() > 240 || !isText(text, false)) return false;
    if (text.front() == '/') return false;
    for (char c : text) {
        if (c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
    }
    std::size_t start = 0;
    for (;;) {
        const auto slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
        // An empty part comes from a doubled or a trailing slash. The dot parts would step out of
        // or around the named folder, and Windows drops a trailing blank or dot, so "a.dll." would
        // mean the same file as "a.dll".
        if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.') return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Works on a best-effort basis: whatever is missing or unreadable leaves its member empty, and no
// error is reported. Length and content of the question are left for toJson to judge, and model
// and shareDiagnostics keep their defaults.
AnalysisRequest collectDiagnostics(const std::filesystem::path& gameFolder, const std::string& question,
                                   const std::string& language) {
    AnalysisRequest request;
    request.locale = language == "sv" ? "sv" : "en";
    request.question = redactText(question, gameFolder);
    const GameInfo game = detectGame(gameFolder);
    if (game.found && game.build > 0) request.gameBuild = std::to_string(game.build);
    const std::filesystem::path corvane = findBelow(gameFolder, "plugins/Corvane.dll");
    platform::FileStatus st;
    if (!corvane.empty() && platform::statPath(corvane, st, platform::Follow::no) == 0 && st.isFile()) {
        const std::string version = getFileVersion(corvane);
        // An overlong version, or one with control characters, is dropped here because toJson
        // would refuse the whole request over it.
        if (!version.empty() && version.size() <= 32 && isText(version, false)) request.corvaneVersion = version;
    }
    const std::filesystem::path log = findBelow(gameFolder, "RagePluginHook.log");
    std::string text;
    if (!log.empty() && readTextFile(log, 32768, text)) {
        // A byte that is not UTF-8 (a Latin-1 letter in a path) becomes U+FFFD
        // once here, so the excerpt can be shown and sent.
        if (!platform::isValidUtf8(text)) text = platform::toDisplayUtf8(text);
        // Redaction sees the text before it is shortened; the other way round, the cut could leave
        // half a path that is no longer recognised. 16384 is also the most toJson accepts.
        request.logExcerpt = cleanTail(redactText(text, gameFolder), 16384);
    }
    // The order matters when there are many files: both calls share the one limit, so the main
    // folder is served first.
    appendPlugins(gameFolder, "plugins", request.plugins);
    appendPlugins(gameFolder, "plugins/Corvane", request.plugins);
    return request;
}

// On refusal body is empty and error holds the text for the user; on success it is the reverse.
// All members are checked again, since they are public and may have been changed after
// collectDiagnostics filled them.
bool AnalysisRequest::toJson(std::string& body, std::string& error) const {
    body.clear();
    error.clear();
    // Always returns false, so each check can set the error and leave in one statement.
    auto refuse = [&error](const char* id) {
        error = trUtf8(id);
        return false;
    };
    const char* tooLarge = "The request is larger than the AI service accepts.";
    if (locale != "en" && locale != "sv") return refuse("The language of the request is not supported.");
    // Comes before the length test so that an empty question gets its own message.
    if (isBlankOnly(question)) return refuse("Write what the problem is.");
    if (question.size() > 2000 || !isSendableText(question, true))
        return refuse("The question is too long or has characters that cannot be sent.");
    if (gameBuild.size() > 32 || !isSendableText(gameBuild, false) || corvaneVersion.size() > 32 ||
        !isSendableText(corvaneVersion, false) || logExcerpt.size() > 16384 || !isSendableText(logExcerpt, true) ||
        plugins.size() > kMaxPlugins)
        return refuse(tooLarge);
    for (const auto& plugin : plugins) {
        // isPluginPath accepts any well-shaped byte sequence, so the second test is needed to
        // catch text that JSON cannot carry.
        if (!isPluginPath(plugin) || !isSendableText(plugin, false)) return refuse(tooLarge);
    }
    Json object = Json::object();
    object["schemaVersion"] = 1;
    object["locale"] = locale;
    object["question"] = question;
    object["logExcerpt"] = logExcerpt;
    object["plugins"] = plugins;
    // Optional members are left out when empty, whereas logExcerpt and plugins are always sent,
    // even when empty.
    if (!gameBuild.empty()) object["gameBuild"] = gameBuild;
    if (!corvaneVersion.empty()) object["corvaneVersion"] = corvaneVersion;
    if (!model.empty()) {
        if (!isModelName(model)) return refuse("The chosen AI model cannot be used.");
        object["model"] = model;
    }
    if (shareDiagnostics) object["shareDiagnostics"] = true;
    if (!writeCompact(object, body)) return refuse(tooLarge);
    return true;
}

// existing comes from the caller, because the body does not say it: analyse derives it from the
// status, and findByIdempotencyKey always passes true.
Api::Result Api::submission(const nethttp::Response& response, Submission& out, bool existing,
                            const std::string* askedId) {
    Submission read;
    if (!readSubmission(parseStrict(response.body), read.analysisId, read.status)) return {unreadable, -1};
    if (askedId && read.analysisId == toLower(*askedId)) return {unreadable, -1};
    read.existing = existing;
    out = std::move(read);
    return {};
}

Api::Result Api::analyse(const std::string& accessToken, const std::string& idempotencyKey, const std::string& body,
                         Submission& out, const std::atomic<bool>* cancel) {
    // A malformed key or an empty body is refused without any network traffic.
    if (!isUuidText(idempotencyKey) || body.empty()) return {invalidRequest, -1};
    nethttp::Response response;
    // The returned result can be ignored, as postJson reports everything through response.
    postJson(accessToken, baseUrl + "/analyses", body, idempotencyKey, response, cancel);
    if (!response.ok || (response.status != 200 && response.status != 202)) return parseError(response);
    // Status 200 marks an analysis the service already had, 202 one it has just accepted.
    return submission(response, out, response.status == 200, nullptr);
}

Api::Result Api::findByIdempotencyKey(const std::string& accessToken, const std::string& idempotencyKey,
                                      Submission& out, const std::atomic<bool>* cancel) {
    if (!isUuidText(idempotencyKey)) return {invalidRequest, -1};
    // The checked key consists of hexadecimal digits and hyphens only, so it can go into the query
    // without escaping.
    const nethttp::Response response = send(
        authorizedRequest("GET", baseUrl + "/analyses?idempotencyKey=" + toLower(idempotencyKey), accessToken),
        cancel);
    if (!response.ok || response.status != 200) return parseError(response);
    return submission(response, out, true, nullptr);
}

Api::Result Api::getAnalysis(const std::string& accessToken, const std::string& analysisId, Analysis& out,
                             const std::atomic<bool>* cancel) {
    if (!isUuidText(analysisId)) return {invalidRequest, -1};
    const std::string id = toLower(analysisId);
    const nethttp::Response response =
        send(authorizedRequest("GET", baseUrl + "/analyses/" + id, accessToken), cancel);
    if (!response.ok || response.status != 200) return parseError(response);
    const Json value = parseStrict(response.body);
    const Result bad{unreadable, -1};
    // All five members must be present, even where their value is null.
    if (!hasKeys(value, {"analysisId", "status", "error", "result", "plan"})) return bad;
    const Json& answeredId = value["analysisId"];
    // Comparing with the id asked for, which was checked above, also proves the form of the
    // answered one.
    if (!answeredId.is_string() || toLower(answeredId.get<std::string>()) != id) return bad;
    Analysis read;
    read.analysisId = id;
    if (!isOneOf(value["status"], {"reserved", "running", "succeeded", "failed"}, read.status)) return bad;
    const Json& error = value["error"];
    if (!error.is_null() && !boundedText(error, 64, false, read.error)) return bad;
    const Json& result = value["result"];
    const Json& plan = value["plan"];
    // Status and content must agree. Only "succeeded" may carry a result, and it must; a "running"
    // answer with a result or a plan is unreadable. A plan is optional even on success, given as
    // null when there is none.
    if (read.status == "succeeded") {
        if (!hasKeys(result, {"cause", "risk", "explanation"})) return bad;
        if (!boundedText(result["cause"], 4096, false, read.cause)) return bad;
        if (!boundedText(result["explanation"], 4096, true, read.explanation)) return bad;
        if (!isOneOf(result["risk"], {"low", "medium", "high"}, read.risk)) return bad;
        read.hasResult = true;
        if (plan.is_object()) {
            const auto planId = plan.find("analysisId");
            if (planId == plan.end() || !planId->is_string() || toLower(planId->get<std::string>()) != id) return bad;
            // Only the plan's analysis id is checked here. The rest is passed on as compact text,
            // written anew and so not byte for byte what was received.
            if (!writeCompact(plan, read.planJson)) return bad;
            read.hasPlan = true;
        } else if (!plan.is_null()) {
            return bad;
        }
    } else if (!result.is_null() || !plan.is_null()) {
        return bad;
    }
    out = std::move(read);
    return {};
}

Api::Result Api::stream(const std::string& accessToken, const std::string& analysisId,
                        const PartialHandler& onPartial, const std::atomic<bool>* cancel) {
    if (!isUuidText(analysisId)) return {invalidRequest, -1};
    nethttp::Request request =
        authorizedRequest("GET", baseUrl + "/analyses/" + toLower(analysisId) + "/stream", accessToken);
    // Replaces the value of the Accept header, which authorizedRequest puts first.
    request.headers[0].second = "text/event-stream";
    request.maxResponse = kStreamCap;
    bool ended = false;
    bool bad = false;
    SseParser parser;
    parser.maxBytes = 65536;
    parser.onEvent = [&](const std::string& name, const std::string& data) {
        // One chunk can hold several events, and the parser goes through all of its lines before
        // the sink can stop the transfer. This drops whatever follows the end or a bad event.
        if (ended || bad) return;
        if (name == "end") {
            ended = true;
        } else if (name == "partial") {
            const Json value = parseStrict(data);
            std::string cause, explanation;
            if (!hasKeys(value, {"cause", "explanation"}) || !boundedText(value["cause"], 4096, true, cause) ||
                !boundedText(value["explanation"], 4096, true, explanation)) {
                bad = true;
                return;
            }
            if (onPartial) onPartial(cause, explanation);
        }
    };
    const nethttp::Sink sink = [&](const char* data, std::size_t size) {
        if (!parser.feed(data, size)) return false;
        // Returning false stops the transfer as soon as the end or a bad event has been seen,
        // without waiting for the service to close it.
        return !(bad || ended);
    };
    const nethttp::Response response = transport.requestStreaming(request, sink, cancel);
    // Comes before any look at response, because the sink itself broke off the transfer and the
    // transport may report that as a failure.
    if (ended) return {};
    if (bad) return {unreadable, -1};
    if (response.ok && response.status != 200) return parseError(response);
    // A stream that closes without an "end" event arrives here too, so a caller cannot mistake it
    // for a finished answer.
    return {noConnection, -1};
}

// Takes chunks cut at any point. "data: a" stays in pending until "b\n" arrives, and then the line
// "data: ab" is read. A character split between two chunks is joined in the same way, since cuts
// are made only at LF. After false the caller must stop feeding.
bool SseParser::feed(const char* bytes, std::size_t length) {
    pending.append(bytes, length);
    std::size_t start = 0;
    bool keepGoing = true;
    for (;;) {
        const auto lf = pending.find('\n', start);
        if (lf == std::string::npos) break;
        // The view points into pending, so pending must not change until feedLine has copied what
        // it needs; that is why the erase waits until after the loop.
        std::string_view line(pending.data() + start, lf - start);
        start = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!feedLine(line)) {
            keepGoing = false;
            break;
        }
    }
    pending.erase(0, start);  // once per chunk: lines are taken by offset
    if (!keepGoing) return false;
    // Only the unfinished line is measured here; feedLine limits what finished lines add up to.
    return pending.size() <= maxBytes;
}

// Collects fields until a blank line completes the event. "event: partial", "data: {}" and a blank
// line call onEvent with "partial" and "{}".
bool SseParser::feedLine(std::string_view line) {
    if (line.empty()) {
        // A name alone is enough, so an "end" event without data is still delivered. Blank lines
        // with nothing collected fire nothing.
        if (hasData || !eventName.empty()) {
            const std::string name = eventName.empty() ? std::string("message") : eventName;
            if (onEvent) onEvent(name, data);
        }
        eventName.clear();
        data.clear();
        hasData = false;
        return true;
    }
    // A line starting with a colon is a comment in the event stream format, often sent to keep the
    // connection open.
    if (line.front() == ':') return true;
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one blank belongs to the format: "data:  x" keeps its second blank and gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
        eventName.assign(value);
    } else if (field == "data") {
        // Tests the flag rather than the text, so an empty first data line still counts: "data:"
        // followed by "data: x" gives a line break and then "x".
        if (hasData) data.push_back('\n');
        data.append(value);
        hasData = true;
    }
    return data.size() + eventName.size() <= maxBytes;
}

}  // namespace aiapi
