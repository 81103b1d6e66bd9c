/*
 * Checks the hashing, encoding, random, UUID, PKCE and per-user protection helpers. Where a
 * standard gives test values they are compared exactly; random output is checked by its length,
 * alphabet and lack of repeats. Most helpers that can fail return a bool and fill an output
 * string, while the file digest signals failure by an empty string. The protection tests share a
 * fixture that moves the user's data folder to a temporary one, and they require that a failed
 * unprotect leaves its output as it was.
 */
#include "foundation/crypto.h"

#include "platform/dataprotect.h"
#include "support/tempdir.h"
#include "support/scoped_env.h"
#include "support/special_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace {

using testsupport::TempDir;

struct Md5Vector {
    std::string message;
    const char* hex;
};

// RFC 1321, appendix A.5.
const Md5Vector kMd5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(CryptoTest, Md5Rfc1321Vectors) {
    TempDir dir;
    int n = 0;
    for (const auto& v : kMd5Vectors) {
        SCOPED_TRACE(v.message);
        // Each message is hashed in one call, byte by byte and from a file, and the three digests
        // must agree. A state carries all it has been fed, so each digest starts with a new one.
        Md5State whole;
        md5Update(whole, v.message);
        EXPECT_EQ(md5ToHex(md5Final(whole)), v.hex);

        Md5State bytewise;
        // Single bytes exercise the buffer that gathers 64-byte blocks; the 80-character message
        // crosses a block boundary. The 62-character one leaves no room for the padding byte and
        // the 8-byte length (62 + 1 + 8 = 71), so it needs a second block at the end.
        for (char c : v.message) md5Update(bytewise, &c, 1);
        EXPECT_EQ(md5ToHex(md5Final(bytewise)), v.hex);

        const auto file = dir.write("v" + std::to_string(n++), v.message);
        EXPECT_EQ(md5File(file), v.hex);
    }
}

TEST(CryptoTest, Md5FileAcrossPiecesAndFailures) {
    TempDir dir;
    // Longer than one 64 KiB read piece, not a multiple of it.
    std::string content(200000, '\0');
    // i * 7 alone would repeat every 256 bytes and make all 64 KiB pieces alike. The second term
    // grows by 32 from one piece to the next, so a piece that is read twice, skipped or swapped
    // changes the digest. 200000 bytes are three full pieces and 3392 bytes.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 11));
    const auto file = dir.write("big.bin", content);
    Md5State state;
    md5Update(state, content);
    EXPECT_EQ(md5File(file), md5ToHex(md5Final(state)));

    // Failure is an empty string, which cannot be taken for the digest of an empty file, as that
    // has 32 characters.
    EXPECT_EQ(md5File(dir / "missing.bin"), "");
    std::filesystem::create_directories(dir / "folder");
    EXPECT_EQ(md5File(dir / "folder"), "");  // a read error, never a digest
    if (testsupport::kPosixFiles) {
        ASSERT_TRUE(testsupport::makeFifo(dir / "pipe"));
        EXPECT_EQ(md5File(dir / "pipe"), "");  // returns at once, no writer awaited
    }
}

TEST(CryptoTest, Base64Url) {
    // For the bytes FB FF the 6-bit groups are 62, 63 and, with two zero bits added, 60, which
    // gives "-_8". Rows with zero bytes or fixed lengths pass the length explicitly, because a
    // plain literal would end at the first zero.
    const struct {
        std::string bytes;
        const char* text;
    } rows[] = {
        // RFC 4648 section 10, without the "=" fill.
        {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
        // The two characters where the URL-safe alphabet differs.
        {std::string("\xFB\xFF", 2), "-_8"},
        {std::string("\xFF\xFF\xFE", 3), "___-"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(base64UrlEncode(row.bytes), row.text);
        EXPECT_EQ(base64UrlEncode(row.bytes.data(), row.bytes.size()), row.text);
    }
}

TEST(CryptoTest, RandomBytes) {
    std::string out = "keep";
    // Asking for no bytes succeeds and still clears the string, so the output is replaced and not
    // appended to.
    ASSERT_TRUE(randomBytes(0, out));
    EXPECT_EQ(out, "");
    std::string a, b;
    ASSERT_TRUE(randomBytes(32, a));
    ASSERT_TRUE(randomBytes(32, b));
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(CryptoTest, UuidsAreVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id;
        ASSERT_TRUE(newUuid(id));
        ASSERT_EQ(id.size(), 36u);
        // Counting the dashes, index 14 starts the third group and holds the version. Index 19
        // starts the fourth group, whose top two bits are fixed to 10, which leaves 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        // New identifiers are written in lower case only, while isUuidText accepts upper case as
        // well.
        for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        EXPECT_TRUE(isUuidText(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(CryptoTest, UuidTextCheck) {
    // The check covers the length, the places of the dashes, the hex digits, version 4 and the
    // variant. The row with a moved dash has the right length, so a length test alone would not
    // refuse it.
    const struct {
        const char* text;
        bool ok;
    } rows[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"123E4567-E89B-42D3-B456-426614174000", true},   // upper case
        {"123e4567-e89b-42d3-8456-426614174000", true},
        {"123e4567-e89b-42d3-9456-426614174000", true},
        {"123e4567-e89b-42d3-c456-426614174000", false},  // variant c
        {"123e4567-e89b-12d3-a456-426614174000", false},  // version 1
        {"123e4567-e89b-42d3-a456-42661417400", false},   // 35 characters
        {"123e4567-e89b-42d3-a456-4266141740000", false}, // 37 characters
        {"123e4567e-89b-42d3-a456-426614174000", false},  // "-" elsewhere
        {"123e4567-e89b-42d3-a456-42661417400g", false},  // not hex
        {"123e4567 e89b-42d3-a456-426614174000", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(isUuidText(row.text), row.ok);
    }
}

TEST(CryptoTest, Pkce) {
    // RFC 7636, appendix B.
    std::string challenge;
    ASSERT_TRUE(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", challenge));
    EXPECT_EQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    std::string v1, v2;
    ASSERT_TRUE(pkceVerifier(v1));
    ASSERT_TRUE(pkceVerifier(v2));
    EXPECT_NE(v1, v2);
    // 43 characters are what 32 bytes need in base64 without fill (256 bits / 6, rounded up), and
    // the shortest verifier the RFC allows. The SHA-256 challenge below has the same length for
    // the same reason.
    EXPECT_EQ(v1.size(), 43u);
    EXPECT_EQ(v1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    ASSERT_TRUE(pkceChallenge(v1, challenge));
    EXPECT_EQ(challenge.size(), 43u);
}

TEST(CryptoTest, ConstantTimeEquals) {
    // The rows check the result only, not the time taken. Those with a zero byte show that the
    // full length is compared and not just the part before the zero.
    const struct {
        std::string a, b;
        bool equal;
    } rows[] = {
        {"abc", "abd", false}, {"abc", "abc", true}, {"abc", "ab", false}, {"", "", true},
        {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(constantTimeEquals(row.a, row.b), row.equal);
        // Both orders are tried because the lengths may differ: the result must not depend on
        // which argument is the shorter one.
        EXPECT_EQ(constantTimeEquals(row.b, row.a), row.equal);
    }
}

// Points the per-user data folder at a temporary folder for one test.
class ProtectTest : public ::testing::Test {
protected:
    // This must run before the first protect call, so that the key belongs to the temporary folder
    // and not to the real user. env_ is declared after home_ and is therefore destroyed first.
    void SetUp() override { env_.set("XDG_DATA_HOME", home_.path().string()); }
    TempDir home_;
    testsupport::ScopedEnv env_;
};

TEST_F(ProtectTest, RoundTripAndTamper) {
    // The explicit length keeps the zero byte in the secret; without it the string would end after
    // "refresh-token".
    const std::string secret("refresh-token\0with\xFF bytes", 26);
    std::string blob;
    ASSERT_TRUE(protectForUser(secret, blob));
    EXPECT_EQ(blob.find("refresh-token"), std::string::npos);
    std::string plain;
    ASSERT_TRUE(unprotectForUser(blob, plain));
    EXPECT_EQ(plain, secret);

    // Every changed byte makes the blob unreadable and leaves the output alone.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        std::string bad = blob;
        // Flipping the lowest bit is sure to change the byte, whatever its value, so no pass of
        // the loop tests an unchanged blob.
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        std::string out = "untouched";
        EXPECT_FALSE(unprotectForUser(bad, out)) << "byte " << i;
        EXPECT_EQ(out, "untouched");
    }
    std::string out = "untouched";
    EXPECT_FALSE(unprotectForUser(blob.substr(0, blob.size() - 1), out));
    EXPECT_FALSE(unprotectForUser("", out));
    EXPECT_EQ(out, "untouched");

    // A blob protected with other entropy does not open here.
    std::string foreign;
    ASSERT_FALSE(platform::protectData(secret, "some other program entropy", foreign));
    EXPECT_FALSE(unprotectForUser(foreign, out));
    EXPECT_EQ(out, "untouched");

#ifndef _WIN32
    // Nor with another user's key (on Windows the key is the account's own,
    // which a test cannot change).
    TempDir otherHome;
    // This comes last because the blob made above no longer opens once the folder has changed. It
    // also requires that the key is looked up for the current folder: a key kept from the earlier
    // calls would still open the blob.
    env_.set("XDG_DATA_HOME", otherHome.path().string());
    EXPECT_FALSE(unprotectForUser(blob, out));
    EXPECT_EQ(out, "untouched");
#endif
}

TEST_F(ProtectTest, EmptyPlainTextRoundTrips) {
    std::string blob;
    ASSERT_TRUE(protectForUser("", blob));
    // Even an empty text gives a blob with content, which keeps it apart from the empty blob that
    // unprotectForUser refuses.
    EXPECT_FALSE(blob.empty());
    std::string plain = "x";
    ASSERT_TRUE(unprotectForUser(blob, plain));
    EXPECT_EQ(plain, "");
}

}  // namespace
