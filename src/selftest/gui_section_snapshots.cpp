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
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "views/snapshot_panel.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

bool shownButton(wxWindow* view, const char* label) { return findByLabel(view, tr(label)) != nullptr; }

void clickIn(wxButton* button) {
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

bool fileHolds(const fs::path& p, const std::string& content) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && readWholeFile(p) == content;
}

}  // namespace

void sectionSnapshots(GuiScenario& s) {
    const fs::path game = s.gameFolder, snaps = s.snapshotFolder;
    const fs::path rage = game / "plugins" / "Rage.dll";
    // 1
    wxWindow* view = s.showView(kGuiSnapshots);
    if (!view) return;
    auto rows = [&s] { return rowCount(s.firstList()); };
    std::error_code ec;

    // 2: a snapshot cancelled at once.
    for (int i = 0; i < 6000; ++i)
        writeTextFile(game / "bulk" / ("f" + std::to_string(i) + ".bin"), "bulk file " + std::to_string(i));
    pressButtonChecked(view, "Create", false);
    waitForCheck(view);
    pressButtonChecked(view, "Cancel", false);
    waitForTaskEnd(view, "cancelled snapshot finished");
    statusLine(view);
    {
        wxString left;
        for (const auto& e : fs::directory_iterator(snaps, ec))
            if (e.is_directory(ec)) left << " " << pathText(e.path().filename());
        recordResult(rows() == 0 && left.empty(), "Cancel stopped the snapshot and the unfinished one was removed" +
                                                       (left.empty() ? wxString() : ": left in the snapshot folder:" + left));
    }

    // 3: a complete snapshot.
    fs::remove_all(game / "bulk", ec);
    press(view, "Create");
    waitForTaskEnd(view, "snapshot created");
    statusLine(view);
    recordResult(rows() == 1, "one snapshot is listed after Create");

    // 4
    const wxString field0 = statusFieldText(s.frame, 0), field2 = statusFieldText(s.frame, 2);
    const wxString firstRow = rows() > 0 ? s.firstList()->GetItemText(0, 0) : wxString("?");
    recordResult(field2.StartsWith(tr("Latest snapshot: ") + firstRow) && field0.StartsWith(tr("Snapshot created")),
                 "the status bar names the latest snapshot and the latest action: '" + field0 + "' / '" + field2 + "'");

    // 5
    const std::string name = rows() > 0 ? s.firstList()->GetItemText(0, 0).utf8_string() : std::string();
    const wxString nameText = wxString::FromUTF8(name);
    const fs::path snapshot = snaps / name;
    recordResult(!name.empty() && fs::is_regular_file(snapshot / "snapshot.manifest", ec) &&
                     !fs::exists(snapshot / "snapshot.incomplete", ec),
                 "the snapshot is on disk and complete");

    // 6
    recordResult(!isButtonEnabled(view, "Compare...") && !isButtonEnabled(view, "Restore...") &&
                     !isButtonEnabled(view, "Delete"),
                 "Compare, Restore and Delete are disabled until a snapshot is selected");

    // 7
    press(view, "What is not saved?");
    recordResult(lastTextHas("*.log") && lastTextHas("NOT restored"),
                 "the window that explains what is not saved lists the rules");

    // 8
    writeTextFile(rage, "changed by the gui test");
    writeTextFile(game / "added_by_test.txt", "added");
    const auto select = [&] { return !name.empty() && selectRowByText(s.firstList(), nameText); };
    recordResult(select(), "a snapshot row can be selected");

    // 9
    dialogScript().choice = 0;
    press(view, "Compare...");
    waitForTaskEnd(view, "compare finished");
    recordResult(lastTextHas("added_by_test.txt") && lastTextHas("plugins/Rage.dll"),
                 "Compare shows the added and the changed file");

    // 10
    select();
    if (isButtonEnabled(view, "Restore...")) queueDialogAction([](wxDialog* d) { clickButton(d, wxID_CANCEL); });
    press(view, "Restore...");
    pumpEvents(300);
    recordResult(fileHolds(rage, "changed by the gui test") && rows() == 1, "Cancel in the restore dialog changes nothing");

    // 11
    select();
    press(view, "Restore...");
    waitForTaskEnd(view, "restore finished");
    recordResult(fileHolds(rage, "rage plugin"), "Restore put the changed file back");
    recordResult(fs::exists(game / "added_by_test.txt", ec),
                 "Restore left the added file (the option to move it away was not ticked)");
    bool safetyListed = false;
    for (int i = 0; i < rows(); ++i)
        if (rowText(s.firstList(), i).StartsWith("before_restore_")) safetyListed = true;
    recordResult(safetyListed, "the state before the restore is listed as a snapshot");
    recordResult(lastTextHas("before_restore_") && lastTextHas(pathText(snaps)),
                 "the result names the safety snapshot and where it is");
    recordResult(!fs::exists(snaps / "_restore_not_finished.txt", ec), "a finished restore leaves no notice");

    // 12
    writeTextFile(rage, "changed again");
    select();
    if (isButtonEnabled(view, "Restore..."))
    queueDialogAction([](wxDialog* d) {
        std::vector<wxCheckBox*> boxes;
        findChildOfType(d, boxes);
        recordResult(boxes.size() == 2, "the restore dialog has its two options");
        if (boxes.size() == 2) {
            boxes[0]->SetValue(false);
            boxes[1]->SetValue(true);
        }
        clickButton(d, wxID_OK);
    });
    press(view, "Restore...");
    waitForTaskEnd(view, "restore with moved files finished");
    recordResult(fileHolds(rage, "rage plugin") && !fs::exists(game / "added_by_test.txt", ec),
                 "Restore with the option ticked moved the added file out of the game folder");
    recordResult(hasFileWithContents(snaps / "_moved_by_restore", "added_by_test.txt", "added"),
                 "the moved file is kept, not deleted");
    recordResult(lastTextHas("_moved_by_restore"), "the result says where the added file was moved");

    // 13
    writeTextFile(rage, "changed for one file");
    writeTextFile(game / "added_by_file_test.txt", "added");
    const int rowsBeforeFile = rows();
    select();
    recordResult(isButtonEnabled(view, "Restore single files..."), "Restore file is enabled when a snapshot is selected");

    // 14
    dialogScript().choice = 0;
    press(view, "Restore single files...");
    waitForTaskEnd(view, "file restore finished");
    recordResult(fileHolds(rage, "rage plugin"), "Restore file put the chosen file back");
    recordResult(fs::exists(game / "added_by_file_test.txt", ec), "Restore file left the added file alone");
    recordResult(lastTextHas(tr("The file was restored from the snapshot and the result verified.")),
                 "the result of Restore file is shown in words");
    recordResult(s.countRepairEntries() >= 1 && rows() == rowsBeforeFile,
                 "a targeted safety snapshot was taken, and it is not listed as a snapshot");

    // 15
    fs::remove(game / "added_by_file_test.txt", ec);
    writeTextFile(rage, "changed again");
    const fs::path second = game / "plugins" / "Second.dll";
    writeTextFile(second, "a file that is not in the snapshot");
    const std::string secondContent = readWholeFile(second);
    std::vector<std::string> plugins;
    for (const auto& e : fs::directory_iterator(snapshot / "plugins", ec))
        if (e.is_regular_file(ec)) plugins.push_back(e.path().filename().string());
    for (const std::string& p : plugins)
        if (p != "Rage.dll") writeTextFile(game / "plugins" / p, "changed with the others");
    std::string extra;
    if (plugins.size() < 2) {
        for (auto it = fs::recursive_directory_iterator(snapshot, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string rel = it->path().lexically_relative(snapshot).generic_string();
            if (rel.find('/') == std::string::npos || rel.rfind("plugins/", 0) == 0) continue;
            if (!repair::isRestorableFile(rel) || !fs::exists(game / rel, ec)) continue;
            extra = rel;
            break;
        }
        if (!extra.empty()) writeTextFile(game / extra, "changed with the others");
    }

    // 16
    select();
    dialogScript().chooseAll = true;
    press(view, "Restore single files...");
    waitForTaskEnd(view, "several files restored");
    recordResult(plugins.size() >= 2 || !extra.empty(), "the test has at least two files to restore together");
    bool allBack = fileHolds(rage, "rage plugin");
    for (const std::string& p : plugins)
        allBack = allBack && readWholeFile(game / "plugins" / p) == readWholeFile(snapshot / "plugins" / p);
    if (!extra.empty()) allBack = allBack && readWholeFile(game / extra) == readWholeFile(snapshot / extra);
    allBack = allBack && fileHolds(second, secondContent);
    recordResult(allBack, "Restore file with several files chosen put them all back, and left a file that is not in "
                          "the snapshot alone");
    recordResult(lastTextHas(tr("The files were restored from the snapshot and the result verified.")),
                 "the result of restoring several files is shown in words");

    // 17
    fs::remove(second, ec);
    if (select()) {
        recordResult(isButtonEnabled(view, "Check files"), "Check files is enabled when a complete snapshot is selected");
        press(view, "Check files");
        waitForTaskEnd(view, "the snapshot check finished");
        recordResult(lastTextHas("are as they were saved"),
                     "Check files says that every file in the snapshot is as it was saved");
    }

    // 18
    const int rowsBeforeCleanUp = rows();
    recordResult(isButtonEnabled(view, "Clean up..."), "Clean up is enabled");
    pressButtonChecked(view, "Clean up...", false);
    waitForPageRead(view);
    pumpEvents(200);
    recordResult(lastTextHas("nothing to remove") && rows() == rowsBeforeCleanUp,
                 "Clean up with the default numbers removes nothing when there are fewer snapshots, and says so");

    // 19
    recordResult(!shownButton(view, "Next steps..."), "no notice is shown when nothing is unfinished");

    // 20
    const fs::path noticeFile = snaps / "_restore_not_finished.txt";
    const std::string noticeText =
        "snapshot=" + name + "\nsafety=before_restore_example\nstate=cancelled\ngame=" + platform::utf8OfPath(game) + "\n";
    writeTextFile(noticeFile, noticeText);
    press(view, "Refresh");
    const bool noticeShown = recordResult(shownButton(view, "Next steps..."),
                                          "an unfinished restore shows a notice with a button");
    if (noticeShown) {
        // 21
        press(view, "Next steps...");
        recordResult(lastTextHas("before_restore_example") && lastTextHas("FINISH") && lastTextHas("GO BACK") &&
                         lastTextHas("BY HAND"),
                     "the notice says where the saved state is and gives the three ways forward");
        // 22
        if (shownButton(view, "Next steps..."))
        queueDialogAction([](wxDialog* d) {
            wxButton* mark = findByLabel(d, tr("Mark as dealt with"));
            recordResult(mark != nullptr, "the notice has the button 'Mark as dealt with'");
            if (mark) clickIn(mark);
        });
        pressButtonChecked(view, "Next steps...", false);
        waitForPageRead(view);
        pumpEvents(200);
        recordResult(!fs::exists(noticeFile, ec) && !shownButton(view, "Next steps..."),
                     "'Mark as dealt with' removed the notice");
        // 23
        writeTextFile(rage, "changed after an interrupted restore");
        writeTextFile(noticeFile, noticeText);
        press(view, "Refresh");
        const int rowsBeforeFinish = rows();
        if (shownButton(view, "Next steps..."))
        queueDialogAction([](wxDialog* d) {
            wxButton* back = findByLabel(d, tr("Go back"));
            recordResult(back && !back->IsEnabled(),
                         "Go back is shown but disabled when the saved state before the restore does not exist");
            wxButton* finish = findByLabel(d, tr("Finish the restore"));
            recordResult(finish && finish->IsEnabled(), "the notice has the button 'Finish the restore'");
            if (finish && finish->IsEnabled()) clickIn(finish);
        });
        pressButtonChecked(view, "Next steps...", false);
        waitForPageRead(view);
        pumpEvents(200);
        waitForTaskEnd(view, "the finished restore");
        recordResult(fileHolds(rage, "rage plugin"), "'Finish the restore' restored the snapshot again");
        // 24
        recordResult(!fs::exists(noticeFile, ec) && !shownButton(view, "Next steps..."),
                     "a restore that finished removed the notice");
        recordResult(rows() == rowsBeforeFinish, "'Finish the restore' took no new safety snapshot");
    }

    // 25
    wxString safety;
    for (int i = 0; i < rows(); ++i) {
        const wxString row = s.firstList()->GetItemText(i, 0);
        if (row.StartsWith("before_restore_")) safety = row;
    }
    if (!safety.empty() && selectRowByText(s.firstList(), safety)) {
        press(view, "Delete");
        // The files are counted first, then the removal runs as the view's task.
        auto* panel = dynamic_cast<SnapshotPanel*>(view);
        waitFor([panel] { return panel && !panel->isBusy() && panel->isSettled(); }, "the deletion");
        recordResult(!fs::exists(snaps / textPath(safety), ec) && fs::exists(snapshot / "snapshot.manifest", ec) &&
                         rows() == 1,
                     "Delete removed the selected snapshot and left the other");
    }

    // 26
    std::vector<wxGauge*> gauges;
    findChildOfType(view, gauges);
    recordResult(!gauges.empty() && noGaugeShown(view), "Snapshots: the progress bar is hidden when no task is running");

    // 27
    saveScreenshot(s.frame, "gui_snapshots");
}

}  // namespace selftest
