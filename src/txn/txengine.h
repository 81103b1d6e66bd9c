#pragma once
// The transaction engine of one game folder.
//
// An Engine lives for one change or one recovery. Engine::open takes the game
// folder's lock file, reads the folder's transaction status and says whether a
// change can be made. A change is then planned (makePlan), checked
// (checkFolder), prepared (journal, register entry, staged copies proven by
// SHA-256) and applied file by file through the verified swap, each move
// recorded in the journal; it is verified, committed and cleaned up, or rolled
// back. Transactions that a crash or a failed roll-back left behind are dealt
// with only when the user asks (recoverInterrupted, retryBlocked). Destroying
// the engine releases the lock.
//
// Every failure is a fileops::Status; engine errors carry the "txengine"
// category with operation code 20. Nothing throws for a file-system failure.
// The engine creates no threads and takes no in-memory locks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/lockfile.h"
#include "foundation/procguard.h"
#include "foundation/swap.h"
#include "platform/fileid.h"
#include "txn/folder_status.h"
#include "txn/journal_cache.h"
#include "txn/plan_rules.h"
#include "txn/tx_records.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"

namespace txengine {

using fileops::Path;
using fileops::Status;

// Codes of the "txengine" category.
enum class Errc : int {
    notReady = 1,
    emptyOrContradictory = 2,
    sameFileTwice = 3,
    fileMissing = 4,
    fileExists = 5,
    folderInPlace = 6,
    sourceMissing = 7,
    cannotChangeNow = 8,
    alreadyPreparing = 9,
    nothingPrepared = 10,
    stagedWrong = 11,
    verifyFailed = 12,
    notRestoredSurely = 13,
    commitDisagrees = 14,
    noSafetySnapshot = 15,
    linkToOtherPlace = 16,
    foldersNotRecorded = 17,
    fileIsLink = 18,
    wayChanged = 19,
    noSpaceNow = 20,
};

class Category final : public fileops::TableCategory {
public:
    Category();
};

const std::error_category& category();
std::error_code makeErrorCode(int value);
inline std::error_code makeErrorCode(Errc value) { return makeErrorCode(static_cast<int>(value)); }

// An engine error: the code in the "txengine" category, operation code 20,
// one path.
Status engineError(int code, const Path& path);
inline Status engineError(Errc code, const Path& path) { return engineError(static_cast<int>(code), path); }
// Windows error 2 or 3: the path does not exist.
bool isMissingPath(const Status& status);
// Whether a status carries the given "txengine" code.
bool isEngineError(const Status& status, Errc code);

// Whether a component other than "." and ".." ends in "." or " ".
bool hasTrailingDotOrSpace(const std::string& path);

// Assigns a whole plan, with the lists the plan maker keeps beside it in
// memory (sources, places, new folders, byte totals), which plain assignment
// of a plan leaves as they were.
void assignWithLists(Plan& to, const Plan& from);

// A new transaction id: the local time "%Y%m%d_%H%M%S", "_" and four
// lower-case hex digits of a random value.
std::string newTransactionId();

// The result of Engine::open.
struct OpenResult {
    std::int32_t kind = 4;  // 0 ready, 1 recovery needed, 2 blocked, 3 locked by another window, 4 failed
    gamelock::Result lock;
    txregistry::FolderStatus status;
    Status error;
};

// What a caller asks to change.
struct RequestStep {
    std::int32_t type = 0;  // 0 replace, 1 create, 2 remove; any other value counts as replace
    std::string path;       // relative to the game folder, "/" between components
    Path source;            // the new content, outside the game folder; empty for remove
};

struct ChangeRequest {
    std::string kind;
    std::string name;
    std::vector<RequestStep> steps;
};

// One line of the folder checks' report.
struct CheckProblem {
    std::int32_t kind = 0;  // 0 running programs, 1 drive, 2 same drive, 3 free space, 4 unchanged, 5 in use
    bool ok = false;        // a passed line
    Path path;
    std::string message;
    Status status;
};

struct SpaceEstimate {
    std::uint64_t data = 0;
    std::uint64_t metadata = 0;
    std::uint64_t journalBytes = 0;
    std::uint64_t registerBytes = 0;
    std::uint64_t reserve = 0;
    std::uint64_t total = 0;
    bool overflow = false;
};

struct CheckReport {
    std::vector<CheckProblem> problems;
    SpaceEstimate estimate;
    std::uint64_t neededBytes = 0;
    std::uint64_t freeBytes = 0;
};

// Adds a problem line; a failed status's text is appended to the message.
void addProblem(CheckReport& report, std::int32_t kind, const Path& path, const std::string& message,
                const Status& status);
void addPassed(CheckReport& report, std::int32_t kind);
// A path as UTF-8 text for messages.
std::string utf8Path(const Path& path);

// The space a transaction needs on the working folder's volume.
SpaceEstimate estimateSpace(const Plan& plan, std::uint64_t clusterSize, std::uint64_t registerSize,
                            bool stagedWritten);

// A failure that only means that files are in use right now: Windows error 32
// or 33, or any "procguard" error.
bool isBusy(const Status& status);

// One file that a roll-back left untouched because its state was not proven.
struct UncertainFile {
    std::int32_t step = 0;
    std::string path;
    Status status;
    fileops::SwapState state;
};

struct RollbackReport {
    enum Kind : std::int32_t { done = 0, notNow = 1, blocked = 2, failed = 3 };
    Kind kind = failed;
    std::string id;
    Status error;
    std::int32_t filesRestored = 0;
    std::vector<UncertainFile> uncertain;
    std::vector<std::string> foldersRemoved;
    std::vector<std::string> foldersLeft;
    bool stateNotRecorded = false;
    std::vector<std::string> filesLeftChanged;
    std::vector<std::string> messages;
};

struct TxResult {
    enum Kind : std::int32_t { made = 0, notMade = 1, undone = 2, interrupted = 3, notSurelyRestored = 4 };
    Kind kind = interrupted;
    std::string id;
    Status error;
    std::int32_t stepsApplied = 0;
    std::int32_t failedStep = 0;
    bool started = false;
    RollbackReport rollback;
    std::vector<std::string> notes;
};

// What recovery did to one transaction.
struct TransactionRecovery {
    std::string id;
    std::int32_t stateSeen = 0;
    std::int32_t kind = 4;  // 0 closed only, 1 rolled back, 2 not now, 3 left blocked, 4 failed
    Status status;
    RollbackReport report;
};

struct RecoveryResult {
    std::int32_t kind = 4;  // 0 nothing waiting, 1 dealt with, 2 files in use, 3 left uncertain, 4 failed
    std::vector<TransactionRecovery> transactions;
    Status error;
};

// A problem found by Engine::checkFileUnchanged.
struct FileProblem {
    Path path;
    std::string message;
    Status status;
};

class Engine {
public:
    // Engine states.
    enum State : std::int32_t { ready = 0, recoveryNeeded = 1, blocked = 2, notDetermined = 4 };

    // Takes the lock and reads the folder status. `engine` is emptied first
    // (releasing any lock it held) and receives an engine for the kinds 0, 1
    // and 2. `lister` (not owned) is handed to every process guard; none means
    // the system's process list.
    static OpenResult open(fileops::FileOps& files, const Path& gameFolder, std::unique_ptr<Engine>& engine,
                           procguard::ProcessLister* lister = nullptr);

    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::int32_t state() const { return state_; }
    const txregistry::FolderStatus& folderStatus() const { return *folderStatus_; }
    const Path& gameFolder() const { return gameFolder_; }
    // The plan of the transaction being prepared or applied; empty otherwise.
    const Plan& plan() const { return plan_; }
    bool hasOpenJournal() const { return journal_ != nullptr; }

    // Reads the folder status again and sets the state.
    Status refreshStatus();

    // Planning.
    Status makePlan(const ChangeRequest& request, Plan& out);
    Status checkGameFolderChain();
    Status inspectPlace(const std::string& relative, bool mustExist, PlaceInfo& out);

    // Folder checks. A refusal that only says files are in use is asked again
    // for a short, bounded time (a program that has just ended lets go of its
    // files a moment after its end) before it is given.
    Status checkFolder(const Plan& plan, CheckReport& report);
    Status checkFolderOnce(const Plan& plan, CheckReport& report);
    Status stepSwap(const Plan& journalPlan, const Step& step, fileops::Swap& out);
    Status recordFolderIdentity(const std::string& relative, const Path& full, fileops::FileIdentity& out);

    // Step checks.
    static Status identityIfExists(fileops::FileOps& files, const Path& path, fileops::FileIdentity& out,
                                   bool& exists);
    Status noLinkOnTheWay(const std::string& relative);
    Status checkStep(const Plan& plan, std::size_t index);
    Status checkPlanConsistency(const Plan& plan);
    // False when the file is unchanged; true with the problem otherwise.
    bool checkFileUnchanged(const Path& path, const std::string& sha256, std::uint64_t size,
                            FileProblem& problem);

    // Running a transaction.
    Status prepare(const Plan& plan, CheckReport* report = nullptr);
    TxResult run(const Plan& plan, CheckReport* report = nullptr);
    TxResult apply();
    Status abandonPrepared();
    void closeTransaction();
    // 0 committed and on disk, 1 the journal is not committed, 2 the files
    // disagree, 3 the journal or a file could not be read.
    int confirmCommitted(const std::string& id, Status& out);

    // Rolling back and cleaning up.
    RollbackReport rollBack(std::unique_ptr<txjournal::Journal>& journal);
    void cleanup(const Plan& plan, std::vector<std::string>* messages);

    // Recovery, only at the user's request.
    RecoveryResult recoverInterrupted();
    RecoveryResult retryBlocked();

private:
    Engine(fileops::FileOps& files, Path gameFolder, std::unique_ptr<gamelock::Lock> lock,
           procguard::ProcessLister* lister);

    Status stageNewFiles();
    // createFolders, then a flush of the folder that holds each created one,
    // so that a folder the journal relies on survives a power loss.
    Status createFoldersDurably(const Path& folder);
    // The common start of both recoveries: refused while this engine has a
    // change under way, nothing to do on a ready folder. False when `result`
    // is already the answer.
    bool startRecovery(RecoveryResult& result);
    TransactionRecovery restoreTransaction(const txregistry::EntryStatus& entry, bool retry);
    fileops::Path join(const std::string& relative) const;

    fileops::FileOps& files_;
    Path gameFolder_;
    // The game folder's volume stays mounted while the engine lives, so the
    // many identities its checks read on it take the volume's serial from here.
    platform::VolumePin volumePin_;
    std::unique_ptr<gamelock::Lock> lock_;
    // For as long as the lock is held: nothing else writes the journal folder.
    std::unique_ptr<txjournal::JournalCache::Hold> statusHold_;
    procguard::ProcessLister* processLister_ = nullptr;
    std::int32_t state_ = notDetermined;
    // Shared with the status kept for the folder while its lock is held; never null.
    std::shared_ptr<const txregistry::FolderStatus> folderStatus_ = std::make_shared<const txregistry::FolderStatus>();
    std::unique_ptr<txjournal::Journal> journal_;
    Plan plan_;
    // The cluster size of the game folder's volume as the last folder check
    // read it (0: not read). The volume is pinned while the engine lives and
    // a mounted volume keeps its cluster size, so the apply's space estimate
    // takes it from here instead of asking the volume again.
    std::uint64_t checkedClusterSize_ = 0;
    // What the path rules found on disk of the paths of the last plan made
    // (planLooksId_), relative path by relative path. The rules of that plan
    // take them again when the plan is checked and journalled at its prepare,
    // instead of looking at each path once more: whatever the game folder
    // shows of those paths by then is proven by the way checks (checkStep),
    // which refuse any link on the way to a step's file, staged copy or
    // backup and any folder that is not the one planned, in checkFolder
    // before the journal is written and again before each move.
    std::unique_ptr<txjournal::GameFolderLooks> planLooks_;
    std::string planLooksId_;
    txjournal::GameFolderLooks* planLooksFor(const Plan& plan);
};

// The user's texts of the engine's records.
std::string blockedText(const OpenResult& result);
std::string resultText(const TxResult& result);
std::string recoveryText(const RecoveryResult& result);

}  // namespace txengine
