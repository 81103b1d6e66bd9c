// libFuzzer target: the OpenIV package code (assembly) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/oiv_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return oivfuzz::runAssembly(data, size);
}
