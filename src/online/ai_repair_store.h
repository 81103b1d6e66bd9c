#pragma once
// The AI Repair view's own store: the folder "ai_repair" of the per-user data
// folder with its conversation, the requests that wait for their answer, the
// received repair plans and the outcome reports still to be sent.
//
// No window code here: the view (ai_repair_panel.cpp) and its job thread call
// these functions; the view names the records `AiRepairView::Conversation`
// and so on as aliases of the types below.
//
// Every JSON file the store composes is compact (no blank, no line break),
// UTF-8 without byte-order mark, with the members of each object in byte order
// of their keys. Readers accept members in any order, ignore unknown ones,
// refuse a repeated key, and treat a missing file, a file over its limit, text
// that is not JSON and every failed check alike: the file is unreadable and
// the output record is left unchanged. Times are seconds since 1970 UTC; a
// reader takes a signed or unsigned JSON integer that fits 64 signed bits and
// nothing else.
//
// Every change of the store goes through one file layer (fileops::FileOps),
// which tests replace with their crashing and failing layers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "repair/plan_contract.h"
#include "repair/repair_plan.h"

namespace fileops {
class FileOps;
}

namespace airepair {

// Limits of the store's files, in bytes.
inline constexpr std::size_t kMaxConversationBytes = 524288;
// A follow-up body may hold 131072 bytes, and every byte of it may need two
// once it is escaped again inside the waiting file: the reader takes this much,
// and the writer refuses a record whose text is longer.
inline constexpr std::size_t kMaxWaitingBytes = 270336;
inline constexpr std::size_t kMaxReceivedBytes = 65536;
inline constexpr std::size_t kMaxOutcomeBytes = 4096;
// A sample plan is read one byte over the plan parser's limit, which refuses it.
inline constexpr std::size_t kMaxSampleBytes = 65537;

inline constexpr std::size_t kMaxFollowups = 10;
// A conversation older than this (now - createdAt > limit) is removed at load.
inline constexpr std::int64_t kConversationMaxAgeSeconds = 2592000;
// Follow-up questions are taken within this time of the analysis.
inline constexpr std::int64_t kFollowupWindowSeconds = 86400;

// One question with its answer.
struct Exchange {
    std::string question;
    std::string cause;
    std::string explanation;
};

// The current conversation: the first analysis and its follow-ups.
struct Conversation {
    std::filesystem::path file;  // conversationsDir() / (analysisId + ".json")
    std::string analysisId;
    std::string body;  // the JSON text of the first request as sent
    std::int64_t createdAt = 0;
    bool closed = false;
    int feedback = -1;  // -1 none, 0 did not solve, 1 solved
    Exchange first;
    std::vector<Exchange> followups;
};

// A request saved before it is sent, waiting for its answer.
struct WaitingAnalysis {
    std::filesystem::path file;  // analysesDir() / (key + ".json")
    std::string key;             // the idempotency key, a UUID
    std::string body;            // the JSON text of the request
    std::string analysisId;      // empty until the service has named it
    std::int64_t startedAt = 0;
    std::string followupOf;  // the conversation's analysis id, for a follow-up
    std::string question;    // the masked follow-up question (with followupOf only)
    bool notSent = false;    // in memory only: made in this run and not sent yet
};

// One row of the "Suggested repairs" list.
struct Suggestion {
    std::string planId;
    bool planReadable = false;
    repair::contract::ContractPlan plan;
    bool hasApproval = false;
    repair::ApprovedPlan approval;
    std::string error;  // why the plan or the saved approval could not be read
    std::string fileName;
    std::filesystem::path receivedFile;  // empty for a plan that did not come from "received"
    bool carriedOut = false;
    bool registerUnreadable = false;
};

// The folder: the test override when set, else the per-user data folder
// joined with "ai_repair".
std::filesystem::path aiRepairDataDir();
// Test hooks, process-wide. While the override is set the view makes no
// service client. The sample folder counts only when set after the override.
void setAiRepairDataDirOverride(const std::filesystem::path& path);
void setAiRepairSampleDir(const std::filesystem::path& path);
bool aiRepairDataDirOverridden();
// The sample folder, or empty when none counts.
std::filesystem::path aiRepairSampleDir();

std::filesystem::path analysesDir();
std::filesystem::path conversationsDir();
std::filesystem::path receivedDir();
std::filesystem::path outcomesDir();
std::filesystem::path workDir();
std::filesystem::path pendingDir();

// Test seam: the file layer every read, write, move and removal of the store
// goes through; null puts the program's own back.
void setStoreFileOps(fileops::FileOps* ops);
fileops::FileOps& storeFileOps();

// Full paths of the entries directly in `folder` whose extension is exactly
// `extension` (".json"), sorted; a missing or unreadable folder gives none.
std::vector<std::filesystem::path> listFiles(const std::filesystem::path& folder, const std::string& extension);
// At most `limit` bytes of a regular file (a link, a folder or a larger file: false).
bool readFileLimited(const std::filesystem::path& path, std::size_t limit, std::string& text);
// Writes `text` to path + ".tmp" (a stale one is replaced), flushes it, moves
// it over `path` and flushes the folder, creating missing folders first.
// Either the old file stays whole or the new one replaces it whole.
bool writeJsonFileAtomic(const std::filesystem::path& path, const std::string& text);
// Removes a file of the store; true when it is gone (also when it was not there).
bool removeStoreFile(const std::filesystem::path& path);

// Exactly 36 bytes, "-" at 8, 13, 18 and 23, a hexadecimal digit of either
// case elsewhere.
bool isUuid(std::string_view text);
// A JSON integer (signed, or unsigned up to the largest signed 64-bit value).
bool readInt64(const nlohmann::json& value, std::int64_t& out);

bool readExchange(const nlohmann::json& value, Exchange& out);
nlohmann::json exchangeToJson(const Exchange& exchange);

// The texts of the files; the parsers apply every check but the size limit.
bool parseConversation(std::string_view text, Conversation& out);
std::string conversationToJson(const Conversation& conversation);
bool parseWaitingAnalysis(std::string_view text, WaitingAnalysis& out);
std::string waitingAnalysisToJson(const WaitingAnalysis& waiting);

bool readConversation(const std::filesystem::path& path, Conversation& out);
// Writes to conversation.file.
bool saveConversation(const Conversation& conversation);
bool readWaitingAnalysis(const std::filesystem::path& path, WaitingAnalysis& out);
// Writes to waiting.file; false also when the text would exceed kMaxWaitingBytes.
bool saveWaitingAnalysis(const WaitingAnalysis& waiting);
// A new waiting record: a fresh lower-case key, its file in analysesDir(), the
// not-sent flag set; false when no random key could be made.
bool newWaitingAnalysis(const std::string& body, std::int64_t startedAt, const std::string& followupOf,
                        const std::string& question, WaitingAnalysis& out);

// The youngest readable conversation not older than 30 days; older readable
// ones are removed, unreadable ones stay. `now` is wall-clock seconds.
bool loadLatestConversation(Conversation& out, std::int64_t now);
// Removes every ".json" file of "conversations" but `keepPath`.
void removeOtherConversations(const std::filesystem::path& keepPath);

// The "question" string of a request's JSON text, or "".
std::string questionFromBody(std::string_view bodyText);
// "sv" when the program's language code begins with "sv", else "en".
std::string aiRequestLocale();

// The view's text when a request could not be written before sending.
std::string requestNotSavedText();

}  // namespace airepair
