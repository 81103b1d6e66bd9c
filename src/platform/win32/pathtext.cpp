#include "platform/pathtext.h"

#include "platform/fileid.h"

namespace platform {

std::filesystem::path pathOfHeldFd(int fd) {
    std::filesystem::path out;
    if (finalPathOfFd(fd, out)) return {};
    return out;
}

}  // namespace platform
