/*
 * Drives the views from inside the program and reads back what they show. Lookups walk the child
 * windows depth first; actions send events to the handlers directly, or real keys where focus
 * matters. After an action the code turns the event loop in ticks, so that queued events and
 * workers' results can arrive. Most waits end in settle, and waitFor records a failed check when
 * its time runs out. All of it has to run on the GUI thread.
 */
#include "selftest/test_ops.h"

#include "views/installation_context.h"
#include "ui/view_task.h"

#include <wx/app.h>
#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/simplebook.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "selftest/test_report.h"
#include "ui/native.h"
#include "ui/side_menu.h"
#include "ui/view_task.h"

namespace selftest {

namespace {

constexpr int kTickMs = 20;
// Polls are 20 ms apart, so 4500 of them give up after at least 90 seconds; the turns of the loop
// add to that.
constexpr int kWaitPolls = 4500;
// At 20 ms a tick, a key has about 1.5 seconds to move the focus, and settleFocus waits about 1
// second for it to arrive.
constexpr int kFocusMoveTicks = 75;
constexpr int kFocusArriveTicks = 50;

void yieldOnce() {
    // A yield from inside another yield of the same loop does nothing rather
    // than assert; the modal loops of dialogs have their own.
    if (wxTheApp) wxTheApp->Yield(true);
}

// The search also goes into hidden containers, because only the button's own shown flag is tested.
// A hidden button is passed over and the search goes on.
wxButton* findByLabelIn(wxWindow* window, const wxString& text) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child)) {
            if (button->IsShown() && button->GetLabelText() == text) return button;
        }
        if (wxButton* found = findByLabelIn(child, text)) return found;
    }
    return nullptr;
}

}  // namespace

wxSimplebook* findPageBook(wxWindow* window) {
    std::vector<wxSimplebook*> books;
    findChildOfType(window, books);
    return books.empty() ? nullptr : books.front();
}

ui::SideMenu* findSideMenu(wxWindow* window) {
    std::vector<ui::SideMenu*> menus;
    findChildOfType(window, menus);
    return menus.empty() ? nullptr : menus.front();
}

std::vector<wxListCtrl*> listControlsOf(wxWindow* window) {
    std::vector<wxListCtrl*> lists;
    findChildOfType(window, lists);
    return lists;
}

wxButton* findByLabel(wxWindow* window, const wxString& text) {
    return window ? findByLabelIn(window, text) : nullptr;
}

// False has two meanings here: the button is off, or no shown button has that label. Waits such as
// waitForTaskEnd rely on the second as well.
bool isButtonEnabled(wxWindow* window, const char* label) {
    wxButton* button = findByLabel(window, tr(label));
    return button && button->IsEnabled();
}

bool isCancelEnabled(wxWindow* window) { return isButtonEnabled(window, "Cancel"); }

bool isTaskRowShown(wxWindow* window) {
    std::vector<ui::ProgressRow*> rows;
    if (window) findChildOfType(window, rows);
    for (ui::ProgressRow* row : rows)
        if (row->IsShown()) return true;
    return false;
}

void waitForTaskEnd(wxWindow* view, const wxString& description) {
    // Both tests are needed: Cancel turns off at the press while the row stays until the task has
    // wound down.
    waitFor([view] { return !isCancelEnabled(view) && !isTaskRowShown(view); }, description);
}

bool isControlShown(wxWindow* window, const char* label) { return findByLabel(window, tr(label)) != nullptr; }

bool shownWindowWithText(wxWindow* window, const wxString& text) {
    if (text.empty()) return false;
    std::vector<wxStaticText*> texts;
    findChildOfType(window, texts);
    for (wxStaticText* item : texts) {
        if (!item->IsShown()) continue;
        wxString label = item->GetLabel();
        // Line breaks become spaces so that a wrapped label still matches: "Game\nfolder" is found
        // by "Game folder".
        label.Replace("\n", " ");
        if (label.Contains(text)) return true;
    }
    return false;
}

bool noGaugeShown(wxWindow* window) {
    std::vector<wxGauge*> gauges;
    findChildOfType(window, gauges);
    // A window without a gauge gives false, so a check cannot pass merely because the wrong window
    // was searched.
    if (gauges.empty()) return false;
    // The gauge of a hidden progress row is not shown either.
    for (wxGauge* gauge : gauges) {
        auto* row = dynamic_cast<ui::ProgressRow*>(gauge->GetParent());
        if (gauge->IsShown() && (!row || row->IsShown())) return false;
    }
    return true;
}

int rowCount(wxListCtrl* list) { return list ? list->GetItemCount() : 0; }

wxString rowText(wxListCtrl* list, int row) { return list ? list->GetItemText(row, 0) : wxString(); }

wxString statusFieldText(wxFrame* frame, int field) {
    wxStatusBar* bar = frame ? frame->GetStatusBar() : nullptr;
    if (!bar || field < 0 || field >= bar->GetFieldsCount()) return {};
    return bar->GetStatusText(field);
}

void collectWindowText(wxWindow* window, wxString& text) {
    if (!window) return;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child))
            text << label->GetLabel() << " | ";
        else if (auto* field = dynamic_cast<wxTextCtrl*>(child))
            text << field->GetValue() << " | ";
        collectWindowText(child, text);
    }
}

wxString windowTextSummary(wxWindow* window) {
    wxString text;
    collectWindowText(window, text);
    text.Replace("\n", " / ");
    constexpr std::size_t kKeep = 260;
    // The end of the text is kept, not the start: of 300 characters the first 40 are dropped.
    return text.length() > kKeep ? text.Right(kKeep) : text;
}

wxString firstTextValue(wxWindow* window) {
    std::vector<wxTextCtrl*> fields;
    findChildOfType(window, fields);
    return fields.empty() ? wxString() : fields.front()->GetValue();
}

wxString describeWindow(wxWindow* window) {
    if (!window) return "(nothing)";
    // A field by its name: its label is its text on Windows (what was typed).
    wxString label = dynamic_cast<wxTextEntry*>(window) ? wxString() : window->GetLabel();
    if (label.empty()) label = window->GetName();
    return wxString(window->GetClassInfo()->GetClassName()) + " '" + label.Left(40) + "'";
}

wxString dpiAwarenessName(wxWindow* window) { return wxString::FromUTF8(ui::native::dpiAwareness(window)); }

bool isContainerWindow(wxWindow* window) {
    return dynamic_cast<wxPanel*>(window) || dynamic_cast<wxSimplebook*>(window) ||
           dynamic_cast<wxSplitterWindow*>(window) || dynamic_cast<wxBookCtrlBase*>(window);
}

bool hasKeyboardStop(wxWindow* window) {
    if (!window || !window->IsShownOnScreen()) return false;
    if (window->AcceptsFocusFromKeyboard()) return true;
    for (wxWindow* child : window->GetChildren()) {
        // Dialogs can be children of a window but have a tab order of their own, so they do not
        // count as a stop inside it.
        if (!child->IsTopLevel() && hasKeyboardStop(child)) return true;
    }
    return false;
}

void tick() {
    yieldOnce();
    wxMilliSleep(kTickMs);
}

void ticks(int count) {
    for (int i = 0; i < count; ++i) tick();
}

void settle() {
    wxLog::FlushActive();
    yieldOnce();
}

void sendKey(int key, bool shift) {
    wxUIActionSimulator sim;
    sim.Char(key, shift ? wxMOD_SHIFT : wxMOD_NONE);
}

// Returns null without sending the key when the window cannot be brought to the front, since the
// key would reach another window. If the focus does not move in time, the window that still has it
// is returned, so the caller has to compare.
wxWindow* pressKeyWaitFocus(wxWindow* window, int key, bool shift) {
    wxWindow* before = focusedWindow();
    if (!isForeground(window) && !bringToFront(window)) return nullptr;
    sendKey(key, shift);
    for (int i = 0; i < kFocusMoveTicks; ++i) {
        wxWindow* now = focusedWindow();
        // A moment without any focus does not count as a move; the loop goes on until another
        // window has it.
        if (now && now != before) break;
        tick();
    }
    ticks(2);
    settle();
    return focusedWindow();
}

void clickButton(wxWindow* window, int id) {
    if (!window) return;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(window);
    window->GetEventHandler()->ProcessEvent(event);
}

bool isDialogOpen(wxDialog* dialog) { return dialog && dialog->IsModal() && dialog->IsShown(); }

// Looks for the button, then whether it is enabled, and records a failure at the first that does
// not hold; a successful press adds no pass to the count. The handler runs inside ProcessEvent, so
// its direct effects are there on return, while pump also lets posted events run.
bool pressButtonChecked(wxWindow* window, const char* label, bool pump) {
    const wxString text = tr(label);
    wxButton* button = findByLabel(window, text);
    if (!button) return recordResult(false, "button '" + text + "' exists");
    if (!button->IsEnabled()) return recordResult(false, "button '" + text + "' is enabled");
    logLine("  press [" + text + "]");
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
    if (pump) pumpEvents(60);
    return true;
}

void selectChoiceItem(wxChoice* choice, int item) {
    if (!choice) return;
    // SetSelection sends no event by itself, so the choice event is built and sent by hand;
    // without it the view would not learn of the change.
    choice->SetSelection(item);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(item);
    choice->GetEventHandler()->ProcessEvent(event);
    ticks(4);
    settle();
}

bool selectRowByText(wxListCtrl* list, const wxString& text) {
    if (!list) return false;
    for (int row = 0; row < list->GetItemCount(); ++row) {
        // An empty text matches the first row, which lets a caller select a row without knowing
        // its name.
        if (!text.empty() && !rowText(list, row).Contains(text)) continue;
        // The list sends its own selection events; sending them again would
        // run the view's handler twice.
        const long states = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;
        list->SetItemState(row, states, states);
        ticks(3);
        settle();
        return true;
    }
    return false;
}

void pumpEvents(int ms) {
    // The division rounds down: 60 ms gives 3 ticks, and less than 20 ms gives none, leaving only
    // the settling.
    ticks(ms / kTickMs);
    settle();
}

void settleFocus(wxWindow* window) {
    ticks(10);
    settle();
    if (window) {
        window->SetFocus();
        for (int i = 0; i < kFocusArriveTicks && wxWindow::FindFocus() != window; ++i) tick();
    }
    ticks(3);
    settle();
}

// The condition is tested after each yield, so it sees the effects of events just handled. Once it
// holds, five more ticks let follow-up events finish before the caller reads the view. A timeout
// is counted as one failed check and returns false.
bool waitFor(const std::function<bool()>& condition, const wxString& description) {
    for (int poll = 0; poll < kWaitPolls; ++poll) {
        yieldOnce();
        if (condition()) {
            ticks(5);
            settle();
            return true;
        }
        wxMilliSleep(kTickMs);
    }
    return recordResult(false, "timed out waiting for: " + description);
}

void waitForCheck(wxWindow* page) {
    auto* view = dynamic_cast<InstallationView*>(page);
    // At most 1500 ticks, about 30 seconds. A page that is not an InstallationView ends the loop
    // at once, and running out of time writes nothing to the report.
    for (int i = 0; view && !view->isSettled() && i < 30000 / kTickMs; ++i) tick();
}

void waitForPageRead(wxWindow* page) {
    if (auto* view = dynamic_cast<InstallationView*>(page))
        waitFor([view] { return view->isSettled(); },
                "the view's reads and the look for a running game before a change");
}

void press(wxWindow* view, const char* label) {
    // The result is not used: after a failed press the waits below still run, and the failure
    // stands in the report.
    pressButtonChecked(view, label, true);
    waitForPageRead(view);
    pumpEvents(60);
}

wxButton* lastButtonLabelled(wxWindow* window, const wxString& text) {
    std::vector<wxButton*> buttons;
    findChildOfType(window, buttons);
    wxButton* found = nullptr;
    for (wxButton* b : buttons)
        if (wxButton::GetLabelText(b->GetLabel()) == text) found = b;
    return found;
}

void statusLine(wxWindow* view) { logLine("    status: " + windowTextSummary(view)); }

}  // namespace selftest
