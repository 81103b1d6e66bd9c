#include "views/settings_panel.h"

SettingsPanel::SettingsPanel(wxWindow* parent) : views::PendingPage(parent, "Settings") {}

SettingsPanel::~SettingsPanel() = default;
