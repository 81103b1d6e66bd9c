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
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "views/check_panel.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;


wxString configText(const char* key, const wxString& fallback) {
    wxConfigBase* config = wxConfigBase::Get(false);
    return config ? config->Read(key, fallback) : fallback;
}

bool configFlag(const char* key, bool fallback) {
    wxConfigBase* config = wxConfigBase::Get(false);
    bool v = fallback;
    if (config) config->Read(key, &v, fallback);
    return v;
}

long configNumber(const char* key, long fallback) {
    wxConfigBase* config = wxConfigBase::Get(false);
    long v = fallback;
    if (config) config->Read(key, &v, fallback);
    return v;
}

bool headerShows(GuiScenario& s, const fs::path& folder) { return firstTextValue(s.frame) == pathText(folder); }

void sendCheckBox(wxCheckBox* box) {
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(event);
}

void setRepairSnapshotDays(wxSpinCtrl* spin, int value) {
    spin->SetValue(value);
    wxSpinEvent event(wxEVT_SPINCTRL, spin->GetId());
    event.SetEventObject(spin);
    event.SetPosition(spin->GetValue());
    spin->GetEventHandler()->ProcessEvent(event);
    for (int i = 0; i < 3; ++i) {
        wxYield();
        wxMilliSleep(20);
    }
    settle();
}

wxString storageText(wxWindow* view) {
    waitForPageRead(view);
    wxString texts;
    collectWindowText(view, texts);
    const int at = texts.Find("Stored: ");
    if (at == wxNOT_FOUND) return wxString();
    wxString rest = texts.Mid(static_cast<std::size_t>(at));
    // Up to the line's end: a line feed, or the separator of the collected texts.
    for (const wxString& end : {wxString("\n"), wxString(" | ")}) {
        const int at = rest.Find(end);
        if (at != wxNOT_FOUND) rest = rest.Left(static_cast<std::size_t>(at));
    }
    return rest;
}

long storedCount(const wxString& storage) {
    long count = 0;
    wxString number = storage.Mid(8).BeforeFirst(' ');
    if (!number.ToLong(&count)) count = 0;
    return count;
}

void selectPage(GuiScenario& s, std::size_t page, int ms) {
    s.book->SetSelection(page);
    pumpEvents(ms);
}

}  // namespace

void sectionSettings(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiSettings);
    if (!view) return;
    const fs::path second = s.archivesFolder / "second game";
    const fs::path enhanced = s.archivesFolder / "enhanced game";
    writeTextFile(enhanced / "GTA5_Enhanced.exe", "x");
    writeTextFile(enhanced / "x64" / "a.txt", "x");
    gamedir::setCandidateOverride({second});
    std::vector<wxTextCtrl*> fields;
    findChildOfType(view, fields);
    std::vector<wxChoice*> choices;
    findChildOfType(view, choices);

    // 1
    if (!recordResult(fields.size() == 3 && choices.size() == 2,
                      "Settings has the two folders, the language, the theme and the API key - and no other field")) {
        s.stopped = true;
        return;
    }
    wxTextCtrl* gameField = fields[0];
    wxTextCtrl* snapsField = fields[1];
    wxTextCtrl* keyField = fields[2];
    wxChoice* language = choices[0];
    wxChoice* theme = choices[1];

    // 2
    const wxString tip = keyField->GetToolTipText();
    recordResult(tip.Contains("vintrel_config.ini") && tip.Contains("Optional"),
                 "the tip of the API key field says that the key is optional and where it is saved: " + tip);
    // 3
    recordResult(gameField->GetValue() == pathText(s.gameFolder) && snapsField->GetValue() == pathText(s.snapshotFolder),
                 "Settings shows the current folders");
    // 4
    recordResult(!isButtonEnabled(view, "Save") && !isButtonEnabled(view, "Undo changes"),
                 "Save and 'Undo changes' are disabled until something is changed");
    waitForPageRead(view);
    saveScreenshot(s.frame, "gui_settings");

    // 5
    gameField->SetValue(pathText(second));
    pumpEvents(60);
    recordResult(isButtonEnabled(view, "Save") && windowTextSummary(view).Contains("not saved"),
                 "a change enables Save and is marked as not saved");
    // 6
    recordResult(headerShows(s, s.gameFolder), "typing in Settings changes nothing until Save is pressed");
    // 7
    press(view, "Undo changes");
    recordResult(gameField->GetValue() == pathText(s.gameFolder) && !isButtonEnabled(view, "Save"),
                 "'Undo changes' puts the saved values back");
    // 8
    gameField->SetValue(pathText(s.archivesFolder / "no such folder"));
    press(view, "Save");
    recordResult(lastTextHas("not a GTA V folder") && headerShows(s, s.gameFolder),
                 "Settings refuses a folder that is not GTA V");
    // 9
    gameField->SetValue(pathText(enhanced));
    press(view, "Save");
    recordResult(lastTextHas("Enhanced") && headerShows(s, s.gameFolder), "Settings refuses GTA V Enhanced");
    // 10
    gameField->SetValue(pathText(second));
    snapsField->SetValue(pathText(second / "snaps"));
    press(view, "Save");
    recordResult(lastTextHas("must not be inside") && headerShows(s, s.gameFolder),
                 "Settings refuses a snapshot folder inside the game folder");
    // 11
    recordResult(isButtonEnabled(view, "Save"), "after a refusal the changes are still there, not saved");
    // 12
    press(view, "Undo changes");
    const fs::path notAPack = s.archivesFolder / "not-a-language-pack.zip";
    writeTextFile(notAPack, "this is not a zip archive");
    queueDialogPath(notAPack);
    press(view, "Install language pack...");
    recordResult(dialogScript().paths.empty() && lastTextHas(tr("The language pack was not installed.")),
                 "'Install language pack...' refuses a pack that cannot be verified, and says so: " +
                     dialogScript().lastText.Left(200));
    // 13
    press(view, "Find GTA V");
    recordResult(gameField->GetValue() == pathText(second), "'Find GTA V' put the found installation in the field");
    // 14
    press(view, "Save");
    recordResult(headerShows(s, second) && s.book->GetPage(0)->IsEnabled(),
                 "Save changed the game folder for the whole program");
    // 15
    recordResult(configText("/GameDir", wxString()) == pathText(second), "the chosen game folder was saved");
    // 16
    recordResult(statusFieldText(s.frame, 0) == tr("Settings saved."), "the status bar says that the settings were saved");
    // 17
    selectPage(s, kGuiPlugins, 200);
    wxWindow* plugins = s.book->GetPage(kGuiPlugins);
    pressButtonChecked(plugins, "Scan", true);
    waitFor([plugins] { return !isCancelEnabled(plugins); }, "scan in the new folder");
    const std::vector<wxListCtrl*> pluginLists = listControlsOf(plugins);
    recordResult(!pluginLists.empty() && rowCount(pluginLists.front()) == 0,
                 "the Plugins view now reads the new game folder (which has no plugins)");
    // 18
    selectPage(s, kGuiSettings, 200);
    recordResult(gameField->GetValue() == pathText(second), "coming back to Settings shows the saved folder");
    // 19
    gameField->SetValue(pathText(s.gameFolder));
    press(view, "Save");
    recordResult(headerShows(s, s.gameFolder), "the game folder was changed back");

    // 20 to 22
    if (recordResult(theme->GetCount() == 2 && theme->GetSelection() == 0,
                     "Settings offers the dark and the light theme, dark chosen")) {
        selectChoiceItem(theme, 1);
        press(view, "Save");
        recordResult(configText("/Theme", wxString()) == "light" && lastTextHas("theme changes the next time"),
                     "the light theme is saved, and the program says that it applies from the next start");
        selectChoiceItem(theme, 0);
        press(view, "Save");
        recordResult(configText("/Theme", wxString()) == "dark", "the dark theme is saved again");
    }

    // 23 to 25
    std::vector<wxCheckBox*> boxes;
    findChildOfType(view, boxes);
    if (recordResult(boxes.size() == 2, "Settings has the two snapshot options")) {
        boxes[1]->SetValue(false);
        sendCheckBox(boxes[1]);
        press(view, "Save");
        recordResult(!configFlag("/SafetySnapshotBeforeRestore", true), "an unticked option is saved");
        boxes[1]->SetValue(true);
        sendCheckBox(boxes[1]);
        press(view, "Save");
        recordResult(configFlag("/SafetySnapshotBeforeRestore", false), "and ticked again");
    }

    // 26 to 30
    std::vector<wxSpinCtrl*> spins;
    findChildOfType(view, spins);
    if (recordResult(spins.size() == 1 && spins[0]->GetValue() == 30 && spins[0]->GetMin() == 1 &&
                         spins[0]->GetMax() == 365,
                     "Settings has the number of days to keep safety snapshots of changes: 30 by default, 1 to 365")) {
        setRepairSnapshotDays(spins[0], 7);
        recordResult(isButtonEnabled(view, "Save"), "changing the number of days enables Save");
        press(view, "Save");
        recordResult(configNumber("/RepairSnapshotDays", 0) == 7, "the number of days is saved");
        setRepairSnapshotDays(spins[0], 500);
        recordResult(spins[0]->GetValue() == 365, "a number of days above 365 is not accepted");
        setRepairSnapshotDays(spins[0], 30);
        press(view, "Save");
        recordResult(configNumber("/RepairSnapshotDays", 0) == 30, "and set back to 30");
    }

    // 31 to 36
    // Changing the game folder back (19) started the Check view's run; the
    // removal waits for it, as a user would see "Checking..." end first (the
    // run's read of the folder's change state takes the folder's lock while
    // the folder shows an unfinished change).
    if (auto* check = dynamic_cast<CheckPanel*>(s.book->GetPage(kGuiCheck)))
        waitFor([check] { return !check->isChecking() && !check->isBusy(); }, "the checks of the game folder");
    const wxString storage = storageText(view);
    const long stored = storedCount(storage);
    recordResult(stored >= 9, "Settings shows the storage the safety snapshots of changes take: " + storage);
    press(view, "Remove now...");
    recordResult(stored >= 1 && lastTextHas(wxString::Format("Removed: %ld", stored)),
                 "Remove now removes the safety snapshot of a finished change: " + dialogScript().lastText);
    selectPage(s, kGuiPlugins, 100);
    selectPage(s, kGuiSettings, 200);
    recordResult(storageText(view).StartsWith("Stored: 0 "), "after the removal nothing is stored: " + storageText(view));
    press(view, "Remove now...");
    recordResult(lastTextHas("no safety snapshots of changes"),
                 "with no safety snapshots there is nothing to remove, and it says so");
    const fs::path notes = s.snapshotFolder / "_repair" / "not-a-snapshot" / "notes.txt";
    writeTextFile(notes, "someone else's file");
    selectPage(s, kGuiPlugins, 100);
    selectPage(s, kGuiSettings, 200);
    recordResult(storageText(view).StartsWith("Stored: 1 "),
                 "the storage counts the folder under _repair: " + storageText(view));
    press(view, "Remove now...");
    recordResult(lastTextHas("Kept: 1") && lastTextHas("Removed: 0") && readWholeFile(notes) == "someone else's file",
                 "after the confirmation, a folder that cannot be identified is kept and the result says so: " +
                     dialogScript().lastText);
    std::error_code ec;
    fs::remove_all(s.snapshotFolder / "_repair", ec);

    // 37 to 39
    int swedish = -1;
    for (unsigned i = 0; i < language->GetCount(); ++i) {
        const wxString item = language->GetString(i).Lower();
        if (item.Contains("svenska") || item.Contains("swedish")) swedish = static_cast<int>(i);
    }
    if (recordResult(swedish >= 0, "the language list has Swedish")) {
        selectChoiceItem(language, swedish);
        press(view, "Save");
        recordResult(configText("/Language", wxString()) == "sv" && lastTextHas("next time the program starts"),
                     "choosing Swedish saved the choice and said when it takes effect");
        selectChoiceItem(language, 0);
        press(view, "Save");
        recordResult(configText("/Language", "x").empty(), "choosing 'System default' cleared the saved language");
    }

    // 40 and 41: the run's own ini file, never the user's.
    const fs::path ini = fs::path(s.report) += ".vintrel_config.ini";
    const std::string testKey = "AXO-PLUM-RIV";
    // The key is written on a worker after Save: the checks wait for its file.
    const auto keyWritten = [&ini](const std::function<bool(const std::string&)>& holds) {
        for (int i = 0; i < 200 && !holds(readWholeFile(ini)); ++i) pumpEvents(50);
    };
    const auto keyEmpty = [](const std::string& text) {
        const std::size_t at = text.find("Key=");
        return at != std::string::npos && (at + 4 >= text.size() || text[at + 4] == '\r' || text[at + 4] == '\n');
    };
    keyField->SetValue(testKey);
    press(view, "Save");
    keyWritten([&](const std::string& text) { return text.find("Key=") != std::string::npos && !keyEmpty(text); });
    {
        PluginManager plugins;
        plugins.configFile = ini;
        plugins.loadConfig();
        recordResult(plugins.apiKey == testKey && readWholeFile(ini).find(testKey) == std::string::npos &&
                         readWholeFile(ini).find("Key=") != std::string::npos,
                     "Save wrote the API key to the program's own settings file");
    }
    keyField->SetValue(wxString());
    press(view, "Save");
    keyWritten(keyEmpty);
    recordResult(keyEmpty(readWholeFile(ini)), "Save with an empty field removed the key again");

    // 42 to 44
    selectPage(s, kGuiLibrary, 100);
    if (wxButton* change = findByLabel(s.book->GetParent(), tr("Change..."))) {
        wxCommandEvent click(wxEVT_BUTTON, change->GetId());
        click.SetEventObject(change);
        change->GetEventHandler()->ProcessEvent(click);
    }
    pumpEvents(100);
    recordResult(s.book->GetSelection() == static_cast<int>(kGuiSettings), "'Change...' in the header opens the Settings view");
    selectPage(s, kGuiLibrary, 0);
    wxCommandEvent settingsCommand(wxEVT_MENU, wxID_PREFERENCES);
    s.frame->GetEventHandler()->ProcessEvent(settingsCommand);
    pumpEvents(100);
    recordResult(s.book->GetSelection() == static_cast<int>(kGuiSettings), "File > Settings opens the Settings view");
    wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
    s.frame->GetEventHandler()->ProcessEvent(about);
    recordResult(lastTextHas("Vintrel") && lastTextHas("not affiliated"), "Help > About shows the version and the notice");
}

}  // namespace selftest
