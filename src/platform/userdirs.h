#pragma once
// Per-user folders.
//
//   data      $XDG_DATA_HOME/vintrel    (default ~/.local/share/vintrel)
//   settings  $XDG_CONFIG_HOME/vintrel  (default ~/.config/vintrel)
//   work      $XDG_CACHE_HOME/vintrel/tmp (default ~/.cache/vintrel/tmp); private
//             work folders are made inside it with mkdtemp
//   runtime   $XDG_RUNTIME_DIR/vintrel, else /tmp/vintrel-<uid>; lock files
//
// An XDG variable that is unset, empty or not absolute is ignored. Folders are
// created on demand with mode 0700. The data, work and runtime folders must be
// owned by the current user; the work and runtime folders must not be links
// and lose any group or other permission bits. Failures are error codes with
// Windows numbers: 5 for a folder owned by someone else, 1920 for a link.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

// The paths only, without creating or checking anything (for showing).
std::filesystem::path dataFolderPath();
std::filesystem::path settingsFolderPath();
std::filesystem::path workRootPath();
std::filesystem::path runtimeFolderPath();

// The folders, created when missing and checked.
std::error_code dataFolder(std::filesystem::path& out);
std::error_code settingsFolder(std::filesystem::path& out);
std::error_code workRoot(std::filesystem::path& out);
std::error_code runtimeFolder(std::filesystem::path& out);

// A new private folder (0700) inside the work root, named `prefix` followed by
// six random characters. The prefix must not hold "/" or "\" (87).
std::error_code makePrivateWorkFolder(std::string_view prefix, std::filesystem::path& out);

}  // namespace platform
