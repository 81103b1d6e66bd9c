// The Snapshots view's listing benchmark program, driven by bench/snapshot_sizes.sh:
//   bench_snapshot_sizes generate <folder>            a 100,000-file snapshot "s0" (once)
//   bench_snapshot_sizes sizes <snaps> <n>           the size pass over s0..s<n-1>
//   bench_snapshot_sizes manifests <snaps> <n>       n snapshots that share one 1,000,000-line manifest
//   bench_snapshot_sizes rows <snaps>                the state of every listed snapshot
// Each timed command prints "<what> <seconds> <counts...> <read calls> <bytes read>".
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "snapshots/snapshot_listing.h"
#include "snapshots/snapshot_manager.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string what = argv[1];
    const fs::path folder = argv[2];
    if (what == "generate") {
        const fs::path s0 = folder / "s0";
        // The manifest is written last, so its presence means that all files were made. After an
        // interrupted run the files are written again over the old ones.
        if (fs::exists(s0 / "snapshot.manifest")) return 0;
        std::uint64_t state = 88172645463325252ull;
        std::vector<char> buffer(64 * 1024);
        for (int i = 0; i < 100000; ++i) {
            // Three levels from one number: i = 54321 gives d54/e3/f54321.bin. Each innermost
            // folder gets 100 files.
            const fs::path p = s0 / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 100 % 10)) /
                               ("f" + std::to_string(i) + ".bin");
            // A new innermost folder starts at every hundredth file, so the folders are made 1,000
            // times instead of once per file.
            if (i % 1000 == 0 || i % 100 == 0) fs::create_directories(p.parent_path());
            bench::fillRandom(buffer, state);
            // Takes the size from the state left by the fill: 100 to 4,099 bytes, far below the 64
            // KiB buffer.
            const std::size_t size = 100 + (state % 4000);
            std::FILE* f = std::fopen(p.c_str(), "wb");
            if (!f || std::fwrite(buffer.data(), 1, size, f) != size) return 1;
            std::fclose(f);
        }
        // A manifest with a header, an end line and no entries, although 100,000 files lie beside
        // it.
        std::ofstream(s0 / "snapshot.manifest") << "<vintrel-manifest>\t3\t0\t0\t0\n<end>\t0\t0\n";
        return 0;
    }
    if (what == "sizes" && argc >= 4) {
        std::vector<std::string> names;
        // Only s0 is made by generate; the other names must already exist in the folder.
        for (int i = 0; i < std::stoi(argv[3]); ++i) names.push_back("s" + std::to_string(i));
        std::atomic<bool> stop{false};
        std::uint64_t share = 0, files = 0;
        // Read counts are taken outside the two clock readings, so collecting them adds nothing to
        // the time. The differences printed below leave out reads made before this point.
        const bench::ReadCounts r0 = bench::readCounts();
        const double t0 = bench::now();
        computeSizes(folder, names, 1, stop, [&](const SnapshotSizes& s) {
            share += s.diskShare;
            files += s.files;
        });
        const double t1 = bench::now();
        const bench::ReadCounts r1 = bench::readCounts();
        std::printf("sizes %.3f %llu %llu %llu %llu\n", t1 - t0, static_cast<unsigned long long>(files),
                    static_cast<unsigned long long>(share), static_cast<unsigned long long>(r1.calls - r0.calls),
                    static_cast<unsigned long long>(r1.bytes - r0.bytes));
        return 0;
    }
    if (what == "manifests" && argc >= 4) {
        // The large manifest is written once and then linked into each snapshot, so n snapshots
        // need the disk space of one.
        const fs::path shared = folder / "shared.manifest";
        {
            std::ofstream out(shared, std::ios::binary);
            out << "<vintrel-manifest>\t3\t20240101T000000Z\t1000000\t0\n";
            std::string line;
            for (int i = 0; i < 1000000; ++i) {
                // Entry 123456 becomes mods/folder123/file123456.bin; every entry has the same
                // size, time and hash text.
                line = "mods/folder" + std::to_string(i / 1000) + "/file" + std::to_string(i) +
                       ".bin\t1234\t133000000000000000\t0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd"
                       "ef\n";
                out << line;
            }
            out << "<end>\t1000000\t0\n";
        }
        for (int i = 0; i < std::stoi(argv[3]); ++i) {
            // Numbering starts at 100, so names keep three digits for up to 900 snapshots and sort
            // in number order.
            const fs::path snap = folder / ("m" + std::to_string(100 + i));
            fs::create_directories(snap);
            // Throws if the snapshot already has a manifest, so this needs a folder without
            // snapshots from an earlier run.
            fs::create_hard_link(shared, snap / "snapshot.manifest");
            std::ofstream(snap / "snapshot.info") << "kind=manual\ncreated=133000000000000000\n";
        }
        // Removes only this name; the data lives on through the links.
        fs::remove(shared);
        return 0;
    }
    if (what == "rows") {
        // The game folder is left empty because this command only reads snapshots.
        SnapshotManager store(fs::path(), folder);
        const bench::ReadCounts r0 = bench::readCounts();
        const double t0 = bench::now();
        // Finding the snapshots is part of the measured time, as list() runs between the clock
        // readings.
        const std::vector<SnapshotRowInfo> rows = readSnapshotRows(store, store.list());
        const double t1 = bench::now();
        const bench::ReadCounts r1 = bench::readCounts();
        std::size_t complete = 0;
        for (const auto& r : rows) complete += r.complete;
        std::printf("rows %.3f %zu %zu %llu %llu\n", t1 - t0, rows.size(), complete,
                    static_cast<unsigned long long>(r1.calls - r0.calls),
                    static_cast<unsigned long long>(r1.bytes - r0.bytes));
        return 0;
    }
    // Reached for an unknown command and also when sizes or manifests lacks its count.
    return 2;
}
