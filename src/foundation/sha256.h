#pragma once
// SHA-256 hashing: an incremental hasher, the hash of a memory block, the hash
// of a file with cancellation, progress and a classified error, hex conversion
// both ways, the algorithm names of stored records and the user texts of read
// errors. Digests are 32 bytes; their text form is 64 lower-case hex digits.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/crypto.h"

using Sha256Digest = std::array<std::uint8_t, 32>;

// One SHA-256 computation. Not copyable. After a failed step, or once the
// digest was taken, every further call refuses.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    // Feeds `length` bytes. Length 0 succeeds at once (even with a null
    // pointer); a null pointer with a non-zero length fails the hasher.
    bool update(const void* data, std::size_t length);
    bool update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }

    // Takes the digest.
    bool finish(Sha256Digest& digest);
    bool finish(std::uint8_t* digest32);

    bool failed() const { return failed_; }
    bool finished() const { return finished_; }
    std::uint64_t byteCount() const { return byteCount_; }

private:
    platform::Digest digest_{platform::DigestKind::sha256};
    bool failed_ = false;
    bool finished_ = false;
    std::uint64_t byteCount_ = 0;
};

// What sha256File is given: a cancel flag read before each piece, and a
// progress callback called after each piece with (bytes so far, file size).
struct HashHooks {
    const std::atomic<bool>* cancel = nullptr;
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

enum class ReadErrorKind : int {
    none = 0,
    notFound = 1,
    accessDenied = 2,
    inUse = 3,
    cancelled = 4,
    other = 5,
};

// Hash algorithms named by stored records.
enum class HashAlgorithm : int {
    md5 = 0,
    sha256 = 1,
    unknown = 2,
};

// SHA-256 of a memory block; the output is written only on success.
bool sha256Buffer(const void* data, std::size_t length, Sha256Digest& out);

// SHA-256 of a file. On failure `error` holds a Windows error number (open,
// read, or 32 when the file changed while it was read), the generic ECANCELED
// (cancelled), EIO (the length changed, or the hash failed), ENOTSUP (no hash
// object) or ENOMEM (no buffer). `size` (when given) receives the file size.
bool sha256File(const std::filesystem::path& path, Sha256Digest& out, std::error_code& error,
                std::uint64_t* size = nullptr, const HashHooks& hooks = {});

// The same through a descriptor the caller opened (and keeps): the whole file
// from its first byte, read with positioned reads so the descriptor's offset
// does not matter.
bool sha256Fd(int fd, Sha256Digest& out, std::error_code& error, std::uint64_t* size = nullptr,
              const HashHooks& hooks = {});

// The file's SHA-256 as hex, or "" when it cannot be hashed.
std::string sha256FileHex(const std::filesystem::path& path);

// SHA-256 of a block of bytes as hex ("" only if hashing fails).
std::string sha256BufferHex(std::string_view bytes);

std::string sha256ToHex(const Sha256Digest& digest);

// 64 hex digits of either case; anything else is refused and `out` untouched.
bool parseSha256Hex(std::string_view text, Sha256Digest& out);

// "sha256" -> sha256; "md5" or "" -> md5; anything else (upper case included) -> unknown.
HashAlgorithm parseHashAlgorithm(std::string_view name);

// md5 -> md5File, sha256 -> sha256FileHex, unknown -> "".
std::string hashFileWith(HashAlgorithm algorithm, const std::filesystem::path& path);

// True when the file's hash equals `expected` (hex, A-F folded). An empty
// expected text, an unreadable file or an unknown algorithm give false.
bool fileHashEquals(HashAlgorithm algorithm, const std::filesystem::path& path, std::string_view expected);

ReadErrorKind classifyReadError(const std::error_code& error);

// The user's text for a read error with the path appended; "" for value 0.
std::string readErrorText(const std::error_code& error, const std::filesystem::path& path);
