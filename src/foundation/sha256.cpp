#include "foundation/sha256.h"

#include "foundation/crypto.h"
#include "foundation/message.h"
#include "platform/pathtext.h"
#include "platform/crypto.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/processors.h"
#include "platform/winerror.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

constexpr std::size_t kMaxPiece = 0x40000000;  // 1 GiB per digest call
constexpr std::size_t kFileBuffer = 1048576;   // 1 MiB per piece (progress and cancel)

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

bool sameFileState(const platform::FileStatus& a, const platform::FileStatus& b) {
    return a.size == b.size && a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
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

    using platform::Open;
    int err = 0;
    platform::UniqueFd fd = platform::openPath(path, Open::read | Open::noTerminal | Open::nonBlocking, err);
    if (!fd) {
        error = platform::pathErrorFromErrno(err);
        return false;
    }
    return sha256Fd(fd.get(), out, error, size, hooks);
}

namespace {

// Hands out a file's pieces in order, each read by the hasher itself when it
// is asked for, in chunks small enough to stay in the processor's own cache
// (the copy out of the page cache, then the hash over the same bytes while
// they are still there). When the process may run on more than one processor
// and the system takes the request, a thread of its own asks the system to
// read the next window of the file into its cache ahead of the hasher; it
// never copies anything itself, so no byte is hashed out of another
// processor's cache and a second processor can only shorten the hash. Reads
// stop at the size the file had when the hash began; what lies beyond is
// looked at by the caller once every piece was hashed.
class PieceReader {
public:
    PieceReader(int fd, std::uint64_t size)
        : fd_(fd), size_(size), pieces_((size + kFileBuffer - 1) / kFileBuffer) {}
    ~PieceReader() {
        if (!adviser_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        adviser_.join();
    }
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // False when there is no memory for the buffer.
    bool start() {
        // A file of one chunk gets a buffer of its own size (whole pages): a
        // chunk-sized buffer for each small file would be mapped and unmapped
        // by the allocator every time.
        const std::size_t bytes =
            size_ > kChunk ? kChunk : std::max<std::size_t>(kAlign, (want(0) + kAlign - 1) / kAlign * kAlign);
        buffer_.reset(static_cast<unsigned char*>(::operator new(bytes, std::align_val_t{kAlign}, std::nothrow)));
        if (!buffer_) return false;
        // Asking ahead pays only for a file longer than the window and with a
        // second processor to ask on: on one, the thread takes its time from
        // the hasher.
        if (size_ > kWindow && platform::usableProcessors() > 1 && platform::canAdviseWillNeed()) {
            try {
                adviser_ = std::thread([this] { adviseAhead(); });
            } catch (const std::system_error&) {
                // No thread to be had: the system's own read-ahead serves.
            }
        }
        return true;
    }

    // Reads the next piece and hands it to `take` chunk by chunk; `count` gets
    // its length, 0 after the last piece (or after a piece cut short because
    // the file shrank). False with `error` set when the piece could not be
    // read, or when `take` refused a chunk (error left as it is).
    template <typename Take>
    bool next(std::size_t& count, std::error_code& error, Take&& take) {
        count = 0;
        if (ended_ || mine_ == pieces_) return true;
        const std::uint64_t piece = mine_;
        const std::size_t length = want(piece);
        const std::uint64_t offset = piece * kFileBuffer;
        while (count < length) {
            const std::size_t ask = std::min(kChunk, length - count);
            int failed = 0;
            const std::size_t got = platform::preadFull(fd_, buffer_.get(), ask, offset + count, &failed);
            if (failed != 0) {
                error = platform::errorFromErrno(failed);
                return false;
            }
            if (got > 0 && !take(buffer_.get(), got)) return false;
            count += got;
            if (got < ask) break;
        }
        ended_ = count < length;
        ++mine_;
        if (adviser_.joinable() && (mine_ * kFileBuffer) % kStep == 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reached_ = mine_ * kFileBuffer;
            }
            changed_.notify_one();
        }
        return true;
    }

private:
    static constexpr std::size_t kChunk = 262144;                // a read, within any L2 cache
    static constexpr std::uint64_t kWindow = 16 * kFileBuffer;   // asked for ahead of the hasher
    static constexpr std::uint64_t kStep = 4 * kFileBuffer;      // asked for at a time
    static constexpr std::size_t kAlign = 4096;

    struct Free {
        void operator()(unsigned char* p) const { ::operator delete(p, std::align_val_t{kAlign}); }
    };

    std::size_t want(std::uint64_t piece) const {
        const std::uint64_t left = size_ - piece * kFileBuffer;
        return left < kFileBuffer ? static_cast<std::size_t>(left) : kFileBuffer;
    }

    // Keeps the system's cache a window ahead of the hasher: each time the
    // hasher passes a step, the bytes up to a window past it are asked for.
    // The hint may be refused or come to nothing; the hasher reads either way.
    void adviseAhead() {
        std::uint64_t asked = 0;
        for (;;) {
            std::uint64_t from = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || reached_ + kWindow > asked; });
                if (stop_) return;
                from = std::max(asked, reached_);
            }
            const std::uint64_t to = std::min(size_, from + kWindow);
            if (from >= to) return;
            if (!platform::adviseWillNeed(fd_, from, to - from)) return;
            asked = to;
        }
    }

    const int fd_;
    const std::uint64_t size_;
    const std::uint64_t pieces_;
    std::unique_ptr<unsigned char, Free> buffer_;
    std::uint64_t mine_ = 0;  // the next piece to read
    bool ended_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t reached_ = 0;  // bytes the hasher has read, in whole steps
    bool stop_ = false;
    std::thread adviser_;
};

}  // namespace

bool sha256Fd(int fd, Sha256Digest& out, std::error_code& error, std::uint64_t* size, const HashHooks& hooks) {
    error = platform::winError(0);
    if (size) *size = 0;
    platform::FileStatus before;
    if (const int err = platform::statFd(fd, before)) {
        error = platform::errorFromErrno(err);
        return false;
    }
    if (!before.isFile()) {
        // A folder is refused as Windows refuses opening one as a file; a
        // pipe or device has no content to hash.
        error = platform::winError(before.isFolder() ? platform::kErrAccessDenied
                                                           : platform::kErrInvalidFunction);
        return false;
    }
    const auto fileSize = before.size;
    // A file of one piece is read by one call; the hint matters for more.
    if (fileSize > kFileBuffer) platform::adviseSequential(fd);

    platform::Digest ctx(platform::DigestKind::sha256);
    if (!ctx.ok()) {
        error = std::make_error_code(std::errc::not_supported);
        return false;
    }
    if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed)) {
        error = std::make_error_code(std::errc::operation_canceled);
        return false;
    }
    PieceReader reader(fd, fileSize);
    if (!reader.start()) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }

    std::uint64_t done = 0;
    for (;;) {
        if (hooks.cancel && hooks.cancel->load(std::memory_order_relaxed)) {
            error = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        std::size_t got = 0;
        const bool read = reader.next(got, error, [&](const unsigned char* chunk, std::size_t length) {
            if (ctx.update(chunk, length)) return true;
            error = std::make_error_code(std::errc::io_error);
            return false;
        });
        if (!read) return false;
        if (got == 0) break;
        done += got;
        if (hooks.progress) hooks.progress(done, fileSize);
    }
    if (done == fileSize) {
        // Anything past the size the file had at the start means it grew.
        unsigned char probe = 0;
        const std::int64_t n = platform::preadSome(fd, &probe, 1, done);
        if (n < 0) {
            error = platform::lastError();
            return false;
        }
        if (n > 0) ++done;
    }
    if (done != fileSize) {
        error = std::make_error_code(std::errc::io_error);
        return false;
    }
    // Nobody may write while the file is hashed: a file changed in place
    // meanwhile counts as one held open by a writer.
    platform::FileStatus after;
    if (platform::statFd(fd, after) != 0 || !sameFileState(before, after)) {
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
    const std::string p = platform::displayTextOfPath(path);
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
