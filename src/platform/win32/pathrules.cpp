// Relative paths from outside and the case-insensitive resolver on Windows:
// the rules are those of every system; the resolver looks names up relative
// to held folders through the platform's file calls and, since the file
// system itself ignores letter case, takes each name as the folder holds it
// from the object it found.
#include "platform/win32/win32.h"

#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/pathrules.h"

#include <algorithm>
#include <cerrno>

#include "platform/winerror.h"

namespace platform {
namespace {

// The error of a failed openat(..., O_DIRECTORY | O_NOFOLLOW): Linux answers
// ENOTDIR for a link there, which is reported as the link it is (ELOOP).
std::error_code folderOpenError(int dirFd, const char* name, int err, bool& isLink) {
    isLink = false;
    if (err == ENOTDIR || err == ELOOP) {
        FileStatus st;
        if (statAt(dirFd, name, st, Follow::no) == 0 && st.isLink()) {
            isLink = true;
            return errorFromErrno(ELOOP);
        }
    }
    return errorFromErrno(err);
}

Resolution refused(PathRefusal refusal) {
    Resolution r;
    r.refusal = refusal;
    r.error = refusalError(refusal);
    return r;
}

// What one folder holds under a name, without following a link.
enum class EntryKind { missing, folder, link, other };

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

// Looks the name up in the folder. The file system finds it whatever its
// letter case; `found` receives the name on disk. Two entries that differ
// only in case (a folder with case sensitivity turned on) make it ambiguous
// unless one is the exact name.
std::error_code lookup(int dirFd, const std::string& name, std::string& found, bool& ambiguous,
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

}  // namespace

std::error_code openFolderNoFollow(int dirFd, const std::filesystem::path& name, UniqueFd& out) {
    int err = 0;
    const std::string text = win32::utf8Path(name);
    UniqueFd fd = openAt(dirFd, text, Open::folder | Open::noFollow, err);
    if (!fd) {
        bool isLink = false;
        return folderOpenError(dirFd, text.c_str(), err, isLink);
    }
    out = std::move(fd);
    return {};
}

Resolution resolvePath(const std::filesystem::path& root, std::string_view rel, const ResolveOptions& options) {
    // The root itself may be reached through links (a library folder that is a link is fine).
    int err = 0;
    UniqueFd rootFd = openPath(root, Open::folder, err);
    if (!rootFd) {
        // Refusals of the relative path come first, whatever the root.
        std::vector<std::string> ignored;
        if (auto why = checkRelativePath(rel, &ignored, options.pathRules); why != PathRefusal::none)
            return refused(why);
        Resolution r;
        r.error = err == ENOENT ? winError(kErrPathNotFound) : errorFromErrno(err);
        return r;
    }
    return resolveAt(rootFd.get(), root, rel, options, nullptr);
}

Resolution resolveAt(int rootFd, const std::filesystem::path& rootPath, std::string_view rel,
                     const ResolveOptions& options, UniqueFd* holder) {
    std::vector<std::string> parts;
    if (auto why = checkRelativePath(rel, &parts, options.pathRules); why != PathRefusal::none) return refused(why);

    Resolution r;
    r.path = rootPath;
    UniqueFd current;  // folder of the component being looked up; rootFd while empty
    auto currentFd = [&] { return current ? current.get() : rootFd; };
    bool missing = false;

    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (missing) {
            r.names.push_back(parts[i]);
            r.path /= std::filesystem::path(win32::widen(parts[i]));
            continue;
        }
        std::string found;
        bool ambiguous = false;
        EntryKind kind = EntryKind::missing;
        if (auto ec = lookup(currentFd(), parts[i], found, ambiguous, kind)) {
            r.error = ec;
            return r;
        }
        if (ambiguous) {
            r.ambiguous = true;
            r.ambiguousAt = i;
            r.error = winError(kErrInvalidName);
            return r;
        }
        if (kind == EntryKind::missing) {
            if (!options.allowNew) {
                r.error = winError(last ? kErrFileNotFound : kErrPathNotFound);
                return r;
            }
            missing = true;
            r.names.push_back(parts[i]);
            r.path /= std::filesystem::path(win32::widen(parts[i]));
            continue;
        }
        r.names.push_back(found);
        r.path /= std::filesystem::path(win32::widen(found));
        r.existing = i + 1;
        if (kind == EntryKind::link && options.refuseLinks) {
            r.link = true;
            r.linkAt = i;
            r.error = errorFromErrno(ELOOP);
            return r;
        }
        if (last) {
            if (kind == EntryKind::folder) {
                r.isFolder = true;
            } else if (kind == EntryKind::link) {
                FileStatus st;
                r.isFolder = statAt(currentFd(), found, st, Follow::yes) == 0 && st.isFolder();
            }
            break;
        }
        // Step into the folder. With refuseLinks, O_NOFOLLOW keeps a link
        // swapped in after the look from being followed.
        int openErr = 0;
        UniqueFd next = openAt(currentFd(), found, options.refuseLinks ? Open::folder | Open::noFollow : Open::folder,
                               openErr);
        if (!next) {
            // A file on the way gives 267; a link swapped in after the look
            // is reported as a link.
            bool isLink = false;
            r.error = folderOpenError(currentFd(), found.c_str(), openErr, isLink);
            if (isLink) {
                r.link = true;
                r.linkAt = i;
            }
            return r;
        }
        current = std::move(next);
    }
    if (holder) {
        int dupErr = 0;
        UniqueFd copy = duplicateFd(currentFd(), dupErr);
        if (!copy) {
            r.error = errorFromErrno(dupErr);
            return r;
        }
        *holder = std::move(copy);
    }
    return r;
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
