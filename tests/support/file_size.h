#pragma once
// Setting the size of an existing file (cut off or grown with zeros, sparse
// where the file system can), for fixtures of files too big to write.
#include <cstdint>
#include <filesystem>

#include "platform/fs.h"

namespace testsupport {

// 0 or an errno value.
inline int setFileSize(const std::filesystem::path& path, std::uint64_t size) {
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(path, platform::Open::write, err);
    if (!fd.valid()) return err;
    return platform::truncateFd(fd.get(), size);
}

}  // namespace testsupport
