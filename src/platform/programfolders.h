#pragma once
// The system's folders for installed programs, below which a program cannot
// write beside itself: /usr and /opt on Linux; on Windows the folders that
// the variables ProgramFiles, ProgramFiles(x86) and ProgramW6432 name, each
// when it is set with 1 to 259 characters.
#include <filesystem>
#include <vector>

namespace platform {

std::vector<std::filesystem::path> systemProgramFolders();

}  // namespace platform
