/*
 * Translates errno values into Windows error numbers that live in their own std::error_category,
 * and reduces error codes back to such numbers. Two constant tables hold the facts, one giving a
 * text for a number and the other a number for an errno; both are searched from the top. A failure
 * enters through errorFromErrno or one of its path variants and leaves as a code whose category
 * tells which set of numbers its value belongs to. Nothing here changes after start-up except
 * errno, which is only read.
 */
#include "platform/winerror.h"

#include <cerrno>
#include <string>

namespace platform {
namespace {

struct MessageRow {
    int value;
    const char* text;
};

// The English texts Windows gives for these numbers.
constexpr MessageRow kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {23, "Data error (cyclic redundancy check)."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {267, "The directory name is invalid."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1223, "The operation was canceled by the user."},
    {1392, "The file or directory is corrupted and unreadable."},
    {1460, "This operation returned because the timeout period expired."},
    {1920, "The file cannot be accessed by the system."},
    {4390, "The file or directory is not a reparse point."},
};

// Two error codes are equal only when both the value and the category object match, so the class
// stays private to this file and windowsCategory() hands out its one instance.
class WindowsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }
    // A number without a row still gets a text: 1224 gives "Unknown error 1224."
    std::string message(int value) const override {
        for (const auto& row : kMessages)
            if (row.value == value) return row.text;
        return "Unknown error " + std::to_string(value) + ".";
    }
    // Windows numbers are equivalent to no portable condition: a caller that
    // wants to know "not found" asks for the number.
    bool equivalent(int, const std::error_condition&) const noexcept override { return false; }
};

// Several errno values may share one number (EACCES, EPERM and EISDIR all give 5), so the table
// cannot be read backwards. No row may map to 0, because winErrorFromErrno uses 0 for "no row".
struct ErrnoRow {
    int err;
    int win;
};

// The one errno -> Windows number table.
constexpr ErrnoRow kErrnoMap[] = {
    {ENOENT, kErrFileNotFound},
    {ENOTDIR, kErrDirectory},
    {EACCES, kErrAccessDenied},
    {EPERM, kErrAccessDenied},
    {EISDIR, kErrAccessDenied},
    {EROFS, kErrWriteProtect},
    {EBUSY, kErrSharingViolation},
    {ETXTBSY, kErrSharingViolation},
    {EXDEV, kErrNotSameDevice},
    {EEXIST, kErrAlreadyExists},
    {ENOSPC, kErrDiskFull},
#ifdef EDQUOT  // no disk quotas in the Windows C library's errno values
    {EDQUOT, kErrDiskFull},
#endif
    {ENOTEMPTY, kErrDirNotEmpty},
    {EINVAL, kErrInvalidParameter},
    {ENAMETOOLONG, kErrFilenameExcedRange},
    {EILSEQ, kErrInvalidName},
    {EIO, kErrIoDevice},
    {ELOOP, kErrCantAccessFile},
    {EMFILE, kErrTooManyOpenFiles},
    {ENFILE, kErrTooManyOpenFiles},
    {ENOMEM, kErrNotEnoughMemory},
    {EBADF, kErrInvalidHandle},
    {EFBIG, kErrFileTooLarge},
    {ECANCELED, kErrCancelled},
    {ETIMEDOUT, kErrTimeout},
    {EOPNOTSUPP, kErrNotSupported},
    {ENODEV, kErrInvalidDrive},
    {ENXIO, kErrInvalidDrive},
    {ESPIPE, kErrSeek},
    {EPIPE, kErrBrokenPipe},
};

}  // namespace

const std::error_category& windowsCategory() {
    // Built on the first call, which the language makes thread-safe. Callers must all get this
    // same object, since error categories compare by address.
    static const WindowsCategory category;
    return category;
}

// The number is not checked against kMessages. A value of 0 makes a code that tests false, that
// is, success.
std::error_code winError(int value) { return {value, windowsCategory()}; }

int winErrorFromErrno(int err) {
    for (const auto& row : kErrnoMap)
        if (row.err == err) return row.win;
    return 0;
}

std::error_code errorFromErrno(int err) {
    // A result of 0 fails the condition and falls through: ENOENT becomes 2 in the windows
    // category, while EINTR, which has no row, keeps its own value in the generic one.
    if (int win = winErrorFromErrno(err)) return winError(win);
    return {err, std::generic_category()};
}

// Call it straight after the failing call, before another library call can overwrite errno.
std::error_code lastError() { return errorFromErrno(errno); }

std::error_code lastPathError() {
    // Tested ahead of the table, whose row for ENOTDIR would give 267 instead of 3.
    if (errno == ENOTDIR) return winError(kErrPathNotFound);
    return lastError();
}

// Meant for codes that hold a failure: a default-constructed std::error_code is in the system
// category and gives 31, not 0.
int toWinError(const std::error_code& ec) {
    if (ec.category() == windowsCategory()) return ec.value();
    if (ec.category() == std::generic_category())
        if (int win = winErrorFromErrno(ec.value())) return win;
    // Reached by a generic errno without a row and by categories other than the two above,
    // std::system_category() included.
    return kErrGenFailure;
}

// Takes the errno as an argument, so a caller can save it, clean up, and convert it afterwards.
std::error_code pathErrorFromErrno(int err) {
    if (err == ENOTDIR) return winError(kErrPathNotFound);
    return errorFromErrno(err);
}

}  // namespace platform
