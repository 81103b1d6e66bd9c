/*
 * Decides whether an unattended snapshot may be taken now, takes it and turns the result into one
 * log entry. The checks run in a fixed order: run mutex, schedule, folders, folder lock, running
 * programs. The first one that fails ends the run with its own outcome, before anything is
 * created. The mutex and the folder lock are locals of the run, so both stay held until the entry
 * is returned. scheduledExitCode then maps the entry's outcome to a number for the process.
 */
#include "game/scheduled_run.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/procguard.h"
#include "game/gamedir.h"
#include "platform/clock.h"
#include "platform/namedmutex.h"
#include "snapshots/snapshot_manager.h"

namespace snapshots {

// std::tm counts years from 1900 and months from 0, hence the two additions: tm_year 124 with
// tm_mon 0 prints as 202401. Local time repeats an hour when clocks are set back, so the name
// alone is not unique.
std::string scheduledSnapshotName(std::int64_t time) {
    std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    platform::localCalendarTime(t, tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "scheduled_%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

ScheduleLogEntry runScheduledSnapshot(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                      const Schedule& schedule, const ScheduledRunServices& services) {
    ScheduleLogEntry entry;
    // Read once, so the log entry and the snapshot name built from it carry the same moment.
    entry.time = services.clock ? services.clock() : static_cast<std::int64_t>(std::time(nullptr));
    // Fills the shared entry and returns a copy of it, so a refusal keeps the time set above.
    auto refuse = [&](ScheduleOutcome outcome, std::string message) {
        entry.outcome = outcome;
        entry.message = std::move(message);
        return entry;
    };

    // Keeps two scheduled runs apart; when the mutex cannot be made at all the run goes on without it.
    platform::NamedMutex::Outcome taken = platform::NamedMutex::Outcome::failed;
    std::error_code ec;
    std::unique_ptr<platform::NamedMutex> runMutex =
        platform::NamedMutex::tryAcquire("Local\\VINTREL_scheduled_snapshot", taken, ec);
    if (taken == platform::NamedMutex::Outcome::busy)
        return refuse(ScheduleOutcome::alreadyRunning, trUtf8("Another scheduled snapshot was already running."));

    if (!isValidSchedule(schedule)) return refuse(ScheduleOutcome::notIncluded, trUtf8("No schedule is set."));
    bool gameOk = !gameDir.empty() &&
                  (services.isGameFolder ? services.isGameFolder(gameDir) : gamedir::folderKind(gameDir) == 2);
    if (!gameOk && services.gameDirFromCommandLine && !gameDir.empty()) {
        // A replaced isGameFolder can refuse a folder in which this test finds nothing missing;
        // the fallback text keeps the message from having an empty reason.
        std::string lacks = gamedir::whatLegacyFolderLacks(gameDir);
        if (lacks.empty()) lacks = "it did not pass the game folder test";
        return refuse(ScheduleOutcome::noGameFolder,
                      trUtf8("The folder given with --game-dir is not a GTA V Legacy folder (") + trUtf8(lacks.c_str()) +
                          "): " + gameDir.string());
    }
    if (!gameOk)
        return refuse(ScheduleOutcome::noGameFolder, trUtf8("No valid GTA V Legacy folder is chosen in Settings."));
    if (snapshotDir.empty())
        return refuse(ScheduleOutcome::noGameFolder, trUtf8("No snapshot folder is chosen in Settings."));

    std::string lockProblem;
    std::unique_ptr<FolderLock> folderLock = tryLockGameFolder(gameDir, lockProblem);
    // The text is the only thing that tells a busy folder from a real failure here, so
    // tryLockGameFolder must hand back exactly folderBusyMessage() for the first.
    if (!folderLock)
        return refuse(lockProblem == folderBusyMessage() ? ScheduleOutcome::alreadyRunning : ScheduleOutcome::failed,
                      lockProblem);

    SnapshotManager store(gameDir, snapshotDir);
    std::string blocking =
        services.blockingPrograms ? services.blockingPrograms(gameDir) : blockingProcessesMessage(gameDir);
    if (!blocking.empty())
        return refuse(ScheduleOutcome::gameRunning,
                      trUtf8("No snapshot was taken because the game or a tool was running: ") + blocking);

    // A second run within the same second takes the name with "_2" (and so on)
    // after it, as the first run's snapshot has the plain one.
    const std::string name = uniquePath(snapshotDir / scheduledSnapshotName(entry.time)).filename().string();
    // Nothing sets this flag: create() needs one, but an unattended run has nobody to cancel it.
    std::atomic<bool> cancel{false};
    try {
        SnapshotReport report = store.create(name, nullptr, cancel, 0, "scheduled");
        entry.snapshot = report.name;
        if (report.problems.empty()) {
            entry.outcome = ScheduleOutcome::done;
            entry.message = trUtf8("The snapshot was taken.");
        } else {
            entry.outcome = ScheduleOutcome::incomplete;
            entry.message = trUtf8(
                                "The snapshot was taken but is INCOMPLETE, so it cannot be used to restore. First "
                                "problem: ") +
                            report.problems.front();
        }
    } catch (const std::exception& e) {
        // An exception becomes a failed entry, so the caller still gets something to log.
        entry.outcome = ScheduleOutcome::failed;
        entry.message = trUtf8("The snapshot could not be taken: ") + e.what();
    }
    return entry;
}

int scheduledExitCode(ScheduleOutcome outcome, bool logged) {
    // `logged` matters only for the refusals: a refused run gives 1 when its log line was written
    // and 2 when it was not. A finished snapshot gives 0 and an incomplete or failed one 2, either
    // way.
    if (outcome == ScheduleOutcome::done) return 0;
    if (outcome == ScheduleOutcome::incomplete || outcome == ScheduleOutcome::failed) return 2;
    return logged ? 1 : 2;
}

}  // namespace snapshots
