// In-place replacement of one file: the bytes it appends and rewrites, its
// refusals, the restore after a failure (and a failed restore), and an
// archive that still opens with the old or the new content when the process
// dies at any write.
#include <gtest/gtest.h>
#include <fstream>

#include <map>

#include "platform/testing_process.h"
#include "platform/winerror.h"
#include "rpf/rpf_check.h"
#include "rpf/rpf_reader.h"
#include "rpf/rpf_replace.h"
#include "support/crash.h"
#include "support/file_size.h"
#include "support/rpf_fixture.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::bytesOf;

namespace {

constexpr const char* kTarget = "common/data/dlclist.xml";

Bytes readBytes(const fs::path& p) {
    const std::string s = testsupport::readAll(p);
    return Bytes(s.begin(), s.end());
}

std::uint64_t up512(std::uint64_t v) { return (v + 511) / 512 * 512; }

// Counts the file calls; fails the N-th (and optionally one more during the
// restore), ends the process at the N-th, or garbles the new data.
class ReplaceLayer : public rpf::FileLayer {
public:
    long failAt = -1;
    long failAgainAt = -1;
    long killAt = -1;
    long calls = 0;
    std::size_t garbleSize = 0;  // a write of exactly this many bytes is garbled
    std::string kinds;           // one letter per call: o open, w write, s sync, t truncate, c close

    // What reached the file, in order: writes, cuts and flushes.
    struct Op {
        char kind;
        std::uint64_t offset;
        Bytes data;
    };
    std::vector<Op> ops;

    std::error_code openReadWrite(const fs::path& path, platform::UniqueFd& out) override {
        kinds += 'o';
        if (auto ec = step()) return ec;
        return FileLayer::openReadWrite(path, out);
    }
    std::error_code writeAt(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
        kinds += 'w';
        if (auto ec = step()) return ec;
        const auto* p = static_cast<const std::uint8_t*>(data);
        ops.push_back({'w', offset, Bytes(p, p + size)});
        if (garbleSize && size == garbleSize) {
            Bytes copy(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
            copy[size / 2] ^= 0x5A;
            return FileLayer::writeAt(fd, offset, copy.data(), size);
        }
        return FileLayer::writeAt(fd, offset, data, size);
    }
    std::error_code sync(int fd) override {
        kinds += 's';
        if (auto ec = step()) return ec;
        ops.push_back({'s', 0, {}});
        return FileLayer::sync(fd);
    }
    std::error_code truncate(int fd, std::uint64_t size) override {
        kinds += 't';
        if (auto ec = step()) return ec;
        ops.push_back({'t', size, {}});
        return FileLayer::truncate(fd, size);
    }
    std::error_code close(platform::UniqueFd& fd) override {
        kinds += 'c';
        if (auto ec = step()) {
            fd.reset();
            return ec;
        }
        return FileLayer::close(fd);
    }

private:
    std::error_code step() {
        ++calls;
        if (calls == killAt) platform::endProcessNow(86);
        if (calls == failAt || calls == failAgainAt) return platform::winError(platform::kErrIoDevice);
        return {};
    }
};

class RpfReplace : public ::testing::Test {
protected:
    void SetUp() override {
        auto image = testsupport::RpfBuilder()
                         .file(kTarget, "<SMandatoryPacksData>old</SMandatoryPacksData>")
                         .compressedFile("common/data/packed.meta", Bytes(4000, 'p'))
                         .resource("x/tex.ytd", testsupport::makeResource(1u << 27, 0, Bytes(512, 9)))
                         .file("pack.rpf", testsupport::RpfBuilder().file("q.txt", "q").build().bytes)
                         .file("other.txt", "other")
                         .encryption(0)
                         .build();
        // Unused bytes at the end: the archive's length is no multiple of 512.
        image.put(image.bytes.size(), bytesOf("tail!!!"));
        archive = image.writeTo(tmp / "update.rpf");
        before = readBytes(archive);
        ASSERT_NE(before.size() % 512, 0u);
        oldData = bytesOf("<SMandatoryPacksData>old</SMandatoryPacksData>");
        newData.assign(1000, 'n');
        others = filesOf(archive);
    }

    // Every file of the archive but the target (checks the archive's integrity).
    std::map<std::string, Bytes> filesOf(const fs::path& p, bool withTarget = false) {
        std::map<std::string, Bytes> out;
        RpfReader r;
        EXPECT_TRUE(r.open(p));
        EXPECT_EQ(r.integrityReport().status, 1);
        r.forEachFile([&](const std::string& path, const RpfEntry& e) {
            if (!withTarget && path == kTarget) return;
            Bytes d;
            EXPECT_TRUE(r.readFileData(e, d)) << path;
            out[path] = d;
        });
        return out;
    }

    Bytes target() {
        RpfReader r;
        Bytes d;
        EXPECT_TRUE(r.open(archive) && r.readFile(kTarget, d));
        return d;
    }

    testsupport::TempDir tmp;
    fs::path archive;
    Bytes before, oldData, newData;
    std::map<std::string, Bytes> others;
    std::string error;
};

TEST_F(RpfReplace, AppendsTheDataAndRewritesOnlyTheEntry) {
    RpfReader r0;
    ASSERT_TRUE(r0.open(archive));
    std::size_t index = 0;
    for (; index < r0.entries().size(); ++index)
        if (r0.entries()[index].name() == "dlclist.xml") break;
    const std::uint64_t entryPos = 16 * (index + 1);
    r0.close();

    ASSERT_TRUE(rpf::replaceInPlace(archive, "COMMON\\DATA\\DLCLIST.XML", newData, error)) << error;
    EXPECT_TRUE(error.empty());
    const Bytes after = readBytes(archive);
    const std::uint64_t block = up512(before.size()) / 512;
    ASSERT_EQ(after.size(), up512(before.size()) + up512(newData.size()));
    // Old bytes unchanged but the one entry; zeros up to the new block; data; zeros.
    for (std::uint64_t i = 0; i < before.size(); ++i)
        if (i < entryPos || i >= entryPos + 16) {
            ASSERT_EQ(after[i], before[i]) << i;
        }
    for (std::uint64_t i = before.size(); i < block * 512; ++i) ASSERT_EQ(after[i], 0) << i;
    EXPECT_TRUE(std::equal(newData.begin(), newData.end(), after.begin() + static_cast<long>(block * 512)));
    for (std::uint64_t i = block * 512 + newData.size(); i < after.size(); ++i) ASSERT_EQ(after[i], 0) << i;
    // The entry: same name offset, stored, at the new block, new size, not encrypted.
    EXPECT_EQ(after[entryPos], before[entryPos]);
    EXPECT_EQ(after[entryPos + 1], before[entryPos + 1]);
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | after[entryPos + i];
    EXPECT_EQ((word >> 16) & 0xFFFFFF, 0u);
    EXPECT_EQ(word >> 40, block);
    EXPECT_EQ(after[entryPos + 8] | after[entryPos + 9] << 8, 1000);
    EXPECT_EQ(after[entryPos + 12], 0);

    EXPECT_EQ(target(), newData);
    EXPECT_EQ(filesOf(archive), others);

    // A compressed file may be replaced too; it becomes a stored one.
    ASSERT_TRUE(rpf::replaceInPlace(archive, "common/data/packed.meta", bytesOf("short"), error)) << error;
    RpfReader r;
    ASSERT_TRUE(r.open(archive));
    EXPECT_FALSE(r.findEntry("common/data/packed.meta")->compressed);
    Bytes d;
    ASSERT_TRUE(r.readFile("common/data/packed.meta", d));
    EXPECT_EQ(d, bytesOf("short"));
    EXPECT_EQ(r.readFile(kTarget, d) ? d : Bytes{}, newData);
}

TEST_F(RpfReplace, RefusalsLeaveTheArchiveUntouched) {
    const auto encrypted = testsupport::RpfBuilder().encryption(0x0FEFFFFFu).build().writeTo(tmp / "enc.rpf");
    const fs::path junk = tmp.write("junk.rpf", "no archive here");
    struct Case {
        fs::path file;
        std::string path;
        Bytes data;
        std::string text;
    };
    const std::vector<Case> cases{
        {archive, "x/tex.ytd", newData, "x/tex.ytd is not a regular file and cannot be replaced in place"},
        {archive, "Common/Data", newData, "Common/Data is not a regular file and cannot be replaced in place"},
        {archive, "pack.rpf/q.txt", newData, "pack.rpf/q.txt does not exist in the archive"},
        {archive, "common/nope.xml", newData, "common/nope.xml does not exist in the archive"},
        {archive, "other.txt/below", newData, "other.txt/below does not exist in the archive"},
        {archive, kTarget, {}, "Invalid file size"},
        {tmp / "missing.rpf", kTarget, {}, "Invalid file size"},
        {archive, "common/../other.txt", newData, "Invalid path in the archive: common/../other.txt"},
        {archive, "", newData, "Invalid path in the archive: "},
        {encrypted, kTarget, newData, "The archive " + encrypted.string() + " is encrypted and cannot be changed"},
        {junk, kTarget, newData, "Could not open the archive " + junk.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(rpf::replaceInPlace(c.file, c.path, c.data, error));
        EXPECT_EQ(error, c.text);
        EXPECT_EQ(readBytes(archive), before);
    }
}

TEST_F(RpfReplace, ReadBackThatDiffersIsRestored) {
    ReplaceLayer layer;
    layer.garbleSize = newData.size();
    EXPECT_FALSE(rpf::replaceInPlace(archive, kTarget, newData, error, &layer));
    EXPECT_EQ(error, "Could not write to the archive - it has been restored");
    EXPECT_EQ(readBytes(archive), before);
}

TEST_F(RpfReplace, EveryFailureIsRestoredAndAFailedRestoreIsSaidSo) {
    ReplaceLayer counter;
    {
        const Bytes saved = before;
        ASSERT_TRUE(rpf::replaceInPlace(archive, kTarget, newData, error, &counter)) << error;
        archive = testsupport::RpfImage{saved, {}}.writeTo(archive);
    }
    const std::string openText = "Could not open the archive for writing (is another program using it?)";
    int restoredCases = 0, unrestoredCases = 0;
    for (long k = 1; k <= counter.calls; ++k) {
        // 0: the restore works; 1..4: its entry write, flush, cut or last flush fails.
        for (long again = 0; again <= 4; ++again) {
            SCOPED_TRACE("call " + std::to_string(k) + ", restore step " + std::to_string(again));
            ReplaceLayer layer;
            layer.failAt = k;
            layer.failAgainAt = again ? k + again : -1;
            const bool ok = rpf::replaceInPlace(archive, kTarget, newData, error, &layer);
            if (ok) {
                // Only the closing call of a finished replacement can fail unnoticed.
                EXPECT_EQ(k, counter.calls);
                EXPECT_EQ(target(), newData);
            } else if (error == openText) {
                EXPECT_EQ(k, 1);
                EXPECT_EQ(readBytes(archive), before);
            } else if (again == 0) {
                EXPECT_EQ(error, "Could not write to the archive - it has been restored");
                EXPECT_EQ(readBytes(archive), before);
                ++restoredCases;
            } else {
                EXPECT_EQ(error, "Could not write to the archive, and it could not be restored to its previous state: " +
                                     archive.string());
                ++unrestoredCases;
            }
            archive = testsupport::RpfImage{before, {}}.writeTo(archive);
        }
    }
    EXPECT_GT(restoredCases, 0);
    EXPECT_GT(unrestoredCases, 0);
}

// Replaces the target of the archive args[0] with the bytes of the file
// args[1], ending the process at file call args[2] (after an injected
// failure at call args[3], when not -1).
const testsupport::ChildBody kReplaceEnded("rpf-replace-ended", [](const testsupport::ChildArgs& args) {
    ReplaceLayer layer;
    layer.killAt = std::stol(args.at(2));
    layer.failAt = std::stol(args.at(3));
    std::ifstream in(fs::path(args.at(1)), std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string err;
    return rpf::replaceInPlace(fs::path(args.at(0)), kTarget, data, err, &layer) ? 0 : 1;
});

// Runs the replacement in a child that ends itself at the `killAt`-th file
// call (after an injected failure at `failAt`, when given). Returns the
// child's exit code: 86 when it was ended there.
int runChild(const fs::path& archive, const Bytes& data, long killAt, long failAt) {
    const fs::path dataFile = archive.parent_path() / "replacement.bin";
    {
        std::ofstream out(dataFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const testsupport::ChildEnd end = testsupport::runChild(
        kReplaceEnded, {archive.string(), dataFile.string(), std::to_string(killAt), std::to_string(failAt)});
    return end.exited ? end.exitCode : -1;
}

TEST_F(RpfReplace, DyingAtAnyWriteLeavesTheOldOrTheNewContent) {
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("ended at call " + std::to_string(n));
        const int status = runChild(archive, newData, n, -1);
        ASSERT_TRUE(status == 86 || status == 0) << status;
        const Bytes now = target();
        EXPECT_TRUE(now == oldData || now == newData);
        EXPECT_EQ(filesOf(archive), others);
        if (status == 0) {
            EXPECT_EQ(now, newData);
            break;
        }
        archive = testsupport::RpfImage{before, {}}.writeTo(archive);
    }
    EXPECT_GE(n, 6);  // appends, flush, entry, flush were all walked
}

TEST_F(RpfReplace, DyingDuringARestoreLeavesTheOldOrTheNewContent) {
    ReplaceLayer counter;
    ASSERT_TRUE(rpf::replaceInPlace(archive, kTarget, newData, error, &counter)) << error;
    archive = testsupport::RpfImage{before, {}}.writeTo(archive);
    for (long k = 2; k <= counter.calls; ++k) {
        for (long j = 1; j <= 4; ++j) {
            SCOPED_TRACE("failed at " + std::to_string(k) + ", ended " + std::to_string(j) + " calls later");
            const int status = runChild(archive, newData, k + j, k);
            ASSERT_TRUE(status == 86 || status == 1 || status == 0) << status;
            const Bytes now = target();
            EXPECT_TRUE(now == oldData || now == newData);
            EXPECT_EQ(filesOf(archive), others);
            archive = testsupport::RpfImage{before, {}}.writeTo(archive);
        }
    }
}

}  // namespace

namespace {

// A power cut after the first `n` operations: what was flushed is on disk,
// any of the later writes and cuts may or may not be.
TEST_F(RpfReplace, APowerCutAtAnyPointLeavesTheOldOrTheNewContent) {
    // A plain run, and one whose last flush fails so that the old entry and
    // length are put back.
    ReplaceLayer plain;
    ASSERT_TRUE(rpf::replaceInPlace(archive, kTarget, newData, error, &plain)) << error;
    archive = testsupport::RpfImage{before, {}}.writeTo(archive);
    ReplaceLayer restoring;
    restoring.failAt = static_cast<long>(plain.kinds.rfind('s')) + 1;
    ASSERT_FALSE(rpf::replaceInPlace(archive, kTarget, newData, error, &restoring));
    ASSERT_EQ(error, "Could not write to the archive - it has been restored");
    ASSERT_EQ(readBytes(archive), before);

    const fs::path image = tmp / "after_cut.rpf";
    for (const ReplaceLayer* run : {&plain, &restoring}) {
        const auto& ops = run->ops;
        for (std::size_t n = 0; n <= ops.size(); ++n) {
            std::size_t flushed = 0;  // ops before the last flush among the first n
            for (std::size_t i = 0; i < n; ++i)
                if (ops[i].kind == 's') flushed = i + 1;
            std::vector<std::size_t> pending;
            for (std::size_t i = flushed; i < n; ++i)
                if (ops[i].kind != 's') pending.push_back(i);
            ASSERT_LE(pending.size(), 4u);
            for (unsigned mask = 0; mask < (1u << pending.size()); ++mask) {
                SCOPED_TRACE("ops " + std::to_string(n) + ", landed " + std::to_string(mask));
                Bytes disk = before;
                auto apply = [&disk](const ReplaceLayer::Op& op) {
                    if (op.kind == 't') {
                        disk.resize(op.offset);
                    } else if (op.kind == 'w') {
                        if (disk.size() < op.offset + op.data.size()) disk.resize(op.offset + op.data.size());
                        std::copy(op.data.begin(), op.data.end(), disk.begin() + static_cast<long>(op.offset));
                    }
                };
                for (std::size_t i = 0; i < flushed; ++i) apply(ops[i]);
                for (std::size_t k = 0; k < pending.size(); ++k)
                    if (mask & (1u << k)) apply(ops[pending[k]]);
                testsupport::RpfImage{disk, {}}.writeTo(image);
                RpfReader r;
                Bytes now;
                ASSERT_TRUE(r.open(image));
                ASSERT_TRUE(r.readFile(kTarget, now));
                EXPECT_TRUE(now == oldData || now == newData);
                if (run == &restoring && n == ops.size()) {
                    EXPECT_EQ(disk, before);
                }
            }
        }
    }
}

// New data may start at block 0x7FFFFE at the latest: at 0x7FFFFF the entry
// would spell the folder mark. An archive that ends there is "too large".
TEST_F(RpfReplace, NewDataNeverStartsAtTheBlockThatSpellsTheFolderMark) {
    const struct {
        std::uint64_t length;
        bool ok;
    } rows[] = {{0x7FFFFEull * 512, true}, {0x7FFFFEull * 512 + 1, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        ASSERT_EQ(testsupport::setFileSize(archive, row.length), 0);
        const bool ok = rpf::replaceInPlace(archive, kTarget, newData, error);
        ASSERT_EQ(ok, row.ok) << error;
        if (!ok) {
            EXPECT_EQ(error, "The archive is too large to be extended");
            EXPECT_EQ(fs::file_size(archive), row.length);
            EXPECT_EQ(target(), oldData);
            continue;
        }
        EXPECT_EQ(target(), newData);
        RpfReader r;
        ASSERT_TRUE(r.open(archive));
        EXPECT_EQ(r.findEntry(kTarget)->offset, 0x7FFFFEull * 512);
        // Back to the small archive for the next row.
        std::ofstream(archive, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
    }
}

}  // namespace
