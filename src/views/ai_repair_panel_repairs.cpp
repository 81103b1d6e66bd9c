/*
 * Carries out a repair, undoes an earlier one or restores a change that did not finish. Each
 * action first has gameCheck_ look for the game, then asks the user, and then hands the file work
 * to changeAndReload. Since the lists may change during the look, repair and undo remember an id
 * at the click and compare it with the selection afterwards. Undo has one more stage, in which a
 * plan is worked out and shown before the question is put. While a look or a change is under way,
 * the buttons that start these actions are disabled.
 */
#include "views/ai_repair_view.h"

#include "ui/text.h"

using ui::utf8;

namespace aiview {

// The shared way for repair and undo to change files. The fallback result is marked NotMade so
// that the callbacks, which take Verified alone as success, cannot mistake it for a finished run.
void AiRepairView::runRepairStep(std::function<repair::RunResult()> task,
                                 std::function<void(repair::RunResult)> then) {
    repair::RunResult failed;
    failed.outcome = repair::NotMade;
    changeAndReload<repair::RunResult>(tr("Taking a safety snapshot and changing the files..."), std::move(task),
                                       failed, std::move(then));
}

void AiRepairView::onTaskChanged() {
    if (!changing()) calling_ = false;
    // The buttons that start a change follow the task, as they follow the
    // look, and so do those that send to the service.
    showSuggestion();
    // This has to follow showSuggestion, which sets the repairEnabled_ that is read here.
    onGameLookChanged();
    updateButtons();
}

// Verified is the one outcome that counts as done. Every other one gets the failed title and a
// warning icon, with the details in the box.
void AiRepairView::showRunResult(const repair::RunResult& result, const wxString& doneTitle,
                                 const wxString& failedTitle) {
    const bool done = result.outcome == repair::Verified;
    showStatus((done ? doneTitle : failedTitle) + ".");
    box(this, utf8(repair::describeResult(result)), done ? doneTitle : failedTitle,
        wxOK | (done ? wxICON_INFORMATION : wxICON_WARNING));
}

// Starts the look and returns at once; "then" runs later from its callback. Whatever the caller
// knew about the selection may be out of date by then and has to be tested again inside "then".
void AiRepairView::lookForGameThen(std::function<void()> then) {
    const std::filesystem::path gameDir = gameDir_;
    gameCheck_.start(gameDir, [this, gameDir, then] {
        // A repair began or the folder changed while the game was looked for.
        if (running_ || changing() || gameDir_ != gameDir) return;
        then();
    });
}

// Joins the passing state of the look with repairEnabled_, the lasting verdict on the selected
// suggestion. The suggestion therefore need not be judged again when a look starts or ends.
void AiRepairView::onGameLookChanged() {
    const bool looking = gameCheck_.running() || changing();
    repairButton_->Enable(repairEnabled_ && !looking);
    // Sets the undo button, which depends on the selected earlier repair as well as on the look.
    showEarlierRepair();
    restoreButton_->Enable(!looking);
}

void AiRepairView::onRepair() {
    const long row = ui::selectedRow(suggestionList_);
    if (row < 0 || static_cast<std::size_t>(row) >= suggestions_.size()) return;
    // The plan id is kept and not the row, because a reload can move the plan. If it was clicked
    // in row 2 and is now selected in row 0, the repair goes on with row 0.
    const std::string planId = suggestions_[static_cast<std::size_t>(row)].planId;
    lookForGameThen([this, planId] {
        // The selected suggestion must still be the one clicked for.
        const long now = ui::selectedRow(suggestionList_);
        if (now < 0 || static_cast<std::size_t>(now) >= suggestions_.size() ||
            suggestions_[static_cast<std::size_t>(now)].planId != planId)
            return;
        repairChecked(static_cast<std::size_t>(now));
    });
}

// Needs a valid index into suggestions_ and checks_, which onRepair has just tested. Asks the
// user, then runs either the saved approval or a new one.
void AiRepairView::repairChecked(std::size_t i) {
    // Copies are taken since the question and the run last longer than these list entries may.
    const aiview::Suggestion s = suggestions_[i];
    const repair::PlanCheck check = checks_[i];
    // A suggestion with a saved approval skips this test and is run from pendingDir by its plan
    // id. Without one, the plan must still be usable at this moment.
    if (!s.hasApproval && !selectionUsable()) return;
    if (!askYesNo(this,
                  wxString::Format(tr("Repair now? %zu files are changed, and the repair can be undone."),
                                   check.steps.size()) +
                      "\n" + aiview::changeLines(check.steps),
                  tr("AI Repair")))
        return;
    const std::filesystem::path gameDir = gameDir_, snapshotDir = snapshotDir_, workDir = workDir_,
                                pendingDir = pendingDir_;
    const repair::RunOptions options = options_;
    // All three ways out below end in this function, so a refused approval is shown and offered
    // for reporting just as a run is.
    auto shown = [this, s](repair::RunResult result) {
        showRunResult(result, tr("The repair was carried out"), tr("The repair was not carried out"));
        if (result.outcome == repair::Verified)
            setStatusText(tr("The repair was carried out. Start the game again, then analyse the logs under "
                             "Troubleshooting to see whether the problem is gone."),
                          ui::Ok);
        else
            setStatusText(tr("The repair was not carried out.") + " " + utf8(repair::describeResult(result)),
                          ui::Warning);
        queueOutcomeFromRun(s, result);
    };
    if (s.hasApproval) {
        runRepairStep(
            [=] { return repair::runSaved(gameDir, snapshotDir, workDir, pendingDir, s.planId, options); }, shown);
        return;
    }
    repair::ApprovedPlan approved;
    std::string error;
    // The approval is made from the same check whose steps the user has just confirmed.
    if (repair::contract::approve(s.plan, check, nowSeconds(), approved, error)) {
        runRepairStep([=] { return repair::run(gameDir, snapshotDir, workDir, approved.plan, approved.approval, options); },
                      shown);
        return;
    }
    // Approval failed and nothing was run, so a result is put together by hand: NotMade, with the
    // reason as its message.
    repair::RunResult result;
    result.outcome = repair::NotMade;
    result.message = error;
    reloadState();
    shown(result);
}

// Remembers the id of the repair, as the pointer into history_ may not outlast a reload during the
// look.
void AiRepairView::onUndo() {
    const repair::RepairHistoryEntry* selected = selectedEarlierRepair();
    if (!selected || !selected->undoable) return;
    const std::string clicked = selected->id;
    lookForGameThen([this, clicked] {
        const repair::RepairHistoryEntry* now = selectedEarlierRepair();
        if (!now || !now->undoable || now->id != clicked) return;
        undoChecked();
    });
}

// Needs a selected earlier repair; onUndo tests this directly before the call, and the pointer is
// used here without another test. Works out the undo plan on a worker and leaves question and undo
// to undoPlanned.
void AiRepairView::undoChecked() {
    const std::string id = selectedEarlierRepair()->id;
    const std::filesystem::path gameDir = gameDir_, snapshotDir = snapshotDir_;
    // These options serve the preview. The undo itself runs with options_.
    repair::RunOptions previewOptions;
    previewOptions.snapshotMode = 1;
    previewOptions.snapshotDays = 30;
    // The check only reads: Cancel drops what it found.
    auto cancelFlag = std::make_shared<const std::atomic<bool>*>(nullptr);
    // Turns an error of the task into a preview that is not ok, so undoPlanned shows it like any
    // other refusal.
    auto failed = [this, id](const std::string& error) {
        repair::UndoPlan preview;
        preview.ok = false;
        preview.message = error;
        undoPlanned(id, preview);
    };
    // The worker puts the address of its cancel flag into the shared pointer, and the end callback
    // reads it there. The pointer stays null if the worker did not get that far, which the
    // callback tests first.
    task_->start<repair::UndoPlan>(
        tr("Checking the files..."),
        [=](ui::ViewTask::Job& job) {
            *cancelFlag = &job.cancel;
            return repair::planUndoFor(gameDir, snapshotDir, id, previewOptions);
        },
        [this, id, cancelFlag](repair::UndoPlan preview) {
            // Cancel was pressed while the files were checked (the flag lives
            // until the next task starts).
            if (*cancelFlag && (*cancelFlag)->load()) return;
            undoPlanned(id, preview);
        },
        failed);
}

// Shows why the undo is refused, or lists its steps and asks. The folder paths are read here and
// not carried over from the preview.
void AiRepairView::undoPlanned(const std::string& id, const repair::UndoPlan& preview) {
    if (!preview.ok) {
        box(this, utf8(preview.message), tr("The repair cannot be undone"), wxOK | wxICON_WARNING);
        reloadState();
        return;
    }
    wxString question = tr("Undo this repair?") + "\n";
    for (const repair::PreviewStep& step : preview.steps) question += "\n  - " + aiview::changeLine(step.kind, step.path);
    question += "\n\n" + tr("The files are put back exactly as they were before the repair. A safety snapshot is "
                            "taken first.");
    if (!askYesNo(this, question, tr("AI Repair"))) return;
    const std::filesystem::path gameDir = gameDir_, snapshotDir = snapshotDir_, workDir = workDir_;
    // The digest of the plan the user agreed to goes to the undo along with the repair's id.
    const std::string digest = preview.digest;
    const repair::RunOptions options = options_;
    runRepairStep([=] { return repair::undo(gameDir, snapshotDir, workDir, id, digest, options); },
                  [this](repair::RunResult result) {
                      showRunResult(result, tr("The repair was undone"), tr("The repair was not undone"));
                      // The line under the suggestions tells what happened last, not the repair before.
                      if (result.outcome == repair::Verified)
                          setStatusText(tr("The repair was undone. The files are back as they were before it."),
                                        ui::Ok);
                      else
                          setStatusText(tr("The repair was not undone.") + " " +
                                            utf8(repair::describeResult(result)),
                                        ui::Warning);
                  });
}

// There is no selection to compare after the look, as a restore concerns the game folder as a
// whole.
void AiRepairView::onRestore() {
    lookForGameThen([this] { restoreChecked(); });
}

void AiRepairView::restoreChecked() {
    if (!askYesNo(this,
                  tr("Undo the earlier change that did not finish?\n\nThe files it had started to change are put "
                     "back as they were. Nothing is changed unless every file can be restored with certainty."),
                  tr("Restore")))
        return;
    // The worker uses this copy and not the member. Unlike undo, the restore is given the folder
    // alone, without a snapshot or work folder.
    const std::filesystem::path gameDir = gameDir_;
    fix::RestoreResult failed;
    changeAndReload<fix::RestoreResult>(
        tr("Restoring..."), [gameDir] { return fix::restore(gameDir, fix::Options{}); }, failed,
        [this](fix::RestoreResult r) {
            showStatus(r.ok ? tr("Restored.") : tr("Not restored."));
            box(this, utf8(r.message), r.ok ? tr("Restored") : tr("Not restored"),
                wxOK | (r.ok ? wxICON_INFORMATION : wxICON_WARNING));
        });
}

}  // namespace aiview
