#pragma once
// What the views learn of the chosen installation: the game folder (a
// placeholder while no GTA V Legacy folder is chosen, never empty), the
// snapshot folder and the folder's kind.
#include <cstdint>
#include <filesystem>

struct InstallationContext {
    std::filesystem::path gameDir;
    std::filesystem::path snapshotDir;
    std::int32_t gameState = 0;  // gamedir::FolderKind
};

class InstallationView {
public:
    virtual ~InstallationView();
    virtual void setInstallation(const InstallationContext& context) = 0;
    // Nothing the view reads off the window's thread before it shows or acts
    // is still awaited (its lists and checks, the look for a running game
    // before a change, its settings file); running tasks are not counted
    // unless the view says otherwise.
    virtual bool isSettled() const { return true; }
};

// The folder the views get while no usable game folder is chosen: an absolute
// path inside the user's private work folder (not created here), the same for
// the whole run.
const std::filesystem::path& noGameFolderPlaceholder();
