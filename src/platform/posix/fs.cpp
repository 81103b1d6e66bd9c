// The file system facility on Linux: thin forms of the system calls, with
// EINTR retried and every descriptor close-on-exec.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/folder_entries.h"
#include "platform/folder_walk.h"

namespace platform {

namespace {

// `link` can only come from a status taken without following links; FIFOs, sockets and devices
// become `other`.
FileType typeOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FileType::file;
    if (S_ISDIR(mode)) return FileType::folder;
    if (S_ISLNK(mode)) return FileType::link;
    return FileType::other;
}

void fill(const struct stat& st, FileStatus& out) {
    out.type = typeOfMode(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds are widened before the multiplication, and the result is nanoseconds since 1970: 5 s
    // and 20 ns give 5000000020. Times before 1970 come out negative, as tv_sec is negative while
    // tv_nsec stays positive.
    out.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.links = static_cast<std::uint64_t>(st.st_nlink);
    // Keeps the permission bits with set-user, set-group and sticky, and drops the file type bits.
    out.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.owner = static_cast<std::uint32_t>(st.st_uid);
    out.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.accessedNs = static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
}

int openFlags(Open how) {
    int flags = O_CLOEXEC;
    // The access mode is one choice, not a set of bits: O_RDONLY is 0 on Linux, so reading is what
    // remains when neither writing form is asked for.
    if (any(how, Open::readWrite)) flags |= O_RDWR;
    else if (any(how, Open::write)) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    if (any(how, Open::create)) flags |= O_CREAT;
    if (any(how, Open::exclusive)) flags |= O_EXCL;
    if (any(how, Open::truncate)) flags |= O_TRUNC;
    if (any(how, Open::append)) flags |= O_APPEND;
    if (any(how, Open::folder)) flags |= O_DIRECTORY;
    if (any(how, Open::noFollow)) flags |= O_NOFOLLOW;
    if (any(how, Open::nonBlocking)) flags |= O_NONBLOCK;
    if (any(how, Open::noAccessTime)) flags |= O_NOATIME;
    // With O_PATH the kernel heeds only O_CLOEXEC, O_DIRECTORY and O_NOFOLLOW among the other
    // flags, and the descriptor cannot be read or written.
    if (any(how, Open::pathOnly)) flags |= O_PATH;
    if (any(how, Open::noTerminal)) flags |= O_NOCTTY;
    return flags;
}

// Returns the descriptor, or -1 with errno still set by the last openat, which the callers read
// straight away.
int openRetrying(int dirFd, const char* name, int flags, std::uint32_t permissions) {
    for (;;) {
        int fd = ::openat(dirFd, name, flags, static_cast<mode_t>(permissions));
        // O_NOATIME is refused for files of other users: open without it.
        if (fd < 0 && errno == EPERM && (flags & O_NOATIME)) {
            // Clearing the flag limits this to one extra try; a second EPERM is returned to the
            // caller.
            flags &= ~O_NOATIME;
            continue;
        }
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

void closeFd(int fd) noexcept { ::close(fd); }

// Returns 0 or the errno value, like most calls here; `out` is left untouched on failure.
int statPath(const std::filesystem::path& path, FileStatus& out, Follow follow) {
    struct stat st {};
    const int rc = follow == Follow::yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return errno;
    fill(st, out);
    return 0;
}

int statFd(int fd, FileStatus& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    fill(st, out);
    return 0;
}

// lstat makes a dangling link count as existing. A path that cannot be examined, for instance for
// lack of folder access, counts as absent.
bool pathExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// `permissions` matters only when a file is created, and the process umask is taken off it.
UniqueFd openPath(const std::filesystem::path& path, Open how, int& err, std::uint32_t permissions) {
    const int fd = openRetrying(AT_FDCWD, path.c_str(), openFlags(how), permissions);
    err = fd < 0 ? errno : 0;
    return UniqueFd(fd);
}

// The copy shares the file position, status flags and any flock with the original; only the
// close-on-exec flag is its own.
UniqueFd duplicateFd(int fd, int& err) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    err = copy < 0 ? errno : 0;
    return UniqueFd(copy);
}

// Reads from the current position and advances it. A count below `length` with `*error` 0 is the
// end of the file: asking for 100 bytes with 60 left gives 60.
std::size_t readFull(int fd, void* buffer, std::size_t length, int* error) {
    auto* at = static_cast<char*>(buffer);
    std::size_t done = 0;
    if (error) *error = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, at + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Writes at `offset` without using the file position. After an error some leading bytes may
// already be written, and their number is not reported.
int pwriteFull(int fd, const void* data, std::size_t length, std::uint64_t offset) {
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, at, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        at += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int seekTo(int fd, std::uint64_t offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? 0 : (errno ? errno : EIO);
}

// A size beyond the present end extends the file, and the added part reads as zeros.
int truncateFd(int fd, std::uint64_t size) {
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void adviseSequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool adviseWillNeed(int fd, std::uint64_t offset, std::uint64_t length) {
    // posix_fadvise takes length 0 as "to the end of the file", so an empty range is refused. The
    // offset is tested first, which keeps the subtraction from wrapping and the end of the range
    // within off_t.
    if (length == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) ||
        length > static_cast<std::uint64_t>(INT64_MAX) - offset)
        return false;
    // posix_fadvise returns its error rather than setting errno.
    return ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED) == 0;
}

bool canAdviseWillNeed() { return true; }

// Copies inside the kernel where it can, else through a buffer. If the source ends early it
// returns 0 with `copied` below `length`, so callers must compare the two; after an error `copied`
// counts what got across.
int copyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length,
              std::uint64_t& copied) {
    copied = 0;
    bool fast = true;
    std::string buffer;
    while (copied < length) {
        const std::uint64_t want = length - copied;
        if (fast) {
            // Explicit offsets leave both file positions alone, and are worked out afresh from
            // `copied` each round. One call asks for at most 1 GiB.
            loff_t in = static_cast<loff_t>(fromOffset + copied), out = static_cast<loff_t>(toOffset + copied);
            const ssize_t n = ::copy_file_range(from, &in, to, &out,
                                                static_cast<std::size_t>(std::min<std::uint64_t>(want, 1u << 30)), 0);
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return 0;  // end of the source
            if (errno == EINTR) continue;
            // These errors can mean that the kernel will not copy between this pair of files, so
            // plain reads and writes are tried; a descriptor that is really bad fails again there.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
                return errno;
            // The fallback holds for the rest of the copy and carries on at `copied`. The 1 MiB
            // buffer is allocated only now: 2.5 MiB left would go in chunks of 1, 1 and 0.5 MiB.
            fast = false;
            buffer.resize(1u << 20);
        }
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(want, buffer.size()));
        int readErr = 0;
        const std::size_t n = preadFull(from, buffer.data(), chunk, fromOffset + copied, &readErr);
        // Bytes read before the error in this chunk are neither written nor counted.
        if (readErr != 0) return readErr;
        if (n == 0) return 0;
        if (const int w = pwriteFull(to, buffer.data(), n, toOffset + copied)) return w;
        copied += n;
    }
    return 0;
}

// Removes a link itself, never its target; a folder is refused.
int removeFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
int makeFolderAt(int dirFd, const std::string& name, std::uint32_t permissions) {
    return ::mkdirat(dirFd, name.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}
int makeFolder(const std::filesystem::path& path, std::uint32_t permissions) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}
// Flag 0 means that a symbolic link as the source is linked itself rather than followed. An
// existing target name gives EEXIST.
int hardLinkAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
    return ::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) == 0 ? 0 : errno;
}

int setModifiedTime(int fd, std::int64_t modifiedNs) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; the seconds beside UTIME_OMIT are ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modifiedNs / 1000000000);
    times[1].tv_nsec = static_cast<long>(modifiedNs % 1000000000);
    // Division rounds toward zero, but futimens wants nanoseconds from 0 to 999999999. For -1 ns
    // the division gives 0 s and -1 ns, which becomes -1 s and 999999999 ns.
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1000000000;
        --times[1].tv_sec;
    }
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

// Unlike the permissions given at creation, these are not reduced by the umask.
int setPermissions(int fd, std::uint32_t permissions) {
    return ::fchmod(fd, static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

// Does not wait: a lock held through another open of the file gives EWOULDBLOCK. The lock belongs
// to the open file, so it lasts until each duplicate of the descriptor is closed or it is
// unlocked.
int tryLockExclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// Wall-clock time on the same scale as the file times above. It can jump when the clock is set, so
// it does not suit measuring durations.
std::int64_t nowNs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One successful read, which may be short; 0 is the end of the file, and a negative result leaves
// the reason in errno.
std::int64_t readSome(int fd, void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, length);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::int64_t preadSome(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Not retried on EINTR: Linux has freed the descriptor by then, and a second close could hit one
// just opened by another thread.
int closeFdChecked(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int readLink(const std::filesystem::path& link, std::string& target) {
    target.clear();
    for (std::size_t size = 256;; size *= 2) {
        std::string buffer(size, '\0');
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return errno;
        // readlink cuts a long target without an error, so a full buffer may hold only a part. A
        // target of exactly 256 bytes is therefore read again with 512.
        if (static_cast<std::size_t>(n) < size) {
            buffer.resize(static_cast<std::size_t>(n));
            target = std::move(buffer);
            return 0;
        }
    }
}

// Null offsets make the kernel use and advance both file positions. It may copy less than
// `length`, and there is no fallback as in copyRange.
std::int64_t copyFromPosition(int from, int to, std::size_t length) {
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, length, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::uint32_t currentUserId() { return static_cast<std::uint32_t>(::geteuid()); }

int removeFolder(const std::filesystem::path& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

std::int64_t pwriteSome(int fd, const void* data, std::size_t length, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::int64_t copyAtOffsets(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::size_t length) {
    for (;;) {
        // Set inside the loop so that each retry starts from the caller's offsets; the file
        // positions do not move.
        loff_t in = static_cast<loff_t>(fromOffset), out = static_cast<loff_t>(toOffset);
        const ssize_t n = ::copy_file_range(from, &in, to, &out, length, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// A relative `name` is looked up in `dirFd`; an absolute one ignores it.
int statAt(int dirFd, const char* name, FileStatus& out, Follow follow) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, follow == Follow::yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
    fill(st, out);
    return 0;
}

UniqueFd openAt(int dirFd, const char* name, Open how, int& err, std::uint32_t permissions) {
    const int fd = openRetrying(dirFd, name, openFlags(how), permissions);
    err = fd < 0 ? errno : 0;
    return UniqueFd(fd);
}

// Sets both times, with the same carry for times before 1970 as setModifiedTime.
int setFileTimes(int fd, std::int64_t accessedNs, std::int64_t modifiedNs) {
    struct timespec times[2];
    const std::int64_t ns[2] = {accessedNs, modifiedNs};
    for (int i = 0; i < 2; ++i) {
        times[i].tv_sec = static_cast<time_t>(ns[i] / 1000000000);
        times[i].tv_nsec = static_cast<long>(ns[i] % 1000000000);
        if (times[i].tv_nsec < 0) {
            times[i].tv_nsec += 1000000000;
            --times[i].tv_sec;
        }
    }
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

// Follows links. The type test is needed because folders carry execute bits too; access checks
// against the real user, not the effective one.
bool isRunnableFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int removeFileAt(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0) == 0 ? 0 : errno; }
// Without AT_REMOVEDIR unlinkat refuses folders; with it, only an empty folder is removed.
int removeFolderAt(int dirFd, const char* name) { return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 ? 0 : errno; }

bool creationTimeOf(const std::filesystem::path& path, std::int64_t& createdNs) {
    struct statx sx {};
    // statx can succeed on a file system that keeps no creation time; the returned mask tells
    // whether the field was filled. `createdNs` is set only on success.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return false;
    createdNs = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
    return true;
}

int resolvedPath(const std::filesystem::path& path, std::filesystem::path& out) {
    // With a null buffer realpath allocates the result, which must be freed here after `out` has
    // copied it. Every part of the path must exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return errno;
    out = resolved;
    std::free(resolved);
    return 0;
}

int setBlocking(int fd) {
    // The current flags are read first so that the others survive. They belong to the open file,
    // so duplicates of the descriptor become blocking too.
    return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 ? 0 : errno;
}

}  // namespace platform
