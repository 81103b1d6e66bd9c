#include "platform/userdirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/winerror.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::winError;

fs::path accountHome() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

// Points HOME and the XDG variables into a temp folder and puts them back afterwards.
class UserDirs : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const char* value = ::getenv(name);
            saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        set("HOME", dir / "home");
        set("XDG_DATA_HOME", dir / "data");
        set("XDG_CONFIG_HOME", dir / "config");
        set("XDG_CACHE_HOME", dir / "cache");
        set("XDG_RUNTIME_DIR", dir / "run");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    static void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    testsupport::TempDir dir;
    std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(UserDirs, PathsFollowTheEnvironment) {
    EXPECT_EQ(platform::dataFolderPath(), dir / "data/vintrel");
    EXPECT_EQ(platform::settingsFolderPath(), dir / "config/vintrel");
    EXPECT_EQ(platform::workRootPath(), dir / "cache/vintrel/tmp");
    EXPECT_EQ(platform::lockFolderPath(), accountHome() / ".local/state/vintrel/locks");

    // Unset, empty and relative values fall back on the defaults.
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::dataFolderPath(), dir / "home/.local/share/vintrel");
    EXPECT_EQ(platform::settingsFolderPath(), dir / "home/.config/vintrel");
    EXPECT_EQ(platform::workRootPath(), dir / "home/.cache/vintrel/tmp");
    // The lock folder depends on the account alone.
    EXPECT_EQ(platform::lockFolderPath(), accountHome() / ".local/state/vintrel/locks");
}

TEST_F(UserDirs, FoldersAreCreatedPrivate) {
    fs::path data, settings, work, locks;
    ASSERT_FALSE(platform::dataFolder(data));
    ASSERT_FALSE(platform::settingsFolder(settings));
    ASSERT_FALSE(platform::workRoot(work));
    ASSERT_FALSE(platform::lockFolder(locks));
    EXPECT_EQ(data, dir / "data/vintrel");
    EXPECT_EQ(work, dir / "cache/vintrel/tmp");
    EXPECT_EQ(locks, platform::lockFolderPath());
    for (const auto& p : {data, settings, work, locks, dir / "cache/vintrel", locks.parent_path()}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(fs::is_directory(p));
        EXPECT_EQ(modeOf(p), 0700u);
    }
    // Asking again finds them.
    ASSERT_FALSE(platform::workRoot(work));
}

TEST_F(UserDirs, OpenWorkFoldersAreClosed) {
    fs::create_directories(dir / "cache/vintrel/tmp");
    fs::permissions(dir / "cache/vintrel", fs::perms(0755));
    fs::permissions(dir / "cache/vintrel/tmp", fs::perms(0777));
    fs::path work;
    ASSERT_FALSE(platform::workRoot(work));
    EXPECT_EQ(modeOf(work), 0700u);
    EXPECT_EQ(modeOf(dir / "cache/vintrel"), 0700u);
}

// Every component from the cache folder down is checked, not only the last.
TEST_F(UserDirs, EveryComponentOfTheWorkRootIsChecked) {
    fs::create_directories(dir / "elsewhere/vintrel/tmp");
    fs::permissions(dir / "elsewhere", fs::perms(0700));
    fs::path out;
    // The cache folder itself is a link.
    fs::create_directory_symlink(dir / "elsewhere", dir / "cache");
    EXPECT_EQ(platform::workRoot(out), winError(1920));
    EXPECT_EQ(platform::makePrivateWorkFolder("x", out), winError(1920));
    fs::remove(dir / "cache");
    // "vintrel" is a link.
    fs::create_directories(dir / "cache");
    fs::create_directory_symlink(dir / "elsewhere/vintrel", dir / "cache/vintrel");
    EXPECT_EQ(platform::workRoot(out), winError(1920));
    fs::remove(dir / "cache/vintrel");
    // The cache folder may be changed by others.
    fs::permissions(dir / "cache", fs::perms(0777));
    EXPECT_EQ(platform::workRoot(out), winError(5));
    EXPECT_EQ(modeOf(dir / "cache"), 0777u);  // the user's own folder is left as it is
    fs::permissions(dir / "cache", fs::perms(0755));
    EXPECT_TRUE(out.empty());
    ASSERT_FALSE(platform::workRoot(out));
    EXPECT_EQ(out, dir / "cache/vintrel/tmp");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere/vintrel/tmp"));
}

TEST_F(UserDirs, LinksAreRefused) {
    fs::create_directories(dir / "elsewhere");
    fs::permissions(dir / "elsewhere", fs::perms(0755));
    fs::create_directories(dir / "cache/vintrel");
    fs::create_directory_symlink(dir / "elsewhere", dir / "cache/vintrel/tmp");
    fs::path out;
    EXPECT_EQ(platform::workRoot(out), winError(1920));
    EXPECT_EQ(platform::makePrivateWorkFolder("x", out), winError(1920));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0755u);
}

TEST_F(UserDirs, ForeignOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    const uid_t nobody = 65534;
    for (const fs::path& p : {dir / "cache/vintrel/tmp", dir / "data/vintrel"}) {
        fs::create_directories(p);
        fs::permissions(p, fs::perms(0700));
        ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    }
    fs::path out;
    EXPECT_EQ(platform::workRoot(out), winError(5));
    EXPECT_EQ(platform::dataFolder(out), winError(5));
    EXPECT_TRUE(out.empty());
}

TEST_F(UserDirs, PrivateWorkFoldersAreFreshEachTime) {
    fs::path a, b;
    ASSERT_FALSE(platform::makePrivateWorkFolder("unpack_", a));
    ASSERT_FALSE(platform::makePrivateWorkFolder("unpack_", b));
    EXPECT_NE(a, b);
    for (const auto& p : {a, b}) {
        EXPECT_EQ(p.parent_path(), dir / "cache/vintrel/tmp");
        EXPECT_EQ(p.filename().string().rfind("unpack_", 0), 0u);
        EXPECT_EQ(p.filename().string().size(), 7u + 6u);
        EXPECT_EQ(modeOf(p), 0700u);
    }
    fs::path bad;
    EXPECT_EQ(platform::makePrivateWorkFolder("../x", bad), winError(87));
    EXPECT_EQ(platform::makePrivateWorkFolder("a\\b", bad), winError(87));
    EXPECT_TRUE(bad.empty());
}

TEST_F(UserDirs, AFileInTheWayFails) {
    dir.write("cache/vintrel/tmp", "not a folder");
    fs::path out;
    EXPECT_EQ(platform::workRoot(out), winError(267));
}

}  // namespace
