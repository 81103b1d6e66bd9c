// File identity on Windows: the volume serial and file index of
// GetFileInformationByHandle, read from a handle opened for attributes only;
// a reparse point (symbolic link or junction) is opened as itself.
#include "platform/win32/win32.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/fileid.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

namespace {

// An entry stands for one volume, however many VolumePin objects hold it. It is added with a count
// of 1 and erased when the count falls to 0, so a serial found in the list has at least one live
// pin.
struct Pinned {
    std::uint64_t serial = 0;
    int pins = 0;
};
std::mutex pinnedMutex;
std::vector<Pinned> pinnedVolumes;  // guarded by pinnedMutex

// Fills `out` only after the query has succeeded. lastWinError reads the thread's last error, so
// no other system call may come between the two.
std::error_code identityOfHandle(HANDLE h, FileId& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileInformation(h, &info)) return lastWinError();
    out.volumeSerial = info.dwVolumeSerialNumber;
    // The cast must come before the shift, since the halves are 32 bits wide: high 0x2 and low 0x5
    // give 0x200000005.
    out.fileIndex = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.linkCount = info.nNumberOfLinks;
    out.isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return {};
}

// `self` chooses between a link itself and what it leads to. `missing` is written only on failure,
// `out` only on success.
std::error_code openIdentity(const std::filesystem::path& path, bool self, Handle& out, bool& missing) {
    HANDLE h;
    unsigned long code = 0;
    const ULONG options = FILE_OPEN_FOR_BACKUP_INTENT | (self ? FILE_OPEN_REPARSE_POINT : 0);
    if (const int err = ntOpenAt(currentFolder, utf8Path(path), FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, options,
                                 h, &code)) {
        // Judged by the Windows code, not by errno: ENOENT also stands for malformed names and
        // unreachable shares, which must stay errors. A path that runs through a plain file counts
        // as missing too.
        missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        return code ? winError(static_cast<int>(code)) : errorFromErrno(err);
    }
    out.reset(h);
    return {};
}

// Looks at the path itself first and opens the target only for a link that is to be followed. With
// a null `missing`, an absent path is an error; otherwise the flag is set and the call succeeds
// with `out` empty. The flag is never cleared here, so the caller must start it at false.
std::error_code readIdentity(const std::filesystem::path& path, FileId& out, Follow follow, bool* missing) {
    out = FileId{};
    if (path.empty()) return winError(kErrBadPathname);
    Handle self;
    bool gone = false;
    if (auto ec = openIdentity(path, true, self, gone)) {
        if (gone && missing) {
            *missing = true;
            return {};
        }
        return ec;
    }
    FileId id;
    if (auto ec = identityOfHandle(self.get(), id)) return ec;
    if (follow == Follow::yes && id.isLink) {
        Handle target;
        // A link whose target is gone is an error even when `missing` was passed, because the link
        // itself exists.
        if (auto ec = openIdentity(path, false, target, gone)) return gone ? winError(kErrFileNotFound) : ec;
        FileId targetId;
        if (auto ec = identityOfHandle(target.get(), targetId)) return ec;
        // The target's own attributes would hide that the path was a link, so the flag is put
        // back; all the other fields describe the target.
        targetId.isLink = true;
        id = targetId;
    }
    out = id;
    return {};
}

}  // namespace

// On failure the object stays unpinned and holds no descriptor. Two pins on one volume share an
// entry with a count of 2, which goes when the second is destroyed.
VolumePin::VolumePin(const std::filesystem::path& folder) {
    int err = 0;
    fd_ = openPath(folder, Open::folder, err);
    if (!fd_) return;
    std::uint64_t serial = 0;
    if (volumeSerialOfFd(fd_.get(), serial)) {
        fd_.reset();
        return;
    }
    device_ = serial;  // a file's device is its volume's serial here
    std::lock_guard<std::mutex> lock(pinnedMutex);
    for (Pinned& entry : pinnedVolumes) {
        if (entry.serial == serial) {
            ++entry.pins;
            pinned_ = true;
            return;
        }
    }
    pinnedVolumes.push_back(Pinned{serial, 1});
    pinned_ = true;
}

VolumePin::~VolumePin() {
    if (!pinned_) return;
    std::lock_guard<std::mutex> lock(pinnedMutex);
    for (auto it = pinnedVolumes.begin(); it != pinnedVolumes.end(); ++it) {
        if (it->serial != device_) continue;
        // Erasing invalidates the iterator, so the loop must end right after it.
        if (--it->pins == 0) pinnedVolumes.erase(it);
        break;
    }
}

// The device number is the serial itself, so the search only tells whether a pin holds that
// volume; `serial` is left alone when none does.
bool pinnedVolumeSerial(std::uint64_t device, std::uint64_t& serial) {
    std::lock_guard<std::mutex> lock(pinnedMutex);
    for (const Pinned& entry : pinnedVolumes) {
        if (entry.serial == device) {
            serial = entry.serial;
            return true;
        }
    }
    return false;
}

std::error_code volumeSerialOfFd(int fd, std::uint64_t& out) {
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileInformation(h, &info)) return lastWinError();
    out = info.dwVolumeSerialNumber;
    return {};
}

// There is no Follow here: whether a link or its target is described was settled when the
// descriptor was opened.
std::error_code identityOfFd(int fd, FileId& out) {
    out = FileId{};
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    FileId id;
    if (auto ec = identityOfHandle(h, id)) return ec;
    out = id;
    return {};
}

std::error_code identityOfPath(const std::filesystem::path& path, FileId& out, Follow follow) {
    return readIdentity(path, out, follow, nullptr);
}

// Absence is success with `exists` false; on an error `exists` is false as well, so the error must
// be checked first.
std::error_code identityOfPathIfExists(const std::filesystem::path& path, FileId& out, bool& exists, Follow follow) {
    bool missing = false;
    exists = false;
    if (auto ec = readIdentity(path, out, follow, &missing)) return ec;
    exists = !missing;
    return {};
}

namespace win32 {

unsigned long finalPathOfHandle(HANDLE h, std::filesystem::path& out) {
    out.clear();
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return ::GetLastError();
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        // A result not below the buffer's size is the size needed: 301 against 260 grows the
        // buffer to 302, and the name is asked for again.
        name.resize(n + 1);
    }
    // A root (a drive's "C:\") keeps its separator; no other path ends in one.
    out = fromSystemPath(name);
    while (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
    return 0;
}

}  // namespace win32

std::error_code finalPathOfFd(int fd, std::filesystem::path& out) {
    out.clear();
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) return winError(kErrInvalidHandle);
    // A file whose name is gone (deleted while open) has no path any more.
    FILE_STANDARD_INFO standard{};
    // If this query fails, the path is still asked for. A folder is judged by the pending delete
    // alone, not by its link count.
    if (::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
        (standard.DeletePending || (!standard.Directory && standard.NumberOfLinks == 0)))
        return winError(kErrFileNotFound);
    if (const unsigned long code = finalPathOfHandle(h, out)) return winError(static_cast<int>(code));
    return {};
}

}  // namespace platform
