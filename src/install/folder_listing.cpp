#include "install/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "foundation/fileops.h"
#include "platform/fd.h"
#include "platform/folder_entries.h"

namespace installer {

namespace {

// `keep` decides per entry (name, d_type) whether it is listed; the folder is
// open as `fd`.
template <typename Keep>
std::vector<std::string> listNamesAt(int fd, const std::filesystem::path& folder, Keep keep) {
    std::vector<std::string> names;
    const int err = platform::forEachFolderEntry(fd, [&](std::string_view name, unsigned char type) {
        if (keep(name, type)) names.emplace_back(name);
    });
    if (err != 0)
        throw std::filesystem::filesystem_error("directory_iterator::operator++", folder,
                                                std::error_code(err, std::generic_category()));
    std::sort(names.begin(), names.end(), fileops::lessUtf16);
    return names;
}

template <typename Keep>
std::vector<std::string> listNames(const std::filesystem::path& folder, Keep keep) {
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return {};
    return listNamesAt(fd.get(), folder, keep);
}

}  // namespace

std::vector<std::string> listFolderNames(const std::filesystem::path& folder) {
    return listNames(folder, [](std::string_view, unsigned char) { return true; });
}

std::vector<std::string> listSubfolderNames(const std::filesystem::path& folder) {
    return listNames(folder, [&](std::string_view name, unsigned char type) {
        if (type == DT_DIR) return true;
        if (type != DT_LNK && type != DT_UNKNOWN) return false;
        return isFolderFollowed(folder / std::string(name));
    });
}

std::vector<std::string> listSubfolderNamesAt(int fd, const std::filesystem::path& folder) {
    return listNamesAt(fd, folder, [&](std::string_view name, unsigned char type) {
        if (type == DT_DIR) return true;
        if (type != DT_LNK && type != DT_UNKNOWN) return false;
        struct stat st {};
        return ::fstatat(fd, std::string(name).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    });
}

bool isFolderFollowed(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFollowed(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool existsOrThrow(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    throw std::filesystem::filesystem_error("exists", path, std::error_code(err, std::generic_category()));
}

}  // namespace installer
