/*
 * Checks file writes that go through a side file and a rename, so that the target holds either its
 * old content or the whole new one. The tests compare both the content and the full list of names
 * in the folder, which shows that no side file stays behind after success or failure. The rename
 * and folder flush calls are tested on their own at the end, with the error code expected for each
 * kind of failure.
 */
#include "platform/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/winerror.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::winError;

// Links are listed under their own names, dangling ones too, so comparing the whole set reveals
// any left-over entry.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(DurableWrite, WritesAndReplacesLeavingNoSideFile) {
    testsupport::TempDir dir;
    const auto target = dir / "settings.json";
    ASSERT_FALSE(platform::writeFileDurably(target, "first"));
    EXPECT_EQ(testsupport::readAll(target), "first");
    ASSERT_FALSE(platform::writeFileDurably(target, std::string(3 << 20, 'z')));
    EXPECT_EQ(testsupport::readAll(target), std::string(3 << 20, 'z'));
    ASSERT_FALSE(platform::writeFileDurably(target, ""));
    EXPECT_EQ(fs::file_size(target), 0u);
    // A name as long as the file system allows still gets a side file.
    const std::string longName(255, 'n');
    // 255 bytes is the usual limit for one name, so a side name made by adding a suffix to the
    // target's name would be refused.
    ASSERT_FALSE(platform::writeFileDurably(dir / longName, "long"));
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"settings.json", longName}));
}

TEST(DurableWrite, ModeIsAsked) {
    testsupport::TempDir dir;
    platform::DurableWriteOptions options;
    options.mode = 0600;
    ASSERT_FALSE(platform::writeFileDurably(dir / "key", "k", options));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DurableWrite, NoReplaceRefusesAnExistingTarget) {
    testsupport::TempDir dir;
    const auto target = dir.write("journal.json", "old");
    platform::DurableWriteOptions options;
    options.replace = platform::Replace::no;
    // With Replace::no an existing target gives 183 and keeps its content.
    EXPECT_EQ(platform::writeFileDurably(target, "new", options), winError(183));
    EXPECT_EQ(testsupport::readAll(target), "old");
    // A link at the target counts as existing too; its target is not touched.
    fs::create_symlink(target, dir / "alias");
    EXPECT_EQ(platform::writeFileDurably(dir / "alias", "new", options), winError(183));
    EXPECT_EQ(testsupport::readAll(target), "old");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"journal.json", "alias"}));

    EXPECT_FALSE(platform::writeFileDurably(dir / "fresh.json", "new", options));
    EXPECT_EQ(testsupport::readAll(dir / "fresh.json"), "new");
}

TEST(DurableWrite, NamedSideFileLeftOverOrPlantedAsLink) {
    testsupport::TempDir dir;
    const auto victim = dir.write("victim.txt", "precious");
    // A link planted at the side name must not be written through.
    fs::create_symlink(victim, dir / "state.json.new");
    platform::DurableWriteOptions options;
    // A fixed side name can already be taken when the write starts, unlike in the tests above,
    // which leave the name to the platform code.
    options.sideName = "state.json.new";
    ASSERT_FALSE(platform::writeFileDurably(dir / "state.json", "state", options));
    EXPECT_EQ(testsupport::readAll(victim), "precious");
    EXPECT_EQ(testsupport::readAll(dir / "state.json"), "state");
    // symlink_status looks at the entry itself; a plain exists would follow a link and miss a
    // dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "state.json.new")));

    // A plain file left over by a crash is replaced as well.
    dir.write("state.json.new", "half written");
    ASSERT_FALSE(platform::writeFileDurably(dir / "state.json", "state 2", options));
    EXPECT_EQ(testsupport::readAll(dir / "state.json"), "state 2");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"victim.txt", "state.json"}));
}

TEST(DurableWrite, FailuresLeaveTargetAndFolderAsTheyWere) {
    testsupport::TempDir dir;
    // A missing parent folder gives 3, whereas a missing source in a rename gives 2 further below.
    EXPECT_EQ(platform::writeFileDurably(dir / "missing/x.json", "x"), winError(3));

    // Renaming a file over a folder fails; the side file goes away.
    fs::create_directory(dir / "folder");
    EXPECT_TRUE(platform::writeFileDurably(dir / "folder", "x"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"folder"});
}

TEST(DurableWrite, WriteFailureRemovesTheSideFile) {
    // The file-size limit makes the kernel refuse the write (EFBIG) part way:
    // run in a child so the limit does not reach other tests.
    testsupport::TempDir dir;
    const auto target = dir.write("data.bin", "old");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored first because its default action would kill the child; now the write
        // beyond 4096 bytes returns an error instead. The 100000 bytes below are sure to cross
        // that limit.
        struct rlimit lim {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        const auto ec = platform::writeFileDurably(target, std::string(100000, 'n'));
        ::_exit(ec == winError(223) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The old content survives because the failed write went to the side file and the rename was
    // never reached.
    EXPECT_EQ(testsupport::readAll(target), "old");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"data.bin"});
}

TEST(DurableWrite, RelativeToAnOpenFolder) {
    testsupport::TempDir dir;
    platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_FALSE(platform::writeFileDurablyAt(folder.get(), "x.txt", "at"));
    EXPECT_EQ(testsupport::readAll(dir / "x.txt"), "at");
    // The name must be a single entry of the open folder: a path with a separator and ".." itself
    // are both refused with 123.
    EXPECT_EQ(platform::writeFileDurablyAt(folder.get(), "../escape", "x"), winError(123));
    EXPECT_EQ(platform::writeFileDurablyAt(folder.get(), "..", "x"), winError(123));
}

TEST(Renames, ReplaceOrNot) {
    testsupport::TempDir dir;
    const auto a = dir.write("a", "A");
    const auto b = dir.write("b", "B");
    // The refused rename must leave both files, since the next step still moves a over b.
    EXPECT_EQ(platform::renameNoReplace(a, b), winError(183));
    EXPECT_EQ(testsupport::readAll(b), "B");
    EXPECT_FALSE(platform::renameReplace(a, b));
    EXPECT_EQ(testsupport::readAll(b), "A");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(platform::renameNoReplace(b, dir / "c"));
    EXPECT_EQ(platform::renameNoReplace(dir / "gone", dir / "d"), winError(2));
}

TEST(Renames, FolderFlush) {
    testsupport::TempDir dir;
    EXPECT_FALSE(platform::fsyncFolder(dir.path()));
    // The path exists but is not a folder, which has its own code, 267, apart from the 2 for a
    // missing path.
    EXPECT_EQ(platform::fsyncFolder(dir.write("file", "x")), winError(267));
    EXPECT_EQ(platform::fsyncFolder(dir / "missing"), winError(2));
}

}  // namespace
