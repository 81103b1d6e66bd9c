#pragma once
// An exclusive lock on one file that is only ever tried, never waited for.
//
// The file is opened (created when missing) and locked with
// flock(LOCK_EX | LOCK_NB) on its own open file description. Every further
// attempt opens a description of its own, so a second holder is refused even
// within the same process, with Windows error 32 (sharing violation), exactly
// as a second writer of a file opened with read sharing only would be. The
// kernel drops the lock when the last descriptor of the holder's description is
// closed, so a holder that dies frees the lock at once; the file itself stays.
// Descriptors are close-on-exec, so programs started by the holder do not keep
// the lock alive.
#include "platform/fd.h"

#include <cstdint>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

class FileLock {
public:
    FileLock() noexcept = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() = default;  // closing the descriptor releases the lock

    // Opens `path` for reading and writing (created with `mode` when missing;
    // a link in the last component is refused) and tries the lock. On success
    // the returned object holds it and `ec` is cleared. Failures: 32 when
    // another description holds the lock, 5 when the path is not a regular
    // file, otherwise the open's error.
    static FileLock tryAcquire(const std::filesystem::path& path, std::error_code& ec,
                               std::uint32_t mode = 0644);

    bool held() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }

    // Empties the file, writes `content` from its start and flushes it.
    std::error_code replaceContent(std::string_view content);

    // Gives up the lock (closes the descriptor). The file stays.
    void release() noexcept { fd_.reset(); }

private:
    explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform
