// Held folders on Windows. The hold is the folder's own handle, made and
// opened in one NtCreateFile call, with write access to the folder and every
// kind of sharing: the program's other work in and on the folder (a rename
// into its final place included) goes on, while a sweep, which opens a folder
// with that same access but without write sharing, is refused with a sharing
// violation for as long as the holder's handle is open. The system closes the
// handle when the holder dies, so a folder nobody holds is stale exactly as
// on Linux; a sweep holds the folder itself while it removes it, so two
// sweeps never meet.
#include "platform/win32/win32.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/heldfolder.h"
#include "platform/heldfolder_names.h"
#include "platform/winerror.h"

namespace platform {

using namespace win32;

namespace {

// The holder: write access to the folder (what a sweep refuses to share),
// nothing that others renaming the folder would have to share.
constexpr ACCESS_MASK kHoldAccess = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// A sweep: the same, and deleting.
constexpr ACCESS_MASK kSweepAccess = kHoldAccess | DELETE;
constexpr ULONG kHoldOptions = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;

// The names in a folder from its first entry on, "." and ".." left out.
std::vector<std::pair<std::string, FileType>> entriesOf(HANDLE h) {
    std::vector<std::pair<std::string, FileType>> out;
    alignas(8) unsigned char buffer[65536];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(h, kind, buffer, sizeof buffer)) {
        kind = FileIdBothDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            const std::wstring_view wname(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (wname != L"." && wname != L"..") {
                FileType type = FileType::file;
                if (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) type = FileType::link;
                else if (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) type = FileType::folder;
                out.emplace_back(narrow(wname), type);
            }
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
    return out;
}

}  // namespace

bool removeContentsAt(int dirFd) {
    const HANDLE dir = handleOf(dirFd);
    if (dir == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (const auto& [name, type] : entriesOf(dir)) {
        if (type == FileType::folder) {
            int err = 0;
            UniqueFd sub = openAt(dirFd, name, Open::folder | Open::noFollow, err);
            if (!sub || !removeContentsAt(sub.get())) ok = false;
            sub.reset();
            if (const int rc = removeFolderAt(dirFd, name); rc != 0 && rc != ENOENT) ok = false;
        } else if (const int rc = removeFileAt(dirFd, name); rc != 0 && rc != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

std::error_code HeldFolder::make(const std::filesystem::path& root, std::string_view prefix, std::string_view suffix) {
    remove();
    if (!heldnames::validPart(prefix) || !heldnames::validPart(suffix)) return winError(kErrInvalidParameter);
    int err = 0;
    UniqueFd rootFd = openPath(root, Open::folder, err);
    if (!rootFd) return errorFromErrno(err);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        if (auto ec = heldnames::randomName(prefix, suffix, name)) return ec;
        HANDLE h;
        unsigned long code = 0;
        if (const int rc = ntOpenAt(rootFd.get(), name, kHoldAccess, kShareAll, FILE_CREATE, kHoldOptions, h, &code)) {
            if (rc == EEXIST) continue;
            return code ? winError(static_cast<int>(code)) : errorFromErrno(rc);
        }
        const int fd = adoptHandle(h, false, err);
        if (fd < 0) return errorFromErrno(err);
        path_ = root / std::filesystem::path(widen(name));
        fd_.reset(fd);
        return {};
    }
    return winError(kErrAlreadyExists);
}

void HeldFolder::remove() {
    if (fd_) {
        removeContentsAt(fd_.get());
        // The folder itself through a handle of its own that may delete it,
        // when its name still names the held folder.
        HANDLE h;
        if (ntOpenAt(currentFolder, utf8Path(path_), DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                     kHoldOptions, h) == 0) {
            Handle named(h);
            BY_HANDLE_FILE_INFORMATION a{}, b{};
            if (fileInformation(h, &a) && fileInformation(handleOf(fd_.get()), &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                a.nFileIndexLow == b.nFileIndexLow && !(a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                deleteByHandle(h);
        }
    }
    release();
}

int removeUnheldFolders(const std::filesystem::path& root, std::string_view prefix, std::string_view suffix) {
    if (prefix.empty() && suffix.empty()) return 0;  // never every folder of the root
    int err = 0;
    UniqueFd rootFd = openPath(root, Open::folder, err);
    if (!rootFd) return 0;
    int removed = 0;
    for (const auto& [name, type] : entriesOf(handleOf(rootFd.get()))) {
        if (type != FileType::folder) continue;  // links are never followed or removed
        if (!heldnames::madeFrom(name, prefix, suffix)) continue;
        HANDLE h;
        // Without write sharing: refused while a holder (or another sweep) has it open.
        if (ntOpenAt(rootFd.get(), name, kSweepAccess, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN, kHoldOptions,
                     h) != 0)
            continue;
        Handle sweep(h);
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
            (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const int fd = adoptHandle(sweep.release(), false, err);
        if (fd < 0) continue;
        UniqueFd held(fd);
        removeContentsAt(held.get());
        if (deleteByHandle(handleOf(held.get())) == 0) ++removed;
    }
    return removed;
}

}  // namespace platform
