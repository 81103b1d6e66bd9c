/*
 * Takes an approved plan through a row of gates and hands the resulting file changes to execute().
 * run() looks at the action kinds, then at the folder's record of earlier runs, then lets
 * checkApproved() judge the plan, and turns the checked steps into changes; the first gate that
 * fails ends the run with a refusal. The check result must live until execute() returns, because
 * the callback given to it compares the engine's plan with that result. runSaved() wraps run()
 * with loading the stored approval and clearing it afterwards.
 */
#include "repair/ai_repair.h"

#include "foundation/message.h"
#include "repair/approval.h"
#include "repair/approval_store.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

constexpr const char* kUnsupported = "This repair contains an action that this version cannot carry out.";

RunResult refused(std::int32_t reason, const std::string& message) {
    RunResult result;
    result.outcome = NotMade;
    result.reason = reason;
    result.message = message;
    return result;
}

}  // namespace

// On false, the list may still hold the steps converted before the bad one, so use it only after
// true.
bool changesOfCheck(const fs::path& gameDir, const PlanCheck& check, std::vector<FileChange>& changes) {
    changes.clear();
    for (const ChangeStep& step : check.steps) {
        FileChange change;
        copyChangeState(change, step);
        switch (step.kind) {
            case 0:
                // Empty content counts as missing data, so a replace that would leave an empty
                // file is refused too.
                if (step.content.empty()) return false;
                change.fromData = true;
                change.data = step.content;
                break;
            case 1:
                if (step.source.empty()) return false;
                change.source = gameDir / fs::path(step.source);
                break;
            case 2: break;
            default: return false;
        }
        changes.push_back(std::move(change));
    }
    return true;
}

RunResult run(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot, const Plan& plan,
              const Approval& approval, const RunOptions& options) {
    // Nothing is read for a plan that holds an action this version does not know.
    for (const Action& action : plan.actions) {
        // Compared as a number, so that a value outside the enumeration is caught as well: 0, 1
        // and 2 pass, 3 and -1 are refused.
        const auto kind = static_cast<std::int32_t>(action.kind);
        if (kind < 0 || kind > 2) return refused(RequestRefused, trUtf8(kUnsupported));
    }

    bool found = false;
    // An unreadable record is refused with the same reason as a repeated plan, since an earlier
    // run cannot be ruled out.
    if (!alreadyCarriedOut(gameDir, plan.planId, found))
        return refused(AlreadyCarriedOut,
                       trUtf8("The record of earlier changes in the game folder could not be read, so the repair "
                              "was not made."));
    if (found)
        return refused(AlreadyCarriedOut,
                       trUtf8("This repair has already been carried out in this game folder. It is never carried "
                              "out twice."));

    const PlanCheck check = checkApproved(gameDir, plan, approval);
    if (!check.ok) {
        RunResult result = refused(PreviewChanged, describeIssues(check.issues));
        result.issues = check.issues;
        return result;
    }

    std::vector<FileChange> changes;
    if (!changesOfCheck(gameDir, check, changes)) return refused(RequestRefused, trUtf8(kUnsupported));

    // The engine's plan, built under the folder's lock, must hold exactly the checked steps.
    const PlanCheckFn sameSteps = [&check](const txengine::Plan& enginePlan) {
        // Both sides are brought to the same record type for the comparison. Content and source
        // stay empty here; only the fields that copyChangeState copies are filled.
        std::vector<ChangeStep> steps;
        for (const StepDigest& d : stepDigestsOfPlan(enginePlan)) {
            ChangeStep s;
            copyChangeState(s, d);
            steps.push_back(std::move(s));
        }
        return matchesCheckedPlan(check, steps);
    };

    RunResult result;
    // The confirmation carries the installation and digest of the check made just now.
    execute(result, gameDir, snapshotDir, workRoot, "ai_repair", "AI Repair " + plan.planId,
            "ai_repair_" + plan.planId, "before_ai_repair_", changes, sameSteps,
            Confirmation{check.installation, check.digest}, true, options, plan.planId);
    return result;
}

RunResult runSaved(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                   const fs::path& approvalsFolder, const std::string& planId, const RunOptions& options) {
    ApprovedPlan approved;
    std::string error;
    if (!readApproval(approvalsFolder, planId, approved, error)) return refused(PreviewChanged, error);

    RunResult result = run(gameDir, snapshotDir, workRoot, approved.plan, approved.approval, options);

    // Once the plan's transaction has a journal it counts as carried out for
    // good, rolled back or not; a run refused before that keeps the approval.
    bool found = false;
    // The journals are asked again because a failed run may also have left one. When they cannot
    // be read, the approval stays. A failed removal is ignored: run() would still refuse a plan
    // that is recorded as carried out.
    if (alreadyCarriedOut(gameDir, planId, found) && found) (void)discardPending(approvalsFolder, planId);
    return result;
}

}  // namespace repair
