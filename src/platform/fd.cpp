#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool readSmallFile(const std::filesystem::path& file, std::string& out, std::size_t limit, int& err) {
    out.clear();
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        err = errno;
        return false;
    }
    char buffer[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (out.size() > limit) out.resize(limit);
    return true;
}

}  // namespace platform
