#pragma once
// A one-line read-only text field that Tab reaches on every system, so that
// its text can be selected and copied without a mouse: Windows' edit control
// leaves a read-only field out of the Tab order, GTK's entry keeps it.
#include <wx/textctrl.h>

namespace ui {

class ReadOnlyField : public wxTextCtrl {
public:
    explicit ReadOnlyField(wxWindow* parent, const wxString& text = wxString())
        : wxTextCtrl(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxTE_READONLY) {}
    bool AcceptsFocusFromKeyboard() const override { return AcceptsFocus(); }
};

}  // namespace ui
