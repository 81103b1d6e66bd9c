#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "repair/fix_path_policy.h"
#include "support/links.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

struct GameFolder {
    testsupport::TempDir tmp;
    fs::path game = tmp / "game";
    GameFolder() {
        tmp.write("game/GTA5.exe", "MZ");
        fs::create_directories(game / "scripts");
    }
};

}  // namespace

TEST(FixPathPolicy, GameFolderChecks) {
    GameFolder g;
    fix::Plan plan;
    EXPECT_TRUE(fix::checkGameFolder(plan, g.game));
    EXPECT_TRUE(plan.blockers.empty());

    g.tmp.write("game/GTA5_Enhanced.exe", "MZ");
    EXPECT_FALSE(fix::checkGameFolder(plan, g.game));
    ASSERT_EQ(plan.blockers.size(), 1u);
    EXPECT_EQ(plan.blockers[0], "The folder is not a GTA V Legacy installation.");
    fs::remove(g.game / "GTA5_Enhanced.exe");
}

TEST(FixPathPolicy, GameFolderReachedThroughALinkIsRefused) {
    GameFolder g;
    // A junction to the game folder, and a game folder below a linked folder.
    ASSERT_TRUE(testsupport::makeLink(g.game, g.tmp / "junction"));
    ASSERT_TRUE(fs::is_symlink(g.tmp / "junction"));
    fix::Plan viaJunction;
    EXPECT_FALSE(fix::checkGameFolder(viaJunction, g.tmp / "junction"));
    ASSERT_EQ(viaJunction.blockers.size(), 1u);
    EXPECT_EQ(viaJunction.blockers[0],
              "The game folder is reached through a link to another place: " + (g.tmp / "junction").string());
    ASSERT_TRUE(testsupport::makeLink(g.tmp.path(), g.tmp / "above"));
    fix::Plan viaAbove;
    EXPECT_FALSE(fix::checkGameFolder(viaAbove, g.tmp / "above/game"));
    ASSERT_EQ(viaAbove.blockers.size(), 1u);
    EXPECT_EQ(viaAbove.blockers[0],
              "The game folder is reached through a link to another place: " + (g.tmp / "above").string());
}

TEST(FixPathPolicy, TargetChecksAddOneBlockerEach) {
    GameFolder g;
    g.tmp.write("game/scripts/a.dll", "x");
    fs::create_directories(g.game / "scripts/folder.dll");
    fs::create_directories(g.tmp / "elsewhere");

    struct Row {
        std::string path;
        bool ok;
        std::string blocker;
    };
    const Row rows[] = {
        {"scripts/a.dll", true, ""},
        {"scripts/new/b.dll", true, ""},
        {"../x.dll", false, "The path is not one this program writes to: ../x.dll"},
        {"scripts/\xff.dll", false, "The path is not one this program writes to: scripts/\xef\xbf\xbd.dll"},
        {"GTA5.exe", false, "This is one of the game's own files, which a repair never touches: GTA5.exe"},
        {"scripts/folder.dll", false, "A folder is in the place of a file: scripts/folder.dll"},
    };
    for (const auto& row : rows) {
        fix::Plan plan;
        EXPECT_EQ(fix::checkTarget(plan, g.game, row.path), row.ok) << row.path;
        if (row.ok) {
            EXPECT_TRUE(plan.blockers.empty()) << row.path;
        } else {
            ASSERT_EQ(plan.blockers.size(), 1u) << row.path;
            EXPECT_EQ(plan.blockers[0], row.blocker);
        }
    }
}

TEST(FixPathPolicy, ATargetBelowALinkedFolderIsRefused) {
    GameFolder g;
    fs::create_directories(g.tmp / "elsewhere");
    ASSERT_TRUE(testsupport::makeLink(g.tmp / "elsewhere", g.game / "plugins"));
    ASSERT_TRUE(fs::is_symlink(g.game / "plugins"));
    fix::Plan plan;
    EXPECT_FALSE(fix::checkTarget(plan, g.game, "plugins/x.dll"));
    ASSERT_EQ(plan.blockers.size(), 1u);
    EXPECT_EQ(plan.blockers[0],
              "A folder on the way to the file is a link to another place: " + (g.game / "plugins").string());
}

TEST(FixPathPolicy, IsRegularFile) {
    GameFolder g;
    EXPECT_TRUE(fix::isRegularFile(g.game / "GTA5.exe"));
    EXPECT_FALSE(fix::isRegularFile(g.game / "scripts"));
    EXPECT_FALSE(fix::isRegularFile(g.game / "missing"));
}

TEST(FixPathPolicy, IsRegularFileDoesNotFollowLinks) {
    GameFolder g;
    ASSERT_TRUE(testsupport::makeLink(g.game / "GTA5.exe", g.game / "link.exe"));
    ASSERT_TRUE(fs::is_symlink(g.game / "link.exe"));
    EXPECT_FALSE(fix::isRegularFile(g.game / "link.exe"));
}
