#pragma once
// What a caller lends one guarded change: the progress callback and cancel
// flag of its safety snapshot, and optionally the process list and the file
// layer the change works through.
#include <atomic>

#include "foundation/fileops.h"
#include "foundation/procguard.h"
#include "snapshots/snapshot_manager.h"

namespace repair {

struct ChangeHooks {
    ProgressCallback progress;                      // may be empty
    const std::atomic<bool>* cancel = nullptr;      // null: a local flag that stays false
    procguard::ProcessLister* processLister = nullptr;  // null: the system's
    fileops::FileOps* fileOps = nullptr;            // null: a file layer made for the call
};

}  // namespace repair
