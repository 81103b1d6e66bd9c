#pragma once
// The clear-logs dialog: the known log files of the mod tools (game folder)
// and of the Rockstar Games Launcher with their sizes, a check box each, and
// the chosen ones moved to the Trash after the user approves; never deleted.
#include <filesystem>

class wxWindow;

// Shows the preview and moves the checked files; true when at least one file
// was moved. The reading and the moving run on a worker behind a progress
// dialog.
bool showClearLogs(wxWindow* parent, const std::filesystem::path& gameFolder);

// Test runs: from now on the launcher log folder is `folder` (also when it is
// empty: then no launcher logs are listed).
void setClearLogsLauncherDirOverride(const std::filesystem::path& folder);
// Test runs: from now on, when `folder` is not empty, chosen files are moved
// into it (created when missing, each under its own name, never replacing a
// file already there) instead of the Trash.
void setClearLogsRecycleDirOverride(const std::filesystem::path& folder);
