#pragma once
// Finding the AI Repair view's controls in a window tree, for its GUI tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/listctrl.h>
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

inline std::string rectText(const wxRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}
inline std::string windowText(wxWindow* w) {
    return wxString(w->GetClassInfo()->GetClassName()).utf8_string() + " '" + w->GetName().utf8_string() + "' " +
           rectText(w->GetRect());
}

// The view's controls lie apart, and the suggestion list, where it shows,
// shows its first visible card whole: no card lies under what the repair
// does or any other control, at whatever size the window has now (`where`
// names it).
inline void expectCardsAndControlsApart(wxWindow* view, wxListCtrl* cards, const std::string& where) {
    std::vector<wxWindow*> shown;
    for (wxWindow* child : view->GetChildren())
        if (child->IsShown() && !child->IsTopLevel() && child->GetSize().x > 0 && child->GetSize().y > 0)
            shown.push_back(child);
    for (std::size_t i = 0; i < shown.size(); ++i)
        for (std::size_t j = i + 1; j < shown.size(); ++j)
            EXPECT_FALSE(shown[i]->GetRect().Intersects(shown[j]->GetRect()))
                << where << ": " << windowText(shown[i]) << " overlaps " << windowText(shown[j]);
    if (!cards || !cards->IsShown() || cards->GetItemCount() == 0) return;
    ASSERT_EQ(cards->GetParent(), view) << where;
    wxRect card;
    ASSERT_TRUE(cards->GetItemRect(cards->GetTopItem(), card)) << where;
    const wxRect inList(cards->GetClientSize());
    EXPECT_TRUE(inList.Contains(card)) << where << ": the card " << rectText(card)
                                       << " is cut off by its list " << rectText(inList);
    card.Offset(cards->GetPosition());
    for (wxWindow* other : shown) {
        if (other == cards) continue;
        EXPECT_FALSE(other->GetRect().Intersects(card))
            << where << ": " << windowText(other) << " lies over the card " << rectText(card);
    }
}

}  // namespace apptest
