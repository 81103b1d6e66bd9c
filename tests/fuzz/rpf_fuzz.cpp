// libFuzzer target: the RPF reader and its checks on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/rpf_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return rpffuzz::runOne(data, size);
}
