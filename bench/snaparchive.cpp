// The snapshot archive benchmark program, driven by bench/snaparchive.sh:
//   bench_snaparchive generate <folder>                 game folder (once): two 1 GiB
//                                                       incompressible files, 4,000 small ones
//   bench_snaparchive snapshot <game> <snaps> <name>    take the snapshot to export
//   bench_snaparchive export <snaps> <name>             write <snaps>/_archives/<name>.zip
//   bench_snaparchive import <zip> <snaps> <name>       check it and bring it back as <name>
// Each timed command prints "<what> <seconds>".
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "snapshots/snaparchive.h"
#include "snapshots/snapshot_manager.h"

namespace fs = std::filesystem;

namespace {

// Small files are text-like (they compress about 4:1), the big ones are noise.
bool writeFile(const fs::path& path, std::uint64_t size, std::uint64_t& state, bool text) {
    // The callers name files in folders that don't exist yet.
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<char> buffer(1 << 20);
    while (size > 0) {
        // Fills the whole 1 MiB buffer even when fewer bytes are left. The state carries over from
        // file to file, so contents depend on the order in which files are written.
        bench::fillRandom(buffer, state);
        if (text)
            for (char& c : buffer) c = "abcdefgh <>/=\"\n0123"[static_cast<unsigned char>(c) % 20];
        // Full buffers until the last piece: 1,500,000 bytes go out as 1,048,576 and then 451,424.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        if (std::fwrite(buffer.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
        size -= n;
    }
    // Buffered data may reach the disk only on closing, so a full disk can show up here first.
    return std::fclose(f) == 0;
}

// The .complete file marks a finished folder. Without it the given folder is deleted with
// everything in it and made anew, so never point this at a folder that holds other data.
int generate(const fs::path& folder) {
    if (fs::exists(folder / ".complete")) return 0;
    fs::remove_all(folder);
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < 2; ++i)
        if (!writeFile(folder / "x64" / ("big" + std::to_string(i) + ".rpf"), 1ull << 30, state, false)) return 1;
    // A fixed seed, so the small files have the same sizes every time.
    std::mt19937 sizes(11);
    for (int i = 0; i < 4000; ++i) {
        // Spreads the files over 40 folders of 100: i = 85 gives mods/pack5/file85.meta.
        const fs::path p = folder / ("mods/pack" + std::to_string(i % 40)) / ("file" + std::to_string(i) + ".meta");
        // Sizes run from 256 to 33,023 bytes, so one buffer holds any small file.
        if (!writeFile(p, 256 + sizes() % 32768, state, true)) return 1;
    }
    // Comes last, after every file was written. If it can't be created the run still succeeds, and
    // the next one starts over.
    std::FILE* f = std::fopen((folder / ".complete").c_str(), "wb");
    if (f) std::fclose(f);
    return 0;
}

// Prepares the input for export and is not timed. Of several problems only the first is printed,
// and any problem gives exit code 1.
int snapshot(const fs::path& game, const fs::path& snaps, const std::string& name) {
    std::atomic<bool> cancel{false};
    SnapshotManager store(game, snaps);
    const SnapshotReport r = store.create(name, {}, cancel, 0, "bench");
    if (!r.problems.empty()) std::fprintf(stderr, "%s\n", r.problems.front().c_str());
    return r.problems.empty() ? 0 : 1;
}

// Counts and errors go to stderr, so stdout holds nothing but the timing line.
int exportOne(const fs::path& snaps, const std::string& name) {
    std::atomic<bool> cancel{false};
    const double t0 = bench::now();
    const snaparchive::Result r = snaparchive::exportSnapshot(snaps, name, {}, cancel);
    const double t1 = bench::now();
    if (!r.ok) {
        std::fprintf(stderr, "export: %s\n", r.message.c_str());
        return 1;
    }
    std::fprintf(stderr, "exported %llu files, %llu bytes\n", static_cast<unsigned long long>(r.files),
                 static_cast<unsigned long long>(r.bytes));
    std::printf("export %.3f\n", t1 - t0);
    return 0;
}

// A failed import prints no timing, so a time on stdout means the call reported success.
int importOne(const fs::path& archive, const fs::path& snaps, const std::string& name) {
    std::atomic<bool> cancel{false};
    const double t0 = bench::now();
    const snaparchive::Result r = snaparchive::importArchive(archive, snaps, name, {}, cancel);
    const double t1 = bench::now();
    if (!r.ok) {
        std::fprintf(stderr, "import: %s\n", r.message.c_str());
        return 1;
    }
    std::printf("import %.3f\n", t1 - t0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    // The filesystem calls above throw on failure. Catching here turns that into a message and
    // exit code 1; a wrong command line gives 2.
    try {
        if (cmd == "generate" && argc == 3) return generate(argv[2]);
        if (cmd == "snapshot" && argc == 5) return snapshot(argv[2], argv[3], argv[4]);
        if (cmd == "export" && argc == 4) return exportOne(argv[2], argv[3]);
        if (cmd == "import" && argc == 5) return importOne(argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/snaparchive.cpp\n");
    return 2;
}
