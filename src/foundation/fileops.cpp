#include "foundation/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "foundation/helpers.h"
#include "platform/durable.h"
#include "platform/fileid.h"
#include "platform/volumes.h"
#include "platform/winerror.h"

namespace fileops {
namespace {

using platform::UniqueFd;

Status fail(Op op, std::error_code ec, const Path& path, const Path& path2 = {}) {
    return Status(op, ec, path, path2);
}
Status failErrno(Op op, const Path& path, const Path& path2 = {}) {
    return Status(op, platform::lastError(), path, path2);
}
Status failWin(Op op, int win, const Path& path, const Path& path2 = {}) {
    return Status::fromWin32(op, win, path, path2);
}

// What a reader compares before and after it reads: a difference means that
// somebody wrote to the file meanwhile (the sharing violation of a reader that
// allows no writers).
struct Stamp {
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};
Stamp stampOf(const struct stat& st) { return {st.st_size, st.st_mtim, st.st_ctim}; }
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool unchanged(int fd, const Stamp& before) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return st.st_size == before.size && sameTime(st.st_mtim, before.mtime) && sameTime(st.st_ctim, before.ctime);
}

// The folder that holds a path and the path's last element. A path without a
// name ("a/") is an invalid name (123); a missing folder is 3.
std::error_code openParent(const Path& path, UniqueFd& dir, std::string& name) {
    name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return platform::winError(platform::kErrInvalidName);
    Path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    dir.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR) return platform::winError(platform::kErrPathNotFound);
        return platform::lastError();
    }
    return {};
}

// Creates a new file for writing in an open folder; an existing name is 80,
// as a create-new open reports it.
std::error_code createNew(int dir, const std::string& name, UniqueFd& fd) {
    fd.reset(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return platform::winError(platform::kErrFileExists);
        return platform::lastError();
    }
    return {};
}

// Asks for read-ahead on a regular file just opened to be read whole: a file
// read in one piece gains nothing from it.
void adviseReading(int fd, const struct stat& st) {
    if (static_cast<std::uint64_t>(st.st_size) > kPieceSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Opens a file for reading: no link at its end, a regular file only (a folder
// is access denied, as a plain open of one reports it).
std::error_code openForRead(const Path& path, UniqueFd& fd, struct stat& st) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            UniqueFd dir;
            std::string name;
            if (auto ec = openParent(path, dir, name)) return ec;
        }
        return platform::lastPathError();
    }
    if (::fstat(fd.get(), &st) != 0) return platform::lastError();
    if (!S_ISREG(st.st_mode)) return platform::winError(platform::kErrAccessDenied);
    adviseReading(fd.get(), st);
    return {};
}

ssize_t readSome(int fd, void* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

Path normalFolder(const Path& p) {
    std::error_code ec;
    Path abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
    return abs;
}

// Windows error numbers that mean "this path does not exist" to a lookup.
bool isMissingError(int win) {
    return win == platform::kErrFileNotFound || win == platform::kErrPathNotFound ||
           win == platform::kErrNotReady || win == platform::kErrInvalidName ||
           win == platform::kErrBadPathname;
}

// Whether some descriptor other than `ownFd` of this process, or of any
// process whose /proc entries we may read, has the file open or mapped.
bool openElsewhere(dev_t dev, ino_t ino, int ownFd) {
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
        platform::readSmallFile("/proc/" + pid + "/maps", maps, 256u << 20, err);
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

// ---------------------------------------------------------------------------

const char* slotName(Slot slot) {
    switch (slot) {
        case Slot::stat: return "stat";
        case Slot::readFile: return "readFile";
        case Slot::listFolder: return "listFolder";
        case Slot::hashFile: return "hashFile";
        case Slot::writeNewFile: return "writeNewFile";
        case Slot::copyFile: return "copyFile";
        case Slot::flushFile: return "flushFile";
        case Slot::moveFile: return "moveFile";
        case Slot::moveChecked: return "moveChecked";
        case Slot::deleteFile: return "deleteFile";
        case Slot::createFolder: return "createFolder";
        case Slot::removeFolder: return "removeFolder";
        case Slot::flushFolder: return "flushFolder";
        case Slot::sameVolume: return "sameVolume";
        case Slot::volumeInfo: return "volumeInfo";
        case Slot::freeSpace: return "freeSpace";
        case Slot::checkExclusive: return "checkExclusive";
        case Slot::identity: return "identity";
        case Slot::linkFile: return "linkFile";
    }
    return "?";
}

FileOps::~FileOps() = default;

Status FileOps::identityIfExists(const Path& path, FileIdentity& id, bool& exists) {
    exists = false;
    Status st = identity(path, id);
    if (!st && st.code.category() == platform::windowsCategory() &&
        (st.code.value() == platform::kErrFileNotFound || st.code.value() == platform::kErrPathNotFound))
        return Status::ok();
    if (!st) return st;
    exists = true;
    return Status::ok();
}

Status FileOps::readFileAt(int, const char*, const Path& path, std::uint64_t maxSize, Bytes& bytes, OpenedFile* opened) {
    if (opened) *opened = OpenedFile{};
    return readFile(path, maxSize, bytes);
}

std::uint64_t fileTimeOf(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kEpochDifference = 11644473600;  // 1601-01-01 to 1970-01-01
    const std::int64_t s = seconds + kEpochDifference;
    if (s < 0) return 0;
    return static_cast<std::uint64_t>(s) * 10000000ull + static_cast<std::uint64_t>(nanoseconds / 100);
}

namespace {

// Decodes one UTF-8 sequence at `i` into a key that orders as UTF-16 code units
// do: the BMP below the surrogates, then the supplementary planes (their
// surrogate pairs), then U+E000 to U+FFFF. A byte that starts no valid
// sequence stands for itself.
std::uint32_t utf16Key(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = b0;
    std::size_t len = 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) cp = b0 & 0x1F, len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) cp = b0 & 0x0F, len = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4) cp = b0 & 0x07, len = 4;
    if (len > 1) {
        if (i + len > s.size()) {
            len = 1, cp = b0;
        } else {
            for (std::size_t k = 1; k < len; ++k) {
                const auto b = static_cast<unsigned char>(s[i + k]);
                if ((b & 0xC0) != 0x80) {
                    len = 1, cp = b0;
                    break;
                }
                cp = (cp << 6) | (b & 0x3F);
            }
        }
    }
    i += len;
    if (cp >= 0xE000 && cp <= 0xFFFF) return cp + 0x200000;
    return cp;
}

}  // namespace

bool lessUtf16(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ka = utf16Key(a, i);
        const auto kb = utf16Key(b, j);
        if (ka != kb) return ka < kb;
    }
    return i >= a.size() && j < b.size();
}

void closeFileHandle(int& fd) {
    if (fd != -1) ::close(fd);
    fd = -1;
}

Status openNearestExisting(std::int32_t op, const Path& path, UniqueFd& fd, Path& opened) {
    fd.reset();
    opened.clear();
    std::error_code ec;
    Path p = path.empty() ? Path() : std::filesystem::absolute(path, ec);
    if (ec || p.empty()) return Status::fromWin32(op, platform::kErrBadPathname, path);
    p = p.lexically_normal();
    for (;;) {
        fd.reset(::open(p.c_str(), O_PATH | O_CLOEXEC));
        if (fd) {
            opened = p;
            return Status::ok();
        }
        int win = platform::winErrorFromErrno(errno);
        if (errno == ENOTDIR) win = platform::kErrPathNotFound;  // a file on the way
        if (win == 0 || !isMissingError(win)) return Status(op, platform::lastError(), path);
        Path parent = p.has_relative_path() && p.filename().empty() ? p.parent_path().parent_path() : p.parent_path();
        if (parent.empty() || parent == p) return Status::fromWin32(op, win, path);
        p = parent;
    }
}

// The volume of a path, or of its nearest existing ancestor, as
// openNearestExisting finds it, read with one status call per path tried when
// that volume is pinned (platform::VolumePin): its serial comes from the pin,
// its mount from the call. False, with nothing read, for any other volume and
// for any failure other than a missing path; the caller then reads the volume
// through a descriptor.
namespace {
bool pinnedVolumeOf(const Path& path, std::uint64_t& serial, std::uint64_t& mount) {
    std::error_code ec;
    Path p = path.empty() ? Path() : std::filesystem::absolute(path, ec);
    if (ec || p.empty()) return false;
    p = p.lexically_normal();
    for (;;) {
        struct statx sx {};
        if (::statx(AT_FDCWD, p.c_str(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0) {
            if (!(sx.stx_mask & STATX_MNT_ID)) return false;
            if (!platform::pinnedVolumeSerial(makedev(sx.stx_dev_major, sx.stx_dev_minor), serial)) return false;
            mount = sx.stx_mnt_id;
            return true;
        }
        int win = platform::winErrorFromErrno(errno);
        if (errno == ENOTDIR) win = platform::kErrPathNotFound;  // a file on the way
        if (win == 0 || !isMissingError(win)) return false;
        Path parent = p.has_relative_path() && p.filename().empty() ? p.parent_path().parent_path() : p.parent_path();
        if (parent.empty() || parent == p) return false;
        p = parent;
    }
}
}  // namespace

Status volumeSerialOf(const Path& path, std::uint64_t& serial) {
    serial = 0;
    UniqueFd fd;
    Path opened;
    Status st = openNearestExisting(static_cast<std::int32_t>(Op::sameVolume), path, fd, opened);
    if (!st) return st;
    // f_fsid of the volume: it survives a restart, unlike st_dev.
    std::uint64_t value = 0;
    if (auto ec = platform::volumeSerialOfFd(fd.get(), value)) return fail(Op::sameVolume, ec, path);
    serial = value;
    return Status::ok();
}

Status createFolders(FileOps& ops, const Path& path, std::vector<Path>* created) {
    if (created) created->clear();
    const Path target = path.lexically_normal();
    std::vector<Path> missing;  // innermost first
    Path p = target;
    for (;;) {
        FileInfo info;
        Status st = ops.stat(p, info);
        if (!st) return st;
        if (!info.exists) {
            missing.push_back(p);
            Path parent = p;
            // The path without its last element and the separators before it.
            if (parent.has_relative_path() && parent.filename().empty()) parent = parent.parent_path();
            parent = parent.parent_path();
            if (parent.empty() || parent == p) return Status::fromWin32(Op::createFolder, platform::kErrPathNotFound, path);
            p = parent;
            continue;
        }
        if (!info.isFolder) return Status::fromWin32(Op::createFolder, platform::kErrDirectory, p);
        break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        Status st = ops.createFolder(*it);
        if (!st) return st;
        if (created) created->push_back(*it);
    }
    return Status::ok();
}

// ---------------------------------------------------------------------------

WindowsFileOps::WindowsFileOps() = default;
WindowsFileOps::WindowsFileOps(Path root) : confinementRoot(std::move(root)) {}
WindowsFileOps::~WindowsFileOps() = default;

Status WindowsFileOps::checkConfinement(std::int32_t op, const Path& path) const {
    if (!confinementRoot) return Status::ok();
    const auto refuse = [&] { return Status(op, makeErrorCode(Errc::outsideRoot), path); };
    if (path.empty()) return refuse();
    std::error_code ec;
    Path abs = std::filesystem::absolute(path, ec);
    if (ec || abs.empty()) return refuse();
    abs = abs.lexically_normal();
    Path root = std::filesystem::absolute(*confinementRoot, ec);
    if (ec || root.empty()) return refuse();
    root = root.lexically_normal();
    // Element by element, exactly: on a case-sensitive file system a root
    // spelled in other letters is another folder.
    auto p = abs.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;
        if (p == abs.end() || *p != *r) return refuse();
        ++p;
    }
    Path rest;
    for (; p != abs.end(); ++p)
        if (!p->empty()) rest /= *p;
    if (rest.empty()) return refuse();
    if (!safeJoin(root, rest.generic_string())) return refuse();
    return Status::ok();
}

Status WindowsFileOps::stat(const Path& path, FileInfo& info) {
    info = FileInfo{};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Status::ok();
        return failErrno(Op::stat, path);
    }
    info.exists = true;
    info.isFolder = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder is what Windows shows as a reparse point with the
        // folder attribute: a folder, never a file to read or hash.
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) info.isFolder = true;
    }
    info.size = info.isFolder ? 0 : static_cast<std::uint64_t>(st.st_size);
    info.lastWriteTime = fileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return Status::ok();
}

namespace {

// The rest of readFile once the file is open (`st` its status at the open).
Status readOpenedFile(int fd, const struct stat& st, const Path& path, std::uint64_t maxSize, Bytes& bytes,
                      const ReadPieceHook& hook) {
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSize)
        return failWin(Op::readFile, platform::kErrFileTooLarge, path);
    const Stamp before = stampOf(st);
    const auto size = static_cast<std::size_t>(st.st_size);
    Bytes buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return failWin(Op::readFile, platform::kErrNotEnoughMemory, path);
    }
    std::size_t done = 0;
    while (done < size) {
        const std::size_t want = std::min(kPieceSize, size - done);
        const ssize_t n = readSome(fd, buffer.data() + done, want);
        if (n < 0) return failErrno(Op::readFile, path);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (hook) hook(path, done);
    }
    if (done < size) return failWin(Op::readFile, platform::kErrHandleEof, path);
    if (!unchanged(fd, before)) return failWin(Op::readFile, platform::kErrSharingViolation, path);
    bytes = std::move(buffer);
    return Status::ok();
}

}  // namespace

Status WindowsFileOps::readFile(const Path& path, std::uint64_t maxSize, Bytes& bytes) {
    bytes.clear();
    UniqueFd fd;
    struct stat st {};
    if (auto ec = openForRead(path, fd, st)) return fail(Op::readFile, ec, path);
    return readOpenedFile(fd.get(), st, path, maxSize, bytes, readPieceHook);
}

Status WindowsFileOps::readFileAt(int folderFd, const char* name, const Path& path, std::uint64_t maxSize,
                                  Bytes& bytes, OpenedFile* opened) {
    bytes.clear();
    if (opened) *opened = OpenedFile{};
    UniqueFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // Anything but a regular file opened is read by its path, which tells why.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return readFile(path, maxSize, bytes);
    if (opened) {
        opened->known = true;
        opened->device = st.st_dev;
        opened->inode = st.st_ino;
        opened->size = static_cast<std::uint64_t>(st.st_size);
        opened->modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        opened->changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    }
    adviseReading(fd.get(), st);
    return readOpenedFile(fd.get(), st, path, maxSize, bytes, readPieceHook);
}

Status WindowsFileOps::listFolder(const Path& folder, std::vector<DirEntry>& entries) {
    entries.clear();
    const Path where = folder.empty() ? Path(".") : folder;
    const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return failWin(Op::listFolder, platform::kErrPathNotFound, folder);
        return failErrno(Op::listFolder, folder);
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return fail(Op::listFolder, platform::errorFromErrno(err), folder);
    }
    std::vector<DirEntry> found;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) {
                const int err = errno;
                ::closedir(dir);
                return fail(Op::listFolder, platform::errorFromErrno(err), folder);
            }
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed since it was listed
            const int err = errno;
            ::closedir(dir);
            return fail(Op::listFolder, platform::errorFromErrno(err), folder);
        }
        DirEntry entry;
        entry.name = name;
        entry.isFolder = S_ISDIR(st.st_mode);
        entry.size = entry.isFolder ? 0 : static_cast<std::uint64_t>(st.st_size);
        found.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const DirEntry& a, const DirEntry& b) { return lessUtf16(a.name, b.name); });
    entries = std::move(found);
    return Status::ok();
}

Status WindowsFileOps::hashFile(const Path& path, const std::atomic<bool>* cancel, Sha256Digest& digest,
                                std::uint64_t* size) {
    if (size) *size = 0;
    HashHooks hooks;
    hooks.cancel = cancel;
    if (readPieceHook) {
        hooks.progress = [this, &path](std::uint64_t done, std::uint64_t) { readPieceHook(path, done); };
    }
    Sha256Digest result{};
    std::error_code ec;
    if (!sha256File(path, result, ec, size, hooks)) return fail(Op::hashFile, ec, path);
    digest = result;
    return Status::ok();
}

Status WindowsFileOps::writeNewFile(const Path& path, const void* data, std::size_t length) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::writeNewFile), path); !st) return st;
    if (length > 0 && data == nullptr) return failWin(Op::writeNewFile, platform::kErrInvalidParameter, path);
    UniqueFd dir;
    std::string name;
    if (auto ec = openParent(path, dir, name)) return fail(Op::writeNewFile, ec, path);
    UniqueFd fd;
    if (auto ec = createNew(dir.get(), name, fd)) return fail(Op::writeNewFile, ec, path);
    if (auto ec = platform::writeAll(fd.get(), data, length)) {
        fd.reset();
        ::unlinkat(dir.get(), name.c_str(), 0);
        return fail(Op::writeNewFile, ec, path);
    }
    fd.reset();
    return Status::ok();
}

Status WindowsFileOps::copyFile(const Path& source, const Path& destination, const std::atomic<bool>* cancel,
                                Sha256Digest* digest, std::uint64_t* size) {
    if (size) *size = 0;
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::copyFile), destination); !st) {
        st.path = source;
        st.path2 = destination;
        return st;
    }
    // 1. The source.
    UniqueFd src;
    struct stat sst {};
    if (auto ec = openForRead(source, src, sst)) return fail(Op::copyFile, ec, source, destination);
    const Stamp before = stampOf(sst);
    const auto expected = static_cast<std::uint64_t>(sst.st_size);
    // 2. The hasher.
    Sha256Hasher hasher;
    if (!hasher.update(nullptr, 0))  // no hash object, or a failed one
        return fail(Op::copyFile, std::make_error_code(std::errc::not_supported), source, destination);
    // 3. The buffer.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!buffer) return failWin(Op::copyFile, platform::kErrNotEnoughMemory, source, destination);
    // 4. The destination.
    UniqueFd dir;
    std::string name;
    if (auto ec = openParent(destination, dir, name)) return fail(Op::copyFile, ec, source, destination);
    UniqueFd dst;
    if (auto ec = createNew(dir.get(), name, dst)) return fail(Op::copyFile, ec, source, destination);
    const auto failAfterCreate = [&](std::error_code ec) {
        dst.reset();
        ::unlinkat(dir.get(), name.c_str(), 0);
        return fail(Op::copyFile, ec, source, destination);
    };
    // 5. Copy and hash in one pass.
    std::uint64_t copied = 0;
    for (;;) {
        if (cancel && cancel->load()) return failAfterCreate(std::make_error_code(std::errc::operation_canceled));
        const ssize_t n = readSome(src.get(), buffer.get(), kPieceSize);
        if (n < 0) return failAfterCreate(platform::lastError());
        if (n == 0) break;
        if (!hasher.update(buffer.get(), static_cast<std::size_t>(n)))
            return failAfterCreate(std::make_error_code(std::errc::io_error));
        if (auto ec = platform::writeAll(dst.get(), buffer.get(), static_cast<std::size_t>(n))) return failAfterCreate(ec);
        copied += static_cast<std::uint64_t>(n);
        if (readPieceHook) readPieceHook(source, copied);
    }
    // 6. The whole file, unchanged, and its time.
    if (copied != expected) return failAfterCreate(platform::winError(platform::kErrHandleEof));
    if (!unchanged(src.get(), before)) return failAfterCreate(platform::winError(platform::kErrSharingViolation));
    Sha256Digest result{};
    if (!hasher.finish(result)) return failAfterCreate(std::make_error_code(std::errc::io_error));
    const timespec times[2] = {{0, UTIME_OMIT}, sst.st_mtim};
    if (::futimens(dst.get(), times) != 0) return failAfterCreate(platform::lastError());
    // 7. Done; the destination is not flushed.
    if (digest) *digest = result;
    if (size) *size = copied;
    return Status::ok();
}

Status WindowsFileOps::flushFile(const Path& path) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::flushFile), path); !st) return st;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return failErrno(Op::flushFile, path);
    if (auto ec = platform::fsyncFd(fd.get())) return fail(Op::flushFile, ec, path);
    return Status::ok();
}

Status WindowsFileOps::moveFile(const Path& source, const Path& destination, bool replace) {
    constexpr auto op = static_cast<std::int32_t>(Op::moveFile);
    for (const Path* p : {&source, &destination}) {
        if (Status st = checkConfinement(op, *p); !st) {
            st.path = source;
            st.path2 = destination;
            return st;
        }
    }
    bool same = false;
    if (Status st = sameVolume(source, destination, same); !st) return Status(op, st.code, source, destination);
    if (!same) return failWin(Op::moveFile, platform::kErrNotSameDevice, source, destination);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0)
        return fail(Op::moveFile, platform::lastPathError(), source, destination);
    return Status::ok();
}

Status WindowsFileOps::linkFile(const Path& source, const Path& destination) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::copyFile), destination); !st) {
        st.path = source;
        st.path2 = destination;
        return st;
    }
    UniqueFd sourceDir;
    std::string sourceName;
    if (auto ec = openParent(source, sourceDir, sourceName)) return fail(Op::copyFile, ec, source, destination);
    struct stat st {};
    if (::fstatat(sourceDir.get(), sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(Op::copyFile, platform::lastPathError(), source, destination);
    if (!S_ISREG(st.st_mode)) return failWin(Op::copyFile, platform::kErrAccessDenied, source, destination);
    UniqueFd destinationDir;
    std::string destinationName;
    if (auto ec = openParent(destination, destinationDir, destinationName))
        return fail(Op::copyFile, ec, source, destination);
    // Flags 0: a link put at the source's name meanwhile is linked as a link,
    // which no reader of the new name follows.
    if (::linkat(sourceDir.get(), sourceName.c_str(), destinationDir.get(), destinationName.c_str(), 0) != 0) {
        if (errno == EEXIST) return failWin(Op::copyFile, platform::kErrFileExists, source, destination);
        if (errno == EXDEV) return failWin(Op::copyFile, platform::kErrNotSameDevice, source, destination);
        return fail(Op::copyFile, platform::lastPathError(), source, destination);
    }
    return Status::ok();
}

Status WindowsFileOps::deleteFile(const Path& path) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::deleteFile), path); !st) return st;
    if (::unlink(path.c_str()) != 0) return fail(Op::deleteFile, platform::lastPathError(), path);
    return Status::ok();
}

Status WindowsFileOps::createFolder(const Path& path) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::createFolder), path); !st) return st;
    if (::mkdir(path.c_str(), 0777) != 0) {
        if (errno == ENOENT) return failWin(Op::createFolder, platform::kErrPathNotFound, path);
        return failErrno(Op::createFolder, path);
    }
    return Status::ok();
}

Status WindowsFileOps::removeFolder(const Path& path) {
    if (Status st = checkConfinement(static_cast<std::int32_t>(Op::removeFolder), path); !st) return st;
    if (::rmdir(path.c_str()) != 0) return failErrno(Op::removeFolder, path);
    return Status::ok();
}

Status WindowsFileOps::flushFolder(const Path& folder) {
    if (!confinementRoot || normalFolder(folder) != normalFolder(*confinementRoot)) {
        if (Status st = checkConfinement(static_cast<std::int32_t>(Op::flushFolder), folder); !st) return st;
    }
    // Anything but a folder fails the open with ENOTDIR, which is the
    // "directory name is invalid" error of a flush of a file.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return failErrno(Op::flushFolder, folder);
    if (auto ec = platform::fsyncFd(fd.get())) return fail(Op::flushFolder, ec, folder);
    return Status::ok();
}

Status WindowsFileOps::sameVolume(const Path& path, const Path& other, bool& same) {
    same = false;
    // One file system (f_fsid) on one mount: a bind mount of the same file
    // system is another volume to a rename, which fails between the two.
    std::uint64_t serial[2] = {}, mount[2] = {};
    const Path* paths[2] = {&path, &other};
    for (int i = 0; i < 2; ++i) {
        if (pinnedVolumeOf(*paths[i], serial[i], mount[i])) continue;
        UniqueFd fd;
        Path opened;
        Status st = openNearestExisting(static_cast<std::int32_t>(Op::sameVolume), *paths[i], fd, opened);
        if (!st) return st;
        if (auto ec = platform::volumeSerialOfFd(fd.get(), serial[i])) return fail(Op::sameVolume, ec, *paths[i]);
        if (auto ec = platform::mountIdOfFd(fd.get(), mount[i])) return fail(Op::sameVolume, ec, *paths[i]);
    }
    same = serial[0] == serial[1] && mount[0] == mount[1];
    return Status::ok();
}

Status WindowsFileOps::volumeInfo(const Path& path, VolumeInfo& info) {
    info = VolumeInfo{};
    UniqueFd fd;
    Path opened;
    if (Status st = openNearestExisting(static_cast<std::int32_t>(Op::volumeInfo), path, fd, opened); !st) return st;
    platform::MountEntry mount;
    if (auto ec = platform::mountOfFd(fd.get(), mount)) return fail(Op::volumeInfo, ec, path);
    info.fileSystem = platform::windowsFileSystemName(mount.fsType);
    info.driveKind = static_cast<std::int32_t>(platform::driveKindOf(mount));
    std::uint64_t cluster = 0;
    bool readOnly = false;
    if (!platform::volumeGeometryOfFd(fd.get(), cluster, readOnly)) info.clusterSize = cluster;
    info.readOnly = readOnly || mount.readOnly;
    return Status::ok();
}

Status WindowsFileOps::freeSpace(const Path& path, std::uint64_t& bytes) {
    bytes = 0;
    UniqueFd fd;
    Path opened;
    if (Status st = openNearestExisting(static_cast<std::int32_t>(Op::freeSpace), path, fd, opened); !st) return st;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failErrno(Op::freeSpace, path);
    std::uint64_t value = 0;
    if (auto ec = platform::freeSpaceOfFd(fd.get(), value)) return fail(Op::freeSpace, ec, path);
    bytes = value;
    return Status::ok();
}

Status WindowsFileOps::checkExclusive(const Path& path) {
    // An open for reading and writing refuses what Windows refuses (a read-only
    // file, a running program, a folder); then no other descriptor of any
    // process may have the file open or mapped.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(Op::checkExclusive, platform::lastPathError(), path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failErrno(Op::checkExclusive, path);
    // The proof that sees every user's processes: a write lease is granted
    // only while no other descriptor or mapping of the file exists anywhere.
    // It is given back at once. Leases need the file's owner (or CAP_LEASE)
    // and a file system that has them; otherwise only the /proc scan below
    // answers, and it cannot see other users' descriptors.
    switch (tryWriteLease(fd.get())) {
        case LeaseAnswer::otherHolders: return failWin(Op::checkExclusive, platform::kErrSharingViolation, path);
        case LeaseAnswer::noOtherHolder: return Status::ok();
        case LeaseAnswer::cannotTell: break;
    }
    if (openElsewhere(st.st_dev, st.st_ino, fd.get()))
        return failWin(Op::checkExclusive, platform::kErrSharingViolation, path);
    return Status::ok();
}

}  // namespace fileops
