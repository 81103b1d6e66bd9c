#include "game/game_search.h"
#include "game/gamedir.h"

#include "support/crash.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using platform::RegistryRoot;
using testsupport::TempDir;

namespace {

class GameSearchTest : public ::testing::Test {
protected:
    void SetUp() override { env.userFoldersIn(dir.path()); }

    fs::path makeGame(const fs::path& rel) const {
        dir.write(rel / "GTA5.exe", "x");
        fs::create_directories(dir / rel / "update");
        return dir / rel;
    }
    static void setString(RegistryRoot root, const std::string& key, const std::string& name, const std::string& text) {
        platform::RegistryValue v;
        v.text = text;
        ASSERT_FALSE(platform::writeRegistryValue(root, key, name, v));
    }
    static std::vector<std::string> labels(const std::vector<GameCandidate>& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.label);
        return out;
    }

    TempDir dir;
    testsupport::ScopedEnv env;
};

TEST_F(GameSearchTest, OverrideReplacesTheSearch) {
    const fs::path game = makeGame("game");
    // The override lasts for the process: try it in a child.
    const auto end = testsupport::runInChild([&] {
        gamedir::setCandidateOverride({});
        if (!gamedir::findInstallations().empty()) return 1;
        gamedir::setCandidateOverride({game, dir / "not-a-game", game / "." });
        const auto found = gamedir::findInstallations();
        if (found.size() != 2) return 2;  // both spellings stay, unresolved
        if (found[0].folder != game || found[1].folder != game / ".") return 3;
        if (found[0].label != "Test" || found[0].folderKind != 2 || !found[0].isGameFolder) return 4;
        return 0;
    });
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
}

TEST_F(GameSearchTest, RegistrySourcesAndTheFirstFinderKeepsAFolder) {
    const fs::path game = makeGame("Games/GTAV");
    fs::create_directory_symlink(game, dir / "via-link");
    setString(RegistryRoot::localMachine, "SOFTWARE\\WOW6432Node\\Rockstar Games\\Grand Theft Auto V", "InstallFolder",
              (dir / "via-link").string());
    setString(RegistryRoot::localMachine, "SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "InstallFolder",
              (dir / "no-game").string());
    const auto rockstar = gamedir::fromRockstarRegistry();
    ASSERT_EQ(rockstar.size(), 1u);
    EXPECT_EQ(rockstar[0].folder, dir / "via-link");
    EXPECT_EQ(rockstar[0].folderKind, 0);  // filled in later

    std::vector<GameCandidate> result;
    gamedir::addCandidate(result, rockstar);
    gamedir::addCandidate(result, gamedir::fromCommonFoldersOn({dir.path().string()}));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].label, "Rockstar");
    EXPECT_EQ(result[0].folder, fs::canonical(game));
    EXPECT_EQ(result[0].folderKind, 2);

    // The uninstall entry's second key.
    setString(RegistryRoot::localMachine,
              "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5EFC6C07-6B87-43FC-9524-F9E967241741}",
              "InstallLocation", game.string());
    const auto uninstall = gamedir::fromUninstallKey();
    ASSERT_EQ(uninstall.size(), 1u);
    EXPECT_EQ(uninstall[0].label, "Rockstar");
}

TEST_F(GameSearchTest, RegistryStringsOver260BytesAreRefused) {
    setString(RegistryRoot::localMachine, "K", "Short", std::string(259, 'a'));
    setString(RegistryRoot::localMachine, "K", "Long", std::string(260, 'a'));
    platform::RegistryValue dword;
    dword.type = platform::RegistryType::dword;
    ASSERT_FALSE(platform::writeRegistryValue(RegistryRoot::localMachine, "K", "Number", dword));
    EXPECT_EQ(gamedir::readRegistryString(RegistryRoot::localMachine, "K", "Short").size(), 259u);
    EXPECT_EQ(gamedir::readRegistryString(RegistryRoot::localMachine, "K", "Long"), "");
    EXPECT_EQ(gamedir::readRegistryString(RegistryRoot::localMachine, "K", "Number"), "");
    EXPECT_EQ(gamedir::readRegistryString(RegistryRoot::localMachine, "K", "Missing"), "");
}

TEST_F(GameSearchTest, SteamFolderFromTheMachineKeyBeforeTheWow64Key) {
    setString(RegistryRoot::currentUser, "SOFTWARE\\Valve\\Steam", "SteamPath", "");
    setString(RegistryRoot::localMachine, "SOFTWARE\\Valve\\Steam", "InstallPath", (dir / "steam-a").string());
    setString(RegistryRoot::currentUser, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "SteamPath", (dir / "steam-b").string());
    const auto folders = gamedir::steamFolders();
    ASSERT_GE(folders.size(), 1u);
    EXPECT_EQ(folders[0], dir / "steam-a");
    // Then the Linux client's folders.
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[1], dir / "home/.local/share/Steam");
    EXPECT_EQ(folders[2], dir / "home/.steam/steam");
}

TEST_F(GameSearchTest, SteamLibrariesAndAppManifests) {
    const fs::path steam = dir / "steam";
    // Library 1 (the Steam folder itself): the manifest names a folder that is no
    // game folder, while "Grand Theft Auto V" is one.
    makeGame("steam/steamapps/common/Grand Theft Auto V");
    dir.write("steam/steamapps/appmanifest_271590.acf",
              "\"AppState\"\n{\n\t\"installdir\"\t\t\"Old\"\n\t\"installdir\"\t\t\"Broken\"\n}\n");
    fs::create_directories(steam / "steamapps/common/Broken");
    // Library 2, written with doubled backslashes as Steam does on Windows, and
    // a manifest whose installdir is the game.
    makeGame("libs/second/steamapps/common/GTAV-renamed");
    dir.write("libs/second/steamapps/appmanifest_271590.acf", "\t\"installdir\"\t\t\"GTAV-renamed\"\n");
    std::string vdf = "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (dir / "libs").string() +
                      "\\\\second\"\n\t}\n\t\"path\" \"no closing quote\n\t\"path\"\t\"" + (dir / "nothing").string() +
                      "\"\n}\n";
    dir.write("steam/steamapps/libraryfolders.vdf", vdf);
    const auto found = gamedir::fromSteamFolder(steam);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].folder, steam / "steamapps/common/Grand Theft Auto V");
    EXPECT_EQ(found[1].folder, dir / "libs/second/steamapps/common/GTAV-renamed");
    EXPECT_EQ(labels(found), (std::vector<std::string>{"Steam", "Steam"}));
}

TEST_F(GameSearchTest, LinuxSteamClientFolderIsSearched) {
    makeGame("home/.local/share/Steam/steamapps/common/Grand Theft Auto V");
    fs::create_directories(dir / "home/.steam");
    fs::create_directory_symlink(dir / "home/.local/share/Steam", dir / "home/.steam/steam");
    std::vector<GameCandidate> result;
    gamedir::addCandidate(result, gamedir::fromSteam());
    ASSERT_EQ(result.size(), 1u);  // found twice, kept once
    EXPECT_EQ(result[0].label, "Steam");
    EXPECT_EQ(result[0].folderKind, 2);
}

TEST_F(GameSearchTest, EpicManifests) {
    const fs::path programData = dir / "ProgramData";
    setString(RegistryRoot::localMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
              "Common AppData", programData.string());
    const fs::path game = makeGame("Epic Games/GTAV");
    const fs::path manifests = programData / "Epic/EpicGamesLauncher/Data/Manifests";
    // The location with every "/" escaped as "\/" is read back unescaped.
    std::string escaped;
    for (char c : game.string()) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    dir.write(fs::relative(manifests / "a.item", dir.path()),
              "{\n\t\"DisplayName\": \"Grand Theft Auto V\",\n\t\"InstallLocation\": \"" + escaped + "\"\n}");
    dir.write(fs::relative(manifests / "b.ITEM", dir.path()),
              "{\"DisplayName\": \"GTA5\", \"InstallLocation\": \"" + game.string() + "\"}");
    dir.write(fs::relative(manifests / "c.item", dir.path()),
              "{\"DisplayName\": \"Other game\", \"InstallLocation\": \"" + game.string() + "\"}");
    const auto found = gamedir::fromEpicManifests();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].folder, game);
    EXPECT_EQ(found[0].label, "Epic");
}

TEST_F(GameSearchTest, CommonFoldersOfDrivesAndKnownFolders) {
    makeGame("drive/Games/GTA V");
    makeGame("drive/GTAV");
    makeGame("pf86/Steam/steamapps/common/Grand Theft Auto V");
    setString(RegistryRoot::localMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir (x86)",
              (dir / "pf86").string());
    const auto found = gamedir::fromCommonFoldersOn({(dir / "drive").string()});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].folder, dir / "drive/Games/GTA V");  // table order
    EXPECT_EQ(found[1].folder, dir / "drive/GTAV");
    EXPECT_EQ(found[2].folder, dir / "pf86/Steam/steamapps/common/Grand Theft Auto V");
    EXPECT_EQ(labels(found), (std::vector<std::string>{"Manual", "Manual", "Manual"}));
    // The real drives are mount points; the root is the empty text.
    for (const auto& d : gamedir::fixedDrives()) EXPECT_TRUE(d.empty() || d[0] == '/') << d;
}

TEST(GameFolderListTest, FolderKeysAndSameFolder) {
    EXPECT_TRUE(gamedir::sameFolder("/Games/GTAV/", "\\games\\gtav"));
    EXPECT_TRUE(gamedir::sameFolder("/a/./b/../GTAV//", "/A/gtav"));
    EXPECT_FALSE(gamedir::sameFolder("", ""));
    EXPECT_FALSE(gamedir::sameFolder("/a", ""));
    EXPECT_FALSE(gamedir::sameFolder("/a/b", "/a/c"));
    EXPECT_EQ(gamedir::folderKey("/"), "\\");
    EXPECT_EQ(gamedir::folderKey("/Games/GTAV/"), "\\games\\gtav");
}

TEST(GameFolderListTest, RememberFolder) {
    std::vector<fs::path> list;
    for (int i = 0; i < 12; ++i) list.emplace_back("/g" + std::to_string(i));
    auto out = gamedir::rememberFolder("/new", list);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0], "/new");
    EXPECT_EQ(out[9], "/g8");
    out = gamedir::rememberFolder("/G3/", list);
    EXPECT_EQ(out[0], "/G3/");
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const fs::path& p) { return gamedir::sameFolder(p, "/g3"); }), 1);
    EXPECT_EQ(gamedir::rememberFolder("", list), list);
    // Entries equal to each other but not to the folder all stay; empty ones go.
    EXPECT_EQ(gamedir::rememberFolder("/x", {"/a", "", "/A"}), (std::vector<fs::path>{"/x", "/a", "/A"}));
}

TEST(GameFolderListTest, JoinSplitAndMerge) {
    EXPECT_EQ(gamedir::joinList({"/a", "/b|c", "", "/d"}), "/a|/d");
    EXPECT_EQ(gamedir::splitList("|/a||/b|"), (std::vector<fs::path>{"/a", "/b"}));
    std::string many;
    for (int i = 0; i < 12; ++i) many += "/g" + std::to_string(i) + "|";
    EXPECT_EQ(gamedir::splitList(many).size(), 10u);

    TempDir dir;
    dir.write("one/GTA5.exe", "x");
    fs::create_directories(dir / "one/update");
    dir.write("two/GTA5.exe", "x");
    fs::create_directories(dir / "two/x64");
    dir.write("enh/GTA5_Enhanced.exe", "x");
    const auto merged = gamedir::mergeGameFolders({dir / "one", "", dir / "enh", dir / "missing"},
                                                  {dir / "one/", dir / "two"});
    EXPECT_EQ(merged, (std::vector<fs::path>{dir / "one", dir / "two"}));
}

}  // namespace
