// Relative paths from outside and the case-insensitive resolver on Windows:
// the rules are those of every system; the resolver looks names up relative
// to held folders through the platform's file calls and, since the file
// system itself ignores letter case, takes each name as the folder holds it
// from the object it found.
#include "platform/win32/win32.h"

#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/pathrules.h"

#include <algorithm>
#include <cerrno>

#include "platform/winerror.h"

namespace platform {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

PathRefusal checkName(std::string_view name, const RelPathOptions& options) {
    if (!isValidUtf8(name)) return PathRefusal::invalidUtf8;
    if (name.find(':') != std::string_view::npos) return PathRefusal::colon;
    if (options.windowsNameRules) {
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|')
                return PathRefusal::invalidChar;
        if (name.back() == '.' || name.back() == ' ') return PathRefusal::trailingDotOrSpace;
    }
    if (isReservedDeviceName(name)) return PathRefusal::reservedName;
    return PathRefusal::none;
}

// The error of a failed openat(..., O_DIRECTORY | O_NOFOLLOW): Linux answers
// ENOTDIR for a link there, which is reported as the link it is (ELOOP).
std::error_code folderOpenError(int dirFd, const char* name, int err, bool& isLink) {
    isLink = false;
    if (err == ENOTDIR || err == ELOOP) {
        FileStatus st;
        if (statAt(dirFd, name, st, Follow::no) == 0 && st.isLink()) {
            isLink = true;
            return errorFromErrno(ELOOP);
        }
    }
    return errorFromErrno(err);
}

Resolution refused(PathRefusal refusal) {
    Resolution r;
    r.refusal = refusal;
    r.error = refusalError(refusal);
    return r;
}

// What one folder holds under a name, without following a link.
enum class EntryKind { missing, folder, link, other };

// The name an entry has in its folder, in the letter case the folder holds
// it: the last component of the object's own name on its volume.
bool nameOnDisk(int dirFd, const std::string& name, std::string& out) {
    HANDLE h;
    if (win32::ntOpenAt(dirFd, name, FILE_READ_ATTRIBUTES, win32::kShareAll, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, h) != 0)
        return false;
    win32::Handle owned(h);
    alignas(8) unsigned char buffer[sizeof(FILE_NAME_INFO) + 65536];
    if (!::GetFileInformationByHandleEx(h, FileNameInfo, buffer, sizeof buffer)) return false;
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
    std::wstring_view full(info->FileName, info->FileNameLength / sizeof(wchar_t));
    const auto cut = full.find_last_of(L'\\');
    if (cut != std::wstring_view::npos) full.remove_prefix(cut + 1);
    if (full.empty()) return false;
    out = win32::narrow(full);
    return true;
}

// Looks the name up in the folder. The file system finds it whatever its
// letter case; `found` receives the name on disk. Two entries that differ
// only in case (a folder with case sensitivity turned on) make it ambiguous
// unless one is the exact name.
std::error_code lookup(int dirFd, const std::string& name, std::string& found, bool& ambiguous,
                       EntryKind& kind) {
    ambiguous = false;
    found.clear();
    kind = EntryKind::missing;
    FileStatus st;
    const int err = statAt(dirFd, name, st, Follow::no);
    if (err == ENOENT || err == ENOTDIR) return {};
    if (err != 0) return errorFromErrno(err);
    if (!nameOnDisk(dirFd, name, found)) found = name;
    if (found != name && !equalsFolded(found, name)) found = name;  // a short (8.3) name: keep the given one
    if (st.isLink())
        kind = EntryKind::link;
    else if (st.isFolder())
        kind = EntryKind::folder;
    else
        kind = EntryKind::other;
    return {};
}

}  // namespace

std::error_code refusalError(PathRefusal refusal) {
    switch (refusal) {
    case PathRefusal::none:
        return {};
    case PathRefusal::empty:
    case PathRefusal::rooted:
    case PathRefusal::driveQualified:
    case PathRefusal::dotDot:
    case PathRefusal::dot:
    case PathRefusal::emptyComponent:
        return winError(kErrBadPathname);
    case PathRefusal::colon:
    case PathRefusal::reservedName:
    case PathRefusal::invalidUtf8:
    case PathRefusal::invalidChar:
    case PathRefusal::trailingDotOrSpace:
        return winError(kErrInvalidName);
    }
    return winError(kErrInvalidName);
}

std::string normalizeSeparators(std::string_view rel) {
    std::string out(rel);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool isReservedDeviceName(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const std::string upper = asciiUpper(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0))
        return upper[3] >= '1' && upper[3] <= '9';
    return false;
}

namespace {
// Length of the valid UTF-8 sequence at p, or 0.
std::size_t utf8SequenceAt(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    int extra;
    unsigned long cp;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;  // continuation byte, overlong lead (C0, C1) or beyond F4
    }
    if (end - p <= extra) return 0;
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return 0;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                                  // surrogate
    if (cp > 0x10FFFF) return 0;
    return static_cast<std::size_t>(extra) + 1;
}
}  // namespace

std::string toDisplayUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const std::size_t n = utf8SequenceAt(p, end);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const std::size_t n = utf8SequenceAt(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}


PathRefusal checkRelativePath(std::string_view rel, std::vector<std::string>* components,
                              const RelPathOptions& options) {
    if (components) components->clear();
    if (rel.empty()) return PathRefusal::empty;
    const std::string path = normalizeSeparators(rel);
    if (path.front() == '/') return PathRefusal::rooted;
    if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return PathRefusal::driveQualified;

    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view name =
            std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (name.empty()) return PathRefusal::emptyComponent;
        if (name == "..") return PathRefusal::dotDot;
        if (name == ".") {
            if (!options.allowDotComponents) return PathRefusal::dot;
        } else {
            if (auto why = checkName(name, options); why != PathRefusal::none) return why;
            parts.emplace_back(name);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return PathRefusal::dot;  // nothing but "." components
    if (components) *components = std::move(parts);
    return PathRefusal::none;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upperAscii(c);
    return out;
}

bool equalsFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

int compareForDisplay(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(upperAscii(a[i]));
        const auto cb = static_cast<unsigned char>(upperAscii(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int exact = a.compare(b);
    return exact < 0 ? -1 : (exact > 0 ? 1 : 0);
}

void sortForDisplay(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return lessForDisplay(a, b); });
}

std::string Resolution::relative() const {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += '/';
        out += name;
    }
    return out;
}

std::error_code openFolderNoFollow(int dirFd, const std::filesystem::path& name, UniqueFd& out) {
    int err = 0;
    const std::string text = win32::utf8Path(name);
    UniqueFd fd = openAt(dirFd, text, Open::folder | Open::noFollow, err);
    if (!fd) {
        bool isLink = false;
        return folderOpenError(dirFd, text.c_str(), err, isLink);
    }
    out = std::move(fd);
    return {};
}

Resolution resolvePath(const std::filesystem::path& root, std::string_view rel, const ResolveOptions& options) {
    // The root itself may be reached through links (a library folder that is a link is fine).
    int err = 0;
    UniqueFd rootFd = openPath(root, Open::folder, err);
    if (!rootFd) {
        // Refusals of the relative path come first, whatever the root.
        std::vector<std::string> ignored;
        if (auto why = checkRelativePath(rel, &ignored, options.pathRules); why != PathRefusal::none)
            return refused(why);
        Resolution r;
        r.error = err == ENOENT ? winError(kErrPathNotFound) : errorFromErrno(err);
        return r;
    }
    return resolveAt(rootFd.get(), root, rel, options, nullptr);
}

Resolution resolveAt(int rootFd, const std::filesystem::path& rootPath, std::string_view rel,
                     const ResolveOptions& options, UniqueFd* holder) {
    std::vector<std::string> parts;
    if (auto why = checkRelativePath(rel, &parts, options.pathRules); why != PathRefusal::none) return refused(why);

    Resolution r;
    r.path = rootPath;
    UniqueFd current;  // folder of the component being looked up; rootFd while empty
    auto currentFd = [&] { return current ? current.get() : rootFd; };
    bool missing = false;

    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (missing) {
            r.names.push_back(parts[i]);
            r.path /= std::filesystem::path(win32::widen(parts[i]));
            continue;
        }
        std::string found;
        bool ambiguous = false;
        EntryKind kind = EntryKind::missing;
        if (auto ec = lookup(currentFd(), parts[i], found, ambiguous, kind)) {
            r.error = ec;
            return r;
        }
        if (ambiguous) {
            r.ambiguous = true;
            r.ambiguousAt = i;
            r.error = winError(kErrInvalidName);
            return r;
        }
        if (kind == EntryKind::missing) {
            if (!options.allowNew) {
                r.error = winError(last ? kErrFileNotFound : kErrPathNotFound);
                return r;
            }
            missing = true;
            r.names.push_back(parts[i]);
            r.path /= std::filesystem::path(win32::widen(parts[i]));
            continue;
        }
        r.names.push_back(found);
        r.path /= std::filesystem::path(win32::widen(found));
        r.existing = i + 1;
        if (kind == EntryKind::link && options.refuseLinks) {
            r.link = true;
            r.linkAt = i;
            r.error = errorFromErrno(ELOOP);
            return r;
        }
        if (last) {
            if (kind == EntryKind::folder) {
                r.isFolder = true;
            } else if (kind == EntryKind::link) {
                FileStatus st;
                r.isFolder = statAt(currentFd(), found, st, Follow::yes) == 0 && st.isFolder();
            }
            break;
        }
        // Step into the folder. With refuseLinks, O_NOFOLLOW keeps a link
        // swapped in after the look from being followed.
        int openErr = 0;
        UniqueFd next = openAt(currentFd(), found, options.refuseLinks ? Open::folder | Open::noFollow : Open::folder,
                               openErr);
        if (!next) {
            // A file on the way gives 267; a link swapped in after the look
            // is reported as a link.
            bool isLink = false;
            r.error = folderOpenError(currentFd(), found.c_str(), openErr, isLink);
            if (isLink) {
                r.link = true;
                r.linkAt = i;
            }
            return r;
        }
        current = std::move(next);
    }
    if (holder) {
        int dupErr = 0;
        UniqueFd copy = duplicateFd(currentFd(), dupErr);
        if (!copy) {
            r.error = errorFromErrno(dupErr);
            return r;
        }
        *holder = std::move(copy);
    }
    return r;
}

std::error_code hasLinkBelow(const std::filesystem::path& base, const std::filesystem::path& rel, bool& found) {
    found = false;
    std::filesystem::path walk = base;
    for (const auto& part : rel) {
        if (part.empty() || part == "/") continue;
        walk /= part;
        FileStatus st;
        if (const int err = statPath(walk, st, Follow::no)) {
            if (err == ENOENT || err == ENOTDIR) return {};
            return errorFromErrno(err);
        }
        if (st.isLink()) {
            found = true;
            return {};
        }
    }
    return {};
}

bool decodeUtf8At(std::string_view text, std::size_t& index, char32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + index;
    const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
    if (p >= end) return false;
    const std::size_t n = utf8SequenceAt(p, end);
    if (n == 0) {
        ++index;
        return false;
    }
    char32_t value = n == 1 ? p[0] : n == 2 ? (p[0] & 0x1Fu) : n == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
    for (std::size_t k = 1; k < n; ++k) value = (value << 6) | (p[k] & 0x3Fu);
    cp = value;
    index += n;
    return true;
}

}  // namespace platform
