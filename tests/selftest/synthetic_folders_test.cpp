// The synthetic folders of the GUI test and the layout test: the same bytes
// every time, and each file is what the scenario's sections take it for,
// read by the program's own engines.
#include <gtest/gtest.h>

#include <string>

#include "foundation/unpack.h"
#include "game/gamedir.h"
#include "install/vehicle_manager.h"
#include "rpf/oiv_classify.h"
#include "rpf/oiv_package.h"
#include "rpf/rpf_reader.h"
#include "selftest/test_report.h"
#include "support/game_fixture.h"
#include "support/synthetic_folders.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Writes the synthetic folders into temporary directories and reads them back with the program's
// own detection, archive and package code, so folders that the program no longer understands show
// up here and not in the middle of a GUI run. The tests cover repeatability, the game folder and
// the archives in turn. For the archives, unpack() extracts into a folder of its own and returns
// that folder; a failure is recorded but does not stop the test, so the file checks after it still
// run.
fs::path unpack(const fs::path& archive, const fs::path& into) {
    std::string error;
    EXPECT_TRUE(extractArchive(archive, into, error)) << archive << ": " << error;
    return into;
}

}  // namespace

TEST(SyntheticFolders, TwoRunsWriteTheSameBytes) {
    testsupport::TempDir dir;
    // Two different targets are used, so equal trees also show that the target path does not leak
    // into the files.
    const auto first = testsupport::writeSyntheticFolders(dir / "a");
    const auto second = testsupport::writeSyntheticFolders(dir / "b");
    const auto tree = testsupport::treeContents(first.game);
    EXPECT_EQ(tree, testsupport::treeContents(second.game));
    EXPECT_EQ(testsupport::treeContents(first.archives), testsupport::treeContents(second.archives));
    EXPECT_TRUE(testsupport::treeContents(first.snapshots).empty());
    // Written again over itself: the same, nothing left over.
    testsupport::writeSyntheticFolders(dir / "a");
    EXPECT_EQ(testsupport::treeContents(first.game), tree);
}

TEST(SyntheticFolders, TheGameFolderIsAMarkedLegacyFolderWithoutAGameStarter) {
    testsupport::TempDir dir;
    const auto made = testsupport::writeSyntheticFolders(dir.path());
    EXPECT_TRUE(selftest::isSyntheticTestFolder(made.game));
    // The snapshot folder has no marker; the GUI test accepts it because it is empty.
    EXPECT_FALSE(selftest::isSyntheticTestFolder(made.snapshots));
    EXPECT_EQ(gamedir::folderKind(made.game), gamedir::kLegacy);
    const GameInfo game = detectGame(made.game);
    EXPECT_FALSE(game.enhanced);
    // The same build number appears in the version of ScriptHookV.dll in the archives test, so the
    // two have to change together.
    EXPECT_EQ(game.build, 3411);
    EXPECT_TRUE(fs::is_directory(made.game / "x64"));
    EXPECT_FALSE(fs::exists(made.game / "RAGEPluginHook.exe"));
    // The car pack must not be listed beforehand, or finding it there after an installation would
    // prove nothing.
    EXPECT_EQ(testsupport::dlclistInArchive(made.game / "update/update.rpf").find("mycar"), std::string::npos);
    RpfReader x64e;
    EXPECT_TRUE(x64e.open(made.game / "x64e.rpf"));
    for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"plugins/Rage.dll", "rage plugin"}, {"plugins/Corvane/Old.dll", "old callouts"},
             {"scripts/Script.dll", "script"}})
        EXPECT_EQ(testsupport::readAll(made.game / path), bytes) << path;
}

TEST(SyntheticFolders, TheArchivesHoldWhatTheSectionsInstall) {
    testsupport::TempDir dir;
    const auto made = testsupport::writeSyntheticFolders(dir / "folders");

    const fs::path callouts = unpack(made.archives / "Better Callouts.zip", dir / "callouts");
    EXPECT_EQ(testsupport::readAll(callouts / "plugins/Corvane/BetterCallouts.dll"), "better callouts");
    EXPECT_TRUE(fs::exists(callouts / "plugins/Corvane/BetterCallouts.ini"));
    // The game folder already has this path with the bytes "old callouts", so installing the
    // archive meets an existing file, and the different bytes make a replacement visible.
    EXPECT_EQ(testsupport::readAll(callouts / "plugins/Corvane/Old.dll"), "new version of old callouts");

    // A real dlc.rpf whose only spawn name is "mycar".
    const fs::path car = unpack(made.archives / "My Car.zip", dir / "car");
    const AddonPack pack = VehicleManager::inspectPack(car / "mycar");
    EXPECT_TRUE(pack.hasDlcRpf);
    // The pack must be readable without decryption, since the vehicle name checked next comes from
    // inside it.
    EXPECT_FALSE(pack.dlcRpfEncrypted);
    ASSERT_EQ(pack.vehicles.size(), 1u);
    EXPECT_EQ(pack.vehicles[0].modelName, "mycar");

    // An OpenIV package the program does not install: its instruction in x64e.rpf is skipped.
    const fs::path oiv = unpack(made.archives / "Oiv Package.oiv", dir / "oiv");
    oiv::Package package;
    std::string error;
    // Zero is the success value here, and error carries the reason otherwise.
    ASSERT_EQ(oiv::loadPackage(oiv, package, error), 0) << error;
    const ClassifyResult classified = oiv::classifyPackage(package, oiv / "content", false);
    EXPECT_TRUE(classified.units.empty());
    // No units and exactly one skipped entry mean that nothing in the package is left to install;
    // the entry has to name the archive that caused it.
    ASSERT_EQ(classified.skipped.size(), 1u);
    EXPECT_NE(classified.skipped[0].find("x64e.rpf"), std::string::npos);

    // Script Hook V of the game's build, without a download mark.
    const fs::path hook = unpack(made.archives / "ScriptHookV.zip", dir / "hook");
    EXPECT_EQ(getFileVersion(hook / "bin/ScriptHookV.dll"), "1.0.3411");
    EXPECT_TRUE(fs::exists(hook / "bin/dinput8.dll"));
    EXPECT_TRUE(fs::exists(hook / "bin/NativeTrainer.asi"));
    // A download mark would appear as a separate file beside the archive, with this suffix in its
    // name.
    for (const auto& entry : fs::directory_iterator(made.archives))
        EXPECT_EQ(entry.path().filename().string().find(":Zone.Identifier"), std::string::npos);
}
