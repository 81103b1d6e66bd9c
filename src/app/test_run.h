#pragma once
// What the application shell sets up for its test modes ("--self-test",
// "--gui-test", "--layout-test"): the folders that stand in for the user's
// own, so that a test run never touches the user's Trash, launcher logs or
// AI Repair data, and the run's services for the test modes.
#include <filesystem>
#include <string>
#include <vector>

namespace app {

struct TestRunFolders {
    std::filesystem::path launcherLogs;      // empty: the clear-logs dialog lists no launcher logs
    std::filesystem::path recycle;           // the clear-logs dialog's Trash
    std::filesystem::path aiRepairData;      // the AI Repair store
    std::filesystem::path scheduleRunLog;    // the scheduled runs the schedule dialog reads
};

// All beside the snapshot folder, in its parent folder.
TestRunFolders testRunFolders(const std::filesystem::path& snapshotDir);

// Before the main window: the test dialog hook, the settings of the run
// (their snapshot folder) and the schedule run log; the shell's services for
// the test modes.
void prepareTestRun(const std::vector<std::string>& args);

// The main window's test-run branch: hands the stand-in folders to the
// clear-logs dialog and the AI Repair store.
void applyTestRunOverrides(const std::filesystem::path& snapshotDir);

// When that window closes, after its views have ended their work: gives the
// AI Repair store and the clear-logs dialog's Trash their own folders back,
// so a window opened later in the same process does not find the stand-ins.
void clearTestRunOverrides();

}  // namespace app
