// RPF7 archive benchmark steps, timed one by one by bench/rpf.sh.
//
//   bench_rpf generate <folder>      writes <folder>/big.rpf once: 100,000 files
//                                    in 100 folders, about 2 GiB of data, made
//                                    by the archive writer from 1,000 source
//                                    files of 0 to 43 KB (each used 100 times),
//                                    added to a seed archive of 5,000
//                                    compressed files, 2,000 resources and 8
//                                    nested archives of 1,000 files each
//   bench_rpf list <archive>         opens the archive and lists every file
//   bench_rpf read <archive>         reads every file's data
//   bench_rpf rebuild <archive> <destination>
//                                    writes a copy with one file replaced at
//                                    the top and one inside a nested archive
//   bench_rpf huge <folder>          writes <folder>/huge.rpf once (1,000
//                                    folders of 1,998 empty files: the most
//                                    entries an archive may have), then opens
//                                    it and prints the time and the memory
//                                    the open reader holds per entry
//
// Each step prints one line "<step> <seconds> <detail>".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rpf/rpf_reader.h"
#include "rpf/rpf_writer.h"
#include "support/rpf_fixture.h"

namespace fs = std::filesystem;

namespace {

// Together with kFilesPerFolder this gives 100 * 1000 = 100,000 plain files. list() works out the
// count it expects from these same constants, so an archive made with other values fails there.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kSources = 1000;
// The mean source is 499.5 * 43, about 21,479 bytes, so 100,000 files come to 2,147,850,000 bytes,
// or about 2 GiB.
constexpr std::size_t kSizeStep = 43;  // source i holds i * 43 bytes: 0 .. 42,957
// The first line of big.stamp, which generate() compares to decide whether big.rpf can be kept. It
// is plain text, not derived from the constants, so change it along with any constant or content
// that shapes the archive, or the old big.rpf stays in use.
constexpr const char* kStamp = "rpf-bench v2 100000x2GiB+compressed+resources+nested";
constexpr int kCompressed = 5000;
constexpr int kResources = 2000;
constexpr int kNested = 8;
constexpr int kNestedFiles = 1000;

// The seed: entries of the kinds the writer only copies (compressed files,
// resources) and nested archives, made with the test fixture builder.
testsupport::Bytes seedArchive(std::mt19937_64& rng) {
    using testsupport::Bytes;
    // Captures the generator by reference, so each call draws on from where the last one stopped.
    // Reordering the loops below, or the calls in them, changes the bytes of every entry that
    // follows.
    auto text = [&](std::size_t n) {
        // Words from a small vocabulary: compresses about 3:1, as game data does.
        static const char* const kWords[] = {"vehicle", "handling", "model", "<Item>", "</Item>", "0.500000",
                                             "texture", "drawable", "lod", "\n", "collision", "archetype"};
        // The loop body is one comma expression that adds a word and a space. It stops at n or a
        // little past it, and the resize then cuts the last word, so the result is exactly n
        // bytes.
        std::string out;
        while (out.size() < n) out += kWords[rng() % 12], out += ' ';
        out.resize(n);
        return Bytes(out.begin(), out.end());
    };
    testsupport::RpfBuilder seed;
    for (int i = 0; i < kCompressed; ++i) {
        char name[64];
        // The remainder picks the folder and the quotient the file: i = 123 gives
        // packed/p23/f002.meta. That makes 50 folders of 100 files with no name used twice.
        std::snprintf(name, sizeof name, "packed/p%02d/f%03d.meta", i % 50, i / 50);
        // Text sizes cycle through 16 steps, from 4,096 to 19,456 bytes.
        seed.compressedFile(name, text(4096 + (i % 16) * 1024));
    }
    for (int i = 0; i < kResources; ++i) {
        char name[64];
        // The same split over 20 folders of 100: i = 45 gives models/m05/m002.ydr.
        std::snprintf(name, sizeof name, "models/m%02d/m%03d.ydr", i % 20, i / 20);
        // Each resource is made from 128 KiB of text, so the 2,000 of them take 250 MiB of text,
        // the largest share of the seed.
        seed.resource(name, testsupport::makeResource(0x10, 0, text(131072)));
    }
    for (int n = 0; n < kNested; ++n) {
        // A new builder for each pass keeps the nested archives apart. They use the same inner
        // names, but their contents differ because the generator has moved on.
        testsupport::RpfBuilder inner;
        for (int f = 0; f < kNestedFiles; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "data/f%05d.xml", f);
            // Sizes run from 2,048 to 5,632 bytes in steps of 512.
            inner.file(name, text(2048 + (f % 8) * 512));
        }
        char name[64];
        std::snprintf(name, sizeof name, "dlc/pack%02d.rpf", n);
        // The finished inner archive goes in as the content of an ordinary file. Its .rpf ending
        // is what list() counts nested archives by, and rebuild() addresses a file inside
        // pack03.rpf.
        seed.file(name, inner.build().bytes);
    }
    return seed.build().bytes;
}

// Seconds on a clock that never steps back. Its zero point is arbitrary, so only the difference of
// two calls means anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns 1 so that a step can report and leave with "return fail(...)". The text goes to stderr,
// which keeps stdout to the result line.
int fail(const std::string& what) {
    std::fprintf(stderr, "bench_rpf: %s\n", what.c_str());
    return 1;
}

// Makes the sources, builds the seed and lets the writer add the sources to it. Only the writer's
// call is timed; the preparation before it is not.
int generate(const fs::path& folder) {
    const fs::path archive = folder / "big.rpf";
    const fs::path stamp = folder / "big.stamp";
    {
        // A missing stamp leaves the line empty, which never equals kStamp, so the archive is
        // made. The inner block closes the stream before the stamp is removed below.
        std::ifstream in(stamp);
        std::string line;
        std::getline(in, line);
        if (line == kStamp && fs::exists(archive)) {
            std::printf("generate 0 cached %s\n", archive.c_str());
            return 0;
        }
    }
    // The old stamp goes before any work starts, so a run that stops halfway can't leave a stamp
    // that vouches for a partial big.rpf.
    fs::remove(stamp);
    const fs::path sources = folder / "sources";
    fs::create_directories(sources);
    // A fixed seed gives the same number sequence on every run. The sources are drawn first and
    // the seed archive continues the same sequence.
    std::mt19937_64 rng(20240607);
    std::vector<fs::path> files;
    for (int i = 0; i < kSources; ++i) {
        // Source 0 is an empty file; read() has a condition that allows for it.
        std::string data(static_cast<std::size_t>(i) * kSizeStep, '\0');
        // Fills eight bytes per draw. The minimum shortens the last step so the string keeps its
        // length: at 43 bytes the step at k = 40 replaces 3 bytes.
        for (std::size_t k = 0; k < data.size(); k += 8) {
            const std::uint64_t v = rng();
            data.replace(k, std::min<std::size_t>(8, data.size() - k), reinterpret_cast<const char*>(&v),
                         std::min<std::size_t>(8, data.size() - k));
        }
        files.push_back(sources / ("s" + std::to_string(i) + ".bin"));
        std::ofstream out(files.back(), std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) return fail("cannot write " + files.back().string());
    }
    std::vector<rpf::FileChange> changes;
    changes.reserve(static_cast<std::size_t>(kFolders) * kFilesPerFolder);
    for (int d = 0; d < kFolders; ++d) {
        for (int f = 0; f < kFilesPerFolder; ++f) {
            rpf::FileChange c;
            char name[64];
            // rebuild() replaces dir050/file00500.bin by name, so a change to this pattern must be
            // made there too.
            std::snprintf(name, sizeof name, "dir%03d/file%05d.bin", d, f);
            c.path = name;
            // 104729 shares no factor with 1000, so the 1,000 files of a folder use each source
            // exactly once, and d only shifts the order. With d = 1 and f = 2 the sum is 217,377,
            // which picks source 377. The largest sum, 105,408,252, fits an int.
            c.source = files[static_cast<std::size_t>((d * 7919 + f * 104729) % kSources)];
            changes.push_back(std::move(c));
        }
    }
    const fs::path seedPath = folder / "seed.rpf";
    {
        // The block frees the in-memory seed before the clock starts; the writer gets the seed by
        // its path.
        const testsupport::Bytes seed = seedArchive(rng);
        std::ofstream out(seedPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        if (!out) return fail("cannot write " + seedPath.string());
    }
    const double t0 = now();
    std::string error;
    if (!rpf::copyWithChanges(seedPath, changes, archive, error)) return fail(error);
    const double t1 = now();
    fs::remove(seedPath);
    // Written only after the writer has succeeded, since a matching stamp makes later runs skip
    // all of this.
    std::ofstream(stamp) << kStamp << "\n";
    std::printf("generate %.3f %llu bytes\n", t1 - t0, static_cast<unsigned long long>(fs::file_size(archive)));
    return 0;
}

// Times opening and walking the archive together. The result line is printed before the count is
// checked, so a wrong archive still shows its numbers and then exits with 1.
int list(const fs::path& archive) {
    const double t0 = now();
    RpfReader reader;
    if (!reader.open(archive)) return fail("cannot open " + archive.string());
    std::uint64_t count = 0, bytes = 0;
    std::uint64_t compressed = 0, resources = 0, nested = 0;
    reader.forEachFile([&](const std::string& path, const RpfEntry& e) {
        ++count;
        bytes += e.size + path.size();
        // Resources are tested first, so an entry that is both a resource and compressed counts
        // only as a resource.
        if (e.isResource()) ++resources;
        else if (e.compressed) ++compressed;
        // Independent of the two counts above. The length test keeps size() - 4 from wrapping
        // below zero and asks for at least one character before the ending.
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".rpf") == 0) ++nested;
    });
    const double t1 = now();
    std::printf("list %.3f %llu files (%llu compressed, %llu resources, %llu nested archives)\n", t1 - t0,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(compressed),
                static_cast<unsigned long long>(resources), static_cast<unsigned long long>(nested));
    // 100,000 + 5,000 + 2,000 + 8 = 107,008. A nested archive counts as one file; the files inside
    // it are not part of the sum.
    const std::uint64_t expected =
        static_cast<std::uint64_t>(kFolders) * kFilesPerFolder + kCompressed + kResources + kNested;
    return count == expected ? 0 : fail("wrong file count");
}

int read(const fs::path& archive) {
    const double t0 = now();
    RpfReader reader;
    if (!reader.open(archive)) return fail("cannot open " + archive.string());
    std::uint64_t count = 0, bytes = 0;
    bool ok = true;
    std::vector<std::uint8_t> data;
    reader.forEachFile([&](const std::string&, const RpfEntry& e) {
        // A failed read of an entry with size 0 is let through. Any other failure is only noted,
        // so the walk goes on and the error is reported after it.
        if (!reader.readFileData(e, data) && e.size != 0) ok = false;
        ++count;
        bytes += data.size();
    });
    const double t1 = now();
    if (!ok) return fail("a file could not be read");
    std::printf("read %.3f %llu bytes\n", t1 - t0, static_cast<unsigned long long>(bytes));
    return 0;
}

// Replaces two files that generate() puts into big.rpf with the same 24 bytes of text and times
// the writer's full copy.
int rebuild(const fs::path& archive, const fs::path& destination) {
    const std::string text = "changed by the benchmark";
    rpf::FileChange top, inNested;
    top.path = "dir050/file00500.bin";
    top.data.assign(text.begin(), text.end());
    // The path runs on through the nested archive's own name, so this change needs pack03.rpf
    // itself to be rewritten within the copy.
    inNested.path = "dlc/pack03.rpf/data/f00500.xml";
    inNested.data.assign(text.begin(), text.end());
    std::error_code ec;
    // Done before the clock starts. With the error code overload a destination that can't be
    // removed doesn't throw here.
    fs::remove(destination, ec);
    const double t0 = now();
    std::string error;
    if (!rpf::copyWithChanges(archive, {top, inNested}, destination, error)) return fail(error);
    const double t1 = now();
    std::printf("rebuild %.3f %llu bytes\n", t1 - t0, static_cast<unsigned long long>(fs::file_size(destination)));
    return 0;
}

// Resident memory now, in bytes (/proc/self/statm).
std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    // The first field is the total program size and is read only to reach the second, the resident
    // pages. If the file can't be read both stay 0.
    statm >> pages >> resident;
    // Turns pages into bytes on the assumption of 4 KiB pages.
    return resident * 4096;
}

// Builds the entry table directly with the fixture helpers, without the archive writer. An
// existing huge.rpf is used as it is, with no stamp to compare, so delete it after changing its
// layout.
int huge(const fs::path& folder) {
    constexpr std::uint32_t kHugeFolders = 1000, kHugeFiles = 1998;
    const fs::path archive = folder / "huge.rpf";
    // The root, 1,000 folders and 1,998,000 files make 1,999,001 entries.
    const std::uint32_t entryCount = 1 + kHugeFolders + kHugeFolders * kHugeFiles;
    if (!fs::exists(archive)) {
        // File names share the first 64 KiB of the name table (a file's name
        // offset has 16 bits); folder names follow.
        std::string names(1, '\0');
        // Offsets into the name table, which starts with a zero byte so that offset 0 is the
        // root's empty name. The files of all folders share one set of 1,998 names.
        std::vector<std::uint32_t> fileName, folderName;
        const auto addNames = [&](const char* format, std::uint32_t count, std::vector<std::uint32_t>& offsets) {
            for (std::uint32_t i = 0; i < count; ++i) {
                char n[32];
                std::snprintf(n, sizeof n, format, i);
                // The offset is taken before the name is appended, so it points at the name's
                // first character.
                offsets.push_back(static_cast<std::uint32_t>(names.size()));
                names += n;
                names += '\0';
            }
        };
        // Each file name takes 13 bytes with its zero byte, so the last one starts at 1 + 1997 *
        // 13 = 25,962, well within 16 bits. Adding the folder names first would push these offsets
        // up.
        addNames("file%04u.bin", kHugeFiles, fileName);
        addNames("dir%04u", kHugeFolders, folderName);
        std::vector<testsupport::RpfWords> entries;
        entries.reserve(entryCount);
        // The root's children are the 1,000 entries from index 1 on.
        entries.push_back(testsupport::rpfFolderWords(0, 1, kHugeFolders));
        // Each folder points at its own run of 1,998 files behind the folder entries: folder 0
        // starts at index 1,001 and folder 2 at 4,997.
        for (std::uint32_t d = 0; d < kHugeFolders; ++d)
            entries.push_back(testsupport::rpfFolderWords(folderName[d], 1 + kHugeFolders + d * kHugeFiles, kHugeFiles));
        // Files must follow folder by folder, in the order of the start indexes above. The last
        // one lands on index 1,999,000, which is entryCount - 1.
        for (std::uint32_t d = 0; d < kHugeFolders; ++d)
            for (std::uint32_t f = 0; f < kHugeFiles; ++f) entries.push_back(testsupport::rpfFileWords(fileName[f], 0, 0, 0));
        const testsupport::RpfImage image = testsupport::rpfRaw(entries, names);
        // Written under another name and renamed when complete, because the mere existence of
        // huge.rpf makes later runs skip this block.
        const fs::path part = folder / "huge.rpf.part";
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
        // Closing flushes the stream, so a write error that shows up only then is still seen by
        // the test below.
        out.close();
        if (!out) return fail("cannot write " + part.string());
        fs::rename(part, archive);
    }
    { std::ifstream warm(archive, std::ios::binary); std::vector<char> b(1 << 20); while (warm.read(b.data(), b.size())) {} }
    // The file has just been read through once, which brings it into the page cache and keeps disk
    // waits out of the timing where it fits there. The baseline comes after that, once the read
    // buffer is gone.
    const std::uint64_t before = residentBytes();
    const double t0 = now();
    RpfReader reader;
    if (!reader.open(archive)) return fail("cannot open " + archive.string());
    const double t1 = now();
    // Taken before the walk, so memory used for listing is not charged to the open reader.
    const std::uint64_t held = residentBytes() - before;
    std::uint64_t files = 0;
    reader.forEachFile([&](const std::string&, const RpfEntry&) { ++files; });
    const double t2 = now();
    if (reader.entryCount() != entryCount || files != static_cast<std::uint64_t>(kHugeFolders) * kHugeFiles)
        return fail("wrong entry count");
    std::printf("huge %.3f %u entries, %.1f bytes per entry held open (name table %u bytes), listing %.3f s\n",
                t1 - t0, reader.entryCount(), static_cast<double>(held) / entryCount, reader.nameTableSize(), t2 - t1);
    return 0;
}

}  // namespace

// Each step needs its exact number of arguments. Anything else prints the usage and returns 2,
// while a failed step returns 1.
int main(int argc, char** argv) {
    const std::string step = argc > 1 ? argv[1] : "";
    if (step == "generate" && argc == 3) return generate(argv[2]);
    if (step == "list" && argc == 3) return list(argv[2]);
    if (step == "read" && argc == 3) return read(argv[2]);
    if (step == "rebuild" && argc == 4) return rebuild(argv[2], argv[3]);
    if (step == "huge" && argc == 3) return huge(argv[2]);
    std::fprintf(stderr,
                 "usage: bench_rpf generate <folder> | list <archive> | read <archive> | rebuild <archive> <dest> | "
                 "huge <folder>\n");
    return 2;
}
