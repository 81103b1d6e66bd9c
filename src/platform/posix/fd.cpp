#include "platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace platform {

namespace {

// Reads fd to its end, or until more than `limit` bytes are in `out`;
// `over` tells which of the two ended it.
bool readUpTo(int fd, std::string& out, std::size_t limit, bool& over, int& err) {
    over = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            over = true;
            return true;
        }
    }
}

}  // namespace

std::size_t preadFull(int fd, void* buffer, std::size_t length, std::uint64_t offset, int* error) {
    if (error) *error = 0;
    auto* at = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    constexpr auto kLastOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    while (got < length) {
        const std::uint64_t position = offset + got;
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

bool readSmallFile(const std::filesystem::path& file, std::string& out, std::size_t limit, int& err) {
    out.clear();
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        err = errno;
        return false;
    }
    bool over = false;
    if (!readUpTo(fd.get(), out, limit, over, err)) return false;
    if (over) out.resize(limit);
    return true;
}

}  // namespace platform
