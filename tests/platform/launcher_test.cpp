/*
 * Starts real /bin/sh children through platform::startProgram and checks what reached them by the
 * file each writes into a temporary folder. The start can return before the child has written, so
 * the tests poll that file. Later starts set watchMilliseconds, which lets a quick failure come
 * back from the start itself.
 */
#include "platform/launcher.h"

#include "support/scoped_env.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

TEST(LauncherTest, ArgumentsAreNeverAShellLine) {
    testsupport::ScopedEnv env;
    TempDir home;
    env.userFoldersIn(home.path());
    // An argument with shell characters reaches the program as one argument.
    const fs::path out = home / "args";
    pid_t pid = 0;
    // After sh -c and its script, the next argument becomes $0, so "sh" only fills that place and
    // the text under test arrives as $1.
    ASSERT_FALSE(platform::startProgram({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a; touch x $(id)", out.string()},
                                        home.path(), pid));
    for (int i = 0; i < 200 && testsupport::readAll(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testsupport::readAll(out), "a; touch x $(id)");
    EXPECT_FALSE(fs::exists(home / "x"));
}

TEST(LauncherTest, EnvironmentChangesAndAWatchedFailure) {
    TempDir home;
    testsupport::ScopedEnv env;
    // Not listed in options.environment, so seeing it in the child shows that the list is laid
    // over the inherited variables and does not replace them.
    env.set("VINTREL_TEST_KEPT", "kept");
    env.set("WINEPREFIX", "/inherited");
    const fs::path out = home / "env";
    platform::StartOptions options;
    options.environment = {{"WINEPREFIX", "/given"}, {"VINTREL_TEST_NEW", "new"}};
    pid_t pid = 0;
    ASSERT_FALSE(platform::startProgram(
        {"/bin/sh", "-c", "echo \"$WINEPREFIX $VINTREL_TEST_NEW $VINTREL_TEST_KEPT\" > \"$1\"", "sh", out.string()},
        home.path(), pid, options));
    for (int i = 0; i < 200 && testsupport::readAll(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testsupport::readAll(out), "/given new kept\n");

    // A program that gives up at once is not started; one that ends well, or runs on, is.
    options.environment.clear();
    options.watchMilliseconds = 2000;
    EXPECT_EQ(platform::startProgram({"/bin/sh", "-c", "exit 3"}, home.path(), pid, options).value(), 31);
    EXPECT_EQ(pid, 0);
    EXPECT_FALSE(platform::startProgram({"/bin/sh", "-c", "exit 0"}, home.path(), pid, options));
    // Shorter than the child's one second of sleep, so the watch runs out while the program still
    // runs, and that counts as started.
    options.watchMilliseconds = 100;
    EXPECT_FALSE(platform::startProgram({"/bin/sh", "-c", "sleep 1"}, home.path(), pid, options));
    EXPECT_GT(pid, 0);
    EXPECT_EQ(platform::startProgram({"/nonexistent/program"}, home.path(), pid, options).value(), 2);
}

}  // namespace
