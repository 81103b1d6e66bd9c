/*
 * Checks the lock that keeps two operations from working on one game folder at once, from the text
 * made of a path up to locks held by live processes. The first tests follow a path as it is turned
 * into a prepared text, hashed and put into a lock name, since two callers shut each other out
 * only if their names match. The next ones take real locks from the same thread, another thread
 * and child processes, whose bodies are registered at the top. The last part checks what the user
 * is told, both when the folder is busy and when the lock folder itself is unusable.
 */
#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"

#include "support/crash.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "support/special_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/userdirs.h"

namespace {

// Takes the folder mutex of args[0]: 0 when refused, 1 when taken.
const testsupport::ChildBody kTakeMutex("folder-mutex-take", [](const testsupport::ChildArgs& args) {
    return testsupport::holdFolderLock(args.at(0)) ? 1 : 0;
});

// Takes the folder mutex of args[0] and holds it until killed.
const testsupport::ChildBody kHoldMutex("folder-mutex-hold", [](const testsupport::ChildArgs& args) -> int {
    // The lock stays in a named local so that it is still held while holderReady runs. The body
    // has no return statement, so it relies on that call not coming back.
    auto lock = testsupport::holdFolderLock(args.at(0));
    testsupport::holderReady(static_cast<bool>(lock));
});

TEST(FolderMutex, NamesOfPreparedTexts) {
    EXPECT_EQ(folderLockNameOfPrepared("C:\\"), "Local\\VINTREL_folder_ba6b745066811296");
    EXPECT_EQ(folderLockNameOfPrepared(""), "Local\\VINTREL_folder_14650fb0739d0383");
    // Characters beyond ASCII hash as UTF-16 units: one unit for U+00E9, two for U+1F600.
    std::uint64_t h = 0x14650fb0739d0383ull;
    // Each unit is XORed in before the multiplication, which wraps at 64 bits. Units taken as
    // UTF-8 bytes would give six rounds instead of these three and another hash.
    for (std::uint64_t unit : {0x00E9ull, 0xD83Dull, 0xDE00ull}) h = (h ^ unit) * 0x100000001b3ull;
    EXPECT_EQ(folderHash("\xC3\xA9\xF0\x9F\x98\x80"), h);
}

TEST(FolderMutex, EverySpellingOfAFolderGivesOneName) {
    testsupport::TempDir dir;
    const auto game = dir / "Games" / "GTA V";
    std::filesystem::create_directories(game);
    ASSERT_TRUE(testsupport::makeLink(game, dir / "link"));
    const std::string expected = folderLockName(game);

    const std::filesystem::path relative = std::filesystem::relative(game, std::filesystem::current_path());
    // "x" is never created, so its ".." must cancel out without the folder existing. The spelling
    // in another letter case must match even where the file system tells cases apart.
    const std::filesystem::path spellings[] = {
        game.string() + "/",
        game.string() + "//",
        dir / "Games" / "." / "GTA V",
        dir / "Games" / "x" / ".." / "GTA V",
        dir / "GAMES" / "gta v",  // another letter case
        dir / "link",
        relative,
    };
    for (const auto& spelling : spellings) EXPECT_EQ(folderLockName(spelling), expected) << spelling;
    // Guards against a name that ignores its input: the parent folder must get a different one.
    EXPECT_NE(folderLockName(dir / "Games"), expected);

    const std::string prepared = preparedFolderText(game);
    EXPECT_EQ(prepared.back(), 'V');
    EXPECT_EQ(prepared.find('/'), std::string::npos);
    EXPECT_EQ(expected, folderLockNameOfPrepared(prepared));
}

// The drive of the current folder ("C:" on Windows, nothing on Linux).
std::string currentDrive() {
    std::string drive = std::filesystem::current_path().root_name().string();
    // Prepared texts are in upper case, so a drive reported as "c:" has to become "C:" before the
    // two are compared.
    for (char& c : drive)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return drive;
}

TEST(FolderMutex, RootKeepsItsSeparatorAndMissingFoldersGetNames) {
    EXPECT_EQ(preparedFolderText("/"), currentDrive() + "\\");
    // "folder/.." cancels out, the last separator is dropped and the rest is put in upper case,
    // although none of these folders needs to exist.
    EXPECT_EQ(preparedFolderText("/no/such/folder/../place/"), currentDrive() + "\\NO\\SUCH\\PLACE");
    EXPECT_EQ(preparedFolderText(""), "");
}

TEST(FolderMutex, RelativeSpellingOfAMissingFolderGetsItsAbsoluteName) {
    const std::filesystem::path relative = "vintrel-no-such-folder-here/Game";
    // The test is about a missing folder, so it stops if one of this name happens to exist.
    ASSERT_FALSE(std::filesystem::exists("vintrel-no-such-folder-here"));
    const std::filesystem::path absolute = std::filesystem::current_path() / relative;
    EXPECT_EQ(folderLockName(relative), folderLockName(absolute));
    EXPECT_EQ(preparedFolderText(relative), preparedFolderText(absolute));
    EXPECT_EQ(preparedFolderText(relative).rfind(currentDrive() + "\\", 0), 0u);
}

// The outcome of a try from a new thread.
bool freeForOtherThread(const std::filesystem::path& folder) {
    bool taken = false;
    // A new thread is needed because the owning thread would simply be let in again. The join
    // comes before the return, so the result is written before it is read.
    std::thread([&] { taken = testsupport::holdFolderLock(folder) != nullptr; }).join();
    return taken;
}

TEST(FolderMutex, ReentrantForTheOwnerRefusedForOthers) {
    testsupport::TempDir dir;
    auto first = testsupport::holdFolderLock(dir.path());
    ASSERT_TRUE(first);
    auto again = testsupport::holdFolderLock(dir.path().string() + "/");
    ASSERT_TRUE(again) << "the owning thread may take it again";
    EXPECT_FALSE(freeForOtherThread(dir.path()));

    const auto end = testsupport::runChild(kTakeMutex, {dir.path().string()});
    // Exit code 0 means refused. Checking exited as well keeps a child that crashed from passing
    // as a refusal.
    EXPECT_TRUE(end.exited && end.exitCode == 0) << "another process took the mutex";

    first.reset();
    // The lock was taken twice, so giving up one hold must leave it closed to others; only the
    // second release opens it.
    EXPECT_FALSE(freeForOtherThread(dir.path()));
    releaseFolderLock(*again);
    EXPECT_TRUE(freeForOtherThread(dir.path()));
}

TEST(FolderMutex, MutexOfAKilledOwnerIsTakenByTheNextCaller) {
    testsupport::TempDir dir;
    testsupport::HolderChild child(kHoldMutex, {dir.path().string()});
    ASSERT_TRUE(child.took());
    EXPECT_FALSE(testsupport::holdFolderLock(dir.path()));
    child.kill();
    // A killed process runs no destructors, so the lock must become free without any help from the
    // child.
    EXPECT_TRUE(testsupport::holdFolderLock(dir.path()));
}

TEST(FolderMutex, BusyMessage) {
    EXPECT_EQ(folderBusyMessage(),
              "Another snapshot, restore or installation is running for this game folder. Try again when it "
              "has finished.");
}

// A lock folder that cannot be used is reported as what it is, never as
// another operation running: a link, another user's folder (only as root),
// one that others may change.
TEST(FolderMutex, ALockFolderThatCannotBeUsedIsReportedAsItselfNeverAsBusy) {
    if (!testsupport::kPosixFiles)
        GTEST_SKIP() << "the lock folder is the Linux form of the folder mutex; Windows has the named mutex itself";
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Spoils a lock folder that already exists; scratch is the case's own temporary folder. An
        // ASSERT that fails in here leaves only the lambda, not the test.
        std::function<void(const fs::path& locks, const fs::path& scratch)> arrange;
        const char* text;
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"writable by others", [](const fs::path& locks, const fs::path&) { fs::permissions(locks, fs::perms(0777)); },
         "The program's lock folder can be changed by other users: "},
        {"a link",
         [](const fs::path& locks, const fs::path& scratch) {
             fs::remove(locks);
             fs::create_directories(scratch / "elsewhere");
             ASSERT_TRUE(testsupport::makeLink(scratch / "elsewhere", locks));
         },
         "The program's lock folder is a link: "},
        {"another user's",
         [](const fs::path& locks, const fs::path&) { ASSERT_TRUE(testsupport::changeOwner(locks, 65534, 65534)); },
         "The program's lock folder belongs to another user: ", true},
        {"a file",
         [](const fs::path& locks, const fs::path&) {
             fs::remove(locks);
             std::ofstream(locks) << "x";
         },
         "The program's lock folder is not a folder: "},
        {"another user's file",
         [](const fs::path& locks, const fs::path&) {
             fs::remove(locks);
             std::ofstream(locks) << "x";
             // Both faults apply here, and the expected text shows that the wrong kind is reported
             // ahead of the wrong owner.
             ASSERT_TRUE(testsupport::changeOwner(locks, 65534, 65534));
         },
         "The program's lock folder is not a folder: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over this case alone, so the cases that need no root still run.
        if (c.needsRoot && !testsupport::runningAsRoot()) continue;
        testsupport::TempDir dir;
        fs::path locks;
        // The first call must succeed and supply the path that arrange then spoils; the second
        // call below has to notice the change.
        ASSERT_FALSE(platform::lockFolderBelow(dir / "home", locks));
        c.arrange(locks, dir.path());
        fs::path again;
        const std::error_code ec = platform::lockFolderBelow(dir / "home", again);
        ASSERT_TRUE(ec);
        const std::string text = lockFolderFailureMessage(ec, locks);
        // rfind with position 0 matches only at the start, so this checks the opening words, and
        // the next line checks that the path is named too.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_NE(text.find(locks.string()), std::string::npos) << text;
        EXPECT_NE(text, folderBusyMessage());
    }
}

}  // namespace
