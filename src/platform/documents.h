#pragma once
// The user's Documents folder. The game runs under Proton, whose prefix holds
// the Documents folder that the game and the Rockstar Games Launcher write to:
// for a game folder in a Steam library ("<library>/steamapps/common/<game>")
// that is "<library>/steamapps/compatdata/271590/pfx/drive_c/users/steamuser/Documents"
// when it exists; for a game folder inside a Wine prefix's drive_c it is that
// prefix's drive_c/users/<user>/Documents (steamuser, $USER, then any other user
// but Public) when one exists. Otherwise it is the XDG documents folder: XDG_DOCUMENTS_DIR
// from "$XDG_CONFIG_HOME/user-dirs.dirs" (default ~/.config), else ~/Documents.
#include <filesystem>

namespace platform {

// The Documents folder for a game folder (which may be empty); the path only,
// not checked.
std::filesystem::path documentsFolder(const std::filesystem::path& gameFolder);

// The XDG documents folder alone.
std::filesystem::path xdgDocumentsFolder();

}  // namespace platform
