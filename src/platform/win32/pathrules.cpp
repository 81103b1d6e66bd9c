// Relative paths from outside and the case-insensitive resolver on Windows:
// the rules are those of every system; the resolver looks names up relative
// to held folders through the platform's file calls and, since the file
// system itself ignores letter case, takes each name as the folder holds it
// from the object it found.
#include "platform/win32/win32.h"

#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathrules_lookup.h"

#include <algorithm>
#include <cerrno>

#include "platform/winerror.h"

namespace platform {
namespace {

// The name an entry has in its folder, in the letter case the folder holds
// it: the last component of the object's own name on its volume.
bool nameOnDisk(int dirFd, const std::string& name, std::string& out) {
    HANDLE h;
    if (win32::ntOpenAt(dirFd, name, FILE_READ_ATTRIBUTES, win32::kShareAll, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, h) != 0)
        return false;
    win32::Handle owned(h);
    alignas(8) unsigned char buffer[sizeof(FILE_NAME_INFO) + 65536];
    if (!::GetFileInformationByHandleEx(h, FileNameInfo, buffer, sizeof buffer)) return false;
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
    std::wstring_view full(info->FileName, info->FileNameLength / sizeof(wchar_t));
    const auto cut = full.find_last_of(L'\\');
    if (cut != std::wstring_view::npos) full.remove_prefix(cut + 1);
    if (full.empty()) return false;
    out = win32::narrow(full);
    return true;
}

}  // namespace

namespace pathlookup {

// Looks the name up in the folder. The file system finds it whatever its
// letter case; `found` receives the name on disk. Two entries that differ
// only in case (a folder with case sensitivity turned on) make it ambiguous
// unless one is the exact name.
std::error_code lookupName(int dirFd, const std::string& name, std::string& found, bool& ambiguous,
                           EntryKind& kind) {
    ambiguous = false;
    found.clear();
    kind = EntryKind::missing;
    FileStatus st;
    const int err = statAt(dirFd, name, st, Follow::no);
    if (err == ENOENT || err == ENOTDIR) return {};
    if (err != 0) return errorFromErrno(err);
    if (!nameOnDisk(dirFd, name, found)) found = name;
    if (found != name && !equalsFolded(found, name)) found = name;  // a short (8.3) name: keep the given one
    if (st.isLink())
        kind = EntryKind::link;
    else if (st.isFolder())
        kind = EntryKind::folder;
    else
        kind = EntryKind::other;
    return {};
}

std::filesystem::path pathOfName(const std::string& name) { return std::filesystem::path(win32::widen(name)); }

}  // namespace pathlookup

std::error_code openFolderNoFollow(int dirFd, const std::filesystem::path& name, UniqueFd& out) {
    int err = 0;
    const std::string text = win32::utf8Path(name);
    UniqueFd fd = openAt(dirFd, text, Open::folder | Open::noFollow, err);
    if (!fd) {
        bool isLink = false;
        return pathlookup::folderOpenError(dirFd, text.c_str(), err, isLink);
    }
    out = std::move(fd);
    return {};
}

std::error_code hasLinkBelow(const std::filesystem::path& base, const std::filesystem::path& rel, bool& found) {
    found = false;
    std::filesystem::path walk = base;
    for (const auto& part : rel) {
        if (part.empty() || part == "/") continue;
        walk /= part;
        FileStatus st;
        if (const int err = statPath(walk, st, Follow::no)) {
            if (err == ENOENT || err == ENOTDIR) return {};
            return errorFromErrno(err);
        }
        if (st.isLink()) {
            found = true;
            return {};
        }
    }
    return {};
}

}  // namespace platform
