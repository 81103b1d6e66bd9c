#pragma once
// Windows error numbers on Linux.
//
// The program reports operating-system failures as Windows error numbers, as it
// would on Windows. This category owns those numbers and their English texts;
// errno values are mapped into it in one table (errorFromErrno). An errno that
// the table does not know stays in std::generic_category(). Never put a raw
// errno into this category, and never use std::system_category() for Windows
// numbers (on Linux its text for 32 is "Broken pipe").
#include <string>
#include <system_error>

namespace platform {

// Windows error numbers the program produces or tests for.
enum WinError : int {
    kErrSuccess = 0,
    kErrInvalidFunction = 1,
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrTooManyOpenFiles = 4,
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrNotEnoughMemory = 8,
    kErrInvalidData = 13,
    kErrInvalidDrive = 15,
    kErrNotSameDevice = 17,
    kErrNoMoreFiles = 18,
    kErrWriteProtect = 19,
    kErrNotReady = 21,
    kErrCrc = 23,
    kErrSeek = 25,
    kErrWriteFault = 29,
    kErrReadFault = 30,
    kErrGenFailure = 31,
    kErrSharingViolation = 32,
    kErrLockViolation = 33,
    kErrHandleEof = 38,
    kErrHandleDiskFull = 39,
    kErrNotSupported = 50,
    kErrFileExists = 80,
    kErrInvalidParameter = 87,
    kErrBrokenPipe = 109,
    kErrDiskFull = 112,
    kErrInsufficientBuffer = 122,
    kErrInvalidName = 123,
    kErrDirNotEmpty = 145,
    kErrBadPathname = 161,
    kErrAlreadyExists = 183,
    kErrFilenameExcedRange = 206,
    kErrFileTooLarge = 223,
    kErrDirectory = 267,
    kErrOperationAborted = 995,
    kErrIoDevice = 1117,
    kErrCancelled = 1223,
    kErrFileCorrupt = 1392,
    kErrTimeout = 1460,
    kErrCantAccessFile = 1920,
    kErrNotAReparsePoint = 4390,
};

// The category of Windows error numbers; name "windows".
const std::error_category& windowsCategory();

// An error code holding a Windows error number.
std::error_code winError(int value);

// The Windows number for an errno value, or 0 when the table has none.
int winErrorFromErrno(int err);

// errno as an error code: the Windows number when the table has one,
// otherwise the errno in std::generic_category().
std::error_code errorFromErrno(int err);

// errno of the calling thread, as errorFromErrno.
std::error_code lastError();

// errno of the calling thread after a file was opened, hashed, deleted or
// renamed by its path: a regular file on the way (ENOTDIR, "file/x") is 3,
// path not found, as Windows reports it; everything else as lastError(). A
// folder operation on a file keeps 267.
std::error_code lastPathError();

// The Windows number an error code stands for: its value in the windows
// category, the mapped value of a generic errno, otherwise 31 (general failure).
int toWinError(const std::error_code& ec);

// An errno value after a file was opened, deleted or renamed by its path, as
// lastPathError() reads it from the calling thread's errno.
std::error_code pathErrorFromErrno(int err);

}  // namespace platform
