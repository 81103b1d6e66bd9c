/*
 * Tests of the file operations layer against the real file system: each case prepares files with
 * the standard library or test helpers, calls the layer, then checks both the returned status
 * (error code, operation, paths) and what is left on disk. The fixture gives a test its own
 * temporary folder and an unconfined layer, and a hook called between pieces lets a test change a
 * file or cancel in the middle of a read. Layers that inject faults, end the process or forget
 * unflushed changes are stacked on the plain one and are tested here too. Cases that need a second
 * volume, bind mounts, root or other user ids skip themselves where these are not to be had.
 * Bodies that must run in another process are registered at namespace scope and return an exit
 * code for the parent to check.
 */
#include "foundation/fileops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/pathtext.h"
#include "platform/fd.h"
#include "platform/fileid.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "support/crash.h"
#include "support/durable_fileops.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "platform/fs.h"
#include "support/special_files.h"

namespace {

namespace fs = std::filesystem;
using fileops::Bytes;
using fileops::Errc;
using fileops::Op;
using fileops::Path;
using fileops::Slot;
using fileops::Status;
using testsupport::hasFileopsValue;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::winErrorOf;

// Goes by the length of the buffer, so a zero byte in the content does not cut the text short, and
// a failed comparison prints readable text instead of a list of numbers.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sets the last-write time of a file to `seconds` since 1970.
void setWriteTime(const Path& p, std::int64_t seconds) {
    // The ASSERT macros return from the enclosing function, which is why this returns void. A
    // failure here marks the test as failed but does not stop the caller, which goes on with the
    // file's old time.
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(p, platform::Open::write, err);
    ASSERT_TRUE(fd.valid()) << err;
    // Whole seconds are turned into the nanoseconds the platform call takes: 1234567890 becomes
    // 1234567890000000000, which still fits a signed 64-bit value.
    ASSERT_EQ(platform::setModifiedTime(fd.get(), seconds * 1000000000), 0);
}

// Holds args[0] open for reading until killed.
const testsupport::ChildBody kHoldOpen("hold-open", [](const testsupport::ChildArgs& args) -> int {
    int err = 0;
    // release() takes the descriptor out of its owner, which would otherwise close it at the end
    // of this statement; the file has to stay open for as long as the process lives. A failed open
    // gives a negative value, so the parent is told that the file was not taken.
    testsupport::holderReady(platform::openPath(args.at(0), platform::Open::read, err).release() >= 0);
});

// Gives a file other content of the same size and a modification time of its
// own, as another program writing to it would.
void rewriteInPlace(const Path& p) {
    // Opening for both reading and writing without truncation keeps the length, so the single byte
    // put below replaces the first one. No length check can notice the change.
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
    // Closing has to come before the time is set: the buffered byte reaches the file here, and a
    // write after the time was set would move it again.
    f.close();
    setWriteTime(p, 1000000000);
}

// Repeatable content in which a piece that is lost or out of place shows up. Since 7 and 26 have
// no common factor, all 26 letters pass before the pattern repeats: indexes 0 to 4 give a, h, o,
// v, c, and index 26 gives a again. Only lower-case letters occur, so the '#' put in by
// rewriteInPlace is always a real change.
std::string bigText(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// googletest builds a new object for each test, so files and hooks do not carry over from one test
// to the next. The layer is built without a root and therefore accepts changes anywhere; the
// confinement test builds its own with one. Members are destroyed in reverse order, so the layer
// goes before the folder it worked in.
class FileOpsTest : public ::testing::Test {
protected:
    TempDir dir;
    fileops::WindowsFileOps ops;
};

// ---------------------------------------------------------------------------
// stat, readFile, listFolder, hashFile

TEST_F(FileOpsTest, StatReportsMissingPathsAsNotExisting) {
    dir.write("file.txt", "12345");
    fs::create_directory(dir / "folder");
    ASSERT_TRUE(testsupport::makeLink(dir / "file.txt", dir / "link"));
    ASSERT_TRUE(testsupport::makeLink(dir / "folder", dir / "folderlink"));
    // A missing path is a successful call with exists false, also when a folder on the way is
    // missing or is a file. For a link to a file the size is the length of the target path the
    // link holds, not the 5 bytes of the target, which shows that the link was not followed.
    struct Row {
        Path path;
        bool exists, isFolder;
        std::uint64_t size;
    } rows[] = {
        {dir / "missing.txt", false, false, 0},
        {dir / "missing" / "x.txt", false, false, 0},
        {dir / "file.txt" / "x.txt", false, false, 0},  // under a file
        {dir / "file.txt", true, false, 5},
        {dir / "folder", true, true, 0},
        {dir / "link", true, false, (dir / "file.txt").string().size()},  // the link itself
        {dir / "folderlink", true, true, 0},  // a link to a folder is a folder
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        fileops::FileInfo info;
        info.exists = !row.exists;  // reset by the call
        ASSERT_TRUE(ops.stat(row.path, info));
        EXPECT_EQ(info.exists, row.exists);
        EXPECT_EQ(info.isFolder, row.isFolder);
        EXPECT_EQ(info.size, row.size);
    }
    // The time is in Windows ticks: a file written now lies after 2020.
    fileops::FileInfo info;
    ASSERT_TRUE(ops.stat(dir / "file.txt", info));
    EXPECT_GT(info.lastWriteTime, fileops::fileTimeOf(1577836800, 0));
    // Windows ticks are 100 ns long and count from 1601, which is 11644473600 seconds before 1970.
    // Times 10,000,000 ticks per second that is 116444736000000000, so Unix time zero maps to
    // exactly this offset.
    EXPECT_EQ(fileops::fileTimeOf(0, 0), 116444736000000000ull);
}

// The file exists but its folder may not be searched. The call must fail with access denied here
// and not answer that nothing exists, because a caller would take that answer as leave to treat
// the path as free.
TEST_F(FileOpsTest, StatOfAnUnsearchableFolderFails) {
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "a folder that shuts its owner out is Linux's";
    if (testsupport::runningAsRoot()) GTEST_SKIP() << "permissions do not bind root";
    dir.write("locked/x.txt", "x");
    fs::permissions(dir / "locked", fs::perms::none);
    fileops::FileInfo info;
    const Status st = ops.stat(dir / "locked" / "x.txt", info);
    EXPECT_EQ(st.op, static_cast<int>(Op::stat));
    EXPECT_EQ(winErrorOf(st), platform::kErrAccessDenied);
}

TEST_F(FileOpsTest, ReadFileHonoursTheLargestSize) {
    const auto p = dir.write("data.bin", "0123456789");
    // The three bytes already in the buffer must be replaced, not added to.
    Bytes bytes{1, 2, 3};
    ASSERT_TRUE(ops.readFile(p, 10, bytes));
    EXPECT_EQ(text(bytes), "0123456789");

    // The limit is inclusive: 10 bytes pass with a limit of 10 and fail with 9. The failure also
    // empties the buffer, which still holds the ten bytes of the successful read, so a caller that
    // overlooks the status finds no old content.
    const Status st = ops.readFile(p, 9, bytes);
    EXPECT_EQ(winErrorOf(st), platform::kErrFileTooLarge);
    EXPECT_EQ(st.op, static_cast<int>(Op::readFile));
    EXPECT_EQ(st.path, p);
    EXPECT_TRUE(bytes.empty());

    const auto empty = dir.write("empty.bin", "");
    // An empty file fits even a limit of zero, and success with no bytes is told apart from
    // failure by the status alone.
    ASSERT_TRUE(ops.readFile(empty, 0, bytes));
    EXPECT_TRUE(bytes.empty());
}

// Two full pieces and a rest of 123 bytes make three calls of the hook. A reader that called it
// once more on finding the end of the file would give four, and one that dropped the short rest
// would fail the content check.
TEST_F(FileOpsTest, ReadFileReadsManyPieces) {
    const std::string content = bigText(2 * fileops::kPieceSize + 123);
    const auto p = dir.write("big.bin", content);
    Bytes bytes;
    int pieces = 0;
    ops.readPieceHook = [&](const Path&, std::uint64_t) { ++pieces; };
    ASSERT_TRUE(ops.readFile(p, content.size(), bytes));
    EXPECT_EQ(text(bytes), content);
    EXPECT_EQ(pieces, 3);
}

TEST_F(FileOpsTest, ReadFileFailures) {
    dir.write("file.txt", "x");
    fs::create_directory(dir / "folder");
    ASSERT_TRUE(testsupport::makeLink(dir / "file.txt", dir / "link"));
    // A missing last component and a missing folder on the way have different codes, and callers
    // may tell them apart. The link is refused although its target is a readable file, so its code
    // must come from the link itself.
    struct Row {
        Path path;
        int win;
    } rows[] = {
        {dir / "missing.txt", platform::kErrFileNotFound},
        {dir / "nofolder" / "x.txt", platform::kErrPathNotFound},
        {dir / "folder", platform::kErrAccessDenied},
        {dir / "link", platform::kErrCantAccessFile},  // links are not followed
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        Bytes bytes;
        const Status st = ops.readFile(row.path, 100, bytes);
        EXPECT_EQ(winErrorOf(st), row.win);
        EXPECT_EQ(st.op, static_cast<int>(Op::readFile));
    }
}

// A read by name in an open folder: the program's layer opens the name there
// and tells what it opened; anything but a regular file is read by its path
// and fails as readFile fails. A layer stacked on it reads the path through
// its own readFile, where its faults land, and opens nothing by name.
TEST_F(FileOpsTest, ReadFileAtOpensTheNameInTheFolderOrReadsThePath) {
    const auto p = dir.write("file.txt", "0123");
    fs::create_directory(dir / "folder");
    ASSERT_TRUE(testsupport::makeLink(dir / "file.txt", dir / "link"));
    int err = 0;
    // This descriptor stands for the folder that the names below are looked up in. It must stay
    // open over all the calls that are given its number, which its owner ensures until the end of
    // the test.
    const platform::UniqueFd folder = platform::openPath(dir.path(), platform::Open::read | platform::Open::folder, err);
    ASSERT_TRUE(folder);
    Bytes bytes;
    fileops::OpenedFile opened;
    ASSERT_TRUE(ops.readFileAt(folder.get(), "file.txt", p, 100, bytes, &opened));
    EXPECT_EQ(text(bytes), "0123");
    // The status is read by path, independently of the layer, and has to agree with what the layer
    // says about the file it opened: the same device and inode, the size of 4 and both times to
    // the nanosecond.
    platform::FileStatus st;
    ASSERT_EQ(platform::statPath(p, st), 0);
    EXPECT_TRUE(opened.known);
    EXPECT_EQ(opened.device, st.device);
    EXPECT_EQ(opened.inode, st.inode);
    EXPECT_EQ(opened.size, 4u);
    EXPECT_EQ(opened.modified, st.modifiedNs);
    EXPECT_EQ(opened.changed, st.changedNs);

    struct Row {
        const char* name;
        int win;
    } rows[] = {
        {"missing.txt", platform::kErrFileNotFound},
        {"folder", platform::kErrAccessDenied},
        {"link", platform::kErrCantAccessFile},  // links are not followed
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set to true before each call so that false afterwards proves the call cleared it.
        // Otherwise a caller could take the identity left by an earlier file for that of the one
        // that failed.
        opened.known = true;
        // The name and the full path must mean the same file: the name is what gets opened in the
        // folder, the path is what the failure reports.
        const Status failed = ops.readFileAt(folder.get(), row.name, dir / row.name, 100, bytes, &opened);
        EXPECT_EQ(winErrorOf(failed), row.win);
        EXPECT_EQ(failed.op, static_cast<int>(Op::readFile));
        EXPECT_EQ(failed.path, dir / row.name);
        EXPECT_FALSE(opened.known);
        EXPECT_TRUE(bytes.empty());
    }

    // Call 1 is made to fail and call 2 goes through. Both are counted under readFile, which shows
    // that the stacked layer took the path route, and known stays false even when the bytes
    // arrive, because nothing was opened by name.
    testsupport::FaultyFileOps faulty(ops);
    faulty.failAt(Slot::readFile, 1, Status::fromWin32(Op::readFile, 5));
    opened.known = true;
    EXPECT_EQ(winErrorOf(faulty.readFileAt(folder.get(), "file.txt", p, 100, bytes, &opened)), 5);
    EXPECT_FALSE(opened.known);
    opened.known = true;
    ASSERT_TRUE(faulty.readFileAt(folder.get(), "file.txt", p, 100, bytes, &opened));
    EXPECT_EQ(text(bytes), "0123");
    EXPECT_FALSE(opened.known);
    EXPECT_EQ(faulty.calls(Slot::readFile), 2);
}

TEST_F(FileOpsTest, ReadersReportAFileChangedWhileReadAsASharingViolation) {
    const std::string content = bigText(fileops::kPieceSize + 10);
    const auto p = dir.write("busy.bin", content);
    // The flag limits the rewrite to one per operation and is cleared before the next. The content
    // is one piece and 10 bytes long, so the reader has a second piece to fetch and the change
    // falls inside the read.
    bool changed = false;
    ops.readPieceHook = [&](const Path& path, std::uint64_t) {
        if (!changed) rewriteInPlace(path), changed = true;
    };
    Bytes bytes;
    EXPECT_EQ(winErrorOf(ops.readFile(p, content.size(), bytes)), platform::kErrSharingViolation);
    EXPECT_TRUE(bytes.empty());

    // From the second round on the file already starts with '#' and already has the fixed
    // modification time, so the rewrite leaves size, bytes and modification time as they were. A
    // reader that compared only these before and after would miss it.
    changed = false;
    Sha256Digest digest{};
    const Status hashed = ops.hashFile(p, nullptr, digest, nullptr);
    EXPECT_FALSE(hashed);
    EXPECT_EQ(hashed.op, static_cast<int>(Op::hashFile));

    changed = false;
    // The copy has already created its destination when the change is noticed, so it has to remove
    // it again; otherwise a mixture of old and new content would remain under the final name.
    const Status copied = ops.copyFile(p, dir / "copy.bin", nullptr, nullptr, nullptr);
    EXPECT_EQ(winErrorOf(copied), platform::kErrSharingViolation);
    EXPECT_FALSE(fs::exists(dir / "copy.bin"));
}

TEST_F(FileOpsTest, ListFolderSortsByUtf16CodeUnits) {
    // The list starts with one entry so that an empty result proves the call clears what it was
    // given.
    std::vector<fileops::DirEntry> entries(1);
    fs::create_directory(dir / "empty");
    ASSERT_TRUE(ops.listFolder(dir / "empty", entries));
    EXPECT_TRUE(entries.empty());

    const Path f = dir / "list";
    // Upper case before lower case, without folding ("C" and not "B", which
    // would be "b" itself where names ignore case).
    for (const char* name : {"b", "C", "a", "ab", "\xEF\xBC\xA1" /* U+FF21 */, "\xF0\x9F\x98\x80" /* U+1F600 */})
        dir.write(Path("list") / platform::pathFromUtf8(name), "xyz");
    fs::create_directory(f / "sub");
    ASSERT_TRUE(ops.listFolder(f, entries));
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // U+1F600 is a surrogate pair (D83D DE00) and sorts before U+FF21 in UTF-16,
    // although its UTF-8 bytes sort after.
    EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "ab", "b", "sub", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}));
    // The positions follow from the order just checked: index 4 is the folder "sub", index 0 is
    // the file "C" with its three bytes.
    EXPECT_TRUE(entries[4].isFolder);
    EXPECT_EQ(entries[0].size, 3u);

    // A missing folder is reported as path not found, unlike a missing file in readFile, which is
    // file not found. The seven entries of the earlier listing must be gone after the failure.
    const Status st = ops.listFolder(dir / "missing", entries);
    EXPECT_EQ(winErrorOf(st), platform::kErrPathNotFound);
    EXPECT_EQ(st.op, static_cast<int>(Op::listFolder));
    EXPECT_TRUE(entries.empty());
}

TEST_F(FileOpsTest, HashFileGivesDigestAndSizeAndHonoursCancel) {
    const auto p = dir.write("abc.txt", "abc");
    Sha256Digest digest{};
    // Starts at a value the file cannot have, so the 3 below must come from the call. The expected
    // digest is the well-known SHA-256 test value for "abc".
    std::uint64_t size = 99;
    ASSERT_TRUE(ops.hashFile(p, nullptr, digest, &size));
    EXPECT_EQ(sha256ToHex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(size, 3u);

    // The flag is set before the call begins, so even a file of one small piece must be given up.
    // Cancelling is reported as a generic error code rather than a Windows one, names its
    // operation, and leaves the digest as the caller passed it.
    std::atomic<bool> cancel{true};
    Sha256Digest untouched{};
    const Status st = ops.hashFile(p, &cancel, untouched, nullptr);
    EXPECT_EQ(st.code, std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(st.op, static_cast<int>(Op::hashFile));
    EXPECT_EQ(untouched, Sha256Digest{});

    EXPECT_EQ(ops.hashFile(dir / "missing", nullptr, digest, nullptr).op, static_cast<int>(Op::hashFile));
}

// ---------------------------------------------------------------------------
// writeNewFile, copyFile, flushes

TEST_F(FileOpsTest, WriteNewFileCreatesOnlyNewFiles) {
    const Path p = dir / "new.txt";
    ASSERT_TRUE(ops.writeNewFile(p, "hello", 5));
    EXPECT_EQ(readAll(p), "hello");

    // The second write has the same length as the first on purpose: only the content check can
    // show whether the existing file was overwritten.
    const Status again = ops.writeNewFile(p, "other", 5);
    EXPECT_EQ(winErrorOf(again), platform::kErrFileExists);
    EXPECT_EQ(readAll(p), "hello");

    // A null pointer is fine when no bytes are to be written and gives an empty file. With a
    // length of 3 it is refused, and the refusal must come before the file is created, or an empty
    // one would be left behind.
    ASSERT_TRUE(ops.writeNewFile(dir / "empty.txt", nullptr, 0));
    EXPECT_TRUE(fs::exists(dir / "empty.txt"));
    EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);

    EXPECT_EQ(winErrorOf(ops.writeNewFile(dir / "null.txt", nullptr, 3)), platform::kErrInvalidParameter);
    EXPECT_FALSE(fs::exists(dir / "null.txt"));

    // A link at the place is not written through.
    const auto target = dir.write("target.txt", "target");
    ASSERT_TRUE(testsupport::makeLink(target, dir / "link.txt"));
    // The link counts as something already standing at the place, so the write fails and the file
    // it points to keeps its content.
    EXPECT_FALSE(ops.writeNewFile(dir / "link.txt", "x", 1));
    EXPECT_EQ(readAll(target), "target");

    EXPECT_EQ(winErrorOf(ops.writeNewFile(dir / "missing" / "x.txt", "x", 1)), platform::kErrPathNotFound);
}

TEST_F(FileOpsTest, AppendFileAddsAtTheEndOfAnExistingFileOnly) {
    const Path p = dir.write("log.txt", "one\n");
    ASSERT_TRUE(ops.appendFile(p, "two\n", 4));
    // Appending nothing is a success that changes nothing, with a null pointer too. The final text
    // has the same three lines as without this call.
    ASSERT_TRUE(ops.appendFile(p, nullptr, 0));
    ASSERT_TRUE(ops.appendFile(p, "three\n", 6));
    EXPECT_EQ(readAll(p), "one\ntwo\nthree\n");
    ASSERT_TRUE(ops.flushFile(p));

    const auto target = dir.write("target.txt", "target");
    const bool linked = testsupport::makeLink(target, dir / "link.txt");  // Wine 8 makes none
    EXPECT_TRUE(linked || platform::kWindowsBuild);
    fs::create_directories(dir / "folder");
    // A value of -2 means that the call must fail but its code is not checked. In all rows the
    // operation reported is that of writeNewFile, which appendFile shares, so a reader of a status
    // cannot tell the two apart by its code.
    const struct {
        const char* what;
        Path path;
        const void* data;
        int win;
    } refused[] = {
        {"missing file (never made)", dir / "missing.txt", "x", platform::kErrFileNotFound},
        {"missing folder", dir / "none" / "x.txt", "x", -2},
        {"no bytes given", p, nullptr, platform::kErrInvalidParameter},
        {"a link (not written through)", dir / "link.txt", "x", -2},
        {"a folder", dir / "folder", "x", -2},
    };
    for (const auto& row : refused) {
        // Where no link could be made, the row would only repeat the missing-file case, so it is
        // passed over.
        if (!linked && row.path == dir / "link.txt") continue;
        SCOPED_TRACE(row.what);
        const Status st = ops.appendFile(row.path, row.data, 1);
        EXPECT_FALSE(st);
        if (row.win != -2) EXPECT_EQ(winErrorOf(st), row.win);
        EXPECT_EQ(st.op, static_cast<int>(Op::writeNewFile));
        EXPECT_EQ(st.path, row.path);
    }
    EXPECT_FALSE(fs::exists(dir / "missing.txt"));
    EXPECT_EQ(readAll(target), "target");
    EXPECT_EQ(readAll(p), "one\ntwo\nthree\n");
}

TEST_F(FileOpsTest, CopyFileCopiesHashesAndKeepsTheTime) {
    const std::string content = bigText(fileops::kPieceSize * 2 + 5);
    const auto src = dir.write("src.bin", content);
    // A time far in the past can only reach the copy by being carried over; a copy that kept the
    // time of its own creation would show the present.
    setWriteTime(src, 1234567890);
    Sha256Digest digest{};
    std::uint64_t size = 0;
    // One call gives the copy, the digest and the size. The digest is compared with one computed
    // from the text in memory, so an error in reading cannot hide by appearing on both sides.
    ASSERT_TRUE(ops.copyFile(src, dir / "dst.bin", nullptr, &digest, &size));
    EXPECT_EQ(readAll(dir / "dst.bin"), content);
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(sha256ToHex(digest), sha256BufferHex(content));
    platform::FileStatus st;
    ASSERT_EQ(platform::statPath(dir / "dst.bin", st), 0);
    // Compared in whole seconds, so a file system that stores times more coarsely than nanoseconds
    // passes as well.
    EXPECT_EQ(st.modifiedNs / 1000000000, 1234567890);
}

TEST_F(FileOpsTest, CopyFileFailuresLeaveNoDestination) {
    // Three pieces leave room for the hooks below to act after the copy has started and before it
    // has finished.
    const std::string content = bigText(fileops::kPieceSize * 3);
    const auto src = dir.write("src.bin", content);
    const auto existing = dir.write("existing.bin", "keep");

    // An existing destination stays as it is.
    Status st = ops.copyFile(src, existing, nullptr, nullptr, nullptr);
    EXPECT_EQ(winErrorOf(st), platform::kErrFileExists);
    EXPECT_EQ(st.path, src);
    EXPECT_EQ(st.path2, existing);
    EXPECT_EQ(readAll(existing), "keep");

    // Cancelled midway.
    std::atomic<bool> cancel{false};
    // The flag is raised by the hook, that is after the copy has begun, so the half-written
    // destination must be removed as part of giving up. The hook stays set on the layer until the
    // next one replaces it.
    ops.readPieceHook = [&](const Path&, std::uint64_t) { cancel = true; };
    st = ops.copyFile(src, dir / "cancelled.bin", &cancel, nullptr, nullptr);
    EXPECT_EQ(st.code, std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(st.op, static_cast<int>(Op::copyFile));
    EXPECT_FALSE(fs::exists(dir / "cancelled.bin"));

    // A source that shrinks while it is copied.
    ops.readPieceHook = [&](const Path& p, std::uint64_t) {
        // The error code form does not throw, so no exception can pass from the hook through the
        // copy. Cutting to one piece and one byte leaves less than the three pieces that were
        // there when the copy began, and the missing rest is reported as an early end.
        std::error_code cut;
        fs::resize_file(p, fileops::kPieceSize + 1, cut);
    };
    st = ops.copyFile(src, dir / "shrunk.bin", nullptr, nullptr, nullptr);
    EXPECT_EQ(winErrorOf(st), platform::kErrHandleEof);
    EXPECT_FALSE(fs::exists(dir / "shrunk.bin"));

    // A source that grows.
    const auto growing = dir.write("grow.bin", content);
    ops.readPieceHook = [&](const Path& p, std::uint64_t done) {
        // The temporary stream is closed at the end of the statement, so the four bytes are in the
        // file before the copy goes on. The condition holds at one point of the copy only, so the
        // source grows once. Growth gives the same code as shrinking: the size no longer matches
        // the one the copy began with.
        if (done == fileops::kPieceSize) std::ofstream(p, std::ios::app | std::ios::binary) << "more";
    };
    st = ops.copyFile(growing, dir / "grown.bin", nullptr, nullptr, nullptr);
    EXPECT_EQ(winErrorOf(st), platform::kErrHandleEof);
    EXPECT_FALSE(fs::exists(dir / "grown.bin"));
    // The hook is state of the layer and would otherwise run in the copy below as well.
    ops.readPieceHook = nullptr;

    // A missing source touches nothing.
    st = ops.copyFile(dir / "missing.bin", dir / "never.bin", nullptr, nullptr, nullptr);
    EXPECT_EQ(winErrorOf(st), platform::kErrFileNotFound);
    EXPECT_FALSE(fs::exists(dir / "never.bin"));
}

// A link is a second name of the same file: a write through one name shows
// through the other, a rename over one name leaves the other as it was.
TEST_F(FileOpsTest, LinkFileGivesTheSameFileASecondName) {
    const auto original = dir.write("original.bin", "old content");
    ASSERT_TRUE(ops.linkFile(original, dir / "second.bin"));
    // Links are not followed in these reads, so equal inodes mean that the two names are entries
    // of one file; had a symbolic link been made, its own inode would differ. The count of 2 is
    // seen through the new name.
    platform::FileStatus a, b;
    ASSERT_EQ(platform::statPath(original, a, platform::Follow::no), 0);
    ASSERT_EQ(platform::statPath(dir / "second.bin", b, platform::Follow::no), 0);
    EXPECT_EQ(a.inode, b.inode);
    EXPECT_EQ(b.links, 2u);
    dir.write("new.bin", "new content");
    // The rename puts another file under the first name instead of writing into the old one. That
    // is why the second name still reads the old content, and why a link can keep a version that
    // is about to be replaced.
    ASSERT_TRUE(ops.moveFile(dir / "new.bin", original, true));
    EXPECT_EQ(readAll(original), "new content");
    EXPECT_EQ(readAll(dir / "second.bin"), "old content");
}

TEST_F(FileOpsTest, LinkFileFailuresLeaveNoNewName) {
    const auto file = dir.write("file.bin", "content");
    dir.write("existing.bin", "keep");
    fs::create_directories(dir / "folder");
    ASSERT_TRUE(testsupport::makeLink(file, dir / "link.bin"));
    testsupport::OtherVolumeDir other;
    // A link is reported with the operation code of copyFile. The source must be a regular file:
    // for a link or a folder the answer is access denied. The last row gets an empty destination
    // when there is no second volume, and the loop skips it.
    struct Row {
        const char* what;
        Path source;
        Path destination;
        int win;  // -1: not a Windows error
    } rows[] = {
        {"existing destination", file, dir / "existing.bin", platform::kErrFileExists},
        {"missing source", dir / "missing.bin", dir / "never.bin", platform::kErrFileNotFound},
        {"source a link", dir / "link.bin", dir / "never.bin", platform::kErrAccessDenied},
        {"source a folder", dir / "folder", dir / "never.bin", platform::kErrAccessDenied},
        {"missing destination folder", file, dir / "none" / "never.bin", platform::kErrPathNotFound},
        {"another volume", file, other.available() ? other.path() / "never.bin" : Path(), platform::kErrNotSameDevice},
    };
    for (const auto& row : rows) {
        if (row.destination.empty()) continue;  // no second volume here
        SCOPED_TRACE(row.what);
        const Status st = ops.linkFile(row.source, row.destination);
        EXPECT_FALSE(st);
        EXPECT_EQ(winErrorOf(st), row.win);
        EXPECT_EQ(st.op, static_cast<int>(Op::copyFile));
        EXPECT_EQ(st.path, row.source);
        EXPECT_EQ(st.path2, row.destination);
        if (row.destination != dir / "existing.bin") {
            // The state of the name itself is read. A plain exists() follows links and would
            // overlook a link that leads nowhere.
            EXPECT_FALSE(fs::exists(fs::symlink_status(row.destination)));
        }
    }
    EXPECT_EQ(readAll(dir / "existing.bin"), "keep");
    // One name left on the source shows that no failed row made a second entry somewhere else.
    EXPECT_EQ(fs::hard_link_count(file), 1u);
}

TEST_F(FileOpsTest, FlushFileAndFlushFolder) {
    const auto p = dir.write("f.txt", "x");
    EXPECT_TRUE(ops.flushFile(p));
    EXPECT_TRUE(ops.flushFolder(dir.path()));
    // A file given as a folder and a missing folder have different codes. The missing folder is
    // file not found here, while listFolder reports path not found for the same situation.
    Status st = ops.flushFolder(p);
    EXPECT_EQ(winErrorOf(st), platform::kErrDirectory);
    EXPECT_EQ(st.op, static_cast<int>(Op::flushFolder));
    EXPECT_EQ(winErrorOf(ops.flushFolder(dir / "missing")), platform::kErrFileNotFound);
    st = ops.flushFile(dir / "missing.txt");
    EXPECT_EQ(winErrorOf(st), platform::kErrFileNotFound);
    EXPECT_EQ(st.op, static_cast<int>(Op::flushFile));
}

// A batch is flushed at once (its volume's flush) from a size on, and file by
// file below it; either way a failure names the path, its operation and its
// place in the batch, files counted before folders.
TEST_F(FileOpsTest, FlushBatchNamesTheFailingPathAtEverySize) {
    const Path folder = dir / "folder";
    fs::create_directories(folder);
    const auto plain = dir.write("plain.txt", "p");
    // The first size lies below the one from which the whole volume is flushed, the second above
    // it, so the same table runs through both ways. The size is part of the file names, which
    // keeps the second round from reusing files of the first.
    for (const std::size_t size : {std::size_t{2}, fileops::kVolumeFlushFrom + 4}) {
        std::vector<Path> files;
        for (std::size_t i = 0; i < size; ++i)
            files.push_back(dir.write("f" + std::to_string(size) + "_" + std::to_string(i) + ".txt", bigText(5000)));
        const std::vector<Path> folders{dir.path(), folder};
        // A row puts at most one bad path into a copy of the good lists; an index equal to the
        // length of a list means that this list stays whole.
        struct Row {
            const char* what;
            std::size_t badFile;    // files.size(): none
            std::size_t badFolder;  // folders.size(): none
            Path bad;
            int error;  // 0: no failure; -1: any error
            Op op;
        } rows[] = {
            {"all there", size, 2, {}, 0, Op::flushFile},
            {"a missing file", size - 1, 2, dir / "missing.txt", platform::kErrFileNotFound, Op::flushFile},
            {"a folder given as a file", 0, 2, folder, -1, Op::flushFile},
            {"a missing folder", size, 1, dir / "gone", platform::kErrFileNotFound, Op::flushFolder},
            {"a file given as a folder", size, 0, plain, platform::kErrDirectory, Op::flushFolder},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(size) + " files");
            std::vector<Path> f = files, d = folders;
            if (row.badFile < f.size()) f[row.badFile] = row.bad;
            if (row.badFolder < d.size()) d[row.badFolder] = row.bad;
            // Set to a value of its own before each call, so that a result left over from an
            // earlier row is not taken for an answer.
            std::size_t failedAt = 99;
            const Status st = ops.flushBatch(f, d, failedAt);
            if (row.error == 0) {
                EXPECT_TRUE(st);
                // After success the position is the number of all paths, one past the last: 2
                // files and 2 folders give 4.
                EXPECT_EQ(failedAt, f.size() + d.size());
                continue;
            }
            // Folders are counted on from the files. With 2 files, a bad second file is position
            // 1, a file given as the first folder is 2 + 0 = 2, and a missing second folder is 2 +
            // 1 = 3.
            const std::size_t expected = row.badFile < f.size() ? row.badFile : f.size() + row.badFolder;
            EXPECT_EQ(failedAt, expected);
            EXPECT_FALSE(st);
            EXPECT_EQ(st.op, static_cast<int>(row.op));
            EXPECT_EQ(st.path, row.bad);
            if (row.error > 0) {
                EXPECT_EQ(winErrorOf(st), row.error);
            }
        }
        // flushFiles is a batch without folders.
        std::size_t failedAt = 99;
        EXPECT_TRUE(ops.flushFiles(files, failedAt));
        EXPECT_EQ(failedAt, files.size());
    }
}

// A batch whose files lie on two volumes is flushed on both.
TEST_F(FileOpsTest, FlushBatchFlushesEachVolume) {
    testsupport::OtherVolumeDir other;
    if (!other.available()) GTEST_SKIP() << "no second volume";
    std::vector<Path> files;
    // Each round adds one file to each volume, so each of them alone reaches the size from which
    // volumes are flushed whole, and the two kinds alternate in the list.
    for (std::size_t i = 0; i < fileops::kVolumeFlushFrom; ++i) {
        files.push_back(dir.write("a" + std::to_string(i), "a"));
        const Path there = other.path() / ("b" + std::to_string(i));
        std::ofstream(there) << "b";
        files.push_back(there);
    }
    std::size_t failedAt = 0;
    EXPECT_TRUE(ops.flushBatch(files, {dir.path(), other.path()}, failedAt));
    // The position equal to the number of files and folders is the mark of complete success; zero,
    // its starting value, would mean that the first file failed.
    EXPECT_EQ(failedAt, files.size() + 2);
}

// ---------------------------------------------------------------------------
// moves, deletes, folders

TEST_F(FileOpsTest, MoveFileReplacesOnlyWhenAsked) {
    const auto a = dir.write("a.txt", "A");
    const auto b = dir.write("b.txt", "B");
    // Without leave to replace, the move reports that the destination already exists, with another
    // code than copyFile and linkFile use for it. Both files must be as before.
    Status st = ops.moveFile(a, b, false);
    EXPECT_EQ(winErrorOf(st), platform::kErrAlreadyExists);
    EXPECT_EQ(st.op, static_cast<int>(Op::moveFile));
    EXPECT_EQ(readAll(a), "A");
    EXPECT_EQ(readAll(b), "B");

    // With leave to replace, the destination takes the content of the source and the source name
    // is gone, so nothing is left to clean up.
    ASSERT_TRUE(ops.moveFile(a, b, true));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(readAll(b), "A");

    ASSERT_TRUE(ops.moveFile(b, dir / "c.txt", false));
    EXPECT_EQ(readAll(dir / "c.txt"), "A");

    st = ops.moveFile(dir / "missing", dir / "d.txt", false);
    EXPECT_EQ(winErrorOf(st), platform::kErrFileNotFound);
    EXPECT_EQ(st.path2, dir / "d.txt");
}

// Across volumes a move is refused rather than done as a copy and a delete, which could stop
// halfway with both files or a partial one. The caller can ask sameVolume first, and after the
// refusal the source is intact and the destination does not exist.
TEST_F(FileOpsTest, MoveFileNeverCrossesVolumes) {
    testsupport::OtherVolumeDir other;
    if (!other.available()) GTEST_SKIP() << "no second volume";
    const auto a = dir.write("a.txt", "A");
    bool same = true;
    ASSERT_TRUE(ops.sameVolume(a, other.path() / "x.txt", same));
    EXPECT_FALSE(same);
    const Status st = ops.moveFile(a, other.path() / "a.txt", false);
    EXPECT_EQ(winErrorOf(st), platform::kErrNotSameDevice);
    EXPECT_EQ(st.path, a);
    EXPECT_EQ(st.path2, other.path() / "a.txt");
    EXPECT_EQ(readAll(a), "A");
    EXPECT_FALSE(fs::exists(other.path() / "a.txt"));
}

// A bind mount shows the same file system (one f_fsid) at a second mount; a
// rename between the two fails, so they are two volumes.
TEST_F(FileOpsTest, ABindMountOfTheSameFileSystemIsAnotherVolume) {
    if (!testsupport::kForkedChildren) GTEST_SKIP() << "bind mounts are Linux's";
    const auto a = dir.write("a/file.txt", "A");
    fs::create_directories(dir / "b");
    // The mount is made in a forked child, so the parent never sees it. A googletest failure
    // recorded there would be lost with the child, so the steps report through the exit code: 1 to
    // 4 name the check that failed, and 77 says that no mount could be made, which the parent
    // turns into a skip.
    const auto end = testsupport::runInChild([&] {
        if (!testsupport::bindMountPrivately(dir / "a", dir / "b")) return 77;
        bool same = true;
        if (!ops.sameVolume(a, dir / "b" / "x.txt", same) || same) return 1;
        if (!ops.sameVolume(a, dir / "a" / "y.txt", same) || !same) return 2;
        const Status st = ops.moveFile(a, dir / "b" / "moved.txt", false);
        if (winErrorOf(st) != platform::kErrNotSameDevice) return 3;
        return fs::exists(a) ? 0 : 4;
    });
    if (end.exited && end.exitCode == 77) GTEST_SKIP() << "cannot make a bind mount here";
    EXPECT_TRUE(end.exited && end.exitCode == 0) << end.exitCode;
}

// While a folder's volume is pinned, sameVolume reads each path with one
// status call; its answers are those of the unpinned reads: for files, folders,
// missing paths (their nearest existing folder), a file on the way, another
// volume, and a bind mount of the pinned file system, which has the pinned
// device number but is another mount.
TEST_F(FileOpsTest, SameVolumeAnswersAlikeWithTheVolumePinned) {
    const auto a = dir.write("a/file.txt", "A");
    dir.write("a/other.txt", "B");
    fs::create_directories(dir / "b");
    testsupport::OtherVolumeDir other;
    struct Case {
        Path path, other;
    };
    // The checks below pick rows by position, so new rows belong at the end. The relative path
    // depends on the current folder, which may lie on any volume; its two answers are only
    // compared with each other.
    std::vector<Case> cases = {
        {a, dir / "a" / "other.txt"},
        {a, dir / "a"},
        {a, dir / "b" / "missing" / "deeper" / "x.txt"},
        {dir / "missing" / "x.txt", dir / "b"},
        {a / "x" / "y", dir / "a"},
        {a, Path("relative-missing.txt")},
    };
    if (other.available()) {
        // When there is a second volume, these two become rows 6 and 7, and row 6 must answer that
        // the volumes differ.
        cases.push_back({a, other.path() / "x.txt"});
        cases.push_back({other.path(), other.path() / "missing" / "x.txt"});
    }
    struct Answer {
        bool ok = false;
        int win = 0;
        bool same = false;
    };
    // Collects the answers without judging them, so the same list can be asked with and without
    // the pin, in the parent and in the child. The error code is read only from a failed status
    // and is 0 otherwise.
    const auto answers = [&](const std::vector<Case>& list) {
        std::vector<Answer> out;
        for (const Case& c : list) {
            bool same = false;
            const Status st = ops.sameVolume(c.path, c.other, same);
            out.push_back({st.isOk(), st.isOk() ? 0 : winErrorOf(st), same});
        }
        return out;
    };
    const auto expectAlike = [](const std::vector<Case>& list, const std::vector<Answer>& pinned,
                                const std::vector<Answer>& unpinned) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(list[i].path.string() + " and " + list[i].other.string());
            EXPECT_EQ(pinned[i].ok, unpinned[i].ok);
            EXPECT_EQ(pinned[i].win, unpinned[i].win);
            EXPECT_EQ(pinned[i].same, unpinned[i].same);
        }
    };
    // The measure is taken before anything is pinned. A few answers are checked outright, since
    // two equal but wrong lists would otherwise pass.
    const std::vector<Answer> unpinned = answers(cases);
    EXPECT_TRUE(unpinned[0].ok && unpinned[0].same);
    EXPECT_TRUE(unpinned[2].ok && unpinned[2].same);
    EXPECT_TRUE(unpinned[4].ok && unpinned[4].same);
    if (other.available()) EXPECT_FALSE(unpinned[6].same);
    {
        // The pin lasts to the end of this block, so the child below starts without one and can
        // take its own unpinned measure.
        platform::VolumePin pin(dir.path());
        ASSERT_TRUE(pin.pinned());
        expectAlike(cases, answers(cases), unpinned);
    }

    if (!testsupport::kForkedChildren) return;  // bind mounts are Linux's
    const auto end = testsupport::runInChild([&] {
        if (!testsupport::bindMountPrivately(dir / "a", dir / "b")) return 77;
        // Once folder a is mounted over b, both files appear under b as well. The first two pairs
        // cross from one mount to the other, with an existing and a missing name; the third lies
        // wholly inside the bound folder and is the same volume.
        const std::vector<Case> bound = {{a, dir / "b" / "file.txt"}, {a, dir / "b" / "missing.txt"},
                                         {dir / "b" / "file.txt", dir / "b" / "other.txt"}};
        const std::vector<Answer> before = answers(bound);
        if (!before[0].ok || before[0].same || !before[1].ok || before[1].same || !before[2].same) return 1;
        platform::VolumePin pin(dir.path());
        if (!pin.pinned()) return 2;
        const std::vector<Answer> after = answers(bound);
        for (std::size_t i = 0; i < bound.size(); ++i) {
            // The exit code tells which pair changed its answer under the pin: 10 for the first,
            // 11 for the second, 12 for the third.
            if (after[i].ok != before[i].ok || after[i].win != before[i].win || after[i].same != before[i].same)
                return 10 + static_cast<int>(i);
        }
        return 0;
    });
    if (end.exited && end.exitCode == 77) GTEST_SKIP() << "cannot make a bind mount here";
    EXPECT_TRUE(end.exited && end.exitCode == 0) << end.exitCode;
}

// identityIfExists of the program's layer answers as identity does, with a
// missing path (missing file, missing folder on the way, a link that leads
// nowhere) as no failure and nothing found, whether or not the volume is
// pinned; the base layer's answer (through identity) is the measure. A file
// on the way fails as it does for identity.
TEST_F(FileOpsTest, IdentityIfExistsAnswersAsIdentity) {
    const auto file = dir.write("a/file.txt", "A");
    fs::create_directories(dir / "b");
    ASSERT_TRUE(testsupport::makeLink(file, dir / "to-file"));
    ASSERT_TRUE(testsupport::makeLink(dir / "b", dir / "to-folder"));
    ASSERT_TRUE(testsupport::makeLink(dir / "gone.txt", dir / "dangling"));
    // Links are followed, so a link to a file or folder is found and one that leads nowhere counts
    // as missing. ok and exists are separate answers: a missing path is ok without being found,
    // while a path through a file is not ok.
    struct Case {
        Path path;
        bool ok, exists;
    };
    const std::vector<Case> cases = {
        {file, true, true},
        {dir / "b", true, true},
        {dir / "to-file", true, true},
        {dir / "to-folder", true, true},
        {dir / "a" / "missing.txt", true, false},
        {dir / "missing" / "deeper" / "x.txt", true, false},
        {dir / "dangling", true, false},
        {file / "x", false, false},
    };
    const auto check = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path.string());
            fileops::FileIdentity fast, measure;
            // Both flags start at a value that is wrong for at least some rows, the measured one
            // for all of them, so that an answer the call forgot to set shows.
            bool fastExists = true, measureExists = !c.exists;
            const Status st = ops.identityIfExists(c.path, fast, fastExists);
            // Naming the class turns off virtual dispatch, so this runs the base implementation on
            // the same object. Without the qualifier the call would compare the program's version
            // with itself.
            const Status measured = ops.FileOps::identityIfExists(c.path, measure, measureExists);
            EXPECT_EQ(st.isOk(), c.ok) << fileops::describe(st);
            EXPECT_EQ(measured.isOk(), c.ok) << fileops::describe(measured);
            EXPECT_EQ(winErrorOf(st), winErrorOf(measured));
            EXPECT_EQ(st.code, measured.code);
            EXPECT_EQ(fastExists, c.exists);
            EXPECT_EQ(measureExists, c.exists);
            // The fields are compared for missing paths as well, so both versions must leave the
            // same values when nothing was found.
            EXPECT_EQ(fast.volumeSerial, measure.volumeSerial);
            EXPECT_EQ(fast.fileIndex, measure.fileIndex);
            EXPECT_EQ(fast.isFolder, measure.isFolder);
            EXPECT_EQ(fast.isReparsePoint, measure.isReparsePoint);
            EXPECT_EQ(fast.linkCount, measure.linkCount);
        }
    };
    check();
    // This pin lives to the end of the test, so the query with the empty path below runs under it
    // too. That query fails and also sets exists to false.
    platform::VolumePin pin(dir.path());
    ASSERT_TRUE(pin.pinned());
    check();
    // A failure other than a missing path stays a failure.
    fileops::FileIdentity id;
    bool exists = true;
    EXPECT_FALSE(ops.identityIfExists(Path(), id, exists));
    EXPECT_FALSE(exists);
}

// A regular file on the way ("file/x") is a missing path, as Windows reports
// it, for reading, hashing, deleting and renaming.
TEST_F(FileOpsTest, AFileOnTheWayIsPathNotFound) {
    const auto file = dir.write("file.txt", "x");
    const auto other = dir.write("other.txt", "y");
    const Path through = file / "x";
    Bytes bytes;
    EXPECT_EQ(winErrorOf(ops.readFile(through, 100, bytes)), platform::kErrPathNotFound);
    Sha256Digest digest{};
    EXPECT_EQ(winErrorOf(ops.hashFile(through, nullptr, digest, nullptr)), platform::kErrPathNotFound);
    EXPECT_EQ(winErrorOf(ops.deleteFile(through)), platform::kErrPathNotFound);
    // The path is tried as the source and then as the destination of a move. The second must leave
    // the existing source where it is, which the last check confirms.
    EXPECT_EQ(winErrorOf(ops.moveFile(through, dir / "moved.txt", false)), platform::kErrPathNotFound);
    EXPECT_EQ(winErrorOf(ops.moveFile(other, through, false)), platform::kErrPathNotFound);
    EXPECT_EQ(winErrorOf(ops.checkExclusive(through)), platform::kErrPathNotFound);
    EXPECT_EQ(readAll(other), "y");
}

TEST_F(FileOpsTest, MoveFileReportsAFailedVolumeQueryAsItsOwn) {
    // A name too long to look up fails the volume query; the move reports
    // that failure with its own operation code and both paths.
    const std::string longName(5000, 'x');
    const Status st = ops.moveFile(dir / longName, dir / "b.txt", false);
    EXPECT_FALSE(st);
    EXPECT_EQ(st.op, static_cast<int>(Op::moveFile));
    EXPECT_EQ(st.path2, dir / "b.txt");
}

TEST_F(FileOpsTest, DeleteAndFolderOperations) {
    const auto f = dir.write("f.txt", "x");
    fs::create_directory(dir / "full");
    dir.write("full/x.txt", "x");
    // The calls run while the table is being built, in the order of the rows, and the loop
    // afterwards only looks at their results. Each of them is meant to fail, so the file and the
    // full folder are still there for the steps that follow.
    struct Row {
        const char* what;
        Status status;
        Op op;
        int win;
    } rows[] = {
        {"delete missing", ops.deleteFile(dir / "missing"), Op::deleteFile, platform::kErrFileNotFound},
        {"delete folder", ops.deleteFile(dir / "full"), Op::deleteFile, platform::kErrAccessDenied},
        {"create existing", ops.createFolder(dir / "full"), Op::createFolder, platform::kErrAlreadyExists},
        {"create under missing", ops.createFolder(dir / "a" / "b"), Op::createFolder, platform::kErrPathNotFound},
        {"remove non-empty", ops.removeFolder(dir / "full"), Op::removeFolder, platform::kErrDirNotEmpty},
        {"remove a file", ops.removeFolder(f), Op::removeFolder, platform::kErrDirectory},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(winErrorOf(row.status), row.win);
        EXPECT_EQ(row.status.op, static_cast<int>(row.op));
    }
    // The refusal to remove a file as if it were a folder left it in place, so deleting it now
    // must succeed.
    ASSERT_TRUE(ops.deleteFile(f));
    EXPECT_FALSE(fs::exists(f));
    ASSERT_TRUE(ops.createFolder(dir / "new"));
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    ASSERT_TRUE(ops.removeFolder(dir / "new"));
    EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST_F(FileOpsTest, CreateFoldersCreatesOutermostFirst) {
    // The list starts with an entry that was never made, to prove that it is emptied first. A
    // caller that wants to undo the work can delete what the list names from the back, innermost
    // folder first.
    std::vector<Path> created{"stale"};
    const Path deep = dir / "a" / "b" / "c";
    ASSERT_TRUE(fileops::createFolders(ops, deep, &created));
    EXPECT_EQ(created, (std::vector<Path>{dir / "a", dir / "a" / "b", deep}));
    EXPECT_TRUE(fs::is_directory(deep));

    // When all the folders exist the call succeeds with an empty list, so undoing it would remove
    // nothing that was there before.
    ASSERT_TRUE(fileops::createFolders(ops, deep, &created));
    EXPECT_TRUE(created.empty());

    const auto file = dir.write("file.txt", "x");
    // Looking upwards from file/x/y, the first thing that exists is a regular file. The failure
    // names that file instead of the path asked for, which points to what stands in the way.
    const Status st = fileops::createFolders(ops, file / "x" / "y", &created);
    EXPECT_EQ(winErrorOf(st), platform::kErrDirectory);
    EXPECT_EQ(st.op, static_cast<int>(Op::createFolder));
    EXPECT_EQ(st.path, file);
    EXPECT_TRUE(created.empty());

    // A failure midway keeps what was made and says so.
    testsupport::FaultyFileOps faulty(ops);
    // Creation goes p, q, r. The first call makes p, the second fails for q, and r is not tried,
    // so the list holds p alone and p stays on disk for the caller to deal with.
    faulty.failAt(Slot::createFolder, 2, Status::fromWin32(Op::createFolder, platform::kErrDiskFull));
    const Status failed = fileops::createFolders(faulty, dir / "p" / "q" / "r", &created);
    EXPECT_EQ(winErrorOf(failed), platform::kErrDiskFull);
    EXPECT_EQ(created, (std::vector<Path>{dir / "p"}));
    EXPECT_TRUE(fs::is_directory(dir / "p"));
    EXPECT_FALSE(fs::exists(dir / "p" / "q"));

    // A failed stat is returned as it is.
    testsupport::FaultyFileOps blind(ops);
    blind.failAt(Slot::stat, 1, Status::fromWin32(Op::stat, platform::kErrAccessDenied));
    EXPECT_EQ(fileops::createFolders(blind, dir / "z", &created).op, static_cast<int>(Op::stat));
}

// ---------------------------------------------------------------------------
// volumes and exclusive access

TEST_F(FileOpsTest, VolumeQueriesAnswerForTheNearestExistingAncestor) {
    // Three levels are missing here, so each query has to climb to the temporary folder before it
    // can ask anything. This allows questions about a target that is still to be made.
    const Path missing = dir / "not" / "yet" / "there.txt";
    std::uint64_t free = 0;
    ASSERT_TRUE(ops.freeSpace(missing, free));
    const fs::space_info space = fs::space(dir.path());
    // Free space moves while other tests run; it is of the same volume.
    const double expected = static_cast<double>(space.available);
    // The allowance is 5 percent and 1e9 bytes more: with 100e9 bytes available, answers that
    // differ by up to 6e9 pass. The fixed part keeps a nearly full disk from failing over small
    // changes.
    EXPECT_NEAR(static_cast<double>(free), expected, expected * 0.05 + 1e9);

    fileops::VolumeInfo info;
    ASSERT_TRUE(ops.volumeInfo(missing, info));
    platform::MountEntry mount;
    // This function returns an error code, which is true when it holds an error; hence the check
    // for false.
    ASSERT_FALSE(platform::mountOfPath(dir.path(), mount));
    EXPECT_EQ(info.fileSystem, platform::windowsFileSystemName(mount.fsType));
    EXPECT_EQ(info.driveKind, static_cast<int>(platform::driveKindOf(mount)));
    EXPECT_EQ(info.clusterSize, testsupport::allocationUnitOf(dir.path()));

    std::uint64_t serial = 0, again = 0;
    ASSERT_TRUE(fileops::volumeSerialOf(missing, serial));
    ASSERT_TRUE(fileops::volumeSerialOf(dir.path(), again));
    EXPECT_EQ(serial, again);
    bool same = false;
    ASSERT_TRUE(ops.sameVolume(missing, dir.path(), same));
    EXPECT_TRUE(same);

    // A path under a file climbs past the file.
    const auto file = dir.write("f.txt", "x");
    platform::UniqueFd fd;
    Path opened;
    ASSERT_TRUE(fileops::openNearestExisting(14, file / "x" / "y", fd, opened));
    // The climb from file/x/y ends at the file and not at the folder above it: whatever exists
    // first is opened, of whatever kind.
    EXPECT_EQ(opened, file);
}

TEST_F(FileOpsTest, VolumeInfoOfAMemoryFileSystem) {
#ifdef _WIN32
    // The skip returns from the test at run time, so what follows is still compiled on Windows but
    // does not run there.
    GTEST_SKIP() << "tmpfs, the memory file system, is Linux's";
#endif
    testsupport::OtherVolumeDir other;
    if (!other.available()) GTEST_SKIP() << "no second volume";
    fileops::VolumeInfo info;
    ASSERT_TRUE(ops.volumeInfo(other.path(), info));
    EXPECT_EQ(info.fileSystem, "tmpfs");
    EXPECT_EQ(info.driveKind, 3);
    EXPECT_FALSE(info.readOnly);
}

TEST_F(FileOpsTest, CheckExclusiveSeesOtherOpenDescriptors) {
    const auto p = dir.write("f.bin", "x");
    EXPECT_TRUE(ops.checkExclusive(p));
    {
        // The descriptor is held by this same process: the check does not leave out the caller's
        // own files. The stream closes at the end of the block, and the check right after it
        // succeeds again.
        std::ifstream reader(p);
        const Status st = ops.checkExclusive(p);
        EXPECT_EQ(winErrorOf(st), platform::kErrSharingViolation);
        EXPECT_EQ(st.op, static_cast<int>(Op::checkExclusive));
        EXPECT_EQ(st.path, p);
    }
    EXPECT_TRUE(ops.checkExclusive(p));

    // Another process holding it counts too.
    {
        testsupport::HolderChild reader(kHoldOpen, {p.string()});
        // Waits for the child to say that it has the file open; checking earlier could find the
        // file still free.
        ASSERT_TRUE(reader.took());
        EXPECT_EQ(winErrorOf(ops.checkExclusive(p)), platform::kErrSharingViolation);
    }
    EXPECT_TRUE(ops.checkExclusive(p));

    EXPECT_EQ(winErrorOf(ops.checkExclusive(dir / "missing")), platform::kErrFileNotFound);
    EXPECT_EQ(winErrorOf(ops.checkExclusive(dir.path())), platform::kErrAccessDenied);
    // Root is not bound by permissions, so this part would prove nothing for it. A file that may
    // be read but not written is refused with access denied, so having nobody else on it is not
    // enough.
    if (!testsupport::runningAsRoot()) {
        fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        EXPECT_EQ(winErrorOf(ops.checkExclusive(p)), platform::kErrAccessDenied);
    }
}

// Another user's process cannot be seen through /proc by a user who is not
// root; the write lease still finds its open descriptor.
TEST_F(FileOpsTest, CheckExclusiveSeesDescriptorsOfOtherUsers) {
    if (!testsupport::kForkedChildren) GTEST_SKIP() << "user ids and /proc are Linux's";
    if (!testsupport::runningAsRoot()) GTEST_SKIP() << "needs root to act as two users";
    constexpr std::uint32_t kOwner = 64001, kOther = 64002;
    // The other users need to pass through the temporary folder, and the file's mode lets them
    // read but not write. The modes and the owner are set while this process is still root.
    fs::permissions(dir.path(), fs::perms(0755));
    const auto p = dir.write("f.bin", "x");
    ASSERT_TRUE(testsupport::changeOwner(p, kOwner, kOwner));
    fs::permissions(p, fs::perms(0644));
    // The child changes its user before it opens the file, so the descriptor belongs to a process
    // of the other user. It is released from its owner to stay open until the child is killed.
    testsupport::HolderChild reader([&](const testsupport::HolderChild::Ready& ready) {
        int err = 0;
        ready(testsupport::becomeUser(kOther, kOther) && platform::openPath(p, platform::Open::read, err).release() >= 0);
    });
    ASSERT_TRUE(reader.took());
    // Giving up root cannot be taken back within a process, so each check runs in a child of its
    // own with its own layer. Exit code 32 means a sharing violation was seen, 0 stands for any
    // other answer, and 99 says that the user could not be changed.
    const auto asOwner = [&] {
        return testsupport::runInChild([&] {
            if (!testsupport::becomeUser(kOwner, kOwner)) return 99;
            fileops::WindowsFileOps mine;
            return winErrorOf(mine.checkExclusive(p)) == platform::kErrSharingViolation ? 32 : 0;
        });
    };
    const auto held = asOwner();
    EXPECT_TRUE(held.exited && held.exitCode == 32) << held.exitCode;
    // Only the holder goes away between the two checks, so the change from 32 to 0 comes from its
    // descriptor.
    reader.kill();
    const auto free = asOwner();
    EXPECT_TRUE(free.exited && free.exitCode == 0) << free.exitCode;
}

// ---------------------------------------------------------------------------
// confinement

TEST_F(FileOpsTest, ConfinementRefusesEverythingOutsideTheRoot) {
    const Path root = dir / "Game";
    fs::create_directories(root / "Sub");
    fs::create_directories(dir / "Gamer");
    fs::create_directories(dir / "outside");
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", root / "escape"));
    fileops::WindowsFileOps confined(root);

    // The check works on where a path really leads. Going down and up again inside the root is
    // accepted, a link that leads out is refused although its text lies inside, and a name that
    // merely starts like the root is another folder. The root itself is refused, so it cannot be
    // deleted or moved.
    struct Row {
        Path path;
        bool accepted;
    } rows[] = {
        {root / "Sub" / "x.dll", true},
        {root / "new.txt", true},
        {root / "Sub" / ".." / "y.txt", true},
        {root, false},                            // the root itself
        {root / "", false},                       // the root with a separator
        {dir / "Gamer" / "x", false},             // a sibling sharing the prefix
        {root / ".." / "outside" / "x", false},  // leaves the root lexically
        {root / "escape" / "x", false},           // a link inside that leads out
        {dir / "game" / "Sub" / "x", false},      // another folder on this file system
        {Path(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // The operation code passed in comes back in the refusal, so the status names the
        // operation that asked and not the check.
        const Status st = confined.checkConfinement(4, row.path);
        EXPECT_EQ(static_cast<bool>(st), row.accepted);
        if (!row.accepted) {
            EXPECT_TRUE(hasFileopsValue(st, Errc::outsideRoot));
            EXPECT_EQ(st.op, 4);
            EXPECT_EQ(st.path, row.path);
        }
    }

    // A relative path is taken from the current folder.
    const Path cwd = fs::current_path();
    // The current folder belongs to the whole process. The two checks are EXPECTs, which go on
    // after a failure, so the old folder is restored below in any case; an ASSERT would return
    // before that.
    fs::current_path(root);
    EXPECT_TRUE(confined.checkConfinement(4, "Sub/z.txt"));
    EXPECT_FALSE(confined.checkConfinement(4, "../outside/z.txt"));
    fs::current_path(cwd);

    // Every changing operation checks; a two-path refusal names both paths.
    const auto outsideFile = dir.write("outside/o.txt", "o");
    std::size_t failedAt[2] = {};
    const auto inside = dir.write("Game/Sub/i.txt", "i");
    // All the calls are made while this table is built, in row order, and the two batch positions
    // are filled at the same time. Rows 3 and 4 are looked at by index further down, so a row
    // inserted above them shifts those checks.
    struct Op2 {
        const char* what;
        Status status;
        Op op;
    } refused[] = {
        {"write", confined.writeNewFile(dir / "outside" / "n.txt", "n", 1), Op::writeNewFile},
        {"copy", confined.copyFile(inside, dir / "outside" / "c.txt", nullptr, nullptr, nullptr), Op::copyFile},
        {"flush", confined.flushFile(outsideFile), Op::flushFile},
        {"move out", confined.moveFile(inside, dir / "outside" / "m.txt", false), Op::moveFile},
        {"move in", confined.moveFile(outsideFile, root / "m.txt", false), Op::moveFile},
        {"delete", confined.deleteFile(outsideFile), Op::deleteFile},
        {"create", confined.createFolder(dir / "outside" / "f"), Op::createFolder},
        {"remove", confined.removeFolder(dir / "outside"), Op::removeFolder},
        {"flush folder", confined.flushFolder(dir / "outside"), Op::flushFolder},
        {"flush parent", confined.flushFolder(dir.path()), Op::flushFolder},
        {"link", confined.linkFile(inside, dir / "outside" / "l.txt"), Op::copyFile},
        {"append", confined.appendFile(outsideFile, "a", 1), Op::writeNewFile},
        {"flush batch", confined.flushBatch({inside, outsideFile}, {}, failedAt[0]), Op::flushFile},
        {"flush batch folders", confined.flushBatch({inside}, {root / "Sub", dir / "outside"}, failedAt[1]),
         Op::flushFolder},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(hasFileopsValue(row.status, Errc::outsideRoot));
        EXPECT_EQ(row.status.op, static_cast<int>(row.op));
    }
    EXPECT_EQ(refused[3].status.path, inside);
    EXPECT_EQ(refused[3].status.path2, dir / "outside" / "m.txt");
    EXPECT_EQ(refused[4].status.path, outsideFile);
    EXPECT_EQ(refused[4].status.path2, root / "m.txt");
    // The first batch stops at its second file, position 1. In the second batch the one file is
    // position 0 and the folder inside is 1, so the outside folder is 2.
    EXPECT_EQ(failedAt[0], 1u);
    EXPECT_EQ(failedAt[1], 2u);
    EXPECT_EQ(readAll(outsideFile), "o");
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_FALSE(fs::exists(dir / "outside" / "n.txt"));
    EXPECT_FALSE(fs::exists(dir / "outside" / "c.txt"));
    EXPECT_FALSE(fs::exists(dir / "outside" / "l.txt"));

    // The root itself may be flushed; reading outside is not checked.
    EXPECT_TRUE(confined.flushFolder(root));
    EXPECT_TRUE(confined.flushFolder(root / ""));
    EXPECT_TRUE(confined.flushBatch({inside}, {root, root / "Sub"}, failedAt[0]));
    Bytes bytes;
    EXPECT_TRUE(confined.readFile(outsideFile, 10, bytes));
    // Only the destination of a copy is checked, since the source is merely read. Files can come
    // into the root from elsewhere, but not leave it this way.
    EXPECT_TRUE(confined.copyFile(outsideFile, root / "copied.txt", nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// volumes parsing

TEST(VolumesTest, ParsesMountInfoAndPicksTheMountOfAPath) {
    // A line holds two ids, the device as major:minor, the root, the mount point and its options,
    // then optional fields up to a lone dash, then type, source and further options. The third
    // line has such an optional field, so the type must be found from the dash and not by
    // counting. A space in a mount point is written as the octal escape \040. The last line has no
    // such form and is dropped, leaving six.
    const std::string text =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 28 8:17 / /mnt/my\\040games rw,relatime shared:5 - xfs /dev/sdb1 rw\n"
        "41 28 0:40 / /mnt/ro ro,nosuid - vfat /dev/sdc1 ro\n"
        "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
        "31 24 0:28 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
        "garbage line\n";
    const auto mounts = platform::parseMountInfo(text);
    ASSERT_EQ(mounts.size(), 6u);
    EXPECT_EQ(mounts[2].mountPoint, Path("/mnt/my games"));
    EXPECT_EQ(mounts[2].fsType, "xfs");
    EXPECT_EQ(mounts[2].source, "/dev/sdb1");
    EXPECT_EQ(mounts[2].devMajor, 8u);
    EXPECT_EQ(mounts[2].devMinor, 17u);
    EXPECT_TRUE(mounts[3].readOnly);
    EXPECT_FALSE(mounts[2].readOnly);

    // Two mounts lie on /dev/shm, and the device number decides between them. Only whole path
    // components count for a match, so "/mnt/my gamesX" falls back to the root mount. When the
    // device fits none of the mounts, the path alone has to decide.
    struct Row {
        Path path;
        unsigned major, minor;
        const char* mountPoint;
        const char* fsType;
    } rows[] = {
        {"/mnt/my games/GTA V/x.rpf", 8, 17, "/mnt/my games", "xfs"},
        {"/mnt/my gamesX/y", 254, 0, "/", "ext4"},  // a prefix of the name is no mount
        {"/home/user", 254, 0, "/", "ext4"},
        {"/dev/shm/x", 0, 28, "/dev/shm", "tmpfs"},
        {"/dev/shm/x", 0, 99, "/dev/shm", "tmpfs"},  // no device match: deepest, last listed
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        platform::MountEntry m;
        ASSERT_TRUE(platform::pickMount(mounts, row.path, row.major, row.minor, m));
        EXPECT_EQ(m.mountPoint, Path(row.mountPoint));
        EXPECT_EQ(m.fsType, row.fsType);
    }
    platform::MountEntry m;
    // The mount with device 0:24 is listed before the one with 0:28 at the same place, so a choice
    // of the last listed one would be wrong here.
    ASSERT_TRUE(platform::pickMount(mounts, "/dev/shm/x", 0, 24, m));
    EXPECT_EQ(m.devMinor, 24u);  // the mount of the file's own device
}

TEST(VolumesTest, AcceptsOnlyLocalJournallingFileSystemsAsNtfs) {
    for (const char* accepted : {"ext4", "xfs", "btrfs", "f2fs", "zfs", "ntfs3"}) {
        EXPECT_TRUE(platform::isNtfsEquivalent(accepted)) << accepted;
        EXPECT_EQ(platform::windowsFileSystemName(accepted), "NTFS");
    }
    // Names are compared exactly: "EXT4" in capitals is not accepted. "ntfs" is refused although
    // "ntfs3" passes, so the answer depends on the Linux driver and not on the format on the disk.
    for (const char* refused : {"vfat", "exfat", "fuseblk", "fuse.sshfs", "nfs", "cifs", "tmpfs", "ramfs",
                                "overlay", "ntfs", "ext2", "EXT4"})
        EXPECT_FALSE(platform::isNtfsEquivalent(refused)) << refused;
    EXPECT_EQ(platform::windowsFileSystemName("vfat"), "FAT32");
    EXPECT_EQ(platform::windowsFileSystemName("exfat"), "exFAT");

    // The kind of drive comes from the type of the file system alone here; no other field of the
    // entry is set.
    platform::MountEntry nfs;
    nfs.fsType = "nfs4";
    EXPECT_EQ(platform::driveKindOf(nfs), platform::DriveKind::remote);
    platform::MountEntry shm;
    shm.fsType = "tmpfs";
    EXPECT_EQ(platform::driveKindOf(shm), platform::DriveKind::other);
}

TEST(VolumesTest, RotatingDiskAnswersForBlockDevicesOnly) {
    testsupport::OtherVolumeDir other;
    if (other.available()) {
        bool rotating = true;
        EXPECT_EQ(platform::toWinError(platform::isRotatingDisk(other.path(), rotating)), platform::kErrNotSupported);
    }
    TempDir dir;
    bool rotating = false;
    // The answer itself depends on the machine, so its value is not checked. What is checked is
    // that any refusal has the one code for not supported and no other.
    const auto ec = platform::isRotatingDisk(dir.path(), rotating);
    // A disk file system answers; anything else says it cannot.
    if (ec) EXPECT_EQ(platform::toWinError(ec), platform::kErrNotSupported);
}

// ---------------------------------------------------------------------------
// the test layers themselves

TEST_F(FileOpsTest, FaultyLayerFailsTheChosenCall) {
    testsupport::FaultyFileOps faulty(ops);
    // The counting is per slot and starts at 1, and the fault hits one call: the first stat
    // passes, the second fails, the third passes again. The injected status has no operation or
    // path of its own, so the layer fills in both from the call.
    faulty.failAt(Slot::stat, 2, Status::fromWin32(0, platform::kErrAccessDenied));
    fileops::FileInfo info;
    EXPECT_TRUE(faulty.stat(dir.path(), info));
    const Status second = faulty.stat(dir / "x", info);
    EXPECT_EQ(winErrorOf(second), platform::kErrAccessDenied);
    EXPECT_EQ(second.op, static_cast<int>(Op::stat));  // the slot's code when none was given
    EXPECT_EQ(second.path, dir / "x");
    EXPECT_TRUE(faulty.stat(dir.path(), info));
    EXPECT_EQ(faulty.calls(Slot::stat), 3);

    // This count runs over all slots together. Three stat calls came before, so the first
    // flushFolder is call 4 and passes, the second is call 5 and fails, and from there on every
    // call fails, stat included.
    faulty.failAllFrom(5);
    EXPECT_TRUE(faulty.flushFolder(dir.path()));
    const Status crashed = faulty.flushFolder(dir.path());
    EXPECT_TRUE(hasFileopsValue(crashed, Errc::simulatedCrash));
    EXPECT_FALSE(faulty.stat(dir.path(), info));
    EXPECT_EQ(faulty.slots(), (std::vector<Slot>{Slot::stat, Slot::stat, Slot::stat, Slot::flushFolder,
                                                 Slot::flushFolder, Slot::stat}));
    // The log is indexed from 0, so entry 4 is the fifth call, the first one that the crash
    // stopped. The calls that failed are logged as well, not only those that reached the layer
    // below.
    EXPECT_TRUE(faulty.log()[4].injected);
    EXPECT_FALSE(faulty.log()[3].injected);
}

// Writes two files in args[0] through a layer that ends the process at the
// args[1]-th write.
const testsupport::ChildBody kCrashAtWrite("crash-at-write", [](const testsupport::ChildArgs& args) {
    const Path root = args.at(0);
    const int n = std::stoi(args.at(1));
    fileops::WindowsFileOps ops;
    // Only writes are counted, so the stat call below does not use up the number given. With n = 3
    // the two writes are too few to reach it and the body runs to its end.
    testsupport::CrashingFileOps crashing(ops, n, {Slot::writeNewFile});
    fileops::FileInfo info;
    crashing.stat(root, info);  // not counted
    for (int i = 1; i <= 2; ++i) {
        const std::string name = "n" + std::to_string(n) + "_" + std::to_string(i);
        crashing.writeNewFile(root / name, "x", 1);
    }
    // Reached only when the process was not ended. It returns 0 if exactly the two writes were
    // counted, so a stat counted by mistake would give 1.
    return crashing.calls() == 2 ? 0 : 1;
});

// An exception that leaves a child body must become an exit code the parent can recognise; the
// test below expects 125 for it.
const testsupport::ChildBody kThrows("throws", [](const testsupport::ChildArgs&) -> int { throw 1; });

TEST_F(FileOpsTest, CrashingLayerEndsTheChildAtTheChosenCall) {
    const Path root = dir.path();
    // With n = 1 the first write ends the child and neither file exists, with n = 2 only the first
    // file does, and with n = 3 both do and the child exits normally. The check i < n below says
    // just this.
    for (int n = 1; n <= 3; ++n) {
        const auto end = testsupport::runChild(kCrashAtWrite, {root.string(), std::to_string(n)});
        SCOPED_TRACE(n);
        if (n <= 2) {
            EXPECT_TRUE(end.crashed());
        } else {
            EXPECT_TRUE(end.exited);
            EXPECT_EQ(end.exitCode, 0);
        }
        // Calls before the crash happened, the crashing call did not.
        for (int i = 1; i <= 2; ++i)
            EXPECT_EQ(fs::exists(root / ("n" + std::to_string(n) + "_" + std::to_string(i))), i < n);
    }
    const auto thrown = testsupport::runChild(kThrows);
    EXPECT_EQ(thrown.exitCode, 125);
    // A lambda can be run in a child only where children are forked, since it uses the memory of
    // the parent. Elsewhere only registered bodies can be started.
    if (testsupport::kForkedChildren) {
        const auto forked = testsupport::runInChild([]() -> int { throw 1; });
        EXPECT_EQ(forked.exitCode, 125);
    }
}

TEST_F(FileOpsTest, DurableLayerKeepsOnlyWhatWasFlushed) {
    const Path a = dir / "a";
    const Path b = dir / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    // Files written by the helper go past the durable layer, so it counts them as already on disk
    // and brings them back after a crash.
    dir.write("a/old.txt", "old");
    dir.write("a/gone.txt", "gone");
    dir.write("b/replaced.txt", "before");
    testsupport::DurableFileOps durable(ops, dir.path());

    // Unflushed: every kind of change is undone.
    ASSERT_TRUE(durable.writeNewFile(a / "new.txt", "new", 3));
    ASSERT_TRUE(durable.moveFile(a / "old.txt", b / "old.txt", false));
    ASSERT_TRUE(durable.deleteFile(a / "gone.txt"));
    ASSERT_TRUE(durable.createFolder(a / "sub"));
    ASSERT_TRUE(durable.writeNewFile(a / "next.txt", "next", 4));
    ASSERT_TRUE(durable.moveFile(a / "next.txt", b / "replaced.txt", true));
    // Each of the six calls leaves one pending entry, the move that replaces a file too. next.txt
    // is both created and moved before the crash, so two changes have to be undone for it: it is
    // gone and replaced.txt reads as before.
    EXPECT_EQ(durable.pendingEntries(), 6u);
    durable.crash();
    EXPECT_FALSE(fs::exists(a / "new.txt"));
    EXPECT_EQ(readAll(a / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(b / "old.txt"));
    EXPECT_EQ(readAll(a / "gone.txt"), "gone");
    EXPECT_FALSE(fs::exists(a / "sub"));
    EXPECT_FALSE(fs::exists(a / "next.txt"));
    EXPECT_EQ(readAll(b / "replaced.txt"), "before");
    EXPECT_EQ(durable.pendingEntries(), 0u);

    // A move is durable only when both of its folders were flushed.
    ASSERT_TRUE(durable.moveFile(a / "old.txt", b / "old.txt", false));
    ASSERT_TRUE(durable.flushFolder(b));
    EXPECT_EQ(durable.pendingEntries(), 1u);
    ASSERT_TRUE(durable.flushFolder(a));
    EXPECT_EQ(durable.pendingEntries(), 0u);
    durable.crash();
    EXPECT_EQ(readAll(b / "old.txt"), "old");

    // A durable entry whose data was never flushed comes back empty.
    ASSERT_TRUE(durable.writeNewFile(a / "data.txt", "data", 4));
    ASSERT_TRUE(durable.writeNewFile(a / "synced.txt", "synced", 6));
    ASSERT_TRUE(durable.flushFile(a / "synced.txt"));
    ASSERT_TRUE(durable.flushFolder(a));
    // Entries and data are tracked apart. The folder flush makes both names durable, but only
    // synced.txt had its content flushed, so one item of data is still pending.
    EXPECT_EQ(durable.pendingData(), 1u);
    durable.crash();
    ASSERT_TRUE(fs::exists(a / "data.txt"));
    EXPECT_EQ(readAll(a / "data.txt"), "");
    EXPECT_EQ(readAll(a / "synced.txt"), "synced");

    // A file renamed into place before its data was flushed: the flushed
    // entry survives, the data does not, wherever the file went.
    dir.write("a/target.txt", "previous");
    ASSERT_TRUE(durable.writeNewFile(a / "side.tmp", "complete", 8));
    // The move carries the unflushed state along: what was pending for side.tmp now belongs to
    // target.txt. The previous content is lost as well, because the flushed entry already points
    // to the new file.
    ASSERT_TRUE(durable.moveFile(a / "side.tmp", a / "target.txt", true));
    ASSERT_TRUE(durable.flushFolder(a));
    durable.crash();
    EXPECT_EQ(readAll(a / "target.txt"), "");
    // The same outside the folder the layer was given.
    TempDir outside;
    ASSERT_TRUE(durable.writeNewFile(outside / "far.txt", "far", 3));
    ASSERT_TRUE(durable.flushFolder(outside.path()));
    durable.crash();
    ASSERT_TRUE(fs::exists(outside / "far.txt"));
    EXPECT_EQ(readAll(outside / "far.txt"), "");
    // The right order keeps it.
    ASSERT_TRUE(durable.writeNewFile(a / "side.tmp", "complete", 8));
    // The flush of the content comes before the rename, and the flush of the folder after it. With
    // this order target.txt has either its previous content or the complete new one, at whatever
    // point the crash comes.
    ASSERT_TRUE(durable.flushFile(a / "side.tmp"));
    ASSERT_TRUE(durable.moveFile(a / "side.tmp", a / "target.txt", true));
    ASSERT_TRUE(durable.flushFolder(a));
    durable.crash();
    EXPECT_EQ(readAll(a / "target.txt"), "complete");

    // A link is a new entry of the same, durable data.
    ASSERT_TRUE(durable.linkFile(a / "target.txt", b / "linked.txt"));
    // The link adds one entry and no data: target.txt was flushed before, and both names share its
    // content. Until the folder is flushed a crash takes the new name away.
    EXPECT_EQ(durable.pendingEntries(), 1u);
    EXPECT_EQ(durable.pendingData(), 0u);
    durable.crash();
    EXPECT_FALSE(fs::exists(b / "linked.txt"));
    ASSERT_TRUE(durable.linkFile(a / "target.txt", b / "linked.txt"));
    ASSERT_TRUE(durable.flushFolder(b));
    durable.crash();
    EXPECT_EQ(readAll(b / "linked.txt"), "complete");

    // Appended bytes are lost back to the size before the first unflushed
    // append, wherever the file's name is; flushed ones stay.
    dir.write("a/log.txt", "base;");
    ASSERT_TRUE(durable.appendFile(a / "log.txt", "one;", 4));
    ASSERT_TRUE(durable.appendFile(a / "log.txt", "two;", 4));
    // Two appends to one file count as one pending item, which remembers the size before the first
    // of them. That is why the crash takes the file back to "base;" and not to "base;one;".
    EXPECT_EQ(durable.pendingData(), 1u);
    durable.crash();
    EXPECT_EQ(readAll(a / "log.txt"), "base;");
    ASSERT_TRUE(durable.appendFile(a / "log.txt", "one;", 4));
    ASSERT_TRUE(durable.flushFile(a / "log.txt"));
    EXPECT_EQ(durable.pendingData(), 0u);
    // The flush between the appends moves the point to fall back to: the durable size is now that
    // of "base;one;". The move and the two folder flushes make the new name durable but not the
    // last four bytes.
    ASSERT_TRUE(durable.appendFile(a / "log.txt", "two;", 4));
    ASSERT_TRUE(durable.moveFile(a / "log.txt", b / "log.txt", false));
    ASSERT_TRUE(durable.flushFolder(a));
    ASSERT_TRUE(durable.flushFolder(b));
    durable.crash();
    EXPECT_EQ(readAll(b / "log.txt"), "base;one;");

    // A failed call is not recorded.
    testsupport::FaultyFileOps faulty(ops);
    // Here the durable layer sits on top of the faulty one, so it sees the move fail. Recording it
    // all the same would make a later crash undo a change that never took place.
    testsupport::DurableFileOps overFaulty(faulty, dir.path());
    faulty.failAt(Slot::moveFile, 1, testsupport::simulatedCrash());
    EXPECT_FALSE(overFaulty.moveFile(b / "old.txt", a / "old.txt", false));
    EXPECT_EQ(overFaulty.pendingEntries(), 0u);
}

}  // namespace

namespace {

// Another program (a virus scanner, an indexer) may have a new file open for
// a moment when it and its folder go. Where a deleted file keeps its name
// until its last handle closes (Windows without POSIX delete), the folder is
// tried again until the name goes; a name the caller did not remove is never
// waited for.
TEST(RemoveEmptiedFolder, WaitsOnlyForNamesItRemoved) {
    // The first file of each case is the one held open. In the second case the folder also has a
    // file that the caller did not delete, so waiting could never empty it.
    struct Case {
        const char* name;
        std::vector<std::string> files;    // made in the folder
        std::vector<std::string> removed;  // deleted by the caller, and named to the call
        bool gone;
    };
    const std::vector<Case> cases = {
        {"its own files, one held open for a moment", {"1.rec", "2.rec"}, {"2.rec", "1.rec"}, true},
        {"a name it did not remove", {"1.rec", "other.txt"}, {"1.rec"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fileops::WindowsFileOps ops;
        const Path folder = dir.path() / "records";
        fs::create_directory(folder);
        for (const auto& f : c.files) std::ofstream(folder / f) << f;
        int err = 0;
        // The handle is taken before the deletes, so 1.rec is open when it goes. This check must
        // stay ahead of the thread: returning from the function with a thread that was not joined
        // would end the whole program.
        platform::UniqueFd held = platform::openPath(folder / c.files[0], platform::Open::read, err);
        ASSERT_TRUE(held) << err;
        // The thread refers to the handle in this frame and is the only one to touch it from here
        // on, until it is joined. The checks after its start are EXPECTs, so nothing returns
        // before the join.
        std::thread closer([&held] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held.reset();
        });
        std::vector<fileops::DirEntry> removed;
        for (const auto& f : c.removed) {
            (void)ops.deleteFile(folder / f);
            // Only the name of the entry is filled in. The result of the delete is not looked at,
            // since what matters to the call is which names the caller claims to have removed.
            removed.push_back({f});
        }
        const auto start = std::chrono::steady_clock::now();
        const Status st = fileops::removeEmptiedFolder(ops, folder, removed);
        // The time is taken before the join, so it covers the call alone and not the rest of the
        // thread's 300 ms.
        const auto took = std::chrono::steady_clock::now() - start;
        closer.join();
        EXPECT_EQ(st.isOk(), c.gone) << fileops::describe(st);
        EXPECT_EQ(fs::exists(folder), !c.gone);
        if (!c.gone) {
            // The folder is still refused as not empty, and the file that was not the caller's is
            // untouched. The time limit shows that the call gave up on seeing that name instead of
            // trying until its patience ran out.
            EXPECT_EQ(st.code.value(), platform::kErrDirNotEmpty);
            EXPECT_TRUE(fs::exists(folder / "other.txt"));
            EXPECT_LT(took, std::chrono::seconds(1));  // not the whole wait
        }
    }
}

}  // namespace
