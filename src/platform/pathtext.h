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

// The text of `path` for showing it: UTF-8, with whatever the system's name
// holds that is no text (bytes that are not UTF-8 on Linux, a lone surrogate
// on Windows) shown as U+FFFD.
std::string displayTextOfPath(const std::filesystem::path& path);

// The path of an existing entry with its last name as its folder holds it:
// the path itself on Linux, whose names are exact; on Windows, whose file
// system finds a name in any letter case, the entry's own name. The path
// itself when that cannot be read.
std::filesystem::path entryNamedAsOnDisk(const std::filesystem::path& entry);

}  // namespace platform
