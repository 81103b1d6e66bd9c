// The program's entry. This build holds the headless run only:
//
//   vintrel --scheduled-snapshot [--schedule-log FILE] [--config-file FILE]
//           [--game-dir DIR] [--snapshot-dir DIR]
//
// takes one scheduled snapshot without opening any window, appends its line
// to the run log and ends with the run's exit code. Options are matched
// exactly; an option's value is the next argument.
#include <wx/config.h>
#include <wx/init.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/settings_store.h"
#include "foundation/translations.h"
#include "game/app_settings.h"
#include "game/scheduled_run.h"

namespace {

int scheduledRun(const std::vector<std::string>& args) {
    wxInitializer toolkit;
    if (!toolkit.IsOk()) return 2;
    settings::chooseSettingsStore(args);
    initTranslations();
    settings::AppSettings values = settings::loadSettings(args);

    std::string logArg;
    std::filesystem::path log =
        settings::commandLineValue(args, "--schedule-log", logArg) ? std::filesystem::path(logArg)
                                                                   : snapshots::scheduleLogPath();
    snapshots::ScheduleLogEntry entry =
        snapshots::runScheduledSnapshot(values.gameDir, values.snapshotDir, snapshots::loadSchedule());
    bool logged = snapshots::appendScheduleLog(log, entry, 200);
    std::printf("%s: %s\n", snapshots::outcomeCode(entry.outcome).c_str(), entry.message.c_str());
    if (!logged) std::fprintf(stderr, "The run log could not be written: %s\n", log.string().c_str());
    delete wxConfigBase::Set(nullptr);
    return snapshots::scheduledExitCode(entry.outcome, logged);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (settings::commandLineHas(args, "--scheduled-snapshot")) return scheduledRun(args);
    std::fprintf(stderr,
                 "The program's window is not part of this build yet. Take a snapshot without a window with:\n"
                 "  vintrel --scheduled-snapshot --game-dir DIR --snapshot-dir DIR\n");
    return 2;
}
