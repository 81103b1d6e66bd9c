#pragma once
// The "Scheduled snapshots" dialog of the Snapshots view and the status of
// scheduled snapshots that the view shows in one line. The schedule's task
// is a systemd user timer; while the run log is overridden (the test modes),
// neither the dialog nor the line reaches systemd.
#include <filesystem>
#include <optional>
#include <string>

#include <wx/string.h>

#include "snapshots/schedule.h"
#include "snapshots/schedule_log.h"

class wxWindow;

// Shows the dialog; true only when Save stored a schedule.
bool runScheduleDialog(wxWindow* parent);

// The status line's text (empty when the schedule is off and no run is
// logged); `warn` when it reports a problem.
wxString scheduleStatusText(bool& warn);

// What the status line is made from, read in two steps so that a view reads
// the disk and systemd off the window's thread: the stored schedule, the
// task's program and where the task lives on the window's thread (the
// settings store and these settings are not shared with workers), then the
// run log and the task's state on any thread.
struct ScheduleLineRead {
    snapshots::Schedule schedule;
    std::string program;
    snapshots::TaskLocation location;
    bool testTaskRegistered = false;  // with the run log overridden
    snapshots::TaskState state;       // read only while the schedule is on
    std::optional<snapshots::ScheduleLogEntry> latest;
};
ScheduleLineRead startScheduleLineRead();
void readScheduleLine(ScheduleLineRead& read);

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
