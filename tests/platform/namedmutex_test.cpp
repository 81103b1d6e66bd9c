/*
 * Checks who may hold a NamedMutex, with threads of this process and with child processes as
 * rivals. A take lasts as long as its NamedMutex object, so the tests end one by resetting the
 * pointer, leaving a block or killing the process that holds it. The lock file stays in the folder
 * after a release, so its presence alone does not mean held. Most tests use a temporary folder
 * through tryAcquireIn; one goes through tryAcquire and the account's real lock folder, and must
 * remove its file itself.
 */
#include "platform/namedmutex.h"
#include "platform/userdirs.h"

#include "platform/winerror.h"
#include "support/crash.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

using platform::NamedMutex;
using Outcome = NamedMutex::Outcome;

// Owns the take it reports: when a Try is destroyed, so is its mutex, and the name is released.
// The outcome starts as failed, so a call that left it unset could not pass for a success.
struct Try {
    std::unique_ptr<NamedMutex> mutex;
    Outcome outcome = Outcome::failed;
    std::error_code ec;
};

Try tryIn(const std::filesystem::path& folder, const std::string& name) {
    Try t;
    t.mutex = NamedMutex::tryAcquireIn(folder, name, t.outcome, t.ec);
    return t;
}

// A probe that leaves nothing behind: the Try is local to the thread's function, so a take it
// gains ends before join returns. The join also makes it sound to read seen, which the thread
// writes by reference.
Outcome tryFromOtherThread(const std::filesystem::path& folder, const std::string& name) {
    Outcome seen = Outcome::failed;
    std::thread([&] {
        Try t = tryIn(folder, name);
        seen = t.outcome;
    }).join();
    return seen;
}


TEST(NamedMutex, OwningThreadTakesAgainOthersAreRefusedUntilEveryTakeIsReleased) {
    testsupport::TempDir dir;
    const std::string name = "Local\\test_mutex";
    Try first = tryIn(dir.path(), name);
    ASSERT_EQ(first.outcome, Outcome::acquired) << first.ec.message();
    Try second = tryIn(dir.path(), name);
    // The second take by the same thread yields its own object beside the first, so two releases
    // are needed before another thread gets in.
    ASSERT_EQ(second.outcome, Outcome::acquired);
    ASSERT_TRUE(second.mutex);

    EXPECT_EQ(tryFromOtherThread(dir.path(), name), Outcome::busy);
    first.mutex.reset();
    EXPECT_EQ(tryFromOtherThread(dir.path(), name), Outcome::busy) << "one take is still held";
    second.mutex.reset();
    EXPECT_EQ(tryFromOtherThread(dir.path(), name), Outcome::acquired);
    // The other thread's take ended with it; this thread may take it again.
    EXPECT_EQ(tryIn(dir.path(), name).outcome, Outcome::acquired);
}

// Asking whether a mutex is held never takes it: a holder in another process
// keeps it through every ask, a free mutex reads as free and can be taken
// right after the ask, and a mutex that was never made reads as free.
TEST(NamedMutex, AskingWhetherItIsHeldLeavesTheHolderAlone) {
    testsupport::TempDir dir;
    const std::string name = "Local\\asked";
    // Nothing has taken this name in the new folder yet, so the ask must cope with a lock that was
    // never made and report it as free.
    EXPECT_FALSE(NamedMutex::isHeldIn(dir.path(), name));
    {
        Try own = tryIn(dir.path(), name);
        ASSERT_EQ(own.outcome, Outcome::acquired);
        EXPECT_TRUE(NamedMutex::isHeldIn(dir.path(), name));
        bool seenByOther = false;
        std::thread([&] { seenByOther = NamedMutex::isHeldIn(dir.path(), name); }).join();
        EXPECT_TRUE(seenByOther);
    }
    EXPECT_FALSE(NamedMutex::isHeldIn(dir.path(), name));  // its file stays behind, free
    EXPECT_EQ(tryFromOtherThread(dir.path(), name), Outcome::acquired);

    testsupport::HolderChild child([&](const testsupport::HolderChild::Ready& ready) {
        Try t = tryIn(dir.path(), name);
        // The static outlives this function's locals; left in t, the take would end as soon as the
        // function returned.
        static std::unique_ptr<NamedMutex> kept;
        kept = std::move(t.mutex);
        ready(t.outcome == Outcome::acquired);
    });
    ASSERT_TRUE(child.took());
    // If an ask disturbed the lock, repeating it would make that likely to show. The try that
    // follows must still find the child's take in place.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(NamedMutex::isHeldIn(dir.path(), name)) << i;
    EXPECT_EQ(tryIn(dir.path(), name).outcome, Outcome::busy);
    child.kill();
    // Asked straight after the kill, with no polling: the dead holder's lock must be gone although
    // its file remains.
    EXPECT_FALSE(NamedMutex::isHeldIn(dir.path(), name));
    EXPECT_EQ(tryIn(dir.path(), name).outcome, Outcome::acquired);
}

TEST(NamedMutex, DifferentNamesDoNotExcludeEachOther) {
    testsupport::TempDir dir;
    // Stays in scope to the end of the test, so "Local\one" is still held when the other thread
    // takes "Local\two".
    Try a = tryIn(dir.path(), "Local\\one");
    ASSERT_EQ(a.outcome, Outcome::acquired);
    EXPECT_EQ(tryFromOtherThread(dir.path(), "Local\\two"), Outcome::acquired);
}

TEST(NamedMutex, OtherProcessIsRefusedAndTakesItAfterTheOwnerDies) {
    testsupport::TempDir dir;
    const std::string name = "Local\\shared";
    {
        // Ends with this block, so the name is free again before the second child below takes it.
        Try held = tryIn(dir.path(), name);
        ASSERT_EQ(held.outcome, Outcome::acquired);
        // A forked child inherits this process's table; it must not think it owns the mutex.
        const auto end = testsupport::runInChild([&] {
            Try t = tryIn(dir.path(), name);
            return t.outcome == Outcome::busy ? 0 : 1;
        });
        EXPECT_TRUE(end.exited && end.exitCode == 0) << end.exitCode;
    }

    testsupport::HolderChild child([&](const testsupport::HolderChild::Ready& ready) {
        Try t = tryIn(dir.path(), name);
        ready(t.outcome == Outcome::acquired);
    });
    ASSERT_TRUE(child.took());
    EXPECT_EQ(tryIn(dir.path(), name).outcome, Outcome::busy);
    child.kill();
    EXPECT_EQ(tryIn(dir.path(), name).outcome, Outcome::acquired);
}

// Two processes of one account meet in the same lock folder whatever their
// environment says: one in a desktop session, one without XDG_RUNTIME_DIR and
// with another HOME (a scheduled run, a su shell).
TEST(NamedMutex, ProcessesWithOtherEnvironmentsExcludeEachOther) {
    testsupport::TempDir dir;
    // This test works in the account's real lock folder, not in dir, so the process id keeps test
    // runs at the same time from blocking each other.
    const std::string name = "Local\\VINTREL_test_" + std::to_string(::getpid());
    testsupport::HolderChild child([&](const testsupport::HolderChild::Ready& ready) {
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("HOME", (dir / "home-a").c_str(), 1);
        std::error_code ec;
        Outcome outcome;
        static std::unique_ptr<NamedMutex> held;
        held = NamedMutex::tryAcquire(name, outcome, ec);
        ready(outcome == Outcome::acquired);
    });
    ASSERT_TRUE(child.took());
    // The environment is changed inside the child processes, so this process keeps its own and its
    // take further down tries a third setting.
    const auto other = testsupport::runInChild([&] {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("HOME", (dir / "home-b").c_str(), 1);
        std::error_code ec;
        Outcome outcome;
        auto mutex = NamedMutex::tryAcquire(name, outcome, ec);
        return outcome == Outcome::busy ? 0 : 1;
    });
    EXPECT_TRUE(other.exited && other.exitCode == 0);
    child.kill();
    std::error_code ec;
    Outcome outcome;
    {
        // Held only inside this block, so the take has ended before the lock file is removed
        // below.
        auto mutex = NamedMutex::tryAcquire(name, outcome, ec);
        EXPECT_EQ(outcome, Outcome::acquired);
    }
    std::filesystem::path locks;
    ASSERT_FALSE(platform::lockFolder(locks));
    // A release leaves the file behind, and each run uses a new name, so without this the real
    // folder would gather files. The overload with ec does not throw if the removal fails.
    std::filesystem::remove(locks / NamedMutex::fileNameFor(name), ec);
}

TEST(NamedMutex, FileNamesStayInsideTheFolderAndApart) {
    struct Case {
        const char* name;
        const char* file;
    };
    // Backslash, slash, space and percent become % and two hex digits, while letters, digits,
    // underscores and dots stay. The percent sign must be escaped too, or the names "a b" and
    // "a%20b" would share one file. With the suffix, ".." turns into "...lock", an ordinary name
    // and not the parent folder.
    for (const Case& c : {Case{"Local\\VINTREL_folder_00ff", "Local%5CVINTREL_folder_00ff.lock"},
                          Case{"Local_VINTREL_folder_00ff", "Local_VINTREL_folder_00ff.lock"},
                          Case{"../x", "..%2Fx.lock"}, Case{"..", "...lock"}, Case{"", ".lock"},
                          Case{"a b%", "a%20b%25.lock"}}) {
        EXPECT_EQ(NamedMutex::fileNameFor(c.name), c.file) << c.name;
    }
    testsupport::TempDir dir;
    Try t = tryIn(dir.path(), "Local\\x");
    ASSERT_EQ(t.outcome, Outcome::acquired);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "Local%5Cx.lock"));
}

TEST(NamedMutex, MissingFolderFails) {
    testsupport::TempDir dir;
    // The folder is not created on the way: the take fails, hands back no object and says why in
    // ec.
    Try t = tryIn(dir / "missing", "Local\\x");
    EXPECT_EQ(t.outcome, Outcome::failed);
    EXPECT_FALSE(t.mutex);
    EXPECT_EQ(t.ec, platform::winError(2));
}

}  // namespace
