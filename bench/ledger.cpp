// Times recording one installation of many small files through the install
// ledger: bench_ledger <work folder> <file count>
// The mod's files (1 KiB each, in folders of 100) are made first; then one
// pending installation writes all of them into an empty game folder, in
// steps of 256 files as the installer hands small files to the ledger (each
// step journaled and flushed as a batch before its files are moved into
// place), and commits: the same calls, in the same steps, as the installer
// makes for small files (src/install/installer.cpp). Prints the seconds of the
// recording and the bytes of the last journal written, then the flushes the
// recording made (each file or folder flushed by itself, and batches flushed
// with one flush of their volume) beside the least its promises allow.
#include "counting_fileops.h"
#include "game/install_ledger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <work folder> <file count>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path work = argv[1];
    const int count = std::atoi(argv[2]);
    const std::filesystem::path mod = work / "mod";
    const std::filesystem::path game = work / "game";
    std::filesystem::remove_all(game);
    std::filesystem::create_directories(game);
    std::vector<std::string> rels;
    for (int i = 0; i < count; ++i) {
        const std::string rel = "mods/pack" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".ytd";
        rels.push_back(rel);
        const auto source = mod / rel;
        if (!std::filesystem::exists(source)) {
            std::filesystem::create_directories(source.parent_path());
            std::ofstream out(source, std::ios::binary);
            const std::string data(1024, static_cast<char>('a' + i % 26));
            out << data << i;
        }
    }
    fileops::WindowsFileOps real;
    bench::CountingFileOps counting(real);
    InstallLedger ledger(counting, game);
    // The installer's steps of small files (src/install/installer.cpp).
    constexpr std::size_t kFilesPerStep = 256;
    if (!ledger.load()) return 1;
    std::uintmax_t journalBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        auto pending = ledger.beginInstall("Bench", InstallType::addonVehicle, "1", "bench");
        std::error_code ec;
        for (std::size_t at = 0; at < rels.size(); at += kFilesPerStep) {
            std::vector<std::pair<std::filesystem::path, std::string>> step;
            for (std::size_t i = at; i < rels.size() && i < at + kFilesPerStep; ++i) step.emplace_back(mod / rels[i], rels[i]);
            std::size_t written = 0;
            if (!pending->installFiles(step, ec, written) || written != step.size()) {
                std::fprintf(stderr, "%s: %s\n", step.front().second.c_str(), ec.message().c_str());
                return 1;
            }
        }
        journalBytes = std::filesystem::file_size(ledger.pendingPath(pending->record.id));
        if (pending->commit().empty()) return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The least the promises allow: each step's files are named by a record
    // that is on the disk, with its folder's entry, before any of them is
    // written (a file and a folder flushed), and are on the disk, with the
    // folders made for them, before their names (one flush of the volume);
    // once an installation, its journal (file and folder), the folders
    // written into (one flush of the volume, or one flush each when fewer
    // than fileops::kVolumeFlushFrom) and the ledger (file and folder); and
    // here, in a game folder without a working folder yet, the entries of the
    // three folders made for the journal (the working folder, "pending" and
    // the journal's records).
    const std::size_t steps = (rels.size() + kFilesPerStep - 1) / kFilesPerStep;
    const std::size_t folders = (rels.size() + 99) / 100;
    const bool foldersTogether = folders >= fileops::kVolumeFlushFrom;
    const std::size_t floorFlushes = 2 * steps + 4 + 3 + (foldersTogether ? 0 : folders);
    const std::size_t floorSyncs = steps + (foldersTogether ? 1 : 0);
    const double n = count > 0 ? count : 1;
    std::printf("%.3f %ju flushes=%d syncs=%d per_file=%.4f+%.4f floor=%zu+%zu floor_per_file=%.4f+%.4f steps=%zu\n",
                seconds, journalBytes, counting.flushes, counting.syncs, counting.flushes / n, counting.syncs / n,
                floorFlushes, floorSyncs, floorFlushes / n, floorSyncs / n, steps);
    return 0;
}
