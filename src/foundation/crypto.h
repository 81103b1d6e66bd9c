#pragma once
// Small crypto and encoding helpers: MD5 of a file (for older records that
// hold MD5), URL-safe Base64, random bytes, version-4 UUIDs, the PKCE
// verifier and challenge of a sign-in, a comparison of secrets without early
// exit, and data protection bound to the current user.
//
// Byte strings (random bytes, digests, protected blobs) are held in ordinary
// std::string values that may contain any byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/crypto.h"

using Md5Digest = std::array<std::uint8_t, 16>;

// A running MD5 computation. Not copyable.
class Md5State {
public:
    Md5State();
    ~Md5State();
    Md5State(const Md5State&) = delete;
    Md5State& operator=(const Md5State&) = delete;

    // No digest can come of this state (no implementation, or already finished).
    bool failed() const { return failed_ || !digest_.ok(); }

private:
    friend void md5Update(Md5State&, const void*, std::size_t);
    friend Md5Digest md5Final(Md5State&);
    platform::Digest digest_{platform::DigestKind::md5};
    bool failed_ = false;
};

void md5Update(Md5State& state, const void* data, std::size_t length);
inline void md5Update(Md5State& state, std::string_view bytes) { md5Update(state, bytes.data(), bytes.size()); }
// The digest; all zero if the computation could not be done (never expected).
Md5Digest md5Final(Md5State& state);
std::string md5ToHex(const Md5Digest& digest);

// MD5 of a file as 32 lower-case hex digits; "" when it cannot be opened or read.
std::string md5File(const std::filesystem::path& path);

// RFC 4648 URL-safe alphabet, no "=" padding.
std::string base64UrlEncode(const void* data, std::size_t count);
inline std::string base64UrlEncode(std::string_view bytes) { return base64UrlEncode(bytes.data(), bytes.size()); }

// `count` bytes from the operating system's generator; on failure `out` is unchanged.
bool randomBytes(std::size_t count, std::string& out);

// A random version-4 UUID, 36 lower-case characters; on failure `out` is unchanged.
bool newUuid(std::string& out);

// True for the text form of a version-4 UUID (hex digits of either case).
bool isUuidText(std::string_view text);
// The UUID text form alone: 36 characters, "-" at 8, 13, 18 and 23, hex digits
// of either case elsewhere, whatever the version.
bool isUuidForm(std::string_view text);

// PKCE (RFC 7636): a 43-character verifier from 32 random bytes, and its S256 challenge.
bool pkceVerifier(std::string& out);
bool pkceChallenge(std::string_view verifier, std::string& out);

// Equality of two secrets without stopping at the first difference
// (different lengths are unequal at once).
bool constantTimeEquals(std::string_view a, std::string_view b);

// Protects bytes for the current user: only this user, with the program's
// own entropy, can open the blob again. Any changed byte makes opening fail.
// On failure the output is unchanged.
bool protectForUser(std::string_view plain, std::string& blob);
bool unprotectForUser(std::string_view blob, std::string& plain);
