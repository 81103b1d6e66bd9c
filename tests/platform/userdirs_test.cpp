/*
 * Checks where the program's per-user folders lie, how they are created, and when an existing one
 * is refused. The fixture points HOME and the XDG variables into a temp folder, so the data,
 * settings and work folders land there; the lock folder follows the account's home instead, so its
 * tests use the real path or pass a home to lockFolderBelow. A false error code means success, and
 * refusals are compared by Windows number: 5 for a wrong mode or owner, 1920 for a link, 267 for a
 * file in the way, 87 for a bad name.
 */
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

#include "platform/heldfolder.h"
#include "platform/winerror.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::winError;

// Asks the user database rather than HOME, which the fixture has redirected. Without an entry for
// the effective user it gives an empty path.
fs::path accountHome() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_dir ? fs::path(pw->pw_dir) : fs::path();
}

// Points HOME and the XDG variables into a temp folder and puts them back afterwards.
class UserDirs : public ::testing::Test {
protected:
    // Saves all five variables before the first one is overwritten, so TearDown can bring back the
    // values from before the test.
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const char* value = ::getenv(name);
            // nullopt keeps "was not set" apart from "was set to an empty string". The text is
            // copied because a later setenv may invalidate the pointer from getenv.
            saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        set("HOME", dir / "home");
        set("XDG_DATA_HOME", dir / "data");
        set("XDG_CONFIG_HOME", dir / "config");
        set("XDG_CACHE_HOME", dir / "cache");
        set("XDG_RUNTIME_DIR", dir / "run");
    }
    // Runs even when the test body stopped at a failed ASSERT, so later tests in this process see
    // the old environment again.
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    static void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }
    // lstat describes a link itself, not its target. The mask keeps the permission, setuid, setgid
    // and sticky bits; a path that cannot be read gives 0, which matches none of the expected
    // modes.
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    testsupport::TempDir dir;
    std::map<std::string, std::optional<std::string>> saved;
};

// With XDG_CACHE_HOME at dir/cache the work root is dir/cache/vintrel/tmp; without a usable value
// it starts from HOME and becomes dir/home/.cache/vintrel/tmp.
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
    // No variable redirects this one: the folder is made or found in the account's real home,
    // outside the temp folder.
    ASSERT_FALSE(platform::lockFolder(locks));
    EXPECT_EQ(data, dir / "data/vintrel");
    EXPECT_EQ(work, dir / "cache/vintrel/tmp");
    EXPECT_EQ(locks, platform::lockFolderPath());
    // Besides the four results, this covers the "vintrel" folders above the work root and the lock
    // folder, which must be private too.
    for (const auto& p : {data, settings, work, locks, dir / "cache/vintrel", locks.parent_path()}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(fs::is_directory(p));
        EXPECT_EQ(modeOf(p), 0700u);
    }
    // Asking again finds them.
    ASSERT_FALSE(platform::workRoot(work));
}

TEST_F(UserDirs, OpenWorkFoldersAreClosedAndWritableOnesRefused) {
    fs::create_directories(dir / "cache/vintrel/tmp");
    // Modes are set explicitly because the umask decides what create_directories gives.
    fs::permissions(dir / "cache/vintrel", fs::perms(0755));
    fs::permissions(dir / "cache/vintrel/tmp", fs::perms(0755));
    fs::path work;
    ASSERT_FALSE(platform::workRoot(work));
    EXPECT_EQ(modeOf(work), 0700u);
    // One that others could have written to meanwhile is refused, not taken over.
    fs::permissions(dir / "cache/vintrel/tmp", fs::perms(0777));
    fs::path refused;
    EXPECT_EQ(platform::workRoot(refused), winError(5));
    // A held folder is made below the same work root, so it meets the same refusal.
    EXPECT_EQ(platform::HeldFolder().makeInWorkRoot("x"), winError(5));
    EXPECT_TRUE(refused.empty());
    // A refusal leaves the folder's mode alone; it is not tightened first as 0755 was above.
    EXPECT_EQ(modeOf(dir / "cache/vintrel/tmp"), 0777u);
}

// The folders on the way are the user's to lay out: a cache folder moved to
// another disk by a link, shared-group modes. Only the final folder is held
// to the rules, reached from the base resolved once.
TEST_F(UserDirs, OnlyTheFinalFolderOfTheWorkRootIsHeldToTheRules) {
    fs::create_directories(dir / "other-disk/cache");
    fs::create_directories(dir / "home");
    // With XDG_CACHE_HOME unset the base is home/.cache, so every path below goes through this
    // link.
    fs::create_directory_symlink(dir / "other-disk/cache", dir / "home/.cache");
    ::unsetenv("XDG_CACHE_HOME");
    for (const fs::path& p : {dir / "home", dir / "other-disk", dir / "other-disk/cache"})
        fs::permissions(p, fs::perms(0775));
    fs::path out;
    ASSERT_FALSE(platform::workRoot(out));
    // The link at .cache is already resolved in the result: home/.cache/vintrel/tmp comes back as
    // other-disk/cache/vintrel/tmp.
    EXPECT_EQ(out, dir / "other-disk/cache/vintrel/tmp");
    EXPECT_EQ(modeOf(out), 0700u);
    platform::HeldFolder work;
    ASSERT_FALSE(work.makeInWorkRoot("x"));
    EXPECT_EQ(work.path().parent_path(), out);
    fs::path sub;
    ASSERT_FALSE(platform::workSubfolder("kind", sub));
    EXPECT_EQ(sub, out / "kind");
    EXPECT_EQ(modeOf(dir / "other-disk/cache"), 0775u);  // the user's own folder is left as it is

    // "vintrel" itself may be a link too; the final folder may not.
    fs::create_directories(dir / "moved/vintrel/tmp");
    fs::permissions(dir / "moved/vintrel/tmp", fs::perms(0700));
    // Takes away the whole "vintrel" folder, with the one `work` still holds, so that a link can
    // take its name.
    fs::remove_all(dir / "other-disk/cache/vintrel");
    fs::create_directory_symlink(dir / "moved/vintrel", dir / "other-disk/cache/vintrel");
    ASSERT_FALSE(platform::workRoot(out));
    // Unlike the link at .cache, the one at "vintrel" stays in the path, since only the base is
    // resolved.
    EXPECT_EQ(out, dir / "other-disk/cache/vintrel/tmp");
    EXPECT_TRUE(fs::exists(dir / "moved/vintrel/tmp"));
}

// The lock folder below homes as real systems lay them out: a home that is a
// link, a home and ~/.local at 0775 (per-user groups with umask 002).
TEST_F(UserDirs, TheLockFolderWorksInRealHomeLayouts) {
    fs::create_directories(dir / "real-home/.local/state");
    fs::create_directory_symlink(dir / "real-home", dir / "linked-home");
    for (const fs::path& p : {dir / "real-home", dir / "real-home/.local", dir / "real-home/.local/state"})
        fs::permissions(p, fs::perms(0775));
    fs::path locks;
    // The home is an argument here, so this layout can be built without touching the account's own
    // home.
    ASSERT_FALSE(platform::lockFolderBelow(dir / "linked-home", locks));
    EXPECT_EQ(locks, dir / "real-home/.local/state/vintrel/locks");
    EXPECT_EQ(modeOf(locks), 0700u);
    EXPECT_EQ(modeOf(dir / "real-home"), 0775u);
    // The final folder: at 0777, or a link, it is refused.
    fs::permissions(locks, fs::perms(0777));
    fs::path refused;
    EXPECT_EQ(platform::lockFolderBelow(dir / "linked-home", refused), winError(5));
    // Removes an empty folder only, which the lock folder still is; its name must be free for the
    // link.
    fs::remove(locks);
    fs::create_directories(dir / "elsewhere");
    // The target has the mode a lock folder needs, so the link alone is the reason for the
    // refusal.
    fs::permissions(dir / "elsewhere", fs::perms(0700));
    fs::create_directory_symlink(dir / "elsewhere", locks);
    EXPECT_EQ(platform::lockFolderBelow(dir / "linked-home", refused), winError(1920));
    EXPECT_TRUE(refused.empty());
}

TEST_F(UserDirs, LinksAreRefused) {
    fs::create_directories(dir / "elsewhere");
    // A real folder at 0755 would be closed to 0700, so finding 0755 at the end shows that the
    // link was not followed.
    fs::permissions(dir / "elsewhere", fs::perms(0755));
    fs::create_directories(dir / "cache/vintrel");
    fs::create_directory_symlink(dir / "elsewhere", dir / "cache/vintrel/tmp");
    fs::path out;
    EXPECT_EQ(platform::workRoot(out), winError(1920));
    EXPECT_EQ(platform::HeldFolder().makeInWorkRoot("x"), winError(1920));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0755u);
}

TEST_F(UserDirs, ForeignOwnerIsRefused) {
    // Only root may give a folder to another user, so the test is skipped for other accounts.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    const uid_t nobody = 65534;
    for (const fs::path& p : {dir / "cache/vintrel/tmp", dir / "data/vintrel"}) {
        fs::create_directories(p);
        // Mode 0700 passes the mode check, which leaves the foreign owner as the only reason to
        // refuse.
        fs::permissions(p, fs::perms(0700));
        ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    }
    fs::path out;
    EXPECT_EQ(platform::workRoot(out), winError(5));
    EXPECT_EQ(platform::dataFolder(out), winError(5));
    EXPECT_TRUE(out.empty());
}

TEST_F(UserDirs, PrivateWorkFoldersAreFreshEachTime) {
    platform::HeldFolder heldA, heldB;
    ASSERT_FALSE(heldA.makeInWorkRoot("unpack_"));
    ASSERT_FALSE(heldB.makeInWorkRoot("unpack_"));
    const fs::path a = heldA.path(), b = heldB.path();
    EXPECT_NE(a, b);
    for (const auto& p : {a, b}) {
        EXPECT_EQ(p.parent_path(), dir / "cache/vintrel/tmp");
        EXPECT_EQ(p.filename().string().rfind("unpack_", 0), 0u);
        // "unpack_" has 7 characters and a suffix of 6 keeps the names apart, 13 in all.
        EXPECT_EQ(p.filename().string().size(), 7u + 6u);
        EXPECT_EQ(modeOf(p), 0700u);
    }
    platform::HeldFolder bad;
    // The name must stay a single component: "../x" would lead out of the work root. A backslash
    // is refused as well, although POSIX allows it in a file name.
    EXPECT_EQ(bad.makeInWorkRoot("../x"), winError(87));
    EXPECT_EQ(bad.makeInWorkRoot("a\\b"), winError(87));
    EXPECT_TRUE(bad.path().empty());
}

TEST_F(UserDirs, AFileInTheWayFails) {
    dir.write("cache/vintrel/tmp", "not a folder");
    fs::path out;
    EXPECT_EQ(platform::workRoot(out), winError(267));
}

}  // namespace
