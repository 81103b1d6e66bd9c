#pragma once
// The snapshot schedule: its record in the settings store ("Schedule/" keys),
// its user text, the task definition, and the scheduled task itself: on
// Windows a Task Scheduler task registered from that definition, on Linux a
// user systemd timer and service made from it (the definition is kept in the
// settings folder as the task's record).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/systemd_user.h"
#include "platform/task_scheduler.h"

namespace snapshots {

enum class ScheduleFrequency { off = 0, weekly = 1, daily = 2, hours = 3 };

struct Schedule {
    ScheduleFrequency frequency = ScheduleFrequency::off;
    std::int32_t hour = 3;
    std::int32_t minute = 0;
    std::int32_t weekday = 1;
    std::int32_t everyHours = 6;
};

bool isValidSchedule(const Schedule& schedule);

Schedule loadSchedule();
void saveSchedule(const Schedule& schedule);
std::string describeSchedule(const Schedule& schedule);

std::string xmlEscape(const std::string& text);
std::string formatStartBoundary(const Schedule& schedule, std::int64_t now);
std::string buildTaskXml(const Schedule& schedule, const std::string& programPath, std::int64_t now);

// Where the task lives and how its scheduler is reached. The default reaches
// the system's task scheduler where it has one (Windows Task Scheduler), else
// the real user systemd. Tests hand in a scheduler of their own, or replace
// the runner and the folders of the systemd form (which then is used).
struct TaskLocation {
    std::string folder = "\\Vintrel";
    std::string task = "Scheduled snapshot";
    std::shared_ptr<platform::TaskScheduler> scheduler;  // empty: the system's, when no systemd part is set
    platform::SystemctlRunner runner;     // empty: the real systemctl --user
    std::filesystem::path unitFolder;     // empty: the user's systemd unit folder
    std::filesystem::path recordFolder;   // empty: "tasks" in the settings folder
};

struct TaskState {
    bool exists = false;
    std::string command;
    std::int64_t nextRun = 0;
    std::int32_t missedRuns = 0;
    std::string message;
    // Told by Task Scheduler only (the systemd form leaves them as they are).
    bool enabled = false;
    std::int64_t lastRun = 0;
    std::uint32_t lastResult = 0;
};

// The unit names of the task.
inline constexpr const char* kTimerUnit = "vintrel-scheduled-snapshot.timer";
inline constexpr const char* kServiceUnit = "vintrel-scheduled-snapshot.service";

// The service starts the program through a fixed shell, the program's path
// being an argument: any path systemd can pass works, quotes and backslashes
// included, which systemd refuses in an executable's name.
inline constexpr const char* kServiceShell = "/bin/sh";
inline constexpr const char* kServiceScript = "exec \"$0\" --scheduled-snapshot";

// The unit files made from a schedule. An "every N hours" schedule whose N
// does not divide the day keeps one rhythm (`rhythmFrom`, seconds since 1970;
// 0: a new rhythm from the schedule's HH:MM of the day of `now`, whose first
// run is its next run more than a minute after `now`): the timer holds the
// rhythm's next run after `now` and the rhythm's start.
std::string buildServiceUnit(const std::string& programPath);
std::string buildTimerUnit(const Schedule& schedule, std::int64_t now, std::int64_t rhythmFrom = 0);
// The first run of the start boundary after `now` (seconds since 1970).
std::int64_t startBoundaryTime(const Schedule& schedule, std::int64_t now);
// The rhythm's next run after `now`: `from` + k * `everyHours` hours.
std::int64_t nextRhythmRun(std::int64_t from, std::int32_t everyHours, std::int64_t now);

// Sets the timer of an "every N hours" task without a daily calendar to the
// rhythm's next run; each scheduled run calls it, so the rhythm goes on after
// the user manager restarts. True, changing nothing, for any other task.
bool rearmScheduledTask(const Schedule& schedule, std::string& message, const TaskLocation& location = {},
                        std::int64_t now = 0);

bool connectTaskService(const TaskLocation& location, std::string& message);
bool registerScheduledTask(const Schedule& schedule, const std::string& programPath, std::string& message,
                           const TaskLocation& location = {});
bool unregisterScheduledTask(std::string& message, const TaskLocation& location = {});
TaskState readScheduledTaskState(const TaskLocation& location = {});

}  // namespace snapshots
