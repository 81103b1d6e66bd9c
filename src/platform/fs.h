#pragma once
// The file system as the engines use it: status of paths and open files,
// opening relative to held folders, removing, linking, times, permissions,
// positioned writes and copies. One form on every system; the system's own
// calls live in platform/posix and platform/win32.
//
// Errors are errno values (0 for success), as the engines compare them
// (ENOENT, EEXIST, ENOTDIR, ELOOP ...); Windows maps its own numbers onto them.
// Every descriptor opened here is close-on-exec (not inherited by a program
// started later).
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform {

// What a folder entry or a path is. `link` is a symbolic link or, on Windows,
// any reparse point (junctions too); `other` is a pipe, socket or device.
enum class FileType : unsigned char { unknown, file, folder, link, other };

// Whether a status call describes the link itself (no) or what it leads to (yes).
enum class Follow { no, yes };

struct FileStatus {
    FileType type = FileType::unknown;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;   // last write, nanoseconds since 1970-01-01 UTC
    std::uint64_t device = 0;      // volume
    std::uint64_t inode = 0;       // file index on the volume
    std::uint64_t links = 0;       // number of names
    std::uint32_t permissions = 0; // rwxrwxrwx bits; Windows: 0444 read-only, else 0666 (0777 folders)
    std::uint32_t owner = 0;       // owning user id (0 on Windows)
    std::int64_t changedNs = 0;    // last status change (Linux ctime); Windows: the change time of the file's record
    std::int64_t accessedNs = 0;   // last access, nanoseconds since 1970-01-01 UTC

    bool isFile() const { return type == FileType::file; }
    bool isFolder() const { return type == FileType::folder; }
    bool isLink() const { return type == FileType::link; }
    bool sameObject(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

// Status of a path, an open descriptor, or a name in an open folder
// (`dirFd` may be `currentFolder` for a path relative to the working folder).
inline constexpr int currentFolder = -100;
int statPath(const std::filesystem::path& path, FileStatus& out, Follow follow = Follow::yes);
int statFd(int fd, FileStatus& out);
int statAt(int dirFd, const char* name, FileStatus& out, Follow follow = Follow::no);
inline int statAt(int dirFd, const std::string& name, FileStatus& out, Follow follow = Follow::no) {
    return statAt(dirFd, name.c_str(), out, follow);
}

// True when something (anything, a dangling link included) is at the path.
bool pathExists(const std::filesystem::path& path);

// How to open. Combine with |: one access, then any of the others.
enum class Open : unsigned {
    read = 0,
    write = 1u << 0,
    readWrite = 1u << 1,
    create = 1u << 2,       // create when missing
    exclusive = 1u << 3,    // with create: fail with EEXIST when present
    truncate = 1u << 4,
    append = 1u << 5,
    folder = 1u << 6,       // must be a folder (ENOTDIR otherwise)
    noFollow = 1u << 7,     // a link as the last component fails with ELOOP
    nonBlocking = 1u << 8,  // never wait on a FIFO or device in the file's place
    noAccessTime = 1u << 9, // leave the access time alone where the system can
    pathOnly = 1u << 10,    // only the name's object, to hold it or to open relative to (no reading or writing)
    noTerminal = 1u << 11,  // a terminal in the file's place never becomes the controlling terminal
    forMove = 1u << 12,     // the descriptor may itself rename the file (renameOpenFileAt), where the system asks at opening
};
constexpr Open operator|(Open a, Open b) { return static_cast<Open>(static_cast<unsigned>(a) | static_cast<unsigned>(b)); }
constexpr bool any(Open a, Open b) { return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0; }

// Opens a path, or a name relative to an open folder. Invalid with `err` set
// on failure. `permissions` apply to a created file (before the umask).
UniqueFd openPath(const std::filesystem::path& path, Open how, int& err, std::uint32_t permissions = 0644);
UniqueFd openAt(int dirFd, const char* name, Open how, int& err, std::uint32_t permissions = 0644);
inline UniqueFd openAt(int dirFd, const std::string& name, Open how, int& err, std::uint32_t permissions = 0644) {
    return openAt(dirFd, name.c_str(), how, err, permissions);
}
// A second descriptor for the same open file (and its position).
UniqueFd duplicateFd(int fd, int& err);

// Reads up to `length` bytes from the current position, going on after
// signals and short reads; fewer only at the end of the file or on an error
// (`error`, when given, gets its errno; 0 otherwise).
std::size_t readFull(int fd, void* buffer, std::size_t length, int* error = nullptr);
// Writes all `length` bytes at `offset`. 0 or an errno value.
int pwriteFull(int fd, const void* data, std::size_t length, std::uint64_t offset);
// Sets the file's position (from its start); 0 or an errno value.
int seekTo(int fd, std::uint64_t offset);
// Sets the file's size; 0 or an errno value.
int truncateFd(int fd, std::uint64_t size);
// Tells the system the file is read once from start to end (a hint).
void adviseSequential(int fd);
// Asks the system to start reading `length` bytes at `offset` of the file
// into its cache, and returns without waiting for them (a hint: nothing is
// copied to the caller). False where the system takes no such request for a
// file: Windows reads ahead of a handle's sequential reads by itself.
bool adviseWillNeed(int fd, std::uint64_t offset, std::uint64_t length);
// Whether adviseWillNeed can ever do anything here (a thread spent on asking
// is wasted where not).
bool canAdviseWillNeed();

// Reads a whole regular file of at most `limit` bytes through one
// non-blocking descriptor: a FIFO or device in its place is never waited on
// (EINVAL), a longer file is EFBIG. False with `err` on failure.
bool readWholeRegularFile(const std::filesystem::path& file, std::string& out, std::size_t limit, int& err);

// Copies `length` bytes between two files at their positions, in the
// system's fast way where it has one (copy_file_range, server-side copies)
// and by reading and writing where not. `copied` gets how many bytes were
// copied; 0 or an errno value.
int copyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length,
              std::uint64_t& copied);

// Removing and making names. 0 or an errno value.
int removeFileAt(int dirFd, const char* name);
int removeFolderAt(int dirFd, const char* name);  // an empty folder
inline int removeFileAt(int dirFd, const std::string& name) { return removeFileAt(dirFd, name.c_str()); }
inline int removeFolderAt(int dirFd, const std::string& name) { return removeFolderAt(dirFd, name.c_str()); }
int removeFile(const std::filesystem::path& path);

// How long a removal waits for names it deleted to go. Where a deletion cannot
// take the name at once (Windows without POSIX delete: FAT and exFAT volumes,
// older systems, Wine), a deleted file keeps its name until the last handle to
// it closes, and a virus scanner or indexer that opened a new file holds it
// for a moment; a file that such a handle keeps from deletion stays.
inline constexpr std::chrono::milliseconds kDeletedNamesWait{3000};

// Removes the file `path` and, while its name still shows, removes it again
// for up to kDeletedNamesWait. 0 when the name is gone (or was never there),
// else the errno value of the last try (EBUSY: deleted, but the name stayed).
int removeFileAndItsName(const std::filesystem::path& path);
int makeFolderAt(int dirFd, const std::string& name, std::uint32_t permissions = 0755);
int makeFolder(const std::filesystem::path& path, std::uint32_t permissions = 0755);
// A second name (hard link) for an existing file.
int hardLinkAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName);

// Last-write time and permission bits of an open file.
int setModifiedTime(int fd, std::int64_t modifiedNs);
int setPermissions(int fd, std::uint32_t permissions);

// An exclusive advisory lock on an open file, never waited for: 0 when
// taken, EWOULDBLOCK when someone else holds it, another errno otherwise.
int tryLockExclusive(int fd);

// This process's id.
std::uint32_t currentProcessId();

// Wall-clock time, nanoseconds since 1970-01-01 UTC.
std::int64_t nowNs();

// One read from the current position (a signal retried): the bytes read,
// 0 at the end of the file, -1 with errno set on an error.
std::int64_t readSome(int fd, void* buffer, std::size_t length);
// One read at `offset` (a signal retried), as readSome.
std::int64_t preadSome(int fd, void* buffer, std::size_t length, std::uint64_t offset);

// Closes a descriptor and reports what the close reports (a delayed write
// error shows here on some file systems): 0 or an errno value.
int closeFdChecked(int fd);

// The target a symbolic link holds, as written. 0 or an errno value.
int readLink(const std::filesystem::path& link, std::string& target);

// Copies from the current position of `from` to the current position of
// `to`, in the system's fast way where it has one, up to `length` bytes in
// one call: the bytes copied, 0 when the system copied nothing (the end of
// the source, or a pseudo file that only a read tells the end of), -1 with
// errno set on an error (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EBADF, EPERM: no
// fast way between these two files; read and write instead).
std::int64_t copyFromPosition(int from, int to, std::size_t length);

// The effective user id of this process (0 on Windows).
std::uint32_t currentUserId();

// Removes an empty folder by its path. 0 or an errno value.
int removeFolder(const std::filesystem::path& path);

// One write at `offset` (a signal retried): the bytes written, -1 with errno
// set on an error.
std::int64_t pwriteSome(int fd, const void* data, std::size_t length, std::uint64_t offset);

// One copy of up to `length` bytes between two files at the given offsets,
// in the system's fast way (a signal retried); the files' own positions are
// left alone. The bytes copied, 0 at the end of the source, -1 with errno set
// on an error (EXDEV, ENOSYS, EOPNOTSUPP, EINVAL: no fast way between these
// two files).
std::int64_t copyAtOffsets(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::size_t length);

// Sets the last-access and last-write times of an open file.
int setFileTimes(int fd, std::int64_t accessedNs, std::int64_t modifiedNs);

// True when the path leads (links followed) to a regular file that this user
// may run.
bool isRunnableFile(const std::filesystem::path& path);

// The creation (birth) time of what the path leads to, where the file system
// keeps one; false when it keeps none or the path cannot be read.
bool creationTimeOf(const std::filesystem::path& path, std::int64_t& createdNs);

// The absolute path with every link on the way and at the end resolved
// (realpath); the path must exist. 0 or an errno value.
int resolvedPath(const std::filesystem::path& path, std::filesystem::path& out);

// Makes reads and writes of an open file wait again (clears the non-blocking
// mode it was opened with). 0 or an errno value.
int setBlocking(int fd);

}  // namespace platform
