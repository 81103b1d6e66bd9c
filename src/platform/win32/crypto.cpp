// Hashing, randomness and signature checks with the system's CNG (bcrypt):
// SHA-256 and MD5 hashes, the system's preferred random generator, ECDSA
// P-256 verification. Public keys in SubjectPublicKeyInfo form are read with
// CryptDecodeObjectEx.
#include "platform/win32/win32.h"

#include <bcrypt.h>
#include <wincrypt.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/crypto.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// The algorithm providers, opened once for the program's life.
BCRYPT_ALG_HANDLE providerOf(DigestKind kind) {
    // Both providers are opened on the first call, whichever kind is asked for, and initialisation
    // of a local static is thread-safe. A failed open is remembered as null for the rest of the
    // run, so from then on startHash fails for that kind.
    static const BCRYPT_ALG_HANDLE sha256 = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 ? h : nullptr;
    }();
    static const BCRYPT_ALG_HANDLE md5 = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) >= 0 ? h : nullptr;
    }();
    return kind == DigestKind::md5 ? md5 : sha256;
}

// Holds the CNG handle behind the untyped context pointer of Digest. The handle is null until
// startHash succeeds.
struct HashState {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

HashState* asState(void* p) { return static_cast<HashState*>(p); }

// Begins a new hash in the given state, for a fresh Digest and for reset() alike. The hash is
// created without a reusable flag, so a finished one cannot take more data and is destroyed and
// replaced.
bool startHash(DigestKind kind, HashState& state) {
    if (state.hash) {
        BCryptDestroyHash(state.hash);
        // Cleared before the new hash is created: if that fails, freeState must not destroy the
        // old handle a second time.
        state.hash = nullptr;
    }
    const BCRYPT_ALG_HANDLE alg = providerOf(kind);
    return alg && BCryptCreateHash(alg, &state.hash, nullptr, 0, nullptr, 0, 0) >= 0;
}

// Accepts null, which is what a moved-from Digest holds.
void freeState(void* p) {
    HashState* state = asState(p);
    if (!state) return;
    if (state->hash) BCryptDestroyHash(state->hash);
    delete state;
}

// One DER INTEGER of a signature: positive, minimally encoded, at most 32
// bytes of value; written big-endian into `out32`.
bool derInteger(const unsigned char*& p, const unsigned char* end, unsigned char* out32) {
    // Tag and length byte must both be there before they are read.
    if (end - p < 2 || p[0] != 0x02) return false;
    const std::size_t len = p[1];
    p += 2;
    // 33 bytes are allowed because a 32-byte value with its top bit set needs a leading zero to
    // stay positive. The check against the bytes left comes before any content byte is read.
    if (len == 0 || len > 33 || static_cast<std::size_t>(end - p) < len) return false;
    if (p[0] & 0x80) return false;                             // negative
    if (len > 1 && p[0] == 0 && !(p[1] & 0x80)) return false;  // not minimal
    const unsigned char* value = p;
    std::size_t valueLen = len;
    // Drops the sign byte, so a length of 33 becomes a value of 32 bytes. The single byte 00 keeps
    // its zero and yields 32 zero bytes; a 33-byte number without a leading zero is refused on the
    // next line.
    if (value[0] == 0 && valueLen > 1) ++value, --valueLen;
    if (valueLen > 32) return false;
    std::memset(out32, 0, 32);
    // Right-aligned behind zeros: a 31-byte value starts at out32 + 1, a 1-byte value at out32 +
    // 31.
    std::memcpy(out32 + 32 - valueLen, value, valueLen);
    // Moves the caller's pointer past this integer, so that the next call starts at the following
    // one.
    p += len;
    return true;
}

// r || s of a signature in either form; DER only strict, with nothing behind it.
bool rawSignature(std::string_view signature, SignatureForm form, unsigned char* rs) {
    if (form == SignatureForm::rawRS) {
        if (signature.size() != 64) return false;
        std::memcpy(rs, signature.data(), 64);
        return true;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
    const unsigned char* end = p + signature.size();
    // The shortest signature is 8 bytes: a 2-byte sequence header and two integers of 3 bytes
    // each. The largest content is two integers of 2 + 33 bytes, 70 in all, so a one-byte length
    // below 0x80 is enough. That length plus the header must be the whole input.
    if (signature.size() < 8 || p[0] != 0x30 || p[1] >= 0x80 || static_cast<std::size_t>(p[1]) + 2 != signature.size())
        return false;
    p += 2;
    // The first call leaves p at the second integer. The final comparison refuses bytes inside the
    // sequence after s.
    return derInteger(p, end, rs) && derInteger(p, end, rs + 32) && p == end;
}

// The uncompressed point 04 || X || Y of a key in either form.
bool keyPoint(std::string_view publicKey, KeyForm form, std::string& point) {
    if (form == KeyForm::raw) {
        if (publicKey.size() == 64) {
            point = "\x04";
            point += publicKey;
            return true;
        }
        if (publicKey.size() == 65 && publicKey[0] == '\x04') {
            point.assign(publicKey);
            return true;
        }
        return false;
    }
    // The upper bound also keeps the size well within the DWORD that the decoder takes.
    if (publicKey.empty() || publicKey.size() > 4096) return false;
    CERT_PUBLIC_KEY_INFO* info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                             reinterpret_cast<const BYTE*>(publicKey.data()), static_cast<DWORD>(publicKey.size()),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
        return false;
    // The decoder allocates one block with LocalAlloc, and the pointers inside the structure lead
    // into it. It has to stay alive until the point has been copied out.
    std::unique_ptr<CERT_PUBLIC_KEY_INFO, decltype(&LocalFree)> owned(info, &LocalFree);
    // Nothing may follow the structure: its own encoding is the whole input.
    BYTE* again = nullptr;
    DWORD againSize = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &again,
                             &againSize))
        return false;
    // Sizes are compared first, so memcmp never reads past either buffer. This also refuses input
    // that decodes but is encoded differently from what the system would write.
    const bool whole = againSize == publicKey.size() && std::memcmp(again, publicKey.data(), againSize) == 0;
    LocalFree(again);
    if (!whole) return false;
    if (!info->Algorithm.pszObjId || std::strcmp(info->Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0) return false;
    static const unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // The algorithm identifier says only that this is an elliptic curve key; the curve is in the
    // parameters, which must match these bytes exactly.
    if (info->Algorithm.Parameters.cbData != sizeof kP256 ||
        std::memcmp(info->Algorithm.Parameters.pbData, kP256, sizeof kP256) != 0)
        return false;
    // The length test comes first, so the leading byte exists when it is read. Other lengths, such
    // as that of a compressed point, are refused.
    if (info->PublicKey.cbData != 65 || info->PublicKey.cUnusedBits != 0 || info->PublicKey.pbData[0] != 0x04)
        return false;
    point.assign(reinterpret_cast<const char*>(info->PublicKey.pbData), 65);
    return true;
}

}  // namespace

// A failure to start is recorded, not thrown. The state is kept even then, so reset() can try
// again.
Digest::Digest(DigestKind kind) : kind_(kind) {
    auto* state = new HashState;
    ctx_ = state;
    if (!startHash(kind, *state)) failed_ = true;
}

Digest::~Digest() { freeState(ctx_); }

// The source is left with a null context: its destructor frees nothing and its reset() returns
// false.
Digest::Digest(Digest&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), kind_(other.kind_), failed_(other.failed_) {}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        freeState(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        kind_ = other.kind_;
        failed_ = other.failed_;
    }
    return *this;
}

// Every kind other than MD5 counts as SHA-256, as in providerOf. The two must agree, because
// finish() passes this size to CNG as the hash length.
std::size_t Digest::size() const { return kind_ == DigestKind::md5 ? 16 : 32; }

bool Digest::update(const void* data, std::size_t size) {
    if (!ok()) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // CNG takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2.5 GiB
        // becomes calls of 1, 1 and 0.5 GiB. With size 0 the loop does not run and data is not
        // touched.
        const ULONG chunk = static_cast<ULONG>(size < (1u << 30) ? size : (1u << 30));
        if (BCryptHashData(asState(ctx_)->hash, const_cast<PUCHAR>(p), chunk, 0) < 0) {
            failed_ = true;
            return false;
        }
        p += chunk;
        size -= chunk;
    }
    return true;
}

bool Digest::finish(std::string& out) {
    if (!ok()) return false;
    // Large enough for both kinds; MD5 fills only the first 16 bytes.
    unsigned char md[32];
    const ULONG len = static_cast<ULONG>(size());
    const bool done = BCryptFinishHash(asState(ctx_)->hash, md, len, 0) >= 0;
    // Finished: further updates need reset().
    failed_ = true;
    // On failure the caller's string keeps its old content.
    if (!done) return false;
    out.assign(reinterpret_cast<const char*>(md), len);
    return true;
}

bool Digest::reset() {
    if (!ctx_) return false;
    failed_ = !startHash(kind_, *asState(ctx_));
    return !failed_;
}

namespace {

std::optional<std::string> oneShot(DigestKind kind, std::string_view data) {
    Digest d(kind);
    std::string out;
    if (!d.update(data) || !d.finish(out)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> sha256Digest(std::string_view data) { return oneShot(DigestKind::sha256, data); }
std::optional<std::string> md5Digest(std::string_view data) { return oneShot(DigestKind::md5, data); }

// Fills a local string first, so `out` changes only on success. A count of 0 succeeds with an
// empty result.
std::error_code randomBytes(std::size_t count, std::string& out) {
    if (count == 0) {
        out.clear();
        return {};
    }
    if (count > static_cast<std::size_t>(INT_MAX)) return winError(kErrInvalidParameter);
    std::string bytes(count, '\0');
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
        return winError(kErrGenFailure);
    out = std::move(bytes);
    return {};
}

bool verifyEcdsaP256Digest(std::string_view publicKey, std::string_view digest, std::string_view signature,
                           KeyForm keyForm, SignatureForm sigForm) {
    // BCryptVerifySignature is given a fixed length of 32 below, so a digest of another size must
    // not get that far.
    if (digest.size() != 32) return false;
    std::string point;
    unsigned char rs[64];
    if (!keyPoint(publicKey, keyForm, point) || !rawSignature(signature, sigForm, rs)) return false;
    static const BCRYPT_ALG_HANDLE ecdsa = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) >= 0 ? h : nullptr;
    }();
    if (!ecdsa) return false;
    // The import format is the header followed directly by X and Y, 32 bytes each.
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob);
    header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header->cbKey = 32;
    // Skips the leading 04 byte, which the CNG blob does not carry.
    std::memcpy(blob + sizeof(BCRYPT_ECCKEY_BLOB), point.data() + 1, 64);
    BCRYPT_KEY_HANDLE key = nullptr;
    // The import checks that the point lies on the curve.
    if (BCryptImportKeyPair(ecdsa, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof blob, 0) < 0) return false;
    const NTSTATUS status =
        BCryptVerifySignature(key, nullptr, reinterpret_cast<PUCHAR>(const_cast<char*>(digest.data())), 32, rs, 64, 0);
    BCryptDestroyKey(key);
    // A signature that does not match gives a negative status, like an error of the call itself;
    // callers see false for both.
    return status >= 0;
}

bool verifyEcdsaP256(std::string_view publicKey, std::string_view message, std::string_view signature,
                     KeyForm keyForm, SignatureForm sigForm) {
    const auto digest = sha256Digest(message);
    if (!digest) return false;
    return verifyEcdsaP256Digest(publicKey, *digest, signature, keyForm, sigForm);
}

std::string hexEncode(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Accepts digits of either case. `bytes` is replaced only when the whole text is valid; an odd
// length or a foreign character leaves it as it was, and an empty text gives an empty result.
bool hexDecode(std::string_view text, std::string& bytes) {
    if (text.size() % 2 != 0) return false;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        // Checked before the digits are combined, since -1 would otherwise end up in the byte.
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>((hi << 4) | lo);
    }
    bytes = std::move(out);
    return true;
}

// SecureZeroMemory is used because the compiler may drop a plain memset of memory that is not read
// again.
void secureZero(void* data, std::size_t size) { ::SecureZeroMemory(data, size); }

bool constantTimeEqual(const void* a, const void* b, std::size_t size) {
    const auto* x = static_cast<const volatile unsigned char*>(a);
    const auto* y = static_cast<const volatile unsigned char*>(b);
    unsigned char differ = 0;
    // Differences are collected over the full length with no early exit, so the time does not show
    // where the first one lies. For example, 0x41 against 0x43 leaves 0x02 set whatever follows.
    for (std::size_t i = 0; i < size; ++i) differ |= static_cast<unsigned char>(x[i] ^ y[i]);
    return differ == 0;
}

SignatureCheck verifyRsaSha256(std::string_view modulus, std::string_view exponent, std::string_view message,
                               std::string_view signature) {
    // The numbers as CNG takes them: big-endian, without leading zeros.
    while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
    while (!exponent.empty() && exponent.front() == '\0') exponent.remove_prefix(1);
    // After stripping, an empty number was zero or missing. The limits are 16384 bits for the
    // modulus and 64 for the exponent.
    if (modulus.empty() || exponent.empty() || modulus.size() > 2048 || exponent.size() > 8)
        return SignatureCheck::unusableKey;
    static const BCRYPT_ALG_HANDLE rsa = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCryptOpenAlgorithmProvider(&h, BCRYPT_RSA_ALGORITHM, nullptr, 0) >= 0 ? h : nullptr;
    }();
    if (!rsa) return SignatureCheck::unusableKey;
    std::string blob(sizeof(BCRYPT_RSAKEY_BLOB), '\0');
    auto* header = reinterpret_cast<BCRYPT_RSAKEY_BLOB*>(blob.data());
    header->Magic = BCRYPT_RSAPUBLIC_MAGIC;
    unsigned bits = static_cast<unsigned>(modulus.size()) * 8;
    // Takes off the zero bits at the top of the first byte: 256 bytes starting with 0x01 give 2048
    // - 7 = 2041 bits. The loop ends because leading zero bytes were stripped and the modulus is
    // not empty.
    for (unsigned char top = static_cast<unsigned char>(modulus.front()); !(top & 0x80); top <<= 1) --bits;
    header->BitLength = bits;
    header->cbPublicExp = static_cast<ULONG>(exponent.size());
    header->cbModulus = static_cast<ULONG>(modulus.size());
    // The blob is header, exponent, modulus, in that order. Appending may move the string's
    // memory, so the header fields must be filled in before this and `header` not used after it.
    blob.append(exponent);
    blob.append(modulus);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (BCryptImportKeyPair(rsa, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, reinterpret_cast<PUCHAR>(blob.data()),
                            static_cast<ULONG>(blob.size()), 0) < 0)
        return SignatureCheck::unusableKey;
    // A signature is exactly as long as the modulus.
    const auto digest = sha256Digest(message);
    bool ok = false;
    // The comparison uses the stripped modulus. A failed hash or a wrong length gives `invalid`,
    // while `unusableKey` is kept for keys that could not be set up.
    if (digest && signature.size() == modulus.size()) {
        BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
        ok = BCryptVerifySignature(key, &padding, reinterpret_cast<PUCHAR>(const_cast<char*>(digest->data())), 32,
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(signature.data())),
                                   static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1) >= 0;
    }
    BCryptDestroyKey(key);
    return ok ? SignatureCheck::valid : SignatureCheck::invalid;
}

}  // namespace platform
