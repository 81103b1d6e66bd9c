#pragma once
#include <filesystem>
#include <system_error>

// Removes `path` with everything in it, never following a link, and returns
// the first error (an entry already gone is no error). Unlike
// std::filesystem::remove_all it always ends: on Windows the library's
// version tries an entry that was listed but is gone by the time it removes
// it (a file whose deletion waited for another handle to close) again for
// ever. What cannot be removed is left, and the rest still goes.
std::error_code removeFolderTree(const std::filesystem::path& path);
