// libFuzzer target: the online services' reader (strict) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/online_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return onlinefuzz::runParseStrict(data, size);
}
