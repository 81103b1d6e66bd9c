/*
 * Takes a downloaded ZIP from first check to unpacked file. checkPackageFile fills the plan with
 * the package's hash, hosts and consent notes, or adds a blocker; readZipPackage separately opens
 * the archive and lists its files; extractEntry unpacks one listed entry through the same open
 * reader. ZipPackage is the state the last two share, so a listing has to succeed before anything
 * is unpacked, and entries lose their meaning once close() runs. Path overloads open a descriptor
 * and pass it to the descriptor overloads, where the work is done.
 */
#include "repair/fix_package.h"

#include <zip.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "foundation/crypto.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "foundation/unpack.h"
#include "platform/download_mark.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;

namespace fix {
namespace {

// Upper bound of one read and write in extractEntry, so memory use doesn't grow with the size of
// the entry.
constexpr std::size_t kExtractPiece = 65536;

// libzip reads the package through this: absolute positioned reads of the
// package's own descriptor, so nothing else's file position matters.
struct PreadSource {
    // Borrowed from ZipPackage::file, so that descriptor must stay open for as long as libzip can
    // call preadSource.
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    zip_error_t error;
};

// Callback behind the libzip source; `userdata` is the heap-allocated PreadSource made in
// readZipPackage. Failures return -1 and leave their reason in `s->error`, which libzip fetches
// through ZIP_SOURCE_ERROR.
zip_int64_t preadSource(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* s = static_cast<PreadSource*>(userdata);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            s->offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (s->offset >= s->size) return 0;
            // Clamped to the size recorded when the package was opened: with size 100, offset 90
            // and a request for 64 bytes, 10 are read. Bytes appended to the file later stay
            // invisible to libzip.
            const std::uint64_t want = std::min<std::uint64_t>(length, s->size - s->offset);
            int err = 0;
            const std::uint64_t got =
                platform::preadFull(s->fd, data, static_cast<std::size_t>(want), s->offset, &err);
            if (err != 0) {
                zip_error_set(&s->error, ZIP_ER_READ, err);
                return -1;
            }
            // Advances by what was really read, which can be less than `want` if the file has
            // shrunk.
            s->offset += got;
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = s->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, length);
        // The state ends here once a source exists, so nobody else may delete it after
        // zip_source_function_create has succeeded.
        case ZIP_SOURCE_FREE: delete s; return 0;
        case ZIP_SOURCE_SEEK: {
            // A failed seek moves nothing, so the next read reads nothing useful.
            const zip_int64_t at =
                zip_source_seek_compute_offset(s->offset, s->size, data, length, &s->error);
            if (at < 0) return -1;
            s->offset = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(s->offset);
        // libzip learns from this bitmap what the source can do. Seek and tell must be listed for
        // random access to the archive, and a newly handled command has to be added here too; -1
        // ends the list.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// One address of the mark: one over the limit is none; the value ends at its
// first line feed, and trailing "\r" and " " go.
std::string markValue(std::string value) {
    if (value.size() > kMaxMarkValue) return {};
    if (const std::size_t lf = value.find('\n'); lf != std::string::npos) value.resize(lf);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
}

// Accepts a final backslash as well, matching normaliseZipPath, which treats both characters as
// separators.
bool isDirectoryName(const std::string& name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

}  // namespace

// The reader goes before the descriptor because its source still holds the raw fd number.
// zip_discard drops the archive without writing anything back. Calling this repeatedly is
// harmless, and readZipPackage relies on that to start from an empty state.
void ZipPackage::close() {
    if (open && reader) zip_discard(reader);
    reader = nullptr;
    open = false;
    file.reset();
    entries.clear();
}

int openPackage(const fs::path& packagePath) {
    int err = 0;
    // nonBlocking keeps the open from waiting on a FIFO that has no writer; such a file is then
    // turned down by the regular-file test of the callers.
    return platform::openPath(packagePath,
                              platform::Open::read | platform::Open::noTerminal | platform::Open::nonBlocking, err)
        .release();
}

bool checkPackageFile(Plan& plan, const fs::path& packagePath, const RepairRow& row) {
    platform::UniqueFd fd(openPackage(packagePath));
    // A failed open arrives as -1 and becomes the blocker of the descriptor form.
    return checkPackageFile(plan, fd.get(), packagePath, row);
}

bool checkPackageFile(Plan& plan, int fd, const fs::path& packagePath, const RepairRow& row) {
    plan.hasPackage = true;
    plan.packagePath = packagePath;
    // Both hosts must be in the plan before readDownloadMark runs, since it compares the mark with
    // the plan and not with the row.
    plan.expectedHost = row.expectedHost;
    plan.expectedHost2 = row.expectedHost2;
    const std::string shown = platform::toDisplayUtf8(packagePath.string());
    platform::FileStatus st;
    // Type and size come from the open descriptor, as do the hash and the mark, so all of them
    // describe one file even if the path is replaced meanwhile.
    if (fd < 0 || platform::statFd(fd, st) != 0 || !st.isFile()) {
        plan.addBlocker(trUtf8("The file does not exist: ") + shown);
        return false;
    }
    const std::uint64_t size = st.size;
    // Tested before hashing, so an oversized file costs no long read. Exactly 1 GiB still passes.
    if (size > kMaxPackageBytes) {
        plan.addBlocker(trUtf8("The archive is larger than this program accepts."));
        return false;
    }
    Sha256Digest digest;
    std::error_code error;
    if (!sha256Fd(fd, digest, error)) {
        plan.addBlocker(trUtf8("The file could not be read: ") + readErrorText(error, packagePath));
        return false;
    }
    plan.packageSha256 = sha256ToHex(digest);
    readDownloadMark(plan, fd);
    // 0 means no host could be read from the mark, 1 an expected host, 2 a different one. 0 and 2
    // ask for the user's consent but are no blockers, so the function still returns true.
    if (plan.downloadMark == 0) {
        plan.needsConsent = true;
        plan.notes.push_back(trUtf8("The file carries no mark of where it was downloaded from. This program cannot "
                                    "tell where it comes from."));
    } else if (plan.downloadMark == 2) {
        plan.needsConsent = true;
        plan.notes.push_back(trUtf8("The file is marked as downloaded from ") + plan.markedHost +
                             trUtf8(", not from ") + row.expectedHost + ".");
    }
    return true;
}

void readDownloadMark(Plan& plan) {
    platform::UniqueFd fd(openPackage(plan.packagePath));
    if (!fd) {
        plan.downloadMark = 0;
        return;
    }
    readDownloadMark(plan, fd.get());
}

// Needs expectedHost and expectedHost2 already set in the plan. Leaves needsConsent alone;
// checkPackageFile derives that from the result.
void readDownloadMark(Plan& plan, int fd) {
    plan.downloadMark = 0;
    const platform::DownloadMark mark = platform::readDownloadMark(fd);
    const std::string origin = hostFromUrl(markValue(mark.hostUrl));
    const std::string referrer = hostFromUrl(markValue(mark.referrerUrl));
    // The referrer counts only when the origin yields no host. A file from another host therefore
    // gives 2 even if its referrer is an expected one.
    plan.markedHost = origin.empty() ? referrer : origin;
    if (plan.markedHost.empty()) return;
    // An empty expectedHost2 matches nothing, because hostMatches refuses empty names.
    plan.downloadMark =
        hostMatches(plan.markedHost, plan.expectedHost) || hostMatches(plan.markedHost, plan.expectedHost2) ? 1 : 2;
}

std::string hostFromUrl(std::string_view url) {
    std::size_t start = 0;
    if (url.size() >= 3) {
        if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
    }
    // A backslash ends the authority as "/" does: that is how browsers, and
    // so the download mark, read "https://a.com\@b.com/".
    std::size_t end = url.find_first_of("/?#\\", start);
    if (end == std::string_view::npos) end = url.size();
    std::string host = platform::asciiLower(url.substr(start, end - start));
    // User information goes before the port is cut, as it may hold a colon itself: cutting
    // "user:pw@host" at the colon first would leave "user".
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (const std::size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    // "dev-c.com." is the same host as "dev-c.com".
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    return host;
}

bool hostMatches(const std::string& givenHost, const std::string& givenExpected) {
    const auto withoutDot = [](std::string name) {
        if (name.size() > 1 && name.back() == '.') name.pop_back();
        return name;
    };
    const std::string host = withoutDot(givenHost);
    const std::string expected = withoutDot(givenExpected);
    // Without this, two empty names would count as equal. A lone "." is tested too because
    // withoutDot leaves it unchanged.
    if (host.empty() || expected.empty() || host == "." || expected == ".") return false;
    if (host == expected) return true;
    return expected.size() < host.size() &&
           host.compare(host.size() - expected.size(), expected.size(), expected) == 0 &&
           host[host.size() - expected.size() - 1] == '.';
}

bool readZipPackage(ZipPackage& zip, const fs::path& path, std::string& error) {
    platform::UniqueFd fd(openPackage(path));
    if (!fd) {
        // Drops whatever an earlier call had opened, so a failed open leaves no old entries
        // behind.
        zip.close();
        error = trUtf8("The file could not be opened.");
        return false;
    }
    return readZipPackage(zip, fd.get(), error);
}

// The caller keeps `fd` and may close it after the call, as the package works on its own
// duplicate. A false return can leave the archive open with part of its entries listed; use
// `entries` only after true, and let close() release the rest.
bool readZipPackage(ZipPackage& zip, int fd, std::string& error) {
    zip.close();
    int err = 0;
    if (fd >= 0) zip.file = platform::duplicateFd(fd, err);
    platform::FileStatus st;
    if (!zip.file || platform::statFd(zip.file.get(), st) != 0 || !st.isFile()) {
        error = trUtf8("The file could not be opened.");
        return false;
    }
    zip.size = st.size;
    if (zip.size == 0) {
        error = trUtf8("The file is empty.");
        return false;
    }
    // libzip reads the whole central directory when it opens an archive, and
    // keeps it: the count is read from the end records first.
    ZipEndRecord end;
    // An end record that cannot be read is no refusal here: libzip then judges the archive, and
    // its own count is tested again below.
    if (readZipEndRecord(zip.file.get(), end) && end.largestEntries > kMaxPackageEntries) {
        error = trUtf8("The archive holds too many files.");
        return false;
    }
    // Ownership moves in steps: this function frees the state until the source is created, the
    // source owns it from then on, and a successful open hands the source to the reader. Each
    // failure path below frees at the level reached.
    auto* state = new PreadSource;
    state->fd = zip.file.get();
    state->size = zip.size;
    zip_error_init(&state->error);
    zip_error_t sourceError;
    zip_error_init(&sourceError);
    zip_source_t* source = zip_source_function_create(preadSource, state, &sourceError);
    zip_error_fini(&sourceError);
    if (!source) {
        zip_error_fini(&state->error);
        delete state;
        error = trUtf8("The file is not a valid ZIP archive.");
        return false;
    }
    zip_error_t openError;
    zip_error_init(&openError);
    zip.reader = zip_open_from_source(source, ZIP_RDONLY, &openError);
    zip_error_fini(&openError);
    if (!zip.reader) {
        zip_source_free(source);  // frees the state through ZIP_SOURCE_FREE
        error = trUtf8("The file is not a valid ZIP archive.");
        return false;
    }
    zip.open = true;

    const zip_int64_t count = zip_get_num_entries(zip.reader, 0);
    if (count <= 0) {
        error = trUtf8("The archive is empty.");
        return false;
    }
    if (static_cast<std::uint64_t>(count) > kMaxPackageEntries) {
        error = trUtf8("The archive holds too many files.");
        return false;
    }
    // Lower-case forms of the cleaned paths, so "Plugins/A.dll" and "plugins\a.dll" collide as
    // "plugins/a.dll". Directories are not entered and may repeat.
    std::set<std::string> seen;
    std::uint64_t sum = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t zs;
        zip_stat_init(&zs);
        // ZIP_FL_ENC_STRICT makes libzip decode names as the ZIP format prescribes instead of
        // guessing their encoding. Name and size must both be valid, since the path check and the
        // size sum rest on them.
        if (zip_stat_index(zip.reader, index, ZIP_FL_ENC_STRICT, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME) ||
            !(zs.valid & ZIP_STAT_SIZE)) {
            error = trUtf8("The file is not a valid ZIP archive.");
            return false;
        }
        const std::string name = zs.name;
        const bool directory = isDirectoryName(name);
        const std::string safe = normaliseZipPath(name);
        if (safe.empty()) {
            // These two directory names stand for the archive's root and are skipped; any other
            // name that normalises to nothing refuses the whole archive.
            if (directory && (name == "./" || name == "/")) continue;
            error = trUtf8("The archive holds a file with an unsafe path, and is refused: ") +
                    platform::toDisplayUtf8(name);
            return false;
        }
        // Comes after the path check, so a directory with a ".." component still refuses the
        // archive. Directories need no entry because extractEntry creates parent folders itself.
        if (directory) continue;
        if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE) {
            error = trUtf8("The archive is password protected.");
            return false;
        }
        if (!(zs.valid & ZIP_STAT_COMP_METHOD) ||
            (zs.comp_method != ZIP_CM_STORE && zs.comp_method != ZIP_CM_DEFLATE)) {
            error = trUtf8("The archive uses a compression this program cannot read.");
            return false;
        }
        if (!seen.insert(platform::asciiLower(safe)).second) {
            error = trUtf8("The archive holds the same file twice: ") + safe;
            return false;
        }
        // `sum` never exceeds the limit, so the subtraction cannot wrap, whereas adding a huge
        // declared size to `sum` could. With 3 GiB summed, an entry of 1 GiB passes and one byte
        // more is refused.
        if (zs.size > kMaxUnpackedBytes - sum) {
            error = trUtf8("The archive unpacks to more than this program accepts.");
            return false;
        }
        sum += zs.size;
        // Keeps libzip's own index, because the cleaned name may differ from the stored one and
        // skipped directories leave gaps. The count limit makes it fit in 32 bits.
        zip.entries.push_back(ZipEntry{static_cast<std::uint32_t>(index), safe, zs.size});
    }
    // Reached with no entries when the archive holds nothing but directories.
    if (zip.entries.empty()) {
        error = trUtf8("The archive is empty.");
        return false;
    }
    return true;
}

// Rebuilds the path from its components, dropping empty ones and ".": "a\.\b//c.dll" becomes
// "a/b/c.dll". A ".." is refused even where it would stay inside, as in "a/../b", and a colon is
// refused at any position.
std::string normaliseZipPath(std::string_view name) {
    std::string text(name);
    for (char& c : text)
        if (c == '\\') c = '/';
    if (text.empty() || text.front() == '/' || text.find(':') != std::string::npos) return {};
    std::string out;
    std::size_t start = 0;
    // `start` may equal the size, as after a final "/"; that pass sees an empty part, and the next
    // `start` is past the size and ends the loop.
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        const std::string_view part(text.data() + start, slash - start);
        if (part == "..") return {};
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        start = slash + 1;
    }
    return out;
}

// The result points into `entries` and is valid only while that vector is unchanged. A `count`
// above 1 tells the caller that the file name alone is ambiguous.
const ZipEntry* findEntries(const std::vector<ZipEntry>& entries, const std::string& fileName, int& count) {
    count = 0;
    const ZipEntry* last = nullptr;
    const std::string wanted = platform::asciiLower(fileName);
    for (const ZipEntry& e : entries) {
        const std::size_t slash = e.name.rfind('/');
        const std::string base = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
        if (platform::asciiLower(base) != wanted) continue;
        ++count;
        last = &e;
    }
    return last;
}

// `entry` must come from the current listing of this same `zip`, as its index is used directly. An
// existing file at `path` makes the call fail, and a false return can leave an incomplete new file
// there.
bool extractEntry(ZipPackage& zip, const ZipEntry& entry, const fs::path& path) {
    if (!zip.open || !zip.reader) return false;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // a failure shows at the next step
    int err = 0;
    platform::UniqueFd out = platform::openPath(
        path, platform::Open::write | platform::Open::create | platform::Open::exclusive | platform::Open::noFollow, err,
        0600);
    if (!out) return false;
    zip_file_t* in = zip_fopen_index(zip.reader, entry.index, 0);
    if (!in) return false;
    std::vector<char> buffer(kExtractPiece);
    std::uint64_t written = 0;
    bool ok = true;
    for (;;) {
        // Never asked for more than one byte past the declared size: an entry
        // that gives more is refused without writing it.
        const std::uint64_t room = entry.size - written;
        // For 100000 bytes the requests are 65536, then 34465 (34464 left plus one), then 1 if the
        // second read gave all that was left. The request is never 0, so a result of 0 means the
        // end of the entry.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room + 1));
        const zip_int64_t n = zip_fread(in, buffer.data(), want);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > room) {
            ok = false;
            break;
        }
        if (platform::writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
        written += static_cast<std::uint64_t>(n);
    }
    zip_fclose(in);
    // A write error may surface only at closing, so the result counts. release() gives the
    // descriptor away first, so that `out` does not close it a second time.
    if (platform::closeFdChecked(out.release()) != 0) ok = false;
    // The size comparison catches an entry that ended before its declared size.
    return ok && written == entry.size;
}

// Returns an empty string when no random bytes can be had, so callers must test for that before
// building a path. On a little-endian machine the bytes 01 00 00 00 ff 00 00 00 give "fix_1ff".
// The longest name has 20 characters and fits the buffer.
std::string makeWorkFolderName() {
    std::string bytes;
    if (!randomBytes(8, bytes) || bytes.size() != 8) return {};
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, bytes.data(), 4);
    std::memcpy(&b, bytes.data() + 4, 4);
    char text[32];
    std::snprintf(text, sizeof text, "fix_%" PRIx32 "%" PRIx32, a, b);
    return text;
}

}  // namespace fix
