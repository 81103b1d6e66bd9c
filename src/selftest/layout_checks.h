#pragma once
// Checks any view or dialog can be put through, each ending in PASS or FAIL
// lines of the test report that begin with the label given: every text fits
// its control and every control lies inside its parent; the Tab order follows
// the reading order; the keyboard alone reaches every control and Shift+Tab
// retraces the way; a view has a search field that filters.
#include <vector>

#include <wx/string.h>

class wxWindow;

namespace selftest {

// Also runs checkTabOrder.
void checkTextFit(wxWindow* window, const wxString& label);
// No two shown controls directly under `parent` lie over each other.
void checkControlsApart(wxWindow* parent, const wxString& label);
void checkTabOrder(wxWindow* window, const wxString& label);
// pictureName may be empty (no picture).
void checkKeyboardWalk(wxWindow* window, const wxString& label, const wxString& pictureName);
void checkSearchField(wxWindow* view, const wxString& text);

// The tab stops of the keyboard walk, depth first.
std::vector<wxWindow*> tabStopsOf(wxWindow* window);

}  // namespace selftest
