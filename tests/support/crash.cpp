#include "support/crash.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace testsupport {

CrashingFileOps::CrashingFileOps(fileops::FileOps& inner, int crashAt, std::set<Slot> slots, int exitCode)
    : ForwardingFileOps(inner), crashAt_(crashAt), slots_(std::move(slots)), exitCode_(exitCode) {}

std::optional<Status> CrashingFileOps::before(Slot slot, const Path&, const Path&) {
    if (!slots_.empty() && slots_.count(slot) == 0) return std::nullopt;
    if (calls_.fetch_add(1) + 1 == crashAt_) ::_exit(exitCode_);
    return std::nullopt;
}

std::optional<Status> NoFlushFileOps::before(Slot slot, const Path&, const Path&) {
    if (slot == Slot::flushFile || slot == Slot::flushFolder) return Status::ok();
    return std::nullopt;
}

bool changesDisk(Slot slot) {
    switch (slot) {
        case Slot::writeNewFile:
        case Slot::copyFile:
        case Slot::linkFile:
        case Slot::moveFile:
        case Slot::moveChecked:
        case Slot::deleteFile:
        case Slot::createFolder:
        case Slot::removeFolder:
            return true;
        default:
            return false;
    }
}

std::vector<int> distinctEnds(const std::vector<CallRecord>& log, int first) {
    std::vector<int> ends;
    for (int n = first; n <= static_cast<int>(log.size()); ++n) {
        if (n == first || changesDisk(log[n - 2].slot)) ends.push_back(n);
    }
    return ends;
}

ChildEnd runInChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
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

ChildEnd waitForChild(pid_t pid, int seconds) {
    ChildEnd end;
    // A descriptor of the child becomes readable when it ends: poll() waits
    // for that or the deadline without a busy loop.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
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
    while ((got = ::waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0)) < 0 && errno == EINTR) {}
    if (got == 0) {
        std::fprintf(stderr, "child %d did not end within %d s: killed\n", static_cast<int>(pid), seconds);
        ::kill(pid, SIGKILL);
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
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        take([out](bool ok) {
            const char flag = ok ? 'y' : 'n';
            (void)!::write(out, &flag, 1);
            for (;;) ::pause();
        });
        ::_exit(125);  // `take` returned without calling `ready`
    }
    ::close(fds[1]);
    char flag = 0;
    if (pid_ > 0) {
        ssize_t n;
        while ((n = ::read(fds[0], &flag, 1)) < 0 && errno == EINTR) {
        }
        took_ = n == 1 && flag == 'y';
    }
    ::close(fds[0]);
}

HolderChild::~HolderChild() { kill(); }

void HolderChild::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace testsupport
