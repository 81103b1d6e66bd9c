#pragma once
// Small pieces the benchmarks share: a clock, the process's peak memory and
// fast incompressible bytes.
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process's peak resident memory so far, in KiB.
inline long peakKib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Fills the buffer with incompressible bytes, fast: xorshift words from `state`.
inline void fillRandom(std::vector<char>& buffer, std::uint64_t& state) {
    auto* words = reinterpret_cast<std::uint64_t*>(buffer.data());
    for (std::size_t i = 0; i < buffer.size() / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
    }
}

}  // namespace bench
