// The snapshot store's benchmark program, driven by bench/snapshots.sh:
//   bench_snapshots generate <folder>            synthetic game folder (once)
//   bench_snapshots create <game> <snaps> <name> take a snapshot; prints its seconds and the
//                                                peak memory of the process in KiB
//   bench_snapshots check <game> <snaps> <name>  check it against its manifest
//   bench_snapshots restore <game> <snaps> <name>
//   bench_snapshots change <game> <every>        rewrite every n-th file (same size)
//   bench_snapshots copymodes <source> <target>  one read for copy and hash, or
//                                                copy_file_range and a hashing read
// Each timed command prints "<what> <seconds>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "foundation/sha256.h"
#include "snapshots/copy_workers.h"
#include "snapshots/snapshot_manager.h"

namespace fs = std::filesystem;

namespace {

// Writes size bytes of generated data in pieces of up to 1 MiB. The state runs on through all
// files, so adding or reordering files changes the contents of those after them.
bool writeFile(const fs::path& path, std::uint64_t size, std::uint64_t& state) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<char> buffer(1 << 20);
    while (size > 0) {
        bench::fillRandom(buffer, state);
        // Limits the last piece to what is left; a 10 MiB file takes ten full buffers.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        if (std::fwrite(buffer.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
        size -= n;
    }
    // The close can be the first call to report a failed write, so its result decides.
    return std::fclose(f) == 0;
}

// Makes 3 GiB in big files, 200 MiB in medium ones and about 159 MiB in 5,000 small ones. A folder
// without the .complete mark is wiped first, so it must not hold anything else.
int generate(const fs::path& folder) {
    if (fs::exists(folder / ".complete")) return 0;
    fs::remove_all(folder);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 3; ++i)
        if (!writeFile(folder / "x64" / ("big" + std::to_string(i) + ".rpf"), 1ull << 30, state)) return 1;
    for (int i = 0; i < 20; ++i)
        if (!writeFile(folder / "update" / ("mid" + std::to_string(i) + ".rpf"), 10ull << 20, state)) return 1;
    // The fixed seed repeats the same sizes, from 512 to 66,047 bytes.
    std::mt19937 sizes(7);
    for (int i = 0; i < 5000; ++i) {
        // File 123 goes to mods/pack23, which gives 50 folders of 100 files.
        const fs::path p = folder / ("mods/pack" + std::to_string(i % 50)) / ("file" + std::to_string(i) + ".dat");
        if (!writeFile(p, 512 + sizes() % 65536, state)) return 1;
    }
    // Written after all files, so an interrupted run is started over and not mistaken for a
    // finished one.
    std::FILE* f = std::fopen((folder / ".complete").c_str(), "wb");
    if (f) std::fclose(f);
    return 0;
}

// Only the create call is timed, not the setup of the manager. Counts go to stderr, and the timing
// is printed even if there were problems; the exit code tells the two cases apart.
int create(const fs::path& game, const fs::path& snaps, const std::string& name) {
    std::atomic<bool> cancel{false};
    SnapshotManager store(game, snaps);
    const double t0 = bench::now();
    const SnapshotReport r = store.create(name, {}, cancel, 0, "bench");
    const double t1 = bench::now();
    std::fprintf(stderr, "files %llu linked %llu copied %llu problems %zu\n",
                 static_cast<unsigned long long>(r.fileCount), static_cast<unsigned long long>(r.linked),
                 static_cast<unsigned long long>(r.copied), r.problems.size());
    if (!r.problems.empty()) std::fprintf(stderr, "%s\n", r.problems.front().c_str());
    // The peak covers the whole life of the process, which is one reason to run a single command
    // per process.
    std::printf("create %.3f %ld\n", t1 - t0, bench::peakKib());
    return r.problems.empty() ? 0 : 1;
}

// Succeeds when every examined file matches, which includes a check that examined none.
int check(const fs::path& game, const fs::path& snaps, const std::string& name) {
    std::atomic<bool> cancel{false};
    SnapshotManager store(game, snaps);
    const double t0 = bench::now();
    const SnapshotCheck c = store.check(name, {}, cancel);
    const double t1 = bench::now();
    std::fprintf(stderr, "examined %llu matching %llu\n", static_cast<unsigned long long>(c.examined),
                 static_cast<unsigned long long>(c.matching));
    std::printf("check %.3f\n", t1 - t0);
    return c.matching == c.examined ? 0 : 1;
}

// The two empty braces leave those arguments at their defaults. Any failure gives exit code 1,
// after the time has been printed.
int restore(const fs::path& game, const fs::path& snaps, const std::string& name) {
    std::atomic<bool> cancel{false};
    SnapshotManager store(game, snaps);
    const double t0 = bench::now();
    const RestoreReport r = store.restore(name, {}, {}, cancel);
    const double t1 = bench::now();
    std::fprintf(stderr, "restored %llu identical %llu failures %zu\n", static_cast<unsigned long long>(r.restored),
                 static_cast<unsigned long long>(r.identical), r.failures.size());
    std::printf("restore %.3f\n", t1 - t0);
    return r.failures.empty() ? 0 : 1;
}

// Rewrites the first bytes of every n-th file (path order), keeping its size.
int change(const fs::path& game, int every) {
    // All paths are collected before any file is touched. The generator's mark is left out, as it
    // is an empty file that the write below would make longer.
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(game))
        if (e.is_regular_file() && e.path().filename() != ".complete") files.push_back(e.path());
    // Directory iteration has no fixed order; sorting makes the same step size pick the same files
    // on every run.
    std::sort(files.begin(), files.end());
    int changed = 0;
    // Starts with the first file and advances by every, which must be at least 1. With 5,023 files
    // and a step of 10 it visits indexes 0 to 5,020, so 503 files.
    for (std::size_t i = 0; i < files.size(); i += static_cast<std::size_t>(every)) {
        // Opened without truncation, so the rest of the file and its length stay. Generated files
        // have at least 512 bytes, more than the 8 written here.
        const int fd = ::open(files[i].c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        // The last byte is the low 8 bits of the index, so index 300 gives 44. It makes
        // neighbouring files differ in their new bytes.
        const char bytes[8] = {'c', 'h', 'a', 'n', 'g', 'e', 'd', static_cast<char>(i)};
        if (::pwrite(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return 1;
        ::close(fd);
        ++changed;
    }
    std::fprintf(stderr, "changed %d of %zu files\n", changed, files.size());
    return 0;
}

// The two ways of copying one file while hashing it.
int copyModes(const fs::path& source, const fs::path& target) {
    // Best time of three rounds for each way; the large start value is replaced by the first real
    // time.
    double best[2] = {1e9, 1e9};
    for (int run = 0; run < 3; ++run) {
        fs::remove(target);
        double t0 = bench::now();
        std::uint64_t size = 0, time = 0;
        std::string hex;
        std::error_code ec;
        // The single-read way: one call copies and returns the hash, which is kept to compare with
        // the second way.
        if (!copyAndHash(source, target, size, time, hex, ec)) return 1;
        best[0] = std::min(best[0], bench::now() - t0);
        // The target must be gone again, because the open below refuses an existing file. Removing
        // it before the clock is reset keeps the deletion out of the time.
        fs::remove(target);
        t0 = bench::now();
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        struct stat st {};
        ::fstat(in, &st);
        off_t left = st.st_size;
        while (left > 0) {
            // One call may copy less than asked for, hence the loop. Null offsets make the kernel
            // use and advance both file positions. A result of 0 means that the source ended early
            // and counts as a failure.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
            if (n <= 0) return 1;
            left -= n;
        }
        ::close(out);
        ::close(in);
        Sha256Digest digest{};
        // Hashing needs its own pass over the source here, and that pass belongs to the measured
        // time.
        if (!sha256File(source, digest, ec)) return 1;
        best[1] = std::min(best[1], bench::now() - t0);
        // Both ways must arrive at the same hash of the source, or the times would not be
        // comparable.
        if (sha256ToHex(digest) != hex) return 1;
    }
    fs::remove(target);
    std::printf("single-read %.3f\ncopy_file_range+hash %.3f\n", best[0], best[1]);
    return 0;
}

}  // namespace

// Each command takes a fixed number of arguments. A failure or an exception gives 1, and a command
// line that fits none gives 2.
int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        if (cmd == "generate" && argc == 3) return generate(argv[2]);
        if (cmd == "create" && argc == 5) return create(argv[2], argv[3], argv[4]);
        if (cmd == "check" && argc == 5) return check(argv[2], argv[3], argv[4]);
        if (cmd == "restore" && argc == 5) return restore(argv[2], argv[3], argv[4]);
        if (cmd == "change" && argc == 4) return change(argv[2], std::atoi(argv[3]));
        if (cmd == "copymodes" && argc == 4) return copyModes(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: see the comment at the top of bench/snapshots.cpp\n");
    return 2;
}
