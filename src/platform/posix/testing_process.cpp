/*
 * Starts one child process at a time, waits for it with or without a time limit, and can end it by
 * force. start() stores the pid in handle_ and id_; waitFor() and kill() collect the child's
 * status and clear both, after which another child can be started. The status is turned into an
 * exit code or a signal number by one shared helper.
 */
#include "platform/testing_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

void reaped(int status, ChildOutcome& outcome) {
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.killed = true;
        outcome.signal = WTERMSIG(status);
    }
}

}  // namespace

int ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& environment) {
    // The handle of a child not yet collected must not be overwritten, or nothing could wait for
    // it any more.
    if (started()) return EBUSY;
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> added;
    for (const auto& [name, value] : environment) added.push_back(name + "=" + value);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        // The '=' right after the name makes the match exact: a change to PATH drops "PATH=/bin"
        // but keeps "PATHEXT=x".
        for (const auto& change : environment)
            if (std::strncmp(*e, change.first.c_str(), change.first.size()) == 0 && (*e)[change.first.size()] == '=')
                replaced = true;
        if (!replaced) env.push_back(*e);
    }
    // Pointers are taken only now that added is complete, since growing it could move its strings.
    for (auto& entry : added) env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), env.data());
    if (rc != 0) return rc;
    handle_ = pid;
    id_ = static_cast<std::uint32_t>(pid);
    return 0;
}

bool ChildProcess::waitFor(int milliseconds, ChildOutcome& outcome) {
    if (!started()) return false;
    const pid_t pid = static_cast<pid_t>(handle_);
    if (milliseconds >= 0) {
        // A descriptor of the child becomes readable when it ends: poll() waits
        // for that or the deadline without a busy loop.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return false;
        pollfd p{pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        // A signal may interrupt poll(), so the time left is worked out anew from the fixed
        // deadline; with none left, poll() gets 0 and returns at once.
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (n >= 0 || errno != EINTR) break;
        }
        ::close(pidfd);
    }
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, milliseconds >= 0 ? WNOHANG : 0)) < 0 && errno == EINTR) {
    }
    // The child still runs: the handle is kept, so the caller can wait again or call kill().
    if (got == 0) return false;
    handle_ = kNone;
    id_ = 0;
    outcome = ChildOutcome{};
    if (got > 0) reaped(status, outcome);
    return true;
}

ChildOutcome ChildProcess::kill() {
    ChildOutcome outcome;
    if (!started()) return outcome;
    const pid_t pid = static_cast<pid_t>(handle_);
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t got;
    // SIGKILL does not remove the process entry, so a blocking wait collects it; a child that had
    // already ended reports its own exit code here.
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got > 0) reaped(status, outcome);
    handle_ = kNone;
    id_ = 0;
    return outcome;
}

// _exit() skips atexit handlers, static destructors and the flushing of stdio buffers.
void endProcessNow(int code) { ::_exit(code); }

}  // namespace platform
