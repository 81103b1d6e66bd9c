#include "game/rphstart.h"

#include "platform/launcher.h"
#include "platform/registry.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

class RphStartTest : public ::testing::Test {
protected:
    void SetUp() override { env.userFoldersIn(home.path()); }
    static std::string nothingBlocks(const fs::path&) { return ""; }
    // The command that opens executables: a script that notes its arguments and folder.
    void useRecordingLauncher() {
        const fs::path script = home.write("launcher.sh", "#!/bin/sh\npwd > \"$0.out\"\nfor a in \"$@\"; do echo \"$a\" >> \"$0.out\"; done\n");
        fs::permissions(script, fs::perms::owner_all);
        platform::RegistryValue v;
        v.type = platform::RegistryType::multiSz;
        v.texts = {script.string(), "--flag", "%1"};
        ASSERT_FALSE(platform::writeRegistryValue(platform::RegistryRoot::currentUser,
                                                  "Software\\Classes\\exefile\\shell\\open\\command", "Command", v));
    }
    TempDir home;
    TempDir game;
    testsupport::ScopedEnv env;
};

TEST_F(RphStartTest, TheLauncherMustBeAnOrdinaryProgramFile) {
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
    game.write("real.exe", "MZ");
    fs::create_symlink(game / "real.exe", game / "RAGEPluginHook.exe");
    EXPECT_EQ(rphstart::checkExecutable(game.path(), nothingBlocks).message, notOrdinary);
    fs::remove(game / "RAGEPluginHook.exe");
    game.write("ragepluginhook.EXE", "MZ");
    check = rphstart::checkExecutable(game.path(), nothingBlocks);
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.executable, game / "ragepluginhook.EXE");
}

TEST_F(RphStartTest, ABlockingProgramRefusesTheStart) {
    useRecordingLauncher();
    game.write("RAGEPluginHook.exe", "MZ");
    const auto result = rphstart::start(game.path(), [](const fs::path&) {
        return std::string("Close these programs before changing the game folder:\nGTA5.exe");
    });
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.message, "Close these programs before changing the game folder:\nGTA5.exe");
    EXPECT_FALSE(fs::exists(home / "launcher.sh.out"));  // nothing was run
}

TEST_F(RphStartTest, StartsTheOpenCommandWithAnArgumentVectorInTheGameFolder) {
    useRecordingLauncher();
    game.write("RAGEPluginHook.exe", "MZ");
    const auto result = rphstart::start(game.path(), nothingBlocks);
    ASSERT_TRUE(result.started) << result.message;
    EXPECT_GT(result.processId, 0u);
    const fs::path out = home / "launcher.sh.out";
    for (int i = 0; i < 200 && testsupport::readAll(out).find("RAGEPluginHook") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testsupport::readAll(out),
              fs::canonical(game.path()).string() + "\n--flag\n" + (game / "RAGEPluginHook.exe").string() + "\n");
}

TEST_F(RphStartTest, ALauncherThatCannotRunIsReported) {
    platform::RegistryValue v;
    v.type = platform::RegistryType::multiSz;
    v.texts = {"/nonexistent/vintrel-launcher"};
    ASSERT_FALSE(platform::writeRegistryValue(platform::RegistryRoot::currentUser,
                                              "Software\\Classes\\exefile\\shell\\open\\command", "Command", v));
    EXPECT_EQ(platform::openCommandFor("/g/x.exe"), (std::vector<std::string>{"/nonexistent/vintrel-launcher", "/g/x.exe"}));
    game.write("RAGEPluginHook.exe", "MZ");
    const auto result = rphstart::start(game.path(), nothingBlocks);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.message, "RAGEPluginHook.exe could not be started.");
}

}  // namespace
