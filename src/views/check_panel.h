#pragma once
// The Check view: checks of the installation and their repairs.
#include "views/installation_context.h"
#include <wx/window.h>

#include "views/pending_page.h"

class CheckPanel : public views::PendingPage, public InstallationView {
public:
    explicit CheckPanel(wxWindow* parent);
    ~CheckPanel() override;

    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }

private:
    InstallationContext installation_;
};
