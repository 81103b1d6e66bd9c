#pragma once
// The clear-logs dialog: the known log files of the mod tools (game folder)
// and of the Rockstar Games Launcher with their sizes, a check box each, and
// the chosen ones moved to the Trash after the user approves; never deleted.
#include <filesystem>

class wxWindow;

// Looks for the logs on a worker, then shows the preview over `parent` (or
// a box when there is nothing to clear); the checked files are moved in the
// preview's progress row, and a box says what was moved. Returns at once.
void showClearLogs(wxWindow* parent, const std::filesystem::path& gameFolder);

// Test seam: called only by tests and src/selftest/. A look for the logs, or
// the preview and its move, is under way.
bool clearLogsRunningForTesting();

// Test runs: from now on the launcher log folder is `folder` (also when it is
// empty: then no launcher logs are listed).
void setClearLogsLauncherDirOverride(const std::filesystem::path& folder);
// Test runs: from now on, when `folder` is not empty, chosen files are moved
// into it (created when missing, each under its own name, never replacing a
// file already there) instead of the Trash.
void setClearLogsRecycleDirOverride(const std::filesystem::path& folder);
