#pragma once
// Folder listings of the pack and plugin models: one level, in the platform's
// listing order (names ordered by their UTF-16 code units, as the Windows
// listing returns them), so that every run shows the same order.
#include <filesystem>
#include <string>
#include <vector>

namespace installer {

// The names in `folder` ("." and ".." left out). A folder that cannot be
// opened lists as empty; a failure while reading it is thrown as
// std::filesystem::filesystem_error of "directory_iterator::operator++".
std::vector<std::string> listFolderNames(const std::filesystem::path& folder);

// The names in `folder` that are folders, links followed (the entry's type
// from the listing where it tells, else its status), in the same order and
// with the same failures as listFolderNames.
std::vector<std::string> listSubfolderNames(const std::filesystem::path& folder);

// listSubfolderNames of the folder open as `fd` (read from its current
// position), whose path `folder` is; the type of a link or of an entry the
// listing does not type is looked up relative to `fd`.
std::vector<std::string> listSubfolderNamesAt(int fd, const std::filesystem::path& folder);

// The path's status, links followed, says folder / regular file; false on any error.
bool isFolderFollowed(const std::filesystem::path& path);
bool isRegularFollowed(const std::filesystem::path& path);

// Whether something exists at the path, links followed: false when the status
// says not found; any other failure of the status is thrown as
// std::filesystem::filesystem_error of "exists".
bool existsOrThrow(const std::filesystem::path& path);

}  // namespace installer
