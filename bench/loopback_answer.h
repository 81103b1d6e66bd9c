#pragma once
// The loopback server's answer the download benchmarks measure.
#include <cstdint>
#include <string>

#include "support/tls_server.h"

namespace bench {

// A 200 answer of `size` pattern bytes with its Content-Length.
inline testsupport::ServerScript patternAnswer(std::uint64_t size) {
    testsupport::ServerScript s;
    s.steps = {testsupport::ServerStep::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"),
               testsupport::ServerStep::pattern(size)};
    return s;
}

}  // namespace bench
