// A P-256 signing key for one test: OpenSSL on Linux, CNG on Windows.
#include "support/archives.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#endif

#include <stdexcept>

#include "platform/crypto.h"

namespace testsupport {

namespace {

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' where input ran out. The
// single byte 0x4D gives n = 0x4D0000, digits 19 and 16, so "TQ==". A 64-byte signature becomes 88
// characters.
std::string base64Of(const unsigned char* data, std::size_t size) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < size ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < size ? digits[n & 63] : '=';
    }
    return out;
}

#ifdef _WIN32
// Opened once on first use and shared by all signers for the rest of the process. A failed open is
// remembered as null, which the constructor checks for.
BCRYPT_ALG_HANDLE p256() {
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    return alg;
}
#endif

}  // namespace

#ifdef _WIN32

// CNG creates the key pair in two steps, and the key can't be used before it is finalized.
PackSigner::PackSigner() {
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!p256() || !BCRYPT_SUCCESS(::BCryptGenerateKeyPair(p256(), &key, 256, 0)) ||
        !BCRYPT_SUCCESS(::BCryptFinalizeKeyPair(key, 0)))
        throw std::runtime_error("EC key generation failed");
    key_ = key;
}

PackSigner::~PackSigner() { ::BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(key_)); }

std::string PackSigner::publicKeyHex() const {
    // BCRYPT_ECCKEY_BLOB, then X and Y.
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(::BCryptExportKey(static_cast<BCRYPT_KEY_HANDLE>(key_), nullptr, BCRYPT_ECCPUBLIC_BLOB, blob,
                                          sizeof blob, &got, 0)) ||
        got != sizeof blob)
        throw std::runtime_error("EC key export failed");
    return platform::hexEncode(blob + sizeof(BCRYPT_ECCKEY_BLOB), 64);
}

std::string PackSigner::sign(const std::string& message) const {
    // CNG signs a finished hash, so the message is digested first. The variable is not const
    // because BCryptSignHash takes a non-const pointer.
    auto digest = platform::sha256Digest(message);
    if (!digest) throw std::runtime_error("ECDSA signing failed");
    unsigned char raw[64];
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(::BCryptSignHash(static_cast<BCRYPT_KEY_HANDLE>(key_), nullptr,
                                         reinterpret_cast<PUCHAR>(digest->data()), static_cast<ULONG>(digest->size()),
                                         raw, sizeof raw, &got, 0)) ||
        got != sizeof raw)
        throw std::runtime_error("ECDSA signing failed");
    // CNG already returns r and s as two 32-byte halves, so no DER decoding is needed here.
    return base64Of(raw, sizeof raw);
}

#else

PackSigner::PackSigner() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key_) throw std::runtime_error("EC key generation failed");
}

PackSigner::~PackSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string PackSigner::publicKeyHex() const {
    // Both start as null so that OpenSSL allocates the numbers; they belong to this method and are
    // freed below.
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    unsigned char raw[64];
    // Padding to 32 bytes keeps leading zeros. Without it a small X would shift Y and shorten the
    // key.
    BN_bn2binpad(x, raw, 32);
    BN_bn2binpad(y, raw + 32, 32);
    BN_free(x);
    BN_free(y);
    return platform::hexEncode(raw, sizeof raw);
}

// Gives the same format as the CNG version: base64 of r then s, 32 bytes each. OpenSSL hashes the
// message itself but returns DER, which has to be taken apart.
std::string PackSigner::sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
    // The call without a buffer only reports the largest possible size. The second call sets len
    // to the real one, which can be smaller, so the decoder below is given len and not der.size().
    EVP_DigestSign(ctx, nullptr, &len, msg, message.size());
    std::string der(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len, msg, message.size());
    EVP_MD_CTX_free(ctx);
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    if (!sig) throw std::runtime_error("ECDSA signing failed");
    unsigned char raw[64];
    // r and s are borrowed from sig, so they must be copied out before it is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    ECDSA_SIG_free(sig);
    return base64Of(raw, sizeof raw);
}

#endif

// Returns an empty string when hashing fails, where sign() on Windows throws.
std::string sha256HexOf(const std::string& data) {
    const auto digest = platform::sha256Digest(data);
    return digest ? platform::hexEncode(digest->data(), digest->size()) : std::string();
}

}  // namespace testsupport
