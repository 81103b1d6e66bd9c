/*
 * Checks the identity of files and folders, a volume serial plus a file index, as read by path or
 * from an open descriptor. The tests cover hard links, symbolic links followed or not, failures,
 * the text form and a second volume. The longest one records the answers for a list of paths
 * without a pin and asks again while volume pins come and go, expecting the same results each
 * time.
 */
#include "platform/fileid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/fd.h"
#include "platform/winerror.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::FileId;
using platform::Follow;

TEST(FileIdentity, SameObjectThroughTwoNames) {
    testsupport::TempDir dir;
    const auto a = dir.write("a.bin", "one");
    const auto b = dir.write("b.bin", "two");
    fs::create_hard_link(a, dir / "hard.bin");

    FileId ia, ib, ihard;
    ASSERT_FALSE(platform::identityOfPath(a, ia));
    ASSERT_FALSE(platform::identityOfPath(b, ib));
    ASSERT_FALSE(platform::identityOfPath(dir / "hard.bin", ihard));

    EXPECT_TRUE(ia.sameObject(ihard));
    EXPECT_FALSE(ia.sameObject(ib));
    // The count belongs to the object, not the name: a.bin and hard.bin are two names of one file,
    // so it is 2 through either of them.
    EXPECT_EQ(ia.linkCount, 2u);
    EXPECT_EQ(ib.linkCount, 1u);
    EXPECT_EQ(ia.volumeSerial, ib.volumeSerial);
    EXPECT_NE(ia.volumeSerial, 0u);
    EXPECT_FALSE(ia.isFolder);
    EXPECT_FALSE(ia.isLink);

    // The descriptor form agrees with the path form.
    platform::UniqueFd fd(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    FileId viaFd;
    ASSERT_FALSE(platform::identityOfFd(fd.get(), viaFd));
    EXPECT_TRUE(viaFd.sameObject(ia));
    EXPECT_EQ(viaFd.text(), ia.text());

    // Only the volume serial and the index decide.
    FileId other = ia;
    // The link count changes whenever a name is added or removed and isLink depends on the path
    // used, so neither may affect the comparison.
    other.linkCount = 7;
    other.isLink = true;
    EXPECT_TRUE(other.sameObject(ia));
    // Flipping the lowest bit gives an index that surely differs from the original.
    other.fileIndex ^= 1;
    EXPECT_FALSE(other.sameObject(ia));
}

TEST(FileIdentity, FoldersAndLinks) {
    testsupport::TempDir dir;
    fs::create_directory(dir / "folder");
    const auto target = dir.write("target.txt", "x");
    fs::create_symlink(target, dir / "link");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");

    FileId folder, file, linkSelf, linkFollowed, folderLink;
    ASSERT_FALSE(platform::identityOfPath(dir / "folder", folder));
    ASSERT_FALSE(platform::identityOfPath(target, file));
    // Without a third argument the link is not followed, as the checks on linkSelf below show.
    ASSERT_FALSE(platform::identityOfPath(dir / "link", linkSelf));
    ASSERT_FALSE(platform::identityOfPath(dir / "link", linkFollowed, Follow::yes));
    ASSERT_FALSE(platform::identityOfPath(dir / "folder-link", folderLink, Follow::yes));

    EXPECT_TRUE(folder.isFolder);
    EXPECT_FALSE(folder.isLink);
    // Without following, the link is an object of its own.
    EXPECT_TRUE(linkSelf.isLink);
    EXPECT_FALSE(linkSelf.sameObject(file));
    // Following, the numbers are the target's and the flag still tells of the link.
    EXPECT_TRUE(linkFollowed.isLink);
    EXPECT_TRUE(linkFollowed.sameObject(file));
    EXPECT_TRUE(folderLink.isLink);
    EXPECT_TRUE(folderLink.isFolder);
    EXPECT_TRUE(folderLink.sameObject(folder));
}

TEST(FileIdentity, MissingPathsAndDanglingLinks) {
    testsupport::TempDir dir;
    FileId id;
    // A value left from an earlier call, so that the zero below proves the failed call cleared it.
    id.fileIndex = 42;
    EXPECT_EQ(platform::identityOfPath(dir / "missing", id), platform::winError(2));
    EXPECT_EQ(id.fileIndex, 0u);  // reset on failure
    // The parent folder is missing here, which gives 3; a missing last name in an existing folder
    // gives 2.
    EXPECT_EQ(platform::identityOfPath(dir / "missing/deeper", id), platform::winError(3));

    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // The link itself exists, so asking about it succeeds; only following it to the missing target
    // fails.
    EXPECT_FALSE(platform::identityOfPath(dir / "dangling", id));
    EXPECT_TRUE(id.isLink);
    EXPECT_EQ(platform::identityOfPath(dir / "dangling", id, Follow::yes), platform::winError(2));
}

TEST(FileIdentity, TextHasSixteenHexDigitsPerNumber) {
    FileId id;
    id.volumeSerial = 0x1;
    id.fileIndex = 0xABCDEF0123456789ull;
    // Both numbers are padded with zeros to 16 lower-case digits, so 0x1 becomes fifteen zeros and
    // a 1.
    EXPECT_EQ(id.text(), "0000000000000001-abcdef0123456789");

    testsupport::TempDir dir;
    FileId real;
    ASSERT_FALSE(platform::identityOfPath(dir.path(), real));
    const std::string text = real.text();
    // 16 digits, a dash and 16 digits make 33 characters, with the dash at index 16.
    ASSERT_EQ(text.size(), 33u);
    EXPECT_EQ(text[16], '-');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 16) continue;
        EXPECT_NE(std::string_view("0123456789abcdef").find(text[i]), std::string_view::npos) << text;
    }
}

TEST(FileIdentity, OtherVolumeHasOtherSerial) {
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
    testsupport::TempDir dir;
    FileId here, there;
    ASSERT_FALSE(platform::identityOfPath(dir.path(), here));
    ASSERT_FALSE(platform::identityOfPath("/dev/shm", there));
    // The temporary folder may itself lie on the volume of /dev/shm; equal serials are then
    // correct and there is nothing to compare.
    if (fs::status("/dev/shm").type() == fs::file_type::directory && here.volumeSerial == there.volumeSerial)
        GTEST_SKIP() << "/dev/shm is on the same volume as the temp folder";
    EXPECT_NE(here.volumeSerial, there.volumeSerial);
}

// While a volume is pinned, every path answers exactly as it does without a
// pin: files, folders, links followed or not, missing paths and paths on
// another volume, by path and by descriptor.
TEST(FileIdentity, PinnedVolumeAnswersAsWithoutPin) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "folder/inner");
    const auto file = dir.write("folder/file.bin", "x");
    fs::create_hard_link(file, dir / "hard.bin");
    fs::create_symlink(file, dir / "link");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    std::error_code ec;
    const bool shm = fs::is_directory("/dev/shm", ec);

    struct Case {
        fs::path path;
        Follow follow;
    };
    std::vector<Case> cases;
    // The failing paths are included on purpose, because a pin must not change their error codes
    // either. The 12 paths are each asked twice, which gives 24 cases, or 25 with /dev/shm.
    for (const fs::path& p : {dir.path(), dir / "folder", dir / "folder/inner", file, dir / "hard.bin", dir / "link",
                              dir / "folder-link", dir / "folder-link/file.bin", dir / "dangling", dir / "missing",
                              dir / "missing/deeper", file / "below-a-file"}) {
        cases.push_back({p, Follow::no});
        cases.push_back({p, Follow::yes});
    }
    if (shm) cases.push_back({"/dev/shm", Follow::no});

    struct Answer {
        std::error_code ec;
        FileId id;
    };
    // Asks in the order of cases, so index i means the same path and follow mode in every list of
    // answers.
    const auto answers = [&] {
        std::vector<Answer> out;
        for (const Case& c : cases) {
            Answer a;
            a.ec = platform::identityOfPath(c.path, a.id, c.follow);
            out.push_back(a);
        }
        return out;
    };
    // The reference answers must be taken before the first pin exists; otherwise pinned results
    // would be compared with each other.
    const std::vector<Answer> unpinned = answers();
    FileId fileViaFd;
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_FALSE(platform::identityOfFd(fd.get(), fileViaFd));

    const auto expectSame = [&](const char* when) {
        const std::vector<Answer> now = answers();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(when) + ": " + cases[i].path.string() +
                         (cases[i].follow == Follow::yes ? " followed" : ""));
            EXPECT_EQ(now[i].ec, unpinned[i].ec);
            EXPECT_EQ(now[i].id.volumeSerial, unpinned[i].id.volumeSerial);
            EXPECT_EQ(now[i].id.fileIndex, unpinned[i].id.fileIndex);
            EXPECT_EQ(now[i].id.linkCount, unpinned[i].id.linkCount);
            EXPECT_EQ(now[i].id.isFolder, unpinned[i].id.isFolder);
            EXPECT_EQ(now[i].id.isLink, unpinned[i].id.isLink);
        }
        FileId viaFd;
        // An ASSERT in a lambda leaves only the lambda; the test goes on with its next step.
        ASSERT_FALSE(platform::identityOfFd(fd.get(), viaFd));
        EXPECT_EQ(viaFd.text(), fileViaFd.text());
        EXPECT_EQ(viaFd.linkCount, 2u);
    };
    {
        platform::VolumePin pin(dir / "folder");
        ASSERT_TRUE(pin.pinned());
        expectSame("one pin");
        {
            // Two pins of the same volume, and one of another.
            platform::VolumePin again(dir.path());
            // Optional, so that the second volume is pinned only where /dev/shm exists, while the
            // pin still lasts to the end of this block.
            std::optional<platform::VolumePin> other;
            if (shm) other.emplace("/dev/shm");
            EXPECT_TRUE(again.pinned());
            expectSame("three pins");
        }
        // Dropping one of two pins on the same volume must not disturb the lookups made under the
        // one that remains.
        expectSame("the first pin left");
    }
    expectSame("no pin");
    // A pin that could not be taken reports this through pinned() and must leave lookups working
    // as before.
    platform::VolumePin none(dir / "missing");
    EXPECT_FALSE(none.pinned());
    expectSame("a pin of a missing folder");
}

}  // namespace
