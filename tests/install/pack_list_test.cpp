// The effective add-on pack list that the installer, the diagnostics and the
// conflict checks share.
#include <gtest/gtest.h>

#include <fstream>

#include "install/conflict_checker.h"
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

    const ConflictChecker checker(game);
    const std::set<std::string> base = checker.baseGamePackNames();
    EXPECT_EQ(base.size(), builtInDlcPackNames().size() + 1);
    EXPECT_EQ(base.count("dlcpatch"), 1u);
    std::vector<Finding> findings;
    const std::vector<AddonPack> packs = checker.checkPackLocations(base, findings);
    ASSERT_EQ(packs.size(), 3u);
    EXPECT_EQ(packs[0].name, "gameonly");
    EXPECT_FALSE(packs[0].inModsFolder);
    EXPECT_EQ(packs[1].name, "modsonly");
    EXPECT_TRUE(packs[1].dlcRpfEncrypted);
    EXPECT_EQ(packs[2].name, "shared");
    EXPECT_TRUE(packs[2].inModsFolder);
    ASSERT_EQ(packs[2].vehicles.size(), 1u);
    EXPECT_EQ(packs[2].vehicles[0].modelName, "new");
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].severity, 1);
    EXPECT_EQ(findings[0].area, L"Vehicles");
    EXPECT_EQ(findings[0].title, L"Addon packs exist in both the game folder and the mods folder");
    EXPECT_EQ(findings[0].detail, L"the mods version is used: shared");
    EXPECT_EQ(checker.listAddonPacks().size(), 3u);

    // No mods folder: the game folder's add-on packs, no finding.
    fs::remove_all(game / "mods");
    findings.clear();
    const std::vector<AddonPack> alone = checker.checkPackLocations(checker.baseGamePackNames(), findings);
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_EQ(alone[1].name, "Shared");
    EXPECT_FALSE(alone[1].inModsFolder);
    EXPECT_TRUE(findings.empty());
}

TEST(PackList, NameLists) {
    const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
    EXPECT_EQ(formatNameList({}, 6), L"");
    EXPECT_EQ(formatNameList({eight.begin(), eight.begin() + 6}, 6), L"a, b, c, d, e, f");
    EXPECT_EQ(formatNameList(eight, 6), L"a, b, c, d, e, f, \u2026 (+2)");
    EXPECT_EQ(toWideDecimal(0), L"0");
}
