#pragma once
// Small pieces the benchmarks share: a clock, the process's peak memory and
// fast incompressible bytes.
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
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

// Processor time (user and system) of the calling thread so far, and of the
// finished child processes waited for, in seconds.
inline double threadCpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
inline double childrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The process's read calls and bytes read so far (/proc/self/io: syscr and
// rchar); zeros when the file cannot be read.
struct ReadCounts {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
};
inline ReadCounts readCounts() {
    ReadCounts counts;
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") counts.calls = value;
        if (key == "rchar:") counts.bytes = value;
    }
    return counts;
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
