// The AI Repair view's store: its folders, the readers and writers of its
// files, and the crash-safe JSON writer.
#include "online/ai_repair_store.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "foundation/fileops.h"
#include "foundation/message.h"
#include "foundation/translations.h"
#include "online/aiapi.h"
#include "platform/userdirs.h"

namespace airepair {
namespace {

using Json = nlohmann::json;

// The process-wide settings behind the test hooks. The mutex guards every other field, because the
// view's thread and its job thread both reach the store.
struct Hooks {
    std::mutex mutex;
    std::filesystem::path override;
    std::filesystem::path sampleDir;
    bool overridden = false;
    fileops::FileOps* ops = nullptr;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

// Built at the first use and kept until the program ends, so the reference from storeFileOps stays
// valid when no other layer is set.
fileops::FileOps& programOps() {
    static fileops::WindowsFileOps ops;
    return ops;
}

// Leaves `out` unchanged when the member is missing or is not a string; an empty string is
// accepted, and callers that need text check for it themselves.
bool stringMember(const Json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool writeText(const Json& value, std::string& out) { return aiapi::writeCompact(value, out); }

}  // namespace

// The lock covers only the look at the override and is released before the platform is asked for
// its folder.
std::filesystem::path aiRepairDataDir() {
    {
        Hooks& h = hooks();
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.overridden) return h.override;
    }
    return platform::dataFolderPath() / "ai_repair";
}

// An empty path ends the override and also forgets the sample folder, so a later override does not
// inherit it.
void setAiRepairDataDirOverride(const std::filesystem::path& path) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.override = path;
    h.overridden = !path.empty();
    if (!h.overridden) h.sampleDir.clear();
}

// Without an override the call has no effect, so the override must be set first.
void setAiRepairSampleDir(const std::filesystem::path& path) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.overridden) h.sampleDir = path;
}

bool aiRepairDataDirOverridden() {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.overridden;
}

std::filesystem::path aiRepairSampleDir() {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.overridden ? h.sampleDir : std::filesystem::path();
}

std::filesystem::path analysesDir() { return aiRepairDataDir() / "analyses"; }
std::filesystem::path conversationsDir() { return aiRepairDataDir() / "conversations"; }
std::filesystem::path receivedDir() { return aiRepairDataDir() / "received"; }
std::filesystem::path outcomesDir() { return aiRepairDataDir() / "outcomes"; }
std::filesystem::path workDir() { return aiRepairDataDir() / "work"; }
std::filesystem::path pendingDir() { return aiRepairDataDir() / "pending"; }

void setStoreFileOps(fileops::FileOps* ops) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.ops = ops;
}

// The lock protects the pointer, not the use of the layer: the reference is used after the lock is
// released. A layer given to setStoreFileOps must therefore live until the last call through it
// has ended.
fileops::FileOps& storeFileOps() {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.ops ? *h.ops : programOps();
}

// The comparison is exact, so ".JSON" does not match. A leftover "x.json.tmp" has the extension
// ".tmp" and is not listed as a store file either. Sorting gives callers the same order whatever
// order the file layer reports.
std::vector<std::filesystem::path> listFiles(const std::filesystem::path& folder, const std::string& extension) {
    std::vector<fileops::DirEntry> entries;
    std::vector<std::filesystem::path> paths;
    if (!storeFileOps().listFolder(folder, entries)) return paths;
    for (const auto& entry : entries) {
        if (entry.isFolder) continue;
        const std::filesystem::path path = folder / entry.name;
        if (path.extension().string() == extension) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool readFileLimited(const std::filesystem::path& path, std::size_t limit, std::string& text) {
    fileops::Bytes bytes;
    if (!storeFileOps().readFile(path, limit, bytes)) return false;
    // Holds the limit here as well, whatever amount the file layer gave back.
    if (bytes.size() > limit) return false;
    text.assign(bytes.begin(), bytes.end());
    return true;
}

// The temporary file lies in the same folder as the target, "x.json.tmp" beside "x.json", so the
// last step is a rename and not a copy between volumes. Until that rename the old file is not
// touched.
bool writeJsonFileAtomic(const std::filesystem::path& path, const std::string& text) {
    fileops::FileOps& ops = storeFileOps();
    const std::filesystem::path folder = path.parent_path();
    fileops::createFolders(ops, folder);
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    fileops::FileInfo info;
    // A temporary file left by an interrupted write is deleted first. A folder of that name is not
    // removed; the write fails instead.
    if (ops.stat(temporary, info) && info.exists) {
        if (info.isFolder || !ops.deleteFile(temporary)) return false;
    }
    if (!ops.writeNewFile(temporary, text.data(), text.size())) return false;
    // The content is flushed before the rename. In the other order a power loss could leave the
    // final name on a file whose content never reached the disk.
    if (!ops.flushFile(temporary) || !ops.moveFile(temporary, path, true)) {
        ops.deleteFile(temporary);
        return false;
    }
    // The new name is in place; a failed folder flush only makes it less durable.
    ops.flushFolder(folder);
    return true;
}

bool removeStoreFile(const std::filesystem::path& path) {
    fileops::FileOps& ops = storeFileOps();
    if (ops.deleteFile(path)) {
        ops.flushFolder(path.parent_path());
        return true;
    }
    // The delete may have failed because the file was already gone, which counts as success. When
    // even the look at the file fails, the result is false, since nothing is known about it.
    fileops::FileInfo info;
    return ops.stat(path, info) && !info.exists;
}

// The parsers use this on ids that later become file names: storeResult, for one, builds a path
// from followupOf. An id that passes holds only hexadecimal digits and dashes, so it cannot
// contain a folder separator.
bool isUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool readInt64(const Json& value, std::int64_t& out) {
    // The unsigned case comes first because the library's integer test is true for unsigned values
    // too. 9223372036854775808, one above the signed maximum, is refused here instead of turning
    // negative in the cast. A number such as 1.0 is a floating-point value and fails both tests.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    return false;
}

// Reads into a local record, so `out` does not change when a later member fails. All three members
// must be present, but each may be empty.
bool readExchange(const Json& value, Exchange& out) {
    if (!value.is_object()) return false;
    Exchange read;
    if (!stringMember(value, "question", read.question) || !stringMember(value, "cause", read.cause) ||
        !stringMember(value, "explanation", read.explanation))
        return false;
    out = std::move(read);
    return true;
}

Json exchangeToJson(const Exchange& exchange) {
    Json object = Json::object();
    object["cause"] = exchange.cause;
    object["explanation"] = exchange.explanation;
    object["question"] = exchange.question;
    return object;
}

// Fills a local record and assigns it only after the last check, so a failure at any point leaves
// `out` as it was. One bad follow-up makes the whole conversation unreadable.
bool parseConversation(std::string_view text, Conversation& out) {
    const Json value = aiapi::parseStrict(text);
    if (!value.is_object()) return false;
    Conversation read;
    if (!stringMember(value, "analysisId", read.analysisId) || !isUuid(read.analysisId)) return false;
    if (!stringMember(value, "body", read.body) || read.body.empty()) return false;
    const auto created = value.find("createdAt");
    if (created == value.end() || !readInt64(*created, read.createdAt)) return false;
    const auto closed = value.find("closed");
    if (closed == value.end() || !closed->is_boolean()) return false;
    read.closed = closed->get<bool>();
    const auto first = value.find("first");
    if (first == value.end() || !readExchange(*first, read.first)) return false;
    const auto feedback = value.find("feedback");
    // This member is optional: when it is missing, feedback stays -1, true gives 1 and false gives
    // 0. Any other type refuses the file.
    if (feedback != value.end()) {
        if (!feedback->is_boolean()) return false;
        read.feedback = feedback->get<bool>() ? 1 : 0;
    }
    const auto followups = value.find("followups");
    // The list must be present even when it is empty. Ten follow-ups pass and eleven refuse the
    // file, so code that appends has to check kMaxFollowups first, as storeResult does.
    if (followups == value.end() || !followups->is_array() || followups->size() > kMaxFollowups) return false;
    for (const Json& item : *followups) {
        Exchange exchange;
        if (!readExchange(item, exchange)) return false;
        read.followups.push_back(std::move(exchange));
    }
    // The path is not part of the JSON, so the caller's value is carried over the assignment.
    read.file = out.file;
    out = std::move(read);
    return true;
}

std::string conversationToJson(const Conversation& conversation) {
    Json object = Json::object();
    object["analysisId"] = conversation.analysisId;
    object["body"] = conversation.body;
    object["closed"] = conversation.closed;
    object["createdAt"] = conversation.createdAt;
    object["first"] = exchangeToJson(conversation.first);
    Json followups = Json::array();
    for (const auto& exchange : conversation.followups) followups.push_back(exchangeToJson(exchange));
    object["followups"] = std::move(followups);
    // The value -1 is written by leaving the member out, which parseConversation reads back as -1.
    if (conversation.feedback != -1) object["feedback"] = conversation.feedback == 1;
    std::string text;
    writeText(object, text);
    return text;
}

// analysisId must be present but may be empty, which means the service has not named the analysis
// yet. notSent is not stored, so a record read from disk has it false.
bool parseWaitingAnalysis(std::string_view text, WaitingAnalysis& out) {
    const Json value = aiapi::parseStrict(text);
    if (!value.is_object()) return false;
    WaitingAnalysis read;
    if (!stringMember(value, "key", read.key) || !isUuid(read.key)) return false;
    if (!stringMember(value, "body", read.body) || read.body.empty()) return false;
    if (!stringMember(value, "analysisId", read.analysisId)) return false;
    if (!read.analysisId.empty() && !isUuid(read.analysisId)) return false;
    const auto started = value.find("startedAt");
    if (started == value.end() || !readInt64(*started, read.startedAt)) return false;
    // The presence of followupOf makes the record a follow-up, and then a question that is not
    // empty is required. Without it, a question in the file is ignored.
    if (value.contains("followupOf")) {
        if (!stringMember(value, "followupOf", read.followupOf) || !isUuid(read.followupOf)) return false;
        if (!stringMember(value, "question", read.question) || read.question.empty()) return false;
    }
    read.file = out.file;
    out = std::move(read);
    return true;
}

std::string waitingAnalysisToJson(const WaitingAnalysis& waiting) {
    Json object = Json::object();
    object["analysisId"] = waiting.analysisId;
    object["body"] = waiting.body;
    object["key"] = waiting.key;
    object["startedAt"] = waiting.startedAt;
    // Both members are written or neither, matching the pair that parseWaitingAnalysis expects.
    if (!waiting.followupOf.empty()) {
        object["followupOf"] = waiting.followupOf;
        object["question"] = waiting.question;
    }
    std::string text;
    writeText(object, text);
    return text;
}

bool readConversation(const std::filesystem::path& path, Conversation& out) {
    std::string text;
    if (!readFileLimited(path, kMaxConversationBytes, text)) return false;
    Conversation read;
    if (!parseConversation(text, read)) return false;
    read.file = path;
    out = std::move(read);
    return true;
}

bool saveConversation(const Conversation& conversation) {
    const std::string text = conversationToJson(conversation);
    // Uses the same limit as readConversation, so a conversation that could not be read back does
    // not replace a readable file.
    if (text.empty() || text.size() > kMaxConversationBytes) return false;
    return writeJsonFileAtomic(conversation.file, text);
}

bool readWaitingAnalysis(const std::filesystem::path& path, WaitingAnalysis& out) {
    std::string text;
    if (!readFileLimited(path, kMaxWaitingBytes, text)) return false;
    WaitingAnalysis read;
    if (!parseWaitingAnalysis(text, read)) return false;
    read.file = path;
    out = std::move(read);
    return true;
}

bool saveWaitingAnalysis(const WaitingAnalysis& waiting) {
    const std::string text = waitingAnalysisToJson(waiting);
    if (text.empty() || text.size() > kMaxWaitingBytes) return false;
    return writeJsonFileAtomic(waiting.file, text);
}

// Only fills the record; nothing is on disk until the caller runs saveWaitingAnalysis. The key
// serves as both idempotency key and file name, so each request gets a file of its own.
bool newWaitingAnalysis(const std::string& body, std::int64_t startedAt, const std::string& followupOf,
                        const std::string& question, WaitingAnalysis& out) {
    std::string key;
    if (!newUuid(key)) return false;
    WaitingAnalysis made;
    made.key = key;
    made.file = analysesDir() / (key + ".json");
    made.body = body;
    made.startedAt = startedAt;
    made.followupOf = followupOf;
    made.question = followupOf.empty() ? std::string() : question;
    made.notSent = true;
    out = std::move(made);
    return true;
}

// Unreadable files are passed over and not deleted. When no conversation is left, `out` stays
// unchanged and the result is false.
bool loadLatestConversation(Conversation& out, std::int64_t now) {
    bool found = false;
    Conversation best;
    for (const auto& path : listFiles(conversationsDir(), ".json")) {
        Conversation read;
        if (!readConversation(path, read)) continue;
        // Older than 30 days (written so that no stored time overflows);
        // a createdAt in the future counts as young.
        if (read.createdAt < now - kConversationMaxAgeSeconds) {
            // The limit of 2592000 seconds is 30 times 86400. With `now` at 3000000 the border is
            // 408000: a conversation made at 407999 is removed, one made at 408000 is kept.
            removeStoreFile(path);
            continue;
        }
        // With equal times the first in path order wins, because only a strictly later one
        // replaces it.
        if (!found || read.createdAt > best.createdAt) {
            best = std::move(read);
            found = true;
        }
    }
    if (found) out = std::move(best);
    return found;
}

// Compares whole paths as written, without resolving them. `keepPath` must be built from
// conversationsDir() as listFiles builds its paths, or the file to keep is removed with the rest.
void removeOtherConversations(const std::filesystem::path& keepPath) {
    for (const auto& path : listFiles(conversationsDir(), ".json")) {
        if (path != keepPath) removeStoreFile(path);
    }
}

// A body that cannot be parsed, a missing question and an empty one all give the same empty
// string.
std::string questionFromBody(std::string_view bodyText) {
    const Json value = aiapi::parseStrict(bodyText);
    if (!value.is_object()) return {};
    std::string question;
    if (!stringMember(value, "question", question)) return {};
    return question;
}

// The search is tied to position 0, so "sv-SE" gives "sv", while a code with "sv" further in gives
// "en".
std::string aiRequestLocale() { return currentLanguage().rfind("sv", 0) == 0 ? "sv" : "en"; }

std::string requestNotSavedText() {
    return trUtf8("The request could not be saved on this computer, so it was not sent.");
}

}  // namespace airepair
