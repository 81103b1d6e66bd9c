/*
 * Checks the digest, hex, random and ECDSA verification functions of the platform layer against
 * published digests and against keys generated with OpenSSL during the run. Digest tests compare
 * the one-shot functions with the incremental context, including its finish, reset and move rules.
 * Signature tests build one key, sign a message as DER, convert that same signature to raw form,
 * and hand both to the verifier. They then alter one part of a good input at a time and expect
 * rejection. No state is shared between tests.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>

namespace {

using platform::DigestKind;
using platform::KeyForm;
using platform::SignatureForm;

// Independent of platform::hexEncode, so a mistake there cannot hide a wrong digest. Iterating as
// unsigned char keeps the table index within 0 to 15: byte 0xab gives 10 and 11, so "ab", while a
// negative char would shift to a negative index.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Vector {
    DigestKind kind;
    std::string input;
    const char* digest;
};

TEST(Digests, KnownVectors) {
    const Vector vectors[] = {
        {DigestKind::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestKind::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestKind::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {DigestKind::sha256, std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {DigestKind::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestKind::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DigestKind::md5, "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    // ASSERT ends the whole test at the first failure, so later vectors are not tried; EXPECT
    // records the mismatch and goes on.
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.digest);
        const auto oneShot = v.kind == DigestKind::sha256 ? platform::sha256Digest(v.input) : platform::md5Digest(v.input);
        ASSERT_TRUE(oneShot);
        EXPECT_EQ(hex(*oneShot), v.digest);

        // Fed in uneven pieces, the context gives the same digest.
        platform::Digest d(v.kind);
        ASSERT_TRUE(d.ok());
        // The offset advances by the old step before the step grows, so pieces are 1, 4, 13, 40
        // and so on. The 56-byte input is fed as 1, 4, 13 and 38 bytes, because substr cuts the
        // last piece at the end. Empty input skips the loop, which checks finish without any
        // update.
        for (std::size_t off = 0, step = 1; off < v.input.size(); off += step, step = step * 3 + 1)
            ASSERT_TRUE(d.update(std::string_view(v.input).substr(off, step)));
        std::string out;
        ASSERT_TRUE(d.finish(out));
        EXPECT_EQ(out.size(), d.size());
        EXPECT_EQ(hex(out), v.digest);
    }
}

TEST(Digests, FinishedContextNeedsResetAndMovesCleanly) {
    platform::Digest d(DigestKind::sha256);
    std::string out;
    ASSERT_TRUE(d.update("ab"));
    ASSERT_TRUE(d.finish(out));
    EXPECT_FALSE(d.update("c"));  // finished: no silent reuse
    // After reset the earlier "ab" must be gone: the digest expected below is that of "abc" alone,
    // not of "ababc".
    ASSERT_TRUE(d.reset());
    ASSERT_TRUE(d.update("abc"));

    // The move happens between update and finish, so the new object has to carry the bytes already
    // hashed.
    platform::Digest moved(std::move(d));
    EXPECT_FALSE(d.ok());  // NOLINT(bugprone-use-after-move): the moved-from object is empty
    EXPECT_FALSE(d.update("x"));
    // The output still holds the digest of "ab" here, so finish has to replace its content rather
    // than append.
    ASSERT_TRUE(moved.finish(out));
    EXPECT_EQ(hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    platform::Digest md5(DigestKind::md5);
    // Assignment takes over the kind as well as the context. The source was already finished,
    // hence the reset before the target can produce the SHA-256 of empty input.
    md5 = std::move(moved);
    EXPECT_EQ(md5.kind(), DigestKind::sha256);
    ASSERT_TRUE(md5.reset());
    ASSERT_TRUE(md5.finish(out));
    EXPECT_EQ(hex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    // The explicit length is needed because the first byte is zero; without it the string would
    // end up empty.
    const std::string bytes("\x00\x01\xab\xff\x7f", 5);
    EXPECT_EQ(platform::hexEncode(bytes.data(), bytes.size()), "0001abff7f");
    EXPECT_EQ(platform::hexEncode(nullptr, 0), "");
    std::string decoded;
    ASSERT_TRUE(platform::hexDecode("0001ABff7F", decoded));
    EXPECT_EQ(decoded, bytes);
    // "0" and "abc" have odd length; the others have even length but contain a character that is
    // no hex digit, such as the x in "0x01". A failed decode must leave the output as it was.
    for (const char* bad : {"0", "abc", "0g", "  ", "0x01"}) {
        std::string out = "kept";
        EXPECT_FALSE(platform::hexDecode(bad, out)) << bad;
        EXPECT_EQ(out, "kept") << bad;
    }
}

TEST(RandomBytes, LengthAndFreshness) {
    std::string empty = "keep";
    // The result converts to false on success, so ASSERT_FALSE means the call worked. Asking for
    // zero bytes succeeds and clears the old content.
    ASSERT_FALSE(platform::randomBytes(0, empty));
    EXPECT_TRUE(empty.empty());

    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string bytes;
        ASSERT_FALSE(platform::randomBytes(32, bytes));
        EXPECT_EQ(bytes.size(), 32u);
        seen.insert(bytes);
    }
    // A set drops duplicates, so eight entries mean all eight results differed. A chance repeat
    // among 32-byte random values is negligible.
    EXPECT_EQ(seen.size(), 8u);
    std::string big;
    ASSERT_FALSE(platform::randomBytes(1 << 20, big));
    EXPECT_EQ(big.size(), 1u << 20);
}

// A P-256 key made for the test, with its public key and signatures in every form.
struct TestKey {
    struct PkeyFree {
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::string point65;  // 04 || X || Y
    std::string spki;

    // If key generation fails, the key stays null and both strings stay empty. An uncompressed
    // point takes 65 bytes on P-256 and 97 on P-384, so the buffer holds either.
    explicit TestKey(const char* curve = "P-256") : key(EVP_EC_gen(curve)) {
        if (!key) return;
        unsigned char buf[200];
        std::size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len))
            point65.assign(reinterpret_cast<char*>(buf), len);
        // Starting from null makes i2d_PUBKEY allocate the buffer, which the caller must release
        // with OPENSSL_free.
        unsigned char* der = nullptr;
        const int derLen = i2d_PUBKEY(key.get(), &der);
        if (derLen > 0) spki.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLen));
        OPENSSL_free(der);
    }
    // Drops the 04 prefix. The point must be filled in, since substr(1) on an empty string throws.
    std::string raw64() const { return point65.substr(1); }

    // Returns an empty string on any failure. ECDSA normally draws a fresh nonce, so two calls
    // with the same message give different signatures.
    std::string signDer(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t len = 0;
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1)
            return {};
        std::string sig(len, '\0');
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            return {};
        // The first call reports only an upper bound; the DER length varies with the values of r
        // and s, so the string is cut to what was written.
        sig.resize(len);
        return sig;
    }

    static std::string derToRaw(const std::string& der) {
        // d2i_ECDSA_SIG advances the pointer it is given, so it gets this local one.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        std::string raw(64, '\0');
        // DER integers have variable length, so each value is left-padded with zeros to exactly 32
        // bytes: r fills bytes 0 to 31, s bytes 32 to 63. Both numbers belong to the signature
        // object and must be read before it is freed.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        ECDSA_SIG_free(sig);
        return raw;
    }
};

TEST(Ecdsa, ValidSignaturesInEveryForm) {
    TestKey key;
    ASSERT_EQ(key.point65.size(), 65u);
    const std::string message = R"({"schema":1,"app":"desktop","locale":"de","version":3})";
    const std::string der = key.signDer(message);
    ASSERT_FALSE(der.empty());
    const std::string raw = TestKey::derToRaw(der);

    EXPECT_TRUE(platform::verifyEcdsaP256(key.raw64(), message, raw));
    EXPECT_TRUE(platform::verifyEcdsaP256(key.point65, message, raw));
    EXPECT_TRUE(platform::verifyEcdsaP256(key.spki, message, raw, KeyForm::spki));
    EXPECT_TRUE(platform::verifyEcdsaP256(key.raw64(), message, der, KeyForm::raw, SignatureForm::der));
    EXPECT_TRUE(platform::verifyEcdsaP256(key.spki, message, der, KeyForm::spki, SignatureForm::der));
    const auto digest = platform::sha256Digest(message);
    ASSERT_TRUE(digest);
    // This variant takes the finished SHA-256 digest instead of the message, and the same
    // signature must hold.
    EXPECT_TRUE(platform::verifyEcdsaP256Digest(key.raw64(), *digest, raw));
}

TEST(Ecdsa, AnythingChangedFails) {
    TestKey key, other;
    const std::string message = "manifest bytes";
    const std::string der = key.signDer(message);
    const std::string raw = TestKey::derToRaw(der);

    // Takes the string by value, so the original stays intact for the other cases. Flipping the
    // lowest bit keeps the length, so length checks alone cannot reject the result.
    auto flip = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    struct Case {
        const char* what;
        std::string publicKey, msg, sig;
        KeyForm keyForm;
        SignatureForm sigForm;
    };
    // Well-formed SPKI, so this case is about the curve and not the encoding.
    const std::string p384 = TestKey("P-384").spki;
    // In the raw signature, index 5 lies in r and 60 in s. Changing the last byte of Y leaves the
    // curve, as one X allows only Y and p - Y. The last byte of the DER belongs to s, so that case
    // still parses but carries another value.
    const Case cases[] = {
        {"other message", key.raw64(), "manifest bytez", raw, KeyForm::raw, SignatureForm::rawRS},
        {"r changed", key.raw64(), message, flip(raw, 5), KeyForm::raw, SignatureForm::rawRS},
        {"s changed", key.raw64(), message, flip(raw, 60), KeyForm::raw, SignatureForm::rawRS},
        {"other key", other.raw64(), message, raw, KeyForm::raw, SignatureForm::rawRS},
        {"point off the curve", flip(key.raw64(), 63), message, raw, KeyForm::raw, SignatureForm::rawRS},
        {"key of 63 bytes", key.raw64().substr(1), message, raw, KeyForm::raw, SignatureForm::rawRS},
        {"65 bytes without 04", "\x05" + key.raw64(), message, raw, KeyForm::raw, SignatureForm::rawRS},
        {"empty key", "", message, raw, KeyForm::raw, SignatureForm::rawRS},
        {"signature of 63 bytes", key.raw64(), message, raw.substr(1), KeyForm::raw, SignatureForm::rawRS},
        {"zero signature", key.raw64(), message, std::string(64, '\0'), KeyForm::raw, SignatureForm::rawRS},
        {"DER read as raw", key.raw64(), message, der, KeyForm::raw, SignatureForm::rawRS},
        {"DER with a byte behind", key.raw64(), message, der + '\0', KeyForm::raw, SignatureForm::der},
        {"DER changed", key.raw64(), message, flip(der, der.size() - 1), KeyForm::raw, SignatureForm::der},
        {"SPKI given as raw", key.spki, message, raw, KeyForm::raw, SignatureForm::rawRS},
        {"SPKI with a byte behind", key.spki + '\0', message, raw, KeyForm::spki, SignatureForm::rawRS},
        {"P-384 key", p384, message, raw, KeyForm::spki, SignatureForm::rawRS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(platform::verifyEcdsaP256(c.publicKey, c.msg, c.sig, c.keyForm, c.sigForm));
    }
    // Twelve bytes cannot be a SHA-256 digest, which has 32.
    EXPECT_FALSE(platform::verifyEcdsaP256Digest(key.raw64(), "short digest", raw));
}

}  // namespace
