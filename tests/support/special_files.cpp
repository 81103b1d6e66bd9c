#include "support/special_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace testsupport {

#ifdef _WIN32

bool makeFifo(const std::filesystem::path&) { return false; }
bool setModeBits(const std::filesystem::path&, std::uint32_t) { return false; }
bool changeOwner(const std::filesystem::path&, std::uint32_t, std::uint32_t) { return false; }
bool runningAsRoot() { return false; }

#else

bool makeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }
bool setModeBits(const std::filesystem::path& path, std::uint32_t mode) {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}
bool changeOwner(const std::filesystem::path& path, std::uint32_t user, std::uint32_t group) {
    return ::lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) == 0;
}
bool runningAsRoot() { return ::geteuid() == 0; }

#endif

}  // namespace testsupport
