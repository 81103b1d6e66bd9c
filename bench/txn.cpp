// Transaction engine costs.
//   bench_txn replace <folder> <MiB> <runs>
//     One change of one replace step of a file of that size (open, plan, run);
//     prints the best time in seconds and the number of flushes (fsync calls).
//   bench_txn status <folder> <journals> <runs>
//     A game folder with that many finished transactions in its journal folder
//     and register; prints the seconds of the first read of its status in this
//     program and the best of the later ones (kept judgements), and how many
//     journals the later reads judged afresh.
//   bench_txn change <folder> <journals> <runs>
//     One change of one replace step of a 4 KiB file in a game folder with
//     that many finished transactions, through the program's file layer;
//     prints the best time in seconds after a first change.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "counting_fileops.h"
#include "foundation/fileops.h"
#include "foundation/sha256.h"
#include "txn/journal_cache.h"
#include "txn/plan_files.h"
#include "txn/txengine.h"
#include "txn/txregistry.h"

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

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One change replacing data/file.bin of `game` with `source` through `ops`:
// its seconds, or a negative number (with the reason printed) when it failed.
double timeOneReplace(fileops::FileOps& ops, const Path& game, const Path& source) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<txengine::Engine> engine;
    if (txengine::Engine::open(ops, game, engine).kind != 0) return -1;
    txengine::Plan plan;
    txengine::ChangeRequest request{"bench", "replace one file", {{0, "data/file.bin", source}}};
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
    for (int r = 0; r <= runs; ++r) {
        txregistry::FolderStatus status;
        const auto start = std::chrono::steady_clock::now();
        Status st = txregistry::readFolderStatus(real, game, status);
        const double t = seconds(start);
        if (!st || !status.changesAllowed || static_cast<int>(status.transactions.size()) != journals) {
            std::fprintf(stderr, "unexpected status: %s\n", txregistry::describeFolderStatus(status).c_str());
            return 1;
        }
        if (r == 0) first = t;
        else if (r == 1 || t < best) best = t;
    }
    const txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(real, game);
    fs::remove_all(game);
    std::printf("%.4f %.4f %zu\n", first, best, cache ? cache->judged() - static_cast<std::size_t>(journals) : 0);
    return 0;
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
    double best = 0;
    for (int r = 0; r <= runs; ++r) {
        writeFile(root / "new.bin", 4096, static_cast<char>('a' + r % 26));
        const double t = timeOneReplace(real, game, root / "new.bin");
        if (t < 0) return 1;
        if (r == 1 || (r > 1 && t < best)) best = t;
    }
    fs::remove_all(game);
    std::printf("%.4f\n", best);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s replace|status <folder> <MiB|journals> <runs>\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    const Path root = argv[2];
    fs::create_directories(root);
    if (what == "replace") return benchReplace(root, static_cast<std::size_t>(std::atoll(argv[3])), std::atoi(argv[4]));
    if (what == "status") return benchStatus(root, std::atoi(argv[3]), std::atoi(argv[4]));
    if (what == "change") return benchChange(root, std::atoi(argv[3]), std::atoi(argv[4]));
    return 2;
}
