#pragma once
// The Snapshots view: snapshots of the game folder.
#include <filesystem>
#include <memory>

#include "snapshots/snapshot_manager.h"
#include "views/installation_context.h"
#include <wx/window.h>

#include "views/pending_page.h"

class SnapshotPanel : public views::PendingPage, public InstallationView {
public:
    // Takes the snapshot engine of the window for good.
    SnapshotPanel(wxWindow* parent, std::unique_ptr<SnapshotManager> manager);
    ~SnapshotPanel() override;

    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }
    SnapshotManager& manager() { return *manager_; }
    const std::filesystem::path& snapshotFolder() const { return manager_->snapshotDir; }

private:
    InstallationContext installation_;
    std::unique_ptr<SnapshotManager> manager_;
};
