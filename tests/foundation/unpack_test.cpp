/*
 * Builds small ZIP, 7z and RAR archives in a temporary folder, extracts them and compares the
 * result, the error text and the files left on disk. Tests of extraction go through unpack(),
 * which joins the success flag and the message, and listing(), which shows what reached the
 * destination. The name rules, the format detection and the computation of the caps are also
 * tested directly. ZIP and 7z refusals based on the entry list must leave the destination empty,
 * while a RAR refusal may leave the entries that came before it. Message texts are pinned, so
 * rewording one in the extractor means changing the constants or literals here.
 */
#include "foundation/unpack.h"

#include <gtest/gtest.h>

#include "platform/pathtext.h"

#include <limits>

#include "support/archives.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::RarEntry;
using testsupport::RawZipEntry;
using testsupport::SevenZipEntry;
using testsupport::TempDir;

namespace {

// Unix file types as a ZIP's external attributes carry them.
constexpr std::uint32_t kUnixLink = 0120000;
// Only the file type bits, in octal; the permission bits are ORed in where an entry is built, so a
// FIFO with 0644 becomes 0010644.
constexpr std::uint32_t kUnixFifo = 0010000;

// Everything below `root`, as sorted relative paths.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // A root that does not exist gives an empty list, so an empty listing means that nothing was
    // written, whether or not the destination folder was made.
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).generic_string());
    // Directory iteration has no fixed order, so the paths are sorted to compare equal to a
    // literal list. The order is by byte, capitals first: "Data/Sub/a.txt" comes before
    // "Data/b.txt".
    std::sort(out.begin(), out.end());
    return out;
}

struct Unpacked {
    bool ok;
    std::string error;
};

// Runs one extraction with the default limits unless a test passes its own. The message is kept on
// success too, so a test can require it to be empty.
Unpacked unpack(const fs::path& archive, const fs::path& dest, const ArchiveLimits& limits = {}) {
    std::string error;
    const bool ok = extractArchiveWithLimits(archive, dest, error, limits);
    return {ok, error};
}

// Beginnings of messages; a test appends the detail it expects. For names that is the entry's own
// spelling, backslashes included, for kTooMany the number of entries, and for kTooLarge the
// unpacked size followed by "when unpacked".
const std::string kUnsafeName = "The archive contains a file name that cannot be unpacked safely: ";
const std::string kLink = "The archive contains a link or a special file, which is not unpacked: ";
const std::string kTooMany = "The archive has too many files to be unpacked safely: ";
const std::string kTooLarge = "The archive is too large to unpack here: ";
const std::string kFileAndFolder = "The archive contains a file and a folder of the same name: ";
const std::string kSameName =
    "The archive contains two files with the same name (they differ only in upper and lower case): ";

}  // namespace

TEST(ArchiveNames, EntryNameRules) {
    // One byte over the longest accepted name; the table also holds a name of exactly 1000 bytes,
    // which must pass, so the two cases pin the limit from both sides.
    const std::string longName(1001, 'a');
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"plugins/Corvane/x.dll", true},
        {"folder/", true},
        {"console.txt", true},
        {"com10.txt", true},
        {"a b/c.d", true},
        {"dir\\sub\\file.txt", true},
        {"Gr\xC3\xBC\xC3\x9F" "e.txt", true},
        {std::string(1000, 'a'), true},
        {"", false},
        {longName, false},
        {"/etc/x", false},
        {"\\evil.dll", false},
        {"..\\evil.dll", false},
        {"a\\..\\b", false},
        {"a/../b", false},
        {"../x", false},
        {"a/./b", false},
        {"a//b", false},
        {"C:\\Windows\\x.dll", false},
        {"c:x", false},
        {"a:b", false},
        {"con.txt", false},
        {"dir/LPT9.log", false},
        {"nul", false},
        {"AUX .txt", false},
        {"file.", false},
        {"name ", false},
        {"x?.txt", false},
        {"x*.txt", false},
        {"a<b", false},
        {"a|b", false},
        {"a\"b", false},
        {"tab\there", false},
        {"bad\xC0\xAF", false},        // overlong "/"
        {"bad\xED\xA0\x80", false},    // surrogate
        {"bad\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"bad\xC3", false},            // cut short
    };
    // The system's own separator follows the destination.
    const std::string below = (fs::path("/dest") / "").string();
    // Both functions are held to one verdict: safeEntryTarget returns an empty path for exactly
    // those names in the table that isSafeArchiveEntryName rejects.
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeArchiveEntryName(c.name), c.safe) << c.name;
        const fs::path target = safeEntryTarget("/dest", c.name);
        EXPECT_EQ(target.empty(), !c.safe) << c.name;
        if (c.safe) {
            // rfind with position 0 is a test for a prefix. The prefix ends in a separator, so a
            // sibling such as "/destination/x" would not count as being below "/dest".
            EXPECT_EQ(target.string().rfind(below, 0), 0u) << c.name;
        }
    }
    // A backslash separates folders on every system. Where the file system does not treat it so, a
    // plain fs::path would keep "dir\sub\file.txt" as one single file name.
    EXPECT_EQ(safeEntryTarget("/dest", "dir\\sub\\file.txt"), fs::path("/dest/dir/sub/file.txt"));
    // The trailing slash has to survive: fs::path compares element by element, and "/dest/folder/"
    // has an empty last element that "/dest/folder" lacks.
    EXPECT_EQ(safeEntryTarget("/dest", "folder/"), fs::path("/dest/folder/"));
    // A name is UTF-8 text on every system.
    EXPECT_EQ(platform::utf8OfPath(safeEntryTarget("/dest", "d\xC3\xA9j\xC3\xA0/Gr\xC3\xBC\xC3\x9F" "e.txt").filename()),
              "Gr\xC3\xBC\xC3\x9F" "e.txt");
}

// The extension comes back in lower case with its dot. A name that only starts with a dot has
// none, so ".zip" is no archive name, and a ":stream" suffix is cut off before the extension is
// compared.
TEST(ArchiveNames, ExtensionAndFormatByName) {
    const struct {
        const char* path;
        const char* ext;
        bool archive;
    } cases[] = {
        {"/x/Mod.ZIP", ".zip", true}, {"a.rar", ".rar", true},     {"b.7Z", ".7z", true},
        {"c.tar", ".tar", false},     {".zip", "", false},          {"noext", "", false},
        {"..", "", false},            {"a.zip:stream", ".zip", true}, {"a.b.Zip", ".zip", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(archiveExtension(c.path), c.ext) << c.path;
        EXPECT_EQ(isArchiveFileName(c.path), c.archive) << c.path;
    }
}

TEST(ArchiveFormat, ContentWinsOverExtension) {
    TempDir tmp;
    // The two flags of a RAR entry are link and folder, in that order; both are false for a plain
    // file.
    const auto rar = testsupport::rawRar4({{"readme.txt", "hello", false, false}});
    testsupport::writeBytes(tmp / "mod.zip", rar);
    EXPECT_EQ(detectArchiveFormat(tmp / "mod.zip"), kArchiveRar);
    // The length is passed because the literal ends in NUL bytes; built from the bare pointer, the
    // string would stop after six of its eight bytes.
    testsupport::writeBytes(tmp / "data.bin", std::string("7z\xBC\xAF\x27\x1C\0\0", 8));
    EXPECT_EQ(detectArchiveFormat(tmp / "data.bin"), kArchive7z);
    // A ZIP without entries begins with its end record, so this signature has to be recognised as
    // well as that of a file entry.
    testsupport::writeBytes(tmp / "data2.bin", std::string("PK\x05\x06", 4));
    EXPECT_EQ(detectArchiveFormat(tmp / "data2.bin"), kArchiveZip);
    // With content that matches no signature the extension decides, so this counts as 7z and it is
    // left to the 7z reader to reject it.
    testsupport::writeBytes(tmp / "junk.7z", "junk");
    EXPECT_EQ(detectArchiveFormat(tmp / "junk.7z"), kArchive7z);
    // A file that cannot be read is also judged by its extension. That is why unpacking a missing
    // "gone.zip" reports a failure to open and not an unknown format.
    EXPECT_EQ(detectArchiveFormat(tmp / "missing.rar"), kArchiveRar);
    EXPECT_EQ(detectArchiveFormat(tmp / "missing.tar"), kArchiveUnknown);

    // The RAR in a ".zip" file unpacks as RAR.
    const auto r = unpack(tmp / "mod.zip", tmp / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(testsupport::readAll(tmp / "out/readme.txt"), "hello");
}

TEST(ArchiveFormat, UnknownAndBrokenArchives) {
    TempDir tmp;
    testsupport::writeBytes(tmp / "x.tar", "not an archive at all");
    testsupport::writeBytes(tmp / "noext", "not an archive at all");
    testsupport::writeBytes(tmp / "x.7z", "not an archive at all");
    testsupport::writeBytes(tmp / "x.zip", "not an archive at all");

    // An unknown format is reported with the extension as found, and with nothing after the colon
    // when the name has none.
    EXPECT_EQ(unpack(tmp / "x.tar", tmp / "o1").error, "Unknown archive format: .tar");
    EXPECT_EQ(unpack(tmp / "noext", tmp / "o2").error, "Unknown archive format: ");
    const auto sevenZip = unpack(tmp / "x.7z", tmp / "o3");
    EXPECT_FALSE(sevenZip.ok);
    // Only the beginning is compared, so the message may go on with further detail.
    EXPECT_EQ(sevenZip.error.rfind("The file is not a valid RAR/7z archive", 0), 0u) << sevenZip.error;
    EXPECT_EQ(unpack(tmp / "x.zip", tmp / "o4").error, "The file is not a valid ZIP archive");
    EXPECT_EQ(unpack(tmp / "gone.zip", tmp / "o5").error, "Could not open the archive");
    // The destination is made even when nothing can be unpacked.
    EXPECT_TRUE(fs::is_directory(tmp / "o1"));
}

TEST(ZipUnpack, FilesFoldersAndUtf8Names) {
    TempDir tmp;
    const std::string big(300000, 'x');
    // "dir/" has an entry of its own, but "dir\sub" and the folder with the non-ASCII name do not,
    // so the extractor must make missing parent folders itself.
    ASSERT_TRUE(testsupport::writeZip(tmp / "m.zip", {{"dir/", ""},
                                                      {"dir/a.txt", "alpha"},
                                                      {"dir\\sub\\b.txt", "beta"},
                                                      {"Gr\xC3\xBC\xC3\x9F" "e/\xC3\xA9t\xC3\xA9.txt", "utf"},
                                                      {"big.bin", big},
                                                      {"empty.txt", ""}}));
    const auto r = unpack(tmp / "m.zip", tmp / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(testsupport::readAll(tmp / "out/dir/a.txt"), "alpha");
    EXPECT_EQ(testsupport::readAll(tmp / "out/dir/sub/b.txt"), "beta");
    // Non-ASCII paths go through pathFromUtf8 because fs::path reads narrow strings in the
    // system's own encoding, which on Windows need not be UTF-8.
    EXPECT_EQ(testsupport::readAll(tmp / platform::pathFromUtf8("out/Gr\xC3\xBC\xC3\x9F" "e/\xC3\xA9t\xC3\xA9.txt")), "utf");
    EXPECT_EQ(testsupport::readAll(tmp / "out/big.bin"), big);
    EXPECT_TRUE(fs::is_regular_file(tmp / "out/empty.txt"));
}

// The flag alone decides how a name is read; bytes that happen to be valid UTF-8 do not override
// it.
TEST(ZipUnpack, NamesWithoutUtf8FlagAreCodePage437) {
    TempDir tmp;
    std::vector<RawZipEntry> entries(3);
    entries[0].name = "\x81.txt";            // CP437 u-umlaut
    entries[0].data = "one";
    entries[1].name = "\xC3\xBC-raw.txt";    // valid UTF-8 bytes, but no flag: CP437 box characters
    entries[1].data = "two";
    entries[2].name = "\xC3\xBC-flag.txt";   // flagged UTF-8
    entries[2].data = "three";
    entries[2].utf8Flag = true;
    testsupport::writeBytes(tmp / "cp.zip", testsupport::rawZip(entries));
    const auto r = unpack(tmp / "cp.zip", tmp / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(testsupport::readAll(tmp / platform::pathFromUtf8("out/\xC3\xBC.txt")), "one");
    // Without the flag each byte is one character: C3 becomes U+251C and BC becomes U+255D, which
    // take three bytes each in UTF-8. With the flag the same two bytes stay one letter, as in the
    // next check.
    EXPECT_EQ(testsupport::readAll(tmp / platform::pathFromUtf8("out/\xE2\x94\x9C\xE2\x95\x9D-raw.txt")), "two");
    EXPECT_EQ(testsupport::readAll(tmp / platform::pathFromUtf8("out/\xC3\xBC-flag.txt")), "three");
}

TEST(ZipUnpack, RefusalsInTheCheckPassWriteNothing) {
    auto file = [](std::string name, std::string data = "x") {
        RawZipEntry e;
        e.name = std::move(name);
        e.data = std::move(data);
        return e;
    };
    // The data of a link entry is its target. The Unix mode in the external attributes only has a
    // meaning when the entry says it was made on Unix, so madeBy is set along with it.
    RawZipEntry link = file("link", "/etc/passwd");
    link.madeBy = 3;
    link.externalAttributes = testsupport::unixAttributes(kUnixLink | 0777);
    RawZipEntry fifo = file("fifo", "");
    fifo.madeBy = 3;
    fifo.externalAttributes = testsupport::unixAttributes(kUnixFifo | 0644);
    RawZipEntry locked = file("secret.txt");
    locked.encrypted = true;
    // Sets the UTF-8 flag, which the non-ASCII cases need: without it "\xC3\x84" and "\xC3\xA4"
    // would be read as code page 437 and would not be one letter in two cases.
    auto utf8 = [&](std::string name) {
        RawZipEntry e = file(std::move(name));
        e.utf8Flag = true;
        return e;
    };

    // Most cases put a harmless entry before the refused one, so an extractor that wrote while it
    // checked would leave that file behind and fail the listing test. For equal names the message
    // quotes the later entry, in its own spelling.
    const struct {
        const char* what;
        std::vector<RawZipEntry> entries;
        std::string error;
    } cases[] = {
        {"parent", {file("ok.txt"), file("../evil.txt")}, kUnsafeName + "../evil.txt"},
        {"backslash parent", {file("ok.txt"), file("..\\evil.dll")}, kUnsafeName + "..\\evil.dll"},
        {"rooted", {file("ok.txt"), file("/etc/x")}, kUnsafeName + "/etc/x"},
        {"drive", {file("ok.txt"), file("C:\\x.dll")}, kUnsafeName + "C:\\x.dll"},
        {"device", {file("ok.txt"), file("dir/con.txt")}, kUnsafeName + "dir/con.txt"},
        {"symlink", {file("ok.txt"), link}, kLink + "link"},
        {"fifo", {file("ok.txt"), fifo}, kLink + "fifo"},
        {"encrypted", {file("ok.txt"), locked}, "The archive is password protected"},
        {"flagged name that is no UTF-8", {file("ok.txt"), utf8("bad\xC0\xAF.txt")}, kUnsafeName + "bad\xC0\xAF.txt"},
        {"case", {file("Readme.txt"), file("README.TXT")}, kSameName + "README.TXT"},
        {"unicode case", {utf8("dir/\xC3\x84.txt"), utf8("DIR/\xC3\xA4.txt")}, kSameName + "DIR/\xC3\xA4.txt"},
        {"case via backslash", {file("a/b.txt"), file("A\\B.TXT")}, kSameName + "A\\B.TXT"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, so files left by one cannot change the listing of the
        // next.
        TempDir tmp;
        testsupport::writeBytes(tmp / "a.zip", testsupport::rawZip(c.entries));
        const auto r = unpack(tmp / "a.zip", tmp / "out");
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_TRUE(listing(tmp / "out").empty()) << c.what;
    }
}

// The entry "a/" comes after "a/b.txt" has already called for that folder. Meeting a folder again
// is allowed; only files may not repeat a name.
TEST(ZipUnpack, FolderEntryBesideItsFilesIsNoDuplicate) {
    TempDir tmp;
    ASSERT_TRUE(testsupport::writeZip(tmp / "a.zip", {{"a/b.txt", "b"}, {"a/", ""}, {"A/c.txt", "c"}}));
    const auto r = unpack(tmp / "a.zip", tmp / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(testsupport::readAll(tmp / "out/a/b.txt"), "b");
    // "A/" is the folder "a" on Windows: one folder, spelled as first made.
    EXPECT_EQ(listing(tmp / "out"), (std::vector<std::string>{"a", "a/b.txt", "a/c.txt"}));
}

// Folders whose names differ only in case are one folder, at every depth and
// in every reader; a file and a folder that differ only in case are refused.
TEST(ZipUnpack, FolderNamesMeetWithoutRegardToCase) {
    TempDir tmp;
    // The first spelling wins at each level: "Data/Sub/a.txt" fixes both names, "DATA/sub/c.txt"
    // then lands in "Data/Sub", and "data/SUB/" adds nothing new.
    ASSERT_TRUE(testsupport::writeZip(tmp / "a.zip", {{"Data/Sub/a.txt", "a"},
                                                      {"data/b.txt", "b"},
                                                      {"DATA/sub/c.txt", "c"},
                                                      {"data/SUB/", ""}}));
    auto r = unpack(tmp / "a.zip", tmp / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(listing(tmp / "out"),
              (std::vector<std::string>{"Data", "Data/Sub", "Data/Sub/a.txt", "Data/Sub/c.txt", "Data/b.txt"}));

    ASSERT_TRUE(testsupport::write7z(tmp / "a.7z", {{"Data/a.txt", "a", SevenZipEntry::file},
                                                    {"data/b.txt", "b", SevenZipEntry::file}}));
    // Each format unpacks into its own destination, so its folder spelling cannot come from
    // folders that an earlier archive made.
    r = unpack(tmp / "a.7z", tmp / "out7");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(listing(tmp / "out7"), (std::vector<std::string>{"Data", "Data/a.txt", "Data/b.txt"}));

    testsupport::writeBytes(tmp / "a.rar", testsupport::rawRar4({{"Docs/a.txt", "a", false, false},
                                                                 {"docs/b.txt", "b", false, false}}));
    r = unpack(tmp / "a.rar", tmp / "outr");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(listing(tmp / "outr"), (std::vector<std::string>{"Docs", "Docs/a.txt", "Docs/b.txt"}));
}

// What the file system cannot hold as the archive lists it is refused before
// anything is written: a file and a folder of one name (in any case), a file
// that would need a child, a component longer than a name may be, and names
// whose stored bytes hold control bytes or NUL (libzip shows those as other
// characters or blanks).
TEST(ZipUnpack, LayoutRefusalsInTheCheckPassWriteNothing) {
    auto file = [](std::string name, std::string data = "x") {
        RawZipEntry e;
        e.name = std::move(name);
        e.data = std::move(data);
        return e;
    };
    // The trailing slash in the name is what makes this a folder; the empty data only goes with
    // it.
    auto folder = [&](std::string name) { return file(std::move(name), ""); };
    // One more than the usual limit of 255 for a single component. isSafeArchiveEntryName accepts
    // a lone component of 1000 bytes, so this refusal has to come from a further check made during
    // extraction.
    const std::string longPart(256, 'n');
    // A clash names only the path that is both file and folder: for "a" followed by "A/b.txt" that
    // is "A", not the whole name of the child, and a folder entry "a/" is quoted without its
    // slash.
    const struct {
        const char* what;
        std::vector<RawZipEntry> entries;
        std::string error;  // the text's beginning
    } cases[] = {
        // A file and a folder of one name are named as what clashes.
        {"file, then a folder entry of its name", {file("ok.txt"), file("a"), folder("a/")}, kFileAndFolder + "a"},
        {"folder entry, then a file of its name", {file("ok.txt"), folder("a/"), file("A")}, kFileAndFolder + "A"},
        {"file with a child", {file("ok.txt"), file("a"), file("A/b.txt")}, kFileAndFolder + "A"},
        {"child, then a file of its folder's name", {file("ok.txt"), file("x/a/b.txt"), file("x/a")},
         kFileAndFolder + "x/a"},
        {"over-long component", {file("ok.txt"), file("d/" + longPart)}, kUnsafeName + "d/" + longPart},
        {"control byte", {file("ok.txt"), file(std::string("a\x01b.txt"))}, kUnsafeName},
        {"NUL", {file("ok.txt"), file(std::string("a\0b.txt", 7))}, kUnsafeName},
        {"NUL in a flagged name", {file("ok.txt"), [&] {
             // The length keeps the bytes after the NUL in the name: c, NUL, d and ".txt" make
             // seven.
             RawZipEntry e = file(std::string("c\0d.txt", 7));
             e.utf8Flag = true;
             return e;
         }()},
         kUnsafeName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        testsupport::writeBytes(tmp / "a.zip", testsupport::rawZip(c.entries));
        const auto r = unpack(tmp / "a.zip", tmp / "out");
        EXPECT_FALSE(r.ok);
        // A prefix test, because for names with control bytes or NUL the text after the prefix
        // depends on how the reader displays them.
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
        EXPECT_TRUE(listing(tmp / "out").empty());
    }
}

TEST(ZipUnpack, Zip64RecordsAreRead) {
    TempDir tmp;
    std::vector<RawZipEntry> entries(2);
    entries[0].name = "one.txt";
    entries[0].data = "first";
    // Forces the 64-bit records although the data is tiny, so they can be tested without a file of
    // several gigabytes. One entry is stored and the other deflated to cover both ways of reading.
    entries[0].zip64 = true;
    entries[1].name = "two.bin";
    entries[1].data = std::string(100000, 'z');
    entries[1].deflate = true;
    entries[1].zip64 = true;
    testsupport::writeBytes(tmp / "z64.zip", testsupport::rawZip(entries));
    const auto r = unpack(tmp / "z64.zip", tmp / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(testsupport::readAll(tmp / "out/one.txt"), "first");
    EXPECT_EQ(testsupport::readAll(tmp / "out/two.bin"), entries[1].data);
}

TEST(ZipUnpack, LimitsOnDeclaredSizes) {
    // Makes count files of size bytes each, so files(3, 100) declares 300 bytes. Runs of one
    // letter deflate to very little, which gives the bomb cases a high ratio.
    auto files = [](int count, std::size_t size) {
        std::vector<RawZipEntry> out(count);
        for (int i = 0; i < count; ++i) {
            out[i].name = "f" + std::to_string(i) + ".bin";
            out[i].data = std::string(size, 'q');
            out[i].deflate = true;
        }
        return out;
    };
    ArchiveLimits fewEntries;
    fewEntries.maxEntries = 3;
    ArchiveLimits small;
    // Three files of 100 bytes are refused at 299 and accepted at 300, so a total equal to the cap
    // still passes.
    small.maxTotalBytes = 299;
    ArchiveLimits exact;
    exact.maxTotalBytes = 300;
    ArchiveLimits bomb;
    // The ratio only counts once the total is above the floor. Two files of 50000 bytes make
    // 100000, which the message rounds to 98 KB: far over a floor of 1000, but under the 200000 of
    // floorHigh, where the same archive unpacks.
    bomb.bombFloorBytes = 1000;
    bomb.bombRatio = 2;
    ArchiveLimits floorHigh = bomb;
    floorHigh.bombFloorBytes = 200000;
    ArchiveLimits noRoom;
    // No disk can have this much free, so not even one byte may be written, and the refusal uses
    // the same text as the one for the total size.
    noRoom.keepFreeBytes = std::numeric_limits<std::uint64_t>::max();

    const struct {
        const char* what;
        std::vector<RawZipEntry> entries;
        ArchiveLimits limits;
        std::string error;  // empty: unpacks
    } cases[] = {
        {"entries at the cap", files(3, 10), fewEntries, ""},
        {"one entry too many", files(4, 10), fewEntries, kTooMany + "4"},
        {"bytes above the cap", files(3, 100), small, kTooLarge + "300 B when unpacked"},
        {"bytes at the cap", files(3, 100), exact, ""},
        {"bomb", files(2, 50000), bomb,
         "The archive unpacks to far more than its own size (98 KB), which is how archive bombs look; it was not "
         "unpacked."},
        {"below the bomb floor", files(2, 50000), floorHigh, ""},
        {"no free space", files(1, 1), noRoom, kTooLarge + "1 B when unpacked"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        testsupport::writeBytes(tmp / "a.zip", testsupport::rawZip(c.entries));
        const auto r = unpack(tmp / "a.zip", tmp / "out", c.limits);
        EXPECT_EQ(r.ok, c.error.empty()) << c.what << ": " << r.error;
        EXPECT_EQ(r.error, c.error) << c.what;
        // Only refusals must leave the destination empty; the accepted cases have written their
        // files.
        if (!c.error.empty()) {
            EXPECT_TRUE(listing(tmp / "out").empty()) << c.what;
        }
    }
}

TEST(ZipUnpack, DeclaredSizesThatWrapAroundStillCount) {
    // Four entries of 2^62 bytes each add up to 2^64: a sum that wraps would
    // come out as 0 and pass every limit.
    TempDir tmp;
    std::vector<RawZipEntry> entries(4);
    for (int i = 0; i < 4; ++i) {
        entries[i].name = "w" + std::to_string(i);
        entries[i].data = "tiny";
        // A size of 2^62 does not fit the 32-bit field of a plain ZIP record, so the false size
        // needs the 64-bit one.
        entries[i].zip64 = true;
        entries[i].declaredSize = std::uint64_t{1} << 62;
    }
    testsupport::writeBytes(tmp / "wrap.zip", testsupport::rawZip(entries));
    const auto r = unpack(tmp / "wrap.zip", tmp / "out");
    EXPECT_FALSE(r.ok);
    // Only the prefix is checked; how a total that no longer fits 64 bits is printed is left open.
    EXPECT_EQ(r.error.rfind(kTooLarge, 0), 0u) << r.error;
    EXPECT_TRUE(listing(tmp / "out").empty());
}

TEST(ZipUnpack, EntryYieldingMoreThanDeclaredIsStopped) {
    // Deflated and stored data must both be stopped at the declared size.
    for (const bool deflate : {true, false}) {
        TempDir tmp;
        std::vector<RawZipEntry> entries(2);
        entries[0].name = "first.txt";
        entries[0].data = "kept";
        entries[1].name = "liar.bin";
        entries[1].data = std::string(1 << 20, '\0');
        entries[1].deflate = deflate;
        entries[1].declaredSize = 100;
        testsupport::writeBytes(tmp / "liar.zip", testsupport::rawZip(entries));
        // The byte cap alone would let the entry run on well past what it declared.
        ArchiveLimits limits;
        // The declared total is 4 + 100 = 104 bytes, so the check pass lets the archive through.
        // The cap of 524288 is still below the real 1048576 bytes, so the exact error text shows
        // that the entry's own declared size stopped it, not the cap.
        limits.maxTotalBytes = 512 * 1024;
        const auto r = unpack(tmp / "liar.zip", tmp / "out", limits);
        EXPECT_FALSE(r.ok) << deflate;
        EXPECT_EQ(r.error, "Could not extract liar.bin") << deflate;
        // This failure only shows while data is being written, so the finished first file stays,
        // but no partial "liar.bin" may remain.
        EXPECT_EQ(listing(tmp / "out"), std::vector<std::string>{"first.txt"}) << deflate;
    }
}

TEST(ZipUnpack, UnwritableTargetIsReported) {
    TempDir tmp;
    ASSERT_TRUE(testsupport::writeZip(tmp / "a.zip", {{"a/b.txt", "b"}}));
    // With a plain file in the destination's place no folder can be made below it, which fails on
    // every system without relying on permissions.
    testsupport::writeBytes(tmp / "out", "a file where the destination should be");
    const auto r = unpack(tmp / "a.zip", tmp / "out");
    EXPECT_FALSE(r.ok);
    // The path is joined piece by piece so that it has the system's own separators, as the message
    // does.
    EXPECT_EQ(r.error, "Could not write " + (tmp / "out" / "a" / "b.txt").string());
}

// The byte cap is the smaller of maxTotalBytes and the free space less keepFreeBytes: 600 - 100
// gives 500, and 99 - 100 gives 0 and must not wrap. The ratio cap is the archive size times
// bombRatio, 50 * 10 = 500; it stays at the maximum on overflow and falls back to the floor of 77
// when the size is unknown.
TEST(UnpackCaps, ByteCapFollowsFreeSpaceAndRatioSaturates) {
    ArchiveLimits limits;
    limits.maxTotalBytes = 1000;
    limits.keepFreeBytes = 100;
    limits.bombRatio = 10;
    limits.bombFloorBytes = 77;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        // An empty size or free space means that it could not be found out. Unknown free space
        // leaves the byte cap at maxTotalBytes.
        std::optional<std::uint64_t> size, free;
        std::uint64_t byteCap, ratioCap;
    } cases[] = {
        {50, std::nullopt, 1000, 500},
        {50, 5000, 1000, 500},
        {50, 600, 500, 500},
        {50, 100, 0, 500},
        {50, 99, 0, 500},
        {std::nullopt, 101, 1, 77},
        {max / 2, 5000, 1000, max},
    };
    for (const auto& c : cases) {
        const UnpackCaps caps = makeUnpackCaps(c.size, c.free, limits);
        EXPECT_EQ(caps.byteCap, c.byteCap);
        EXPECT_EQ(caps.ratioCap, c.ratioCap);
        EXPECT_EQ(caps.entryCap, limits.maxEntries);
        EXPECT_EQ(caps.bombFloorBytes, 77u);
        // An ASSERT, since the next line calls the check and must not run when none is set.
        ASSERT_TRUE(caps.nameCheck);
        EXPECT_FALSE(caps.nameCheck("../x"));
    }
}

TEST(SevenZipUnpack, FilesFoldersAndNonAsciiNames) {
    TempDir tmp;
    // The literal is split after "\xBC" because the letters b and e are hex digits and would
    // otherwise be read as part of the escape.
    ASSERT_TRUE(testsupport::write7z(tmp / "m.7z", {{"dir", "", SevenZipEntry::folder},
                                                    {"dir/a.txt", "alpha", SevenZipEntry::file},
                                                    {"\xC3\xBC" "ber/\xE6\x97\xA5.txt", "utf", SevenZipEntry::file},
                                                    // Beyond the 16-bit range: a surrogate pair in UTF-16.
                                                    {"\xF0\x9F\x8E\xAE.txt", "pad", SevenZipEntry::file},
                                                    {"zeros.bin", std::string(200000, '\0'), SevenZipEntry::file}}));
    const auto r = unpack(tmp / "m.7z", tmp / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(testsupport::readAll(tmp / "out/dir/a.txt"), "alpha");
    EXPECT_EQ(testsupport::readAll(tmp / "out" / platform::pathFromUtf8("\xC3\xBC" "ber/\xE6\x97\xA5.txt")), "utf");
    EXPECT_EQ(testsupport::readAll(tmp / "out" / platform::pathFromUtf8("\xF0\x9F\x8E\xAE.txt")), "pad");
    // Zeros pack to almost nothing, yet under the default limits a file of this size must not be
    // taken for a bomb.
    EXPECT_EQ(fs::file_size(tmp / "out/zeros.bin"), 200000u);
}

// A 7z's whole list is judged before anything is written, as a ZIP's is.
TEST(SevenZipUnpack, RefusalsWriteNothing) {
    ArchiveLimits two;
    two.maxEntries = 2;
    ArchiveLimits small;
    // Above either entry's 100 bytes but below their sum of 200, so only adding up the declared
    // sizes can trigger the refusal.
    small.maxTotalBytes = 150;
    ArchiveLimits bomb;
    bomb.bombFloorBytes = 1000;
    bomb.bombRatio = 2;
    ArchiveLimits manyBomb = bomb;
    // Ten entries of 100000 bytes make 1000000. Each is below this floor and only the sum is above
    // it, so a check made entry by entry would have written files before noticing.
    manyBomb.bombFloorBytes = 500000;
    using E = SevenZipEntry;
    const struct {
        const char* what;
        std::vector<SevenZipEntry> entries;
        ArchiveLimits limits;
        std::string error;
        // Empty in every case of this table, as the list is judged first.
        std::vector<std::string> left;  // what stays in the destination
    } cases[] = {
        {"symlink", {{"ok.txt", "x", E::file}, {"link", "/etc/passwd", E::symlink}}, {}, kLink + "link", {}},
        {"traversal", {{"ok.txt", "x", E::file}, {"../evil.txt", "x", E::file}}, {}, kUnsafeName + "../evil.txt", {}},
        {"count", {{"a", "1", E::file}, {"b", "2", E::file}, {"c", "3", E::file}}, two, kTooMany + "3", {}},
        // The declared sizes of every header are judged before anything is written.
        {"declared size", {{"a", std::string(100, 'a'), E::file}, {"b", std::string(100, 'b'), E::file}}, small,
         kTooLarge + "200 B when unpacked", {}},
        {"case", {{"Read.me", "1", E::file}, {"READ.ME", "2", E::file}}, {}, kSameName + "READ.ME", {}},
        {"a file, then a folder of its name",
         {{"X/y.txt", "y", E::file}, {"x", "x", E::file}}, {}, kFileAndFolder + "x", {}},
        {"a folder, then a file of its name",
         {{"x", "x", E::file}, {"X/y.txt", "y", E::file}}, {}, kFileAndFolder + "X", {}},
        {"bomb",
         {{"zeros.bin", std::string(400000, '\0'), E::file}},
         bomb,
         "The archive unpacks to far more than its own size, which is how archive bombs look; it was not unpacked.",
         {}},
        // Each entry below the floor, together far above it: nothing is written.
        {"bomb of many entries",
         [] {
             std::vector<SevenZipEntry> many;
             for (int i = 0; i < 10; ++i) many.push_back({"zeros" + std::to_string(i) + ".bin", std::string(100000, '\0'), E::file});
             return many;
         }(),
         manyBomb,
         "The archive unpacks to far more than its own size, which is how archive bombs look; it was not unpacked.",
         {}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        ASSERT_TRUE(testsupport::write7z(tmp / "a.7z", c.entries)) << c.what;
        const auto r = unpack(tmp / "a.7z", tmp / "out", c.limits);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(listing(tmp / "out"), c.left) << c.what;
    }
}

TEST(RarUnpack, StoredFilesAndRefusedLinks) {
    TempDir tmp;
    testsupport::writeBytes(tmp / "ok.rar", testsupport::rawRar4({{"docs", "", false, true},
                                                                  {"docs/readme.txt", "read me", false, false},
                                                                  {"top.txt", "top", false, false}}));
    auto r = unpack(tmp / "ok.rar", tmp / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(testsupport::readAll(tmp / "out/docs/readme.txt"), "read me");
    EXPECT_EQ(testsupport::readAll(tmp / "out/top.txt"), "top");

    testsupport::writeBytes(tmp / "link.rar", testsupport::rawRar4({{"first.txt", "1", false, false},
                                                                    {"evil", "/etc/passwd", true, false}}));
    r = unpack(tmp / "link.rar", tmp / "out2");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kLink + "evil");
    // Unlike in the ZIP and 7z tests, the entry before the refused one remains: it was already
    // unpacked when the link was reached.
    EXPECT_EQ(listing(tmp / "out2"), std::vector<std::string>{"first.txt"});

    // A declared size is tested against the bomb rule before anything of the
    // entry is written. The size is small enough that the free space of the
    // disk the test runs on never decides first.
    RarEntry liar{"liar.bin", "ten bytes!", false, false};
    // Declares 3 MiB for ten stored bytes. The archive is tiny, so twice its size is far below
    // that, and the floor of 1000 is passed as well.
    liar.declaredSize = 3u << 20;
    ArchiveLimits bomb;
    bomb.bombFloorBytes = 1000;
    bomb.bombRatio = 2;
    // Leaves the whole free space usable, so that the bomb rule and not the space check gives the
    // error.
    bomb.keepFreeBytes = 0;
    testsupport::writeBytes(tmp / "liar.rar", testsupport::rawRar4({liar}));
    r = unpack(tmp / "liar.rar", tmp / "out4", bomb);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "The archive unpacks to far more than its own size, which is how archive bombs look; it was not unpacked.");
    EXPECT_TRUE(listing(tmp / "out4").empty());

    testsupport::writeBytes(tmp / "up.rar", testsupport::rawRar4({{"..\\up.txt", "x", false, false}}));
    r = unpack(tmp / "up.rar", tmp / "out3");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(kUnsafeName, 0), 0u) << r.error;
    EXPECT_FALSE(fs::exists(tmp / "up.txt"));
}
