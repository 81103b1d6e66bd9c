#pragma once
// The records of one transaction: the plan with its steps and the folders it
// creates, the marks that say how far each move and each folder creation has
// come, the transaction states and the moves between them, what reading a
// journal found and what the check of one step found; where a transaction's
// journal lives, the id rule, and the "txjournal" error category.
//
// All records are plain values. Only the first ten members of a plan are
// persistent (written to the plan and state files and kept by the journal);
// the rest are what the plan maker found, for the engine's own use.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/status.h"
#include "foundation/swap.h"

namespace txjournal {

// Transaction states; the names are those of the state file.
enum class TxState : std::int32_t {
    planned = 0,
    staging = 1,
    applying = 2,
    verifying = 3,
    committed = 4,
    rollingBack = 5,
    rolledBack = 6,
    blocked = 7,
    overrideAccepted = 8,
};
inline constexpr int kTxStateCount = 9;

// The mark of one move of a step: "p", "i" or "d" in the state file.
enum class Mark : std::int32_t { pending = 0, intent = 1, done = 2 };

// The mark of one folder that the transaction creates.
enum class FolderMark : std::int32_t { pending = 0, intent = 1, done = 2, removed = 3, left = 4 };

enum class JournalKind : std::int32_t { present = 0, none = 1, neverStarted = 2, damaged = 3 };

// Damage classes; 1 to 6 come from the document and file readers.
enum class Damage : std::int32_t {
    none = 0,
    empty = 1,
    zeros = 2,
    notJson = 3,
    checksum = 4,
    format = 5,
    content = 6,
    unreadable = 7,
    planMissing = 8,
    stateMissing = 9,
    mismatch = 10,
    unproven = 11,
};

enum class JournalFile : std::int32_t { none = 0, plan = 1, state = 2 };

enum class StepVerdict : std::int32_t { fits = 0, moveHappened = 1, contradicts = 2 };

}  // namespace txjournal

namespace txengine {

enum class StepType : std::int32_t { replace = 0, create = 1, remove = 2 };

// A folder as the file layer identifies it.
struct FolderIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// One folder that the change creates. Only a folder marked done carries an identity.
struct PlanFolder {
    std::string path;  // relative to the game folder, "/" between elements
    txjournal::FolderMark mark = txjournal::FolderMark::pending;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const PlanFolder&) const = default;
};

// What the plan maker found on the way to one game file.
struct PlaceInfo {
    bool hasFile = false;          // the file existed when the plan was made
    fileops::FileIdentity file;    // its identity when hasFile
    std::vector<fileops::FileIdentity> folders;  // the game folder first, then each existing folder on the way
};

struct Step {
    std::int32_t n = 0;  // as the plan file numbers it; the journal addresses steps by position from 1
    StepType type = StepType::replace;
    std::string path;    // the game file, relative to the game folder
    std::string staged;  // the new file in the staging folder (replace, create)
    std::string backup;  // where the old file goes (replace, remove)
    std::string before;  // SHA-256 of the old file (replace, remove)
    std::string after;   // SHA-256 of the new file (replace, create)
    std::uint64_t beforeSize = 0;
    std::uint64_t afterSize = 0;
    txjournal::Mark backupMark = txjournal::Mark::pending;   // game file to backup
    txjournal::Mark newMark = txjournal::Mark::pending;      // staged file to its place
    txjournal::Mark restoreMark = txjournal::Mark::pending;  // undone by a roll-back
    std::vector<FolderIdentity> place;  // folders the file lies in, the game folder first (format 3)
    bool operator==(const Step&) const = default;
};

inline constexpr std::int32_t kPlanFormat = 3;

struct Plan {
    // Persistent members.
    std::int32_t format = kPlanFormat;
    std::string id;
    std::string kind;
    std::string name;
    std::string created;
    txjournal::TxState state = txjournal::TxState::planned;
    std::uint64_t seq = 0;
    std::vector<Step> steps;
    bool hasFolderList = true;
    std::vector<PlanFolder> dirs;
    // The plan maker's findings; never written, empty in every plan the journal holds.
    std::vector<std::filesystem::path> sources;
    std::vector<PlaceInfo> places;
    std::vector<std::vector<std::size_t>> newFolders;
    std::uint64_t newBytes = 0;
    std::uint64_t oldBytes = 0;

    Plan() = default;
    Plan(const Plan&) = default;
    Plan(Plan&&) noexcept = default;
    // Assignment takes the persistent members only; the target keeps its own findings.
    Plan& operator=(const Plan& other);
    Plan& operator=(Plan&& other) noexcept;

    std::size_t stepCount() const { return steps.size(); }
    // The persistent members alone, the findings left empty.
    Plan persistent() const;
    // Equality of the persistent members.
    bool samePersistent(const Plan& other) const;
};

}  // namespace txengine

namespace txjournal {

// The content of a state file.
struct StateRecord {
    std::string plan;  // checksum of the plan file it belongs to
    std::uint64_t seq = 0;
    TxState state = TxState::planned;
    std::string marks;  // three letters per step: backup move, new move, restore
    std::int32_t format = 0;
    std::vector<txengine::PlanFolder> dirs;  // mark, volume and index only
};

// What the journal files of one transaction show.
struct JournalInfo {
    JournalKind kind = JournalKind::none;
    Damage damage = Damage::none;
    JournalFile file = JournalFile::none;
    std::string message;
    std::string id;
    txengine::Plan plan;
    std::string planChecksum;
    bool pendingFound = false;
    std::filesystem::path planPath;
    std::filesystem::path statePath;
    std::filesystem::path faultPath;
    fileops::Status status;
};

// The result of inspecting one step against the files on disk.
struct StepCheck {
    std::int32_t step = 0;  // position from 1
    StepVerdict verdict = StepVerdict::contradicts;
    std::int32_t which = 0;  // 0 backup move, 1 new move (for moveHappened)
    fileops::SwapState inspection;
};

// Names of the state file and the plan file; "?" for any other value.
std::string stateName(int state);
inline std::string stateName(TxState state) { return stateName(static_cast<int>(state)); }
std::string stepTypeName(int type);
inline std::string stepTypeName(txengine::StepType type) { return stepTypeName(static_cast<int>(type)); }
std::string folderMarkName(int mark);
inline std::string folderMarkName(FolderMark mark) { return folderMarkName(static_cast<int>(mark)); }
// "p", "i", or "d" for any other value.
char markLetter(Mark mark);
// The name of a damage class as status texts print it; "?" for any other value.
std::string damageName(int damage);
inline std::string damageName(Damage damage) { return damageName(static_cast<int>(damage)); }

// Parses a name of the tables above; false for anything else.
bool parseStateName(std::string_view name, TxState& out);
bool parseStepTypeName(std::string_view name, txengine::StepType& out);
bool parseFolderMarkName(std::string_view name, FolderMark& out);

// Journal places. The journal folder is <game>/.vintrel/journal.
inline constexpr const char* kWorkingFolderName = ".vintrel";
std::filesystem::path workingFolder(const std::filesystem::path& gameFolder);
std::filesystem::path journalFolder(const std::filesystem::path& gameFolder);
std::filesystem::path planPath(const std::filesystem::path& gameFolder, const std::string& id);
std::filesystem::path statePath(const std::filesystem::path& gameFolder, const std::string& id);
// <game>/.vintrel/backup/<id> and <game>/.vintrel/staging/<id>; an id that
// breaks the id rule gives the folder of the id "invalid".
std::filesystem::path backupFolder(const std::filesystem::path& gameFolder, const std::string& id);
std::filesystem::path stagingFolder(const std::filesystem::path& gameFolder, const std::string& id);

// 1 to 80 characters, each an ASCII letter, a digit, "-" or "_".
bool isValidId(std::string_view id);

// Codes of the "txjournal" category.
enum class Errc : int {
    damaged = 1,
    unsafePlan = 2,
    badTransition = 3,
    diskMismatch = 4,
    broken = 5,
    missing = 6,
    exists = 7,
    blockedByEarlier = 8,
};

class Category final : public fileops::TableCategory {
public:
    Category();
};
const std::error_category& category();
std::error_code makeErrorCode(int code);
inline std::error_code makeErrorCode(Errc code) { return makeErrorCode(static_cast<int>(code)); }
// A journal error: operation 20, the code, the file concerned, no second path.
fileops::Status journalError(int code, const std::filesystem::path& path);
inline fileops::Status journalError(Errc code, const std::filesystem::path& path) {
    return journalError(static_cast<int>(code), path);
}
// Whether a status carries the given txjournal code.
bool isJournalError(const fileops::Status& status, Errc code);

// The backup and new marks fit the step's type: a create step has no backup
// move, a remove step no new move, and a replace step makes its new move only
// after its backup move is done.
bool marksFit(const txengine::Step& step);

// The state machine: whether `to` may follow `from` (a state to itself is not a transition).
bool isAllowedTransition(TxState from, TxState to);
bool isFinalState(TxState state);
// The guards on the record for entering `to`: verifying and committed need
// every step complete and untouched by a roll-back and every folder done;
// rolled_back needs every touched step restored and no folder intent or done.
// Other states have no guard on the record.
bool guardHolds(const txengine::Plan& plan, TxState to);

// Sorts records that carry an `id` by id in descending byte order (a longer
// id before a shorter one it begins with), keeping the order of equal ids:
// the newest transaction first. Records already in order stay where they
// are, records in the reverse order are reversed, and for any other order
// the order is found on positions and each record is then moved at most once
// into its place.
template <typename Record>
void sortNewestFirst(std::vector<Record>& records) {
    const auto newer = [](const Record& a, const Record& b) { return a.id > b.id; };
    if (std::is_sorted(records.begin(), records.end(), newer)) return;
    // Oldest first with no id twice (as a register lists them): the reverse
    // order is the only one.
    const auto notOlder = [](const Record& a, const Record& b) { return a.id >= b.id; };
    if (std::adjacent_find(records.begin(), records.end(), notOlder) == records.end()) {
        std::reverse(records.begin(), records.end());
        return;
    }
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return records[a].id > records[b].id; });
    // Position i takes the record at order[i]: follow each cycle once.
    std::vector<bool> placed(records.size(), false);
    for (std::size_t start = 0; start < records.size(); ++start) {
        if (placed[start] || order[start] == start) continue;
        Record held = std::move(records[start]);
        std::size_t at = start;
        for (;;) {
            placed[at] = true;
            const std::size_t from = order[at];
            if (from == start) {
                records[at] = std::move(held);
                break;
            }
            records[at] = std::move(records[from]);
            at = from;
        }
    }
}

}  // namespace txjournal
