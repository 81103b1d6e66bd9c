// libFuzzer target: the RPF writer and the in-place replacement, with
// arbitrary bytes as the source archive.
#include <cstddef>
#include <cstdint>

#include "fuzz/rpf_write_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return rpffuzz::runWrite(data, size);
}
