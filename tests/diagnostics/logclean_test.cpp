// Log clean-up: which files count, the preview, and clearing into the Trash
// with its re-checks.
#include <gtest/gtest.h>


#include <fstream>

#include "diagnostics/logclean.h"
#include "diagnostics/recyclebin.h"
#include "platform/fs.h"
#include "platform/wine_prefixes.h"
#include "support/crash.h"
#include "support/links.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

struct LogClean : ::testing::Test {
    TempDir dir;
    testsupport::ScopedEnv env;
    std::filesystem::path game, launcher;
    logclean::BlockingCheck nothingBlocks = [](const std::filesystem::path&) { return std::string(); };
    void SetUp() override {
        env.set("XDG_DATA_HOME", (dir / "data").string());
        game = dir / "game";
        launcher = dir / "docs/Rockstar Games/Launcher";
        std::filesystem::create_directories(game);
        std::filesystem::create_directories(launcher);
    }
    void TearDown() override { recyclebin::detail::setVolumeLimitsOverride(std::nullopt); }
    std::vector<std::string> names(const logclean::Preview& p) {
        std::vector<std::string> out;
        for (const auto& e : p.entries) out.push_back(e.fileName);
        return out;
    }
    logclean::Entry entryFor(const logclean::Preview& p, const std::string& name) {
        for (const auto& e : p.entries)
            if (e.fileName == name) return e;
        ADD_FAILURE() << name << " not listed";
        return {};
    }
};

TEST_F(LogClean, KnownNames) {
    const auto launcherLog = *logclean::knownLog(logclean::Location::LauncherFolder, "launcher.log");
    struct Case {
        const char* name;
        bool matches;
    };
    for (const Case c : {Case{"launcher.log", true}, {"LAUNCHER.12.LOG", true}, {"launcher.1.log", false},
                         {"launcher.123.log", false}, {"launcher.ab.log", false}, {"launcher.12.txt", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launcherLog.matches(c.name), c.matches);
    }
    EXPECT_FALSE(logclean::knownLog(logclean::Location::LauncherFolder, "prelauncher.01.log"));
    EXPECT_TRUE(logclean::knownLog(logclean::Location::LauncherFolder, "prelauncher.log"));
    EXPECT_FALSE(logclean::knownLog(logclean::Location::GameFolder, "launcher.log"));
    EXPECT_EQ(logclean::knownLog(logclean::Location::GameFolder, "els.LOG")->owner, "ELS");
}

TEST_F(LogClean, PreviewListsTopLevelLogsSorted) {
    dir.write("game/RAGEPLUGINHOOK.LOG", "12345");
    dir.write("game/ScriptHookV.log", "1");
    dir.write("game/sub/ELS.log", "deeper");
    std::filesystem::create_directory(game / "ELS.log");
    dir.write("game/notes.log", "x");
    for (const char* name : {"launcher.log", "launcher.12.log", "launcher.1.log", "launcher.123.log",
                             "prelauncher.01.log", "prelauncher.log"})
        dir.write(std::filesystem::path("docs/Rockstar Games/Launcher") / name, "ab");
    const auto p = logclean::preview(game, launcher);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(names(p), (std::vector<std::string>{"RAGEPLUGINHOOK.LOG", "ScriptHookV.log", "launcher.12.log",
                                                   "launcher.log", "prelauncher.log"}));
    EXPECT_EQ(p.totalBytes, 5u + 1u + 3 * 2u);
    EXPECT_TRUE(p.entries[0].preselected);
    EXPECT_FALSE(p.entries[2].preselected);
    EXPECT_EQ(p.entries[0].owner, "RAGE Plugin Hook / Corvane");
    EXPECT_EQ(p.entries[0].path, game / "RAGEPLUGINHOOK.LOG");
}

TEST_F(LogClean, PreviewErrors) {
    EXPECT_EQ(logclean::preview(dir / "missing", launcher).error, "The game folder does not exist.");
    dir.write("game/ELS.log", "x");
    const auto noLauncher = logclean::preview(game, dir / "no-such-folder");
    EXPECT_EQ(noLauncher.error, "");
    EXPECT_EQ(names(noLauncher), std::vector<std::string>{"ELS.log"});
}

TEST_F(LogClean, ClearMovesIntoTheTrashAndRechecksEveryFile) {
    dir.write("game/ELS.log", "els");
    dir.write("game/ScriptHookV.log", "shv");
    dir.write("game/asiloader.log", "asi");
    dir.write("game/RagePluginHook.log", "rph");
    const auto p = logclean::preview(game, launcher);
    dir.write("game/ScriptHookV.log", "shv grew");   // changed since shown
    std::filesystem::remove(game / "asiloader.log");  // gone since shown
    auto bad = entryFor(p, "ELS.log");
    bad.fileName = "..\\ELS.log";
    auto dots = bad;
    dots.fileName = "..";
    const auto result = logclean::clear(game, launcher,
                                        {entryFor(p, "ELS.log"), entryFor(p, "ScriptHookV.log"),
                                         entryFor(p, "asiloader.log"), bad, dots, entryFor(p, "RagePluginHook.log")},
                                        nothingBlocks);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.moved, (std::vector<std::string>{"ELS.log", "RagePluginHook.log"}));
    EXPECT_EQ(result.movedBytes, 6u);
    using Left = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(result.left, (Left{{"ScriptHookV.log", "the file has changed since it was shown"},
                                 {"asiloader.log", "the file is no longer there"},
                                 {"..\\ELS.log", "not one of the known log files"},
                                 {"..", "not one of the known log files"}}));
    EXPECT_FALSE(std::filesystem::exists(game / "ELS.log"));
    EXPECT_FALSE(std::filesystem::exists(game / "RagePluginHook.log"));
    // On Linux the Recycle Bin is the Trash of XDG_DATA_HOME; the one the
    // Windows shell keeps is not looked into.
    if (!platform::windowsProgramsRunNatively()) {
        EXPECT_EQ(testsupport::readAll(dir / "data/Trash/files/ELS.log"), "els");
        EXPECT_TRUE(std::filesystem::exists(dir / "data/Trash/info/RagePluginHook.log.trashinfo"));
    }
    EXPECT_EQ(testsupport::readAll(game / "ScriptHookV.log"), "shv grew");
}

TEST_F(LogClean, BlockingProgramsAndEmptyChoice) {
    dir.write("game/ELS.log", "els");
    dir.write("docs/Rockstar Games/Launcher/launcher.log", "l");
    const auto p = logclean::preview(game, launcher);
    EXPECT_EQ(logclean::clear(game, launcher, {}, nothingBlocks).error, "No log files were chosen.");
    int asked = 0;
    auto blocked = [&](const std::filesystem::path& folder) {
        ++asked;
        EXPECT_EQ(folder, game);
        return std::string("GTA5.exe is running.");
    };
    const auto refused = logclean::clear(game, launcher, p.entries, blocked);
    EXPECT_EQ(refused.error, "GTA5.exe is running.");
    EXPECT_TRUE(refused.moved.empty() && refused.left.empty());
    EXPECT_TRUE(std::filesystem::exists(game / "ELS.log"));
    // Launcher logs alone are cleared while the game runs.
    const auto launcherOnly = logclean::clear(game, launcher, {entryFor(p, "launcher.log")}, blocked);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(launcherOnly.moved, std::vector<std::string>{"launcher.log"});
}

TEST_F(LogClean, MoverDecidesAndFileMustBeGone) {
    dir.write("game/ELS.log", "els");
    dir.write("game/ScriptHookV.log", "shv");
    const auto p = logclean::preview(game, launcher);
    auto mover = [&](const std::filesystem::path& path, std::string& reason) {
        if (path.filename() == "ELS.log") {
            std::filesystem::rename(path, dir / "test-bin-ELS.log");
            return true;
        }
        return true;  // claims success but leaves the file
    };
    const auto result = logclean::clear(game, launcher, p.entries, nothingBlocks, mover);
    EXPECT_EQ(result.moved, std::vector<std::string>{"ELS.log"});
    ASSERT_EQ(result.left.size(), 1u);
    EXPECT_EQ(result.left[0].second, "the file could not be moved to the Trash");
}

// Holds the file args[0] open for reading until killed.
const testsupport::ChildBody kHoldOpen("logclean-hold-open", [](const testsupport::ChildArgs& args) -> int {
    int err = 0;
    testsupport::holderReady(platform::openPath(std::filesystem::path(args.at(0)), platform::Open::read, err).release() >= 0);
});

TEST_F(LogClean, InUseAndVolumeLimits) {
    dir.write("game/ELS.log", "els");
    const auto p = logclean::preview(game, launcher);
    // Held open by another process.
    testsupport::HolderChild holder(kHoldOpen, {(game / "ELS.log").string()});
    ASSERT_TRUE(holder.took());
    auto result = logclean::clear(game, launcher, p.entries, nothingBlocks);
    ASSERT_EQ(result.left.size(), 1u);
    EXPECT_EQ(result.left[0].second, "the file is in use by another program");
    holder.kill();

    recyclebin::detail::setVolumeLimitsOverride(recyclebin::VolumeLimits{true, true, 0});
    result = logclean::clear(game, launcher, p.entries, nothingBlocks);
    ASSERT_EQ(result.left.size(), 1u);
    EXPECT_EQ(result.left[0].second, "the Trash is switched off for this file system, so the file was left");

    // A 300 MB (sparse) log where the Trash may hold 200 MB; 0 means no limit.
    const auto big = game / "RagePluginHook.log";
    { std::ofstream(big).flush(); }
    std::filesystem::resize_file(big, 300u << 20);
    const auto withBig = logclean::preview(game, launcher);
    recyclebin::detail::setVolumeLimitsOverride(recyclebin::VolumeLimits{true, false, 200u << 20});
    result = logclean::clear(game, launcher, {entryFor(withBig, "RagePluginHook.log")}, nothingBlocks);
    ASSERT_EQ(result.left.size(), 1u);
    EXPECT_EQ(result.left[0].second, "the file is larger than the Trash may hold, so it was left");
    recyclebin::detail::setVolumeLimitsOverride(recyclebin::VolumeLimits{true, false, 0});
    result = logclean::clear(game, launcher, withBig.entries, nothingBlocks);
    EXPECT_EQ(result.moved.size(), 2u);
}

// A log that is a link is not listed, a game folder given through a link is
// not read, and a launcher folder that became a link is not cleared.
TEST_F(LogClean, LinksAreNeitherListedNorFollowed) {
    dir.write("game/ScriptHookV.log", "1");
    ASSERT_TRUE(testsupport::makeLink(game / "ScriptHookV.log", game / "asiloader.log"));
    EXPECT_EQ(names(logclean::preview(game, launcher)), std::vector<std::string>{"ScriptHookV.log"});

    ASSERT_TRUE(testsupport::makeLink(game, dir / "linked"));
    const auto linked = logclean::preview(dir / "linked", launcher);
    EXPECT_EQ(linked.error, "The game folder could not be read.");
    EXPECT_TRUE(linked.entries.empty());
    EXPECT_EQ(linked.totalBytes, 0u);

    dir.write("real/launcher.log", "x");
    std::filesystem::remove_all(launcher);
    ASSERT_TRUE(testsupport::makeLink(dir / "real", launcher));
    logclean::Entry e;
    e.fileName = "launcher.log";
    e.location = logclean::Location::LauncherFolder;
    const auto result = logclean::clear(game, launcher, {e}, nothingBlocks);
    ASSERT_EQ(result.left.size(), 1u);
    EXPECT_EQ(result.left[0].second, "the folder is a link");
}

TEST_F(LogClean, LauncherFolderInTheProtonPrefix) {
    if (platform::windowsProgramsRunNatively()) GTEST_SKIP() << "Proton prefixes and the XDG documents folder are Linux's";
    const auto library = dir / "steam/steamapps";
    const auto gameFolder = library / "common/Grand Theft Auto V";
    std::filesystem::create_directories(gameFolder);
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("HOME", (dir / "home").string());
    EXPECT_EQ(logclean::launcherLogFolder(gameFolder), std::filesystem::path());
    const auto docs = library / "compatdata/271590/pfx/drive_c/users/steamuser/Documents";
    std::filesystem::create_directories(docs / "Rockstar Games/Launcher");
    EXPECT_EQ(logclean::launcherLogFolder(gameFolder), docs / "Rockstar Games/Launcher");
    // Elsewhere the XDG documents folder.
    dir.write("config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    std::filesystem::create_directories(dir / "home/Dokumente/Rockstar Games/Launcher");
    EXPECT_EQ(logclean::launcherLogFolder(dir / "games/gta"), dir / "home/Dokumente/Rockstar Games/Launcher");
}

}  // namespace
