// libFuzzer target: the OpenIV package code (text) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/oiv_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return oivfuzz::runText(data, size);
}
