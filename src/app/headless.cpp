/*
 * Takes a scheduled snapshot without a window, and helps when the window cannot be shown. The
 * scheduled run sets up the toolkit's console part and the settings store, loads settings and
 * schedule, takes the snapshot, logs it and turns the outcome into an exit code. The other
 * functions word the hint for a session without a display and find the way between the command and
 * the window program, which may lie in different folders.
 */
#include "app/headless.h"

#include <wx/config.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/command_line.h"
#include "foundation/translations.h"
#include "game/app_settings.h"
#include "game/scheduled_run.h"
#include "platform/display.h"
#include "platform/launcher.h"
#include "platform/pathtext.h"
#include "platform/system.h"
#include "install/work_folder.h"

namespace app {

namespace {

// A word as the shell reads it back unchanged.
std::string shellWord(const std::string& word) {
    // Plain words pass unchanged; others are put in single quotes, where only the quote itself
    // needs care: it's becomes 'it'\''s'. An empty word becomes '' so that it still counts as an
    // argument.
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                             std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int scheduledRun(const std::vector<std::string>& args) {
    // The toolkit's console part only: no window system, no display needed.
    wxInitializer toolkit;
    if (!toolkit.IsOk()) return 2;
    // Has to come before loadSettings(), since it selects the settings store that is read there.
    prepareRun(args);
    initTranslations();
    settings::AppSettings values = settings::loadSettings(args);
    // What killed runs left in the private work folders.
    installer::removeStaleWorkFolders();

    const std::string logArg = argValue(args, "--schedule-log");
    const std::filesystem::path log = !logArg.empty() ? platform::pathFromUtf8(logArg) : snapshots::scheduleLogPath();
    const snapshots::Schedule schedule = snapshots::loadSchedule();
    // An "every N hours" task whose N does not divide the day is set to its next run first.
    std::string rearmed;
    // A failure is only reported on stderr; the snapshot is still taken.
    if (!snapshots::rearmScheduledTask(schedule, rearmed)) std::fprintf(stderr, "%s\n", rearmed.c_str());
    snapshots::ScheduledRunServices services;
    services.gameDirFromCommandLine = !argValue(args, "--game-dir").empty();
    snapshots::ScheduleLogEntry entry =
        snapshots::runScheduledSnapshot(values.gameDir, values.snapshotDir, schedule, services);
    bool logged = snapshots::appendScheduleLog(log, entry, 200);
    std::printf("%s: %s\n", snapshots::outcomeCode(entry.outcome).c_str(), entry.message.c_str());
    if (!logged) std::fprintf(stderr, "The run log could not be written: %s\n", platform::utf8OfPath(log).c_str());
    // Set() returns the config object held so far and leaves it to the caller. It is deleted here,
    // while `toolkit` is still alive.
    delete wxConfigBase::Set(nullptr);
    return snapshots::scheduledExitCode(entry.outcome, logged);
}

bool hasDisplay() { return platform::hasWindowSystem(); }

std::string noDisplayText(const std::filesystem::path& program, bool windowsForm) {
    std::string name = program.empty() ? std::string("vintrel") : platform::utf8OfPath(program);
    // The run needs a schedule: the command gives it one in a settings file of its own.
    if (windowsForm) {
        // Command Prompt's own syntax; a Windows path never holds a double quote.
        return "Vintrel needs the desktop of a signed-in user for its window, and this session has none\n"
               "(a service, or a task that runs whether the user is signed in or not).\n"
               "Take a snapshot without a window with these Command Prompt lines:\n"
               "  (echo [Schedule]& echo Frequency=daily) > \"%TEMP%\\vintrel-schedule.ini\"\n"
               "  \"" + name + "\" --scheduled-snapshot --config-file \"%TEMP%\\vintrel-schedule.ini\" --game-dir DIR --snapshot-dir DIR\n";
    }
    return "Vintrel needs a display for its window, and none was found (DISPLAY is not set).\n"
           "Take a snapshot without a window with:\n"
           "  cfg=$(mktemp) && printf '[Schedule]\\nFrequency=daily\\n' > \"$cfg\"\n"
           "  " + shellWord(name) + " --scheduled-snapshot --config-file \"$cfg\" --game-dir DIR --snapshot-dir DIR\n";
}

// Returns 2, the same code scheduledRun() gives when the toolkit does not start.
int noDisplayHint(const std::filesystem::path& program) {
    std::fputs(noDisplayText(program, platform::kWindowsBuild).c_str(), stderr);
    return 2;
}

std::filesystem::path windowProgramFor(const std::filesystem::path& program) {
    if (program.empty()) return {};
    const std::string name = platform::programFileName(kWindowProgramName);
    const std::filesystem::path installed = (program.parent_path() / kWindowProgramFolder / name).lexically_normal();
    std::error_code ec;
    // With the error_code form an unreadable path counts as no file instead of throwing. The
    // fallback beside the program is returned without checking that it exists.
    if (std::filesystem::is_regular_file(installed, ec)) return installed;
    return program.parent_path() / name;
}

// The reverse of windowProgramFor(); a program under any other name comes back unchanged.
std::filesystem::path commandProgram(const std::filesystem::path& program) {
    if (program.filename() != platform::programFileName(kWindowProgramName)) return program;
    // The way back from kWindowProgramFolder: libexec/vintrel -> bin.
    const std::filesystem::path folder = program.parent_path();
    // From /usr/libexec/vintrel, two parents up is /usr, which gives /usr/bin for the command. If
    // no file is there, the window program's own folder is used.
    if (folder.filename() == "vintrel") {
        const std::filesystem::path installed =
            folder.parent_path().parent_path() / "bin" / platform::programFileName("vintrel");
        std::error_code ec;
        if (std::filesystem::is_regular_file(installed, ec)) return installed;
    }
    return folder / platform::programFileName("vintrel");
}

}  // namespace app
