/*
 * Tests the archive checks at three levels: the structure report of a whole archive, the inflated
 * size of a resource against its declared size, and the question of whether an entry's data can be
 * checked at all. Images are built in memory, damaged by rewriting entry words where a case needs
 * it, written to a temporary folder and opened by a reader. The resource cases come from one
 * shared list, so a loose resource and one inside an archive are held to the same verdicts and
 * sizes. Closed and encrypted archives are tried at every level that takes a reader.
 */
#include "rpf/rpf_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rpf/rpf_reader.h"
#include "support/rpf_fixture.h"
#include "support/tempdir.h"

using namespace testsupport;

namespace {

using Texts = std::vector<std::string>;

// Repeatable noise from a linear congruential generator, so that the deflated data stays long. The
// top byte is taken because the low bits of such a generator repeat after short periods. With seed
// 1 the first x is 1664525 + 1013904223 = 1015568748, and its top byte is 60.
Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    std::uint32_t x = seed;
    for (auto& c : b) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

class RpfCheckTest : public ::testing::Test {
protected:
    // Calls with the same name write the same file again. A test that keeps one reader open while
    // it opens a second image passes another name, so the first file is not rewritten underneath
    // its reader.
    bool openImage(const RpfImage& image, RpfReader& reader, const std::string& name = "check.rpf") {
        return reader.open(image.writeTo(dir_ / name));
    }
    TempDir dir_;
};

// ---------------------------------------------------------------- integrity report

TEST_F(RpfCheckTest, ReportsEachKindOfDamageWithItsText) {
    // Moves the data of `name` to `block` with `size` bytes, keeping its name offset.
    auto place = [](RpfImage& image, const std::string& path, std::uint32_t block, std::uint32_t size) {
        const std::size_t i = image.indexOf(path);
        // The low 16 bits of word 0 are the name offset, the only part of the old entry that
        // survives.
        RpfWords w = rpfFileWords(image.word(i, 0) & 0xFFFF, 0, block, size);
        image.setWords(i, w);
        // Grows the image so that the new range lies inside it and cannot also be reported as
        // outside the archive. Block 12 with 5120 bytes needs 13 * 512 + 5120 = 11776 bytes. The
        // 1ull keeps the sum in 64 bits.
        if (image.bytes.size() < (block + 1ull) * 512 + size) image.bytes.resize((block + 1ull) * 512 + size);
    };
    const struct {
        const char* what;
        std::function<RpfImage()> make;
        // The whole list must match in number, order and wording. An empty list also means that
        // the report's status has to be 1 instead of 2.
        Texts expected;
    } cases[] = {
        {"sound archive",
         [] {
             return RpfBuilder()
                 .file("a.txt", "abc")
                 .compressedFile("d/e.bin", filled(3000, 1))
                 .resource("d/m.ydr", makeResource(0x10, 0, Bytes(131072, 1)))
                 .file("d/zero.bin", Bytes{})
                 .folder("empty")
                 .build();
         },
         {}},
        {"unsorted by bytes",
         [] { return RpfBuilder().keepOrder().file("a", "1").file("B", "2").build(); },
         {"entries are not sorted by name: 'a' before 'B'"}},
        {"upper case first is sorted",
         [] { return RpfBuilder().keepOrder().file("B", "1").file("a", "2").build(); },
         {}},
        {"longer name first",
         [] { return RpfBuilder().keepOrder().folder("d/ab").file("d/a", "1").build(); },
         {"entries are not sorted by name: 'ab' before 'a'"}},
        {"equal names",
         [] {
             // The explicit length 3 keeps the zero bytes that would end a C string. Offset 0 is
             // the root's empty name and offset 1 is "x", which both files use. Equal neighbours
             // count as unsorted.
             return rpfRaw({rpfFolderWords(0, 1, 2), rpfFileWords(1, 0, 0, 0), rpfFileWords(1, 0, 0, 0)},
                           std::string("\0x\0", 3));
         },
         {"entries are not sorted by name: 'x' before 'x'"}},
        {"entry without a name",
         [] { return RpfBuilder().file("a/b/", "1").file("", "2").build(); },
         {"entry without a name in ''", "entry without a name in 'a/b'"}},
        {"data over the header",
         [&] {
             RpfImage image = RpfBuilder().file("d/x.txt", "abc").build();
             // Block 0 holds the header, so even three bytes there collide with it.
             place(image, "d/x.txt", 0, 3);
             return image;
         },
         {"'d/x.txt' overlaps the archive header"}},
        {"empty file at offset 0 is fine",
         [&] {
             RpfImage image = RpfBuilder().file("x.txt", "abc").build();
             // A size of 0 covers no bytes, so the same offset is no overlap here.
             place(image, "x.txt", 0, 0);
             return image;
         },
         {}},
        {"data past the end",
         [&] {
             RpfImage image = RpfBuilder().file("x.txt", "abc").build();
             const auto i = image.indexOf("x.txt");
             // Set directly, because place would enlarge the image to fit. The range ends at byte
             // 512 + 513 = 1025, and the case needs that to be past the end of the image.
             image.setWords(i, rpfFileWords(image.word(i, 0) & 0xFFFF, 0, 1, 513));
             return image;
         },
         {"'x.txt' points outside the archive"}},
        {"data far past the end",
         [&] {
             RpfImage image = RpfBuilder().file("x.txt", "abc").build();
             const auto i = image.indexOf("x.txt");
             // The start is 0x7FFFFE * 512 = 4294966272, just 1024 bytes below 4 GiB, so the range
             // test has to hold near the limit of 32 bits.
             image.setWords(i, rpfFileWords(image.word(i, 0) & 0xFFFF, 0, 0x7FFFFE, 1));
             return image;
         },
         {"'x.txt' points outside the archive"}},
        {"only neighbours in start order are compared",
         [&] {
             // a = blocks [2, 102), b = [12, 22), c = [52, 62).
             RpfImage image = RpfBuilder().file("d/a", "1").file("d/b", "2").file("d/c", "3").build();
             // The first range covers both others, yet one text is expected: in start order a is
             // compared with b, and b with c, which do not touch. The pair a and c is never
             // compared.
             place(image, "d/a", 2, 100 * 512);
             place(image, "d/b", 12, 10 * 512);
             place(image, "d/c", 52, 10 * 512);
             return image;
         },
         {"'d/a' and 'd/b' overlap"}},
        {"the file starting first is named first",
         [&] {
             RpfImage image = RpfBuilder().file("a", "1").file("b", "2").build();
             // The range of b runs from 1024 to 1624 and a starts at 1536, so they overlap by 88
             // bytes. The text follows the start offsets, not the order in the table.
             place(image, "a", 3, 10);
             place(image, "b", 2, 600);
             return image;
         },
         {"'b' and 'a' overlap"}},
        {"touching ranges do not overlap",
         [&] {
             RpfImage image = RpfBuilder().file("a", "1").file("b", "2").build();
             // The first range ends at 2 * 512 + 512 = 1536, exactly where block 3 begins. Ends
             // are exclusive.
             place(image, "a", 2, 512);
             place(image, "b", 3, 1);
             return image;
         },
         {}},
        {"unreached entries and bad links",
         [] {
             // Four entries: the root holds 1 and 2. Entry 1 claims nine children from index 3,
             // which is out of range. Entry 2 claims entry 1, which the root already owns. Both
             // links are dropped, so entry 3 is never reached.
             return rpfRaw({rpfFolderWords(0, 1, 2), rpfFolderWords(1, 3, 9), rpfFolderWords(3, 1, 1),
                            rpfFileWords(1, 0, 0, 0)},
                           std::string("\0a\0b\0", 5));
         },
         {"1 entries are not reachable from the root directory",
          "2 directory links are invalid (out of range, shared or too deep)"}},
    };
    for (const auto& c : cases) {
        RpfReader reader;
        // Opening has to succeed for the damaged images too, since these kinds of damage are left
        // to the report.
        ASSERT_TRUE(openImage(c.make(), reader)) << c.what;
        const RpfReader::IntegrityReport report = reader.integrityReport();
        EXPECT_EQ(report.errors, c.expected) << c.what;
        EXPECT_EQ(report.status, c.expected.empty() ? 1 : 2) << c.what;
    }
}

TEST_F(RpfCheckTest, ReportIsNotCheckedWhenClosedOrEncrypted) {
    RpfReader reader;
    RpfReader::IntegrityReport report = reader.integrityReport();
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.errors, Texts{"archive is not open"});

    // Damage inside an encrypted archive is never looked at.
    RpfImage image = RpfBuilder().keepOrder().file("b", "1").file("a", "2").encryption(kRpfEncryptionNG).build();
    // The names are out of order, which a plain archive would report. Status 3 with no texts keeps
    // "not checked" apart from both sound and damaged.
    ASSERT_TRUE(openImage(image, reader));
    report = reader.integrityReport();
    EXPECT_EQ(report.status, 3);
    EXPECT_TRUE(report.errors.empty());
}

TEST_F(RpfCheckTest, KeepsAtMost200Texts) {
    // 150 unnamed files: 150 texts for the missing names and 149 for the
    // order (equal names), in walk order, cut after 200.
    std::vector<RpfWords> entries{rpfFolderWords(0, 1, 150)};
    for (int i = 0; i < 150; ++i) entries.push_back(rpfFileWords(0, 0, 0, 0));
    RpfReader reader;
    ASSERT_TRUE(openImage(rpfRaw(entries, std::string(1, '\0')), reader));
    const auto report = reader.integrityReport();
    ASSERT_EQ(report.errors.size(), 200u);
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.errors[0], "entry without a name in ''");
    EXPECT_EQ(report.errors[1], "entry without a name in ''");
    // From the second file on, each entry gives a name text and then an order text against its
    // predecessor. Odd indexes are therefore missing names and even ones from 2 on are order
    // texts, which fixes what 198 and 199 must be.
    EXPECT_EQ(report.errors[2], "entries are not sorted by name: '' before ''");
    EXPECT_EQ(report.errors[198], "entries are not sorted by name: '' before ''");
    EXPECT_EQ(report.errors[199], "entry without a name in ''");

    RpfReader::IntegrityReport direct;
    // The cap sits in addError itself and keeps the earliest texts: of "0" to "200" the last one
    // is dropped.
    for (int i = 0; i < 201; ++i) direct.addError(std::to_string(i));
    ASSERT_EQ(direct.errors.size(), 200u);
    EXPECT_EQ(direct.errors.back(), "199");
}

TEST_F(RpfCheckTest, OverlongNamesAreCutInTexts) {
    // A hostile name table cannot make texts of many megabytes.
    const std::string longName(100000, 'n');
    RpfReader reader;
    ASSERT_TRUE(openImage(rpfRaw({rpfFolderWords(0, 1, 2), rpfFileWords(1, 0, 0, 0), rpfFileWords(1, 0, 0, 0)},
                                 std::string(1, '\0') + longName),
                          reader));
    const auto report = reader.integrityReport();
    ASSERT_EQ(report.errors.size(), 1u);
    const std::string& t = report.errors[0];
    // Uncut, the two names alone would take 200000 characters. Each is shortened and marked with
    // "..." inside its quotes.
    EXPECT_LT(t.size(), 9000u);
    EXPECT_EQ(t.rfind("entries are not sorted by name: 'nnnn", 0), 0u);
    EXPECT_NE(t.find("...' before 'nnn"), std::string::npos);
}

// ---------------------------------------------------------------- resource checks

TEST(RpfFlagsTest, DeclaredSizes) {
    // The low four bits are a shift applied to a unit of 512 bytes, and the other bits add up a
    // number of units: bit 4 counts 256, bit 27 counts 1, bit 26 counts 2. For 0x0FFFFFFF the
    // units are 15 + 2032 + 2016 + 960 + 384 + 256 = 5663, and the size passes 32 bits.
    const struct {
        std::uint32_t flags;
        std::uint64_t size;
    } cases[] = {
        {0, 0},
        {0x10, 131072},                        // 256 x 512
        {0x11, 262144},                        // base doubled
        {0x08000000, 512},                     // bit 27
        {0x04000000, 1024},                    // bit 26
        {0x01000000, 4096},                    // bit 24
        {0x00FE0000, 16ull * 127 * 512},       // bits 17-23
        {0x0001F800, 32ull * 63 * 512},        // bits 11-16
        {0x00000780, 64ull * 15 * 512},        // bits 7-10
        {0x00000060, 128ull * 3 * 512},        // bits 5-6
        {0xF0000010, 131072},                  // bits 28-31 unused
        {0x0800000F, 512ull << 15},
        {0x0FFFFFFF, (512ull << 15) * 5663},   // everything: no 32-bit overflow
    };
    for (const auto& c : cases) EXPECT_EQ(rpfFlagsSize(c.flags), c.size) << std::hex << c.flags;
    // The two flag words are sized separately and then added.
    EXPECT_EQ(rpfDeclaredSize(0x10, 0x08000000), 131072u + 512u);
}

struct ResourceCase {
    const char* what;
    Bytes stream;
    RpfResourceCheck verdict;
    std::uint64_t actual;  // checked unless the verdict is Undecodable
    // Set when inflating stopped early, so that the size found is only a lower bound and the field
    // actual is not compared.
    bool atLeast;
};

std::vector<ResourceCase> resourceCases() {
    const std::uint64_t declared = 131072;  // system flags 0x10
    Bytes truncated = rawDeflate(filled(declared, 3));
    // Without its last bytes the stream has no end, which must count as undecodable and not as too
    // little data.
    truncated.resize(truncated.size() - 8);
    // 131072 + 16777216 + 300000 bytes. The extra 300000 are far more than expectSizes allows past
    // the limit, so a check that inflates to the end fails. Zeros at level 9 keep the stream
    // small.
    const std::uint64_t runaway = declared + 0x1000000 + 300000;
    // The bytes 0xFF in the last case begin with block type 3, which deflate reserves, so decoding
    // fails at the first block.
    return {
        {"exact", rawDeflate(filled(declared, 3)), RpfResourceCheck::Ok, declared, false},
        {"one byte less", rawDeflate(filled(declared - 1, 3)), RpfResourceCheck::LessData, declared - 1, false},
        {"one byte more", rawDeflate(filled(declared + 1, 3)), RpfResourceCheck::MoreData, declared + 1, false},
        {"empty pages", rawDeflate({}), RpfResourceCheck::LessData, 0, false},
        {"runs 16 MiB past the declared size", rawDeflate(Bytes(runaway, 0), 9), RpfResourceCheck::MoreData, 0,
         true},
        {"truncated stream", truncated, RpfResourceCheck::Undecodable, 0, false},
        {"not deflate", Bytes(64, 0xFF), RpfResourceCheck::Undecodable, 0, false},
    };
}

void expectSizes(const ResourceCase& c, RpfResourceCheck verdict, const RpfResourceSizes& sizes) {
    EXPECT_EQ(verdict, c.verdict) << c.what;
    // The declared size is expected even for an undecodable stream, since it comes from the flags
    // and not from the data.
    EXPECT_EQ(sizes.declared, 131072u) << c.what;
    EXPECT_EQ(sizes.atLeast, c.atLeast) << c.what;
    if (c.atLeast) {
        // Inflating must go past the 16 MiB allowance and stop within the next 32 KiB.
        EXPECT_GT(sizes.actual, sizes.declared + 0x1000000) << c.what;
        EXPECT_LE(sizes.actual, sizes.declared + 0x1000000 + 32768) << c.what;
    } else if (c.verdict != RpfResourceCheck::Undecodable) {
        EXPECT_EQ(sizes.actual, c.actual) << c.what;
    }
}

TEST(RpfLooseResourceTest, InflatesAndCountsAgainstTheHeaderFlags) {
    for (const auto& c : resourceCases()) {
        const Bytes rsc = resourceWithStream(0x10, 0, c.stream);
        RpfResourceSizes sizes;
        // A leftover value shows up if the check forgets to set the field, above all in the "empty
        // pages" case, where the right answer is 0.
        sizes.actual = 99;
        expectSizes(c, rpfCheckLooseResource(rsc.data(), rsc.size(), &sizes), sizes);
        EXPECT_EQ(rpfCheckLooseResource(rsc.data(), rsc.size(), nullptr), c.verdict) << c.what;
    }
    // Flags come from the data, and the magic is the caller's business.
    Bytes other = resourceWithStream(0x11, 0, rawDeflate(Bytes(262144, 1)));
    other[0] = 'X';
    EXPECT_EQ(rpfCheckLooseResource(other.data(), other.size(), nullptr), RpfResourceCheck::Ok);

    RpfResourceSizes sizes;
    // With no stream behind the header the declared size is reset to 0, unlike for a truncated
    // stream, where it stays filled in.
    sizes.declared = 5;
    const Bytes header = resourceWithStream(0x10, 0, {});
    EXPECT_EQ(rpfCheckLooseResource(header.data(), header.size(), &sizes), RpfResourceCheck::Undecodable);
    EXPECT_EQ(sizes.declared, 0u);
    EXPECT_EQ(rpfCheckLooseResource(nullptr, 100, &sizes), RpfResourceCheck::Undecodable);
}

TEST_F(RpfCheckTest, CheckResourceReadsTheEntryFromTheArchive) {
    const auto cases = resourceCases();
    RpfBuilder builder;
    for (std::size_t i = 0; i < cases.size(); ++i)
        // The entry's own flags count, not those in the stored header.
        builder.resource("r" + std::to_string(i) + ".ydr", resourceWithStream(0x77, 0x12, cases[i].stream), 0x10, 0);
    builder.file("plain.bin", Bytes(100, 1));
    RpfReader reader;
    ASSERT_TRUE(openImage(builder.build(), reader));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RpfEntry* e = reader.findEntry("r" + std::to_string(i) + ".ydr");
        ASSERT_NE(e, nullptr);
        RpfResourceSizes sizes;
        expectSizes(cases[i], reader.checkResource(*e, &sizes), sizes);
    }

    // Entries that cannot be checked at all.
    const RpfEntry good = *reader.findEntry("r0.ydr");
    auto verdict = [&](const RpfReader& r, const RpfEntry& e) { return r.checkResource(e, nullptr); };
    EXPECT_EQ(verdict(reader, good), RpfResourceCheck::Ok);
    EXPECT_EQ(verdict(reader, *reader.findEntry("plain.bin")), RpfResourceCheck::Undecodable);
    RpfEntry e = good;
    // Room for the resource header only, with nothing left to inflate.
    e.size = 16;
    EXPECT_EQ(verdict(reader, e), RpfResourceCheck::Undecodable);
    e = good;
    // The entry ends one byte past the archive.
    e.size = reader.sliceSize() - e.offset + 1;
    EXPECT_EQ(verdict(reader, e), RpfResourceCheck::Undecodable);
    e = good;
    // Starts past the end, where subtracting the offset from the archive size would wrap around.
    e.offset = reader.sliceSize() + 512;
    EXPECT_EQ(verdict(reader, e), RpfResourceCheck::Undecodable);
    e = good;
    // One byte above 512 MiB, far more than the archive holds.
    e.size = 0x20000001;
    EXPECT_EQ(verdict(reader, e), RpfResourceCheck::Undecodable);
    // Reading stops at the entry's end, even when more stream follows in the file.
    e = good;
    e.size -= 8;
    EXPECT_EQ(verdict(reader, e), RpfResourceCheck::Undecodable);

    RpfReader closed;
    EXPECT_EQ(verdict(closed, good), RpfResourceCheck::Undecodable);
    // The same builder with encryption set gives an archive with the same entries, so the refusal
    // comes from the encryption and not from a missing entry.
    RpfImage encrypted = builder.encryption(kRpfEncryptionAES).build();
    RpfReader locked;
    ASSERT_TRUE(openImage(encrypted, locked, "locked.rpf"));
    EXPECT_EQ(verdict(locked, good), RpfResourceCheck::Undecodable);
}

TEST_F(RpfCheckTest, CheckEntryDataTellsWhatCannotBeChecked) {
    const Bytes rsc = makeResource(0x10, 0, Bytes(131072, 2));
    const RpfImage image = RpfBuilder()
                               .resource("s/script.ysc", rsc)
                               .resource("s/UPPER.YSC", rsc)
                               .resource("s/.ysc", rsc)
                               .resource("s/ysc", rsc)
                               .resource("s/model.ydr", rsc)
                               .file("s/plain.ysc", "x")
                               .file("s/plain.txt", "x")
                               .encryptedFile("s/secret.bin", Bytes(16, 1))
                               .build();
    RpfReader reader;
    ASSERT_TRUE(openImage(image, reader));
    // 0 is for a folder, 1 for data that cannot be checked and 2 for data that can. A resource
    // gives 1 when its name ends in ".ysc" in either case, even if nothing precedes the dot.
    // "s/ysc" lacks the dot, and "s/plain.ysc" is not a resource, so both give 2.
    const struct {
        const char* path;
        int expected;
    } cases[] = {
        {"s", 0},           {"s/script.ysc", 1}, {"s/UPPER.YSC", 1}, {"s/.ysc", 1},       {"s/ysc", 2},
        {"s/model.ydr", 2}, {"s/plain.ysc", 2},  {"s/plain.txt", 2}, {"s/secret.bin", 1},
    };
    for (const auto& c : cases) {
        const RpfEntry* e = reader.findEntry(c.path);
        ASSERT_NE(e, nullptr) << c.path;
        EXPECT_EQ(reader.checkEntryData(*e), c.expected) << c.path;
    }
    const RpfEntry file = *reader.findEntry("s/plain.txt");
    const RpfEntry folder = *reader.findEntry("s");
    RpfReader closed;
    EXPECT_EQ(closed.checkEntryData(file), 1);
    // A folder gives 0 before the state of the reader matters, while a file needs an open,
    // unencrypted archive.
    EXPECT_EQ(closed.checkEntryData(folder), 0);
    RpfImage encrypted = image;
    // Only the encryption word of the header changes, so the entry taken from the plain archive
    // still describes the same place.
    encrypted.setHeader(3, kRpfEncryptionNG);
    RpfReader locked;
    ASSERT_TRUE(openImage(encrypted, locked, "locked.rpf"));
    EXPECT_EQ(locked.checkEntryData(file), 1);
}

}  // namespace
