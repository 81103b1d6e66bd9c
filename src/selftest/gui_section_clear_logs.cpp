// The "--gui-test" section of the clear-logs dialog, opened three times from
// the Troubleshooting view: its preview read and cancelled, approved, and
// with no known log left. What it lists, what it moves and where to are read
// back from the game folder and from the test run's stand-in for the Trash.
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/simplebook.h>

#include <system_error>

#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "views/clear_logs_dialog.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

// What the scripted action saw in the preview, kept so that the section can judge it after the
// dialog has closed. A `rows` of -1 means that no list control was found or that the action never
// ran, which differs from a list with 0 rows.
struct PreviewSeen {
    wxString text;
    int rows = -1;
};

// The static object lives for the whole run, because a dialog action gets only the dialog and
// returns nothing. The action writes here and sectionClearLogs reads it afterwards.
PreviewSeen& previewSeen() {
    static PreviewSeen seen;
    return seen;
}

// Clears the record before filling it, so that nothing from an earlier preview can satisfy a
// check. It ends by cancelling, which makes this opening the one without approval.
void inspectClearLogsPreview(wxDialog* dialog) {
    PreviewSeen& seen = previewSeen();
    seen.text.clear();
    seen.rows = -1;
    collectWindowText(dialog, seen.text);
    const std::vector<wxListCtrl*> lists = listControlsOf(dialog);
    if (!lists.empty()) {
        wxListCtrl* list = lists.front();
        seen.rows = list->GetItemCount();
        // Appends three cells of each row (columns 0, 1 and 3) to the window text, so that the
        // section can search labels and table cells alike in one string.
        for (int row = 0; row < seen.rows; ++row)
            seen.text << " | " << list->GetItemText(row, 0) << " " << list->GetItemText(row, 1) << " "
                      << list->GetItemText(row, 3);
    }
    // The dialog's own Cancel (its progress row has one too, hidden until a move runs).
    auto* cancel = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL));
    recordResult(cancel && dialog->GetDefaultItem() == cancel, "Clear logs: Cancel is the default button of the preview");
    // The click goes to the dialog's own handler with the Cancel id. It is therefore sent even
    // when the button lookup above gave null and the check failed.
    wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
    click.SetEventObject(dialog);
    dialog->GetEventHandler()->ProcessEvent(click);
}

// A missing file gives false without being read: is_regular_file reports through the error code
// instead of throwing, and && stops there.
bool holds(const fs::path& file, const std::string& content) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && readWholeFile(file) == content;
}

}  // namespace

// Needs a game folder that already holds RagePluginHook.log, GTA5.exe and plugins/Rage.dll, since
// only the other files are written here. The three openings build on each other: cancelling must
// leave both logs for the approved move, and that move must leave none for the last opening.
void sectionClearLogs(GuiScenario& s) {
    const fs::path game = s.gameFolder;
    const fs::path recycle = s.snapshotFolder.parent_path() / "recycled_by_test";
    s.book->SetSelection(kGuiTroubleshooting);
    pumpEvents(200);
    wxWindow* view = s.book->GetPage(kGuiTroubleshooting);

    // Read before any dialog opens, because the approved move takes the file away and its content
    // is compared in the recycle folder later.
    const std::string kept = readWholeFile(game / "RagePluginHook.log");
    // 2048 bytes are exactly 2 x 1024, so the size column has a round value to show: 2 KB.
    const std::string scriptHook(2048, 's');
    const std::string unknown = "a log this program does not know";
    const std::string ini = "[Miscellaneous]\nConsoleKey=F4\n";
    const std::string inner = "a plugin's own log";
    writeTextFile(game / "ScriptHookV.log", scriptHook);
    // This file and the next two must not be listed: a log with an unknown name, a settings file,
    // and a log inside the plugins folder.
    writeTextFile(game / "Unknown.log", unknown);
    writeTextFile(game / "RagePluginHook.ini", ini);
    writeTextFile(s.pluginsFolder / "Inner.log", inner);

    // Queued before the button is pressed, so that the action is already waiting when a dialog
    // with this title opens.
    queueDialogAction(tr("Clear logs - preview"), &inspectClearLogsPreview);
    pressButtonChecked(view, "Clear logs...", true);
    waitFor([] { return !clearLogsRunningForTesting(); }, "the look for the logs, the preview and its move");
    pumpEvents(300);
    const PreviewSeen& seen = previewSeen();
    std::error_code ec;
    // The two rows are RagePluginHook.log, which was there before, and ScriptHookV.log, written
    // above. The starting value -1 fails here too.
    recordResult(seen.rows == 2, "Clear logs: the preview lists the two known logs - not the unknown log, the "
                                 "settings file or the plugin's own log");
    recordResult(seen.text.Contains("RagePluginHook.log") && seen.text.Contains("ScriptHookV.log") &&
                     seen.text.Contains("Script Hook V") && !seen.text.Contains("Unknown.log") &&
                     !seen.text.Contains("RagePluginHook.ini") && !seen.text.Contains("Inner.log"),
                 "Clear logs: each log is shown with what it belongs to");
    // The accepted spellings differ in decimals and in the decimal sign, so the check does not
    // depend on the number format in use.
    recordResult(seen.text.Contains("2.0 KB") || seen.text.Contains("2 KB") || seen.text.Contains("2,0 KB") ||
                     seen.text.Contains("2.00 KB"),
                 "Clear logs: each log is shown with its size");
    recordResult(seen.text.Contains("Selected files: 2 of 2,") && seen.text.Contains("in all."),
                 "Clear logs: the preview says how much the selected logs are in all");
    recordResult(seen.text.Contains("moved to the Trash") && seen.text.Contains("nothing is deleted for good"),
                 "Clear logs: the preview says that the files go to the Trash");
    recordResult(holds(game / "RagePluginHook.log", kept) && fs::exists(game / "ScriptHookV.log", ec),
                 "Clear logs: without approval nothing is removed");

    // "Move to the Trash" moves the logs in the preview's row; the preview ends with the move.
    queueDialogAction(tr("Clear logs - preview"), [](wxDialog* dialog) {
        clickButton(dialog, wxID_OK);
        waitFor([dialog] { return !isDialogOpen(dialog); }, "the logs were moved");
    });
    pressButtonChecked(view, "Clear logs...", true);
    waitFor([] { return !clearLogsRunningForTesting(); }, "the look for the logs, the preview and its move");
    pumpEvents(400);
    // Both logs must be gone from the game folder; the check of the recycle folder below then
    // tells a move from a deletion.
    recordResult(!fs::exists(game / "RagePluginHook.log", ec) && !fs::exists(game / "ScriptHookV.log", ec),
                 "Clear logs: after approval the known logs are gone");
    recordResult(holds(game / "Unknown.log", unknown) && holds(game / "RagePluginHook.ini", ini) &&
                     holds(s.pluginsFolder / "Inner.log", inner) && fs::exists(game / "GTA5.exe", ec) &&
                     fs::exists(game / "plugins" / "Rage.dll", ec),
                 "Clear logs: unknown logs, settings and mods were left alone");
    recordResult(dialogScript().lastText.Contains("2 log file(s) were moved to the Trash"),
                 "Clear logs: the result says how many were moved to the Trash");
    recordResult(hasFileWithContents(recycle, "RagePluginHook.log", kept) &&
                     hasFileWithContents(recycle, "ScriptHookV.log", scriptHook),
                 "Clear logs: the logs were moved with their content, not deleted (in the test: to a folder that "
                 "stands in for the Trash)");

    // No action is queued this time, because a message is expected instead of the preview. Its
    // text is read from the dialog script.
    pressButtonChecked(view, "Clear logs...", true);
    waitFor([] { return !clearLogsRunningForTesting(); }, "the look for the logs, the preview and its move");
    pumpEvents(300);
    recordResult(dialogScript().lastText.Contains("No known log files were found") &&
                     dialogScript().lastText.Contains("Other files are never touched."),
                 "Clear logs: with no known logs left it says so plainly and shows no preview");

    // Removes the three files that the dialog had to leave alone. The two known logs need no
    // clean-up, as the move took them. With the error code, a file that is already gone does not
    // throw.
    fs::remove(game / "Unknown.log", ec);
    fs::remove(game / "RagePluginHook.ini", ec);
    fs::remove(s.pluginsFolder / "Inner.log", ec);
}

}  // namespace selftest
