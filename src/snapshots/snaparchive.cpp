/*
 * Packs a snapshot folder into a ZIP archive, checks such archives and unpacks them into new
 * snapshots. Export feeds libzip through callbacks that hash the files as they are read, then adds
 * a manifest and a description made from those digests; the finished archive is verified under a
 * temporary name before it gets its own. Checking runs in two steps, first the structure and then
 * the content of the listed entries, and import runs both again while it unpacks into a work
 * folder. Problems are collected in the Result and judged at the end by damagedArchiveResult.
 */
#include "snapshots/snaparchive.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/remove_tree.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/boottime.h"
#include "platform/durable.h"
#include "platform/fs.h"
#include "platform/heldfolder.h"
#include "platform/jsontext.h"
#include "platform/pathrules.h"
#include "platform/volumes.h"
#include "snapshots/manifest.h"
#include "snapshots/snapshot_internal.h"

namespace fs = std::filesystem;

namespace snaparchive {

namespace {

// Upper limit for a single positioned read or write (1 MiB), and the size of the buffer that file
// entries are inflated into.
constexpr std::size_t kPiece = 1048576;

// Bytes from 0x80 up pass, as they are parts of UTF-8 characters, whose validity the callers test.
// The parameter is unsigned because a plain char may be negative and would then count as a control
// byte. A snapshot name is one folder name, so it refuses the slash too; archive paths are split
// at slashes before they get here.
bool badByte(unsigned char c, bool slashToo) {
    if (c < 0x20) return true;
    switch (c) {
        case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        case '/': return slashToo;
        default: return false;
    }
}

// Saturating sum.
std::uint64_t addCapped(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Looks at the path itself, not at what a link points to. A path that cannot be examined gives
// false, so a caller that needs it to exist has to test that separately.
bool isLink(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

// A volume whose free space cannot be read counts as full. The sum is capped so that a huge size
// plus the reserve cannot wrap round to a small number and pass.
bool enoughFreeSpace(const fs::path& folder, std::uint64_t bytes) {
    std::uint64_t free = 0;
    if (platform::freeSpaceOf(folder, free)) return false;
    return free >= addCapped(bytes, kFreeSpaceReserve);
}

// Ends the digest, so it is called once per hasher; HashingSource::finishHash keeps the text for
// later callers.
std::string hexOf(Sha256Hasher& hasher, bool& ok) {
    Sha256Digest digest{};
    ok = hasher.finish(digest);
    return ok ? sha256ToHex(digest) : std::string();
}

// ----- writing ----------------------------------------------------------------

// The archive's own read/write source on the held ".partial" descriptor: libzip
// writes the whole archive through it in zip_close, without a file of its own.
struct FdSource {
    // Borrowed from exportSnapshot, which closes it; neither ZIP_SOURCE_CLOSE nor ZIP_SOURCE_FREE
    // does.
    int fd = -1;
    std::uint64_t readPos = 0;
    std::uint64_t writePos = 0;
    // One past the last byte written. It stays put when libzip seeks back: after 100 bytes, a seek
    // to 10 and 4 more bytes, writePos is 14 and writeEnd still 100, and the commit cuts the file
    // at 100.
    std::uint64_t writeEnd = 0;
    zip_error_t error;
};

// Answers libzip with positioned reads and writes, so the two keep separate offsets and the
// descriptor's own offset plays no part. A failure returns -1 and leaves its cause in `error`,
// which libzip fetches with ZIP_SOURCE_ERROR. The FdSource has to outlive the archive, as libzip
// holds its address.
zip_int64_t fdSourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FdSource*>(user);
    // `err`: the errno value of the failed call.
    auto fail = [&](int ze, int err) -> zip_int64_t {
        zip_error_set(&s->error, ze, err);
        return -1;
    };
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            // The write commands have to be listed, or libzip would take the source for a
            // read-only one. The -1 ends the list.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE,
                                                  ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                                  ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
                                                  ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_OPEN: s->readPos = 0; return 0;
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_FREE: return 0;
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_STAT: {
            // Asked of the file at each call, since the size changes when the archive is written.
            platform::FileStatus st;
            if (const int err = platform::statFd(s->fd, st)) return fail(ZIP_ER_READ, err);
            auto* zs = static_cast<zip_stat_t*>(data);
            zip_stat_init(zs);
            zs->size = static_cast<zip_uint64_t>(st.size);
            zs->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_READ: {
            const std::int64_t n =
                platform::preadSome(s->fd, data, static_cast<std::size_t>(std::min<zip_uint64_t>(len, kPiece)), s->readPos);
            if (n < 0) return fail(ZIP_ER_READ, errno);
            s->readPos += static_cast<std::uint64_t>(n);
            return n;
        }
        case ZIP_SOURCE_SEEK: {
            platform::FileStatus st;
            if (const int err = platform::statFd(s->fd, st)) return fail(ZIP_ER_SEEK, err);
            // Works out the new offset from the seek request in `data` and refuses one outside the
            // file. It stores the error itself, so fail() is not used here.
            const zip_int64_t off =
                zip_source_seek_compute_offset(s->readPos, static_cast<zip_uint64_t>(st.size), data, len, &s->error);
            if (off < 0) return -1;
            s->readPos = static_cast<std::uint64_t>(off);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(s->readPos);
        case ZIP_SOURCE_BEGIN_WRITE:
            if (const int err = platform::truncateFd(s->fd, 0)) return fail(ZIP_ER_WRITE, err);
            s->writePos = s->writeEnd = 0;
            return 0;
        case ZIP_SOURCE_WRITE: {
            // zipWriteToHandle: at the offset, in pieces of at most 1 MiB.
            const char* p = static_cast<const char*>(data);
            zip_uint64_t done = 0;
            while (done < len) {
                const std::int64_t n = platform::pwriteSome(
                    s->fd, p + done, static_cast<std::size_t>(std::min<zip_uint64_t>(len - done, kPiece)),
                    s->writePos + done);
                // A write of 0 bytes counts as a failure, otherwise the loop could go round for
                // ever. errno is passed on only for a negative result, as a zero one need not set
                // it.
                if (n <= 0) return fail(ZIP_ER_WRITE, n < 0 ? errno : 0);
                done += static_cast<zip_uint64_t>(n);
            }
            s->writePos += done;
            s->writeEnd = std::max(s->writeEnd, s->writePos);
            return static_cast<zip_int64_t>(done);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            // A seek from the end counts from writeEnd, the end of what has been produced so far.
            const zip_int64_t off = zip_source_seek_compute_offset(s->writePos, s->writeEnd, data, len, &s->error);
            if (off < 0) return -1;
            s->writePos = static_cast<std::uint64_t>(off);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(s->writePos);
        case ZIP_SOURCE_COMMIT_WRITE:
            if (const int err = platform::truncateFd(s->fd, s->writeEnd)) return fail(ZIP_ER_WRITE, err);
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            // Leaves an empty file; its name is removed by dropPartial in exportSnapshot.
            if (const int err = platform::truncateFd(s->fd, 0)) return fail(ZIP_ER_WRITE, err);
            return 0;
        case ZIP_SOURCE_REMOVE:
            if (const int err = platform::truncateFd(s->fd, 0)) return fail(ZIP_ER_REMOVE, err);
            return 0;
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// Declared ahead because a HashingSource points back to the state that owns it.
struct ExportState;

// The commands of the read-only sources that feed the entries.
zip_int64_t readSourceCommands() {
    // There is no seek in the list: the data can be read from front to back only, which is what
    // lets the digest be taken on the way.
    return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
}

// One snapshot file being packed: read once, up to the size read when it was
// opened, hashed as it goes.
struct HashingSource {
    platform::UniqueFd fd;
    Sha256Hasher hasher;
    // Also the offset of the next read. It equals `size` only when the whole file was delivered,
    // which buildTrailer and the error report in exportSnapshot both test.
    std::uint64_t bytesRead = 0;
    std::uint64_t size = 0;
    // Not set by a cancel or by a read error of the system. The first is seen in `cancel`, the
    // second in bytesRead staying below `size`.
    bool failed = false;
    bool started = false;
    const std::atomic<bool>* cancel = nullptr;
    // Relative to the snapshot folder, with forward slashes, as it goes into the manifest;
    // fullPath is what gets opened.
    std::string path;
    fs::path fullPath;
    std::uint64_t index = 0;
    ExportState* state = nullptr;
    zip_error_t error;
    // The snapshot's own digest of the file (empty: its list has none, or the
    // file is not in it); the content must match it.
    std::string expectedSha256;
    std::string sha256;  // of the bytes read, once all were read
    bool hashed = false;
    bool damaged = false;  // the bytes read are not what the snapshot's list says

    // Finishes the digest once; false when it cannot be had.
    bool finishHash() {
        // The end of the reads and buildTrailer both come here, but the hasher can be finished
        // once only. A failed finish is remembered as an empty text, so later calls give false as
        // well.
        if (!hashed) {
            bool ok = false;
            sha256 = hexOf(hasher, ok);
            hashed = true;
            if (!ok) sha256.clear();
        }
        return !sha256.empty();
    }
};

struct ExportState {
    std::uint64_t total = 0;
    const ProgressCallback* progress = nullptr;
    // In the order of the archive's entries. Held by pointer, so the address given to libzip stays
    // valid while the vector grows.
    std::vector<std::unique_ptr<HashingSource>> sources;
    std::string snapshot;
    std::string kind;
    std::string manifestText;
    std::string descriptionText;
    // Set at the first attempt, whether it works or not; buildFailed tells how it ended.
    bool built = false;
    bool buildFailed = false;
};

// Delivers one snapshot file to libzip and checks it on the way: the open takes a descriptor, each
// read hashes what it hands out, and the read after the last byte compares the digest with the
// snapshot's list. An error here makes zip_close fail, and exportSnapshot then finds the file to
// name from the flags left behind.
zip_int64_t hashingSourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<HashingSource*>(user);
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return readSourceCommands();
        case ZIP_SOURCE_OPEN: {
            // libzip may open a source once only; a second pass would hash twice.
            if (s->started) {
                s->failed = true;
                zip_error_set(&s->error, ZIP_ER_INTERNAL, 0);
                return -1;
            }
            s->started = true;
            // Opened only now, and closed when libzip is done with it, so a
            // snapshot of any number of files holds one descriptor at a time.
            int err = 0;
            s->fd = platform::openPath(s->fullPath, platform::Open::read | platform::Open::noFollow, err);
            if (!s->fd) {
                s->failed = true;
                zip_error_set(&s->error, ZIP_ER_OPEN, err);
                return -1;
            }
            platform::adviseSequential(s->fd.get());
            // Packing is the first half of the export's progress, hence twice the total: the third
            // of 10 files reports 2 of 20.
            if (s->state->progress && *s->state->progress)
                (*s->state->progress)(s->index, 2 * s->state->total, s->path);
            return 0;
        }
        case ZIP_SOURCE_CLOSE: s->fd.reset(); return 0;
        case ZIP_SOURCE_FREE: return 0;
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_STAT: {
            auto* zs = static_cast<zip_stat_t*>(data);
            zip_stat_init(zs);
            // The size noted when the entry was added, not the present one, so that it agrees with
            // the number of bytes the reads hand out at most.
            zs->size = s->size;
            zs->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_READ: {
            if (s->failed) {
                zip_error_set(&s->error, ZIP_ER_READ, 0);
                return -1;
            }
            // Tested at each piece, so a cancel takes effect in the middle of a big file.
            if (s->cancel->load()) {
                zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
                return -1;
            }
            // Stops at the noted size, so a file that grows meanwhile gives just its first `size`
            // bytes. For 1,500,000 bytes, reads that are filled completely ask for 1,048,576, then
            // 451,424, then 0, and that last one runs the final check.
            const std::uint64_t want = std::min<std::uint64_t>({len, kPiece, s->size - s->bytesRead});
            if (want == 0) {
                // All bytes read: they must be what the snapshot saved.
                if (!s->finishHash()) {
                    s->failed = true;
                    zip_error_set(&s->error, ZIP_ER_READ, 0);
                    return -1;
                }
                if (!s->expectedSha256.empty() && s->sha256 != s->expectedSha256) {
                    s->damaged = true;
                    zip_error_set(&s->error, ZIP_ER_READ, 0);
                    return -1;
                }
                return 0;
            }
            const std::int64_t n = platform::preadSome(s->fd.get(), data, static_cast<std::size_t>(want), s->bytesRead);
            if (n < 0) {
                zip_error_set(&s->error, ZIP_ER_READ, errno);
                return -1;
            }
            // buildTrailer later sees bytesRead differ from `size` and fails the export.
            if (n == 0) return 0;  // the file shrank: fewer bytes than its size
            // Takes exactly the bytes handed to libzip, so the manifest describes what was packed
            // even if the file changes afterwards.
            if (!s->hasher.update(data, static_cast<std::size_t>(n))) {
                s->failed = true;
                zip_error_set(&s->error, ZIP_ER_READ, 0);
                return -1;
            }
            s->bytesRead += static_cast<std::uint64_t>(n);
            return n;
        }
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// Builds the manifest and the description once every file has been packed
// (libzip writes the entries in order, so both come after the last file).
void buildTrailer(ExportState& st) {
    // Does its work at the first STAT or OPEN of either trailer. A non-empty file not yet packed
    // has bytesRead below `size`, which would fail the export for good, so neither trailer may be
    // asked for before the last file is done.
    if (st.built) return;
    st.built = true;
    ArchiveManifest manifest;
    std::uint64_t bytes = 0;
    for (auto& src : st.sources) {
        if (src->failed || src->damaged || src->bytesRead != src->size) {
            st.buildFailed = true;
            return;
        }
        // Covers a source from which libzip took all bytes without asking for the end, so that the
        // final check in the callback did not run. The comparison below is repeated for the same
        // reason.
        if (!src->finishHash()) {
            src->failed = true;
            st.buildFailed = true;
            return;
        }
        if (!src->expectedSha256.empty() && src->sha256 != src->expectedSha256) {
            src->damaged = true;
            st.buildFailed = true;
            return;
        }
        manifest[src->path] = {src->size, src->sha256};
        bytes = addCapped(bytes, src->size);
    }
    // The manifest text has to be ready first, as the description holds its digest. A reader can
    // so go from the description to the manifest and from there to the files.
    st.manifestText = buildManifestText(manifest);
    st.descriptionText = buildDescriptionText(st.snapshot, st.kind, manifest.size(), bytes,
                                              sha256BufferHex(st.manifestText));
}

struct TrailerSource {
    // Shared by both trailers. It owns their texts and has to live until the archive is closed or
    // discarded.
    ExportState* state;
    bool description;
    std::uint64_t pos = 0;
    zip_error_t error;
    const std::string& text() const { return description ? state->descriptionText : state->manifestText; }
};

// Serves the manifest or the description from memory. STAT already needs the final size, so it has
// the texts built just as OPEN does.
zip_int64_t trailerCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<TrailerSource*>(user);
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return readSourceCommands();
        case ZIP_SOURCE_STAT: {
            buildTrailer(*s->state);
            if (s->state->buildFailed) {
                zip_error_set(&s->error, ZIP_ER_READ, 0);
                return -1;
            }
            auto* zs = static_cast<zip_stat_t*>(data);
            zip_stat_init(zs);
            zs->size = s->text().size();
            zs->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
            buildTrailer(*s->state);
            if (s->state->buildFailed) {
                zip_error_set(&s->error, ZIP_ER_READ, 0);
                return -1;
            }
            s->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::string& t = s->text();
            // At the end of the text this is 0, which libzip takes as the end of the entry.
            const std::uint64_t n = std::min<std::uint64_t>(len, t.size() - s->pos);
            std::copy_n(t.data() + s->pos, n, static_cast<char*>(data));
            s->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_FREE: return 0;
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// Registers an entry; its data is read later, in zip_close, so `user` has to stay valid until
// then.
bool addEntry(zip_t* za, const std::string& name, zip_source_callback cb, void* user) {
    zip_source_t* src = zip_source_function(za, cb, user);
    if (!src) return false;
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // zip_file_add takes the source over only when it succeeds, so a refused one is freed here.
    // Afterwards the archive owns it, also when setting the compression fails.
    if (idx < 0) {
        zip_source_free(src);
        return false;
    }
    // Level 1 favours speed over size. checkArchiveStructure accepts stored and deflated entries
    // only, so another method here would make the export's own check fail.
    return zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) == 0;
}

// ----- reading ----------------------------------------------------------------

// One entry being read: hashed, and written below the target when there is one.
struct HashingSink {
    Sha256Hasher hasher;
    // Also the offset in the target at which the next piece goes.
    std::uint64_t received = 0;
    // -1 means hash only. The descriptor belongs to the caller.
    int target = -1;
    bool failed = false;
    const std::atomic<bool>* cancel = nullptr;

    // Once false, it stays false. A cancel sets `failed` too, and the caller tells the two apart
    // by looking at `cancel` again.
    bool take(const char* data, std::size_t n) {
        if (failed || cancel->load() || !hasher.update(data, n)) return failed = true, false;
        if (target >= 0) {
            std::size_t done = 0;
            while (done < n) {
                const std::int64_t w = platform::pwriteSome(target, data + done, std::min(n - done, kPiece),
                                                            received + done);
                if (w <= 0) return failed = true, false;
                done += static_cast<std::size_t>(w);
            }
        }
        received += n;
        return true;
    }
};

// Notes what is wrong with one entry without ending the check, so one pass can name several. A
// list that is not empty keeps damagedArchiveResult from setting `ok`.
void addProblem(Result& r, const std::string& name, const char* phrase) {
    r.problems.push_back(name + ": " + trUtf8(phrase));
}

// ZIP archives mark a folder entry by a trailing slash.
bool isDirectoryName(const std::string& name) { return !name.empty() && name.back() == '/'; }

}  // namespace

// ----- format -----------------------------------------------------------------

std::string buildManifestText(const ArchiveManifest& manifest) {
    // A 12-byte file saves/a.dat makes a line of 64 + 2 + 2 + 2 + 11 + 1 = 82 bytes.
    // parseManifestText reads exactly this form, so the two have to change together.
    std::string out;
    for (const auto& [path, e] : manifest) {
        out += e.sha256;
        out += "  ";
        out += std::to_string(e.size);
        out += "  ";
        out += path;
        out += '\n';
    }
    return out;
}

// Strict reader of the lines of buildManifestText. The first deviation gives false and leaves the
// entries read so far in the map; an empty text is valid and adds none.
bool parseManifestText(const std::string& text, ArchiveManifest& manifest) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        // The last line needs its LF too, so a text cut off in the middle of a line is refused.
        if (lf == std::string::npos) return false;
        const std::string_view line(text.data() + pos, lf - pos);
        pos = lf + 1;
        // 70 is the shortest possible line: 64 digits, two spaces, one digit of size, two spaces
        // and a path of one byte. The length test comes first, as it keeps the two indexes in
        // range.
        if (line.size() < 70 || line[64] != ' ' || line[65] != ' ') return false;
        for (std::size_t i = 0; i < 64; ++i) {
            const char c = line[i];
            // Digests are compared as text later, so just one spelling is accepted.
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        // The first pair of spaces after the size ends it; further pairs belong to the path.
        const std::size_t sep = line.find("  ", 66);
        if (sep == std::string_view::npos || sep == 66) return false;
        const std::string_view size = line.substr(66, sep - 66);
        // Eighteen digits make at most 999,999,999,999,999,999, which fits in 64 bits, so `value`
        // cannot wrap. The one byte that extractAndCheckEntries adds to a size cannot overflow
        // either.
        if (size.size() > 18) return false;
        std::uint64_t value = 0;
        for (const char c : size) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        std::string path(line.substr(sep + 2));
        if (!isAllowedArchivePath(path)) return false;
        if (manifest.count(path)) return false;
        manifest.emplace(std::move(path), ArchiveManifestEntry{value, std::string(line.substr(0, 64))});
    }
    return true;
}

// One rule for export, manifest lines and archive entries: a relative UTF-8 path whose segments
// are usable as names on Windows too. Unpacking joins the path to the work folder, so a ".."
// segment would lead out of it.
bool isAllowedArchivePath(const std::string& path) {
    if (path.empty() || path.size() > 1000 || path.front() == '/' || path.back() == '/') return false;
    if (!platform::isValidUtf8(path)) return false;
    std::size_t start = 0;
    // For a/b, `start` is 0, then 2, then 4, which is past the length of 3 and ends the loop. In
    // a//b the segment at 2 is empty, and the path is refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view seg(path.data() + start, end - start);
        if (seg.empty() || seg == "." || seg == ".." || seg.back() == '.' || seg.back() == ' ') return false;
        for (const char c : seg)
            if (badByte(static_cast<unsigned char>(c), false)) return false;
        if (platform::isReservedDeviceName(seg)) return false;
        start = end + 1;
    }
    return true;
}

bool isValidSnapshotName(const std::string& name) {
    if (name.empty() || name.size() > 150) return false;
    // Names with a leading underscore are left to the entries this code makes beside the
    // snapshots, "_archives" and the "_importing_" work folders. The rule for dots also refuses
    // "." and "..".
    if (name.front() == '.' || name.front() == '_' || name.back() == '.' || name.back() == ' ') return false;
    for (const char c : name)
        if (badByte(static_cast<unsigned char>(c), true)) return false;
    return platform::isValidUtf8(name);
}

std::string buildDescriptionText(const std::string& snapshot, const std::string& kind, std::uint64_t files,
                                 std::uint64_t bytes, const std::string& manifestSha256) {
    // checkArchiveStructure is the reader: it wants `files` and `bytes` as unsigned numbers and
    // `format` equal to 1, so a change of a type or of the format number has to be made there too.
    nlohmann::json j = nlohmann::json::object();
    j["bytes"] = bytes;
    j["files"] = files;
    j["format"] = 1;
    j["kind"] = kind;
    j["manifestSha256"] = manifestSha256;
    j["snapshot"] = snapshot;
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ----- checking ---------------------------------------------------------------

ZipReaderFile::~ZipReaderFile() {
    // Drops libzip's handle without writing and with it the duplicate descriptor that libzip owns;
    // the original is closed separately.
    if (started && zip) zip_discard(zip);
    if (fd >= 0) platform::closeFd(fd);
}

// Gives libzip a duplicate of the descriptor, so that each side closes its own. After a failure,
// whatever is already open stays in `file` for the destructor to close.
bool openZipReaderFile(ZipReaderFile& file, const fs::path& path) {
    int err = 0;
    file.fd = platform::openPath(path, platform::Open::read, err).release();
    if (file.fd < 0) return false;
    platform::FileStatus st;
    if (platform::statFd(file.fd, st) != 0 || !st.isFile()) return false;
    platform::UniqueFd dup = platform::duplicateFd(file.fd, err);
    if (!dup) return false;
    // libzip owns the duplicate only after success; until the release below, `dup` still closes
    // it.
    file.zip = zip_fdopen(dup.get(), 0, &err);
    if (!file.zip) return false;
    dup.release();  // libzip's now
    file.started = true;
    return true;
}

// Reads a whole entry into memory, for the description and the manifest. After a false result
// `out` may hold a part of the entry.
bool readZipEntryCapped(ZipReaderFile& file, std::uint64_t index, std::uint64_t cap, std::string& out) {
    out.clear();
    zip_stat_t st;
    if (zip_stat_index(file.zip, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
    // Turns an oversized entry away before anything is inflated, if its header admits the size.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) return false;
    zip_file_t* zf = zip_fopen_index(file.zip, index, 0);
    if (!zf) return false;
    std::string buf(65536, '\0');
    bool ok = true;
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // The cap counts the bytes actually inflated, whatever the header says.
        if (out.size() + static_cast<std::uint64_t>(n) > cap) {
            ok = false;
            break;
        }
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    zip_fclose(zf);
    return ok;
}

// Checks the archive apart from the contents of its files: names, description, manifest, and
// whether manifest and entries agree. False means that a message is set and the check cannot go
// on; true may still come with problems in the result. `index` gives the entry number of an
// accepted path, by which extractAndCheckEntries finds it.
bool checkArchiveStructure(ZipReaderFile& file, Result& result, ArchiveManifest& manifest, PathIndex& index) {
    const zip_int64_t count = zip_get_num_entries(file.zip, 0);
    std::set<std::string> seen;
    std::int64_t description = -1, manifestIdx = -1;
    const std::string prefix = kSnapshotPrefix;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(file.zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !st.name) {
            result.message = trUtf8("The archive could not be read.");
            return false;
        }
        const std::string name = st.name;
        // Compared in lower case, so Save.dat and save.dat count as the same name: a file system
        // that ignores case could not hold both.
        if (!seen.insert(toLower(name)).second) {
            addProblem(result, name, "is in the archive twice");
            continue;
        }
        const bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
        // True for an unknown method and for one that is neither stored nor deflated.
        const bool method = !(st.valid & ZIP_STAT_COMP_METHOD) ||
                            (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE);
        if (encrypted || method) {
            addProblem(result, name, "is stored in a way this program does not read");
            continue;
        }
        // Only the positions of the two record entries are noted here, as entries may come in any
        // order; their texts are read after the loop.
        if (name == kDescriptionEntry) {
            description = i;
            continue;
        }
        if (name == kManifestEntry) {
            manifestIdx = i;
            continue;
        }
        if (name.compare(0, prefix.size(), prefix) != 0) {
            addProblem(result, name, "does not belong in a snapshot archive");
            continue;
        }
        // Not needed, since unpacking creates the parent folders of the files it writes.
        if (isDirectoryName(name)) continue;
        const std::string rel = name.substr(prefix.size());
        if (isAllowedArchivePath(rel))
            index[rel] = static_cast<std::uint64_t>(i);
        else
            addProblem(result, name, "has a path that is not allowed");
    }
    if (description < 0 || manifestIdx < 0) {
        result.message = trUtf8("This is not a snapshot archive made by this program.");
        return false;
    }
    std::string descText, manifestText;
    if (!readZipEntryCapped(file, static_cast<std::uint64_t>(description), kMaxDescriptionBytes, descText) ||
        !readZipEntryCapped(file, static_cast<std::uint64_t>(manifestIdx), kMaxManifestBytes, manifestText)) {
        result.message = trUtf8("The archive's own description could not be read.");
        return false;
    }
    nlohmann::json j;
    const auto isStr = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
    const auto isUns = [&](const char* k) { return j.contains(k) && j[k].is_number_unsigned(); };
    // Presence and type are tested before a member is fetched, as get() throws on a wrong type.
    // The unsigned test also refuses negative counts.
    if (!platform::parseJsonLimited(descText, j) || !j.is_object() || !j.contains("format") ||
        !j["format"].is_number_integer() || !isStr("snapshot") || !isStr("kind") || !isStr("manifestSha256") ||
        !isUns("files") || !isUns("bytes")) {
        result.message = trUtf8("The archive's own description is not valid.");
        return false;
    }
    // The format is tested whole before it is narrowed for the result.
    const bool formatOne = j["format"].is_number_unsigned() ? j["format"].get<std::uint64_t>() == 1
                                                            : j["format"].get<std::int64_t>() == 1;
    // Filled in before the format is judged, so a refused archive still reports its snapshot name,
    // kind and sizes.
    result.format = static_cast<std::int32_t>(j["format"].get<std::int64_t>());
    result.snapshot = j["snapshot"].get<std::string>();
    result.kind = j["kind"].get<std::string>();
    result.files = j["files"].get<std::uint64_t>();
    result.bytes = j["bytes"].get<std::uint64_t>();
    result.manifestSha256 = j["manifestSha256"].get<std::string>();
    if (!formatOne) {
        if (result.format == 1) result.format = 0;  // such as 4294967297
        result.message = trUtf8("The archive was made by a newer version of this program.");
        return false;
    }
    // Compared before parsing, so a changed manifest is reported as not matching even when it is
    // no longer well formed.
    if (sha256BufferHex(manifestText) != result.manifestSha256) {
        result.message = trUtf8("The archive's manifest does not match its description.");
        return false;
    }
    if (!parseManifestText(manifestText, manifest)) {
        result.message = trUtf8("The archive's manifest is not valid.");
        return false;
    }
    // With sizes of up to 18 digits, nineteen files can pass 2^64 and make the sum wrap. The flag
    // then refuses the archive, even if the wrapped sum happens to equal the stated one.
    std::uint64_t sum = 0;
    bool overflow = false;
    for (const auto& [p, e] : manifest) {
        if (e.size > UINT64_MAX - sum) overflow = true;
        sum += e.size;
    }
    if (result.files != manifest.size() || overflow || result.bytes != sum) {
        result.message = trUtf8("The archive's manifest does not match its description.");
        return false;
    }
    // A mismatch in either direction becomes a problem here, which is why extractAndCheckEntries
    // can pass over a listed path without an entry.
    for (const auto& [p, e] : manifest)
        if (!index.count(p)) addProblem(result, p, "is in the manifest but not in the archive");
    for (const auto& [p, i] : index)
        if (!manifest.count(p)) addProblem(result, p, "is in the archive but not in the manifest");
    return true;
}

// Reads the listed entries in the manifest's order, hashes them and, with a target, writes those
// that `written` accepts; an empty `written` accepts all. Entries not written are checked just the
// same. False means a cancel or a file that could not be written, while a bad entry only adds a
// problem, so callers have to look at both.
bool extractAndCheckEntries(ZipReaderFile& file, Result& result, const ArchiveManifest& manifest,
                            const PathIndex& index, const fs::path* target, const ProgressCallback& progress,
                            const std::atomic<bool>& cancel, const std::function<bool(const std::string&)>& written) {
    const std::uint64_t total = manifest.size();
    std::uint64_t done = 0;
    std::string buf(kPiece, '\0');
    for (const auto& [path, expected] : manifest) {
        if (cancel.load()) {
            result.cancelled = true;
            return false;
        }
        const auto it = index.find(path);
        if (it == index.end()) continue;
        if (progress) progress(done, total, path);
        ++done;
        HashingSink sink;
        sink.cancel = &cancel;
        platform::UniqueFd out;
        if (target && (!written || written(path))) {
            // The file has to be new: the exclusive open below fails on anything already there,
            // links included, so unpacking does not overwrite.
            const fs::path dest = *target / fs::u8path(path);
            std::error_code ec;
            fs::create_directories(dest.parent_path(), ec);
            int err = 0;
            if (!ec)
                out = platform::openPath(dest,
                                         platform::Open::write | platform::Open::create | platform::Open::exclusive |
                                             platform::Open::noFollow,
                                         err, 0644);
            if (ec || !out) {
                result.message = trUtf8("A file could not be written: ") + path;
                return false;
            }
            sink.target = out.get();
        }
        bool readFailed = sink.hasher.failed();
        bool tooLong = false;
        zip_file_t* zf = readFailed ? nullptr : zip_fopen_index(file.zip, it->second, 0);
        if (!zf) readFailed = true;
        while (!readFailed) {
            // Never more than one byte past the listed size is asked for, so
            // an entry that inflates beyond it stops there.
            const std::uint64_t room = expected.size - std::min(expected.size, sink.received);
            // With a listed size of 5, the first read asks for 6 bytes. A correct entry gives 5,
            // the next read asks for 1 and gets 0, the end. A sixth byte sets `tooLong`.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, room + 1));
            const zip_int64_t n = zip_fread(zf, buf.data(), want);
            if (n < 0) {
                readFailed = true;
                break;
            }
            if (n == 0) break;
            if (sink.received + static_cast<std::uint64_t>(n) > expected.size) {
                tooLong = true;
                break;
            }
            if (!sink.take(buf.data(), static_cast<std::size_t>(n))) readFailed = true;
        }
        if (zf) zip_fclose(zf);
        if (readFailed || sink.failed) {
            // A cancel makes take() fail as well, so it is sorted out first and not reported as
            // damage to the entry.
            if (cancel.load()) {
                result.cancelled = true;
                return false;
            }
            addProblem(result, path, "could not be read from the archive");
            continue;
        }
        bool ok = false;
        // An entry that is too long leaves `ok` false and so ends in the same problem as a wrong
        // digest or a short entry.
        const std::string hex = tooLong ? std::string() : hexOf(sink.hasher, ok);
        if (!ok || hex != expected.sha256 || sink.received != expected.size) {
            addProblem(result, path, "does not have the content the manifest says");
            continue;
        }
        // Flushed while the descriptor is open. Import relies on this, as fsyncTree flushes
        // folders only.
        if (out && platform::fsyncFd(out.get())) {
            result.message = trUtf8("A file could not be written: ") + path;
            return false;
        }
    }
    // `done` is reported before it is raised, so the loop ends at total - 1 at most; this call
    // completes the count.
    if (progress) progress(total, total, "");
    return true;
}

// Gives the verdict once the steps have run to their end. A message or a cancel set earlier is
// kept and `ok` is then left as it was.
void damagedArchiveResult(Result& result) {
    if (!result.message.empty() || result.cancelled) return;
    if (result.problems.empty())
        result.ok = true;
    else
        result.message = trUtf8("The archive is damaged or has been changed. First problem: ") + result.problems.front();
}

// Writes nothing: the null target makes the second step hash only. The early returns do not set
// `ok`, and the reason is in the message or in `cancelled`.
Result verifyArchive(const fs::path& archive, const ProgressCallback& progress, const std::atomic<bool>& cancel) {
    Result result;
    result.archivePath = archive;
    ZipReaderFile file;
    if (!openZipReaderFile(file, archive)) {
        result.message = trUtf8("The file is not a ZIP archive that can be read.");
        return result;
    }
    ArchiveManifest manifest;
    PathIndex index;
    if (!checkArchiveStructure(file, result, manifest, index)) return result;
    if (!extractAndCheckEntries(file, result, manifest, index, nullptr, progress, cancel)) return result;
    damagedArchiveResult(result);
    return result;
}

// ----- export -----------------------------------------------------------------

Result exportSnapshot(const fs::path& snapshotDir, const std::string& name, const ProgressCallback& progress,
                      const std::atomic<bool>& cancel) {
    // The work goes in this order: test the name and the folder, choose the files, pack them into
    // a ".partial" file, flush it, read it back through verifyArchive, rename it. The final name
    // is given last, so a failure on the way leaves no half-made archive under it.
    Result result;
    auto refuse = [&](const std::string& text) {
        result.message = text;
        return result;
    };
    if (!isValidSnapshotName(name)) return refuse(trUtf8("Invalid snapshot name"));
    SnapshotManager store(fs::path(), snapshotDir);
    if (!store.isComplete(name)) return refuse(trUtf8("Only a complete snapshot can be made into an archive."));
    const fs::path folder = snapshotDir / fs::u8path(name);
    if (isLink(folder)) return refuse(trUtf8("The snapshot folder is a link."));

    // The snapshot's own list of its files: only the files it lists, and its
    // two record files, are packed; anything else found in the folder was
    // never part of the snapshot.
    ManifestMap saved;
    if (!readManifest(folder / "snapshot.manifest", saved))
        return refuse(snapshot_detail::textDamagedList(name));
    const auto packed = [&saved](const std::string& rel) {
        return rel == "snapshot.manifest" || rel == "snapshot.info" || saved.count(rel) != 0;
    };

    // Sorted by path, which sets the order of the entries and of state.sources.
    std::map<std::string, fs::path> packing;
    std::uint64_t sum = 0;
    {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, ec), end;
        if (ec) return refuse(trUtf8("The snapshot could not be read."));
        for (; it != end; it.increment(ec)) {
            if (ec) return refuse(trUtf8("The snapshot could not be read."));
            const fs::path p = it->path();
            std::error_code sec;
            // Does not follow links, so a link ends the export instead of having its target's
            // content packed.
            const fs::file_status st = fs::symlink_status(p, sec);
            if (st.type() == fs::file_type::symlink)
                return refuse(trUtf8("The snapshot contains a link, which cannot be put in an archive: ") +
                              p.filename().string());
            if (st.type() != fs::file_type::regular) continue;
            const std::string rel = p.lexically_relative(folder).generic_string();
            // Comes before the test of the name, so an unlisted file with an odd name does not
            // stop the export.
            if (!packed(rel)) continue;
            if (rel.empty() || !isAllowedArchivePath(rel))
                return refuse(trUtf8("The snapshot has a file name that cannot be put in an archive: ") + rel);
            std::error_code zec;
            const std::uint64_t size = fs::file_size(p, zec);
            packing[rel] = p;
            // A size that cannot be read counts as 0: the sum serves the free space test only, and
            // the size is read again when the file is added.
            sum = addCapped(sum, zec ? 0 : size);
        }
        // A failed increment turns the iterator into the end, so the loop stops before the test
        // inside it can run.
        if (ec) return refuse(trUtf8("The snapshot could not be read."));
    }
    if (packing.empty()) return refuse(trUtf8("The snapshot is empty."));
    // Each listed file is packed, of its size, and (where the list holds a
    // digest) of its content.
    {
        std::vector<std::string> missing;
        for (const auto& item : saved)
            if (!packing.count(item.first)) missing.push_back(item.first);
        if (!missing.empty())
            return refuse(
                trUtf8("A file of the snapshot's list of files is missing from the snapshot, so no archive was made: ") +
                *std::min_element(missing.begin(), missing.end()));
    }
    const std::string damagedText =
        trUtf8("A file in the snapshot does not match the snapshot's list of files, so no archive was made: ");

    const fs::path archives = snapshotDir / "_archives";
    {
        std::error_code ec;
        fs::create_directories(archives, ec);
        // create_directories is content with a link to a folder, so links are refused separately.
        if (ec || isLink(archives) || !fs::is_directory(archives, ec))
            return refuse(trUtf8("The folder for archives could not be created."));
    }
    const fs::path targetPath = archives / fs::u8path(name + ".zip");
    {
        std::error_code ec;
        // Anything at that name counts, even a link that leads nowhere. The rename at the end
        // looks again, for an archive made in the meantime.
        if (fs::symlink_status(targetPath, ec).type() != fs::file_type::not_found)
            return refuse(trUtf8("An archive with that name already exists."));
    }
    if (!enoughFreeSpace(archives, sum)) return refuse(trUtf8("There is not enough free space for the archive."));

    // This ending also keeps an unfinished archive out of listArchives, which takes names ending
    // in ".zip".
    fs::path partial = targetPath;
    partial += ".partial";
    platform::removeFile(partial);
    int err = 0;
    platform::UniqueFd fd = platform::openPath(
        partial, platform::Open::readWrite | platform::Open::create | platform::Open::exclusive | platform::Open::noFollow,
        err, 0644);
    if (!fd) return refuse(trUtf8("The archive could not be created."));
    auto dropPartial = [&]() {
        fd.reset();
        platform::removeFile(partial);
    };

    ExportState state;
    state.total = packing.size();
    state.progress = &progress;
    state.snapshot = name;
    const std::int32_t kind = store.readKind(name);
    // Recorded for information: importArchive marks the new snapshot as manual whatever stands
    // here.
    state.kind = kind == 0 ? "manual" : kind == 1 ? "safety" : "unmarked";

    FdSource fdSource;
    fdSource.fd = fd.get();
    zip_error_init(&fdSource.error);
    zip_error_t openError;
    zip_error_init(&openError);
    zip_source_t* archiveSource = zip_source_function_create(fdSourceCallback, &fdSource, &openError);
    // After success the archive owns the source; after a failure it is still ours and is freed on
    // the next line.
    zip_t* za = archiveSource ? zip_open_from_source(archiveSource, ZIP_CREATE | ZIP_TRUNCATE, &openError) : nullptr;
    if (!za && archiveSource) zip_source_free(archiveSource);
    zip_error_fini(&openError);

    bool failed = za == nullptr;
    TrailerSource manifestSource{&state, false, 0, {}};
    TrailerSource descriptionSource{&state, true, 0, {}};
    zip_error_init(&manifestSource.error);
    zip_error_init(&descriptionSource.error);
    std::uint64_t i = 0;
    for (const auto& [rel, full] : packing) {
        if (failed) break;
        if (cancel.load()) {
            result.cancelled = true;
            failed = true;
            break;
        }
        auto src = std::make_unique<HashingSource>();
        zip_error_init(&src->error);
        src->cancel = &cancel;
        src->path = rel;
        src->index = i++;
        src->state = &state;
        src->fullPath = full;
        // The size is read now; the packing reads exactly that many bytes.
        int probeErr = 0;
        const platform::UniqueFd probe =
            platform::openPath(full, platform::Open::read | platform::Open::noFollow, probeErr);
        platform::FileStatus st;
        if (!probe || platform::statFd(probe.get(), st) != 0 || !st.isFile() || src->hasher.failed()) {
            result.message = trUtf8("A file in the snapshot could not be read: ") + rel;
            failed = true;
            break;
        }
        src->size = st.size;
        // The record files may have no line in the list. Their expected digest then stays empty,
        // and the digest taken while packing goes into the manifest without a comparison.
        if (const auto listed = saved.find(rel); listed != saved.end()) {
            if (listed->second.size != src->size) {
                result.message = damagedText + rel;
                failed = true;
                break;
            }
            src->expectedSha256 = listed->second.sha256;
        }
        HashingSource* raw = src.get();
        // The state takes the source over before libzip learns its address, so it lives on even if
        // addEntry fails.
        state.sources.push_back(std::move(src));
        if (!addEntry(za, kSnapshotPrefix + rel, hashingSourceCallback, raw)) {
            result.message = trUtf8("The archive could not be written.");
            failed = true;
        }
    }
    // Added last, so that libzip comes to them after the files whose digests they need.
    if (!failed && (!addEntry(za, kManifestEntry, trailerCallback, &manifestSource) ||
                    !addEntry(za, kDescriptionEntry, trailerCallback, &descriptionSource)))
        failed = true;
    if (!failed) {
        // All files are read, hashed and packed inside this call. When it fails, `za` still exists
        // and has to be discarded; when it succeeds, `za` is gone. Both branches therefore set it
        // to null.
        if (zip_close(za) != 0) {
            failed = true;
            // Copied before the discard, since the text belongs to `za`.
            const std::string zipText = zip_error_strerror(zip_get_error(za));
            zip_discard(za);
            za = nullptr;
            if (cancel.load()) {
                result.cancelled = true;
            } else {
                // The first file that did not deliver its bytes names the failure.
                for (auto& s : state.sources) {
                    // The sources are opened in this order, so behind the first one not started
                    // there is nothing that could have failed.
                    if (!s->started) break;
                    if (s->damaged) {
                        result.message = damagedText + s->path;
                        break;
                    }
                    if (s->failed || s->bytesRead != s->size) {
                        result.message = trUtf8("A file in the snapshot could not be read: ") + s->path + " (" +
                                         zipText;
                        if (s->failed)
                            result.message += trUtf8(", read stopped at ") + std::to_string(s->bytesRead) +
                                              trUtf8(" of ") + std::to_string(s->size);
                        result.message += ")";
                        break;
                    }
                }
            }
        } else {
            za = nullptr;
        }
    }
    // Still set when something failed before zip_close. It has to go before the errors and sources
    // are released below, as libzip holds their addresses until then.
    if (za) zip_discard(za);
    for (auto& s : state.sources) zip_error_fini(&s->error);
    zip_error_fini(&manifestSource.error);
    zip_error_fini(&descriptionSource.error);
    zip_error_fini(&fdSource.error);
    state.sources.clear();

    if (failed || state.buildFailed) {
        dropPartial();
        if (result.message.empty() && !result.cancelled) result.message = trUtf8("The archive could not be written.");
        return result;
    }
    // The data is flushed before the rename, so the final name does not come to stand for content
    // that a power cut could still lose.
    if (platform::fsyncFd(fd.get())) {
        dropPartial();
        return refuse(trUtf8("The archive could not be written."));
    }
    fd.reset();
    ProgressCallback forward;
    // The second half of the progress: with 10 files, packing reported 0 to 9 of 20, and this
    // reports 10 to 20.
    if (progress)
        forward = [&progress](std::uint64_t d, std::uint64_t t, const std::string& text) {
            progress(t + d, 2 * t, text);
        };
    // The finished file goes through the same check as an archive from elsewhere, and the caller
    // gets the counts as they were read back from it.
    Result checked = verifyArchive(partial, forward, cancel);
    if (checked.ok) {
        if (platform::renameNoReplace(partial, targetPath)) {
            platform::removeFile(partial);
            // A new Result, since `checked` already has `ok` set.
            Result r;
            r.message = trUtf8("The archive could not be given its name.");
            return r;
        }
        // Flushing the folder makes the new name last; the data was flushed before.
        platform::fsyncFolder(archives);
        checked.archivePath = targetPath;
        return checked;
    }
    platform::removeFile(partial);
    if (!checked.cancelled && checked.message.empty())
        checked.message = trUtf8("The archive could not be verified after it was written.");
    return checked;
}

// ----- import -----------------------------------------------------------------

namespace {

// The leading underscore is refused by isValidSnapshotName, so a work folder's name is no valid
// snapshot name.
constexpr const char* kImportPrefix = "_importing_";

// Flushes every folder below (and including) `root`.
bool fsyncTree(const fs::path& root) {
    std::error_code ec;
    // Goes on after a folder that fails, but remembers it. The files themselves were flushed when
    // they were written.
    bool ok = !platform::fsyncFolder(root);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (fs::symlink_status(it->path(), sec).type() == fs::file_type::directory &&
            platform::fsyncFolder(it->path()))
            ok = false;
    }
    return ok && !ec;
}

}  // namespace

Result removeWorkFolderAndReturn(const fs::path& workFolder, Result result) {
    removeFolderTree(workFolder);
    return result;
}

Result importArchive(const fs::path& archive, const fs::path& snapshotDir, const std::string& name,
                     const ProgressCallback& progress, const std::atomic<bool>& cancel) {
    // Import reads the archive twice, and each pass gets half of the progress: with 10 files, 0 to
    // 10 of 20 for the check and 10 to 20 for the unpacking.
    ProgressCallback firstHalf, secondHalf;
    if (progress) {
        firstHalf = [&progress](std::uint64_t d, std::uint64_t t, const std::string& text) { progress(d, 2 * t, text); };
        secondHalf = [&progress](std::uint64_t d, std::uint64_t t, const std::string& text) {
            progress(t + d, 2 * t, text);
        };
    }
    // The whole archive is checked before anything is written. The unpacking opens it again and
    // repeats the checks, so the bytes that reach the snapshot are themselves compared with the
    // manifest.
    Result checked = verifyArchive(archive, firstHalf, cancel);
    if (!checked.ok) return checked;
    // Without a name from the caller, the one in the archive's description is used; either way it
    // has to pass the test below before it becomes part of a path.
    const std::string snapshotName = name.empty() ? checked.snapshot : name;
    auto refuse = [&](const std::string& text) {
        checked.ok = false;
        checked.message = text;
        return checked;
    };
    if (!isValidSnapshotName(snapshotName)) return refuse(trUtf8("Invalid snapshot name"));
    const fs::path target = snapshotDir / fs::u8path(snapshotName);
    std::error_code ec;
    // Saves the work when the name is plainly taken; the rename under the claim has the last word.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
        return refuse(trUtf8("A snapshot with that name already exists: ") + snapshotName);
    fs::create_directories(snapshotDir, ec);
    if (!enoughFreeSpace(snapshotDir, checked.bytes))
        return refuse(trUtf8("There is not enough free space for the snapshot."));
    // Work folders of imports that no process holds any more (killed ones).
    platform::removeUnheldFolders(snapshotDir, kImportPrefix);
    platform::HeldFolder held;
    if (held.make(snapshotDir, kImportPrefix + snapshotName + "_") || platform::setPermissions(held.fd(), 0755) != 0)
        return refuse(trUtf8("The snapshot folder could not be written."));
    const fs::path work = held.path();

    // Starts afresh for the second pass, since `checked` has `ok` set already.
    Result result;
    result.format = checked.format;
    result.snapshot = checked.snapshot;
    result.kind = checked.kind;
    result.files = checked.files;
    result.bytes = checked.bytes;
    result.manifestSha256 = checked.manifestSha256;
    result.archivePath = archive;
    auto fail = [&](const std::string& text) {
        result.ok = false;
        result.message = text;
        return removeWorkFolderAndReturn(work, result);
    };
    {
        ZipReaderFile file;
        if (!openZipReaderFile(file, archive)) return fail(trUtf8("The file is not a ZIP archive that can be read."));
        ArchiveManifest manifest;
        PathIndex index;
        if (!checkArchiveStructure(file, result, manifest, index)) return removeWorkFolderAndReturn(work, result);
        // The snapshot's own list of its files comes first: only the files it
        // lists, and its record files, become part of the snapshot; anything
        // else the archive carries is checked but not unpacked.
        const auto listEntry = manifest.find("snapshot.manifest");
        if (listEntry == manifest.end() || !index.count(listEntry->first)) {
            // If the structure check left problems, damage is what gets reported; otherwise the
            // archive is in order but holds no list of files.
            damagedArchiveResult(result);
            if (!result.ok) return removeWorkFolderAndReturn(work, result);
            return fail(trUtf8("The archive does not hold a complete snapshot."));
        }
        // The list is unpacked alone and first, because `belongs` needs its content to choose the
        // other files.
        const ArchiveManifest listOnly{*listEntry};
        if (!extractAndCheckEntries(file, result, listOnly, index, &work, {}, cancel))
            return removeWorkFolderAndReturn(work, result);
        ManifestMap listed;
        // With a problem noted, this step and the full unpacking are passed over, and
        // damagedArchiveResult below refuses the archive.
        if (result.problems.empty() && !readManifest(work / "snapshot.manifest", listed))
            return fail(trUtf8("The archive does not hold a complete snapshot."));
        // snapshot.manifest is not named, as it is on disk already and a second exclusive create
        // would fail. snapshot.incomplete is let through so that the test after the unpacking
        // finds it and refuses the import.
        const auto belongs = [&listed](const std::string& path) {
            return path == "snapshot.info" || path == "snapshot.incomplete" || listed.count(path) != 0;
        };
        if (result.problems.empty() &&
            !extractAndCheckEntries(file, result, manifest, index, &work, secondHalf, cancel, belongs))
            return removeWorkFolderAndReturn(work, result);
        damagedArchiveResult(result);
        if (!result.ok) return removeWorkFolderAndReturn(work, result);
    }
    // damagedArchiveResult has set it, but the import has not succeeded until the rename.
    result.ok = false;
    std::error_code sec;
    if (fs::symlink_status(work / "snapshot.manifest", sec).type() != fs::file_type::regular ||
        fs::symlink_status(work / "snapshot.incomplete", sec).type() != fs::file_type::not_found)
        return fail(trUtf8("The archive does not hold a complete snapshot."));
    // Takes the place of a snapshot.info that came with the archive, so the result counts as a
    // manual snapshot even if a safety one was packed.
    const std::string info = "kind=manual\nreason=imported\n";
    {
        const fs::path infoPath = work / "snapshot.info";
        int err = 0;
        const platform::UniqueFd out = platform::openPath(
            infoPath, platform::Open::write | platform::Open::create | platform::Open::truncate | platform::Open::noFollow,
            err, 0644);
        if (!out || platform::writeAll(out.get(), info.data(), info.size()) || platform::fsyncFd(out.get()))
            return fail(trUtf8("The snapshot folder could not be written."));
    }
    // Done before the rename, so the snapshot's name does not appear over folders that are not yet
    // on disk.
    if (!fsyncTree(work)) return fail(trUtf8("The snapshot folder could not be written."));
    // The name is claimed as a taker claims it, so that the snapshot never
    // takes the place of one another window or run is starting to take under
    // the same name (the taker looks whether the name is free only under its
    // claim).
    std::string why;
    // Held until the function returns, and so past the rename.
    const std::unique_ptr<FolderLock> claim = claimSnapshot(target, why);
    if (!claim) return fail(why);
    // Fails rather than replaces if something took the name since the first test; the work folder
    // is then removed.
    if (platform::renameNoReplace(work, target))
        return fail(trUtf8("A snapshot with that name already exists: ") + snapshotName);
    held.release();  // it is the snapshot now
    platform::fsyncFolder(snapshotDir);
    result.ok = true;
    result.importedName = snapshotName;
    return result;
}

// A missing or unreadable "_archives" folder gives an empty list, and an error midway keeps the
// paths found so far.
std::vector<fs::path> listArchives(const fs::path& snapshotDir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(snapshotDir / "_archives", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (fs::symlink_status(it->path(), sec).type() != fs::file_type::regular) continue;
        const std::string n = it->path().filename().string();
        const std::size_t dot = n.rfind('.');
        // The last dot counts, so x.zip.partial ends in ".partial" and is left out. A file named
        // just ".zip" has its dot at 0 and is left out too.
        if (dot == std::string::npos || dot == 0) continue;
        if (toLower(n.substr(dot)) == ".zip") out.push_back(it->path());
    }
    // Folder iteration has no defined order, so the list is sorted by the raw path text, which
    // puts capitals before small letters.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
}

}  // namespace snaparchive
