#include "snapshots/snapshot_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <string>

std::string makeTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    const std::size_t len = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return std::string(text, len);
}

namespace {

// Nothing is there: the entry itself is missing (a dangling link is an entry),
// or a part of the way is not a folder.
bool nothingThere(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

std::filesystem::path uniquePath(const std::filesystem::path& path) {
    if (nothingThere(path)) return path;
    const std::filesystem::path parent = path.parent_path();
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    for (int i = 2; i <= 9999; ++i) {
        std::filesystem::path candidate = parent / (stem + "_" + std::to_string(i) + extension);
        if (nothingThere(candidate)) return candidate;
    }
    return path;
}
