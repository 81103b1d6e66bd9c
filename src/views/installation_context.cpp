// The installation the views are given, and the folder they get while no
// usable game folder is chosen.
#include "views/installation_context.h"

#include "platform/userdirs.h"

InstallationView::~InstallationView() = default;

const std::filesystem::path& noGameFolderPlaceholder() {
    // In the user's private work folder: never a relative name, never a name
    // that another user could make first in the shared temporary folder.
    static const std::filesystem::path placeholder = [] {
        std::filesystem::path root;
        if (platform::workRoot(root)) root = platform::workRootPath();
        return root / "vintrel_no_game_folder_selected";
    }();
    return placeholder;
}
