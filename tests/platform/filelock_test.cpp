/*
 * Checks a lock file that admits one holder at a time, within a process and between processes.
 * Each test takes the lock through tryAcquire, which returns at once with an object whose held()
 * tells the outcome and with an error code, 32 when someone else has it. The tests then end the
 * hold by release, by killing the holder or by destroying the object, and take the lock again to
 * show that it is free.
 */
#include "platform/filelock.h"

#include "platform/winerror.h"
#include "support/crash.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::FileLock;


TEST(FileLock, SecondHolderInThisProcessIsRefusedUntilReleased) {
    testsupport::TempDir dir;
    const auto path = dir / "lock";
    std::error_code ec;
    FileLock first = FileLock::tryAcquire(path, ec);
    ASSERT_TRUE(first.held()) << ec.message();
    EXPECT_FALSE(ec);

    // Locks owned by the process, such as classic fcntl record locks, would let this second
    // attempt succeed.
    FileLock second = FileLock::tryAcquire(path, ec);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(ec, platform::winError(32));

    first.release();
    FileLock third = FileLock::tryAcquire(path, ec);
    EXPECT_TRUE(third.held()) << ec.message();
}

TEST(FileLock, ForkedChildIsRefusedWhileParentHolds) {
    testsupport::TempDir dir;
    const auto path = dir / "lock";
    std::error_code ec;
    FileLock held = FileLock::tryAcquire(path, ec);
    ASSERT_TRUE(held.held());
    const auto end = testsupport::runInChild([&] {
        std::error_code childEc;
        FileLock attempt = FileLock::tryAcquire(path, childEc);
        // Exit code 1 means the child got the lock despite the parent, 2 that it was refused with
        // an unexpected error.
        if (attempt.held()) return 1;
        return childEc == platform::winError(32) ? 0 : 2;
    });
    EXPECT_TRUE(end.exited && end.exitCode == 0) << end.exitCode;
}

TEST(FileLock, KilledHolderFreesTheLockAtOnce) {
    testsupport::TempDir dir;
    const auto path = dir / "lock";
    testsupport::HolderChild child([&](const testsupport::HolderChild::Ready& ready) {
        std::error_code childEc;
        FileLock lock = FileLock::tryAcquire(path, childEc);
        ready(lock.held());
    });
    // The child must have the lock before the parent tries, or the refusal below would prove
    // nothing.
    ASSERT_TRUE(child.took());

    std::error_code ec;
    EXPECT_FALSE(FileLock::tryAcquire(path, ec).held());
    EXPECT_EQ(ec, platform::winError(32));

    child.kill();
    FileLock after = FileLock::tryAcquire(path, ec);
    EXPECT_TRUE(after.held()) << ec.message();
}

TEST(FileLock, ProgramsStartedByTheHolderDoNotKeepTheLock) {
    testsupport::TempDir dir;
    const auto path = dir / "lock";
    std::error_code ec;
    // Held by pointer so that reset() can end the hold at a chosen moment, while the started
    // program is still running.
    auto held = std::make_unique<FileLock>(FileLock::tryAcquire(path, ec));
    ASSERT_TRUE(held->held());
    int execDone[2];
    ASSERT_EQ(::pipe2(execDone, O_CLOEXEC), 0);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(execDone[1]);
    char byte;
    // read returns 0 only once no write end is open, which is why the parent closed its own copy
    // first.
    ASSERT_EQ(::read(execDone[0], &byte, 1), 0);  // the pipe closes when exec is done
    ::close(execDone[0]);
    held.reset();
    FileLock again = FileLock::tryAcquire(path, ec);
    EXPECT_TRUE(again.held()) << "a started program inherited the lock: " << ec.message();
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST(FileLock, RefusesWhatIsNotARegularFile) {
    testsupport::TempDir dir;
    const auto target = dir.write("elsewhere", "keep me");
    std::filesystem::create_symlink(target, dir / "link");
    std::filesystem::create_directory(dir / "folder");
    // Nobody opens the other end, so a blocking open for reading or writing alone would hang the
    // test here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        int error;
    };
    for (const Case& c : {Case{"link", 1920}, Case{"folder", 5}, Case{"fifo", 5}}) {
        std::error_code ec;
        FileLock lock = FileLock::tryAcquire(dir / c.name, ec);
        EXPECT_FALSE(lock.held()) << c.name;
        EXPECT_EQ(ec, platform::winError(c.error)) << c.name << ": " << ec.message();
    }
    // Refusing the link must also leave the file behind it as it was.
    EXPECT_EQ(testsupport::readAll(target), "keep me");
}

TEST(FileLock, ReplaceContentCutsTheOldContent) {
    testsupport::TempDir dir;
    const auto path = dir.write("lock", "a much longer old holder record");
    std::error_code ec;
    FileLock lock = FileLock::tryAcquire(path, ec);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(testsupport::readAll(path), "a much longer old holder record");  // taking it keeps content
    // Writing over the old text without cutting it would leave "newuch longer old holder record".
    ASSERT_FALSE(lock.replaceContent("new"));
    EXPECT_EQ(testsupport::readAll(path), "new");
}

}  // namespace
