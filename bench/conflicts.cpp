// Conflict check benchmark, timed by bench/conflicts.sh.
//
//   bench_conflicts extend <folder>  adds to <folder>/game, the packs
//                                    benchmark's game folder (bench_packs
//                                    generate), ELS.asi with 300 configurations
//                                    in ELS/pack_default and 100 plugin DLLs
//                                    with version strings and .NET references
//   bench_conflicts run <folder>     times listAddonPacks and runConflictChecks
//                                    beside the reference, best of fifteen, warm:
//                                    the packs benchmark's reference (the
//                                    archive reader alone opening each dlc.rpf
//                                    and parsing its vehicles.meta entries with
//                                    libxml2) plus every ELS configuration read
//                                    and parsed with libxml2
//
// Nothing is cached between calls. Prints "<what> <seconds> <detail>" lines.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "install/conflict_checker.h"
#include "pack_reference.h"
#include "rpf/xml_document.h"
#include "support/pe_builder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPacks = 300;
constexpr int kElsConfigs = 300;
constexpr int kPlugins = 100;

// An ELS configuration of about 6 KB, as vehicles ship them.
std::string elsConfig(int n) {
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<vcfroot Description=\"Car " + std::to_string(n) +
                    "\" Author=\"bench\">\n  <EOVERRIDE>\n";
    for (int e = 1; e <= 12; ++e)
        x += "    <Extra" + std::string(e < 10 ? "0" : "") + std::to_string(e) +
             " IsElsControlled=\"true\" AllowEnvLight=\"true\" Color=\"red\" OffsetX=\"0.0\" OffsetY=\"0.0\" "
             "OffsetZ=\"0.0\" />\n";
    x += "  </EOVERRIDE>\n  <PATTERN>\n    <PrimaryPattern>\n";
    for (int f = 0; f < 40; ++f)
        x += "      <Flash" + std::to_string(f) + " Duration=\"100\" Extras=\"1,3,5\" />\n";
    x += "    </PrimaryPattern>\n  </PATTERN>\n</vcfroot>\n";
    return x;
}

int extend(const fs::path& folder) {
    const fs::path game = folder / "game";
    if (!fs::exists(game / "ready")) {
        std::fprintf(stderr, "make the packs benchmark's folder first (bench_packs generate)\n");
        return 1;
    }
    if (fs::exists(game / "ready_conflicts")) return 0;
    std::ofstream(game / "ELS.asi") << "MZ";
    fs::create_directories(game / "ELS/pack_default");
    for (int c = 0; c < kElsConfigs; ++c) {
        // Mostly models of the packs, some unknown ones.
        const std::string model =
            c % 10 == 0 ? "unknown" + std::to_string(c) : "car" + std::to_string(c % kPacks) + "_0";
        std::ofstream(game / "ELS/pack_default" / (model + ".xml")) << elsConfig(c);
    }
    const char* folders[] = {"plugins/Corvane", "plugins", "scripts"};
    for (int d = 0; d < kPlugins; ++d) {
        testsupport::PeSpec spec;
        spec.fileVersion = std::array<std::uint16_t, 4>{1, 0, static_cast<std::uint16_t>(d), 0};
        spec.translations = {0x04B00409u};
        const std::string name = "Plugin" + std::to_string(d);
        spec.versionStrings = {{"FileDescription", name + " for the police mod"},
                               {"InternalName", d % 25 == 0 ? std::string("Shared") : name},
                               {"ProductName", name}};
        spec.dotnet = true;
        spec.assemblyName = name;
        spec.references = {{"RAGENativeUI", {1, 9, 0, 0}}, {"Corvane", {0, 4, 0, 0}}};
        testsupport::writePe(game / folders[d % 3] / (name + ".dll"), spec);
    }
    std::ofstream(game / "ready_conflicts") << "1";
    ::sync();
    return 0;
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t referenceEls(const fs::path& game) {
    std::size_t valid = 0;
    for (const auto& e : fs::directory_iterator(game / "ELS/pack_default")) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        xml::Document doc;
        if (doc.parse(bytes)) ++valid;
    }
    return valid;
}

int run(const fs::path& folder) {
    const fs::path game = folder / "game";
    std::size_t refVehicles = 0, refConfigs = 0, packs = 0, findings = 0;
    double packsRef = 1e9, elsRef = 1e9, list = 1e9, whole = 1e9;
    // Each step's time in the best run, from the progress calls that open the steps.
    std::vector<std::string> stepNames, bestNames;
    std::vector<double> stepStarts, bestSteps;
    for (int round = 0; round < 15; ++round) {
        packsRef = std::min(packsRef, seconds([&] { refVehicles = packReference(game / "mods/update/x64/dlcpacks"); }));
        elsRef = std::min(elsRef, seconds([&] { refConfigs = referenceEls(game); }));
        list = std::min(list, seconds([&] { packs = ConflictChecker(game).listAddonPacks().size(); }));
        std::atomic<bool> stop{false};
        ConflictCheckRun result;
        stepNames.clear();
        stepStarts.clear();
        const auto progress = [&](const std::string& text) {
            stepNames.push_back(text);
            stepStarts.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        };
        const double took = seconds([&] { result = ConflictChecker(game).runConflictChecks(progress, stop); });
        const double end = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        if (took < whole) {
            whole = took;
            bestNames = stepNames;
            bestSteps.clear();
            for (std::size_t i = 0; i < stepStarts.size(); ++i)
                bestSteps.push_back((i + 1 < stepStarts.size() ? stepStarts[i + 1] : end) - stepStarts[i]);
        }
        if (!result.error.isOk()) {
            std::fprintf(stderr, "the run failed\n");
            return 1;
        }
        findings = result.findings.size();
    }
    std::printf("reference_packs %.4f %zu vehicles from vehicles.meta\n", packsRef, refVehicles);
    std::printf("reference_els %.4f %zu of %d configurations parsed\n", elsRef, refConfigs, kElsConfigs);
    std::printf("list %.4f %zu packs\n", list, packs);
    std::printf("run %.4f %zu findings\n", whole, findings);
    for (std::size_t i = 0; i < bestNames.size(); ++i)
        std::printf("step%zu %.4f %s\n", i + 1, bestSteps[i], bestNames[i].c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_conflicts extend|run <folder>\n");
        return 2;
    }
    const std::string step = argv[1];
    if (step == "extend") return extend(argv[2]);
    if (step == "run") return run(argv[2]);
    return 2;
}
