// "== start Corvane": the File menu's start of the game through RAGE Plugin
// Hook says that "RAGEPluginHook.exe" is missing instead of starting
// anything; the synthetic game folder has none. Changes nothing.
#include <system_error>

#include <wx/frame.h>

#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {
constexpr int kStartCorvaneCommand = 6051;
}

void sectionStartGame(GuiScenario& s) {
    logLine("== start Corvane");
    std::error_code ec;
    recordResult(!std::filesystem::exists(std::filesystem::symlink_status(s.gameFolder / "RAGEPluginHook.exe", ec)),
                 "the synthetic game folder has no RAGEPluginHook.exe (nothing can be started by the test)");
    dialogScript().lastText.clear();
    wxCommandEvent command(wxEVT_MENU, kStartCorvaneCommand);
    command.SetEventObject(s.frame);
    s.frame->GetEventHandler()->ProcessEvent(command);
    pumpEvents(300);
    recordResult(dialogScript().lastText.Contains("RAGEPluginHook.exe is not in the game folder"),
                 "Start Corvane: says that RAGEPluginHook.exe is missing instead of starting anything");
}

}  // namespace selftest
