/*
 * Reads a range at a given offset without moving the file position, looping over short reads; a
 * short count without an error means the file ended.
 */
#include "platform/fd.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace platform {

std::size_t preadFull(int fd, void* buffer, std::size_t length, std::uint64_t offset, int* error) {
    if (error) *error = 0;
    auto* at = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    constexpr auto kLastOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    while (got < length) {
        const std::uint64_t position = offset + got;
        // The first test catches a wrapped 64-bit sum, the second a position off_t cannot hold.
        // Bytes read before that are still counted.
        if (position < offset || position > kLastOffset) {
            if (error) *error = EOVERFLOW;
            break;
        }
        const ssize_t n = ::pread(fd, at + got, length - got, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace platform
