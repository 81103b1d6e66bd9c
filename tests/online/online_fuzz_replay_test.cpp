// Runs sample inputs through the online fuzz targets' entry functions, so every
// build exercises the promises the fuzzers check.
#include <gtest/gtest.h>

#include "fuzz/online_fuzz_entry.h"

namespace {

// Passes the bytes with their length, so zero bytes and invalid UTF-8 reach the target unchanged.
int run(int (*fn)(const std::uint8_t*, std::size_t), const std::string& input) {
    return fn(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(OnlineFuzzReplay, SampleInputsRunClean) {
    // Among the samples are nesting 64 and 65 deep, a repeated name, a lone surrogate, a number
    // too large for a double, a raw 0xff byte in a name, and empty input.
    const std::vector<std::string> json = {
        R"({"a":[1,2.5,"\u00e9",null,true],"b":{"c":{}}})", R"({"a":1,"a":2})", std::string(64, '[') + std::string(64, ']'),
        std::string(65, '[') + std::string(65, ']'), "\"\\ud800\"", "1e999", "-0", "{\"\xff\":1}", "", " "};
    for (const auto& j : json) EXPECT_EQ(run(onlinefuzz::runParseStrict, j), 0);

    // The explicit length of 1 keeps the leading zero byte, which a plain literal would lose.
    const std::vector<std::string> streams = {
        std::string("\x03") + "event: partial\r\ndata: {}\r\n\r\n:c\nevent: end\n\n", std::string("\x00", 1) + "data",
        std::string("\x3f") + std::string(600, 'x') + "\n\n", std::string("\x01") + "data:a\ndata:b\n\nid\nretry: 1\n\n"};
    for (const auto& s : streams) EXPECT_EQ(run(onlinefuzz::runSse, s), 0);

    for (const char* q : {"state=S&code=a", "state=S&error=x", "%", "a=%zz", "&&&", "state=S&state=S",
                                 "state=S&code=a+b", "code=%41&state=%53"})
        EXPECT_EQ(run(onlinefuzz::runQuery, q), 0);

    // Some tokens have empty parts or too few of them, and two are followed by a line break and
    // JSON text.
    for (const char* t : {"a.b.c", "..", "e30.e30.", "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsifQ.e30.AAAA",
                                 "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsifQ.e30.AAAA\n{\"keys\":[{\"kid\":\"k\",\"kty\":\"RSA\",\"n\":\"\",\"e\":\"\"}]}",
                                 "x\n[]"})
        EXPECT_EQ(run(onlinefuzz::runIdToken, t), 0);
}

}  // namespace
