#pragma once
// The Settings view.
#include <wx/window.h>

#include "views/pending_page.h"

class SettingsPanel : public views::PendingPage {
public:
    explicit SettingsPanel(wxWindow* parent);
    ~SettingsPanel() override;
};
