// Durable writes on Windows: the side file is written and flushed
// (FlushFileBuffers) through a handle that also renames it into place, so the
// content flushed is the content renamed; path renames are MoveFileExW with
// MOVEFILE_WRITE_THROUGH. Failures carry the Windows numbers themselves.
#include "platform/win32/win32.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

namespace {

std::error_code fromErrnoOpen(int err, unsigned long code) {
    return code ? winError(static_cast<int>(code)) : errorFromErrno(err);
}

bool isFolderHandle(HANDLE h) {
    FILE_BASIC_INFO basic{};
    return ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::error_code flushHandle(HANDLE h) {
    if (::FlushFileBuffers(h)) return {};
    const DWORD code = ::GetLastError();
    // A folder handle without write access cannot be flushed; the folder's
    // entries are in the file system's journal once a rename returned.
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_HANDLE) &&
        isFolderHandle(h))
        return {};
    return winError(static_cast<int>(code));
}

}  // namespace

std::error_code writeAll(int fd, const void* data, std::size_t size) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        if (!::WriteFile(h, p, want, &n, nullptr)) return lastWinError();
        if (n == 0) return winError(kErrWriteFault);
        p += n;
        size -= n;
    }
    return {};
}

std::error_code fsyncFd(int fd) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    return flushHandle(h);
}

std::error_code startWriteback(int) { return {}; }  // FlushFileBuffers alone writes the data

std::error_code waitWriteback(int) { return {}; }

// A volume is flushed only through a handle to the volume itself, which takes
// an administrator: each file has its own FlushFileBuffers instead.
std::error_code flushVolume(int, bool& flushed) {
    flushed = false;
    return {};
}

std::error_code fsyncFolder(const std::filesystem::path& folder) {
    Handle h(::CreateFileW(systemPath(folder).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        // Without write access: opened for reading only (its flush is then
        // the journal's).
        h.reset(::CreateFileW(systemPath(folder).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h) return lastWinError();
    }
    if (!isFolderHandle(h.get())) return winError(kErrDirectory);
    return flushHandle(h.get());
}

std::error_code renameAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                         Replace replace) {
    HANDLE h;
    unsigned long code = 0;
    if (const int err = ntOpenAt(fromDir, fromName, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, h, &code))
        return fromErrnoOpen(err, code);
    Handle owned(h);
    if (const unsigned long rc = renameByHandle(h, toDir, toName, replace == Replace::yes))
        return winError(static_cast<int>(rc));
    return {};
}

std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return lastWinError();
    return {};
}

std::error_code renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                      MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING))
        return {};
    const std::error_code ec = lastWinError();
    // A target that is open (shared for deleting) is replaced by the POSIX
    // rename of the source's own handle, as rename() replaces it.
    if (ec != winError(kErrAccessDenied)) return ec;
    if (renameAt(currentFolder, utf8Path(from), currentFolder, utf8Path(to), Replace::yes)) return ec;
    return {};
}

std::error_code writeFileDurablyAt(int dirFd, const std::string& name, std::string_view data,
                                   const DurableWriteOptions& options) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name == "." || name == "..")
        return winError(kErrInvalidName);
    if (options.replace == Replace::no) {
        // Fail early; the rename below decides a race.
        FileStatus st;
        if (statAt(dirFd, name, st, Follow::no) == 0) return winError(kErrAlreadyExists);
    }

    constexpr ACCESS_MASK kAccess = FILE_GENERIC_WRITE | DELETE;
    constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
    const ULONG attributes = (options.mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
    std::string side;
    Handle out;
    unsigned long code = 0;
    if (!options.sideName.empty()) {
        side = options.sideName;
        if (side.find('/') != std::string::npos || side.find('\\') != std::string::npos || side == name)
            return winError(kErrInvalidName);
        // A side file left by a crash: remove it (a link is removed as a link).
        if (const int err = removeFileAt(dirFd, side); err != 0 && err != ENOENT) return errorFromErrno(err);
        HANDLE h;
        if (const int err = ntOpenAt(dirFd, side, kAccess, kShareAll, FILE_CREATE, kOptions, h, &code, attributes))
            return fromErrnoOpen(err, code);
        out.reset(h);
    } else {
        for (int attempt = 0; attempt < 16 && !out; ++attempt) {
            side = uniqueSideName(name);
            HANDLE h;
            const int err = ntOpenAt(dirFd, side, kAccess, kShareAll, FILE_CREATE, kOptions, h, &code, attributes);
            if (err == 0) out.reset(h);
            else if (err != EEXIST) return fromErrnoOpen(err, code);
        }
        if (!out) return winError(kErrAlreadyExists);
    }

    auto fail = [&](std::error_code ec) {
        deleteByHandle(out.get());
        out.reset();
        return ec;
    };
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
        if (!::WriteFile(out.get(), p, want, &n, nullptr)) return fail(lastWinError());
        if (n == 0) return fail(winError(kErrWriteFault));
        p += n;
        left -= n;
    }
    if (auto ec = flushHandle(out.get())) return fail(ec);
    if (const unsigned long rc = renameByHandle(out.get(), dirFd, name, options.replace == Replace::yes))
        return fail(winError(static_cast<int>(rc)));
    out.reset();
    return fsyncFd(dirFd);
}

std::error_code writeFileDurably(const std::filesystem::path& target, std::string_view data,
                                 const DurableWriteOptions& options) {
    const auto name = target.filename();
    if (name.empty() || name == "." || name == "..") return winError(kErrInvalidName);
    auto folder = target.parent_path();
    if (folder.empty()) folder = ".";
    int err = 0;
    UniqueFd dir = openPath(folder, Open::folder, err);
    if (!dir) return err == ENOENT ? winError(kErrPathNotFound) : errorFromErrno(err);
    return writeFileDurablyAt(dir.get(), utf8Path(name), data, options);
}

std::error_code renameOpenFileAt(int fd, int fromDir, const std::string& fromName, int toDir,
                                 const std::string& toName, Replace replace) {
    const HANDLE held = handleOf(fd);
    if (held == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    HANDLE h;
    unsigned long code = 0;
    if (const int err = ntOpenAt(fromDir, fromName, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, h, &code))
        return fromErrnoOpen(err, code);
    Handle named(h);
    // The name moves whatever it leads to, as a rename of the name does; when
    // that is the open file, its own handle is renamed and knows its new name.
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool same = fileInformation(held, &a) && fileInformation(h, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    if (same) named.reset();
    if (const unsigned long rc = renameByHandle(same ? held : h, toDir, toName, replace == Replace::yes))
        return winError(static_cast<int>(rc));
    return {};
}

}  // namespace platform
