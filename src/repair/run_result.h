#pragma once
// The result of every guarded change, and the issues of a repair plan check.
//
// Every guarded change (restoring files from a snapshot, plugin changes, an
// OpenIV install, carrying out or undoing an AI repair) starts from a default
// `repair::RunResult` and returns it by value: how far the change got
// (`outcome`), the step at which it ended (`reason`), the user's text, and what
// the safety snapshot, the transaction and the clean-up of old safety
// snapshots reported on the way. `repair::Issue` is one finding of a plan
// check; its code's wire name is what the AI Repair service is told in outcome
// reports.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "snapshots/safetysnap.h"
#include "snapshots/snapshot_manager.h"
#include "txn/txengine.h"

namespace repair {

enum Outcome : std::int32_t {
    Verified = 0,
    NotAsExpected = 1,
    NotMade = 2,
    Reversed = 3,
    Interrupted = 4,
    Uncertain = 5,
};

enum Reason : std::int32_t {
    RequestRefused = 1,
    AlreadyCarriedOut = 2,
    PreviewChanged = 3,
    ProgramsRunning = 4,
    EngineRefused = 5,
    WorkCopies = 6,
    PlanRefused = 7,
    PlanDiffers = 8,
    SafetySnapshot = 9,
    SnapshotNotProven = 10,
    Transaction = 11,
    ReadBack = 12,
    Done = 13,
};

struct Issue {
    std::int32_t code = 0;     // 0 to 22
    std::int32_t action = -1;  // index of the plan's action; -1 for the whole
    std::string detail;        // the path or name concerned; empty for the whole
};

struct RunResult {
    std::int32_t outcome = NotMade;
    std::int32_t reason = Done;
    std::string message;
    std::vector<Issue> issues;
    std::string snapshotName;
    std::filesystem::path snapshotFolder;
    SnapshotReport snapshotReport;
    safetysnap::CheckResult snapshotCheck;
    safetysnap::MakeResult targetedSnapshot;
    safetysnap::PruneResult prune;
    txengine::TxResult transaction;  // with its roll-back report
    std::int32_t folderState = 4;
    bool isUndo = false;
    bool isFileRestore = false;
    std::uint64_t restoredFileCount = 0;
    bool isPluginChange = false;
    bool isPluginRemoval = false;
    bool isPluginInstall = false;
    bool isOivInstall = false;
    std::string installId;  // ledger id of a recorded plugin installation
};

// The user's text of a guarded change's result: the operation's sentence for
// its outcome, the detail of the stage that ended it, and the safety snapshot.
std::string describeResult(const RunResult& result);

// The code's wire name ("none", "bad_plan_id" ... "engine_differs"); "?" for
// any value outside 0 to 22.
const char* issueCodeName(std::int32_t code);

// The code's user text, translated; a text ending in ": " is completed by the
// detail, or loses its ": " when there is none. Empty for 0 and unknown codes.
std::string describeIssue(const Issue& issue);

}  // namespace repair
