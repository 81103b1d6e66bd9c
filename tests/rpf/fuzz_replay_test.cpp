// Replays the fuzz target's seed inputs (and inputs the fuzzer once found
// troublesome) through the same entry function, so every build exercises it.
#include <gtest/gtest.h>

#include "fuzz/rpf_fuzz_entry.h"
#include "fuzz/rpf_seeds.h"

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

}  // namespace
