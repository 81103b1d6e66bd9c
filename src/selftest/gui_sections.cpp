// The order of the "--gui-test" scenario's sections: one line per section.
// A section whose view has not been built yet stays commented out; see
// gui_scenario.h for how to add one. Keep the blank lines between the rows:
// each row can then change without touching its neighbours.
#include "selftest/gui_scenario.h"

namespace selftest {

const std::vector<GuiSection>& guiSections() {
    static const std::vector<GuiSection> sections = {
        {"shell", &sectionShell},

        {"Snapshots view", &sectionSnapshots},

        {"Install view", &sectionInstall},

        {"Vehicles view", &sectionVehicles},

        {"Plugins view", &sectionPlugins},

        {"Library view", &sectionLibrary},

        {"Check view", &sectionCheck},

        {"archives, profiles and schedule", &sectionArchivesProfilesSchedule},

        {"Troubleshooting view", &sectionTroubleshooting},

        {"clear logs", &sectionClearLogs},

        {"key-settings editor", &sectionKeyEditor},

        {"AI Repair view", &sectionAiRepair},

        {"start Corvane", &sectionStartGame},

        {"switch installation", &sectionSwitchInstallation},

        {"start-up recovery", &sectionStartupRecovery},

        {"Settings view", &sectionSettings},
    };
    return sections;
}

}  // namespace selftest
