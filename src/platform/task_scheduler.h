#pragma once
// The system's task scheduler where it has one of its own: Windows Task
// Scheduler 2.0. Each call is one self-contained operation (it initialises
// COM for the calling thread and undoes that before it returns); nothing is
// kept between calls. Folder and task names are Task Scheduler's ("\Vintrel",
// "Scheduled snapshot"), UTF-8 here, wide at the system's edge.
//
// Linux has no such scheduler: `systemTaskScheduler()` answers null there and
// the caller uses the user's systemd (systemd_user.h). Tests hand the caller
// a `TaskScheduler` of their own.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// How one operation ended.
enum class TaskStep {
    done,
    unreachable,      // the service could not be created or connected, or its root folder got
    folderNotMade,    // the task's folder is missing and could not be created
    refused,          // the scheduler refused to register the task (`code`)
    notRemoved,       // deleting the task failed for another reason than its absence (`code`)
};

struct TaskOutcome {
    TaskStep step = TaskStep::done;
    std::uint32_t code = 0;  // the scheduler's error code (an HRESULT) where it gave one
};

// What the scheduler tells of a registered task. Each field that cannot be
// read keeps its default.
struct TaskInfo {
    bool exists = false;          // the folder and the task were found
    bool enabled = false;
    std::string command;          // the path the task's first action starts
    std::int64_t nextRun = 0;     // seconds since 1970 (UTC); 0: none planned
    std::int64_t lastRun = 0;     // seconds since 1970 (UTC); 0: never run
    std::uint32_t lastResult = 0; // the last run's result code
    std::int32_t missedRuns = 0;
};

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // True when the scheduler can be reached.
    virtual bool connect() = 0;
    // Registers (or replaces) `task` in `folder` from its XML definition,
    // creating the folder under the root where it is missing. The task runs
    // as the registering user with an interactive token (only while the user
    // is logged on, no password kept).
    virtual TaskOutcome registerXml(const std::string& folder, const std::string& task, const std::string& xml) = 0;
    // Deletes `task`; a missing folder or task counts as deleted. The folder
    // goes when it is then empty.
    virtual TaskOutcome remove(const std::string& folder, const std::string& task) = 0;
    // Reads the task's state; `unreachable` when the scheduler cannot be
    // reached, else done (with `info.exists` false for a missing task).
    virtual TaskOutcome read(const std::string& folder, const std::string& task, TaskInfo& info) = 0;
};

// The system's own scheduler; null where the system has none.
std::shared_ptr<TaskScheduler> systemTaskScheduler();

}  // namespace platform
