#include "views/url_install_panel.h"

UrlInstallPanel::UrlInstallPanel(wxWindow* parent) : views::PendingPage(parent, "Install") {}

UrlInstallPanel::~UrlInstallPanel() = default;

void UrlInstallPanel::setInstallation(const InstallationContext& context) { installation_ = context; }
