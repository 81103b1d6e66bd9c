// "== view 0: Library": the installations the earlier sections made
// ("Better Callouts", "Folder Mod", "My Car", "Loose") are searched, filtered
// by type and by a group of the user's own, their files checked, and all
// uninstalled again, by button and by the Delete key. Leaves no recorded
// installation and "Old.dll" as it was before "Better Callouts".
#include <system_error>

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/layout_checks.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

// Upper case without blanks, exactly as the filter and the group column must show it after
// trimming.
const char* const kGroup = "PATROL";

// Callers rely on the order of the result: in the Library view, index 0 is the type filter and
// index 1 the group filter.
std::vector<wxChoice*> choicesOf(wxWindow* view) {
    std::vector<wxChoice*> choices;
    findChildOfType(view, choices);
    return choices;
}

// Accepts null and then answers false. The comparison respects upper and lower case, so a group
// saved in other letters would not count.
bool offers(wxChoice* choice, const wxString& text) { return choice && choice->FindString(text, true) != wxNOT_FOUND; }

// The answer of "Set group...": the text typed into the dialog's field, then OK.
DialogAction typeGroup(const wxString& text) {
    // The text is captured by value, because the action runs later, when the dialog opens. Without
    // a text field OK is still pressed, so the dialog does not stay open and the checks afterwards
    // show the failure.
    return [text](wxDialog* dialog) {
        std::vector<wxTextCtrl*> fields;
        findChildOfType(dialog, fields);
        if (!fields.empty()) fields.front()->SetValue(text);
        clickButton(dialog, wxID_OK);
    };
}

// Step 5: each entry of the type filter shows exactly the installations of that type.
void walkTypeFilter(GuiScenario& s, wxChoice* types) {
    // Starts at entry 1, since entry 0 shows all types. Two things are tested together: `allMatch`
    // finds a row under the wrong type, and the sum of the rows finds one that is missing or shown
    // twice. Four installations with one type each must add up to 4.
    bool allMatch = true;
    int rows = 0;
    for (unsigned entry = 1; entry < types->GetCount(); ++entry) {
        selectChoiceItem(types, static_cast<int>(entry));
        wxListCtrl* list = s.firstList();
        const wxString type = types->GetString(entry);
        for (int row = 0; row < rowCount(list); ++row)
            if (list->GetItemText(row, 1) != type) allMatch = false;
        rows += rowCount(list);
    }
    recordResult(allMatch && rows == 4, "each type in the filter shows exactly the installations of that type");
    // Back to all types, as the later steps look for installations of any type.
    selectChoiceItem(types, 0);
}

// Steps 7 and 8: a group of the user's own, typed with blanks around it.
void groupSteps(GuiScenario& s, wxWindow* view, wxChoice* groups) {
    // Two blanks before the name, a tab and a blank after it: all of them must be gone from the
    // saved group.
    queueDialogAction(tr("Set group"), typeGroup(wxString("  ") + kGroup + "\t "));
    pressButtonChecked(view, "Set group...", false);
    pumpEvents(150);
    // Filters by the group only if it is offered; otherwise FindString would give wxNOT_FOUND as
    // the entry to select.
    if (recordResult(offers(groups, kGroup), "'Set group...' saved the group, trimmed, and the group filter offers it")) {
        selectChoiceItem(groups, groups->FindString(kGroup, true));
        wxListCtrl* list = s.firstList();
        recordResult(rowCount(list) == 1 && rowText(list, 0) == "My Car" && list->GetItemText(0, 6) == kGroup,
                     "the group filter shows only the installations in that group");
        // The whole list has to be back before the group is removed, because "My Car" is selected
        // again from it.
        selectChoiceItem(groups, 0);
    }
    selectRowByText(s.firstList(), "My Car");
    // "My Car" is the only member of the group, so an empty text leaves the group without any and
    // its entry has to disappear from the filter.
    queueDialogAction(tr("Set group"), typeGroup(wxString()));
    pressButtonChecked(view, "Set group...", false);
    pumpEvents(150);
    recordResult(!offers(groups, kGroup), "an empty group removes it, and the filter no longer offers it");
}

}  // namespace

// Depends on the installations of the earlier sections and uses them up, so it has to run after
// them. The searches and filters come first, while all four are there, and each is reset before
// the next step. The list is fetched anew through s.firstList() for most steps instead of being
// kept.
void sectionLibrary(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiLibrary);
    const fs::path plugins = s.pluginsFolder;

    // 1 to 4: search
    recordResult(rowCount(s.firstList()) == 4, "all four installations are in the library");
    // Lower case on purpose: it must still find "Better Callouts".
    checkSearchField(view, "callouts");
    recordResult(rowCount(s.firstList()) == 1 && rowText(s.firstList(), 0) == "Better Callouts" &&
                     windowTextSummary(view).Contains("1 of 4 installations shown"),
                 "Search shows only the installation that matches, and says how many are shown");
    checkSearchField(view, "nothing matches this");
    recordResult(rowCount(s.firstList()) == 0, "Search with no match shows an empty list");
    checkSearchField(view, wxString());
    recordResult(rowCount(s.firstList()) == 4, "an empty search shows everything again");

    // 5, 6: filters and buttons
    const std::vector<wxChoice*> choices = choicesOf(view);
    // Guards both uses of the vector, choices[0] here and choices[1] in the group steps. At least
    // three entries means the one for all types and two real types.
    const bool twoFilters = choices.size() == 2;
    if (recordResult(twoFilters && choices[0]->GetCount() >= 3,
                     "the Library has a type filter with the types that are installed, and a group filter"))
        walkTypeFilter(s, choices[0]);
    // No installation has been selected in this section yet, so all three buttons must be off.
    recordResult(!isButtonEnabled(view, "Uninstall") && !isButtonEnabled(view, "Open source page") &&
                     !isButtonEnabled(view, "Set group..."),
                 "Uninstall, 'Open source page' and 'Set group...' are disabled until an installation is selected");

    // 7, 8: groups
    if (twoFilters && selectRowByText(s.firstList(), "My Car")) groupSteps(s, view, choices[1]);

    // 9 to 11: the files of one installation and their check
    recordResult(selectRowByText(s.firstList(), "Better Callouts"), "the plugin installation can be selected");
    recordResult(rowCount(s.secondList()) == 3, "its three files are listed");
    recordResult(!isButtonEnabled(view, "Open source page"),
                 "'Open source page' stays disabled for an installation from a local file");
    pressButtonChecked(view, "Check files", true);
    waitForPageRead(view);
    logLine("    status: " + windowTextSummary(view));
    // Joins name and state as "name=state; ", so that one search ties the state to its file. The
    // plugin was disabled earlier and has ".disabled" added to its name on disk, but the list must
    // show it under its installed name.
    wxString files;
    wxListCtrl* fileList = s.secondList();
    for (int row = 0; row < rowCount(fileList); ++row)
        files << fileList->GetItemText(row, 0) << "=" << fileList->GetItemText(row, 3) << "; ";
    logLine("    files: " + files);
    recordResult(files.Contains("BetterCallouts.dll=Disabled") && !files.Contains("MISSING"),
                 "Check files shows the disabled plugin as disabled, not missing");
    saveScreenshot(s.frame, "gui_installed");

    // 12, 13: a removed file; the check of all installations
    selectRowByText(s.firstList(), "My Car");
    // The only file of this installation was removed before this section; the check has to find
    // that on disk.
    pressButtonChecked(view, "Check files", true);
    waitForPageRead(view);
    fileList = s.secondList();
    recordResult(rowCount(fileList) == 1 && fileList->GetItemText(0, 3) == "MISSING",
                 "Check files shows a file that was removed as missing");
    // Refresh leaves nothing selected, and the check then covers all installations instead of one.
    // Its outcome is read from the message it shows.
    pressButtonChecked(view, "Refresh", true);
    pressButtonChecked(view, "Check files", true);
    waitForPageRead(view);
    const wxString last = dialogScript().lastText;
    recordResult(last.Contains("differ from what was installed") && last.Contains("My Car"),
                 "Check files with nothing selected reports the installation with a problem");

    // 14: uninstall by button
    selectRowByText(s.firstList(), "Better Callouts");
    pressButtonChecked(view, "Uninstall", false);
    waitForPageRead(view);
    pumpEvents(300);
    // Both names of the plugin are tested, since removing only the enabled name would leave the
    // disabled file behind.
    recordResult(!fileExists(plugins / "BetterCallouts.dll.disabled") && !fileExists(plugins / "BetterCallouts.dll") &&
                     !fileExists(plugins / "BetterCallouts.ini"),
                 "Uninstall removed the plugin although it was disabled");
    // The Install section found "new version of old callouts" in this file, so the old text can
    // only be there if the original was kept and restored.
    recordResult(readWholeFile(plugins / "Old.dll") == "old callouts",
                 "Uninstall put back the file the installation had overwritten");
    logLine("    status: " + windowTextSummary(view));

    // 15 to 17: uninstall by the Delete key
    for (const char* name : {"My Car", "Folder Mod", "Loose"}) {
        // If the name cannot be selected, no Delete key is sent, as it could otherwise hit
        // whatever is selected at that moment.
        if (!recordResult(selectRowByText(s.firstList(), name),
                          wxString("the installation '") + name + "' can be selected"))
            continue;
        logLine("  key [Delete] in the list");
        wxListCtrl* list = s.firstList();
        // The key press is built by hand with the list as its source and goes directly to the
        // list's handler, so it does not depend on the keyboard focus. The wait below ends one
        // uninstall before the next name is looked up.
        wxListEvent key(wxEVT_LIST_KEY_DOWN, list->GetId());
        key.SetEventObject(list);
        key.SetKeyCode(WXK_DELETE);
        list->GetEventHandler()->ProcessEvent(key);
        waitForPageRead(view);
        pumpEvents(300);
    }
    // One was uninstalled by button and three by key, which accounts for all four.
    recordResult(rowCount(s.firstList()) == 0,
                 "the Delete key uninstalled each selected installation (after the confirmation), and the library is "
                 "empty");
    // "My Car" is not tested here, because its file was already missing before it was uninstalled.
    recordResult(!fileExists(plugins / "FromFolder.dll") && !fileExists(s.gameFolder / "plugins" / "Loose.dll"),
                 "the uninstalled files are gone from the game folder");
}

}  // namespace selftest
