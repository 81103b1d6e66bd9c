/*
 * Turns the list of a snapshot's files into tab-separated text and back. Going out, rows from a
 * map or from the caller's own store are checked, sorted by path and handed on in pieces, either
 * to a string or to a side file that then takes the target's place. Coming in, the whole file is
 * read, the first line fixes the format, and the two newer formats must close with an end line
 * that agrees with the entries found. Writer and reader of format 3 share the same path and digest
 * tests.
 */
#include "snapshots/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <vector>

#include "platform/clock.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathtext.h"
#include "snapshots/snapshot_manager.h"

namespace {

constexpr std::string_view kHeaderTag = "<vintrel-manifest>";
// The tab belongs to the tag, so a line has to continue with a count field to be taken for the end
// line.
constexpr std::string_view kEndTag = "<end>\t";

// Keeps empty fields: n tabs give n + 1 fields, and "a\t" gives "a" and "". The exact field counts
// tested in readManifest rely on this. The views point into `line` and live no longer than its
// text.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// 1 to 20 decimal digits whose value fits in 64 bits.
bool parseNumber(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. For
        // 18446744073709551615 the value before the last digit is 1844674407370955161; (max - 5) /
        // 10 is the same number, so the digit 5 is accepted. With a last digit of 6 the bound
        // drops to 1844674407370955160 and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The stream form of the older formats: white space, optional "+", digits; the
// position after the number. False for no digits or an overflow.
bool streamNumber(std::string_view line, std::size_t& pos, std::uint64_t& out) {
    while (pos < line.size() && (line[pos] == ' ' || (line[pos] >= '\t' && line[pos] <= '\r'))) ++pos;
    if (pos < line.size() && line[pos] == '+') ++pos;
    const std::size_t begin = pos;
    std::uint64_t value = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        const unsigned digit = static_cast<unsigned>(line[pos] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        ++pos;
    }
    // No digit was consumed: an empty field, a lone "+" or a "-" ends here. `out` is written on
    // success only, while `pos` may have moved in either case.
    if (pos == begin) return false;
    out = value;
    return true;
}

// One format-1 or format-2 entry line: path TAB number TAB number TAB hash.
bool parseOldLine(std::string_view line, std::string& path, std::uint64_t& size, std::uint64_t& seconds,
                  std::string& hash) {
    // For "a/b.pak\t12\t1700000000\t-" this gives size 12, seconds 1700000000 and hash "-". The
    // hash is whatever follows the third tab, unchecked but not empty. On failure some of the
    // outputs may already be overwritten, so the caller uses them only after true.
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) return false;
    path.assign(line.substr(0, tab));
    std::size_t pos = tab + 1;
    if (!streamNumber(line, pos, size) || pos >= line.size() || line[pos] != '\t') return false;
    ++pos;
    if (!streamNumber(line, pos, seconds) || pos >= line.size() || line[pos] != '\t') return false;
    ++pos;
    if (pos >= line.size()) return false;
    hash.assign(line.substr(pos));
    return true;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    platform::utcCalendarTime(now, tm);
    char text[40];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: 124 and 0 print as 2024-01.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(tm.tm_year + 1900),
                  static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                  static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                  static_cast<unsigned>(tm.tm_sec));
    return text;
}

bool readWhole(const std::filesystem::path& file, std::string& text) {
    int err = 0;
    // nonBlocking keeps the open from waiting when the path names a pipe without a writer; the
    // type test below then refuses it. Testing the open descriptor rather than the path makes sure
    // that the file examined is the file read.
    platform::UniqueFd fd = platform::openPath(file, platform::Open::read | platform::Open::nonBlocking, err);
    if (!fd) return false;
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile()) return false;
    text.clear();
    text.reserve(static_cast<std::size_t>(st.size));
    char buffer[65536];
    for (;;) {
        // A read shorter than the buffer marks the end. A file of exactly 65536 bytes therefore
        // takes a second round, which appends nothing. The size from the status call only serves
        // to reserve memory.
        const std::size_t n = platform::readFull(fd.get(), buffer, sizeof buffer, &err);
        if (err != 0) return false;
        text.append(buffer, n);
        if (n < sizeof buffer) return true;  // the end of the file
    }
}

}  // namespace

// Walks the components between slashes. "mods//a" fails on its empty middle part and "mods/../a"
// on its second one, while "mods/..a" passes, because only the exact names "." and ".." are
// refused. Refusing control bytes also keeps tabs and line ends out of the paths, which the line
// format could not represent.
bool isSafeManifestPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below
            // 0x20; the cast lets non-ASCII names through.
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || c == ':' || c == '\\') return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

namespace {

using RowOf = std::function<ManifestRow(std::size_t)>;
using Sink = std::function<bool(std::string_view)>;

// Hands the format-3 text of the rows to `sink` a piece at a time, the rows
// sorted by path. False before anything is handed over when a row is
// refused, and when the sink fails.
bool emitManifest(std::size_t count, const RowOf& row, const std::string& utcTime, const Sink& sink) {
    // The first pass tests each row and adds up the sizes before the sink sees anything, since the
    // header already carries the count and the total. `row` is called again for the same index
    // while sorting and while writing, so it must give the same answer each time.
    std::uint64_t sum = 0;
    std::vector<std::size_t> sorted(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ManifestRow r = row(i);
        if (!isSafeManifestPath(r.path) || !isLowerHex64(r.sha256)) return false;
        if (sum > std::numeric_limits<std::uint64_t>::max() - r.size) return false;
        sum += r.size;
        sorted[i] = i;
    }
    // Sorts indexes instead of rows, so that no row has to be stored. The order is by bytes, which
    // makes the text independent of the order in which a hash map yields its entries. Paths must
    // differ from each other, since readManifest refuses a repeated one.
    std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return row(a).path < row(b).path; });
    const std::string total = std::to_string(sum);
    const std::string countText = std::to_string(count);
    std::string piece;
    // Two files of 10 and 5 bytes give a header ending in "\t2\t15" and the end line
    // "<end>\t2\t15"; readManifest compares both pairs with what it counted itself.
    piece.append(kHeaderTag).append("\t3\t").append(utcTime).append("\t").append(countText).append("\t").append(total);
    piece.push_back('\n');
    constexpr std::size_t kPiece = 1u << 20;
    piece.reserve(kPiece + 512);
    char number[24];
    const auto appendNumber = [&](std::uint64_t value) {
        const int n = std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(value));
        piece.append(number, static_cast<std::size_t>(n));
    };
    for (const std::size_t i : sorted) {
        const ManifestRow r = row(i);
        piece.append(r.path).push_back('\t');
        appendNumber(r.size);
        piece.push_back('\t');
        appendNumber(r.modifiedFileTime);
        piece.push_back('\t');
        piece.append(r.sha256).push_back('\n');
        // Pieces are cut only after a complete row, once about 1 MiB has gathered, so the extra
        // 512 bytes reserved leave room for the row that crosses the mark.
        if (piece.size() >= kPiece) {
            if (!sink(piece)) return false;
            piece.clear();
        }
    }
    piece.append(kEndTag).append(countText).append("\t").append(total).push_back('\n');
    return sink(piece);
}

// The returned function refers to `items` and, through it, to the nodes of the map. The caller
// must keep both alive, and the map unchanged, for as long as rows are asked for. The vector gives
// the unordered map the index access that emitManifest needs.
RowOf rowsOfMap(const ManifestMap& entries, std::vector<const ManifestMap::value_type*>& items) {
    items.clear();
    items.reserve(entries.size());
    for (const auto& item : entries) items.push_back(&item);
    return [&items](std::size_t i) {
        const auto& [path, entry] = *items[i];
        return ManifestRow{path, entry.size, entry.modifiedFileTime, entry.sha256};
    };
}

// Writes what `emit` hands over to `target` durably: a side file of the
// target's name and ".tmp" (one left by a crash removed first), written,
// flushed and moved over the target, then the folder flushed. On a failure
// the side file is removed and the target is unchanged.
bool writeDurablyFrom(const std::filesystem::path& target, const std::function<bool(const Sink&)>& emit) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = platform::utf8OfPath(target.filename());
    const std::string side = name + ".tmp";
    int err = 0;
    platform::UniqueFd dir = platform::openPath(folder, platform::Open::read | platform::Open::folder, err);
    if (!dir) return false;
    if (const int removeErr = platform::removeFileAt(dir.get(), side); removeErr != 0 && removeErr != ENOENT)
        return false;
    // exclusive makes the open fail if the name exists again after the removal above, so the
    // output never goes into a file or through a link that something else put there.
    platform::UniqueFd out = platform::openAt(
        dir.get(), side,
        platform::Open::write | platform::Open::create | platform::Open::exclusive | platform::Open::noFollow, err);
    if (!out) return false;
    const auto fail = [&] {
        out.reset();
        (void)platform::removeFileAt(dir.get(), side);
        return false;
    };
    if (!emit([&](std::string_view piece) { return !platform::writeAll(out.get(), piece.data(), piece.size()); }))
        return fail();
    // The contents must reach the disk before the rename. Otherwise a power loss could leave the
    // target's name on a file whose data was never stored.
    if (platform::fsyncFd(out.get())) return fail();
    out.reset();
    if (platform::renameAt(dir.get(), side, dir.get(), name, platform::Replace::yes)) return fail();
    // The rename is a change to the folder, so the folder is flushed as well to make the new name
    // last.
    return !platform::fsyncFd(dir.get());
}

}  // namespace

std::string manifestText(const ManifestMap& entries, const std::string& utcTime, bool& ok) {
    std::vector<const ManifestMap::value_type*> items;
    std::string text;
    // This sink cannot fail, so `ok` is false only for a refused row or a sum of sizes beyond 64
    // bits. An empty map is valid and gives just the header and the end line, both with count 0
    // and total 0.
    ok = emitManifest(entries.size(), rowsOfMap(entries, items), utcTime, [&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    if (!ok) text.clear();
    return text;
}

bool writeManifest(const std::filesystem::path& target, const ManifestMap& entries) {
    std::vector<const ManifestMap::value_type*> items;
    return writeManifestRows(target, entries.size(), rowsOfMap(entries, items));
}

bool writeManifestRows(const std::filesystem::path& target, std::size_t count, const RowOf& row) {
    const std::string time = utcNow();
    // A refused row fails before the side file is made.
    for (std::size_t i = 0; i < count; ++i) {
        const ManifestRow r = row(i);
        if (!isSafeManifestPath(r.path) || !isLowerHex64(r.sha256)) return false;
    }
    // Overflow of the summed sizes is not covered by the loop above; emitManifest finds it, and
    // the side file is then removed.
    return writeDurablyFrom(target, [&](const Sink& sink) { return emitManifest(count, row, time, sink); });
}

bool readManifest(const std::filesystem::path& file, ManifestMap& entries) {
    entries.clear();
    std::string text;
    if (!readWhole(file, text)) return false;
    const auto refuse = [&] {
        entries.clear();
        return false;
    };

    // Format 1 has no header, so it is assumed until the first line says otherwise, and that line
    // is then read as an entry. An empty file thus counts as format 1 without entries and
    // succeeds.
    int format = 1;
    bool endSeen = false;
    std::uint64_t headerCount = 0, headerSum = 0, runningSum = 0;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    std::string path, hash;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string_view line(text.data() + pos, (lf == std::string::npos ? text.size() : lf) - pos);
        pos = lf == std::string::npos ? text.size() : lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNumber;

        if (lineNumber == 1 && line.substr(0, kHeaderTag.size()) == kHeaderTag) {
            const auto fields = splitTabs(line);
            if (fields.size() < 2 || fields[0] != kHeaderTag || fields[1] != "3") {
                format = 2;
            } else {
                format = 3;
                if (fields.size() != 5 || fields[2].empty() || !parseNumber(fields[3], headerCount) ||
                    !parseNumber(fields[4], headerSum))
                    return refuse();
            }
            continue;
        }
        if (format != 1) {
            // Nothing may follow the end line, not even an empty line. The line feed that closes
            // it does no harm, because the loop stops at the end of the text.
            if (endSeen) return refuse();
            if (line.substr(0, kEndTag.size()) == kEndTag) {
                if (format == 2) {
                    const std::string rest(line.substr(kEndTag.size()));
                    if (rest.empty()) return refuse();
                    // strtoull reports overflow only through errno and does not reset it, so a
                    // stale value has to be cleared first. Comparing `end` with the end of the
                    // string refuses text after the number.
                    errno = 0;
                    char* end = nullptr;
                    const unsigned long long n = std::strtoull(rest.c_str(), &end, 10);
                    if (errno != 0 || end != rest.c_str() + rest.size() || n != entries.size()) return refuse();
                } else {
                    const auto fields = splitTabs(line);
                    std::uint64_t count = 0, sum = 0;
                    if (fields.size() != 3 || !parseNumber(fields[1], count) || !parseNumber(fields[2], sum))
                        return refuse();
                    // The end line must agree both with the header and with the entries read, so a
                    // lost line or an altered size shows up even though every remaining line is
                    // well formed.
                    if (count != entries.size() || count != headerCount || sum != runningSum || sum != headerSum)
                        return refuse();
                }
                endSeen = true;
                continue;
            }
        }
        if (line.empty()) {
            if (format == 1) continue;
            return refuse();
        }
        if (format == 3) {
            const auto fields = splitTabs(line);
            std::uint64_t size = 0, fileTime = 0;
            if (fields.size() != 4 || !isSafeManifestPath(fields[0]) || !parseNumber(fields[1], size) ||
                !parseNumber(fields[2], fileTime) || !isLowerHex64(fields[3]))
                return refuse();
            if (runningSum > std::numeric_limits<std::uint64_t>::max() - size) return refuse();
            runningSum += size;
            ManifestEntry entry;
            entry.size = size;
            entry.modifiedFileTime = fileTime;
            // Both time fields are filled for format 3. Entries of the older formats keep
            // modifiedFileTime at 0, which stands for unknown, and have no SHA-256.
            entry.modifiedUnix = fileTimeToUnix(fileTime);
            entry.sha256.assign(fields[3]);
            if (!entries.emplace(std::string(fields[0]), std::move(entry)).second) return refuse();
            continue;
        }
        std::uint64_t size = 0, seconds = 0;
        if (!parseOldLine(line, path, size, seconds, hash)) {
            // Format 1 is read leniently: a line that cannot be parsed is skipped, and of two
            // equal paths the first stays. Format 2 refuses the manifest in both cases.
            if (format == 2) return refuse();
            continue;
        }
        // Narrow paths are UTF-8 here; older versions may have written "\".
        std::replace(path.begin(), path.end(), '\\', '/');
        // Tested after the backslashes are replaced, so "mods\..\a" is judged as "mods/../a" and
        // refused. An unsafe path refuses the manifest even in format 1.
        if (!isSafeManifestPath(path)) return refuse();
        ManifestEntry entry;
        entry.size = size;
        entry.modifiedUnix = static_cast<std::int64_t>(seconds);
        entry.md5 = hash;
        if (!entries.emplace(path, std::move(entry)).second && format == 2) return refuse();
    }
    // Without its end line a newer manifest was cut short, perhaps exactly between two lines,
    // where no single line looks damaged.
    if (format != 1 && !endSeen) return refuse();
    return true;
}

bool isManifestWhole(const std::filesystem::path& file) {
    platform::FileStatus st;
    if (platform::statPath(file, st) != 0 || !st.isFile()) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string first;
    std::getline(in, first);
    // No header tag means format 1, which has no end line to look for, so the answer is true.
    if (first.compare(0, kHeaderTag.size(), kHeaderTag) != 0) return true;
    // getline may have hit the end of the file and left state bits set; they are cleared so that
    // the seek can work.
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length <= 0) return false;
    // The longest format-3 end line takes 48 bytes: 6 for the tag, two numbers of up to 20 digits,
    // a tab and the line feed. 64 bytes therefore hold it completely.
    const std::streamoff take = std::min<std::streamoff>(64, length);
    in.seekg(length - take);
    std::string tail(static_cast<std::size_t>(take), '\0');
    if (!in.read(tail.data(), take)) return false;
    if (tail.empty() || tail.back() != '\n') return false;
    tail.pop_back();
    const std::size_t lf = tail.rfind('\n');
    const std::string last = lf == std::string::npos ? tail : tail.substr(lf + 1);
    // Only the tag is looked at. Whether count and total are right is left to readManifest.
    return last.compare(0, kEndTag.size(), kEndTag) == 0;
}
