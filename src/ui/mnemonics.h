#pragma once
// Keyboard access: Alt letters for the buttons and check boxes of a window,
// chosen from their own labels, and Esc pressing a view's Cancel button.
#include <vector>

#include <wx/button.h>
#include <wx/string.h>
#include <wx/window.h>

namespace ui {

void setReservedMnemonics(const wxString& letters);
wxString reservedMnemonics();

// The letters that the buttons and check boxes of `window` already use.
wxString usedMnemonics(wxWindow* window);

// Gives the buttons and check boxes of `window` distinct letters.
void assignMnemonics(wxWindow* window);

// The choice itself, for label texts (without markers) already in order;
// -1 where a label gets no letter, else the chosen character (lower case).
std::vector<wchar_t> chooseMnemonics(const std::vector<wxString>& labels, const wxString& reserved);
// The label text with "&" before the chosen letter and every "&" doubled.
wxString mnemonicLabel(const wxString& text, wchar_t letter);

// Esc (no modifier) on `window` clicks `button` while it is shown and enabled.
void cancelOnEscape(wxWindow* window, wxButton* button);

}  // namespace ui
