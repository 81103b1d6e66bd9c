#pragma once
// Small pieces the benchmarks share: a clock, the process's peak memory and
// a loopback server answer of a given length.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/tls_server.h"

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

// A 200 answer of `size` pattern bytes with its Content-Length.
inline testsupport::ServerScript patternAnswer(std::uint64_t size) {
    testsupport::ServerScript s;
    s.steps = {testsupport::ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"),
               testsupport::ServerStep::pattern(size)};
    return s;
}

}  // namespace bench
