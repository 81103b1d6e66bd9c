/*
 * Gives paths their POSIX text forms: a held descriptor is named through /proc/self/fd, and entry
 * names stay as they are.
 */
#include "platform/pathtext.h"

#include "platform/pathrules.h"

namespace platform {

std::filesystem::path pathOfHeldFd(int fd) { return std::filesystem::path("/proc/self/fd") / std::to_string(fd); }

std::string displayTextOfPath(const std::filesystem::path& path) { return toDisplayUtf8(path.string()); }

std::filesystem::path entryNamedAsOnDisk(const std::filesystem::path& entry) { return entry; }

}  // namespace platform
