// The effective add-on pack list that the installer, the diagnostics and the
// conflict checks share.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "install/addon_packs.h"
#include "support/links.h"
#include "support/pack_fixture.h"
#include "support/special_files.h"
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
    testsupport::removeTree(game / "mods");
    twice.clear();
    const std::vector<AddonPack> alone = installer::effectiveAddonPacks(game, installer::baseGamePackNames(game), &twice);
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_EQ(alone[1].name, "Shared");
    EXPECT_FALSE(alone[1].inModsFolder);
    EXPECT_TRUE(twice.empty());
}

namespace {

struct PackRow {
    std::string name;
    bool gamePack;
};

// Pack folders in the game's own dlcpacks of `game`, each with what `rows`
// says it holds, and a built-in pack: the game packs are the rows marked so,
// and every row is listed as an add-on pack, encrypted exactly when it is a
// game pack, each pack folder opened in the held dlcpacks folder (the same
// archives are read the same way).
void expectGamePacks(const fs::path& game, const std::vector<PackRow>& rows) {
    const fs::path own = game / "update/x64/dlcpacks";
    // A built-in name stays one however its folder looks.
    writePack(own / "MPBeach", {{"car"}});
    const std::set<std::string> base = installer::baseGamePackNames(game);
    const auto gamePacks = std::count_if(rows.begin(), rows.end(), [](const PackRow& r) { return r.gamePack; });
    EXPECT_EQ(base.size(), builtInDlcPackNames().size() + static_cast<std::size_t>(gamePacks));
    EXPECT_EQ(base.count("mpbeach"), 1u);
    for (const PackRow& row : rows) EXPECT_EQ(base.count(row.name), row.gamePack ? 1u : 0u) << row.name;

    testsupport::removeTree(own / "MPBeach");
    const std::vector<AddonPack> all = installer::effectiveAddonPacks(game, {}, nullptr);
    ASSERT_EQ(all.size(), rows.size());
    for (const AddonPack& pack : all) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const PackRow& r) { return pack.name == r.name; });
        ASSERT_NE(row, rows.end()) << pack.name;
        EXPECT_EQ(pack.dlcRpfEncrypted, row->gamePack) << pack.name;
        EXPECT_EQ(pack.folder, own / row->name);
    }
}

const testsupport::PackSpec kEncrypted{{}, false, true, true, {}, true};

}  // namespace

// The game's own packs are told by their encrypted dlc.rpf however its name
// is written; anything else at that name (an open archive, a folder, a FIFO)
// makes no game pack, and the FIFO is never waited on. Beside a case variant
// the exact name is the archive; two case variants without it make no
// archive at all.
TEST(PackList, GamePacksAreToldByTheirEncryptedArchive) {
    testsupport::TempDir dir;
    const fs::path game = dir / "game";
    const fs::path own = game / "update/x64/dlcpacks";
    std::vector<PackRow> rows = {{"exact", true}, {"upper", true}, {"open", false}, {"folder", false}};
    writePack(own / "exact", kEncrypted);
    writePack(own / "upper", kEncrypted);
    fs::rename(own / "upper/dlc.rpf", own / "upper/DLC.RPF");
    writePack(own / "open", {{"car"}});
    fs::create_directories(own / "folder/dlc.rpf");
    if (testsupport::kPosixFiles) {
        rows.push_back({"fifo", false});
        fs::create_directories(own / "fifo");
        ASSERT_TRUE(testsupport::makeFifo(own / "fifo/dlc.rpf"));
    }
    if (testsupport::kCaseSensitiveNames) {
        rows.insert(rows.end(), {{"exactopen", false}, {"exactsealed", true}, {"twocases", false}});
        const testsupport::Bytes sealed = testsupport::packRpf(kEncrypted);
        const testsupport::Bytes plain = testsupport::packRpf({{"car"}});
        const auto put = [&](const fs::path& file, const testsupport::Bytes& bytes) {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
        };
        put(own / "exactopen/dlc.rpf", plain);
        put(own / "exactopen/DLC.RPF", sealed);
        put(own / "exactsealed/dlc.rpf", sealed);
        put(own / "exactsealed/Dlc.Rpf", plain);
        put(own / "twocases/Dlc.rpf", sealed);
        put(own / "twocases/DLC.RPF", sealed);
    }
    expectGamePacks(game, rows);
    const std::vector<AddonPack> all = installer::effectiveAddonPacks(game, {}, nullptr);
    const auto open = std::find_if(all.begin(), all.end(), [](const AddonPack& p) { return p.name == "open"; });
    ASSERT_NE(open, all.end());
    ASSERT_EQ(open->vehicles.size(), 1u);
    EXPECT_EQ(open->vehicles[0].modelName, "car");
}

// An encrypted dlc.rpf reached through a link tells a game pack too.
TEST(PackList, GamePackArchiveReachedThroughALink) {
    testsupport::TempDir dir;
    const fs::path game = dir / "game";
    const fs::path own = game / "update/x64/dlcpacks";
    writePack(own / "exact", kEncrypted);
    writePack(dir / "elsewhere", kEncrypted);
    fs::create_directories(own / "linked");
    ASSERT_TRUE(testsupport::makeLink(dir / "elsewhere/dlc.rpf", own / "linked/dlc.rpf"));
    expectGamePacks(game, {{"exact", true}, {"linked", true}});
}
