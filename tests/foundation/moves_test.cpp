/*
 * Tests moveChecked, which moves a file only if the disk still looks as it did when the caller
 * examined it. A Scene supplies a source file and an empty destination folder; checkFor records
 * identities and, if wanted, a content hash; the test then alters the disk and asks for the move.
 * Changes made before the call must lead to a refusal. Changes made through beforeRenameHook fall
 * between the checks and the rename, where the answer may be that the move could not be confirmed.
 * The identity, final path and handle hash functions are tested directly too.
 */
#include "foundation/moves.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/pathrules.h"
#include "platform/winerror.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;
using fileops::Errc;
using fileops::FileIdentity;
using fileops::MoveCheck;
using fileops::Op;
using fileops::Path;
using fileops::Status;
using testsupport::hasFileopsValue;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::winErrorOf;

const std::string kContent = "the original content";

// How many entries named `name` the tree holds (links not followed).
int countNamed(const Path& root, const std::string& name) {
    // Counts by name in the whole tree instead of looking at one path, so a file that landed in a
    // renamed destination folder is found as well.
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename() == name) ++n;
    return n;
}

// A source folder with one file and an empty destination folder.
struct Scene {
    // Serves both as the base of the fixture and as a local object: the table tests build a new
    // Scene for each row, because a row's change leaves the folders unusable for the next one.
    Scene() {
        fs::create_directories(dir / "src");
        fs::create_directories(dir / "dst");
        file = dir.write("src/f.txt", kContent);
    }

    // On failure the expectation is recorded and the empty identity is returned, so the test goes
    // on with a check that cannot match.
    FileIdentity idOf(const Path& p) {
        FileIdentity id;
        EXPECT_TRUE(ops.identity(p, id)) << p;
        return id;
    }

    // Takes the identities at the moment of the call, so it has to run before the disk is changed.
    // The destination file need not exist, since only its parent folder is identified. The parent
    // identities are filled in always; the file's identity is optional, and an empty sha means
    // that no content is compared.
    MoveCheck checkFor(const Path& from, const Path& to, bool withFile, const std::string& sha) {
        MoveCheck c;
        c.sourceFolder = idOf(from.parent_path());
        c.destinationFolder = idOf(to.parent_path());
        c.hasFile = withFile;
        if (withFile) c.file = idOf(from);
        c.sha256 = sha;
        return c;
    }

    Path target() const { return dir / "dst" / "moved.txt"; }

    TempDir dir;
    fileops::WindowsFileOps ops;
    Path file;
};

class MovesTest : public ::testing::Test, public Scene {};

TEST_F(MovesTest, IdentityOfFilesFoldersAndLinks) {
    FileIdentity f = idOf(file);
    platform::FileStatus st;
    ASSERT_EQ(platform::statPath(file, st), 0);
    // The file index is the inode number reported by statPath, which ties the identity to the
    // object and not to its name.
    EXPECT_EQ(f.fileIndex, st.inode);
    EXPECT_NE(f.volumeSerial, 0u);
    EXPECT_FALSE(f.isFolder);
    EXPECT_FALSE(f.isReparsePoint);
    EXPECT_EQ(f.linkCount, 1u);

    fs::create_hard_link(file, dir / "src" / "hard.txt");
    // The link count belongs to the file, so a second name changes the answer for the first one
    // too.
    EXPECT_EQ(idOf(file).linkCount, 2u);

    const FileIdentity folder = idOf(dir / "dst");
    EXPECT_TRUE(folder.isFolder);
    EXPECT_FALSE(folder.sameObject(f));

    // A link reports itself as a link and the identity of what it leads to.
    ASSERT_TRUE(testsupport::makeLink(dir / "dst", dir / "junction"));
    const FileIdentity link = idOf(dir / "junction");
    // isReparsePoint is the only field that tells the link from the real folder: sameObject also
    // holds between the two. Code that must refuse links therefore cannot rely on comparing
    // identities.
    EXPECT_TRUE(link.isReparsePoint);
    EXPECT_TRUE(link.isFolder);
    EXPECT_TRUE(link.sameObject(folder));

    FileIdentity missing;
    const Status failed = ops.identity(dir / "missing", missing);
    EXPECT_EQ(failed.op, static_cast<int>(Op::identity));
    EXPECT_EQ(winErrorOf(failed), platform::kErrFileNotFound);
    // A failed lookup leaves the output at its empty value, so it cannot be mistaken for a real
    // identity.
    EXPECT_EQ(missing.fileIndex, 0u);
}

TEST_F(MovesTest, MovesTheCheckedFile) {
    const std::string sha = sha256BufferHex(kContent);
    struct Row {
        const char* what;
        bool withFile;
        std::string sha;
    } rows[] = {
        {"identities only", false, ""},
        {"with the file", true, ""},
        {"with content", true, sha},
        {"content in upper case", false, platform::asciiUpper(sha)},
    };
    // One file serves all the rows. The rename at the end puts it back in place, which the next
    // round's check needs. The last row shows that the hash is compared without regard to case.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const MoveCheck check = checkFor(file, target(), row.withFile, row.sha);
        ASSERT_TRUE(ops.moveChecked(file, target(), false, check));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(readAll(target()), kContent);
        fs::rename(target(), file);
    }
}

TEST_F(MovesTest, ReplacesAnExistingDestinationOnlyWhenAsked) {
    dir.write("dst/moved.txt", "old");
    const MoveCheck check = checkFor(file, target(), true, sha256BufferHex(kContent));
    // Without permission to replace, both files must keep their content. The same check is still
    // valid for the second call precisely because this one changed nothing.
    const Status st = ops.moveChecked(file, target(), false, check);
    EXPECT_EQ(winErrorOf(st), platform::kErrAlreadyExists);
    EXPECT_EQ(readAll(target()), "old");
    EXPECT_EQ(readAll(file), kContent);

    ASSERT_TRUE(ops.moveChecked(file, target(), true, check));
    EXPECT_EQ(readAll(target()), kContent);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(MovesTest, RefusesWhatIsNotTheCheckedItem) {
    const std::string sha = sha256BufferHex(kContent);
    struct Row {
        const char* what;
        bool withFile;
        bool withContent;
        // Changes the disk after the identities were taken; may change the paths.
        std::function<void(Scene&, Path& from, Path& to)> change;
        // Nearly all rows expect notTheCheckedItem, and some of them leave the content intact, so
        // the right bytes do not make up for a wrong object. wrongContent is reserved for the
        // checked item with changed bytes.
        Errc expected;
    };
    const std::vector<Row> rows = {
        {"destination folder swapped", false, false,
         [](Scene& t, Path&, Path&) {
             // The old folder is renamed and not deleted, so its file index stays in use and the
             // new folder cannot happen to receive the same one.
             fs::rename(t.dir / "dst", t.dir / "dst.old");
             fs::create_directory(t.dir / "dst");
         },
         Errc::notTheCheckedItem},
        {"destination folder replaced by a link to it", false, true,
         [](Scene& t, Path&, Path&) {
             fs::rename(t.dir / "dst", t.dir / "dst.real");
             // The link leads to the very folder that was checked, so its identity matches. It has
             // to be refused for being a link.
             ASSERT_TRUE(testsupport::makeLink(t.dir / "dst.real", t.dir / "dst"));
         },
         Errc::notTheCheckedItem},
        {"source folder swapped", false, true,
         [](Scene& t, Path&, Path&) {
             fs::rename(t.dir / "src", t.dir / "src.old");
             // The new file has the right name and content, so the hash check would pass; the
             // folder around it is what differs.
             t.dir.write("src/f.txt", kContent);
         },
         Errc::notTheCheckedItem},
        {"file swapped for a copy", true, false,
         [](Scene& t, Path&, Path&) {
             fs::rename(t.file, t.dir / "src" / "f.old");
             t.dir.write("src/f.txt", kContent);
         },
         Errc::notTheCheckedItem},
        {"file swapped, content still right", true, true,
         [](Scene& t, Path&, Path&) {
             fs::rename(t.file, t.dir / "src" / "f.old");
             // Here the content check is on and would succeed. The identity has to decide by
             // itself.
             t.dir.write("src/f.txt", kContent);
         },
         Errc::notTheCheckedItem},
        {"source is a link to the right content", false, true,
         [](Scene& t, Path&, Path&) {
             fs::rename(t.file, t.dir / "src" / "real.txt");
             ASSERT_TRUE(testsupport::makeLink(t.dir / "src" / "real.txt", t.file));
         },
         Errc::notTheCheckedItem},
        {"source is a link, no content check", false, false,
         [](Scene& t, Path&, Path&) {
             // Neither the file's identity nor its content is in this check, so a link as the
             // source is refused even when the caller gave nothing to compare it with.
             fs::rename(t.file, t.dir / "src" / "real.txt");
             ASSERT_TRUE(testsupport::makeLink(t.dir / "src" / "real.txt", t.file));
         },
         Errc::notTheCheckedItem},
        {"a folder in the place of the file", false, false,
         [](Scene& t, Path&, Path&) {
             fs::remove(t.file);
             fs::create_directory(t.file);
         },
         Errc::notTheCheckedItem},
        {"a link above the destination folder", false, false,
         [](Scene& t, Path&, Path& to) {
             // The checked folder is the real one; the path reaches it through a link.
             ASSERT_TRUE(testsupport::makeLink(t.dir.path(), t.dir / "via"));
             // The path now passes through a link one level above the destination folder. That
             // folder is still the checked one, so looking at the last folder alone would miss it.
             // The link points back to the scene's own root, which is no trouble for countNamed
             // because it does not follow links.
             to = t.dir / "via" / "dst" / "moved.txt";
         },
         Errc::notTheCheckedItem},
        {"content changed by one byte", false, true,
         [](Scene& t, Path&, Path&) {
             // Opened for reading and writing, so the file is not emptied. The X lands on index 3,
             // the space after "the", and the size stays at 20 bytes; only the hash can reveal the
             // change.
             std::fstream f(t.file, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(3);
             f.put('X');
         },
         Errc::wrongContent},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Scene t;
        Path from = t.file;
        Path to = t.target();
        // The check is taken before the change, as a caller would have done. from and to are
        // passed on by reference, and the status must name the paths as they were given to
        // moveChecked.
        const MoveCheck check = t.checkFor(from, to, row.withFile, row.withContent ? sha : "");
        row.change(t, from, to);
        const Status st = t.ops.moveChecked(from, to, false, check);
        EXPECT_TRUE(hasFileopsValue(st, row.expected)) << fileops::describe(st);
        EXPECT_EQ(st.op, static_cast<int>(Op::moveChecked));
        EXPECT_EQ(st.path, from);
        EXPECT_EQ(st.path2, to);
        EXPECT_EQ(countNamed(t.dir.path(), "moved.txt"), 0);  // nothing moved
    }
}

TEST_F(MovesTest, RefusesTwoVolumesAndBadRequests) {
    testsupport::OtherVolumeDir other;
    // The part with two volumes runs only where a second one can be had; the rest of the test does
    // not depend on it.
    if (other.available()) {
        const Path to = other.path() / "moved.txt";
        const MoveCheck check = checkFor(file, to, true, "");
        const Status st = ops.moveChecked(file, to, false, check);
        EXPECT_EQ(winErrorOf(st), platform::kErrNotSameDevice);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(fs::exists(to));
    }
    const MoveCheck check = checkFor(file, target(), false, "");
    // In order: a relative source, a relative destination, a destination ending in a separator,
    // and one ending in "..". The last two name no file to create, so they are refused as bad
    // requests even though the folder exists.
    for (const auto& [from, to] : std::vector<std::pair<Path, Path>>{
             {"f.txt", target()}, {file, "moved.txt"}, {file, dir / "dst" / ""}, {file, dir / "dst" / ".."}}) {
        SCOPED_TRACE(from.string() + " -> " + to.string());
        EXPECT_TRUE(hasFileopsValue(ops.moveChecked(from, to, false, check), Errc::badRequest));
    }
    // A missing source fails with its error.
    EXPECT_EQ(winErrorOf(ops.moveChecked(dir / "src" / "none.txt", target(), false, check)),
              platform::kErrFileNotFound);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(MovesTest, ConfirmsWhereTheFileArrived) {
    const std::string sha = sha256BufferHex(kContent);
    struct Row {
        const char* what;
        bool withContent;
        std::function<void(Scene&)> hook;
    };
    const std::vector<Row> rows = {
        {"another file put in its place before the rename", false,
         [](Scene& t) {
             // The swap happens after the checks have passed, so the rename picks up the intruder.
             // The result must say so instead of reporting success.
             fs::rename(t.file, t.dir / "src" / "aside.txt");
             t.dir.write("src/f.txt", "intruder");
         }},
        {"the file moved into the destination folder and another put in its place", false,
         [](Scene& t) {
             fs::rename(t.file, t.dir / "dst" / "elsewhere.txt");
             t.dir.write("src/f.txt", "intruder");
         }},
        {"the destination folder renamed before the rename", false,
         [](Scene& t) { fs::rename(t.dir / "dst", t.dir / "dst.moved"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Scene t;
        // The check carries no file identity and no hash in these rows, so the swap has to be
        // noticed without help from the caller.
        const MoveCheck check = t.checkFor(t.file, t.target(), false, row.withContent ? sha : "");
        t.ops.beforeRenameHook = [&](const Path&, const Path&) { row.hook(t); };
        const Status st = t.ops.moveChecked(t.file, t.target(), false, check);
        // Unconfirmed is kept apart from a refusal because the rename may already have happened; a
        // caller must not conclude that the source is still in place.
        EXPECT_TRUE(fileops::isMoveUnconfirmed(st)) << fileops::describe(st);
        EXPECT_EQ(st.op, static_cast<int>(Op::moveChecked));
    }
    EXPECT_FALSE(fileops::isMoveUnconfirmed(Status::ok()));
    // An ordinary error of the same operation does not count as unconfirmed, so the operation code
    // alone is not enough to tell.
    EXPECT_FALSE(fileops::isMoveUnconfirmed(Status(Op::moveChecked, platform::winError(9))));
}

// A writer between the content check and the rename: the file is not moved,
// even when the writer keeps the size and puts the modification time back.
TEST_F(MovesTest, AFileWrittenToAfterItsCheckIsNotMoved) {
    const std::string sha = sha256BufferHex(kContent);
    const std::vector<std::pair<const char*, std::function<void(Scene&)>>> rows = {
        {"appended, with another time", [](Scene& t) {
             // The temporary stream is closed at the end of the statement. The time is set only
             // after that, so the write cannot overwrite it.
             std::ofstream(t.file, std::ios::app) << "more";
             int err = 0;
             const platform::UniqueFd fd = platform::openPath(t.file, platform::Open::write, err);
             ASSERT_TRUE(fd.valid()) << err;
             platform::setModifiedTime(fd.get(), 1000000000);
         }},
        {"one byte changed, size and time kept", [](Scene& t) {
             platform::FileStatus st;
             // The time is read before the write and put back after it. One byte is replaced at
             // offset 0, so the size stays at 20 as well, and neither size nor time shows that the
             // file was touched.
             ASSERT_EQ(platform::statPath(t.file, st), 0);
             int err = 0;
             const platform::UniqueFd fd = platform::openPath(t.file, platform::Open::write, err);
             ASSERT_TRUE(fd.valid()) << err;
             ASSERT_EQ(platform::pwriteFull(fd.get(), "#", 1, 0), 0);
             ASSERT_EQ(platform::setModifiedTime(fd.get(), st.modifiedNs), 0);
         }},
    };
    for (const auto& [what, hook] : rows) {
        SCOPED_TRACE(what);
        Scene t;
        const MoveCheck check = t.checkFor(t.file, t.target(), false, sha);
        t.ops.beforeRenameHook = [&](const Path&, const Path&) { hook(t); };
        const Status st = t.ops.moveChecked(t.file, t.target(), false, check);
        // A writer is reported as a sharing violation and not as wrong content, and the file stays
        // under its old name.
        EXPECT_EQ(winErrorOf(st), platform::kErrSharingViolation) << fileops::describe(st);
        EXPECT_TRUE(fs::exists(t.file));
        EXPECT_FALSE(fs::exists(t.target()));
    }
}

TEST_F(MovesTest, HooksRunFirstAndLastAndTheirExceptionsPassThrough) {
    std::vector<std::string> calls;
    // Confined to the destination folder, so the source in src lies outside the permitted root and
    // the move is refused.
    fileops::WindowsFileOps confined(dir / "dst");
    confined.moveStartHook = [&](const Path& s, const Path& d) { calls.push_back("start " + s.filename().string()); };
    // The start hook runs before the confinement check refuses the source.
    const MoveCheck check = checkFor(file, target(), false, "");
    EXPECT_TRUE(hasFileopsValue(confined.moveChecked(file, target(), false, check), Errc::outsideRoot));
    EXPECT_EQ(calls, (std::vector<std::string>{"start f.txt"}));

    // An exception from the hook must reach the caller. It is thrown before the rename, so the
    // source is still there and no destination file exists.
    ops.beforeRenameHook = [](const Path&, const Path&) { throw std::runtime_error("stop"); };
    EXPECT_THROW(ops.moveChecked(file, target(), false, checkFor(file, target(), true, sha256BufferHex(kContent))),
                 std::runtime_error);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(target()));
    // Its refusal comes before the hook: a wrong content never reaches it.
    bool reached = false;
    ops.beforeRenameHook = [&](const Path&, const Path&) { reached = true; };
    // 64 letters have the length of a SHA-256 in hex, so the value is refused as a mismatch and
    // not for its form.
    EXPECT_TRUE(hasFileopsValue(
        ops.moveChecked(file, target(), false, checkFor(file, target(), false, std::string(64, 'a'))),
        Errc::wrongContent));
    EXPECT_FALSE(reached);
}

TEST_F(MovesTest, FinalAndLongPathsCompareExactly) {
    Path p;
    int err = 0;
    platform::UniqueFd root = platform::openPath("/", platform::Open::pathOnly, err);
    // These functions return an error value, so false means that p was filled in.
    ASSERT_FALSE(fileops::finalPathOf(root.get(), p));
    EXPECT_EQ(p, fs::absolute("/"));  // on Windows the root of the current drive

    platform::UniqueFd sub = platform::openPath(dir / "dst", platform::Open::pathOnly, err);
    ASSERT_FALSE(fileops::finalPathOf(sub.get(), p));
    Path named;
    // The path goes through ".." and ends in a separator on purpose. It must come out equal to the
    // final path of the opened folder, because the two forms are compared exactly.
    ASSERT_FALSE(fileops::longPathOf(dir / "src" / ".." / "dst" / "", named));
    EXPECT_EQ(p, named);
    EXPECT_EQ(named, dir / "dst");
    EXPECT_TRUE(fileops::longPathOf(dir / "missing", named));

    // A file that lost its name has no final path.
    platform::UniqueFd f = platform::openPath(file, platform::Open::read, err);
    std::string hex;
    // The hash is read through the open handle and not through the path. The file is removed only
    // afterwards, while the handle is still open.
    ASSERT_FALSE(fileops::sha256OfHandle(f.get(), hex));
    EXPECT_EQ(hex, sha256BufferHex(kContent));
    platform::removeFile(file);
    EXPECT_TRUE(fileops::finalPathOf(f.get(), p));
}

}  // namespace
