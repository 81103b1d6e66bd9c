#pragma once
// Symbolic links in fixtures: a link at `link` to `target` as written, a
// folder link when `target` is a folder (Windows tells the two apart; on
// Linux both are the same symlink()).
#include <filesystem>
#include <system_error>

namespace testsupport {

inline bool makeLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    if (std::filesystem::is_directory(target, ec))
        std::filesystem::create_directory_symlink(target, link, ec);
    else
        std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

}  // namespace testsupport
