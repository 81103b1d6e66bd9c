#pragma once
// The Recycle Bin, done as the freedesktop Trash: a file goes into the home
// trash ($XDG_DATA_HOME/Trash, default ~/.local/share/Trash) when it lies on
// the same file system, otherwise into its own file system's trash
// ($topdir/.Trash/<uid> when $topdir/.Trash is a sticky folder that is not a
// link, else $topdir/.Trash-<uid>), so that a move is always a rename.
//
// A move writes the info file first ("info/<name>.trashinfo", created with
// O_EXCL|O_NOFOLLOW and flushed), then renames the file into "files/<name>"
// with RENAME_NOREPLACE and flushes the folders. It never copies and never
// deletes the file: killed at any step, the file is either where it was or in
// the trash with its info file (an info file without its file is ignored by
// every trash reader). Where no trash can be used the file stays where it is.
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace platform {

enum class TrashOutcome {
    moved,     // the file is in the trash
    noTrash,   // no usable trash on the file's file system: the file was left
    failed,    // the rename failed: the file was left
};

struct TrashResult {
    TrashOutcome outcome = TrashOutcome::failed;
    std::error_code error;                 // why, for noTrash and failed
    std::filesystem::path trashedFile;     // "files/<name>" in the trash used
    std::filesystem::path infoFile;        // "info/<name>.trashinfo"
};

// Moves one file (or link, as itself) into the trash. `path` should be absolute.
TrashResult moveToTrash(const std::filesystem::path& path);

// The trash folder that a file on the same file system as `folder` goes to,
// created when missing; fails when there is none to use.
std::error_code trashFolderFor(const std::filesystem::path& folder, std::filesystem::path& trash);

// "Path=" value of an info file: bytes other than A-Z a-z 0-9 - _ . ~ and /
// percent-encoded with upper-case hex digits.
std::string trashPathEscape(const std::string& path);

namespace trash_detail {
// The steps of a move, for crash tests.
enum class Step { infoCreated, infoWritten, infoFlushed, renamed, foldersFlushed };
// Test seam: called after each step of a move (null in the program).
void setStepHook(std::function<void(Step)> hook);
}  // namespace trash_detail

}  // namespace platform
