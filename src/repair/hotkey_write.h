#pragma once
// Writing one key change into a mod's settings file as a guarded change, and
// dealing with an earlier change of the game folder that was left unfinished.
//
// The change is prepared (only the value's bytes differ), refused while
// programs that use the game folder run, written into a work file outside the
// game folder, planned as a one-step transaction of kind "hotkey", protected
// by a full safety snapshot that is proved to hold the file, and only then
// applied by the transaction engine, which verifies the file after the swap.
#include <cstdint>
#include <filesystem>
#include <string>

#include "repair/change_hooks.h"
#include "repair/hotkey_scan.h"

namespace hotkeys {

struct WriteResult {
    // 0 changed and verified; 1 the setting already has that key; 2 nothing
    // in the game folder was changed; 3 failed and rolled back; 4 interrupted
    // and not rolled back now; 5 the file could not be restored with
    // certainty; 6 the change broke off in a way that leaves it unknown
    // whether the key was changed.
    std::int32_t outcome = 2;
    std::string message;
    std::string snapshotName;
    bool changedByOtherProgram = false;
};

struct RestoreResult {
    bool ok = false;
    std::string message;
};

WriteResult write(const std::filesystem::path& gameFolder, const std::filesystem::path& snapshotFolder,
                  const std::filesystem::path& workFolder, const KeySetting& setting, const std::string& newKey,
                  const repair::ChangeHooks& hooks);

std::string describe(const WriteResult& result);

// 0 nothing unfinished, 1 an earlier change was interrupted, 2 an earlier
// change is blocked (files could not be restored with certainty). A folder
// that shows nothing unfinished is read without its lock.
std::int32_t pendingRestore(const std::filesystem::path& gameFolder, const repair::ChangeHooks& hooks);

RestoreResult restore(const std::filesystem::path& gameFolder, const repair::ChangeHooks& hooks);

// The local time as "%04d%02d%02d_%02d%02d%02d".
std::string timeStamp();

// Whether `path` is `root` or lies below it (compared without regard to case).
bool isInside(const std::filesystem::path& path, const std::filesystem::path& root);

// The folder the key-settings editor passes as the work folder: "vintrel_hotkeys"
// in the user's private work root; empty when that cannot be made.
std::filesystem::path defaultWorkFolder();

}  // namespace hotkeys
