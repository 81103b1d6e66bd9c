// The install of a plugin file or an archive of plugins: which files of an
// archive are installed, and the whole run on a small archive.
#include "install/plugin_file_install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "support/archives.h"
#include "support/game_fixture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

TEST(PluginInstallChoice, FilesOfTheChosenKind) {
    struct Case {
        std::vector<fs::path> files;
        const char* ext;
        std::vector<std::string> selected;
        std::size_t skipped;
        const char* error;  // start of the error, "" none
    } cases[] = {
        {{"x/Plugin.dll", "x/Plugin.ini", "readme.txt"}, ".dll", {"x/Plugin.dll", "x/Plugin.ini"}, 1, ""},
        {{"a/Plugin.dll", "b/plugin.DLL"}, ".dll", {}, 0, "The archive has more than one file named plugin.DLL."},
        {{"Other.ini", "Plugin.dll"}, ".dll", {"Plugin.dll"}, 1, ""},
        {{"x.asi", "x.ini"}, ".asi", {"x.asi", "x.ini"}, 0, ""},
        {{"a.asi", "b.asi"}, ".dll", {}, 2, "The archive contains no plugin file of the chosen kind"},
        {{"P.dll", ".ini"}, ".dll", {"P.dll"}, 1, ""},             // ".ini" has no extension
        {{"P.dll", "p.JSON", "p.xml"}, ".dll", {"P.dll", "p.JSON", "p.xml"}, 0, ""},
    };
    for (const Case& c : cases) {
        const auto choice = installer::chooseInstallFiles(c.files, c.ext);
        std::vector<std::string> got;
        for (const fs::path& p : choice.selected) got.push_back(p.string());
        EXPECT_EQ(got, c.selected) << c.files.front();
        if (*c.error) {
            EXPECT_EQ(choice.error.rfind(c.error, 0), 0u) << choice.error;
        } else {
            EXPECT_EQ(choice.error, "");
            EXPECT_EQ(choice.skipped, c.skipped) << c.files.front();
        }
    }
    std::string stem, ext;
    for (const auto& [name, wantStem, wantExt] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{".ini", ".ini", ""},
                                                                         {"..", "..", ""},
                                                                         {"a.b.ini", "a.b", ".ini"},
                                                                         {"x.dll:stream", "x", ".dll"},
                                                                         {"noext", "noext", ""}}) {
        installer::splitName(name, stem, ext);
        EXPECT_EQ(stem, wantStem) << name;
        EXPECT_EQ(ext, wantExt) << name;
    }
}

// The work folder lies in the user's cache folder, which other test programs
// running at the same time share: the test uses a cache folder of its own.
TEST(PluginFileInstall, AnArchiveInstallsThePluginAndItsSettingsAndTwoOfOneNameNothing) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.workFoldersIn(dir / "cache");
    const fs::path game = dir / "game";
    testsupport::makeGameFolder(game, {});
    const fs::path zip = dir / "MyPlugin.zip";
    ASSERT_TRUE(testsupport::writeZip(zip, {{"MyPlugin/Plugin.dll", "plugin"},
                                            {"MyPlugin/Plugin.ini", "settings"},
                                            {"readme.txt", "read me"}}));
    installer::PluginFileInstall input;
    input.file = zip;
    input.folder = "plugins";
    input.type = InstallType::ragePlugin;
    input.mainExtension = ".dll";
    input.gameDir = game;
    input.snapshotDir = dir / "snapshots";
    fs::path extracted;
    const auto done = installer::installPluginFile(
        input, [](std::uint64_t, std::uint64_t, const std::string&) {},
        [&extracted](const fs::path& folder) { extracted = folder; });
    EXPECT_TRUE(done.ok) << done.message;
    EXPECT_EQ(done.message, "");
    EXPECT_EQ(done.files, 2u);
    EXPECT_EQ(done.skipped, 1u);
    std::ifstream dll(game / "plugins/Plugin.dll"), ini(game / "plugins/Plugin.ini");
    std::string a, b;
    std::getline(dll, a);
    std::getline(ini, b);
    EXPECT_EQ(a, "plugin");
    EXPECT_EQ(b, "settings");
    EXPECT_FALSE(fs::exists(game / "plugins/readme.txt"));
    EXPECT_FALSE(extracted.empty());
    EXPECT_FALSE(fs::exists(extracted));

    const fs::path twice = dir / "Twice.zip";
    ASSERT_TRUE(testsupport::writeZip(twice, {{"a/Other.dll", "1"}, {"b/other.DLL", "2"}}));
    input.file = twice;
    const auto refused = installer::installPluginFile(input, [](std::uint64_t, std::uint64_t, const std::string&) {});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message.rfind("The archive has more than one file named other.DLL.", 0), 0u) << refused.message;
    EXPECT_FALSE(fs::exists(game / "plugins/Other.dll"));
}

}  // namespace
