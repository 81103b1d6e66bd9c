// "== view 1: Install": a plugin mod from a ZIP file and one from an unpacked
// folder are installed through the view's controls; a file that only looks
// like a ZIP archive and an OpenIV package that cannot be installed give no
// plan and leave the game folder as it was. Leaves "Better Callouts" and
// "Folder Mod" recorded for the Library section.
#include <system_error>

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "ui/control_helpers.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

wxTextCtrl* sourceField(wxWindow* view) {
    std::vector<wxTextCtrl*> fields;
    findChildOfType(view, fields);
    return fields.empty() ? nullptr : fields.front();
}

// Presses "Install" and waits until the task has ended and `written` exists.
void installAndWait(wxWindow* view, const fs::path& written, const char* waitLabel) {
    pressButtonChecked(view, "Install", true);
    waitForPageRead(view);
    waitFor([view, written] { return !isCancelEnabled(view) && fileExists(written); }, waitLabel);
    pumpEvents(500);
}

// Step 5: a selected check shows its whole description below the table.
void checkDescriptions(wxWindow* view) {
    for (wxListCtrl* list : listControlsOf(view)) {
        if (list->GetColumnCount() != 4 || list->GetItemCount() < 1) continue;
        wxString description = list->GetItemText(0, 3);
        const long states = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;
        list->SetItemState(0, states, states);
        pumpEvents(200);
        description.Replace("\r\n", " ");
        description.Replace("\n", " ");
        recordResult(shownWindowWithText(view, description),
                     "Install: selecting a check shows its whole description below the table");
        recordResult(ui::rowText(list, 0).Contains(list->GetItemText(0, 3)),
                     "Install: the text for the row tip holds the whole description");
    }
}

bool someRowTipContains(wxWindow* view, const wxString& text) {
    for (wxListCtrl* list : listControlsOf(view))
        for (int row = 0; row < list->GetItemCount(); ++row)
            if (ui::rowText(list, row).Contains(text)) return true;
    return false;
}

}  // namespace

void sectionInstall(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiInstall);
    const fs::path plugins = s.pluginsFolder;

    // 1, 2
    recordResult(sourceField(view) != nullptr, "the Install tab has a source field");
    recordResult(!isButtonEnabled(view, "Install") && !isButtonEnabled(view, "Open in browser"),
                 "Install and 'Open in browser' are disabled until a mod is chosen");

    // 3 to 6: a plugin mod from a ZIP file, up to its plan
    queueDialogPath(s.archivesFolder / "Better Callouts.zip");
    pressButtonChecked(view, "Choose file...", true);
    waitFor([view] { return isButtonEnabled(view, "Install"); }, "the plan is ready");
    wxTextCtrl* field = sourceField(view);
    recordResult(field && field->GetValue().Contains("Better Callouts.zip"),
                 "'Choose file...' put the chosen file in the source field");
    statusLine(view);
    recordResult(noGaugeShown(view), "Install: the progress bar is hidden when the plan is ready");
    checkDescriptions(view);
    saveScreenshot(s.frame, "gui_install_plan");

    // 7
    installAndWait(view, plugins / "BetterCallouts.dll", "installation finished");
    recordResult(readWholeFile(plugins / "BetterCallouts.dll") == "better callouts" &&
                     readWholeFile(plugins / "Old.dll") == "new version of old callouts",
                 "Install (from a zip) put the plugin files in the game folder");

    // 8: an unpacked folder
    const fs::path folderMod = s.archivesFolder / "Folder Mod";
    writeTextFile(folderMod / "plugins" / "Corvane" / "FromFolder.dll", "from a folder");
    queueDialogPath(folderMod);
    pressButtonChecked(view, "Choose folder...", true);
    waitFor([view] { return isButtonEnabled(view, "Install"); }, "the plan for the folder is ready");
    installAndWait(view, plugins / "FromFolder.dll", "installation from a folder finished");
    recordResult(readWholeFile(plugins / "FromFolder.dll") == "from a folder",
                 "Install (from a folder) put the file in the game folder");

    // 9: a file that starts like a ZIP archive and is none
    const fs::path broken = s.archivesFolder / "nothing.zip";
    writeTextFile(broken, "PK this is not an archive");
    if (field) field->SetValue(pathText(broken));
    pressButtonChecked(view, "Fetch", true);
    waitForTaskEnd(view, "the broken archive was handled");
    pumpEvents(300);
    statusLine(view);
    recordResult(!isButtonEnabled(view, "Install"), "a broken archive gives no plan, and Install stays disabled");

    // 10, 11: an OpenIV package whose instruction cannot be carried out
    const fs::path x64e = s.gameFolder / "x64e.rpf";
    const std::string x64eBefore = readWholeFile(x64e);
    queueDialogPath(s.archivesFolder / "Oiv Package.oiv");
    pressButtonChecked(view, "Choose file...", true);
    waitForTaskEnd(view, "the OpenIV package was read");
    pumpEvents(300);
    statusLine(view);
    recordResult(someRowTipContains(view, "x64e.rpf"),
                 "an OpenIV package that cannot be installed here lists its instructions (x64e.rpf) under Skipped");
    recordResult(!isButtonEnabled(view, "Install"),
                 "an OpenIV package with an unsupported instruction gives no plan, and Install stays disabled");
    recordResult(!fileExists(s.gameFolder / "mods" / "update" / "x64" / "dlcpacks" / "oivpack") &&
                     readWholeFile(x64e) == x64eBefore,
                 "showing an OpenIV package changes nothing in the game folder");
    saveScreenshot(s.frame, "gui_install_oiv");
}

}  // namespace selftest
