// The effective add-on pack list that the installer, the diagnostics and the
// conflict checks share.
#include <gtest/gtest.h>

#include <fstream>

#include "install/addon_packs.h"
#include "support/pack_fixture.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::writePack;

TEST(PackList, EffectiveListAndPacksInBothFolders) {
    testsupport::TempDir dir;
    const fs::path game = dir / "game";
    const fs::path own = game / "update/x64/dlcpacks";
    const fs::path mods = game / "mods/update/x64/dlcpacks";
    writePack(own / "Shared", {{"old"}});
    writePack(own / "gameonly", {{"g"}});
    writePack(own / "dlcpatch", {{}, false, true, true, {}, true});
    writePack(mods / "DLCPATCH", {{"hidden"}});  // named like an encrypted game pack: the game's
    writePack(mods / "MPBEACH", {{"beach"}});    // a built-in name in any case
    writePack(mods / "shared", {{"new"}});
    writePack(mods / "modsonly", {{}, false, true, true, {}, true});  // encrypted only under mods: an add-on
    std::ofstream(mods / "file.txt") << "not a folder";

    const std::set<std::string> base = installer::baseGamePackNames(game);
    EXPECT_EQ(base.size(), builtInDlcPackNames().size() + 1);
    EXPECT_EQ(base.count("dlcpatch"), 1u);
    std::vector<std::string> twice;
    const std::vector<AddonPack> packs = installer::effectiveAddonPacks(game, base, &twice);
    ASSERT_EQ(packs.size(), 3u);
    EXPECT_EQ(packs[0].name, "gameonly");
    EXPECT_FALSE(packs[0].inModsFolder);
    EXPECT_EQ(packs[1].name, "modsonly");
    EXPECT_TRUE(packs[1].dlcRpfEncrypted);
    EXPECT_EQ(packs[2].name, "shared");
    EXPECT_TRUE(packs[2].inModsFolder);
    ASSERT_EQ(packs[2].vehicles.size(), 1u);
    EXPECT_EQ(packs[2].vehicles[0].modelName, "new");
    EXPECT_EQ(twice, std::vector<std::string>{"shared"});
    EXPECT_EQ(installer::listAddonPacks(game).size(), 3u);

    // No mods folder: the game folder's add-on packs, none found twice.
    fs::remove_all(game / "mods");
    twice.clear();
    const std::vector<AddonPack> alone = installer::effectiveAddonPacks(game, installer::baseGamePackNames(game), &twice);
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_EQ(alone[1].name, "Shared");
    EXPECT_FALSE(alone[1].inModsFolder);
    EXPECT_TRUE(twice.empty());
}
