// Folder entries for walks on Linux: getdents64 in large batches, as
// readFolderEntries reads them; a name in a dirent64 record ends with a NUL.
#include "platform/folder_walk.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

int readFolderEntriesWhile(int fd, FolderEntryWhileCallback each, void* context) {
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
            if (e->d_reclen == 0) return EIO;  // never from a sound kernel; ends the walk
            at += e->d_reclen;
            const std::string_view name(e->d_name, ::strnlen(e->d_name, sizeof buffer));
            if (name == "." || name == "..") continue;
            FileType type = FileType::unknown;
            switch (e->d_type) {
            case DT_REG: type = FileType::file; break;
            case DT_DIR: type = FileType::folder; break;
            case DT_LNK: type = FileType::link; break;
            case DT_UNKNOWN: type = FileType::unknown; break;
            default: type = FileType::other; break;
            }
            if (!each(context, name, type)) return 0;
        }
    }
}

}  // namespace platform
