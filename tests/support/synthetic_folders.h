#pragma once
// The synthetic folders of the program's own test modes ("--gui-test",
// "--layout-test"): a marked GTA V Legacy game folder, the folder of test
// archives (mod packages the scenario installs) and an empty snapshot folder.
// Every file comes from one table (synthetic_folders.cpp) and is made by the
// fixture builders here, so two runs write the same bytes.
//
// Used by the suite (tests/gui_scenario.sh) through the command
// `vintrel_synthetic_folders OUT`, which a person can run as well:
//   OUT/game       the game folder        (--game-dir)
//   OUT/archives   the test archives      (second value of --gui-test)
//   OUT/snapshots  the snapshot folder    (--snapshot-dir), empty
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Which of the three folders a file belongs to.
enum class SyntheticRoot { game, archives };

struct SyntheticFile {
    SyntheticRoot root;
    std::string path;   // relative, "/" separators
    std::string bytes;  // the whole content
};

// Every file of the game and archives folders, in a fixed order.
std::vector<SyntheticFile> syntheticFiles();

struct SyntheticFolders {
    std::filesystem::path game;
    std::filesystem::path archives;
    std::filesystem::path snapshots;
};

// Writes the three folders below `out` (which may exist; the three folders
// are removed first and written anew). Throws std::runtime_error on a write
// failure.
SyntheticFolders writeSyntheticFolders(const std::filesystem::path& out);

}  // namespace testsupport
