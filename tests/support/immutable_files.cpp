/*
 * Switches one attribute bit of a file through the Linux inode flag ioctls, and answers false on
 * Windows.
 */
#include "support/immutable_files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace testsupport {

#ifdef _WIN32

bool setImmutable(const std::filesystem::path&, bool) { return false; }

#else

bool setImmutable(const std::filesystem::path& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first because the set call replaces the whole word; other
    // attributes would be lost otherwise.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        if (immutable)
            flags |= FS_IMMUTABLE_FL;
        else
            flags &= ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

#endif

}  // namespace testsupport
