// The parts of hashing and signatures that are the same on every system:
// one-shot digests on the streaming digest, the ECDSA check of a message on
// the check of its digest, and hexadecimal text.
#include "platform/crypto.h"

#include <utility>

namespace platform {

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

bool hexDecode(std::string_view text, std::string& bytes) {
    if (text.size() % 2 != 0) return false;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>((hi << 4) | lo);
    }
    bytes = std::move(out);
    return true;
}

}  // namespace platform
