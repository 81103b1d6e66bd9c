#pragma once
// Per-user folders.
//
//   data      $XDG_DATA_HOME/vintrel    (default ~/.local/share/vintrel)
//   settings  $XDG_CONFIG_HOME/vintrel  (default ~/.config/vintrel)
//   work      $XDG_CACHE_HOME/vintrel/tmp (default ~/.cache/vintrel/tmp); private
//             work folders are made inside it (platform/heldfolder)
//   locks     <home of the account in the password database>/.local/state/vintrel/locks;
//             lock files of named mutexes, the same for every session of the
//             account whatever its environment says
//
// An XDG variable that is unset, empty or not absolute is ignored. Folders are
// created on demand with mode 0700. The data folder must be owned by the
// current user. The work root and the lock folder are reached from a base (the
// cache folder, the account's home) resolved once, each step below it opened
// relative to the one held before; the folders on the way are the user's to
// lay out (a home or ~/.cache that is a link, a group-writable home under a
// per-user group), only the final folder is held to the rules: the user's own,
// not a link, not writable by group or others (other group or other bits are
// taken away). Failures are error codes with Windows numbers: 5 for a folder
// owned by someone else or writable by others, 1920 for a link.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The user's home ($HOME when absolute, else the password database's) and the
// XDG data and config homes ($XDG_DATA_HOME, default ~/.local/share;
// $XDG_CONFIG_HOME, default ~/.config), where other programs keep their files.
std::filesystem::path homeFolderPath();
std::filesystem::path dataHomePath();
std::filesystem::path configHomePath();

// The paths only, without creating or checking anything (for showing).
std::filesystem::path dataFolderPath();
std::filesystem::path settingsFolderPath();
std::filesystem::path workRootPath();
std::filesystem::path lockFolderPath();

// The folders, created when missing and checked.
std::error_code dataFolder(std::filesystem::path& out);
std::error_code settingsFolder(std::filesystem::path& out);
std::error_code workRoot(std::filesystem::path& out);
std::error_code lockFolder(std::filesystem::path& out);
// The lock folder of an account whose home is `home` (what lockFolder uses).
std::error_code lockFolderBelow(const std::filesystem::path& home, std::filesystem::path& out);

// The private folder `name` (one plain name) inside the work root, made when
// missing and checked like the work root itself (the user's own, not a link,
// no group or other bits); for callers that keep fixed names below it.
std::error_code workSubfolder(std::string_view name, std::filesystem::path& out);

// The name of the user this program runs as (the account's login name);
// empty when the system does not tell it.
std::string currentUserName();

// This computer's name on the network; empty when the system does not tell it.
std::string computerName();

}  // namespace platform
