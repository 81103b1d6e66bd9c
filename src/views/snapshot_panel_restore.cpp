/*
 * Restores a whole snapshot, or chosen files from it, into the game folder. A check of the
 * snapshot comes first, then what the user must still answer, and then the task that writes.
 * onRestoreSnapshot and startRestore meet in restoreChecked; onRestoreFile compares the snapshot
 * with the game folder, lets chooseFiles offer the differences and ends in restoreChain. Results
 * live in shared pointers, written by the task and read by its closing step.
 */
#include "views/snapshot_panel.h"

#include <algorithm>

#include <wx/choicdlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "repair/run_result.h"
#include "ui/control_helpers.h"
#include "ui/text.h"
#include "views/snapshot_dialogs.h"
#include "views/snapshot_texts.h"

using snapview::tr;
using ui::utf8;

namespace {

constexpr auto& box = ui::messageBox;

// One restore of single files: the preview as a task, the question, the
// guarded run as a task, and its result in words.
template <typename Plan>
void restoreChain(SnapshotPanel* view, snapview::FileRestoreJob job,
                  wxString (*preview)(const snapview::FileRestoreJob&, Plan&),
                  wxString (*question)(const Plan&, const std::string&),
                  wxString (*run)(const snapview::FileRestoreJob&, const std::string&, repair::RunResult&)) {
    // Shared by the preview task, which fills it, and the closing step, which runs after this call
    // has returned.
    auto plan = std::make_shared<Plan>();
    // The preview and the question must agree on one Plan type: runPreviewOne goes with
    // oneFileQuestion, runPreviewMany with filesQuestion. A mixed pair does not compile.
    view->startTask([job, plan, preview](const std::atomic<bool>&, const ProgressCallback&) { return preview(job, *plan); },
                              [view, job, plan, question, run]() mutable {
                                  if (!plan->ok) {
                                      box(view, utf8(plan->message), tr("Restore file"), wxOK | wxICON_WARNING);
                                      return;
                                  }
                                  // No is the default button, so pressing Enter by habit changes
                                  // no file.
                                  wxMessageDialog ask(view, question(*plan, job.snapshot), tr("Restore file"),
                                                      wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
                                  ask.SetYesNoLabels(tr("Restore"), tr("Cancel"));
                                  if (ask.ShowModal() != wxID_YES) return;
                                  // The job arrives with 30 days; the value from the panel
                                  // replaces it here, before the job is copied into the run's
                                  // lambda. The enclosing lambda is mutable for this assignment.
                                  job.days = view->repairSnapshotDays();
                                  // The run gets the digest of the plan the user has just agreed
                                  // to, not one made afresh after the question.
                                  const std::string digest = plan->digest;
                                  auto result = std::make_shared<repair::RunResult>();
                                  // The second task starts from the closing step of the first, so
                                  // the view must already accept a new task at that point.
                                  view->startTask(
                                      [job, digest, result, run](const std::atomic<bool>&, const ProgressCallback&) {
                                          return run(job, digest, *result);
                                      },
                                      [view, result] {
                                          // Outcome 0 is the finished restore, as runRestoreOne
                                          // and runRestoreMany also take it; any other value gets
                                          // the warning icon.
                                          box(view, utf8(repair::describeResult(*result)), tr("Restore file"),
                                              wxOK | (result->outcome == 0 ? wxICON_INFORMATION : wxICON_WARNING));
                                      });
                              });
}

}  // namespace

// ---- restore

void SnapshotPanel::onRestoreSnapshot(wxCommandEvent&) {
    const std::string name = selectedSnapshot();
    if (name.empty()) {
        wxLogWarning("%s", tr("Select a snapshot in the list."));
        return;
    }
    // The game folder and the snapshot are looked at on a worker; the
    // questions come with what was found.
    checkSnapshot(name, true, [this, name](const snapview::RestoreCheck& check) {
        if (!mayRestoreFrom(check, tr("Restore"))) return;
        RestoreOptions options;
        if (!snapview::askRestoreOptions(this, snapview::restoreQuestion(name, manager_->gameDir), saveFirstDefault_,
                                         options))
            return;
        restoreChecked(name, options, check);
    });
}

// Shows the reason itself when it refuses, so callers only return. An incomplete snapshot is
// turned away here because restoreStep is called with needComplete true.
bool SnapshotPanel::mayRestoreFrom(const snapview::RestoreCheck& check, const wxString& title) {
    switch (snapview::restoreStep(check, true)) {
        case snapview::RestoreStep::NoGameFolder:
            noGameFolderBox();
            return false;
        case snapview::RestoreStep::Incomplete:
            box(this,
                tr("This snapshot is incomplete: some files could not be saved when it was created. It cannot be used "
                   "to restore the game folder."),
                title, wxOK | wxICON_WARNING);
            return false;
        case snapview::RestoreStep::Go:
            break;
    }
    return true;
}

// For a restore whose options are already chosen, so no options dialog appears. Only a missing
// game folder stops it in this method: needComplete is false, and an incomplete snapshot goes on
// to restoreChecked.
void SnapshotPanel::startRestore(const std::string& name, const RestoreOptions& chosen) {
    if (busy_) return;
    checkSnapshot(name, true, [this, name, chosen](const snapview::RestoreCheck& check) {
        if (snapview::restoreStep(check, false) == snapview::RestoreStep::NoGameFolder) {
            noGameFolderBox();
            return;
        }
        restoreChecked(name, chosen, check);
    }, tr("Checking the snapshot..."));
}

void SnapshotPanel::restoreChecked(const std::string& name, const RestoreOptions& chosen,
                                   const snapview::RestoreCheck& check) {
    // The check ran in the background and a dialog may have been open since, so another task can
    // be running by now.
    if (busy_) return;
    if (!confirmOtherInstallation(this, check.otherInstallation, name, tr("Restore"))) return;
    RestoreOptions options = chosen;
    // State 1 gets here only if confirmOtherInstallation returned true, and the options then carry
    // that consent to the restore.
    if (snapview::asksOtherInstallation(check.otherInstallation)) options.restoreOtherInstallation = true;
    auto report = std::make_shared<RestoreReport>();
    auto notice = std::make_shared<snapview::NoticeAfter>();
    startTask(
        [this, name, options, report, notice](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
            const wxString done = snapview::runRestore(*manager_, name, options, progress, cancel, *report);
            // Read inside the task and right after the restore, so the text in the box fits what
            // the restore left behind. A restore that finished without failures needs no notice.
            if (snapview::restoreUnfinished(*report)) *notice = snapview::readNoticeAfter(*manager_);
            return done;
        },
        [this, report, notice] {
            // Failures and cancelling both end here, before the test for changes; a restore
            // cancelled early could otherwise be shown as an identical folder.
            if (snapview::restoreUnfinished(*report)) {
                box(this, snapview::restoreUnfinishedText(*report, *notice), tr("Restore"), wxOK | wxICON_WARNING);
                showPendingRestoreHelp(report->failures);
                return;
            }
            if (snapview::restoreChangedSomething(*report))
                box(this, snapview::restoreReportText(*report), tr("Restore"), wxOK | wxICON_INFORMATION);
            else
                box(this, tr("The game folder is already identical to the snapshot. Nothing was changed."), tr("Restore"),
                    wxOK | wxICON_INFORMATION);
        });
}

// ---- single files

void SnapshotPanel::onRestoreFile(wxCommandEvent&) {
    const std::string name = selectedSnapshot();
    if (name.empty()) return;
    checkSnapshot(name, false, [this, name](const snapview::RestoreCheck& check) {
        if (!mayRestoreFrom(check, tr("Restore file"))) return;
        auto diff = std::make_shared<SnapshotDiff>();
        startTask(
        [this, name, diff](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
                // The empty second name makes runCompare take the game folder as the other side.
                return wxString(
                    snapview::runCompare(*manager_, name, std::string(), progress, cancel, *diff));
            },
            [this, name, diff] { chooseFiles(name, *diff); });
    });
}

void SnapshotPanel::chooseFiles(const std::string& name, const SnapshotDiff& diff) {
    if (diff.cancelled) return;
    // Rows are single files first and folders after them; chosenCandidates turns the ticked rows
    // back into candidates, each one once.
    const snapview::FileChooser chooser = snapview::buildFileChooser(diff);
    if (chooser.candidates.empty()) {
        box(this,
            tr("No file that the program can restore differs from the snapshot. Archives (.rpf), the game's own files "
               "and the folders update, x64 and mods are never restored one file at a time."),
            tr("Restore file"), wxOK | wxICON_INFORMATION);
        return;
    }
    wxArrayString rows;
    for (const wxString& r : chooser.rows) rows.Add(r);
    wxMultiChoiceDialog dialog(
        this, wxString::Format(tr("Files that differ from snapshot '%s'. Choose the files, or a folder, to restore:"),
                               utf8(name)),
        tr("Restore file"), rows);
    dialog.SetSize(FromDIP(wxSize(640, 480)));
    dialog.CentreOnParent();
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return;
    std::vector<int> selections;
    for (int s : dialog.GetSelections()) selections.push_back(s);
    const std::vector<std::size_t> chosen = snapview::chosenCandidates(chooser, selections);
    if (chosen.empty()) return;
    // One candidate can only come from a file row, as folder rows hold at least two. It gets its
    // own question, which shows sizes and hashes.
    if (chosen.size() == 1) {
        restoreFileFrom(name, chooser.candidates[chosen[0]]);
        return;
    }
    std::vector<std::string> paths;
    for (std::size_t i : chosen) paths.push_back(chooser.candidates[i]);
    restoreFilesFrom(name, paths);
}

void SnapshotPanel::restoreFileFrom(const std::string& name, const std::string& path) {
    restoreChain(this, {manager_->gameDir, manager_->snapshotDir, name, {path}, 30}, &snapview::runPreviewOne,
                 &snapview::oneFileQuestion, &snapview::runRestoreOne);
}

// The paths come from chosenCandidates, so no candidate is passed twice even when a file and its
// folder were both ticked.
void SnapshotPanel::restoreFilesFrom(const std::string& name, const std::vector<std::string>& paths) {
    restoreChain(this, {manager_->gameDir, manager_->snapshotDir, name, paths, 30}, &snapview::runPreviewMany,
                 &snapview::filesQuestion, &snapview::runRestoreMany);
}
