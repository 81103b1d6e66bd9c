#include "app/my_app.h"

#include <wx/config.h>

#include "app/command_line.h"
#include "app/main_frame.h"
#include "foundation/settings_store.h"
#include "foundation/translations.h"
#include "game/game_search.h"
#include "install/work_folder.h"
#include "rpf/rpf_writer.h"
#include "selftest/dialog_script.h"
#include "selftest/self_test.h"
#include "ui/native.h"
#include "ui/theme.h"

MyApp::~MyApp() = default;

namespace app {

void prepareRun(const std::vector<std::string>& args) {
    const std::string file = settingsFileFor(args);
    if (!file.empty())
        settings::useSettingsFile(file);
    else
        settings::chooseSettingsStore({});
    if (auto list = testInstallations(args)) gamedir::setCandidateOverride(*list);
}

}  // namespace app

bool MyApp::OnInit() {
    app::CommandLine own;
    for (const wxString& a : argv.GetArguments()) own.push_back(a.utf8_string());
    SetAppName("vintrel");
    app::prepareRun(own);
    const bool testRun = app::hasTestModeSwitch(own);
    if (testRun) {
        ui::native::useStableRendering();
        // Before any window: a dialog at start-up is answered and counted too.
        selftest::installTestDialogHook();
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
    rpf::removeLeftoverWorkFolders();
    installer::removeStaleWorkFolders();

    auto* frame = new MainFrame(own);
    frame->Show();

    // The test mode runs after the start-up calls the window posted. The GUI
    // test and the layout test take precedence over the self-test.
    if (app::hasArg(own, "--self-test") && !app::hasArg(own, "--gui-test") && !app::hasArg(own, "--layout-test")) {
        const std::filesystem::path report = app::argValue(own, "--self-test");
        frame->CallAfter([frame, report] { selftest::runSelfTest(frame, report); });
    }
    return true;
}
