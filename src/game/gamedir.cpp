#include "game/gamedir.h"

#include "platform/pathrules.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of `folder` named `name` as Windows would match it: the exact
// name when it is there, otherwise every entry equal to it without regard to
// ASCII letter case.
std::vector<std::filesystem::path> entriesNamed(const std::filesystem::path& folder, const std::string& name) {
    struct stat st {};
    const std::filesystem::path exact = folder / name;
    if (::lstat(exact.c_str(), &st) == 0) return {exact};
    if (errno != ENOENT) return {};
    std::vector<std::filesystem::path> found;
    std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (platform::equalsFolded(entry->d_name, name)) found.push_back(folder / entry->d_name);
    }
    return found;
}

bool isRegularNoFollow(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool isLegacyGameExe(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    // The Legacy executable must be one regular file; two names that differ
    // only in case leave it unclear which one Windows would run.
    const auto legacy = entriesNamed(folder, "GTA5.exe");
    if (legacy.size() != 1 || !isRegularNoFollow(legacy.front())) return false;
    // Any regular file that Windows could take for the Enhanced executable counts.
    for (const auto& enhanced : entriesNamed(folder, "GTA5_Enhanced.exe"))
        if (isRegularNoFollow(enhanced)) return false;
    return true;
}
