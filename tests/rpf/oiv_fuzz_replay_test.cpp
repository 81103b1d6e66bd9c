// Runs sample inputs through the OpenIV fuzz targets' entry functions, so every
// build exercises the promises the fuzzers check.
#include <gtest/gtest.h>

#include "fuzz/oiv_fuzz_entry.h"
#include "support/oiv_fixture.h"

namespace {

int run(int (*fn)(const std::uint8_t*, std::size_t), const std::string& input) {
    return fn(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

TEST(OivFuzzReplay, SampleInputsRunClean) {
    const std::string assembly = testsupport::AssemblyBuilder()
                                     .name("n")
                                     .add("a\\b.txt", "/x64/c.txt")
                                     .beginArchive("update/update.rpf", true)
                                     .text("common/data/dlclist.xml",
                                           testsupport::insertLine("after", "a*", "b", "mask") +
                                               testsupport::deleteLine("c"))
                                     .endArchive()
                                     .defragment("x.rpf")
                                     .build();
    for (std::size_t cut = 0; cut <= assembly.size(); cut += 7) EXPECT_EQ(run(oivfuzz::runAssembly, assembly.substr(0, cut)), 0);
    EXPECT_EQ(run(oivfuzz::runAssembly, assembly), 0);

    for (const std::string& path : std::vector<std::string>{"a/b", "\\\\a\\b", "a//b", "..", "a/./b", std::string(2000, 'x'), std::string("\0", 1)})
        EXPECT_EQ(run(oivfuzz::runPath, path), 0);

    const std::string texts[] = {
        "a\nb\n\xFF\x00\x01" "a\x01x\xFE\x02\x00" "b",
        "\xEF\xBB\xBF" "a\r\nb\xFF\x01\x02" "a*\x01y\xFE\x03\x00" "z",
        "\xFF\x02\x02*",
        "a\nb",
        // Found by the fuzzer: after the first line is deleted the text starts
        // with the bytes of a byte order mark.
        std::string("\n\xEF\xBB\xBF\n\x8A\xFF.\0\x01", 10),
    };
    for (const std::string& t : texts) EXPECT_EQ(run(oivfuzz::runText, t), 0);
}
