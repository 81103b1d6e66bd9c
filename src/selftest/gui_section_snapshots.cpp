// The "--gui-test" section of the Snapshots view: a snapshot cancelled
// half-way, a complete one, compare, restores with and without the restore
// dialog's options, one and several single files, the check of the saved
// copies, clean-up, the unfinished-restore notice with its ways forward,
// deleting and the progress bar. Every step is read back from the folders.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>

#include <system_error>

#include "platform/pathtext.h"
#include "repair/file_restore.h"
#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/gui_steps.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "views/snapshot_panel.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

// A missing button and a hidden notice look the same here: the label is translated first, and a
// null search result counts as not shown.
bool shownButton(wxWindow* view, const char* label) { return findByLabel(view, tr(label)) != nullptr; }

// Sends the click straight to the button's own event handler, so a bound handler has run by the
// time this returns, even while a modal dialog is open. The event carries the button's id and the
// button itself, as a real click does, so handlers that check either one still work.
void clickIn(wxButton* button) {
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// The file type is tested first, so a missing file or a folder gives false without being read. The
// comparison covers the whole content, byte for byte.
bool fileHolds(const fs::path& p, const std::string& content) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && readWholeFile(p) == content;
}

}  // namespace

// The steps form one chain: each works on the folders and rows that earlier ones left behind, so
// moving or dropping a step changes what later checks see. The texts written to Rage.dll differ
// from "rage plugin", the content that a restore is expected to bring back.
void sectionSnapshots(GuiScenario& s) {
    const fs::path game = s.gameFolder, snaps = s.snapshotFolder;
    const fs::path rage = game / "plugins" / "Rage.dll";
    wxWindow* view = s.showView(kGuiSnapshots);
    if (!view) return;
    // Asks for the list again on each call, so the count is the current one after a task or
    // refresh has changed the view.
    auto rows = [&s] { return rowCount(s.firstList()); };
    // Passed to the filesystem calls to select their non-throwing forms; its value is not
    // examined, because a failed query simply makes the step's condition come out false.
    std::error_code ec;

    // What the steps find and hand on to the later ones.
    wxString left, field0, field2;
    // Folder name of the complete snapshot, in UTF-8. It is empty until the step that finds the
    // snapshot on disk has run, and nameText and snapshot are derived from it at the same time.
    std::string name;
    wxString nameText;
    fs::path snapshot;
    // Refuses to search while no snapshot name is known, so an empty text can't pick an arbitrary
    // row. It serves both as an action inside steps and as the check of one step.
    const auto select = [&] { return !name.empty() && selectRowByText(s.firstList(), nameText); };
    // Row counts taken just before an operation that must not add or remove a listed snapshot; the
    // check afterwards compares with them.
    int rowsBeforeFile = 0, rowsBeforeCleanUp = 0, rowsBeforeFinish = 0;
    const fs::path second = game / "plugins" / "Second.dll";
    std::string secondContent, extra;
    std::vector<std::string> plugins;
    // These flags are set while the steps run and decide whether later steps apply, so a failed
    // precondition is not followed by steps that make no sense without it.
    bool selected = false, noticeShown = false, safetyFound = false;
    const fs::path noticeFile = snaps / "_restore_not_finished.txt";
    std::string noticeText;
    wxString safety;
    std::vector<wxGauge*> gauges;
    // Captures by reference on purpose: noticeShown is still false when the step list is built and
    // gets its value only when the step that looks for the notice button is checked.
    const auto whenNotice = [&] { return noticeShown; };

    // Each entry holds a title, an action, a check and, where needed, a text with details and a
    // condition for running it. Empty braces leave a part out. The lambdas refer to the local
    // variables above, so the steps have to run before this function returns.
    runSteps({
        // A snapshot cancelled at once.
        {"Cancel stopped the snapshot and the unfinished one was removed",
         [&] {
             // The files f0.bin to f5999.bin give the snapshot enough work for Cancel to reach it
             // while it is still running; with only a handful of files it could finish first.
             for (int i = 0; i < 6000; ++i)
                 writeTextFile(game / "bulk" / ("f" + std::to_string(i) + ".bin"), "bulk file " + std::to_string(i));
             pressButtonChecked(view, "Create", false);
             waitForCheck(view);
             pressButtonChecked(view, "Cancel", false);
             waitForTaskEnd(view, "cancelled snapshot finished");
             statusLine(view);
             // Any folder still present counts as a leftover and its name goes into the failure
             // text. Plain files directly in the snapshot folder are ignored.
             for (const auto& e : fs::directory_iterator(snaps, ec))
                 if (e.is_directory(ec)) left << " " << pathText(e.path().filename());
         },
         [&] { return rows() == 0 && left.empty(); },
         [&] { return left.empty() ? wxString() : ": left in the snapshot folder:" + left; }},

        // A complete snapshot.
        {"one snapshot is listed after Create",
         [&] {
             // The bulk files must go before the complete snapshot is taken, otherwise they would
             // be saved too and then show up in the later comparisons and restores.
             fs::remove_all(game / "bulk", ec);
             press(view, "Create");
             waitForTaskEnd(view, "snapshot created");
             statusLine(view);
         },
         [&] { return rows() == 1; }},

        {"the status bar names the latest snapshot and the latest action",
         [&] {
             // Both fields are read once in the action, so the check and the detail text use the
             // same values and a failure reports exactly what was judged.
             field0 = statusFieldText(s.frame, 0);
             field2 = statusFieldText(s.frame, 2);
         },
         [&] {
             // The question mark stands in for a missing first row, so the list is not asked for
             // an item that does not exist.
             const wxString firstRow = rows() > 0 ? s.firstList()->GetItemText(0, 0) : wxString("?");
             return field2.StartsWith(tr("Latest snapshot: ") + firstRow) && field0.StartsWith(tr("Snapshot created"));
         },
         [&] { return ": '" + field0 + "' / '" + field2 + "'"; }},

        {"the snapshot is on disk and complete",
         [&] {
             // The first column of the row is also the folder name of the snapshot. The list holds
             // one row at this point, so row 0 is the one just created; later rows may come in
             // another order, which is why the name is kept.
             name = rows() > 0 ? s.firstList()->GetItemText(0, 0).utf8_string() : std::string();
             nameText = wxString::FromUTF8(name);
             snapshot = snaps / name;
         },
         [&] {
             // The manifest alone is not enough: a snapshot folder that still has the incomplete
             // marker fails the check even if its manifest is there.
             return !name.empty() && fs::is_regular_file(snapshot / "snapshot.manifest", ec) &&
                    !fs::exists(snapshot / "snapshot.incomplete", ec);
         }},

        {"Compare, Restore and Delete are disabled until a snapshot is selected", {},
         [&] {
             // This has to come before the first call of select, since the buttons are tested in
             // their state without a selection.
             return !isButtonEnabled(view, "Compare...") && !isButtonEnabled(view, "Restore...") &&
                    !isButtonEnabled(view, "Delete");
         }},

        {"the window that explains what is not saved lists the rules", [&] { press(view, "What is not saved?"); },
         [] { return lastTextHas("*.log") && lastTextHas("NOT restored"); }},

        {"a snapshot row can be selected",
         [&] {
             // Sets up one changed and one added file. Compare must report both, and the restores
             // below treat them differently: the changed file is put back, while the added one
             // stays until the option to move it is ticked.
             writeTextFile(rage, "changed by the gui test");
             writeTextFile(game / "added_by_test.txt", "added");
         },
         select},

        {"Compare shows the added and the changed file",
         [&] {
             // The choice counts from zero, so the scripted answer takes the first entry that
             // Compare offers.
             dialogScript().choice = 0;
             press(view, "Compare...");
             waitForTaskEnd(view, "compare finished");
         },
         [] { return lastTextHas("added_by_test.txt") && lastTextHas("plugins/Rage.dll"); }},

        {"Cancel in the restore dialog changes nothing",
         [&] {
             // Selects the row again so that the step does not rely on the selection surviving the
             // previous task.
             select();
             // The answer is queued only if the button can open the dialog. Otherwise it would
             // remain waiting and could cancel the restore of a later step, whose dialog has the
             // same title.
             if (isButtonEnabled(view, "Restore..."))
                 queueDialogAction(tr("Restore snapshot"), [](wxDialog* d) { clickButton(d, wxID_CANCEL); });
             press(view, "Restore...");
             // A cancelled dialog starts no task to wait for, so the events are just given some
             // time. The unchanged row count then shows that no safety snapshot was listed either.
             pumpEvents(300);
         },
         [&] { return fileHolds(rage, "changed by the gui test") && rows() == 1; }},

        // Restore with the dialog's defaults.
        {"Restore put the changed file back",
         [&] {
             // No dialog action is queued here, unlike in the Cancel step, so the options stay as
             // the dialog presents them.
             select();
             press(view, "Restore...");
             waitForTaskEnd(view, "restore finished");
         },
         [&] { return fileHolds(rage, "rage plugin"); }},
        {"Restore left the added file (the option to move it away was not ticked)", {},
         [&] { return fs::exists(game / "added_by_test.txt", ec); }},
        {"the state before the restore is listed as a snapshot", {},
         [&] {
             // Looks through all rows for the prefix, because the position of the safety snapshot
             // in the list is not assumed.
             for (int i = 0; i < rows(); ++i)
                 if (rowText(s.firstList(), i).StartsWith("before_restore_")) return true;
             return false;
         }},
        {"the result names the safety snapshot and where it is", {},
         [&] { return lastTextHas("before_restore_") && lastTextHas(pathText(snaps)); }},
        {"a finished restore leaves no notice", {}, [&] { return !fs::exists(snaps / "_restore_not_finished.txt", ec); }},

        // Restore with the added files moved away.
        {"Restore with the option ticked moved the added file out of the game folder",
         [&] {
             // The previous restore already put Rage.dll back. Without a new change the check
             // would pass even if this restore did nothing. The added file needs no new write, as
             // that restore left it in place.
             writeTextFile(rage, "changed again");
             select();
             if (isButtonEnabled(view, "Restore..."))
                 queueDialogAction(tr("Restore snapshot"), [](wxDialog* d) {
                     std::vector<wxCheckBox*> boxes;
                     // The boxes are told apart only by their order in the dialog. If their number
                     // is not two, neither is touched, and the failed result explains why the move
                     // did not happen.
                     findChildOfType(d, boxes);
                     recordResult(boxes.size() == 2, "the restore dialog has its two options");
                     if (boxes.size() == 2) {
                         boxes[0]->SetValue(false);
                         boxes[1]->SetValue(true);
                     }
                     // Confirms even when the boxes were not as expected, so the modal dialog
                     // closes and the section can go on.
                     clickButton(d, wxID_OK);
                 });
             press(view, "Restore...");
             waitForTaskEnd(view, "restore with moved files finished");
         },
         [&] { return fileHolds(rage, "rage plugin") && !fs::exists(game / "added_by_test.txt", ec); }},
        {"the moved file is kept, not deleted", {},
         [&] { return hasFileWithContents(snaps / "_moved_by_restore", "added_by_test.txt", "added"); }},
        {"the result says where the added file was moved", {}, [] { return lastTextHas("_moved_by_restore"); }},

        // One file restored.
        {"Restore file is enabled when a snapshot is selected",
         [&] {
             writeTextFile(rage, "changed for one file");
             writeTextFile(game / "added_by_file_test.txt", "added");
             // Counted before the file restore: its safety copy must appear among the repair
             // entries and leave this number unchanged.
             rowsBeforeFile = rows();
             select();
         },
         [&] { return isButtonEnabled(view, "Restore single files..."); }},
        {"Restore file put the chosen file back",
         [&] {
             // Takes the first file offered, and the check looks at Rage.dll, so the step depends
             // on Rage.dll being first in that list.
             dialogScript().choice = 0;
             press(view, "Restore single files...");
             waitForTaskEnd(view, "file restore finished");
         },
         [&] { return fileHolds(rage, "rage plugin"); }},
        {"Restore file left the added file alone", {}, [&] { return fs::exists(game / "added_by_file_test.txt", ec); }},
        {"the result of Restore file is shown in words", {},
         [] { return lastTextHas(tr("The file was restored from the snapshot and the result verified.")); }},
        {"a targeted safety snapshot was taken, and it is not listed as a snapshot", {},
         [&] { return s.countRepairEntries() >= 1 && rows() == rowsBeforeFile; }},

        // Several files restored together: every plugin of the snapshot
        // changed, or one more file from elsewhere, and a file that is not in
        // the snapshot.
        {"the test has at least two files to restore together",
         [&] {
             fs::remove(game / "added_by_file_test.txt", ec);
             writeTextFile(rage, "changed again");
             writeTextFile(second, "a file that is not in the snapshot");
             // Reads the file back instead of keeping the literal, so the later comparison is with
             // the bytes really on disk.
             secondContent = readWholeFile(second);
             // The names come from the snapshot, not from the game folder, so Second.dll, created
             // after the snapshot, is not among them.
             for (const auto& e : fs::directory_iterator(snapshot / "plugins", ec))
                 if (e.is_regular_file(ec)) plugins.push_back(e.path().filename().string());
             for (const std::string& p : plugins)
                 if (p != "Rage.dll") writeTextFile(game / "plugins" / p, "changed with the others");
             // With only Rage.dll in the snapshot's plugins folder, one file is too few for this
             // test, so one more is looked for elsewhere in the snapshot. With two or more plugins
             // the search is skipped and extra stays empty.
             if (plugins.size() < 2) {
                 // Written with an explicit increment because the plain ++ of this iterator throws
                 // on an error, while increment reports it through ec.
                 for (auto it = fs::recursive_directory_iterator(snapshot, ec); it != fs::recursive_directory_iterator();
                      it.increment(ec)) {
                     if (!it->is_regular_file(ec)) continue;
                     const std::string rel = it->path().lexically_relative(snapshot).generic_string();
                     // Skips files directly in the snapshot folder, such as snapshot.manifest,
                     // which has no slash in its relative path, and everything under plugins,
                     // which the list above covers.
                     if (rel.find('/') == std::string::npos || rel.rfind("plugins/", 0) == 0) continue;
                     // The file must be one that may be restored and must exist in the game
                     // folder, so the write below changes an installed file instead of adding a
                     // new one.
                     if (!repair::isRestorableFile(rel) || !fs::exists(game / rel, ec)) continue;
                     extra = rel;
                     break;
                 }
                 if (!extra.empty()) writeTextFile(game / extra, "changed with the others");
             }
             select();
             // Makes the scripted dialog take every file offered instead of the single entry given
             // by choice.
             dialogScript().chooseAll = true;
             press(view, "Restore single files...");
             waitForTaskEnd(view, "several files restored");
         },
         [&] { return plugins.size() >= 2 || !extra.empty(); }},
        {"Restore file with several files chosen put them all back, and left a file that is not in the snapshot alone",
         {},
         [&] {
             // The expected content is read from the snapshot, since the text of the other plugins
             // is not known here. One file that differs makes the whole result false, and
             // Second.dll must still hold its own content.
             bool allBack = fileHolds(rage, "rage plugin");
             for (const std::string& p : plugins)
                 allBack = allBack && readWholeFile(game / "plugins" / p) == readWholeFile(snapshot / "plugins" / p);
             if (!extra.empty()) allBack = allBack && readWholeFile(game / extra) == readWholeFile(snapshot / extra);
             return allBack && fileHolds(second, secondContent);
         }},
        {"the result of restoring several files is shown in words", {},
         [] { return lastTextHas(tr("The files were restored from the snapshot and the result verified.")); }},

        // The check of the saved copies.
        {"", [&] {
             // An entry with an empty title only prepares: it has no check. Its result in selected
             // decides whether the two steps on checking files run.
             fs::remove(second, ec);
             selected = select();
         }},
        {"Check files is enabled when a complete snapshot is selected", {},
         [&] { return isButtonEnabled(view, "Check files"); }, {}, [&] { return selected; }},
        {"Check files says that every file in the snapshot is as it was saved",
         [&] {
             press(view, "Check files");
             waitForTaskEnd(view, "the snapshot check finished");
         },
         [] { return lastTextHas("are as they were saved"); }, {}, [&] { return selected; }},

        // Clean up with the default numbers.
        {"Clean up is enabled", [&] { rowsBeforeCleanUp = rows(); }, [&] { return isButtonEnabled(view, "Clean up..."); }},
        {"Clean up with the default numbers removes nothing when there are fewer snapshots, and says so",
         [&] {
             // The message and the row count are both checked, as the message alone would not show
             // that the list kept its snapshots.
             pressButtonChecked(view, "Clean up...", false);
             waitForPageRead(view);
             pumpEvents(200);
         },
         [&] { return lastTextHas("nothing to remove") && rows() == rowsBeforeCleanUp; }},

        // The unfinished-restore notice and its ways forward.
        {"no notice is shown when nothing is unfinished", {}, [&] { return !shownButton(view, "Next steps..."); }},
        {"an unfinished restore shows a notice with a button",
         [&] {
             // Imitates the note of a cancelled restore without interrupting one. The snapshot and
             // the game folder are real, but no folder called before_restore_example exists, which
             // is what later keeps Go back disabled.
             noticeText = "snapshot=" + name + "\nsafety=before_restore_example\nstate=cancelled\ngame=" +
                          platform::utf8OfPath(game) + "\n";
             writeTextFile(noticeFile, noticeText);
             // The notice file was written behind the view's back, so the view has to read the
             // folder again before the button can appear.
             press(view, "Refresh");
         },
         [&] { return noticeShown = shownButton(view, "Next steps..."); }},
        {"the notice says where the saved state is and gives the three ways forward",
         [&] { press(view, "Next steps..."); },
         [] {
             return lastTextHas("before_restore_example") && lastTextHas("FINISH") && lastTextHas("GO BACK") &&
                    lastTextHas("BY HAND");
         },
         {}, whenNotice},
        {"'Mark as dealt with' removed the notice",
         [&] {
             // Queued before the button is pressed, because the dialog is answered while that
             // press is being handled.
             if (shownButton(view, "Next steps..."))
                 queueDialogAction(tr("A restore did not finish"), [](wxDialog* d) {
                     wxButton* mark = findByLabel(d, tr("Mark as dealt with"));
                     recordResult(mark != nullptr, "the notice has the button 'Mark as dealt with'");
                     if (mark) clickIn(mark);
                 });
             pressButtonChecked(view, "Next steps...", false);
             waitForPageRead(view);
             pumpEvents(200);
         },
         [&] { return !fs::exists(noticeFile, ec) && !shownButton(view, "Next steps..."); }, {}, whenNotice},
        {"'Finish the restore' restored the snapshot again",
         [&] {
             // Changes the file again so that finishing the restore has a visible effect, and
             // writes the notice anew, since the previous step removed it.
             writeTextFile(rage, "changed after an interrupted restore");
             writeTextFile(noticeFile, noticeText);
             press(view, "Refresh");
             // Taken after the refresh and before the restore, so a new safety snapshot would show
             // as one row more.
             rowsBeforeFinish = rows();
             if (shownButton(view, "Next steps..."))
                 queueDialogAction(tr("A restore did not finish"), [](wxDialog* d) {
                     wxButton* back = findByLabel(d, tr("Go back"));
                     recordResult(back && !back->IsEnabled(),
                                  "Go back is shown but disabled when the saved state before the restore does not exist");
                     wxButton* finish = findByLabel(d, tr("Finish the restore"));
                     recordResult(finish && finish->IsEnabled(), "the notice has the button 'Finish the restore'");
                     // Clicked only when present and enabled: the event is sent directly to the
                     // handler and would not be held back by a disabled button.
                     if (finish && finish->IsEnabled()) clickIn(finish);
                 });
             pressButtonChecked(view, "Next steps...", false);
             waitForPageRead(view);
             pumpEvents(200);
             // The restore runs as a task of the view after the dialog has been answered, so the
             // folders may only be read once it has ended.
             waitForTaskEnd(view, "the finished restore");
         },
         [&] { return fileHolds(rage, "rage plugin"); }, {}, whenNotice},
        {"a restore that finished removed the notice", {},
         [&] { return !fs::exists(noticeFile, ec) && !shownButton(view, "Next steps..."); }, {}, whenNotice},
        {"'Finish the restore' took no new safety snapshot", {}, [&] { return rows() == rowsBeforeFinish; }, {},
         whenNotice},

        // Delete: the files are counted first, then the removal runs as the view's task.
        {"", [&] {
             // Keeps the last row with the prefix if there are several; safety stays empty if
             // there is none, and the Delete step is then left out.
             for (int i = 0; i < rows(); ++i) {
                 const wxString row = s.firstList()->GetItemText(i, 0);
                 if (row.StartsWith("before_restore_")) safety = row;
             }
             safetyFound = !safety.empty() && selectRowByText(s.firstList(), safety);
         }},
        {"Delete removed the selected snapshot and left the other",
         [&] {
             press(view, "Delete");
             auto* panel = dynamic_cast<SnapshotPanel*>(view);
             // Waits for both conditions because the deletion has two stages, counting and
             // removing, and being idle at one moment need not mean that both are over. If the
             // view is not a SnapshotPanel, the condition stays false.
             waitFor([panel] { return panel && !panel->isBusy() && panel->isSettled(); }, "the deletion");
         },
         [&] {
             // The list must drop from two rows to one: the safety snapshot's folder is gone,
             // while the first snapshot still has its manifest.
             return !fs::exists(snaps / textPath(safety), ec) && fs::exists(snapshot / "snapshot.manifest", ec) &&
                    rows() == 1;
         },
         {}, [&] { return safetyFound; }},

        {"Snapshots: the progress bar is hidden when no task is running", [&] { findChildOfType(view, gauges); },
         [&] { return !gauges.empty() && noGaugeShown(view); }},
        {"", [&] { saveScreenshot(s.frame, "gui_snapshots"); }},
    });
}

}  // namespace selftest
