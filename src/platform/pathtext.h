#pragma once
// Paths and UTF-8 text. The engines keep names as UTF-8 (mod names, archive
// entries, folder names in settings); a path built from such a text, and the
// text of a path, go through these two, so that "Spel/Åsa" is the same folder
// on every system (on Windows a path is UTF-16, and a plain std::string there
// would be read in the ANSI code page).
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The path named by the UTF-8 text `text`.
std::filesystem::path pathFromUtf8(std::string_view text);
// The UTF-8 text of `path` (its native separators kept).
std::string utf8OfPath(const std::filesystem::path& path);

}  // namespace platform

namespace platform {

// A path that reaches the open file or folder `fd`, for the calls that take a
// path: on Linux the descriptor's own entry in /proc, which follows the object
// through renames of it or above it; on Windows the path the system has for
// the object now. Empty when there is none.
std::filesystem::path pathOfHeldFd(int fd);

}  // namespace platform
