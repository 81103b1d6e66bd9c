#include "app/my_app.h"

#include <wx/config.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include <cstdio>

#include "app/command_line.h"
#include "app/main_frame.h"
#include "foundation/message.h"
#include "foundation/program_data.h"
#include "foundation/translations.h"
#include "install/work_folder.h"
#include "platform/pathtext.h"
#include "app/test_run.h"
#include "selftest/gui_scenario.h"
#include "selftest/layout_test.h"
#include "selftest/self_test.h"
#include "selftest/test_report.h"
#include "ui/control_helpers.h"
#include "ui/dialog_placement.h"
#include "ui/log_boxes.h"
#include "ui/native.h"
#include "ui/theme.h"

namespace {

bool noWindowsFound = false;

// Whether a top-level window can be made here at all; the toolkit's controls
// do not all survive a window that could not be made.
bool windowsCanBeMade() {
    wxFrame probe;
    return probe.Create(nullptr, wxID_ANY, wxString());
}

}  // namespace

MyApp::~MyApp() = default;

bool MyApp::noWindows() { return noWindowsFound; }

bool MyApp::OnInit() {
    if (!windowsCanBeMade()) {
        noWindowsFound = true;
        std::fputs("Vintrel could not make its window: this desktop lets the program show none (is there a display?).\n",
                   stderr);
        return false;
    }
    app::CommandLine converted;
    for (const wxString& a : argv.GetArguments()) converted.push_back(a.utf8_string());
    const app::CommandLine own = app::programArguments(converted);
    ui::nameProgram(*this);
    ui::useProgramLogBoxes();
    app::prepareRun(own);
    const bool testRun = app::hasTestModeSwitch(own);
    if (testRun) {
        ui::native::useStableRendering();
        app::prepareTestRun(own);
    }

    std::string theme = app::argValue(own, "--theme");
    if (theme.empty()) {
        wxString stored;
        if (wxConfigBase* config = wxConfigBase::Get(false)) config->Read("/Theme", &stored, wxString());
        theme = stored.utf8_string();
    }
    ui::theme::apply(theme);
    initTranslations();

    // What killed runs left in the private work folders.
    installer::removeStaleWorkFolders();

    // Data missing beside a copied or half-installed program: said at once,
    // not found out later from checks that ran without it.
    const std::string missing = missingProgramDataText(programDataFolder());
    if (!missing.empty()) std::fprintf(stderr, "%s\n", missing.c_str());

    auto* frame = new MainFrame(own);
    frame->Show();
    if (!missing.empty() && !testRun)
        ui::afterFirstShow(frame, [frame, missing] {
            wxMessageBox(wxString::FromUTF8(missing), wxString::FromUTF8(trUtf8("Vintrel's data files are missing")),
                         wxOK | wxICON_WARNING, frame);
        });

    // At most one test mode, after the start-up calls the window posted; each
    // call keeps its own copies of the paths.
    if (testRun) {
        const std::filesystem::path shots = platform::pathFromUtf8(app::argValue(own, "--shots"));
        selftest::report().picturesFolder = shots;
        if (app::hasArg(own, "--gui-test")) {
            const auto [report, archives] = app::guiTestArgs(own);
            const std::filesystem::path reportPath = platform::pathFromUtf8(report),
                                        archivesPath = platform::pathFromUtf8(archives);
            const std::filesystem::path game = platform::pathFromUtf8(app::argValue(own, "--game-dir"));
            const std::filesystem::path snapshots = platform::pathFromUtf8(app::argValue(own, "--snapshot-dir"));
            frame->CallAfter([=] { selftest::runGuiSelfTest(frame, reportPath, game, snapshots, archivesPath, shots); });
        } else if (app::hasArg(own, "--layout-test")) {
            const std::filesystem::path report = platform::pathFromUtf8(app::argValue(own, "--layout-test"));
            frame->CallAfter([=] { selftest::runLayoutTest(frame, report, shots); });
        } else {
            const std::filesystem::path report = platform::pathFromUtf8(app::argValue(own, "--self-test"));
            frame->CallAfter([frame, report] { selftest::runSelfTest(frame, report); });
        }
    }
    return true;
}
