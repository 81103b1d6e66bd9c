// Snapshot archives: the format's texts and rules, export, check and import,
// hostile archives and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "foundation/sha256.h"
#include "snapshots/manifest.h"
#include "snapshots/snaparchive.h"
#include "store_fixture.h"
#include "platform/fs.h"
#include "platform/heldfolder.h"
#include "platform/volumes.h"
#include "support/archives.h"
#include "support/crash.h"
#include "support/file_size.h"
#include "support/links.h"
#include "support/scoped_env.h"
#include "support/special_files.h"

namespace {

namespace fs = std::filesystem;
using namespace snaparchive;
using storetest::Store;

// Sixty-four lower-case hex digits are enough for the manifest reader to accept this as a hash. It
// is not the SHA-256 of the contents used below, so an entry listed with it gets through the
// reader and fails only when its content is checked.
const std::string kHashA(64, 'a');

// The entries of a snapshot archive for the given files (relative path ->
// content), with a manifest and description that agree with them.
std::vector<testsupport::ZipFile> archiveOf(const std::map<std::string, std::string>& files,
                                            const std::string& snapshot = "snap") {
    // The map hands over the files in byte order of their paths, so the payload entries are
    // sorted, and manifest.sha256 and archive.json follow them. Tests that need a disagreement
    // edit the returned entries afterwards, while the manifest keeps the old sizes and hashes.
    std::vector<testsupport::ZipFile> out;
    ArchiveManifest m;
    std::uint64_t bytes = 0;
    for (const auto& [p, data] : files) {
        out.push_back({"snapshot/" + p, data});
        m[p] = {data.size(), testsupport::sha256HexOf(data)};
        bytes += data.size();
    }
    // The manifest text has to be final before the description is built, because the description
    // records the hash of that text. The count and byte total cover only the files under
    // snapshot/, not these two entries.
    const std::string manifest = buildManifestText(m);
    out.push_back({"manifest.sha256", manifest});
    out.push_back({"archive.json", buildDescriptionText(snapshot, "manual", m.size(), bytes,
                                                        testsupport::sha256HexOf(manifest))});
    return out;
}

// The text of a snapshot's own list of files naming every file of `files`
// but its record files.
std::string snapshotListOf(const std::map<std::string, std::string>& files) {
    // The two record files are skipped because the list cannot hold its own hash. This also lets
    // completeSnapshot pass a map that already holds snapshot.info.
    ManifestMap listed;
    for (const auto& [p, data] : files)
        if (p != "snapshot.manifest" && p != "snapshot.info") listed[p] = {data.size(), 0, 1, "", testsupport::sha256HexOf(data)};
    // It starts as false, so the check below passes only if manifestText itself reports success.
    bool ok = false;
    const std::string text = manifestText(listed, "2024-01-02T03:04:05Z", ok);
    EXPECT_TRUE(ok);
    return text;
}

// The files of a complete snapshot, its list of files naming `listed` too.
std::map<std::string, std::string> completeSnapshot(const std::map<std::string, std::string>& listed = {}) {
    std::map<std::string, std::string> files = {{"snapshot.info", "kind=safety\n"}, {"GTA5.exe", "exe"},
                                                {"mods/a.rpf", std::string(5000, 'x')}};
    // Inserting a range into a map keeps the entries that are already there, so a name in `listed`
    // that equals one of the built-in files does not replace its content.
    files.insert(listed.begin(), listed.end());
    // This comes last because the list hashes what the map holds at this moment. A file that a
    // test adds to the returned map later is therefore unknown to the snapshot's own list, which
    // is how the tests make unlisted files.
    files["snapshot.manifest"] = snapshotListOf(files);
    return files;
}

// Builds a description by hand so that single fields can be wrong. `formatJson` is pasted in
// without quotes, which allows values such as 1.0 or 4294967297, and `files` and `bytes` need not
// agree with the manifest. The hash is taken from the `manifest` passed in, so the hash check
// passes as long as the archive carries the same text.
std::string description(const std::string& formatJson, const std::string& manifest, std::uint64_t files,
                        std::uint64_t bytes) {
    return "{\"bytes\": " + std::to_string(bytes) + ", \"files\": " + std::to_string(files) +
           ", \"format\": " + formatJson + ", \"kind\": \"manual\", \"manifestSha256\": \"" +
           testsupport::sha256HexOf(manifest) + "\", \"snapshot\": \"s\"}";
}

// Lists files and folders below `root` as sorted relative paths with forward slashes. The error
// code ends the walk instead of throwing, so a missing root gives an empty list: an `empty()`
// check on the result holds both for an empty folder and for one that was never made.
std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SnapArchiveFormat, ManifestAndDescriptionBytes) {
    ArchiveManifest m;
    m["b.txt"] = {3, testsupport::sha256HexOf("abc")};
    // Added second but expected first in the text: lines are in byte order of the path, and 'A'
    // (65) comes before 'b' (98). The empty file still gets a line, with size 0 and the hash of no
    // bytes.
    m["A/x.dat"] = {0, testsupport::sha256HexOf("")};
    const std::string text = buildManifestText(m);
    EXPECT_EQ(text, testsupport::sha256HexOf("") + "  0  A/x.dat\n" + testsupport::sha256HexOf("abc") +
                        "  3  b.txt\n");
    // The description is compared byte for byte: keys in alphabetical order, two spaces of indent,
    // non-ASCII letters written as they are and no line feed at the end.
    EXPECT_EQ(buildDescriptionText("Snäp", "manual", 2, 3, kHashA),
              "{\n  \"bytes\": 3,\n  \"files\": 2,\n  \"format\": 1,\n  \"kind\": \"manual\",\n"
              "  \"manifestSha256\": \"" + kHashA + "\",\n  \"snapshot\": \"Snäp\"\n}");
    // Reading the text back shows that the writer's output meets the reader's strict rules,
    // including the empty file's line.
    ArchiveManifest back;
    ASSERT_TRUE(parseManifestText(text, back));
    EXPECT_EQ(back.size(), 2u);
    EXPECT_EQ(back["b.txt"].size, 3u);
}

TEST(SnapArchiveFormat, ManifestReaderTable) {
    // Each row changes one detail of a valid line: hash, two spaces, decimal size, two spaces,
    // path, line feed. Empty text is a valid manifest of no files. Sizes stop at 18 digits, which
    // fit in 64 bits, so one size cannot overflow on its own, though a sum of sizes can.
    const std::string h = kHashA;
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"", true},
        {h + "  0  a\n", true},
        {h + "  12  dir/with space.txt\n" + h + "  1  x\n", true},
        {h + "  0  a", false},                         // no final line feed
        {h + "  0  \n", false},                        // 69 bytes
        {h + " 0  a\n", false},                        // one space
        {std::string(63, 'a') + "A  0  a\n", false},   // upper-case hex
        {h + "  1234567890123456789  a\n", false},     // 19 digits
        {h + "  123456789012345678  a\n", true},       // 18 digits
        {h + "  -1  a\n", false},
        {h + "    a\n", false},                        // empty size
        {h + "  0  a//b\n", false},
        {h + "  0  a/./b\n", false},
        {h + "  0  a/b.\n", false},
        {h + "  0  x:y\n", false},
        {h + "  0  nul.txt\n", false},
        {h + "  0  a\n" + h + "  1  a\n", false},      // twice
        {h + "  0  a\r\n", false},
    };
    for (const auto& c : cases) {
        // A new map for each row, since many rows use the path "a": the duplicate row must fail
        // because of its own two lines, not because of what an earlier row left.
        ArchiveManifest m;
        EXPECT_EQ(parseManifestText(c.text, m), c.ok) << c.text;
    }
}

TEST(SnapArchiveFormat, NameAndPathRules) {
    // A leading underscore is refused because the snapshots folder also holds _archives and the
    // _importing_ work folders, so a snapshot can never take one of those names. The length limit
    // is tried on both sides, 150 accepted and 151 refused, and "a\xff" is not valid UTF-8.
    const std::pair<std::string, bool> names[] = {
        {"", false}, {".x", false}, {"_x", false}, {"x.", false}, {"x ", false}, {"a|b", false}, {"a/b", false},
        {"a\tb", false}, {std::string(151, 'n'), false}, {std::string(150, 'n'), true}, {"Снимок ok", true},
        {"a\xff", false}, {"20250314_093005", true},
    };
    for (const auto& [n, ok] : names) EXPECT_EQ(isValidSnapshotName(n), ok) << n;
    // Device names are refused in each part of a path, in either case and with an extension, as in
    // "dir/Lpt9.ini" and "COM3/readme.txt", but only as the whole stem: "com10", "com0" and
    // "console" pass. A part may begin with a space but not end with one. "a\xc3" breaks off
    // inside a UTF-8 sequence.
    const std::pair<std::string, bool> paths[] = {
        {"", false}, {"/x", false}, {"x/", false}, {std::string(1001, 'p'), false},
        {std::string(1000, 'p'), true}, {"COM3/readme.txt", false}, {"dir/Lpt9.ini", false}, {"aux.txt", false},
        {"Con", false}, {"com10/x", true}, {"com0", true}, {"console", true}, {"a\\..\\x", false},
        {"a/../x", false}, {"..", false}, {"a/ b", true}, {"a /b", false}, {"x\x01", false}, {"a\xc3", false},
        {"ünïcode/ok.txt", true},
    };
    for (const auto& [p, ok] : paths) EXPECT_EQ(isAllowedArchivePath(p), ok) << p;
}

// A store with the cancel flag that export, check and import take. Tests set it from inside a
// progress callback to stop the work at a known point. It stays set until the test clears it, so a
// later call on the same store would be cancelled too.
struct ArchiveStore : Store {
    std::atomic<bool> cancel{false};
    fs::path zip(const std::string& name) const { return dir / name; }

    Result verifyFiles(const std::vector<testsupport::ZipFile>& files) {
        const fs::path p = dir / "t.zip";
        // One test sends many archives through this same path, so the previous one is removed
        // first and cannot be what gets checked.
        fs::remove(p);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // cannot be used in a function that returns a Result.
        EXPECT_TRUE(testsupport::writeZip(p, files));
        return verifyArchive(p, {}, cancel);
    }
};

TEST(SnapArchiveExport, RoundTripThroughExportCheckAndImport) {
    ArchiveStore s;
    s.write("GTA5.exe", "exe-bytes");
    s.write("mods/deep/ä.txt", "unicode");
    s.write("update/update.rpf", std::string(300000, 'u'));
    // The archive has entries for files only, so this empty folder must not appear in the index
    // read below.
    fs::create_directories(s.game / "emptydir");
    ASSERT_TRUE(s.take("base").problems.empty());

    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    const Result ex = exportSnapshot(s.snaps, "base", [&](std::uint64_t d, std::uint64_t t, const std::string&) {
        steps.emplace_back(d, t);
    }, s.cancel);
    ASSERT_TRUE(ex.ok) << ex.message;
    EXPECT_EQ(ex.archivePath, s.snaps / "_archives" / "base.zip");
    EXPECT_EQ(ex.snapshot, "base");
    EXPECT_EQ(ex.kind, "manual");
    EXPECT_EQ(ex.format, 1);
    EXPECT_EQ(ex.files, 5u);  // three game files, snapshot.manifest, snapshot.info
    ASSERT_FALSE(steps.empty());
    // The total is 10 for five files because each file counts once while the archive is written
    // and once more while the written archive is checked. The first report comes before any file
    // is done.
    EXPECT_EQ(steps.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{10}));
    EXPECT_EQ(steps.back(), std::make_pair(std::uint64_t{10}, std::uint64_t{10}));
    EXPECT_FALSE(fs::exists(s.snaps / "_archives" / "base.zip.partial"));
    EXPECT_EQ(listArchives(s.snaps), std::vector<fs::path>{ex.archivePath});

    // The archive's own entries are in order and hold no folders.
    {
        // The reader lives in its own block, so it is gone before the archive is used again below.
        ZipReaderFile f;
        ASSERT_TRUE(openZipReaderFile(f, ex.archivePath));
        Result r;
        ArchiveManifest m;
        PathIndex idx;
        ASSERT_TRUE(checkArchiveStructure(f, r, m, idx));
        EXPECT_TRUE(r.problems.empty());
        EXPECT_EQ(idx.count("emptydir"), 0u);
    }

    // An existing archive is never overwritten: the second export is refused and the first archive
    // stays for the import that follows.
    const Result again = exportSnapshot(s.snaps, "base", {}, s.cancel);
    EXPECT_EQ(again.message, "An archive with that name already exists.");

    // Emptied so that the last step looked at below belongs to the import. Its total is again 10,
    // as an import goes through the five files twice: one pass to check, one to unpack.
    steps.clear();
    const Result im = importArchive(ex.archivePath, s.snaps, "copy",
                                    [&](std::uint64_t d, std::uint64_t t, const std::string&) {
                                        steps.emplace_back(d, t);
                                    },
                                    s.cancel);
    ASSERT_TRUE(im.ok) << im.message;
    EXPECT_EQ(im.importedName, "copy");
    EXPECT_EQ(steps.back(), std::make_pair(std::uint64_t{10}, std::uint64_t{10}));
    const fs::path copy = s.snaps / "copy";
    // snapshot.info is written anew by the import with its own reason, while snapshot.manifest is
    // carried over byte for byte.
    EXPECT_EQ(testsupport::readAll(copy / "snapshot.info"), "kind=manual\nreason=imported\n");
    EXPECT_EQ(testsupport::readAll(copy / "snapshot.manifest"),
              testsupport::readAll(s.snaps / "base" / "snapshot.manifest"));
    EXPECT_EQ(testsupport::readAll(copy / "mods/deep/ä.txt"), "unicode");
    // The import writes its own copy of the content. If it were the same inode as the file in
    // "base", a change to one snapshot would change the other.
    EXPECT_FALSE(storetest::sameInode(copy / "GTA5.exe", s.snaps / "base" / "GTA5.exe"));
    SnapshotManager store = s.manager();
    EXPECT_TRUE(store.isComplete("copy"));
    EXPECT_EQ(store.readKind("copy"), 0);

    // Empty name: the stored one, which is taken.
    const Result dup = importArchive(ex.archivePath, s.snaps, "", {}, s.cancel);
    EXPECT_EQ(dup.message, "A snapshot with that name already exists: base");
    const Result bad = importArchive(ex.archivePath, s.snaps, "_hidden", {}, s.cancel);
    EXPECT_EQ(bad.message, "Invalid snapshot name");
    // Runs after one successful and two refused imports, so it covers the clean-up of the work
    // folder on each of those ways out.
    for (const auto& e : fs::directory_iterator(s.snaps))
        EXPECT_NE(e.path().filename().string().rfind("_importing_", 0), 0u) << e.path();
}

TEST(SnapArchiveExport, Refusals) {
    ArchiveStore s;
    s.write("a.txt", "a");
    ASSERT_TRUE(s.take("snap").problems.empty());
    EXPECT_EQ(exportSnapshot(s.snaps, "bad|name", {}, s.cancel).message, "Invalid snapshot name");
    EXPECT_EQ(exportSnapshot(s.snaps, "missing", {}, s.cancel).message,
              "Only a complete snapshot can be made into an archive.");

    // A link inside the snapshot: refused by name, no archive folder made.
    ASSERT_TRUE(testsupport::makeLink("/etc/passwd", s.snaps / "snap" / "evil"));
    EXPECT_EQ(exportSnapshot(s.snaps, "snap", {}, s.cancel).message,
              "The snapshot contains a link, which cannot be put in an archive: evil");
    // The link is found before anything is written, so a refusal does not even create the archive
    // folder.
    EXPECT_FALSE(fs::exists(s.snaps / "_archives"));
    fs::remove(s.snaps / "snap" / "evil");

    // A partial file left by a killed export is replaced; the archive is whole.
    fs::create_directories(s.snaps / "_archives");
    // Uses the very name that the next export writes to. The export must replace this file rather
    // than stop at it or add to it.
    testsupport::writeBytes(s.snaps / "_archives" / "snap.zip.partial", "junk");
    const Result ok = exportSnapshot(s.snaps, "snap", {}, s.cancel);
    ASSERT_TRUE(ok.ok) << ok.message;
    EXPECT_FALSE(fs::exists(s.snaps / "_archives" / "snap.zip.partial"));

    // A saved file with a name the archive cannot carry.
    s.write("bad name.", "x");
    // Taking the snapshot accepts the trailing dot. It is the archive's path rule that refuses it,
    // so the failure shows only at export.
    ASSERT_TRUE(s.take("two").problems.empty());
    EXPECT_EQ(exportSnapshot(s.snaps, "two", {}, s.cancel).message,
              "The snapshot has a file name that cannot be put in an archive: bad name.");
}

// A saved copy that no longer matches the snapshot's own list of files makes
// no archive: the export names the damaged file and leaves nothing behind.
TEST(SnapArchiveExport, ADamagedSavedCopyIsRefusedByName) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& copy)> damage;
        std::string message;
    };
    // Changed and grown copies share one message, since both are simply content that does not
    // match the list. A missing file is told apart by its own text.
    const std::string mismatch = "A file in the snapshot does not match the snapshot's list of files, so no archive "
                                 "was made: mods/b.asi";
    const Case cases[] = {
        {"one byte changed, size and time kept",
         [](const fs::path& copy) {
             // The time is read before the write and put back after it, and "plugin B" is as long
             // as "plugin b" (8 bytes). Size and time therefore still agree with the list, and
             // only hashing the content can reveal the change.
             platform::FileStatus before;
             ASSERT_EQ(platform::statPath(copy, before), 0);
             testsupport::writeBytes(copy, "plugin B");
             Store::setTime(copy, 0, before.modifiedNs);
         },
         mismatch},
        {"grown", [](const fs::path& copy) { testsupport::writeBytes(copy, "plugin b and more"); }, mismatch},
        {"missing", [](const fs::path& copy) { fs::remove(copy); },
         "A file of the snapshot's list of files is missing from the snapshot, so no archive was made: mods/b.asi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveStore s;
        s.write("GTA5.exe", "exe");
        s.write("mods/a.asi", "plugin a");
        s.write("mods/b.asi", "plugin b");
        ASSERT_TRUE(s.take("snap").problems.empty());
        // Damages the copy inside the snapshot, after the list was made. mods/a.asi stays intact,
        // so the message has to name the file that is really wrong and not just the first one.
        c.damage(s.snaps / "snap" / "mods/b.asi");
        const Result r = exportSnapshot(s.snaps, "snap", {}, s.cancel);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.cancelled);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(treeOf(s.snaps / "_archives").empty());
    }
}

TEST(SnapArchiveExport, CancelLeavesNoArchive) {
    for (int cancelAt : {0, 2, 8}) {  // before writing, while writing, while checking
        ArchiveStore s;
        for (int i = 0; i < 4; ++i) s.write("f" + std::to_string(i), std::string(1000, 'a' + i));
        ASSERT_TRUE(s.take("snap").problems.empty());
        int calls = 0;
        // The callback cannot cover this case, because the flag must already be set when the
        // export begins.
        if (cancelAt == 0) s.cancel = true;
        const Result r = exportSnapshot(s.snaps, "snap", [&](std::uint64_t d, std::uint64_t, const std::string&) {
            // With 2 this fires from the second report on. With 8 it needs the eighth call and d
            // >= 6: four files and two record files make six, so writing is finished and the check
            // is running. The test for cancelAt > 0 comes before the subtraction, since 0 - 2
            // would wrap to a huge unsigned number.
            if (++calls >= cancelAt && cancelAt > 0 && d >= static_cast<std::uint64_t>(cancelAt) - 2) s.cancel = true;
        }, s.cancel);
        // A cancelled run is neither a success nor an error: `cancelled` is set, `ok` is false and
        // the message is empty, so a caller must look at `cancelled` before showing the message.
        EXPECT_TRUE(r.cancelled) << cancelAt;
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.message.empty()) << r.message;
        EXPECT_TRUE(treeOf(s.snaps / "_archives").empty()) << cancelAt;
    }
}

// A file in a snapshot's folder that its list of files does not name was
// never part of the snapshot: the export leaves it out of the archive, and an
// import leaves such an entry of an archive out of the snapshot it makes.
TEST(SnapArchiveExport, OnlyWhatTheSnapshotListsIsCarried) {
    ArchiveStore s;
    s.write("GTA5.exe", "exe");
    s.write("mods/a.asi", "plugin a");
    ASSERT_TRUE(s.take("snap").problems.empty());
    // Written straight into the snapshot's folder after the list was made, so the list names
    // neither file. "bad:name" would be refused as an archive path, so the success of the export
    // also shows that unlisted files are skipped before their names are judged.
    testsupport::writeBytes(s.snaps / "snap" / "mods/extra.txt", "not in the list");
    testsupport::writeBytes(s.snaps / "snap" / "bad:name", "not in the list either");
    const Result ex = exportSnapshot(s.snaps, "snap", {}, s.cancel);
    ASSERT_TRUE(ex.ok) << ex.message;
    EXPECT_EQ(ex.files, 4u);  // two game files, snapshot.manifest, snapshot.info
    {
        ZipReaderFile f;
        ASSERT_TRUE(openZipReaderFile(f, ex.archivePath));
        Result r;
        ArchiveManifest m;
        PathIndex idx;
        ASSERT_TRUE(checkArchiveStructure(f, r, m, idx));
        // Looks in both places, because the manifest says what the archive claims to hold and the
        // index says which entries are really in it.
        EXPECT_EQ(m.count("mods/extra.txt"), 0u);
        EXPECT_EQ(idx.count("mods/extra.txt"), 0u);
        EXPECT_EQ(idx.count("bad:name"), 0u);
    }
    const Result im = importArchive(ex.archivePath, s.snaps, "back", {}, s.cancel);
    ASSERT_TRUE(im.ok) << im.message;
    EXPECT_EQ(treeOf(s.snaps / "back"), (std::vector<std::string>{"GTA5.exe", "mods", "mods/a.asi",
                                                                  "snapshot.info", "snapshot.manifest"}));

    // An archive (of an older export) that carries a file its snapshot's list
    // does not name: checked like every entry, but not unpacked.
    auto files = completeSnapshot();
    // Added after completeSnapshot built the snapshot's list, so the archive's manifest names this
    // file while snapshot.manifest does not.
    files["mods/extra.txt"] = "not in the list";
    ASSERT_TRUE(testsupport::writeZip(s.dir / "extra.zip", archiveOf(files)));
    EXPECT_TRUE(verifyArchive(s.dir / "extra.zip", {}, s.cancel).ok);
    const Result im2 = importArchive(s.dir / "extra.zip", s.snaps, "older", {}, s.cancel);
    ASSERT_TRUE(im2.ok) << im2.message;
    EXPECT_EQ(treeOf(s.snaps / "older"), (std::vector<std::string>{"GTA5.exe", "mods", "mods/a.rpf",
                                                                   "snapshot.info", "snapshot.manifest"}));
    EXPECT_TRUE(s.manager().isComplete("older"));
    // Its content is still checked: a changed unlisted entry makes the archive damaged.
    auto damaged = archiveOf(files);
    // The new text has the same length as the old one, so the size still agrees with the manifest
    // and only the hash differs.
    for (auto& e : damaged)
        if (e.name == "snapshot/mods/extra.txt") e.data = "not in the LIST";
    ASSERT_TRUE(testsupport::writeZip(s.dir / "damaged.zip", damaged));
    const Result im3 = importArchive(s.dir / "damaged.zip", s.snaps, "damaged", {}, s.cancel);
    EXPECT_FALSE(im3.ok);
    EXPECT_FALSE(fs::exists(s.snaps / "damaged"));
}

TEST(SnapArchiveCheck, MessagesOfTheCheck) {
    ArchiveStore s;
    testsupport::writeBytes(s.dir / "plain.zip", "not a zip at all");
    EXPECT_EQ(verifyArchive(s.dir / "plain.zip", {}, s.cancel).message,
              "The file is not a ZIP archive that can be read.");
    // The four signature bytes and 18 zero bytes form the end record of a ZIP without entries. The
    // file can thus be read as a ZIP, and the check gets as far as finding that the entries of a
    // snapshot archive are absent.
    testsupport::writeBytes(s.dir / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_EQ(verifyArchive(s.dir / "empty.zip", {}, s.cancel).message,
              "This is not a snapshot archive made by this program.");

    // An archive of no files is valid as long as its manifest and description are there and agree
    // on zero files and zero bytes.
    const Result whole = s.verifyFiles(archiveOf({}));
    EXPECT_TRUE(whole.ok) << whole.message;

    const std::string m = kHashA + "  1  a\n";
    // Packs a single file "a" with the content "x" beside any description and manifest. The
    // expected messages show the order of the checks: format first, then agreement with the
    // manifest, then the manifest's own syntax, then the content.
    auto withDescription = [&](const std::string& desc, const std::string& manifest) {
        return s.verifyFiles({{"snapshot/a", "x"}, {"manifest.sha256", manifest}, {"archive.json", desc}});
    };
    EXPECT_EQ(withDescription(description("2", m, 1, 1), m).message,
              "The archive was made by a newer version of this program.");
    // 4294967297 is 2^32 + 1. Cut down to 32 bits it would read as 1, the supported format, so the
    // number has to be judged at full width.
    const Result wide = withDescription(description("4294967297", m, 1, 1), m);
    EXPECT_EQ(wide.message, "The archive was made by a newer version of this program.");
    EXPECT_NE(wide.format, 1);
    EXPECT_EQ(withDescription(description("1.0", m, 1, 1), m).message, "The archive's own description is not valid.");
    EXPECT_EQ(withDescription("[1]", m).message, "The archive's own description is not valid.");
    EXPECT_EQ(withDescription(description("1", m, 2, 1), m).message,
              "The archive's manifest does not match its description.");
    EXPECT_EQ(withDescription(description("1", m, 1, 1), m + "x").message,
              "The archive's manifest does not match its description.");
    // Has one space after the hash instead of two. The description carries the hash of this very
    // text, so the hash check passes and the manifest reader is what refuses it.
    const std::string badManifest = kHashA + " 1  a\n";
    EXPECT_EQ(withDescription(description("1", badManifest, 1, 1), badManifest).message,
              "The archive's manifest is not valid.");
    // Wrong content for the listed hash.
    const Result changed = withDescription(description("1", m, 1, 1), m);
    // Size 1 is right for "x", so only the hash is wrong. The message names the path as the
    // manifest has it, without the snapshot/ prefix.
    EXPECT_EQ(changed.message, "The archive is damaged or has been changed. First problem: a: does not have the "
                               "content the manifest says");
    // Too large a description.
    EXPECT_EQ(withDescription(std::string(65537, ' '), m).message, "The archive's own description could not be read.");
    // Overflowing byte sums.
    const std::string big = kHashA + "  999999999999999999  a\n" + kHashA + "  999999999999999999  b\n" +
                            kHashA + "  999999999999999999  c\n" + kHashA + "  999999999999999999  d\n" +
                            kHashA + "  999999999999999999  e\n" + kHashA + "  999999999999999999  f\n" +
                            kHashA + "  999999999999999999  g\n" + kHashA + "  999999999999999999  h\n" +
                            kHashA + "  999999999999999999  i\n" + kHashA + "  999999999999999999  j\n" +
                            kHashA + "  999999999999999999  k\n" + kHashA + "  999999999999999999  l\n" +
                            kHashA + "  999999999999999999  m\n" + kHashA + "  999999999999999999  n\n" +
                            kHashA + "  999999999999999999  o\n" + kHashA + "  999999999999999999  p\n" +
                            kHashA + "  999999999999999999  q\n" + kHashA + "  999999999999999999  r\n" +
                            kHashA + "  999999999999999999  s\n";
    // The true sum is 18999999999999999981, which is over 2^64, so this product is
    // 553255926290448365. Eighteen such sizes would still fit, so 19 lines are the fewest that
    // wrap. A plain 64-bit sum would agree with the description, and the check must refuse it all
    // the same.
    const std::uint64_t wrapped = 19 * 999999999999999999ull;  // wraps past 2^64
    EXPECT_EQ(withDescription(description("1", big, 19, wrapped), big).message,
              "The archive's manifest does not match its description.");

    // Problems collected in order.
    auto files = archiveOf({{"Readme.txt", "1"}, {"other", "2"}});
    // Goes in right behind snapshot/Readme.txt, so the second of the two spellings is the one
    // reported. Names are compared without regard to case.
    files.insert(files.begin() + 1, {"snapshot/readme.txt", "3"});
    files.push_back({"extra.txt", "x"});
    // A folder entry below snapshot/ counts as no problem and is absent from the expected list.
    files.push_back({"snapshot/dir/", ""});
    files.push_back({"Archive.json", "{}"});
    // The problems come in the order of the entries, and the check goes on after the first one.
    // "Archive.json" is reported as a twin of archive.json, not as a foreign file.
    const Result twins = s.verifyFiles(files);
    EXPECT_EQ(twins.problems,
              (std::vector<std::string>{"snapshot/readme.txt: is in the archive twice",
                                        "extra.txt: does not belong in a snapshot archive",
                                        "Archive.json: is in the archive twice"}));
    EXPECT_FALSE(twins.ok);
}

TEST(SnapArchiveCheck, ChangedByteAndCancel) {
    ArchiveStore s;
    s.write("a.bin", std::string(200000, 'a'));
    s.write("b.bin", std::string(200000, 'b'));
    ASSERT_TRUE(s.take("snap").problems.empty());
    const Result ex = exportSnapshot(s.snaps, "snap", {}, s.cancel);
    ASSERT_TRUE(ex.ok) << ex.message;

    std::string bytes = testsupport::readAll(ex.archivePath);
    // Flip a byte in the middle of the compressed data of the first entry.
    bytes[200] ^= 0x55;
    testsupport::writeBytes(s.dir / "bad.zip", bytes);
    const Result bad = verifyArchive(s.dir / "bad.zip", {}, s.cancel);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message.rfind("The archive is damaged or has been changed. First problem: ", 0), 0u) << bad.message;

    // The callback cancels at the first report. A report with d == t would mean that the check ran
    // on to the end in spite of the flag.
    bool endSeen = false;
    const Result c = verifyArchive(ex.archivePath, [&](std::uint64_t d, std::uint64_t t, const std::string&) {
        if (d == t) endSeen = true;
        s.cancel = true;
    }, s.cancel);
    EXPECT_TRUE(c.cancelled);
    EXPECT_TRUE(c.message.empty());
    EXPECT_FALSE(endSeen);
}

TEST(SnapArchiveImport, HostileArchivesWriteNothingOutside) {
    struct Case {
        const char* what;
        std::vector<testsupport::ZipFile> files;
        std::string message;
    };
    auto complete = completeSnapshot();
    std::vector<Case> cases;
    {
        auto f = archiveOf(complete);
        // The odd entry goes to the front so that it is the first problem met and therefore the
        // one the message names. The rest of the archive is complete and consistent, so nothing
        // else can cause the refusal.
        f.insert(f.begin(), {"snapshot/a\\..\\..\\x", "evil"});
        cases.push_back({"backslash climb", f, "The archive is damaged or has been changed. First problem: "
                                               "snapshot/a\\..\\..\\x: has a path that is not allowed"});
    }
    {
        auto f = archiveOf(complete);
        f.insert(f.begin(), {"/x", "evil"});
        cases.push_back({"rooted", f, "The archive is damaged or has been changed. First problem: /x: does not "
                                      "belong in a snapshot archive"});
    }
    {
        auto f = archiveOf(complete);
        f.insert(f.begin(), {"snapshot/../x", "evil"});
        cases.push_back({"dotdot", f, "The archive is damaged or has been changed. First problem: snapshot/../x: "
                                      "has a path that is not allowed"});
    }
    {
        auto c2 = complete;
        // The bad name is in the manifest here as well, and the manifest is read before problems
        // with entries are reported, so the message is about the manifest and not about the entry.
        c2["aux.txt"] = "dev";
        cases.push_back({"device name", archiveOf(c2), "The archive's manifest is not valid."});
    }
    {
        auto c2 = complete;
        // "Mods/A.rpf" sorts before "mods/a.rpf", so the lower-case entry comes second and is the
        // one called a twin.
        c2["Mods/A.rpf"] = "twin";
        cases.push_back({"case twins", archiveOf(c2), "The archive is damaged or has been changed. First problem: "
                                                      "snapshot/mods/a.rpf: is in the archive twice"});
    }
    {
        auto c2 = complete;
        // Erased before archiveOf runs, so the archive agrees with itself. It is refused only
        // because, without its list, the files do not make a complete snapshot.
        c2.erase("snapshot.manifest");
        cases.push_back({"not complete", archiveOf(c2), "The archive does not hold a complete snapshot."});
    }
    for (const auto& c : cases) {
        ArchiveStore s;
        // No snapshot is taken in this store, so the folder starts out empty and whatever treeOf
        // finds later was left there by the import.
        fs::create_directories(s.snaps);
        ASSERT_TRUE(testsupport::writeZip(s.dir / "h.zip", c.files)) << c.what;
        const Result r = importArchive(s.dir / "h.zip", s.snaps, "in", {}, s.cancel);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
        EXPECT_TRUE(treeOf(s.snaps).empty()) << c.what;
        EXPECT_FALSE(fs::exists(s.dir / "x")) << c.what;
    }
}

TEST(SnapArchiveImport, SymlinkEntryBecomesNoLink) {
    // A Unix link entry is only bytes to this reader: nothing it names is followed.
    ArchiveStore s;
    // Passed in as a listed file so that the snapshot's own list names it. An unlisted entry would
    // not be unpacked, and there would be nothing to look at.
    auto files = completeSnapshot({{"link", "/etc/passwd"}});
    ArchiveManifest m;
    std::vector<testsupport::RawZipEntry> raw;
    std::uint64_t bytes = 0;
    for (const auto& [p, d] : files) {
        testsupport::RawZipEntry e;
        e.name = "snapshot/" + p;
        e.data = d;
        if (p == "link") {
            // In the ZIP format, 3 as the maker means Unix, which gives the external attributes
            // the meaning of a file mode. 0120777 is the mode of a symbolic link with all
            // permissions.
            e.madeBy = 3;
            e.externalAttributes = testsupport::unixAttributes(0120777);
        }
        raw.push_back(e);
        m[p] = {d.size(), testsupport::sha256HexOf(d)};
        bytes += d.size();
    }
    const std::string manifest = buildManifestText(m);
    raw.push_back({"manifest.sha256", manifest});
    raw.push_back({"archive.json", buildDescriptionText("s", "manual", m.size(), bytes,
                                                        testsupport::sha256HexOf(manifest))});
    testsupport::writeBytes(s.dir / "l.zip", testsupport::rawZip(raw));
    const Result r = importArchive(s.dir / "l.zip", s.snaps, "", {}, s.cancel);
    ASSERT_TRUE(r.ok) << r.message;
    // symlink_status looks at the entry itself. fs::status would follow a link and report its
    // target as a regular file, which would hide the very thing this checks.
    EXPECT_EQ(fs::symlink_status(s.snaps / "s" / "link").type(), fs::file_type::regular);
    EXPECT_EQ(testsupport::readAll(s.snaps / "s" / "link"), "/etc/passwd");
}

TEST(SnapArchiveImport, EntryInflatingPastItsSizeStopsThere) {
    ArchiveStore s;
    auto files = completeSnapshot();
    // The manifest is built here from the 5000-byte content, before the entry is swapped. writeZip
    // then makes headers that fit the large data, so only the manifest's size tells the reader
    // where to stop.
    auto entries = archiveOf(files);
    // The manifest says 5000 bytes; the entry and its header carry 50 MB.
    for (auto& e : entries)
        if (e.name == "snapshot/mods/a.rpf") e.data = std::string(50u << 20, 'x');
    ASSERT_TRUE(testsupport::writeZip(s.dir / "bomb.zip", entries));
    const Result r = importArchive(s.dir / "bomb.zip", s.snaps, "in", {}, s.cancel);
    EXPECT_EQ(r.message, "The archive is damaged or has been changed. First problem: mods/a.rpf: does not have the "
                         "content the manifest says");
    EXPECT_TRUE(treeOf(s.snaps).empty());
}

// Makes and holds a work folder in args[0] whose name begins with args[1], as
// a running import holds its own, until killed.
const testsupport::ChildBody kHoldWorkFolder("snaparchive-hold-work-folder", [](const testsupport::ChildArgs& args) -> int {
    platform::HeldFolder held;
    // `make` gives a false value on success, hence the negation: the parent is told whether the
    // folder is really held before it goes on.
    testsupport::holderReady(!held.make(fs::path(args.at(0)), args.at(1)));
});

TEST(SnapArchiveImport, CancelInEachPassAndStaleWorkFolders) {
    ArchiveStore s;
    auto files = completeSnapshot();
    ASSERT_TRUE(testsupport::writeZip(s.dir / "a.zip", archiveOf(files)));
    for (std::uint64_t at : {1u, 5u}) {  // first pass, second pass
        // The round before left the flag set, and with it still set this import would be cancelled
        // before reaching the pass it is meant to stop in.
        s.cancel = false;
        const Result r = importArchive(s.dir / "a.zip", s.snaps, "in",
                                       [&](std::uint64_t d, std::uint64_t, const std::string&) {
                                           // The snapshot has four files, so the two passes count
                                           // up to 8: stopping at 1 falls in the checking pass,
                                           // and stopping at 5 in the unpacking pass, when a work
                                           // folder may already hold files.
                                           if (d >= at) s.cancel = true;
                                       },
                                       s.cancel);
        EXPECT_TRUE(r.cancelled) << at;
        EXPECT_TRUE(r.message.empty());
        EXPECT_TRUE(treeOf(s.snaps).empty()) << at;
    }
    // A work folder that no process holds goes with the next import; one that
    // a live import holds stays, whatever its name says.
    s.cancel = false;
    fs::create_directories(s.snaps / "_importing_old_999999999_1" / "sub");
    testsupport::HolderChild holder(kHoldWorkFolder, {s.snaps.string(), "_importing_live_1_1_"});
    // The folder exists and is held only once this is true. Searching for it earlier would race
    // with the child.
    ASSERT_TRUE(holder.took());
    // The child's folder name only begins with the given text, so the full name has to be found by
    // its prefix.
    fs::path live;
    for (const auto& e : fs::directory_iterator(s.snaps))
        if (e.path().filename().string().rfind("_importing_live_1_1_", 0) == 0) live = e.path();
    ASSERT_FALSE(live.empty());
    const Result r = importArchive(s.dir / "a.zip", s.snaps, "in", {}, s.cancel);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(fs::exists(s.snaps / "_importing_old_999999999_1"));
    EXPECT_TRUE(fs::exists(live));
    // Killing the holder ends its hold without any clean-up, which turns the folder into a stale
    // one that the next import must remove. That import uses a new name because "in" is already
    // taken.
    holder.kill();
    EXPECT_TRUE(importArchive(s.dir / "a.zip", s.snaps, "in2", {}, s.cancel).ok);
    EXPECT_FALSE(fs::exists(live));
}

TEST(SnapArchiveLarge, SparseFileOverFourGiBExportsAndChecks) {
    ArchiveStore s;
    s.write("GTA5.exe", "exe");
    ASSERT_TRUE(s.take("big").problems.empty());
    // 4294979641 bytes do not fit in 32 bits: cut down, the size would read as 12345. The export
    // must therefore use the 64-bit size fields of the ZIP format.
    const std::uint64_t size = (4ull << 30) + 12345;
    std::uint64_t free = 0;
    // freeSpaceOf returns nonzero on failure, and then the test is skipped too. The extra gigabyte
    // leaves room for the archive, which is written beside the snapshot.
    if (platform::freeSpaceOf(s.dir.path(), free) || free < size + (1ull << 30)) GTEST_SKIP() << "no room";
    {
        const fs::path p = s.snaps / "big" / "x64" / "huge.rpf";
        fs::create_directories(p.parent_path());
        testsupport::writeBytes(p, "");
        // Setting the size of an empty file leaves a hole on file systems that support it, so the
        // 4 GiB take up hardly any disk space, though hashing and packing still read all of them.
        ASSERT_EQ(testsupport::setFileSize(p, size), 0);
        testsupport::writeBytes(s.snaps / "big" / "tail.txt", "after the big one");
        // Both are the snapshot's own files: its list names them.
        ManifestMap listed;
        // The list is read, extended and written back, so the entries of the real snapshot stay.
        // Without the two new names the export would leave both files out.
        ASSERT_TRUE(readManifest(s.snaps / "big" / "snapshot.manifest", listed));
        listed["x64/huge.rpf"] = {size, 0, 1, "", sha256FileHex(p)};
        listed["tail.txt"] = {17, 0, 1, "", testsupport::sha256HexOf("after the big one")};
        ASSERT_TRUE(writeManifest(s.snaps / "big" / "snapshot.manifest", listed));
    }
    const Result r = exportSnapshot(s.snaps, "big", {}, s.cancel);
    ASSERT_TRUE(r.ok) << r.message;
    // The total counts uncompressed bytes: 3 for "exe", 17 for the tail text, and both record
    // files as they are on disk now, after the list was rewritten.
    EXPECT_EQ(r.bytes, size + 3 + 17 + fs::file_size(s.snaps / "big" / "snapshot.manifest") +
                           fs::file_size(s.snaps / "big" / "snapshot.info"));
    ZipReaderFile f;
    ASSERT_TRUE(openZipReaderFile(f, r.archivePath));
    Result check;
    ArchiveManifest m;
    PathIndex idx;
    ASSERT_TRUE(checkArchiveStructure(f, check, m, idx));
    EXPECT_EQ(m["x64/huge.rpf"].size, size);
}

TEST(SnapArchiveLarge, MoreThan65535FilesRoundTrip) {
    // The import flushes every file it writes: on a memory file system that
    // costs nothing, on a disk it would take minutes for this many files.
    std::error_code ec;
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "a memory file system for the temporary folder (/dev/shm) is Linux's";
    if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
    // Makes a folder and removes it again, because /dev/shm can exist without being writable.
    const fs::path probe = testsupport::makeUniqueFolder("/dev/shm");
    if (probe.empty()) GTEST_SKIP() << "no /dev/shm";
    fs::remove(probe, ec);
    // Must come before the store, which picks its temporary folder when it is constructed. As the
    // later object, the store is also destroyed first, while the variable is still set.
    testsupport::ScopedEnv env;
    env.set("TMPDIR", "/dev/shm");
    ArchiveStore s;
    s.write("GTA5.exe", "exe");
    ASSERT_TRUE(s.take("many").problems.empty());
    // More than the 65535 entries that the 16-bit counter of a plain ZIP end record can express.
    const int count = 65600;
    ManifestMap listed;
    ASSERT_TRUE(readManifest(s.snaps / "many" / "snapshot.manifest", listed));
    for (int d = 0; d < 82; ++d) {
        const fs::path folder = s.snaps / "many" / "d" / std::to_string(d);
        fs::create_directories(folder);
        // 82 folders of 800 files make exactly 65600. The last folder, 81, starts at 64800 and
        // ends with 65599, the file read back at the end.
        for (int i = d * 800; i < std::min(count, (d + 1) * 800); ++i) {
            const std::string text = std::to_string(i);
            testsupport::writeBytes(folder / text, text);
            // Each file must be on the list as well as on disk, or the export would skip it and
            // the count below would not be reached.
            listed["d/" + std::to_string(d) + "/" + text] = {text.size(), 0, 1, "", testsupport::sha256HexOf(text)};
        }
    }
    ASSERT_TRUE(writeManifest(s.snaps / "many" / "snapshot.manifest", listed));
    const Result r = exportSnapshot(s.snaps, "many", {}, s.cancel);
    ASSERT_TRUE(r.ok) << r.message;
    // The three extra files are GTA5.exe, snapshot.manifest and snapshot.info.
    EXPECT_EQ(r.files, count + 3u);
    const Result im = importArchive(r.archivePath, s.snaps, "back", {}, s.cancel);
    ASSERT_TRUE(im.ok) << im.message;
    EXPECT_EQ(testsupport::readAll(s.snaps / "back" / "d" / "81" / "65599"), "65599");
    EXPECT_EQ(testsupport::readAll(s.snaps / "back" / "d" / "0" / "0"), "0");
}

// Writes args[0] ("started") and then, with the snapshot folder args[2],
// runs args[1]: "export" exports the snapshot "snap", "import" imports the
// archive args[3] as "back".
const testsupport::ChildBody kArchiveWork("snaparchive-work", [](const testsupport::ChildArgs& args) {
    std::atomic<bool> cancel{false};
    const fs::path snaps(args.at(2));
    // The stream is a temporary, so it is closed at the end of this statement and the marker is on
    // disk before the work begins.
    std::ofstream(fs::path(args.at(0))) << "started";
    if (args.at(1) == "export")
        exportSnapshot(snaps, "snap", {}, cancel);
    else
        importArchive(fs::path(args.at(3)), snaps, "back", {}, cancel);
    // The outcome of the work is not passed on. The parent judges only by what it finds on disk,
    // as it must do after a kill.
    return 0;
});

// Runs the work of kArchiveWork in a child that is killed `delayUs`
// microseconds after the work began (or ends first).
void killedAfter(int delayUs, const ArchiveStore& s, const std::string& what, const fs::path& archive = {}) {
    const fs::path started = s.dir / ("started-" + what);
    // A marker left from before would end the wait below too early, and the delay would then run
    // while the child is still starting.
    fs::remove(started);
    testsupport::RunningChild child(kArchiveWork, {started.string(), what, s.snaps.string(), archive.string()});
    ASSERT_TRUE(child.started());
    // The moment counts from the start of the work, not of the process.
    for (int i = 0; i < 600000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The wait gives up after 600000 sleeps of at least 100 microseconds, about a minute. This
    // ASSERT leaves only the helper, and the calling test goes on with its own checks.
    ASSERT_TRUE(fs::exists(started));
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    child.kill();
}

TEST(SnapArchiveKill, KilledExportAndImportLeaveOnlyWholeResults) {
    // The delays spread the kill from the very start of the work to a point where it may be
    // finished, so the checks below have to accept each stage in between.
    for (int delay : {0, 2000, 8000, 20000, 60000, 150000}) {
        ArchiveStore s;
        // Each file has its own length, and the letters repeat every 26 files, so a cut or swapped
        // file can be told apart.
        for (int i = 0; i < 40; ++i) s.write("f/" + std::to_string(i), std::string(20000 + i, static_cast<char>('a' + i % 26)));
        ASSERT_TRUE(s.take("snap").problems.empty());
        killedAfter(delay, s, "export");
        for (const std::string& n : treeOf(s.snaps / "_archives")) {
            if (n == "snap.zip.partial") continue;
            ASSERT_EQ(n, "snap.zip") << delay;
            EXPECT_TRUE(verifyArchive(s.snaps / "_archives" / n, {}, s.cancel).ok) << delay;
        }
        EXPECT_TRUE(listArchives(s.snaps).size() <= 1);
        // Both results are fine: the child may have been killed before the archive got its final
        // name, or may have finished it. In either case the partial file must be gone and a whole
        // archive must exist for the import.
        Result again = exportSnapshot(s.snaps, "snap", {}, s.cancel);
        if (!again.ok) EXPECT_EQ(again.message, "An archive with that name already exists.");
        EXPECT_FALSE(fs::exists(s.snaps / "_archives" / "snap.zip.partial")) << delay;

        const fs::path archive = s.snaps / "_archives" / "snap.zip";
        killedAfter(delay, s, "import", archive);
        // A killed import may leave its work folder, but the final name "back" may appear only
        // once the snapshot is complete.
        for (const auto& e : fs::directory_iterator(s.snaps)) {
            const std::string n = e.path().filename().string();
            if (n == "snap" || n == "_archives" || n.rfind("_importing_back_", 0) == 0) continue;
            ASSERT_EQ(n, "back") << delay;
            EXPECT_TRUE(s.manager().isComplete("back"));
            // File 39 has 20000 + 39 bytes of the letter 'n', since 39 % 26 is 13.
            EXPECT_EQ(testsupport::readAll(e.path() / "f" / "39"), std::string(20039, 'a' + 39 % 26));
        }
        // Imports as "back2" because the killed child may already have finished "back". This
        // import must also clear away the work folder that the child left.
        const Result im = importArchive(archive, s.snaps, "back2", {}, s.cancel);
        ASSERT_TRUE(im.ok) << im.message;
        for (const auto& e : fs::directory_iterator(s.snaps))
            EXPECT_NE(e.path().filename().string().rfind("_importing_", 0), 0u) << delay;
    }
}

TEST(SnapArchiveList, OnlyZipFilesInPathOrder) {
    ArchiveStore s;
    EXPECT_TRUE(listArchives(s.snaps).empty());
    // The extension counts in either case, so "a.ZIP" is listed. A name that is only ".zip" has no
    // extension in the sense of std::filesystem, and "d.zip.partial" ends in another one.
    for (const char* n : {"a.ZIP", "B.zip", "c.zip", "d.zip.partial", ".zip"})
        testsupport::writeBytes(s.snaps / "_archives" / n, "x");
    // A folder is left out even though its name fits.
    fs::create_directories(s.snaps / "_archives" / "dir.zip");
    const auto list = listArchives(s.snaps);
    ASSERT_EQ(list.size(), 3u);
    // Capital letters sort before small ones in byte order, so "B.zip" comes ahead of "a.ZIP".
    EXPECT_EQ(list[0].filename(), "B.zip");
    EXPECT_EQ(list[1].filename(), "a.ZIP");
    EXPECT_EQ(list[2].filename(), "c.zip");
}

}  // namespace
