#pragma once
// Child processes that a test binary starts, waits for with a deadline and
// ends hard: crash-safety walks end a child at a chosen point and look at what
// it left, lock tests keep a lock in another process. On Linux the child is
// started with posix_spawn and ended with SIGKILL; on Windows with
// CreateProcessW and TerminateProcess. Nothing here is used by the program.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// How a child process ended.
struct ChildOutcome {
    bool exited = false;    // ended by itself; exitCode holds its code
    int exitCode = -1;
    bool killed = false;    // ended from outside (a signal on Linux, a termination on Windows)
    int signal = 0;         // the signal on Linux; 0 on Windows
    bool timedOut = false;  // still running at the deadline: ended hard and reaped
};

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is ended hard and reaped.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` (a path; no search) with `argv` (argv[0] included), the
    // inherited environment with `environment` set on top, and the standard
    // streams inherited. 0 or an errno value.
    int start(const std::filesystem::path& program, const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& environment = {});

    bool started() const { return handle_ != kNone; }
    std::uint32_t id() const { return id_; }

    // Waits up to `milliseconds` (negative: without a limit). When the child
    // has ended, it is reaped and `outcome` says how; false while it runs.
    bool waitFor(int milliseconds, ChildOutcome& outcome);

    // Ends the child hard (no clean-up of its own runs) and reaps it.
    ChildOutcome kill();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // the process id on Linux, the process handle on Windows
    std::uint32_t id_ = 0;
};

// Ends the calling process at once with `code`: no destructors, no exit
// handlers, no flushing of buffered streams (as a crash would).
[[noreturn]] void endProcessNow(int code);

}  // namespace platform
