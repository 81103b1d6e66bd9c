#include "support/crash.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace testsupport {

CrashingFileOps::CrashingFileOps(fileops::FileOps& inner, int crashAt, std::set<Slot> slots, int exitCode)
    : ForwardingFileOps(inner), crashAt_(crashAt), slots_(std::move(slots)), exitCode_(exitCode) {}

std::optional<Status> CrashingFileOps::before(Slot slot, const Path&, const Path&) {
    if (!slots_.empty() && slots_.count(slot) == 0) return std::nullopt;
    if (++calls_ == crashAt_) ::_exit(exitCode_);
    return std::nullopt;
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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {};
    }
    ChildEnd end;
    if (WIFEXITED(status)) {
        end.exited = true;
        end.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signaled = true;
        end.signal = WTERMSIG(status);
    }
    return end;
}

}  // namespace testsupport
