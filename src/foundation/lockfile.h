#pragma once
// The game-folder lock file ".vintrel/lock".
//
// A window that changes a game folder holds this file locked for as long as
// its gamelock::Lock lives; a second attempt (from another window, or from
// this one) is refused and learns from the file's content who holds it. Only
// the open, locked descriptor counts: the file is never deleted, and a window
// that crashes frees the lock at once, leaving its last content behind.
//
// The content is compact JSON with the members in ascending key order and no
// line break at the end: {"pid":N,"program":"...","started":"%Y-%m-%dT%H:%M:%S"}.
#include "platform/filelock.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace gamelock {

enum Kind : std::int32_t {
    kAcquired = 0,
    kHeldElsewhere = 1,  // another window (or another lock of this process) holds it
    kFailed = 2,
};

// One held lock. Destroying it releases the lock; the file stays.
class Lock {
public:
    Lock(platform::FileLock handle, std::filesystem::path path)
        : handle_(std::move(handle)), path_(std::move(path)) {}
    ~Lock() { release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void release() noexcept { handle_.release(); }
    bool held() const noexcept { return handle_.held(); }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    platform::FileLock handle_;
    std::filesystem::path path_;
};

struct Result {
    std::int32_t kind = kFailed;
    std::error_code error;           // a Windows error number; 0 when acquired
    bool holderKnown = false;        // the holder's file named a process
    std::uint32_t holderPid = 0;
    std::string holderStarted;       // as the holder's file says it
    std::string holderProgram;       // as the holder's file says it
    std::filesystem::path lockPath;  // set in every outcome
};

struct Holder {
    bool known = false;
    std::uint32_t pid = 0;
    std::string started;
    std::string program;
};

// Takes the lock of `gameFolder`. Whatever `lock` held before is released
// first; on success it holds the new lock.
Result acquire(const std::filesystem::path& gameFolder, std::unique_ptr<Lock>& lock);

// The user's text for a result; empty for an acquired lock.
std::string describe(const Result& result);

// Who a lock file names as its holder (known false when nothing usable).
Holder readHolder(const std::filesystem::path& lockPath);

// The lock file's content for a holder (compact JSON, no line break).
std::string holderText(std::uint32_t pid, const std::string& program, const std::string& started);

}  // namespace gamelock
