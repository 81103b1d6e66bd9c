#pragma once
// A page whose view has no content in this version: its title, and a line
// that says so.
#include <wx/panel.h>
#include <wx/stattext.h>

namespace views {

class PendingPage : public wxPanel {
public:
    PendingPage(wxWindow* parent, const char* title);
    ~PendingPage() override;
};

}  // namespace views
