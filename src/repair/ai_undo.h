#pragma once
// Undoing a completed AI repair (or OpenIV installation) from its targeted
// safety snapshot, and the repair history that lists what can be undone.
//
// The preview reads the repair's journal, its register entry, its safety
// snapshot and the game files as they are now, refuses whatever cannot be
// undone with certainty (a file touched since, a snapshot that does not prove
// every saved copy, a file the undo may not restore) and sums its decisions up
// in a digest. The undo builds the same preview again, goes on only with the
// digest the user confirmed, and hands the reversed steps (from the repair's
// last step to its first) to the executor as one guarded change. An undo is
// never itself undone. Everything here reads the folder through the case
// resolver and never through a link on the way.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/fileops.h"
#include "repair/executor.h"
#include "repair/hotkey_scan.h"
#include "repair/preview.h"
#include "repair/run_result.h"
#include "snapshots/safetysnap.h"

namespace repair {

struct UndoPlan {
    bool ok = false;
    std::string id;
    std::string installation;
    std::vector<PreviewStep> steps;  // the undo's changes in the order they are made
    std::string digest;              // of the undo text; empty unless ok
    std::string message;             // why the undo is refused; empty when ok
    safetysnap::CheckResult snapshotCheck;
    std::vector<FileChange> changes;  // the same changes as the executor takes them
    std::string kind;                 // "ai_repair" or "oiv_install"
    std::string label;
    std::int64_t snapshotCreated = 0;
    std::vector<PreviewStep> repairSteps;  // the repair's own steps in journal order
};

struct RepairHistoryEntry {
    std::string id;
    std::string kind;  // "ai_repair", "ai_repair_undo" or "oiv_install"
    std::string label;
    std::int64_t created = 0;
    std::vector<PreviewStep> steps;
    bool undoable = false;
    bool undone = false;  // a repair that a later undo put back
    std::string message;
};

// The repair history of the current installation, newest first.
std::vector<RepairHistoryEntry> planUndo(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                         const RunOptions& options);

// The undo preview of one repair.
UndoPlan planUndoFor(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                     const std::string& repairId, const RunOptions& options);
UndoPlan buildUndo(fileops::FileOps& fileOps, const std::filesystem::path& gameDir,
                   const std::filesystem::path& snapshotDir, const std::string& repairId);

// Undoes a repair whose preview digest the user confirmed.
RunResult undo(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
               const std::filesystem::path& workRoot, const std::string& repairId,
               const std::string& confirmedDigest, const RunOptions& options);

// The files an undo may put back: a plugin that may be toggled (or its
// disabled name), an OpenIV installation's file under "mods/" or outside the
// game's own files, and a key-settings file the editor may change.
bool isRestorablePluginFile(const std::string& path);
bool isRestorableOivFile(const std::string& path);
bool isEditableKeyFile(const hotkeys::ScanResult& scan, const std::string& path);

}  // namespace repair
