#include "views/diagnose_panel.h"

DiagnosePanel::DiagnosePanel(wxWindow* parent) : views::PendingPage(parent, "Troubleshooting") {}

DiagnosePanel::~DiagnosePanel() = default;

void DiagnosePanel::setInstallation(const InstallationContext& context) { installation_ = context; }
