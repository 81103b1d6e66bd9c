#include "views/snapshot_panel.h"

SnapshotPanel::SnapshotPanel(wxWindow* parent, std::unique_ptr<SnapshotManager> manager)
    : views::PendingPage(parent, "Snapshots"), manager_(std::move(manager)) {}

SnapshotPanel::~SnapshotPanel() = default;

void SnapshotPanel::setInstallation(const InstallationContext& context) { installation_ = context; }
