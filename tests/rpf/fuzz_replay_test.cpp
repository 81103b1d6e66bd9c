// Replays the fuzz target's seed inputs (and inputs the fuzzer once found
// troublesome) through the same entry function, so every build exercises it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "fuzz/rpf_fuzz_entry.h"
#include "fuzz/rpf_seeds.h"
#include "fuzz/rpf_write_fuzz_entry.h"
#include "support/scoped_env.h"

namespace {

TEST(RpfFuzzReplay, SeedInputsRunClean) {
    for (const auto& [name, bytes] : rpffuzz::seedInputs()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rpffuzz::runOne(bytes.data(), bytes.size()), 0);
        // Every prefix of a sound archive is a damaged one.
        for (std::size_t cut : {std::size_t{15}, std::size_t{16}, std::size_t{40}, bytes.size() / 2, bytes.size() - 1})
            if (cut < bytes.size()) rpffuzz::runOne(bytes.data(), cut);
    }
}

// The writer and the in-place replacement on every seed and on damaged
// prefixes of them; one run adds a resource of 16 MiB, whose size goes into
// its header.
TEST(RpfFuzzReplay, WriterAndInPlaceReplacementOnTheSeeds) {
    testsupport::setVariable("XDG_CACHE_HOME", (rpffuzz::writeFolder() / "cache").string());
    bool first = true;
    for (const auto& [name, bytes] : rpffuzz::seedInputs()) {
        SCOPED_TRACE(name);
        const auto source = rpffuzz::writeFolder() / "source.rpf";
        {
            std::ofstream out(source, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        const bool huge = first && name == "sample";
        const bool copied = rpffuzz::exerciseWriter(source.string(), bytes.data(), bytes.size(), huge);
        if (name == "sample" || name == "nested_twice") EXPECT_TRUE(copied);
        first = first && name != "sample";
        for (std::size_t cut : {std::size_t{40}, bytes.size() / 2})
            if (cut < bytes.size()) rpffuzz::runWrite(bytes.data(), cut);
    }
}

}  // namespace
