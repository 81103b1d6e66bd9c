#include "foundation/sha256.h"

#include "foundation/crypto.h"
#include "foundation/message.h"
#include "platform/crypto.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::size_t kMaxPiece = 0x40000000;  // 1 GiB per digest call
constexpr std::size_t kFileBuffer = 1048576;   // 1 MiB per read

bool feed(platform::Digest& digest, const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const std::size_t piece = length < kMaxPiece ? length : kMaxPiece;
        if (!digest.update(p, piece)) return false;
        p += piece;
        length -= piece;
    }
    return true;
}

bool takeDigest(platform::Digest& digest, std::uint8_t* out32) {
    std::string raw;
    if (!digest.finish(raw) || raw.size() != 32) return false;
    std::memcpy(out32, raw.data(), 32);
    return true;
}

bool sameFileState(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Sha256Hasher::Sha256Hasher() = default;

Sha256Hasher::~Sha256Hasher() = default;

bool Sha256Hasher::update(const void* data, std::size_t length) {
    if (!digest_.ok() || failed_ || finished_) return false;
    if (length == 0) return true;
    if (!data || !feed(digest_, data, length)) {
        failed_ = true;
        return false;
    }
    byteCount_ += length;
    return true;
}

bool Sha256Hasher::finish(std::uint8_t* digest32) {
    if (!digest_.ok() || failed_ || finished_) return false;
    std::uint8_t digest[32];
    if (!takeDigest(digest_, digest)) {
        failed_ = true;
        return false;
    }
    finished_ = true;
    std::memcpy(digest32, digest, 32);
    return true;
}

bool Sha256Hasher::finish(Sha256Digest& digest) { return finish(digest.data()); }

bool sha256Buffer(const void* data, std::size_t length, Sha256Digest& out) {
    platform::Digest ctx(platform::DigestKind::sha256);
    if (!ctx.ok()) return false;
    if (length > 0 && !data) return false;
    if (length > 0 && !feed(ctx, data, length)) return false;
    Sha256Digest digest;
    if (!takeDigest(ctx, digest.data())) return false;
    out = digest;
    return true;
}

std::string sha256BufferHex(std::string_view bytes) {
    Sha256Digest digest;
    if (!sha256Buffer(bytes.data(), bytes.size(), digest)) return {};
    return sha256ToHex(digest);
}

bool sha256File(const std::filesystem::path& path, Sha256Digest& out, std::error_code& error,
                std::uint64_t* size, const HashHooks& hooks) {
    error = platform::winError(0);
    if (size) *size = 0;

    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        error = platform::lastPathError();
        return false;
    }
    return sha256Fd(fd.get(), out, error, size, hooks);
}

bool sha256Fd(int fd, Sha256Digest& out, std::error_code& error, std::uint64_t* size, const HashHooks& hooks) {
    error = platform::winError(0);
    if (size) *size = 0;
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        error = platform::lastError();
        return false;
    }
    if (!S_ISREG(before.st_mode)) {
        // A folder is refused as Windows refuses opening one as a file; a
        // pipe or device has no content to hash.
        error = platform::winError(S_ISDIR(before.st_mode) ? platform::kErrAccessDenied
                                                           : platform::kErrInvalidFunction);
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(before.st_size);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    platform::Digest ctx(platform::DigestKind::sha256);
    if (!ctx.ok()) {
        error = std::make_error_code(std::errc::not_supported);
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kFileBuffer]);
    if (!buffer) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }

    std::uint64_t done = 0;
    for (;;) {
        if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed)) {
            error = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        // Fill the buffer as far as the file allows, so each piece is a full MiB.
        std::size_t got = 0;
        while (got < kFileBuffer) {
            const ssize_t n = ::pread(fd, buffer.get() + got, kFileBuffer - got, static_cast<off_t>(done + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                error = platform::lastError();
                return false;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) break;
        if (!ctx.update(buffer.get(), got)) {
            error = std::make_error_code(std::errc::io_error);
            return false;
        }
        done += got;
        if (hooks.progress) hooks.progress(done, fileSize);
        if (got < kFileBuffer) break;
    }

    if (done != fileSize) {
        error = std::make_error_code(std::errc::io_error);
        return false;
    }
    // Nobody may write while the file is hashed: a file changed in place
    // meanwhile counts as one held open by a writer.
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !sameFileState(before, after)) {
        error = platform::winError(platform::kErrSharingViolation);
        return false;
    }
    Sha256Digest digest;
    if (!takeDigest(ctx, digest.data())) {
        error = std::make_error_code(std::errc::io_error);
        return false;
    }
    out = digest;
    if (size) *size = fileSize;
    return true;
}

std::string sha256FileHex(const std::filesystem::path& path) {
    Sha256Digest digest;
    std::error_code error;
    if (!sha256File(path, digest, error)) return {};
    return sha256ToHex(digest);
}

std::string sha256ToHex(const Sha256Digest& digest) { return platform::hexEncode(digest.data(), digest.size()); }

bool parseSha256Hex(std::string_view text, Sha256Digest& out) {
    std::string bytes;
    if (text.size() != 64 || !platform::hexDecode(text, bytes)) return false;
    std::memcpy(out.data(), bytes.data(), out.size());
    return true;
}

HashAlgorithm parseHashAlgorithm(std::string_view name) {
    if (name == "sha256") return HashAlgorithm::sha256;
    if (name == "md5" || name.empty()) return HashAlgorithm::md5;
    return HashAlgorithm::unknown;
}

std::string hashFileWith(HashAlgorithm algorithm, const std::filesystem::path& path) {
    switch (algorithm) {
        case HashAlgorithm::md5: return md5File(path);
        case HashAlgorithm::sha256: return sha256FileHex(path);
        default: return {};
    }
}

bool fileHashEquals(HashAlgorithm algorithm, const std::filesystem::path& path, std::string_view expected) {
    if (expected.empty()) return false;
    const std::string actual = hashFileWith(algorithm, path);
    if (actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char c = expected[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

ReadErrorKind classifyReadError(const std::error_code& error) {
    if (error.value() == 0) return ReadErrorKind::none;
    if (error == std::errc::operation_canceled) return ReadErrorKind::cancelled;
    if (error.category() != platform::windowsCategory()) return ReadErrorKind::other;
    switch (error.value()) {
        case platform::kErrFileNotFound:
        case platform::kErrPathNotFound:
        case platform::kErrInvalidName:
        case platform::kErrBadPathname: return ReadErrorKind::notFound;
        case platform::kErrAccessDenied: return ReadErrorKind::accessDenied;
        case platform::kErrSharingViolation:
        case platform::kErrLockViolation: return ReadErrorKind::inUse;
        default: return ReadErrorKind::other;
    }
}

std::string readErrorText(const std::error_code& error, const std::filesystem::path& path) {
    const std::string p = platform::toDisplayUtf8(path.string());
    switch (classifyReadError(error)) {
        case ReadErrorKind::none: return {};
        case ReadErrorKind::cancelled: return trUtf8("Reading the file was cancelled: ") + p;
        case ReadErrorKind::notFound: return trUtf8("The file does not exist: ") + p;
        case ReadErrorKind::accessDenied: return trUtf8("Access to the file was denied: ") + p;
        case ReadErrorKind::inUse:
            return trUtf8("The file is open in another program and cannot be read safely. Close the "
                          "program and try again: ") +
                   p;
        default:
            return trUtf8("The file could not be read: ") + p + " (" + error.category().message(error.value()) + ")";
    }
}
