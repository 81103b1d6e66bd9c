// The steps of "--layout-test" besides its frame: one line per step, in the
// order they run. A step whose view has not been built yet stays commented
// out; see layout_test.h for how to add one. Keep the blank lines between
// the rows: each row can then change without touching its neighbours.
#include "selftest/layout_test.h"

namespace selftest {

const std::vector<LayoutStep>& layoutStartSteps() {
    static const std::vector<LayoutStep> steps = {
        {"make sure a snapshot exists", &layoutStartSnapshot},
    };
    return steps;
}

const std::vector<LayoutViewStep>& layoutViewSteps() {
    static const std::vector<LayoutViewStep> steps = {
        {2, &layoutScanView},  // Vehicles

        {3, &layoutScanView},  // Plugins

        {9, &layoutSettingsView},  // Settings
    };
    return steps;
}

const std::vector<LayoutStep>& layoutDialogSteps() {
    static const std::vector<LayoutStep> steps = {
        {"what is not saved, compare, restore", &layoutSnapshotsDialogs},

        {"the unfinished-restore notice", &layoutRestoreNotice},

        {"archives and profiles", &layoutArchivesProfiles},

        {"a repairable check row", &layoutCheckRepair},

        {"the key-settings editor", &layoutKeyEditor},

        {"AI Repair with a plan", &layoutAiRepair},

        {"clear logs", &layoutClearLogs},

        {"the schedule", &layoutSchedule},
    };
    return steps;
}

}  // namespace selftest
