#include "platform/pathtext.h"

namespace platform {

std::filesystem::path pathOfHeldFd(int fd) { return std::filesystem::path("/proc/self/fd") / std::to_string(fd); }

}  // namespace platform
