// The archive writer, checked on the bytes it writes: the layout rules on
// every level, the changes it applies, its refusals and texts, and what a
// failed call leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/heldfolder.h"
#include "platform/pathrules.h"
#include "platform/testing_process.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"
#include "rpf/rpf_check.h"
#include "rpf/rpf_reader.h"
#include "rpf/rpf_writer.h"
#include "support/crash.h"
#include "support/file_size.h"
#include "support/links.h"
#include "support/rpf_fixture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::bytesOf;

namespace {

// ---------------------------------------------------------------------------
// An independent reading of an archive's tables.

std::uint32_t u32(const Bytes& b, std::uint64_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

struct RawEntry {
    std::uint32_t w[4];
    std::uint8_t b[8];
    bool folder() const { return w[1] == 0x7FFFFF00u; }
    bool resource() const { return !folder() && (w[1] & 0x80000000u); }
    std::uint32_t nameOffset() const { return folder() ? w[0] : std::uint32_t(b[0] | b[1] << 8); }
    std::uint64_t block() const {
        if (resource()) return (b[5] | b[6] << 8 | b[7] << 16) & 0x7FFFFF;
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
        return v >> 40;
    }
    std::uint32_t compressedSize() const {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
        return std::uint32_t((v >> 16) & 0xFFFFFF);
    }
    std::uint32_t size24() const { return b[2] | b[3] << 8 | b[4] << 16; }
};

struct Raw {
    std::uint32_t count = 0, nameTableSize = 0, encryption = 0;
    std::vector<RawEntry> entries;
    std::string names;
    std::string nameOf(std::size_t i) const {
        const std::uint32_t off = entries[i].nameOffset();
        if (off >= names.size()) return {};
        return std::string(names.c_str() + off);
    }
    std::uint64_t storedSize(const Bytes& archive, std::size_t i) const {
        const RawEntry& e = entries[i];
        if (e.resource()) {
            if (e.size24() != 0xFFFFFF) return e.size24();
            const std::uint64_t at = e.block() * 512;
            return std::uint64_t(archive[at + 2]) << 24 | std::uint64_t(archive[at + 5]) << 16 |
                   std::uint64_t(archive[at + 14]) << 8 | archive[at + 7];
        }
        return e.compressedSize() ? e.compressedSize() : e.w[2];
    }
};

Raw parse(const Bytes& a) {
    Raw r;
    if (a.size() < 16) return r;
    r.count = u32(a, 4);
    r.nameTableSize = u32(a, 8);
    r.encryption = u32(a, 12);
    if ((std::uint64_t(r.count) + 1) * 16 + r.nameTableSize > a.size()) return Raw{};
    for (std::uint32_t i = 0; i < r.count; ++i) {
        RawEntry e;
        const std::uint64_t at = 16 + 16 * std::uint64_t(i);
        for (int w = 0; w < 4; ++w) e.w[w] = u32(a, at + 4 * w);
        std::memcpy(e.b, a.data() + at, 8);
        r.entries.push_back(e);
    }
    const std::uint64_t nt = 16 + 16 * std::uint64_t(r.count);
    r.names.assign(reinterpret_cast<const char*>(a.data() + nt), r.nameTableSize);
    return r;
}

bool allZero(const Bytes& a, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i)
        if (a[i] != 0) return false;
    return true;
}

std::uint64_t up512(std::uint64_t v) { return (v + 511) / 512 * 512; }

// Every rule of the written layout, checked on the bytes alone.
::testing::AssertionResult layoutOk(const Bytes& a) {
    auto bad = [](std::string why) { return ::testing::AssertionFailure() << why; };
    if (a.size() < 32 || u32(a, 0) != 0x52504637u) return bad("no RPF7 header");
    const Raw r = parse(a);
    if (r.count == 0 || r.entries.empty()) return bad("no entries");
    if (!r.entries[0].folder() || r.entries[0].nameOffset() != 0) return bad("entry 0 is not the root folder at name 0");
    if (r.names.empty() || r.names[0] != '\0') return bad("name table does not start with NUL");

    // Breadth-first, children consecutive and sorted as bytes.
    std::uint64_t next = 1;
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        const RawEntry& e = r.entries[i];
        if (!e.folder()) continue;
        if (e.w[2] != next) return bad("folder " + std::to_string(i) + " first child " + std::to_string(e.w[2]) +
                                       ", breadth-first order wants " + std::to_string(next));
        for (std::uint32_t k = 1; k < e.w[3]; ++k) {
            const std::string prev = r.nameOf(e.w[2] + k - 1), cur = r.nameOf(e.w[2] + k);
            if (!(prev < cur)) return bad("children not sorted: '" + prev + "' before '" + cur + "'");
        }
        next += e.w[3];
    }
    if (next != r.count) return bad("entries not all reached breadth-first");

    // Names once each, in order of first use, padded to 16.
    std::string table(1, '\0');
    std::map<std::string, std::uint32_t> seen{{"", 0}};
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        const std::string name = r.nameOf(i);
        auto it = seen.find(name);
        std::uint32_t want;
        if (it != seen.end()) {
            want = it->second;
        } else {
            want = static_cast<std::uint32_t>(table.size());
            seen[name] = want;
            table += name;
            table += '\0';
        }
        if (r.entries[i].nameOffset() != want) return bad("name '" + name + "' not at its first-use offset");
    }
    while (table.size() % 16) table += '\0';
    if (table != r.names) return bad("name table differs from names in first-use order");

    // Data: entry order, 512-byte blocks, zero padding, nothing after the last file.
    const std::uint64_t headerEnd = (std::uint64_t(r.count) + 1) * 16 + r.nameTableSize;
    std::uint64_t pos = up512(headerEnd);
    if (pos > a.size() || !allZero(a, headerEnd, pos)) return bad("gap before the data is not zero");
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
        if (r.entries[i].folder()) continue;
        if (r.entries[i].block() * 512 != pos)
            return bad("file " + r.nameOf(i) + " at block " + std::to_string(r.entries[i].block()) + ", expected " +
                       std::to_string(pos / 512));
        const std::uint64_t size = r.storedSize(a, i);
        if (pos + up512(size) > a.size()) return bad("file data past the end");
        if (!allZero(a, pos + size, pos + up512(size))) return bad("padding of " + r.nameOf(i) + " is not zero");
        pos += up512(size);
    }
    if (pos != a.size()) return bad("archive is " + std::to_string(a.size()) + " bytes, data ends at " + std::to_string(pos));
    return ::testing::AssertionSuccess();
}

Bytes readBytes(const fs::path& p) {
    const std::string s = testsupport::readAll(p);
    return Bytes(s.begin(), s.end());
}

std::string hexSha256(const Bytes& data) {
    const auto raw = platform::sha256Digest(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!raw) return "no digest";
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : *raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

void writeBytes(const fs::path& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

// A resource whose pages inflate to exactly what its flags declare.
Bytes goodResource(std::uint32_t shift = 0, std::uint8_t fill = 7) {
    const std::uint32_t flags = (1u << 27) | shift;  // 512 << shift bytes
    return testsupport::makeResource(flags, 0, Bytes(rpfFlagsSize(flags), fill));
}

rpf::FileChange add(std::string path, Bytes data) {
    rpf::FileChange c;
    c.path = std::move(path);
    c.data = std::move(data);
    return c;
}
rpf::FileChange addText(std::string path, std::string_view text) { return add(std::move(path), bytesOf(text)); }
rpf::FileChange addFile(std::string path, fs::path source) {
    rpf::FileChange c;
    c.path = std::move(path);
    c.source = std::move(source);
    return c;
}
rpf::FileChange removal(std::string path) {
    rpf::FileChange c;
    c.path = std::move(path);
    c.removed = true;
    return c;
}

// Names of an entry's children, as stored.
std::vector<std::string> childNames(const RpfEntry& folder) {
    std::vector<std::string> out;
    for (const auto& c : folder.children) out.emplace_back(c.name());
    return out;
}

// Files and folders of an archive, nested archives opened and walked; paths
// below a nested archive start with its path. Every level's layout is checked.
struct Listing {
    std::map<std::string, Bytes> files;
    std::set<std::string> folders;
    std::vector<std::string> storedNames;
};

void walk(const RpfReader& reader, const RpfEntry& folder, const std::string& prefix, const std::set<std::string>& archives,
          Listing& out) {
    for (const auto& child : folder.children) {
        const std::string path = prefix + std::string(child.name());
        out.storedNames.emplace_back(child.name());
        if (child.isFolder()) {
            out.folders.insert(path);
            walk(reader, child, path + "/", archives, out);
            continue;
        }
        Bytes data;
        ASSERT_TRUE(reader.readFileData(child, data) || child.size == 0) << path;
        if (archives.count(path)) {
            EXPECT_TRUE(layoutOk(data)) << "nested " << path;
            RpfReader nested;
            ASSERT_TRUE(reader.openNested(child, nested)) << path;
            EXPECT_EQ(nested.integrityReport().status, 1) << path;
            walk(nested, nested.root(), path + "/", archives, out);
        } else {
            out.files[path] = data;
        }
    }
}

Listing list(const fs::path& archive, const std::set<std::string>& archives = {}) {
    Listing out;
    EXPECT_TRUE(layoutOk(readBytes(archive))) << archive;
    RpfReader reader;
    EXPECT_TRUE(reader.open(archive));
    EXPECT_EQ(reader.integrityReport().status, 1);
    walk(reader, reader.root(), "", archives, out);
    return out;
}

// Fails or watches the file operations: the N-th call of any kind, or the
// write that would pass a total number of bytes (writing the bytes before it).
class FaultLayer : public rpf::FileLayer {
public:
    long failAtCall = -1;
    long long failAtByte = -1;
    long calls = 0;
    unsigned long long bytes = 0;
    std::function<void(const fs::path&)> onCreate;
    std::function<void()> onWrite;
    std::vector<std::string> log;  // "create <name>", "write", "sync", "close", "rename <to>", "syncFolder"

    std::error_code createNew(const fs::path& path, platform::UniqueFd& out) override {
        if (hit()) return platform::winError(platform::kErrAccessDenied);
        log.push_back("create " + path.filename().string());
        if (onCreate) onCreate(path);
        return FileLayer::createNew(path, out);
    }
    std::error_code writeAt(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
        if (hit()) return platform::winError(platform::kErrDiskFull);
        if (log.empty() || log.back() != "write") log.push_back("write");
        if (onWrite) onWrite();
        if (failAtByte >= 0 && bytes + size > static_cast<unsigned long long>(failAtByte)) {
            const std::size_t part = static_cast<std::size_t>(failAtByte - static_cast<long long>(bytes));
            if (part) FileLayer::writeAt(fd, offset, data, part);
            bytes += part;
            return platform::winError(platform::kErrDiskFull);
        }
        bytes += size;
        return FileLayer::writeAt(fd, offset, data, size);
    }
    std::error_code copyRange(int in, std::uint64_t inOffset, int out, std::uint64_t outOffset,
                              std::size_t size) override {
        if (hit()) return platform::winError(platform::kErrDiskFull);
        if (log.empty() || log.back() != "write") log.push_back("write");
        if (onWrite) onWrite();
        if (failAtByte >= 0 && bytes + size > static_cast<unsigned long long>(failAtByte)) {
            const std::size_t part = static_cast<std::size_t>(failAtByte - static_cast<long long>(bytes));
            if (part) FileLayer::copyRange(in, inOffset, out, outOffset, part);
            bytes += part;
            return platform::winError(platform::kErrDiskFull);
        }
        bytes += size;
        return FileLayer::copyRange(in, inOffset, out, outOffset, size);
    }
    std::error_code truncate(int fd, std::uint64_t size) override {
        if (hit()) return platform::winError(platform::kErrDiskFull);
        if (log.empty() || log.back() != "write") log.push_back("write");
        return FileLayer::truncate(fd, size);
    }
    std::error_code sync(int fd) override {
        log.push_back("sync");
        return hit() ? platform::winError(platform::kErrIoDevice) : FileLayer::sync(fd);
    }
    std::error_code close(platform::UniqueFd& fd) override {
        log.push_back("close");
        if (hit()) {
            fd.reset();
            return platform::winError(platform::kErrIoDevice);
        }
        return FileLayer::close(fd);
    }
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        log.push_back("rename " + to.filename().string());
        return hit() ? platform::winError(platform::kErrAccessDenied) : FileLayer::rename(from, to);
    }
    std::error_code syncFolder(const fs::path& folder) override {
        log.push_back("syncFolder");
        return hit() ? platform::winError(platform::kErrIoDevice) : FileLayer::syncFolder(folder);
    }

private:
    bool hit() { return ++calls == failAtCall; }
};

class RpfWriter : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_CACHE_HOME", (tmp / "cache").string());
        env_.set("LOCALAPPDATA", (tmp / "cache").string());  // the per-user folders on Windows
        fs::create_directories(tmp / "out");
    }

    // Names left in the per-user work root (work folders of calls).
    std::vector<std::string> workLeftovers() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(platform::workRootPath(), ec)) out.push_back(e.path().filename().string());
        return out;
    }
    static std::vector<std::string> namesIn(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> outFolder() const { return namesIn(tmp / "out"); }
    // The names in the out folder where `expected` should be. Other names are
    // said on stderr, with whether they go within 3 s.
    std::vector<std::string> outFolderExpecting(const std::vector<std::string>& expected) const {
        const std::vector<std::string> out = namesIn(tmp / "out");
        if (out == expected) return out;
        std::string names;
        for (const auto& n : out) names += " " + n;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> later = out;
        while (later != expected && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            later = namesIn(tmp / "out");
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "out folder held:%s; %s after %lld ms\n", names.c_str(),
                     later == expected ? "as expected" : "still not as expected", static_cast<long long>(ms));
        return out;
    }

    testsupport::TempDir tmp;
    fs::path dest = tmp / "out" / "new.rpf";
    std::string error;

private:
    testsupport::ScopedEnv env_;
};

// ---------------------------------------------------------------------------

TEST_F(RpfWriter, NewArchiveIsLaidOutBreadthFirstSortedAndDeduplicated) {
    const Bytes big(1300, 0xAB);
    const Bytes rsc = goodResource(1);
    const fs::path onDisk = tmp.write("src/disk.bin", "from disk");
    const std::vector<rpf::FileChange> changes{
        addText("Zeta", "z"),
        addText("data\\B.txt", "bee"),
        add("DATA/a.txt", big),
        add("x/y/z/empty.bin", {}),
        addText("alpha//Same.txt", "one"),
        addText("data/same.txt", "two"),
        add("alpha/model.ytd", rsc),
        addFile("x/disk.bin", onDisk),
    };
    ASSERT_TRUE(rpf::createArchive(dest, changes, error)) << error;
    EXPECT_TRUE(error.empty());

    const Bytes a = readBytes(dest);
    ASSERT_TRUE(layoutOk(a));
    const Raw r = parse(a);
    EXPECT_EQ(r.encryption, 0x4E45504Fu);
    std::vector<std::string> order;
    for (std::size_t i = 0; i < r.entries.size(); ++i) order.push_back(r.nameOf(i));
    EXPECT_EQ(order, (std::vector<std::string>{"", "alpha", "data", "x", "zeta", "model.ytd", "same.txt", "a.txt",
                                               "b.txt", "same.txt", "disk.bin", "y", "z", "empty.bin"}));
    // "same.txt" is stored once and shared.
    EXPECT_EQ(r.entries[6].nameOffset(), r.entries[9].nameOffset());

    // The resource entry: mark bit, 24-bit size, flags from its header.
    const RawEntry& res = r.entries[5];
    EXPECT_TRUE(res.resource());
    EXPECT_EQ(res.size24(), rsc.size());
    EXPECT_EQ(res.w[2], u32(rsc, 8));
    EXPECT_EQ(res.w[3], u32(rsc, 12));
    // New binary files: stored, not compressed, not encrypted.
    const RawEntry& bin = r.entries[7];
    EXPECT_EQ(bin.compressedSize(), 0u);
    EXPECT_EQ(bin.w[2], big.size());
    EXPECT_EQ(bin.w[3], 0u);
    // An empty file takes the current block and no space.
    EXPECT_EQ(r.entries[13].block() * 512, a.size());

    const Listing l = list(dest);
    EXPECT_EQ(l.files.at("data/a.txt"), big);
    EXPECT_EQ(l.files.at("alpha/model.ytd"), rsc);
    EXPECT_EQ(l.files.at("x/disk.bin"), bytesOf("from disk"));
    EXPECT_EQ(l.files.at("x/y/z/empty.bin"), Bytes{});
    EXPECT_TRUE(workLeftovers().empty());
}

TEST_F(RpfWriter, CopyKeepsEntriesByteForByteAndSortsThem) {
    const Bytes plain(5000, 'p');
    const Bytes rsc = goodResource(0, 3);
    const auto src = testsupport::RpfBuilder()
                         .keepOrder()
                         .encryption(0)
                         .file("b/z.txt", "zed")
                         .compressedFile("b/packed.meta", plain)
                         .resource("a/tex.ytd", rsc)
                         .encryptedFile("a/secret.bin", bytesOf("scrambled"))
                         .folder("a/empty")
                         .file("B.txt", "upper")
                         .build()
                         .writeTo(tmp / "src.rpf");
    ASSERT_TRUE(rpf::copyWithChanges(src, {}, dest, error)) << error;
    const Bytes a = readBytes(dest);
    ASSERT_TRUE(layoutOk(a));
    EXPECT_EQ(parse(a).encryption, 0u);

    RpfReader in, out;
    ASSERT_TRUE(in.open(src));
    ASSERT_TRUE(out.open(dest));
    // Sorted as bytes: upper case first.
    EXPECT_EQ(childNames(out.root()), (std::vector<std::string>{"B.txt", "a", "b"}));
    EXPECT_EQ(childNames(*out.findEntry("a")), (std::vector<std::string>{"empty", "secret.bin", "tex.ytd"}));
    for (const char* path : {"b/packed.meta", "a/tex.ytd", "a/secret.bin", "b/z.txt", "B.txt"}) {
        const RpfEntry* e1 = in.findEntry(path);
        const RpfEntry* e2 = out.findEntry(path);
        ASSERT_TRUE(e1 && e2) << path;
        EXPECT_EQ(e1->kind, e2->kind) << path;
        EXPECT_EQ(e1->size, e2->size) << path;
        EXPECT_EQ(e1->uncompressedSize, e2->uncompressedSize) << path;
        EXPECT_EQ(e1->compressed, e2->compressed) << path;
        EXPECT_EQ(e1->encrypted, e2->encrypted) << path;
        EXPECT_EQ(e1->systemFlags, e2->systemFlags) << path;
        EXPECT_EQ(e1->graphicsFlags, e2->graphicsFlags) << path;
        const Bytes s(a.begin() + e2->offset, a.begin() + e2->offset + e2->size);
        const Bytes srcBytes = readBytes(src);
        EXPECT_EQ(s, Bytes(srcBytes.begin() + e1->offset, srcBytes.begin() + e1->offset + e1->size)) << path;
    }
    Bytes data;
    ASSERT_TRUE(out.readFile("b/packed.meta", data));
    EXPECT_EQ(data, plain);
}

TEST_F(RpfWriter, AddedNamesAreLowerCaseAndReplacedNamesKeepTheirSpelling) {
    const auto src = testsupport::RpfBuilder()
                         .file("x64/audio/Bar.meta", "old bar")
                         .file("Common/Readme.TXT", "old readme")
                         .build()
                         .writeTo(tmp / "src.rpf");
    ASSERT_TRUE(rpf::copyWithChanges(src,
                                     {addText("X64/Data/Foo.meta", "foo"), addText("COMMON/README.txt", "new readme"),
                                      addText("X64/AUDIO/BAR.META", "new bar")},
                                     dest, error))
        << error;
    RpfReader out;
    ASSERT_TRUE(out.open(dest));
    EXPECT_EQ(childNames(out.root()), (std::vector<std::string>{"Common", "x64"}));
    EXPECT_EQ(childNames(*out.findEntry("x64")), (std::vector<std::string>{"audio", "data"}));
    EXPECT_EQ(childNames(*out.findEntry("x64/data")), (std::vector<std::string>{"foo.meta"}));
    EXPECT_EQ(childNames(*out.findEntry("x64/audio")), (std::vector<std::string>{"Bar.meta"}));
    EXPECT_EQ(childNames(*out.findEntry("common")), (std::vector<std::string>{"Readme.TXT"}));
    Bytes data;
    ASSERT_TRUE(out.readFile("common/readme.txt", data));
    EXPECT_EQ(data, bytesOf("new readme"));
    ASSERT_TRUE(out.readFile("x64/audio/bar.meta", data));
    EXPECT_EQ(data, bytesOf("new bar"));
    EXPECT_TRUE(layoutOk(readBytes(dest)));
}

TEST_F(RpfWriter, ChangesInsideNestedArchivesRebuildThemLevelByLevel) {
    const auto inner = testsupport::RpfBuilder()
                           .encryption(0)
                           .file("old.txt", "old")
                           .file("keep/k.txt", "keep")
                           .build();
    const auto src = testsupport::RpfBuilder()
                         .file("a/b.rpf", inner.bytes)
                         .file("top.txt", "top")
                         .build()
                         .writeTo(tmp / "src.rpf");
    const std::vector<rpf::FileChange> changes{
        addText("A/B.RPF/x.txt", "x"),           // same archive spelled two ways: one rebuild
        addText("a/b.rpf/Y/z.txt", "z"),
        removal("a/b.rpf/old.txt"),
        addText("c/new.rpf/d.txt", "d"),          // archive created
        addText("c/new.rpf/deep/two.rpf/e.txt", "e"),  // archive inside an archive, both created
    };
    std::vector<std::string> warnings{"stale"};
    ASSERT_TRUE(rpf::copyWithChanges(src, changes, dest, error, nullptr, &warnings)) << error;
    EXPECT_TRUE(warnings.empty());

    const std::set<std::string> archives{"a/b.rpf", "c/new.rpf", "c/new.rpf/deep/two.rpf"};
    const Listing l = list(dest, archives);
    const std::map<std::string, Bytes> want{
        {"top.txt", bytesOf("top")},          {"a/b.rpf/keep/k.txt", bytesOf("keep")},
        {"a/b.rpf/x.txt", bytesOf("x")},      {"a/b.rpf/y/z.txt", bytesOf("z")},
        {"c/new.rpf/d.txt", bytesOf("d")},    {"c/new.rpf/deep/two.rpf/e.txt", bytesOf("e")},
    };
    EXPECT_EQ(l.files, want);

    // Encryption words: a rebuilt archive keeps its own, a new one is "OPEN".
    RpfReader out, b, n;
    ASSERT_TRUE(out.open(dest));
    ASSERT_TRUE(out.openNested(*out.findEntry("a/b.rpf"), b));
    ASSERT_TRUE(out.openNested(*out.findEntry("c/new.rpf"), n));
    EXPECT_EQ(b.encryption(), 0u);
    EXPECT_EQ(n.encryption(), 0x4E45504Fu);
    // The nested archive went back in as a plain stored file.
    EXPECT_FALSE(out.findEntry("a/b.rpf")->compressed);
    EXPECT_TRUE(out.findEntry("a/b.rpf")->isFile());
    EXPECT_TRUE(workLeftovers().empty());
}

TEST_F(RpfWriter, AnArchiveAsTheLastSegmentIsAnOrdinaryFile) {
    const auto inner = testsupport::RpfBuilder().file("in.txt", "in").build();
    ASSERT_TRUE(rpf::createArchive(dest, {add("pack/Inner.rpf", inner.bytes)}, error)) << error;
    RpfReader out;
    ASSERT_TRUE(out.open(dest));
    Bytes data;
    ASSERT_TRUE(out.readFile("pack/inner.rpf", data));
    EXPECT_EQ(data, inner.bytes);
    EXPECT_TRUE(workLeftovers().empty());
}

TEST_F(RpfWriter, RemovalTakesOutOnlyTheNamedFile) {
    const auto src = testsupport::RpfBuilder()
                         .file("d/one.txt", "1")
                         .file("d/two.txt", "2")
                         .file("lone/only.txt", "o")
                         .build()
                         .writeTo(tmp / "src.rpf");
    ASSERT_TRUE(rpf::copyWithChanges(src, {removal("D\\ONE.TXT"), removal("lone/only.txt")}, dest, error)) << error;
    const Listing l = list(dest);
    EXPECT_EQ(l.files, (std::map<std::string, Bytes>{{"d/two.txt", bytesOf("2")}}));
    // The emptied folder stays.
    EXPECT_EQ(l.folders, (std::set<std::string>{"d", "lone"}));
}

TEST_F(RpfWriter, RefusalsGiveTheirTextAndLeaveNoDestination) {
    const auto src = testsupport::RpfBuilder()
                         .file("data/a.txt", "a")
                         .file("pack.rpf", testsupport::RpfBuilder().file("q.txt", "q").build().bytes)
                         .compressedFile("zip.rpf", testsupport::RpfBuilder().file("q.txt", "q").build().bytes)
                         .folder("folder.rpf")
                         .build()
                         .writeTo(tmp / "src.rpf");
    const auto encrypted = testsupport::RpfBuilder().encryption(0x0FFFFFF9u).build().writeTo(tmp / "enc.rpf");
    const auto encryptedInner = testsupport::RpfBuilder()
                                    .file("e.rpf", testsupport::RpfBuilder().encryption(0x0FEFFFFFu).build().bytes)
                                    .build()
                                    .writeTo(tmp / "encinner.rpf");
    const auto notArchive = tmp.write("junk.rpf", "this is no archive at all");
    const fs::path missing = tmp / "nope.bin";
    std::vector<std::uint8_t> rscHeaderOnly = testsupport::resourceWithStream(1u << 27, 0, {});

    struct Case {
        const char* what;
        fs::path source;  // empty: createArchive
        std::vector<rpf::FileChange> changes;
        std::string text;
    };
    const std::vector<Case> cases{
        {"empty path", {}, {addText("", "x")}, "Invalid path in the archive: "},
        {"only separators", {}, {addText("//\\", "x")}, "Invalid path in the archive: //\\"},
        {"dot dot", {}, {addText("a/../b", "x")}, "Invalid path in the archive: a/../b"},
        {"dot", {}, {addText("./b", "x")}, "Invalid path in the archive: ./b"},
        {"file as folder", src, {addText("data/a.txt/c", "x")}, "'a.txt' is a file, not a folder, in the archive"},
        {"folder as file", src, {addText("DATA", "x")}, "'DATA' is a folder in the archive"},
        {"missing source", {}, {addFile("f.txt", missing)}, "The source file is missing: " + missing.string()},
        {"source is a folder", {}, {addFile("f.txt", tmp.path())}, "The source file is missing: " + tmp.path().string()},
        {"remove missing", src, {removal("data/b.txt")}, "The file to remove is not in the archive: data/b.txt"},
        {"remove folder", src, {removal("data")}, "The file to remove is not in the archive: data"},
        {"remove below a file", src, {removal("data/a.txt/x")}, "The file to remove is not in the archive: data/a.txt/x"},
        {"remove in nested", src, {removal("pack.rpf/nope")}, "The file to remove is not in the archive: nope"},
        {"nested only in memory", {}, {addText("m.rpf", "x"), addText("m.rpf/y", "y")},
         "Cannot modify an archive that only exists in memory: m.rpf"},
        {"nested archive compressed", src, {addText("Zip.rpf/x", "x")}, "Could not open the nested archive zip.rpf"},
        {"nested archive is a folder", src, {addText("Folder.rpf/x", "x")}, "'Folder.rpf' is a folder in the archive"},
        {"nested encrypted", encryptedInner, {addText("e.rpf/x", "x")},
         "The nested archive e.rpf is encrypted and cannot be changed"},
        {"resource without data", {}, {add("r.ytd", rscHeaderOnly)},
         "r.ytd is not a usable resource file: its data cannot be decompressed"},
        {"encrypted source", encrypted, {}, "The archive " + encrypted.string() + " is encrypted and cannot be changed"},
        {"not an archive", notArchive, {},
         "Could not open the archive " + notArchive.string() + " (not a valid RPF7 archive)"},
        {"missing archive", missing, {}, "Could not open the archive " + missing.string() + " (not a valid RPF7 archive)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool ok = c.source.empty() ? rpf::createArchive(dest, c.changes, error)
                                         : rpf::copyWithChanges(c.source, c.changes, dest, error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.text);
        EXPECT_TRUE(outFolderExpecting({}).empty());
        EXPECT_TRUE(workLeftovers().empty());
    }
}

TEST_F(RpfWriter, NestedArchiveStoredAsFileOnDiskIsRebuiltFromThatFile) {
    const auto innerPath = testsupport::RpfBuilder().file("one.txt", "1").build().writeTo(tmp / "inner.rpf");
    const fs::path junk = tmp.write("junk.bin", "not an archive");
    ASSERT_TRUE(rpf::createArchive(dest, {addFile("p/in.rpf", innerPath), addText("p/in.rpf/two.txt", "2")}, error))
        << error;
    const Listing l = list(dest, {"p/in.rpf"});
    EXPECT_EQ(l.files, (std::map<std::string, Bytes>{{"p/in.rpf/one.txt", bytesOf("1")},
                                                     {"p/in.rpf/two.txt", bytesOf("2")}}));
    fs::remove(dest);
    EXPECT_FALSE(rpf::createArchive(dest, {addFile("p/in.rpf", junk), addText("p/in.rpf/two.txt", "2")}, error));
    EXPECT_EQ(error, "Could not open the archive " + junk.string());
    EXPECT_TRUE(outFolderExpecting({}).empty());
    EXPECT_TRUE(workLeftovers().empty());
}

TEST_F(RpfWriter, SameFileAsSourceIsRefusedEvenUnderAnotherName) {
    const auto src = testsupport::RpfBuilder().file("a.txt", "a").build().writeTo(tmp / "out" / "src.rpf");
    const Bytes before = readBytes(src);
    fs::create_hard_link(src, tmp / "out" / "alias.rpf");
    for (const char* name : {"src.rpf", "alias.rpf"}) {
        EXPECT_FALSE(rpf::copyWithChanges(src, {addText("b.txt", "b")}, tmp / "out" / name, error)) << name;
        EXPECT_EQ(error, "Source and destination must not be the same file");
    }
    EXPECT_EQ(readBytes(src), before);
}

TEST_F(RpfWriter, SameFileAsSourceIsRefusedThroughALink) {
    const auto src = testsupport::RpfBuilder().file("a.txt", "a").build().writeTo(tmp / "out" / "src.rpf");
    const Bytes before = readBytes(src);
    ASSERT_TRUE(testsupport::makeLink(src, tmp / "out" / "link.rpf"));
    EXPECT_FALSE(rpf::copyWithChanges(src, {addText("b.txt", "b")}, tmp / "out" / "link.rpf", error));
    EXPECT_EQ(error, "Source and destination must not be the same file");
    EXPECT_EQ(readBytes(src), before);
}

TEST_F(RpfWriter, SourceDataShorterThanRecordedStopsTheCall) {
    // An archive whose last file's data is cut off.
    auto image = testsupport::RpfBuilder().file("a.txt", "a").file("z.bin", Bytes(3000, 'z')).build();
    image.bytes.resize(image.bytes.size() - 1024);
    const fs::path cut = image.writeTo(tmp / "cut.rpf");
    // A source file that shrinks after its size was taken.
    const fs::path shrinking = tmp.write("shrinking.bin", std::string(5000, 's'));
    FaultLayer shrink;
    shrink.onCreate = [&](const fs::path&) { fs::resize_file(shrinking, 100); };

    const std::string text = "Could not read the source data (the file is shorter than expected)";
    EXPECT_FALSE(rpf::copyWithChanges(cut, {}, dest, error));
    EXPECT_EQ(error, text);
    EXPECT_FALSE(rpf::createArchive(dest, {addFile("s.bin", shrinking)}, error, nullptr, nullptr, &shrink));
    EXPECT_EQ(error, text);
    EXPECT_TRUE(outFolderExpecting({}).empty());
}

TEST_F(RpfWriter, ResourceChecksOfNewAndCopiedResources) {
    const std::uint32_t flags = 1u << 27;  // 512 bytes declared
    const Bytes less = testsupport::makeResource(flags, 0, Bytes(500, 1));
    const Bytes more = testsupport::makeResource(flags, 0, Bytes(600, 1));
    Bytes fifteen = bytesOf("RSC7 fifteen b.");
    ASSERT_EQ(fifteen.size(), 15u);

    // Less data than declared: refused with both sizes.
    EXPECT_FALSE(rpf::createArchive(dest, {add("l.ytd", less)}, error));
    EXPECT_EQ(error, "l.ytd is not a usable resource file: it contains less data than its header declares (500 bytes "
                     "of data, 512 bytes declared)");
    // More data: written, with a warning.
    std::vector<std::string> warnings;
    ASSERT_TRUE(rpf::createArchive(dest, {add("m.ytd", more), add("short.bin", fifteen), add("s.ysc", bytesOf("RSC7garbage-not-deflate"))},
                                   error, nullptr, &warnings))
        << error;
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "m.ytd: the resource contains more data than its header declares (600 bytes of data, 512 "
                            "bytes declared)"}));
    RpfReader out;
    ASSERT_TRUE(out.open(dest));
    EXPECT_TRUE(out.findEntry("m.ytd")->isResource());
    EXPECT_TRUE(out.findEntry("short.bin")->isFile());  // 15 bytes: not a resource
    EXPECT_TRUE(out.findEntry("s.ysc")->isResource());  // scripts are not inflated
    out.close();

    // Copied resources are checked only when a warning list is given, and
    // copied unchanged either way.
    const auto src = testsupport::RpfBuilder()
                         .resource("bad.ytd", less)
                         .resource("big.ytd", more)
                         .resource("fine.ytd", goodResource())
                         .build()
                         .writeTo(tmp / "src.rpf");
    const fs::path dest2 = tmp / "out" / "copy2.rpf";
    ASSERT_TRUE(rpf::copyWithChanges(src, {}, dest2, error)) << error;
    fs::remove(dest2);
    ASSERT_TRUE(rpf::copyWithChanges(src, {}, dest2, error, nullptr, &warnings)) << error;
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "bad.ytd: existing resource copied unchanged although it contains less data than its flags "
                            "declare (500 bytes of data, 512 bytes declared)",
                            "big.ytd: existing resource copied unchanged although it contains more data than its flags "
                            "declare (600 bytes of data, 512 bytes declared)"}));
    const Listing l = list(dest2);
    EXPECT_EQ(l.files.at("bad.ytd"), less);
}

TEST_F(RpfWriter, HugeResourceCarriesItsSizeInItsHeader) {
    // 16 MiB of pages that do not compress: the stored resource passes 0xFFFFFF bytes.
    const std::uint32_t flags = (1u << 27) | 15;
    ASSERT_EQ(rpfFlagsSize(flags), 16u << 20);
    std::mt19937 rng(5);
    const Bytes pages = randomBytes(rng, 16u << 20);
    const auto stream = testsupport::rawDeflate(pages, 0);
    const Bytes rsc = testsupport::resourceWithStream(flags, 0, stream);
    ASSERT_GE(rsc.size(), 0xFFFFFFu);
    const fs::path onDisk = tmp / "big.ytd";
    {
        std::ofstream f(onDisk, std::ios::binary);
        f.write(reinterpret_cast<const char*>(rsc.data()), static_cast<std::streamsize>(rsc.size()));
    }
    ASSERT_TRUE(rpf::createArchive(dest, {add("mem.ytd", rsc), addFile("disk.ytd", onDisk)}, error)) << error;
    const Bytes a = readBytes(dest);
    ASSERT_TRUE(layoutOk(a));
    const Raw r = parse(a);
    RpfReader out;
    ASSERT_TRUE(out.open(dest));
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(r.nameOf(i));
        EXPECT_TRUE(r.entries[i].resource());
        EXPECT_EQ(r.entries[i].size24(), 0xFFFFFFu);
        const std::uint64_t at = r.entries[i].block() * 512;
        const std::uint64_t n = rsc.size();
        EXPECT_EQ(a[at + 7], std::uint8_t(n));
        EXPECT_EQ(a[at + 14], std::uint8_t(n >> 8));
        EXPECT_EQ(a[at + 5], std::uint8_t(n >> 16));
        EXPECT_EQ(a[at + 2], std::uint8_t(n >> 24));
        // Everything after the header goes across unchanged.
        EXPECT_TRUE(std::equal(rsc.begin() + 16, rsc.end(), a.begin() + static_cast<long>(at) + 16));
        const RpfEntry* e = out.findEntry(r.nameOf(i));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->size, n);
    }
}

TEST_F(RpfWriter, NameTableLimitAppliesToFileNamesOnly) {
    // 300 long file names pass 64 kB of name table.
    std::vector<rpf::FileChange> files;
    for (int i = 0; i < 300; ++i) files.push_back(addText("f" + std::to_string(1000 + i) + std::string(240, 'n'), "x"));
    EXPECT_FALSE(rpf::createArchive(dest, files, error));
    EXPECT_EQ(error, "The archive contains too many file names (the name table exceeds 64 kB)");
    EXPECT_TRUE(outFolderExpecting({}).empty());

    // Long folder names may go past it while the files share an early name.
    std::vector<rpf::FileChange> folders{addText("a", "root")};
    for (int i = 0; i < 300; ++i) folders.push_back(addText("z" + std::to_string(1000 + i) + std::string(240, 'd') + "/a", "x"));
    ASSERT_TRUE(rpf::createArchive(dest, folders, error)) << error;
    const Bytes a = readBytes(dest);
    EXPECT_TRUE(layoutOk(a));
    EXPECT_GT(parse(a).nameTableSize, 0x10000u);
}

TEST_F(RpfWriter, CancelStopsTheCallAndLeavesNothing) {
    const std::atomic<bool> already{true};
    EXPECT_FALSE(rpf::createArchive(dest, {addText("a.txt", "a")}, error, &already));
    EXPECT_EQ(error, "Cancelled");

    // Set while a large file is being copied: the next 1 MiB piece stops.
    const fs::path large = tmp / "large.bin";
    {
        std::ofstream f(large, std::ios::binary);
        const std::string mib(1 << 20, 'L');
        for (int i = 0; i < 5; ++i) f << mib;
    }
    std::atomic<bool> cancel{false};
    FaultLayer layer;
    layer.onWrite = [&] { cancel = true; };
    EXPECT_FALSE(rpf::createArchive(dest, {addFile("large.bin", large), addText("n.rpf/x", "x")}, error, &cancel, nullptr,
                                    &layer));
    EXPECT_EQ(error, "Cancelled");
    EXPECT_TRUE(outFolderExpecting({}).empty());
    EXPECT_TRUE(workLeftovers().empty());
}

// The scenario of the failure tests: copies, an addition inside an existing
// nested archive, a new nested archive and a new resource.
struct FailScenario {
    fs::path source;
    std::vector<rpf::FileChange> changes;
};

std::vector<rpf::FileChange> failChanges() {
    return {addText("pack.rpf/in/c.txt", "added"), add("fresh.rpf/x.txt", Bytes(600, 'x')),
            add("z/r.ytd", goodResource()), removal("z/plain.txt")};
}

FailScenario failScenario(const testsupport::TempDir& tmp) {
    const auto inner = testsupport::RpfBuilder().file("in/a.txt", "inner a").file("in/b.txt", Bytes(700, 'b')).build();
    FailScenario s;
    s.source = testsupport::RpfBuilder()
                   .file("pack.rpf", inner.bytes)
                   .compressedFile("z/packed.txt", Bytes(3000, 'q'))
                   .file("z/plain.txt", "plain")
                   .build()
                   .writeTo(tmp / "src.rpf");
    s.changes = failChanges();
    return s;
}

TEST_F(RpfWriter, FailingAtAnyByteLeavesNoDestinationAndNoWorkFolder) {
    const FailScenario s = failScenario(tmp);
    FaultLayer counter;
    ASSERT_TRUE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &counter)) << error;
    const Listing good = list(dest, {"pack.rpf", "fresh.rpf"});
    fs::remove(dest);
    ASSERT_GT(counter.bytes, 2048u);

    // Every byte of the first kilobyte (tables of the first level written),
    // the bytes around every 512-byte boundary, and every 53rd byte beyond:
    // within one write the remaining bytes behave alike.
    // Half the calls also hash what they write as they write it: a failed
    // call gives no hash, and its hashing thread ends with it.
    for (unsigned long long n = 0; n < counter.bytes; ++n) {
        const unsigned long long inBlock = n % 512;
        if (n >= 1024 && inBlock > 2 && inBlock < 510 && n % 53 != 0) continue;
        FaultLayer layer;
        layer.failAtByte = static_cast<long long>(n);
        std::string written = "stale";
        ASSERT_FALSE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &layer,
                                          n % 2 ? &written : nullptr))
            << n;
        ASSERT_EQ(error, "Could not write the archive (disk full?)") << n;
        ASSERT_EQ(written, n % 2 ? "" : "stale") << n;
        ASSERT_TRUE(outFolderExpecting({}).empty()) << n;
        ASSERT_TRUE(workLeftovers().empty()) << n;
    }
    FaultLayer enough;
    enough.failAtByte = static_cast<long long>(counter.bytes);
    std::string written;
    ASSERT_TRUE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &enough, &written)) << error;
    EXPECT_EQ(list(dest, {"pack.rpf", "fresh.rpf"}).files, good.files);
    EXPECT_EQ(written, hexSha256(readBytes(dest)));
}

// Another program (a virus scanner, an indexer) may have the new side file
// open for a moment when a write fails. Where a deleted file keeps its name
// until its last handle closes (Windows without POSIX delete), the failed
// call still leaves nothing behind: it returns once the name has gone.
TEST_F(RpfWriter, ASideFileHeldOpenForAMomentIsNotLeftByAFailedWrite) {
    const FailScenario s = failScenario(tmp);
    platform::UniqueFd held;
    std::thread closer;
    FaultLayer layer;
    layer.failAtByte = 837;
    layer.onCreate = [&](const fs::path& side) {
        // Opened once the layer has made it, as a scanner does.
        layer.onWrite = [&, side] {
            if (held || closer.joinable()) return;
            int err = 0;
            held = platform::openPath(side, platform::Open::read, err);
            closer = std::thread([&held] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                held.reset();
            });
        };
    };
    EXPECT_FALSE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &layer));
    EXPECT_EQ(error, "Could not write the archive (disk full?)");
    EXPECT_TRUE(outFolder().empty());
    ASSERT_TRUE(closer.joinable());
    closer.join();
    EXPECT_TRUE(workLeftovers().empty());
}

TEST_F(RpfWriter, FailingAtEveryFileCallLeavesNoDestinationAndNoWorkFolder) {
    const FailScenario s = failScenario(tmp);
    FaultLayer counter;
    ASSERT_TRUE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &counter)) << error;
    const Listing good = list(dest, {"pack.rpf", "fresh.rpf"});
    fs::remove(dest);
    std::set<std::string> texts;
    for (long k = 1; k <= counter.calls; ++k) {
        FaultLayer layer;
        layer.failAtCall = k;
        std::string written = "stale";
        ASSERT_FALSE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &layer, &written)) << k;
        ASSERT_EQ(written, "") << k;
        texts.insert(error);
        ASSERT_TRUE(workLeftovers().empty()) << k;
        if (error.rfind("The archive was written, but its folder could not be saved to disk: ", 0) == 0) {
            // Only the folder flush after the rename failed: the old archive is
            // gone already, so the new one stays, whole.
            ASSERT_EQ(outFolder(), std::vector<std::string>{"new.rpf"}) << k;
            EXPECT_EQ(list(dest, {"pack.rpf", "fresh.rpf"}).files, good.files);
            fs::remove(dest);
            continue;
        }
        ASSERT_TRUE(outFolderExpecting({}).empty()) << k << ": " << error;
    }
    EXPECT_TRUE(texts.count("The archive was written, but its folder could not be saved to disk: " + (tmp / "out").string()));
    // Creating the side file, writing, flushing, renaming and flushing the
    // folder were all reached.
    EXPECT_TRUE(texts.count("Could not write the archive (disk full?)"));
    EXPECT_TRUE(texts.count("Could not create " + dest.string()));
    EXPECT_GE(texts.size(), 3u);
}

TEST_F(RpfWriter, OutputIsFlushedBeforeItIsRenamedIntoPlace) {
    const FailScenario s = failScenario(tmp);
    FaultLayer layer;
    ASSERT_TRUE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &layer)) << error;
    // The nested archives go into the side file itself, the only file made:
    // written, flushed, closed, renamed over the destination, folder flushed.
    ASSERT_EQ(layer.log.size(), 6u);
    EXPECT_TRUE(layer.log[0].rfind("create .new.rpf.", 0) == 0) << layer.log[0];
    EXPECT_EQ(std::vector<std::string>(layer.log.begin() + 1, layer.log.end()),
              (std::vector<std::string>{"write", "sync", "close", "rename new.rpf", "syncFolder"}));
}

TEST_F(RpfWriter, FailedCallLeavesAnEarlierDestinationAsItWas) {
    const FailScenario s = failScenario(tmp);
    tmp.write("out/new.rpf", "earlier file");
    FaultLayer layer;
    layer.failAtByte = 100;
    EXPECT_FALSE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &layer));
    EXPECT_EQ(testsupport::readAll(dest), "earlier file");
    EXPECT_EQ(outFolder(), (std::vector<std::string>{"new.rpf"}));
    // A successful call replaces it.
    ASSERT_TRUE(rpf::copyWithChanges(s.source, s.changes, dest, error)) << error;
    EXPECT_TRUE(layoutOk(readBytes(dest)));
}

TEST_F(RpfWriter, AWriteThatRunsDuringAnotherKeepsItsFilesApart) {
    const FailScenario s = failScenario(tmp);
    const fs::path other = tmp / "out" / "other.rpf";
    bool ran = false, otherOk = false, sameOk = false;
    std::string otherError, sameError;
    FaultLayer layer;
    // While the first call writes its side file, a call to another
    // destination and one to the same destination run whole; the second
    // leaves the first one's side file alone (it is held).
    layer.onWrite = [&] {
        if (ran) return;
        ran = true;
        otherOk = rpf::copyWithChanges(s.source, s.changes, other, otherError);
        sameOk = rpf::copyWithChanges(s.source, s.changes, dest, sameError);
    };
    ASSERT_TRUE(rpf::copyWithChanges(s.source, s.changes, dest, error, nullptr, nullptr, &layer)) << error;
    ASSERT_TRUE(ran);
    ASSERT_TRUE(otherOk) << otherError;
    ASSERT_TRUE(sameOk) << sameError;
    const std::set<std::string> archives{"pack.rpf", "fresh.rpf"};
    const Listing a = list(dest, archives), b = list(other, archives);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.files.at("pack.rpf/in/c.txt"), bytesOf("added"));
    EXPECT_EQ(outFolder(), (std::vector<std::string>{"new.rpf", "other.rpf"}));
    EXPECT_TRUE(workLeftovers().empty());
}

// A cancel, or a full disk, while a level two archives deep is written: the
// call stops there and leaves neither a side file nor any work file.
TEST_F(RpfWriter, StoppingInsideANestedLevelLeavesNothing) {
    const fs::path large = tmp / "large.bin";
    writeBytes(large, Bytes(5u << 20, 'L'));
    const auto inner = testsupport::RpfBuilder().file("i.txt", "i").build();
    const auto outer = testsupport::RpfBuilder().file("o.txt", "o").file("inner.rpf", inner.bytes).build();
    const fs::path src = testsupport::RpfBuilder().file("outer.rpf", outer.bytes).build().writeTo(tmp / "src.rpf");
    const std::vector<rpf::FileChange> changes{addFile("outer.rpf/inner.rpf/large.bin", large),
                                               addText("outer.rpf/o2.txt", "o2")};
    FaultLayer counter;
    ASSERT_TRUE(rpf::copyWithChanges(src, changes, dest, error, nullptr, nullptr, &counter)) << error;
    std::uint64_t innerStart = 0;
    {
        // The readers are closed before the file goes: on Windows an open
        // file keeps its name until its last handle is closed.
        RpfReader top, outerLevel, innerLevel;
        ASSERT_TRUE(top.open(dest));
        ASSERT_TRUE(top.openNested(*top.findEntry("outer.rpf"), outerLevel));
        ASSERT_TRUE(outerLevel.openNested(*outerLevel.findEntry("inner.rpf"), innerLevel));
        innerStart = innerLevel.sliceOffset();
    }
    ASSERT_GT(innerStart, 0u);
    ASSERT_TRUE(fs::remove(dest));

    // Two MiB into the inner level: inside its large file.
    const unsigned long long stopAt = innerStart + (2u << 20);
    ASSERT_LT(stopAt + (1u << 20), counter.bytes);
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancel" : "disk full");
        std::atomic<bool> cancel{false};
        unsigned long long atCancel = 0;
        FaultLayer layer;
        if (cancelled) layer.onWrite = [&] {
            if (cancel || layer.bytes < stopAt) return;
            cancel = true;
            atCancel = layer.bytes;
        };
        else layer.failAtByte = static_cast<long long>(stopAt);
        EXPECT_FALSE(rpf::copyWithChanges(src, changes, dest, error, &cancel, nullptr, &layer));
        EXPECT_EQ(error, cancelled ? "Cancelled" : "Could not write the archive (disk full?)");
        EXPECT_GE(layer.bytes, stopAt);
        // The piece under way ends and no other starts; the large file is not done.
        if (cancelled) {
            EXPECT_LE(layer.bytes, atCancel + (1u << 20));
        }
        EXPECT_LT(layer.bytes, innerStart + (5u << 20));
        EXPECT_TRUE(outFolderExpecting({}).empty());
        EXPECT_TRUE(workLeftovers().empty());
    }
}

// ---------------------------------------------------------------------------
// Nested levels written into their parent: the same bytes as the writer of
// earlier versions made through a work file per nested archive.

TEST_F(RpfWriter, NestedLevelsGiveTheBytesOfEarlierVersions) {
    // A pack like an add-on's dlc.rpf: x64/vehicles.rpf with resources, a
    // compressed file and an archive inside it (encryption word 0).
    const auto two = testsupport::RpfBuilder()
                         .encryption(0)
                         .file("deep.txt", "deep")
                         .compressedFile("z.txt", Bytes(2000, 'z'))
                         .build();
    const auto vehicles = testsupport::RpfBuilder()
                              .resource("stream/car.yft", goodResource(0, 1))
                              .file("stream/car.ytd", Bytes(1500, 't'))
                              .file("meta/handling.meta", "<handling/>")
                              .compressedFile("meta/packed.txt", Bytes(4000, 'p'))
                              .file("levels/two.rpf", two.bytes)
                              .build();
    const fs::path src = testsupport::RpfBuilder()
                             .file("x64/vehicles.rpf", vehicles.bytes)
                             .file("content.xml", "<content/>")
                             .file("setup2.xml", "<setup/>")
                             .build()
                             .writeTo(tmp / "src.rpf");
    const fs::path disk = tmp / "disk.ytd";
    writeBytes(disk, Bytes(3000, 'd'));
    const fs::path innerFile = testsupport::RpfBuilder().file("one.txt", "1").build().writeTo(tmp / "inner.rpf");
    // 16 MiB of pages that do not compress: its header carries its size.
    std::mt19937 rng(11);
    const Bytes big = testsupport::resourceWithStream((1u << 27) | 15, 0,
                                                      testsupport::rawDeflate(randomBytes(rng, 16u << 20), 0));
    ASSERT_GE(big.size(), 0xFFFFFFu);
    const fs::path bigFile = tmp / "big.yft";
    writeBytes(bigFile, big);
    // As stored: the header carries the size.
    Bytes bigStored = big;
    bigStored[7] = std::uint8_t(big.size());
    bigStored[14] = std::uint8_t(big.size() >> 8);
    bigStored[5] = std::uint8_t(big.size() >> 16);
    bigStored[2] = std::uint8_t(big.size() >> 24);

    struct Case {
        const char* name;
        bool fromSource;  // copyWithChanges of src; else createArchive
        std::vector<rpf::FileChange> changes;
        std::set<std::string> archives;    // nested archives of the result
        std::map<std::string, Bytes> has;  // some files of the result
        std::vector<std::string> gone;
        const char* sha256;                // of the archive the writer made through work files
    };
    // A copy asked for the hash of what it writes writes the same bytes, and
    // its hash is theirs.
    const std::set<std::string> usual{"x64/vehicles.rpf", "x64/vehicles.rpf/levels/two.rpf"};
    const std::vector<Case> cases{
        {"replacement in a nested archive", true, {add("x64/vehicles.rpf/stream/car.yft", goodResource(1, 2))}, usual,
         {{"x64/vehicles.rpf/stream/car.yft", goodResource(1, 2)}}, {},
         "6c248a920bd6a71a1d92e00a36bbab5afd804144da04ca6f8c9ac62122bd91fd"},
        {"additions to a nested archive", true,
         {addText("x64/vehicles.rpf/stream/New.txt", "new"), addFile("x64/vehicles.rpf/Stream/Disk.YTD", disk)}, usual,
         {{"x64/vehicles.rpf/stream/new.txt", bytesOf("new")}, {"x64/vehicles.rpf/stream/disk.ytd", Bytes(3000, 'd')}},
         {},
         "7acf6f89ad719da18e86aa80a6d80c73c5f8a2ac195dd87d36dee335ec6850eb"},
        {"removal in a nested archive", true, {removal("x64/vehicles.rpf/META/handling.meta")}, usual,
         {{"x64/vehicles.rpf/meta/packed.txt", Bytes(4000, 'p')}}, {"x64/vehicles.rpf/meta/handling.meta"},
         "4e608447162d92c723981682083467608aa0718ddb97f3d7621a330dca040a6c"},
        {"new nested archive beside a copy", true, {addText("Fresh.rpf/a.txt", "a"), addFile("fresh.rpf/sub/b.ytd", disk)},
         {"x64/vehicles.rpf", "x64/vehicles.rpf/levels/two.rpf", "fresh.rpf"},
         {{"fresh.rpf/a.txt", bytesOf("a")}, {"fresh.rpf/sub/b.ytd", Bytes(3000, 'd')}}, {},
         "acc63e48f32837f42db891aefbf0023af1bbde330e6fc1c366831a533dd79068"},
        {"new archive of nested archives from files only", false,
         {addText("a.rpf/x.txt", "x"), addText("a.rpf/b.rpf/y.txt", "y"), addFile("c/d.rpf/e.ytd", disk)},
         {"a.rpf", "a.rpf/b.rpf", "c/d.rpf"},
         {{"a.rpf/x.txt", bytesOf("x")}, {"a.rpf/b.rpf/y.txt", bytesOf("y")}, {"c/d.rpf/e.ytd", Bytes(3000, 'd')}}, {},
         "6ca04c7d5ed1bffbbb0967b411740879b4e6fb75a2306cc8133ff41223cb5164"},
        {"two levels of nesting", true,
         {addText("x64/vehicles.rpf/levels/two.rpf/added.txt", "2"), removal("x64/vehicles.rpf/levels/two.rpf/deep.txt"),
          addText("x64/vehicles.rpf/top.txt", "t"), addText("new.rpf/inner.rpf/e.txt", "e")},
         {"x64/vehicles.rpf", "x64/vehicles.rpf/levels/two.rpf", "new.rpf", "new.rpf/inner.rpf"},
         {{"x64/vehicles.rpf/levels/two.rpf/added.txt", bytesOf("2")},
          {"x64/vehicles.rpf/levels/two.rpf/z.txt", Bytes(2000, 'z')},
          {"x64/vehicles.rpf/top.txt", bytesOf("t")},
          {"new.rpf/inner.rpf/e.txt", bytesOf("e")}},
         {"x64/vehicles.rpf/levels/two.rpf/deep.txt"},
         "66368cb986f65c12a261f2cc6d752ea56fcb743a832b9aa5ea8ae2328bbff77a"},
        {"resources with their size in the header inside a nested archive", true,
         {addFile("x64/vehicles.rpf/stream/big.yft", bigFile), add("x64/vehicles.rpf/levels/two.rpf/mem.yft", big)}, usual,
         {{"x64/vehicles.rpf/stream/big.yft", bigStored}, {"x64/vehicles.rpf/levels/two.rpf/mem.yft", bigStored}}, {},
         "9e52fbfd164583833f1d6aa5cca901064e484bcdc5291fe85ee26661fb95047a"},
        {"nested archive given as a file, then changed", true,
         {addFile("p/in.rpf", innerFile), addText("p/in.rpf/two.txt", "2")}, {"x64/vehicles.rpf", "x64/vehicles.rpf/levels/two.rpf", "p/in.rpf"},
         {{"p/in.rpf/one.txt", bytesOf("1")}, {"p/in.rpf/two.txt", bytesOf("2")}}, {},
         "4c88aeb8e642154eff34d8f34a47fe5a3cef5075a56ed51869f61745df67f657"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dest);
        std::vector<std::string> warnings;
        ASSERT_TRUE(c.fromSource ? rpf::copyWithChanges(src, c.changes, dest, error, nullptr, &warnings)
                                 : rpf::createArchive(dest, c.changes, error, nullptr, &warnings))
            << error;
        EXPECT_TRUE(warnings.empty());
        EXPECT_EQ(hexSha256(readBytes(dest)), c.sha256);
        if (c.fromSource) {
            const fs::path hashed = tmp / "out" / "hashed.rpf";
            std::string written = "stale";
            ASSERT_TRUE(rpf::copyWithChanges(src, c.changes, hashed, error, nullptr, nullptr, nullptr, &written))
                << error;
            EXPECT_EQ(hexSha256(readBytes(hashed)), c.sha256);
            EXPECT_EQ(written, c.sha256);
            fs::remove(hashed);
        }
        const Listing l = list(dest, c.archives);
        for (const auto& [path, bytes] : c.has) {
            ASSERT_TRUE(l.files.count(path)) << path;
            EXPECT_TRUE(l.files.at(path) == bytes) << path;
        }
        for (const auto& path : c.gone) EXPECT_FALSE(l.files.count(path)) << path;
        EXPECT_EQ(outFolderExpecting({"new.rpf"}), std::vector<std::string>{"new.rpf"});
        EXPECT_TRUE(workLeftovers().empty());
    }
}

// ---------------------------------------------------------------------------
// Random trees written, changed and read back.

struct Model {
    std::map<std::string, Bytes> files;  // lower-case full paths
    std::set<std::string> folders;
    std::set<std::string> archives;
};

class TreeGen {
public:
    explicit TreeGen(unsigned seed) : rng_(seed) {}

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    std::string mixCase(std::string s) {
        for (auto& c : s)
            if (pick(3) == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    // A lower-case path: folders, maybe nested archives, a file name.
    std::string newPath() {
        static const char* kFolders[] = {"a", "data", "x64", "levels", "common"};
        static const char* kArchives[] = {"n0.rpf", "n1.rpf"};
        static const char* kExt[] = {".txt", ".meta", ".bin", ".ytd"};
        std::string path;
        int archives = 0;
        for (int depth = pick(4); depth > 0; --depth) {
            if (archives < 2 && pick(4) == 0) {
                path += kArchives[pick(2)];
                ++archives;
            } else {
                path += kFolders[pick(5)];
            }
            path += "/";
        }
        return path + "f" + std::to_string(pick(12)) + kExt[pick(4)];
    }

    Bytes content(const std::string& path) {
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".ytd") == 0) return goodResource(pick(3), std::uint8_t(pick(256)));
        std::mt19937 local(rng_());
        return randomBytes(local, static_cast<std::size_t>(pick(4) == 0 ? 0 : pick(2500)));
    }

    void record(Model& m, const std::string& path, const Bytes& data) {
        m.files[path] = data;
        std::string prefix;
        std::size_t start = 0;
        for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
            prefix = path.substr(0, slash);
            const std::string seg = path.substr(start, slash - start);
            if (seg.size() > 4 && seg.compare(seg.size() - 4, 4, ".rpf") == 0) m.archives.insert(prefix);
            else m.folders.insert(prefix);
        }
    }

    std::mt19937& rng() { return rng_; }

private:
    std::mt19937 rng_;
};

TEST_F(RpfWriter, RandomTreesRoundTripThroughTheReader) {
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TreeGen gen(seed);
        Model model;
        std::vector<rpf::FileChange> changes;
        const int count = 3 + gen.pick(30);
        for (int i = 0; i < count; ++i) {
            const std::string path = gen.newPath();
            const Bytes data = gen.content(path);
            if (gen.pick(5) == 0) {
                const fs::path file = tmp / ("src_" + std::to_string(seed) + "_" + std::to_string(i));
                tmp.write(file.filename(), std::string(data.begin(), data.end()));
                changes.push_back(addFile(gen.mixCase(path), file));
            } else {
                changes.push_back(add(gen.mixCase(path), data));
            }
            gen.record(model, path, data);
        }
        const fs::path first = tmp / "out" / ("first_" + std::to_string(seed) + ".rpf");
        ASSERT_TRUE(rpf::createArchive(first, changes, error)) << error;
        Listing l = list(first, model.archives);
        ASSERT_EQ(l.files, model.files);
        ASSERT_EQ(l.folders, model.folders);
        for (const auto& name : l.storedNames) EXPECT_EQ(name, platform::asciiLower(name));

        // Then a copy with additions, replacements and removals.
        changes.clear();
        const int edits = 1 + gen.pick(12);
        for (int i = 0; i < edits; ++i) {
            const int kind = gen.pick(3);
            if (kind < 2 || model.files.empty()) {
                std::string path = gen.newPath();
                if (kind == 1 && !model.files.empty()) {
                    auto it = model.files.begin();
                    std::advance(it, gen.pick(static_cast<int>(model.files.size())));
                    path = it->first;
                }
                const Bytes data = gen.content(path);
                changes.push_back(add(gen.mixCase(path), data));
                gen.record(model, path, data);
            } else {
                auto it = model.files.begin();
                std::advance(it, gen.pick(static_cast<int>(model.files.size())));
                changes.push_back(removal(gen.mixCase(it->first)));
                model.files.erase(it);
            }
        }
        const fs::path second = tmp / "out" / ("second_" + std::to_string(seed) + ".rpf");
        ASSERT_TRUE(rpf::copyWithChanges(first, changes, second, error)) << error;
        l = list(second, model.archives);
        EXPECT_EQ(l.files, model.files);
        EXPECT_EQ(l.folders, model.folders);
        EXPECT_TRUE(workLeftovers().empty());
    }
}

// Copies of more than 1 MiB only make the destination long enough: the data
// of a file of gigabytes need not be written to test where the next one lands.
class SparseLayer : public rpf::FileLayer {
public:
    std::error_code copyRange(int in, std::uint64_t inOffset, int out, std::uint64_t outOffset,
                              std::size_t size) override {
        platform::FileStatus st;
        if (const int err = platform::statFd(out, st)) return std::error_code(err, std::generic_category());
        if (st.size < outOffset + size)
            if (const int err = platform::truncateFd(out, outOffset + size)) return std::error_code(err, std::generic_category());
        return {};
    }
};

// The last block a file may start at is 0x7FFFFE: a binary file at 0x7FFFFF
// would write the folder mark and be read back as a folder.
TEST_F(RpfWriter, NoFileStartsAtTheBlockThatSpellsTheFolderMark) {
    // Root, "a.bin", "b.txt": the tables end below 512, so "a.bin" starts at
    // block 1 and "b.txt" right after it.
    const struct {
        std::uint64_t bigSize;
        bool ok;
    } rows[] = {{0x7FFFFDull * 512, true}, {0x7FFFFEull * 512, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bigSize);
        const fs::path big = tmp / "big.bin";
        {
            std::ofstream(big, std::ios::binary | std::ios::trunc);
        }
        ASSERT_EQ(testsupport::setFileSize(big, row.bigSize), 0);
        SparseLayer layer;
        const bool ok = rpf::createArchive(dest, {addFile("a.bin", big), addText("b.txt", "b")}, error, nullptr,
                                           nullptr, &layer);
        ASSERT_EQ(ok, row.ok) << error;
        if (!ok) {
            EXPECT_EQ(error, "The archive becomes too large for the RPF7 format");
            EXPECT_TRUE(outFolderExpecting({}).empty());
            continue;
        }
        RpfReader reader;
        ASSERT_TRUE(reader.open(dest));
        const RpfEntry* b = reader.findEntry("b.txt");
        ASSERT_TRUE(b);
        EXPECT_FALSE(b->isFolder());
        EXPECT_EQ(b->offset, 0x7FFFFEull * 512);
        Bytes data;
        ASSERT_TRUE(reader.readFile("b.txt", data));
        EXPECT_EQ(data, bytesOf("b"));
        fs::remove(dest);
    }
}

// The reader walks folders kRpfMaxDepth levels below the root; the writer
// makes nothing deeper than that.
TEST_F(RpfWriter, PathsDeeperThanTheReaderWalksAreRefused) {
    std::string deepest;
    for (int i = 0; i < kRpfMaxDepth; ++i) deepest += "d/";
    ASSERT_TRUE(rpf::createArchive(dest, {addText(deepest + "f.txt", "deep")}, error)) << error;
    {
        RpfReader reader;
        ASSERT_TRUE(reader.open(dest));
        EXPECT_EQ(reader.integrityReport().status, 1);
        Bytes data;
        ASSERT_TRUE(reader.readFile(deepest + "f.txt", data));
        EXPECT_EQ(data, bytesOf("deep"));
    }
    // Closed first: a file still open keeps its name on Windows until it is closed.
    fs::remove(dest);

    EXPECT_FALSE(rpf::createArchive(dest, {addText(deepest + "e/f.txt", "too deep")}, error));
    EXPECT_EQ(error, "The path is nested too deep for the archive: " + deepest + "e/f.txt");
    EXPECT_TRUE(outFolderExpecting({}).empty());
    // The count starts again inside a nested archive.
    ASSERT_TRUE(rpf::createArchive(dest, {addText("x/inner.rpf/" + deepest + "f.txt", "deep")}, error)) << error;
}

// A copy keeps what the reader reaches: an archive with entries that no folder
// reaches is not copied, rather than losing them without a word.
TEST_F(RpfWriter, ArchivesWithUnreachableEntriesAreNotCopied) {
    // The root lists one child of three.
    const fs::path source = testsupport::rpfRaw({testsupport::rpfFolderWords(0, 1, 1), testsupport::rpfFileWords(1, 0, 0, 0), testsupport::rpfFileWords(3, 0, 0, 0)},
                                   std::string("\0a\0b\0", 5))
                                .writeTo(tmp / "src.rpf");
    EXPECT_FALSE(rpf::copyWithChanges(source, {addText("c.txt", "c")}, dest, error));
    EXPECT_EQ(error, "The archive " + source.string() +
                         " has entries that cannot be reached from its root folder; a copy would lose them");
    EXPECT_TRUE(outFolderExpecting({}).empty());
    // The same inside a nested archive that is changed.
    const fs::path outer = testsupport::RpfBuilder().file("in.rpf", readBytes(source)).build().writeTo(tmp / "outer.rpf");
    EXPECT_FALSE(rpf::copyWithChanges(outer, {addText("in.rpf/c.txt", "c")}, dest, error));
    EXPECT_EQ(error, "The archive in.rpf has entries that cannot be reached from its root folder; a copy would lose them");
    EXPECT_TRUE(outFolderExpecting({}).empty());
    EXPECT_TRUE(workLeftovers().empty());
}

// An entry without a name cannot be written into a valid archive: such an
// archive is not copied, at the top or nested.
TEST_F(RpfWriter, ArchivesWithNamelessEntriesAreNotCopied) {
    const fs::path source = testsupport::rpfRaw({testsupport::rpfFolderWords(0, 1, 2), testsupport::rpfFileWords(0, 0, 0, 0),
                                                 testsupport::rpfFileWords(1, 0, 0, 0)},
                                                std::string("\0a\0", 3))
                                .writeTo(tmp / "src.rpf");
    const std::string text = " has entries without a name; a copy would not be a valid archive";
    EXPECT_FALSE(rpf::copyWithChanges(source, {addText("c.txt", "c")}, dest, error));
    EXPECT_EQ(error, "The archive " + source.string() + text);
    EXPECT_TRUE(outFolderExpecting({}).empty());
    const fs::path outer = testsupport::RpfBuilder().file("in.rpf", readBytes(source)).build().writeTo(tmp / "outer.rpf");
    EXPECT_FALSE(rpf::copyWithChanges(outer, {addText("in.rpf/c.txt", "c")}, dest, error));
    EXPECT_EQ(error, "The archive in.rpf" + text);
    EXPECT_TRUE(outFolderExpecting({}).empty());
    EXPECT_TRUE(workLeftovers().empty());
}

// Writes the changes of failScenario() from the archive args[0] to args[1],
// ending the process at its first write to its side file.
const testsupport::ChildBody kKilledWriter("rpf-writer-killed", [](const testsupport::ChildArgs& args) {
    FaultLayer layer;
    layer.onCreate = [&](const fs::path& p) {
        if (p.filename().string().rfind(".new.rpf.", 0) == 0) layer.onWrite = [] { platform::endProcessNow(86); };
    };
    std::string error;
    rpf::copyWithChanges(fs::path(args.at(0)), failChanges(), fs::path(args.at(1)), error, nullptr, nullptr, &layer);
    return 0;
});

// Holds the side file args[0] as a live writer does, and a new work folder
// in the work root args[1] named from the prefix args[2].
const testsupport::ChildBody kLiveWriterHolds("rpf-writer-live-holds", [](const testsupport::ChildArgs& args) -> int {
    int err = 0;
    const int side = platform::openPath(fs::path(args.at(0)), platform::Open::read, err).release();
    platform::HeldFolder work;  // kept: the process ends only when it is killed
    const bool took = side >= 0 && platform::tryLockExclusive(side) == 0 && !work.make(fs::path(args.at(1)), args.at(2));
    testsupport::holderReady(took);
});

// A writer killed midway leaves its side file and its work folder; the next
// write to that destination removes both, and nothing a live writer holds.
TEST_F(RpfWriter, LeftoversOfAKilledWriterGoAtTheNextWrite) {
    const FailScenario s = failScenario(tmp);
    const auto killed = testsupport::runChild(kKilledWriter, {s.source.string(), dest.string()});
    ASSERT_TRUE(killed.crashed());
    const auto left = outFolder();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".new.rpf.vintrel-rpf.", 0), 0u) << left[0];
    // It made no work folder; one an earlier version's killed writer left
    // (no process holds it) goes too.
    EXPECT_TRUE(workLeftovers().empty());
    const fs::path oldWork = platform::workRootPath() / "vintrel_rpf_20261214_181701_XyZxyZ";
    fs::create_directories(oldWork);
    writeBytes(oldWork / "nested_1.rpf", bytesOf("half an archive"));

    // A live writer's side file and work folder of the same shape, held.
    tmp.write("out/.new.rpf.vintrel-rpf.0123456789ab.tmp", "in progress");
    testsupport::HolderChild live(kLiveWriterHolds, {(tmp / "out/.new.rpf.vintrel-rpf.0123456789ab.tmp").string(),
                                                     platform::workRootPath().string(), "vintrel_rpf_live"});
    ASSERT_TRUE(live.took());
    // Another destination's side file is not this write's business.
    tmp.write("out/.other.rpf.vintrel-rpf.0123456789ab.tmp", "someone else's");

    ASSERT_TRUE(rpf::copyWithChanges(s.source, s.changes, dest, error)) << error;
    EXPECT_EQ(outFolder(), (std::vector<std::string>{".new.rpf.vintrel-rpf.0123456789ab.tmp",
                                                     ".other.rpf.vintrel-rpf.0123456789ab.tmp", "new.rpf"}));
    const std::vector<std::string> after = workLeftovers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].rfind("vintrel_rpf_live", 0), 0u) << after[0];
    live.kill();
    rpf::removeLeftoverWorkFolders();
    EXPECT_TRUE(workLeftovers().empty());
}

}  // namespace
