#pragma once
// The "Scheduled snapshots" dialog of the Snapshots view and the status of
// scheduled snapshots that the view shows in one line. The schedule's task
// is a systemd user timer; while the run log is overridden (the test modes),
// neither the dialog nor the line reaches systemd.
#include <filesystem>

#include <wx/string.h>

#include "snapshots/schedule.h"

class wxWindow;

// Shows the dialog; true only when Save stored a schedule.
bool runScheduleDialog(wxWindow* parent);

// The status line's text (empty when the schedule is off and no run is
// logged); `warn` when it reports a problem.
wxString scheduleStatusText(bool& warn);

// The state of the task: with the run log overridden, the test run's own
// registration and no systemd.
snapshots::TaskState queryScheduledTask();

// The program the task starts (the main window names the headless program);
// empty: this program.
void setScheduledTaskProgram(const std::filesystem::path& program);
std::filesystem::path scheduledTaskProgram();

// Where the task is registered and how systemd is reached (tests record the
// calls); the default reaches the user's systemd.
void setScheduledTaskLocation(const snapshots::TaskLocation& location);
