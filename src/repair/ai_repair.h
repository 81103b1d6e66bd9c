#pragma once
// Carrying out an approved AI repair plan as one guarded change.
//
// Before anything in the game folder is touched the plan is judged again from
// scratch against the folder as it is now and bound to the user's approval:
// the same plan id, the same installation, the same approval digest (which
// covers every file the plan reads and every step it makes). The checked steps
// become the executor's file changes, and the executor's plan must hold
// exactly those steps, built under the folder's lock. A plan is carried out at
// most once per game folder: its transaction's name ("AI Repair " and the plan
// id) is how later runs recognise it, whatever became of that transaction.
#include <filesystem>
#include <string>
#include <vector>

#include "repair/executor.h"
#include "repair/plan_check.h"
#include "repair/repair_plan.h"
#include "repair/run_result.h"

namespace repair {

// Copies the kind, the path and the states before and after (SHA-256 and
// size) between the records that describe one file change.
template <typename To, typename From>
void copyChangeState(To& to, const From& from) {
    to.kind = from.kind;
    to.path = from.path;
    to.beforeSha256 = from.beforeSha256;
    to.beforeSize = from.beforeSize;
    to.afterSha256 = from.afterSha256;
    to.afterSize = from.afterSize;
}

// The executor's changes of a passed check, in the check's order: a replace
// carries the new content as data, a create the game file it is made from.
// False when a step cannot be carried out (another kind, no data, no source).
bool changesOfCheck(const std::filesystem::path& gameDir, const PlanCheck& check, std::vector<FileChange>& changes);

// Carries out an approved plan. `workRoot` is where the executor makes its
// work folder (the AI Repair store's "work" folder).
RunResult run(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
              const std::filesystem::path& workRoot, const Plan& plan, const Approval& approval,
              const RunOptions& options);

// Carries out the approval saved as "<planId>.pending" in `approvalsFolder`,
// and removes that file once the game folder's journals show the plan as
// carried out (by this run or before it).
RunResult runSaved(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                   const std::filesystem::path& workRoot, const std::filesystem::path& approvalsFolder,
                   const std::string& planId, const RunOptions& options);

}  // namespace repair
