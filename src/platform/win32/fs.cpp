// The file system facility on Windows: NtCreateFile relative to held folders,
// handle information for status, descriptors that wrap handles, every handle
// non-inheritable (the Windows form of close-on-exec) and shared for reading,
// writing and deleting, as the engines expect of an open file.
#include "platform/win32/win32.h"

#include <io.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/folder_entries.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"

namespace platform {

using namespace win32;

namespace {

void fill(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info, FileStatus& out) {
    const DWORD attrs = info.dwFileAttributes;
    // The link test comes first because a junction or a link to a folder carries the directory
    // attribute as well; tested the other way round it would be reported as a folder, and a caller
    // walking the tree would go through it.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) out.type = FileType::link;
    else if (attrs & FILE_ATTRIBUTE_DIRECTORY) out.type = FileType::folder;
    else if (::GetFileType(h) != FILE_TYPE_DISK) out.type = FileType::other;
    else out.type = FileType::file;
    // The system gives 64-bit values in two 32-bit halves. The high half is widened before the
    // shift, or its bits would be lost: a high part of 1 and a low part of 5 make 4294967301
    // bytes.
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::int64_t ft =
        (static_cast<std::int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    out.modifiedNs = nsFromFileTime(ft);
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.links = info.nNumberOfLinks;
    const bool folder = out.type == FileType::folder;
    // The mode is made up from the read-only attribute alone, so just four values come out: 0555
    // or 0777 for a folder, 0444 or 0666 for anything else. setPermissions is the reverse and
    // looks only at the write bits.
    if (attrs & FILE_ATTRIBUTE_READONLY) out.permissions = folder ? 0555 : 0444;
    else out.permissions = folder ? 0777 : 0666;
    out.owner = 0;
}

int statHandle(HANDLE h, FileStatus& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileInformation(h, &info)) {
        // Pipes and consoles have no file information.
        if (::GetFileType(h) != FILE_TYPE_DISK && ::GetFileType(h) != FILE_TYPE_UNKNOWN) {
            // fill is not run on this path, so the whole status is reset first; otherwise a caller
            // reusing the object would see the size and times of an earlier file beside the new
            // type.
            out = FileStatus{};
            out.type = FileType::other;
            return 0;
        }
        return lastErrno();
    }
    fill(h, info, out);
    // The record's change time moves with every write, even when a writer puts
    // the write time back; readers compare it to see a file written meanwhile.
    FILE_BASIC_INFO basic{};
    // A failure here does not fail the call: the status is still returned, and these two times
    // keep whatever the object held before. fill sets neither of them.
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        out.changedNs = nsFromFileTime(basic.ChangeTime.QuadPart);
        out.accessedNs = nsFromFileTime(basic.LastAccessTime.QuadPart);
    }
    return 0;
}

// Opens for a status call: attributes only, everything shared.
int openForStatus(int dirFd, const std::string& name, Follow follow, Handle& out) {
    HANDLE h;
    // Neither the folder-only nor the file-only option is given, so one open serves both kinds.
    // With Follow::no the link itself is opened and statHandle reports it as a link; otherwise the
    // handle is that of the link's target.
    const ULONG options = FILE_OPEN_FOR_BACKUP_INTENT | (follow == Follow::no ? FILE_OPEN_REPARSE_POINT : 0);
    if (const int err = ntOpenAt(dirFd, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, options, h)) return err;
    out.reset(h);
    return 0;
}

bool isReparse(HANDLE h) {
    FILE_BASIC_INFO basic{};
    return ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

void closeFd(int fd) noexcept { ::_close(fd); }

int statPath(const std::filesystem::path& path, FileStatus& out, Follow follow) {
    Handle h;
    if (const int err = openForStatus(currentFolder, utf8Path(path), follow, h)) return err;
    return statHandle(h.get(), out);
}

int statFd(int fd, FileStatus& out) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return statHandle(h, out);
}

int statAt(int dirFd, const char* cname, FileStatus& out, Follow follow) {
    const std::string name(cname);
    Handle h;
    if (const int err = openForStatus(dirFd, name, follow, h)) return err;
    return statHandle(h.get(), out);
}

bool pathExists(const std::filesystem::path& path) {
    // The attributes are those of the name itself, so a link whose target is gone still counts as
    // existing. Every failure gives false, also one where the name exists but its attributes may
    // not be read.
    return ::GetFileAttributesW(systemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

UniqueFd openPath(const std::filesystem::path& path, Open how, int& err, std::uint32_t permissions) {
    return openAt(currentFolder, utf8Path(path), how, err, permissions);
}

// Turns the flags into an access mask, a disposition and options for one ntOpenAt call, then does
// on the open handle what that call cannot: refusing a link and truncating. On failure err holds
// an errno value and the result is an empty UniqueFd. When several access flags are given,
// readWrite wins over write, and both win over folder.
UniqueFd openAt(int dirFd, const char* cname, Open how, int& err, std::uint32_t permissions) {
    const std::string name(cname);
    ACCESS_MASK access = FILE_READ_ATTRIBUTES;
    const bool folder = any(how, Open::folder);
    bool readOnly = false;
    if (any(how, Open::readWrite)) access |= FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    else if (any(how, Open::write)) access |= any(how, Open::append) ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES) : FILE_GENERIC_WRITE;
    else if (folder) access |= FILE_LIST_DIRECTORY | FILE_TRAVERSE, readOnly = true;
    else access |= FILE_GENERIC_READ, readOnly = true;
    // FILE_GENERIC_WRITE holds both the right to write anywhere and the right to append. With the
    // first taken away and the second left, the system itself puts each write at the end of the
    // file, whatever the position is.
    if (any(how, Open::append) && any(how, Open::readWrite)) access &= ~FILE_WRITE_DATA;
    // Windows renames through an open handle only if that handle was opened with the right to
    // delete.
    if (any(how, Open::forMove)) access |= DELETE;

    // Truncating is done on the open handle below: the system's own
    // overwrite replaces the file's attributes and refuses hidden files.
    ULONG disposition = FILE_OPEN;
    // Exclusive counts only together with create: then an existing name is an error. Create alone
    // opens the file that is there or makes a new one.
    if (any(how, Open::create)) disposition = any(how, Open::exclusive) ? FILE_CREATE : FILE_OPEN_IF;
    ULONG options = FILE_OPEN_FOR_BACKUP_INTENT;
    if (folder) options |= FILE_DIRECTORY_FILE;
    // Reading or writing data is for files: a folder is refused, as Linux
    // refuses it (EISDIR) and CreateFileW does.
    else if (!readOnly) options |= FILE_NON_DIRECTORY_FILE;
    if (any(how, Open::noFollow)) options |= FILE_OPEN_REPARSE_POINT;
    // A read-only file is made for a mode without any write bit.
    const ULONG attributes = (any(how, Open::create) && (permissions & 0222) == 0) ? FILE_ATTRIBUTE_READONLY : 0;

    HANDLE h;
    if ((err = ntOpenAt(dirFd, name, access, kShareAll, disposition, options, h, nullptr, attributes)) != 0)
        return UniqueFd();
    // The open itself succeeds on a link, since noFollow made it open the link and not its target.
    // The refusal therefore happens here, with ELOOP as POSIX gives for O_NOFOLLOW, and it covers
    // every reparse point, junctions included.
    if (any(how, Open::noFollow) && isReparse(h)) {
        ::CloseHandle(h);
        err = ELOOP;
        return UniqueFd();
    }
    // On a read-only open the truncate flag has no effect. The zeroed structure below asks for an
    // end of file at 0.
    if (any(how, Open::truncate) && !readOnly) {
        FILE_END_OF_FILE_INFO eof{};
        if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) {
            // The error is fetched before the handle is closed, because closing may change the
            // thread's last error.
            err = lastErrno();
            ::CloseHandle(h);
            return UniqueFd();
        }
    }
    return UniqueFd(adoptHandle(h, readOnly, err));
}

UniqueFd duplicateFd(int fd, int& err) {
    const HANDLE h = handleOf(fd);
    HANDLE copy = nullptr;
    // The copy refers to the same open file, so both descriptors share one file position: a read
    // or seekTo through one moves the other. FALSE keeps the copy from being inherited by child
    // processes, and DUPLICATE_SAME_ACCESS makes the access argument of 0 ignored.
    if (h == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        err = h == INVALID_HANDLE_VALUE ? EBADF : lastErrno();
        return UniqueFd();
    }
    return UniqueFd(adoptHandle(copy, false, err));
}

// Reads from the current position until the buffer is full, the data ends or an error comes. A
// short count alone does not tell the last two apart; only *error does, and bytes read before an
// error are still counted in the result.
std::size_t readFull(int fd, void* buffer, std::size_t length, int* error) {
    auto* at = static_cast<char*>(buffer);
    std::size_t done = 0;
    if (error) *error = 0;
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = EBADF;
        return 0;
    }
    while (done < length) {
        DWORD n = 0;
        // ReadFile takes a 32-bit count, so a request goes out in pieces of at most 1 GiB. Without
        // the limit, a length of exactly 4 GiB would be cut to 0, and the zero bytes read would
        // look like the end of the file.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
        if (!::ReadFile(h, at + done, want, &n, nullptr)) {
            const DWORD code = ::GetLastError();
            // The end of a file and a pipe whose writer has closed are both a normal end of data,
            // so *error stays 0.
            if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) break;
            if (error) *error = errnoFromWin(code);
            break;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

int pwriteFull(int fd, const void* data, std::size_t length, std::uint64_t offset) {
    const auto* at = static_cast<const char*>(data);
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    while (length > 0) {
        OVERLAPPED ov{};
        // The OVERLAPPED structure carries the target offset in two halves: 0x100000005 becomes
        // Offset 5 and OffsetHigh 1. It is rebuilt for each piece because offset moves on with the
        // bytes written.
        ov.Offset = static_cast<DWORD>(offset);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
        if (!::WriteFile(h, at, want, &n, &ov)) return lastErrno();
        // A write that succeeds with no bytes would leave length unchanged and the loop would
        // never end, so it is reported as an I/O error.
        if (n == 0) return EIO;
        at += n;
        length -= n;
        offset += n;
    }
    return 0;
}

int seekTo(int fd, std::uint64_t offset) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) ? 0 : lastErrno();
}

int truncateFd(int fd, std::uint64_t size) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    FILE_END_OF_FILE_INFO eof;
    // The size is given outright and the file position plays no part. A size above the present one
    // makes the file longer.
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) ? 0 : lastErrno();
}

void adviseSequential(int) {}

// Windows has no request to read part of a file into the cache without
// copying it out: PrefetchVirtualMemory is for mapped memory, and a read into
// a scratch buffer would copy every byte once more. Its cache manager reads
// ahead of a handle's sequential reads on its own instead.
bool adviseWillNeed(int, std::uint64_t, std::uint64_t) { return false; }

bool canAdviseWillNeed() { return false; }

int copyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length,
              std::uint64_t& copied) {
    copied = 0;
    // The buffer is 1 MiB at most and smaller for short ranges: 2.5 MiB goes as 1, 1 and 0.5 MiB.
    // A length of 0 gives an empty buffer, but then the loop is not entered.
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)), '\0');
    while (copied < length) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, buffer.size()));
        int readErr = 0;
        const std::size_t n = preadFull(from, buffer.data(), chunk, fromOffset + copied, &readErr);
        if (readErr != 0) return readErr;
        // A source that ends early is no error: the call returns 0 with copied below length, so
        // the caller has to compare the two. After a failed write, copied leaves out the whole
        // chunk, even if part of it reached the target.
        if (n == 0) return 0;
        if (const int w = pwriteFull(to, buffer.data(), n, toOffset + copied)) return w;
        copied += n;
    }
    return 0;
}

namespace {

// Opens a name for deleting it, the name itself (a link is never followed).
int openForDelete(int dirFd, const std::string& name, bool folder, Handle& out) {
    HANDLE h;
    // With folder set, the system refuses anything that is not a directory. Without it, a folder
    // opens too, which is why removeFileAt has to look at the attributes before it deletes.
    const ULONG options = FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT | (folder ? FILE_DIRECTORY_FILE : 0);
    if (const int err = ntOpenAt(dirFd, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                 FILE_OPEN, options, h))
        return err;
    out.reset(h);
    return 0;
}

}  // namespace

int removeFileAt(int dirFd, const char* cname) {
    const std::string name(cname);
    Handle h;
    if (const int err = openForDelete(dirFd, name, false, h)) return err;
    FILE_BASIC_INFO basic{};
    // A link to a folder has both attributes and is removed here as a name, leaving its target
    // alone. Only a real folder is refused, as EISDIR. removeContentsAt depends on this, since it
    // sends links here and not to removeFolderAt.
    if (::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return EISDIR;
    return deleteByHandle(h.get());
}

int removeFolderAt(int dirFd, const char* cname) {
    const std::string name(cname);
    Handle h;
    if (const int err = openForDelete(dirFd, name, true, h)) return err;
    // A junction or folder link passes the directory-only open, so it is sorted out here and
    // refused with ENOTDIR, as rmdir does on POSIX systems.
    if (isReparse(h.get())) return ENOTDIR;
    return deleteByHandle(h.get());
}

int removeFile(const std::filesystem::path& path) { return removeFileAt(currentFolder, utf8Path(path)); }

int makeFolderAt(int dirFd, const std::string& name, std::uint32_t permissions) {
    HANDLE h;
    // FILE_CREATE fails when the name exists, so success means that this very call made the
    // folder.
    if (const int err = ntOpenAt(dirFd, name, FILE_LIST_DIRECTORY, kShareAll, FILE_CREATE,
                                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, h))
        return err;
    ::CloseHandle(h);
    return 0;
}

int makeFolder(const std::filesystem::path& path, std::uint32_t permissions) {
    return ::CreateDirectoryW(systemPath(path).c_str(), nullptr) ? 0 : lastErrno();
}

int hardLinkAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
    HANDLE source;
    // The source is opened as itself: if it is a symbolic link, the new name is given to the link
    // and not to the file it points to.
    if (const int err = ntOpenAt(fromDir, fromName, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, source))
        return err;
    Handle owned(source);
    std::wstring wname = widen(toName);
    // Names given to the NT call are not normalised as Win32 paths are, and only the backslash
    // separates their parts.
    for (wchar_t& c : wname)
        if (c == L'/') c = L'\\';
    HANDLE root = nullptr;
    // A target with a drive letter, a network path, or any target without a folder descriptor
    // becomes a full NT path with no root. Otherwise the name stays relative and the system
    // resolves it from the toDir handle: "sub/x" is passed as "sub\x" beside that handle.
    if (toDir == currentFolder || (wname.size() >= 2 && wname[1] == L':') || wname.rfind(L"\\\\", 0) == 0)
        wname = ntPath(wname);
    else
        root = handleOf(toDir);
    const std::size_t bytes = sizeof(FILE_LINK_INFORMATION) + wname.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = root;
    // The length is in bytes and no terminator is counted: "ab" gives 4. The structure's size
    // already includes one character, so the buffer is always large enough.
    info->FileNameLength = static_cast<ULONG>(wname.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, wname.data(), info->FileNameLength);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ::NtSetInformationFile(source, &io, info, static_cast<ULONG>(bytes), FileLinkInformation);
    return status < 0 ? errnoFromStatus(status) : 0;
}

int setModifiedTime(int fd, std::int64_t modifiedNs) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    const std::int64_t ft = fileTimeFromNs(modifiedNs);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ft);
    t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ft) >> 32);
    return ::SetFileTime(h, nullptr, nullptr, &t) ? 0 : lastErrno();
}

int setPermissions(int fd, std::uint32_t permissions) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return lastErrno();
    DWORD attrs = basic.FileAttributes;
    // Only the three write bits matter, and one of them is enough to make the file writable: 0644
    // and 0200 clear the attribute, 0444 and 0500 set it.
    if ((permissions & 0222) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
    else attrs &= ~FILE_ATTRIBUTE_READONLY;
    if (attrs == basic.FileAttributes) return 0;
    // To the system an attribute value of 0 means "leave unchanged", so clearing the last
    // attribute needs FILE_ATTRIBUTE_NORMAL. Without this, a file whose sole attribute was
    // read-only would stay read-only.
    if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
    FILE_BASIC_INFO change{};
    change.FileAttributes = attrs;  // zero times: left as they are
    return ::SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) ? 0 : lastErrno();
}

int tryLockExclusive(int fd) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    // One byte far beyond any content: the lock keeps nobody from reading
    // or writing the file itself.
    OVERLAPPED ov{};
    // With the high half this is byte 0x7FFFFFFFFFFFFFFE, the same one FileLock::tryAcquire locks.
    // Both places must keep the same offset for the two locks to exclude each other.
    ov.Offset = 0xFFFFFFFEu;
    ov.OffsetHigh = 0x7FFFFFFFu;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return 0;
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return EWOULDBLOCK;
    return errnoFromWin(code);
}

std::uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

std::int64_t nowNs() {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    // The clock goes through the same conversion as the file times in a status, so the two can be
    // compared directly.
    return nsFromFileTime((static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The listing goes on from where the handle's last one stopped, so a second call on the same
// descriptor does not start again; entriesOf, which asks for a restart, does. A callback that
// returns false ends the call with 0, just as the end of the folder does.
int readFolderEntriesWhile(int fd, FolderEntryWhileCallback each, void* context) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    alignas(8) unsigned char buffer[65536];
    for (;;) {
        if (!::GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buffer, sizeof buffer)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_NO_MORE_FILES) return 0;
            return errnoFromWin(code);
        }
        for (std::size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            // FileNameLength is in bytes and the name has no terminator: 10 bytes are 5
            // characters.
            const std::wstring_view wname(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (wname != L"." && wname != L"..") {
                FileType type = FileType::file;
                if (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) type = FileType::link;
                else if (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) type = FileType::folder;
                else if (e->FileAttributes & FILE_ATTRIBUTE_DEVICE) type = FileType::other;
                const std::string name = narrow(wname);
                // The name lives only until the callback returns, so a callback that wants to keep
                // it must copy it.
                if (!each(context, name, type)) return 0;
            }
            // A zero offset marks the last record in this buffer, not the end of the folder; the
            // outer loop then asks for the next batch until the system reports no more files.
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
}

namespace {

// -1 with errno set to the Windows number's errno value.
std::int64_t failWith(DWORD code) {
    errno = errnoFromWin(code);
    return -1;
}

// One ReadFile or WriteFile, at `offset` when given, else at the position.
std::int64_t transferOnce(int fd, void* buffer, std::size_t length, const std::uint64_t* offset, bool write) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED ov{};
    if (offset) {
        ov.Offset = static_cast<DWORD>(*offset);
        ov.OffsetHigh = static_cast<DWORD>(*offset >> 32);
    }
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
    // Without an offset the null pointer makes the system use and advance the handle's own
    // position. The count may be less than asked for, so callers who need everything must loop.
    const BOOL done = write ? ::WriteFile(h, buffer, want, &n, offset ? &ov : nullptr)
                            : ::ReadFile(h, buffer, want, &n, offset ? &ov : nullptr);
    if (!done) {
        const DWORD code = ::GetLastError();
        // Only a read may take these as the end of data and return 0; for a write, a broken pipe
        // is a real failure and gives -1.
        if (!write && (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE)) return 0;
        return failWith(code);
    }
    return n;
}

// Opens a path for its attributes, links on the way and at the end followed.
int openFollowing(const std::filesystem::path& path, DWORD access, Handle& out) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. As the flag for opening a
    // reparse point is absent, a link leads to its target, and a link without one fails here.
    const HANDLE h = ::CreateFileW(systemPath(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastErrno();
    out.reset(h);
    return 0;
}

// What FSCTL_GET_REPARSE_POINT gives for links and junctions.
struct ReparseHeader {
    ULONG tag;
    USHORT dataLength;
    USHORT reserved;
    // Offsets and lengths are in bytes, and the offsets count from the start of the name area
    // behind this header, not from the start of the buffer.
    USHORT substituteOffset;
    USHORT substituteLength;
    USHORT printOffset;
    USHORT printLength;
};

}  // namespace

std::int64_t readSome(int fd, void* buffer, std::size_t length) {
    return transferOnce(fd, buffer, length, nullptr, false);
}

std::int64_t preadSome(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    return transferOnce(fd, buffer, length, &offset, false);
}

std::int64_t pwriteSome(int fd, const void* data, std::size_t length, std::uint64_t offset) {
    return transferOnce(fd, const_cast<void*>(data), length, &offset, true);
}

int closeFdChecked(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

int readLink(const std::filesystem::path& link, std::string& target) {
    target.clear();
    const HANDLE raw = ::CreateFileW(systemPath(link).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return lastErrno();
    Handle h(raw);
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        const DWORD code = ::GetLastError();
        return code == ERROR_NOT_A_REPARSE_POINT ? EINVAL : errnoFromWin(code);
    }
    ReparseHeader header{};
    if (got < sizeof header) return EINVAL;
    std::memcpy(&header, buffer.data(), sizeof header);
    // A symbolic link has a flags word before its names; a junction has none.
    std::size_t names = sizeof header;
    // The name area thus starts at byte 20 for a symbolic link and at byte 16 for a junction.
    // Other reparse points hold no target in this form and give EINVAL.
    if (header.tag == IO_REPARSE_TAG_SYMLINK) names += sizeof(ULONG);
    else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) return EINVAL;
    // The name as written is the print name; the system's own form when a
    // link has none.
    USHORT offset = header.printOffset, length = header.printLength;
    if (length == 0) offset = header.substituteOffset, length = header.substituteLength;
    // The name must lie wholly within the bytes the system returned, and consist of whole
    // characters. For a symbolic link with offset 8 and length 20, at least 48 bytes are needed.
    if (names + offset + length > got || length % sizeof(wchar_t) != 0) return EINVAL;
    std::wstring text(length / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), buffer.data() + names + offset, length);
    if (text.rfind(L"\\??\\", 0) == 0) text.erase(0, 4);
    target = narrow(text);
    return 0;
}

std::int64_t copyFromPosition(int, int, std::size_t) {
    errno = ENOSYS;  // no copy between open files in the system: read and write
    return -1;
}

// fill gives every file the owner 0 too, so comparing a file's owner with the current user always
// finds them equal.
std::uint32_t currentUserId() { return 0; }

int removeFolder(const std::filesystem::path& path) { return removeFolderAt(currentFolder, utf8Path(path)); }

std::int64_t copyAtOffsets(int, std::uint64_t, int, std::uint64_t, std::size_t) {
    errno = ENOSYS;
    return -1;
}

int setFileTimes(int fd, std::int64_t accessedNs, std::int64_t modifiedNs) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    FILETIME times[2];
    const std::int64_t ns[2] = {accessedNs, modifiedNs};
    for (int i = 0; i < 2; ++i) {
        const std::int64_t ft = fileTimeFromNs(ns[i]);
        times[i].dwLowDateTime = static_cast<DWORD>(ft);
        times[i].dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ft) >> 32);
    }
    // The order is creation, access, write; the null pointer leaves the creation time as it is.
    return ::SetFileTime(h, nullptr, &times[0], &times[1]) ? 0 : lastErrno();
}

bool isRunnableFile(const std::filesystem::path& path) {
    // The system's own answer: an open for running succeeds.
    Handle h;
    if (openFollowing(path, FILE_EXECUTE | FILE_READ_ATTRIBUTES, h) != 0) return false;
    FileStatus st;
    // The right to execute a file and the right to traverse a folder are the same bit, so a folder
    // can pass the open above. The type check keeps it out.
    return statHandle(h.get(), st) == 0 && st.isFile();
}

bool creationTimeOf(const std::filesystem::path& path, std::int64_t& createdNs) {
    Handle h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (openFollowing(path, FILE_READ_ATTRIBUTES, h) != 0 || !fileInformation(h.get(), &info))
        return false;
    const std::int64_t ft =
        (static_cast<std::int64_t>(info.ftCreationTime.dwHighDateTime) << 32) | info.ftCreationTime.dwLowDateTime;
    // A zero time means that the file system keeps no creation time. As with the other failures,
    // createdNs is left untouched.
    if (ft == 0) return false;
    createdNs = nsFromFileTime(ft);
    return true;
}

int resolvedPath(const std::filesystem::path& path, std::filesystem::path& out) {
    Handle h;
    if (const int err = openFollowing(path, FILE_READ_ATTRIBUTES, h)) return err;
    // The path is asked of the open handle, after the system has followed every link on the way,
    // so the file or folder must exist.
    if (const unsigned long code = finalPathOfHandle(h.get(), out)) return errnoFromWin(code);
    return 0;
}

int setBlocking(int fd) {
    // Files on Windows are never opened non-blocking: nothing to clear.
    return handleOf(fd) == INVALID_HANDLE_VALUE ? EBADF : 0;
}

}  // namespace platform
