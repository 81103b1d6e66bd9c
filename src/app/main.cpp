// The program's entry.
//
//   vintrel [--config-file FILE] [--game-dir DIR] [--snapshot-dir DIR]
//           [--theme light|dark] [--test-installations LIST]
//
// opens the main window. Without a display it prints a command that takes a
// snapshot headless (with a settings file that sets a schedule):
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
#include "foundation/helpers.h"
#include "foundation/settings_store.h"
#include "foundation/translations.h"
#include "game/app_settings.h"
#include "game/scheduled_run.h"
#include "install/work_folder.h"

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
    // What killed runs left in the private work folders.
    installer::removeStaleWorkFolders();

    const std::string logArg = app::argValue(args, "--schedule-log");
    const std::filesystem::path log = !logArg.empty() ? std::filesystem::path(logArg) : snapshots::scheduleLogPath();
    const snapshots::Schedule schedule = snapshots::loadSchedule();
    // An "every N hours" task whose N does not divide the day is set to its next run first.
    std::string rearmed;
    if (!snapshots::rearmScheduledTask(schedule, rearmed)) std::fprintf(stderr, "%s\n", rearmed.c_str());
    snapshots::ScheduledRunServices services;
    services.gameDirFromCommandLine = !app::argValue(args, "--game-dir").empty();
    snapshots::ScheduleLogEntry entry =
        snapshots::runScheduledSnapshot(values.gameDir, values.snapshotDir, schedule, services);
    bool logged = snapshots::appendScheduleLog(log, entry, 200);
    std::printf("%s: %s\n", snapshots::outcomeCode(entry.outcome).c_str(), entry.message.c_str());
    if (!logged) std::fprintf(stderr, "The run log could not be written: %s\n", log.string().c_str());
    delete wxConfigBase::Set(nullptr);
    return snapshots::scheduledExitCode(entry.outcome, logged);
}

// A word as the shell reads it back unchanged.
std::string shellWord(const std::string& word) {
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                             std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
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
        // The run needs a schedule: the command gives it one in a settings file of its own.
        const std::filesystem::path program = programPath();
        std::fprintf(stderr,
                     "Vintrel needs a display for its window, and none was found (DISPLAY is not set).\n"
                     "Take a snapshot without a window with:\n"
                     "  cfg=$(mktemp) && printf '[Schedule]\\nFrequency=daily\\n' > \"$cfg\"\n"
                     "  %s --scheduled-snapshot --config-file \"$cfg\" --game-dir DIR --snapshot-dir DIR\n",
                     shellWord(program.empty() ? std::string("vintrel") : program.string()).c_str());
        return 2;
    }
    app::keepProgramArguments(argc, argv);
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
