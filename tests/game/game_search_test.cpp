/*
 * Checks how installed copies of the game are found through the registry, Steam libraries, Epic
 * manifests, common folders and Linux launchers' prefixes. The sources return folders as they
 * found them; addCandidate then resolves each path, drops folders already listed and fills in the
 * kind, so the order in which sources are added decides whose label stays. Folder lists, with
 * their comparing, joining and merging, are tested apart. Every search runs against a temporary
 * home, and registry values are written through a scoped registry.
 */
#include "game/game_search.h"
#include "game/gamedir.h"

#include "platform/wine_prefixes.h"
#include "support/links.h"
#include "support/crash.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/test_registry.h"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;
using platform::RegistryRoot;
using testsupport::TempDir;

namespace {

// Sends the user's folders into the temporary folder, so the searches do not pick up the real
// home. dir is declared first and so is destroyed last, after env and registry.
class GameSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.userFoldersIn(dir.path());
        // A fatal failure in SetUp keeps the test body from running, so no test writes to a
        // registry that is not ready.
        ASSERT_TRUE(registry.ready());
    }

    // GTA5.exe together with an update folder is what the search accepts as a game; the
    // executable's content does not matter.
    fs::path makeGame(const fs::path& rel) const {
        dir.write(rel / "GTA5.exe", "x");
        fs::create_directories(dir / rel / "update");
        return dir / rel;
    }
    // ASSERT macros need a function that returns void. A failure here leaves only this helper, and
    // the calling test goes on. writeRegistryValue returns something false on success.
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
    testsupport::ScopedRegistry registry;
};

// The cases of Linux's own places: its Steam clients, Wine and Proton prefixes.
#define SKIP_ON_WINDOWS()                                                                         \
    if (platform::windowsProgramsRunNatively()) GTEST_SKIP() << "Linux's Steam clients and Wine prefixes"

// The override lasts for the process: it is tried in a child.
const testsupport::ChildBody kOverride("game-search-override", [](const testsupport::ChildArgs& args) {
    // at() throws if the parent passed too few arguments, rather than reading past the end.
    const fs::path game(args.at(0)), notAGame(args.at(1));
    // An empty override still replaces the search: nothing is found, not the folders of this
    // machine.
    gamedir::setCandidateOverride({});
    if (!gamedir::findInstallations().empty()) return 1;
    // The folder without a game is dropped, while the same game spelled with a trailing "." is
    // kept as a second entry.
    gamedir::setCandidateOverride({game, notAGame, game / "."});
    const auto found = gamedir::findInstallations();
    if (found.size() != 2) return 2;  // both spellings stay, unresolved
    // Paths compare part by part without touching the disk, so the two spellings differ and their
    // order can be checked.
    if (found[0].folder != game || found[1].folder != game / ".") return 3;
    if (found[0].label != "Test" || found[0].folderKind != 2 || !found[0].isGameFolder) return 4;
    return 0;
});

TEST_F(GameSearchTest, OverrideReplacesTheSearch) {
    const fs::path game = makeGame("game");
    // The exit code tells which check failed: 1 for a search that was not replaced, 2 for the
    // count, 3 for the folders, 4 for the label, kind or flag.
    const auto end = testsupport::runChild(kOverride, {game.string(), (dir / "not-a-game").string()});
    // Separates a normal end from a crash, for which the exit code alone would say little.
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
}

TEST_F(GameSearchTest, AFolderReachedThroughALinkIsKeptOnceByItsRealPath) {
    const fs::path game = makeGame("Games/GTAV");
    ASSERT_TRUE(testsupport::makeLink(game, dir / "via-link"));
    setString(RegistryRoot::localMachine, "SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "InstallFolder",
              (dir / "via-link").string());
    const auto rockstar = gamedir::fromRockstarRegistry();
    ASSERT_EQ(rockstar.size(), 1u);
    // The source gives the path as the registry has it, still through the link.
    EXPECT_EQ(rockstar[0].folder, dir / "via-link");
    std::vector<GameCandidate> result;
    gamedir::addCandidate(result, rockstar);
    // The temporary folder stands for a drive, where the search finds Games/GTAV directly. That
    // resolves to the folder already listed, so the entry is dropped and "Rockstar" stays.
    gamedir::addCandidate(result, gamedir::fromCommonFoldersOn({dir.path().string()}));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].label, "Rockstar");
    EXPECT_EQ(result[0].folder, fs::canonical(game));
}

TEST_F(GameSearchTest, RegistrySourcesAndTheFirstFinderKeepsAFolder) {
    const fs::path game = makeGame("Games/GTAV");
    // The same folder written with a "." in it, to show that the source leaves the spelling alone
    // and addCandidate tidies it.
    const fs::path spelled = dir / "Games" / "." / "GTAV";
    setString(RegistryRoot::localMachine, "SOFTWARE\\WOW6432Node\\Rockstar Games\\Grand Theft Auto V", "InstallFolder",
              spelled.string());
    // A key that names a folder without a game adds no entry, and does not stop the other key from
    // being used.
    setString(RegistryRoot::localMachine, "SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "InstallFolder",
              (dir / "no-game").string());
    const auto rockstar = gamedir::fromRockstarRegistry();
    ASSERT_EQ(rockstar.size(), 1u);
    EXPECT_EQ(rockstar[0].folder, spelled);
    EXPECT_EQ(rockstar[0].folderKind, 0);  // filled in later

    std::vector<GameCandidate> result;
    gamedir::addCandidate(result, rockstar);
    gamedir::addCandidate(result, gamedir::fromCommonFoldersOn({dir.path().string()}));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].label, "Rockstar");
    EXPECT_EQ(result[0].folder, fs::canonical(game));
    // addCandidate has looked at the folder by now and replaced the 0.
    EXPECT_EQ(result[0].folderKind, 2);

    // The uninstall entry's second key.
    setString(RegistryRoot::localMachine,
              "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5EFC6C07-6B87-43FC-9524-F9E967241741}",
              "InstallLocation", game.string());
    // Only one of the uninstall keys is set, so the source must go on when another is missing.
    const auto uninstall = gamedir::fromUninstallKey();
    ASSERT_EQ(uninstall.size(), 1u);
    EXPECT_EQ(uninstall[0].label, "Rockstar");
}

TEST_F(GameSearchTest, RegistryStringsOver260BytesAreRefused) {
    // 259 characters and the closing zero make 260 bytes, the most accepted. 260 characters make
    // 261 and are refused whole, not cut, since a shortened path could name another folder.
    setString(RegistryRoot::localMachine, "K", "Short", std::string(259, 'a'));
    setString(RegistryRoot::localMachine, "K", "Long", std::string(260, 'a'));
    platform::RegistryValue dword;
    dword.type = platform::RegistryType::dword;
    ASSERT_FALSE(platform::writeRegistryValue(RegistryRoot::localMachine, "K", "Number", dword));
    EXPECT_EQ(gamedir::readRegistryString(RegistryRoot::localMachine, "K", "Short").size(), 259u);
    EXPECT_EQ(gamedir::readRegistryString(RegistryRoot::localMachine, "K", "Long"), "");
    // A value that is not text reads as empty, just like a missing one, so the caller cannot tell
    // the two apart.
    EXPECT_EQ(gamedir::readRegistryString(RegistryRoot::localMachine, "K", "Number"), "");
    EXPECT_EQ(gamedir::readRegistryString(RegistryRoot::localMachine, "K", "Missing"), "");
}

TEST_F(GameSearchTest, SteamFolderFromTheMachineKeyBeforeTheWow64Key) {
    // An empty SteamPath is passed over and the search goes on to the machine key.
    setString(RegistryRoot::currentUser, "SOFTWARE\\Valve\\Steam", "SteamPath", "");
    setString(RegistryRoot::localMachine, "SOFTWARE\\Valve\\Steam", "InstallPath", (dir / "steam-a").string());
    setString(RegistryRoot::currentUser, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "SteamPath", (dir / "steam-b").string());
    fs::create_directories(dir / "home/.local/share/Steam");
    fs::create_directories(dir / "home/.steam/steam");
    const auto folders = gamedir::steamFolders();
    // Stops the test before the first element is read from an empty list.
    ASSERT_GE(folders.size(), 1u);
    EXPECT_EQ(folders[0], dir / "steam-a");
    // Then the Linux clients' folders that exist (Windows has none).
    if (platform::windowsProgramsRunNatively()) {
        EXPECT_EQ(folders.size(), 1u);
        return;
    }
    // One folder from the registry and two from the home: steam-b is not added once steam-a has
    // been found.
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
    // The folder exists but holds no game, so the manifest alone leads nowhere and the usual
    // folder name has to be tried.
    fs::create_directories(steam / "steamapps/common/Broken");
    // Library 2, written with doubled backslashes as Steam does on Windows, and
    // a manifest whose installdir is the game.
    makeGame("libs/second/steamapps/common/GTAV-renamed");
    dir.write("libs/second/steamapps/appmanifest_271590.acf", "\t\"installdir\"\t\t\"GTAV-renamed\"\n");
    // In the file the path reads libs, two backslashes, second, which must come out as
    // libs/second. After it come an entry without a closing quote and a library that does not
    // exist; neither may add a folder or lose the good ones.
    std::string vdf = "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (dir / "libs").string() +
                      "\\\\second\"\n\t}\n\t\"path\" \"no closing quote\n\t\"path\"\t\"" + (dir / "nothing").string() +
                      "\"\n}\n";
    dir.write("steam/steamapps/libraryfolders.vdf", vdf);
    const auto found = gamedir::fromSteamFolder(steam);
    ASSERT_EQ(found.size(), 2u);
    // The Steam folder's own library comes before those listed in the file.
    EXPECT_EQ(found[0].folder, steam / "steamapps/common/Grand Theft Auto V");
    EXPECT_EQ(found[1].folder, dir / "libs/second/steamapps/common/GTAV-renamed");
    EXPECT_EQ(labels(found), (std::vector<std::string>{"Steam", "Steam"}));
}

TEST_F(GameSearchTest, LinuxSteamClientFolderIsSearched) {
    SKIP_ON_WINDOWS();
    makeGame("home/.local/share/Steam/steamapps/common/Grand Theft Auto V");
    fs::create_directories(dir / "home/.steam");
    // Both default client folders now lead to the same library, so the source meets the game by
    // two paths.
    fs::create_directory_symlink(dir / "home/.local/share/Steam", dir / "home/.steam/steam");
    std::vector<GameCandidate> result;
    gamedir::addCandidate(result, gamedir::fromSteam());
    ASSERT_EQ(result.size(), 1u);  // found twice, kept once
    EXPECT_EQ(result[0].label, "Steam");
    EXPECT_EQ(result[0].folderKind, 2);
}

TEST_F(GameSearchTest, EpicManifests) {
    // The launcher's data folder is found through this registry value and not through a fixed
    // path, which lets the test move it.
    const fs::path programData = dir / "ProgramData";
    setString(RegistryRoot::localMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
              "Common AppData", programData.string());
    const fs::path game = makeGame("Epic Games/GTAV");
    const fs::path manifests = programData / "Epic/EpicGamesLauncher/Data/Manifests";
    // The location as JSON text ("\\" for a backslash), and with every "/"
    // escaped as "\/" too: each is read back unescaped.
    std::string json, escaped;
    // Doubles each backslash, as JSON needs. A Linux path usually has none and stays as it is.
    for (char c : game.string()) {
        if (c == '\\') json += '\\';
        json += c;
    }
    // Runs over the text that is already escaped, so the backslashes it adds are not doubled:
    // /tmp/x becomes \/tmp\/x.
    for (char c : json) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    // dir.write takes a path relative to the temporary folder, hence the conversion.
    dir.write(fs::relative(manifests / "a.item", dir.path()),
              "{\n\t\"DisplayName\": \"Grand Theft Auto V\",\n\t\"InstallLocation\": \"" + escaped + "\"\n}");
    dir.write(fs::relative(manifests / "b.ITEM", dir.path()),
              "{\"DisplayName\": \"GTA5\", \"InstallLocation\": \"" + json + "\"}");
    // The right folder under another title, so the title has to be checked and not just the
    // location.
    dir.write(fs::relative(manifests / "c.item", dir.path()),
              "{\"DisplayName\": \"Other game\", \"InstallLocation\": \"" + json + "\"}");
    const auto found = gamedir::fromEpicManifests();
    // All three manifests name the same folder, and one entry comes back.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].folder, game);
    EXPECT_EQ(found[0].label, "Epic");
}

TEST_F(GameSearchTest, CommonFoldersOfDrivesAndKnownFolders) {
    makeGame("drive/Games/GTA V");
    makeGame("drive/GTAV");
    makeGame("pf86/Steam/steamapps/common/Grand Theft Auto V");
    // The known folder comes from the registry, so the search looks below pf86 although it is not
    // among the drives given.
    setString(RegistryRoot::localMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir (x86)",
              (dir / "pf86").string());
    const auto found = gamedir::fromCommonFoldersOn({(dir / "drive").string()});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].folder, dir / "drive/Games/GTA V");  // table order
    EXPECT_EQ(found[1].folder, dir / "drive/GTAV");
    // Known folders follow the drives.
    EXPECT_EQ(found[2].folder, dir / "pf86/Steam/steamapps/common/Grand Theft Auto V");
    EXPECT_EQ(labels(found), (std::vector<std::string>{"Manual", "Manual", "Manual"}));
    // The real drives are mount points (the root is the empty text) or drive roots.
    for (const auto& d : gamedir::fixedDrives()) EXPECT_TRUE(d.empty() || fs::path(d).is_absolute()) << d;
}

TEST(GameFolderListTest, FolderKeysAndSameFolder) {
    // Case, the kind of slash and a trailing slash make no difference.
    EXPECT_TRUE(gamedir::sameFolder("/Games/GTAV/", "\\games\\gtav"));
    // "." is dropped, "b/.." cancels out and the doubled slash goes, leaving \a\gtav on both
    // sides.
    EXPECT_TRUE(gamedir::sameFolder("/a/./b/../GTAV//", "/A/gtav"));
    // An empty path is no folder, so it does not even equal itself.
    EXPECT_FALSE(gamedir::sameFolder("", ""));
    EXPECT_FALSE(gamedir::sameFolder("/a", ""));
    EXPECT_FALSE(gamedir::sameFolder("/a/b", "/a/c"));
    // The root keeps its separator; stripping it as a trailing slash would leave the key of an
    // empty path.
    EXPECT_EQ(gamedir::folderKey("/"), "\\");
    EXPECT_EQ(gamedir::folderKey("/Games/GTAV/"), "\\games\\gtav");
}

TEST(GameFolderListTest, RememberFolder) {
    std::vector<fs::path> list;
    // Twelve entries, two more than a list may keep.
    for (int i = 0; i < 12; ++i) list.emplace_back("/g" + std::to_string(i));
    auto out = gamedir::rememberFolder("/new", list);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0], "/new");
    // The new folder and /g0 to /g8 make ten; /g9 to /g11 fall off the end.
    EXPECT_EQ(out[9], "/g8");
    out = gamedir::rememberFolder("/G3/", list);
    // The folder moves to the front in its new spelling, and the old /g3 is taken out.
    EXPECT_EQ(out[0], "/G3/");
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const fs::path& p) { return gamedir::sameFolder(p, "/g3"); }), 1);
    // With no folder to remember the list comes back untouched, so even its twelve entries are not
    // cut to ten.
    EXPECT_EQ(gamedir::rememberFolder("", list), list);
    // Entries equal to each other but not to the folder all stay; empty ones go.
    EXPECT_EQ(gamedir::rememberFolder("/x", {"/a", "", "/A"}), (std::vector<fs::path>{"/x", "/a", "/A"}));
}

TEST(GameFolderListTest, JoinSplitAndMerge) {
    // "|" separates the entries, so a path that contains it is left out: written as it is, /b|c
    // would be read back as two folders.
    EXPECT_EQ(gamedir::joinList({"/a", "/b|c", "", "/d"}), "/a|/d");
    EXPECT_EQ(gamedir::splitList("|/a||/b|"), (std::vector<fs::path>{"/a", "/b"}));
    std::string many;
    for (int i = 0; i < 12; ++i) many += "/g" + std::to_string(i) + "|";
    // The limit of ten holds for reading too, whatever the text contains.
    EXPECT_EQ(gamedir::splitList(many).size(), 10u);

    TempDir dir;
    dir.write("one/GTA5.exe", "x");
    fs::create_directories(dir / "one/update");
    dir.write("two/GTA5.exe", "x");
    // An x64 folder beside the executable serves as well as an update folder.
    fs::create_directories(dir / "two/x64");
    dir.write("enh/GTA5_Enhanced.exe", "x");
    const auto merged = gamedir::mergeGameFolders({dir / "one", "", dir / "enh", dir / "missing"},
                                                  {dir / "one/", dir / "two"});
    // The folder with only the Enhanced executable, the missing one and the empty entry are
    // dropped. "one/" is the same folder as the first entry, whose spelling stays.
    EXPECT_EQ(merged, (std::vector<fs::path>{dir / "one", dir / "two"}));
}

}  // namespace

namespace {

// A fake home for one layout of launchers; paths are relative to the test's root
// (the home is "home", the XDG folders "data" and "config").
class FakeHome {
public:
    // Keeps a reference, so the TempDir must outlive this object.
    explicit FakeHome(const TempDir& root) : root_(root) {}
    fs::path game(const fs::path& rel) const {
        root_.write(rel / "GTA5.exe", "x");
        fs::create_directories(root_ / rel / "update");
        return root_ / rel;
    }
    // A Wine prefix with its registry files, C: and, when given, a D: drive.
    fs::path prefix(const fs::path& rel, const std::string& systemReg = "", const fs::path& driveD = {}) const {
        // Text passed in systemReg is added after the header, and must bring its own key line in
        // brackets and its values. With the default the prefix has a valid but empty machine
        // registry.
        root_.write(rel / "system.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n" + systemReg);
        root_.write(rel / "user.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n");
        fs::create_directories(root_ / rel / "drive_c/users/steamuser/Documents");
        fs::create_directories(root_ / rel / "dosdevices");
        // The target is relative to the dosdevices folder that holds the link, so it leads to this
        // prefix's own drive_c.
        fs::create_directory_symlink("../drive_c", root_ / rel / "dosdevices/c:");
        fs::create_directory_symlink("/", root_ / rel / "dosdevices/z:");
        // driveD is relative to the test's root. The link may be made before its target exists,
        // and callers rely on that by creating the game afterwards.
        if (!driveD.empty()) fs::create_directory_symlink(root_ / driveD, root_ / rel / "dosdevices/d:");
        return root_ / rel;
    }
    void write(const fs::path& rel, const std::string& text) const { root_.write(rel, text); }

private:
    const TempDir& root_;
};

// make builds one layout on disk. When folder is null the search must find nothing, and label is
// not looked at.
struct LayoutRow {
    const char* name;
    std::function<void(const FakeHome&, const TempDir&)> make;
    const char* folder;  // relative to the root; null: nothing found
    const char* label;
};

// The path below a prefix that the search tries without any registry entry; the rows that use it
// differ only in where the prefix lies.
const char* const kRockstarInPrefix = "drive_c/Program Files/Rockstar Games/Grand Theft Auto V";

TEST(GameSearchLayouts, EachHomeLayoutFindsItsGame) {
    SKIP_ON_WINDOWS();
    const std::vector<LayoutRow> rows = {
        {"native Steam in ~/.local/share",
         [](const FakeHome& h, const TempDir&) { h.game("home/.local/share/Steam/steamapps/common/Grand Theft Auto V"); },
         "home/.local/share/Steam/steamapps/common/Grand Theft Auto V", "Steam"},
        {"native Steam in ~/.steam/debian-installation",
         [](const FakeHome& h, const TempDir&) {
             h.game("home/.steam/debian-installation/steamapps/common/Grand Theft Auto V");
         },
         "home/.steam/debian-installation/steamapps/common/Grand Theft Auto V", "Steam"},
        {"Steam library on another drive, current libraryfolders.vdf",
         [](const FakeHome& h, const TempDir& root) {
             // Newer form: each library is a block with a "path" inside. The numbers under "apps"
             // are no paths and must not be taken for libraries.
             h.write("home/.local/share/Steam/steamapps/libraryfolders.vdf",
                     "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (root / "mnt/games/SteamLibrary").string() +
                         "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"271590\"\t\t\"95000000000\"\n\t\t}\n\t}\n}\n");
             h.game("mnt/games/SteamLibrary/steamapps/common/Grand Theft Auto V");
         },
         "mnt/games/SteamLibrary/steamapps/common/Grand Theft Auto V", "Steam"},
        {"Steam library on an SD card, libraryfolders.vdf before 2021",
         [](const FakeHome& h, const TempDir& root) {
             // Older form: the numbered key holds the path itself, next to other plain values that
             // are not libraries.
             h.write("home/.steam/steam/steamapps/libraryfolders.vdf",
                     "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1600000000\"\n\t\"ContentStatsID\"\t\t\"-4\"\n"
                     "\t\"1\"\t\t\"" + (root / "run/media/deck/sd").string() + "\"\n}\n");
             h.game("run/media/deck/sd/steamapps/common/Grand Theft Auto V");
         },
         "run/media/deck/sd/steamapps/common/Grand Theft Auto V", "Steam"},
        {"Flatpak Steam",
         [](const FakeHome& h, const TempDir&) {
             h.game("home/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/common/Grand Theft Auto V");
         },
         "home/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/common/Grand Theft Auto V", "Steam"},
        {"Flatpak Steam with a second library",
         [](const FakeHome& h, const TempDir& root) {
             h.write("home/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/libraryfolders.vdf",
                     "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + (root / "mnt/ssd/Steam").string() + "\"\n\t}\n}\n");
             h.game("mnt/ssd/Steam/steamapps/common/Grand Theft Auto V");
         },
         "mnt/ssd/Steam/steamapps/common/Grand Theft Auto V", "Steam"},
        {"Rockstar edition in ~/.wine",
         [](const FakeHome& h, const TempDir&) {
             h.prefix("home/.wine");
             h.game(fs::path("home/.wine") / kRockstarInPrefix);
         },
         "home/.wine/drive_c/Program Files/Rockstar Games/Grand Theft Auto V", "Rockstar"},
        {"Epic edition in ~/.wine",
         [](const FakeHome& h, const TempDir&) {
             h.prefix("home/.wine");
             // No registry entry or manifest is written, so the label follows from the folder the
             // game was found in.
             h.game("home/.wine/drive_c/Program Files/Epic Games/GTAV");
         },
         "home/.wine/drive_c/Program Files/Epic Games/GTAV", "Epic"},
        {"Rockstar launcher added to Steam as a non-Steam game (Proton prefix)",
         [](const FakeHome& h, const TempDir&) {
             // Steam keeps each Proton prefix under compatdata by app number. The number here is
             // not the game's, so the prefixes have to be listed rather than one looked up.
             h.prefix("home/.local/share/Steam/steamapps/compatdata/3123456789/pfx");
             h.game(fs::path("home/.local/share/Steam/steamapps/compatdata/3123456789/pfx") / kRockstarInPrefix);
         },
         "home/.local/share/Steam/steamapps/compatdata/3123456789/pfx/drive_c/Program Files/Rockstar Games/Grand Theft Auto V",
         "Rockstar"},
        {"the prefix's registry names a folder on drive D:",
         [](const FakeHome& h, const TempDir&) {
             // Wine's file doubles each backslash and the C++ literal doubles it again.
             // D:\Games\GTA V goes through dosdevices/d: to mnt/data, which gives
             // mnt/data/Games/GTA V.
             h.prefix("home/.wine",
                      "[Software\\\\Rockstar Games\\\\Grand Theft Auto V] 1700000000\n"
                      "\"InstallFolder\"=\"D:\\\\Games\\\\GTA V\"\n",
                      "mnt/data");
             h.game("mnt/data/Games/GTA V");
         },
         "mnt/data/Games/GTA V", "Rockstar"},
        {"the 32-bit view of the prefix's registry, another case on disk",
         [](const FakeHome& h, const TempDir&) {
             // The registry says C:\games\gta5 while the disk has Games/GTA5. On a file system
             // that tells case apart, each part must be matched without regard to case, and the
             // result carries the spelling on disk.
             h.prefix("home/.wine",
                      "[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"
                      "{5EFC6C07-6B87-43FC-9524-F9E967241741}] 1700000000\n"
                      "\"InstallLocation\"=\"C:\\\\games\\\\gta5\"\n");
             h.game("home/.wine/drive_c/Games/GTA5");
         },
         "home/.wine/drive_c/Games/GTA5", "Rockstar"},
        {"Heroic, game outside its prefix",
         [](const FakeHome& h, const TempDir& root) {
             h.prefix("home/Games/Heroic/Prefixes/default/Grand Theft Auto V");
             // The settings name a Wine program that does not exist, so the search cannot depend
             // on running it.
             h.write("config/heroic/GamesConfig/9d2d0eb64d5c44529cece33fe2a46482.json",
                     "{\"9d2d0eb64d5c44529cece33fe2a46482\": {\"winePrefix\": \"" +
                         (root / "home/Games/Heroic/Prefixes/default/Grand Theft Auto V").string() +
                         "\", \"wineVersion\": {\"bin\": \"/nonexistent/wine\", \"name\": \"Wine-GE\", \"type\": \"wine\"}}}");
             // install_path is a Linux path, not a drive path, and leads to the game although it
             // lies outside the prefix.
             h.write("config/heroic/legendaryConfig/legendary/installed.json",
                     "{\"9d2d0eb64d5c44529cece33fe2a46482\": {\"app_name\": \"9d2d0eb64d5c44529cece33fe2a46482\", "
                     "\"install_path\": \"" + (root / "home/Games/Heroic/GTAV").string() + "\", \"title\": \"Grand Theft Auto V\"}}");
             h.game("home/Games/Heroic/GTAV");
         },
         "home/Games/Heroic/GTAV", "Epic"},
        {"Heroic's prefixes folder holds the Rockstar edition",
         [](const FakeHome& h, const TempDir&) {
             // No settings file is written, so the prefix is found by listing the folder that
             // holds the prefixes.
             h.prefix("home/Games/Heroic/Prefixes/GTA");
             h.game(fs::path("home/Games/Heroic/Prefixes/GTA") / kRockstarInPrefix);
         },
         "home/Games/Heroic/Prefixes/GTA/drive_c/Program Files/Rockstar Games/Grand Theft Auto V", "Rockstar"},
        {"Lutris game whose prefix and folder its settings name",
         [](const FakeHome& h, const TempDir& root) {
             h.prefix("home/Games/gta-v");
             h.game("home/Games/gta-v/drive_c/Games/Rockstar/GTAV");
             // The settings name the executable, whose folder is the game's. PlayGTAV.exe itself
             // is not created, so only its folder matters.
             h.write("data/lutris/games/grand-theft-auto-v-1700000000.yml",
                     "game:\n  exe: " + (root / "home/Games/gta-v/drive_c/Games/Rockstar/GTAV/PlayGTAV.exe").string() +
                         "\n  prefix: '" + (root / "home/Games/gta-v").string() + "'\ngame_slug: grand-theft-auto-v\n"
                         "name: Grand Theft Auto V\nrunner: wine\nwine:\n  version: lutris-GE-Proton8-26-x86_64\n");
         },
         "home/Games/gta-v/drive_c/Games/Rockstar/GTAV", "Manual"},
        {"Bottles",
         [](const FakeHome& h, const TempDir&) {
             // Sits under the XDG data folder and not under the home, so the search has to follow
             // that setting.
             h.prefix("data/bottles/bottles/Gaming");
             h.write("data/bottles/bottles/Gaming/bottle.yml", "Name: Gaming\nRunner: soda-7.0-9\n");
             h.game(fs::path("data/bottles/bottles/Gaming") / kRockstarInPrefix);
         },
         "data/bottles/bottles/Gaming/drive_c/Program Files/Rockstar Games/Grand Theft Auto V", "Rockstar"},
        {"Epic launcher's manifest inside a prefix",
         [](const FakeHome& h, const TempDir&) {
             h.prefix("home/.wine");
             // InstallLocation is a Windows path inside the prefix: C:\Games\Epic\GTAV has to be
             // turned into drive_c/Games/Epic/GTAV.
             h.write("home/.wine/drive_c/ProgramData/Epic/EpicGamesLauncher/Data/Manifests/A1.item",
                     "{\"DisplayName\": \"Grand Theft Auto V\", \"InstallLocation\": \"C:\\\\Games\\\\Epic\\\\GTAV\"}");
             h.game("home/.wine/drive_c/Games/Epic/GTAV");
         },
         "home/.wine/drive_c/Games/Epic/GTAV", "Epic"},
        {"an empty home", [](const FakeHome&, const TempDir&) {}, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new root for each row, so that one launcher's files cannot answer for the next.
        TempDir root;
        testsupport::ScopedEnv env;
        env.userFoldersIn(root.path());
        // A prefix set in the environment of the test run would be searched as well.
        env.unset("WINEPREFIX");
        FakeHome home(root);
        row.make(home, root);
        std::vector<GameCandidate> mine;
        // The search also covers this machine's real drives, so only results below the root count.
        // Results are resolved paths, hence the canonical root; rfind from position 0 compares
        // just the beginning.
        for (auto& c : gamedir::findInstallations())
            if (c.folder.string().rfind(fs::canonical(root.path()).string(), 0) == 0) mine.push_back(c);
        if (!row.folder) {
            EXPECT_TRUE(mine.empty());
            continue;
        }
        EXPECT_EQ(mine.size(), 1u);
        // Guards mine[0] and lets the remaining rows run, where an ASSERT would end the whole
        // test.
        if (mine.size() != 1) continue;
        EXPECT_EQ(mine[0].folder, fs::canonical(root / row.folder));
        EXPECT_EQ(mine[0].label, row.label);
        EXPECT_EQ(mine[0].folderKind, gamedir::kLegacy);
        // Looking for a game must not create a Wine prefix: a home/.wine without system.reg cannot
        // come from prefix(), which writes that file first.
        EXPECT_FALSE(fs::exists(root / "home/.wine") && !fs::exists(root / "home/.wine/system.reg"));
    }
}

}  // namespace
