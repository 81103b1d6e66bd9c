/*
 * Checks archives and their compressed resources without keeping the unpacked data.
 * rpfInflateResource pulls compressed bytes from a callback, inflates them into a small reused
 * window and compares the byte count with the size computed from two flag words;
 * rpfCheckLooseResource and RpfReader::checkResource feed it from memory and from an open archive.
 * integrityReport works on the parsed entry tree: it walks the folders, checks names and data
 * ranges, then sorts the ranges to find overlaps. The texts it collects are limited in number and
 * in the length of the names they show.
 */
#include "rpf/rpf_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/message.h"
#include "rpf/rpf_reader.h"

namespace {

constexpr std::size_t kInputPiece = 262144;         // 256 KiB
constexpr std::size_t kWindow = 32768;              // 32 KiB
constexpr std::uint64_t kOverrunLimit = 0x1000000;  // 16 MiB past the declared size

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Names and paths in the integrity texts are cut at this many bytes: real
// archive paths are far shorter, and a hostile name table could otherwise
// fill 200 texts with 64 MiB each.
constexpr std::size_t kShownMax = 4096;

std::string shown(std::string_view text) {
    if (text.size() <= kShownMax) return std::string(text);
    // Goes back while the first byte to be cut is a continuation byte. If a two-byte character
    // starts at 4095, the cut moves from 4096 to 4095 and the character is dropped whole.
    std::size_t cut = kShownMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    return std::string(text.substr(0, cut)) + "...";
}

// The path of an entry, built from the chain of folder names above it.
struct FolderLink {
    const RpfEntry* folder;
    std::size_t parent;  // index into the link list; npos for the root
};
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

// Collects names from the leaf upwards, then joins them in reverse. The root has no parent and
// adds no name, so the root itself is shown as an empty text.
std::string pathOf(const std::vector<FolderLink>& links, std::size_t folderIndex, const RpfEntry* leaf) {
    std::vector<std::string_view> parts;
    if (leaf) parts.push_back(leaf->name());
    for (std::size_t i = folderIndex; i != kNoParent && links[i].parent != kNoParent; i = links[i].parent)
        parts.push_back(links[i].folder->name());
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty()) out += '/';
        // Enough to show the path; stop growing once it will be cut anyway.
        out.append(it->substr(0, kShownMax + 1));
        if (out.size() > kShownMax) break;
    }
    return shown(out);
}

// memcmp over the shorter length, then the shorter name first.
bool strictlyLess(std::string_view a, std::string_view b) {
    // Entries naming the same bytes of the name table are equal without
    // comparing them (a hostile table may point many entries at one long name).
    if (a.data() == b.data() && a.size() == b.size()) return false;
    // memcmp compares unsigned bytes with case, so Z comes before a, and ab before abc through the
    // length test. Zero length is handled apart because empty views may hold a null pointer.
    const std::size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0;
    return a.size() < b.size();
}

struct DataRange {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t folder;  // link index of the folder holding the file
    const RpfEntry* entry;
};

}  // namespace

// The low four bits scale a base of 512 bytes; the other fields used are counts weighted from 1 to
// 256. For 0x08000001 the base is 512 << 1 = 1024 and only bit 27 adds to the count, so the size
// is 1024. For 0x00020000 the base is 512 and the count 16, which gives 8192.
std::uint64_t rpfFlagsSize(std::uint32_t f) {
    const std::uint64_t base = std::uint64_t{512} << (f & 0xF);
    const std::uint64_t count = ((f >> 27) & 1) + 2 * ((f >> 26) & 1) + 4 * ((f >> 25) & 1) +
                                8 * ((f >> 24) & 1) + 16 * ((f >> 17) & 0x7F) + 32 * ((f >> 11) & 0x3F) +
                                64 * ((f >> 7) & 0xF) + 128 * ((f >> 5) & 0x3) + 256 * ((f >> 4) & 1);
    return base * count;
}

std::uint64_t rpfDeclaredSize(std::uint32_t systemFlags, std::uint32_t graphicsFlags) {
    return rpfFlagsSize(systemFlags) + rpfFlagsSize(graphicsFlags);
}

RpfResourceCheck rpfInflateResource(const RpfByteSource& source, std::uint32_t systemFlags,
                                    std::uint32_t graphicsFlags, RpfResourceSizes* sizes) {
    RpfResourceSizes local;
    RpfResourceSizes& s = sizes ? *sizes : local;
    s = RpfResourceSizes{};
    s.declared = rpfDeclaredSize(systemFlags, graphicsFlags);
    // A stream may run 16 MiB past its declared size before the check gives up, which bounds the
    // work on one that goes on and on.
    const std::uint64_t limit = s.declared + kOverrunLimit;

    std::vector<std::uint8_t> input(kInputPiece);
    std::vector<std::uint8_t> window(kWindow);
    z_stream zs{};
    // Negative window bits select raw deflate, with no zlib header or checksum to expect. Ender is
    // declared after this succeeds, so inflateEnd runs on every later return and not for a failed
    // set-up.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return RpfResourceCheck::Undecodable;
    struct Ender {
        z_stream* zs;
        ~Ender() { inflateEnd(zs); }
    } ender{&zs};

    bool exhausted = false;
    for (;;) {
        if (zs.avail_in == 0 && !exhausted) {
            std::size_t got = source ? source(input.data(), input.size()) : 0;
            if (got > input.size()) got = input.size();
            if (got == 0) exhausted = true;
            zs.next_in = input.data();
            zs.avail_in = static_cast<uInt>(got);
        }
        zs.next_out = window.data();
        zs.avail_out = static_cast<uInt>(window.size());
        const uInt inBefore = zs.avail_in;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::uint64_t produced = window.size() - zs.avail_out;
        s.actual += produced;

        // Tested before the limit, so a stream that ends in this round gets an exact verdict
        // whatever its size.
        if (rc == Z_STREAM_END) {
            if (s.actual == s.declared) return RpfResourceCheck::Ok;
            return s.actual > s.declared ? RpfResourceCheck::MoreData : RpfResourceCheck::LessData;
        }
        const bool progress = produced > 0 || zs.avail_in != inBefore;
        if (rc == Z_BUF_ERROR && !progress) {
            // More input wanted: fetch it, unless the source is exhausted and
            // all input used, which means the stream is truncated.
            if (exhausted || zs.avail_in != 0) return RpfResourceCheck::Undecodable;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return RpfResourceCheck::Undecodable;
        }
        if (s.actual > limit) {
            // Stopped early, so actual is a lower bound here and not the full size.
            s.atLeast = true;
            return RpfResourceCheck::MoreData;
        }
    }
}

RpfResourceCheck rpfCheckLooseResource(const std::uint8_t* data, std::size_t size, RpfResourceSizes* sizes) {
    if (sizes) *sizes = RpfResourceSizes{};
    // Sixteen header bytes and at least one byte of stream. The flags are read at offsets 8 and
    // 12, and the stream begins at 16.
    if (!data || size < 17) return RpfResourceCheck::Undecodable;
    const std::uint32_t systemFlags = le32(data + 8);
    const std::uint32_t graphicsFlags = le32(data + 12);
    std::size_t pos = 16;
    return rpfInflateResource(
        [&](std::uint8_t* buf, std::size_t capacity) {
            const std::size_t n = std::min(capacity, size - pos);
            if (n) std::memcpy(buf, data + pos, n);
            pos += n;
            return n;
        },
        systemFlags, graphicsFlags, sizes);
}

// ---------------------------------------------------------------- RpfReader checks

void RpfReader::IntegrityReport::addError(std::string message) {
    if (errors.size() >= kMaxErrors) return;
    errors.push_back(std::move(message));
}

// The status is 1 when no error was found, 2 when there is one or the archive is not open, and 3
// for an encrypted archive, whose entries are not examined.
RpfReader::IntegrityReport RpfReader::integrityReport() const {
    IntegrityReport report;
    report.status = 2;
    if (!isOpen()) {
        report.addError(trUtf8("archive is not open"));
        return report;
    }
    if (isEncrypted()) {
        report.status = 3;
        return report;
    }
    checkLevel(report);
    report.status = report.errors.empty() ? 1 : 2;
    return report;
}

void RpfReader::checkLevel(IntegrityReport& report) const {
    if (unreachedEntries_ != 0)
        report.addError(std::to_string(unreachedEntries_) +
                        trUtf8(" entries are not reachable from the root directory"));
    if (badFolderLinks_ != 0)
        report.addError(std::to_string(badFolderLinks_) +
                        trUtf8(" directory links are invalid (out of range, shared or too deep)"));

    // End of the header area: 16 bytes, 16 more for each entry, and the name table. Ten entries
    // and 256 bytes of names give 432.
    const std::uint64_t headerEnd =
        static_cast<std::uint64_t>(entryCount_) * 16 + static_cast<std::uint64_t>(nameTableSize_) + 16;

    std::vector<FolderLink> links;
    std::vector<DataRange> ranges;
    // Depth first over the tree (at most kRpfMaxDepth + 1 levels deep).
    struct Walker {
        const RpfReader& reader;
        IntegrityReport& report;
        std::vector<FolderLink>& links;
        std::vector<DataRange>& ranges;
        std::uint64_t headerEnd;

        void check(std::size_t folderIndex) {
            // A reference to the entry, not to the link: check pushes onto links further down,
            // which may move the list, and a reference into it would dangle. For the same reason
            // folders are passed on by index.
            const RpfEntry& folder = *links[folderIndex].folder;
            const RpfEntry* previous = nullptr;
            for (const RpfEntry& child : folder.children) {
                // Texts are made only while the report has room: a hostile
                // table of millions of entries must not build millions of them.
                if (child.name().empty() && !report.full())
                    report.addError(trUtf8("entry without a name in '") + pathOf(links, folderIndex, nullptr) +
                                    trUtf8("'"));
                // Equal neighbours fail the strict comparison, so duplicate names are reported
                // here as well.
                if (previous && !report.full() && !strictlyLess(previous->name(), child.name()))
                    report.addError(trUtf8("entries are not sorted by name: '") + shown(previous->name()) +
                                    trUtf8("' before '") + shown(child.name()) + trUtf8("'"));
                previous = &child;
                if (child.isFolder()) {
                    links.push_back({&child, folderIndex});
                    check(links.size() - 1);
                    continue;
                }
                if (child.size == 0) continue;
                if (child.offset < headerEnd && !report.full())
                    report.addError(trUtf8("'") + pathOf(links, folderIndex, &child) +
                                    trUtf8("' overlaps the archive header"));
                // Written as a subtraction because offset + size could wrap around. Once this has
                // passed, the sum below stays within the slice.
                if (child.offset > reader.sliceSize_ || child.size > reader.sliceSize_ - child.offset) {
                    if (!report.full())
                        report.addError(trUtf8("'") + pathOf(links, folderIndex, &child) +
                                    trUtf8("' points outside the archive"));
                    continue;
                }
                if (!report.full()) ranges.push_back({child.offset, child.offset + child.size, folderIndex, &child});
            }
        }
    } walker{*this, report, links, ranges, headerEnd};
    links.push_back({&root_, kNoParent});
    walker.check(0);

    // Comparing neighbours is enough to notice that ranges overlap: if a later one starts before
    // an earlier one ends, so does the one right after the earlier. With 0-100, 10-20 and 30-40
    // the first pair is reported; the third is not compared with the first, yet the report already
    // holds an error.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const DataRange& a, const DataRange& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end) {
            if (report.full()) break;
            report.addError(trUtf8("'") + pathOf(links, ranges[i - 1].folder, ranges[i - 1].entry) +
                            trUtf8("' and '") + pathOf(links, ranges[i].folder, ranges[i].entry) +
                            trUtf8("' overlap"));
        }
    }
}

RpfResourceCheck RpfReader::checkResource(const RpfEntry& entry, RpfResourceSizes* sizes) const {
    if (sizes) *sizes = RpfResourceSizes{};
    if (!isOpen() || isEncrypted() || !entry.isResource()) return RpfResourceCheck::Undecodable;
    if (entry.size < 17 || entry.size > kRpfMaxEntryData) return RpfResourceCheck::Undecodable;
    if (entry.offset > sliceSize_ || entry.size > sliceSize_ - entry.offset) return RpfResourceCheck::Undecodable;

    // The flags come from the entry; the first 16 bytes of its data are skipped, not read.
    std::uint64_t at = sliceOffset_ + entry.offset + 16;
    std::uint64_t left = entry.size - 16;
    bool ended = false;
    return rpfInflateResource(
        [&](std::uint8_t* buf, std::size_t capacity) -> std::size_t {
            if (ended || left == 0) return 0;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left));
            const std::size_t got = readSome(at, buf, want);
            // Without this flag a later call would read on after a gap. The stream then counts as
            // truncated unless its end was reached already.
            if (got < want) ended = true;  // a short read ends the source
            at += got;
            left -= got;
            return got;
        },
        entry.systemFlags, entry.graphicsFlags, sizes);
}

// Judges by the entry's attributes alone and reads no data: 0 for a folder, 1 for an encrypted
// entry or archive, an archive that is not open or a .ysc resource, 2 for the rest.
int RpfReader::checkEntryData(const RpfEntry& entry) const {
    if (entry.isFolder()) return 0;
    if (isEncrypted() || !isOpen() || entry.encrypted) return 1;
    if (entry.isResource()) {
        const std::string_view name = entry.name();
        if (name.size() >= 4) {
            std::string tail(name.substr(name.size() - 4));
            for (char& c : tail)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (tail == ".ysc") return 1;
        }
    }
    return 2;
}
