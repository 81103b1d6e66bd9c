#pragma once
// The entries of an open folder read straight with getdents64 into a buffer on
// the stack: no DIR stream, so no memory, status or descriptor-flag calls of
// its own (opendir costs three more system calls and a 32 KiB allocation per
// folder, which dominates the listing of a small folder).
#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace platform {

// Calls each(name, d_type) for every entry of the folder open as `fd` (from
// its current position to the end), "." and ".." left out. Returns 0, or the
// errno of the read that failed (entries before it were already given).
template <typename Each>
int forEachFolderEntry(int fd, Each&& each) {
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
            each(name, static_cast<unsigned char>(e->d_type));
        }
    }
}

}  // namespace platform
