#pragma once
// The steps of installing a mod as the Install view takes them, each on the
// caller's thread and none throwing: prepare the source, plan the chosen
// selection with the snapshot hint, take the safety snapshot and install, or
// install an OpenIV package as one guarded change. The view runs each on its
// worker and shows its answer.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "game/finding.h"
#include "install/install_selection.h"
#include "install/installer.h"
#include "install/prepare.h"
#include "repair/oiv_install.h"

namespace installer {

// `prepare`, with an exception's text as the error.
PrepareResult prepareSource(const std::string& source, const std::filesystem::path& gameDir,
                            const Progress& progress, const std::atomic<bool>& cancel);

// The plan's checks of a selection (whose files the plan marks) and whether
// a complete snapshot of the game folder exists that a new snapshot would
// link to.
struct PlanChecks {
    std::vector<Finding> findings;
    bool earlierSnapshot = false;
    std::string error;  // the plan could not be made
};
PlanChecks planSelection(InstallSelection& selection, const std::filesystem::path& gameDir,
                         const std::filesystem::path& snapshotDir, const ModInfo* info);

// Whether a complete snapshot of this game folder exists in `snapshotDir`
// that a new snapshot would link to. Never throws; false when unreadable.
bool earlierSnapshotPresent(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir);

// "before_" + sanitised name + "_" + time stamp, made unique in the snapshot folder.
std::string safetySnapshotName(const std::string& selectionName, const std::string& timestamp,
                               const std::filesystem::path& snapshotDir);

// A safety snapshot in `snapshotDir` first (none when it is empty), then the
// installation; a snapshot with problems installs nothing.
InstallOutcome installWithSnapshot(const InstallSelection& selection, const ModInfo& info,
                                   const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                   const Progress& progress, const std::atomic<bool>& cancel);

// What installing the OpenIV package would change, for the confirmation.
repair::OivInstallPlan planOivPackage(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                      const std::string& name, const oiv::WritePlan& plan);
// The OpenIV package's install as one guarded change with a safety snapshot
// of exactly its files; `digest` is the confirmed plan's. The outcome's id is
// "-1" and its message the change's own account.
InstallOutcome installOivPackage(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                 const std::filesystem::path& workFolder, const std::string& name,
                                 const oiv::WritePlan& plan, const std::string& digest);

}  // namespace installer
