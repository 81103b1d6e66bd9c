/*
 * Lists one level of a folder as sorted names and answers status questions about single paths. The
 * by-path listings open the folder and pass the descriptor to one shared reader, while the
 * by-descriptor listing enters that reader directly. A filter given by each public function
 * decides which entries stay.
 */
#include "install/folder_listing.h"


#include <algorithm>
#include <cerrno>
#include <system_error>

#include "foundation/fileops.h"
#include "platform/fd.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/pathtext.h"

namespace installer {

namespace {

// `keep` decides per entry (name, d_type) whether it is listed; the folder is
// open as `fd`.
template <typename Keep>
std::vector<std::string> listNamesAt(int fd, const std::filesystem::path& folder, Keep keep) {
    std::vector<std::string> names;
    const int err = platform::forEachFolderEntry(fd, [&](std::string_view name, platform::FileType type) {
        if (keep(name, type)) names.emplace_back(name);
    });
    // Names gathered before the error are dropped with the throw, so a caller never takes a
    // partial listing for a whole one.
    if (err != 0)
        throw std::filesystem::filesystem_error("directory_iterator::operator++", folder,
                                                std::error_code(err, std::generic_category()));
    std::sort(names.begin(), names.end(), fileops::lessUtf16);
    return names;
}

template <typename Keep>
std::vector<std::string> listNames(const std::filesystem::path& folder, Keep keep) {
    int err = 0;
    platform::UniqueFd fd =
        platform::openPath(folder, platform::Open::read | platform::Open::folder | platform::Open::nonBlocking, err);
    // The reason in err goes no further: a missing folder and an unreadable one both come back as
    // an empty list.
    if (!fd) return {};
    return listNamesAt(fd.get(), folder, keep);
}

}  // namespace

std::vector<std::string> listFolderNames(const std::filesystem::path& folder) {
    return listNames(folder, [](std::string_view, platform::FileType) { return true; });
}

std::vector<std::string> listSubfolderNames(const std::filesystem::path& folder) {
    return listNames(folder, [&](std::string_view name, platform::FileType type) {
        if (type == platform::FileType::folder) return true;
        // Only a link or an untyped entry costs a status lookup. A link to a folder is listed; a
        // dangling link is not, because its lookup fails.
        if (type != platform::FileType::link && type != platform::FileType::unknown) return false;
        return isFolderFollowed(folder / platform::pathFromUtf8(name));
    });
}

std::vector<std::string> listSubfolderNamesAt(int fd, const std::filesystem::path& folder) {
    return listNamesAt(fd, folder, [&](std::string_view name, platform::FileType type) {
        if (type == platform::FileType::folder) return true;
        if (type != platform::FileType::link && type != platform::FileType::unknown) return false;
        platform::FileStatus st;
        // The name is resolved against the open descriptor, so folder serves only as the path in a
        // thrown error.
        return platform::statAt(fd, std::string(name), st, platform::Follow::yes) == 0 && st.isFolder();
    });
}

bool isFolderFollowed(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st) == 0 && st.isFolder();
}

bool isRegularFollowed(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st) == 0 && st.isFile();
}

bool existsOrThrow(const std::filesystem::path& path) {
    platform::FileStatus st;
    const int err = platform::statPath(path, st);
    if (err == 0) return true;
    // ENOTDIR arises when a parent in the path is a plain file, as in a.txt/b. A dangling link
    // gives ENOENT, so it counts as absent too.
    if (err == ENOENT || err == ENOTDIR) return false;
    throw std::filesystem::filesystem_error("exists", path, std::error_code(err, std::generic_category()));
}

}  // namespace installer
