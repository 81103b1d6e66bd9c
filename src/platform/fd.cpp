// The parts of the descriptor helpers that are the same on every system:
// the small-file reader on the file system facility's single reads.
#include "platform/fd.h"

#include <cerrno>

#include "platform/fs.h"

namespace platform {

namespace {

// Reads fd to its end, or until more than `limit` bytes are in `out`;
// `over` tells which of the two ended it.
bool readUpTo(int fd, std::string& out, std::size_t limit, bool& over, int& err) {
    over = false;
    char buffer[8192];
    for (;;) {
        const std::int64_t n = readSome(fd, buffer, sizeof buffer);
        if (n < 0) {
            err = errno;
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            over = true;
            return true;
        }
    }
}

}  // namespace

bool readSmallFile(const std::filesystem::path& file, std::string& out, std::size_t limit, int& err) {
    out.clear();
    UniqueFd fd = openPath(file, Open::read | Open::noTerminal, err);
    if (!fd) return false;
    bool over = false;
    if (!readUpTo(fd.get(), out, limit, over, err)) return false;
    if (over) out.resize(limit);
    return true;
}

}  // namespace platform
