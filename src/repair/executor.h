#pragma once
// The guarded-change executor: the one road by which the program changes
// files inside a game folder, mod installations apart.
//
// An operation (file restore, plugin change or installation, OpenIV package,
// AI repair and its undo) builds a preview of exactly which files change, the
// user confirms its digest, and the operation hands the confirmed changes to
// repair::execute. The executor refuses while programs that use the folder
// run, opens the transaction engine (the folder's lock file) and holds the
// folder's named mutex too, so that no snapshot is taken of a half-made
// change; it copies every new content into a work folder outside the game
// folder and proves each copy by SHA-256, lets the engine plan, lets the
// operation check that plan against what was confirmed, takes the targeted
// safety snapshot of the touched files (after pruning old ones), applies the
// plan only once the snapshot has proved that it holds every touched file,
// reads every written file back, and reports everything in the RunResult.
// Nothing throws for a refusal; the executor shows nothing itself.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/procguard.h"
#include "repair/run_result.h"
#include "snapshots/snapshot_manager.h"
#include "txn/txengine.h"

namespace repair {

struct RunOptions {
    // 1: targeted safety snapshot of the touched files; any other value: a
    // full snapshot of the game folder.
    std::int32_t snapshotMode = 1;
    // Days to keep safety snapshots of finished changes; outside 1..365 it counts as 30.
    std::int32_t snapshotDays = 30;
    // Seconds since 1970 for pruning and the snapshot records; 0 reads the clock.
    std::int64_t now = 0;
    ProgressCallback progress;                    // of a full snapshot; may be empty
    const std::atomic<bool>* cancel = nullptr;    // of a full snapshot; null: a flag that stays false
    procguard::ProcessLister* processLister = nullptr;  // null: the system's processes
    fileops::FileOps* fileOps = nullptr;          // null: a file layer made for the call
    std::function<void(const std::filesystem::path&)> onWorkFile;  // just before each work copy is written
    std::function<void()> beforeOpen;             // just before the engine is opened
};

// One confirmed file change.
struct FileChange {
    std::int32_t kind = 2;  // 0 replace, 1 create, 2 remove
    std::string path;       // relative to the game folder, "/"
    std::string beforeSha256;
    std::uint64_t beforeSize = 0;
    std::string afterSha256;
    std::uint64_t afterSize = 0;
    std::filesystem::path source;  // the new content (replace, create)
    bool fromData = false;         // the new content is `data`
    std::string data;
};

// What the user confirmed: the installation id and the preview's digest.
struct Confirmation {
    std::string installation;
    std::string digest;
};

// One step of an engine plan reduced for comparison with a FileChange.
struct StepDigest {
    std::int32_t kind = 0;  // 0 replace, 1 create, 2 remove
    std::string path;
    std::string beforeSha256;
    std::uint64_t beforeSize = 0;
    std::string afterSha256;
    std::uint64_t afterSize = 0;
};

using PlanCheckFn = std::function<std::vector<Issue>(const txengine::Plan&)>;

void execute(RunResult& result, const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
             const std::filesystem::path& workRoot, const std::string& kind, const std::string& label,
             const std::string& workPrefix, const std::string& snapshotPrefix, const std::vector<FileChange>& changes,
             const PlanCheckFn& planCheck, const Confirmation& confirmation, bool pruneOld, const RunOptions& options,
             const std::string& planId);

// False when the record of earlier changes is unreadable; otherwise true with
// `found` telling whether the AI repair plan was carried out before.
bool findCarriedOut(fileops::FileOps& fileOps, const std::filesystem::path& gameDir, const std::string& planId,
                    bool& found);
bool alreadyCarriedOut(const std::filesystem::path& gameDir, const std::string& planId, bool& found);

// The plan check of every operation but the AI repair run: the engine's plan
// holds exactly the confirmed changes, in order.
std::vector<Issue> matchesApprovedSteps(const std::vector<FileChange>& confirmed, const txengine::Plan& plan);
std::vector<StepDigest> stepDigestsOfPlan(const txengine::Plan& plan);

// Writes a new file (never one that exists, never through a link, readable by
// the user only) from `source` when it is not empty, else from `data`; flushed
// only when whole, and only with `flush` (a work copy that is read back at
// once and never relied on after a power loss needs none). `created` tells
// whether the file was made (the caller removes it). A source that another
// program writes to meanwhile fails.
bool writeFreshFile(const std::filesystem::path& target, const std::filesystem::path& source, const std::string* data,
                    bool& created, bool flush = true);

// The local time as "%Y%m%d_%H%M%S".
std::string timeStamp();

// The texts of the issues, empty ones skipped, joined with "\n".
std::string describeIssues(const std::vector<Issue>& issues);

// Whether `path` is `folder` or lies inside it: both made weakly canonical
// (else absolute and lexically normal), compared after upper-casing.
bool isSameOrInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// `days` when it lies in 1..365, else 30.
std::int32_t clampSnapshotDays(std::int32_t days);

// The file layer of one call: the caller's, or one made for the call.
class CallFileOps {
public:
    explicit CallFileOps(fileops::FileOps* given);
    ~CallFileOps();
    CallFileOps(const CallFileOps&) = delete;
    CallFileOps& operator=(const CallFileOps&) = delete;
    fileops::FileOps& get() { return *ops_; }

private:
    std::unique_ptr<fileops::WindowsFileOps> own_;
    fileops::FileOps* ops_ = nullptr;
};

// The blocking-programs check of a game folder with the user's extra list.
fileops::Status blockingPrograms(const std::filesystem::path& gameDir, procguard::ProcessLister* lister);

// A transaction result as a RunResult outcome (0, 2, 3, 4 or 5).
std::int32_t outcomeOfTransaction(const txengine::TxResult& tx);

// "<private work root>/<name>", made and checked by the platform layer; empty
// when it cannot be made. The operations' callers pass it as the work root.
std::filesystem::path defaultWorkRoot(const std::string& name);

}  // namespace repair
