// "== view 5: Check": the checks run when the page is shown and on "Run
// checks", a row's details, a row's page opened three ways, and two repairs
// from start to end: the police-mod plugin in the wrong folder, and Script
// Hook V from a chosen package (first an invalid file, then the test
// archives' "ScriptHookV.zip" when it is there).
#include <memory>
#include <system_error>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/gui_steps.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "views/check_panel.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

// Looks at the path itself without following a link, so a link whose target is gone still counts
// as present. An error while reading the status counts as absent and does not throw.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Compares the whole text of column 2 and returns the first match, or -1. Rows can move when the
// checks run again, so a row number should not be kept across a run.
int findCheckRow(wxListCtrl* list, const wxString& text) {
    for (int row = 0; row < rowCount(list); ++row)
        if (list->GetItemText(row, 2) == text) return row;
    return -1;
}

// Matches only the start of the text, so the row is found whatever the check says after the name.
int findScriptHookVRow(wxListCtrl* list) {
    for (int row = 0; row < rowCount(list); ++row)
        if (list->GetItemText(row, 2).StartsWith("ScriptHookV")) return row;
    return -1;
}

// Ignores a row out of range, so the -1 of a failed search can be passed in directly. The waits
// give the view time to update its buttons, which the steps read right afterwards.
void selectRowAndSettle(wxListCtrl* list, int row) {
    if (!list || row < 0 || row >= rowCount(list)) return;
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    ticks(6);
    settle();
}

// A state of 0 under this mask removes both selection and focus from every row.
void clearSelection(wxListCtrl* list) {
    for (int row = 0; row < rowCount(list); ++row)
        list->SetItemState(row, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

// Relies on the button being disabled while the checks run: once it is enabled again, the table
// holds the new results.
void runChecksAndWait(wxWindow* view) {
    pressButtonChecked(view, "Run checks", false);
    waitFor([view] { return isButtonEnabled(view, "Run checks"); }, "checks finished");
}

wxButton* shownButton(wxWindow* dialog, const char* label) { return findByLabel(dialog, tr(label)); }

// Puts the separator in front of each value, so with a space the fields "a" and "b" give " a b".
// The leading space also keeps the first value apart from text it is appended to.
wxString textValues(wxWindow* dialog, const wxString& separator) {
    std::vector<wxTextCtrl*> fields;
    findChildOfType(dialog, fields);
    wxString text;
    for (wxTextCtrl* f : fields) text += separator + f->GetValue();
    return text;
}

// Sends the Cancel command to the dialog itself, so it closes without a Cancel button having to be
// found first.
void sendCancel(wxDialog* dialog) {
    wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
    cancel.SetEventObject(dialog);
    dialog->GetEventHandler()->ProcessEvent(cancel);
}

}  // namespace

// Works as one list of steps, each with a name, an action, a check, a detail for the report and a
// condition, of which the later ones may be left out. Steps with an empty name only prepare, log
// or take a screenshot. The steps share the locals below by reference and depend on their order,
// since each finds rows or changes files that the following ones use.
void sectionCheck(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiCheck);

    // What the steps find and hand on to the later ones. The dialogs' texts
    // are shared with the answers queued for them, which may outlive a step.
    wxListCtrl* list = nullptr;
    wxString details;
    std::vector<wxString> opened;
    // The value -1 means not found. The conditions below test it, so one missing row skips the
    // steps that need it and not the whole section.
    int pageRow = -1, misplacedRow = -1, legacyRow = -1, shvRow = -1;
    const fs::path pluginsRoot = s.gameFolder / "plugins";
    const wxString misplaced = tr("Corvane plugins are in the wrong folder");
    auto preview = std::make_shared<wxString>();
    auto packageText = std::make_shared<wxString>();
    // This archive may be absent. In that case the installation steps are skipped and a note is
    // logged.
    const fs::path package = s.archivesFolder / "ScriptHookV.zip";
    bool havePackage = false;
    // These are functions and not plain values because the rows are found only while the steps
    // run; a bool computed here would always be false.
    const auto withPage = [&] { return pageRow >= 0; };
    const auto withMisplaced = [&] { return misplacedRow >= 0; };
    const auto withShv = [&] { return shvRow >= 0; };
    const auto withPackage = [&] { return shvRow >= 0 && havePackage; };

    runSteps({
        {"the checks produced results when the tab was opened",
         [&] {
             waitFor([view] { return isButtonEnabled(view, "Run checks"); }, "checks finished");
             // Fetched once here and used by all later steps, so the steps rely on the page
             // keeping the same list control when the checks run again.
             list = s.firstList();
         },
         [&] { return rowCount(list) > 0; }},
        {"Run checks produced results",
         [&] {
             pressButtonChecked(view, "Run checks", false);
             waitFor([view] { return isButtonEnabled(view, "Run checks"); }, "checks finished again");
         },
         [&] { return rowCount(list) > 0; }},
        {"", [&] { logLine("    status: " + windowTextSummary(view)); }},

        // Details of row 0.
        {"Check: selecting a row shows its whole description below the table",
         [&] {
             // Column 3 holds the description. It stays empty when there are no rows, and the
             // check then fails instead of searching for an empty text.
             details = rowCount(list) > 0 ? list->GetItemText(0, 3) : wxString();
             if (rowCount(list) > 0)
                 list->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                    wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
             pumpEvents(200);
         },
         [&] { return !details.empty() && shownWindowWithText(view, details); }},

        // A row's page, three ways.
        {"Check: a row with a download page enables Open page",
         [&] {
             // Collects the addresses that the page asks to open. The lambda refers to the local
             // vector, so it must be removed before this function returns.
             setCheckPageOpenerOverride([&opened](const wxString& address) { opened.push_back(address); });
             // Stops at the first row that enables the button and leaves it selected, which the
             // next step needs when it presses "Open page".
             for (int row = 0; row < rowCount(list) && pageRow < 0; ++row) {
                 list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                    wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
                 pumpEvents(50);
                 if (isButtonEnabled(view, "Open page")) pageRow = row;
             }
         },
         withPage},
        {"Check: Open page, Enter and a double-click on the row open the row's page ",
         [&] {
             pressButtonChecked(view, "Open page", false);
             // The second way: this is the event a list sends when Enter is pressed on a row. It
             // names its row by index.
             wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
             activated.SetEventObject(list);
             activated.SetIndex(pageRow);
             list->GetEventHandler()->ProcessEvent(activated);
             pumpEvents(50);
             // The third way starts with the row no longer selected, so a handler that went by the
             // selection would not find it; the row has to come from the position of the click.
             list->SetItemState(pageRow, 0, wxLIST_STATE_SELECTED);
             // Scrolls the row into view first, so that its rectangle lies in the visible part of
             // the list.
             list->EnsureVisible(pageRow);
             pumpEvents(50);
             wxRect rect;
             list->GetItemRect(pageRow, rect);
             wxMouseEvent click(wxEVT_LEFT_DCLICK);
             click.SetId(list->GetId());
             click.SetEventObject(list);
             // Aims 40 units in from the left edge, or at a quarter of the width when the row is
             // narrow: at normal scaling a row 800 wide is hit at 40, one 100 wide at 25. Half the
             // height keeps the point off the neighbouring rows.
             click.m_x = rect.x + std::min(list->FromDIP(40), rect.width / 4);
             click.m_y = rect.y + rect.height / 2;
             list->GetEventHandler()->ProcessEvent(click);
             pumpEvents(50);
         },
         [&] {
             // Exactly three addresses are expected, one for each way. A double-click that opened
             // the page twice would make four and fail.
             return opened.size() == 3 && opened[0].StartsWith("http") && opened[1] == opened[0] &&
                    opened[2] == opened[0];
         },
         [&] {
             return wxString::Format("(%zu of 3 opened: %s)", opened.size(),
                                     opened.empty() ? wxString("-") : opened[0]);
         },
         withPage},
        {"", [&] {
             // Removes the lambda that refers to the local vector, before that vector goes out of
             // scope.
             setCheckPageOpenerOverride({});
             saveScreenshot(s.frame, "gui_check");
         }},

        {"Check has the button 'Repair selected...'", {},
         [&] { return findByLabel(view, tr("Repair selected...")) != nullptr; }},
        {"there is no button that repairs everything at once", {},
         [&] { return !findByLabel(view, tr("Repair all")) && !findByLabel(view, tr("Repair all...")); }},
        {"'Repair selected...' is disabled while no row is selected",
         [&] {
             // The checks run again after the selection is cleared, so the button is tested
             // against a fresh table with nothing chosen.
             clearSelection(list);
             runChecksAndWait(view);
         },
         [&] { return !isButtonEnabled(view, "Repair selected..."); }},

        // The police-mod plugin in the wrong folder.
        {"the check reports the Corvane plugin in the wrong folder",
         [&] {
             // The DLL is a small text with the word "Corvane" in it, placed directly in plugins
             // and not in plugins/Corvane. The settings file beside it lets a later step show that
             // the repair moves the DLL alone.
             writeTextFile(pluginsRoot / "MisplacedCallouts.dll", "xx Corvane yy");
             writeTextFile(pluginsRoot / "MisplacedCallouts.ini", "its settings");
             runChecksAndWait(view);
             // Found after the run, because the row exists only once the checks have seen the new
             // file.
             misplacedRow = findCheckRow(list, misplaced);
         },
         withMisplaced},
        {"", [&] { legacyRow = findCheckRow(list, "GTA V Legacy"); }, {}, {}, withMisplaced},
        {"'Repair selected...' is disabled for a row that cannot be repaired",
         [&] { selectRowAndSettle(list, legacyRow); }, [&] { return !isButtonEnabled(view, "Repair selected..."); },
         {}, [&] { return misplacedRow >= 0 && legacyRow >= 0; }},
        {"'Repair selected...' is enabled for the row that can be repaired",
         [&] { selectRowAndSettle(list, misplacedRow); }, [&] { return isButtonEnabled(view, "Repair selected..."); },
         {}, withMisplaced},
        {"the preview shows the move as one change, with where from and where to",
         [&] {
             // This first opening only reads. The lambda holds the shared text, records its checks
             // and then cancels, so the later step can show that nothing was changed without
             // approval.
             queueDialogAction(tr("Repair - preview"), [preview](wxDialog* dialog) {
                 collectWindowText(dialog, *preview);
                 *preview += textValues(dialog, " ");
                 wxButton* repair = shownButton(dialog, "Repair");
                 wxButton* cancel = shownButton(dialog, "Cancel");
                 recordResult(repair && repair->IsEnabled() && cancel, "the preview has Repair and Cancel");
                 recordResult(cancel && dialog->GetDefaultItem() == cancel, "Cancel is the default button of the preview");
                 sendCancel(dialog);
             });
             pressButtonChecked(view, "Repair selected...", false);
             waitForPageRead(view);
             pumpEvents(300);
             // The texts as written, whichever lines the dialog wrapped them into.
             preview->Replace("\n", " ");
         },
         [&] {
             return preview->Contains(
                 "Move: plugins/MisplacedCallouts.dll  ->  plugins/Corvane/MisplacedCallouts.dll");
         },
         {}, withMisplaced},
        {"the preview says that a safety snapshot is taken and how much space there is", {},
         [&] { return preview->Contains("Free space where the snapshot is saved: "); }, {}, withMisplaced},
        {"Cancel in the preview changes nothing", {},
         [&] {
             // The two folders differ: pluginsRoot is plugins, where the file was written, and
             // s.pluginsFolder is the place it would be moved to. Both are tested, so a copy would
             // be noticed as well as a move.
             return pathExists(pluginsRoot / "MisplacedCallouts.dll") &&
                    !pathExists(s.pluginsFolder / "MisplacedCallouts.dll");
         },
         {}, withMisplaced},
        {"the plugin was moved to plugins/Corvane",
         [&] {
             // The second opening approves the same repair.
             queueDialogAction(tr("Repair - preview"), [](wxDialog* dialog) { clickButton(dialog, wxID_OK); });
             // Searches for the row again instead of using misplacedRow, in case the table has
             // changed since.
             selectRowAndSettle(list, findCheckRow(list, misplaced));
             pressButtonChecked(view, "Repair selected...", false);
             waitForPageRead(view);
             // Needs both signs. The button alone may still be enabled before the repair has
             // begun, and the file alone may be gone while work is still going on.
             waitFor(
                 [view, pluginsRoot] {
                     return isButtonEnabled(view, "Run checks") && !pathExists(pluginsRoot / "MisplacedCallouts.dll");
                 },
                 "the repair finished");
             // Gives the checks that follow the repair time to start. Without the pause, the next
             // wait could see the button still enabled from before them and end too early.
             pumpEvents(400);
             waitFor([view] { return isButtonEnabled(view, "Run checks"); }, "the checks ran again after the repair");
         },
         [&] { return readWholeFile(s.pluginsFolder / "MisplacedCallouts.dll") == "xx Corvane yy"; }, {},
         withMisplaced},
        {"the file next to it was left alone", {},
         [&] { return readWholeFile(pluginsRoot / "MisplacedCallouts.ini") == "its settings"; }, {}, withMisplaced},
        {"the result says that the repair was made, and names the safety snapshot", {},
         [] {
             // The safety snapshot is recognised by "before_fix_" in its name, so the rest of the
             // name is not tested.
             const wxString last = dialogScript().lastText;
             return last.Contains("The repair was made and verified.") && last.Contains("before_fix_");
         },
         {}, withMisplaced},
        {"after the repair the check no longer reports the problem", {},
         [&] { return findCheckRow(list, misplaced) < 0; }, {}, withMisplaced},
        {"no repair is offered or started by itself afterwards", {},
         [&] { return !isButtonEnabled(view, "Repair selected..."); }, {}, withMisplaced},
        {"no notice about an unfinished repair is shown after a finished one", {},
         [&] { return findByLabel(view, tr("Restore...")) == nullptr; }, {}, withMisplaced},

        // Script Hook V from a chosen package.
        {"the check has a row about ScriptHookV", [&] { shvRow = findScriptHookVRow(list); }, withShv},
        {"an invalid ZIP is refused, and the preview says why",
         [&] {
             // The name ends in .zip but the content is plain text, so only a look inside the file
             // can refuse it.
             const fs::path notZip = s.archivesFolder / "not-a-zip.zip";
             writeTextFile(notZip, "this is not an archive");
             // Queues the answer to the file question, which has to be ready before the button is
             // pressed, as with the preview action below.
             queueDialogPath(notZip);
             queueDialogAction(tr("Repair - preview"), [packageText](wxDialog* dialog) {
                 *packageText += textValues(dialog, wxString());
                 wxButton* repair = shownButton(dialog, "Repair");
                 // Accepts a missing button as well as a disabled one, since neither lets the
                 // package be approved.
                 recordResult(!repair || !repair->IsEnabled(), "an invalid package cannot be approved");
                 sendCancel(dialog);
             });
             selectRowAndSettle(list, shvRow);
             pressButtonChecked(view, "Repair selected...", false);
             waitForPageRead(view);
             pumpEvents(300);
         },
         [&] { return packageText->Contains("The file is not a valid ZIP archive."); }, {}, withShv},
        {"nothing was installed from the invalid file", {},
         [&] { return !pathExists(s.gameFolder / "ScriptHookV.dll"); }, {}, withShv},
        {"", [&] { havePackage = pathExists(package); }, {}, {}, withShv},
        {"ScriptHookV.dll and the ASI loader were installed from the chosen package",
         [&] {
             queueDialogPath(package);
             queueDialogAction(tr("Repair - preview"), [](wxDialog* dialog) {
                 std::vector<wxCheckBox*> boxes;
                 findChildOfType(dialog, boxes);
                 wxButton* repair = shownButton(dialog, "Repair");
                 // Has to come before the box is ticked, because it shows that the button starts
                 // out disabled. It also guards boxes[0] through the same count of one.
                 recordResult(boxes.size() == 1 && repair && !repair->IsEnabled(),
                              "a package without a download mark needs an extra confirmation before Repair is enabled");
                 if (boxes.size() == 1) {
                     // SetValue on a check box sends no event, so the event is sent by hand below;
                     // otherwise the dialog would not learn of the tick and Repair would stay
                     // disabled.
                     boxes[0]->SetValue(true);
                     wxCommandEvent ticked(wxEVT_CHECKBOX, boxes[0]->GetId());
                     ticked.SetEventObject(boxes[0]);
                     ticked.SetInt(1);
                     boxes[0]->GetEventHandler()->ProcessEvent(ticked);
                 }
                 recordResult(repair && repair->IsEnabled(), "Repair is enabled once the confirmation is ticked");
                 recordResult(textValues(dialog, wxString()).Contains("This program cannot prove that the package is "
                                                                      "genuine."),
                              "the preview says that the package cannot be proven genuine");
                 // Approves the package, so from here on files are really written to the game
                 // folder.
                 clickButton(dialog, wxID_OK);
             });
             selectRowAndSettle(list, shvRow);
             pressButtonChecked(view, "Repair selected...", false);
             waitForPageRead(view);
             // Copied into a local so that the wait below can capture the path by value.
             const fs::path game = s.gameFolder;
             // The DLL was shown to be absent after the refused file, so its appearance is a sign
             // of this installation. The button tells that the work has ended too.
             waitFor([view, game] { return isButtonEnabled(view, "Run checks") && pathExists(game / "ScriptHookV.dll"); },
                     "the package repair finished");
             // The same pause as after the first repair, so that the last wait meets the new run
             // of the checks and not the moment before it.
             pumpEvents(400);
             waitFor([view] { return isButtonEnabled(view, "Run checks"); },
                     "the checks ran again after the package repair");
         },
         [&] { return pathExists(s.gameFolder / "ScriptHookV.dll") && pathExists(s.gameFolder / "dinput8.dll"); }, {},
         withPackage},
        {"the trainer in the package was not installed", {},
         [&] { return !pathExists(s.gameFolder / "NativeTrainer.asi"); }, {}, withPackage},
        {"", [] { logLine("    NOTE: no ScriptHookV.zip among the test archives; the package repair was not run"); }, {},
         {}, [&] { return shvRow >= 0 && !havePackage; }},

        {"", [&] { saveScreenshot(s.frame, "gui_check_after_repair"); }},
    });
}

}  // namespace selftest
