// The lock file on Windows: opened for reading and writing with read sharing
// only (a second writer is refused with a sharing violation, 32, as the lock
// promises) and locked with LockFileEx, which the system drops when the
// holder's handle closes or the holder dies. Handles are not inherited.
#include "platform/win32/win32.h"

#include <cerrno>

#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

FileLock FileLock::tryAcquire(const std::filesystem::path& path, std::error_code& ec, std::uint32_t mode) {
    ec.clear();
    HANDLE h;
    unsigned long code = 0;
    auto open = [&] {
        return ntOpenAt(currentFolder, utf8Path(path), FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ,
                        FILE_OPEN_IF, FILE_OPEN_REPARSE_POINT, h, &code, (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0);
    };
    int err = open();
    // A holder that has just closed the file (Wine lets go of a closed or
    // ended holder's handle a moment late) or a scanner that opened it for a
    // moment refuses the open with a sharing violation: it is tried again for
    // up to about 60 milliseconds, well below anything a user would notice, before the
    // lock is reported held. A holder that keeps it is still refused at once
    // in human terms.
    for (const DWORD pause : {1, 2, 4, 8, 16, 32}) {
        if (!err || code != ERROR_SHARING_VIOLATION) break;
        ::Sleep(pause);
        code = 0;
        err = open();
    }
    if (err) {
        // A folder in the lock's place opens as "a folder" (access denied).
        ec = code ? winError(static_cast<int>(code)) : errorFromErrno(err);
        return FileLock();
    }
    Handle owned(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileInformation(h, &info)) {
        ec = lastWinError();
        return FileLock();
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT) ||
        ::GetFileType(h) != FILE_TYPE_DISK) {
        ec = winError(kErrAccessDenied);
        return FileLock();
    }
    OVERLAPPED ov{};
    ov.Offset = 0xFFFFFFFEu;
    ov.OffsetHigh = 0x7FFFFFFFu;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        const DWORD lockCode = ::GetLastError();
        ec = lockCode == ERROR_LOCK_VIOLATION ? winError(kErrSharingViolation) : winError(static_cast<int>(lockCode));
        return FileLock();
    }
    int adoptErr = 0;
    const int fd = adoptHandle(owned.release(), false, adoptErr);
    if (fd < 0) {
        ec = errorFromErrno(adoptErr);
        return FileLock();
    }
    return FileLock(UniqueFd(fd));
}

std::error_code FileLock::replaceContent(std::string_view content) {
    if (!fd_.valid()) return winError(kErrInvalidHandle);
    const HANDLE h = handleOf(fd_.get());
    FILE_END_OF_FILE_INFO eof{};
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return lastWinError();
    std::size_t done = 0;
    while (done < content.size()) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(done);
        DWORD n = 0;
        if (!::WriteFile(h, content.data() + done, static_cast<DWORD>(content.size() - done), &n, &ov))
            return lastWinError();
        if (n == 0) return winError(kErrWriteFault);
        done += n;
    }
    if (!::FlushFileBuffers(h)) return lastWinError();
    return {};
}

}  // namespace platform
