/*
 * Measures a live window tree and plays the keyboard through it, turning what it finds into PASS
 * or FAIL lines. The fit and order checks walk the children recursively, write a FAIL line per
 * problem and add one PASS line only if their count stays zero. The keyboard walk first collects
 * the expected tab stops, then sends Tab and Shift+Tab and maps each focused window back to one of
 * those stops. It needs the window in front, and it moves the focus. The search helper only enters
 * text; its caller checks the effect.
 */
#include "selftest/layout_checks.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/toplevel.h>

#include "selftest/screenshot.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {

// The last pixel inside the rectangle, not the one after it: x 10 with width 5 gives 14.
int rightOf(const wxRect& r) { return r.x + r.width - 1; }
int bottomOf(const wxRect& r) { return r.y + r.height - 1; }

// The first problem of one control's text, or empty.
wxString textProblem(wxWindow* window) {
    // One pixel of shortage is tolerated: with a best width of 80, a control 79 wide passes and
    // one 78 wide is reported. Only buttons, checkboxes and static texts are measured; other
    // controls give no problem.
    const wxSize size = window->GetSize();
    const wxSize best = window->GetBestSize();
    if (auto* button = dynamic_cast<wxButton*>(window)) {
        if (size.x + 1 < best.x || size.y + 1 < best.y) return "button text does not fit: '" + button->GetLabel() + "'";
    } else if (auto* box = dynamic_cast<wxCheckBox*>(window)) {
        if (size.x + 1 < best.x) return "checkbox text does not fit: '" + box->GetLabel() + "'";
    } else if (auto* text = dynamic_cast<wxStaticText*>(window)) {
        // A label that shortens itself with an ellipsis is meant to be narrower than its text, so
        // its width is no problem.
        const bool shortens = text->HasFlag(wxST_ELLIPSIZE_START | wxST_ELLIPSIZE_MIDDLE | wxST_ELLIPSIZE_END);
        if (!shortens && !text->GetLabel().empty() && size.x + 1 < best.x)
            return "text is cut off: '" + text->GetLabel().Left(60) + "'";
    }
    return {};
}

// A window that scrolls its controls (a scrolled window, or a view that
// scrolls where the window is small) has them outside its visible part.
bool inScrolledParent(wxWindow* parent) { return dynamic_cast<wxScrollHelperBase*>(parent) != nullptr; }

// Gives the first way a control sticks out of its parent's client area, or empty. Top-level
// windows, status bars and the children of scrolling parents are exempt, as they may rightly lie
// outside it.
wxString placeProblem(wxWindow* window) {
    wxWindow* parent = window->GetParent();
    if (!parent || window->IsTopLevel() || dynamic_cast<wxStatusBar*>(window) || inScrolledParent(parent)) return {};
    wxRect r = window->GetRect();
    // GTK gives a tab control's pages their position in the tab control's
    // parent (the tab control has no window of its own): take it from the screen.
    if (dynamic_cast<wxBookCtrlBase*>(parent) && window->IsShownOnScreen())
        r.SetPosition(parent->ScreenToClient(window->GetScreenPosition()));
    const wxSize client = parent->GetClientSize();
    // The slack absorbs rounding at the borders: in a client area 100 wide the last inner pixel is
    // 99, and a right edge of up to 101 still passes.
    if (r.x < -1 || r.y < -1 || rightOf(r) > client.x + 1 || bottomOf(r) > client.y + 1)
        return wxString::Format("a control lies outside its window (%s at %d,%d size %dx%d in %dx%d)",
                                window->GetClassInfo()->GetClassName(), r.x, r.y, r.width, r.height, client.x,
                                client.y);
    return {};
}

// Reports at most one problem per control, with its text looked at before its place. The recursion
// also enters hidden children, but nothing below them is shown on screen, so they add no lines.
void fitDescendants(wxWindow* window, const wxString& label, int& problems) {
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsShownOnScreen()) {
            wxString problem = textProblem(child);
            if (problem.empty()) problem = placeProblem(child);
            if (!problem.empty()) {
                ++problems;
                recordResult(false, label + ": " + problem);
            }
        }
        fitDescendants(child, label, problems);
    }
}

// Compares neighbours in the order of the parent's child list, which is the order wxWidgets tabs
// through them. Each parent is judged by itself, and a nested panel takes part in its parent's
// sequence as one rectangle.
void tabOrderOf(wxWindow* parent, const wxString& label, int& problems) {
    std::vector<wxWindow*> sequence;
    for (wxWindow* child : parent->GetChildren()) {
        if (child->IsTopLevel() || !hasKeyboardStop(child)) continue;
        const wxSize size = child->GetSize();
        if (size.x < 1 || size.y < 1) continue;
        // A radio button without wxRB_GROUP that follows another one belongs to the same group.
        // Tab enters a group once, so only its first button goes into the sequence.
        if (dynamic_cast<wxRadioButton*>(child) && !child->HasFlag(wxRB_GROUP) && !sequence.empty() &&
            dynamic_cast<wxRadioButton*>(sequence.back()))
            continue;
        sequence.push_back(child);
    }
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        const wxRect prev = sequence[i - 1]->GetScreenRect();
        const wxRect cur = sequence[i]->GetScreenRect();
        const int overlap = std::min(bottomOf(prev), bottomOf(cur)) - std::max(prev.y, cur.y);
        // Two controls share a row when they overlap by more than half the lower one's height.
        // With tops 0 and 5 and heights 20 and 30 the overlap is 19 - 5 = 14, more than 10, so it
        // is one row.
        const bool sameRow = std::min(prev.height, cur.height) / 2 < overlap;
        const char* how = nullptr;
        if (sameRow) {
            if (rightOf(cur) < prev.x + 2) how = "goes left on the same row";
        } else if (bottomOf(cur) < prev.y + 2) {
            how = "goes up";
        }
        if (how) {
            ++problems;
            recordResult(false, label + ": tab order " + how + ": " + describeWindow(sequence[i - 1]) + " -> " +
                                    describeWindow(sequence[i]));
        }
    }
    // Done after this level, and only for children shown on screen, since positions on a hidden
    // page say nothing about the order a user meets.
    for (wxWindow* child : parent->GetChildren()) {
        if (child->IsShownOnScreen()) tabOrderOf(child, label, problems);
    }
}

// Decides whether the keyboard walk must reach this window. Containers do not count, except a
// notebook, whose tabs take the focus themselves.
bool isTabStop(wxWindow* window) {
    if (!window->IsShownOnScreen() || !window->IsEnabled() || !window->AcceptsFocusFromKeyboard()) return false;
    const wxSize size = window->GetSize();
    if (size.x <= 0 || size.y <= 0) return false;
    if (isContainerWindow(window) && !dynamic_cast<wxNotebook*>(window)) return false;
    // Tab lands on the chosen button of a group and the arrow keys do the rest; counting the
    // others would report them as never reached.
    if (auto* radio = dynamic_cast<wxRadioButton*>(window)) return radio->GetValue();
    return true;
}

// Adds the stops depth first. The search goes on below a notebook and below anything that is no
// stop itself, but not into a plain control that is one.
void collectStops(wxWindow* window, std::vector<wxWindow*>& stops) {
    for (wxWindow* child : window->GetChildren()) {
        if (child->IsTopLevel()) continue;
        const bool stop = isTabStop(child);
        if (stop) stops.push_back(child);
        // The parts of a composite control count once.
        if (stop && !isContainerWindow(child)) continue;
        collectStops(child, stops);
    }
}

// The focus is often on an inner part of a control, so this climbs to the nearest ancestor listed
// as a stop. It gives null for no focus or no such ancestor.
wxWindow* stopOwner(wxWindow* focused, const std::vector<wxWindow*>& stops) {
    for (wxWindow* w = focused; w; w = w->GetParent()) {
        if (std::find(stops.begin(), stops.end(), w) != stops.end()) return w;
        // Without this, the focus in a dialog could be credited to a stop in the window that owns
        // the dialog.
        if (w->IsTopLevel()) break;
    }
    return nullptr;
}

}  // namespace

void checkTextFit(wxWindow* window, const wxString& label) {
    if (!window) return;
    int problems = 0;
    fitDescendants(window, label, problems);
    if (problems == 0) recordResult(true, label + ": every text fits and every control is inside its window");
    checkTabOrder(window, label);
}

// Compares each pair of direct children once: three controls make three comparisons. Their
// rectangles share the parent's coordinates, so they can be compared as they are.
void checkControlsApart(wxWindow* parent, const wxString& label) {
    if (!parent) return;
    std::vector<wxWindow*> shown;
    for (wxWindow* child : parent->GetChildren())
        if (!child->IsTopLevel() && child->IsShown() && child->GetSize().x > 0 && child->GetSize().y > 0)
            shown.push_back(child);
    int problems = 0;
    for (std::size_t i = 0; i < shown.size(); ++i)
        for (std::size_t j = i + 1; j < shown.size(); ++j)
            if (shown[i]->GetRect().Intersects(shown[j]->GetRect())) {
                ++problems;
                recordResult(false, label + ": " + describeWindow(shown[i]) + " and " + describeWindow(shown[j]) +
                                        " lie over each other");
            }
    if (problems == 0) recordResult(true, label + ": no control lies over another");
}

void checkTabOrder(wxWindow* window, const wxString& label) {
    if (!window) return;
    int problems = 0;
    tabOrderOf(window, label, problems);
    if (problems == 0) recordResult(true, label + ": the tab order follows the reading order");
}

std::vector<wxWindow*> tabStopsOf(wxWindow* window) {
    std::vector<wxWindow*> stops;
    if (window) collectStops(window, stops);
    return stops;
}

// Goes once round with Tab, then back with Shift+Tab, and stops at the first problem. A window
// without stops records nothing.
void checkKeyboardWalk(wxWindow* window, const wxString& label, const wxString& pictureName) {
    const std::vector<wxWindow*> stops = tabStopsOf(window);
    if (stops.empty()) return;
    if (!bringToFront(window)) {
        recordResult(false, label + ": keys: the window could not be brought to the front, so no keys were sent");
        return;
    }
    // Starts from the control that already has the focus; only when that is none of the stops is
    // the first one focused.
    wxWindow* start = stopOwner(focusedWindow(), stops);
    if (!start) {
        stops.front()->SetFocus();
        ticks(3);
        settle();
        start = stopOwner(focusedWindow(), stops);
    }
    if (!start) {
        recordResult(false, label + ": keys: no control has the focus to start from");
        return;
    }
    wxWindow* top = wxGetTopLevelParent(window);
    std::vector<wxWindow*> visited{start};
    wxString problem;
    bool complete = false;
    // Bounds the number of key presses: 5 stops allow 14.
    const std::size_t limit = 2 * stops.size() + 4;
    for (std::size_t step = 0; step < limit && problem.empty() && !complete; ++step) {
        wxWindow* focused = pressKeyWaitFocus(window, WXK_TAB, false);
        wxWindow* last = visited.back();
        if (!focused || wxGetTopLevelParent(focused) != top) {
            problem = "the focus left the window after " + describeWindow(last);
            break;
        }
        wxWindow* owner = stopOwner(focused, stops);
        if (!owner) {
            problem = "Tab stopped on something that is not a visible, enabled control: " + describeWindow(focused) +
                      " after " + describeWindow(last);
        } else if (owner == last && stops.size() >= 2) {
            // This needs two stops or more. With a single one, Tab coming back to it is a complete
            // round and is handled by the next branch.
            problem = "Tab does not leave " + describeWindow(owner) + " (a focus trap)";
        } else if (owner == start) {
            complete = true;
        } else if (std::find(visited.begin(), visited.end(), owner) != visited.end()) {
            problem = "the focus is caught in a loop at " + describeWindow(owner) + " and never gets back to " +
                      describeWindow(start);
        } else {
            visited.push_back(owner);
        }
    }
    if (problem.empty() && !complete) problem = "Tab never got back to " + describeWindow(start);
    if (problem.empty()) {
        // A round can close too early: with stops A, B and C, going from A to B and back to A
        // completes it without C.
        for (wxWindow* stop : stops) {
            if (std::find(visited.begin(), visited.end(), stop) == visited.end()) {
                problem = "Tab never reaches " + describeWindow(stop);
                break;
            }
        }
    }
    // Two Tabs from the start reach the third stop, so the picture needs at least three and shows
    // the focus away from where it began.
    if (problem.empty() && !pictureName.empty() && visited.size() >= 3) {
        settleFocus(start);
        pressKeyWaitFocus(window, WXK_TAB, false);
        pressKeyWaitFocus(window, WXK_TAB, false);
        ticks(6);
        settle();
        saveScreenshot(window, pictureName);
    }
    if (problem.empty()) {
        // The picture has moved the focus, so the way back begins at the start again.
        settleFocus(start);
        // Shift+Tab from the start wraps to the last stop: after A, B, C it must give C, then B.
        // Ending at 1 also keeps the unsigned index from passing below zero.
        for (std::size_t k = visited.size() - 1; k >= 1; --k) {
            wxWindow* owner = stopOwner(pressKeyWaitFocus(window, WXK_TAB, true), stops);
            if (owner != visited[k]) {
                problem = "Shift+Tab does not go back the same way: expected " + describeWindow(visited[k]) +
                          ", got " + describeWindow(owner);
                break;
            }
        }
    }
    wxString line =
        label + wxString::Format(": keys: Tab reaches all %zu controls and comes back, Shift+Tab goes the same way back",
                                 stops.size());
    if (!problem.empty()) line += " - " + problem;
    recordResult(problem.empty(), line);
}

// Records a line only when there is no search field. Otherwise it enters the text in the first
// one, and the caller judges the rows that remain.
void checkSearchField(wxWindow* view, const wxString& text) {
    std::vector<wxSearchCtrl*> fields;
    findChildOfType(view, fields);
    if (fields.empty()) {
        recordResult(false, "the view has a search field");
        return;
    }
    wxSearchCtrl* field = fields.front();
    // Set without its own event, then one event as typing gives.
    field->ChangeValue(text);
    wxCommandEvent event(wxEVT_TEXT, field->GetId());
    event.SetEventObject(field);
    event.SetString(text);
    field->GetEventHandler()->ProcessEvent(event);
    // Gives the view time to apply the filter before the caller counts rows.
    ticks(4);
    settle();
}

}  // namespace selftest
