// The repair history of an installation: every file of every listed change
// hashed and every saved copy proved.
//   bench_ai_undo setup <folder> <repairs> <MiB> <installs>
//     A game folder "<folder>/game" with that many AI repairs (each disables
//     one plugin and sets one key in its own settings file) and that many OpenIV installations, each
//     replacing one file of that size under "mods/"; safety snapshots in
//     "<folder>/snaps". Prints the files the history reads (game files and
//     saved copies), one a line, for the peer.
//   bench_ai_undo history <folder> <runs>
//     Prints the best time in seconds of listing the history (and checks that
//     every entry can be undone).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/fileops.h"
#include "foundation/sha256.h"
#include "repair/ai_repair.h"
#include "repair/ai_undo.h"
#include "repair/approval.h"
#include "repair/executor.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, std::uint64_t size, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, fill);
    for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

repair::RunOptions options() {
    repair::RunOptions o;
    o.snapshotDays = 365;
    return o;
}

int setup(const fs::path& root, int repairs, std::uint64_t mib, int installs) {
    const fs::path game = root / "game", snaps = root / "snaps", work = root / "work", outside = root / "outside";
    fs::create_directories(game);
    fs::create_directories(snaps);
    writeFile(game / "GTA5.exe", 1024, 'g');
    for (int i = 0; i < repairs; ++i) {
        const std::string plugin = "Plugin" + std::to_string(i) + ".asi";
        writeFile(game / plugin, 256 * 1024 + i, 'p');
        const std::string keyFile = "plugins/Mod" + std::to_string(i) + ".ini";
        fs::create_directories(game / "plugins");
        std::ofstream(game / keyFile, std::ios::binary) << "[Keys]\nToggleKey = F4\n";
        repair::Plan plan;
        plan.planId = "bench-plan-" + std::to_string(i);
        plan.actions.push_back({repair::ActionKind::PluginDisable, plugin, "", "", ""});
        plan.actions.push_back({repair::ActionKind::HotkeySet, keyFile, "Keys", "ToggleKey", "F7"});
        const repair::PlanCheck check = repair::check(game, plan);
        repair::Approval approval;
        if (!repair::makeApprovalKey(plan.planId, check, approval)) {
            std::fprintf(stderr, "plan %d does not check\n", i);
            return 1;
        }
        const repair::RunResult r = repair::run(game, snaps, work, plan, approval, options());
        if (r.outcome != repair::Verified) {
            std::fprintf(stderr, "repair %d: %s\n", i, r.message.c_str());
            return 1;
        }
    }

    std::string installation;
    repair::installationId(game, installation);
    for (int i = 0; i < installs; ++i) {
        const std::string rel = "mods/update/x64/dlcpacks/bench" + std::to_string(i) + "/dlc.rpf";
        writeFile(game / rel, mib << 20, 'o');
        const fs::path source = outside / ("new" + std::to_string(i) + ".rpf");
        writeFile(source, mib << 20, 'n');
        repair::FileChange change;
        change.kind = 0;
        change.path = rel;
        change.beforeSha256 = sha256FileHex(game / rel);
        change.beforeSize = mib << 20;
        change.afterSha256 = sha256FileHex(source);
        change.afterSize = mib << 20;
        change.source = source;
        const std::vector<repair::FileChange> changes{change};
        repair::RunResult r;
        repair::execute(r, game, snaps, work, "oiv_install", "OpenIV bench" + std::to_string(i), "oiv_", "before_oiv_",
                        changes, [&](const txengine::Plan& p) { return repair::matchesApprovedSteps(changes, p); },
                        repair::Confirmation{installation, std::string(64, 'a')}, true, options(), "");
        fs::remove(source);
        if (r.outcome != repair::Verified) {
            std::fprintf(stderr, "install %d: %s\n", i, r.message.c_str());
            return 1;
        }
    }

    // The files the history reads: every game file of every change as it is
    // now, and every saved copy.
    for (const auto& entry : repair::planUndo(game, snaps, options())) {
        for (const auto& step : entry.steps)
            if (step.kind != 2) std::printf("%s\n", (game / step.path).c_str());
        for (const auto& step : entry.steps)
            if (step.kind != 1) std::printf("%s\n", (snaps / "_repair" / entry.id / "files" / step.path).c_str());
    }
    return 0;
}

int history(const fs::path& root, int runs) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto entries = repair::planUndo(root / "game", root / "snaps", options());
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto& e : entries) {
            if (!e.undoable) {
                std::fprintf(stderr, "%s cannot be undone: %s\n", e.id.c_str(), e.message.c_str());
                return 1;
            }
        }
        if (entries.empty()) return 1;
        best = std::min(best, t);
    }
    std::printf("%.4f\n", best);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "setup" && argc == 6)
        return setup(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
    if (mode == "history" && argc == 4) return history(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: bench_ai_undo setup <folder> <repairs> <MiB> <installs> | history <folder> <runs>\n");
    return 2;
}
