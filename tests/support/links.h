#pragma once
// Symbolic links in fixtures: a link at `link` to `target` as written, a
// folder link when `target` is a folder (Windows tells the two apart; on
// Linux both are the same symlink()). On Windows the link is made with
// CreateSymbolicLinkW, as the system's own tools make one (the C++ library
// of MinGW-w64 makes none). False when the system made none.
#include <filesystem>

namespace testsupport {

bool makeLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace testsupport
