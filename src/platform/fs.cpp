// The parts of the file system facility that are the same on every system:
// built on the facility's own calls.
#include "platform/fs.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/folder_entries.h"
#include "platform/folder_walk.h"

namespace platform {

int removeFileAndItsName(const std::filesystem::path& path) {
    const auto giveUp = std::chrono::steady_clock::now() + kDeletedNamesWait;
    for (;;) {
        int err = removeFile(path);
        if (err == ENOENT) return 0;
        FileStatus st;
        const int found = statPath(path, st, Follow::no);
        if (found == ENOENT || found == ENOTDIR) return 0;
        if (err == 0) err = EBUSY;  // deleted, and the name still shows
        if (std::chrono::steady_clock::now() >= giveUp) return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool readWholeRegularFile(const std::filesystem::path& file, std::string& out, std::size_t limit, int& err) {
    out.clear();
    UniqueFd fd = openPath(file, Open::read | Open::nonBlocking, err);
    if (!fd) return false;
    FileStatus st;
    if ((err = statFd(fd.get(), st)) != 0) return false;
    if (!st.isFile()) {
        err = EINVAL;
        return false;
    }
    if (st.size > limit) {
        err = EFBIG;
        return false;
    }
    out.resize(static_cast<std::size_t>(st.size));
    int readErr = 0;
    std::size_t got = readFull(fd.get(), out.data(), out.size(), &readErr);
    if (readErr != 0) {
        err = readErr;
        return false;
    }
    out.resize(got);
    // A file that grew while it was read: take the rest, within the limit.
    char more[4096];
    for (;;) {
        const std::size_t n = readFull(fd.get(), more, sizeof more, &readErr);
        if (readErr != 0) {
            err = readErr;
            return false;
        }
        if (n == 0) break;
        if (out.size() + n > limit) {
            err = EFBIG;
            return false;
        }
        out.append(more, n);
        if (n < sizeof more) break;
    }
    err = 0;
    return true;
}

// The lines of a small regular text file (declared with the descriptors in
// fd.h): the whole file read as above, split as splitTextLines does.
bool readTextLines(const std::filesystem::path& file, std::vector<std::string>& lines, std::size_t limit, int& err) {
    lines.clear();
    std::string text;
    if (!readWholeRegularFile(file, text, limit, err)) return false;
    lines = splitTextLines(text);
    return true;
}

std::vector<std::string> splitTextLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// Every entry of a folder: the walk that can stop, never told to.
int readFolderEntries(int fd, FolderEntryCallback each, void* context) {
    struct Whole {
        FolderEntryCallback each;
        void* context;
    } whole{each, context};
    return readFolderEntriesWhile(
        fd,
        [](void* c, std::string_view name, FileType type) {
            const auto* w = static_cast<const Whole*>(c);
            w->each(w->context, name, type);
            return true;
        },
        &whole);
}

}  // namespace platform
