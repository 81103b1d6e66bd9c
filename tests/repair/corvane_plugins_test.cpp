#include "repair/corvane_plugins.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

void makeSparse(const fs::path& file, std::uint64_t size, std::string_view tail) {
    fs::create_directories(file.parent_path());
    int err = 0;
    const platform::UniqueFd fd =
        platform::openPath(file, platform::Open::write | platform::Open::create | platform::Open::truncate, err);
    ASSERT_TRUE(fd.valid()) << err;
    // Grown to its size first, so that the file is sparse where the system can make it so.
    ASSERT_EQ(platform::truncateFd(fd.get(), size), 0);
    ASSERT_EQ(platform::pwriteFull(fd.get(), tail.data(), tail.size(), size - tail.size()), 0);
}

}  // namespace

TEST(CorvanePlugins, TakesPluginsNamingTheFrameworkExactlyAndSkipsItsOwnDll) {
    TempDir game;
    game.write("GTA5.exe", "MZ");
    game.write("plugins/Corvane.DLL", "Corvane itself");               // the framework: never taken
    game.write("plugins/Zeta.dll", std::string(100, 'x') + "Corvane");  // taken
    game.write("plugins/alpha.dll", "uses corvane in lower case");      // wrong case: not taken
    game.write("plugins/Beta.dll", "CorvaneX");                         // taken
    game.write("plugins/notes.dll.txt", "Corvane");                     // further extension: no .dll
    game.write("plugins/Gamma.DlL", "Corvane");                         // extension in any case
    game.write("plugins/Corvane/Inner.dll", "Corvane");                 // not directly in plugins
    fs::create_directories(game / "plugins/Folder.dll");                // a folder is no file
    game.write("plugins/.dll", "Corvane");                              // only a leading dot: no extension
    EXPECT_EQ(findCorvaneDll(game.path()), (std::vector<std::string>{"Beta.dll", "Gamma.DlL", "Zeta.dll"}));
}

TEST(CorvanePlugins, NoPluginsFolderOrOnlyTheFrameworkGivesNothing) {
    TempDir game;
    game.write("GTA5.exe", "MZ");
    EXPECT_TRUE(findCorvaneDll(game.path()).empty());
    game.write("plugins/corvane.dll", "Corvane");
    EXPECT_TRUE(findCorvaneDll(game.path()).empty());
}

TEST(CorvanePlugins, PluginsFolderFoundWithoutRegardToCase) {
    TempDir game;
    game.write("PLUGINS/Callouts.dll", "Corvane");
    EXPECT_EQ(findCorvaneDll(game.path()), std::vector<std::string>{"Callouts.dll"});
}

TEST(CorvanePlugins, ByteSearchFindsMatchesAcrossReadPiecesAndStopsAtTheSizeLimit) {
    TempDir dir;
    // The name straddles the boundary of the 1 MiB read pieces.
    std::string content(1 << 20, 'a');
    content.replace((1 << 20) - 3, 3, "Cor");
    content += "vane";
    const fs::path across = dir.write("across.dll", content);
    EXPECT_TRUE(fileContainsBytes(across, "Corvane"));
    EXPECT_FALSE(fileContainsBytes(across, "Corvanes"));
    EXPECT_TRUE(fileContainsBytes(across, ""));

    makeSparse(dir / "limit.dll", 33554432, "Corvane");
    makeSparse(dir / "over.dll", 33554433, "Corvane");
    EXPECT_TRUE(fileContainsBytes(dir / "limit.dll", "Corvane"));
    EXPECT_FALSE(fileContainsBytes(dir / "over.dll", "Corvane"));
    EXPECT_FALSE(fileContainsBytes(dir / "missing.dll", ""));
}
