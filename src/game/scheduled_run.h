#pragma once
// One scheduled snapshot, taken without a window: checks that it may run,
// takes a full snapshot named after the time and reports one log entry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "snapshots/schedule.h"
#include "snapshots/schedule_log.h"

namespace snapshots {

// Replaceable services of a run; an empty one means the system's own.
struct ScheduledRunServices {
    std::function<std::string(const std::filesystem::path&)> blockingPrograms;  // "" when nothing blocks
    std::function<bool(const std::filesystem::path&)> isGameFolder;             // a GTA V Legacy folder
    std::function<std::int64_t()> clock;                                         // seconds since 1970
    // The game folder was given on the command line (--game-dir): a folder
    // that is no Legacy folder is refused saying what it lacks, not with the
    // Settings text of a chosen folder.
    bool gameDirFromCommandLine = false;
};

// "scheduled_YYYYMMDD_HHMMSS" of the local time of `time`.
std::string scheduledSnapshotName(std::int64_t time);

ScheduleLogEntry runScheduledSnapshot(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                      const Schedule& schedule, const ScheduledRunServices& services = {});

// The process's exit code after a run whose log line was or was not written.
int scheduledExitCode(ScheduleOutcome outcome, bool logged);

}  // namespace snapshots
