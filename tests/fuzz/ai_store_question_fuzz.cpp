// libFuzzer target: the AI Repair store's reader (question) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/ai_store_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return aistorefuzz::runQuestion(data, size);
}
