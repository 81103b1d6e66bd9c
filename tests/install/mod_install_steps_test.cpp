// The Install view's steps without a window: the safety snapshot's name and
// the snapshot hint, and a selection planned, snapshotted and installed.
#include "install/mod_install_steps.h"

#include <gtest/gtest.h>

#include <atomic>

#include "install/classifier.h"
#include "snapshots/snapshot_manager.h"
#include "support/game_fixture.h"
#include "support/pack_fixture.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

TEST(ModInstallSteps, SafetySnapshotNames) {
    TempDir dir;
    EXPECT_EQ(installer::safetySnapshotName("Police Car Pack", "20250502_140305", dir.path()),
              "before_police_car_pack_20250502_140305");
    std::filesystem::create_directories(dir / "before_police_car_pack_20250502_140305");
    EXPECT_EQ(installer::safetySnapshotName("Police Car Pack", "20250502_140305", dir.path()),
              "before_police_car_pack_20250502_140305_2");
    EXPECT_EQ(installer::safetySnapshotName("!!! ???", "20250502_140305", dir.path()),
              "before_addon_pack_20250502_140305");
}

// The hint promises a quick delta only when a complete snapshot of this game
// folder is there to link to.
TEST(ModInstallSteps, SnapshotHintCountsOnlyACompleteSnapshotOfThisGame) {
    TempDir dir;
    const auto game = dir / "game";
    testsupport::makeGameFolder(game, {});
    const auto snaps = dir / "snaps";
    EXPECT_FALSE(installer::earlierSnapshotPresent(game, {}));
    EXPECT_FALSE(installer::earlierSnapshotPresent(game, snaps));  // missing folder
    std::filesystem::create_directories(snaps / "_repair" / "20250101_000000");
    EXPECT_FALSE(installer::earlierSnapshotPresent(game, snaps));
    std::filesystem::create_directories(snaps / "half");
    dir.write("snaps/half/snapshot.incomplete", "x");
    EXPECT_FALSE(installer::earlierSnapshotPresent(game, snaps));

    SnapshotManager store(game, snaps);
    std::atomic<bool> cancel{false};
    const SnapshotReport report = store.create("first", {}, cancel, 0, "test");
    ASSERT_TRUE(report.problems.empty());
    EXPECT_TRUE(installer::earlierSnapshotPresent(game, snaps));
    // The same snapshot marked incomplete no longer counts.
    dir.write("snaps/first/snapshot.incomplete", "x");
    EXPECT_FALSE(installer::earlierSnapshotPresent(game, snaps));
}

// Prepare, plan, snapshot and install a folder with one addon pack; a
// source that is not there is an error, not an exception; a cancel before
// the install writes nothing.
TEST(ModInstallSteps, APackIsPlannedSnapshottedAndInstalled) {
    TempDir dir;
    const auto game = dir / "game";
    testsupport::makeGameFolder(game, {});
    testsupport::writeUpdateRpf(game / "mods/update/update.rpf", testsupport::dlclistXml({"dlcpacks:/mpbeach/"}));
    testsupport::PackSpec spec;
    spec.metaModels = {"newcar"};
    testsupport::writePack(dir / "car/newcar", spec);
    const installer::Progress quiet = [](std::uint64_t, std::uint64_t, const std::string&) {};
    std::atomic<bool> cancel{false};

    const PrepareResult missing = installer::prepareSource((dir / "not-there").string(), game, quiet, cancel);
    EXPECT_FALSE(missing.mod);
    EXPECT_FALSE(missing.error.empty());

    const PrepareResult prepared = installer::prepareSource((dir / "car").string(), game, quiet, cancel);
    ASSERT_TRUE(prepared.mod) << prepared.error;
    const ClassifyResult& classes = prepared.mod->classification;
    InstallSelection selection =
        makeInstallSelection(classes, collectGroupedUnits(classes), prepared.mod->info.title);
    const auto snaps = dir / "snaps";
    const installer::PlanChecks checks = installer::planSelection(selection, game, snaps, &prepared.mod->info);
    EXPECT_EQ(checks.error, "");
    for (const Finding& f : checks.findings) EXPECT_NE(f.severity, kSeverityError);
    EXPECT_FALSE(checks.earlierSnapshot);

    cancel = true;
    InstallOutcome outcome = installer::installWithSnapshot(selection, prepared.mod->info, game, {}, quiet, cancel);
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(std::filesystem::exists(game / "mods/update/x64/dlcpacks/newcar"));

    cancel = false;
    std::vector<std::string> texts;
    outcome = installer::installWithSnapshot(
        selection, prepared.mod->info, game, snaps,
        [&texts](std::uint64_t, std::uint64_t, const std::string& text) { texts.push_back(text); }, cancel);
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_TRUE(std::filesystem::exists(game / "mods/update/x64/dlcpacks/newcar"));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Creating snapshot...");
    EXPECT_TRUE(installer::earlierSnapshotPresent(game, snaps));
}

}  // namespace
