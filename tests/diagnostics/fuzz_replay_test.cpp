// Replays sample inputs through the diagnostics' fuzz entry functions, so
// every build exercises the promises the fuzz targets check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz/diag_fuzz_entry.h"

namespace {

std::vector<std::string> samples() {
    return {
        "",
        "\n",
        "[12:00] Plugin \"A\" was loaded from \"A.dll\".\r\nA: System.X.YException: m\r\n  at A.B.C()\r\n",
        "UNHANDLED EXCEPTION in fiber\n==========\nException type: System.AException\nStack trace:\n at x\n==========\n",
        "password=\"hunter2\" Bearer abc123defg jane@example.com C:\\Users\\Jane\\x S-1-5-21-1-2",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpM 0123456789abcdef0123456789abcdef",
        std::string("\xff\xfe\x00\x01 C:/users/\xc3\xa9t\xc3\xa9/ \xe2\x82", 23),
        std::string(70000, 'a') + "b",
        "[" + std::string(38, '1') + ":] x\n[1:" + std::string(50, ' ') + "]\n",
    };
}

TEST(DiagnosticsFuzzReplay, SamplesKeepThePromises) {
    for (const std::string& s : samples()) {
        SCOPED_TRACE(s.substr(0, 40));
        const auto* data = reinterpret_cast<const std::uint8_t*>(s.data());
        EXPECT_EQ(diagfuzz::runRedact(data, s.size()), 0);
        EXPECT_EQ(diagfuzz::runLogscan(data, s.size()), 0);
    }
}

}  // namespace
