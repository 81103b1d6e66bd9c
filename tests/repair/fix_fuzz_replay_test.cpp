// Replays sample inputs through the repair-package fuzz entry functions, so
// every build exercises the promises the fuzz targets check.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/fix_fuzz_entry.h"
#include "support/archives.h"

namespace {

int run(int (*entry)(const std::uint8_t*, std::size_t), const std::string& s) {
    return entry(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

testsupport::RawZipEntry entry(std::string name, std::string data, std::optional<std::uint64_t> declared = {},
                               bool deflate = false) {
    testsupport::RawZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.declaredSize = declared;
    e.deflate = deflate;
    return e;
}

TEST(FixFuzzReplay, ZipSamples) {
    const std::string good = testsupport::rawZip({entry("a/b.dll", "hello"), entry("c.txt", "", {}, true)});
    std::string truncated = good.substr(0, good.size() - 5);
    std::string flipped = good;
    flipped[20] ^= 0x55;
    for (const std::string& s : {
             std::string(),
             std::string("PK\x05\x06", 4) + std::string(18, '\0'),
             good,
             truncated,
             flipped,
             testsupport::rawZip({entry("big.dll", std::string(70000, 'z'), 10)}),
             testsupport::rawZip({entry("small.dll", "abc", 100, true)}),
             testsupport::rawZip({entry("x", "1", UINT64_MAX), entry("y", "2", 1)}, true),
             testsupport::rawZip({entry("A.dll", "1"), entry("a.DLL", "2")}),
             testsupport::rawZip({entry("../x", "1")}),
         }) {
        EXPECT_EQ(run(fixfuzz::runZip, s), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(fixfuzz::scratch(), ec);
}

TEST(FixFuzzReplay, PathAndHostSamples) {
    for (const std::string& s : {std::string(), std::string("a/./b"), std::string("\\\\x\\y"), std::string("a/../b"),
                                 std::string("./"), std::string("a\0b", 3), std::string("c:/x"), std::string("..a/b..")})
        EXPECT_EQ(run(fixfuzz::runPath, s), 0) << s;
    for (const std::string& s :
         {std::string(), std::string("https://User@Host.Example:80/p?q#f"), std::string("://"), std::string("@@@"),
          std::string("a://b://c"), std::string(".com"), std::string("HTTP://X.Y"), std::string("\xff\xfe://\x80")})
        EXPECT_EQ(run(fixfuzz::runHost, s), 0) << s;
}

}  // namespace
