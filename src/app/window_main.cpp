// The window program. `vintrel` (in the same folder) starts it, with its own
// arguments, for everything but the headless commands (see main.cpp); started
// itself, it runs those as well.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/headless.h"
#include "app/my_app.h"
#include "foundation/helpers.h"
#include "platform/console.h"
#include "platform/launcher.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char** argv) {
    // Windows starts this window program without a console: what it prints
    // goes to the console it was started from, unless redirected.
    platform::useStartingConsole();
    // UTF-8 on every system (Windows' argv is in the ANSI code page).
    const std::vector<std::string> args = platform::programArguments(argc, argv);
    const app::CommandLineAnswer answer = app::answerCommandLine(args);
    if (answer.exitCode >= 0) {
        std::fputs(answer.out.c_str(), stdout);
        std::fputs(answer.err.c_str(), stderr);
        return answer.exitCode;
    }
    if (app::hasArg(args, "--scheduled-snapshot")) {
        // The console part of the toolkit only, as in `vintrel`.
        wxApp::SetInitializerFunction(nullptr);
        return app::scheduledRun(args);
    }
    if (!app::hasDisplay()) return app::noDisplayHint(app::commandProgram(programPath()));
    app::keepProgramArguments(args);
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    const int code = wxEntry(argc, argv);
    // A desktop that lets no window be made ends like a missing display.
    return MyApp::noWindows() ? 2 : code;
}
