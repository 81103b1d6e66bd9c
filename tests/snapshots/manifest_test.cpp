/*
 * Checks that a manifest, a text file listing paths with their size, time and hash, is written in
 * an exact form, read back unchanged and refused when damaged. Maps go through writeManifest to a
 * file and back through readManifest, while tables of handmade text feed the reader broken files
 * and two older formats. isManifestWhole is tested as a quicker look at whether a file is
 * complete. Writing uses a side file ending in .tmp, which must be gone afterwards whether the
 * write succeeded or was refused.
 */
#include "snapshots/manifest.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Only the form of these two matters: 64 lower-case hexadecimal digits, and different from each
// other. No test here hashes a file.
const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, '0') + "1";

// Fills the three fields that format 3 stores. modifiedUnix and md5, which the older formats use,
// keep their defaults.
ManifestEntry entry(std::uint64_t size, std::uint64_t fileTime, const std::string& sha) {
    ManifestEntry e;
    e.size = size;
    e.modifiedFileTime = fileTime;
    e.sha256 = sha;
    return e;
}

TEST(ManifestTest, WrittenInExactFormatAndReadBack) {
    TempDir dir;
    ManifestMap map;
    // Put in against the expected order: the file lists A.txt first, because a capital A sorts
    // before a small a by byte value. The sizes 5 and 7 give the sum 12 in the header and the end
    // line.
    map["a/b.txt"] = entry(5, 133000000000000000ull, kHashA);
    map["A.txt"] = entry(7, 116444736000000000ull, kHashB);
    const fs::path file = dir / "snapshot.manifest";
    ASSERT_TRUE(writeManifest(file, map));
    EXPECT_FALSE(fs::exists(dir / "snapshot.manifest.tmp"));
    const std::string text = testsupport::readAll(file);
    // Header: tag, format, UTC time, count, byte sum.
    const std::size_t firstLf = text.find('\n');
    const std::string header = text.substr(0, firstLf);
    ASSERT_EQ(header.rfind("<vintrel-manifest>\t3\t", 0), 0u) << header;
    // The time of writing is not known in advance, so only the header's length is compared, using
    // a sample time of the same width.
    EXPECT_EQ(header.size(), std::string("<vintrel-manifest>\t3\t2025-03-14T08:30:05Z\t2\t12").size());
    EXPECT_EQ(header.substr(header.size() - 5), "\t2\t12");
    // The tail checked above is five characters long, so this is the last character of the time.
    EXPECT_EQ(header[header.size() - 6], 'Z');
    EXPECT_EQ(text.substr(firstLf + 1),
              "A.txt\t7\t116444736000000000\t" + kHashB + "\n" + "a/b.txt\t5\t133000000000000000\t" + kHashA +
                  "\n<end>\t2\t12\n");

    ManifestMap back;
    ASSERT_TRUE(readManifest(file, back));
    // Checked before the lookups, because operator[] on a map would quietly add a missing path.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back["a/b.txt"].size, 5u);
    EXPECT_EQ(back["a/b.txt"].sha256, kHashA);
    EXPECT_EQ(back["A.txt"].modifiedUnix, 0);
    EXPECT_TRUE(back["A.txt"].md5.empty());
    EXPECT_TRUE(isManifestWhole(file));
}

TEST(ManifestTest, EmptyManifestRoundTrip) {
    TempDir dir;
    ASSERT_TRUE(writeManifest(dir / "m", {}));
    const std::string text = testsupport::readAll(dir / "m");
    // The search begins at the tab before the count and so passes over the time. An empty map
    // still gets a header and an end line, both with count 0 and sum 0.
    EXPECT_NE(text.find("\t0\t0\n<end>\t0\t0\n"), std::string::npos) << text;
    ManifestMap back;
    EXPECT_TRUE(readManifest(dir / "m", back));
    EXPECT_TRUE(back.empty());
}

TEST(ManifestTest, WriterRefusesBadEntriesAndWritesNothing) {
    TempDir dir;
    // Each pair has a single fault: a path that climbs out, an empty path part, an upper-case
    // hash, and a hash of 63 digits.
    for (const auto& [path, sha] : std::vector<std::pair<std::string, std::string>>{
             {"../x", kHashA}, {"a//b", kHashA}, {"ok", std::string(64, 'A')}, {"ok", kHashA.substr(1)}}) {
        ManifestMap map;
        map[path] = entry(1, 1, sha);
        EXPECT_FALSE(writeManifest(dir / "m", map)) << path;
        EXPECT_FALSE(fs::exists(dir / "m"));
        EXPECT_FALSE(fs::exists(dir / "m.tmp"));
    }
}

TEST(ManifestTest, SafePathTable) {
    // A tab separates the fields of a row, so one inside a path would shift everything after it.
    // Bytes above ASCII are allowed, while control characters, colons, backslashes and empty, "."
    // or ".." parts are not.
    const struct {
        const char* path;
        bool safe;
    } rows[] = {
        {"a/b", true},        {"d\xC3\xA9j\xC3\xA0.txt", true},
        {"", false},          {"/a", false},
        {"a/", false},        {"a//b", false},
        {"a/./b", false},     {"a/../b", false},
        {"..", false},        {"a\tb", false},
        {"c:x", false},       {"a\\b", false},
        {"x\x1f", false},
    };
    for (const auto& row : rows) EXPECT_EQ(isSafeManifestPath(row.path), row.safe) << row.path;
}

// Every way a manifest is refused, and what the older formats accept.
TEST(ManifestTest, ReaderTable) {
    // A format 3 header up to the count; each row adds its own count and byte sum.
    const std::string h = "<vintrel-manifest>\t3\t2025-03-14T08:30:05Z\t";
    // The sizes 3 and 4 of these two lines make 7, so "2, 7" is the right pair of totals when both
    // are present.
    const std::string line1 = "a.txt\t3\t116444736000000000\t" + kHashA + "\n";
    const std::string line2 = "b.txt\t4\t116444736010000000\t" + kHashB + "\n";
    // Format 3 is strict: count and sum must agree with the rows in both header and end line. In
    // "sum overflows" the sizes 2^64-1 and 2 would wrap around to 1, the very sum the header
    // gives, so the addition itself must be checked. The 21-digit size is worth only 3 but is
    // refused for its length. Format 2 has a count and no sum. Format 1 has neither header nor end
    // line, skips malformed lines and takes a repeated path once, yet still refuses "..".
    const struct {
        const char* name;
        std::string text;
        bool ok;
        std::size_t entries;
    } rows[] = {
        {"format 3", h + "2\t7\n" + line1 + line2 + "<end>\t2\t7\n", true, 2},
        {"CRLF", h + "2\t7\r\n" + "a.txt\t3\t116444736000000000\t" + kHashA + "\r\n" + "b.txt\t4\t1\t" + kHashB +
                     "\r\n<end>\t2\t7\r\n",
         true, 2},
        {"empty line after end", h + "1\t3\n" + line1 + "<end>\t1\t3\n\n", false, 0},
        {"no end line", h + "1\t3\n" + line1, false, 0},
        {"end count one off", h + "2\t7\n" + line1 + line2 + "<end>\t1\t7\n", false, 0},
        {"header count differs", h + "3\t7\n" + line1 + line2 + "<end>\t2\t7\n", false, 0},
        {"sum differs", h + "2\t8\n" + line1 + line2 + "<end>\t2\t8\n", false, 0},
        {"upper-case hash", h + "1\t3\na.txt\t3\t1\t" + std::string(64, 'A') + "\n<end>\t1\t3\n", false, 0},
        {"63 digits", h + "1\t3\na.txt\t3\t1\t" + kHashA.substr(1) + "\n<end>\t1\t3\n", false, 0},
        {"21-digit size", h + "1\t3\na.txt\t000000000000000000003\t1\t" + kHashA + "\n<end>\t1\t3\n", false, 0},
        {"size 2^64", h + "1\t18446744073709551616\na.txt\t18446744073709551616\t1\t" + kHashA +
                          "\n<end>\t1\t18446744073709551616\n",
         false, 0},
        {"size 2^64-1", h + "1\t18446744073709551615\na.txt\t18446744073709551615\t1\t" + kHashA +
                            "\n<end>\t1\t18446744073709551615\n",
         true, 1},
        {"sum overflows", h + "2\t1\na\t18446744073709551615\t1\t" + kHashA + "\nb\t2\t1\t" + kHashA + "\n<end>\t2\t1\n",
         false, 0},
        {"duplicate path", h + "2\t6\n" + line1 + line1 + "<end>\t2\t6\n", false, 0},
        {"unsafe path", h + "1\t3\n../a\t3\t1\t" + kHashA + "\n<end>\t1\t3\n", false, 0},
        {"five fields", h + "1\t3\na.txt\t3\t1\t" + kHashA + "\tx\n<end>\t1\t3\n", false, 0},
        {"header with 4 fields", "<vintrel-manifest>\t3\tT\t0\n<end>\t0\t0\n", false, 0},
        {"header without time", "<vintrel-manifest>\t3\t\t0\t0\n<end>\t0\t0\n", false, 0},
        {"format 2", "<vintrel-manifest>\t2\na\\b.txt\t3\t100\td41d8cd98f00b204e9800998ecf8427e\n<end>\t1\n", true, 1},
        {"format 2 by odd header", "<vintrel-manifestX\nz\t1\t2\t-\n<end>\t1\n", true, 1},
        {"format 2 empty line", "<vintrel-manifest>\t2\n\nz\t1\t2\t-\n<end>\t1\n", false, 0},
        {"format 2 bad line", "<vintrel-manifest>\t2\nz\t1\n<end>\t0\n", false, 0},
        {"format 2 end count differs", "<vintrel-manifest>\t2\nz\t1\t2\t-\n<end>\t2\n", false, 0},
        {"format 2 duplicate", "<vintrel-manifest>\t2\nz\t1\t2\t-\nz\t1\t2\t-\n<end>\t2\n", false, 0},
        {"format 1", "a\t1\t2\t-\nmalformed line\n\nb/c\t3\t4\tabc\n", true, 2},
        {"format 1 duplicate keeps first", "a\t1\t2\t-\na\t9\t9\t-\n", true, 1},
        {"format 1 dot-dot", "a\t1\t2\t-\n..\t1\t2\t-\n", false, 0},
        {"empty file", "", true, 0},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("m", row.text);
        ManifestMap map;
        // An entry left from earlier use: readManifest has to clear the map even when it refuses
        // the file, as the expected count of 0 shows.
        map["stale"] = ManifestEntry{};
        EXPECT_EQ(readManifest(dir / "m", map), row.ok);
        EXPECT_EQ(map.size(), row.entries);
    }
}

TEST(ManifestTest, OlderFormatFields) {
    TempDir dir;
    // Format 2 fields are taken more loosely: the backslash in the path becomes a slash, the blank
    // before 12 is accepted, and the hash keeps its upper case. The time lands in modifiedUnix,
    // and modifiedFileTime stays 0.
    dir.write("m", "<vintrel-manifest>\t2\nsub\\f.bin\t 12\t1700000000\tD41D8CD98F00B204E9800998ECF8427E\n<end>\t1\n");
    ManifestMap map;
    ASSERT_TRUE(readManifest(dir / "m", map));
    const ManifestEntry& e = map.at("sub/f.bin");
    EXPECT_EQ(e.size, 12u);
    EXPECT_EQ(e.modifiedUnix, 1700000000);
    EXPECT_EQ(e.modifiedFileTime, 0u);
    EXPECT_EQ(e.md5, "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_TRUE(e.sha256.empty());
}

TEST(ManifestTest, WholeManifestQuickTest) {
    TempDir dir;
    // A file with a header needs its end line, including the final line feed, so that a cut-off
    // write shows. Text without the header counts as format 1, which has no end line to look for,
    // and so passes even without a line feed; an empty file passes the same way.
    const struct {
        const char* name;
        std::string text;
        bool whole;
    } rows[] = {
        {"format 3 whole", "<vintrel-manifest>\t3\tT\t0\t0\n<end>\t0\t0\n", true},
        {"no end line", "<vintrel-manifest>\t3\tT\t1\t1\na\t1\t1\th\n", false},
        {"ends without LF", "<vintrel-manifest>\t3\tT\t0\t0\n<end>\t0\t0", false},
        {"format 1", "a\t1\t2\t-", true},
        {"empty", "", true},
        {"format 2", "<vintrel-manifest>\t2\n<end>\t0\n", true},
    };
    for (const auto& row : rows) {
        dir.write("m", row.text);
        EXPECT_EQ(isManifestWhole(dir / "m"), row.whole) << row.name;
    }
    // Unlike an empty file, a missing one or a folder is not whole.
    EXPECT_FALSE(isManifestWhole(dir / "missing"));
    fs::create_directories(dir / "folder");
    EXPECT_FALSE(isManifestWhole(dir / "folder"));
}

// A manifest larger than the pieces it is written in: the file holds the
// same text as the whole-text form, every row once and in path order, and a
// row refused anywhere in it leaves neither the manifest nor its side file.
TEST(ManifestTest, LargeManifestWrittenInPiecesMatchesTheWholeText) {
    TempDir dir;
    ManifestMap map;
    // 7919 has no factor in common with 12000, so the multiplication and remainder give each
    // number from 0 to 11999 once and no two names collide. It also mixes the order in which paths
    // are added. The largest product is about 95 million, which fits an int.
    for (int i = 0; i < 12000; ++i)
        map["mods/pack" + std::to_string(i % 97) + "/a-rather-long-file-name-" + std::to_string(i * 7919 % 12000) +
            ".dat"] = entry(static_cast<std::uint64_t>(i), 133000000000000000ull + static_cast<std::uint64_t>(i),
                            i % 2 ? kHashA : kHashB);
    const fs::path file = dir / "snapshot.manifest";
    ASSERT_TRUE(writeManifest(file, map));
    const std::string text = testsupport::readAll(file);
    // Each row takes more than 120 bytes, so 12000 of them come to well over the 1048576 required
    // here.
    ASSERT_GT(text.size(), 1u << 20);  // more than one piece
    bool ok = false;
    const std::string whole = manifestText(map, "2025-03-14T08:30:05Z", ok);
    ASSERT_TRUE(ok);
    const std::size_t headerEnd = text.find('\n');
    // The two headers may differ in their time but must be equally long. The comparison then
    // starts at the line feed that ends them.
    ASSERT_EQ(headerEnd, whole.find('\n'));
    // A plain comparison, since EXPECT_EQ would put both long texts into the failure message.
    EXPECT_TRUE(text.substr(headerEnd) == whole.substr(headerEnd)) << "the rows differ from the whole text";
    ManifestMap back;
    ASSERT_TRUE(readManifest(file, back));
    EXPECT_EQ(back.size(), map.size());

    // The same rows given one by one, in the map's order, with a row refused last.
    std::vector<std::pair<std::string, ManifestEntry>> rows(map.begin(), map.end());
    const struct {
        const char* what;
        std::string path;
        std::string sha;
        std::uint64_t size;
    } refused[] = {
        {"unsafe path", "a/../b", kHashA, 1},
        {"upper-case digest", "fine", std::string(64, 'A'), 1},
        {"sizes beyond 64 bits", "fine", kHashA, ~0ull},
    };
    for (const auto& r : refused) {
        // A new copy each time, so the list holds just one refused row, placed after 12000 good
        // ones.
        std::vector<std::pair<std::string, ManifestEntry>> bad = rows;
        bad.emplace_back(r.path, entry(r.size, 1, r.sha));
        const fs::path target = dir / "refused.manifest";
        // The writer asks for rows by index instead of taking a map. The lambda refers to bad,
        // which outlives the call.
        EXPECT_FALSE(writeManifestRows(target, bad.size(), [&](std::size_t i) {
            return ManifestRow{bad[i].first, bad[i].second.size, bad[i].second.modifiedFileTime, bad[i].second.sha256};
        })) << r.what;
        EXPECT_FALSE(fs::exists(target)) << r.what;
        EXPECT_FALSE(fs::exists(dir / "refused.manifest.tmp")) << r.what;
    }
}

}  // namespace
