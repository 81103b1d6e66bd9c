#include "foundation/unpack.h"

#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/text_case.h"
#include "platform/volumes.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/message.h"

namespace fs = std::filesystem;
using platform::appendUtf8;

namespace {

constexpr std::size_t kLibarchiveBlock = 262144;
constexpr std::size_t kZipChunk = 65536;
// A reader that keeps answering "retry" is given up after this many in a row.
constexpr int kMaxRetries = 100;

std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t mulSaturating(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// ---- UTF-8 -------------------------------------------------------------

// Decodes well-formed UTF-8; false at the first malformed sequence (overlong
// forms, surrogates and values above U+10FFFF included).
bool decodeUtf8(const std::string& text, std::u32string* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        char32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp > 0x10FFFF) return false;
        if (out) out->push_back(cp);
        i += len;
    }
    return true;
}


// Unicode lower-casing of a UTF-8 text (ASCII only for a text that is not UTF-8).
std::string unicodeLower(const std::string& text) {
    std::u32string cps;
    if (!decodeUtf8(text, &cps)) return platform::asciiLower(text);
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : cps) appendUtf8(out, platform::lowerCaseOf(cp));
    return out;
}

std::string slashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}


bool isReservedPart(const std::string& part) {
    std::string base = platform::asciiLower(part.substr(0, part.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static const char* const kReserved[] = {"con", "prn", "aux", "nul"};
    for (const char* r : kReserved)
        if (base == r) return true;
    if (base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) && base[3] >= '1' &&
        base[3] <= '9')
        return true;
    return false;
}

// ---- output files ----------------------------------------------------------

// The file an entry is written to. The last component is never followed if
// it is a link.
int openTarget(const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);  // a failure shows when the file is opened
    using platform::Open;
    int err = 0;
    return platform::openPath(target, Open::write | Open::create | Open::truncate | Open::noFollow, err, 0644)
        .release();
}

void removeFile(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// ---- ZIP -------------------------------------------------------------------

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's name as UTF-8: the stored bytes when the entry carries the UTF-8
// flag, otherwise the bytes read as code page 437.
bool zipEntryName(zip_t* za, zip_uint64_t index, std::string& name) {
    const char* n = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
    if (!n) return false;
    name = n;
    return true;
}

// The file-type bits of a Unix mode, as ZIP's external attributes carry it
// (the same numbers on every system that writes them).
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixRegular = 0100000;
constexpr zip_uint32_t kUnixFolder = 0040000;

// A Unix mode in the external attributes that is neither a file nor a folder
// (a symbolic link, a device, a pipe, a socket).
bool zipEntryIsSpecial(zip_uint8_t opsys, zip_uint32_t attributes) {
    if (opsys != ZIP_OPSYS_UNIX && opsys != ZIP_OPSYS_OS_X) return false;
    const zip_uint32_t type = (attributes >> 16) & kUnixTypeMask;
    return type != 0 && type != kUnixRegular && type != kUnixFolder;
}

bool zipEntryIsFolder(const std::string& name, zip_uint8_t opsys, zip_uint32_t attributes) {
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
    if ((attributes & 0x10) != 0) return true;  // DOS folder attribute
    if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixFolder) return true;
    return false;
}

std::string libarchiveText(struct archive* a, const std::string& prefix) {
    const char* s = a ? archive_error_string(a) : nullptr;
    const std::string text = s ? s : "";
    const std::string lower = platform::asciiLower(text);
    if (lower.find("passphrase") != std::string::npos || lower.find("encrypt") != std::string::npos)
        return trUtf8("The archive is password protected");
    if (!text.empty()) return prefix + ": " + text;
    return prefix;
}

std::optional<std::uint64_t> freeSpaceOf(const fs::path& folder) {
    std::uint64_t bytes = 0;
    if (platform::freeSpaceOf(folder, bytes)) return std::nullopt;
    return bytes;
}

// Where the entries of one unpacking go, as Windows would lay them out: each
// folder component is matched without regard to letter case against the
// folders this unpacking has made, and takes the spelling it was first made
// with, so "Data/a" and "data/b" land in one folder. A file whose name matches
// a folder (in either order), a file under a name that is a file, two files
// of one name and a component longer than a file system takes are refused.
class EntryLayout {
public:
    enum Result { kPlaced, kUnsafeName, kSameName, kFileAndFolder };

    // `name` is an entry name that passed the name rule; `resolved` receives
    // its relative path as it is written ("/" separators), or with
    // kFileAndFolder the path that is both a file and a folder.
    Result place(const std::string& name, bool folder, std::string& resolved) {
        std::string rel = slashes(name);
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        std::vector<std::string> parts;
        for (std::size_t start = 0;;) {
            const std::size_t slash = rel.find('/', start);
            parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        resolved.clear();
        std::string key;
        const auto clash = [&](std::size_t upTo) {
            resolved.clear();
            for (std::size_t k = 0; k <= upTo; ++k) resolved += (k ? "/" : "") + parts[k];
            return kFileAndFolder;
        };
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].size() > kMaxComponentBytes) return kUnsafeName;
            key += (i ? "/" : "") + unicodeLower(parts[i]);
            const bool last = i + 1 == parts.size();
            if (last && !folder) {
                if (folders_.count(key)) return clash(i);
                if (!files_.insert(key).second) return kSameName;
                resolved += (i ? "/" : "") + parts[i];
                return kPlaced;
            }
            if (files_.count(key)) return clash(i);  // a file would need a child
            const auto found = folders_.find(key);
            if (found != folders_.end()) {
                resolved = found->second;
            } else {
                resolved += (i ? "/" : "") + parts[i];
                folders_.emplace(key, resolved);
            }
        }
        return kPlaced;
    }

private:
    // NAME_MAX of the file systems the program writes to.
    static constexpr std::size_t kMaxComponentBytes = 255;
    std::map<std::string, std::string> folders_;  // key -> relative path as made
    std::set<std::string> files_;
};

// ---- raw ZIP names ------------------------------------------------------------

std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The names of a ZIP's central directory exactly as stored, in its order.
// libzip hands names out with NUL bytes turned into blanks and, for names
// without the UTF-8 flag, control bytes turned into printable characters;
// the name rule must see the bytes themselves. The directory is found from
// the end record (ZIP64 when present) and its size, counted back from the end
// record, so data in front of the archive does not matter.
// `declared` receives the entry count of the end record; above `maxEntries`
// nothing more is read.
// The count, directory size and directory end of the end record at `at` in
// `tail` (which starts at file offset `tailAt`), the ZIP64 record preferred
// when its locator sits right before.
void endRecordAt(int fd, const std::vector<unsigned char>& tail, std::size_t at, std::uint64_t tailAt,
                 std::uint64_t& count, std::uint64_t& cdSize, std::uint64_t& cdEnd) {
    const std::uint64_t eocdAt = tailAt + at;
    count = le(&tail[at + 10], 2);
    cdSize = le(&tail[at + 12], 4);
    cdEnd = eocdAt;
    if (eocdAt >= 20) {
        unsigned char locator[20];
        if (platform::preadExact(fd, locator, sizeof locator, eocdAt - 20) && le(locator, 4) == 0x07064b50) {
            const std::uint64_t z64 = le(locator + 8, 8);
            unsigned char record[56];
            if (z64 < eocdAt && platform::preadExact(fd, record, sizeof record, z64) && le(record, 4) == 0x06064b50) {
                count = le(record + 32, 8);
                cdSize = le(record + 40, 8);
                cdEnd = z64;
            }
        }
    }
}

}  // namespace

bool readZipEndRecord(int fd, ZipEndRecord& out) {
    out = ZipEndRecord{};
    platform::FileStatus st;
    if (platform::statFd(fd, st) != 0 || st.size < 22) return false;
    const auto size = st.size;
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, 65535 + 22);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (!platform::preadExact(fd, tail.data(), tail.size(), size - tailSize)) return false;
    bool found = false;
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
        if (!(tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 5 && tail[i + 3] == 6)) continue;
        std::uint64_t count = 0;
        std::uint64_t cdSize = 0;
        std::uint64_t cdEnd = 0;
        endRecordAt(fd, tail, i, size - tailSize, count, cdSize, cdEnd);
        if (!found) {
            out.entries = count;
            out.directorySize = cdSize;
            out.directoryEnd = cdEnd;
            found = true;
        }
        out.largestEntries = std::max(out.largestEntries, count);
    }
    return found;
}

namespace {

bool rawZipNames(int fd, std::vector<std::string>& names, std::uint64_t maxEntries, std::uint64_t& declared) {
    names.clear();
    declared = 0;
    ZipEndRecord end;
    if (!readZipEndRecord(fd, end)) return false;
    const std::uint64_t count = end.entries;
    const std::uint64_t cdSize = end.directorySize;
    const std::uint64_t cdEnd = end.directoryEnd;
    declared = count;
    if (count > maxEntries || cdSize > cdEnd) return false;
    std::vector<unsigned char> cd;
    try {
        cd.resize(static_cast<std::size_t>(cdSize));
    } catch (const std::exception&) {
        return false;
    }
    if (!platform::preadExact(fd, cd.data(), cd.size(), cdEnd - cdSize)) return false;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at + 46 > cd.size() || le(&cd[at], 4) != 0x02014b50) return false;
        const std::size_t nameLen = static_cast<std::size_t>(le(&cd[at + 28], 2));
        const std::size_t extraLen = static_cast<std::size_t>(le(&cd[at + 30], 2));
        const std::size_t commentLen = static_cast<std::size_t>(le(&cd[at + 32], 2));
        if (at + 46 + nameLen > cd.size()) return false;
        names.emplace_back(reinterpret_cast<const char*>(&cd[at + 46]), nameLen);
        at += 46 + nameLen + extraLen + commentLen;
    }
    return true;
}

bool hasControlByte(const std::string& raw) {
    for (unsigned char c : raw)
        if (c < 0x20) return true;
    return false;
}

// Places an entry; false with the user text when the layout refuses it.
bool placeEntry(EntryLayout& layout, const std::string& name, bool folder, std::string& resolved,
                std::string& error) {
    switch (layout.place(name, folder, resolved)) {
        case EntryLayout::kPlaced: return true;
        case EntryLayout::kUnsafeName:
            error = trUtf8("The archive contains a file name that cannot be unpacked safely: ") + name;
            return false;
        case EntryLayout::kSameName:
            error = trUtf8("The archive contains two files with the same name (they differ only in upper and "
                           "lower case): ") +
                    name;
            return false;
        case EntryLayout::kFileAndFolder:
            error = trUtf8("The archive contains a file and a folder of the same name: ") + resolved;
            return false;
    }
    return false;
}

}  // namespace

// ---- names -------------------------------------------------------------------

bool isSafeArchiveEntryName(const std::string& name) {
    if (name.empty() || name.size() > 1000) return false;
    if (!decodeUtf8(name, nullptr)) return false;
    std::string n = slashes(name);
    if (n.front() == '/') return false;
    while (!n.empty() && n.back() == '/') n.pop_back();
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = n.find('/', start);
        const std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (part.back() == '.' || part.back() == ' ') return false;
        for (unsigned char c : part) {
            if (c < 0x20) return false;
            if (std::strchr("\"*:<>?|", static_cast<char>(c)) != nullptr) return false;
        }
        if (isReservedPart(part)) return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// Where an entry placed at the UTF-8 relative path `resolved` is written, in
// the system's own form of names and separators.
static fs::path entryPath(const fs::path& destination, const std::string& resolved) {
    fs::path target = destination / platform::pathFromUtf8(resolved);
    return target.make_preferred();
}

fs::path safeEntryTarget(const fs::path& destination, const std::string& name) {
    if (!isSafeArchiveEntryName(name)) return {};
    const fs::path rel = platform::pathFromUtf8(slashes(name)).lexically_normal();
    if (rel.empty() || rel.has_root_name() || rel.has_root_directory()) return {};
    for (const auto& element : rel)
        if (element == "..") return {};
    return destination / rel;
}

// ---- formats ---------------------------------------------------------------

std::string archiveExtension(const fs::path& path) {
    std::string name = path.filename().string();
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    if (name == "." || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return platform::asciiLower(name.substr(dot));
}

bool isArchiveFileName(const fs::path& path) {
    const std::string ext = archiveExtension(path);
    return ext == ".zip" || ext == ".rar" || ext == ".7z";
}

int detectArchiveFormat(const fs::path& archive) {
    unsigned char head[8] = {};
    std::size_t got = 0;
    int err = 0;
    const platform::UniqueFd fd = platform::openPath(archive, platform::Open::read | platform::Open::nonBlocking, err);
    if (fd) {
        platform::FileStatus st;
        if (platform::statFd(fd.get(), st) == 0 && st.isFile()) got = platform::readFull(fd.get(), head, sizeof head);
    }
    if (got >= 4) {
        if (head[0] == 'P' && head[1] == 'K' && (head[2] == 3 || head[2] == 5 || head[2] == 7)) return kArchiveZip;
        if (std::memcmp(head, "Rar!", 4) == 0) return kArchiveRar;
    }
    if (got >= 6) {
        static const unsigned char k7z[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
        if (std::memcmp(head, k7z, 6) == 0) return kArchive7z;
    }
    const std::string ext = archiveExtension(archive);
    if (ext == ".zip") return kArchiveZip;
    if (ext == ".rar") return kArchiveRar;
    if (ext == ".7z") return kArchive7z;
    return kArchiveUnknown;
}

// ---- limits ------------------------------------------------------------------

UnpackCaps makeUnpackCaps(std::optional<std::uint64_t> archiveSize, std::optional<std::uint64_t> freeSpace,
                          const ArchiveLimits& limits) {
    UnpackCaps caps;
    caps.byteCap = limits.maxTotalBytes;
    if (freeSpace) {
        if (*freeSpace <= limits.keepFreeBytes)
            caps.byteCap = 0;
        else
            caps.byteCap = std::min(caps.byteCap, *freeSpace - limits.keepFreeBytes);
    }
    caps.entryCap = limits.maxEntries;
    caps.ratioCap = archiveSize ? mulSaturating(*archiveSize, limits.bombRatio) : limits.bombFloorBytes;
    caps.bombFloorBytes = limits.bombFloorBytes;
    caps.nameCheck = isSafeArchiveEntryName;
    return caps;
}

bool extractArchive(const fs::path& archive, const fs::path& destination, std::string& error) {
    return extractArchiveWithLimits(archive, destination, error, ArchiveLimits{});
}

bool extractArchiveWithLimits(const fs::path& archive, const fs::path& destination, std::string& error,
                              const ArchiveLimits& limits) {
    std::error_code ec;
    fs::create_directories(destination, ec);  // a failure shows at the first write

    std::optional<std::uint64_t> archiveSize;
    const std::uintmax_t size = fs::file_size(archive, ec);
    if (!ec) archiveSize = static_cast<std::uint64_t>(size);
    const UnpackCaps caps = makeUnpackCaps(archiveSize, freeSpaceOf(destination), limits);

    switch (detectArchiveFormat(archive)) {
        case kArchiveZip:
            return extractZip(archive, destination, error, caps);
        case kArchiveRar:
        case kArchive7z:
            return extractWithLibarchive(archive, destination, error, safeEntryTarget, caps);
        default:
            error = trUtf8("Unknown archive format: ") + archiveExtension(archive);
            return false;
    }
}

// ---- ZIP reader ----------------------------------------------------------------

bool extractZip(const fs::path& archive, const fs::path& destination, std::string& error, const UnpackCaps& caps) {
    int openErr = 0;
    const int fd = platform::openPath(archive, platform::Open::read, openErr).release();
    if (fd < 0) {
        error = trUtf8("Could not open the archive");
        return false;
    }
    // The stored names, read before libzip takes the descriptor over.
    std::vector<std::string> rawNames;
    std::uint64_t declared = 0;
    const bool rawRead = rawZipNames(fd, rawNames, caps.entryCap, declared);
    // Refused before libzip reads the central directory, which it does whole.
    if (declared > caps.entryCap) {
        platform::closeFd(fd);
        error = trUtf8("The archive has too many files to be unpacked safely: ") + std::to_string(declared);
        return false;
    }
    int zerr = 0;
    zip_t* raw = zip_fdopen(fd, ZIP_RDONLY, &zerr);
    if (!raw) {
        platform::closeFd(fd);
        error = trUtf8("The file is not a valid ZIP archive");
        return false;
    }
    std::unique_ptr<zip_t, ZipCloser> za(raw);  // owns the descriptor from here on

    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0) {
        error = trUtf8("The file is not a valid ZIP archive");
        return false;
    }
    if (static_cast<std::uint64_t>(count) > caps.entryCap) {
        error = trUtf8("The archive has too many files to be unpacked safely: ") + std::to_string(count);
        return false;
    }

    // Check pass over the central directory: nothing is written unless every
    // entry passes.
    struct Entry {
        std::string name;
        std::string resolved;  // the relative path it is written to
        bool folder = false;
        std::uint64_t size = 0;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    if (!rawRead || rawNames.size() != static_cast<std::size_t>(count)) {
        error = trUtf8("The archive's list of files could not be read");
        return false;
    }
    EntryLayout layout;
    std::uint64_t sum = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        Entry e;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_stat_index(za.get(), index, 0, &st) != 0 || !zipEntryName(za.get(), index, e.name) ||
            zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) != 0) {
            error = trUtf8("The archive's list of files could not be read");
            return false;
        }
        const EntryNameCheck& check = caps.nameCheck ? caps.nameCheck : EntryNameCheck(isSafeArchiveEntryName);
        if (hasControlByte(rawNames[static_cast<std::size_t>(i)]) || !check(e.name)) {
            error = trUtf8("The archive contains a file name that cannot be unpacked safely: ") + e.name;
            return false;
        }
        if (zipEntryIsSpecial(opsys, attributes)) {
            error = trUtf8("The archive contains a link or a special file, which is not unpacked: ") + e.name;
            return false;
        }
        e.folder = zipEntryIsFolder(e.name, opsys, attributes);
        if (!e.folder) {
            if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
                error = trUtf8("The archive is password protected");
                return false;
            }
            if (!(st.valid & ZIP_STAT_SIZE)) {
                error = trUtf8("The archive's list of files could not be read");
                return false;
            }
        }
        if (!placeEntry(layout, e.name, e.folder, e.resolved, error)) return false;
        if (!e.folder) {
            e.size = st.size;
            sum = addSaturating(sum, st.size);
        }
        entries.push_back(std::move(e));
    }
    if (sum > caps.byteCap) {
        error = trUtf8("The archive is too large to unpack here: ") + formatSize(sum) + trUtf8(" when unpacked");
        return false;
    }
    if (sum > caps.bombFloorBytes && sum > caps.ratioCap) {
        error = trUtf8("The archive unpacks to far more than its own size (") + formatSize(sum) +
                trUtf8("), which is how archive bombs look; it was not unpacked.");
        return false;
    }

    // Write pass.
    std::vector<char> buffer(kZipChunk);
    std::uint64_t written = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const Entry& e = entries[static_cast<std::size_t>(i)];
        if (safeEntryTarget(destination, e.name).empty()) {
            error = trUtf8("The archive contains a file name that cannot be unpacked safely: ") + e.name;
            return false;
        }
        const fs::path target = entryPath(destination, e.resolved);
        std::error_code ec;
        if (e.folder) {
            fs::create_directories(target, ec);
            continue;
        }
        const int out = openTarget(target);
        if (out < 0) {
            error = trUtf8("Could not write ") + platform::utf8OfPath(target);
            return false;
        }
        std::uint64_t entryBytes = 0;
        bool failed = false;
        bool capReached = false;
        std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
        if (!zf) failed = true;
        while (!failed) {
            const zip_int64_t n = zip_fread(zf.get(), buffer.data(), buffer.size());
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            const auto chunk = static_cast<std::uint64_t>(n);
            if (chunk > caps.byteCap - written - entryBytes) {
                capReached = true;
                failed = true;
                break;
            }
            // An entry never yields more than its declared size, which the
            // checks above were made on.
            if (chunk > e.size - entryBytes) {
                failed = true;
                break;
            }
            if (platform::writeAll(out, buffer.data(), static_cast<std::size_t>(chunk))) {
                failed = true;
                break;
            }
            entryBytes += chunk;
        }
        zf.reset();
        if (platform::closeFdChecked(out) != 0) failed = true;
        written = addSaturating(written, entryBytes);
        if (failed) {
            removeFile(target);
            if (capReached || written >= caps.byteCap)
                error = trUtf8("The archive is too large to unpack here: ") + e.name;
            else
                error = trUtf8("Could not extract ") + e.name;
            return false;
        }
    }
    return true;
}

// ---- RAR and 7z reader -------------------------------------------------------

namespace {

struct ArchiveReader {
    struct archive* a = nullptr;
    ~ArchiveReader() {
        if (a) archive_read_free(a);
    }
};

// Opens an archive file by its path in the system's own form of names.
int openArchiveFile(struct archive* a, const char* path) { return archive_read_open_filename(a, path, kLibarchiveBlock); }
int openArchiveFile(struct archive* a, const wchar_t* path) {
    return archive_read_open_filename_w(a, path, kLibarchiveBlock);
}

std::string libarchiveEntryName(struct archive_entry* entry) {
    if (const char* u = archive_entry_pathname_utf8(entry)) return u;
    if (const wchar_t* w = archive_entry_pathname_w(entry)) {
        // UTF-16 where wchar_t has 16 bits (Windows): a surrogate pair is one
        // character; a lone surrogate is no character at all.
        std::string out;
        for (; *w; ++w) {
            auto c = static_cast<char32_t>(*w);
            if (c >= 0xD800 && c <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(w[1]) - 0xDC00);
                ++w;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
            appendUtf8(out, c);
        }
        return out;
    }
    if (const char* n = archive_entry_pathname(entry)) return n;
    return {};
}

// The checks every entry of an archive read through libarchive must pass:
// its kind, its name and whether it is encrypted. False with the user text.
bool libarchiveEntryFits(struct archive_entry* entry, const std::string& name, const fs::path& destination,
                         const EntryTargetFn& targetOf, const EntryNameCheck& check, std::string& error) {
    const auto type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
        error = trUtf8("The archive contains a link or a special file, which is not unpacked: ") + name;
        return false;
    }
    if (!check(name) || targetOf(destination, name).empty()) {
        error = trUtf8("The archive contains a file name that cannot be unpacked safely: ") + name;
        return false;
    }
    if (type != AE_IFDIR && archive_entry_is_encrypted(entry)) {
        error = trUtf8("The archive is password protected");
        return false;
    }
    return true;
}

// A 7z keeps every header together (solid blocks included), so its whole list
// is judged before anything is written, as a ZIP's is: each entry's kind and
// name, where it lands (two files of one name, a file and a folder of one
// name), the number of entries and the sizes it declares, against the space
// and bomb rules. No entry's data is read. False with the user text; a list
// that cannot be read is left to the unpacking to report.
bool sevenZipListFits(const fs::path& archive, const fs::path& destination, const EntryTargetFn& targetOf,
                      const UnpackCaps& caps, std::string& error) {
    ArchiveReader reader;
    reader.a = archive_read_new();
    if (!reader.a) return true;
    struct archive* a = reader.a;
    archive_read_support_format_7zip(a);
    if (openArchiveFile(a, archive.c_str()) != ARCHIVE_OK) return true;
    const EntryNameCheck& check = caps.nameCheck ? caps.nameCheck : EntryNameCheck(isSafeArchiveEntryName);
    EntryLayout layout;
    std::uint64_t sum = 0;
    std::uint64_t entries = 0;
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const std::string name = libarchiveEntryName(entry);
        if (++entries > caps.entryCap) {
            error = trUtf8("The archive has too many files to be unpacked safely: ") + std::to_string(entries);
            return false;
        }
        if (!libarchiveEntryFits(entry, name, destination, targetOf, check, error)) return false;
        const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
        std::string resolved;
        if (!placeEntry(layout, name, folder, resolved, error)) return false;
        if (!folder && archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0)
            sum = addSaturating(sum, static_cast<std::uint64_t>(archive_entry_size(entry)));
        if (sum > caps.byteCap) {
            error = trUtf8("The archive is too large to unpack here: ") + formatSize(sum) + trUtf8(" when unpacked");
            return false;
        }
        if (sum > caps.bombFloorBytes && sum > caps.ratioCap) {
            error = trUtf8("The archive unpacks to far more than its own size, which is how archive bombs look; "
                           "it was not unpacked.");
            return false;
        }
    }
    return true;
}

}  // namespace

bool extractWithLibarchive(const fs::path& archive, const fs::path& destination, std::string& error,
                           const EntryTargetFn& targetOf, const UnpackCaps& caps) {
    // libarchive's name conversions in UTF-8, whatever the process locale is.
    platform::ThreadUtf8Conversions utf8;
    // A 7z is judged on its whole list first; a RAR is judged entry by entry
    // (its headers lie between the data).
    if (detectArchiveFormat(archive) == kArchive7z && !sevenZipListFits(archive, destination, targetOf, caps, error))
        return false;
    ArchiveReader reader;
    reader.a = archive_read_new();
    if (!reader.a) {
        error = trUtf8("Could not initialise libarchive");
        return false;
    }
    struct archive* a = reader.a;
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_7zip(a);
    archive_read_support_filter_all(a);
    if (openArchiveFile(a, archive.c_str()) != ARCHIVE_OK) {
        error = libarchiveText(a, trUtf8("The file is not a valid RAR/7z archive"));
        return false;
    }

    const EntryNameCheck& check = caps.nameCheck ? caps.nameCheck : EntryNameCheck(isSafeArchiveEntryName);
    std::vector<char> buffer(kLibarchiveBlock);
    EntryLayout layout;
    std::uint64_t entries = 0;
    std::uint64_t written = 0;
    int retries = 0;
    while (true) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return true;
        if (r == ARCHIVE_RETRY) {
            if (++retries > kMaxRetries) {
                error = libarchiveText(a, trUtf8("Could not read the archive"));
                return false;
            }
            continue;
        }
        if (r < ARCHIVE_WARN) {
            error = libarchiveText(a, trUtf8("Could not read the archive"));
            return false;
        }
        retries = 0;

        const std::string name = libarchiveEntryName(entry);
        ++entries;
        if (entries > caps.entryCap) {
            error = trUtf8("The archive has too many files to be unpacked safely: ") + std::to_string(entries);
            return false;
        }
        const auto type = archive_entry_filetype(entry);
        if (!libarchiveEntryFits(entry, name, destination, targetOf, check, error)) return false;
        std::string resolved;
        if (!placeEntry(layout, name, type == AE_IFDIR, resolved, error)) return false;
        const fs::path target = entryPath(destination, resolved);
        std::error_code ec;
        if (type == AE_IFDIR) {
            fs::create_directories(target, ec);
            continue;
        }
        // The size the entry declares is tested against the space and bomb
        // rules before anything of it is written; the bytes that stream are
        // counted again below.
        const bool sizeKnown = archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0;
        const std::uint64_t declared = sizeKnown ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        if (sizeKnown && declared > caps.byteCap - written) {
            error = trUtf8("The archive is too large to unpack here: ") + name;
            return false;
        }
        const std::uint64_t expected = addSaturating(written, declared);
        if (sizeKnown && expected > caps.bombFloorBytes && expected > caps.ratioCap) {
            error = trUtf8("The archive unpacks to far more than its own size, which is how archive bombs look; "
                           "it was not unpacked.");
            return false;
        }
        const int out = openTarget(target);
        if (out < 0) {
            error = trUtf8("Could not write ") + platform::utf8OfPath(target);
            return false;
        }

        bool failed = false;
        std::uint64_t entryBytes = 0;
        int dataRetries = 0;
        while (true) {
            const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            if (n == 0) break;
            if (n == ARCHIVE_RETRY && ++dataRetries <= kMaxRetries) continue;
            if (n < 0) {
                error = libarchiveText(a, trUtf8("Could not extract ") + name);
                failed = true;
                break;
            }
            dataRetries = 0;
            const auto chunk = static_cast<std::uint64_t>(n);
            written = addSaturating(written, chunk);
            entryBytes = addSaturating(entryBytes, chunk);
            if (written > caps.byteCap) {
                error = trUtf8("The archive is too large to unpack here: ") + name;
                failed = true;
                break;
            }
            if (written > caps.bombFloorBytes && written > caps.ratioCap) {
                error = trUtf8("The archive unpacks to far more than its own size, which is how archive bombs look; "
                               "it was not unpacked.");
                failed = true;
                break;
            }
            // An entry that yields more than it declared is not trusted further.
            if (sizeKnown && entryBytes > declared) {
                error = trUtf8("Could not extract ") + name;
                failed = true;
                break;
            }
            if (platform::writeAll(out, buffer.data(), static_cast<std::size_t>(chunk))) {
                error = trUtf8("Could not write ") + platform::utf8OfPath(target) + trUtf8(" (disk full?)");
                failed = true;
                break;
            }
        }
        if (platform::closeFdChecked(out) != 0 && !failed) {
            error = trUtf8("Could not write ") + platform::utf8OfPath(target) + trUtf8(" (disk full?)");
            failed = true;
        }
        if (failed) {
            removeFile(target);
            return false;
        }
    }
}
