#pragma once
// Work folders of mod preparation and installation: private held folders
// (platform/heldfolder: 0700, a fresh name "vintrel_install_" + time + random
// characters below the per-user work root, held with flock while in use). A
// run that was killed leaves its folder unheld, and the next
// removeStaleWorkFolders (at start-up, and before a scheduled run) takes it
// away, with the leftovers of every other kind of work folder.
#include <filesystem>
#include <memory>

namespace installer {

// A work folder and the lock that marks it as in use; destroying the object
// removes the folder with everything in it (links inside are removed, never
// followed) and drops the lock.
class WorkFolder {
public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // Makes the folder; false when it cannot be made (path() stays empty).
    bool make();
    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now; a second call does nothing.
    void remove();

private:
    std::filesystem::path path_;
    struct Held;
    std::unique_ptr<Held> held_;
};

// A new held work folder that lives until the process ends or
// releaseWorkFolder is called for it; empty when it cannot be made.
std::filesystem::path makeWorkFolder();
// Removes a folder made by makeWorkFolder and drops its lock.
void releaseWorkFolder(const std::filesystem::path& folder);

// Removes the program's work folders in the work root that no process holds
// (installations, nested archive writes, language packs); returns how many.
int removeStaleWorkFolders();

}  // namespace installer
