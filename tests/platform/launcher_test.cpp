#include "platform/launcher.h"

#include "support/scoped_env.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

TEST(LauncherTest, DefaultCommandAndArgumentsAreNeverAShellLine) {
    testsupport::ScopedEnv env;
    TempDir home;
    env.userFoldersIn(home.path());
    EXPECT_EQ(platform::openCommandFor("/g/RAGEPluginHook.exe"), (std::vector<std::string>{"wine", "/g/RAGEPluginHook.exe"}));
    // An argument with shell characters reaches the program as one argument.
    const fs::path out = home / "args";
    pid_t pid = 0;
    ASSERT_FALSE(platform::startProgram({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a; touch x $(id)", out.string()},
                                        home.path(), pid));
    for (int i = 0; i < 200 && testsupport::readAll(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testsupport::readAll(out), "a; touch x $(id)");
    EXPECT_FALSE(fs::exists(home / "x"));
}

}  // namespace
