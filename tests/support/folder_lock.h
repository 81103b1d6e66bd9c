#pragma once
// Holding a game folder's mutex in a test, as another run would: the test
// only needs the lock, never the reason a take was refused.
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/folder_mutex.h"

namespace testsupport {

inline std::unique_ptr<FolderLock> holdFolderLock(const std::filesystem::path& gameFolder) {
    std::string why;
    return tryLockGameFolder(gameFolder, why);
}

}  // namespace testsupport
