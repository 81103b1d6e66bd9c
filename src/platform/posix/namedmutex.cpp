/*
 * Provides locks known by name across processes, each backed by a lock file in a folder, that the
 * owning thread may take repeatedly. A table shared by the whole process records the owner,
 * process id, count and file lock under the file's path, and one mutex guards it. tryAcquireIn()
 * adds an entry or raises its count, and destroying a NamedMutex lowers it until the file lock is
 * freed at zero. A lock held elsewhere is reported as busy.
 */
#include "platform/namedmutex.h"

#include "platform/filelock.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace {

struct Entry {
    std::thread::id owner;
    pid_t pid = 0;  // a child made by fork() inherits the table but not the ownership
    // The number of acquisitions not yet given back; an entry in the table has at least 1.
    unsigned long count = 0;
    FileLock lock;
};

struct Table {
    std::mutex guard;
    std::map<std::string, Entry> entries;
};

Table& table() {
    static Table instance;
    return instance;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::tryAcquire(std::string_view name, Outcome& outcome,
                                                   std::error_code& ec) {
    std::filesystem::path folder;
    ec = lockFolder(folder);
    if (ec) {
        outcome = Outcome::failed;
        return nullptr;
    }
    return tryAcquireIn(folder, name, outcome, ec);
}

std::unique_ptr<NamedMutex> NamedMutex::tryAcquireIn(const std::filesystem::path& folder,
                                                     std::string_view name, Outcome& outcome,
                                                     std::error_code& ec) {
    ec.clear();
    std::string key = (folder / fileNameFor(name)).string();
    Table& t = table();
    // Kept to the end of the function, so that two threads cannot both find no entry and go on to
    // the file.
    std::lock_guard<std::mutex> hold(t.guard);

    auto it = t.entries.find(key);
    if (it != t.entries.end() && it->second.pid != ::getpid()) {
        // Inherited through fork(): the parent's ownership, not ours. Forget the
        // entry without unlocking (that would free the parent's lock); the
        // inherited descriptor is simply closed.
        t.entries.erase(it);
        it = t.entries.end();
    }
    if (it != t.entries.end()) {
        // Taking a name twice on one thread gives a count of 2 and two objects, and the lock is
        // freed when the second is destroyed. Another thread of this process gets busy straight
        // from the table.
        if (it->second.owner == std::this_thread::get_id()) {
            ++it->second.count;
            outcome = Outcome::acquired;
            return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(key)));
        }
        outcome = Outcome::busy;
        return nullptr;
    }

    std::error_code lockError;
    FileLock lock = FileLock::tryAcquire(key, lockError, 0600);
    if (!lock.held()) {
        // Busy is a normal outcome and leaves ec clear; other errors are passed on in ec.
        if (lockError == winError(kErrSharingViolation)) {
            outcome = Outcome::busy;
        } else {
            outcome = Outcome::failed;
            ec = lockError;
        }
        return nullptr;
    }
    Entry entry;
    entry.owner = std::this_thread::get_id();
    entry.pid = ::getpid();
    entry.count = 1;
    entry.lock = std::move(lock);
    t.entries.emplace(key, std::move(entry));
    outcome = Outcome::acquired;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(key)));
}

bool NamedMutex::isHeld(std::string_view name) {
    std::filesystem::path folder;
    if (lockFolder(folder)) return false;
    return isHeldIn(folder, name);
}

// True also when the calling thread itself is the holder. The table answers for this process, and
// the lock file is tried for the others.
bool NamedMutex::isHeldIn(const std::filesystem::path& folder, std::string_view name) {
    const std::string key = (folder / fileNameFor(name)).string();
    {
        Table& t = table();
        std::lock_guard<std::mutex> hold(t.guard);
        const auto it = t.entries.find(key);
        if (it != t.entries.end() && it->second.pid == ::getpid()) return true;
    }
    // The file is not created here: if it cannot be opened, the lock counts as not held.
    // O_NONBLOCK keeps the open from hanging on a pipe of that name.
    const int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    int rc;
    do rc = ::flock(fd, LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    // A refused shared lock means that someone holds the exclusive one. Other errors count as not
    // held.
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // lets go of the shared lock when it was given
    return held;
}

NamedMutex::~NamedMutex() {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.guard);
    auto it = t.entries.find(key_);
    // In a forked child the entry still carries the parent's process id, so destroying an
    // inherited object changes nothing.
    if (it == t.entries.end() || it->second.pid != ::getpid()) return;
    if (--it->second.count == 0) t.entries.erase(it);  // closing the descriptor frees the lock
}

}  // namespace platform
