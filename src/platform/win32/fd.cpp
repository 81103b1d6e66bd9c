// Positioned reads on Windows. A positioned read is ReadFile
// at an offset; on a handle opened for synchronous work it also moves the
// file's position, which no caller of a positioned read depends on.
#include "platform/win32/win32.h"

#include <algorithm>
#include <cerrno>

#include "platform/fd.h"
#include "platform/fs.h"

namespace platform {

using namespace win32;

std::size_t preadFull(int fd, void* buffer, std::size_t length, std::uint64_t offset, int* error) {
    if (error) *error = 0;
    const HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = EBADF;
        return 0;
    }
    auto* at = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < length) {
        const std::uint64_t position = offset + got;
        if (position < offset || position > static_cast<std::uint64_t>(INT64_MAX)) {
            if (error) *error = EOVERFLOW;
            break;
        }
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(position);
        ov.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - got, 1u << 30));
        if (!::ReadFile(h, at + got, want, &n, &ov)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) break;
            if (error) *error = errnoFromWin(code);
            break;
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace platform
