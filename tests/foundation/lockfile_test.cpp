/*
 * Exercises the lock that keeps two windows from changing one game folder at the same time. The
 * tests take it with gamelock::acquire, then try again from the same process, from child processes
 * and through a link, and compare the result, its message and the lock file. The file does two
 * jobs: holding it open is the lock, and its JSON text tells a refused window who the holder is.
 * Since the file stays behind after a release, its existence alone says nothing about whether the
 * folder is locked.
 */
#include "foundation/lockfile.h"

#include "platform/winerror.h"
#include "platform/pathtext.h"
#include "support/crash.h"
#include "support/links.h"
#include "support/special_files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "platform/fs.h"

namespace {

// The fixed part of the message for a held lock. Whatever is known about the holder follows it in
// brackets, so tests build expected texts by appending to this.
const std::string kBusy =
    "Another Vintrel window is changing this game folder right now. Wait until it has finished, or "
    "close it, and try again.";

// dir is declared before game because game's initializer uses it. Only the game folder is created:
// the .vintrel folder and the lock file are left for acquire to make, unless a test needs them
// earlier.
struct GameFolder {
    testsupport::TempDir dir;
    std::filesystem::path game = dir / "Grand Theft Auto V";
    GameFolder() { std::filesystem::create_directories(game); }
    std::filesystem::path lockPath() const { return game / ".vintrel" / "lock"; }
};

TEST(GameLock, WritesTheHolderRecordAndRefusesASecondLockOfThisProcess) {
    GameFolder f;
    std::unique_ptr<gamelock::Lock> lock;
    const gamelock::Result taken = gamelock::acquire(f.game, lock);
    ASSERT_EQ(taken.kind, gamelock::kAcquired);
    ASSERT_TRUE(lock);
    EXPECT_EQ(taken.error.value(), 0);
    EXPECT_EQ(taken.lockPath, f.lockPath());
    EXPECT_EQ(gamelock::describe(taken), "");

    // Byte for byte: compact, keys in order, no line break at the end.
    const std::string content = testsupport::readAll(f.lockPath());
    // Parsed only to fetch the start time, which differs from run to run. The whole text is then
    // rebuilt around it and compared, which also fixes the key order and the spacing.
    const auto doc = nlohmann::json::parse(content);
    const std::string started = doc.at("started").get<std::string>();
    EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << started;
    const std::string program = platform::utf8OfPath(testsupport::thisExecutable());
    // The program path goes through the JSON writer so that it is quoted and escaped as in the
    // file; backslashes in a Windows path would otherwise not match.
    EXPECT_EQ(content, "{\"pid\":" + std::to_string(::getpid()) + ",\"program\":" +
                           nlohmann::json(program).dump() + ",\"started\":\"" + started + "\"}");

    std::unique_ptr<gamelock::Lock> second;
    const gamelock::Result refused = gamelock::acquire(f.game, second);
    EXPECT_EQ(refused.kind, gamelock::kHeldElsewhere);
    EXPECT_FALSE(second);
    // Windows error 32 is the sharing violation, and it is the expected error on the other
    // platform as well.
    EXPECT_EQ(refused.error, platform::winError(32));
    EXPECT_TRUE(refused.holderKnown);
    EXPECT_EQ(refused.holderPid, platform::currentProcessId());
    EXPECT_EQ(refused.holderStarted, started);
    EXPECT_EQ(refused.holderProgram, program);
    EXPECT_EQ(gamelock::describe(refused),
              kBusy + " (process " + std::to_string(::getpid()) + ", started " + started + ")");

    // Destroying the lock object is what releases the lock. The next acquire then succeeds
    // although the file is still there.
    lock.reset();
    EXPECT_EQ(gamelock::acquire(f.game, second).kind, gamelock::kAcquired);
    EXPECT_TRUE(std::filesystem::exists(f.lockPath())) << "the file is never deleted";
}

TEST(GameLock, TakingAgainThroughTheSamePointerReleasesTheOldLockFirst) {
    GameFolder f;
    std::unique_ptr<gamelock::Lock> lock;
    ASSERT_EQ(gamelock::acquire(f.game, lock).kind, gamelock::kAcquired);
    // The pointer still owns the lock at this call. If the old lock were released only after the
    // new attempt, the process would be refused by itself, as in the test above.
    EXPECT_EQ(gamelock::acquire(f.game, lock).kind, gamelock::kAcquired);
    EXPECT_TRUE(lock);
}

// Tries the lock of the game folder args[0] and writes "<kind>|<text>" to args[1].
int tryLockAndTell(const std::filesystem::path& game, const std::filesystem::path& answer) {
    std::unique_ptr<gamelock::Lock> mine;
    const auto r = gamelock::acquire(game, mine);
    // The temporary stream is closed at the end of this statement, so the answer is complete on
    // disk before the child ends. The kind is written as a number, which the parent compares with
    // the leading "1".
    std::ofstream(answer, std::ios::binary) << std::to_string(r.kind) + "|" + gamelock::describe(r);
    return 0;
}

const testsupport::ChildBody kTryLock("gamelock-try", [](const testsupport::ChildArgs& args) {
    return tryLockAndTell(args.at(0), args.at(1));
});

// Takes the lock of the game folder args[0] and holds it until killed.
const testsupport::ChildBody kHoldLock("gamelock-hold", [](const testsupport::ChildArgs& args) -> int {
    // The lock is a local of this body, so it stays held for as long as the call below runs.
    std::unique_ptr<gamelock::Lock> lock;
    testsupport::holderReady(gamelock::acquire(args.at(0), lock).kind == gamelock::kAcquired);
});

// Another process is refused and told who holds the lock: a started one, and
// a forked one that shares the parent's open lock file (Linux only).
TEST(GameLock, OtherProcessIsRefusedAndNamesTheParent) {
    for (const bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "forked child" : "started child");
        if (forked && !testsupport::kForkedChildren) continue;
        GameFolder f;
        std::unique_ptr<gamelock::Lock> lock;
        ASSERT_EQ(gamelock::acquire(f.game, lock).kind, gamelock::kAcquired);
        const auto answer = f.dir / "answer";
        // The forked child runs the function directly and inherits the parent's open files. The
        // started child gets both paths as text and has nothing in common with the parent but the
        // disk.
        const auto end = forked ? testsupport::runInChild([&] { return tryLockAndTell(f.game, answer); })
                                : testsupport::runChild(kTryLock, {f.game.string(), answer.string()});
        EXPECT_TRUE(end.exited && end.exitCode == 0);
        const std::string got = testsupport::readAll(answer);
        // Ends right before the start time, which the parent does not know here. The 1 in front is
        // the numeric value of kHeldElsewhere.
        const std::string prefix =
            "1|" + kBusy + " (process " + std::to_string(platform::currentProcessId()) + ", started ";
        EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
    }
}

TEST(GameLock, KilledHolderFreesTheLockAndItsRecordIsOverwritten) {
    GameFolder f;
    testsupport::HolderChild child(kHoldLock, {f.game.string()});
    ASSERT_TRUE(child.took());

    std::unique_ptr<gamelock::Lock> lock;
    const auto refused = gamelock::acquire(f.game, lock);
    EXPECT_EQ(refused.kind, gamelock::kHeldElsewhere);
    EXPECT_EQ(refused.holderPid, child.id());

    child.kill();
    // No cleanup is done after the kill: the lock ends with the process, and the record left in
    // the file is no obstacle. The next line checks that the dead child's id was replaced by ours.
    ASSERT_EQ(gamelock::acquire(f.game, lock).kind, gamelock::kAcquired);
    EXPECT_EQ(gamelock::readHolder(f.lockPath()).pid, platform::currentProcessId());
}

TEST(GameLock, WhatAHoldersRecordTellsTheNextWindow) {
    struct Case {
        const char* what;
        std::string content;
        std::string suffix;  // after the busy sentence
    };
    // Well-formed JSON with a usable pid at the front, but more than 5000 bytes long. It must
    // count as unreadable instead of being judged by its first part.
    const std::string big = "{\"pid\":7,\"pad\":\"" + std::string(5000, 'x') + "\"}";
    // A holder is known only if the whole text parses and pid is a non-negative whole number that
    // fits 32 bits: 4294967296 is one more than the largest such value, 4294967295. A bad start
    // time costs only the start time, so that row still names process 7.
    const Case cases[] = {
        {"empty", "", ""},
        {"cut short", "{\"pid\":7,", ""},
        {"not an object", "[7]", ""},
        {"no pid", "{\"started\":\"2024-01-02T03:04:05\"}", ""},
        {"negative pid", "{\"pid\":-7}", ""},
        {"fractional pid", "{\"pid\":7.5}", ""},
        {"pid as text", "{\"pid\":\"7\"}", ""},
        {"pid beyond 32 bits", "{\"pid\":4294967296}", ""},
        {"longer than one read", big, ""},
        {"pid only", "{\"pid\":7}", " (process 7)"},
        {"started not text", "{\"pid\":7,\"started\":5}", " (process 7)"},
        {"pid and start", "{\"pid\":7,\"program\":\"/x\",\"started\":\"2024-01-02T03:04:05\"}",
         " (process 7, started 2024-01-02T03:04:05)"},
    };
    for (const Case& c : cases) {
        GameFolder f;
        std::filesystem::create_directories(f.lockPath().parent_path());
        std::error_code ec;
        // Uses the plain file lock beneath gamelock, so the test can hold the lock and still put
        // any text in it. The .vintrel folder has to be created first, because acquire is not the
        // one making the file here.
        platform::FileLock other = platform::FileLock::tryAcquire(f.lockPath(), ec);
        ASSERT_TRUE(other.held());
        ASSERT_FALSE(other.replaceContent(c.content));

        std::unique_ptr<gamelock::Lock> lock;
        const auto r = gamelock::acquire(f.game, lock);
        EXPECT_EQ(r.kind, gamelock::kHeldElsewhere) << c.what;
        EXPECT_EQ(r.holderKnown, !c.suffix.empty()) << c.what;
        EXPECT_EQ(gamelock::describe(r), kBusy + c.suffix) << c.what;
        // The record belongs to the holder, so a refused attempt must leave even broken content as
        // it was.
        EXPECT_EQ(testsupport::readAll(f.lockPath()), c.content) << c.what << ": a refused window wrote";
    }
}

TEST(GameLock, FolderThatIsNoFolderFailsWithPathNotFound) {
    testsupport::TempDir dir;
    const auto file = dir.write("file", "x");
    // A missing folder and a plain file in its place give the same error, Windows error 3.
    for (const auto& folder : {dir / "missing", file}) {
        std::unique_ptr<gamelock::Lock> lock;
        const auto r = gamelock::acquire(folder, lock);
        EXPECT_EQ(r.kind, gamelock::kFailed);
        EXPECT_EQ(r.error, platform::winError(3));
        EXPECT_EQ(r.lockPath, folder / ".vintrel" / "lock");
        EXPECT_EQ(gamelock::describe(r), "Could not lock the game folder for changes: " + r.lockPath.string() +
                                             ": The system cannot find the path specified. (Windows error 3)");
    }
    // acquire creates .vintrel inside a game folder but must not create the game folder itself, or
    // a mistyped path would leave a new folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(GameLock, OtherFailuresKeepTheirError) {
    GameFolder f;
    // A file where the working folder belongs.
    testsupport::TempDir scratch;
    f.dir.write("Grand Theft Auto V/.vintrel", "not a folder");
    std::unique_ptr<gamelock::Lock> lock;
    auto r = gamelock::acquire(f.game, lock);
    EXPECT_EQ(r.kind, gamelock::kFailed);
    // Only "some error" is required, since the exact code for a file in the way is not part of the
    // rule.
    EXPECT_NE(r.error.value(), 0);
    EXPECT_FALSE(lock);

    // A link in the lock's place is not followed.
    std::filesystem::remove(f.game / ".vintrel");
    std::filesystem::create_directories(f.game / ".vintrel");
    // The link's target lies in a separate temporary folder. Following the link would write the
    // holder record over a file outside the game folder, which the last check rules out.
    const auto victim = scratch.write("victim", "precious");
    ASSERT_TRUE(testsupport::makeLink(victim, f.lockPath()));
    r = gamelock::acquire(f.game, lock);
    EXPECT_EQ(r.kind, gamelock::kFailed);
    EXPECT_EQ(r.error, platform::winError(1920));
    EXPECT_EQ(testsupport::readAll(victim), "precious");
}

TEST(GameLock, FolderReachedThroughALinkIsAccepted) {
    GameFolder f;
    const auto link = f.dir / "link";
    ASSERT_TRUE(testsupport::makeLink(f.game, link));
    std::unique_ptr<gamelock::Lock> lock;
    ASSERT_EQ(gamelock::acquire(link, lock).kind, gamelock::kAcquired);
    std::unique_ptr<gamelock::Lock> direct;
    // Taken through the link, refused through the real path: both names lead to one lock file, so
    // a second name for the folder does not get round the lock.
    EXPECT_EQ(gamelock::acquire(f.game, direct).kind, gamelock::kHeldElsewhere);
}

}  // namespace
