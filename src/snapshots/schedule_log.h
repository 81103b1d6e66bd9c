#pragma once
// The log of scheduled runs: one compact JSON line per run, oldest first,
// cut to the last runs at each append and replaced in one move.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace snapshots {

enum class ScheduleOutcome { done, incomplete, noGameFolder, notIncluded, gameRunning, alreadyRunning, failed };

struct ScheduleLogEntry {
    std::int64_t time = 0;
    ScheduleOutcome outcome = ScheduleOutcome::failed;
    std::string message;
    std::string snapshot;
};

// The log text of an outcome ("failed" for a value it does not know).
std::string outcomeCode(ScheduleOutcome outcome);

// The entry's line, without its LF.
std::string scheduleLogLine(const ScheduleLogEntry& entry);

// Adds the entry and keeps the last `keep` lines; true when the new log is in place.
bool appendScheduleLog(const std::filesystem::path& path, const ScheduleLogEntry& entry, std::size_t keep);

// The last `max` readable entries, newest first.
std::vector<ScheduleLogEntry> readScheduleLog(const std::filesystem::path& path, std::size_t max);

// "scheduled_snapshots.log" in the per-user data folder.
std::filesystem::path scheduleLogPath();

// Test runs read the scheduled runs from a log of their own: from the call
// on, scheduleRunLogPath() gives `path` (there is no way back). Set once at
// start-up, before any window reads the log.
void setScheduleRunLogOverride(const std::filesystem::path& path);
// The override is set: the run is a test run, and no window reaches systemd.
bool scheduleRunLogOverridden();
// The log the schedule dialog and the status line read: the override when
// set, else scheduleLogPath().
std::filesystem::path scheduleRunLogPath();

}  // namespace snapshots
