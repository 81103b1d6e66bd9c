// "== view 2: Vehicles": the add-on pack "My Car" is installed from a ZIP
// file through the view, found by Scan, searched and filtered, its spawn
// names shown and copied, disabled and enabled alone and together with a
// second pack, opened in the archive viewer and deleted into the game
// folder's keep; a dlclist.xml line for a missing pack is pointed out and
// removed. Leaves "My Car" recorded with its pack folder gone, for the
// Library section.
#include <system_error>

#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/srchctrl.h>
#include <wx/textctrl.h>

#include "install/dlclist_edit.h"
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

// A null list counts as nothing selected, so a missing list fails the comparison with 2 and is not
// dereferenced.
int selectedRows(wxListCtrl* list) { return list ? list->GetSelectedItemCount() : 0; }

// Gives empty text both when the clipboard cannot be opened and when it holds no text; either way
// the caller's comparison fails.
wxString clipboardText() {
    wxString text;
    if (!wxTheClipboard->Open()) return text;
    wxTextDataObject data;
    if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) || wxTheClipboard->IsSupported(wxDF_TEXT))
        if (wxTheClipboard->GetData(data)) text = data.GetText();
    // Reached on each path after a successful Open, because a clipboard left open stays blocked
    // for other programs.
    wxTheClipboard->Close();
    return text;
}

// Looks for the text in the read-only fields at any place the search below the view finds them.
// Editable fields are passed over, so a name typed by the test is not taken for one the view
// shows.
bool readOnlyTextHas(wxWindow* view, const wxString& text) {
    std::vector<wxTextCtrl*> fields;
    findChildOfType(view, fields);
    for (wxTextCtrl* field : fields) {
        // The text part inside a search control is skipped by its parent, whether or not it
        // reports itself as editable.
        if (dynamic_cast<wxSearchCtrl*>(field->GetParent()) || field->IsEditable()) continue;
        if (field->GetValue().Contains(text)) return true;
    }
    return false;
}

// The focus may sit on an inner part of the search control, so the walk goes from the focused
// window up through its parents until it meets the first search control.
bool searchHasFocus(wxWindow* view) {
    std::vector<wxSearchCtrl*> searches;
    findChildOfType(view, searches);
    if (searches.empty()) return false;
    for (wxWindow* w = focusedWindow(); w; w = w->GetParent())
        if (w == searches.front()) return true;
    return false;
}

// Hands the command straight to the frame's handlers, which have run by the time ProcessEvent
// returns; no key press or open menu is needed.
void sendMenu(wxFrame* frame, int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame);
    frame->GetEventHandler()->ProcessEvent(event);
}

// Step 5: the status filter.
void filterSteps(wxWindow* view, GuiScenario& s) {
    std::vector<wxChoice*> choices;
    findChildOfType(view, choices);
    recordResult(choices.size() == 1, "the Vehicles view has a status filter");
    if (choices.size() != 1) return;
    // The only pack is enabled at this point, so item 2 must leave no rows and item 1 must leave
    // one.
    selectChoiceItem(choices[0], 2);
    recordResult(rowCount(s.firstList()) == 0, "the filter 'Disabled' hides an enabled pack");
    selectChoiceItem(choices[0], 1);
    recordResult(rowCount(s.firstList()) == 1, "the filter 'Enabled' shows it");
    // Neither filter may stay set: later steps look for "mycar" in this list while it is enabled
    // and while it is disabled.
    selectChoiceItem(choices[0], 0);
}

}  // namespace

// The steps depend on their order: each one starts from the packs, dlclist.xml lines and list rows
// the one before left behind. After most changes the game folder itself is checked, not just what
// the view shows.
void sectionVehicles(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiVehicles);
    const fs::path game = s.gameFolder;
    const fs::path dlcpacks = game / "mods" / "update" / "x64" / "dlcpacks";
    const fs::path packFolder = dlcpacks / "mycar";
    const fs::path secondFolder = dlcpacks / "mycar2";

    // The program edits only the OpenIV copy of update.rpf in mods, never the
    // game's own: the copy a user makes with OpenIV before installing packs.
    // (Made here, after the Install section, whose OpenIV package must find
    // no mods folder.)
    std::error_code ec;
    // Copied only when there is none, so a copy that already carries edits is not replaced.
    if (!fileExists(game / "mods" / "update" / "update.rpf")) {
        fs::create_directories(game / "mods" / "update", ec);
        fs::copy_file(game / "update" / "update.rpf", game / "mods" / "update" / "update.rpf", ec);
        logLine("    copied update/update.rpf to mods/update/update.rpf, as OpenIV does");
    }

    // 1, 2
    dialogScript().choice = 0;
    // The path has to be queued before the button is pressed, because the file dialog asks for it
    // while the press is being handled.
    queueDialogPath(s.archivesFolder / "My Car.zip");
    press(view, "Install...");
    waitForTaskEnd(view, "vehicle installed");
    statusLine(view);
    // The pack's file and its line are separate results of the install, so both are looked up in
    // the game folder.
    recordResult(fileExists(packFolder / "dlc.rpf") && dlclistHasPack(game, "mycar"),
                 "Install (vehicle, from a zip) put the pack in mods and added it to dlclist.xml");
    press(view, "Scan");
    waitForTaskEnd(view, "scan finished");
    recordResult(selectRowByText(s.firstList(), "mycar"), "the installed pack is listed after Scan");

    // 3 to 6: search, filter, Ctrl+F
    checkSearchField(view, "no such pack");
    // One pack is installed and none matches, hence "0 of 1"; the row count alone would not show
    // that the summary was updated.
    recordResult(rowCount(s.firstList()) == 0 && windowTextSummary(view).Contains("0 of 1 addon packs shown"),
                 "Search hides the packs that do not match, and says how many are shown");
    checkSearchField(view, "MYCAR");
    recordResult(rowCount(s.firstList()) == 1, "Search finds a pack by name, whatever the case");
    // An empty search brings the row back, so that the filter steps see the effect of the filter
    // alone.
    checkSearchField(view, wxString());
    filterSteps(view, s);
    sendMenu(s.frame, 6061);
    // Pending events are handled first, so a focus change that arrives late is seen by the check.
    pumpEvents(60);
    recordResult(searchHasFocus(view), "Ctrl+F puts the cursor in the search field");

    // 7 to 10: spawn names
    selectRowByText(s.firstList(), "mycar");
    recordResult(readOnlyTextHas(view, "mycar"), "Vehicles: the selected pack's spawn names are shown below the list");
    press(view, "Copy spawn names");
    const wxString copied = clipboardText();
    // Either line ending is accepted, since the clipboard may turn "\n" into "\r\n". The
    // comparison is exact, so a second name or a missing line end fails.
    recordResult(copied == "mycar\n" || copied == "mycar\r\n",
                 "Copy spawn names put the pack's spawn names on the clipboard");
    recordResult(noGaugeShown(view), "Vehicles: the progress bar is hidden after the scan has finished");
    saveScreenshot(s.frame, "gui_vehicles");

    // 11, 12: one pack
    press(view, "Disable");
    waitForTaskEnd(view, "pack disabled");
    recordResult(!dlclistHasPack(game, "mycar") && fileExists(packFolder / "dlc.rpf"),
                 "Disable removed the line from dlclist.xml and left the pack's files");
    // The row is selected anew before the press, so the step does not rely on the selection
    // outliving the task before it.
    selectRowByText(s.firstList(), "mycar");
    press(view, "Enable");
    waitForTaskEnd(view, "pack enabled");
    recordResult(dlclistHasPack(game, "mycar"), "Enable put the line back in dlclist.xml");

    // 13 to 18: two packs
    fs::copy(packFolder, secondFolder, fs::copy_options::recursive, ec);
    std::string error;
    // The line is written only after a successful copy, so a failed copy does not leave a line
    // without a pack.
    const bool second = !ec && installer::setPackInDlclist(game, "dlcpacks:/mycar2/", true, error);
    recordResult(second, "a second pack was put in the game folder");
    if (second) {
        press(view, "Scan");
        waitForTaskEnd(view, "scan finished");
        s.selectAllRows();
        recordResult(selectedRows(s.firstList()) == 2, "Vehicles: several packs can be selected at once");
        recordResult(isButtonEnabled(view, "Disable") && isButtonEnabled(view, "Enable") &&
                         !isButtonEnabled(view, "Delete") && !isButtonEnabled(view, "View RPF..."),
                     "with two packs selected Enable and Disable work, Delete and View RPF are for one pack only");
        // Taken before the press: with 3 backups now there must be 4 afterwards, while a separate
        // write for each pack would give 5.
        const int backups = s.countDlclistBackups();
        press(view, "Disable");
        waitForTaskEnd(view, "packs disabled");
        recordResult(!dlclistHasPack(game, "mycar") && !dlclistHasPack(game, "mycar2") &&
                         s.countDlclistBackups() == backups + 1,
                     "Disable on two packs removed both lines in one write of dlclist.xml (one backup)");
        s.selectAllRows();
        press(view, "Enable");
        waitForTaskEnd(view, "packs enabled");
        recordResult(dlclistHasPack(game, "mycar") && dlclistHasPack(game, "mycar2"),
                     "Enable on two packs put both lines back");
        // The line goes first and the folder after it. In the other order mycar2 would be a line
        // for a missing pack, which is what steps 21 and 22 set up on purpose.
        selectRowByText(s.firstList(), "mycar2");
        press(view, "Disable");
        waitForTaskEnd(view, "pack disabled");
        fs::remove_all(secondFolder, ec);
        press(view, "Scan");
        waitForTaskEnd(view, "scan finished");
    }
    // `second` is part of the condition, so this line fails as well when the second pack could not
    // be set up.
    recordResult(second && !dlclistHasPack(game, "mycar2") && dlclistHasPack(game, "mycar") &&
                     rowCount(s.firstList()) == 1,
                 "the second pack was removed again");

    // 19: the archive viewer
    selectRowByText(s.firstList(), "mycar");
    press(view, "View RPF...");
    pumpEvents(200);
    const wxString last = dialogScript().lastText;
    recordResult(last.Contains("dlc.rpf") || last.Contains("mycar"), "View RPF opened the archive window");

    // 20: delete
    const std::string rpfBytes = readWholeFile(packFolder / "dlc.rpf");
    selectRowByText(s.firstList(), "mycar");
    press(view, "Delete");
    waitForTaskEnd(view, "pack removed");
    statusLine(view);
    recordResult(!fileExists(packFolder) && !dlclistHasPack(game, "mycar"),
                 "Delete removed the pack from the game and its line from dlclist.xml");
    // Empty bytes fail at once, as they would prove nothing about the kept file. The search goes
    // by file name and contents, so the test need not know the folder's exact layout.
    recordResult(!rpfBytes.empty() && hasFileWithContents(game / ".vintrel" / "removed_addons", "dlc.rpf", rpfBytes),
                 "the removed pack is kept in .vintrel\\removed_addons");

    // 21, 22: a line for a missing pack
    const bool ghost = installer::setPackInDlclist(game, "dlcpacks:/ghostpack/", true, error);
    recordResult(ghost, "a line for a missing pack was put in dlclist.xml");
    if (ghost) {
        press(view, "Scan");
        waitForTaskEnd(view, "scan finished");
        recordResult(isControlShown(view, "Remove lines..."), "Vehicles: lines for missing packs are pointed out after Scan");
        press(view, "Remove lines...");
        waitForTaskEnd(view, "lines removed");
        // Lets the view handle its pending events, so that the notice has had time to disappear
        // before it is looked for.
        pumpEvents(60);
        recordResult(!dlclistHasPack(game, "ghostpack"), "Remove lines... removed the line for the missing pack");
        recordResult(!isControlShown(view, "Remove lines..."), "the notice is gone once the lines are removed");
    }
}

}  // namespace selftest
