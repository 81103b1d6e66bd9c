#pragma once
// Finding the AI Repair view's controls in a window tree, for its GUI tests.
#include <vector>

#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include "gui_support/gui_test.h"

namespace apptest {

using guitest::buttonLabelled;

// Every window of type T below `window`, depth first in child order.
template <class T>
void childrenOfType(wxWindow* window, std::vector<T*>& out) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* t = dynamic_cast<T*>(child)) out.push_back(t);
        childrenOfType(child, out);
    }
}

// The first text control below `window` whose window name is `name`.
inline wxTextCtrl* namedText(wxWindow* window, const wxString& name) {
    std::vector<wxTextCtrl*> texts;
    childrenOfType(window, texts);
    for (wxTextCtrl* t : texts)
        if (t->GetName() == name) return t;
    return nullptr;
}

}  // namespace apptest
