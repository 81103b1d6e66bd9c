#pragma once
// The Install view: mods from links, files and folders.
#include "views/installation_context.h"
#include <wx/window.h>

#include "views/pending_page.h"

class UrlInstallPanel : public views::PendingPage, public InstallationView {
public:
    explicit UrlInstallPanel(wxWindow* parent);
    ~UrlInstallPanel() override;

    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }

private:
    InstallationContext installation_;
};
