#include "foundation/helpers.h"

#include "foundation/message.h"
#include "platform/clock.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/processes.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

namespace {

using platform::appendUtf8;

constexpr std::size_t kCopyBuffer = 1048576;

std::atomic<helpers_detail::SourceOpenedHook> g_sourceOpenedHook{nullptr};

// Number of UTF-16 units the UTF-8 text takes (4-byte sequences take two).
std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}


// UTF-16LE bytes to UTF-8; a last odd byte is dropped, an unpaired surrogate
// becomes U+FFFD.
std::string utf16leToUtf8(std::string_view bytes) {
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    };
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char16_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u));
    }
    return out;
}

// UTF-8 to wide text; a byte that does not begin a valid sequence shows as U+FFFD.
std::wstring utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        std::size_t need = 0;
        char32_t min = 0;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3, cp = c & 0x07, min = 0x10000;
        }
        if (need > 0) {
            bool ok = i + need < text.size();
            for (std::size_t k = 1; ok && k <= need; ++k) {
                const auto cc = static_cast<unsigned char>(text[i + k]);
                if ((cc & 0xC0) != 0x80) ok = false;
                else cp = (cp << 6) | (cc & 0x3F);
            }
            if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                len = need + 1;
            } else {
                cp = 0xFFFD;
            }
        }
        out += static_cast<wchar_t>(cp);
        i += len;
    }
    return out;
}

// Reads up to `count` bytes at `offset`, as far as the file goes.
bool readAt(int fd, std::uint64_t offset, std::size_t count, std::string& out) {
    out.resize(count);
    out.resize(platform::preadFull(fd, out.data(), count, offset));  // a read that stops early keeps what it read
    return true;
}

// The Windows error for a failed open of `path`: a missing folder on the way
// or a file on the way is 3 (path not found), a missing last name 2, as
// Windows reports them.
std::error_code openError(const std::filesystem::path& path, int err) {
    if (err == ENOTDIR) return platform::winError(platform::kErrPathNotFound);  // a file on the way
    if (err == ENOENT) {
        std::error_code ec;
        const auto parent = path.parent_path();
        if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
            return platform::winError(platform::kErrPathNotFound);
        return platform::winError(platform::kErrFileNotFound);
    }
    if (err == 0) return platform::winError(platform::kErrWriteFault);
    return platform::errorFromErrno(err);
}

std::error_code errnoOr29(int err) {
    return err == 0 ? platform::winError(platform::kErrWriteFault) : platform::errorFromErrno(err);
}

bool sameFileState(const platform::FileStatus& a, const platform::FileStatus& b) {
    return a.size == b.size && a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// Copies the whole source into the side file. Returns the bytes copied, or
// sets `error`.
std::uint64_t copyContent(int in, int out, std::error_code& error) {
    std::uint64_t total = 0;
    // The kernel copies without a trip through this process where it can.
    bool useRange = true;
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (useRange) {
            const std::int64_t n = platform::copyFromPosition(in, out, kCopyBuffer);
            if (n > 0) {
                total += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) {
                // Files of pseudo file systems report 0 here although they
                // hold data; only a plain read tells the end for sure.
                useRange = false;
                continue;
            }
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EBADF || errno == EPERM) {
                useRange = false;
                continue;
            }
            error = errnoOr29(errno);
            return total;
        }
        if (!buffer) {
            buffer.reset(new (std::nothrow) char[kCopyBuffer]);
            if (!buffer) {
                error = platform::winError(platform::kErrNotEnoughMemory);
                return total;
            }
        }
        const std::int64_t n = platform::readSome(in, buffer.get(), kCopyBuffer);
        if (n < 0) {
            error = errnoOr29(errno);
            return total;
        }
        if (n == 0) return total;
        if (auto ec = platform::writeAll(out, buffer.get(), static_cast<std::size_t>(n))) {
            // A write that makes no progress without an error means a full disk.
            error = ec.value() == platform::kErrWriteFault && ec.category() == platform::windowsCategory()
                        ? platform::winError(platform::kErrDiskFull)
                        : ec;
            return total;
        }
        total += static_cast<std::uint64_t>(n);
    }
}

std::string localTime(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    platform::localCalendarTime(now, local);
    char text[64];
    const std::size_t len = std::strftime(text, sizeof text, format, &local);
    return std::string(text, len);
}

// ASCII lower-casing of one path element (Windows compares these names so).
std::string foldElement(const std::filesystem::path& element) {
    return platform::asciiLower(element.string());
}

}  // namespace

namespace helpers_detail {
void setCopySourceOpenedHook(SourceOpenedHook hook) { g_sourceOpenedHook.store(hook); }
}  // namespace helpers_detail

std::string localMinuteText(std::int64_t t) {
    std::tm local{};
    if (!platform::localCalendarTime(static_cast<std::time_t>(t), local)) return {};
    char text[32];
    const std::size_t len = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, len);
}

std::string getEnv(const char* name) {
    if (!name || !*name) return {};
    const char* value = std::getenv(name);
    if (!value) return {};
    const std::string_view text(value);
    const std::size_t units = utf16Length(text);
    if (units == 0 || units >= 512) return {};
    return std::string(text);
}

std::filesystem::path programPath() { return platform::currentProgramPath(); }

bool readTextFile(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& text, bool* truncated) {
    text.clear();
    if (truncated) *truncated = false;

    platform::FileStatus st;
    if (platform::statPath(path, st, platform::Follow::yes) != 0) return false;
    using platform::Open;
    int err = 0;
    platform::UniqueFd fd = platform::openPath(path, Open::read | Open::noTerminal | Open::nonBlocking, err);
    if (!fd) return false;
    return readTextFd(fd.get(), maxBytes, text, truncated);
}

bool readTextFd(int fd, std::uint64_t maxBytes, std::string& text, bool* truncated) {
    text.clear();
    if (truncated) *truncated = false;
    // A folder opens here but cannot be opened as a file where it matters.
    platform::FileStatus opened;
    if (platform::statFd(fd, opened) != 0 || opened.isFolder()) return false;
    const auto size = opened.size;

    std::string head;
    readAt(fd, 0, 3, head);
    bool utf16 = false;
    std::uint64_t mark = 0;
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
        static_cast<unsigned char>(head[1]) == 0xFE) {
        utf16 = true;
        mark = 2;
    } else if (head.size() == 3 && static_cast<unsigned char>(head[0]) == 0xEF &&
               static_cast<unsigned char>(head[1]) == 0xBB && static_cast<unsigned char>(head[2]) == 0xBF) {
        mark = 3;
    }

    std::uint64_t start = mark;
    bool tail = false;
    if (size > mark && size - mark > maxBytes) {
        start = size - maxBytes;
        if (utf16 && ((start - mark) & 1) != 0 && start < size) ++start;
        tail = true;
        if (truncated) *truncated = true;
    }

    std::string bytes;
    if (size > start) {
        const std::uint64_t want = size - start;
        if (want > static_cast<std::uint64_t>(SIZE_MAX / 2)) return false;
        readAt(fd, start, static_cast<std::size_t>(want), bytes);
    }
    text = utf16 ? utf16leToUtf8(bytes) : std::move(bytes);
    if (tail) {
        const std::size_t lf = text.find('\n');
        if (lf != std::string::npos) text.erase(0, lf + 1);
    }
    return true;
}

bool copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                     std::error_code& error) {
    error = platform::winError(0);

    using platform::Open;
    int err = 0;
    platform::UniqueFd in = platform::openPath(source, Open::read | Open::noTerminal | Open::nonBlocking, err);
    if (!in) {
        error = openError(source, err);
        return false;
    }
    platform::FileStatus before;
    if ((err = platform::statFd(in.get(), before)) != 0) {
        error = errnoOr29(err);
        return false;
    }
    if (!before.isFile()) {
        // A folder is refused as Windows refuses opening one as a file; a
        // pipe or device has no content to copy.
        error = platform::winError(before.isFolder() ? platform::kErrAccessDenied
                                                           : platform::kErrInvalidFunction);
        return false;
    }
    platform::adviseSequential(in.get());
    if (auto hook = g_sourceOpenedHook.load()) hook(in.get());

    // The side file: a fresh hidden name in the destination's folder, made
    // exclusively. A side file of another copy to the same destination, or
    // one left by a crash, is never touched: only the file this call made is
    // renamed or removed.
    std::filesystem::path folder = destination.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = destination.filename().string();
    if (name.empty() || name == "." || name == "..") {
        error = platform::winError(platform::kErrInvalidName);
        return false;
    }
    platform::UniqueFd dir = platform::openPath(folder, Open::read | Open::folder, err);
    if (!dir) {
        error = openError(destination, err);
        return false;
    }
    std::string side;
    platform::UniqueFd out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        side = platform::uniqueSideName(name);
        out = platform::openAt(dir.get(), side, Open::write | Open::create | Open::exclusive | Open::noFollow, err, 0644);
        if (!out && err != EEXIST) break;
    }
    if (!out) {
        error = openError(folder / side, err);
        return false;
    }

    auto fail = [&](std::error_code ec) {
        out.reset();
        platform::removeFileAt(dir.get(), side);
        error = ec ? ec : platform::winError(platform::kErrWriteFault);
        return false;
    };

    std::error_code ec;
    const std::uint64_t copied = copyContent(in.get(), out.get(), ec);
    if (ec) return fail(ec);
    // The source must have stayed what it was at open: a copy of a file that
    // shrank or grew meanwhile is a copy of something else.
    if (copied != before.size)
        return fail(platform::winError(platform::kErrHandleEof));
    platform::FileStatus after;
    if ((err = platform::statFd(in.get(), after)) != 0) return fail(errnoOr29(err));
    if (!sameFileState(before, after)) return fail(platform::winError(platform::kErrSharingViolation));

    // Only the last-write time travels with the copy; a failure here is ignored.
    (void)platform::setModifiedTime(out.get(), before.modifiedNs);
    if (auto flushed = platform::fsyncFd(out.get())) return fail(flushed);
    if ((err = platform::closeFdChecked(out.release())) != 0) return fail(errnoOr29(err));
    in.reset();

    if (auto moved = platform::renameAt(dir.get(), side, dir.get(), name, platform::Replace::yes))
        return fail(moved.value() == 0 ? platform::winError(platform::kErrAccessDenied) : moved);
    if (auto flushed = platform::fsyncFd(dir.get())) {
        error = flushed;  // the copy is in place, but not yet known to be on disk
        return false;
    }
    return true;
}

std::filesystem::path canonicalJoinRoot(const std::filesystem::path& root) {
    if (root.empty()) return {};
    std::error_code ec;
    std::filesystem::path canonicalRoot = std::filesystem::weakly_canonical(root, ec);
    if (ec) return {};
    return canonicalRoot;
}

std::optional<std::filesystem::path> safeJoin(const std::filesystem::path& root, std::string_view relative) {
    if (root.empty() || relative.empty()) return std::nullopt;
    // An empty canonical root is refused by the join.
    return safeJoinCanonical(canonicalJoinRoot(root), relative);
}

std::optional<std::filesystem::path> safeJoinCanonical(const std::filesystem::path& canonicalRoot,
                                                       std::string_view relative, std::size_t* existing) {
    if (existing) *existing = std::string::npos;
    if (canonicalRoot.empty() || relative.empty()) return std::nullopt;

    platform::ResolveOptions options;
    options.allowNew = true;
    options.pathRules.allowDotComponents = true;
    options.pathRules.windowsNameRules = false;
    std::vector<std::string> parts;
    if (platform::checkRelativePath(relative, &parts, options.pathRules) != platform::PathRefusal::none)
        return std::nullopt;

    // Take the names on disk where only the letter case differs. Looked up
    // first without following links: when no component is a link, "." or
    // "..", the canonical root joined with the names found is the result as
    // it stands, inside the root by its making.
    const bool plainParts = std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "." || p == ".."; });
    options.refuseLinks = true;
    platform::Resolution resolved = platform::resolvePath(canonicalRoot, relative, options);
    if (plainParts && resolved.ok()) {
        if (existing) *existing = resolved.existing;
        return resolved.path.lexically_normal();
    }
    if (resolved.ambiguous || resolved.refusal != platform::PathRefusal::none) return std::nullopt;
    // Links are allowed as long as the result stays inside.
    if (resolved.link) {
        options.refuseLinks = false;
        resolved = platform::resolvePath(canonicalRoot, relative, options);
        if (resolved.ambiguous || resolved.refusal != platform::PathRefusal::none) return std::nullopt;
    }
    std::filesystem::path joined = canonicalRoot;
    if (resolved.ok()) {
        joined = resolved.path;
    } else {
        for (const auto& part : parts) joined /= part;
    }
    std::error_code ec;
    const std::filesystem::path result = std::filesystem::weakly_canonical(joined, ec);
    if (ec) return std::nullopt;

    auto r = result.begin();
    for (auto it = canonicalRoot.begin(); it != canonicalRoot.end(); ++it, ++r) {
        if (it->empty()) continue;  // a trailing separator of the root
        if (r == result.end() || foldElement(*it) != foldElement(*r)) return std::nullopt;
    }
    return result;
}

std::string_view trimSpaceView(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string trimSpace(std::string_view text) { return std::string(trimSpaceView(text)); }

std::string formatSize(std::uint64_t bytes) {
    char text[64];
    if (bytes >= 1073741824ULL)
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
    else if (bytes >= 1048576ULL)
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    else if (bytes >= 1024ULL)
        std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    return text;
}

std::vector<std::wstring> listWithMore(const std::vector<std::string>& lines, std::size_t limit) {
    std::vector<std::wstring> out;
    const std::size_t shown = lines.size() < limit ? lines.size() : limit;
    out.reserve(shown + 1);
    for (std::size_t i = 0; i < shown; ++i) out.push_back(utf8ToWide(lines[i]));
    if (lines.size() > limit) {
        // The number goes where the translation has its placeholder; the
        // translated text is never used as a format string.
        std::string text = trUtf8("... and %zu more");
        const std::string count = std::to_string(lines.size() - limit);
        const std::size_t at = text.find("%zu");
        if (at != std::string::npos)
            text.replace(at, 3, count);
        else
            text += ' ' + count;
        out.push_back(utf8ToWide(text));
    }
    return out;
}

std::string nowLocalIso() { return localTime("%Y-%m-%dT%H:%M:%S"); }

std::string isoLocalTime() { return nowLocalIso(); }

std::string makeTimestamp() { return localTime("%Y%m%d_%H%M%S"); }

namespace {

// Nothing is there: the entry itself is missing (a dangling link is an entry),
// or a part of the way is not a folder.
bool nothingThere(const std::filesystem::path& path) {
    platform::FileStatus st;
    const int err = platform::statPath(path, st, platform::Follow::no);
    return err == ENOENT || err == ENOTDIR;
}

}  // namespace

std::filesystem::path uniquePath(const std::filesystem::path& path) {
    if (nothingThere(path)) return path;
    const std::filesystem::path parent = path.parent_path();
    const std::string stem = path.stem().string();
    const std::string extension = path.extension().string();
    for (int i = 2; i <= 9999; ++i) {
        std::filesystem::path candidate = parent / (stem + "_" + std::to_string(i) + extension);
        if (nothingThere(candidate)) return candidate;
    }
    return path;
}

// The entries of `folder` named `name` as Windows would match it: the exact
// name when it is there, otherwise every entry equal to it without regard to
// ASCII letter case.
std::vector<std::filesystem::path> entriesNamed(const std::filesystem::path& folder, const std::string& name) {
    platform::FileStatus st;
    const std::filesystem::path exact = folder / platform::pathFromUtf8(name);
    const int err = platform::statPath(exact, st, platform::Follow::no);
    if (err == 0) {
        // Where the system finds names in any letter case, the entry's own.
        const std::filesystem::path found = platform::entryNamedAsOnDisk(exact);
        if (found == exact || platform::equalsFolded(platform::utf8OfPath(found.filename()), name)) return {found};
        return {};
    }
    if (err != ENOENT) return {};
    std::vector<std::filesystem::path> found;
    int openErr = 0;
    const platform::UniqueFd dir = platform::openPath(folder, platform::Open::read | platform::Open::folder | platform::Open::nonBlocking, openErr);
    if (!dir) return found;
    platform::forEachFolderEntry(dir.get(), [&](std::string_view entry, platform::FileType) {
        if (platform::equalsFolded(entry, name)) found.push_back(folder / platform::pathFromUtf8(entry));
    });
    return found;
}

std::string toLower(std::string text) { return platform::asciiLower(text); }

bool isRegularFile(const std::filesystem::path& path) {
    platform::FileStatus st;
    return platform::statPath(path, st, platform::Follow::no) == 0 && st.isFile();
}

bool isLegacyGameExe(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    // The Legacy executable must be one regular file; two names that differ
    // only in case leave it unclear which one Windows would run.
    const auto legacy = entriesNamed(folder, "GTA5.exe");
    if (legacy.size() != 1 || !isRegularFile(legacy.front())) return false;
    // Any regular file that Windows could take for the Enhanced executable counts.
    for (const auto& enhanced : entriesNamed(folder, "GTA5_Enhanced.exe"))
        if (isRegularFile(enhanced)) return false;
    return true;
}

void appendPercentByte(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

std::string percentEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            appendPercentByte(out, c);
        }
    }
    return out;
}
