#pragma once
// Running a fix plan that the user accepted: blocking programs, the
// transaction engine's lock, a full safety snapshot of the game folder proved
// to hold every file the plan replaces or removes, then one transaction of
// kind "repair" verified by the engine (the road the key changes take too).
// Also the estimate of that snapshot shown before the user agrees, the
// question whether an earlier change was left unfinished, and its restore.
#include <cstdint>
#include <filesystem>
#include <string>

#include "repair/change_hooks.h"
#include "repair/fix_plan.h"
#include "txn/txengine.h"

namespace fix {

// Progress and cancel flag of the safety snapshot, and optionally the process
// list and file layer.
using Options = repair::ChangeHooks;

struct SnapshotEstimate {
    bool ok = false;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t freeBytes = 0;
    bool fullCopy = true;
    bool enough = false;
    std::string error;
};

enum RunOutcome : std::int32_t {
    Made = 0,
    NotMade = 1,
    Undone = 2,
    Interrupted = 3,
    NotSurelyRestored = 4,
    // The run broke off after the transaction may have begun, and the game
    // folder shows no unfinished change: whether it was made is not known.
    Unknown = 5,
};

struct RunResult {
    std::int32_t outcome = NotMade;
    std::string message;
    std::string snapshotName;
    txengine::TxResult tx;
};

struct RestoreResult {
    bool ok = false;
    std::string message;
};

struct FolderState {
    std::int32_t kind = 4;  // the kind of the engine's open result
    std::string text;       // its blockedText
};

SnapshotEstimate estimateSnapshot(const std::filesystem::path& gameFolder,
                                  const std::filesystem::path& snapshotFolder);
std::string describeEstimate(const SnapshotEstimate& estimate);
std::string formatEstimateSize(std::uint64_t bytes);

RunResult run(const Plan& plan, const std::filesystem::path& gameFolder, const std::filesystem::path& snapshotFolder,
              const Options& options);
txengine::ChangeRequest toChangeRequest(const Plan& plan);
std::string describeRunResult(const RunResult& result);

// 0 nothing unfinished, 1 interrupted, 2 blocked. A folder that shows
// nothing unfinished is read without its lock.
std::int32_t pendingChangeState(const std::filesystem::path& gameFolder, const Options& options);
FolderState readFolderState(const std::filesystem::path& gameFolder, const Options& options);
RestoreResult restore(const std::filesystem::path& gameFolder, const Options& options);
txengine::RecoveryResult recover(const std::filesystem::path& gameFolder, const Options& options, bool retryBlocked);

}  // namespace fix
