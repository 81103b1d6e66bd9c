// The Check view's fixes, driven by bench/fix.sh:
//   bench_fix tree <folder> <files>           a game-like folder of small files (once)
//   bench_fix estimate <game> <snapshots>     the safety-snapshot estimate
//   bench_fix package <zip>                   a Corvane-like package of about 500 MB (once)
//   bench_fix plan <game> <zip> <workroot> <compat>
//                                             planning the repair from it
// Each timed command prints "<what> <seconds>"; plan also prints
// "peak_kib <maximum resident set size>".
#include <sys/resource.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "repair/fix_planner.h"
#include "repair/fix_run.h"

namespace fs = std::filesystem;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string randomBytes(std::size_t size, std::uint64_t& state) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&out[i], &state, 8);
    }
    return out;
}

int tree(const fs::path& folder, long files) {
    if (fs::exists(folder / "GTA5.exe")) return 0;
    std::uint64_t state = 88172645463325252ull;
    for (long i = 0; i < files; ++i) {
        const fs::path file = folder / ("dir" + std::to_string(i / 1000)) / ("file" + std::to_string(i) + ".dat");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << randomBytes(static_cast<std::size_t>(64 + (i % 4096)), state);
    }
    std::ofstream(folder / "GTA5.exe", std::ios::binary) << "MZ";
    return 0;
}

int package(const fs::path& zipPath) {
    if (fs::exists(zipPath)) return 0;
    int error = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) return 1;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<std::string> keep;
    auto add = [&](const std::string& name, std::string data) {
        keep.push_back(std::move(data));
        zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        const zip_int64_t index = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    };
    keep.reserve(2000);
    const std::string root = "Corvane 0.4.9100/Grand Theft Auto V/";
    add(root + "RAGEPluginHook.exe", randomBytes(8 << 20, state));
    add(root + "plugins/Corvane.dll", randomBytes(12 << 20, state));
    for (int i = 0; i < 48; ++i) add(root + "Corvane/Audio/pack" + std::to_string(i) + ".wav", randomBytes(10 << 20, state));
    for (int i = 0; i < 800; ++i)
        add(root + "Corvane/Data/file" + std::to_string(i) + ".xml", std::string(8192, static_cast<char>('a' + i % 26)));
    add("Corvane 0.4.9100/Manual.pdf", randomBytes(2 << 20, state));
    return zip_close(z) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string what = argv[1];
    if (what == "tree" && argc == 4) return tree(argv[2], std::atol(argv[3]));
    if (what == "package") return package(argv[2]);
    if (what == "estimate" && argc == 4) {
        const double t0 = now();
        const fix::SnapshotEstimate e = fix::estimateSnapshot(argv[2], argv[3]);
        const double t1 = now();
        if (!e.ok) {
            std::fprintf(stderr, "%s\n", e.error.c_str());
            return 1;
        }
        std::printf("estimate %.3f\nfiles %llu\nbytes %llu\n", t1 - t0, static_cast<unsigned long long>(e.files),
                    static_cast<unsigned long long>(e.bytes));
        return 0;
    }
    if (what == "plan" && argc == 6) {
        Finding finding;
        finding.id = "corvane.missing";
        finding.repairKind = 2;
        finding.repairArg = "corvane";
        const double t0 = now();
        fix::Plan plan = fix::planFromPackage(argv[2], finding, argv[3], argv[4], argv[5]);
        const double t1 = now();
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        if (!plan.blockers.empty()) {
            std::fprintf(stderr, "%s", fix::describePlan(plan).c_str());
            return 1;
        }
        std::printf("plan %.3f\npeak_kib %ld\nactions %zu\n", t1 - t0, usage.ru_maxrss, plan.actions.size());
        fix::removeWorkFolder(plan);
        return 0;
    }
    return 2;
}
