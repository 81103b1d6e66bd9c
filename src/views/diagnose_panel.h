#pragma once
// The Troubleshooting view: analysis of the mod tools' logs.
#include "views/installation_context.h"
#include <wx/window.h>

#include "views/pending_page.h"

class DiagnosePanel : public views::PendingPage, public InstallationView {
public:
    explicit DiagnosePanel(wxWindow* parent);
    ~DiagnosePanel() override;

    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }

private:
    InstallationContext installation_;
};
