#pragma once
// An owned file descriptor: closed when the owner goes away.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace platform {

// Closes a descriptor (the system's close; errors are not reported).
void closeFd(int fd) noexcept;

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the current descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) closeFd(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Reads `length` bytes at `offset`, going on after signals and short reads;
// fewer only at the end of the file or on an error. `error` (when given) gets
// the errno value of a failed read, 0 otherwise.
std::size_t preadFull(int fd, void* buffer, std::size_t length, std::uint64_t offset, int* error = nullptr);

// Exactly `length` bytes at `offset`: false at a short read or an error.
inline bool preadExact(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    return preadFull(fd, buffer, length, offset) == length;
}

// Reads at most `limit` bytes of a small file (a /proc or /sys entry) through
// an O_CLOEXEC descriptor, so no program started meanwhile inherits it. False
// with `err` (an errno value) when it cannot be opened or read.
bool readSmallFile(const std::filesystem::path& file, std::string& out, std::size_t limit, int& err);

// The lines of a small regular text file (one CR before each LF dropped; a
// last line without LF counts), read through one close-on-exec, non-blocking
// descriptor that must be a regular file: a FIFO or device in its place is
// never waited on. False with `err` (an errno value) when it cannot be opened
// or read, is not a regular file (EINVAL) or is longer than `limit` (EFBIG).
bool readTextLines(const std::filesystem::path& file, std::vector<std::string>& lines, std::size_t limit, int& err);
// Text split at LF, one CR before each LF dropped; no empty last line for a
// closing LF.
std::vector<std::string> splitTextLines(std::string_view text);

}  // namespace platform
