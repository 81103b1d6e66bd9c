// The key-settings editor, opened from File > "Hotkey editor...": five
// settings files of mods are written, a scripted action works the editor's
// table, filter, search and key choice while it is open and changes one key;
// afterwards the changed file is read byte for byte, the untouched files, the
// result message and the safety snapshot that the change made.
#include <system_error>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/simplebook.h>
#include <wx/textctrl.h>

#include <chrono>
#include <thread>

#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "views/hotkey_dialog.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

// The File menu's "Hotkey editor..." command.
constexpr int kHotkeyEditorCommand = 6052;

// Four of the eight settings, with CRLF line ends. INTERACT_Key and TALK_Key share E inside this
// file, and OPEN_MENU_Key shares F9 with MenuKey in the next one.
const char* const kKeysIni = "OPEN_MENU_Key=F9\r\nOPEN_MENU_ModifierKey=None\r\nINTERACT_Key=E\r\nTALK_Key=E\r\n";
// The only file that gets changed. The comment line, the blanks around the equals sign, the
// trailing remark and the LF line ends are there to show that a change of the value keeps them.
const char* const kOtherIni = "[Keys]\n// a comment\nMenuKey = F9   ; opens the menu\n";
// A key given as a number: the table has to show 119 as F8 and mark the setting as read only.
const char* const kMenyooIni = "open_key = 119\n";
// Shares F4 with ConsoleKey in the next file, which makes the one certain conflict.
const char* const kDotNetIni = "ConsoleKeyBinding=F4\n";
const char* const kRageIni = "[Miscellaneous]\nConsoleKey=F4\n";

// The first row whose "Setting" column begins with the name; -1 when none.
int settingRow(wxListCtrl* list, const wxString& name) {
    // Compares only the beginning of the name, and the first hit wins. "ConsoleKey" would also
    // match "ConsoleKeyBinding", so a caller needs a beginning that fits one row only.
    for (int row = 0; row < rowCount(list); ++row)
        if (list->GetItemText(row, 1).StartsWith(name)) return row;
    return -1;
}

// Gives an empty text for a row out of range, so the -1 of settingRow can be passed straight in. A
// check for an empty cell must therefore test the row as well.
wxString cell(wxListCtrl* list, int row, int column) {
    return row >= 0 && row < rowCount(list) ? list->GetItemText(row, column) : wxString();
}

// Lets the window handle pending events several times over, as handling one event can queue
// another.
void yields(int n) {
    for (int i = 0; i < n; ++i) wxYield();
}

// When the name is not in the table, the selection stays as it was and no error is reported; the
// checks that follow have to notice it.
void selectSetting(wxListCtrl* list, const wxString& name) {
    const int row = settingRow(list, name);
    if (row >= 0)
        list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    yields(5);
}

// SetSelection on a wxChoice sends no event, so callers set the entry first and then call this,
// which tells the editor what a user's choice would have told it.
void sendChoice(wxChoice* choice) {
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(choice->GetSelection());
    event.SetString(choice->GetStringSelection());
    choice->GetEventHandler()->ProcessEvent(event);
}

void sendCancel(wxDialog* dialog) {
    wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
    cancel.SetEventObject(dialog);
    dialog->GetEventHandler()->ProcessEvent(cancel);
}

// The text is a copy taken at this moment, so it has to be fetched again after each new selection.
wxString dialogTexts(wxDialog* dialog) {
    wxString text;
    collectWindowText(dialog, text);
    return text;
}

// Runs while the editor is open and must close it on each way out, the early returns included. The
// steps depend on their order: filter and search are set back before a setting is looked up again,
// and the key is changed last because that removes a conflict counted earlier.
void checkHotkeyEditor(wxDialog* dialog) {
    // The editor reads the key settings on its worker and is busy until then.
    if (auto* editor = dynamic_cast<HotkeyDialog*>(dialog))
        waitFor([editor] { return !editor->isBusy(); }, "the hotkey editor has read the key settings");
    std::vector<wxListCtrl*> lists;
    std::vector<wxChoice*> choices;
    std::vector<wxTextCtrl*> fields;
    findChildOfType(dialog, lists);
    findChildOfType(dialog, choices);
    findChildOfType(dialog, fields);
    // The exact counts guard the indexing below: without two choices, choices[1] would read past
    // the end.
    if (!recordResult(lists.size() == 1 && choices.size() == 2 && fields.size() == 1,
                      "Hotkey editor: has the table, the search field, the filter and the choice of a new key")) {
        clickButton(dialog, wxID_CANCEL);
        return;
    }
    wxListCtrl* list = lists[0];
    // The two choices are told apart only by the order in which they are found: the filter first,
    // then the new key.
    wxChoice* filter = choices[0];
    wxChoice* newKey = choices[1];
    wxTextCtrl* search = fields[0];

    // Four settings come from keys.ini and one from each of the other four files: 4 + 1 + 1 + 1 +
    // 1 = 8. The modifier key set to None counts as well.
    recordResult(rowCount(list) == 8, "Hotkey editor: lists the eight key settings of the five files");
    // The checks read the columns by number: 1 is the setting, 2 its key, 3 the kind of conflict,
    // 4 the other side and 5 whether it can be changed.
    const int interact = settingRow(list, "INTERACT_Key");
    recordResult(interact >= 0 && cell(list, interact, 3) == tr("Possible") &&
                     cell(list, interact, 4).Contains("TALK_Key"),
                 "Hotkey editor: two settings with the same key in one file are a POSSIBLE conflict, not a certain "
                 "one");
    const int console = settingRow(list, "ConsoleKeyBinding");
    recordResult(console >= 0 && cell(list, console, 3) == tr("Certain") &&
                     cell(list, console, 4).Contains("ConsoleKey"),
                 "Hotkey editor: two console keys that both listen all the time are a certain conflict");

    selectSetting(list, "INTERACT_Key");
    wxString texts = dialogTexts(dialog);
    // The dash matters: the summary contains "Certain conflicts: 1.", which must not be taken for
    // the description of a certain conflict.
    recordResult(texts.Contains("Possible conflict, not a confirmed one") && !texts.Contains("Certain conflict -"),
                 "Hotkey editor: a possible conflict is described as possible, never as confirmed");
    // Pairs are counted, not settings: F4 is the certain one, E and F9 are the two possible ones.
    recordResult(texts.Contains("Certain conflicts: 1. Possible conflicts: 2."),
                 "Hotkey editor: the summary counts certain and possible conflicts apart");
    const int openMenu = settingRow(list, "OPEN_MENU_Key");
    recordResult(openMenu >= 0 && cell(list, openMenu, 3) == tr("Possible") &&
                     cell(list, openMenu, 4).Contains("MenuKey"),
                 "Hotkey editor: the same key in two different files is a possible conflict");
    const int openKey = settingRow(list, "open_key");
    recordResult(openKey >= 0 && cell(list, openKey, 2) == "F8" && cell(list, openKey, 5) == tr("No, read only"),
                 "Hotkey editor: a numeric key code is shown as its key, and is marked as read only");
    recordResult(newKey->FindString(tr("Left Ctrl") + "  (LControlKey)", true) != wxNOT_FOUND &&
                     newKey->FindString("F10", true) != wxNOT_FOUND,
                 "Hotkey editor: the new key is chosen by a readable name, with the file's own name next to it");

    selectSetting(list, "OPEN_MENU_Key");
    texts = dialogTexts(dialog);
    recordResult(texts.Contains(tr("Key combination: ") + "F9") &&
                     texts.Contains(wxString::Format(tr("(in the file: %s)"), "F9")),
                 "Hotkey editor: the detail shows the whole key combination and the value as it is in the file");
    texts = dialogTexts(dialog);
    // The comma picks out the list of suggestions. F9 by itself is in the text anyway, as the key
    // of the selected setting, while "F9," would mean that it is suggested.
    recordResult(texts.Contains("F5") && !texts.Contains("F8,") && !texts.Contains("F9,"),
                 "Hotkey editor: suggests keys that no setting uses");

    // Entry 2 keeps the certain conflicts only; entry 0, chosen below, shows all the settings
    // again.
    filter->SetSelection(2);
    sendChoice(filter);
    recordResult(rowCount(list) == 2 && settingRow(list, "ConsoleKeyBinding") >= 0 &&
                     settingRow(list, "INTERACT_Key") < 0,
                 "Hotkey editor: the filter for certain conflicts leaves only the two console keys");
    filter->SetSelection(0);
    sendChoice(filter);
    // The setting's name, open_key, does not contain this word but its file's name does, so the
    // search has to look beyond the name. SetValue sends the text event itself, so none is built
    // here.
    search->SetValue("menyoo");
    yields(5);
    recordResult(rowCount(list) == 1, "Hotkey editor: the search narrows the table");
    search->SetValue(wxString());
    yields(5);
    recordResult(rowCount(list) == 8, "Hotkey editor: an empty search shows everything again");

    // No new key has been chosen up to here, so the button must still be disabled.
    wxButton* change = findByLabel(dialog, tr("Change the key..."));
    if (!recordResult(change && !change->IsEnabled(),
                      "Hotkey editor: 'Change the key...' is disabled until a setting and a new key are chosen")) {
        clickButton(dialog, wxID_CANCEL);
        return;
    }
    // With F10 chosen, the read-only format is what has to keep the button disabled.
    selectSetting(list, "open_key");
    newKey->SetSelection(newKey->FindString("F10", true));
    sendChoice(newKey);
    recordResult(!change->IsEnabled(), "Hotkey editor: a setting in a format that is only read cannot be changed");
    selectSetting(list, "MenuKey");
    // Sends the choice again for the newly selected setting; the entry is still F10 from the step
    // before.
    sendChoice(newKey);
    recordResult(change->IsEnabled(),
                 "Hotkey editor: 'Change the key...' is enabled for a setting that can be changed and another key");

    wxCommandEvent press(wxEVT_BUTTON, change->GetId());
    press.SetEventObject(change);
    change->GetEventHandler()->ProcessEvent(press);
    // Waits for the table to show F10, for at least 30 seconds (3000 x 10 ms) before giving up.
    // wxYield lets the window take in the result meanwhile. A row that has vanished ends the wait
    // too, and the check below then fails.
    for (int i = 0; i < 3000; ++i) {
        const int row = settingRow(list, "MenuKey");
        if (row < 0 || cell(list, row, 2) == "F10") break;
        wxYield();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Another 200 ms or so, for events that arrive after the table has changed.
    for (int i = 0; i < 20; ++i) {
        wxYield();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int menu = settingRow(list, "MenuKey");
    recordResult(cell(list, menu, 2) == "F10" && cell(list, menu, 3).empty() && menu >= 0,
                 "Hotkey editor: the table shows the new key, and that conflict is gone");
    const int openAfter = settingRow(list, "OPEN_MENU_Key");
    // OPEN_MENU_Key still has F9, but MenuKey no longer shares it. The row is tested first because
    // a missing one would give an empty cell too.
    recordResult(openAfter >= 0 && cell(list, openAfter, 3).empty(),
                 "Hotkey editor: the other side of the conflict is free as well");
    sendCancel(dialog);
}

}  // namespace

// Writes the five files before the editor opens, since the editor reads them when it starts. The
// files on disk are compared only after the menu command has returned and the editor's action has
// run.
void sectionKeyEditor(GuiScenario& s) {
    const fs::path& game = s.gameFolder;
    writeTextFile(game / "corvane" / "keys.ini", kKeysIni);
    writeTextFile(game / "plugins" / "Corvane" / "Other.ini", kOtherIni);
    writeTextFile(game / "menyooStuff" / "menyooConfig.ini", kMenyooIni);
    writeTextFile(game / "ScriptHookVDotNet.ini", kDotNetIni);
    writeTextFile(game / "RagePluginHook.ini", kRageIni);

    s.showView(kGuiSnapshots);
    // Counted before the change, so that exactly one new snapshot can be proved whatever was
    // listed already.
    const int rowsBefore = rowCount(s.firstList());
    queueDialogAction(tr("Hotkey editor"), &checkHotkeyEditor);
    // The command goes straight to the frame under its id, so no menu has to be opened on screen.
    wxCommandEvent menu(wxEVT_MENU, kHotkeyEditorCommand);
    menu.SetEventObject(s.frame);
    s.frame->GetEventHandler()->ProcessEvent(menu);
    pumpEvents(300);

    // Only F9 became F10. The three blanks before the remark must survive although the new value
    // is one character longer.
    recordResult(readWholeFile(game / "plugins" / "Corvane" / "Other.ini") ==
                     "[Keys]\n// a comment\nMenuKey = F10   ; opens the menu\n",
                 "Hotkey editor: only the value of the chosen setting changed - comment, spacing and line ends are as "
                 "before");
    recordResult(readWholeFile(game / "corvane" / "keys.ini") == kKeysIni &&
                     readWholeFile(game / "menyooStuff" / "menyooConfig.ini") == kMenyooIni &&
                     readWholeFile(game / "RagePluginHook.ini") == kRageIni,
                 "Hotkey editor: the other files were left alone");
    recordResult(dialogScript().lastText.Contains("before_hotkey_"), "Hotkey editor: the result names the safety snapshot");

    s.book->SetSelection(kGuiSnapshots);
    pumpEvents(300);
    s.showView(kGuiSnapshots);
    wxListCtrl* snapshots = s.firstList();
    recordResult(rowCount(snapshots) == rowsBefore + 1, "Hotkey editor: the safety snapshot is listed in Snapshots");
    wxString held;
    bool found = false;
    // There is no break, so the last matching row decides what is compared. The name in column 0
    // is also the snapshot's folder name, below which the file keeps its path from the game
    // folder.
    for (int row = 0; row < rowCount(snapshots); ++row) {
        const wxString name = snapshots->GetItemText(row, 0);
        if (!name.StartsWith("before_hotkey_")) continue;
        found = true;
        held = wxString::FromUTF8(
            readWholeFile(s.snapshotFolder / textPath(name) / "plugins" / "Corvane" / "Other.ini"));
    }
    // `found` tells a snapshot that is not listed from one whose content is wrong.
    recordResult(found && held == kOtherIni, "Hotkey editor: the safety snapshot holds the file as it was");
}

}  // namespace selftest
