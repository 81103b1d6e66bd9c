// The program's entry.
//
//   vintrel [--config-file FILE] [--game-dir DIR] [--snapshot-dir DIR]
//           [--theme light|dark] [--test-installations LIST]
//
// opens the main window. Without a display it says how to run headless:
//
//   vintrel --scheduled-snapshot [--schedule-log FILE] [--config-file FILE]
//           [--game-dir DIR] [--snapshot-dir DIR]
//
// takes one scheduled snapshot without opening any window, appends its line
// to the run log and ends with the run's exit code. Options are matched
// exactly; an option's value is the next argument.
#include <wx/app.h>
#include <wx/config.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/my_app.h"
#include "foundation/settings_store.h"
#include "foundation/translations.h"
#include "game/app_settings.h"
#include "game/scheduled_run.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

namespace {

int scheduledRun(const std::vector<std::string>& args) {
    // The toolkit's console part only: no window system, no display needed.
    wxApp::SetInitializerFunction(nullptr);
    wxInitializer toolkit;
    if (!toolkit.IsOk()) return 2;
    app::prepareRun(args);
    initTranslations();
    settings::AppSettings values = settings::loadSettings(args);

    const std::string logArg = app::argValue(args, "--schedule-log");
    const std::filesystem::path log = !logArg.empty() ? std::filesystem::path(logArg) : snapshots::scheduleLogPath();
    snapshots::ScheduleLogEntry entry =
        snapshots::runScheduledSnapshot(values.gameDir, values.snapshotDir, snapshots::loadSchedule());
    bool logged = snapshots::appendScheduleLog(log, entry, 200);
    std::printf("%s: %s\n", snapshots::outcomeCode(entry.outcome).c_str(), entry.message.c_str());
    if (!logged) std::fprintf(stderr, "The run log could not be written: %s\n", log.string().c_str());
    delete wxConfigBase::Set(nullptr);
    return snapshots::scheduledExitCode(entry.outcome, logged);
}

bool hasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (app::hasArg(args, "--scheduled-snapshot")) return scheduledRun(args);
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "Vintrel needs a display for its window, and none was found (DISPLAY is not set).\n"
                     "Take a snapshot without a window with:\n"
                     "  vintrel --scheduled-snapshot --game-dir DIR --snapshot-dir DIR\n");
        return 2;
    }
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
