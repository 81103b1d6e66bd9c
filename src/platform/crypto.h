#pragma once
// Hashing, randomness and signature checks (OpenSSL 3).
//
// Byte strings (digests, random bytes, keys, signatures) are held in
// std::string and may hold any byte value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

enum class DigestKind { sha256, md5 };

// An incremental digest (EVP). Movable, not copyable. A context that failed to
// set up or to update stays failed: update() and finish() return false.
class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    bool ok() const { return ctx_ != nullptr && !failed_; }
    DigestKind kind() const { return kind_; }
    // Digest length in bytes: 32 for SHA-256, 16 for MD5.
    std::size_t size() const;

    bool update(const void* data, std::size_t size);
    bool update(std::string_view data) { return update(data.data(), data.size()); }
    // Writes the raw digest to `out`; the context must be reset() before reuse.
    bool finish(std::string& out);
    // Starts over.
    bool reset();

private:
    void* ctx_ = nullptr;  // EVP_MD_CTX
    DigestKind kind_;
    bool failed_ = false;
};

// One-shot raw digests; nothing on failure.
std::optional<std::string> sha256Digest(std::string_view data);
std::optional<std::string> md5Digest(std::string_view data);

// `count` bytes from the system's random generator (RAND_bytes). `out` is
// replaced on success and left unchanged on failure. A count of 0 gives an
// empty string.
std::error_code randomBytes(std::size_t count, std::string& out);

// Lower-case hex digits of bytes.
std::string hexEncode(const void* data, std::size_t size);

// The bytes of a hex text (either case); false, with `bytes` untouched, for an
// odd length or a character that is not a hex digit.
bool hexDecode(std::string_view text, std::string& bytes);

// How a P-256 public key is given.
//   raw:  64 bytes X || Y, or the 65-byte uncompressed point 04 || X || Y
//   spki: DER SubjectPublicKeyInfo (must name the P-256 curve)
enum class KeyForm { raw, spki };
// How an ECDSA signature is given.
//   rawRS: 64 bytes r || s (32 bytes each, big-endian)
//   der:   DER ECDSA-Sig-Value
enum class SignatureForm { rawRS, der };

// ECDSA P-256 with SHA-256 over `message`. True only for a valid signature;
// a malformed key (including a point off the curve) or signature is false.
bool verifyEcdsaP256(std::string_view publicKey, std::string_view message, std::string_view signature,
                     KeyForm keyForm = KeyForm::raw, SignatureForm sigForm = SignatureForm::rawRS);

// The same over a 32-byte SHA-256 digest computed by the caller.
bool verifyEcdsaP256Digest(std::string_view publicKey, std::string_view digest, std::string_view signature,
                           KeyForm keyForm = KeyForm::raw, SignatureForm sigForm = SignatureForm::rawRS);

// Overwrites memory with zeros in a way the compiler cannot leave out (for
// keys and secrets about to be freed).
void secureZero(void* data, std::size_t size);

// Compares two buffers of `size` bytes in time that does not depend on where
// they differ. True when equal.
bool constantTimeEqual(const void* a, const void* b, std::size_t size);

enum class SignatureCheck { valid, invalid, unusableKey };

// Checks an RSASSA-PKCS1-v1_5 signature with SHA-256 (JWS "RS256") of
// `message` with the RSA public key given by its modulus and public exponent
// (big-endian bytes, as a JSON Web Key's "n" and "e" decode to).
// unusableKey when no key can be made of the two numbers.
SignatureCheck verifyRsaSha256(std::string_view modulus, std::string_view exponent, std::string_view message,
                               std::string_view signature);

}  // namespace platform
