#pragma once
// The safety snapshots that guarded changes leave in "_repair" of the
// snapshot folder: removing those of finished changes that are older than the
// kept number of days (the Settings view's "Remove now..."), its user text,
// and how much space they take.
#include <cstdint>
#include <filesystem>
#include <string>

#include "repair/executor.h"
#include "snapshots/safetysnap.h"

namespace repair {

struct PruneRun {
    safetysnap::PruneResult result;
    std::int32_t openKind = 4;
    std::string message;
};

struct SnapshotStorage {
    bool ok = false;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

// A negative `days` removes every safety snapshot that may be removed,
// whatever its age. Uses options.fileOps, processLister and now only.
PruneRun pruneSnapshots(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                        std::int32_t days, const RunOptions& options);
std::string describePrune(const PruneRun& run);
SnapshotStorage repairSnapshotStorage(const std::filesystem::path& snapshotDir);

}  // namespace repair
