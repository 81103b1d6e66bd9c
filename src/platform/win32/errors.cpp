// The one table from Windows error numbers to errno values, and the helpers
// every Windows form of the platform layer shares (win32.h).
#include "platform/win32/win32.h"

#include <io.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/winerror.h"

namespace platform::win32 {
namespace {

struct Row {
    unsigned long win;
    int err;
};

constexpr Row kTable[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_CANCELLED, ECANCELED},
    {ERROR_OPERATION_ABORTED, ECANCELED},
    {ERROR_TIMEOUT, ETIMEDOUT},
    {ERROR_NOT_SUPPORTED, EOPNOTSUPP},
    {ERROR_INVALID_FUNCTION, EOPNOTSUPP},
    {ERROR_CANT_ACCESS_FILE, ELOOP},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {681, ELOOP},     // ERROR_STOPPED_ON_SYMLINK
    {336, EISDIR},    // ERROR_DIRECTORY_NOT_SUPPORTED
    {ERROR_USER_MAPPED_FILE, EBUSY},
    {ERROR_BUSY, EBUSY},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_NOACCESS, EFAULT},
    {ERROR_ARENA_TRASHED, ENOMEM},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_SEEK, ESPIPE},
    {ERROR_NOT_READY, ENXIO},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_CRC, EIO},
    {ERROR_WRITE_FAULT, EIO},
    {ERROR_READ_FAULT, EIO},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_FILE_CORRUPT, EIO},
    {ERROR_NOT_A_REPARSE_POINT, EINVAL},
    {ERROR_DELETE_PENDING, ENOENT},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
};

}  // namespace

int errnoFromWin(unsigned long code) {
    if (code == ERROR_SUCCESS) return 0;
    for (const Row& row : kTable)
        if (row.win == code) return row.err;
    return EIO;
}

int lastErrno() { return errnoFromWin(::GetLastError()); }

unsigned long winFromStatus(NTSTATUS status) {
    // A file that is a folder where a file was asked for: Linux says EISDIR,
    // which the table maps to access denied as well.
    return ::RtlNtStatusToDosError(status);
}

int errnoFromStatus(NTSTATUS status) {
    if (status == static_cast<NTSTATUS>(0xC00000BAL)) return EISDIR;   // STATUS_FILE_IS_A_DIRECTORY
    if (status == static_cast<NTSTATUS>(0xC0000103L)) return ENOTDIR;  // STATUS_NOT_A_DIRECTORY
    if (status == static_cast<NTSTATUS>(0xC0000056L)) return ENOENT;   // STATUS_DELETE_PENDING
    return errnoFromWin(winFromStatus(status));
}

std::error_code lastWinError() {
    const DWORD code = ::GetLastError();
    return winError(code ? static_cast<int>(code) : kErrGenFailure);
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring systemPath(const std::filesystem::path& path) {
    std::wstring w = path.wstring();
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0) return w;
    // Long: make it absolute and take away "." and ".." (the "\\?\" form
    // passes names on as they stand).
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return w;
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string utf8Path(const std::filesystem::path& path) { return narrow(path.wstring()); }

std::filesystem::path fromSystemPath(std::wstring_view wide) {
    if (wide.rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + std::wstring(wide.substr(8)));
    if (wide.rfind(L"\\\\?\\", 0) == 0) return std::filesystem::path(std::wstring(wide.substr(4)));
    return std::filesystem::path(std::wstring(wide));
}

int adoptHandle(HANDLE handle, bool readOnly, int& err) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (readOnly ? _O_RDONLY : 0));
    if (fd < 0) {
        err = EMFILE;
        ::CloseHandle(handle);
        return -1;
    }
    err = 0;
    return fd;
}

HANDLE handleOf(int fd) {
    if (fd < 0) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

namespace {

bool hasDotComponent(const std::wstring& name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find(L'\\', start);
        if (end == std::wstring::npos) end = name.size();
        const std::wstring_view part(name.data() + start, end - start);
        if (part == L"." || part == L"..") return true;
        start = end + 1;
    }
    return false;
}

bool isAbsoluteName(const std::wstring& name) {
    return (name.size() >= 2 && name[1] == L':') || name.rfind(L"\\\\", 0) == 0 || (!name.empty() && name[0] == L'\\');
}

// The path of an open folder ("\\?\C:\..." form).
bool finalPath(HANDLE h, std::wstring& out) {
    DWORD n = ::GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    out.assign(n, L'\0');
    n = ::GetFinalPathNameByHandleW(h, out.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    out.resize(n);
    return true;
}

// `base` (an open folder's "\\?\" path) and the relative `name` joined, with
// "." taken away and ".." taking away the name before it, never the volume
// or share: the "\\?\" form passes names to the file system as they stand,
// and the file system refuses "." and "..".
std::wstring joinedWithoutDots(const std::wstring& base, const std::wstring& name) {
    // The part that is never taken away: "\\?\C:" or "\\?\UNC\server\share".
    std::size_t rootEnd = base.rfind(L"\\\\?\\UNC\\", 0) == 0 ? base.find(L'\\', base.find(L'\\', 8) + 1)
                                                          : base.find(L'\\', 4);
    if (rootEnd == std::wstring::npos) rootEnd = base.size();
    std::vector<std::wstring> parts;
    const auto take = [&parts](const std::wstring& text, std::size_t from) {
        while (from <= text.size()) {
            std::size_t end = text.find(L'\\', from);
            if (end == std::wstring::npos) end = text.size();
            std::wstring part = text.substr(from, end - from);
            if (part == L"..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != L".") {
                parts.push_back(std::move(part));
            }
            from = end + 1;
        }
    };
    take(base, rootEnd + 1);
    take(name, 0);
    std::wstring out = base.substr(0, rootEnd);
    for (const std::wstring& part : parts) out += L"\\" + part;
    if (parts.empty()) out += L"\\";
    return out;
}

constexpr NTSTATUS kStatusPathNotFound = static_cast<NTSTATUS>(0xC000003AL);  // STATUS_OBJECT_PATH_NOT_FOUND

// The system says "path not found" both for a folder on the way that is
// missing and for a file on the way ("file.txt\x"); the layer's callers tell
// the two apart as POSIX does (ENOENT, ENOTDIR). The deepest entry on the way
// that exists decides: a folder means something below it is missing.
int pathNotFoundErrno(HANDLE root, const std::wstring& objectName) {
    std::size_t end = objectName.size();
    while ((end = objectName.rfind(L'\\', end - 1)) != std::wstring::npos && end > 0) {
        const std::wstring prefix = objectName.substr(0, end);
        // The object manager's own folders and a drive or share itself are
        // not entries of a file system.
        if (prefix == L"\\??" || prefix == L"\\??\\UNC" || prefix.back() == L':') break;
        if (root == nullptr && prefix.rfind(L"\\??\\UNC\\", 0) == 0 &&
            prefix.find(L'\\', 8) == std::wstring::npos)
            break;
        UNICODE_STRING us;
        std::wstring name = prefix;
        us.Buffer = name.data();
        us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
        us.MaximumLength = us.Length;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, root, nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE h = nullptr;
        const NTSTATUS status =
            ::NtCreateFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                           FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (status >= 0) {
            FILE_BASIC_INFO basic{};
            const bool folder = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                                (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
            ::CloseHandle(h);
            return folder ? ENOENT : ENOTDIR;
        }
        if (status != kStatusPathNotFound && status != static_cast<NTSTATUS>(0xC0000034L))  // NAME_NOT_FOUND
            break;
    }
    return ENOENT;
}

}  // namespace

// The NT form of a path: "\??\C:\..." or "\??\UNC\server\share\...".
std::wstring ntPath(const std::wstring& path) {
    std::wstring w = path;
    if (w.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + w.substr(4);
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return L"\\??\\" + w;
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

int ntOpenAt(int dirFd, const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
             ULONG options, HANDLE& out, unsigned long* winCode, ULONG attributes) {
    out = INVALID_HANDLE_VALUE;
    std::wstring wname = widen(name);
    for (wchar_t& c : wname)
        if (c == L'/') c = L'\\';
    HANDLE root = nullptr;
    std::wstring objectName;
    if (dirFd == currentFolder || isAbsoluteName(wname)) {
        if (wname.empty()) {
            if (winCode) *winCode = ERROR_PATH_NOT_FOUND;
            return ENOENT;
        }
        objectName = ntPath(wname);
    } else {
        root = handleOf(dirFd);
        if (root == INVALID_HANDLE_VALUE) {
            if (winCode) *winCode = ERROR_INVALID_HANDLE;
            return EBADF;
        }
        if (wname.empty()) {
            if (winCode) *winCode = ERROR_PATH_NOT_FOUND;
            return ENOENT;
        }
        if (hasDotComponent(wname)) {
            // "." and ".." are the path's business, not the object manager's.
            std::wstring base;
            if (!finalPath(root, base)) {
                if (winCode) *winCode = ::GetLastError();
                return lastErrno();
            }
            objectName = ntPath(joinedWithoutDots(base, wname));
            root = nullptr;
        } else {
            objectName = wname;
        }
    }
    UNICODE_STRING us;
    us.Buffer = objectName.data();
    us.Length = static_cast<USHORT>(objectName.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status =
        ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes ? attributes : FILE_ATTRIBUTE_NORMAL,
                       share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) {
        if (winCode) *winCode = winFromStatus(status);
        if (status == kStatusPathNotFound) return pathNotFoundErrno(root, objectName);
        return errnoFromStatus(status);
    }
    if (winCode) *winCode = 0;
    out = h;
    return 0;
}

int deleteByHandle(HANDLE h) {
    FILE_DISPOSITION_INFO_EX ex{};
    ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
               FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    if (::SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21) /* FileDispositionInfoEx */, &ex, sizeof ex)) return 0;
    const DWORD exError = ::GetLastError();
    if (exError == ERROR_ACCESS_DENIED || exError == ERROR_SHARING_VIOLATION || exError == ERROR_DIR_NOT_EMPTY)
        return errnoFromWin(exError);
    FILE_DISPOSITION_INFO plain{};
    plain.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain)) return 0;
    DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
        // A read-only file: take the flag away and try again.
        FILE_BASIC_INFO basic{};
        if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
            basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
            if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
            basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
            if (::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) &&
                ::SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain))
                return 0;
            code = ::GetLastError();
        }
    }
    return errnoFromWin(code);
}

unsigned long renameByHandle(HANDLE h, int dirFd, const std::string& name, bool replace) {
    std::wstring wname = widen(name);
    for (wchar_t& c : wname)
        if (c == L'/') c = L'\\';
    HANDLE root = nullptr;
    if (dirFd == currentFolder || isAbsoluteName(wname)) {
        wname = ntPath(wname);
    } else {
        root = handleOf(dirFd);
        if (root == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
        if (hasDotComponent(wname)) {
            std::wstring base;
            if (!finalPath(root, base)) return ::GetLastError();
            wname = ntPath(base + L"\\" + wname);
            root = nullptr;
        }
    }
    // The POSIX form first (Windows 10 1809 and later): an existing target is
    // replaced even while it is open, as rename() does; else the classic one.
    struct RenameInfo {
        ULONG flags;  // ReplaceIfExists in the classic form
        HANDLE rootDirectory;
        ULONG fileNameLength;
        WCHAR fileName[1];
    };
    const std::size_t bytes = sizeof(RenameInfo) + wname.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* info = reinterpret_cast<RenameInfo*>(buffer.data());
    info->rootDirectory = root;
    info->fileNameLength = static_cast<ULONG>(wname.size() * sizeof(wchar_t));
    std::memcpy(info->fileName, wname.data(), info->fileNameLength);
    auto attempt = [&]() -> unsigned long {
        IO_STATUS_BLOCK io{};
        if (replace) {
            constexpr ULONG kReplace = 0x1, kPosix = 0x2, kIgnoreReadOnly = 0x40;
            info->flags = kReplace | kPosix | kIgnoreReadOnly;
            const NTSTATUS status = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(bytes),
                                                           static_cast<FILE_INFORMATION_CLASS>(65));  // FileRenameInformationEx
            if (status >= 0) return 0;
            const unsigned long code = winFromStatus(status);
            if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION &&
                code != ERROR_CALL_NOT_IMPLEMENTED && code != ERROR_INVALID_LEVEL)
                return code;
        }
        info->flags = replace ? TRUE : FALSE;
        const NTSTATUS status = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(bytes), FileRenameInformation);
        return status < 0 ? winFromStatus(status) : 0;
    };
    unsigned long code = attempt();
    // A target that another program has open for a moment (a virus scanner,
    // an indexer; under Wine, which lacks the POSIX form, any opener at all)
    // refuses to be replaced until it is let go: the replace is tried again
    // for a short, bounded time (about a third of a second) before the
    // refusal is given.
    if (replace) {
        for (const DWORD pause : {1, 2, 4, 8, 16, 32, 50, 50, 50, 50, 50}) {
            if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
            ::Sleep(pause);
            code = attempt();
        }
    }
    return code;
}

std::int64_t nsFromFileTime(std::int64_t fileTime) { return (fileTime - 116444736000000000LL) * 100; }
std::int64_t fileTimeFromNs(std::int64_t ns) { return ns / 100 + 116444736000000000LL; }

}  // namespace platform::win32
