#include "views/check_panel.h"

CheckPanel::CheckPanel(wxWindow* parent) : views::PendingPage(parent, "Check") {}

CheckPanel::~CheckPanel() = default;

void CheckPanel::setInstallation(const InstallationContext& context) { installation_ = context; }
