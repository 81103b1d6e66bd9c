#pragma once
// Folder entries for walks: as platform/folder_entries.h gives them (same
// order, same types, "." and ".." left out, no status call of its own), but
// the walk may end the listing early, and each name is a C string that can be
// handed on to statAt or openAt without a copy.
#include <string_view>
#include <type_traits>

#include "platform/fs.h"

namespace platform {

// `name` is followed by a NUL. Returns false to end the listing.
using FolderEntryWhileCallback = bool (*)(void* context, std::string_view name, FileType type);

// Calls each(context, name, type) for the entries of the folder open as `fd`
// (from its current position) until it returns false or the entries end.
// Returns 0 (also when the callback ended it), or the errno of the read that
// failed (entries before it were already given).
int readFolderEntriesWhile(int fd, FolderEntryWhileCallback each, void* context);

// The same with any callable taking (std::string_view name, FileType type)
// and returning bool; `name.data()` is NUL-terminated.
template <typename Each>
int forEachFolderEntryWhile(int fd, Each&& each) {
    using Callable = std::remove_reference_t<Each>;
    return readFolderEntriesWhile(
        fd,
        [](void* context, std::string_view name, FileType type) -> bool {
            return (*static_cast<Callable*>(context))(name, type);
        },
        const_cast<void*>(static_cast<const void*>(&each)));
}

}  // namespace platform
