// How the install ledger's costs grow with what it records, timed by
// bench/ledger_scaling.sh. Each prints "<what> <median seconds> <detail>" of
// BENCH_ROUNDS runs (at least five) in this process, warm cache:
//
//   bench_ledger_scaling checks <folder> <files>    the conflict checks of a game
//                                                   folder with <files> installed
//                                                   files (10 per installation, every
//                                                   tenth installation replacing a
//                                                   file of the one before)
//   bench_ledger_scaling read <folder> <mods>       loading a ledger of <mods>
//                                                   installations of 4 files
//   bench_ledger_scaling install <folder> <mods>    installing one mod of 4 small
//                                                   files with <mods> registered
//                                                   once the ledger was read (the
//                                                   files written, the commit), with
//                                                   the flushes and the bytes written
//                                                   a run, the time with the ledger's
//                                                   read, and the whole write of the
//                                                   ledger that follows every
//                                                   `every` installations once
//                                                   their changes pass their bound
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "counting_fileops.h"
#include "game/install_ledger.h"
#include "install/conflict_checker.h"
#include "platform/fd.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

// The runs of each figure: BENCH_ROUNDS, never fewer than five.
const int kRuns = [] {
    const char* rounds = std::getenv("BENCH_ROUNDS");
    return std::max(5, rounds ? std::atoi(rounds) : 0);
}();

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void writeFile(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string idOf(int n) {
    char id[32];
    std::snprintf(id, sizeof id, "20250101_%06d_%04x", n / 65536 % 1000000, n % 65536);
    return id;
}

// A ledger of `mods` installations of `perMod` files each, saved into `game`;
// the files are made on disk too when `onDisk`.
void makeLedger(const fs::path& game, int mods, int perMod, bool onDisk) {
    fs::remove_all(game);
    fs::create_directories(game);
    writeFile(game / "GTA5.exe", "MZ");
    InstallLedger ledger(game);
    ledger.installs.reserve(static_cast<std::size_t>(mods));
    for (int m = 0; m < mods; ++m) {
        InstallLedger::Installation inst;
        inst.id = idOf(m);
        inst.name = "Mod " + std::to_string(m);
        inst.type = InstallType::asi;
        inst.version = "1.0";
        inst.source = "https://example.invalid/mod" + std::to_string(m) + ".zip";
        inst.installedAt = "2025-01-01T12:00:00";
        inst.hash = "sha256";
        for (int f = 0; f < perMod; ++f) {
            InstallLedger::FileEntry e;
            const bool replaces = m > 0 && m % 10 == 0 && f == 0;
            e.path = replaces ? "mods/m" + std::to_string(m - 1) + "/f0.dat"
                              : "mods/m" + std::to_string(m) + "/f" + std::to_string(f) + ".dat";
            e.size = 16;
            e.sha256 = std::string(64, 'a');
            if (replaces) {
                e.prevOwner = idOf(m - 1);
                e.replacedSha256 = std::string(64, 'b');
                e.backup = "backup/" + inst.id + "/" + e.path;
            }
            if (onDisk) writeFile(game / e.path, std::string(16, 'x'));
            inst.files.push_back(std::move(e));
        }
        ledger.installs.push_back(std::move(inst));
    }
    if (!ledger.save()) throw std::runtime_error("the ledger could not be saved");
}

int checks(const fs::path& folder, int files) {
    const fs::path game = folder / "game";
    makeLedger(game, files / 10, 10, true);
    std::vector<double> times;
    std::size_t findings = 0;
    // Each step's time (from its progress text to the next), summed over the runs.
    std::vector<std::pair<std::string, double>> steps;
    for (int r = 0; r < kRuns; ++r) {
        std::atomic<bool> stop{false};
        const double t0 = bench::now();
        double stepStart = t0;
        std::size_t step = 0;
        const auto endStep = [&](double at) {
            if (step > 0) steps[step - 1].second += at - stepStart;
            stepStart = at;
        };
        const ConflictCheckRun run = ConflictChecker(game).runConflictChecks(
            [&](const std::string& text) {
                endStep(bench::now());
                if (steps.size() <= step) steps.emplace_back(text, 0.0);
                ++step;
            },
            stop);
        const double t1 = bench::now();
        endStep(t1);
        times.push_back(t1 - t0);
        if (!run.error.isOk()) throw std::runtime_error("the checks failed");
        findings = run.findings.size();
    }
    // The floor of the ledger's step: each recorded file's status read in its
    // folder, each folder opened once (one call a file, two a folder), on one
    // thread (the checks read them on up to four once there are thousands).
    std::vector<double> floors;
    std::size_t statted = 0;
    for (int r = 0; r < kRuns; ++r) {
        InstallLedger ledger(game);
        if (!ledger.load()) throw std::runtime_error("the ledger could not be read");
        int err = 0;
        const platform::UniqueFd root = platform::openPath(game, platform::Open::read | platform::Open::folder, err);
        const double t0 = bench::now();
        statted = 0;
        std::string folderRel;
        platform::UniqueFd folder;
        for (const auto& inst : ledger.installs)
            for (const auto& e : inst.files) {
                const std::size_t slash = e.path.rfind('/');
                const std::string parent = e.path.substr(0, slash);
                if (!folder || parent != folderRel) {
                    folderRel = parent;
                    folder = platform::openAt(root.get(), parent, platform::Open::read | platform::Open::folder, err);
                }
                platform::FileStatus st;
                if (folder && platform::statAt(folder.get(), e.path.substr(slash + 1), st, platform::Follow::yes) == 0)
                    ++statted;
            }
        floors.push_back(bench::now() - t0);
    }
    std::printf("checks %.6f runs=%d files=%d findings=%zu min=%.6f max=%.6f floor=%.6f", median(times), kRuns, files,
                findings,
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                median(floors));
    for (const auto& [text, total] : steps) {
        // The step's first word after its verb ("Checking the install ledger..." gives "install").
        std::string word = text.substr(text.find(' ') + 1);
        if (word.rfind("the ", 0) == 0) word = word.substr(4);
        word = word.substr(0, word.find_first_of(" ."));
        std::printf(" %s=%.1fms", word.c_str(), total * 1000 / kRuns);
    }
    std::printf("\n");
    return 0;
}

int read(const fs::path& folder, int mods) {
    const fs::path game = folder / "game";
    makeLedger(game, mods, 4, false);
    std::vector<double> times;
    std::size_t loaded = 0;
    for (int r = 0; r < kRuns; ++r) {
        InstallLedger ledger(game);
        const double t0 = bench::now();
        if (!ledger.load()) throw std::runtime_error("the ledger could not be read");
        times.push_back(bench::now() - t0);
        loaded = ledger.installs.size();
    }
    // About the most the changes file holds: changes of almost a third of the
    // size of "installs.json" (here a record renaming 30% of the installations).
    std::vector<double> atBound;
    std::uintmax_t changes = 0;
    {
        InstallLedger ledger(game);
        if (!ledger.load()) throw std::runtime_error("the ledger could not be read");
        for (std::size_t i = 0; i < ledger.installs.size() * 30 / 100; ++i) ledger.installs[i].name += " renamed";
        if (!ledger.save()) throw std::runtime_error("the ledger could not be saved");
        changes = fs::exists(ledger.changesPath()) ? fs::file_size(ledger.changesPath()) : 0;
    }
    for (int r = 0; r < kRuns; ++r) {
        InstallLedger ledger(game);
        const double t0 = bench::now();
        if (!ledger.load()) throw std::runtime_error("the ledger could not be read");
        atBound.push_back(bench::now() - t0);
    }
    std::printf("read %.6f runs=%d mods=%zu min=%.6f max=%.6f bytes=%ju with_changes=%.6f changes=%ju\n",
                median(times), kRuns, loaded, *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()),
                static_cast<std::uintmax_t>(fs::file_size(InstallLedger(game).ledgerPath())), median(atBound), changes);
    return 0;
}

int install(const fs::path& folder, int mods) {
    const fs::path game = folder / "game";
    makeLedger(game, mods, 4, false);
    const fs::path mod = folder / "mod";
    for (int f = 0; f < 4; ++f) writeFile(mod / ("f" + std::to_string(f) + ".asi"), std::string(1024, 'm'));
    std::vector<double> times, withRead;
    fileops::WindowsFileOps real;
    bench::CountingFileOps counting(real);
    std::uint64_t changesBefore = 0, changesAfter = 0;
    double flushes = 0, written = 0;
    for (int r = 0; r < kRuns; ++r) {
        InstallLedger ledger(counting, game);
        if (r == 0) changesBefore = fs::exists(ledger.changesPath()) ? fs::file_size(ledger.changesPath()) : 0;
        const double t0 = bench::now();
        if (!ledger.load()) throw std::runtime_error("the ledger could not be read");
        const double t1 = bench::now();
        const int flushesBefore = counting.flushes + counting.syncs;
        const std::uint64_t writtenBefore = counting.written;
        auto pending = ledger.beginInstall("Bench " + std::to_string(r), InstallType::asi, "1", "bench");
        std::error_code ec;
        for (int f = 0; f < 4; ++f)
            if (!pending->installFile(mod / ("f" + std::to_string(f) + ".asi"),
                                      "scripts/new" + std::to_string(r) + "/f" + std::to_string(f) + ".asi", ec))
                throw std::runtime_error("install: " + ec.message());
        if (pending->commit().empty()) throw std::runtime_error("the install was not recorded");
        const double t2 = bench::now();
        times.push_back(t2 - t1);
        withRead.push_back(t2 - t0);
        flushes += counting.flushes + counting.syncs - flushesBefore;
        written += counting.written - writtenBefore;
        if (r == kRuns - 1) changesAfter = fs::exists(ledger.changesPath()) ? fs::file_size(ledger.changesPath()) : 0;
    }
    flushes /= kRuns;
    written /= kRuns;
    // The whole write: the ledger as the runs left it, saved by a ledger that
    // does not know its files (as the save after the bound does).
    std::vector<double> wholes;
    InstallLedger loaded(game);
    if (!loaded.load()) throw std::runtime_error("the ledger could not be read");
    const std::uint64_t base = fs::file_size(loaded.ledgerPath());
    for (int r = 0; r < kRuns; ++r) {
        InstallLedger whole(game);
        whole.installs = loaded.installs;
        const double t0 = bench::now();
        if (!whole.save()) throw std::runtime_error("the ledger could not be written whole");
        wholes.push_back(bench::now() - t0);
    }
    // Installations between two whole writes: the bound over one's record.
    const double record = changesAfter > changesBefore ? static_cast<double>(changesAfter - changesBefore) / kRuns : 1;
    const double bound = static_cast<double>(InstallLedger::changesBound(base));
    const int every = std::max(1, static_cast<int>(bound / record));
    std::printf("install %.6f runs=%d mods=%d min=%.6f max=%.6f flushes=%.1f written=%.0fB with_read=%.6f "
                "ledger=%ju whole=%.6f every=%d amortised=%.6f\n",
                median(times), kRuns, mods, *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), flushes, written, median(withRead),
                static_cast<std::uintmax_t>(base), median(wholes), every, median(times) + median(wholes) / every);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: see the comment at the top of bench/ledger_scaling.cpp\n");
        return 2;
    }
    const std::string step = argv[1];
    const fs::path folder = argv[2];
    const int n = std::atoi(argv[3]);
    try {
        if (step == "checks") return checks(folder, n);
        if (step == "read") return read(folder, n);
        if (step == "install") return install(folder, n);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
