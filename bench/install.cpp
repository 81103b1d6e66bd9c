// Installation benchmark steps, timed by bench/install.sh.
//
//   bench_install generate <folder>   makes <folder>/game once: a game folder
//                                     with an add-on pack "cars" whose dlc.rpf
//                                     (about 1 GiB) holds x64/vehicles.rpf
//                                     with 64 model files of 16 MiB, one of
//                                     them police9.yft; and 300 small packs
//   bench_install install <folder>    installs one replacement police9.yft
//                                     into a copy-free game folder (rebuild,
//                                     backup and placing of the pack), then
//                                     uninstalls nothing: run on a fresh copy
//   bench_install plan <folder>       the install plan of that selection with
//                                     the 300 packs in place
//   bench_install many <folder> <n>   installs <n> small files (1 KiB, 100 per
//                                     folder) from <folder>/mod into the game
//                                     folder <folder>/game, both made by the
//                                     script; prints the counts of the file
//                                     layer beside the time (the flushes
//                                     made each by itself also by what they
//                                     make durable: journal, ledger, other);
//                                     over the files of an earlier run it
//                                     replaces them, each with its backup
//   bench_install floor <folder> <n>  the floor of that install: the same
//                                     files copied beside their places,
//                                     flushed a batch at a time, moved into
//                                     place, their folders flushed together
//                                     at the end
//
// Each step prints "<step> <seconds> <detail>"; the install adds a line with
// its split.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "counting_fileops.h"
#include "install/classifier.h"
#include "install/install_selection.h"
#include "install/installer.h"
#include "install/plan.h"
#include "rpf/rpf_writer.h"

namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int fail(const std::string& what) {
    std::fprintf(stderr, "bench_install: %s\n", what.c_str());
    return 1;
}

void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

int generate(const fs::path& folder) {
    const fs::path game = folder / "game";
    if (fs::exists(game / "ready")) return 0;
    fs::remove_all(game);
    writeFile(game / "GTA5.exe", "MZ");
    const fs::path src = folder / "src";
    std::string block(16u << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::vector<rpf::FileChange> inner;
    for (int i = 0; i < 64; ++i) {
        const fs::path f = src / ("model" + std::to_string(i) + ".yft");
        block[0] = static_cast<char>(i);
        writeFile(f, block);
        inner.push_back({i == 0 ? "police9.yft" : "model" + std::to_string(i) + ".yft", f, {}, false});
    }
    std::string error;
    if (!rpf::createArchive(src / "vehicles.rpf", inner, error)) return fail(error);
    fs::create_directories(game / "update/x64/dlcpacks/cars");
    if (!rpf::createArchive(game / "update/x64/dlcpacks/cars/dlc.rpf",
                            {{"x64/vehicles.rpf", src / "vehicles.rpf", {}, false},
                             {"content.xml", {}, {'<', 'x', '/', '>'}, false}},
                            error))
        return fail(error);
    for (int i = 0; i < 300; ++i) {
        const fs::path pack = game / ("update/x64/dlcpacks/pack" + std::to_string(i) + "/dlc.rpf");
        fs::create_directories(pack.parent_path());
        if (!rpf::createArchive(pack, {{"x64/vehicles.rpf/car" + std::to_string(i) + ".yft", {}, {'m'}, false}}, error))
            return fail(error);
    }
    fs::remove_all(src);
    writeFile(folder / "mod/skins/police9.yft", std::string(1u << 20, 'n'));
    writeFile(game / "ready", "");
    return 0;
}

// The flushes made each by itself, by what they make durable: the
// installation's journal and its records, the install ledger, and anything
// else (the game's files, the backups). A batch flushed as one flush of its
// volume is a sync and counted by the layer below only.
class KindCountingFileOps : public bench::CountingFileOps {
public:
    using CountingFileOps::CountingFileOps;
    int journalFlushes = 0, ledgerFlushes = 0, otherFlushes = 0;

    Status flushFile(const Path& p) override {
        tally(p);
        return CountingFileOps::flushFile(p);
    }
    Status flushFolder(const Path& p) override {
        tally(p);
        return CountingFileOps::flushFolder(p);
    }
    Status flushFiles(const std::vector<Path>& paths, std::size_t& failedAt) override {
        return flushBatch(paths, {}, failedAt);
    }
    Status flushBatch(const std::vector<Path>& files, const std::vector<Path>& folders,
                      std::size_t& failedAt) override {
        if (files.size() + folders.size() < fileops::kVolumeFlushFrom) {
            for (const Path& p : files) tally(p);
            for (const Path& p : folders) tally(p);
        }
        return CountingFileOps::flushBatch(files, folders, failedAt);
    }

private:
    void tally(const Path& p) {
        const std::string text = p.generic_string();
        if (text.find("/.vintrel/pending") != std::string::npos) ++journalFlushes;
        else if (text.find("/.vintrel/installs.json") != std::string::npos || p.filename() == ".vintrel")
            ++ledgerFlushes;
        else ++otherFlushes;
    }
};

// Times the slow calls of the pack's install for the split: each hash (by
// what it reads), each flush of a large file, the checked move and the first
// call after the rebuild (where the placing starts).
class TimingFileOps : public bench::CountingFileOps {
public:
    using CountingFileOps::CountingFileOps;
    double start = 0, firstCall = 0;
    std::vector<std::string> parts;
    std::mutex partsMutex;

    Status stat(const Path& p, fileops::FileInfo& i) override {
        if (firstCall == 0 && p.filename().string().rfind("rebuilt_", 0) == 0) firstCall = now();
        return CountingFileOps::stat(p, i);
    }
    Status hashFile(const Path& p, const std::atomic<bool>* c, Sha256Digest& d, std::uint64_t* s) override {
        const double t = now();
        Status st = CountingFileOps::hashFile(p, c, d, s);
        note("hash(" + what(p) + ")", t);
        return st;
    }
    Status flushFile(const Path& p) override {
        const double t = now();
        Status st = CountingFileOps::flushFile(p);
        if (now() - t > 0.01) note("flush(" + what(p) + ")", t);
        return st;
    }
    Status moveChecked(const Path& s, const Path& d, bool r, const fileops::MoveCheck& c) override {
        const double t = now();
        Status st = CountingFileOps::moveChecked(s, d, r, c);
        note(c.sha256.empty() ? "move" : "hash+move(" + what(s) + ")", t);
        return st;
    }

private:
    static std::string what(const Path& p) {
        const std::string text = p.generic_string();
        if (text.find("/backup/") != std::string::npos) return "backup";
        if (text.find("rebuilt_") != std::string::npos) return "rebuilt";
        if (p.filename() == "dlc.rpf") return "old pack";
        return p.filename().string();
    }
    void note(const std::string& name, double t) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s=%.3f@%.3f", name.c_str(), now() - t, t - start);
        const std::lock_guard<std::mutex> guard(partsMutex);
        parts.push_back(buf);
    }
};

InstallSelection selection(const fs::path& folder) {
    const ClassifyResult r = classifier::classify(folder / "mod", "Police Skin", false);
    return makeInstallSelection(r, collectGroupedUnits(r), "Police Skin");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: bench_install generate|install|plan <folder>");
    const std::string step = argv[1];
    const fs::path folder = argv[2];
    if (step == "generate") return generate(folder);
    const fs::path game = argc > 3 ? fs::path(argv[3]) : folder / "game";
    if (step == "install") {
        InstallSelection sel = selection(folder);
        std::atomic<bool> cancel{false};
        double rebuildStart = 0, placeStart = 0;
        fileops::WindowsFileOps real;
        TimingFileOps counting(real);
        const double t0 = now();
        counting.start = t0;
        const InstallOutcome out = installer::install(
            sel, ModInfo{}, game,
            [&](std::uint64_t, std::uint64_t, const std::string& text) {
                if (text.rfind("Rebuilding", 0) == 0) {
                    rebuildStart = now();
                    counting.firstCall = 0;
                }
                else if (placeStart == 0 && rebuildStart != 0) placeStart = now();
            },
            cancel, &counting);
        const double t1 = now();
        if (!out.ok) return fail(out.message);
        constexpr double kMiB = 1024.0 * 1024.0;
        std::printf("install %.3f rebuild+backup+place=%.3f before=%.3f after=%.3f flushes=%d hashes=%d hashed=%.0fMiB "
                    "copies=%d copied=%.0fMiB moves=%d links=%d\n",
                    t1 - t0, (placeStart ? placeStart : t1) - rebuildStart, rebuildStart - t0,
                    t1 - (placeStart ? placeStart : t1), counting.flushes, counting.hashes, counting.hashed / kMiB,
                    counting.copies, counting.copied / kMiB, counting.moves, counting.links);
        // The split (seconds, and when each began after the start): the
        // rebuild (its copy hashed as it is written) up to the first call of
        // the placing, then each slow call of the file layer: the hash of
        // the old pack made meanwhile, the backup's check, the move's check.
        std::printf("  split: rebuild=%.3f@%.3f", (counting.firstCall ? counting.firstCall : t1) - rebuildStart,
                    rebuildStart - t0);
        for (const std::string& part : counting.parts) std::printf(" %s", part.c_str());
        std::printf("\n");
        return 0;
    }
    if (step == "many") {
        const std::size_t count = argc > 3 ? std::stoul(argv[3]) : 0;
        InstallSelection sel;
        sel.name = "Many Files";
        sel.kind = InstallType::other;
        for (std::size_t i = 0; i < count; ++i) {
            ClassifiedFile f;
            f.relPath = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
            f.source = folder / "mod" / f.relPath;
            f.target = "many/" + f.relPath;
            f.kind = InstallType::other;
            sel.files.push_back(std::move(f));
        }
        fileops::WindowsFileOps real;
        KindCountingFileOps counting(real);
        std::atomic<bool> cancel{false};
        const double t0 = now();
        const InstallOutcome out = installer::install(sel, ModInfo{}, folder / "game", {}, cancel, &counting);
        const double t1 = now();
        if (!out.ok) return fail(out.message);
        std::printf("many %.3f files=%zu flushes=%d syncs=%d journal=%d ledger=%d other=%d hashed=%llu copied=%llu "
                    "written=%llu\n",
                    t1 - t0, count, counting.flushes, counting.syncs, counting.journalFlushes, counting.ledgerFlushes,
                    counting.otherFlushes, static_cast<unsigned long long>(counting.hashed),
                    static_cast<unsigned long long>(counting.copied),
                    static_cast<unsigned long long>(counting.written));
        return 0;
    }
    if (step == "floor") {
        // The floor of an install of many small files: only each file's copy
        // beside its place, flushed a batch at a time, moved into place, and
        // each folder flushed once; no hashes, no journal, no ledger.
        const std::size_t count = argc > 3 ? std::stoul(argv[3]) : 0;
        fileops::WindowsFileOps real;
        bench::CountingFileOps counting(real);
        const fs::path target = folder / "game" / "many";
        const double t0 = now();
        std::vector<fs::path> folders{target}, sides, targets;
        const auto flushBatch = [&]() -> bool {
            std::size_t failedAt = 0;
            if (!counting.flushBatch(sides, {}, failedAt)) return false;
            for (std::size_t i = 0; i < sides.size(); ++i)
                if (!counting.moveFile(sides[i], targets[i], true)) return false;
            sides.clear();
            targets.clear();
            return true;
        };
        for (std::size_t i = 0; i < count; ++i) {
            const std::string rel = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
            const fs::path to = target / rel;
            if (i == 0) fs::create_directories(target);
            if (i % 100 == 0) {
                fs::create_directories(to.parent_path());
                folders.push_back(to.parent_path());
            }
            fs::path side = to;
            side += ".tmp";
            if (!counting.copyFile(folder / "mod" / rel, side, nullptr, nullptr, nullptr)) return fail("copy " + rel);
            sides.push_back(side);
            targets.push_back(to);
            if (sides.size() == 256 && !flushBatch()) return fail("flush");
        }
        if (!flushBatch()) return fail("flush");
        std::size_t failedAt = 0;
        if (!counting.flushBatch({}, folders, failedAt)) return fail("folder flush");
        const double t1 = now();
        std::printf("floor %.3f files=%zu flushes=%d syncs=%d\n", t1 - t0, count, counting.flushes, counting.syncs);
        return 0;
    }
    if (step == "plan") {
        InstallSelection sel = selection(folder);
        const double t0 = now();
        const auto findings = installer::plan(sel, game, nullptr);
        std::printf("plan %.3f findings=%zu\n", now() - t0, findings.size());
        return 0;
    }
    return fail("unknown step " + step);
}
