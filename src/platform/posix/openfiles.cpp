// Whether a file is open elsewhere, on Linux: a write lease, else /proc.
#include "platform/openfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace platform {

namespace {

// Whether some descriptor other than `ownFd` of this process, or of any
// process whose /proc entries we may read, has the file open or mapped.
bool openInProc(dev_t dev, ino_t ino, int ownFd) {
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (!found) {
        errno = 0;
        const dirent* e = ::readdir(proc);
        if (!e) break;
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        if (DIR* fds = ::opendir(fdDir.c_str())) {
            while (const dirent* f = ::readdir(fds)) {
                const std::string num = f->d_name;
                if (num == "." || num == "..") continue;
                if (pid == self && num == std::to_string(ownFd)) continue;
                struct stat st {};
                if (::stat((fdDir + "/" + num).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
                    found = true;
                    break;
                }
            }
            ::closedir(fds);
        }
        if (found) break;
        std::string maps;
        int err = 0;
        readSmallFile("/proc/" + pid + "/maps", maps, 256u << 20, err);
        std::size_t from = 0;
        while (from < maps.size()) {
            std::size_t to = maps.find('\n', from);
            if (to == std::string::npos) to = maps.size();
            const std::string line = maps.substr(from, to - from);
            from = to + 1;
            // address perms offset major:minor inode path
            unsigned long long inode = 0;
            unsigned major = 0, minor = 0;
            char addr[64], perms[8], offset[32];
            if (std::sscanf(line.c_str(), "%63s %7s %31s %x:%x %llu", addr, perms, offset, &major, &minor, &inode) != 6)
                continue;
            if (inode == static_cast<unsigned long long>(ino) && major == ::major(dev) && minor == ::minor(dev)) {
                found = true;
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
}

// A lease is broken by a signal (SIGIO) to its holder when someone opens the
// file; its default action would end the program, so it gets a handler that
// does nothing. The lease is held only for an instant.
void ignoreLeaseBreaks() {
    static const bool installed = [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO)) {
            struct sigaction quiet {};
            quiet.sa_handler = [](int) {};
            quiet.sa_flags = SA_RESTART;
            ::sigemptyset(&quiet.sa_mask);
            ::sigaction(SIGIO, &quiet, nullptr);
        }
        return true;
    }();
    (void)installed;
}

enum class LeaseAnswer { noOtherHolder, otherHolders, cannotTell };

LeaseAnswer tryWriteLease(int fd) {
    ignoreLeaseBreaks();
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return LeaseAnswer::noOtherHolder;
    }
    if (errno == EAGAIN || errno == EBUSY) return LeaseAnswer::otherHolders;
    return LeaseAnswer::cannotTell;  // not the owner, or no leases on this file system
}

}  // namespace

bool openElsewhere(int fd, const FileStatus& status) {
    // The proof that sees every user's processes: a write lease is granted
    // only while no other descriptor or mapping of the file exists anywhere.
    // It is given back at once. Leases need the file's owner (or CAP_LEASE)
    // and a file system that has them; otherwise only the /proc scan below
    // answers, and it cannot see other users' descriptors.
    switch (tryWriteLease(fd)) {
        case LeaseAnswer::otherHolders: return true;
        case LeaseAnswer::noOtherHolder: return false;
        case LeaseAnswer::cannotTell: break;
    }
    return openInProc(static_cast<dev_t>(status.device), static_cast<ino_t>(status.inode), fd);
}

}  // namespace platform
