#include "platform/pe_image.h"

#include "support/pe_builder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <random>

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
