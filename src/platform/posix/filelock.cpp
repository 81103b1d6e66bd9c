/*
 * Holds an exclusive flock on a lock file for as long as the FileLock owns its descriptor, and
 * lets the holder rewrite the file's content. tryAcquire opens or creates the file, checks its
 * type and takes the lock without waiting; replaceContent then works on that same descriptor.
 */
#include "platform/filelock.h"

#include "platform/winerror.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FileLock FileLock::tryAcquire(const std::filesystem::path& path, std::error_code& ec, mode_t mode) {
    ec.clear();
    // O_NONBLOCK keeps a FIFO planted in the lock's place from stalling the open;
    // it has no effect on a regular file.
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        ec = lastError();
        return FileLock();
    }
    UniqueFd fd(raw);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ec = lastError();
        return FileLock();
    }
    // O_NOFOLLOW has already refused a link; this refuses FIFOs, devices and other special files.
    if (!S_ISREG(st.st_mode)) {
        ec = winError(kErrAccessDenied);
        return FileLock();
    }

    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Another open of the file holds the lock: reported as a sharing violation, apart from
        // real failures.
        ec = (errno == EWOULDBLOCK) ? winError(kErrSharingViolation) : lastError();
        return FileLock();
    }
    return FileLock(std::move(fd));
}

std::error_code FileLock::replaceContent(std::string_view content) {
    if (!fd_.valid()) return winError(kErrInvalidHandle);
    // The old content is gone from here on, even if a later write fails.
    if (::ftruncate(fd_.get(), 0) != 0) return lastError();
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::pwrite(fd_.get(), content.data() + done, content.size() - done,
                                   static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (n == 0) return winError(kErrWriteFault);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd_.get()) != 0) return lastError();
    return {};
}

}  // namespace platform
