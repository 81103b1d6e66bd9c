#pragma once
// Crash testing by ending the process: CrashingFileOps ends the process at its
// N-th call, before the call is made, so a test that runs an operation in a
// child process (runChild) can walk N over every call of the operation and
// then look at what the child left on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/testing_process.h"
#include "support/faulty_fileops.h"

namespace testsupport {

// The exit code of a child that CrashingFileOps ended.
inline constexpr int kCrashExitCode = 86;

// Ends the process at a crash point of a walk, with `code`. A child started
// by runChild or RunningChild first leaves a mark for its parent (one write
// to a file it opened before its body ran), so that a child whose end does
// not complete is ended from outside instead of being waited for: under Wine
// the process's own termination kills its other threads wherever they are,
// and one killed while it held a lock of Wine's system layer can leave the
// last thread waiting for that lock forever.
[[noreturn]] void endAtCrashPoint(int code);

// How long a child that reached its crash point may take to end before its
// parent ends it.
inline constexpr int kCrashEndGraceSeconds = 10;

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
    bool signaled = false;  // ended from outside (a signal on Linux)
    int signal = 0;
    bool timedOut = false;  // still running at the deadline: killed and reaped
    bool crashed() const { return exited && exitCode == kCrashExitCode; }
};

// A child of a kill walk that ended at its planned point or finished its
// work; anything else (another exit code, a signal, the deadline) is said.
inline ::testing::AssertionResult endedAtItsPointOrFinished(const ChildEnd& end) {
    if (end.crashed() || (end.exited && end.exitCode == 0)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit code " << end.exitCode << (end.signaled ? ", killed" : "")
                                         << (end.timedOut ? ", timed out" : "");
}

// How long a child of a test may run. A child that is stuck (on a lock another
// thread held when it was forked, on a server that never answers) is killed at
// the deadline, so the test fails with a reason instead of hanging.
inline constexpr int kChildDeadlineSeconds = 180;

// The part of a test that runs in a child process. The child is this test
// binary started again for the running test, with an environment that makes
// it run the body named here instead of the test, and end with the body's
// return value (125 when it throws); the body gets the arguments the parent
// gave. Defined once per body at namespace scope of a test file:
//
//     const testsupport::ChildBody kUninstallChild("uninstall", [](const testsupport::ChildArgs& args) {
//         ...
//         return 0;
//     });
//
// Works the same on every system: a child never continues the parent's
// memory, so everything the body needs comes from its arguments.
using ChildArgs = std::vector<std::string>;
class ChildBody {
public:
    using Run = std::function<int(const ChildArgs& args)>;
    ChildBody(std::string name, Run run);
    ChildBody(const ChildBody&) = delete;
    ChildBody& operator=(const ChildBody&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// Whether this process is such a child: its body runs before any test, so a
// test program's main starts nothing the body does not need (a window
// toolkit on a display).
bool runsAsChild();

// Runs `body` with `args` in a child and waits for it (up to `seconds`,
// killed then); reports how the child ended.
ChildEnd runChild(const ChildBody& body, const ChildArgs& args = {}, int seconds = kChildDeadlineSeconds);

// A child running `body` beside the test, for work done by two processes at
// once; wait() (or the destructor, which kills a child still running) ends it.
class RunningChild {
public:
    RunningChild(const ChildBody& body, const ChildArgs& args = {});
    // The same, started from `program`, a copy of this test program: for a
    // child that has to run from a given folder.
    RunningChild(const ChildBody& body, const ChildArgs& args, const std::filesystem::path& program);
    bool started() const { return child_.started(); }
    // Waits up to `seconds` (killed then); how the child ended.
    ChildEnd wait(int seconds = kChildDeadlineSeconds);
    // Ends the child hard now; how it ended.
    ChildEnd kill();

    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

private:
    platform::ChildProcess child_;
    std::filesystem::path endingMark_;  // written by endAtCrashPoint in the child
};

// How many points of a walk have their children running at once (walkAhead).
inline constexpr int kWalkAhead = 3;

// The points of a crash walk whose points each have a folder of their own,
// with their children a few ahead: while the test checks what one point's
// child left, the children of the next points already run (a process start
// costs more than many a change it makes, under Wine the most). `start(n)`
// makes point n's scene and starts its child, returning them as a
// std::unique_ptr<Point>; `check(point, n)` waits for that child and checks
// the scene. Every point is checked, in the order given; a fatal failure
// ends the walk, and the points not yet checked go with their children
// killed and their folders removed.
template <typename Point, typename Start, typename Check>
void walkAhead(const std::vector<int>& points, Start start, Check check, int ahead = kWalkAhead) {
    std::deque<std::pair<int, std::unique_ptr<Point>>> running;
    std::size_t next = 0;
    while (next < points.size() || !running.empty()) {
        while (next < points.size() && running.size() < static_cast<std::size_t>(ahead)) {
            running.emplace_back(points[next], start(points[next]));
            ++next;
            if (::testing::Test::HasFatalFailure()) return;
        }
        std::pair<int, std::unique_ptr<Point>> point = std::move(running.front());
        running.pop_front();
        check(*point.second, point.first);
        point.second.reset();
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A child that takes something (a lock, a mutex) and then holds it until it is
// killed: its body calls holderReady() with whether it succeeded, which never
// returns. The constructor waits for that answer (false when the child ends
// or the deadline passes first); when it has none, or the answer is no, a
// line on stderr says which.
class HolderChild {
public:
    HolderChild(const ChildBody& body, const ChildArgs& args = {});
    ~HolderChild();
    HolderChild(const HolderChild&) = delete;
    HolderChild& operator=(const HolderChild&) = delete;

    bool took() const { return took_; }
    // The child's process id.
    std::uint32_t id() const { return id_; }
    // Ends the child hard and reaps it.
    void kill();

    // A forked child running `take`: the child continues this process's
    // memory, which only Linux can do (kForkedChildren); on Windows it never
    // takes anything.
    using Ready = std::function<void(bool)>;
    explicit HolderChild(const std::function<void(const Ready& ready)>& take);
    int pid() const { return static_cast<int>(id_); }

private:
    std::unique_ptr<platform::ChildProcess> child_;
    std::uint32_t id_ = 0;
    bool took_ = false;
    bool forked_ = false;
};

// The code a holder child ends with when it cannot give its answer.
inline constexpr int kHolderCannotAnswer = 121;

// Called by a HolderChild's body once it has taken (or failed to take) what it
// holds: tells the parent and then waits to be killed.
[[noreturn]] void holderReady(bool took);

// Whether a child can continue the test's own memory (fork): Linux only.
// A test whose point is what a forked child shares with its parent skips on
// Windows; every other test uses a ChildBody.
#ifdef _WIN32
inline constexpr bool kForkedChildren = false;
#else
inline constexpr bool kForkedChildren = true;
#endif

// Forks, runs `body` in the child and ends the child with its return value
// (125 when it throws); the parent waits (up to the deadline) and reports how
// the child ended. Without kForkedChildren nothing runs and the end is empty.
ChildEnd runInChild(const std::function<int()>& body);

// Waits for the forked child `pid` for at most `seconds`; kills and reaps it
// when it is still running then (timedOut, and a line on stderr).
ChildEnd waitForChild(int pid, int seconds = kChildDeadlineSeconds);

}  // namespace testsupport
