/*
 * Checks which Documents folder is chosen for a game folder: the one in the Proton or Wine prefix
 * that the game belongs to, or else the user's XDG one. The test builds the folder trees step by
 * step under a temporary root, with the environment pointed there, so each expectation depends on
 * what was created before it.
 */
#include "platform/documents.h"

#include "support/scoped_env.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

TEST(DocumentsTest, TheGamesPrefixHoldsTheDocumentsItWritesTo) {
    TempDir root;
    testsupport::ScopedEnv env;
    env.userFoldersIn(root.path());
    env.set("USER", "player");
    // No prefix: the XDG documents folder.
    EXPECT_EQ(platform::documentsFolder(root / "games/GTAV"), root / "home/Documents");
    EXPECT_EQ(platform::documentsFolder({}), root / "home/Documents");
    // A Steam library with the game's Proton prefix.
    fs::create_directories(root / "lib/steamapps/common/Grand Theft Auto V");
    fs::create_directories(root / "lib/steamapps/compatdata/271590/pfx/drive_c/users/steamuser/Documents");
    EXPECT_EQ(platform::documentsFolder(root / "lib/steamapps/common/Grand Theft Auto V"),
              root / "lib/steamapps/compatdata/271590/pfx/drive_c/users/steamuser/Documents");
    // A game inside a Wine prefix: its user's Documents, never Public's.
    root.write("home/.wine/system.reg", "WINE REGISTRY Version 2\n");
    fs::create_directories(root / "home/.wine/drive_c/users/Public/Documents");
    fs::create_directories(root / "home/.wine/drive_c/Program Files/Rockstar Games/Grand Theft Auto V");
    const fs::path game = root / "home/.wine/drive_c/Program Files/Rockstar Games/Grand Theft Auto V";
    // Only Public has a Documents folder in the prefix so far, so the answer falls back to the XDG
    // folder. Creating the one for "player", the name set in USER, changes it.
    EXPECT_EQ(platform::documentsFolder(game), root / "home/Documents");
    fs::create_directories(root / "home/.wine/drive_c/users/player/Documents");
    EXPECT_EQ(platform::documentsFolder(game), root / "home/.wine/drive_c/users/player/Documents");
}

}  // namespace
