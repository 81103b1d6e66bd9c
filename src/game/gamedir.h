#pragma once
// Game folder kinds and game detection: what a folder is (missing, not a game
// folder, GTA V Legacy or Enhanced), which game executable, version and build
// it holds, and the file version of an executable or DLL. Free functions
// without state; nothing throws, every file-system error counts as "not there".
//
// Names inside the folder match without regard to ASCII letter case, as the
// game's own file system would match them.
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/helpers.h"  // isLegacyGameExe lives there, below its other users

// The detected game.
struct GameInfo {
    bool found = false;
    bool enhanced = false;          // the executable found is GTA5_Enhanced.exe
    std::filesystem::path exe;      // empty when none
    std::string version;            // getFileVersion of exe; empty when none or unreadable
    std::int32_t build = 0;         // the third number of version; 0 when not found
};

namespace gamedir {

// Folder kinds, shared by every subsystem that shows or tests a folder's state.
enum FolderKind : std::int32_t { kMissing = 0, kNotGameFolder = 1, kLegacy = 2, kEnhanced = 3 };

// A directory (links followed) holding an entry "GTA5.exe" or "PlayGTAV.exe"
// and an entry "update" or "x64" (any type).
bool isGameFolder(const std::filesystem::path& folder);

// 0 missing (empty text, not there, not a directory), 3 when an entry
// "GTA5_Enhanced.exe" exists, 2 for a game folder, else 1.
std::int32_t folderKind(const std::filesystem::path& folder);

// What keeps `folder` from being a GTA V Legacy folder, as the end of a
// sentence in English ("it has no GTA5.exe or PlayGTAV.exe"); "" for a Legacy
// folder. The caller translates it.
std::string whatLegacyFolderLacks(const std::filesystem::path& folder);

// The entry at `rel` below `folder` as the game's file system finds it: each
// component matched without regard to ASCII case (the exact name first), links
// followed. Empty when it is not there or two names match.
std::filesystem::path entryIn(const std::filesystem::path& folder, const std::string& rel);

}  // namespace gamedir

// The game executable of the folder (the Enhanced one preferred), its version
// and build.
GameInfo detectGame(const std::filesystem::path& folder);

// The four numbers of the file's version resource joined with ".", trailing
// ".0" groups removed (1.0.3095.0 gives 1.0.3095, 0.0.0.0 gives 0); "" when the
// version cannot be read.
std::string getFileVersion(const std::filesystem::path& file);
