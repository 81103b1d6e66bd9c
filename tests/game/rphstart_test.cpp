/*
 * Checks how RAGEPluginHook.exe is found in a game folder and started: as it is on Windows,
 * through the game's Wine or Proton on Linux. The Linux cases lay out a small home, Steam
 * libraries and prefixes in a temporary folder, with shell scripts in place of wine and proton.
 * The recording scripts write what they were given beside themselves, and the tests poll that
 * record, since the started process runs on its own. The Windows case starts a copy of this test
 * program, which answers through files.
 */
#include "game/rphstart.h"

#include "platform/wine_prefixes.h"
#include "support/links.h"
#include "support/crash.h"
#include "support/scoped_env.h"
#include "support/special_files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// A stand-in for wine or proton: notes its folder, arguments and the
// variables that choose a prefix in "<itself>.out", then ends well.
const char* const kRecorder =
    "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; echo \"WINEPREFIX=${WINEPREFIX-}\";"
    " echo \"STEAM_COMPAT_DATA_PATH=${STEAM_COMPAT_DATA_PATH-}\";"
    " echo \"STEAM_COMPAT_CLIENT_INSTALL_PATH=${STEAM_COMPAT_CLIENT_INSTALL_PATH-}\"; } > \"$0.out\"\n";

// The cases of a game in a Wine or Proton prefix, which only Linux has.
#define SKIP_WITHOUT_PREFIXES()                                                                   \
    if (platform::windowsProgramsRunNatively()) GTEST_SKIP() << "Wine and Proton prefixes are Linux's"

class RphStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.userFoldersIn(root.path());
        if (platform::windowsProgramsRunNatively()) return;
        env.unset("WINEPREFIX");
        // The stub folder comes first, so bin/wine is found ahead of a real wine in /usr/bin.
        env.set("PATH", (root / "bin").string() + ":/usr/bin:/bin");
        stub("bin/wine");
    }
    static std::string nothingBlocks(const fs::path&) { return ""; }
    fs::path stub(const fs::path& rel, const char* text = kRecorder) {
        const fs::path file = root.write(rel, text);
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }
    // Leaves the marks of a prefix. For Proton the path given must end in pfx, as
    // compatdata/271590 is only the folder around it.
    fs::path prefix(const fs::path& rel) {
        root.write(rel / "system.reg", "WINE REGISTRY Version 2\n");
        fs::create_directories(root / rel / "drive_c");
        return root / rel;
    }
    // Two bytes are enough where a stub only receives the path, but an empty launcher would be
    // refused as no ordinary program file.
    fs::path gameAt(const fs::path& rel) {
        root.write(rel / "GTA5.exe", "MZ");
        root.write(rel / "RAGEPluginHook.exe", "MZ");
        fs::create_directories(root / rel / "update");
        return root / rel;
    }
    // A Steam client in the home whose second library holds the game and its Proton prefix.
    fs::path steamGame() {
        // With the root at /tmp/t this names the library /tmp/t/lib. No prefix is made here, so a
        // test can also play a game never started.
        root.write("home/.local/share/Steam/steamapps/libraryfolders.vdf",
                   "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + (root / "lib").string() + "\"\n\t}\n}\n");
        return gameAt("lib/steamapps/common/Grand Theft Auto V");
    }
    std::string waitForOutput(const fs::path& out) {
        // The recorder prints the STEAM_COMPAT_CLIENT line last, so finding it means the earlier
        // lines are there too. After 250 rounds of 20 ms, 5 s in all, whatever was written is
        // returned and the caller's comparison fails showing it.
        for (int i = 0; i < 250 && testsupport::readAll(out).find("STEAM_COMPAT_CLIENT") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return testsupport::readAll(out);
    }
    // Only for tests that do not lay out home/.wine themselves, since that folder would fail the
    // second check.
    void expectNothingRan() {
        EXPECT_FALSE(fs::exists(root / "bin/wine.out"));
        EXPECT_FALSE(fs::exists(root / "home/.wine"));  // no prefix of the program's own making
    }
    TempDir root;
    TempDir game;
    // Declared last and so destroyed first, before the temporary folders its variables point to.
    testsupport::ScopedEnv env;
};

TEST_F(RphStartTest, TheLauncherMustBeAnOrdinaryProgramFile) {
    // The launcher goes through four states: missing, empty, a folder, and present in another
    // letter case. Each wrong one is removed before the next is made.
    auto check = rphstart::checkExecutable(game.path(), nothingBlocks);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.message, "RAGEPluginHook.exe is not in the game folder. It is included in the Corvane download.");
    EXPECT_EQ(check.executable, game / "RAGEPluginHook.exe");
    const std::string notOrdinary = "RAGEPluginHook.exe in the game folder is not an ordinary program file.";
    game.write("RAGEPluginHook.exe", "");
    EXPECT_EQ(rphstart::checkExecutable(game.path(), nothingBlocks).message, notOrdinary);
    fs::remove(game / "RAGEPluginHook.exe");
    fs::create_directories(game / "RAGEPluginHook.exe");
    EXPECT_EQ(rphstart::checkExecutable(game.path(), nothingBlocks).message, notOrdinary);
    fs::remove(game / "RAGEPluginHook.exe");
    // The name is matched without regard to case, and the path returned keeps the spelling on
    // disk, which a case-sensitive file system needs to open it.
    game.write("ragepluginhook.EXE", "MZ");
    check = rphstart::checkExecutable(game.path(), nothingBlocks);
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.executable, game / "ragepluginhook.EXE");
}

TEST_F(RphStartTest, ALinkInPlaceOfTheLauncherIsNoOrdinaryProgramFile) {
    // The target would pass as a launcher by its content, so the refusal comes from the link
    // itself.
    game.write("real.exe", "MZ");
    ASSERT_TRUE(testsupport::makeLink(game / "real.exe", game / "RAGEPluginHook.exe"));
    EXPECT_EQ(rphstart::checkExecutable(game.path(), nothingBlocks).message,
              "RAGEPluginHook.exe in the game folder is not an ordinary program file.");
}

// The launcher as a copy of this test program, running a body: it notes its
// working folder in the file args[0], then runs until the file args[1] is
// there (or for 60 s at most) and notes its end in args[0] + ".ended".
const testsupport::ChildBody kLauncher("rphstart-launcher", [](const testsupport::ChildArgs& args) {
    std::ofstream(fs::path(args.at(0)), std::ios::binary) << fs::current_path().string();
    // The limit keeps the process from staying behind when the test fails before it writes the
    // stop file.
    for (int i = 0; i < 600 && !fs::exists(fs::path(args.at(1))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(fs::path(args.at(0) + ".ended"));
    return 0;
});

// On Windows RAGEPluginHook.exe starts as it is, in the game folder.
TEST_F(RphStartTest, OnWindowsTheLauncherStartsInTheGameFolderItself) {
    if (!platform::windowsProgramsRunNatively()) GTEST_SKIP() << "Linux starts it in the game's prefix (below)";
    const fs::path folder = game / "Grand Theft Auto V";
    fs::create_directories(folder / "update");
    game.write("Grand Theft Auto V/GTA5.exe", "MZ");
    fs::copy_file(testsupport::thisExecutable(), folder / "RAGEPluginHook.exe");
    const fs::path out = root / "launcher.out", stop = root / "launcher.stop";
    fs::path ended = out;
    ended += ".ended";
    // The launcher inherits this environment: it runs the body instead of tests.
    env.set("VINTREL_TEST_CHILD", "rphstart-launcher");
    // generic_string writes forward slashes, so the quoted paths hold no backslash that could be
    // read as an escape.
    env.set("VINTREL_TEST_CHILD_ARGS", "[\"" + out.generic_string() + "\", \"" + stop.generic_string() + "\"]");
    // In a sharded test run the child would inherit this process's share. Shard 0 of 1 covers
    // everything, so sharding cannot leave the child without work.
    env.set("GTEST_TOTAL_SHARDS", "1");
    env.set("GTEST_SHARD_INDEX", "0");
    const auto result = rphstart::start(folder, nothingBlocks);
    ASSERT_TRUE(result.started) << result.message;
    EXPECT_GT(result.processId, 0u);
    for (int i = 0; i < 500 && testsupport::readAll(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    // equivalent compares the folders themselves, as the same folder may be spelled in two ways.
    // With ec it returns false instead of throwing when nothing was written.
    EXPECT_TRUE(fs::equivalent(fs::path(testsupport::readAll(out)), folder, ec)) << testsupport::readAll(out);
    std::ofstream(stop).put('x');
    for (int i = 0; i < 500 && !fs::exists(ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(ended));
    // The ended file appears before the process is gone, and Windows deletes no program file that
    // is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the launcher's image is let go
}

TEST_F(RphStartTest, ABlockingProgramRefusesTheStart) {
    prefix("home/.wine");
    const fs::path folder = gameAt("home/.wine/drive_c/Program Files/Rockstar Games/Grand Theft Auto V");
    // On Linux this same layout starts in StartsInTheWinePrefixWithItsWine, so only the blocking
    // text can cause the refusal. It must reach the message unchanged.
    const auto result = rphstart::start(folder, [](const fs::path&) {
        return std::string("Close these programs before changing the game folder:\nGTA5.exe");
    });
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.message, "Close these programs before changing the game folder:\nGTA5.exe");
    EXPECT_FALSE(fs::exists(root / "bin/wine.out"));  // nothing was run
}

TEST_F(RphStartTest, StartsInTheSteamGamesProtonPrefixWithItsProton) {
    SKIP_WITHOUT_PREFIXES();
    const fs::path folder = steamGame();
    prefix("lib/steamapps/compatdata/271590/pfx");
    // The version line comes after the script's commands, where the shell passes over it as a
    // comment but a reader of the file finds it. It equals the 8.0-105 in config_info, while the
    // other build's 7.0-6 does not.
    const fs::path proton = stub("lib/steamapps/common/Proton 8.0/proton",
                                 (std::string(kRecorder) + "# CURRENT_PREFIX_VERSION=\"8.0-105\"\n").c_str());
    stub("lib/steamapps/common/Proton 7.0/proton", (std::string(kRecorder) + "CURRENT_PREFIX_VERSION=\"7.0-6\"\n").c_str());
    const std::string byPath = "8.0-105\n" + (root / "lib/steamapps/common/Proton 8.0/files/share/fonts/").string() + "\n";
    // Steam names the build by its files, or only by the prefix's version.
    for (const std::string& configInfo : {byPath, std::string("8.0-105\n")}) {
        SCOPED_TRACE(configInfo);
        root.write("lib/steamapps/compatdata/271590/config_info", configInfo);
        // Without this the second round would find the first round's record and pass without a
        // start.
        fs::remove(proton.string() + ".out");
        const auto result = rphstart::start(folder, nothingBlocks);
        ASSERT_TRUE(result.started) << result.message;
        EXPECT_GT(result.processId, 0u);
        // The first line is canonical because pwd may resolve links in the temporary path, while
        // the arguments keep the spelling passed in. The data path is the folder around pfx, and
        // the client path is the Steam in the home, not the library.
        EXPECT_EQ(waitForOutput(proton.string() + ".out"),
                  fs::canonical(folder).string() + "\nrun\n" + (folder / "RAGEPluginHook.exe").string() +
                      "\nWINEPREFIX=\nSTEAM_COMPAT_DATA_PATH=" + (root / "lib/steamapps/compatdata/271590").string() +
                      "\nSTEAM_COMPAT_CLIENT_INSTALL_PATH=" + (root / "home/.local/share/Steam").string() + "\n");
    }
    EXPECT_FALSE(fs::exists(root / "lib/steamapps/common/Proton 7.0/proton.out"));
    expectNothingRan();
}

// Flatpak Steam keeps its home in ~/.var/app/com.valvesoftware.Steam and writes
// config_info with the paths it sees in its sandbox (~/.local/share/Steam/...).
// After a Proton update the prefix's version no longer matches the build's, so
// only the path names the build.
TEST_F(RphStartTest, FlatpakSteamsProtonIsFoundThroughTheSandboxPathOfItsConfigInfo) {
    SKIP_WITHOUT_PREFIXES();
    const fs::path flatpak = root / "home/.var/app/com.valvesoftware.Steam/.local/share/Steam";
    const fs::path folder = gameAt("home/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/common/Grand Theft Auto V");
    prefix("home/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/271590/pfx");
    const fs::path proton = stub("home/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/common/Proton 8.0/proton",
                                 (std::string(kRecorder) + "CURRENT_PREFIX_VERSION=\"8.0-203\"\n").c_str());
    const fs::path compat = flatpak / "steamapps/compatdata/271590";
    root.write(compat / "version", "8.0-105\n");
    // Read literally, these paths lead to a home/.local/share/Steam that this test never fills.
    // The part from steamapps on has to be looked up under the Flatpak folder. The version cannot
    // help, as 8.0-105 differs from the build's 8.0-203.
    root.write(compat / "config_info",
               "8.0-105\n" + (root / "home/.local/share/Steam/steamapps/common/Proton 8.0/files/share/fonts/").string() +
                   "\n" + (root / "home/.local/share/Steam/steamapps/common/Proton 8.0/files/lib/").string() + "\n");
    const auto result = rphstart::start(folder, nothingBlocks);
    ASSERT_TRUE(result.started) << result.message;
    EXPECT_EQ(waitForOutput(proton.string() + ".out"),
              fs::canonical(folder).string() + "\nrun\n" + (folder / "RAGEPluginHook.exe").string() +
                  "\nWINEPREFIX=\nSTEAM_COMPAT_DATA_PATH=" + compat.string() +
                  "\nSTEAM_COMPAT_CLIENT_INSTALL_PATH=" + flatpak.string() + "\n");
    expectNothingRan();
}

TEST_F(RphStartTest, StartsInTheWinePrefixWithItsWine) {
    SKIP_WITHOUT_PREFIXES();
    prefix("home/.wine");
    const fs::path folder = gameAt("home/.wine/drive_c/Program Files/Rockstar Games/Grand Theft Auto V");
    const auto result = rphstart::start(folder, nothingBlocks);
    ASSERT_TRUE(result.started) << result.message;
    // Plain wine gets the program as its first argument, without Proton's "run", and learns the
    // prefix from WINEPREFIX. The recorder prints unset variables as empty, so the Steam lines
    // still appear and end the wait.
    EXPECT_EQ(waitForOutput(root / "bin/wine.out"),
              fs::canonical(folder).string() + "\n" + (folder / "RAGEPluginHook.exe").string() +
                  "\nWINEPREFIX=" + (root / "home/.wine").string() +
                  "\nSTEAM_COMPAT_DATA_PATH=\nSTEAM_COMPAT_CLIENT_INSTALL_PATH=\n");
}

TEST_F(RphStartTest, NothingStartsWithoutAKnownPrefixAndTheMessageSaysWhatToDo) {
    SKIP_WITHOUT_PREFIXES();
    // A folder in no prefix.
    const fs::path loose = gameAt("games/GTAV");
    auto result = rphstart::start(loose, nothingBlocks);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.message.find("the game's Wine or Proton prefix was not found"), std::string::npos) << result.message;
    // A Steam game that was never started: no prefix yet; Steam's launch option is explained.
    const fs::path folder = steamGame();
    result = rphstart::start(folder, nothingBlocks);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.message.find("compatdata/271590/pfx is not there yet"), std::string::npos) << result.message;
    // The launch option uses the shell's text replacement: an argument ending in /PlayGTAV.exe
    // comes out ending in /RAGEPluginHook.exe. Steam puts the game's usual command in place of
    // %command%.
    EXPECT_NE(result.message.find("${@/PlayGTAV.exe/RAGEPluginHook.exe}\"' -- %command%"), std::string::npos);
    // Its prefix, but the Proton that made it is gone.
    prefix("lib/steamapps/compatdata/271590/pfx");
    root.write("lib/steamapps/compatdata/271590/config_info",
               "9.0-1\n" + (root / "lib/steamapps/common/Proton 9.0/files/share/fonts/").string() + "\n");
    result = rphstart::start(folder, nothingBlocks);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.message.find("it is not known which Wine or Proton runs the game's prefix"), std::string::npos);
    EXPECT_NE(result.message.find("(9.0-1) is not installed"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("%command%"), std::string::npos);
    // A prefix of Lutris's whose Wine is not installed.
    prefix("home/Games/gta");
    const fs::path lutrisGame = gameAt("home/Games/gta/drive_c/GTAV");
    // The prefix is known here, but the Wine named for it is not on disk. That must end in a
    // message, not in the wine on PATH.
    root.write("config/lutris/games/gta.yml",
               "game:\n  prefix: " + (root / "home/Games/gta").string() + "\nwine:\n  version: wine-ge-8-26\n");
    result = rphstart::start(lutrisGame, nothingBlocks);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.message.find("the Wine that Lutris names (wine-ge-8-26)"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find("Lutris."), std::string::npos);
    expectNothingRan();
}

TEST_F(RphStartTest, AWineThatGivesUpAtOnceIsNotReportedAsStarted) {
    SKIP_WITHOUT_PREFIXES();
    // Replaces the recorder from SetUp. The script can be launched, so a successful launch alone
    // is not enough: it ends with status 1, whereas the recorder ends with status 0 and counts as
    // started.
    stub("bin/wine", "#!/bin/sh\nexit 1\n");
    prefix("home/.wine");
    const fs::path folder = gameAt("home/.wine/drive_c/Program Files/Rockstar Games/Grand Theft Auto V");
    const auto result = rphstart::start(folder, nothingBlocks);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.message, "RAGEPluginHook.exe could not be started.");
}

}  // namespace
