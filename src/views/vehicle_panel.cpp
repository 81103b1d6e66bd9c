#include "views/vehicle_panel.h"

VehiclePanel::VehiclePanel(wxWindow* parent) : views::PendingPage(parent, "Vehicles") {}

VehiclePanel::~VehiclePanel() = default;

void VehiclePanel::setInstallation(const InstallationContext& context) { installation_ = context; }
