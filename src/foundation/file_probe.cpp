/*
 * Answers two read-only questions about a folder's contents: which of its regular files carry a
 * given extension, and whether a file holds a byte string. The listing goes through a FileOps
 * layer for the names and then checks each candidate through its links. The search goes straight
 * to platform calls on one descriptor, so its checks and reads concern the same open file. The one
 * shared object is the function-local static behind readOnlyFileOps.
 */
#include "foundation/file_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/helpers.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"

namespace {

constexpr std::size_t kSearchPiece = 1024 * 1024;

// A failed status counts as "no", so a dangling link or a vanished entry drops out of the listing
// without an error.
bool isRegularFollowingLinks(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::yes) == 0 && st.isFile();
}

bool isFolderFollowingLinks(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::yes) == 0 && st.isFolder();
}

}  // namespace

fileops::FileOps& readOnlyFileOps() {
    static fileops::WindowsFileOps ops;
    return ops;
}

// "a.tar.gz" gives ".gz", "name." gives "." and ".dll" gives nothing. The result is a view into
// `name` and lives no longer than it.
std::string_view fileNameExtension(std::string_view name) {
    if (name == "." || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot);
}

fileops::Status listFilesWithExtension(fileops::FileOps& ops, const std::filesystem::path& folder,
                                       std::string_view extension, std::vector<std::filesystem::path>& files) {
    files.clear();
    if (!isFolderFollowingLinks(folder)) return fileops::Status::ok();
    std::vector<fileops::DirEntry> entries;
    if (fileops::Status st = ops.listFolder(folder, entries); !st) return st;
    std::vector<std::string> names;
    for (const fileops::DirEntry& e : entries) {
        if (e.isFolder) continue;
        if (toLower(std::string(fileNameExtension(e.name))) != extension) continue;
        // WindowsFileOps lists without following links, so a link to a folder gets past the
        // isFolder test above. This second look through the link drops it and keeps links to
        // regular files.
        if (!isRegularFollowingLinks(folder / platform::pathFromUtf8(e.name))) continue;
        names.push_back(e.name);
    }
    platform::sortForDisplay(names);
    for (const std::string& n : names) files.push_back(folder / platform::pathFromUtf8(n));
    return fileops::Status::ok();
}

std::vector<std::filesystem::path> listFilesWithExtension(const std::filesystem::path& folder,
                                                          std::string_view extension) {
    std::vector<std::filesystem::path> files;
    (void)listFilesWithExtension(readOnlyFileOps(), folder, extension, files);
    return files;
}

bool fileContainsBytes(const std::filesystem::path& file, std::string_view bytes) {
    using platform::Open;
    int err = 0;
    platform::UniqueFd fd = platform::openPath(file, Open::read | Open::noTerminal | Open::nonBlocking, err);
    if (!fd) return false;
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile()) return false;
    const auto size = st.size;
    if (size > kMaxSearchedFileSize) return false;
    // Must stay after the file checks, so that an empty string is found just in a file that may be
    // searched, and before `keep`, where a length of 0 less one would wrap around.
    if (bytes.empty()) return true;
    if (bytes.size() > size) return false;
    platform::adviseSequential(fd.get());

    // A window of the carried-over tail of the last piece plus the next piece.
    const std::size_t keep = bytes.size() - 1;
    std::string window;
    // For 4 bytes sought in a 3 MiB file this is 3 + 1048576 bytes: the carried tail and one full
    // piece.
    window.resize(keep + std::min<std::uint64_t>(kSearchPiece, size));
    std::size_t carried = 0;
    std::uint64_t done = 0;
    while (done < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSearchPiece, size - done));
        std::size_t got = 0;
        while (got < want) {
            const std::int64_t n = platform::readSome(fd.get(), window.data() + carried + got, want - got);
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) return false;  // shorter than fstat said
        done += got;
        const std::size_t filled = carried + got;
        if (std::string_view(window.data(), filled).find(bytes) != std::string_view::npos) return true;
        // The tail is one byte too short to hold a whole match, so what was searched is not
        // matched again, yet a match split between two pieces is seen whole in the next window.
        carried = std::min(keep, filled);
        std::memmove(window.data(), window.data() + filled - carried, carried);
        if (got < want) break;
    }
    return false;
}
