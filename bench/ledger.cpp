// Times recording one installation of many small files through the install
// ledger: bench_ledger <work folder> <file count>
// The mod's files (1 KiB each, in folders of 100) are made first; then one
// pending installation writes all of them into an empty game folder, in
// steps of 256 files as the installer hands small files to the ledger (each
// step journaled and flushed as a batch before its files are moved into
// place), and commits. Prints the seconds of the recording and the bytes of the last
// journal written.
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
    InstallLedger ledger(game);
    if (!ledger.load()) return 1;
    std::uintmax_t journalBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        auto pending = ledger.beginInstall("Bench", InstallType::addonVehicle, "1", "bench");
        std::error_code ec;
        constexpr std::size_t kFilesPerStep = 256;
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
    std::printf("%.3f %ju\n", seconds, journalBytes);
    return 0;
}
