// The last "--gui-test" section: the Settings view through its fields,
// buttons and choices, read back from the settings store, the status bar,
// the header, the run's own ini file of the plugin service and the snapshot
// folder; then the header's "Change...", File > Settings and Help > About.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/config.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/simplebook.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <system_error>

#include "game/game_search.h"
#include "install/plugin_manager.h"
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


// Drives the live Settings page as a user would and judges the outcome mostly by what lies outside
// the page: the stored configuration, the header, the status bar, the last dialog text and files
// on disk. The small readers and senders come first; the section then finds its controls once and
// passes one long ordered list of steps to runSteps. The steps share local variables by reference,
// so a control, a count or a flag found in one step is used by later ones. Order matters, because
// many steps start from the state the step before them left, such as a refused edit or a saved
// folder.
wxString configText(const char* key, const wxString& fallback) {
    // Get(false) returns null instead of creating a configuration object when none is set, hence
    // the null test here and in the two readers below.
    wxConfigBase* config = wxConfigBase::Get(false);
    return config ? config->Read(key, fallback) : fallback;
}

// Starts from the fallback, so a missing configuration and a missing key give the same answer.
// Callers pass the opposite of what they expect: after unticking an option they pass true, so a
// value that was never written fails the check.
bool configFlag(const char* key, bool fallback) {
    wxConfigBase* config = wxConfigBase::Get(false);
    bool v = fallback;
    if (config) config->Read(key, &v, fallback);
    return v;
}

// Works like configFlag. The callers pass 0, which lies outside the accepted range of 1 to 365, so
// a key that was never written cannot look like a saved number of days.
long configNumber(const char* key, long fallback) {
    wxConfigBase* config = wxConfigBase::Get(false);
    long v = fallback;
    if (config) config->Read(key, &v, fallback);
    return v;
}

// Searches from the frame down for the first text value, not in the Settings fields, so an edit
// that is typed but not saved leaves the answer unchanged.
bool headerShows(GuiScenario& s, const fs::path& folder) { return firstTextValue(s.frame) == pathText(folder); }

// SetValue on a check box sends no event, so the caller sets the tick first and this then tells
// the page about it. The event's own integer stays 0, so a handler has to read the box to learn
// the new state.
void sendCheckBox(wxCheckBox* box) {
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(event);
}

// Sets the number and sends the spin event by hand, because SetValue alone does not raise
// wxEVT_SPINCTRL. It returns only after events have had time to run, so callers can test the
// buttons directly.
void setRepairSnapshotDays(wxSpinCtrl* spin, int value) {
    spin->SetValue(value);
    wxSpinEvent event(wxEVT_SPINCTRL, spin->GetId());
    event.SetEventObject(spin);
    // Taken from the control and not from the argument, so the event carries the number the
    // control kept. With a maximum of 365, a request for 500 is expected to arrive as 365.
    event.SetPosition(spin->GetValue());
    spin->GetEventHandler()->ProcessEvent(event);
    // Three rounds of 20 ms give events that were queued, not handled at once, time to reach the
    // page before settle.
    for (int i = 0; i < 3; ++i) {
        wxYield();
        wxMilliSleep(20);
    }
    settle();
}

// Waits for the page to finish reading, joins all its texts and cuts out the part from "Stored: "
// to the end of that line. The result is empty when the page has no such text, which storedCount
// turns into 0.
wxString storageText(wxWindow* view) {
    waitForPageRead(view);
    wxString texts;
    collectWindowText(view, texts);
    const int at = texts.Find("Stored: ");
    if (at == wxNOT_FOUND) return wxString();
    wxString rest = texts.Mid(static_cast<std::size_t>(at));
    // Up to the line's end: a line feed, or the separator of the collected texts.
    for (const wxString& end : {wxString("\n"), wxString(" | ")}) {
        // The second search runs on text the first may already have shortened, so the result ends
        // at whichever separator comes first.
        const int at = rest.Find(end);
        if (at != wxNOT_FOUND) rest = rest.Left(static_cast<std::size_t>(at));
    }
    return rest;
}

// Skips the 8 characters of "Stored: " and reads up to the next space: "Stored: 12 items" gives
// "12" and then 12. Empty text or a word that is not a number gives 0.
long storedCount(const wxString& storage) {
    long count = 0;
    wxString number = storage.Mid(8).BeforeFirst(' ');
    if (!number.ToLong(&count)) count = 0;
    return count;
}

// SetSelection, unlike ChangeSelection, sends the page change events, so the page can react to
// being shown. The time is how long events are pumped afterwards.
void selectPage(GuiScenario& s, std::size_t page, int ms) {
    s.book->SetSelection(page);
    pumpEvents(ms);
}

}  // namespace

// Does nothing if the page cannot be shown. When its steps run through, the section puts back the
// first game folder, the dark theme and 30 days, clears the language and the key, and ends in the
// Settings view.
void sectionSettings(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiSettings);
    if (!view) return;
    const fs::path second = s.archivesFolder / "second game";
    const fs::path enhanced = s.archivesFolder / "enhanced game";
    // Two small files are enough to stand for an Enhanced installation; the refusal step below
    // uses this folder.
    writeTextFile(enhanced / "GTA5_Enhanced.exe", "x");
    writeTextFile(enhanced / "x64" / "a.txt", "x");
    // Limits the search for installations to this one folder, so "Find GTA V" has a known result
    // whatever is installed on the machine.
    gamedir::setCandidateOverride({second});
    std::vector<wxTextCtrl*> fields;
    findChildOfType(view, fields);
    std::vector<wxChoice*> choices;
    findChildOfType(view, choices);

    // 1
    if (!recordResult(fields.size() == 3 && choices.size() == 2,
                      "Settings has the two folders, the language, the theme and the API key - and no other field")) {
        // The code below indexes both lists by position. With other counts an index could be out
        // of range or reach the wrong control, so the section ends here.
        s.stopped = true;
        return;
    }
    // Positions follow the order in which the search returns the controls: game folder, snapshot
    // folder, key, and language before theme. Rearranging the page can therefore change what these
    // names point to.
    wxTextCtrl* gameField = fields[0];
    wxTextCtrl* snapsField = fields[1];
    wxTextCtrl* keyField = fields[2];
    wxChoice* language = choices[0];
    wxChoice* theme = choices[1];

    // What the steps find and hand on to the later ones.
    wxString tip, storage;
    long stored = 0;
    std::vector<wxCheckBox*> boxes;
    std::vector<wxSpinCtrl*> spins;
    // Stays -1 until the language list is searched; from 0 up it is the index of the Swedish
    // entry.
    int swedish = -1;
    // Each flag is set by the step that checks that its controls exist, and is the condition of
    // the later steps that use them. Without it, spins[0] or boxes[1] could be read from an empty
    // list.
    bool themes = false, snapshotOptions = false, daysSpin = false;
    const fs::path notAPack = s.archivesFolder / "not-a-language-pack.zip";
    const fs::path notes = s.snapshotFolder / "_repair" / "not-a-snapshot" / "notes.txt";
    // The run's own ini file, never the user's.
    const fs::path ini = fs::path(s.report) += ".vintrel_config.ini";
    // Must come back when the settings file is loaded, yet must not be found as plain text in that
    // file.
    const std::string testKey = "AXO-PLUM-RIV";
    // The key is written on a worker after Save: the checks wait for its file.
    const auto keyWritten = [&ini](const std::function<bool(const std::string&)>& holds) {
        // Waits up to 200 rounds of 50 ms, about 10 seconds, and ends early once the file's text
        // satisfies the test. Running out of time is not reported here; the step's own check then
        // decides.
        for (int i = 0; i < 200 && !holds(readWholeFile(ini)); ++i) pumpEvents(50);
    };
    // True only when "Key=" is present with nothing after it on its line: "Key=" at the end of the
    // text or before a line break passes, "Key=abc" does not, and neither does text without
    // "Key=".
    const auto keyEmpty = [](const std::string& text) {
        const std::size_t at = text.find("Key=");
        return at != std::string::npos && (at + 4 >= text.size() || text[at + 4] == '\r' || text[at + 4] == '\n');
    };
    const auto lastText = [] { return dialogScript().lastText; };

    // An entry holds a label, an action, a check, a text added to the result and a condition, in
    // that order; empty braces leave one out. Entries with an empty label only act, for a
    // screenshot or for clearing up.
    runSteps({
        {"the tip of the API key field says that the key is optional and where it is saved: ",
         [&] { tip = keyField->GetToolTipText(); }, [&] { return tip.Contains("vintrel_config.ini") && tip.Contains("Optional"); },
         [&] { return tip; }},
        {"Settings shows the current folders", {},
         [&] {
             return gameField->GetValue() == pathText(s.gameFolder) &&
                    snapsField->GetValue() == pathText(s.snapshotFolder);
         }},
        {"Save and 'Undo changes' are disabled until something is changed", {},
         [&] { return !isButtonEnabled(view, "Save") && !isButtonEnabled(view, "Undo changes"); }},
        {"", [&] {
             // The page fills in some of its content after it is shown, so the picture waits for
             // that reading to end.
             waitForPageRead(view);
             saveScreenshot(s.frame, "gui_settings");
         }},

        // Typing, Undo, and the folders Save refuses.
        {"a change enables Save and is marked as not saved",
         [&] {
             // SetValue on a text control sends a text event, so the page notices the change as if
             // it had been typed.
             gameField->SetValue(pathText(second));
             pumpEvents(60);
         },
         [&] { return isButtonEnabled(view, "Save") && windowTextSummary(view).Contains("not saved"); }},
        {"typing in Settings changes nothing until Save is pressed", {}, [&] { return headerShows(s, s.gameFolder); }},
        {"'Undo changes' puts the saved values back", [&] { press(view, "Undo changes"); },
         [&] { return gameField->GetValue() == pathText(s.gameFolder) && !isButtonEnabled(view, "Save"); }},
        {"Settings refuses a folder that is not GTA V",
         [&] {
             // This section never creates the folder, so Save meets a path with no game in it.
             gameField->SetValue(pathText(s.archivesFolder / "no such folder"));
             press(view, "Save");
         },
         [&] { return lastTextHas("not a GTA V folder") && headerShows(s, s.gameFolder); }},
        {"Settings refuses GTA V Enhanced",
         [&] {
             gameField->SetValue(pathText(enhanced));
             press(view, "Save");
         },
         [&] { return lastTextHas("Enhanced") && headerShows(s, s.gameFolder); }},
        {"Settings refuses a snapshot folder inside the game folder",
         [&] {
             // The game folder is one that Save accepts further down, so only the place of the
             // snapshot folder inside it is left as a reason to refuse.
             gameField->SetValue(pathText(second));
             snapsField->SetValue(pathText(second / "snaps"));
             press(view, "Save");
         },
         [&] { return lastTextHas("must not be inside") && headerShows(s, s.gameFolder); }},
        {"after a refusal the changes are still there, not saved", {}, [&] { return isButtonEnabled(view, "Save"); }},
        {"'Install language pack...' refuses a pack that cannot be verified, and says so: ",
         [&] {
             // Drops the refused folders first, so the steps after this one start from the saved
             // values.
             press(view, "Undo changes");
             writeTextFile(notAPack, "this is not a zip archive");
             // Answers the file dialog in advance. The check wants the queue empty again, which
             // shows that the dialog was asked for and took this path.
             queueDialogPath(notAPack);
             press(view, "Install language pack...");
         },
         [] { return dialogScript().paths.empty() && lastTextHas(tr("The language pack was not installed.")); },
         [&] { return lastText().Left(200); }},

        // Another game folder for the whole program, and back.
        {"'Find GTA V' put the found installation in the field", [&] { press(view, "Find GTA V"); },
         [&] { return gameField->GetValue() == pathText(second); }},
        {"Save changed the game folder for the whole program", [&] { press(view, "Save"); },
         [&] { return headerShows(s, second) && s.book->GetPage(0)->IsEnabled(); }},
        {"the chosen game folder was saved", {}, [&] { return configText("/GameDir", wxString()) == pathText(second); }},
        {"the status bar says that the settings were saved", {},
         [&] { return statusFieldText(s.frame, 0) == tr("Settings saved."); }},
        {"the Plugins view now reads the new game folder (which has no plugins)",
         [&] {
             selectPage(s, kGuiPlugins, 200);
             wxWindow* plugins = s.book->GetPage(kGuiPlugins);
             pressButtonChecked(plugins, "Scan", true);
             // A disabled Cancel button is taken as the end of the scan; counting rows earlier
             // could read the list before it is refreshed.
             waitFor([plugins] { return !isCancelEnabled(plugins); }, "scan in the new folder");
         },
         [&] {
             // A page without a list control fails the check instead of reaching front() on an
             // empty vector.
             const std::vector<wxListCtrl*> pluginLists = listControlsOf(s.book->GetPage(kGuiPlugins));
             return !pluginLists.empty() && rowCount(pluginLists.front()) == 0;
         }},
        {"coming back to Settings shows the saved folder", [&] { selectPage(s, kGuiSettings, 200); },
         [&] { return gameField->GetValue() == pathText(second); }},
        {"the game folder was changed back",
         [&] {
             // The remaining steps need the first game folder again. Saving it also starts a new
             // check of that folder, which the storage step below waits for.
             gameField->SetValue(pathText(s.gameFolder));
             press(view, "Save");
         },
         [&] { return headerShows(s, s.gameFolder); }},

        // The theme.
        {"Settings offers the dark and the light theme, dark chosen", {},
         [&] { return themes = theme->GetCount() == 2 && theme->GetSelection() == 0; }},
        {"the light theme is saved, and the program says that it applies from the next start",
         [&] {
             // Entry 1 is the light theme and entry 0 the dark one. The configuration stores the
             // words "light" and "dark", not these positions.
             selectChoiceItem(theme, 1);
             press(view, "Save");
         },
         [] { return configText("/Theme", wxString()) == "light" && lastTextHas("theme changes the next time"); }, {},
         [&] { return themes; }},
        {"the dark theme is saved again",
         [&] {
             selectChoiceItem(theme, 0);
             press(view, "Save");
         },
         [] { return configText("/Theme", wxString()) == "dark"; }, {}, [&] { return themes; }},

        // The snapshot options.
        {"Settings has the two snapshot options", [&] { findChildOfType(view, boxes); },
         [&] { return snapshotOptions = boxes.size() == 2; }},
        {"an unticked option is saved",
         [&] {
             // The second box belongs to SafetySnapshotBeforeRestore; the first is counted but not
             // changed.
             boxes[1]->SetValue(false);
             sendCheckBox(boxes[1]);
             press(view, "Save");
         },
         [] { return !configFlag("/SafetySnapshotBeforeRestore", true); }, {}, [&] { return snapshotOptions; }},
        {"and ticked again",
         [&] {
             boxes[1]->SetValue(true);
             sendCheckBox(boxes[1]);
             press(view, "Save");
         },
         [] { return configFlag("/SafetySnapshotBeforeRestore", false); }, {}, [&] { return snapshotOptions; }},

        // The days to keep safety snapshots of changes.
        {"Settings has the number of days to keep safety snapshots of changes: 30 by default, 1 to 365",
         [&] { findChildOfType(view, spins); },
         [&] {
             // Stores the result in daysSpin as well as returning it. The size is tested first, so
             // spins[0] is not read unless there is exactly one control.
             return daysSpin = spins.size() == 1 && spins[0]->GetValue() == 30 && spins[0]->GetMin() == 1 &&
                               spins[0]->GetMax() == 365;
         }},
        {"changing the number of days enables Save", [&] { setRepairSnapshotDays(spins[0], 7); },
         [&] { return isButtonEnabled(view, "Save"); }, {}, [&] { return daysSpin; }},
        {"the number of days is saved", [&] { press(view, "Save"); },
         [] { return configNumber("/RepairSnapshotDays", 0) == 7; }, {}, [&] { return daysSpin; }},
        {"a number of days above 365 is not accepted", [&] { setRepairSnapshotDays(spins[0], 500); },
         [&] { return spins[0]->GetValue() == 365; }, {}, [&] { return daysSpin; }},
        {"and set back to 30",
         [&] {
             setRepairSnapshotDays(spins[0], 30);
             press(view, "Save");
         },
         [] { return configNumber("/RepairSnapshotDays", 0) == 30; }, {}, [&] { return daysSpin; }},

        // The safety snapshots of changes: their storage and Remove now.
        {"Settings shows the storage the safety snapshots of changes take: ",
         [&] {
             // Changing the game folder back started the Check view's run;
             // the removal waits for it, as a user would see "Checking..."
             // end first (the run's read of the folder's change state takes
             // the folder's lock while the folder shows an unfinished change).
             if (auto* check = dynamic_cast<CheckPanel*>(s.book->GetPage(kGuiCheck)))
                 waitFor([check] { return !check->isChecking() && !check->isBusy(); }, "the checks of the game folder");
             storage = storageText(view);
             // Used by this check, which wants at least 9, and by the removal after it, whose
             // message must contain the same number: 9 stored has to give "Removed: 9".
             stored = storedCount(storage);
         },
         [&] { return stored >= 9; }, [&] { return storage; }},
        {"Remove now removes the safety snapshot of a finished change: ", [&] { press(view, "Remove now..."); },
         [&] { return stored >= 1 && lastTextHas(wxString::Format("Removed: %ld", stored)); }, lastText},
        {"after the removal nothing is stored: ",
         [&] {
             // Leaving the page and coming back makes it read the storage again, so the text shows
             // the folder after the removal.
             selectPage(s, kGuiPlugins, 100);
             selectPage(s, kGuiSettings, 200);
         },
         [&] { return storageText(view).StartsWith("Stored: 0 "); }, [&] { return storageText(view); }},
        {"with no safety snapshots there is nothing to remove, and it says so", [&] { press(view, "Remove now..."); },
         [] { return lastTextHas("no safety snapshots of changes"); }},
        {"the storage counts the folder under _repair: ",
         [&] {
             // Creates a folder below _repair that holds only a text file. It counts as one stored
             // item, but the removal must keep it and leave the file's contents as they are.
             writeTextFile(notes, "someone else's file");
             selectPage(s, kGuiPlugins, 100);
             selectPage(s, kGuiSettings, 200);
         },
         [&] { return storageText(view).StartsWith("Stored: 1 "); }, [&] { return storageText(view); }},
        {"after the confirmation, a folder that cannot be identified is kept and the result says so: ",
         [&] { press(view, "Remove now..."); },
         [&] {
             return lastTextHas("Kept: 1") && lastTextHas("Removed: 0") && readWholeFile(notes) == "someone else's file";
         },
         lastText},
        {"", [&] {
             std::error_code ec;
             // The removal kept this folder, so the test deletes it itself. The error code
             // overload keeps a failure from throwing; the result is ignored.
             fs::remove_all(s.snapshotFolder / "_repair", ec);
         }},

        // The language.
        {"the language list has Swedish",
         [&] {
             // Accepts the language's own name or its English name, in upper or lower case. If
             // several entries matched, the last would be used.
             for (unsigned i = 0; i < language->GetCount(); ++i) {
                 const wxString item = language->GetString(i).Lower();
                 if (item.Contains("svenska") || item.Contains("swedish")) swedish = static_cast<int>(i);
             }
         },
         [&] { return swedish >= 0; }},
        {"choosing Swedish saved the choice and said when it takes effect",
         [&] {
             selectChoiceItem(language, swedish);
             press(view, "Save");
         },
         [] { return configText("/Language", wxString()) == "sv" && lastTextHas("next time the program starts"); }, {},
         [&] { return swedish >= 0; }},
        {"choosing 'System default' cleared the saved language",
         [&] {
             // Entry 0 is the system default. The check reads with "x" as the fallback, so the key
             // must still exist and hold empty text; a deleted key would return "x" and fail.
             selectChoiceItem(language, 0);
             press(view, "Save");
         },
         [] { return configText("/Language", "x").empty(); }, {}, [&] { return swedish >= 0; }},

        // The API key, in the run's own ini file.
        {"Save wrote the API key to the program's own settings file",
         [&] {
             keyField->SetValue(testKey);
             press(view, "Save");
             // Waits for something after "Key=", since the file may already have that line with no
             // value before the worker writes.
             keyWritten([&](const std::string& text) { return text.find("Key=") != std::string::npos && !keyEmpty(text); });
         },
         [&] {
             // A fresh manager loads the file, so the key it returns comes from disk and not from
             // the memory of the running program.
             PluginManager plugins;
             plugins.configFile = ini;
             plugins.loadConfig();
             return plugins.apiKey == testKey && readWholeFile(ini).find(testKey) == std::string::npos &&
                    readWholeFile(ini).find("Key=") != std::string::npos;
         }},
        {"Save with an empty field removed the key again",
         [&] {
             keyField->SetValue(wxString());
             press(view, "Save");
             // Removing the key means that its line stays with no value; a file without "Key="
             // would not pass.
             keyWritten(keyEmpty);
         },
         [&] { return keyEmpty(readWholeFile(ini)); }},

        // The other ways to the Settings view, and About.
        {"'Change...' in the header opens the Settings view",
         [&] {
             // Starts from another view, so that ending in Settings must come from the button. If
             // the button is not found, the Library view stays and the check fails.
             selectPage(s, kGuiLibrary, 100);
             if (wxButton* change = findByLabel(s.book->GetParent(), tr("Change..."))) {
                 wxCommandEvent click(wxEVT_BUTTON, change->GetId());
                 click.SetEventObject(change);
                 change->GetEventHandler()->ProcessEvent(click);
             }
             pumpEvents(100);
         },
         [&] { return s.book->GetSelection() == static_cast<int>(kGuiSettings); }},
        {"File > Settings opens the Settings view",
         [&] {
             selectPage(s, kGuiLibrary, 0);
             // Sends the menu command straight to the frame, without opening the menu; About below
             // is reached the same way.
             wxCommandEvent settingsCommand(wxEVT_MENU, wxID_PREFERENCES);
             s.frame->GetEventHandler()->ProcessEvent(settingsCommand);
             pumpEvents(100);
         },
         [&] { return s.book->GetSelection() == static_cast<int>(kGuiSettings); }},
        {"Help > About shows the version and the notice",
         [&] {
             wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
             s.frame->GetEventHandler()->ProcessEvent(about);
         },
         [] { return lastTextHas("Vintrel") && lastTextHas("not affiliated"); }},
    });
}

}  // namespace selftest
