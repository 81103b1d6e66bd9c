// "== switch installation": with a second synthetic installation offered as
// the only one found, File > "Switch installation..." changes the game
// folder of the whole program and back, and the Snapshots view marks the
// snapshots of the installation not in use. The installation search stays
// overridden afterwards (the Settings section sets it again).
#include <wx/frame.h>

#include "game/game_search.h"
#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "ui/control_helpers.h"

namespace selftest {

namespace {

constexpr int kSwitchInstallationCommand = 6054;

void switchInstallation(GuiScenario& s) {
    dialogScript().choice = 1;  // the other installation is the second entry
    wxCommandEvent command(wxEVT_MENU, kSwitchInstallationCommand);
    command.SetEventObject(s.frame);
    s.frame->GetEventHandler()->ProcessEvent(command);
    pumpEvents(300);
}

// Some row of the Snapshots view says "Complete, other installation".
bool otherInstallationMarked(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiSnapshots);
    const wxString mark = tr("Complete, other installation");
    for (wxListCtrl* list : listControlsOf(view))
        for (int row = 0; row < rowCount(list); ++row)
            if (ui::rowText(list, row).Contains(mark)) return true;
    return false;
}

}  // namespace

void sectionSwitchInstallation(GuiScenario& s) {
    logLine("== switch installation");
    const std::filesystem::path second = s.archivesFolder / "second game";
    writeTextFile(second / "GTA5.exe", "x");
    writeTextFile(second / "x64" / "a.txt", "x");
    writeTextFile(second / kSyntheticMarker, "x");
    gamedir::setCandidateOverride({second});

    switchInstallation(s);
    recordResult(firstTextValue(s.frame) == pathText(second),
                 "Switch installation: the chosen installation becomes the game folder");
    recordResult(otherInstallationMarked(s),
                 "Switch installation: the snapshots of the first installation are marked 'Complete, other "
                 "installation'");
    saveScreenshot(s.frame, "gui_switch_installation");

    switchInstallation(s);
    recordResult(firstTextValue(s.frame) == pathText(s.gameFolder),
                 "Switch installation: switching back gives the first game folder again");
    recordResult(!otherInstallationMarked(s),
                 "Switch installation: back in the first installation, its snapshots are no longer marked as "
                 "another's");
    dialogScript().choice = 0;
}

}  // namespace selftest
