// The AI Repair service client: follow-up questions, feedback, and the
// outcome reports of repair plans with their one canonical text.
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "online/aiapi.h"
#include "platform/pathrules.h"
#include "repair/run_result.h"

namespace aiapi {
namespace {

// Counts bytes of the finished JSON. Both buildFollowUpBody and followUp test it, so a body that
// did not come straight from the builder is still held to it.
constexpr std::size_t kFollowUpCap = 131072;

// Must agree with the checks buildFollowUpBody makes on the new question: a question accepted now
// comes back as an earlier one next time, and a stricter rule here would then refuse the whole
// conversation. The limit counts bytes, so 1001 two-byte letters (2002) are too many.
bool questionPasses(const std::string& question) {
    return !isBlankOnly(question) && question.size() <= 2000 && isSendableText(question, true);
}

// A name that fromRun, refused or cancelled sets but this list lacks makes isValid fail, and
// toJson then gives no text to send.
bool isOutcomeName(const std::string& name) {
    for (const char* n : {"waiting", "blocked", "done", "unconfirmed", "nothing_changed", "rolled_back", "refused",
                          "cancelled"}) {
        if (name == n) return true;
    }
    return false;
}

}  // namespace

// Ends with either a full body and no error, or an empty body and a translated error. The first
// check that fails chooses the message.
bool buildFollowUpBody(const std::string& original, const std::vector<std::string>& previous,
                       const std::string& question, const std::string& locale, std::string& body,
                       std::string& error) {
    body.clear();
    error.clear();
    auto refuse = [&](const char* id) {
        body.clear();
        error = trUtf8(id);
        return false;
    };
    const char* unreadableSaved = "The saved conversation could not be read.";
    if (locale != "en" && locale != "sv") return refuse("The language of the request is not supported.");
    if (isBlankOnly(question)) return refuse("Write a question.");
    if (question.size() > 2000 || !isSendableText(question, true))
        return refuse("The question is too long or has characters that cannot be sent.");
    // The new question is not in `previous`: nine earlier ones let it through as the tenth, ten
    // refuse it. Only the count is tested here.
    if (previous.size() >= 10)
        return refuse(
            "This conversation is closed: at most 10 follow-up questions, within 24 hours of the analysis. Start a "
            "new analysis.");
    for (const auto& earlier : previous) {
        if (!questionPasses(earlier)) return refuse(unreadableSaved);
    }
    const Json first = parseStrict(original);
    // The type and key tests must come before the read, since indexing a const Json by a key it
    // lacks is undefined. Comparing as double lets both 1 and 1.0 pass.
    if (!first.is_object() || !first.contains("schemaVersion") || !first["schemaVersion"].is_number() ||
        first["schemaVersion"].get<double>() != 1.0)
        return refuse(unreadableSaved);
    Json object = Json::object();
    object["locale"] = locale;
    object["original"] = first;
    object["previous"] = previous;
    object["question"] = question;
    object["schemaVersion"] = 1;
    std::string text;
    // The cap covers the original, the earlier questions and the new one together, so a long
    // analysis can be refused although the question is short.
    if (!writeCompact(object, text) || text.size() > kFollowUpCap)
        return refuse("The request is larger than the AI service accepts.");
    body = std::move(text);
    return true;
}

Api::Result Api::followUp(const std::string& accessToken, const std::string& analysisId,
                          const std::string& idempotencyKey, const std::string& body, Submission& out,
                          const std::atomic<bool>* cancel) {
    // A bad ID or body ends here without any network use, and the ID is tested before it becomes
    // part of the address.
    if (!isUuidText(analysisId) || !isUuidText(idempotencyKey) || body.empty() || body.size() > kFollowUpCap)
        return {invalidRequest, -1};
    nethttp::Response response;
    postJson(accessToken, baseUrl + "/analyses/" + toLower(analysisId) + "/followups", body, idempotencyKey,
             response, cancel);
    if (!response.ok || (response.status != 200 && response.status != 202)) return parseError(response);
    return submission(response, out, response.status == 200, &analysisId);
}

Api::Result Api::feedback(const std::string& accessToken, const std::string& analysisId, bool solved,
                          const std::atomic<bool>* cancel) {
    if (!isUuidText(analysisId)) return {invalidRequest, -1};
    Json object = Json::object();
    object["solved"] = solved;
    nethttp::Response response;
    postJson(accessToken, baseUrl + "/analyses/" + analysisId + "/feedback", object.dump(), {}, response, cancel);
    if (!response.ok || response.status != 200) return parseError(response);
    const Json value = parseStrict(response.body);
    // Only a literal true will do: a 200 answer with false counts as unreadable here, while
    // reportOutcome hands false on to its caller.
    if (!hasKeys(value, {"recorded"}) || value["recorded"] != true || !value["recorded"].is_boolean())
        return {unreadable, -1};
    return {};
}

Api::Result Api::reportOutcome(const std::string& accessToken, const OutcomeReport& report, bool& recorded,
                               bool& final, const std::atomic<bool>* cancel) {
    // Reset first, so a failed call leaves both false; the returned Result tells that apart from a
    // service that answered false.
    recorded = false;
    final = false;
    const std::string text = report.toJson();
    // toJson checks the report, so past this line planId is a lower-case UUID fit for the address.
    if (text.empty()) return {invalidRequest, -1};
    nethttp::Response response;
    postJson(accessToken, baseUrl + "/plans/" + report.planId + "/outcome", text, {}, response, cancel);
    if (!response.ok || response.status != 200) return parseError(response);
    const Json value = parseStrict(response.body);
    if (!hasKeys(value, {"recorded", "final"}) || !value["recorded"].is_boolean() || !value["final"].is_boolean())
        return {unreadable, -1};
    recorded = value["recorded"].get<bool>();
    final = value["final"].get<bool>();
    return {};
}

// Returns false when the run gives nothing to report. `out` is reset before the checks, so its
// earlier content is lost even then.
bool OutcomeReport::fromRun(const repair::RunResult& result, const std::string& planId, std::int32_t actionCount,
                            bool alreadyCarriedOut, OutcomeReport& out) {
    out = OutcomeReport{};
    out.planId = toLower(planId);
    if (!isUuidText(out.planId)) return false;
    switch (result.outcome) {
        // The count is taken as given: 0 or 11 still returns true here, and isValid later holds it
        // to 1 to 10.
        case 0: out.outcome = "done"; out.actionsDone = actionCount; return true;
        case 1: out.outcome = "unconfirmed"; out.actionsDone = actionCount; return true;
        case 3: out.outcome = "rolled_back"; out.actionsDone = 0; return true;
        case 4: out.outcome = "waiting"; return true;
        case 5: out.outcome = "blocked"; return true;
        case 2:
            // Outcome 2 is reported only for a plan already carried out, and not when the reason
            // is 2; otherwise the caller gets no report.
            if (alreadyCarriedOut && result.reason != 2) {
                out.outcome = "nothing_changed";
                out.actionsDone = 0;
                return true;
            }
            return false;
        default: return false;
    }
}

// Neither the ID nor the name from issueCodeName is checked here. An empty name, or one that
// breaks the rules in isValid, makes toJson return nothing.
OutcomeReport OutcomeReport::refused(const std::string& planId, std::int32_t issueCode) {
    OutcomeReport report;
    report.planId = toLower(planId);
    report.outcome = "refused";
    report.refusal = repair::issueCodeName(issueCode);
    report.actionsDone = 0;
    return report;
}

OutcomeReport OutcomeReport::cancelled(const std::string& planId) {
    OutcomeReport report;
    report.planId = toLower(planId);
    report.outcome = "cancelled";
    report.actionsDone = 0;
    return report;
}

// The first match in list order wins: codes 12, 5, 3 give 5. `code` is left untouched when the
// result is false.
bool planLevelIssue(const std::vector<repair::Issue>& issues, std::int32_t& code) {
    for (const auto& issue : issues) {
        if (issue.code >= 1 && issue.code <= 8) {
            code = issue.code;
            return true;
        }
    }
    return false;
}

bool OutcomeReport::isInterim() const { return outcome == "waiting" || outcome == "blocked"; }

bool OutcomeReport::isValid() const {
    if (!isUuidText(planId) || toLower(planId) != planId) return false;
    if (!isOutcomeName(outcome)) return false;
    // Compares two truths: a refusal text must be there for "refused" and must be absent for the
    // rest. "done" with a text gives false == false and fails, as does "refused" without one.
    if (refusal.empty() == (outcome == "refused")) return false;
    if (refusal.size() > 64) return false;
    for (char c : refusal) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    if (isInterim()) return actionsDone == -1;
    if (outcome == "done" || outcome == "unconfirmed") return actionsDone >= 1 && actionsDone <= 10;
    return actionsDone == 0;
}

std::string OutcomeReport::toJson() const {
    if (!isValid()) return {};
    Json object = Json::object();
    // An interim report carries -1, which this cast would turn into a huge number, so the field is
    // left out; the other outcomes have 0 to 10 by now.
    if (!isInterim()) object["actionsDone"] = static_cast<std::uint64_t>(actionsDone);
    object["outcome"] = outcome;
    object["planId"] = planId;
    if (!refusal.empty()) object["refusal"] = refusal;
    std::string text;
    writeCompact(object, text);
    return text;
}

bool OutcomeReport::parse(const std::string& text, OutcomeReport& out) {
    const Json value = parseStrict(text);
    if (!hasKeys(value, {"planId", "outcome"}) || !value["planId"].is_string() || !value["outcome"].is_string())
        return false;
    OutcomeReport read;
    read.planId = value["planId"].get<std::string>();
    read.outcome = value["outcome"].get<std::string>();
    // Counts the fields recognised so far. An object with planId, outcome, refusal and one unknown
    // field has size 4 against 3 known, and is refused below.
    std::size_t known = 2;
    if (value.contains("refusal")) {
        if (!value["refusal"].is_string()) return false;
        read.refusal = value["refusal"].get<std::string>();
        ++known;
    }
    if (value.contains("actionsDone")) {
        std::int64_t count = 0;
        // Bounds the value before it is narrowed to 32 bits; isValid then applies the tighter
        // limit of the outcome.
        if (!readCount(value["actionsDone"], count) || count > 1000) return false;
        read.actionsDone = static_cast<std::int32_t>(count);
        ++known;
    }
    if (value.size() != known || !read.isValid()) return false;
    std::string again;
    // Accepts the value only if rewriting it gives exactly what toJson writes for the report read
    // from it, so a parsed report can be written again without change. `out` is set only after
    // this.
    if (!writeCompact(value, again) || again != read.toJson()) return false;
    out = std::move(read);
    return true;
}

}  // namespace aiapi
