#pragma once
// The test modes' means of reaching the views as a user does: finding windows
// by class, button label or text; reading what a window shows; pressing
// buttons and keys; choosing items and rows; and letting the event loop run
// while the program's workers finish, with waits that give up after a fixed
// time and say so in the report.
//
// A tick is one turn of the event loop (wxYield) and a 20 ms sleep; settling
// is flushing the active log target and yielding once more. Keys are real
// keyboard input through the X server (XTest), so they need the window in the
// foreground (the active top-level window).
#include <cstddef>
#include <functional>
#include <vector>

#include <wx/string.h>
#include <wx/window.h>

class wxButton;

class wxButton;
class wxFrame;
class wxListCtrl;
class wxChoice;
class wxDialog;
class wxSimplebook;

namespace ui {
class SideMenu;
}

namespace selftest {

// Every descendant of `window` that is a T (or derived), depth first.
template <class T>
void findChildOfType(wxWindow* window, std::vector<T*>& list) {
    if (!window) return;
    for (wxWindow* child : window->GetChildren()) {
        if (T* match = dynamic_cast<T*>(child)) list.push_back(match);
        findChildOfType<T>(child, list);
    }
}

wxSimplebook* findPageBook(wxWindow* window);
ui::SideMenu* findSideMenu(wxWindow* window);
std::vector<wxListCtrl*> listControlsOf(wxWindow* window);

// The first shown button (its own flag) whose label without mnemonic markers
// equals text exactly; a child before its own descendants.
wxButton* findByLabel(wxWindow* window, const wxString& text);
// The label is an ASCII message id; these translate it first.
bool isButtonEnabled(wxWindow* window, const char* label);
bool isCancelEnabled(wxWindow* window);
// A task's progress row is shown in `window` (the task has not ended yet:
// its Cancel turns off as soon as it is pressed, the row goes at the end).
bool isTaskRowShown(wxWindow* window);
bool isControlShown(wxWindow* window, const char* label);
bool shownWindowWithText(wxWindow* window, const wxString& text);
bool noGaugeShown(wxWindow* window);
int rowCount(wxListCtrl* list);
wxString rowText(wxListCtrl* list, int row);

wxString statusFieldText(wxFrame* frame, int field);
void collectWindowText(wxWindow* window, wxString& text);
wxString windowTextSummary(wxWindow* window);
wxString firstTextValue(wxWindow* window);
wxString describeWindow(wxWindow* window);
// How the program follows the monitors' scale: on GTK every window is scaled
// by its monitor's integer scale factor, on Windows the process has a DPI
// awareness mode (ui/native.h).
wxString dpiAwarenessName(wxWindow* window);
bool isContainerWindow(wxWindow* window);
bool hasKeyboardStop(wxWindow* window);

// One tick, `count` ticks, settling.
void tick();
void ticks(int count);
void settle();

// Presses and releases key (a wx key code; Tab is WXK_TAB) with Shift when asked.
void sendKey(int key, bool shift);
// The window's top-level window is the active one.
bool isForeground(wxWindow* window);
bool bringToFront(wxWindow* window);
// The window that has the keyboard focus, also where the toolkit does not
// know it (the focus inside a choice's native widget); null when none.
wxWindow* focusedWindow();
wxWindow* pressKeyWaitFocus(wxWindow* window, int key, bool shift);
void clickButton(wxWindow* window, int id);
// Whether a dialog shown modally has not been ended yet. wx's Windows port
// keeps IsModal() true until ShowModal() returns, which for a step run inside
// the dialog's own loop is only after that step; an ended dialog is hidden at
// once on every port.
bool isDialogOpen(wxDialog* dialog);
bool pressButtonChecked(wxWindow* window, const char* label, bool pump);
// Presses the view's button (a failure in the report when it is not there or
// off) and waits for what the page reads before it goes on (waitForPageRead).
void press(wxWindow* view, const char* label);
// The last button under `window` whose label, without mnemonics, is `text`.
wxButton* lastButtonLabelled(wxWindow* window, const wxString& text);
// Writes the view's texts into the report as its status line.
void statusLine(wxWindow* view);
void selectChoiceItem(wxChoice* choice, int item);
bool selectRowByText(wxListCtrl* list, const wxString& text);

void pumpEvents(int ms);
void settleFocus(wxWindow* window);
bool waitFor(const std::function<bool()>& condition, const wxString& description);
// Waits until a page just shown has read what it shows from the disk (the
// Snapshots view lists its folder on a worker, and reads what an action
// checks first on one too; Settings reads the game folder's state and the
// storage; Check, Library, Install, Plugins and Vehicles look for a running
// game before they change the game folder).
void waitForPageRead(wxWindow* page);
// Until the view is settled, such as when a short check of the Snapshots view
// before its action has answered (the action's task then runs), tick by tick
// and without settling, so that a Cancel right after it reaches the task.
void waitForCheck(wxWindow* page);
// Until the view's running task has ended: its Cancel is off and its
// progress row gone (Cancel turns off as soon as it is pressed, while the
// task still winds down).
void waitForTaskEnd(wxWindow* view, const wxString& description);

}  // namespace selftest
