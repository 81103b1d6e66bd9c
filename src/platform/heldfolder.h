#pragma once
// Work folders that live exactly as long as the process that uses them.
//
// A held folder is made inside a root folder with a name never used before
// (the caller's prefix and random characters), mode 0700, and held with an
// exclusive flock on the folder's own descriptor. The kernel drops the lock
// when the holder's descriptor closes, also when the process is killed. So
// one rule tells every kind of work folder from a leftover: a folder of the
// prefix that no process holds is stale. removeUnheldFolders takes such
// folders away, holding each while it removes it, so that two sweeps never
// meet and a live folder is never touched. Names are never read for process
// ids or times.
//
// A folder swept away between its making and its locking is given up by its
// maker for a new name (the hold is checked against the name after locking).
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/fd.h"

namespace platform {

class HeldFolder {
public:
    HeldFolder() = default;
    // Removes the folder with everything in it (links inside are removed,
    // never followed), then drops the hold.
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Makes and holds a new folder `prefix` + six random characters +
    // `suffix` inside `root` (which must exist). Neither may hold "/" or "\" (87).
    std::error_code make(const std::filesystem::path& root, std::string_view prefix, std::string_view suffix = {});
    // The same inside the per-user work root (made when missing).
    std::error_code makeInWorkRoot(std::string_view prefix);

    const std::filesystem::path& path() const { return path_; }
    bool held() const { return fd_.valid(); }
    // The folder's descriptor (for work relative to it).
    int fd() const { return fd_.get(); }

    // Removes the folder now; a second call does nothing.
    void remove();
    // Drops the hold and forgets the folder without removing it (after it
    // was renamed into its final place).
    void release();

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

// Removes the folders in `root` whose names begin with `prefix` and end with
// `suffix` (not both empty) and that no process holds; returns how many.
// Links are never followed or removed.
int removeUnheldFolders(const std::filesystem::path& root, std::string_view prefix, std::string_view suffix = {});

// Removes everything inside the held folder `dirFd` without following links;
// false when something could not be removed.
bool removeContentsAt(int dirFd);

}  // namespace platform
