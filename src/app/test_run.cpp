#include "app/test_run.h"

#include "app/main_frame.h"
#include "game/app_settings.h"
#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "snapshots/schedule_log.h"
#include "online/ai_repair_store.h"
#include "views/clear_logs_dialog.h"

namespace app {

TestRunFolders testRunFolders(const std::filesystem::path& snapshotDir) {
    const std::filesystem::path beside = snapshotDir.parent_path();
    TestRunFolders folders;
    folders.recycle = beside / "recycled_by_test";
    folders.aiRepairData = beside / "ai_repair_by_test";
    folders.scheduleRunLog = beside / "scheduled_runs_test.log";
    return folders;
}

void prepareTestRun(const std::vector<std::string>& args) {
    // Before any window: a dialog at start-up is answered and counted too.
    selftest::installTestDialogHook();
    const settings::AppSettings values = settings::loadSettings(args);
    snapshots::setScheduleRunLogOverride(testRunFolders(values.snapshotDir).scheduleRunLog);
    selftest::TestRunServices& services = selftest::testRunServices();
    services.settingsSnapshotFolder = values.snapshotDir;
    // A window that is not a MainFrame, or null, casts to null: then no question is asked, but
    // done still follows.
    services.recoverUnfinishedInstall = [](wxWindow* frame, const std::filesystem::path& gameDir,
                                           std::function<void()> done) {
        recoverUnfinishedInstall(dynamic_cast<MainFrame*>(frame), gameDir, std::move(done));
    };
}

void applyTestRunOverrides(const std::filesystem::path& snapshotDir) {
    const TestRunFolders folders = testRunFolders(snapshotDir);
    // The clear-logs dialog and the AI Repair store take their folders here:
    setClearLogsLauncherDirOverride(folders.launcherLogs);
    setClearLogsRecycleDirOverride(folders.recycle);
    airepair::setAiRepairDataDirOverride(folders.aiRepairData);
}

void clearTestRunOverrides() {
    // An empty path ends an override; the schedule run log keeps the one from prepareTestRun.
    setClearLogsRecycleDirOverride({});
    airepair::setAiRepairDataDirOverride({});
}

}  // namespace app
