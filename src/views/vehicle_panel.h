#pragma once
// The Vehicles view: add-on vehicle packs.
#include "views/installation_context.h"
#include <wx/window.h>

#include "views/pending_page.h"

class VehiclePanel : public views::PendingPage, public InstallationView {
public:
    explicit VehiclePanel(wxWindow* parent);
    ~VehiclePanel() override;

    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }

private:
    InstallationContext installation_;
};
