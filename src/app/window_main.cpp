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

wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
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
    app::keepProgramArguments(argc, argv);
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
