#pragma once
// Crash testing by ending the process: CrashingFileOps calls _exit() at its
// N-th call, before the call is made, so a test that runs an operation in a
// forked child (runInChild) can walk N over every call of the operation and
// then look at what the child left on disk.
#include <atomic>
#include <functional>
#include <set>
#include <vector>

#include <sys/types.h>

#include "support/faulty_fileops.h"

namespace testsupport {

// The exit code of a child that CrashingFileOps ended.
inline constexpr int kCrashExitCode = 86;

class CrashingFileOps : public ForwardingFileOps {
public:
    // Ends the process at the `crashAt`-th counted call (1-based; 0 never).
    // With `slots` empty every call counts, otherwise only calls of those slots.
    CrashingFileOps(fileops::FileOps& inner, int crashAt, std::set<Slot> slots = {},
                    int exitCode = kCrashExitCode);

    // Calls counted so far; after a run without a crash, the number of calls
    // that a walk must cover.
    int calls() const { return calls_.load(); }

protected:
    std::optional<Status> before(Slot slot, const Path& path, const Path& path2) override;

private:
    int crashAt_;
    std::set<Slot> slots_;
    int exitCode_;
    std::atomic<int> calls_{0};  // calls may come from several threads
};

// Process ends, unlike power losses, keep what was written without a flush:
// a walk that ends the process may put this under its crashing layer, so
// that flushes are answered at once and cost nothing.
class NoFlushFileOps : public ForwardingFileOps {
public:
    explicit NoFlushFileOps(fileops::FileOps& inner) : ForwardingFileOps(inner) {}

protected:
    std::optional<Status> before(Slot slot, const Path& path, const Path& path2) override;
};

// The calls that change something on disk (flushes aside, which a process
// end does not need).
bool changesDisk(Slot slot);

// Ending the process before call n leaves what calls 1 ... n-1 did; two ends
// with no change to the disk between them leave the same files. These are
// the call numbers from `first` on that each leave a different state: the
// first one, and each one right after a call that changed the disk.
std::vector<int> distinctEnds(const std::vector<CallRecord>& log, int first = 1);

// How a child process ended.
struct ChildEnd {
    bool exited = false;  // ended by exit or _exit; exitCode holds the code
    int exitCode = -1;
    bool signaled = false;  // ended by a signal
    int signal = 0;
    bool timedOut = false;  // still running at the deadline: killed (SIGKILL) and reaped
    bool crashed() const { return exited && exitCode == kCrashExitCode; }
};

// How long a forked child of a test may run. A child forked while the test
// runs other threads (a loopback server, the toolkit's) can be stuck for ever
// on a lock one of them held at the fork: it is killed at the deadline, so the
// test fails with a reason instead of hanging.
inline constexpr int kChildDeadlineSeconds = 180;

// Waits for the child `pid` for at most `seconds`; kills and reaps it when it
// is still running then (timedOut, and a line on stderr).
ChildEnd waitForChild(pid_t pid, int seconds = kChildDeadlineSeconds);

// Forks, runs `body` in the child and ends the child with its return value
// (125 when it throws); the parent waits (up to the deadline) and reports how
// the child ended.
ChildEnd runInChild(const std::function<int()>& body);

// A forked child that takes something (a lock, a mutex) and then holds it
// until it is killed: `take` runs in the child and calls `ready` with whether
// it succeeded; `ready` never returns. The constructor waits for that answer.
class HolderChild {
public:
    using Ready = std::function<void(bool)>;
    explicit HolderChild(const std::function<void(const Ready& ready)>& take);
    ~HolderChild();
    HolderChild(const HolderChild&) = delete;
    HolderChild& operator=(const HolderChild&) = delete;

    bool took() const { return took_; }
    pid_t pid() const { return pid_; }
    // Ends the child with SIGKILL and reaps it.
    void kill();

private:
    pid_t pid_ = -1;
    bool took_ = false;
};

}  // namespace testsupport
