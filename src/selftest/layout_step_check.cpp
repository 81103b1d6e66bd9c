// Layout test, Check view and key-settings editor: a row that can be
// repaired with the preview of its repair, and the editor with a selected
// setting; the files written for them are removed again.
#include <chrono>
#include <system_error>
#include <thread>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/listctrl.h>

#include "selftest/dialog_script.h"
#include "selftest/layout_checks.h"
#include "selftest/layout_test.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCheckPage = 5;
// The File menu's "Hotkey editor..." command.
constexpr int kHotkeyEditorCommand = 6052;

// The "Run checks" button being enabled is taken as the sign that no run is in progress.
void checksFinished(wxWindow* view, const char* label) {
    waitFor([view] { return isButtonEnabled(view, "Run checks"); }, label);
}

// Runs on the open dialog as its queued action. The dialog is cancelled at the end even if its
// list is missing or empty, so it does not stay open.
void showSelectedSetting(wxDialog* dialog) {
    const std::vector<wxListCtrl*> lists = listControlsOf(dialog);
    if (!lists.empty() && rowCount(lists.front()) > 0) {
        lists.front()->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                    wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        // Ten rounds of handling events and sleeping 10 ms, about 100 ms in all, let the
        // selection's details appear before they are measured and photographed.
        for (int i = 0; i < 10; ++i) {
            wxYield();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        checkTextFit(dialog, "hotkey editor with a selected setting");
        saveScreenshot(dialog, "hotkey_editor_selected");
    }
    cancelDialog(dialog);
}

}  // namespace

// The plugin is written after the page was opened, so a run already under way may miss it. Hence
// the wait, and then a second run that starts with the file in place.
void layoutCheckRepair(LayoutRun& run) {
    wxWindow* view = run.selectPage(kCheckPage, 0);
    const fs::path plugin = run.gameFolder / "plugins" / "LayoutMisplaced.dll";
    writeTextFile(plugin, "a layout test plugin built against Corvane");
    checksFinished(view, "checks finished");
    pressButtonChecked(view, "Run checks", true);
    checksFinished(view, "checks finished again");
    const std::vector<wxListCtrl*> lists = listControlsOf(view);
    wxListCtrl* list = lists.empty() ? nullptr : lists.front();
    // Stays -1 when no row carries the message, which fails the check below and skips the preview.
    int row = -1;
    for (int r = 0; r < rowCount(list); ++r)
        if (list->GetItemText(r, 2) == tr("Corvane plugins are in the wrong folder")) row = r;
    if (recordResult(row >= 0, "the check reports the misplaced plugin, so that the repair preview can be shown")) {
        list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        pumpEvents(200);
        checkTextFit(run.frame, "Check view with a row that can be repaired");
        saveScreenshot(run.frame, "check_with_repairable_row");
        // Queued before the press, under the preview's title, so that the preview is cancelled and
        // the misplaced file is not moved by the repair.
        queueDialogAction(tr("Repair - preview"), &cancelDialog);
        pressButtonChecked(view, "Repair selected...", true);
        waitForPageRead(view);
        pumpEvents(300);
    }
    // Outside the condition, so the file goes even when the row was not found.
    std::error_code ec;
    fs::remove(plugin, ec);
}

void layoutKeyEditor(LayoutRun& run) {
    const fs::path& game = run.gameFolder;
    // These files must exist before the editor opens, to give it settings to list. F9 with
    // LControlKey stands in two of them, and E twice in this one.
    writeTextFile(game / "corvane" / "keys.ini",
                  "OPEN_MENU_Key=F9\r\nOPEN_MENU_ModifierKey=LControlKey\r\nINTERACT_Key=E\r\nTALK_Key=E\r\n");
    writeTextFile(game / "plugins" / "Corvane" / "LayoutOther.ini", "[Keys]\nMenuKey=F9\nMenuModifierKey=LControlKey\n");
    writeTextFile(game / "menyooStuff" / "menyooConfig.ini", "open_key = 119\n");
    queueDialogAction(tr("Hotkey editor"), &showSelectedSetting);
    wxCommandEvent menu(wxEVT_MENU, kHotkeyEditorCommand);
    menu.SetEventObject(run.frame);
    run.frame->GetEventHandler()->ProcessEvent(menu);
    ticks(15);
    std::error_code ec;
    fs::remove_all(game / "corvane", ec);
    fs::remove_all(game / "menyooStuff", ec);
    // Only the file is removed here, unlike the two whole folders above, so anything else in
    // plugins/Corvane stays for other steps.
    fs::remove(game / "plugins" / "Corvane" / "LayoutOther.ini", ec);
}

}  // namespace selftest
