/*
 * Writes small archives to a temporary folder and checks what RpfReader makes of them. An image is
 * described either as files through RpfBuilder or word by word through rpfRaw, and some tests then
 * change header or entry words. The reader opens it, and the flat entry table, the tree under
 * root() and the bytes read back are compared with what went in. Entries come from an open reader
 * and are passed to readFileData or openNested; closing or reopening a reader replaces its tables,
 * so tests that need an entry beyond that copy it.
 */
#include "rpf/rpf_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "support/links.h"
#include "support/rpf_fixture.h"
#include "support/tempdir.h"

using namespace testsupport;

namespace {

constexpr std::uint32_t kOpen = kRpfEncryptionOpen;

// The same length and seed give the same bytes, so a test can call this again for the expected
// data instead of keeping a copy. The output consists of the letters a to g.
Bytes pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    unsigned x = seed;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>((x >> 16) % 7 + 'a');  // compressible, not trivially
    }
    return b;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The fixture owns the folder the images are written to. Within one test the default file name is
// used again and again, so an image that must exist beside another one needs a name of its own.
class RpfReaderTest : public ::testing::Test {
protected:
    std::filesystem::path write(const RpfImage& image, const std::string& name = "test.rpf") {
        return image.writeTo(dir_ / name);
    }
    bool openImage(const RpfImage& image, RpfReader& reader, const std::string& name = "test.rpf") {
        return reader.open(write(image, name));
    }
    TempDir dir_;
};

// Holds one entry of each kind the tests look for: stored, compressed, resource, nested archive
// and empty folder. The nested archive is added as a stored file because openNested refuses
// compressed and encrypted ones. Folders such as common/data come from the paths.
RpfImage sampleArchive() {
    RpfBuilder inner;
    inner.file("deep/note.txt", "inside the nested archive");
    return RpfBuilder()
        .file("readme.txt", "hello")
        .compressedFile("common/data/big.meta", pattern(100000))
        .resource("x64/model.ydr", makeResource(0x10, 0, pattern(131072, 7)))
        .file("x64/dlc.rpf", inner.build().bytes)
        .folder("empty")
        .build();
}

// ---------------------------------------------------------------- normal archives

TEST_F(RpfReaderTest, ListsAndReadsEveryKindOfEntry) {
    RpfReader reader;
    const auto path = write(sampleArchive(), "Sample.RPF");
    ASSERT_TRUE(reader.open(path));
    EXPECT_TRUE(reader.isOpen());
    EXPECT_EQ(reader.version(), 7u);
    EXPECT_EQ(reader.encryption(), kOpen);
    EXPECT_FALSE(reader.isEncrypted());
    EXPECT_EQ(reader.encryptionName(), L"OPEN (OpenIV)");
    EXPECT_EQ(reader.entryCount(), reader.entries().size());
    EXPECT_EQ(reader.sliceOffset(), 0u);
    EXPECT_EQ(reader.sliceSize(), std::filesystem::file_size(path));
    EXPECT_EQ(reader.unreachedEntries(), 0u);
    EXPECT_EQ(reader.badFolderLinks(), 0u);
    EXPECT_EQ(reader.root().name(), "Sample.RPF");
    EXPECT_TRUE(reader.root().isFolder());

    std::vector<std::pair<std::string, int>> listed;
    // The comparison below is in sequence, so it also fixes the order: depth first, in table
    // order, with folders left out and paths joined by slashes without the root's name.
    reader.forEachFile([&](const std::string& p, const RpfEntry& e) { listed.emplace_back(p, e.kind); });
    const std::vector<std::pair<std::string, int>> expected{
        {"common/data/big.meta", RpfEntry::kFile},
        {"readme.txt", RpfEntry::kFile},
        {"x64/dlc.rpf", RpfEntry::kFile},
        {"x64/model.ydr", RpfEntry::kResource},
    };
    EXPECT_EQ(listed, expected);

    Bytes out;
    ASSERT_TRUE(reader.readFile("readme.txt", out));
    EXPECT_EQ(text(out), "hello");

    const RpfEntry* big = reader.findEntry("common/data/big.meta");
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(big->compressed);
    EXPECT_EQ(big->uncompressedSize, 100000u);
    EXPECT_LT(big->size, 100000u);
    ASSERT_TRUE(reader.readFileData(*big, out));
    EXPECT_EQ(out, pattern(100000));

    // A resource comes back as stored: its header and its compressed pages.
    const Bytes rsc = makeResource(0x10, 0, pattern(131072, 7));
    const RpfEntry* model = reader.findEntry("x64/model.ydr");
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->compressed);
    EXPECT_EQ(model->size, rsc.size());
    // Both sizes give the stored length although compressed is set, because a resource is handed
    // out without inflating it. The length includes the resource's own header.
    EXPECT_EQ(model->uncompressedSize, rsc.size());
    EXPECT_EQ(model->systemFlags, 0x10u);
    EXPECT_EQ(model->graphicsFlags, 0u);
    ASSERT_TRUE(reader.readFileData(*model, out));
    EXPECT_EQ(out, rsc);

    const RpfEntry* empty = reader.findEntry("empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isFolder());
    EXPECT_TRUE(empty->children.empty());
    // The buffer still holds the model's bytes here, so finding it empty afterwards shows that a
    // refused read clears it.
    EXPECT_FALSE(reader.readFileData(*empty, out));
    EXPECT_TRUE(out.empty());
}

// Case, the direction of slashes and empty path parts make no difference, but dot parts are not
// resolved and find nothing. An empty path does not give the root either. Comparing pointers shows
// that each accepted spelling leads to the same entry, not merely to an equal one.
TEST_F(RpfReaderTest, FindsEntriesWhateverTheSpellingOfThePath) {
    RpfReader reader;
    ASSERT_TRUE(openImage(sampleArchive(), reader));
    const RpfEntry* meta = reader.findEntry("common/data/big.meta");
    ASSERT_NE(meta, nullptr);
    const struct {
        const char* path;
        const RpfEntry* expected;
    } cases[] = {
        {"COMMON/Data/BIG.META", meta},
        {"common\\data\\big.meta", meta},
        {"//common//data/big.meta/", meta},
        {"\\common/data\\\\big.meta", meta},
        {"common/data", reader.findEntry("common/data")},
        {"common/./data/big.meta", nullptr},
        {"common/../common/data/big.meta", nullptr},
        {"..", nullptr},
        {"", nullptr},
        {"/", nullptr},
        {"common/data/big.met", nullptr},
        {"common/data/big.meta/more", nullptr},  // a file is no folder
        {"readme.txt/x", nullptr},
        {"missing.txt", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(reader.findEntry(c.path), c.expected) << c.path;
    // The row for common/data compares two results of the same lookup and would pass with two
    // nulls; this line rules that out.
    EXPECT_NE(reader.findEntry("common/data"), nullptr);
    Bytes out;
    EXPECT_FALSE(reader.readFile("missing.txt", out));
}

// A nested archive is a byte range of the outer file. The child reports the same path with the
// entry's offset and size as its slice, and its root is named after the outer file rather than
// after dlc.rpf.
TEST_F(RpfReaderTest, OpensNestedArchivesInPlace) {
    const RpfImage outer = sampleArchive();
    const auto path = write(outer);
    RpfReader reader;
    ASSERT_TRUE(reader.open(path));
    const RpfEntry* dlc = reader.findEntry("x64/dlc.rpf");
    ASSERT_NE(dlc, nullptr);

    RpfReader child;
    ASSERT_TRUE(reader.openNested(*dlc, child));
    EXPECT_EQ(child.path(), path);
    EXPECT_EQ(child.sliceOffset(), dlc->offset);
    EXPECT_EQ(child.sliceSize(), dlc->size);
    EXPECT_EQ(child.root().name(), "test.rpf");
    Bytes out;
    ASSERT_TRUE(child.readFile("DEEP/note.txt", out));
    EXPECT_EQ(text(out), "inside the nested archive");

    // The same slice opened directly gives the same archive.
    RpfReader direct;
    ASSERT_TRUE(direct.open(path, dlc->offset, dlc->size));
    ASSERT_TRUE(direct.readFile("deep/note.txt", out));
    EXPECT_EQ(text(out), "inside the nested archive");

    // A reader can descend into its own nested archive.
    const RpfEntry copy = *dlc;
    // dlc points into the tables that this call replaces, so the entry is passed as a copy and the
    // pointer is not used afterwards.
    ASSERT_TRUE(reader.openNested(copy, reader));
    ASSERT_TRUE(reader.readFile("deep/note.txt", out));
}

// The parent is destroyed at the end of the inner block, before the child reads anything, so the
// child must not depend on the parent's file or tables.
TEST_F(RpfReaderTest, NestedReaderKeepsReadingAfterItsParentCloses) {
    const auto path = write(sampleArchive());
    RpfReader child;
    {
        RpfReader reader;
        ASSERT_TRUE(reader.open(path));
        ASSERT_TRUE(reader.openNested(*reader.findEntry("x64/dlc.rpf"), child));
    }
    Bytes out;
    ASSERT_TRUE(child.readFile("deep/note.txt", out));
    EXPECT_EQ(text(out), "inside the nested archive");
    child.close();
    EXPECT_FALSE(child.readFile("deep/note.txt", out));
}

TEST_F(RpfReaderTest, OpensAFileOfAnOpenFolderLikeItsPath) {
    const auto path = write(sampleArchive(), "dlc.rpf");
    // This folder gives two of the refused names their meaning: sub exists but is no file, and
    // sub/../dlc.rpf would lead to the archive if paths were resolved, so it is refused for not
    // being a plain name.
    std::filesystem::create_directory(dir_ / "sub");
    int err = 0;
    // held owns the descriptor and must live as long as folder is used, which is only its number.
    // openAt looks the name up in that folder; the path passed beside it is what path() reports.
    const platform::UniqueFd held = platform::openPath(dir_.path(), platform::Open::read | platform::Open::folder, err);
    ASSERT_TRUE(held.valid()) << err;
    const int folder = held.get();
    RpfReader reader;
    ASSERT_TRUE(reader.openAt(folder, "dlc.rpf", path));
    EXPECT_EQ(reader.path(), path);
    EXPECT_EQ(reader.root().name(), "dlc.rpf");
    Bytes out;
    ASSERT_TRUE(reader.readFile("readme.txt", out));
    EXPECT_EQ(text(out), "hello");
    // The first round follows a successful open, so a refusal also has to close what the reader
    // held before.
    for (const char* refused : {"", "missing.rpf", "sub", "sub/../dlc.rpf"}) {
        EXPECT_FALSE(reader.openAt(folder, refused, dir_ / "x")) << refused;
        EXPECT_FALSE(reader.isOpen()) << refused;
    }
    EXPECT_FALSE(reader.openAt(-1, "dlc.rpf", path));
}

// A link is followed, as by open(): to a file it opens, to a folder it is refused.
TEST_F(RpfReaderTest, OpensAFileOfAnOpenFolderThroughALink) {
    const auto path = write(sampleArchive(), "dlc.rpf");
    std::filesystem::create_directory(dir_ / "sub");
    ASSERT_TRUE(testsupport::makeLink(dir_ / "sub", dir_ / "link.rpf"));
    ASSERT_TRUE(testsupport::makeLink(path, dir_ / "alias.rpf"));
    int err = 0;
    const platform::UniqueFd held = platform::openPath(dir_.path(), platform::Open::read | platform::Open::folder, err);
    ASSERT_TRUE(held.valid()) << err;
    RpfReader reader;
    ASSERT_TRUE(reader.openAt(held.get(), "alias.rpf", dir_ / "alias.rpf"));
    Bytes out;
    ASSERT_TRUE(reader.readFile("readme.txt", out));
    EXPECT_EQ(text(out), "hello");
    EXPECT_FALSE(reader.openAt(held.get(), "link.rpf", dir_ / "x"));
    EXPECT_FALSE(reader.isOpen());
}

TEST_F(RpfReaderTest, NestedArchiveMustBeAPlainSliceOfTheData) {
    // A 16-byte nested archive: an encrypted header with no entries is the
    // smallest archive there is.
    RpfImage tiny = rpfRaw({}, "", kRpfEncryptionAES);
    ASSERT_EQ(tiny.bytes.size(), 16u);
    // One byte less than the header needs, which makes b15.rpf the nearest refusal beside the
    // accepted a16.rpf.
    Bytes fifteen(tiny.bytes.begin(), tiny.bytes.end() - 1);
    const RpfImage outer = RpfBuilder()
                               .file("a16.rpf", tiny.bytes)
                               .file("b15.rpf", fifteen)
                               .compressedFile("c.rpf", tiny.bytes)
                               .encryptedFile("d.rpf", tiny.bytes)
                               .build();
    RpfReader reader, child;
    ASSERT_TRUE(openImage(outer, reader));
    ASSERT_TRUE(reader.openNested(*reader.findEntry("a16.rpf"), child));
    EXPECT_TRUE(child.isEncrypted());
    EXPECT_EQ(child.entryCount(), 0u);
    for (const char* refused : {"b15.rpf", "c.rpf", "d.rpf"}) {
        RpfReader other;
        EXPECT_FALSE(reader.openNested(*reader.findEntry(refused), other)) << refused;
        EXPECT_FALSE(other.isOpen());
    }

    // Entries whose slice leaves the archive, or lies over its own tables
    // (offset 0 would be the archive itself, nested without end), are refused.
    RpfEntry e = *reader.findEntry("a16.rpf");
    // The entry is 16 bytes long, so starting 15 bytes before the end makes it run over by one
    // byte.
    e.offset = reader.sliceSize() - 15;
    EXPECT_FALSE(reader.openNested(e, child));
    e.offset = reader.sliceSize() + 512;
    EXPECT_FALSE(reader.openNested(e, child));
    // This range fits the archive exactly, so a bounds check alone would accept it.
    e.offset = 0;
    e.size = reader.sliceSize();
    EXPECT_FALSE(reader.openNested(e, child));
    RpfEntry folder = reader.root();
    EXPECT_FALSE(reader.openNested(folder, child));
    RpfReader closed;
    EXPECT_FALSE(closed.openNested(*reader.findEntry("a16.rpf"), child));
}

// ---------------------------------------------------------------- header limits

TEST_F(RpfReaderTest, RefusesHeadersOutsideTheLimits) {
    // Field numbers count the header's words: 0 is the magic, 1 the entry count, 2 the name table
    // size and 3 the encryption. Each case changes one word of an archive that otherwise opens, so
    // the refusal follows from that word.
    const RpfImage good = RpfBuilder().file("a.txt", "abc").build();
    const struct {
        const char* what;
        int field;
        std::uint32_t value;
    } cases[] = {
        {"bad magic", 0, 0x52504636u},
        {"count 0", 1, 0},
        {"count 2,000,001", 1, 2000001},
        {"count beyond the file", 1, 1000},
        {"name table over 64 MiB", 2, 0x4000001},
        {"name table beyond the file", 2, 0x100000},
    };
    for (const auto& c : cases) {
        RpfImage image = good;
        image.setHeader(c.field, c.value);
        RpfReader reader;
        EXPECT_FALSE(openImage(image, reader)) << c.what;
        EXPECT_FALSE(reader.isOpen()) << c.what;
        EXPECT_TRUE(reader.entries().empty()) << c.what;
        EXPECT_EQ(reader.version(), 0u) << c.what;
    }
    RpfReader reader;
    EXPECT_TRUE(openImage(good, reader));
}

// An encrypted archive is opened with its header only, so its count and name size are numbers to
// report and not tables to load. The refusal of 0 or 2,000,001 entries and of names over 64 MiB
// therefore applies to readable tables.
TEST_F(RpfReaderTest, CountAndNameTableLimitsHoldOnlyForArchivesThatAreNotEncrypted) {
    // Sparse files large enough for the size check, so only the limits decide.
    const struct {
        const char* what;
        std::uint32_t count, names, encryption;
        // Chosen to hold both tables: 2,000,002 * 16 is the 16-byte header and 2,000,001 entries,
        // and 32 plus the names is the header, one root entry and the name table.
        std::uint64_t fileSize;
        bool opens;
    } cases[] = {
        {"count 0, plain", 0, 0, 0, 4096, false},
        {"count 0, OPEN", 0, 0, kOpen, 4096, false},
        {"count 0, AES", 0, 0, kRpfEncryptionAES, 4096, true},
        {"count 2,000,001, plain", 2000001, 0, 0, 2000002ull * 16, false},
        {"count 2,000,001, NG", 2000001, 0, kRpfEncryptionNG, 2000002ull * 16, true},
        {"names 64 MiB + 1, plain", 1, 0x4000001, 0, 32 + 0x4000001ull, false},
        {"names 64 MiB + 1, unknown", 1, 0x4000001, 7, 32 + 0x4000001ull, true},
        {"names exactly 64 MiB, plain", 1, 0x4000000, 0, 32 + 0x4000000ull, true},
    };
    for (const auto& c : cases) {
        RpfImage image = rpfRaw({rpfFolderWords(0, 0, 0)}, "", c.encryption);
        image.setHeader(1, c.count);
        image.setHeader(2, c.names);
        const auto path = write(image);
        std::filesystem::resize_file(path, c.fileSize);
        RpfReader reader;
        EXPECT_EQ(reader.open(path), c.opens) << c.what;
        if (c.opens && reader.isEncrypted()) {
            EXPECT_TRUE(reader.entries().empty()) << c.what;
            EXPECT_EQ(reader.entryCount(), c.count) << c.what;
        }
    }
}

TEST_F(RpfReaderTest, TablesMustFitTheSliceToTheByte) {
    // One root folder and a 16-byte name table: 48 bytes exactly.
    RpfImage exact = rpfRaw({rpfFolderWords(0, 0, 0)}, std::string(16, '\0'));
    ASSERT_EQ(exact.bytes.size(), 48u);
    RpfReader reader;
    EXPECT_TRUE(openImage(exact, reader));
    RpfImage over = exact;
    over.setHeader(2, 17);
    EXPECT_FALSE(openImage(over, reader));

    // The same holds for a slice of a larger file.
    RpfImage outer = exact;
    // The slice starts at byte 100, so a slice need not begin on a 512-byte block. With 100 bytes
    // on either side the file has 248 bytes, and a slice of size 0 from 100 covers the remaining
    // 148.
    outer.bytes.insert(outer.bytes.begin(), 100, 0xEE);
    outer.bytes.resize(outer.bytes.size() + 100, 0xEE);
    const auto path = write(outer, "outer.bin");
    EXPECT_TRUE(reader.open(path, 100, 48));
    EXPECT_FALSE(reader.open(path, 100, 47));
    EXPECT_TRUE(reader.open(path, 100, 0));  // to the end of the file
    EXPECT_EQ(reader.sliceSize(), 148u);
}

// Size 0 stands for the rest of the file. In the row with offset 512 the size fileSize - 511 ends
// at fileSize + 1, one byte too far, although the size by itself is smaller than the file.
TEST_F(RpfReaderTest, RefusesFilesAndSlicesThatCannotHoldAnArchive) {
    const auto path = write(RpfBuilder().file("a.txt", "abc").build());
    const auto fileSize = std::filesystem::file_size(path);
    // The explicit length keeps the zero bytes; without it the string would end after five
    // characters.
    const auto shortFile = dir_.write("short.rpf", std::string("7FPR\1\0\0\0", 8));
    const struct {
        const char* what;
        std::filesystem::path path;
        std::uint64_t offset, size;
    } cases[] = {
        {"missing file", dir_ / "missing.rpf", 0, 0},
        {"folder", dir_.path(), 0, 0},
        {"short file", shortFile, 0, 0},
        {"offset at the end", path, fileSize, 0},
        {"offset past the end", path, fileSize + 1, 0},
        {"size past the end", path, 0, fileSize + 1},
        {"size past the end after offset", path, 512, fileSize - 511},
        {"offset without an archive", path, 512, 0},
        {"slice too short for the header", path, 0, 15},
    };
    for (const auto& c : cases) {
        RpfReader reader;
        EXPECT_FALSE(reader.open(c.path, c.offset, c.size)) << c.what;
        EXPECT_FALSE(reader.isOpen()) << c.what;
    }
}

// What can be known of an encrypted archive is its header: the name of the encryption and the
// entry count, here the root and a.txt. An unknown word counts as encrypted. Tree, lookup and walk
// can still be called and come up empty.
TEST_F(RpfReaderTest, EncryptedArchivesOpenWithTheirHeaderOnly) {
    const struct {
        std::uint32_t word;
        const wchar_t* name;
        bool encrypted;
    } cases[] = {
        {0, L"None", false},
        {kRpfEncryptionNG, L"NG", true},
        {kRpfEncryptionAES, L"AES", true},
        {kOpen, L"OPEN (OpenIV)", false},
        {0x12345678, L"Unknown", true},
    };
    for (const auto& c : cases) {
        const RpfImage image = RpfBuilder().file("a.txt", "secret").encryption(c.word).build();
        RpfReader reader;
        ASSERT_TRUE(openImage(image, reader)) << c.word;
        EXPECT_EQ(reader.encryptionName(), c.name);
        EXPECT_EQ(reader.isEncrypted(), c.encrypted);
        EXPECT_EQ(reader.entryCount(), 2u);
        if (!c.encrypted) continue;
        EXPECT_TRUE(reader.entries().empty());
        EXPECT_TRUE(reader.root().children.empty());
        EXPECT_TRUE(reader.root().name().empty());
        EXPECT_EQ(reader.findEntry("a.txt"), nullptr);
        int files = 0;
        reader.forEachFile([&](const std::string&, const RpfEntry&) { ++files; });
        EXPECT_EQ(files, 0);
        // Even an entry taken from the plain twin cannot be read through it.
        RpfReader plain;
        // The builder leaves tables and data readable whatever encryption word it writes, so
        // setting the word to 0 yields a plain archive with the same layout. It gets its own file
        // name because reader is still using test.rpf.
        RpfImage twin = image;
        twin.setHeader(3, 0);
        ASSERT_TRUE(openImage(twin, plain, "plain.rpf"));
        Bytes out;
        ASSERT_TRUE(plain.readFile("a.txt", out));
        // The entry itself is readable, as the line before shows; the refusal comes from the
        // archive of this reader. out still holds the plain text, so the call has to clear it.
        EXPECT_FALSE(reader.readFileData(*plain.findEntry("a.txt"), out));
        EXPECT_TRUE(out.empty());
    }
}

// ---------------------------------------------------------------- entries and names

TEST_F(RpfReaderTest, DecodesEachKindOfEntry) {
    // Names: "" at 0, "f" at 1, "r" at 3.
    const std::string names("\0f\0r\0", 5);
    // The rows follow the bit layout of a file entry. The first word has the name offset in its
    // low 16 bits and the low part of the compressed size above it. The second has the top of that
    // size in its low byte, the block in bits 8 to 30 and the resource mark in bit 31. Blocks are
    // 512 bytes. For a file, a compressed size of 0 means stored, and size then equals the
    // uncompressed size.
    const struct {
        const char* what;
        RpfWords words;
        int kind;
        std::uint64_t offset, size, uncompressed;
        bool compressed, encrypted;
        std::uint32_t sys, gfx;
        const char* name;
    } cases[] = {
        {"folder mark", rpfFolderWords(1, 9, 0), RpfEntry::kFolder, 9, 0, 0, false, false, 0, 0, "f"},
        {"stored file", rpfFileWords(1, 0, 3, 1234), RpfEntry::kFile, 3 * 512, 1234, 1234, false, false, 0, 0, "f"},
        {"compressed file", rpfFileWords(3, 77, 0x7FFFFE, 1234), RpfEntry::kFile, 0x7FFFFEull * 512, 77, 1234,
         true, false, 0, 0, "r"},
        // Block 0x7FFFFF with a compressed size below 0x10000 spells the folder mark.
        {"file words that spell a folder", rpfFileWords(3, 77, 0x7FFFFF, 1234), RpfEntry::kFolder, 1234, 0, 0,
         false, false, 0, 0, ""},
        // Block bit 23 is bit 31 of the second word: such a "file" is a resource.
        {"file block 0x800000", rpfFileWords(3, 77, 0x800000, 1234), RpfEntry::kResource, 0, 77, 77, true, false,
         1234, 0, "r"},
        {"encrypted file", rpfFileWords(1, 0, 1, 5, 1), RpfEntry::kFile, 512, 5, 5, false, true, 0, 0, "f"},
        {"fourth word 2 is not encrypted", rpfFileWords(1, 0, 1, 5, 2), RpfEntry::kFile, 512, 5, 5, false, false,
         0, 0, "f"},
        {"resource", rpfResourceWords(3, 0x123456, 0x7FFFFF, 0xAB, 0xCD), RpfEntry::kResource,
         0x7FFFFFull * 512, 0x123456, 0x123456, true, false, 0xAB, 0xCD, "r"},
        // Bit 31 makes a resource whatever the other bits say.
        {"bit 31 with anything else", {1, 0xFFFFFF01u, 1, 1}, RpfEntry::kResource, 0x7FFFFFull * 512, 0x10000,
         0x10000, true, false, 1, 1, "f"},
        // One bit away from the folder mark: a binary file, and its low byte
        // is the top of the compressed size.
        {"almost a folder", {1, 0x7FFFFF01u, 4, 0}, RpfEntry::kFile, 0x7FFFFFull * 512, 0x10000, 4, true, false, 0,
         0, "f"},
    };
    for (const auto& c : cases) {
        // The images carry no file data, and several blocks lie far beyond their end. Opening
        // still succeeds, because the data range of an entry is checked when it is read.
        RpfImage image = rpfRaw({rpfFolderWords(0, 1, 1), c.words}, names);
        RpfReader reader;
        ASSERT_TRUE(openImage(image, reader)) << c.what;
        ASSERT_EQ(reader.entries().size(), 2u);
        // A folder's offset is the index of its first child, and its name offset is not limited to
        // 16 bits. For the file words that spell a folder the first word is 77 * 65536 + 3 =
        // 5046275, far past the 5-byte name table, so the name is empty instead of r.
        const RpfEntry& e = reader.entries()[1];
        EXPECT_EQ(e.kind, c.kind) << c.what;
        EXPECT_EQ(e.offset, c.offset) << c.what;
        EXPECT_EQ(e.size, c.size) << c.what;
        EXPECT_EQ(e.uncompressedSize, c.uncompressed) << c.what;
        EXPECT_EQ(e.compressed, c.compressed) << c.what;
        EXPECT_EQ(e.encrypted, c.encrypted) << c.what;
        EXPECT_EQ(e.systemFlags, c.sys) << c.what;
        EXPECT_EQ(e.graphicsFlags, c.gfx) << c.what;
        EXPECT_EQ(e.name(), c.name) << c.what;
        EXPECT_TRUE(e.children.empty()) << c.what;
        ASSERT_EQ(reader.root().children.size(), 1u);
        EXPECT_EQ(reader.root().children[0].kind, c.kind);
    }
}

TEST_F(RpfReaderTest, LargeResourceTakesItsSizeFromItsOwnHeader) {
    // Header bytes 2, 5, 14 and 7 hold the size, high byte first.
    Bytes header(16, 0);
    header[2] = 0x01;
    header[5] = 0x23;
    header[14] = 0x45;
    header[7] = 0x67;
    // 0xFFFFFF is the largest size the 24 bits of an entry can hold and marks a resource whose
    // real size stands in its data. Blocks 1, 2 and 3 put the three at 512, 1024 and 1536.
    RpfImage image = rpfRaw({rpfFolderWords(0, 1, 3), rpfResourceWords(1, 0xFFFFFF, 1, 0, 0),
                             rpfResourceWords(1, 0xFFFFFF, 2, 0, 0), rpfResourceWords(1, 0xFFFFFF, 3, 0, 0)},
                            std::string("\0r\0", 3));
    image.put(512, header);
    image.put(1024, header);
    // The second header ends one byte past the archive, the third lies beyond it.
    image.bytes.resize(1024 + 15);
    RpfReader reader;
    ASSERT_TRUE(openImage(image, reader));
    EXPECT_EQ(reader.entries()[1].size, 0x01234567u);
    EXPECT_EQ(reader.entries()[1].uncompressedSize, 0x01234567u);
    // A header that cannot be read in full leaves the recorded size in place and does not fail the
    // open.
    EXPECT_EQ(reader.entries()[2].size, 0xFFFFFFu);
    EXPECT_EQ(reader.entries()[3].size, 0xFFFFFFu);

    // One byte more and the second header is read.
    image.bytes.resize(1024 + 16);
    image.put(1024, header);
    ASSERT_TRUE(openImage(image, reader));
    EXPECT_EQ(reader.entries()[2].size, 0x01234567u);
}

// Offsets may point into the middle of a name: 1 gives b, the tail of ab. An offset at or past the
// end of the table, such as 5 or 0xFFFF, gives an empty name instead of an error.
TEST_F(RpfReaderTest, NamesRunToTheirNulOrTheEndOfTheTable) {
    // Names table "ab\0cd" (5 bytes, no final NUL).
    const std::string names("ab\0cd", 5);
    RpfImage image = rpfRaw({rpfFolderWords(5, 1, 5), rpfFileWords(0, 0, 0, 0), rpfFileWords(1, 0, 0, 0),
                             rpfFileWords(3, 0, 0, 0), rpfFileWords(5, 0, 0, 0), rpfFileWords(0xFFFF, 0, 0, 0)},
                            names);
    RpfReader reader;
    ASSERT_TRUE(openImage(image, reader));
    const auto& e = reader.entries();
    EXPECT_EQ(e[0].name(), "");  // folder at offset == table size
    EXPECT_EQ(e[1].name(), "ab");
    EXPECT_EQ(e[2].name(), "b");
    EXPECT_EQ(e[3].name(), "cd");  // no NUL: ends with the table
    EXPECT_EQ(e[4].name(), "");
    EXPECT_EQ(e[5].name(), "");
    EXPECT_EQ(reader.nameTable(), names);

    // A copy outlives its reader and keeps its name.
    RpfEntry kept = reader.root().children[2];
    // Children keep table order and begin at entry 1, so children[2] is entry 3, the one named cd.
    reader.close();
    EXPECT_EQ(kept.name(), "cd");
    EXPECT_TRUE(reader.nameTable().empty());
}

TEST_F(RpfReaderTest, EntriesShareOneNameTable) {
    // Many entries naming one long name cost no copies of it.
    const std::string longName(60000, 'n');
    std::vector<RpfWords> entries{rpfFolderWords(0, 1, 2000)};
    for (int i = 0; i < 2000; ++i) entries.push_back(rpfFileWords(1, 0, 0, 0));
    RpfReader reader;
    ASSERT_TRUE(openImage(rpfRaw(entries, std::string(1, '\0') + longName), reader));
    ASSERT_EQ(reader.root().children.size(), 2000u);
    // Equal addresses prove the sharing: each child's name starts at offset 1 of the common table.
    // Copies would take 2000 times 60,000 bytes, about 120 MB.
    for (const RpfEntry& c : reader.root().children) ASSERT_EQ(c.name().data(), reader.nameTable().data() + 1);
}

// ---------------------------------------------------------------- the tree walk

TEST_F(RpfReaderTest, BrokenFolderLinksAreCountedAndTheArchiveStillOpens) {
    const std::string names("\0a\0b\0", 5);
    // A range that leaves the table is dropped whole and counts as one bad link, which is why
    // entry 3 stays unreached in the second row although it exists. Inside the table each entry
    // already reached counts once: a folder claiming entries 0 and 1, the root and itself, gives
    // 2. With 0xFFFFFFFF children, first child plus count would wrap to 0 in 32 bits.
    const struct {
        const char* what;
        std::vector<RpfWords> entries;
        std::uint64_t bad, unreached, rootChildren;
    } cases[] = {
        {"sound", {rpfFolderWords(0, 1, 2), rpfFolderWords(1, 3, 1), rpfFileWords(3, 0, 0, 0), rpfFileWords(3, 0, 0, 0)},
         0, 0, 2},
        {"children run past the table",
         {rpfFolderWords(0, 1, 2), rpfFolderWords(1, 3, 2), rpfFileWords(3, 0, 0, 0), rpfFileWords(3, 0, 0, 0)},
         1, 1, 2},
        {"first child past the table", {rpfFolderWords(0, 1, 1), rpfFolderWords(1, 2, 1)}, 1, 0, 1},
        {"root children past the table", {rpfFolderWords(0, 1, 0xFFFFFFFF)}, 1, 0, 0},
        {"child reached from two folders",
         {rpfFolderWords(0, 1, 2), rpfFolderWords(1, 3, 1), rpfFolderWords(3, 3, 1), rpfFileWords(3, 0, 0, 0)},
         1, 0, 2},
        {"folder containing itself", {rpfFolderWords(0, 1, 1), rpfFolderWords(1, 1, 1)}, 1, 0, 1},
        {"folder containing the root", {rpfFolderWords(0, 1, 1), rpfFolderWords(1, 0, 2)}, 2, 0, 1},
        {"unlinked entries", {rpfFolderWords(0, 1, 1), rpfFileWords(1, 0, 0, 0), rpfFileWords(3, 0, 0, 0)}, 0, 1, 1},
    };
    for (const auto& c : cases) {
        RpfReader reader;
        ASSERT_TRUE(openImage(rpfRaw(c.entries, names), reader)) << c.what;
        EXPECT_EQ(reader.badFolderLinks(), c.bad) << c.what;
        EXPECT_EQ(reader.unreachedEntries(), c.unreached) << c.what;
        EXPECT_EQ(reader.root().children.size(), c.rootChildren) << c.what;
    }
}

// Entry 0 has to be a folder. A folder further on does not replace it, while a root without
// children is enough for an archive to open.
TEST_F(RpfReaderTest, ArchiveWithoutARootFolderIsRefused) {
    RpfReader reader;
    EXPECT_FALSE(openImage(rpfRaw({rpfFileWords(0, 0, 0, 0)}, ""), reader));
    EXPECT_FALSE(openImage(rpfRaw({rpfResourceWords(0, 0, 0, 0, 0), rpfFolderWords(0, 0, 1)}, ""), reader));
    EXPECT_TRUE(openImage(rpfRaw({rpfFolderWords(0, 0, 0)}, ""), reader));
}

TEST_F(RpfReaderTest, FoldersBelowDepth64AreNotWalked) {
    for (int levels : {64, 65, 70}) {
        std::string path;
        for (int i = 0; i < levels; ++i) path += "d/";
        RpfBuilder builder;
        builder.file(path + "leaf.txt", "x");
        RpfReader reader;
        ASSERT_TRUE(openImage(builder.build(), reader)) << levels;
        int files = 0, depth = 0;
        reader.forEachFile([&](const std::string&, const RpfEntry&) { ++files; });
        for (const RpfEntry* f = &reader.root(); !f->children.empty(); f = &f->children[0]) ++depth;
        if (levels == 64) {
            EXPECT_EQ(reader.badFolderLinks(), 0u);
            EXPECT_EQ(reader.unreachedEntries(), 0u);
            EXPECT_EQ(files, 1);
            EXPECT_EQ(depth, 65);  // 64 folders and the file
            ASSERT_NE(reader.findEntry(path + "leaf.txt"), nullptr);
        } else {
            // The folder at depth 65 stays, childless; what lies below it is unreached.
            EXPECT_EQ(reader.badFolderLinks(), 1u) << levels;
            // With 70 levels the folders at depth 66 to 70 and the leaf are missing, 70 - 65 + 1 =
            // 6 entries; with 65 levels it is the leaf alone.
            EXPECT_EQ(reader.unreachedEntries(), static_cast<std::uint64_t>(levels - 65 + 1)) << levels;
            EXPECT_EQ(files, 0);
            EXPECT_EQ(depth, 65);
        }
    }
}

TEST_F(RpfReaderTest, ManyFoldersSharingOneChildRangeAreWalkedInLinearTime) {
    // The root holds m folders; each claims the same k files. The first takes
    // them all, every other one meets k entries already reached: (m - 1) * k
    // bad links, counted without visiting them one by one.
    constexpr std::uint32_t m = 100000, k = 100000;
    std::vector<RpfWords> entries{rpfFolderWords(0, 1, m)};
    for (std::uint32_t i = 0; i < m; ++i) entries.push_back(rpfFolderWords(0, m + 1, k));
    for (std::uint32_t i = 0; i < k; ++i) entries.push_back(rpfFileWords(0, 0, 0, 0));
    RpfReader reader;
    ASSERT_TRUE(openImage(rpfRaw(entries, ""), reader));
    EXPECT_EQ(reader.unreachedEntries(), 0u);
    // 99,999 * 100,000 is 9,999,900,000, more than 32 bits can hold, so the multiplication has to
    // be done in 64 bits.
    EXPECT_EQ(reader.badFolderLinks(), static_cast<std::uint64_t>(m - 1) * k);
    EXPECT_EQ(reader.root().children.size(), m);
    EXPECT_EQ(reader.root().children[0].children.size(), k);
    EXPECT_TRUE(reader.root().children[1].children.empty());
}

TEST_F(RpfReaderTest, FoldersInsideTheirOwnRangeAreCutAtDepth65) {
    // Every entry is a folder whose children are the whole table after the
    // root: a chain of folders at depth 1 to 64 forms, the next is cut.
    constexpr std::uint32_t n = 1000;
    std::vector<RpfWords> entries(n, rpfFolderWords(0, 1, n - 1));
    RpfReader reader;
    ASSERT_TRUE(openImage(rpfRaw(entries, ""), reader));
    // The cut loses no entry: those not taken deep down have still been given a place by the time
    // the walk is done.
    EXPECT_EQ(reader.unreachedEntries(), 0u);
    std::uint64_t chain = 0;
    // The root and the folders at depth 1 to 64 have children, which makes 65 steps; the folder at
    // depth 65 has none and ends the loop.
    for (const RpfEntry* f = &reader.root(); !f->children.empty(); f = &f->children[0]) ++chain;
    EXPECT_EQ(chain, 65u);
    EXPECT_GT(reader.badFolderLinks(), 0u);
}

// ---------------------------------------------------------------- reading data

TEST_F(RpfReaderTest, ReadFileDataRefusesEntriesThatCannotBeRead) {
    const Bytes plain = pattern(5000);
    const Bytes packed = rawDeflate(plain);
    RpfBuilder builder;
    builder.compressedFile("z.bin", plain).file("s.bin", pattern(700)).encryptedFile("e.bin", pattern(10));
    const RpfImage base = builder.build();
    const std::size_t z = base.indexOf("z.bin");
    const std::size_t s = base.indexOf("s.bin");
    const std::uint32_t zBlock = base.word(z, 1) >> 8;
    const std::uint32_t sBlock = base.word(s, 1) >> 8;
    const auto packedSize = static_cast<std::uint32_t>(packed.size());

    struct Case {
        const char* what;
        std::size_t index;
        RpfWords words;
        bool ok;
    };
    // Deflate cannot expand a stream by more than about 1032 to 1, so a claim above this bound can
    // be refused without inflating anything.
    const std::uint32_t bound = packedSize * 1032 + 65536;
    const auto pastEnd = static_cast<std::uint32_t>(base.bytes.size() - sBlock * 512ull + 1);
    const Case cases[] = {
        {"compressed", z, rpfFileWords(1, packedSize, zBlock, 5000), true},
        {"inflates to more than recorded", z, rpfFileWords(1, packedSize, zBlock, 4999), false},
        {"inflates to less than recorded", z, rpfFileWords(1, packedSize, zBlock, 5001), false},
        {"uncompressed size 0", z, rpfFileWords(1, packedSize, zBlock, 0), false},
        {"claims more than deflate can give", z, rpfFileWords(1, packedSize, zBlock, bound + 1), false},
        {"truncated stream", z, rpfFileWords(1, packedSize - 1, zBlock, 5000), false},
        {"not a deflate stream", z, rpfFileWords(1, 700, sBlock, 5000), false},
        {"stored", s, rpfFileWords(1, 0, sBlock, 700), true},
        {"stored, one byte past the end", s, rpfFileWords(1, 0, sBlock, pastEnd), false},
        {"stored, far past the end", s, rpfFileWords(1, 0, 0x7FFFFE, 1), false},
        {"stored, over 512 MiB", s, rpfFileWords(1, 0, sBlock, 0x20000001), false},
        {"encrypted", s, rpfFileWords(1, 0, sBlock, 700, 1), false},
        {"stored, empty", s, rpfFileWords(1, 0, sBlock, 0), true},
    };
    for (const auto& c : cases) {
        RpfImage image = base;
        // Name offsets of the original entry are kept.
        RpfWords w = c.words;
        // The upper half of the first word is left to the case, since it holds the low 16 bits of
        // the compressed size.
        w[0] = (w[0] & 0xFFFF0000u) | (image.word(c.index, 0) & 0xFFFF);
        image.setWords(c.index, w);
        RpfReader reader;
        ASSERT_TRUE(openImage(image, reader)) << c.what;
        Bytes out{1, 2, 3};
        const bool ok = reader.readFileData(reader.entries()[c.index], out);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!ok) {
            EXPECT_TRUE(out.empty()) << c.what;
        }
    }
}

// In the table of the test before, the oversized entry also runs past the end of the file. Here
// the file is long enough, 512 + 0x20000001 bytes for an entry in block 1, so the size limit is
// the one reason left to refuse it.
TEST_F(RpfReaderTest, StoredDataOver512MiBIsNotRead) {
    // A sparse file holds 512 MiB + 1 readable bytes for the entry.
    RpfImage image = rpfRaw({rpfFolderWords(0, 1, 1), rpfFileWords(0, 0, 1, 0x20000001)}, "");
    const auto path = write(image);
    std::filesystem::resize_file(path, 512 + 0x20000001ull);
    RpfReader reader;
    ASSERT_TRUE(reader.open(path));
    Bytes out;
    EXPECT_FALSE(reader.readFileData(reader.entries()[1], out));
}

TEST_F(RpfReaderTest, InflatesEmptyAndLargeFiles) {
    const Bytes big = pattern(3 << 20, 5);
    RpfBuilder builder;
    builder.compressedFile("empty.bin", {}).compressedFile("big.bin", big);
    RpfReader reader;
    ASSERT_TRUE(openImage(builder.build(), reader));
    Bytes out;
    // Success with no bytes is the right answer for an empty file, so callers must go by the
    // return value and not by an empty buffer.
    ASSERT_TRUE(reader.readFile("empty.bin", out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(reader.readFile("big.bin", out));
    EXPECT_EQ(out, big);
}

TEST_F(RpfReaderTest, ReadsNothingWhenClosed) {
    RpfReader reader;
    const auto path = write(sampleArchive());
    ASSERT_TRUE(reader.open(path));
    // Copied, since close() drops the tables that the found entry belongs to.
    const RpfEntry entry = *reader.findEntry("readme.txt");
    reader.close();
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.path(), path);  // kept
    EXPECT_TRUE(reader.entries().empty());
    EXPECT_TRUE(reader.root().children.empty());
    // The root of a closed reader is a default entry, and the default kind is a file, not a
    // folder.
    EXPECT_EQ(reader.root().kind, RpfEntry::kFile);
    EXPECT_EQ(reader.version(), 0u);
    EXPECT_EQ(reader.entryCount(), 0u);
    EXPECT_EQ(reader.sliceSize(), 0u);
    Bytes out;
    EXPECT_FALSE(reader.readFileData(entry, out));

    // A failed open leaves no stream either, and a reader moves with its file.
    EXPECT_FALSE(reader.open(dir_ / "missing.rpf"));
    EXPECT_FALSE(reader.isOpen());
    ASSERT_TRUE(reader.open(path));
    // Moving hands the open file over: the source must report closed, and the target must read
    // without being opened again.
    RpfReader moved(std::move(reader));
    EXPECT_FALSE(reader.isOpen());
    ASSERT_TRUE(moved.readFile("readme.txt", out));
    EXPECT_EQ(text(out), "hello");
}

TEST_F(RpfReaderTest, CopiesOfFoldersKeepTheirTreeAfterTheReaderIsGone) {
    // Entries share their reader's tree and names; a copy (and a copy given a
    // name of its own) must still show the whole subtree once the reader is
    // destroyed, and the flat table's folders show no children.
    RpfEntry root, x64, renamed, assigned;
    {
        RpfReader reader;
        ASSERT_TRUE(openImage(sampleArchive(), reader, "Sample.rpf"));
        for (const RpfEntry& e : reader.entries())
            EXPECT_TRUE(e.children.empty()) << e.name();
        root = reader.root();
        x64 = *reader.findEntry("x64");
        renamed = x64;
        // Renaming touches this copy alone; x64 is checked further down and keeps its name.
        renamed.setName("Renamed");
        // Assigns from a temporary copy, so the entry's own name and its subtree have to survive
        // both the copy and the assignment.
        assigned = RpfEntry(renamed);
    }
    auto names = [](const RpfEntry& folder) {
        std::vector<std::string> out;
        for (const RpfEntry& c : folder.children) out.emplace_back(c.name());
        return out;
    };
    EXPECT_EQ(root.name(), "Sample.rpf");
    EXPECT_EQ(names(root), (std::vector<std::string>{"common", "empty", "readme.txt", "x64"}));
    ASSERT_EQ(root.children.size(), 4u);
    EXPECT_EQ(names(root.children[0]), std::vector<std::string>{"data"});
    EXPECT_EQ(names(root.children[0].children.front()), std::vector<std::string>{"big.meta"});
    EXPECT_TRUE(root.children[1].children.empty());
    for (const RpfEntry* e : {&x64, &renamed, &assigned}) {
        EXPECT_EQ(names(*e), (std::vector<std::string>{"dlc.rpf", "model.ydr"}));
        EXPECT_EQ(e->children.back().kind, RpfEntry::kResource);
        EXPECT_EQ(e->children.end() - e->children.begin(), 2);
    }
    EXPECT_EQ(x64.name(), "x64");
    EXPECT_EQ(renamed.name(), "Renamed");
    EXPECT_EQ(assigned.name(), "Renamed");
}

TEST(RpfEntryTest, DefaultEntryIsAnEmptyFile) {
    RpfEntry e;
    EXPECT_EQ(e.kind, RpfEntry::kFile);
    EXPECT_TRUE(e.name().empty());
    EXPECT_EQ(e.offset + e.size + e.uncompressedSize, 0u);
    EXPECT_FALSE(e.compressed || e.encrypted);
    // A name set by hand belongs to no reader's table. The copy taken next must be independent of
    // its source, so the later rename to other must not reach it.
    e.setName("Own.txt");
    RpfEntry copy = e;
    e.setName("other");
    EXPECT_EQ(copy.name(), "Own.txt");
}

}  // namespace
