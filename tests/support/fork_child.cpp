// A forked child continues the test's own memory, which has no Windows form:
// there these run nothing (kForkedChildren), and tests that run on Windows
// start a ChildBody (support/crash.h).
#include "support/fork_child.h"

#include "support/crash.h"

#ifndef _WIN32

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace testsupport {

ChildEnd runInChild(const std::function<int()>& body) {
    // Output still waiting in stdio buffers is written out before the fork. Otherwise the child
    // would inherit a copy, and a flush in the body would print the same text twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        // The child leaves with 125 when the body throws, so a body that itself returns 125 looks
        // the same to the caller. _exit skips the parent's exit handlers and stdio buffers, so a
        // body must flush what it prints.
        int rc = 125;
        try {
            rc = body();
        } catch (...) {
            rc = 125;
        }
        ::_exit(rc);
    }
    return waitForChild(pid);
}

ChildEnd waitForChild(int pid, int seconds) {
    ChildEnd end;
    // A descriptor of the child becomes readable when it ends: poll() waits
    // for that or the deadline without a busy loop.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // The remaining time is worked out anew on each turn, so signals that interrupt poll()
            // don't extend the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0 || (n < 0 && errno != EINTR)) break;
        }
        ::close(pidfd);
    }
    int status = 0;
    pid_t got;
    // With a pidfd the waiting is already done, so WNOHANG only collects the status, and 0 means
    // the child still runs. Without one, waitpid() itself blocks until the child ends and
    // `seconds` has no effect.
    while ((got = ::waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0)) < 0 && errno == EINTR) {}
    if (got == 0) {
        std::fprintf(stderr, "child %d did not end within %d s: killed\n", static_cast<int>(pid), seconds);
        ::kill(pid, SIGKILL);
        // After the kill the child must still be reaped, or it stays a zombie. The status
        // collected here is decoded below too, so a child ended by this kill has both timedOut and
        // signaled set, with SIGKILL as its signal.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        end.timedOut = true;
    } else if (got < 0) {
        return end;
    }
    if (WIFEXITED(status)) {
        end.exited = true;
        end.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signaled = true;
        end.signal = WTERMSIG(status);
    }
    return end;
}

HolderChild::HolderChild(const std::function<void(const Ready& ready)>& take) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        take([out](bool ok) {
            const char flag = ok ? 'y' : 'n';
            (void)!::write(out, &flag, 1);
            // The child never returns from `ready`: whatever `take` acquired stays held until the
            // process is killed. The loop is needed because pause() returns after a handled
            // signal.
            for (;;) ::pause();
        });
        ::_exit(125);  // `take` returned without calling `ready`
    }
    ::close(fds[1]);
    char flag = 0;
    if (pid > 0) {
        id_ = static_cast<std::uint32_t>(pid);
        forked_ = true;
        ssize_t n;
        // Blocks until the child reports one byte or ends. The parent has closed its own write end
        // by now, so a child that dies without reporting gives end of file (n == 0) and took_
        // becomes false instead of the read hanging.
        while ((n = ::read(fds[0], &flag, 1)) < 0 && errno == EINTR) {
        }
        took_ = n == 1 && flag == 'y';
    }
    ::close(fds[0]);
}

void killForked(int pid) {
    // kill() gives 0 and negative ids a wider meaning: 0 would hit the test's own process group
    // and -1 nearly every process of the user.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace testsupport

#else

namespace testsupport {

ChildEnd runInChild(const std::function<int()>&) { return {}; }

ChildEnd waitForChild(int, int) { return {}; }

HolderChild::HolderChild(const std::function<void(const Ready& ready)>&) {}

void killForked(int) {}

}  // namespace testsupport

#endif
