/*
 * libFuzzer target: reads each input as one plan time text.
 */
#include "fuzz/repair_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return repairfuzz::runParseTime(data, size);
}
