// libFuzzer target: the log parser and the diagnostic rules on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/diag_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return diagfuzz::runLogscan(data, size);
}
