/*
 * Gives paths in the form callers need: the path behind an open descriptor, a path as UTF-8 text,
 * and an entry whose last component is spelled as the file system stores it. Failures come back as
 * an empty path or as the caller's own path.
 */
#include "platform/win32/win32.h"

#include "platform/pathtext.h"

#include "platform/fileid.h"
#include "platform/fs.h"

namespace platform {

std::filesystem::path pathOfHeldFd(int fd) {
    std::filesystem::path out;
    if (finalPathOfFd(fd, out)) return {};
    return out;
}

// UTF-8 from UTF-16, a lone surrogate becoming U+FFFD.
std::string displayTextOfPath(const std::filesystem::path& path) { return win32::narrow(path.native()); }

std::filesystem::path entryNamedAsOnDisk(const std::filesystem::path& entry) {
    const std::filesystem::path name = entry.filename();
    if (name.empty() || name == "." || name == "..") return entry;
    HANDLE h;
    // Opens a link itself, not its target, whose name would be the wrong answer; backup intent
    // lets folders open too.
    if (win32::ntOpenAt(currentFolder, win32::utf8Path(entry), FILE_READ_ATTRIBUTES, win32::kShareAll, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, h) != 0)
        return entry;
    win32::Handle owned(h);
    alignas(8) unsigned char buffer[sizeof(FILE_NAME_INFO) + 65536];
    if (!::GetFileInformationByHandleEx(h, FileNameInfo, buffer, sizeof buffer)) return entry;
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
    // FileNameLength counts bytes, and the name has no terminator.
    std::wstring_view own(info->FileName, info->FileNameLength / sizeof(wchar_t));
    const auto cut = own.find_last_of(L'\\');
    if (cut != std::wstring_view::npos) own.remove_prefix(cut + 1);
    // A short (8.3) name is another name, not another spelling: kept as given.
    if (own.empty() || own.size() != name.native().size()) return entry;
    // Only the last component is replaced; the parent keeps the caller's spelling.
    return entry.parent_path() / std::filesystem::path(std::wstring(own));
}

}  // namespace platform
