#include "views/plugin_panel.h"

PluginPanel::PluginPanel(wxWindow* parent) : views::PendingPage(parent, "Plugins") {}

PluginPanel::~PluginPanel() = default;

void PluginPanel::setInstallation(const InstallationContext& context) { installation_ = context; }
