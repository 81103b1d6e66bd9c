// The program a user and the scheduled task start.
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
//
//   vintrel --help | --version
//
// print the usage or the version. This program does not link the window
// toolkit: the headless run, the hint, the usage and the version cost no GUI
// libraries. For the window it becomes the window program (vintrel-gui in
// ../libexec/vintrel when installed, else in the same folder) with the same
// arguments and process.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/headless.h"
#include "foundation/helpers.h"
#include "platform/launcher.h"
#include "platform/pathtext.h"

int main(int argc, char** argv) {
    // UTF-8 on every system (Windows' argv is in the ANSI code page).
    const std::vector<std::string> args = platform::programArguments(argc, argv);
    const app::CommandLineAnswer answer = app::answerCommandLine(args);
    if (answer.exitCode >= 0) {
        std::fputs(answer.out.c_str(), stdout);
        std::fputs(answer.err.c_str(), stderr);
        return answer.exitCode;
    }
    if (app::hasArg(args, "--scheduled-snapshot")) return app::scheduledRun(args);
    const std::filesystem::path program = programPath();
    if (!app::hasDisplay()) return app::noDisplayHint(program);
    const std::filesystem::path window = app::windowProgramFor(program);
    // argv[0] stays the user's: the window's class and the program name shown come from it.
    std::vector<char*> passed;
    for (const std::string& a : args) passed.push_back(const_cast<char*>(a.c_str()));
    passed.push_back(nullptr);
    const int error = window.empty() ? ENOENT : platform::runInstead(window, passed.data());
    const std::string shown = window.empty() ? std::string(app::kWindowProgramName) : platform::utf8OfPath(window);
    std::fprintf(stderr, "Vintrel's window program could not be started (%s): %s\n", shown.c_str(),
                 std::strerror(error));
    return 2;
}
