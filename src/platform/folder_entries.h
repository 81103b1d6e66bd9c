#pragma once
// The entries of an open folder, read in large batches straight from the
// system (getdents64 on Linux, FindFirstFileEx-style directory queries on
// Windows): no DIR stream, so no memory, status or descriptor-flag calls of
// its own (opendir costs three more system calls and a 32 KiB allocation per
// folder, which dominates the listing of a small folder).
#include <string_view>
#include <type_traits>

#include "platform/fs.h"

namespace platform {

using FolderEntryCallback = void (*)(void* context, std::string_view name, FileType type);

// Calls each(context, name, type) for every entry of the folder open as `fd`
// (from its current position to the end), "." and ".." left out; `type` is
// FileType::unknown where the system does not say. Returns 0, or the errno
// of the read that failed (entries before it were already given).
int readFolderEntries(int fd, FolderEntryCallback each, void* context);

// The same with any callable taking (std::string_view name, FileType type).
template <typename Each>
int forEachFolderEntry(int fd, Each&& each) {
    using Callable = std::remove_reference_t<Each>;
    return readFolderEntries(
        fd,
        [](void* context, std::string_view name, FileType type) { (*static_cast<Callable*>(context))(name, type); },
        const_cast<void*>(static_cast<const void*>(&each)));
}

}  // namespace platform
