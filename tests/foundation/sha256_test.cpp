/*
 * Checks SHA-256 hashing through its several entrances: a buffer, a hasher fed in pieces, a named
 * file and an open descriptor, which must agree on the same bytes. The file tests use the progress
 * hook, which is called after a piece has been hashed, as the point at which to cancel, overwrite,
 * grow or cut the file, so the disturbance comes at a known byte count. Outputs are filled with
 * marker values first, so that a refused call can be shown to leave the digest alone. The rest
 * covers how read errors are sorted and worded, how digests are parsed from hex, and the choice
 * between SHA-256 and MD5.
 */
#include "foundation/sha256.h"

#include "platform/winerror.h"
#include "support/tempdir.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/processors.h"
#include "support/processors.h"
#include "support/special_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::TempDir;

// A message and its digest as 64 lower-case hex digits. The name labels a failure and also becomes
// the name of the file the message is written to, so it must be valid as a file name.
struct Vector {
    const char* name;
    std::string message;
    const char* hex;
};

// The lengths matter more than the text: no data at all, less than one 64-byte block, 56 bytes
// (where the padding no longer fits in the same block and needs a second one), and many blocks.
std::vector<Vector> publishedVectors() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Sha256Test, PublishedVectorsEveryWay) {
    TempDir dir;
    for (const auto& v : publishedVectors()) {
        SCOPED_TRACE(v.name);
        Sha256Digest digest{};
        ASSERT_TRUE(sha256Buffer(v.message.data(), v.message.size(), digest));
        EXPECT_EQ(sha256ToHex(digest), v.hex);
        EXPECT_EQ(sha256BufferHex(v.message), v.hex);

        // Incremental in uneven pieces gives the same digest as one call.
        Sha256Hasher hasher;
        // The pieces grow as 1, 4, 13, 40 and so on, so their ends fall at odd places within the
        // 64-byte blocks. The 56-byte message goes in as 1, 4, 13 and a last 38; the empty one
        // skips the loop, so the hasher is finished without any update.
        std::size_t at = 0, step = 1;
        while (at < v.message.size()) {
            const std::size_t n = std::min(step, v.message.size() - at);
            ASSERT_TRUE(hasher.update(v.message.data() + at, n));
            at += n;
            step = step * 3 + 1;
        }
        EXPECT_EQ(hasher.byteCount(), v.message.size());
        Sha256Digest incremental{};
        ASSERT_TRUE(hasher.finish(incremental));
        EXPECT_EQ(sha256ToHex(incremental), v.hex);

        const auto file = dir.write(std::string(v.name) + ".bin", v.message);
        Sha256Digest fromFile{};
        // Both outputs start out wrong, an error and a size that no message here has, so the
        // checks below hold only if a successful call clears the one and sets the other.
        std::error_code ec = platform::winError(99);
        std::uint64_t size = 12345;
        ASSERT_TRUE(sha256File(file, fromFile, ec, &size));
        EXPECT_EQ(ec.value(), 0);
        EXPECT_EQ(size, v.message.size());
        EXPECT_EQ(sha256ToHex(fromFile), v.hex);
        EXPECT_EQ(sha256FileHex(file), v.hex);
    }
}

// A hasher has two end states, finished and failed, and neither can be left by further calls. Both
// refuse update and finish, and a refused finish does not write its output.
TEST(Sha256Test, HasherRefusesAfterFinishAndAfterFailure) {
    Sha256Hasher done;
    EXPECT_TRUE(done.update(nullptr, 0));  // length 0 succeeds even without data
    Sha256Digest d{};
    ASSERT_TRUE(done.finish(d));
    EXPECT_EQ(sha256ToHex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(done.finished());
    EXPECT_FALSE(done.update("x", 1));
    // The same call succeeded on the fresh hasher above: once finished, even an update that adds
    // nothing is refused.
    EXPECT_FALSE(done.update(nullptr, 0));
    EXPECT_FALSE(done.finish(d));

    Sha256Hasher broken;
    EXPECT_TRUE(broken.update("ab", 2));
    // Null data is accepted only with length 0. Here it claims 3 bytes, which puts the hasher in
    // the failed state, so the valid update after it is refused too.
    EXPECT_FALSE(broken.update(nullptr, 3));
    EXPECT_TRUE(broken.failed());
    EXPECT_FALSE(broken.update("c", 1));
    Sha256Digest untouched{};
    untouched.fill(0xAA);
    EXPECT_FALSE(broken.finish(untouched));
    EXPECT_EQ(untouched[0], 0xAA);
    // Only the accepted "ab" counts; neither the 3 claimed bytes nor the later "c" is added.
    EXPECT_EQ(broken.byteCount(), 2u);

    Sha256Digest out{};
    out.fill(0x11);
    // The one-call form keeps the same rule for null data, and leaves the digest as it was when it
    // refuses.
    EXPECT_FALSE(sha256Buffer(nullptr, 4, out));
    EXPECT_EQ(out[0], 0x11);
    EXPECT_TRUE(sha256Buffer(nullptr, 0, out));
}

// The size of a piece: the progress hook is expected after this many bytes, and the places where
// files are cancelled, changed or cut are given in multiples of it.
constexpr std::uint64_t kMiB = 1048576;

// Makes repeatable content without a random source, so the same size gives the same bytes. The
// product alone would repeat every 256 bytes; mixing in the number of the 512-byte block makes
// neighbouring blocks differ. Byte 0 is 0, for example, while byte 512 is 1, because 512 * 131 has
// a low byte of 0 and 512 >> 9 is 1.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

// Runs `body` with every processor the test may use, then again with one
// only: the system is then asked for nothing ahead of the hasher by a thread
// of its own.
template <class Body>
void onEachProcessorSetting(const Body& body) {
    {
        // The inner scope ends this trace before the second run, so a failure there is not
        // labelled with both settings. A fatal assertion inside the body leaves only the body, so
        // the second run still takes place.
        SCOPED_TRACE("every processor");
        body();
    }
    SCOPED_TRACE("one processor");
    // Must stay alive until the body has returned. The two assertions below make sure that the
    // limit really holds; if it does not, the test fails here instead of repeating the first run
    // under the wrong label.
    testsupport::OnOneProcessor one;
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(platform::usableProcessors(), 1u);
    body();
}

TEST(Sha256Test, FileProgressReportsEachPiece) {
    TempDir dir;
    const std::string content = pattern(2 * kMiB + kMiB / 2);
    const auto file = dir.write("big.bin", content);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    HashHooks hooks;
    hooks.progress = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    Sha256Digest digest{};
    std::error_code ec;
    ASSERT_TRUE(sha256File(file, digest, ec, nullptr, hooks));
    EXPECT_EQ(sha256ToHex(digest), sha256BufferHex(content));
    // The file has 2621440 bytes, so the calls are at 1048576, 2097152 and 2621440. The last piece
    // is a short one and is reported by its true end, not rounded up, so the final call has done
    // equal to total.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {kMiB, content.size()}, {2 * kMiB, content.size()}, {content.size(), content.size()}};
    EXPECT_EQ(calls, expected);
}

// Files are read in chunks within each piece, and the system is asked for
// the window ahead of a long one while it is hashed (with a second
// processor): every length around the chunk and piece sizes and past the
// window and its steps hashes as its bytes do, by name and through a
// descriptor whose offset is elsewhere.
TEST(Sha256Test, FilesOfEveryLengthHashAsTheirBytes) {
    onEachProcessorSetting([&] {
        TempDir dir;
        // The values come in groups around a limit: 262143 to 262145 around 256 KiB, kMiB - 1 to
        // kMiB + 1 around one piece. The last is 25 whole pieces and a rest that is itself one
        // byte longer than 256 KiB.
        const std::uint64_t sizes[] = {0,           1,           262143,           262144,          262145,
                                       kMiB - 1,    kMiB,        kMiB + 1,         2 * kMiB,        5 * kMiB,
                                       9 * kMiB + 4097, 16 * kMiB, 16 * kMiB + 1, 25 * kMiB + 262145};
        for (const std::uint64_t size : sizes) {
            SCOPED_TRACE(size);
            const std::string content = pattern(static_cast<std::size_t>(size));
            const auto file = dir.write("f.bin", content);
            Sha256Digest digest{};
            std::error_code ec;
            // No length in the table is 7, so a size that was never set cannot pass, not even for
            // the empty file.
            std::uint64_t reported = 7;
            ASSERT_TRUE(sha256File(file, digest, ec, &reported));
            EXPECT_EQ(sha256ToHex(digest), sha256BufferHex(content));
            EXPECT_EQ(reported, size);

            int err = 0;
            platform::UniqueFd fd = platform::openPath(file, platform::Open::read, err);
            ASSERT_TRUE(fd.valid()) << err;
            // The descriptor is left in the middle, at 2.5 MiB for the 5 MiB file. The digest must
            // still cover the file from its first byte, so hashing may not simply read on from the
            // current position.
            ASSERT_EQ(platform::seekTo(fd.get(), size / 2), 0);
            Sha256Digest viaFd{};
            EXPECT_TRUE(sha256Fd(fd.get(), viaFd, ec));
            fd.reset();
            EXPECT_EQ(viaFd, digest);
        }
    });
}

TEST(Sha256Test, CancelStopsBeforeTheNextPiece) {
    onEachProcessorSetting([&] {
        TempDir dir;
        const auto file = dir.write("big.bin", pattern(3 * kMiB));

        // Set before the start: nothing is read.
        std::atomic<bool> cancel{true};
        int calls = 0;
        HashHooks hooks;
        hooks.cancel = &cancel;
        hooks.progress = [&](std::uint64_t, std::uint64_t) { ++calls; };
        Sha256Digest digest{};
        digest.fill(0x5A);
        std::error_code ec;
        std::uint64_t size = 7;
        // A cancelled call sets the size to 0 but leaves the digest alone, so a caller must go by
        // the return value and not by what the digest holds.
        EXPECT_FALSE(sha256File(file, digest, ec, &size, hooks));
        EXPECT_EQ(ec, std::errc::operation_canceled);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(digest[0], 0x5A);
        EXPECT_EQ(classifyReadError(ec), ReadErrorKind::cancelled);
        EXPECT_EQ(readErrorText(ec, file), "Reading the file was cancelled: " + file.string());

        // Raised during the first piece: the hash stops before the second.
        cancel = false;
        // The hook runs after a piece is hashed, and the flag is looked at again before the next.
        // The hooks still point at the same flag, which is why it had to be lowered first.
        hooks.progress = [&](std::uint64_t, std::uint64_t) {
            ++calls;
            cancel = true;
        };
        EXPECT_FALSE(sha256File(file, digest, ec, nullptr, hooks));
        EXPECT_EQ(ec, std::errc::operation_canceled);
        // The counter was still 0 after the first half, so 1 means that a single piece of the
        // three was hashed.
        EXPECT_EQ(calls, 1);
    });
}

TEST(Sha256Test, FileErrorsAreClassified) {
    TempDir dir;
    const auto folder = dir.path() / "sub";
    std::filesystem::create_directories(folder);
    // One path that cannot be hashed and how its error must be sorted. Where winValue is given,
    // the error must match in category as well as in number.
    struct Row {
        const char* name;
        std::filesystem::path path;
        ReadErrorKind kind;
        int winValue;  // -1: not a Windows number
    };
    std::vector<Row> rows = {
        {"missing file", dir / "missing.bin", ReadErrorKind::notFound, 2},
        {"folder", folder, ReadErrorKind::accessDenied, 5},
    };
    // FIFOs, Linux's /proc and permission bits that shut the owner out exist
    // on Linux only.
    if (testsupport::kPosixFiles) {
        // Opening a FIFO for reading normally waits until somebody opens it for writing. Nobody
        // does here, so a plain blocking open would hang the test instead of failing it.
        ASSERT_TRUE(testsupport::makeFifo(dir / "pipe"));
        rows.push_back({"pipe without a writer (must not wait)", dir / "pipe", ReadErrorKind::other, 1});
        // A file whose length differs from the size it reported when opened.
        rows.push_back({"length changed", "/proc/self/status", ReadErrorKind::other, -1});
    }
    // Root may read a file whatever its permission bits say, so this row would hash successfully
    // there and must be left out.
    if (testsupport::kPosixFiles && !testsupport::runningAsRoot()) {
        const auto locked = dir.write("locked.bin", "secret");
        ASSERT_TRUE(testsupport::setModeBits(locked, 0));
        rows.push_back({"no permission", locked, ReadErrorKind::accessDenied, 5});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sha256Digest digest{};
        std::error_code ec;
        EXPECT_FALSE(sha256File(row.path, digest, ec));
        EXPECT_NE(ec.value(), 0);
        EXPECT_EQ(classifyReadError(ec), row.kind);
        if (row.winValue >= 0) {
            EXPECT_EQ(ec, platform::winError(row.winValue));
        }
        // The form that returns text has no way to give a reason: for all of these errors the
        // answer is an empty string.
        EXPECT_EQ(sha256FileHex(row.path), "");
    }
}

// A writer at work while the file is hashed: the hash is refused as if the
// file were held open by another program, or as a length change.
TEST(Sha256Test, FileChangedWhileHashedIsRefused) {
    onEachProcessorSetting([&] {
        TempDir dir;
        const auto file = dir.write("busy.bin", pattern(2 * kMiB));
        // Changes the file without changing its length, so only the modification time can give it
        // away. The time is set explicitly because a write soon after the file was made could fall
        // within the same step of the file system's clock.
        const auto touch = [&] {
            int err = 0;
            const platform::UniqueFd fd = platform::openPath(file, platform::Open::write, err);
            ASSERT_TRUE(fd.valid()) << err;
            ASSERT_EQ(platform::pwriteFull(fd.get(), "Z", 1, 5), 0);
            ASSERT_EQ(platform::setModifiedTime(fd.get(), 1000000000), 0);
        };
        HashHooks hooks;
        bool once = false;
        // The first call comes after the first piece, which holds the overwritten byte 5. That
        // byte has already been hashed, so the digest would be that of the old content; the hash
        // must be refused all the same. The flag keeps the second piece's call from touching the
        // file again.
        hooks.progress = [&](std::uint64_t, std::uint64_t) {
            if (!once) touch();
            once = true;
        };
        Sha256Digest digest{};
        std::error_code ec;
        EXPECT_FALSE(sha256File(file, digest, ec, nullptr, hooks));
        EXPECT_EQ(ec, platform::winError(32));
        EXPECT_EQ(classifyReadError(ec), ReadErrorKind::inUse);
        EXPECT_EQ(readErrorText(ec, file),
                  "The file is open in another program and cannot be read safely. Close the program and try again: " +
                      file.string());

        // Grown while hashed.
        once = false;
        hooks.progress = [&](std::uint64_t, std::uint64_t) {
            if (!once) {
                int err = 0;
                // Opened for appending, so the 2 MiB stay as they are and the file only becomes 4
                // bytes longer. That counts as a length change and gives io_error, where the
                // change in place above gave 32.
                const platform::UniqueFd fd = platform::openPath(file, platform::Open::write | platform::Open::append, err);
                ASSERT_TRUE(fd.valid()) << err;
                ASSERT_FALSE(platform::writeAll(fd.get(), "more", 4));
            }
            once = true;
        };
        EXPECT_FALSE(sha256File(file, digest, ec, nullptr, hooks));
        EXPECT_EQ(ec, std::errc::io_error);
    });
}

// Another program cuts the file short while it is hashed, at each point
// of the read-ahead: the hash is refused, never taken from what is left, and
// the program goes on (nothing maps the file, so no SIGBUS can reach it).
TEST(Sha256Test, FileTruncatedWhileHashedIsRefused) {
    onEachProcessorSetting([&] {
        TempDir dir;
        const std::string content = pattern(8 * kMiB);
        struct Row {
            std::uint64_t afterBytes;  // truncated once this much was hashed
            std::uint64_t toSize;
        };
        // With 8 MiB to hash, the rows leave nothing at all, 5 bytes of the next piece, four whole
        // pieces that can still be read before the cut is reached, and a single byte of the last
        // piece.
        const Row rows[] = {{kMiB, 0}, {kMiB, kMiB + 5}, {2 * kMiB, 6 * kMiB}, {7 * kMiB, 7 * kMiB + 1}};
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.afterBytes) + " -> " + std::to_string(row.toSize));
            // Written anew for each row, because the row before has cut it short.
            const auto file = dir.write("shrinking.bin", content);
            HashHooks hooks;
            hooks.progress = [&](std::uint64_t done, std::uint64_t) {
                // An exact comparison is enough, since progress is reported at whole multiples of
                // kMiB and each afterBytes is one of them. It is met once in a run, so the file is
                // cut once.
                if (done == row.afterBytes) {
                    std::error_code cut;
                    std::filesystem::resize_file(file, row.toSize, cut);
                    ASSERT_FALSE(cut) << cut.message();
                }
            };
            Sha256Digest digest{};
            digest.fill(0x5A);
            std::error_code ec;
            std::uint64_t size = 7;
            EXPECT_FALSE(sha256File(file, digest, ec, &size, hooks));
            // Cut short under the reader (a length change) or after it had read
            // ahead (a change in place): refused either way.
            EXPECT_TRUE(ec == std::errc::io_error || ec == platform::winError(32)) << ec.message();
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(digest[0], 0x5A);
        }
    });
}

// Asking the system to read part of a file ahead is a hint: it never changes
// the file, its length or the descriptor's position, holds wherever the
// system takes such requests (Linux) and is refused where it does not
// (Windows), and is refused for a range past what a file can hold.
TEST(Sha256Test, ReadAheadHintLeavesTheFileAsItIs) {
    // The position is set to 77 before the hints and one byte is read after them, which shows
    // whether any hint moved it. The content is compared at the end, once the descriptor is
    // closed.
    TempDir dir;
    const std::string content = pattern(3 * kMiB + 5);
    const auto file = dir.write("ahead.bin", content);
    int err = 0;
    platform::UniqueFd fd = platform::openPath(file, platform::Open::read, err);
    ASSERT_TRUE(fd.valid()) << err;
    ASSERT_EQ(platform::seekTo(fd.get(), 77), 0);
    // The file is 3 MiB and 5 bytes long. A range that reaches or lies beyond its end is still
    // accepted, but an empty one is not. In the last row the offset is 2^64 - 11, so adding the
    // length of 100 would wrap round to 89 and look like a small, valid end.
    struct Row {
        const char* name;
        std::uint64_t offset, length;
        bool holds;  // where the system takes the request
    } rows[] = {
        {"from the start", 0, kMiB, true},
        {"across the end", 2 * kMiB, 4 * kMiB, true},
        {"past the end", 8 * kMiB, kMiB, true},
        {"nothing", kMiB, 0, false},
        {"past any file", ~std::uint64_t{0} - 10, 100, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::adviseWillNeed(fd.get(), row.offset, row.length),
                  row.holds && platform::canAdviseWillNeed());
    }
    EXPECT_EQ(platform::canAdviseWillNeed(), testsupport::kPosixFiles);
    char first = 0;
    ASSERT_EQ(platform::readFull(fd.get(), &first, 1), 1u);
    // Byte 77 of the pattern is 0x67 and byte 0 is 0, so a position that had gone back to the
    // start would be noticed.
    EXPECT_EQ(first, content[77]);
    fd.reset();
    EXPECT_EQ(testsupport::readAll(file), content);
    // Without a descriptor the hint is refused on every system.
    EXPECT_FALSE(platform::adviseWillNeed(-1, 0, kMiB));
}

TEST(Sha256Test, ClassifyAndTextTable) {
    const std::filesystem::path p = "/games/GTA V/x64a.rpf";
    // The system's wording for 1117 is taken from the category itself, so the expected text
    // follows whatever the category says.
    const std::string io = platform::windowsCategory().message(1117);
    const struct {
        std::error_code ec;
        ReadErrorKind kind;
        std::string text;
    } rows[] = {
        {platform::winError(0), ReadErrorKind::none, ""},
        {std::error_code(0, std::generic_category()), ReadErrorKind::none, ""},
        {platform::winError(2), ReadErrorKind::notFound, "The file does not exist: " + p.string()},
        {platform::winError(3), ReadErrorKind::notFound, "The file does not exist: " + p.string()},
        {platform::winError(123), ReadErrorKind::notFound, "The file does not exist: " + p.string()},
        {platform::winError(161), ReadErrorKind::notFound, "The file does not exist: " + p.string()},
        {platform::winError(5), ReadErrorKind::accessDenied, "Access to the file was denied: " + p.string()},
        {platform::winError(32), ReadErrorKind::inUse,
         "The file is open in another program and cannot be read safely. Close the program and try again: " +
             p.string()},
        {platform::winError(33), ReadErrorKind::inUse,
         "The file is open in another program and cannot be read safely. Close the program and try again: " +
             p.string()},
        {platform::winError(1117), ReadErrorKind::other, "The file could not be read: " + p.string() + " (" + io + ")"},
        {std::make_error_code(std::errc::operation_canceled), ReadErrorKind::cancelled,
         "Reading the file was cancelled: " + p.string()},
        // Outside the Windows numbers nothing is taken for "not found".
        {std::make_error_code(std::errc::no_such_file_or_directory), ReadErrorKind::other,
         "The file could not be read: " + p.string() + " (" + std::generic_category().message(ENOENT) + ")"},
        {std::make_error_code(std::errc::io_error), ReadErrorKind::other,
         "The file could not be read: " + p.string() + " (" + std::generic_category().message(EIO) + ")"},
    };
    // Category and number decide together. ENOENT is 2, just like the Windows number in the first
    // "not found" row, yet it is sorted as other because it comes from the generic category. A
    // value of 0 means no error in both categories and gives an empty text.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ec.message());
        EXPECT_EQ(classifyReadError(row.ec), row.kind);
        EXPECT_EQ(readErrorText(row.ec, p), row.text);
    }
    // A name that is not UTF-8 shows with a replacement character.
#ifdef _WIN32
    const std::filesystem::path notText(L"/g/\xD800.txt");  // a lone surrogate
#else
    const std::filesystem::path notText("/g/\xE9.txt");
#endif
    // The one bad unit becomes U+FFFD, written as the bytes EF BF BD, and the ".txt" after it is
    // kept. The message stays valid UTF-8 whatever the file is called.
    EXPECT_EQ(readErrorText(platform::winError(5), notText),
              "Access to the file was denied: /g/\xEF\xBF\xBD.txt");
}

TEST(Sha256Test, HexParsing) {
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = lower;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Sha256Digest d{};
    ASSERT_TRUE(parseSha256Hex(upper, d));
    EXPECT_EQ(sha256ToHex(d), lower);
    ASSERT_TRUE(parseSha256Hex(lower, d));
    EXPECT_EQ(d[0], 0xba);
    EXPECT_EQ(d[31], 0xad);

    // Two are of the wrong length (63 and 65 digits) and one is empty. The other two have the
    // right 64 characters but one that is no hex digit: a "g" at the front, and a space in the
    // last pair, which a number parser that skips blanks would take for 0.
    const std::string refused[] = {lower.substr(0, 63), lower + "0", "g" + lower.substr(1), "", lower.substr(0, 62) + " 0"};
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        Sha256Digest out{};
        // The text with the space is valid for its first 31 bytes and fails only at the last. The
        // first byte must still be 0x77 then, so the output may be filled only after the whole
        // text has been accepted.
        out.fill(0x77);
        EXPECT_FALSE(parseSha256Hex(text, out));
        EXPECT_EQ(out[0], 0x77);
        EXPECT_EQ(out[31], 0x77);
    }
}

// Names are matched exactly, so other case, a hyphen or a trailing space gives unknown. The empty
// name is the exception: it selects MD5.
TEST(Sha256Test, AlgorithmNames) {
    const struct {
        const char* name;
        HashAlgorithm algorithm;
    } rows[] = {
        {"sha256", HashAlgorithm::sha256}, {"md5", HashAlgorithm::md5},     {"", HashAlgorithm::md5},
        {"SHA256", HashAlgorithm::unknown}, {"MD5", HashAlgorithm::unknown}, {"sha-256", HashAlgorithm::unknown},
        {"sha256 ", HashAlgorithm::unknown},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseHashAlgorithm(row.name), row.algorithm);
    }
}

TEST(Sha256Test, HashingByAlgorithm) {
    TempDir dir;
    const auto file = dir.write("abc.txt", "abc");
    const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_EQ(hashFileWith(HashAlgorithm::sha256, file), sha);
    EXPECT_EQ(hashFileWith(HashAlgorithm::md5, file), md5);
    // An unknown algorithm and a file that cannot be read give the same empty string, so a caller
    // cannot tell the two apart by the result.
    EXPECT_EQ(hashFileWith(HashAlgorithm::unknown, file), "");
    EXPECT_EQ(hashFileWith(HashAlgorithm::sha256, dir / "missing"), "");

    std::string shaUpper = sha;
    for (char& c : shaUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Comparison ignores the case of the expected digits but needs all of them: 63 matching digits
    // out of 64 are not enough. An algorithm that is unknown or does not fit the digest, or a
    // missing file, counts as not equal and is not reported separately.
    const struct {
        const char* name;
        HashAlgorithm algorithm;
        std::filesystem::path path;
        std::string expected;
        bool equal;
    } rows[] = {
        {"sha256 match", HashAlgorithm::sha256, file, sha, true},
        {"upper-case expected", HashAlgorithm::sha256, file, shaUpper, true},
        {"md5 match", HashAlgorithm::md5, file, md5, true},
        {"empty expected", HashAlgorithm::sha256, file, "", false},
        {"other content", HashAlgorithm::sha256, file, std::string(64, '0'), false},
        {"prefix only", HashAlgorithm::sha256, file, sha.substr(0, 63), false},
        {"wrong algorithm", HashAlgorithm::md5, file, sha, false},
        {"unknown algorithm", HashAlgorithm::unknown, file, sha, false},
        {"missing file", HashAlgorithm::sha256, dir / "missing", sha, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fileHashEquals(row.algorithm, row.path, row.expected), row.equal);
    }
}

}  // namespace
