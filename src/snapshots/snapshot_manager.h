#pragma once
// The snapshot store of one game folder, and the small helpers it shares
// with the rest of the program.
#include <filesystem>
#include <string>

// The local time now as "%Y%m%d_%H%M%S" (15 characters, such as 20250314_093005).
std::string makeTimestamp();

// The path itself when nothing exists there; otherwise the first free
// variant stem_2.ext, stem_3.ext, ... up to _9999; the path itself when all
// are taken.
std::filesystem::path uniquePath(const std::filesystem::path& path);
