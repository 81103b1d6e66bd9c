#pragma once
// Game folder kinds and game detection.
#include <filesystem>

// True when "GTA5.exe" in the folder is a regular file (a link does not
// count) and "GTA5_Enhanced.exe" is not. Names match without regard to case.
bool isLegacyGameExe(const std::filesystem::path& folder);
