// The "--gui-test" section of the Snapshots view's dialogs: snapshot
// archives (make, verify, a damaged one, import, delete), mod profiles (two
// saved, a switch back to the first) and scheduled snapshots (a daily
// schedule saved, a skipped run shown, the schedule turned off). Every step
// is read back from the folders and the settings store.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/textctrl.h>

#include <fstream>
#include <map>
#include <system_error>

#include "platform/pathtext.h"
#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;
using FileMap = std::map<std::string, std::string>;

// Maps each regular file below the folder, by its relative path with forward slashes, to its whole
// content. Comparing two such maps with == therefore catches an added, a missing and a changed
// file in one test.
FileMap listGameFiles(const fs::path& folder) {
    FileMap files;
    std::error_code ec;
    // The error_code overloads keep the walk from throwing. A folder that cannot be opened gives
    // an empty map, and an error while advancing ends the walk with the files read so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file follows links, so the second test is what keeps a link to a file out of
        // the map.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        files[relativePathUnder(it->path(), folder).generic_string()] = readWholeFile(it->path());
    }
    return files;
}

// rfind with position 0 is a prefix test on the relative path: ".vintrel/a.txt" is dropped, while
// "plugins/.vintrel/a.txt" stays. The loop header has no increment because erase already returns
// the next valid iterator.
FileMap listGameFilesOutsideWorkFolder(const fs::path& folder) {
    FileMap files = listGameFiles(folder);
    for (auto it = files.begin(); it != files.end();)
        it = it->first.rfind(".vintrel", 0) == 0 ? files.erase(it) : std::next(it);
    return files;
}

// Runs the button's handlers directly, inside this call, instead of simulating the mouse. The
// event object is set because handlers may ask which control sent the click. Nothing here tests
// whether the button is enabled, so callers check that themselves where it matters.
void pressOwn(wxButton* button) {
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// The label goes through tr() first, so callers pass the English text and the search works in
// whatever language the window is shown. Callers test the result for null before they use it.
wxButton* shownButton(wxWindow* window, const char* label) { return findByLabel(window, tr(label)); }

// Lets the events that the last change caused be handled, so that buttons can update their state
// before the next check reads it.
void yields(int n) {
    for (int i = 0; i < n; ++i) wxYield();
}

// The last argument is the mask of the states to change, so both are set together and the row's
// other states stay as they are.
void selectRow(wxListCtrl* list, long row) {
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

// Each part calls this first and reads s.currentView only afterwards, so that it works on the
// Snapshots page and not on the one shown before.
void showSnapshots(GuiScenario& s) {
    s.showView(kGuiSnapshots);
    s.book->SetSelection(kGuiSnapshots);
    pumpEvents(200);
}

// ---- dialog actions

void checkOneArchive(wxDialog* d) {
    const std::vector<wxListCtrl*> lists = listControlsOf(d);
    // This result guards lists[0] below. On failure the dialog is cancelled, because it would
    // otherwise stay open and block the steps that follow.
    const bool one = recordResult(lists.size() == 1 && rowCount(lists[0]) == 1, "Archive: the list shows the one archive");
    if (!one) {
        clickButton(d, wxID_CANCEL);
        return;
    }
    wxButton* verify = shownButton(d, "Verify");
    // Has to be read before selectRow, since the selection is what should enable the button.
    recordResult(verify && !verify->IsEnabled(), "Archive: 'Verify' needs a selected archive");
    selectRow(lists[0], 0);
    yields(5);
    if (verify) pressOwn(verify);
}

// Builds an action that selects the first archive, if there is one, and presses the given button,
// or cancels when the button is not found. The lambda keeps only the pointer to the label and runs
// later, so the label must outlive the queue; the callers pass string literals.
DialogAction pressInArchives(const char* label) {
    return [label](wxDialog* d) {
        const std::vector<wxListCtrl*> lists = listControlsOf(d);
        if (!lists.empty() && rowCount(lists[0]) > 0) lists[0]->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        yields(5);
        if (wxButton* b = shownButton(d, label))
            pressOwn(b);
        else
            clickButton(d, wxID_CANCEL);
    };
}

// The name is captured by value because the dialog runs the action after this function has
// returned.
DialogAction saveProfile(const wxString& name) {
    return [name](wxDialog* d) {
        std::vector<wxTextCtrl*> fields;
        findChildOfType(d, fields);
        if (!recordResult(fields.size() == 1, "Profiles: the dialog has one name field")) {
            clickButton(d, wxID_CANCEL);
            return;
        }
        // SetValue sends a text event, as typing does, which lets the dialog react to the name;
        // ChangeValue would set the text silently.
        fields[0]->SetValue(name);
        yields(5);
        wxButton* save = shownButton(d, "Save current as profile");
        if (!recordResult(save && save->IsEnabled(), "Profiles: 'Save current as profile' is enabled once a name is written")) {
            clickButton(d, wxID_CANCEL);
            return;
        }
        pressOwn(save);
    };
}

// Selects row 0, which has to be the profile saved first: profilesPart then expects "Gui patrol"
// in the result and the files that belong to it.
void switchProfile(wxDialog* d) {
    const std::vector<wxListCtrl*> lists = listControlsOf(d);
    if (!recordResult(lists.size() == 1 && rowCount(lists[0]) == 2, "Profiles: the list shows the two profiles")) {
        clickButton(d, wxID_CANCEL);
        return;
    }
    wxButton* switchButton = shownButton(d, "Switch to...");
    recordResult(switchButton && !switchButton->IsEnabled(), "Profiles: 'Switch to...' needs a selected profile");
    selectRow(lists[0], 0);
    yields(5);
    if (switchButton) pressOwn(switchButton);
}

// Callers pick the buttons by position: 0 is Off, 1 weekly, 2 daily and 3 every few hours. A
// change of their order in the dialog has to be followed here.
std::vector<wxRadioButton*> radiosOf(wxDialog* d) {
    std::vector<wxRadioButton*> radios;
    findChildOfType(d, radios);
    return radios;
}

// SetValue on a radio button sends no event, so the event is sent by hand; without it the dialog's
// handlers would not learn of the choice.
void chooseRadio(wxRadioButton* radio) {
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(event);
}

// Finds the control by its window name, which is translated like a label, and returns null when no
// choice has that name.
wxChoice* choiceNamed(wxDialog* d, const char* name) {
    std::vector<wxChoice*> choices;
    findChildOfType(d, choices);
    for (wxChoice* c : choices)
        if (c->GetName() == tr(name)) return c;
    return nullptr;
}

void chooseDailyAt0430(wxDialog* d) {
    const std::vector<wxRadioButton*> radios = radiosOf(d);
    if (!recordResult(radios.size() == 4, "Schedule: the dialog has Off, weekly, daily and every few hours")) {
        clickButton(d, wxID_CANCEL);
        return;
    }
    // Tests the state before chooseRadio changes it below, so this must stay ahead of that call.
    recordResult(radios[0]->GetValue() && radios[1]->IsEnabled() && radios[2]->IsEnabled() && radios[3]->IsEnabled(),
                 "Schedule: it is off at first, and every schedule can be chosen");
    wxButton* cancel = shownButton(d, "Cancel");
    recordResult(cancel && d->GetDefaultItem() == cancel, "Schedule: Cancel is the default button");
    chooseRadio(radios[2]);
    wxChoice* hour = choiceNamed(d, "Hour");
    wxChoice* minute = choiceNamed(d, "Minute");
    // Both lists count from zero, so an index equals its number: index 4 is "04" and index 30 is
    // minute 30. That is why selecting 4 and 30 must be read back from the settings as 04:30.
    recordResult(hour && minute && hour->GetCount() == 24 && hour->GetString(4) == "04" && minute->GetCount() == 60 &&
                     minute->GetString(5) == "05",
                 "Schedule: the time is chosen as HH:mm");
    if (hour) hour->SetSelection(4);
    if (minute) minute->SetSelection(30);
    // Collected after the daily button was chosen, because the second sentence looked for below
    // belongs to that choice.
    wxString texts;
    collectWindowText(d, texts);
    recordResult(texts.Contains(tr("No scheduled run yet. The first one is shown here after it has run.")) &&
                     texts.Contains(tr("Every day at the chosen time. The day of the week is not used.")),
                 "Schedule: with no runs yet it says so, and it says which fields the chosen schedule uses");
    clickButton(d, wxID_OK);
}

// Carries the row count out of the dialog action, which has no return value. It stays at -1 when
// the action did not run or found no list, so that case differs from an empty list with 0 rows.
int latestRunRows = -1;

// Leaves with Cancel, so looking at the saved schedule does not save it again.
void reopenSchedule(wxDialog* d) {
    const std::vector<wxListCtrl*> lists = listControlsOf(d);
    if (!lists.empty()) latestRunRows = rowCount(lists[0]);
    const std::vector<wxRadioButton*> radios = radiosOf(d);
    recordResult(radios.size() == 4 && radios[2]->GetValue(), "Schedule: the dialog opens with the saved schedule");
    clickButton(d, wxID_CANCEL);
}

void turnScheduleOff(wxDialog* d) {
    const std::vector<wxRadioButton*> radios = radiosOf(d);
    if (!radios.empty()) chooseRadio(radios[0]);
    clickButton(d, wxID_OK);
}

// Get(false) does not create a settings object when none exists. That case gives an empty text,
// which matches none of the expected values.
wxString configText(const char* key) {
    wxConfigBase* config = wxConfigBase::Get(false);
    return config ? config->Read(key, wxString()) : wxString();
}

// Uses -1 for a missing value, because 0 is a real hour and a real minute.
long configNumber(const char* key) {
    wxConfigBase* config = wxConfigBase::Get(false);
    long v = -1;
    if (config) config->Read(key, &v, -1L);
    return v;
}

// ---- the three parts

void archives(GuiScenario& s) {
    showSnapshots(s);
    wxWindow* view = s.currentView;
    wxListCtrl* list = s.firstList();
    long archivedRow = -1;
    // Column 1 holds the status, and the first complete row wins. With no list the loop does not
    // run, archivedRow stays -1 and the check below returns before the list is used.
    for (int i = 0; list && i < rowCount(list); ++i)
        if (list->GetItemText(i, 1) == tr("Complete")) {
            archivedRow = i;
            break;
        }
    if (!recordResult(archivedRow >= 0, "Archive: there is a complete manual snapshot to make an archive of")) return;
    const wxString archivedName = list->GetItemText(archivedRow, 0);
    // The name is passed on as UTF-8, so that letters outside ASCII survive the way into a path.
    const fs::path archive = s.snapshotFolder / "_archives" / platform::pathFromUtf8(archivedName.utf8_string() + ".zip");
    // Taken before the first archive is made, and compared after the import. It includes the work
    // folder, unlike the comparison for profiles.
    const FileMap filesBefore = listGameFiles(s.gameFolder);
    // A row may still be selected from earlier, and then an enabled button is correct; hence the
    // second condition.
    recordResult(!isButtonEnabled(view, "Make archive") || list->GetSelectedItemCount() > 0,
                 "Archive: 'Make archive' needs a selected snapshot");
    selectRow(list, archivedRow);
    pumpEvents(100);
    recordResult(isButtonEnabled(view, "Make archive"), "Archive: 'Make archive' is enabled for a complete snapshot");
    pressButtonChecked(view, "Make archive", true);
    waitForTaskEnd(view, "the archive was made");
    pumpEvents(200);
    std::error_code ec;
    // The suffix is added to a temporary copy of the path, so archive itself keeps its name for
    // the later steps.
    recordResult(fs::exists(archive, ec) && !fs::exists(fs::path(archive) += ".partial", ec),
                 "Archive: the archive was made under its name, with no partial file left");
    recordResult(lastTextHas(tr("The archive was made and checked")), "Archive: the result says that the archive was checked");

    // Queued before the button is pressed, because the answer must be waiting when the dialog
    // opens. The same order holds for the other dialogs here.
    queueDialogAction(tr("Snapshot archives"), &checkOneArchive);
    pressButtonChecked(view, "Archives...", true);
    waitForPageRead(view);
    waitForTaskEnd(view, "the archive was verified");
    pumpEvents(200);
    recordResult(lastTextHas(tr("The archive is whole")), "Archive: verifying the archive says that it is whole");

    // Keeps the good bytes, so the archive can be put back after the damage test.
    const std::string copy = readWholeFile(archive);
    std::string damaged = copy;
    // Changes one byte a third of the way in and keeps the length: in a 900-byte file it is byte
    // 300, and a value of 0x50 there becomes 0x05. XOR with a value other than zero always gives a
    // different byte. The test for empty avoids an index into nothing.
    if (!damaged.empty()) damaged[damaged.size() / 3] = static_cast<char>(damaged[damaged.size() / 3] ^ 0x55);
    writeTextFile(archive, damaged);
    queueDialogAction(tr("Snapshot archives"), pressInArchives("Verify"));
    pressButtonChecked(view, "Archives...", true);
    waitForPageRead(view);
    waitForTaskEnd(view, "the damaged archive was verified");
    pumpEvents(200);
    recordResult(lastTextHas(tr("The archive did not pass the check")) || lastTextHas("damaged"),
                 "Archive: a damaged archive does not pass the check");
    // The import below needs the whole archive again.
    writeTextFile(archive, copy);

    const int rowsBeforeImport = rowCount(s.firstList());
    queueDialogAction(tr("Snapshot archives"), pressInArchives("Import"));
    pressButtonChecked(view, "Archives...", true);
    waitForPageRead(view);
    // Waits for both signs, the end of the task and the new row: with 3 snapshots before, it goes
    // on once 4 are listed and Cancel is disabled.
    waitFor([&] { return !isCancelEnabled(view) && rowCount(s.firstList()) == rowsBeforeImport + 1; },
            "the archive was imported");
    pumpEvents(200);
    bool imported = false;
    for (int i = 0; i < rowCount(s.firstList()); ++i)
        if (s.firstList()->GetItemText(i, 0) == archivedName + "_imported") imported = true;
    recordResult(imported, "Archive: the import is a new snapshot, named so that it does not replace the original");
    recordResult(lastTextHas(tr("The game folder was not changed")),
                 "Archive: the result says that the game folder was not changed");
    recordResult(listGameFiles(s.gameFolder) == filesBefore, "Archive: importing changed nothing in the game folder");

    queueDialogAction(tr("Snapshot archives"), pressInArchives("Delete..."));
    pressButtonChecked(view, "Archives...", true);
    waitForPageRead(view);
    pumpEvents(300);
    // The count still includes the imported snapshot, so the number expected is one more than
    // before the import.
    recordResult(!fs::exists(archive, ec) && rowCount(s.firstList()) == rowsBeforeImport + 1,
                 "Archive: deleting the archive removes the archive only, not the snapshots");
    saveScreenshot(s.frame, "gui_snapshots_archives");
}

// Returns only after the task has ended, so profilesPart can change the plugins folder between two
// saves without touching the first profile.
void saveProfileByDialog(wxWindow* view, const wxString& name) {
    queueDialogAction(tr("Mod profiles"), saveProfile(name));
    pressButtonChecked(view, "Profiles...", true);
    waitForPageRead(view);
    waitForTaskEnd(view, "the profile was saved");
    pumpEvents(200);
    settle();
}

void profilesPart(GuiScenario& s) {
    showSnapshots(s);
    wxWindow* view = s.currentView;
    // The files under ".vintrel" are left out, so that what the program writes there does not
    // count as a difference.
    const FileMap profileFiles = listGameFilesOutsideWorkFolder(s.gameFolder);
    saveProfileByDialog(view, "Gui patrol");
    recordResult(lastTextHas("Gui patrol"), "Profiles: the result names the profile that was saved");
    // Makes the two profiles differ. Without this file the comparison at the end would hold even
    // if the switch did nothing; with it, the switch has to remove the file.
    writeTextFile(s.pluginsFolder / "GuiProfileOnly.dll", "only in the second profile");
    saveProfileByDialog(view, "Gui pursuit");
    queueDialogAction(tr("Mod profiles"), &switchProfile);
    pressButtonChecked(view, "Profiles...", true);
    waitForPageRead(view);
    waitForTaskEnd(view, "the profile was switched");
    pumpEvents(200);
    recordResult(lastTextHas("Gui patrol"), "Profiles: the result names the profile now in use");
    recordResult(listGameFilesOutsideWorkFolder(s.gameFolder) == profileFiles,
                 "Profiles: switching made the game folder exactly as the first profile");
    saveScreenshot(s.frame, "gui_snapshots_profiles");
}

void schedulePart(GuiScenario& s) {
    showSnapshots(s);
    wxWindow* view = s.currentView;
    queueDialogAction(tr("Scheduled snapshots"), &chooseDailyAt0430);
    pressButtonChecked(view, "Schedule...", true);
    pumpEvents(300);
    recordResult(configText("/Schedule/Frequency") == "daily" && configNumber("/Schedule/Hour") == 4 &&
                     configNumber("/Schedule/Minute") == 30,
                 "Schedule: Save keeps the chosen schedule");
    wxString texts;
    collectWindowText(view, texts);
    recordResult(texts.Contains(wxString::Format(tr("Every day at %s"), "04:30")),
                 "Schedule: the Snapshots view shows the schedule");
    // The log lies beside the snapshot folder, not in it. It gets a single line for a single run,
    // which is why the dialog must later list exactly one row.
    const fs::path log = s.snapshotFolder.parent_path() / "scheduled_runs_test.log";
    writeTextFile(log, "{\"time\":1800403200,\"outcome\":\"game_running\",\"message\":\"No snapshot was taken because "
                       "the game or a tool was running: GTA5.exe\",\"snapshot\":\"\"}\n");
    // The log was written behind the view's back, so the view has to be refreshed before it can
    // show the run.
    pressButtonChecked(view, "Refresh", true);
    pumpEvents(200);
    // Emptied so that only text shown after the refresh can satisfy the check.
    texts.clear();
    collectWindowText(view, texts);
    recordResult(texts.Contains(tr("Latest run: ")) && texts.Contains("GTA5.exe"),
                 "Schedule: a skipped run is shown in the view, with the reason");
    // Reset so that a count from an earlier opening cannot pass for this one.
    latestRunRows = -1;
    queueDialogAction(tr("Scheduled snapshots"), &reopenSchedule);
    pressButtonChecked(view, "Schedule...", true);
    pumpEvents(300);
    recordResult(latestRunRows == 1, "Schedule: the dialog lists the latest run");
    // Also cleans up, since the daily schedule would otherwise stay in the settings after this
    // section.
    queueDialogAction(tr("Scheduled snapshots"), &turnScheduleOff);
    pressButtonChecked(view, "Schedule...", true);
    pumpEvents(300);
    recordResult(configText("/Schedule/Frequency") == "off", "Schedule: it can always be turned off");
    std::error_code ec;
    fs::remove(log, ec);
    saveScreenshot(s.frame, "gui_snapshots_schedule");
}

}  // namespace

// The parts can follow each other because each one opens the Snapshots view and takes its own
// starting values. When archives finds no complete snapshot it returns early, and the other two
// still run.
void sectionArchivesProfilesSchedule(GuiScenario& s) {
    logLine("== archives, profiles and schedule");
    archives(s);
    profilesPart(s);
    schedulePart(s);
}

}  // namespace selftest
