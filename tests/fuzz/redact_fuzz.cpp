// libFuzzer target: the privacy mask on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/diag_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return diagfuzz::runRedact(data, size);
}
