// The freedesktop Trash: where a file goes, the info file, name clashes, and
// a move killed at each of its steps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/trash.h"
#include "support/crash.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace {

using testsupport::readAll;
using testsupport::TempDir;

// Sends the home trash to data/Trash in a temporary folder. SetUp does not create that folder, so
// moveToTrash has to make it where a test has not. The step hook is not a member of the fixture
// and would outlive it, so TearDown clears it.
struct TrashTest : ::testing::Test {
    TempDir dir;
    testsupport::ScopedEnv env;
    std::filesystem::path trash;
    void SetUp() override {
        env.set("XDG_DATA_HOME", (dir / "data").string());
        trash = dir / "data" / "Trash";
    }
    void TearDown() override { platform::trash_detail::setStepHook(nullptr); }
};

TEST_F(TrashTest, MovesIntoTheHomeTrashWithItsInfoFile) {
    const auto log = dir.write("game/Ragé Plugin.log", "old log");
    const auto result = platform::moveToTrash(log);
    ASSERT_EQ(result.outcome, platform::TrashOutcome::moved) << result.error.message();
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(result.trashedFile, trash / "files" / "Ragé Plugin.log");
    EXPECT_EQ(readAll(result.trashedFile), "old log");
    const std::string info = readAll(trash / "info" / "Ragé Plugin.log.trashinfo");
    // The path is escaped by the library's own function here, so this comparison alone could not
    // show a wrong escape. The literal check further down does: é is the UTF-8 bytes C3 A9 and the
    // space becomes %20.
    const std::string expectedPath = "[Trash Info]\nPath=" + platform::trashPathEscape(log.string()) + "\nDeletionDate=";
    ASSERT_EQ(info.substr(0, expectedPath.size()), expectedPath);
    const std::string date = info.substr(expectedPath.size());
    // Ten characters of date, the T at index 10, eight of time and the line feed make 20.
    ASSERT_EQ(date.size(), 20u);  // YYYY-MM-DDThh:mm:ss and a line feed
    EXPECT_EQ(date[10], 'T');
    EXPECT_EQ(date.back(), '\n');
    EXPECT_NE(info.find("Rag%C3%A9%20Plugin.log"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(trash.c_str(), &st), 0);
    // The mask drops the file type bits. Trashed files may be private, so the folder has to be
    // open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrashTest, NameClashesTakeTheNextNumber) {
    // Each round writes ELS.log anew, since the move before took it away. The names become
    // ELS.log, ELS.2.log and ELS.3.log: the number starts at 2 and goes before the extension.
    for (int i = 0; i < 3; ++i) {
        const auto log = dir.write("game/ELS.log", "run " + std::to_string(i));
        ASSERT_EQ(platform::moveToTrash(log).outcome, platform::TrashOutcome::moved);
    }
    // A file in "files" whose info file is gone is never replaced.
    dir.write("data/Trash/files/x.log", "orphan");
    const auto log = dir.write("game/x.log", "new");
    const auto result = platform::moveToTrash(log);
    ASSERT_EQ(result.outcome, platform::TrashOutcome::moved);
    EXPECT_EQ(result.trashedFile.filename(), "x.2.log");
    EXPECT_EQ(readAll(trash / "files" / "x.log"), "orphan");
    // Trying the taken name must not leave an info file behind, as it would then describe the
    // orphan with the path of the new file.
    EXPECT_FALSE(std::filesystem::exists(trash / "info" / "x.log.trashinfo"));
    EXPECT_EQ(readAll(trash / "files" / "ELS.log"), "run 0");
    EXPECT_EQ(readAll(trash / "files" / "ELS.2.log"), "run 1");
    EXPECT_EQ(readAll(trash / "files" / "ELS.3.log"), "run 2");
    EXPECT_TRUE(std::filesystem::exists(trash / "info" / "ELS.3.log.trashinfo"));
}

// A Trash folder that is a symbolic link could send files anywhere, so the move is refused: the
// file keeps its place and nothing appears behind the link.
TEST_F(TrashTest, ALinkedTrashIsNotUsed) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "elsewhere");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), trash.c_str()), 0);
    const auto log = dir.write("game/ELS.log", "x");
    const auto result = platform::moveToTrash(log);
    EXPECT_EQ(result.outcome, platform::TrashOutcome::noTrash);
    EXPECT_EQ(readAll(log), "x");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST_F(TrashTest, KilledAtEachStepTheFileIsInPlaceOrTrashedWithItsInfo) {
    using Step = platform::trash_detail::Step;
    // The steps are in the order they run. The info file is complete and flushed before the
    // rename, so a trashed file is never without the record of where it came from.
    for (Step stop : {Step::infoCreated, Step::infoWritten, Step::infoFlushed, Step::renamed, Step::foldersFlushed}) {
        SCOPED_TRACE(static_cast<int>(stop));
        // A round stopped before the rename can leave an info file behind; it would take the name
        // asiloader.log and push the next round to another number.
        std::filesystem::remove_all(dir / "data");
        const auto log = dir.write("game/asiloader.log", "content");
        const auto end = testsupport::runInChild([&] {
            platform::trash_detail::setStepHook([stop](Step s) {
                // _exit skips destructors and buffered output, so the child stops much as if
                // killed. If the step is never reached, the child returns 0 instead and the crash
                // check fails.
                if (s == stop) ::_exit(testsupport::kCrashExitCode);
            });
            platform::moveToTrash(log);
            return 0;
        });
        ASSERT_TRUE(end.crashed());
        const bool inPlace = std::filesystem::exists(log);
        const bool trashed = std::filesystem::exists(trash / "files" / "asiloader.log");
        // Exactly one of the two must hold: both would mean a duplicate, neither a lost file.
        EXPECT_NE(inPlace, trashed);
        if (trashed) {
            EXPECT_EQ(readAll(trash / "files" / "asiloader.log"), "content");
            EXPECT_NE(readAll(trash / "info" / "asiloader.log.trashinfo").find("Path="), std::string::npos);
        } else {
            EXPECT_EQ(readAll(log), "content");
        }
        // The hook runs after its step is done, so stopping at "renamed" already finds the file in
        // the trash.
        EXPECT_EQ(trashed, stop == Step::renamed || stop == Step::foldersFlushed);
    }
}

TEST_F(TrashTest, AFileOnAnotherFileSystemGoesToThatFileSystemsTrash) {
    // /dev/shm is a file system of its own here; skip where it is not writable.
    std::string pattern = "/dev/shm/vintrel-trash-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer,
    // and pattern holds the real path afterwards.
    if (::access("/dev/shm", W_OK) != 0 || !::mkdtemp(pattern.data())) GTEST_SKIP() << "/dev/shm not writable";
    const std::filesystem::path folder = pattern;
    struct stat shm {}, home {};
    std::filesystem::create_directories(dir / "data");
    ::stat(folder.c_str(), &shm);
    ::stat((dir / "data").c_str(), &home);
    // Equal device numbers mean one file system, where the home trash would be right and the test
    // has no subject. The skip leaves the function, so the folder is removed first.
    if (shm.st_dev == home.st_dev) {
        std::filesystem::remove_all(folder);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    const std::filesystem::path log = folder / "ScriptHookV.log";
    { std::ofstream(log) << "shm"; }
    const auto result = platform::moveToTrash(log);
    // Whether a trash can be made at the top of /dev/shm depends on the machine, so both outcomes
    // pass, each with its own checks.
    if (result.outcome == platform::TrashOutcome::moved) {
        const std::filesystem::path volumeTrash = "/dev/shm/.Trash-" + std::to_string(::geteuid());
        // The file lies in "files" inside the trash, so two steps up give the trash folder itself.
        EXPECT_EQ(result.trashedFile.parent_path().parent_path(), volumeTrash);
        EXPECT_EQ(readAll(result.trashedFile), "shm");
        const std::string info = readAll(result.infoFile);
        // The volume trash names the file relative to the file system's top.
        EXPECT_NE(info.find("Path=" + platform::trashPathEscape(log.lexically_relative("/dev/shm").string()) + "\n"),
                  std::string::npos);
        // This trash lies outside the temporary folder and may hold other files of the user, so
        // just the two files made here are removed.
        std::filesystem::remove(result.trashedFile);
        std::filesystem::remove(result.infoFile);
    } else {
        EXPECT_EQ(result.outcome, platform::TrashOutcome::noTrash);
        EXPECT_EQ(readAll(log), "shm");
    }
    // Holds for both outcomes: the file is not copied across file systems into the home trash.
    EXPECT_FALSE(std::filesystem::exists(trash / "files" / "ScriptHookV.log"));
    std::filesystem::remove_all(folder);
}

}  // namespace
