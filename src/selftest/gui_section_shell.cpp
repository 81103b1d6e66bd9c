// "== shell": the main window's frame - side menu, page book, menus, header
// buttons and status bar. Starts with the Library view shown and the first
// check under way; leaves the Check view shown with the first check finished.
#include <set>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "selftest/gui_scenario.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "ui/drawn_list.h"
#include "ui/side_menu.h"
#include "ui/status_bar.h"
#include "ui/theme.h"

namespace selftest {

namespace {

// Sends the main window the events that clicks and menu choices cause, then checks that its parts
// agree: the shown page, the side-menu row, the title, the status bar and the header button. All
// of this rests on one numbering, where row n, page n and command 6200 + n mean the same view, so
// 6209 is the tenth. The start state is checked before anything is clicked, and the loops over the
// views come back to the Library view. The section then waits for the first check to end, because
// the last steps compare its finished result in two places.
constexpr int kFirstViewCommand = 6200;

// Returns null for a page without a list control, which the callers count as a failed check.
wxListCtrl* firstListOf(wxWindow* page) {
    const auto lists = listControlsOf(page);
    return lists.empty() ? nullptr : lists.front();
}

// The lower-cased letter after the label's mnemonic marker; 0 when none
// ("&&" is a literal ampersand; a marker at the end marks nothing).
wxChar mnemonicLetter(const wxString& label) {
    // Comparing i + 1 with the length keeps label[i + 1] in range and also works for an empty
    // label, where length() - 1 would wrap around to a huge number.
    for (std::size_t i = 0; i + 1 < label.length(); ++i) {
        if (label[i] != '&') continue;
        if (label[i + 1] == '&') {
            // Steps over the second ampersand so that it is not taken for a marker: in "A&&&B" the
            // first two are skipped and the third marks "b".
            ++i;
            continue;
        }
        return static_cast<wxChar>(wxTolower(static_cast<wxChar>(label[i + 1].GetValue())));
    }
    return 0;
}

// The order of the tests decides the tone: " 0 errors, 0 warnings" gives 0, " 0 errors, 3
// warnings" gives 2, "2 errors" gives 3, and text such as a running check gives 4. The leading
// space keeps "10 errors" from matching " 0 errors".
int expectedTone(const wxString& field) {
    if (field.Contains(" 0 errors, 0 warnings") || field.Contains("no errors")) return 0;
    if (field.Contains(" 0 errors")) return 2;
    if (field.Contains("errors")) return 3;
    return 4;
}

}  // namespace

// Must run while no snapshot exists, since it expects "No snapshots yet". Most failed checks let
// it go on; a missing check button in the header ends it early.
void sectionShell(GuiScenario& s) {
    wxFrame* frame = s.frame;
    wxSimplebook* book = s.book;
    ui::SideMenu* menu = s.sideMenu;
    logLine("== shell");

    // 1. GTK scales every window per monitor by the monitor's scale factor;
    // on Windows the program's manifest asks for per-monitor awareness (v2).
    const wxString dpi = dpiAwarenessName(frame);
    recordResult(dpi.StartsWith("per monitor (GTK scale factor") || dpi.StartsWith("per monitor v2"),
                 "the program is DPI aware per monitor (v2): " + dpi);

    // 2.
    wxString rows;
    // Joining the rows into one text lets a single comparison cover names, order and number; an
    // extra or missing row changes the text too.
    for (int row = 0; row < rowCount(menu); ++row) rows << rowText(menu, row) << ",";
    recordResult(rows == "Library,Install,Vehicles,Plugins,Snapshots,Check,Troubleshooting,AI Repair,Account,Settings,",
                 "the side menu has the ten views in the decided order: " + rows);

    // 3.
    recordResult(book->GetSelection() == 0 && menu->selectedRow() == 0, "the program starts in the Library view");

    // 4.
    recordResult(menu->HasFlag(wxLC_SINGLE_SEL) && menu->AcceptsFocus(),
                 "the side menu is a native list control that can take the keyboard focus");

    // 5. and 6.
    bool cards = true;
    for (std::size_t page : {kGuiLibrary, kGuiVehicles, kGuiPlugins}) {
        // A page index beyond the book gives null instead of an invalid access, and the check then
        // fails.
        wxListCtrl* list = page < book->GetPageCount() ? firstListOf(book->GetPage(page)) : nullptr;
        cards = cards && list && dynamic_cast<ui::CardList*>(list);
    }
    recordResult(cards, "Library, Vehicles and Plugins show their rows as cards");
    bool tables = true;
    for (std::size_t page : {kGuiSnapshots, kGuiCheck, kGuiTroubleshooting}) {
        wxListCtrl* list = page < book->GetPageCount() ? firstListOf(book->GetPage(page)) : nullptr;
        // The test for a list comes first because a null pointer also fails the cast, and a page
        // with no list would otherwise pass as a table.
        tables = tables && list && !dynamic_cast<ui::CardList*>(list);
    }
    recordResult(tables, "Snapshots, Check and Troubleshooting show their rows as tables");

    const int mode = ui::theme::mode();
    logLine(wxString("  theme: ") + (mode == 0 ? "dark" : mode == 1 ? "light" : "high contrast"));

    // 7.
    std::vector<wxNotebook*> notebooks;
    // Searches the whole window. The page book is a wxSimplebook, which is not a wxNotebook, so it
    // is not counted.
    findChildOfType(frame, notebooks);
    recordResult(notebooks.size() == 1, "the only tab control left is the one inside the Install view");

    // 8. A click on a side-menu row, as the list sends it.
    bool followed = true;
    for (int n = 0; n < 10; ++n) {
        // Selects the row and then sends the event with the same number, so the handler finds the
        // list and the event in agreement.
        menu->select(n);
        wxCommandEvent click(wxEVT_LISTBOX, menu->GetId());
        click.SetEventObject(menu);
        click.SetInt(n);
        menu->GetEventHandler()->ProcessEvent(click);
        pumpEvents(60);
        bool titled = false;
        // Looks only at direct children of the book's parent, where the title stands beside the
        // book; labels inside the pages do not count.
        for (wxWindow* child : book->GetParent()->GetChildren()) {
            auto* text = dynamic_cast<wxStaticText*>(child);
            if (text && text->GetLabel() == rowText(menu, n)) titled = true;
        }
        followed = followed && book->GetSelection() == n && titled;
    }
    recordResult(followed, "choosing in the side menu shows that view, with its title above it");

    // 9. From the last view back, so one wrong command id cannot hide behind the view before.
    bool menuFollowed = true;
    for (int n = 9; n >= 0; --n) {
        wxCommandEvent command(wxEVT_MENU, kFirstViewCommand + n);
        command.SetEventObject(frame);
        frame->GetEventHandler()->ProcessEvent(command);
        pumpEvents(60);
        // Tests both directions of the link: the command must change the page, and the side menu
        // must move its selection along.
        menuFollowed = menuFollowed && book->GetSelection() == n && menu->selectedRow() == n;
    }
    recordResult(menuFollowed, "the View menu (Ctrl+1 to Ctrl+9, Ctrl+0) changes view, and the side menu follows");

    // 10.
    wxMenuBar* bar = frame->GetMenuBar();
    bool noLanguage = true;
    if (bar)
        for (std::size_t i = 0; i < bar->GetMenuCount(); ++i)
            if (bar->GetMenuLabelText(i) == "Language") noLanguage = false;
    recordResult(bar && bar->GetMenuCount() == 3 && noLanguage, "the menu bar is File, View, Help - the language is in Settings");

    // 11. The accelerators as the program wrote them into the labels.
    wxString keys;
    if (bar && bar->GetMenuCount() > 1) {
        for (wxMenuItem* item : bar->GetMenu(1)->GetMenuItems()) {
            if (item->IsSeparator()) continue;
            // GetItemLabel keeps the part after the tab, which GetItemLabelText would strip: a
            // label ending in "\tCtrl+1" adds "Ctrl+1 " to the text.
            const wxString label = item->GetItemLabel();
            const int tab = label.Find('\t');
            keys << (tab == wxNOT_FOUND ? wxString() : label.Mid(static_cast<std::size_t>(tab) + 1)) << " ";
        }
    }
    bool allKeys = true;
    for (const char* key : {"Ctrl+1", "Ctrl+9", "Ctrl+0", "F5", "Ctrl+F"}) allKeys = allKeys && keys.Contains(key);
    recordResult(allKeys, "the View menu has the keyboard shortcuts: " + keys);

    // 12. Header buttons and the page's buttons share the letters of one view.
    std::vector<wxTextCtrl*> fields;
    findChildOfType(frame, fields);
    std::vector<wxButton*> headerButtons;
    // The header is found through the first text control in the frame, whose parent also holds the
    // header buttons.
    if (!fields.empty()) findChildOfType(fields.front()->GetParent(), headerButtons);
    wxString offenders;
    for (std::size_t page = 0; page < book->GetPageCount(); ++page) {
        // Begins with a copy of the header buttons, because they are visible together with every
        // page and compete for the same letters.
        std::vector<wxButton*> buttons = headerButtons;
        findChildOfType(book->GetPage(page), buttons);
        // These letters are taken from the start by the menus File, View and Help; the set is new
        // for each page, so two pages may use the same letter.
        std::set<wxChar> used = {'f', 'v', 'h'};
        for (wxButton* button : buttons) {
            const wxString label = button->GetLabel();
            const wxChar letter = mnemonicLetter(label);
            // A button is listed when it has no letter, or when insert reports that the letter is
            // already in the set. In the second case the button found later is the one named.
            if (!letter)
                offenders << "[none: " << label << "] ";
            else if (!used.insert(letter).second)
                offenders << "[" << book->GetPageText(page) << ": " << label << "] ";
        }
    }
    recordResult(offenders.empty(), "every button has its own Alt shortcut within its view " + offenders);

    // 13. to 15.
    wxStatusBar* status = frame->GetStatusBar();
    recordResult(status && status->GetFieldsCount() == 3, "the status bar has three fields");
    const wxString checkField = statusFieldText(frame, 1);
    const wxString snapshotField = statusFieldText(frame, 2);
    recordResult(checkField.StartsWith("Check:") && snapshotField == "No snapshots yet",
                 "the status bar shows the check result and the latest snapshot in words: '" + checkField + "' / '" +
                     snapshotField + "'");
    // Compares the tone with the text read just above, so the check may still be running at this
    // point; expectedTone has a value for that text too.
    if (auto* tones = dynamic_cast<ui::ToneStatusBar*>(status)) {
        recordResult(tones->tone(1) == expectedTone(checkField),
                     "the check result in the status bar has the colour of its result (red errors, orange warnings, "
                     "green none) - next to the words");
    } else {
        recordResult(false, "the status bar can colour its fields");
    }
    // The comparison of the header with the status bar below needs a final result, as both texts
    // change when the check ends.
    waitFor([frame] { return !statusFieldText(frame, 1).Contains("running"); }, "the first check finished");

    // 16. to 18.
    std::vector<wxButton*> rootButtons;
    findChildOfType(book->GetParent(), rootButtons);
    wxButton* checkButton = nullptr;
    // GetLabelText removes the mnemonic marker, so the label can be compared with the plain text
    // of the status bar.
    for (wxButton* button : rootButtons)
        if (button->GetLabelText().StartsWith("Check:")) checkButton = button;
    if (!recordResult(checkButton != nullptr, "the header has a button with the check result")) return;
    const wxString label = checkButton->GetLabelText();
    recordResult(label == statusFieldText(frame, 1) && label.Contains("error"),
                 "the header and the status bar say the same: " + label);
    // The loop over the View menu ended in the Library view, so arriving in the Check view must
    // come from this click.
    wxCommandEvent click(wxEVT_BUTTON, checkButton->GetId());
    click.SetEventObject(checkButton);
    checkButton->GetEventHandler()->ProcessEvent(click);
    pumpEvents(100);
    recordResult(book->GetSelection() == static_cast<int>(kGuiCheck), "the check result in the header opens the Check view");
}

}  // namespace selftest
