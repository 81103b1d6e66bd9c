/*
 * libFuzzer target: reads each input as a URL for the host checks.
 */
#include "fuzz/fix_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fixfuzz::runHost(data, size);
}
