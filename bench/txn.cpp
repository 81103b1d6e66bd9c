// Transaction engine costs.
//   bench_txn replace <folder> <MiB> <runs>
//     One change of one replace step of a file of that size (open, plan, run);
//     prints the best time in seconds and the number of flushes (fsync calls).
//   bench_txn status <folder> <journals> <runs>
//     A game folder with that many finished transactions in its journal folder
//     and register; prints the seconds of the first read of its status in this
//     program and the best of the later ones (kept judgements), how many
//     journals the later reads judged afresh, the heap allocations of
//     the last read, and the best later read while this program holds the
//     folder's lock.
//   bench_txn change <folder> <journals> <runs>
//     One change of one replace step of a 4 KiB file in a game folder with
//     that many finished transactions, through the program's file layer;
//     prints the best time and the least processor time in seconds after a
//     first change, then per change the status reads that read the files
//     (not answered from the status kept during the change), the journals whose
//     files were looked at, the journals judged afresh and the heap
//     allocations of the whole change; then the best and least processor
//     seconds of the history's floor (historyFloor) in the same folder, and
//     the status reads answered from the kept status as it was and with the
//     files of the program's own writes read again.
//   bench_txn first-change <folder> <journals>
//     One change timed as the first of a freshly started program in a game
//     folder with that many finished transactions (made once and kept in the
//     folder, each run adding one). Prints its seconds, its processor
//     seconds (all threads), the seconds of opening the engine (its first
//     status read included), and the journals whose files were looked at,
//     judged afresh and taken from the file of judgements kept between runs
//     during the change.
//   bench_txn change-pair <folder> <journals> <pairs>
//     The same change in two game folders made once, one with no history and
//     one with that many finished transactions, after a first change in each,
//     then alternately one change in each, `pairs` times, so that the machine's
//     drift falls on both alike. Prints the median seconds and median
//     processor seconds of each, the median of the per-pair ratios (seconds,
//     then processor seconds), then per change in the folder with the history
//     the same counts as `change`: status reads of the files, journals looked
//     at, judged afresh, heap allocations, status reads answered from the kept
//     status and from it with the own writes read again.
//   bench_txn many <folder> <files> <runs>
//     One change replacing that many 4 KiB files, beside a bare durable
//     replace of the same files in the same program (per file: a process
//     listing before each of its two renames, a staged copy flushed, the old
//     file moved to a backup folder and the staged one into place; the three
//     folders flushed once at the end), and beside the change's floor
//     (floorReplace: only its flushes, renames and listings, of the same
//     kinds on the same places). Prints the best seconds of the change and
//     the bare replace, per file the change's flushes and process listings
//     and the bare replace's flushes, the best seconds of the floor with its
//     flushes and listings per file; then one line per place: file flushes,
//     folder flushes, files written whole, their bytes and renames, each of
//     the change and then of the floor. The first line goes on with the best
//     seconds of the floor with the change's proofs (floorReplace with
//     `proofs`), its flushes and listings per file, then per file the change's
//     hashes (copies hashed while made included) and the floor's, the
//     change's stat calls and identity calls through the file layer, and the
//     floor's status calls (lstat).
//   bench_txn many-change <folder> <files> <runs>
//     The change of `many` alone (no bare replace, no floor), to be watched
//     with strace or perf; prints its best seconds.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "counting_fileops.h"
#include "foundation/procguard.h"
#include "platform/durable.h"
#include "foundation/fileops.h"
#include "foundation/sha256.h"
#include "txn/journal_cache.h"
#include "txn/plan_files.h"
#include "txn/txengine.h"
#include "txn/txregistry.h"

// Every heap allocation of this program is counted.
namespace {
std::atomic<unsigned long long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace fs = std::filesystem;
using fileops::Path;
using fileops::Status;

namespace {

using bench::CountingFileOps;

void writeFile(const Path& path, std::size_t size, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, fill);
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Writes `count` committed one-step transactions: their plan and state files
// and a register that holds each of them closed.
Status buildFinishedTransactions(fileops::FileOps& ops, const Path& game, int count) {
    fileops::FileIdentity root;
    if (Status st = ops.identity(game, root); !st) return st;
    fileops::FileIdentity data;
    if (Status st = ops.identity(game / "data", data); !st) return st;
    fs::create_directories(txjournal::journalFolder(game));
    const std::string before = sha256BufferHex("before");
    const std::string after = sha256BufferHex("after");
    std::vector<txregistry::Entry> entries;
    for (int i = 0; i < count; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "20260101_000000_%06d", i);
        txengine::Plan plan;
        plan.id = id;
        plan.kind = "bench";
        plan.name = "finished change " + std::to_string(i);
        plan.created = "2026-01-01T00:00:00";
        txengine::Step step;
        step.n = 1;
        step.type = txengine::StepType::replace;
        step.path = "data/file.txt";
        step.staged = ".vintrel/staging/" + plan.id + "/data/file.txt";
        step.backup = ".vintrel/backup/" + plan.id + "/data/file.txt";
        step.before = before;
        step.after = after;
        step.beforeSize = 6;
        step.afterSize = 5;
        step.place = {{root.volumeSerial, root.fileIndex}, {data.volumeSerial, data.fileIndex}};
        plan.steps.push_back(step);
        std::string checksum;
        const std::string planText = txjournal::writePlan(plan, &checksum);
        plan.steps[0].backupMark = txjournal::Mark::done;
        plan.steps[0].newMark = txjournal::Mark::done;
        plan.state = txjournal::TxState::committed;
        plan.seq = 6;
        const std::string stateText = txjournal::writeState(plan, checksum);
        std::ofstream(txjournal::planPath(game, plan.id), std::ios::binary) << planText;
        std::ofstream(txjournal::statePath(game, plan.id), std::ios::binary) << stateText;
        entries.push_back({plan.id, checksum, txregistry::Phase::closed, plan.created, "committed"});
    }
    std::ofstream(txregistry::registerPath(game), std::ios::binary)
        << txregistry::serializeRegister(entries, static_cast<std::uint64_t>(count) * 3 + 1);
    return Status::ok();
}

// User and system processor seconds of this process so far.
double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One change of `game` through `ops`, planned and run: its seconds, or a
// negative number (with the reason printed) when it failed.
double timeChange(fileops::FileOps& ops, const Path& game, const txengine::ChangeRequest& request,
                  procguard::ProcessLister* lister = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<txengine::Engine> engine;
    if (txengine::Engine::open(ops, game, engine, lister).kind != 0) return -1;
    txengine::Plan plan;
    if (Status st = engine->makePlan(request, plan); !st) {
        std::fprintf(stderr, "%s\n", fileops::describe(st).c_str());
        return -1;
    }
    const txengine::TxResult result = engine->run(plan);
    engine.reset();
    const double t = seconds(start);
    if (result.kind != txengine::TxResult::made) {
        std::fprintf(stderr, "%s\n", txengine::resultText(result).c_str());
        return -1;
    }
    return t;
}

// One change replacing data/file.bin of `game` with `source`.
double timeOneReplace(fileops::FileOps& ops, const Path& game, const Path& source) {
    return timeChange(ops, game, {"bench", "replace one file", {{0, "data/file.bin", source}}});
}

int benchReplace(const Path& root, std::size_t mib, int runs) {
    double best = 0;
    int flushes = 0;
    for (int r = 0; r < runs; ++r) {
        const Path game = root / ("replace-" + std::to_string(r));
        fs::remove_all(game);
        writeFile(game / "data" / "file.bin", mib << 20, 'o');
        writeFile(root / "new.bin", mib << 20, 'n');
        fileops::WindowsFileOps real;
        CountingFileOps counting(real);
        const double t = timeOneReplace(counting, game, root / "new.bin");
        if (t < 0) return 1;
        if (r == 0 || t < best) best = t;
        flushes = counting.flushes;
        fs::remove_all(game);
    }
    std::printf("%.4f %d\n", best, flushes);
    return 0;
}

int benchStatus(const Path& root, int journals, int runs) {
    const Path game = root / ("status-" + std::to_string(journals));
    fs::remove_all(game);
    writeFile(game / "data" / "file.txt", 16, 'x');
    fileops::WindowsFileOps real;
    if (Status st = buildFinishedTransactions(real, game, journals); !st) {
        std::fprintf(stderr, "%s\n", fileops::describe(st).c_str());
        return 1;
    }
    // Judgements are kept of files at rest: the history was written before.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    double first = 0, best = 0;
    unsigned long long allocated = 0;
    for (int r = 0; r <= runs; ++r) {
        txregistry::FolderStatus status;
        const unsigned long long allocatedBefore = allocations.load();
        const auto start = std::chrono::steady_clock::now();
        Status st = txregistry::readFolderStatus(real, game, status);
        const double t = seconds(start);
        if (r > 0) allocated = allocations.load() - allocatedBefore;
        if (!st || !status.changesAllowed || static_cast<int>(status.transactions.size()) != journals) {
            std::fprintf(stderr, "unexpected status: %s\n", txregistry::describeFolderStatus(status).c_str());
            return 1;
        }
        if (r == 0) first = t;
        else if (r == 1 || t < best) best = t;
    }
    // The same reads while this program holds the folder's lock, as an
    // engine's reads during a change.
    double held = 0;
    {
        const auto hold = txjournal::JournalCache::hold(real, game);
        for (int r = 0; r <= runs; ++r) {
            txregistry::FolderStatus status;
            const auto start = std::chrono::steady_clock::now();
            Status st = txregistry::readFolderStatus(real, game, status);
            const double t = seconds(start);
            if (!st || static_cast<int>(status.transactions.size()) != journals) return 1;
            if (r == 1 || (r > 1 && t < held)) held = t;
        }
    }
    const txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(real, game);
    fs::remove_all(game);
    std::printf("%.4f %.4f %zu %llu %.4f\n", first, best, cache ? cache->judged() - static_cast<std::size_t>(journals) : 0,
                allocated, held);
    return 0;
}

// The steps of a change that grow with the folder's history and that the
// change cannot leave out, alone: the register saved whole three times (its
// text of today's size written as a new side file and flushed, the working
// folder flushed, the side file renamed, the folder flushed again, the file
// read back and compared; in a file of its own beside the register), and the
// first status read's look at each journal (the journal folder listed once,
// both files of each journal examined). Its best seconds and least processor
// seconds over `runs`; false on a failure.
bool historyFloor(const Path& game, int runs, double& best, double& cpu) {
    std::string text;
    {
        std::ifstream in(txregistry::registerPath(game), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const Path working = txjournal::workingFolder(game), journals = txjournal::journalFolder(game);
    const Path side = working / "floor.json.new", saved = working / "floor.json";
    for (int r = 0; r < runs; ++r) {
        const double cpuBefore = processorSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < 3; ++k) {
            const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                                 !platform::fsyncFd(fd);
            ::close(fd);
            if (!written || platform::fsyncFolder(working) || ::rename(side.c_str(), saved.c_str()) != 0 ||
                platform::fsyncFolder(working))
                return false;
            std::ifstream in(saved, std::ios::binary);
            const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (back != text) return false;
        }
        const int folder = ::open(journals.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;
        std::string names;
        std::vector<std::string_view> listed;
        const bool ok = txjournal::JournalCache::listNames(folder, names, listed);
        for (const std::string_view name : listed) {
            struct stat st {};
            if (::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ::close(folder);
                return false;
            }
        }
        ::close(folder);
        if (!ok) return false;
        const double t = seconds(start), c = processorSeconds() - cpuBefore;
        if (r == 0 || t < best) best = t;
        if (r == 0 || c < cpu) cpu = c;
    }
    fs::remove(saved);
    return true;
}

int benchChange(const Path& root, int journals, int runs) {
    const Path game = root / ("change-" + std::to_string(journals));
    fs::remove_all(game);
    writeFile(game / "data" / "file.bin", 4096, 'o');
    fileops::WindowsFileOps real;
    if (Status st = buildFinishedTransactions(real, game, journals); !st) {
        std::fprintf(stderr, "%s\n", fileops::describe(st).c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    double best = 0, cpu = 0;
    const txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(real, game);
    std::size_t readings = 0, examined = 0, judged = 0, reused = 0, updated = 0;
    unsigned long long allocated = 0;
    for (int r = 0; r <= runs; ++r) {
        writeFile(root / "new.bin", 4096, static_cast<char>('a' + r % 26));
        const std::size_t readingsBefore = cache->readings(), reusedBefore = cache->statusesReused(),
                          updatedBefore = cache->statusesUpdated(),
                          examinedBefore = cache->examined(),
                          judgedBefore = cache->judged();
        const double cpuBefore = processorSeconds();
        const unsigned long long allocatedBefore = allocations.load();
        const double t = timeOneReplace(real, game, root / "new.bin");
        if (t < 0) return 1;
        allocated = allocations.load() - allocatedBefore;
        const double c = processorSeconds() - cpuBefore;
        if (r == 1 || (r > 1 && t < best)) best = t;
        if (r == 1 || (r > 1 && c < cpu)) cpu = c;
        readings = cache->readings() - readingsBefore;
        reused = cache->statusesReused() - reusedBefore;
        updated = cache->statusesUpdated() - updatedBefore;
        examined = cache->examined() - examinedBefore;
        judged = cache->judged() - judgedBefore;
    }
    double floorBest = 0, floorCpu = 0;
    if (!historyFloor(game, runs, floorBest, floorCpu)) return 1;
    fs::remove_all(game);
    // The best seconds and processor seconds of a change; per change: status
    // reads, journals whose files were looked at, journals read and judged
    // afresh, and heap allocations; then the best seconds and processor
    // seconds of the history's floor; the status reads answered from the
    // kept status as it was, and with the program's own writes read again.
    std::printf("%.4f %.4f %zu %zu %zu %llu %.4f %.4f %zu %zu\n", best, cpu, readings, examined, judged, allocated,
                floorBest, floorCpu, reused, updated);
    return 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

int benchChangePair(const Path& root, int journals, int pairs) {
    const Path games[2] = {root / "pair-none", root / ("pair-" + std::to_string(journals))};
    fileops::WindowsFileOps real;
    for (int g = 0; g < 2; ++g) {
        fs::remove_all(games[g]);
        writeFile(games[g] / "data" / "file.bin", 4096, 'o');
        if (Status st = buildFinishedTransactions(real, games[g], g == 0 ? 0 : journals); !st) {
            std::fprintf(stderr, "%s\n", fileops::describe(st).c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    const txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(real, games[1]);
    std::vector<double> times[2], cpus[2], ratios, cpuRatios;
    std::size_t readings = 0, examined = 0, judged = 0, reused = 0, updated = 0;
    unsigned long long allocated = 0;
    // Pair 0 is the first change in each folder and is not counted.
    for (int r = 0; r <= pairs; ++r) {
        double t[2] = {}, c[2] = {};
        for (int g = 0; g < 2; ++g) {
            writeFile(root / "new.bin", 4096, static_cast<char>('a' + (2 * r + g) % 26));
            const std::size_t readingsBefore = cache->readings(), reusedBefore = cache->statusesReused(),
                              updatedBefore = cache->statusesUpdated(), examinedBefore = cache->examined(),
                              judgedBefore = cache->judged();
            const double cpuBefore = processorSeconds();
            const unsigned long long allocatedBefore = allocations.load();
            t[g] = timeOneReplace(real, games[g], root / "new.bin");
            if (t[g] < 0) return 1;
            c[g] = processorSeconds() - cpuBefore;
            if (g == 1) {
                allocated = allocations.load() - allocatedBefore;
                readings = cache->readings() - readingsBefore;
                reused = cache->statusesReused() - reusedBefore;
                updated = cache->statusesUpdated() - updatedBefore;
                examined = cache->examined() - examinedBefore;
                judged = cache->judged() - judgedBefore;
            }
        }
        if (r == 0) continue;
        for (int g = 0; g < 2; ++g) {
            times[g].push_back(t[g]);
            cpus[g].push_back(c[g]);
        }
        ratios.push_back(t[1] / t[0]);
        // The processor time of a change is counted in whole scheduler ticks.
        cpuRatios.push_back(c[0] > 0 ? c[1] / c[0] : 0);
    }
    for (const Path& game : games) fs::remove_all(game);
    std::printf("%.4f %.4f %.4f %.4f %.2f %.2f %zu %zu %zu %llu %zu %zu\n", median(times[0]), median(cpus[0]),
                median(times[1]), median(cpus[1]), median(ratios), median(cpuRatios), readings, examined, judged,
                allocated, reused, updated);
    return 0;
}

// The first change of a freshly started program in a game folder with that
// many finished transactions; the folder is made once (untimed) and kept.
int benchFirstChange(const Path& root, int journals) {
    const Path game = root / ("first-" + std::to_string(journals));
    fileops::WindowsFileOps real;
    if (!fs::exists(game / "ready")) {
        fs::remove_all(game);
        writeFile(game / "data" / "file.bin", 4096, 'o');
        if (Status st = buildFinishedTransactions(real, game, journals); !st) {
            std::fprintf(stderr, "%s\n", fileops::describe(st).c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
        writeFile(game / "ready", 1, 'r');
    }
    const Path source = root / ("first-new-" + std::to_string(journals) + ".bin");
    writeFile(source, 4096, static_cast<char>('a' + static_cast<int>(std::time(nullptr) % 26)));
    const txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(real, game);
    const double cpuBefore = processorSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<txengine::Engine> engine;
    if (txengine::Engine::open(real, game, engine).kind != 0) return 1;
    const double opened = seconds(start);
    txengine::Plan plan;
    if (Status st = engine->makePlan({"bench", "replace one file", {{0, "data/file.bin", source}}}, plan); !st) {
        std::fprintf(stderr, "%s\n", fileops::describe(st).c_str());
        return 1;
    }
    const txengine::TxResult result = engine->run(plan);
    engine.reset();
    const double t = seconds(start), cpu = processorSeconds() - cpuBefore;
    if (result.kind != txengine::TxResult::made) {
        std::fprintf(stderr, "%s\n", txengine::resultText(result).c_str());
        return 1;
    }
    std::printf("%.4f %.4f %.4f %zu %zu %zu\n", t, cpu, opened, cache->examined(), cache->judged(), cache->restored());
    return 0;
}

// Counts the listings of the process list.
class CountingLister : public procguard::ProcessLister {
public:
    bool list(std::vector<procguard::ProcessInfo>& out, std::error_code& error) override {
        ++listings;
        return real.list(out, error);
    }
    procguard::WindowsProcessLister real;
    int listings = 0;
};

Path manyName(int i) { return Path("data") / ("set" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".bin"); }

void makeMany(const Path& game, const Path& sources, int files) {
    fs::remove_all(game);
    fs::remove_all(sources);
    for (int i = 0; i < files; ++i) {
        writeFile(game / manyName(i), 4096, 'o');
        writeFile(sources / manyName(i), 4096, 'n');
    }
}

// The bare durable replace of every file; its flushes, or -1.
int bareReplace(const Path& game, const Path& sources, int files, procguard::ProcessLister& lister) {
    const Path staging = game / ".bare/staging", backup = game / ".bare/backup";
    fs::create_directories(staging);
    fs::create_directories(backup);
    std::vector<procguard::ProcessInfo> list;
    std::error_code ec;
    int flushes = 0;
    std::vector<char> buffer(4096);
    for (int i = 0; i < files; ++i) {
        const std::string flat = "f" + std::to_string(i);
        const Path target = game / manyName(i);
        {
            std::ifstream in(sources / manyName(i), std::ios::binary);
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const int fd = ::open((staging / flat).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, buffer.data(), static_cast<std::size_t>(in.gcount())) != in.gcount() ||
                platform::fsyncFd(fd))
                return -1;
            ::close(fd);
            ++flushes;
        }
        if (!lister.list(list, ec) || ::rename(target.c_str(), (backup / flat).c_str()) != 0) return -1;
        if (!lister.list(list, ec) || ::rename((staging / flat).c_str(), target.c_str()) != 0) return -1;
    }
    for (const Path& folder : {staging, backup, game / "data"}) {
        if (platform::fsyncFolder(folder)) return -1;
        ++flushes;
    }
    for (int i = 0; i < 10; ++i) {
        if (platform::fsyncFolder(game / "data" / ("set" + std::to_string(i)))) return -1;
        ++flushes;
    }
    return flushes;
}

// The floor of a change of many files: only the flushes, renames and
// listings that a guarded change makes, of the same kinds and on the same
// places as `change` counted them. Per file: the staged copy written and
// flushed; before and after each of its two moves the journal's state saved
// (a side file of the change's average size written and flushed, the journal
// folder flushed, the side file renamed over the state file, the folder
// flushed again); a process listing and the rename before each move, then the
// two folders of the move flushed. Then the register saved as often as the
// change saved it (the same way, in the working folder) and each place's
// folder flushed until every place has had as many file and folder flushes
// as in the change. Counts what it did into `done`; false on a failure.
//
// With `proofs`, the floor also proves what a guarded change must prove, the
// plain way, at the points where the change has to: a hash is the file opened,
// read whole and its SHA-256 taken; a check of a file's way is one lstat of
// each component from the game folder down to the file, for the game file,
// the staged copy and the backup (the staged and backup copies lie as deep as
// the change's, under an id folder). Per file: when planned, the way to the
// game file walked and the game file and the new one hashed; in the folder
// checks both hashed again and the three ways checked; the staged copy hashed
// as it is written and read back after its flush; before the moves the three
// ways checked twice (all files, then the file) and the game file and the
// staged copy hashed (where the swap finds the files); before each move the
// ways checked again, the file moved looked at, hashed and looked at again
// after the rename under its new name; at the end the game file and the
// backup hashed. What it proved is counted into `proved`.
//
// Of the change's system calls per file (200 files of 4 KiB, strace), these
// are the proofs the floor makes too: 17.33 flushes, 2 process listings, 12
// hashes (plan 2, folder checks 2, the copy 1, its read-back 1, the swap's
// look 2, the two content-checked moves 2, the check before the commit 2) and
// about 95 identity calls, one lstat each (five checks of the three ways, the
// plan's walk and its record of the folders). The change's own, beyond the
// floor: a status of the open file before and after each hash (about 22, so a
// write during the hash is seen), the confirmation of each checked move (its
// folders held and read again, the new name looked up), a volume look
// (statx) at both sides of each journal save's rename (8), of each swap (4)
// and of the folder checks (4); and about 16 stat calls of the file layer
// (the swap's looks at its three files, files that must not exist yet, files
// checked unchanged before their hash, the folders made on the way), which
// the floor leaves to its hashes and lstat calls.
struct Proofs {
    int hashes = 0;
    int statusCalls = 0;
};

bool floorReplace(const Path& game, const Path& sources, int files, procguard::ProcessLister& lister,
                  const bench::PlaceCounts& change, bench::PlaceCounts& done, Proofs* proved = nullptr) {
    done = bench::PlaceCounts{};
    const Path work = game / ".floor";
    // With proofs the copies lie as deep as the change's: staging/<id>/data/setN/file.
    const Path deep = proved ? Path("20260101_000000_000000") / "data" : Path();
    const Path folderOf[bench::placeCount] = {work / "journal", work, work / "staging" / deep, work / "backup" / deep,
                                              game / "data"};
    for (const Path& folder : folderOf) fs::create_directories(folder);
    std::vector<char> proofBuffer(1 << 20);
    const auto hash = [&](const Path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::size_t length = 0;
        for (;;) {
            const ssize_t n = ::read(fd, proofBuffer.data() + length, proofBuffer.size() - length);
            if (n <= 0) break;
            length += static_cast<std::size_t>(n);
        }
        ::close(fd);
        Sha256Digest digest{};
        ++proved->hashes;
        return sha256Buffer(proofBuffer.data(), length, digest);
    };
    const auto look = [&](const Path& path, bool& exists) {
        struct stat st {};
        ++proved->statusCalls;
        exists = ::lstat(path.c_str(), &st) == 0;
        return exists || errno == ENOENT;
    };
    const auto present = [&](const Path& path) {
        bool exists = false;
        return look(path, exists) && exists;
    };
    // Every component from the game folder down to the file (the game folder
    // itself included); the walk ends at the first that does not exist yet.
    const auto walk = [&](const Path& file) {
        Path at = game;
        if (!present(at)) return false;
        for (const Path& part : file.lexically_relative(game)) {
            at /= part;
            bool exists = false;
            if (!look(at, exists)) return false;
            if (!exists) break;
        }
        return true;
    };
    for (int s = 0; s < 10; ++s) {
        fs::create_directories(folderOf[bench::stagingPlace] / ("set" + std::to_string(s)));
        fs::create_directories(folderOf[bench::backupPlace] / ("set" + std::to_string(s)));
    }
    const auto flushFolder = [&](int place, const Path& folder) {
        ++done.folderFlushes[place];
        return !platform::fsyncFolder(folder);
    };
    const auto writeFlushed = [&](int place, const Path& path, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                        !platform::fsyncFd(fd);
        ::close(fd);
        ++done.newFiles[place];
        done.newBytes[place] += bytes.size();
        ++done.fileFlushes[place];
        return ok;
    };
    // A whole file saved through a side file, as the journal and the register are.
    const auto save = [&](int place, const std::string& name, const std::string& bytes) {
        const Path folder = folderOf[place], side = folder / (name + ".new");
        if (!writeFlushed(place, side, bytes) || !flushFolder(place, folder)) return false;
        if (::rename(side.c_str(), (folder / name).c_str()) != 0) return false;
        ++done.renames[place];
        return flushFolder(place, folder);
    };
    const auto average = [](std::uint64_t bytes, int count) {
        return static_cast<std::size_t>(count > 0 ? bytes / static_cast<std::uint64_t>(count) : 0);
    };
    const std::string stateText(average(change.newBytes[bench::journalPlace], change.newFiles[bench::journalPlace]), 's');
    const std::string registerText(average(change.newBytes[bench::registerPlace], change.newFiles[bench::registerPlace]), 'r');
    std::vector<procguard::ProcessInfo> list;
    std::error_code ec;
    std::vector<char> buffer(4096);
    const auto pathsOf = [&](int i, Path& target, Path& staged, Path& backup) {
        const Path name = manyName(i);
        const Path set = name.parent_path().filename();
        target = game / name;
        staged = folderOf[bench::stagingPlace] / set / name.filename();
        backup = folderOf[bench::backupPlace] / set / name.filename();
    };
    const auto ways = [&](const Path& target, const Path& staged, const Path& backup) {
        return walk(target) && walk(staged) && walk(backup);
    };
    if (proved) {
        *proved = Proofs{};
        // The plan, then the folder checks.
        for (int i = 0; i < files; ++i) {
            Path target, staged, backup;
            pathsOf(i, target, staged, backup);
            if (!walk(target) || !hash(target) || !hash(sources / manyName(i))) return false;
        }
        for (int i = 0; i < files; ++i) {
            Path target, staged, backup;
            pathsOf(i, target, staged, backup);
            if (!hash(target) || !hash(sources / manyName(i)) || !ways(target, staged, backup)) return false;
        }
    }
    for (int i = 0; i < files; ++i) {
        const Path name = manyName(i);
        Path target, staged, backup;
        pathsOf(i, target, staged, backup);
        {
            std::ifstream in(sources / name, std::ios::binary);
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (!writeFlushed(bench::stagingPlace, staged, std::string(buffer.data(), static_cast<std::size_t>(in.gcount()))))
                return false;
            --done.newFiles[bench::stagingPlace];  // a copy, not a new file written whole
            done.newBytes[bench::stagingPlace] -= static_cast<std::uint64_t>(in.gcount());
            if (proved) {
                Sha256Digest copied{};
                ++proved->hashes;
                if (!sha256Buffer(buffer.data(), static_cast<std::size_t>(in.gcount()), copied) || !hash(staged))
                    return false;
            }
        }
        if (proved && (!ways(target, staged, backup) || !ways(target, staged, backup) || !hash(target) || !hash(staged)))
            return false;
        // Move 1: the game's file to the backup folder; move 2: the staged file into its place.
        const std::pair<Path, Path> moves[2] = {{target, backup}, {staged, target}};
        const int places[2][2] = {{bench::gamePlace, bench::backupPlace}, {bench::gamePlace, bench::stagingPlace}};
        for (int m = 0; m < 2; ++m) {
            if (!save(bench::journalPlace, "state.json", stateText)) return false;
            if (proved && (!ways(target, staged, backup) || !present(moves[m].first) || !hash(moves[m].first)))
                return false;
            if (!lister.list(list, ec) || ::rename(moves[m].first.c_str(), moves[m].second.c_str()) != 0) return false;
            if (proved && !present(moves[m].second)) return false;
            ++done.renames[m == 0 ? bench::backupPlace : bench::gamePlace];
            if (!flushFolder(places[m][0], target.parent_path()) ||
                !flushFolder(places[m][1], (m == 0 ? backup : staged).parent_path()))
                return false;
            if (!save(bench::journalPlace, "state.json", stateText)) return false;
        }
    }
    if (proved) {
        // The files where the change leaves them, proven before it is committed.
        for (int i = 0; i < files; ++i) {
            Path target, staged, backup;
            pathsOf(i, target, staged, backup);
            if (!hash(target) || !hash(backup)) return false;
        }
    }
    for (int k = 0; k < change.renames[bench::registerPlace]; ++k)
        if (!save(bench::registerPlace, "register.json", registerText)) return false;
    for (int p = 0; p < bench::placeCount; ++p) {
        while (done.fileFlushes[p] < change.fileFlushes[p]) {
            if (!writeFlushed(p, folderOf[p] / "extra", "x")) return false;
        }
        while (done.folderFlushes[p] < change.folderFlushes[p])
            if (!flushFolder(p, folderOf[p])) return false;
    }
    return true;
}

int flushesOf(const bench::PlaceCounts& counts) {
    int total = 0;
    for (int p = 0; p < bench::placeCount; ++p) total += counts.fileFlushes[p] + counts.folderFlushes[p];
    return total;
}

// One change replacing `files` files made by makeMany through `ops`: its
// seconds, or a negative number (with the reason printed) when it failed.
double timeManyChange(fileops::FileOps& ops, const Path& game, const Path& sources, int files,
                      procguard::ProcessLister& lister) {
    txengine::ChangeRequest request{"bench", "replace many files", {}};
    for (int i = 0; i < files; ++i) request.steps.push_back({0, manyName(i).generic_string(), sources / manyName(i)});
    ::sync();
    return timeChange(ops, game, request, &lister);
}

int benchManyChange(const Path& root, int files, int runs) {
    const Path game = root / "many", sources = root / "many-new";
    double best = 0;
    for (int r = 0; r < runs; ++r) {
        makeMany(game, sources, files);
        fileops::WindowsFileOps real;
        CountingLister lister;
        const double t = timeManyChange(real, game, sources, files, lister);
        if (t < 0) return 1;
        if (r == 0 || t < best) best = t;
    }
    fs::remove_all(game);
    fs::remove_all(sources);
    std::printf("%.4f\n", best);
    return 0;
}

int benchMany(const Path& root, int files, int runs) {
    const Path game = root / "many", sources = root / "many-new";
    double ours = 0, bare = 0;
    int flushes = 0, listings = 0, bareFlushes = 0, floorListings = 0;
    double floor = 0, proven = 0;
    int provenFlushes = 0, provenListings = 0, hashes = 0, stats = 0, identities = 0;
    Proofs proofs;
    bench::PlaceCounts kinds, floorKinds;
    for (int r = 0; r < runs; ++r) {
        makeMany(game, sources, files);
        fileops::WindowsFileOps real;
        CountingFileOps counting(real);
        CountingLister lister;
        const double t = timeManyChange(counting, game, sources, files, lister);
        if (t < 0) return 1;
        if (r == 0 || t < ours) ours = t;
        flushes = counting.flushes;
        listings = lister.listings;
        kinds = counting.by;
        hashes = counting.hashes + counting.copies;  // a copy is hashed while it is made
        stats = counting.stats;
        identities = counting.identities;

        makeMany(game, sources, files);
        CountingLister bareLister;
        ::sync();
        const auto bareStart = std::chrono::steady_clock::now();
        bareFlushes = bareReplace(game, sources, files, bareLister);
        const double b = seconds(bareStart);
        if (bareFlushes < 0) return 1;
        if (r == 0 || b < bare) bare = b;

        // Only the change's flushes, renames and listings, of the same kinds.
        makeMany(game, sources, files);
        CountingLister floorLister;
        ::sync();
        const auto floorStart = std::chrono::steady_clock::now();
        const bool floorDone = floorReplace(game, sources, files, floorLister, kinds, floorKinds);
        const double f = seconds(floorStart);
        if (!floorDone) return 1;
        if (r == 0 || f < floor) floor = f;
        floorListings = floorLister.listings;

        // The same with the proofs of a guarded change.
        makeMany(game, sources, files);
        CountingLister provenLister;
        bench::PlaceCounts provenKinds;
        ::sync();
        const auto provenStart = std::chrono::steady_clock::now();
        const bool provenDone = floorReplace(game, sources, files, provenLister, kinds, provenKinds, &proofs);
        const double p = seconds(provenStart);
        if (!provenDone) return 1;
        if (r == 0 || p < proven) proven = p;
        provenFlushes = flushesOf(provenKinds);
        provenListings = provenLister.listings;
    }
    fs::remove_all(game);
    fs::remove_all(sources);
    const double perFile = files;
    std::printf("%.4f %.4f %.2f %.2f %.2f %.4f %.2f %.2f %.4f %.2f %.2f %.2f %.2f %.2f %.2f %.2f\n", ours, bare,
                flushes / perFile, listings / perFile, bareFlushes / perFile, floor, flushesOf(floorKinds) / perFile,
                floorListings / perFile, proven, provenFlushes / perFile, provenListings / perFile, hashes / perFile,
                proofs.hashes / perFile, stats / perFile, identities / perFile, proofs.statusCalls / perFile);
    // By place, change against floor: file flushes, folder flushes, files
    // written whole (and their bytes), renames.
    for (int p = 0; p < bench::placeCount; ++p)
        std::printf("%s %d %d %d %d %d %d %llu %llu %d %d\n", bench::placeName(p), kinds.fileFlushes[p],
                    floorKinds.fileFlushes[p], kinds.folderFlushes[p], floorKinds.folderFlushes[p], kinds.newFiles[p],
                    floorKinds.newFiles[p], static_cast<unsigned long long>(kinds.newBytes[p]),
                    static_cast<unsigned long long>(floorKinds.newBytes[p]), kinds.renames[p], floorKinds.renames[p]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "first-change") {
        fs::create_directories(argv[2]);
        return benchFirstChange(argv[2], std::atoi(argv[3]));
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s replace|status|change|change-pair|many|many-change <folder> <MiB|journals|files> <runs>\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    const Path root = argv[2];
    fs::create_directories(root);
    if (what == "replace") return benchReplace(root, static_cast<std::size_t>(std::atoll(argv[3])), std::atoi(argv[4]));
    if (what == "status") return benchStatus(root, std::atoi(argv[3]), std::atoi(argv[4]));
    if (what == "change-pair") return benchChangePair(root, std::atoi(argv[3]), std::atoi(argv[4]));
    if (what == "change") return benchChange(root, std::atoi(argv[3]), std::atoi(argv[4]));
    if (what == "many-change") return benchManyChange(root, std::atoi(argv[3]), std::atoi(argv[4]));
    if (what == "many") return benchMany(root, std::atoi(argv[3]), std::atoi(argv[4]));
    return 2;
}
