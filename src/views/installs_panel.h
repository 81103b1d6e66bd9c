#pragma once
// The Library view: the recorded installations.
#include "views/installation_context.h"
#include <wx/window.h>

#include "views/pending_page.h"

class InstallsPanel : public views::PendingPage, public InstallationView {
public:
    explicit InstallsPanel(wxWindow* parent);
    ~InstallsPanel() override;

    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }

private:
    InstallationContext installation_;
};
