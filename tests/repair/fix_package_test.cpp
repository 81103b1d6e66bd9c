#include "repair/fix_package.h"

#include <gtest/gtest.h>

#include "support/archives.h"
#include "platform/fs.h"
#include "support/crash.h"
#include "support/download_marks.h"
#include "support/links.h"
#include "support/memory.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::RawZipEntry;
using testsupport::TempDir;

namespace {

const fix::RepairRow kRow{"scripthookv", "dev-c.com", "files.dev-c.com"};

void sparseFile(const fs::path& file, std::uint64_t size, const std::string& tail = {}) {
    int err = 0;
    const platform::UniqueFd fd =
        platform::openPath(file, platform::Open::write | platform::Open::create | platform::Open::truncate, err);
    ASSERT_TRUE(fd.valid()) << err;
    ASSERT_EQ(platform::truncateFd(fd.get(), size), 0);
    if (!tail.empty()) {
        ASSERT_EQ(platform::pwriteFull(fd.get(), tail.data(), tail.size(), size - tail.size()), 0);
    }
}

std::string readError(const fs::path& file) {
    fix::ZipPackage zip;
    std::string error;
    if (fix::readZipPackage(zip, file, error)) return "ok";
    return error;
}

RawZipEntry entry(std::string name, std::string data = "x") {
    RawZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

}  // namespace

TEST(FixPackageHosts, HostFromUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://www.Dev-C.com/gtav/scripthookv/", "www.dev-c.com"},
        {"https://user:pw@Files.Example.ORG:8443/a?b#c", "files.example.org"},
        {"http://a@b@host.net/x", "host.net"},
        {"host.only", "host.only"},
        {"host:80?query", "host"},
        {"://", ""},
        {"ab", "ab"},
        {"", ""},
        {"https://[::1]:8080/", "["},
        {"file:///tmp/x.zip", ""},
        // A backslash ends the authority as "/" does (as browsers read it).
        {"https://evil.com\\@dev-c.com/", "evil.com"},
        {"https://evil.com\\.dev-c.com/x", "evil.com"},
        // A trailing dot names the same host.
        {"https://DEV-C.COM./gtav/", "dev-c.com"},
        {"https://www.dev-c.com.:443/", "www.dev-c.com"},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(fix::hostFromUrl(url), host) << url;
}

TEST(FixPackageHosts, HostMatchesOnlyTheHostAndItsSubdomains) {
    EXPECT_TRUE(fix::hostMatches("dev-c.com", "dev-c.com"));
    EXPECT_TRUE(fix::hostMatches("www.dev-c.com", "dev-c.com"));
    EXPECT_FALSE(fix::hostMatches("evildev-c.com", "dev-c.com"));
    EXPECT_FALSE(fix::hostMatches("dev-c.com", "www.dev-c.com"));
    EXPECT_FALSE(fix::hostMatches("", "dev-c.com"));
    EXPECT_FALSE(fix::hostMatches("dev-c.com", ""));
    EXPECT_TRUE(fix::hostMatches("dev-c.com.", "dev-c.com"));
    EXPECT_TRUE(fix::hostMatches("www.dev-c.com", "dev-c.com."));
    EXPECT_FALSE(fix::hostMatches(".", "."));
    EXPECT_FALSE(fix::hostMatches(fix::hostFromUrl("https://evil.com\\@dev-c.com/"), "dev-c.com"));
}

// The download mark as wget --xattr and browsers write it, set on the file.
TEST(FixPackageMark, TableOfMarks) {
    struct Case {
        const char* what;
        std::string origin;    // empty: no attribute
        std::string referrer;  // empty: no attribute
        std::int32_t mark;
        std::string host;
    };
    const std::string longValue = "https://dev-c.com/" + std::string(4096, 'a');
    const Case cases[] = {
        {"none", "", "", 0, ""},
        {"expected host", "https://dev-c.com/files/ScriptHookV.zip", "", 1, "dev-c.com"},
        {"subdomain", "https://www.DEV-C.com/x", "", 1, "www.dev-c.com"},
        {"second expected host", "https://cdn.files.dev-c.com/x", "", 1, "cdn.files.dev-c.com"},
        {"same letters without a dot", "https://notdev-c.com/x", "", 2, "notdev-c.com"},
        {"referrer only", "", "https://www.dev-c.com/gtav/", 1, "www.dev-c.com"},
        {"origin wins over referrer", "https://mirror.example/x", "https://dev-c.com/", 2, "mirror.example"},
        {"value ends at its first line feed", "https://dev-c.com/\nHostUrl=https://x.y/", "", 1, "dev-c.com"},
        {"trailing CR and blanks go", "https://a.dev-c.com \r \r", "", 1, "a.dev-c.com"},
        {"a value over 4096 bytes is none", longValue, "", 0, ""},
        {"exactly 4096 bytes counts", longValue.substr(0, 4096), "", 1, "dev-c.com"},
        {"user and port", "https://me:secret@Dev-C.com:443/x", "", 1, "dev-c.com"},
    };
    // Values of 4 KiB and more do not fit an ext4 attribute; tmpfs takes them.
    std::error_code shm;
    const fs::path place = fs::is_directory("/dev/shm", shm) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path folder = place / ("vintrel-mark-" + std::to_string(platform::currentProcessId()));
    fs::create_directories(folder);
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } remove{folder};
    for (const Case& c : cases) {
        const fs::path file = folder / (std::string("p_") + std::to_string(&c - cases) + ".zip");
        testsupport::writeBytes(file, "PK");
        ASSERT_TRUE(testsupport::setDownloadMarkAsWritten(file, c.origin, c.referrer)) << c.what;
        fix::Plan plan;
        plan.packagePath = file;
        plan.expectedHost = kRow.expectedHost;
        plan.expectedHost2 = kRow.expectedHost2;
        fix::readDownloadMark(plan);
        EXPECT_EQ(plan.downloadMark, c.mark) << c.what;
        EXPECT_EQ(plan.markedHost, c.host) << c.what;
    }
}

TEST(FixPackageFile, RecordsDigestMarkAndConsent) {
    TempDir dir;
    const fs::path file = dir.write("pkg.zip", "abc");
    fix::Plan plan;
    ASSERT_TRUE(fix::checkPackageFile(plan, file, kRow));
    EXPECT_TRUE(plan.hasPackage);
    EXPECT_EQ(plan.packagePath, file);
    EXPECT_EQ(plan.expectedHost, "dev-c.com");
    EXPECT_EQ(plan.expectedHost2, "files.dev-c.com");
    EXPECT_EQ(plan.packageSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(plan.downloadMark, 0);
    EXPECT_TRUE(plan.needsConsent);
    EXPECT_EQ(plan.notes, std::vector<std::string>{"The file carries no mark of where it was downloaded from. This "
                                                   "program cannot tell where it comes from."});

    ASSERT_TRUE(testsupport::setDownloadMarkAsWritten(file, "https://mirror.example/x.zip", ""));
    fix::Plan foreign;
    ASSERT_TRUE(fix::checkPackageFile(foreign, file, kRow));
    EXPECT_TRUE(foreign.needsConsent);
    EXPECT_EQ(foreign.notes,
              std::vector<std::string>{"The file is marked as downloaded from mirror.example, not from dev-c.com."});

    ASSERT_TRUE(testsupport::setDownloadMarkAsWritten(file, "https://dev-c.com/x.zip", ""));
    fix::Plan marked;
    ASSERT_TRUE(fix::checkPackageFile(marked, file, kRow));
    EXPECT_FALSE(marked.needsConsent);
    EXPECT_TRUE(marked.notes.empty());
}

TEST(FixPackageFile, RefusesMissingFoldersAndFilesOverOneGiB) {
    TempDir dir;
    fix::Plan missing;
    EXPECT_FALSE(fix::checkPackageFile(missing, dir / "none.zip", kRow));
    EXPECT_EQ(missing.blockers, std::vector<std::string>{"The file does not exist: " + (dir / "none.zip").string()});
    fix::Plan folder;
    EXPECT_FALSE(fix::checkPackageFile(folder, dir.path(), kRow));
    EXPECT_EQ(folder.blockers, std::vector<std::string>{"The file does not exist: " + dir.path().string()});

    sparseFile(dir / "limit.zip", 1073741824);
    sparseFile(dir / "over.zip", 1073741825);
    fix::Plan limit;
    EXPECT_TRUE(fix::checkPackageFile(limit, dir / "limit.zip", kRow));
    EXPECT_EQ(limit.packageSha256.size(), 64u);
    fix::Plan over;
    EXPECT_FALSE(fix::checkPackageFile(over, dir / "over.zip", kRow));
    EXPECT_EQ(over.blockers, std::vector<std::string>{"The archive is larger than this program accepts."});
    EXPECT_TRUE(over.packageSha256.empty());  // refused before it was hashed
}

TEST(FixZipReading, ListsSafePathsAndRefusesWithTheirTexts) {
    struct Case {
        const char* what;
        std::vector<RawZipEntry> entries;
        std::string result;
    };
    RawZipEntry folderDot = entry("./", "");
    RawZipEntry folderA = entry("a/", "");
    RawZipEntry encryptedOdd = entry("e.dll");
    encryptedOdd.encrypted = true;
    RawZipEntry cp437 = entry(std::string("caf\x82.txt"));  // é in code page 437
    RawZipEntry utf8 = entry("caf\xc3\xa9.txt");
    utf8.utf8Flag = true;
    const Case cases[] = {
        {"backslashes", {entry("dir\\sub\\file.dll")}, "ok"},
        {"only folders", {folderDot, folderA}, "The archive is empty."},
        {"climbing", {entry("a/../../x.dll")}, "The archive holds a file with an unsafe path, and is refused: a/../../x.dll"},
        {"rooted", {entry("/etc/x")}, "The archive holds a file with an unsafe path, and is refused: /etc/x"},
        {"rooted with backslash", {entry("\\x.dll")}, "The archive holds a file with an unsafe path, and is refused: \\x.dll"},
        {"drive", {entry("C:/x.dll")}, "The archive holds a file with an unsafe path, and is refused: C:/x.dll"},
        {"case twins", {entry("Dir/A.dll"), entry("dir/a.DLL")}, "The archive holds the same file twice: dir/a.DLL"},
        {"dot folders dropped, twins found", {entry("./a//b.dll"), entry("a/./B.dll")},
         "The archive holds the same file twice: a/B.dll"},
        {"encrypted", {encryptedOdd}, "The archive is password protected."},
        {"code page 437 and UTF-8 names", {cp437, utf8}, "The archive holds the same file twice: caf\xc3\xa9.txt"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path file = dir / "t.zip";
        testsupport::writeBytes(file, testsupport::rawZip(c.entries));
        EXPECT_EQ(readError(file), c.result) << c.what;
    }
    EXPECT_EQ(readError(dir / "missing.zip"), "The file could not be opened.");
    testsupport::writeBytes(dir / "empty.zip", "");
    EXPECT_EQ(readError(dir / "empty.zip"), "The file is empty.");
    testsupport::writeBytes(dir / "junk.zip", "this is no zip at all");
    EXPECT_EQ(readError(dir / "junk.zip"), "The file is not a valid ZIP archive.");
}

TEST(FixZipReading, EntriesKeepIndexSafeNameAndSize) {
    TempDir dir;
    const fs::path file = dir / "t.zip";
    RawZipEntry folder = entry("Sub/", "");
    testsupport::writeBytes(file, testsupport::rawZip({folder, entry("Sub\\ScriptHookV.dll", "12345"), entry("./dinput8.dll", "ab")}));
    fix::ZipPackage zip;
    std::string error;
    ASSERT_TRUE(fix::readZipPackage(zip, file, error)) << error;
    ASSERT_EQ(zip.entries.size(), 2u);
    EXPECT_EQ(zip.entries[0].index, 1u);
    EXPECT_EQ(zip.entries[0].name, "Sub/ScriptHookV.dll");
    EXPECT_EQ(zip.entries[0].size, 5u);
    EXPECT_EQ(zip.entries[1].name, "dinput8.dll");
    int count = 0;
    EXPECT_EQ(fix::findEntries(zip.entries, "SCRIPTHOOKV.DLL", count), &zip.entries[0]);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(fix::findEntries(zip.entries, "Sub", count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(FixZipReading, UnknownMethodRefusedUnlessEncryptedFirst) {
    TempDir dir;
    std::string bytes = testsupport::rawZip({entry("a.dll", "abc")});
    // Method 14 (LZMA) in the local header at 8 and the central header.
    const std::size_t central = bytes.find("PK\x01\x02");
    bytes[8] = 14;
    bytes[central + 10] = 14;
    testsupport::writeBytes(dir / "m.zip", bytes);
    EXPECT_EQ(readError(dir / "m.zip"), "The archive uses a compression this program cannot read.");
    RawZipEntry enc = entry("a.dll", "abc");
    enc.encrypted = true;
    std::string both = testsupport::rawZip({enc});
    const std::size_t c2 = both.find("PK\x01\x02");
    both[8] = 14;
    both[c2 + 10] = 14;
    testsupport::writeBytes(dir / "em.zip", both);
    EXPECT_EQ(readError(dir / "em.zip"), "The archive is password protected.");
}

TEST(FixZipReading, EntryCountLimitFromTheEndRecords) {
    TempDir dir;
    ASSERT_TRUE(testsupport::writeManyFileZip(dir / "20000.zip", 20000));
    ASSERT_TRUE(testsupport::writeManyFileZip(dir / "20001.zip", 20001));
    EXPECT_EQ(readError(dir / "20000.zip"), "ok");
    EXPECT_EQ(readError(dir / "20001.zip"), "The archive holds too many files.");
}

// Reads the package args[0] in a process of its own: 0 when it is refused for
// its number of files with its peak memory grown by less than 100 MiB.
const testsupport::ChildBody kReadHuge("fix-read-huge-zip", [](const testsupport::ChildArgs& args) {
    const long before = testsupport::peakResidentKiB();
    fix::ZipPackage zip;
    std::string error;
    const bool ok = fix::readZipPackage(zip, fs::path(args.at(0)), error);
    const long grownKiB = testsupport::peakResidentKiB() - before;
    if (ok || error != "The archive holds too many files.") return 1;
    return before > 0 && grownKiB < 100 * 1024 ? 0 : 2;
});

TEST(FixZipReading, TwoMillionEntriesAreRefusedWithoutReadingTheDirectory) {
    TempDir dir;
    ASSERT_TRUE(testsupport::writeManyFileZip(dir / "huge.zip", 2000000));
    const testsupport::ChildEnd end = testsupport::runChild(kReadHuge, {(dir / "huge.zip").string()});
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
}

TEST(FixZipReading, DeclaredSizesSumToAtMostFourGiBWithoutWrapping) {
    TempDir dir;
    auto sized = [](std::string name, std::uint64_t size) {
        RawZipEntry e = entry(std::move(name), "x");
        e.declaredSize = size;
        e.zip64 = true;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<RawZipEntry> entries;
        std::string result;
    };
    const Case cases[] = {
        {"exactly 4 GiB", {sized("a", 2147483648ull), sized("b", 2147483648ull)}, "ok"},
        {"one byte more", {sized("a", 2147483648ull), sized("b", 2147483649ull)},
         "The archive unpacks to more than this program accepts."},
        {"a sum that would wrap", {sized("a", 1), sized("b", UINT64_MAX)},
         "The archive unpacks to more than this program accepts."},
        {"one entry over", {sized("a", 4294967297ull)}, "The archive unpacks to more than this program accepts."},
    };
    for (const Case& c : cases) {
        testsupport::writeBytes(dir / "s.zip", testsupport::rawZip(c.entries));
        EXPECT_EQ(readError(dir / "s.zip"), c.result) << c.what;
    }
}

TEST(FixZipReading, NormalisedPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c.dll", "a/b/c.dll"},   {"a\\b\\c.dll", "a/b/c.dll"}, {"./a//./b", "a/b"},
        {"a/b/", "a/b"},              {"./", ""},                  {".", ""},
        {"", ""},                     {"/a", ""},                  {"\\a", ""},
        {"a/../b", ""},               {"..", ""},                  {"c:x", ""},
        {"a/b:c", ""},                {"...", "..."},              {"a/..b", "a/..b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fix::normaliseZipPath(in), out) << in;
}

TEST(FixZipExtract, NeverWritesPastTheDeclaredSize) {
    TempDir dir;
    // Declared 10 bytes, stored 1 MiB: the reader would give it all.
    RawZipEntry liar = entry("big.dll", std::string(1 << 20, 'z'));
    liar.declaredSize = 10;
    RawZipEntry deflated = entry("deflated.dll", std::string(10 << 20, 'q'));
    deflated.deflate = true;
    deflated.declaredSize = 10;
    RawZipEntry shortOne = entry("short.dll", "abc");
    shortOne.declaredSize = 100;
    testsupport::writeBytes(dir / "l.zip", testsupport::rawZip({liar, deflated, shortOne, entry("fine.dll", "hello")}));
    fix::ZipPackage zip;
    std::string error;
    ASSERT_TRUE(fix::readZipPackage(zip, dir / "l.zip", error)) << error;
    ASSERT_EQ(zip.entries.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        const fs::path out = dir / "out" / zip.entries[i].name;
        EXPECT_FALSE(fix::extractEntry(zip, zip.entries[i], out)) << zip.entries[i].name;
        EXPECT_LE(fs::file_size(out), zip.entries[i].size) << zip.entries[i].name;
    }
    const fs::path fine = dir / "out/deeper/fine.dll";
    EXPECT_TRUE(fix::extractEntry(zip, zip.entries[3], fine));
    EXPECT_EQ(testsupport::readAll(fine), "hello");
    // Files are made exclusively: never over an existing one.
    EXPECT_FALSE(fix::extractEntry(zip, zip.entries[3], fine));
}

TEST(FixZipExtract, NeverWritesThroughALink) {
    TempDir dir;
    testsupport::writeBytes(dir / "f.zip", testsupport::rawZip({entry("fine.dll", "hello")}));
    fix::ZipPackage zip;
    std::string error;
    ASSERT_TRUE(fix::readZipPackage(zip, dir / "f.zip", error)) << error;
    fs::create_directories(dir / "out");
    ASSERT_TRUE(testsupport::makeLink(dir / "elsewhere", dir / "out/link.dll"));
    ASSERT_TRUE(fs::is_symlink(dir / "out/link.dll"));
    EXPECT_FALSE(fix::extractEntry(zip, zip.entries[0], dir / "out/link.dll"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(FixWorkFolders, NamesAreRandomHex) {
    const std::string a = fix::makeWorkFolderName();
    const std::string b = fix::makeWorkFolderName();
    EXPECT_NE(a, b);
    ASSERT_GT(a.size(), 5u);
    EXPECT_EQ(a.substr(0, 4), "fix_");
    EXPECT_LE(a.size(), 20u);
    for (char c : a.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}
