// Add-on pack scan benchmark, timed by bench/packs.sh.
//
//   bench_packs generate <folder>   makes <folder>/game once: 300 add-on packs
//                                   under mods/update/x64/dlcpacks (dlc.rpf with
//                                   content.xml, a vehicles.meta of 1 to 4
//                                   vehicles, handling.meta and a nested
//                                   x64/vehicles.rpf; every tenth pack without
//                                   vehicles.meta), the game's 38 own packs with
//                                   encrypted headers, and the list in
//                                   mods/update/update.rpf
//   bench_packs run <folder> [cold] times VehicleManager::scan beside the
//                                   reference (the archive reader alone opening
//                                   each dlc.rpf and parsing its vehicles.meta
//                                   entries with libxml2), alternating, best of
//                                   fifteen; "cold" evicts the folder's pages from
//                                   the page cache before every run
//   bench_packs once <folder> scan|reference|list
//                                   one timed run of either side alone (or of
//                                   the conflict check's pack list) after an
//                                   untimed one, for bench/robust.sh's rounds or
//                                   to be watched from outside (strace -c, perf)
//
// Prints "<what> <seconds> <detail>" lines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "install/addon_packs.h"
#include "install/dlclist.h"
#include "pack_reference.h"
#include "install/vehicle_manager.h"
#include "rpf/rpf_reader.h"
#include "rpf/xml_document.h"
#include "support/game_fixture.h"
#include "support/pack_fixture.h"

namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int generate(const fs::path& folder) {
    const fs::path game = folder / "game";
    if (fs::exists(game / "ready")) return 0;
    fs::remove_all(game);
    std::vector<std::string> lines;
    for (const std::string& name : builtInDlcPackNames()) {
        lines.push_back(dlcPackLine(name));
        testsupport::PackSpec own;
        own.metaModels = {"x"};
        own.encrypted = true;
        testsupport::writePack(game / "update/x64/dlcpacks" / name, own);
    }
    for (int i = 0; i < 300; ++i) {
        const std::string name = "pack" + std::to_string(i);
        testsupport::PackSpec spec;
        spec.metaFile = i % 10 != 0;
        for (int v = 0; v <= i % 4; ++v) {
            const std::string model = "car" + std::to_string(i) + "_" + std::to_string(v);
            if (spec.metaFile) spec.metaModels.push_back(model);
            spec.nestedFiles.push_back(model + ".yft");
            spec.nestedFiles.push_back(model + "_hi.yft");
            spec.nestedFiles.push_back(model + ".ytd");
        }
        testsupport::writePack(game / "mods/update/x64/dlcpacks" / name, spec);
        lines.push_back(dlcPackLine(name));
    }
    testsupport::makeGameFolder(game, lines);
    testsupport::writeUpdateRpf(game / "mods/update/update.rpf", testsupport::dlclistXml(lines));
    std::ofstream(game / "ready") << "1";
    ::sync();
    return 0;
}

void evict(const fs::path& folder) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

int run(const fs::path& folder, bool cold) {
    const fs::path game = folder / "game";
    double bestRef = 1e9, bestScan = 1e9;
    std::size_t refVehicles = 0, scanVehicles = 0, packs = 0;
    for (int round = 0; round < 15; ++round) {
        if (cold) evict(game);
        double t0 = now();
        refVehicles = packReference(game / "mods/update/x64/dlcpacks");
        bestRef = std::min(bestRef, now() - t0);
        if (cold) evict(game);
        VehicleManager vm;
        vm.setGameDir(game);
        const std::atomic<bool> cancel{false};
        t0 = now();
        vm.scan(nullptr, cancel);
        bestScan = std::min(bestScan, now() - t0);
        packs = vm.packs.size();
        scanVehicles = 0;
        for (const AddonPack& p : vm.packs) scanVehicles += p.vehicles.size();
    }
    const char* mode = cold ? "cold" : "warm";
    std::printf("reference_%s %.4f %zu vehicles from vehicles.meta\n", mode, bestRef, refVehicles);
    std::printf("scan_%s %.4f %zu packs, %zu vehicles (model-file fallback included)\n", mode, bestScan, packs,
                scanVehicles);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_packs generate|run <folder> [cold]\n");
        return 2;
    }
    const std::string step = argv[1];
    if (step == "generate") return generate(argv[2]);
    if (step == "run") return run(argv[2], argc > 3 && std::string(argv[3]) == "cold");
    if (step == "once" && argc > 3) {
        const fs::path game = fs::path(argv[2]) / "game";
        const std::string what = argv[3];
        // One untimed call first (the libraries' own set-up, the page cache),
        // then one timed.
        std::string detail;
        const auto call = [&] {
            if (what == "reference") {
                detail = std::to_string(packReference(game / "mods/update/x64/dlcpacks")) + " vehicles";
            } else if (what == "list") {
                detail = std::to_string(installer::listAddonPacks(game).size()) + " packs";
            } else {
                VehicleManager vm;
                vm.setGameDir(game);
                const std::atomic<bool> cancel{false};
                vm.scan(nullptr, cancel);
                detail = std::to_string(vm.packs.size()) + " packs";
            }
        };
        call();
        const double t0 = now();
        call();
        std::printf("%s %.4f %s\n", what.c_str(), now() - t0, detail.c_str());
        return 0;
    }
    return 2;
}
