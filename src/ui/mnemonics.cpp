/*
 * Chooses Alt letters for buttons and check boxes and routes Esc to Cancel buttons.
 * assignMnemonics collects the controls, orders them, has chooseMnemonics match labels to letters
 * and writes the marked labels back. Reserved letters are shared state that it reads when called,
 * so they must be set before it. Separately, cancelOnEscape keeps one list of buttons for each
 * top-level window, and a single key handler there walks it.
 */
#include "ui/mnemonics.h"

#include <algorithm>
#include <cwctype>
#include <map>
#include <memory>
#include <set>

#include <wx/checkbox.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

namespace ui {
namespace {

// Kept in lower case, because the candidate letters it is compared with are lower case too.
wxString gReserved;

void collect(wxWindow* window, std::vector<wxControl*>& out) {
    for (wxWindow* child : window->GetChildren()) {
        if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxCheckBox*>(child)) out.push_back(static_cast<wxControl*>(child));
        collect(child, out);
    }
}

// Lists each usable character once, in order of preference: a to z as they occur, then other
// letters and digits. "Step 2" gives s, t, e, p, 2.
std::vector<wchar_t> candidatesOf(const wxString& text) {
    const wxString lower = text.Lower();
    std::vector<wchar_t> out;
    auto add = [&out](wchar_t c) {
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    };
    for (wxUniChar u : lower) {
        const wchar_t c = static_cast<wchar_t>(u.GetValue());
        if (c >= L'a' && c <= L'z') add(c);
    }
    for (wxUniChar u : lower) {
        const wchar_t c = static_cast<wchar_t>(u.GetValue());
        if (!(c >= L'a' && c <= L'z') && std::iswalnum(static_cast<wint_t>(c))) add(c);
    }
    return out;
}

// The state of one matching: chosen maps a label to its letter and holder maps the letter back to
// the label. The two references mean that the caller's lists must outlive it.
struct Matching {
    const std::vector<std::vector<wchar_t>>& candidates;
    const wxString& reserved;
    std::vector<wchar_t> chosen;
    std::map<wchar_t, std::size_t> holder;

    bool isReserved(wchar_t c) const { return reserved.Find(wxUniChar(c)) != wxNOT_FOUND; }

    // Augmenting path: take a free letter, or move a holder to another of its letters.
    bool augment(std::size_t control, std::set<wchar_t>& visited) {
        // With labels "ab" and "a", the first holds a; the second finds it held, the first moves
        // to b, and the second takes a. The shared visited set lets each letter be tried once,
        // which ends the recursion. A failed search changes nothing.
        for (wchar_t c : candidates[control]) {
            if (isReserved(c) || visited.count(c)) continue;
            visited.insert(c);
            auto it = holder.find(c);
            if (it == holder.end() || augment(it->second, visited)) {
                chosen[control] = c;
                holder[c] = control;
                return true;
            }
        }
        return false;
    }
};

}  // namespace

void setReservedMnemonics(const wxString& letters) { gReserved = letters.Lower(); }
wxString reservedMnemonics() { return gReserved; }

wxString usedMnemonics(wxWindow* window) {
    wxString used;
    if (!window) return used;
    std::vector<wxControl*> controls;
    collect(window, controls);
    for (wxControl* control : controls) {
        const wxString label = control->GetLabel();
        for (std::size_t i = 0; i + 1 < label.length(); ++i) {
            if (label[i] != '&') continue;
            // A doubled ampersand is a literal one, so both characters are skipped and no letter
            // is counted.
            if (label[i + 1] == '&') {
                ++i;
                continue;
            }
            used += wxString(label[i + 1]).Lower();
        }
    }
    return used;
}

std::vector<wchar_t> chooseMnemonics(const std::vector<wxString>& labels, const wxString& reserved) {
    std::vector<std::vector<wchar_t>> candidates;
    for (const wxString& label : labels) candidates.push_back(candidatesOf(label));
    Matching m{candidates, reserved, std::vector<wchar_t>(labels.size(), static_cast<wchar_t>(-1)), {}};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        bool taken = false;
        // Free letters are tried before anyone is moved. With "Save" and "Stop", Stop simply takes
        // t; going straight to augment would push Save from s to a.
        for (wchar_t c : candidates[i]) {
            if (m.isReserved(c) || m.holder.count(c)) continue;
            m.chosen[i] = c;
            m.holder[c] = i;
            taken = true;
            break;
        }
        if (!taken) {
            std::set<wchar_t> visited;
            m.augment(i, visited);
        }
    }
    return m.chosen;
}

wxString mnemonicLabel(const wxString& text, wchar_t letter) {
    const wxString lower = text.Lower();
    int position = -1;
    if (letter != static_cast<wchar_t>(-1)) {
        for (std::size_t i = 0; i < lower.length(); ++i)
            if (static_cast<wchar_t>(lower[i].GetValue()) == letter) {
                position = static_cast<int>(i);
                break;
            }
    }
    wxString out;
    for (std::size_t i = 0; i < text.length(); ++i) {
        // The marker goes in before the letter, while literal ampersands are doubled: "R&D" with d
        // becomes "R&&&D".
        if (static_cast<int>(i) == position) out += '&';
        if (text[i] == '&') out += '&';
        out += text[i];
    }
    return out;
}

void assignMnemonics(wxWindow* window) {
    if (!window) return;
    std::vector<wxControl*> controls;
    collect(window, controls);
    // Buttons come first, then shorter labels, which tend to have fewer letters to choose from.
    // The stable sort keeps window order among equals, so the same controls get the same letters
    // again.
    std::stable_sort(controls.begin(), controls.end(), [](wxControl* a, wxControl* b) {
        const bool aButton = dynamic_cast<wxButton*>(a) != nullptr, bButton = dynamic_cast<wxButton*>(b) != nullptr;
        if (aButton != bButton) return aButton;
        return a->GetLabelText().length() < b->GetLabelText().length();
    });
    std::vector<wxString> texts;
    for (wxControl* control : controls) texts.push_back(control->GetLabelText());
    const std::vector<wchar_t> chosen = chooseMnemonics(texts, gReserved);
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (texts[i].empty()) continue;
        const wxString label = mnemonicLabel(texts[i], chosen[i]);
        if (label != controls[i]->GetLabel()) controls[i]->SetLabel(label);
    }
}

namespace {

// The Cancel buttons that Esc presses in one top-level window, in the order
// they were given; the window's one key handler looks at them, so that Esc
// reaches them wherever the focus is in the window.
struct EscapeTargets {
    // Weak references turn null when the window or a button is destroyed, so the list never owns
    // or outlives them dangerously.
    wxWeakRef<wxWindow> window;
    std::vector<wxWeakRef<wxButton>> buttons;
};

std::vector<std::shared_ptr<EscapeTargets>>& escapeTargets() {
    static std::vector<std::shared_ptr<EscapeTargets>> all;
    return all;
}

// Clicks the first of the buttons that is shown and enabled.
bool pressCancel(const EscapeTargets& targets) {
    for (const wxWeakRef<wxButton>& ref : targets.buttons) {
        wxButton* button = ref.get();
        if (!button || !button->IsShownOnScreen() || !button->IsEnabled()) continue;
        // Sends the event a real click would send, so the button's own handlers run. They may
        // destroy the button, so nothing touches it afterwards.
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
        return true;
    }
    return false;
}

std::shared_ptr<EscapeTargets> escapeTargetsOf(wxWindow* window) {
    auto& all = escapeTargets();
    // Entries of destroyed windows are dropped here, on the next registration, so the static list
    // does not keep growing.
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& t) { return !t->window.get(); }), all.end());
    for (const auto& t : all)
        if (t->window.get() == window) return t;
    auto targets = std::make_shared<EscapeTargets>();
    targets->window = window;
    all.push_back(targets);
    // Key events go up from the focused control to its top-level window.
    window->Bind(wxEVT_CHAR_HOOK, [weak = std::weak_ptr<EscapeTargets>(targets)](wxKeyEvent& e) {
        const auto t = weak.lock();
        if (t && e.GetKeyCode() == WXK_ESCAPE && e.GetModifiers() == wxMOD_NONE && pressCancel(*t)) return;
        // Skipped keys travel on to the focused control and other handlers; only an Esc that
        // pressed a button is used up.
        e.Skip();
    });
    return targets;
}

}  // namespace

void cancelOnEscape(wxWindow* window, wxButton* button) {
    if (!window || !button) return;
    wxWindow* top = wxGetTopLevelParent(window);
    auto targets = escapeTargetsOf(top ? top : window);
    // Registering a button again keeps its first place in the order.
    for (const wxWeakRef<wxButton>& ref : targets->buttons)
        if (ref.get() == button) return;
    targets->buttons.emplace_back(button);
}

}  // namespace ui
