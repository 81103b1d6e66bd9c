/*
 * Hashes data with MD5, makes random identifiers and PKCE login values, and seals small records
 * for the current user, leaving the primitives to the platform layer and the SHA-256 hasher.
 * Platform calls used here report failure as a true value, which the wrappers turn into a bool
 * that is true on success. Functions that fill an output string assign it only once every step has
 * succeeded, so a failure leaves the caller's string as it was. MD5 state runs through update
 * calls to one final call, and an error on the way sticks.
 */
#include "foundation/crypto.h"

#include "foundation/lending_pool.h"
#include "foundation/sha256.h"
#include "platform/crypto.h"
#include "platform/dataprotect.h"
#include "platform/fd.h"
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

Md5State::Md5State() = default;

Md5State::~Md5State() = default;

// Zero length returns before the null check, so a null pointer with no bytes is fine, while null
// with a length marks the state failed for good.
void md5Update(Md5State& state, const void* data, std::size_t length) {
    if (state.failed() || length == 0) return;
    if (!data || !state.digest_.update(data, length)) state.failed_ = true;
}

// A failed or already finished state gives an all-zero digest. Since failed() is true after this
// call in either case, callers must test it beforehand, as md5File does.
Md5Digest md5Final(Md5State& state) {
    Md5Digest digest{};
    if (state.failed()) return digest;
    std::string raw;
    if (state.digest_.finish(raw) && raw.size() == 16) std::memcpy(digest.data(), raw.data(), 16);
    state.failed_ = true;  // a state gives one digest
    return digest;
}

std::string md5ToHex(const Md5Digest& digest) { return platform::hexEncode(digest.data(), digest.size()); }

// Returns an empty string when the file can't be opened or read or isn't a regular file; only a
// missing buffer throws.
std::string md5File(const std::filesystem::path& path) {
    using platform::Open;
    int err = 0;
    // Without nonBlocking, opening a FIFO that has no writer would hang before the file type could
    // be checked.
    platform::UniqueFd fd = platform::openPath(path, Open::read | Open::noTerminal | Open::nonBlocking, err);
    if (!fd) return {};
    platform::FileStatus st;
    // Checks the open descriptor rather than the path, so the file tested is the one read.
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile()) return {};  // no content to hash
    // The read buffers are reused from call to call (see lending_pool.h for
    // why not one per thread in a thread_local holder).
    struct ReadBuffer {
        unsigned char bytes[65536];
    };
    // Never deleted, so the pool stays usable while other static objects are destroyed at exit.
    static auto* buffers = new LendingPool<ReadBuffer>;
    const auto buffer = buffers->lend([] { return new (std::nothrow) ReadBuffer; });
    if (!buffer) throw std::bad_alloc();
    Md5State state;
    for (;;) {
        const std::int64_t got = platform::readSome(fd.get(), buffer.get()->bytes, sizeof buffer.get()->bytes);
        // A read error drops the partial hash instead of returning it as the file's.
        if (got < 0) return {};
        if (got == 0) break;
        md5Update(state, buffer.get()->bytes, static_cast<std::size_t>(got));
    }
    if (state.failed()) return {};
    return md5ToHex(md5Final(state));
}

// URL-safe alphabet without "=" padding: 32 bytes give ten full groups (40 characters) plus 3 for
// the last two bytes, 43 in all.
std::string base64UrlEncode(const void* data, std::size_t count) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((count + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = count - i;
    if (rest == 1) {
        // The missing low bits count as zero: the single byte 0x4D gives indexes 19 and 16, "TQ".
        const std::uint32_t v = std::uint32_t(p[i]) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
    } else if (rest == 2) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
    }
    return out;
}

bool randomBytes(std::size_t count, std::string& out) {
    return !platform::randomBytes(count, out);
}

bool newUuid(std::string& out) {
    std::string b;
    if (!randomBytes(16, b)) return false;
    // Sets the version nibble to 4 and, below, the top two bits of byte 8 to binary 10: 0xFF
    // becomes 0x4F and 0xBF. isUuidText tests these digits at text positions 14 and 19.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    std::string text = platform::hexEncode(b.data(), 16);
    // Inserts from the back so that earlier offsets stay valid; the dashes end up at 8, 13, 18 and
    // 23.
    for (std::size_t at : {20u, 16u, 12u, 8u}) text.insert(at, 1, '-');
    out = std::move(text);
    return true;
}

bool isUuidForm(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool isUuidText(std::string_view text) {
    // The form check comes first because it guarantees the 36 characters that the fixed indexes
    // rely on.
    if (!isUuidForm(text) || text[14] != '4') return false;
    const char v = text[19];
    return v == '8' || v == '9' || v == 'a' || v == 'b' || v == 'A' || v == 'B';
}

bool pkceVerifier(std::string& out) {
    std::string bytes;
    if (!randomBytes(32, bytes)) return false;
    out = base64UrlEncode(bytes);
    // The raw bytes are equivalent to the verifier, so they are wiped once encoded.
    platform::secureZero(bytes.data(), bytes.size());
    return true;
}

// Hashes the verifier's text, not the random bytes behind it.
bool pkceChallenge(std::string_view verifier, std::string& out) {
    Sha256Hasher hasher;
    Sha256Digest digest;
    if (!hasher.update(verifier) || !hasher.finish(digest)) return false;
    out = base64UrlEncode(digest.data(), digest.size());
    return true;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The platform compare takes a single length, so both views must have the same size.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return platform::constantTimeEqual(a.data(), b.data(), a.size());
}

namespace {

// Authenticated with every protected record; it must never change once data
// has been stored, or older records can no longer be opened.
constexpr std::string_view kProtectionEntropy = "vintrel-user-protection-v1";
// Stops the build if an edit changes the length of the text.
static_assert(kProtectionEntropy.size() == 26);

}  // namespace

bool protectForUser(std::string_view plain, std::string& blob) {
    std::string out;
    if (platform::protectData(plain, kProtectionEntropy, out)) return false;
    blob = std::move(out);
    return true;
}

bool unprotectForUser(std::string_view blob, std::string& plain) {
    if (blob.empty()) return false;
    std::string out;
    if (platform::unprotectData(blob, kProtectionEntropy, out)) {
        // Wipes whatever a failed call may have left in the buffer before it is freed.
        platform::secureZero(out.data(), out.size());
        return false;
    }
    plain = std::move(out);
    return true;
}
