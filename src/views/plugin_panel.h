#pragma once
// The Plugins view: Corvane plugins.
#include "views/installation_context.h"
#include <wx/window.h>

#include "views/pending_page.h"

class PluginPanel : public views::PendingPage, public InstallationView {
public:
    explicit PluginPanel(wxWindow* parent);
    ~PluginPanel() override;

    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }

private:
    InstallationContext installation_;
};
