// Layout test, the clear-logs dialog: two known logs in the game folder, the
// preview opened from the File menu and cancelled by the hook, so that it is
// photographed and checked but moves nothing.
#include <wx/frame.h>

#include <system_error>

#include "selftest/dialog_script.h"
#include "selftest/layout_test.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "views/clear_logs_dialog.h"

namespace selftest {

void layoutClearLogs(LayoutRun& run) {
    constexpr int kClearLogsCommand = 6053;  // File > Clear logs...
    std::error_code ec;
    std::vector<std::filesystem::path> written;
    for (const char* name : {"RagePluginHook.log", "ScriptHookVDotNet.log"}) {
        const std::filesystem::path log = run.gameFolder / name;
        if (std::filesystem::exists(log, ec)) continue;
        writeTextFile(log, "layout test log\n");
        written.push_back(log);
    }
    queueDialogAction(tr("Clear logs - preview"), &cancelDialog);
    wxCommandEvent menu(wxEVT_MENU, kClearLogsCommand);
    run.frame->GetEventHandler()->ProcessEvent(menu);
    ticks(15);
    waitFor([] { return !clearLogsRunningForTesting(); }, "the look for the logs and the preview");
    recordResult(std::filesystem::exists(run.gameFolder / "RagePluginHook.log", ec) &&
                     std::filesystem::exists(run.gameFolder / "ScriptHookVDotNet.log", ec),
                 "the layout test only showed the preview of the logs");
    for (const auto& log : written) std::filesystem::remove(log, ec);
}

}  // namespace selftest
