/*
 * Checks the free functions of the helpers header against real files in temporary folders:
 * environment lookup, bounded text reading, durable copying, path joining, size and time text, and
 * file name checks. Most tests run a table of rows, with SCOPED_TRACE naming the row that failed,
 * and put a wrong value into outputs first so that an untouched one shows. The copy tests share
 * sideFiles() to see what a copy leaves behind, and copyMany() runs both in this process and in a
 * child to make two copies collide. The changed-source test works through globals: it sets
 * g_hookAction and g_hookSource, and the hook installed in the copy code reads them in the middle
 * of a copy, so they must be set before each copy and the hook removed at the end.
 */
#include "foundation/helpers.h"

#include "platform/winerror.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "support/local_time.h"
#include "platform/fs.h"
#include "support/crash.h"
#include "support/scoped_env.h"
#include "support/special_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testsupport::readAll;
using testsupport::TempDir;

namespace {

// ---- getEnv, programPath -------------------------------------------------

TEST(HelpersTest, GetEnvLimits) {
    // The limit is counted in UTF-16 units, not bytes: 255 emoji are 510 units but 1020 bytes. One
    // more "x" makes 511 units, which still passes, while a 256th emoji makes 512 and gives "".
    std::string emoji;
    for (int i = 0; i < 255; ++i) emoji += "\xF0\x9F\x98\x80";  // two UTF-16 units each
    const struct {
        const char* name;
        // Unset and empty are set up differently, yet both must read as "".
        std::optional<std::string> value;  // nullopt: unset
        std::string expected;
    } rows[] = {
        {"unset", std::nullopt, ""},
        {"empty", std::string(), ""},
        {"511 characters", std::string(511, 'x'), std::string(511, 'x')},
        {"512 characters", std::string(512, 'x'), ""},
        {"510 units of pairs + 1", emoji + "x", emoji + "x"},
        {"512 units of pairs", emoji + "\xF0\x9F\x98\x80", ""},
        {"non-ASCII", "Zo\xC3\xAB", "Zo\xC3\xAB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.value) testsupport::setVariable("VINTREL_TEST_GETENV", *row.value);
        else testsupport::clearVariable("VINTREL_TEST_GETENV");
        EXPECT_EQ(getEnv("VINTREL_TEST_GETENV"), row.expected);
    }
    // The variable belongs to the whole process, so it is cleared to keep the last row's value
    // from later tests.
    testsupport::clearVariable("VINTREL_TEST_GETENV");
    EXPECT_EQ(getEnv(""), "");
}

TEST(HelpersTest, ProgramPathIsThisExecutable) {
    const fs::path self = programPath();
    // Fatal, because fs::equivalent is called below without an error_code and may throw for a path
    // that names no file.
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(self.is_absolute());
    // Compares the files themselves, not the spelling, so two different paths to one executable
    // still match.
    EXPECT_TRUE(fs::equivalent(self, testsupport::thisExecutable()));
}

// ---- readTextFile --------------------------------------------------------

std::string utf16le(const std::u16string& text, bool mark) {
    // The length is given because the mark is raw bytes, not text. With `mark` false the result
    // has nothing to tell a reader that it is UTF-16.
    std::string out = mark ? std::string("\xFF\xFE", 2) : std::string();
    for (char16_t u : text) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

TEST(HelpersTest, ReadTextFileTable) {
    TempDir dir;
    // A limit no file here reaches, so these rows read the whole file.
    const std::uint64_t all = UINT64_MAX;
    // The limit keeps the end of the file, and a cut tail loses its partial first line. With
    // "line1\nline2\nline3\n" (18 bytes) and limit 8 the tail starts at offset 10 with
    // "2\nline3\n", so "line3\n" remains. A tail without a line feed has no line to drop to and
    // stays whole. Some literals are split in two because a hex escape would otherwise swallow a
    // following letter such as "a" or "e".
    const struct {
        const char* name;
        std::string bytes;
        // Counted in bytes as stored, for UTF-16 too, where 8 bytes are four units.
        std::uint64_t limit;
        std::string text;
        // Set only when text was cut off by the limit; a dropped mark or a dropped odd last byte
        // leaves it false.
        bool truncated;
    } rows[] = {
        {"plain, whole", "line1\nline2\n", all, "line1\nline2\n", false},
        {"limit equal to size", "abc\n", 4, "abc\n", false},
        {"UTF-8 mark dropped", "\xEF\xBB\xBFhello\r\n", all, "hello\r\n", false},
        {"UTF-8 mark not counted against the limit", "\xEF\xBB\xBFhello", 5, "hello", false},
        {"tail starts at the next whole line", "line1\nline2\nline3\n", 8, "line3\n", true},
        {"tail without a line feed is kept", "abcdefgh", 3, "fgh", true},
        {"limit 0", "abc\n", 0, "", true},
        {"empty file", "", 0, "", false},
        {"UTF-8 tail after a mark", "\xEF\xBB\xBF" "aa\nbb\ncc", 4, "cc", true},
        {"UTF-16 whole", utf16le(u"Gr\u00FC\u00DFe\n\U0001F600!", true), all, "Gr\xC3\xBC\xC3\x9F" "e\n\xF0\x9F\x98\x80!", false},
        // size 14, limit 7: the tail would begin inside a unit; it moves one byte on.
        {"UTF-16 odd tail offset", utf16le(u"x\ny\nzz", true), 7, "zz", true},
        {"UTF-16 even tail offset", utf16le(u"x\ny\nzz", true), 8, "zz", true},
        {"UTF-16 odd last byte dropped", utf16le(u"ab", true) + "c", all, "ab", false},
        {"UTF-16 unpaired surrogate", utf16le(std::u16string(1, char16_t(0xD800)) + u"a", true), all,
         "\xEF\xBF\xBD" "a", false},
        {"mark only", std::string("\xFF\xFE", 2), all, "", false},
        {"single FF byte is no mark", "\xFF", all, "\xFF", false},
    };
    // Gives each row a file of its own: f0, f1 and so on.
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto file = dir.write("f" + std::to_string(n++), row.bytes);
        // Old content, so that a read which appends, or leaves the string alone for an empty file,
        // fails the comparison.
        std::string text = "old";
        // Starts as the opposite of the expected flag, so the row passes only if the call writes
        // it.
        bool truncated = !row.truncated;
        ASSERT_TRUE(readTextFile(file, row.limit, text, &truncated));
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(truncated, row.truncated);
        std::string again;
        EXPECT_TRUE(readTextFile(file, row.limit, again));  // the flag is optional
        EXPECT_EQ(again, row.text);
    }
}

TEST(HelpersTest, ReadTextFileMissing) {
    TempDir dir;
    // Both outputs begin with wrong values: a failed read must still reset them, so a caller never
    // shows text from an earlier file.
    std::string text = "old";
    bool truncated = true;
    EXPECT_FALSE(readTextFile(dir / "missing.log", 100, text, &truncated));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(truncated);
    // A folder is no text file.
    fs::create_directory(dir / "logs");
    // Filled again, since the call above has just emptied it.
    text = "old";
    EXPECT_FALSE(readTextFile(dir / "logs", 100, text, &truncated));
    EXPECT_EQ(text, "");
}

// ---- copyFileDurably -----------------------------------------------------

// Hidden side files of copies to `destination` left in its folder.
std::vector<std::string> sideFiles(const fs::path& destination) {
    std::vector<std::string> found;
    // For "dst.bin" the prefix is ".dst.bin.", with a dot on both sides, so neither the
    // destination itself nor "dst.bin.vintrel_tmp" matches.
    const std::string prefix = "." + destination.filename().string() + ".";
    std::error_code ec;
    // The error_code forms do not throw. A folder that cannot be opened gives an end iterator and
    // so an empty list, and an error on the way ends the loop with the names found so far.
    for (fs::directory_iterator it(destination.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // rfind with position 0 tries only the start of the name, which makes it a starts-with
        // test.
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

bool entryExists(const fs::path& p) {
    platform::FileStatus st;
    // Links are not followed, so the entry itself is looked at and a link counts even if its
    // target is gone.
    return platform::statPath(p, st, platform::Follow::no) == 0;
}

TEST(HelpersTest, CopyFileDurablyCopiesAndReplaces) {
    TempDir dir;
    // Three MiB plus 17 bytes, so a copy working in blocks of a round size ends with a short one.
    std::string big(3 * 1048576 + 17, '\0');
    // i * 31 alone repeats after 256 bytes; i >> 13 adds one more for each 8192 bytes. Byte 0 is 0
    // and byte 8192 is 1, so a block that is repeated or put in the wrong place changes the
    // content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 13));
    const auto source = dir.write("src.bin", big);
    {
        // The inner scope closes this handle before the copy opens the source.
        int err = 0;
        const platform::UniqueFd fd = platform::openPath(source, platform::Open::write, err);
        ASSERT_TRUE(fd.valid()) << err;
        ASSERT_EQ(platform::setModifiedTime(fd.get(), 1500000000123456789), 0);
    }

    const auto destination = dir.write("out/dst.bin", "old content");
    // A leftover error that a successful copy has to clear.
    std::error_code ec = platform::winError(99);
    ASSERT_TRUE(copyFileDurably(source, destination, ec));
    EXPECT_EQ(ec.value(), 0);
    EXPECT_EQ(readAll(destination), big);
    // Once the copy has succeeded its side file must be gone from the folder.
    EXPECT_TRUE(sideFiles(destination).empty());
    platform::FileStatus st;
    ASSERT_EQ(platform::statPath(destination, st), 0);
    // Compared in whole seconds, so a file system that keeps coarser times than nanoseconds passes
    // too.
    EXPECT_EQ(st.modifiedNs / 1000000000, 1500000000);  // the last-write time travels with the copy

    // A new destination, and an empty source.
    const auto empty = dir.write("empty.bin", "");
    ASSERT_TRUE(copyFileDurably(empty, dir / "out/new.bin", ec));
    // Existence is checked on its own because the expected content is empty.
    EXPECT_TRUE(entryExists(dir / "out/new.bin"));
    EXPECT_EQ(readAll(dir / "out/new.bin"), "");
}

TEST(HelpersTest, CopyFileDurablyLeavesSideFilesItDidNotMake) {
    TempDir dir;
    const auto source = dir.write("src.bin", "new");
    // The target of the link made below: a copy that wrote through that link would change this
    // text.
    const auto victim = dir.write("victim.txt", "do not touch");
    const auto destination = dir / "dst.bin";
    // Another copy's side file in progress, the old fixed name and a link there.
    const auto other = dir.write(".dst.bin.0123456789ab.tmp", "another copy, half written");
    const auto fixed = dir.write("dst.bin.vintrel_tmp", "another copy");
    ASSERT_TRUE(testsupport::makeLink(victim, dir / ".dst.bin.link.tmp"));
    std::error_code ec;
    ASSERT_TRUE(copyFileDurably(source, destination, ec));
    EXPECT_EQ(readAll(destination), "new");
    EXPECT_EQ(readAll(victim), "do not touch");
    EXPECT_EQ(readAll(other), "another copy, half written");
    EXPECT_EQ(readAll(fixed), "another copy");
    // The two are the half-written file and the link, both there before the copy. The fixed name
    // has no leading dot and is not counted, and a third would be one this copy left behind.
    EXPECT_EQ(sideFiles(destination).size(), 2u);
}

// Copies args[0] to args[1] again and again, checking after each copy that
// the destination is one whole source (args[2] or args[3]): 0, or 1 when a
// copy failed, 2 when the destination was a mix.
int copyMany(const fs::path& source, const fs::path& destination, const std::string& a, const std::string& b) {
    // Many rounds, because a clash between two copies depends on timing and one round could miss
    // it.
    for (int i = 0; i < 40; ++i) {
        std::error_code ec;
        if (!copyFileDurably(source, destination, ec)) return 1;
        // Read as the program reads (on Windows sharing the file for deleting,
        // so that the other copy's rename may replace it meanwhile).
        std::string now;
        int err = 0;
        // The bound is larger than either source, so a whole copy of either one fits. A failed
        // read returns 2 as well, since the destination should be readable at each moment after
        // the first copy.
        if (!platform::readWholeRegularFile(destination, now, a.size() + b.size(), err)) return 2;
        if (now != a && now != b) return 2;
    }
    return 0;
}

// The other copying process; args[4] is made when it begins.
const testsupport::ChildBody kCopyMany("copy-many", [](const testsupport::ChildArgs& args) {
    // Arguments 0 and 1 are the source and the destination; 2 and 3 name the two files whose
    // content is acceptable, so the large strings themselves are not passed as arguments.
    const std::string a = readAll(args.at(2));
    const std::string b = readAll(args.at(3));
    // The stream is a temporary, closed at the end of this statement, so the marker is on disk
    // before the first copy. It comes after the two reads so that copying follows at once.
    std::ofstream(fs::path(args.at(4))) << "started";
    return copyMany(args.at(0), args.at(1), a, b);
});

// Two processes copy to one destination at once, again and again: every copy
// succeeds, and the destination is always one whole source, never a mix.
TEST(HelpersTest, CopyFileDurablyRunsBesideAnotherCopyToTheSameDestination) {
    TempDir dir;
    // The sources differ in letter and in length. If "b" were written over "a" in place, four old
    // bytes would remain at the end, and the comparison in copyMany would see them.
    const std::string a(1048576 + 11, 'a');
    const std::string b(1048576 + 7, 'b');
    const auto sourceA = dir.write("a.bin", a);
    const auto sourceB = dir.write("b.bin", b);
    const auto destination = dir / "dst.bin";
    const auto started = dir / "started";
    // The child copies sourceB while this process copies sourceA; both get the same two contents
    // to compare with.
    testsupport::RunningChild child(kCopyMany, {sourceB.string(), destination.string(), sourceA.string(),
                                                sourceB.string(), started.string()});
    ASSERT_TRUE(child.started());
    // Both copy at once: this side begins when the child has begun.
    for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int mine = copyMany(sourceA, destination, a, b);
    // The child must have ended before the folder is searched, as a side file it was still writing
    // would be counted as left over.
    const testsupport::ChildEnd end = child.wait();
    EXPECT_EQ(mine, 0);
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_TRUE(sideFiles(destination).empty());
}

TEST(HelpersTest, CopyFileDurablyFailures) {
    TempDir dir;
    const auto source = dir.write("src.bin", "content");
    const auto kept = dir.write("kept.bin", "previous");
    fs::create_directories(dir / "folder");
    fs::create_directories(dir / "destfolder");
    // `win` is the Windows error code expected on every platform. The rows keep apart a missing
    // file (2) and a missing folder (3), and give 5 for a folder at either end.
    struct Row {
        const char* name;
        fs::path source;
        fs::path destination;
        int win;
    };
    // A vector and not an array, because further rows are added below where pipes and /proc exist.
    std::vector<Row> rows = {
        {"missing source", dir / "missing.bin", kept, 2},
        {"missing source folder", dir / "nofolder/missing.bin", kept, 3},
        {"source is a folder", dir / "folder", kept, 5},
        {"destination folder missing", source, dir / "nofolder/dst.bin", 3},
        {"destination is a folder", source, dir / "destfolder", 5},
    };
    // FIFOs and Linux's /proc exist on Linux only.
    if (testsupport::kPosixFiles) {
        ASSERT_TRUE(testsupport::makeFifo(dir / "pipe"));
        rows.push_back({"source is a pipe (no writer: must not wait)", dir / "pipe", kept, 1});
        // Its size at open is 0, yet reading gives bytes: the copy would be of something else.
        rows.push_back({"source longer than its size", "/proc/self/status", kept, 38});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        EXPECT_FALSE(copyFileDurably(row.source, row.destination, ec));
        // Compares category and number together, so a system errno with the same number does not
        // pass.
        EXPECT_EQ(ec, platform::winError(row.win)) << ec.category().name() << " " << ec.value();
        // The row with a missing destination folder has nothing to list.
        if (fs::is_directory(row.destination.parent_path())) {
            EXPECT_TRUE(sideFiles(row.destination).empty());
        }
    }
    // `kept` was the destination of each row with a bad source, so its old content must have
    // outlived all those attempts.
    EXPECT_EQ(readAll(kept), "previous");
    EXPECT_TRUE(fs::is_directory(dir / "destfolder"));
}

// The source changes between the moment its size is taken and the copy.
int g_hookAction = 0;
fs::path g_hookSource;  // the file the copy has open
void changeSource(int fd) {
    // The copy's own handle gives the size, so the changes below are relative to the file it has
    // open.
    platform::FileStatus st;
    platform::statFd(fd, st);
    int err = 0;
    // A separate handle for writing, leaving the copy's handle as it is.
    const platform::UniqueFd w = platform::openPath(g_hookSource, platform::Open::write, err);
    // Without a handle the source stays unchanged; the copy then succeeds and the test's
    // EXPECT_FALSE reports it.
    if (!w.valid()) return;
    switch (g_hookAction) {
        // The 2097157-byte source is cut to 1048578, so the copy meets the end of the file too
        // early.
        case 0:  // shrinks
            (void)platform::truncateFd(w.get(), st.size / 2);
            break;
        // Written at the old end, so the bytes already measured stay the same and only the length
        // gives the change away.
        case 1:  // grows
            (void)platform::pwriteFull(w.get(), "more", 4, st.size);
            break;
        // The length cannot show this change, so the time has to. It is set after the write, which
        // would itself update it, and moved back 100 seconds because a write soon after the file
        // was made might leave the same time on a coarse clock. For example 1500000000123456789
        // becomes 1499999900000000000.
        case 2: {  // changed in place, same length
            (void)platform::pwriteFull(w.get(), "X", 1, 0);
            platform::setModifiedTime(w.get(), (st.modifiedNs / 1000000000 - 100) * 1000000000);
            break;
        }
    }
}

TEST(HelpersTest, CopyFileDurablyRefusesASourceThatChanged) {
    TempDir dir;
    // A changed length gives 38, whether shorter or longer; a change within the same length gives
    // 32.
    const struct {
        const char* name;
        int action;
        int win;
    } rows[] = {{"shrinks", 0, 38}, {"grows", 1, 38}, {"changed in place", 2, 32}};
    // The hook is global and applies to each copy until it is removed. The loop uses only
    // non-fatal checks, so a failing row still reaches the removal at the end.
    helpers_detail::setCopySourceOpenedHook(&changeSource);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Written anew for each row, because the hook has spoiled the one before.
        const auto source = dir.write("src.bin", std::string(2 * 1048576 + 5, 'a'));
        const auto destination = dir.write("dst.bin", "previous");
        // Both globals must be set before the copy, which runs the hook.
        g_hookAction = row.action;
        g_hookSource = source;
        std::error_code ec;
        EXPECT_FALSE(copyFileDurably(source, destination, ec));
        EXPECT_EQ(ec, platform::winError(row.win));
        EXPECT_EQ(readAll(destination), "previous");
        EXPECT_TRUE(sideFiles(destination).empty());
    }
    // Otherwise later tests in this process would have their copies disturbed.
    helpers_detail::setCopySourceOpenedHook(nullptr);
}

// ---- safeJoin -----------------------------------------------------------

TEST(HelpersTest, SafeJoinRefusals) {
    TempDir dir;
    // Refused by form alone, with none of these names on disk. ".." is refused even where "a/../b"
    // would stay inside the root, with either slash. A colon covers drives and file streams, and
    // device names count in any case and with an extension.
    const char* refused[] = {
        "",  "..\\x", "../x", "a/../b", "a\\..\\b", "a/..", "C:x", "C:\\x", "c:/x", "\\x", "/x",
        "\\\\server\\share\\x", "//server/share/x", "a:b", "file.txt:stream", "nul", "Mods/CON.txt",
    };
    for (const char* rel : refused) {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(safeJoin(dir.path(), rel).has_value());
    }
    EXPECT_FALSE(safeJoin("", "a").has_value());
}

TEST(HelpersTest, SafeJoinAccepts) {
    TempDir dir;
    fs::create_directories(dir / "Mods/Sub");
    // Results come back with links resolved, so the expected paths must start from the resolved
    // folder too, in case the temporary folder is itself reached through a link.
    const fs::path root = fs::canonical(dir.path());
    const struct {
        const char* rel;
        fs::path expected;
    } rows[] = {
        {"./a", root / "a"},
        {"a/b/c", root / "a/b/c"},
        {"a\\b\\c", root / "a/b/c"},
        {"Mods/x.asi", root / "Mods/x.asi"},
        {"mods/SUB/x.asi", root / "Mods/Sub/x.asi"},  // names on disk where only the case differs
        {"a/./b", root / "a/b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rel);
        const auto joined = safeJoin(dir.path(), row.rel);
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(joined.has_value());
        EXPECT_EQ(*joined, row.expected);
    }
    // A root given in a roundabout form, and one that does not exist yet.
    const auto roundabout = safeJoin(dir.path() / "Mods/../Mods/", "Sub/x");
    ASSERT_TRUE(roundabout.has_value());
    EXPECT_EQ(*roundabout, root / "Mods/Sub/x");
    // Nothing of "not/yet" is on disk; the missing part is appended to the resolved existing one
    // instead of causing a refusal.
    const auto missingRoot = safeJoin(dir / "not/yet", "a/b");
    ASSERT_TRUE(missingRoot.has_value());
    EXPECT_EQ(*missingRoot, root / "not/yet/a/b");
}

TEST(HelpersTest, SafeJoinFollowsLinksOnlyInsideTheRoot) {
    TempDir dir;
    fs::create_directories(dir / "game/Real");
    fs::create_directories(dir / "outside");
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", dir / "game/Mods"));
    ASSERT_TRUE(testsupport::makeLink(dir / "game/Real", dir / "game/Inner"));
    EXPECT_FALSE(safeJoin(dir / "game", "Mods\\x").has_value());
    // The link is named "Mods". Matching names without regard to case must happen before the link
    // check, or this spelling would pass as a new folder.
    EXPECT_FALSE(safeJoin(dir / "game", "mods/x").has_value());
    const auto inner = safeJoin(dir / "game", "Inner/x");
    ASSERT_TRUE(inner.has_value());
    // The result names the link's target, not "game/Inner/x", so the caller works on the place
    // that was checked.
    EXPECT_EQ(*inner, fs::canonical(dir / "game/Real") / "x");
    // A root reached through a link is fine.
    ASSERT_TRUE(testsupport::makeLink(dir / "game", dir / "gamelink"));
    // The root is resolved before the comparison; otherwise "game/Real/x" would seem to lie
    // outside "gamelink".
    const auto viaLink = safeJoin(dir / "gamelink", "Real/x");
    ASSERT_TRUE(viaLink.has_value());
    EXPECT_EQ(*viaLink, fs::canonical(dir / "game/Real") / "x");
}

// Links anywhere on the way, the last component a link to a file, case
// variants and "." components: each join lands where the links lead, or is
// refused when that is outside the game folder.
TEST(HelpersTest, SafeJoinTableOfLinksAndNames) {
    TempDir dir;
    fs::create_directories(dir / "game/Real/Deep");
    fs::create_directories(dir / "game/Case/Sub");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "game/Real/f.txt") << "f";
    std::ofstream(dir / "outside/o.txt") << "o";
    ASSERT_TRUE(testsupport::makeLink(dir / "game/Real", dir / "game/Inner"));
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", dir / "game/Out"));
    ASSERT_TRUE(testsupport::makeLink(dir / "game/Real/f.txt", dir / "game/good.lnk"));
    ASSERT_TRUE(testsupport::makeLink(dir / "outside/o.txt", dir / "game/bad.lnk"));
    // A link out of the game folder that can itself be reached through the inner link:
    // "Inner/deep/AWAY" goes to Real, then Deep, then outside.
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", dir / "game/Real/Deep/away"));
    // fs::canonical needs an existing path, so this comes after the folders are made.
    const fs::path real = fs::canonical(dir / "game/Real");
    const fs::path game = fs::canonical(dir / "game");
    const struct {
        const char* rel;
        fs::path expected;  // empty: refused
    } rows[] = {
        {"Real/Deep/new/file", real / "Deep/new/file"},
        {"real/deep", real / "Deep"},
        {"CASE/sub/x", game / "Case/Sub/x"},
        {"./Case/./Sub", game / "Case/Sub"},
        {"Inner/x", real / "x"},
        {"inner/Deep/new/more", real / "Deep/new/more"},
        {"good.lnk", real / "f.txt"},
        {"Inner/f.txt", real / "f.txt"},
        {"bad.lnk", {}},
        {"Out", {}},
        {"out/o.txt", {}},
        {"Real/Deep/away/x", {}},
        {"Inner/deep/AWAY", {}},
        {"new/a/b", game / "new/a/b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rel);
        // Both entry points must agree: safeJoin gets the root as written, safeJoinCanonical one
        // that is already resolved.
        for (const auto& joined : {safeJoin(dir / "game", row.rel), safeJoinCanonical(game, row.rel)}) {
            if (row.expected.empty()) {
                EXPECT_FALSE(joined.has_value());
            } else {
                ASSERT_TRUE(joined.has_value());
                EXPECT_EQ(*joined, row.expected);
            }
        }
    }
}

// ---- formatting and time ------------------------------------------------

TEST(HelpersTest, FormatSizeTable) {
    // The unit is chosen from the byte count before rounding. 1048575 bytes are still below 1 MB,
    // so they show as 1023.999 rounded to "1024 KB", and one more byte gives "1.0 MB". B and KB
    // have no decimals, the larger units have one.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } rows[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {5905580032ULL, "5.5 GB"},
        {UINT64_MAX, "17179869184.0 GB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(formatSize(row.bytes), row.text);
    }
}

TEST(HelpersTest, ListWithMore) {
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("file" + std::to_string(i));
    auto out = listWithMore(twelve, 10);
    // The limit counts names only; the closing "more" line comes on top, so ten names give eleven
    // lines.
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[0], L"file1");
    EXPECT_EQ(out[9], L"file10");
    EXPECT_EQ(out[10], L"... and 2 more");

    // Exactly at the limit nothing is left out, so no closing line appears.
    EXPECT_EQ(listWithMore(twelve, 12).size(), 12u);
    EXPECT_EQ(listWithMore(twelve, 20).size(), 12u);
    // Limit 0 shows no names, only the count.
    EXPECT_EQ(listWithMore({"a", "b", "c"}, 0), std::vector<std::wstring>{L"... and 3 more"});
    EXPECT_TRUE(listWithMore({}, 5).empty());
    // Bad input turns into one replacement character for each byte that fits no valid sequence:
    // the three bytes ED A0 80 give three, the overlong C0 AF two. Valid text around them is kept.
    const struct {
        std::string utf8;
        std::wstring shown;
    } texts[] = {
        {"Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5", L"Gr\u00FC\u00DFe/\u65E5"},
        {"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
        // Names that are not UTF-8 still show, with replacement characters.
        {"bad\xFF" "name", L"bad\uFFFDname"},
        {"cut\xC3", L"cut\uFFFD"},
        {"\xED\xA0\x80x", L"\uFFFD\uFFFD\uFFFDx"},  // an encoded surrogate
        {"\xC0\xAF", L"\uFFFD\uFFFD"},              // overlong "/"
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.utf8);
        EXPECT_EQ(listWithMore({t.utf8}, 5), std::vector<std::wstring>{t.shown});
    }
}

// True when `text` has the shape of `form`, where "9" stands for any digit.
bool hasForm(const std::string& text, const std::string& form) {
    // Equal lengths are needed before the loop, which indexes both strings with one counter.
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A form cannot ask for a literal 9, since that character already means any digit.
        if (form[i] == '9' ? !digit : text[i] != form[i]) return false;
    }
    return true;
}

std::string formatLocal(std::time_t t, const char* format) {
    std::tm tm = testsupport::localTime(t);
    char buf[64];
    // strftime fills the buffer and returns the length before the string is built from both. It
    // returns 0 when the text does not fit, which gives an empty string.
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

TEST(HelpersTest, NowLocalIsoForm) {
    // The clock is read before and after, so a second that ticks over during the call does not
    // fail the test.
    const std::time_t before = std::time(nullptr);
    const std::string now = nowLocalIso();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(hasForm(now, "9999-99-99T99:99:99")) << now;
    // Fixed-width fields from year down to second make text order the same as time order, so plain
    // string comparison is enough.
    EXPECT_LE(formatLocal(before, "%Y-%m-%dT%H:%M:%S"), now);
    EXPECT_GE(formatLocal(after, "%Y-%m-%dT%H:%M:%S"), now);
}

TEST(HelpersTest, LocalMinuteTextTable) {
    // Seconds are dropped, not rounded; moments past 2038 need a 64-bit
    // time; a moment the system cannot put in a calendar gives "".
    const std::int64_t moments[] = {1, 59, 60, 1800000000, 1800000059, 4102444800, 32503680000};
    // 4102444800 is above 2147483647, the largest signed 32-bit value, so a narrower time would
    // give another date.
    for (const std::int64_t t : moments)
        EXPECT_EQ(localMinuteText(t), formatLocal(static_cast<std::time_t>(t), "%Y-%m-%d %H:%M")) << t;
    // 1800000000 is a multiple of 60, so adding 59 stays within the minute and adding 60 reaches
    // the next.
    EXPECT_EQ(localMinuteText(1800000000), localMinuteText(1800000059));
    EXPECT_NE(localMinuteText(1800000059), localMinuteText(1800000060));
    EXPECT_TRUE(hasForm(localMinuteText(4102444800), "9999-99-99 99:99")) << localMinuteText(4102444800);
    // The year of this moment does not fit a calendar structure.
    EXPECT_EQ(localMinuteText(std::numeric_limits<std::int64_t>::max()), "");
}

// ---- shared stamps, names and checks ----------------------------------

TEST(HelpersTest, TimestampForm) {
    const std::time_t before = std::time(nullptr);
    const std::string stamp = makeTimestamp();
    const std::time_t after = std::time(nullptr);
    // Eight digits, an underscore and six digits. Fatal, because the loop relies on index 8 being
    // the separator.
    ASSERT_EQ(stamp.size(), 15u);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        if (i == 8) EXPECT_EQ(stamp[i], '_');
        else EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    }
    EXPECT_LE(formatLocal(before, "%Y%m%d_%H%M%S"), stamp);
    EXPECT_GE(formatLocal(after, "%Y%m%d_%H%M%S"), stamp);
}

TEST(HelpersTest, UniquePathTable) {
    TempDir dir;
    // "a.txt" and "a_2.txt" are both taken, so the search must go on to 3. Numbering begins at 2,
    // with the plain name as the first.
    dir.write("a.txt", "");
    dir.write("a_2.txt", "");
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "before_restore_20250314_093005");
    dir.write("archive.tar.gz", "");
    dir.write(".corvaneignore", "");
    dir.write("notes", "");
    ASSERT_TRUE(testsupport::makeLink(dir / "nowhere", dir / "dangling"));  // a broken link is taken
    // The number goes before the last extension. Digits already at the end of a name are not
    // counted up: "..._093005" becomes "..._093005_2". With a missing parent nothing can be taken,
    // so the path comes back unchanged.
    const struct {
        const char* name;
        fs::path in;
        fs::path out;
    } rows[] = {
        {"free", dir / "free.txt", dir / "free.txt"},
        {"next free number", dir / "a.txt", dir / "a_3.txt"},
        {"folder", dir / "x", dir / "x_2"},
        {"timestamped folder", dir / "before_restore_20250314_093005", dir / "before_restore_20250314_093005_2"},
        {"last extension only", dir / "archive.tar.gz", dir / "archive.tar_2.gz"},
        {"leading dot is no extension", dir / ".corvaneignore", dir / ".corvaneignore_2"},
        {"no extension", dir / "notes", dir / "notes_2"},
        {"broken link", dir / "dangling", dir / "dangling_2"},
        {"missing parent", dir / "nofolder/a.txt", dir / "nofolder/a.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(uniquePath(row.in), row.out);
    }
}

TEST(HelpersTest, IsoLocalTimeForm) {
    const std::time_t before = std::time(nullptr);
    const std::string now = isoLocalTime();
    const std::time_t after = std::time(nullptr);
    auto format = [](std::time_t t) {
        std::tm tm = testsupport::localTime(t);
        char buf[32];
        return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
    };
    // Fatal, so that index 10 below is within the string.
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_LE(format(before), now);
    EXPECT_GE(format(after), now);
}

TEST(HelpersTest, ToLowerChangesOnlyAsciiLetters) {
    // "@", "[", "`" and "{" are the direct neighbours of A, Z, a and z in ASCII, so a range that
    // is off by one changes them. The NUL row has an explicit length and checks that conversion
    // does not stop at the zero byte.
    const struct {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"ABCxyz-09_Z", "abcxyz-09_z"},
        {"E3B0C44298FC1C14", "e3b0c44298fc1c14"},
        {"Mods/\xC3\x84rger.ASI", "mods/\xC3\x84rger.asi"},       // Ä stays as it is
        {"\xD0\x9C\xD0\x9E\xD0\x94", "\xD0\x9C\xD0\x9E\xD0\x94"},  // Cyrillic, unchanged
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"@[`{", "@[`{"},
    };
    for (const auto& row : rows) EXPECT_EQ(toLower(row.in), row.out);
}

TEST(HelpersTest, IsRegularFileDoesNotFollowLinks) {
    TempDir dir;
    const auto file = dir.write("a.dll", "x");
    fs::create_directories(dir / "folder");
    ASSERT_TRUE(testsupport::makeLink(file, dir / "link.dll"));
    EXPECT_TRUE(isRegularFile(file));
    // The target is a regular file, yet the link is refused, because the entry itself is judged.
    EXPECT_FALSE(isRegularFile(dir / "link.dll"));
    EXPECT_FALSE(isRegularFile(dir / "folder"));
    EXPECT_FALSE(isRegularFile(dir / "missing.dll"));
}

TEST(HelpersTest, IsLegacyGameExeTable) {
    using Setup = std::function<void(const TempDir&)>;
    // The lambdas keep the name as a pointer, which is fine for the string literals passed here.
    const auto file = [](const char* name) { return [=](const TempDir& d) { d.write(name, "MZ"); }; };
    const auto folder = [](const char* name) {
        return [=](const TempDir& d) { fs::create_directories(d / name); };
    };
    const auto link = [](const char* name) {
        return [=](const TempDir& d) {
            // The target lies in a subfolder, so the link is the only entry of that kind directly
            // in the game folder. The ASSERT below ends only this step, not the test.
            d.write("elsewhere/real.exe", "MZ");
            ASSERT_TRUE(testsupport::makeLink(d / "elsewhere/real.exe", d / name));
        };
    };
    // Links and folders count for neither name: they cannot stand in for the game exe, and an
    // Enhanced entry of that kind does not rule legacy out. Two spellings of the exe side by side
    // are refused as ambiguous.
    const struct {
        const char* name;
        std::vector<Setup> setup;
        bool legacy;
    } rows[] = {
        {"exe only", {file("GTA5.exe")}, true},
        {"exe with other case", {file("gta5.EXE")}, true},
        {"nothing", {}, false},
        {"exe is a link", {link("GTA5.exe")}, false},
        {"exe is a folder", {folder("GTA5.exe")}, false},
        {"Enhanced present", {file("GTA5.exe"), file("GTA5_Enhanced.exe")}, false},
        {"Enhanced in other case", {file("GTA5.exe"), file("gta5_enhanced.exe")}, false},
        {"Enhanced is a folder", {file("GTA5.exe"), folder("GTA5_Enhanced.exe")}, true},
        {"Enhanced is a link", {file("GTA5.exe"), link("GTA5_Enhanced.exe")}, true},
        {"Enhanced only", {file("GTA5_Enhanced.exe")}, false},
        {"launcher only", {file("PlayGTAV.exe")}, false},
        {"two case variants of the exe", {file("gta5.exe"), file("Gta5.Exe")}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so files from one setup cannot decide the next.
        TempDir dir;
        for (const auto& step : row.setup) step(dir);
        EXPECT_EQ(isLegacyGameExe(dir.path()), row.legacy);
    }
    // An empty or missing folder is a plain "no", not an exception.
    EXPECT_FALSE(isLegacyGameExe(""));
    EXPECT_FALSE(isLegacyGameExe("/nonexistent/vintrel/game"));
}

}  // namespace
