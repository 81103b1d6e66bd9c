/*
 * Gives the fixed list of system program folders on this platform.
 */
#include "platform/programfolders.h"

namespace platform {

std::vector<std::filesystem::path> systemProgramFolders() { return {"/usr", "/opt"}; }

}  // namespace platform
