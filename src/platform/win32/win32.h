#pragma once
// What the Windows implementation of the platform layer shares: the one table
// from Windows error numbers to errno values, UTF-8 <-> UTF-16 at the system's
// edge, long paths, descriptors that wrap handles, and opening names relative
// to an open folder (NtCreateFile with a root directory).
//
// Only files in src/platform/win32 include this header.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::win32 {

// errno value for a Windows error number (EIO for numbers the table lacks).
int errnoFromWin(unsigned long code);
// errno value for the calling thread's last error.
int lastErrno();
// errno value for an NTSTATUS.
int errnoFromStatus(NTSTATUS status);
// The Windows number of an NTSTATUS.
unsigned long winFromStatus(NTSTATUS status);
// The calling thread's last error as an error code with the Windows number.
std::error_code lastWinError();

// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// A path for the wide file calls: absolute paths beyond MAX_PATH get the
// "\\?\" prefix (UNC paths "\\?\UNC\"), separators turned into "\".
std::wstring systemPath(const std::filesystem::path& path);
// A path as UTF-8 text for the portable layer.
std::string utf8Path(const std::filesystem::path& path);
// A path from a UTF-16 system path ("\\?\" taken away).
std::filesystem::path fromSystemPath(std::wstring_view wide);

// The NT form of a path for NtCreateFile: "\??\C:\..." or "\??\UNC\server\share\...". 
std::wstring ntPath(const std::wstring& path);

// Wraps a handle into a descriptor (binary; `readOnly` for read-only
// handles). The handle is closed when wrapping fails; -1 then, with `err`.
int adoptHandle(HANDLE handle, bool readOnly, int& err);
// The handle behind a descriptor; INVALID_HANDLE_VALUE for a bad one.
HANDLE handleOf(int fd);

// Opens `name` relative to the folder `dirFd` (currentFolder or an absolute
// name: as a path) with NtCreateFile. `disposition` and `options` are the NT
// ones (FILE_OPEN, FILE_DIRECTORY_FILE, ...); FILE_SYNCHRONOUS_IO_NONALERT and
// SYNCHRONIZE are always added. 0 or an errno value; the Windows number in
// `winCode` when given.
int ntOpenAt(int dirFd, const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
             ULONG options, HANDLE& out, unsigned long* winCode = nullptr, ULONG attributes = 0);

// Everything shared: read, write and delete, as POSIX programs expect.
inline constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Deletes the object of an open handle (opened with DELETE access): POSIX
// semantics where the file system has them (the name goes at once), else the
// classic delete on close. A read-only file is deleted too. 0 or an errno.
int deleteByHandle(HANDLE h);
// Renames the object of an open handle (DELETE access) to `name` in the folder
// `dirFd` (currentFolder or an absolute name: as a path). 0 or the Windows number.
unsigned long renameByHandle(HANDLE h, int dirFd, const std::string& name, bool replace);

// A known folder of the current user (SHGetKnownFolderPath); empty when the
// system has none.
std::filesystem::path knownFolderPath(const GUID& id);
// An environment variable as UTF-8; empty when unset.
std::string environmentText(const wchar_t* name);

// One command line from an argument vector, quoted so that the C runtime's
// parsing (CommandLineToArgvW) gives the vector back unchanged.
std::wstring commandLineOf(const std::vector<std::string>& argv);

// File times (100 ns since 1601) <-> nanoseconds since 1970.
std::int64_t nsFromFileTime(std::int64_t fileTime);
std::int64_t fileTimeFromNs(std::int64_t ns);

// Owns a handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// The path the system has for an open handle now, as a portable path ("\\?\"
// taken away, no trailing separator). 0 or the Windows number.
unsigned long finalPathOfHandle(HANDLE h, std::filesystem::path& out);

// GetFileInformationByHandle's record, with the volume serial kept per volume
// for a second instead of asked at every call (fileinfo.cpp). false with the
// error in GetLastError.
bool fileInformation(HANDLE h, BY_HANDLE_FILE_INFORMATION* out);

}  // namespace platform::win32
