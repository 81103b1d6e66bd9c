// "== view 3: Plugins": Scan lists the plugins; "BetterCallouts" is disabled
// through a guarded change with a targeted safety snapshot; "Rage" (not
// installed by the program) is disabled and enabled again; "Script" is
// deleted with a copy kept below "_backup"; "Loose.dll" is installed from a
// file into the chosen folder; an update of a plugin without a community-site
// id fails clearly and changes nothing; F5 reads the view again. Leaves
// "BetterCallouts.dll" disabled and "Loose" recorded, for the Library section.
#include <system_error>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "foundation/message.h"
#include "install/mod_site.h"
#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

}  // namespace

void sectionPlugins(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiPlugins);
    const fs::path game = s.gameFolder;
    const fs::path plugins = s.pluginsFolder;
    const fs::path rage = game / "plugins" / "Rage.dll";

    // 1 to 4
    press(view, "Scan");
    waitForTaskEnd(view, "plugin scan finished");
    recordResult(rowCount(s.firstList()) > 4, "the plugins are listed after Scan");
    recordResult(selectRowByText(s.firstList(), "BetterCallouts"), "the installed plugin is listed");
    const int repairs = s.countRepairEntries();
    press(view, "Disable");
    waitForTaskEnd(view, "plugin disabled");
    recordResult(fileExists(plugins / "BetterCallouts.dll.disabled") && !fileExists(plugins / "BetterCallouts.dll"),
                 "Disable renamed the plugin file to .disabled");
    recordResult(s.countRepairEntries() == repairs + 1,
                 "Disable went through the transaction engine with a targeted safety snapshot");
    statusLine(view);
    recordResult(noGaugeShown(view), "Plugins: the progress bar is hidden when no task is running");
    saveScreenshot(s.frame, "gui_plugins");

    // 5, 6: a plugin the program did not install
    selectRowByText(s.firstList(), "Rage");
    press(view, "Disable");
    waitForTaskEnd(view, "plugin disabled");
    recordResult(fileExists(game / "plugins" / "Rage.dll.disabled"),
                 "Disable works for a plugin that was not installed with the program");
    selectRowByText(s.firstList(), "Rage");
    press(view, "Enable");
    waitForTaskEnd(view, "plugin enabled");
    recordResult(fileExists(rage) && !fileExists(game / "plugins" / "Rage.dll.disabled"), "Enable renamed it back");

    // 7: delete
    selectRowByText(s.firstList(), "Script");
    press(view, "Delete");
    waitForTaskEnd(view, "plugin removed");
    recordResult(!fileExists(game / "scripts" / "Script.dll") &&
                     hasFileWithContents(game / "_backup", "Script.dll", "script"),
                 "Delete removed the plugin and kept a copy in _backup");

    // 8: install a loose plugin
    const fs::path loose = s.archivesFolder / "Loose.dll";
    writeTextFile(loose, "a loose plugin");
    queueDialogPath(loose);
    dialogScript().choice = 1;
    press(view, "Install...");
    waitForTaskEnd(view, "plugin installed");
    statusLine(view);
    recordResult(readWholeFile(game / "plugins" / "Loose.dll") == "a loose plugin",
                 "Install... put the chosen file in the chosen folder");

    // 9, 10: updates
    press(view, "Check for updates");
    waitForTaskEnd(view, "update check finished");
    statusLine(view);
    selectRowByText(s.firstList(), "Rage");
    press(view, "Update selected");
    waitForTaskEnd(view, "update attempt finished");
    statusLine(view);
    recordResult(windowTextSummary(view).Contains("failed") && readWholeFile(rage) == "rage plugin",
                 wxString("'Update selected' for a plugin without an ID on ") + installer::communitySiteHost +
                     " fails clearly and changes nothing");

    // 11, 12: Update all... with nothing to update
    recordResult(!isButtonEnabled(view, "Update all..."),
                 "'Update all...' is disabled when no plugin has a newer version");
    wxButton* all = lastButtonLabelled(view, wxString::FromUTF8(trUtf8("Update all...")));
    recordResult(all != nullptr, "the Plugins view has 'Update all...'");
    if (all) {
        wxCommandEvent click(wxEVT_BUTTON, all->GetId());
        click.SetEventObject(all);
        all->GetEventHandler()->ProcessEvent(click);
        pumpEvents(200);
        recordResult(!isCancelEnabled(view) && readWholeFile(rage) == "rage plugin",
                     "'Update all...' with nothing to update starts nothing and changes nothing");
    }

    // 13
    std::vector<wxTextCtrl*> fields;
    findChildOfType(view, fields);
    recordResult(fields.empty(), "the API key field is no longer in the Plugins view (it is in Settings)");

    // 14: F5
    const fs::path extra = game / "plugins" / "Extra.dll";
    writeTextFile(extra, "extra plugin");
    wxCommandEvent refresh(wxEVT_MENU, 6060);
    refresh.SetEventObject(s.frame);
    s.frame->GetEventHandler()->ProcessEvent(refresh);
    pumpEvents(60);
    waitForTaskEnd(view, "F5 scan finished");
    recordResult(selectRowByText(s.firstList(), "Extra"), "F5 (View > Refresh) read the Plugins view again");
    std::error_code ec;
    fs::remove(extra, ec);
}

}  // namespace selftest
