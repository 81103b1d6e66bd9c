#include "views/installs_panel.h"

InstallsPanel::InstallsPanel(wxWindow* parent) : views::PendingPage(parent, "Library") {}

InstallsPanel::~InstallsPanel() = default;

void InstallsPanel::setInstallation(const InstallationContext& context) { installation_ = context; }
