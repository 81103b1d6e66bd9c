#include "platform/pe_image.h"

#include "support/pe_builder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <random>

#include <sys/stat.h>

namespace {

using testsupport::buildPe;
using testsupport::PeSpec;
using Version = std::array<std::uint16_t, 4>;

std::optional<Version> versionOf(const std::vector<std::uint8_t>& bytes) {
    return platform::peFileVersion(platform::PeBytes(bytes.data(), bytes.size()));
}

TEST(PeImageTest, ReadsTheFixedFileVersionOfPe32AndPe32Plus) {
    for (bool plus : {true, false}) {
        PeSpec spec;
        spec.pe32Plus = plus;
        spec.fileVersion = Version{1, 0, 3095, 7};
        const auto v = versionOf(buildPe(spec).bytes);
        ASSERT_TRUE(v.has_value()) << plus;
        EXPECT_EQ(*v, (Version{1, 0, 3095, 7}));  // the file version, not the product version
    }
}

TEST(PeImageTest, NoResourceOrNoPeGivesNone) {
    PeSpec spec;
    EXPECT_FALSE(versionOf(buildPe(spec).bytes));
    EXPECT_FALSE(versionOf({}));
    EXPECT_FALSE(versionOf(std::vector<std::uint8_t>(100, 'M')));
}

TEST(PeImageTest, DamagedFieldsGiveNoneWithoutReadingOutside) {
    PeSpec spec;
    spec.fileVersion = Version{2, 1, 0, 0};
    const auto good = buildPe(spec);
    struct Case {
        const char* what;
        std::function<void(testsupport::PeFile&)> damage;
    } cases[] = {
        {"PE offset far out", [](auto& f) { f.put32(60, 0xFFFFFFF0u); }},
        {"section count 0", [](auto& f) { f.put16(f.peOffset + 6, 0); }},
        {"section count 200", [](auto& f) { f.put16(f.peOffset + 6, 200); }},
        {"section raw pointer out", [](auto& f) { f.put32(f.sectionTable + 20, 0xFFFFFF00u); }},
        {"resource directory address out", [](auto& f) { f.put32(f.optionalHeader + 108 + 4 + 16, 0x7FFFFFFFu); }},
        {"resource subdirectory offset out", [](auto& f) { f.put32(f.resources + 20, 0x8FFFFFF0u); }},
        {"data entry size huge", [](auto& f) { f.put32(f.resources + 0x48 + 4, 0xFFFFFFFFu); }},
        {"fixed info signature", [](auto& f) { f.put32(f.fixedInfo, 0x12345678u); }},
        {"value length short", [](auto& f) { f.put16(f.resources + 0x58 + 2, 10); }},
        {"optional header size 0", [](auto& f) { f.put16(f.peOffset + 20, 0); }},
        {"directory count 2", [](auto& f) { f.put32(f.optionalHeader + 108, 2); }},
    };
    for (const auto& c : cases) {
        auto file = good;
        c.damage(file);
        EXPECT_FALSE(versionOf(file.bytes)) << c.what;
    }
    // Sizes and counts beyond the data are read only as far as the data goes.
    auto file = good;
    file.put32(file.sectionTable + 16, 0xFFFFFFFFu);
    file.put16(file.resources + 14, 0xFFFF);
    EXPECT_TRUE(versionOf(file.bytes));
    file.put16(file.resources + 14, 0);
    EXPECT_FALSE(versionOf(file.bytes));
    // Every truncation of a good file reads safely.
    for (std::size_t n = 0; n < good.fixedInfo + 16; n += 7) {
        std::vector<std::uint8_t> cut(good.bytes.begin(), good.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(versionOf(cut)) << n;
    }
}

TEST(PeImageTest, RandomByteFlipsNeverReadOutOfBounds) {
    PeSpec spec;
    spec.fileVersion = Version{1, 2, 3, 4};
    spec.dotnet = true;
    spec.assemblyName = "Plugin";
    const auto good = buildPe(spec);
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        auto bytes = good.bytes;
        // Damage the headers and tables, where the reader looks.
        for (int k = 0; k < 4; ++k) {
            const std::size_t at = rng() % std::min<std::size_t>(bytes.size(), 0x800);
            bytes[at] = static_cast<std::uint8_t>(rng());
        }
        (void)versionOf(bytes);  // ASan and UBSan judge
    }
}

TEST(PeImageTest, ReadsFromAFileWithoutLoadingItWhole) {
    testsupport::TempDir dir;
    const auto exe = testsupport::writeVersionedExe(dir / "GTA5.exe", Version{1, 0, 3095, 0});
    const auto v = platform::peFileVersionOfFile(exe);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[2], 3095);
    EXPECT_FALSE(platform::peFileVersionOfFile(dir / "missing.exe"));
    EXPECT_FALSE(platform::peFileVersionOfFile(dir.path()));  // a folder
}

TEST(PeImageTest, MapsAddressesOnlyInsideRawData) {
    PeSpec spec;
    spec.fileVersion = Version{1, 0, 0, 0};
    const auto file = buildPe(spec);
    platform::PeBytes bytes(file.bytes.data(), file.bytes.size());
    platform::PeHeaders h;
    ASSERT_EQ(platform::readPeHeaders(bytes, h), platform::PeResult::ok);
    ASSERT_EQ(platform::readPeSections(bytes, h), platform::PeResult::ok);
    std::uint64_t off = 0;
    EXPECT_TRUE(platform::peMapRange(bytes, h, 0x2000, 16, off));
    EXPECT_EQ(off, 0x400u);
    const std::uint32_t raw = h.sections[0].sizeOfRawData;
    EXPECT_TRUE(platform::peMapRange(bytes, h, 0x2000 + raw - 4, 4, off));
    EXPECT_FALSE(platform::peMapRange(bytes, h, 0x2000 + raw - 4, 5, off));
    EXPECT_FALSE(platform::peMapRange(bytes, h, 0x1000, 4, off));
    EXPECT_FALSE(platform::peMapRange(bytes, h, 0x2000, ~std::uint64_t{0}, off));
}

}  // namespace

namespace {

std::string stringOf(const std::vector<std::uint8_t>& bytes, std::u16string_view key) {
    return platform::peVersionString(platform::PeBytes(bytes.data(), bytes.size()), key);
}

PeSpec stringSpec() {
    PeSpec spec;
    spec.fileVersion = Version{1, 2, 3, 4};
    spec.translations = {0x04B00409u};
    spec.versionStrings = {{"FileDescription", "Ultimate ASI Loader"},
                           {"InternalName", "PoliceTools"},
                           {"ProductName", "Police Tools \xC3\x9C \xF0\x9F\x9A\x93"}};
    return spec;
}

}  // namespace

TEST(PeImageTest, ReadsVersionStringsOfTheFirstTranslation) {
    const auto file = buildPe(stringSpec());
    EXPECT_EQ(stringOf(file.bytes, u"InternalName"), "PoliceTools");
    EXPECT_EQ(stringOf(file.bytes, u"FileDescription"), "Ultimate ASI Loader");
    EXPECT_EQ(stringOf(file.bytes, u"ProductName"), "Police Tools \xC3\x9C \xF0\x9F\x9A\x93");  // surrogate pair
    EXPECT_EQ(stringOf(file.bytes, u"internalname"), "PoliceTools");  // keys as the system compares them
    EXPECT_EQ(stringOf(file.bytes, u"CompanyName"), "");
    // The fixed part is still read from the larger block.
    EXPECT_EQ(versionOf(file.bytes), (Version{1, 2, 3, 4}));

    struct Case {
        const char* what;
        std::function<void(PeSpec&)> change;
        const char* internalName;
    } cases[] = {
        {"table key in upper case", [](PeSpec& s) { s.stringTableKey = "040904B0"; }, "PoliceTools"},
        {"first of two translations names the table",
         [](PeSpec& s) { s.translations = {0x04E40407u, 0x04B00409u}; }, "PoliceTools"},
        {"first translation names another table",
         [](PeSpec& s) {
             s.translations = {0x04E40407u, 0x04B00409u};
             s.stringTableKey = "040904b0";
         },
         ""},
        {"empty translation table", [](PeSpec& s) { s.translations.clear(); }, ""},
        {"no VarFileInfo", [](PeSpec& s) { s.noTranslation = true; }, ""},
        {"empty value", [](PeSpec& s) { s.versionStrings = {{"InternalName", ""}}; }, ""},
        {"no strings", [](PeSpec& s) { s.versionStrings.clear(); }, ""},
        {"no version resource", [](PeSpec& s) { s.fileVersion.reset(); }, ""},
    };
    for (const auto& c : cases) {
        PeSpec spec = stringSpec();
        c.change(spec);
        EXPECT_EQ(stringOf(buildPe(spec).bytes, u"InternalName"), c.internalName) << c.what;
    }
}

TEST(PeImageTest, DamagedVersionStringsGiveEmptyWithoutReadingOutside) {
    const auto good = buildPe(stringSpec());
    ASSERT_NE(good.stringTable, 0u);
    ASSERT_NE(good.varFileInfo, 0u);
    // The first String node of the table: after the table's header and its
    // 9-character key with terminator (24 bytes), on a 4-byte boundary.
    const std::uint64_t firstString = good.stringTable + 24;
    struct Case {
        const char* what;
        std::function<void(testsupport::PeFile&)> damage;
    } cases[] = {
        {"StringFileInfo longer than the block", [](auto& f) { f.put16(f.stringFileInfo, 0xFFFF); }},
        {"table longer than its parent", [](auto& f) { f.put16(f.stringTable, 0xFFF0); }},
        {"table length 0", [](auto& f) { f.put16(f.stringTable, 0); }},
        {"table length below its header", [](auto& f) { f.put16(f.stringTable, 4); }},
        {"VarFileInfo longer than the block", [](auto& f) { f.put16(f.varFileInfo, 0xFFFF); }},
        {"root length cut before the strings", [](auto& f) { f.put16(f.versionInfo, 0x5C); }},
        {"root key changed", [](auto& f) { f.put16(f.versionInfo + 6, 'X'); }},
        {"data entry larger than the file", [](auto& f) { f.put32(f.resourceDataEntry + 4, 0x7FFFFFFFu); }},
        {"data entry shorter than the root node", [](auto& f) { f.put32(f.resourceDataEntry + 4, 5); }},
    };
    for (const auto& c : cases) {
        auto file = good;
        c.damage(file);
        // FileDescription is the first string; InternalName lies behind it.
        EXPECT_EQ(stringOf(file.bytes, u"InternalName"), "") << c.what;
    }
    // A key without its terminator inside its node: the walk stops there.
    {
        auto file = good;
        file.put16(firstString, 8);  // only the header and one key character
        EXPECT_EQ(stringOf(file.bytes, u"InternalName"), "");
        EXPECT_EQ(stringOf(file.bytes, u"FileDescription"), "");
    }
    // A value without its terminator ends with its node, never beyond it.
    {
        auto file = good;
        // FileDescription: header 6, key 16 characters + terminator = 38, padded to 40, then the value.
        file.put16(firstString, 40 + 2 * 8);  // room for 8 characters of the value
        file.put16(firstString + 2, 200);      // a value length far beyond the node
        EXPECT_EQ(stringOf(file.bytes, u"FileDescription"), "Ultimate");
    }
    // A String node whose length is less than the next node's offset needs:
    // walking goes on from the node's own end, never backwards or in place.
    {
        auto file = good;
        file.put16(firstString, 6);
        EXPECT_EQ(stringOf(file.bytes, u"InternalName"), "");
    }
    // Every truncation of a good file reads safely.
    for (std::size_t n = 0; n < good.bytes.size(); n += 5) {
        std::vector<std::uint8_t> cut(good.bytes.begin(), good.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        (void)stringOf(cut, u"ProductName");
    }
    // Random damage of the version block: ASan and UBSan judge.
    std::mt19937 rng(2026);
    const std::size_t blockEnd = std::min<std::size_t>(good.bytes.size(), good.versionInfo + 0x200);
    for (int round = 0; round < 4000; ++round) {
        auto bytes = good.bytes;
        for (int k = 0; k < 3; ++k) {
            const std::size_t at = good.versionInfo + rng() % (blockEnd - good.versionInfo);
            bytes[at] = static_cast<std::uint8_t>(rng());
        }
        (void)stringOf(bytes, u"ProductName");
        (void)stringOf(bytes, u"InternalName");
    }
}

TEST(PeImageTest, LoopingResourceDirectoriesEndTheWalk) {
    const auto good = buildPe(stringSpec());
    // The id directory points back to the root, and the language directory to the id directory.
    auto file = good;
    file.put32(file.resources + 20, 0x80000000u);
    EXPECT_EQ(stringOf(file.bytes, u"InternalName"), "");
    file = good;
    file.put32(file.resources + 0x18 + 20, 0x80000018u);
    EXPECT_EQ(stringOf(file.bytes, u"InternalName"), "");
    file = good;
    file.put32(file.resources + 0x30 + 20, 0x80000030u);
    EXPECT_EQ(stringOf(file.bytes, u"InternalName"), "");
    // A directory claiming 65,535 entries of each kind is read only as far as its data goes.
    file = good;
    file.put16(file.resources + 12, 0xFFFF);
    file.put16(file.resources + 14, 0xFFFF);
    (void)stringOf(file.bytes, u"InternalName");
}

TEST(PeImageTest, VersionStringsOfFilesOnDisk) {
    testsupport::TempDir dir;
    const auto dll = testsupport::writePe(dir / "plugins" / "PoliceTools.dll", stringSpec());
    EXPECT_EQ(platform::peVersionStringOfFile(dll, u"InternalName"), "PoliceTools");
    EXPECT_EQ(platform::peVersionStringOfFile(dir / "missing.dll", u"InternalName"), "");
    EXPECT_EQ(platform::peVersionStringOfFile(dir.path(), u"InternalName"), "");
    // A FIFO named like a plugin is not opened for a blocking read.
    const auto fifo = dir / "plugins" / "Fifo.dll";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(platform::peVersionStringOfFile(fifo, u"InternalName"), "");
}
