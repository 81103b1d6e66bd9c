// Guarded-change costs.
//   bench_guarded restore <folder> <manifest entries> <files>
//     A snapshot whose manifest lists that many files, of which <files> small
//     ones differ in the game folder. Prints a line of counts (flushes and
//     batched flushes per file, hashes through the file layer), then the
//     seconds of the restore (preview again, work copies, safety snapshot,
//     transaction, read-back) and of the several-file preview.
//   bench_guarded replace <folder> <MiB> <restore|oiv>
//     One file of that size replaced by a guarded change: a file restore from
//     a snapshot, or an OpenIV installation of "mods/update/update.rpf".
//     Prints a line of counts: what the preview hashed, and for the change
//     the bytes read from files (the kernel's count) and hashed per byte of
//     the new file, the file layer's hashes and copies and the flushes; then
//     the seconds of the change and of the preview.
//
// Hashes per byte: the file layer's hashes (hashFile, and the content check
// of a checked move), its copies (each hashed on the way), and the two
// hashes of the executor that bypass the layer: the work copy, read back from
// disk once written, and the read-back of the changed file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "counting_fileops.h"
#include "foundation/fileops.h"
#include "foundation/sha256.h"
#include "repair/file_restore.h"
#include "repair/oiv_install.h"
#include "snapshots/manifest.h"
#include "snapshots/snapshot_manager.h"

namespace fs = std::filesystem;
using fileops::Path;
using fileops::Status;

namespace {

using bench::CountingFileOps;

void writeFile(const Path& path, std::uint64_t size, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, fill);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Bytes this process has read through read calls so far (the kernel's count,
// page cache included); 0 where the system does not tell.
std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A snapshot "snap" made by hand: the manifest lists `listed` (path, content)
// pairs and `extra` further entries whose copies are not needed.
void makeSnapshot(const Path& snaps, const std::vector<std::pair<std::string, Path>>& listed, std::size_t extra) {
    const Path folder = snaps / "snap";
    fs::create_directories(folder);
    ManifestMap map;
    for (const auto& [rel, content] : listed) {
        const Path saved = folder / rel;
        fs::create_directories(saved.parent_path());
        fs::rename(content, saved);
        ManifestEntry e;
        e.size = fs::file_size(saved);
        e.modifiedUnix = 1700000000;
        e.sha256 = sha256FileHex(saved);
        map[rel] = e;
    }
    for (std::size_t i = 0; i < extra; ++i) {
        ManifestEntry e;
        e.size = 10;
        e.modifiedUnix = 1700000000;
        e.sha256 = std::string(64, 'a');
        map["other/folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".dat"] = e;
    }
    if (!writeManifest(folder / "snapshot.manifest", map)) std::exit(3);
}

int restoreMany(const Path& root, std::size_t entries, std::size_t files) {
    const Path game = root / "game", snaps = root / "snaps", work = root / "work", staging = root / "staging";
    writeFile(game / "GTA5.exe", 10, 'x');
    std::vector<std::pair<std::string, Path>> listed;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files; ++i) {
        const std::string rel = "plugins/set" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".dll";
        writeFile(game / rel, 4096, 'o');
        writeFile(staging / rel, 4096, 'n');
        listed.emplace_back(rel, staging / rel);
        paths.push_back(rel);
    }
    makeSnapshot(snaps, listed, entries > files ? entries - files : 0);
    ::sync();
    fileops::WindowsFileOps real;
    CountingFileOps counting(real);
    repair::RunOptions options;
    options.fileOps = &counting;
    auto start = std::chrono::steady_clock::now();
    const auto plan = repair::planFilesRestore(game, snaps, "snap", paths, options);
    const double preview = seconds(start);
    if (!plan.ok) {
        std::fprintf(stderr, "%s\n", plan.message.c_str());
        return 2;
    }
    const int flushes0 = counting.flushes, syncs0 = counting.syncs, hashes0 = counting.hashes;
    start = std::chrono::steady_clock::now();
    const auto r = repair::restoreFiles(game, snaps, work, "snap", paths, plan.digest, options);
    const double run = seconds(start);
    if (r.outcome != 0) {
        std::fprintf(stderr, "%s\n", repair::describeResult(r).c_str());
        return 2;
    }
    const double n = static_cast<double>(files);
    std::printf("per file: %.2f flushes of a file or folder, %.3f flushes of the volume, %.2f hashes through the file layer;",
                (counting.flushes - flushes0) / n, (counting.syncs - syncs0) / n, (counting.hashes - hashes0) / n);
    // Where they went: files and folders flushed (alone or in a batch) by place.
    for (int place = 0; place < bench::placeCount; ++place)
        std::printf(" %s %d+%d", bench::placeName(place), counting.by.fileFlushes[place], counting.by.folderFlushes[place]);
    std::printf(" (files+folders)\n");
    std::printf("%.4f %.4f\n", run, preview);
    return 0;
}

int replaceLarge(const Path& root, std::uint64_t mib, bool oiv) {
    const Path game = root / "game", snaps = root / "snaps", work = root / "work", outside = root / "outside";
    writeFile(game / "GTA5.exe", 10, 'x');
    const std::string rel = oiv ? "mods/update/update.rpf" : "plugins/big.dat";
    writeFile(game / rel, mib << 20, 'o');
    writeFile(outside / "new.bin", mib << 20, 'n');
    fs::create_directories(snaps);
    oiv::WritePlan plan;
    if (oiv) {
        oiv::ArchiveRebuild archive;
        archive.target = rel;
        archive.workFile = outside / "new.bin";
        plan.rebuilds.push_back(archive);
    } else {
        makeSnapshot(snaps, {{rel, outside / "new.bin"}}, 0);
    }
    ::sync();
    fileops::WindowsFileOps real;
    CountingFileOps counting(real);
    repair::RunOptions options;
    options.fileOps = &counting;
    auto start = std::chrono::steady_clock::now();
    std::string digest;
    if (oiv) {
        const auto p = repair::planOivInstall(game, snaps, "Pack", plan, options);
        digest = p.digest;
    } else {
        digest = repair::planFileRestore(game, snaps, "snap", rel, options).digest;
    }
    const double preview = seconds(start);
    const std::uint64_t previewHashed = counting.hashed;
    const int hashes0 = counting.hashes;
    const std::uint64_t read0 = bytesRead();
    start = std::chrono::steady_clock::now();
    const repair::RunResult r = oiv ? repair::installOiv(game, snaps, work, "Pack", plan, digest, options)
                                    : repair::restoreFile(game, snaps, work, "snap", rel, digest, options);
    const double run = seconds(start);
    const std::uint64_t read = bytesRead() - read0;
    if (r.outcome != 0) {
        std::fprintf(stderr, "%s\n", repair::describeResult(r).c_str());
        return 2;
    }
    const double size = static_cast<double>(mib << 20);
    const std::uint64_t layerHashed = counting.hashed - previewHashed;
    const double hashedBytes = static_cast<double>(layerHashed + counting.copied) + 2 * size;
    std::printf(
        "preview hashed %llu MiB; change: %.2f reads and %.2f hashes per byte of the new file (file layer: %d hashes "
        "of %llu MiB, %llu MiB copied; work copy and read-back 1 each), %d flushes\n",
        static_cast<unsigned long long>(previewHashed >> 20), static_cast<double>(read) / size, hashedBytes / size,
        counting.hashes - hashes0, static_cast<unsigned long long>(layerHashed >> 20),
        static_cast<unsigned long long>(counting.copied >> 20), counting.flushes);
    std::printf("%.4f %.4f\n", run, preview);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "restore")
        return restoreMany(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    if (argc >= 5 && std::string(argv[1]) == "replace")
        return replaceLarge(argv[2], std::strtoull(argv[3], nullptr, 10), std::string(argv[4]) == "oiv");
    std::fprintf(stderr, "usage: bench_guarded restore <folder> <entries> <files> | replace <folder> <MiB> <restore|oiv>\n");
    return 1;
}
