// The install plan's findings and the replacement targets, as tables on game
// folders made by code.
#include <gtest/gtest.h>

#include "game/install_ledger.h"
#include "install/classifier.h"
#include "install/install_selection.h"
#include "install/pack_index.h"
#include "install/plan.h"
#include "install/vehicle_targets.h"
#include "support/game_fixture.h"
#include "support/rpf_fixture.h"
#include "support/tempdir.h"

using testsupport::dlclistXml;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;

// Makes wide finding text comparable with plain literals: code points below 128 are kept and each
// other unit becomes one '?', so non-ASCII text still shows up as a mismatch instead of being cut
// to a wrong byte.
std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c < 128 ? c : '?');
    return s;
}

// "severity|area|title|detail" per finding.
std::vector<std::string> rows(const std::vector<Finding>& findings) {
    // The order of the findings is kept, so comparing the returned list also checks the order in
    // which the plan reports them.
    std::vector<std::string> out;
    for (const Finding& f : findings)
        out.push_back(std::to_string(f.severity) + "|" + narrow(f.area) + "|" + narrow(f.title) + "|" + narrow(f.detail));
    return out;
}

// The names go into the XML unescaped, so they must not hold characters such as & or <. An empty
// list gives valid XML without items.
std::string vehiclesMeta(std::vector<std::string> models) {
    std::string s = "<CVehicleModelInfo__InitDataList><InitDatas>";
    for (auto& m : models) s += "<Item><modelName>" + m + "</modelName></Item>";
    return s + "</InitDatas></CVehicleModelInfo__InitDataList>";
}

// An installed pack whose dlc.rpf holds x64/vehicles.rpf with the given model files.
void installedPack(const fs::path& game, const std::string& where, const std::string& name,
                   const std::vector<std::string>& files, const std::vector<std::string>& models = {}) {
    // The archive is built from the inside out: the inner one must be finished first, because its
    // bytes become the entry x64/vehicles.rpf of the outer one. The model files hold dummy text,
    // so callers can only rely on their names.
    testsupport::RpfBuilder inner;
    for (const auto& f : files) inner.file(f, std::string_view("model"));
    testsupport::RpfBuilder pack;
    pack.file("x64/vehicles.rpf", inner.build().bytes);
    // Without models the pack gets no vehicles.meta at all, which differs from one with an empty
    // list. The index and target tests need only the file names; the plan test passes models to
    // provoke name conflicts.
    if (!models.empty()) pack.file("common/data/levels/gta5/vehicles.meta", vehiclesMeta(models));
    pack.build().writeTo(game / where / name / "dlc.rpf");
}

// Runs the same steps for every test: classify the folder, group the units, build the selection.
// Both later steps take the one classification result, so they have to agree on it.
InstallSelection select(const fs::path& mod, const std::string& name, bool intoMods) {
    const ClassifyResult r = classifier::classify(mod, name, intoMods);
    return makeInstallSelection(r, collectGroupedUnits(r), name);
}

}  // namespace

// Five packs go in and one comes out. A pack is dropped when a mods pack has its name, when it has
// the program's own prefix (matched here in upper case), when it holds no model files, or when it
// is a built-in one.
TEST(PackIndex, ModelFilesOfInstalledPacks) {
    TempDir dir;
    const fs::path game = dir / "game";
    testsupport::makeGameFolder(game, {});
    // Police9.YFT and sub/police9.yft differ only in folder and case, so they compete for one key
    // of the index.
    installedPack(game, "mods/update/x64/dlcpacks", "cars", {"Police9.YFT", "police9.ytd", "sub/police9.yft"});
    installedPack(game, "update/x64/dlcpacks", "cars", {"other.yft"});   // same name: the mods one wins
    installedPack(game, "update/x64/dlcpacks", "VINTREL_x", {"a.yft"});  // the program's own
    installedPack(game, "update/x64/dlcpacks", "empty", {"readme.txt"});
    installedPack(game, "update/x64/dlcpacks", "mpbeach", {"beach.yft"});  // the game's own pack
    const auto index = installer::indexInstalledPacks(game);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].name, "cars");
    EXPECT_EQ(index[0].dlcRpf, "mods/update/x64/dlcpacks/cars/dlc.rpf");
    // Keys are lower-case file names without a folder, while values keep the path as the archive
    // spells it. For the shared key police9.yft the entry directly in vehicles.rpf is the one
    // kept.
    EXPECT_EQ(index[0].files, (std::map<std::string, std::string>{{"police9.yft", "x64/vehicles.rpf/Police9.YFT"},
                                                                   {"police9.ytd", "x64/vehicles.rpf/police9.ytd"}}));
}

TEST(VehicleTargets, WhereReplacementFilesGo) {
    TempDir dir;
    const fs::path game = dir / "game";
    testsupport::makeGameFolder(game, {});
    fs::create_directories(game / "mods");
    installedPack(game, "mods/update/x64/dlcpacks", "first", {"police9.yft", "police9+hi.ytd"});
    // police9.yft is in both packs, so the expectations below also settle which pack wins: first.
    installedPack(game, "mods/update/x64/dlcpacks", "second", {"police9.yft", "other/cruiser.ytd"});
    dir.write("mod/s/police9+hi.ytd", "x");   // exact file in "first"
    dir.write("mod/s/police9_hi.yft", "x");   // base model in "first"
    dir.write("mod/s/cruiser.yft", "x");      // base .ytd in "second"
    dir.write("mod/s/police.yft", "x");       // original vehicle
    dir.write("mod/s/police+hi.ytd", "x");
    dir.write("mod/s/sultan.ytd", "x");       // unknown
    InstallSelection sel = select(dir / "mod", "A Very Long Police Skin Pack Name", true);
    // The call writes target and targetExists into the files of sel and sets its overridePackName,
    // so the map below can only be filled afterwards.
    const auto t = installer::vehicleReplacementTargets(sel, game);
    std::map<std::string, std::string> where;
    for (const auto& f : sel.files) where[f.relPath] = f.target + (f.targetExists ? " (exists)" : "");
    // The name is lower-cased, spaces become underscores, and the whole is cut to 24 characters:
    // the 8 of "vintrel_" plus the first 16 of the mod's name.
    const std::string over = "vintrel_a_very_long_poli";
    EXPECT_EQ(sel.overridePackName, over);
    EXPECT_EQ(where["s/police9+hi.ytd"], "mods/update/x64/dlcpacks/first/dlc.rpf/x64/vehicles.rpf/police9+hi.ytd (exists)");
    // The _hi ending is dropped to find the base model: police9_hi.yft looks for police9 and goes
    // beside it in first. That exact file is not there yet, hence no "(exists)".
    EXPECT_EQ(where["s/police9_hi.yft"], "mods/update/x64/dlcpacks/first/dlc.rpf/x64/vehicles.rpf/police9_hi.yft");
    // The new file follows its partner's folder: cruiser.ytd lies in other/, so cruiser.yft goes
    // there and not to the root of vehicles.rpf.
    EXPECT_EQ(where["s/cruiser.yft"], "mods/update/x64/dlcpacks/second/dlc.rpf/x64/vehicles.rpf/other/cruiser.yft");
    EXPECT_EQ(where["s/police.yft"], "mods/update/x64/dlcpacks/" + over + "/dlc.rpf/x64/vehicles.rpf/police.yft");
    EXPECT_EQ(where["s/sultan.ytd"], "mods/update/x64/dlcpacks/" + over + "/dlc.rpf/x64/vehicles.rpf/sultan.ytd");
    // Only packs that receive files are listed. second also holds police9.yft, but police9 was
    // settled by first, so second appears for cruiser alone.
    EXPECT_EQ(t.basePacks, (std::map<std::string, std::set<std::string>>{{"first", {"police9"}}, {"second", {"cruiser"}}}));
    // police.yft and police+hi.ytd both reduce to police, which the set holds once.
    EXPECT_EQ(t.originalModels, std::set<std::string>{"police"});
    EXPECT_EQ(t.unknownModels, std::set<std::string>{"sultan"});
    EXPECT_EQ(installer::originalVehicleModels().size(), 84u);
    // Without replacement files nothing is read and the name stays empty.
    InstallSelection plain;
    // A leftover name is put in on purpose, to show that the call clears it and does not merely
    // leave it unset.
    plain.overridePackName = "x";
    const auto none = installer::vehicleReplacementTargets(plain, game);
    EXPECT_TRUE(plain.overridePackName.empty());
    EXPECT_TRUE(none.basePacks.empty() && none.originalModels.empty() && none.unknownModels.empty());
    // An override pack of that name that no installation of this name owns: a free name.
    fs::create_directories(game / ("mods/update/x64/dlcpacks/" + over));
    testsupport::RpfBuilder().file("a", std::string_view("b")).build().writeTo(
        game / ("mods/update/x64/dlcpacks/" + over + "/dlc.rpf"));
    // The suffix counts towards the 24 characters: the stem is shortened by two, from "poli" to
    // "po", to make room for "_2".
    EXPECT_EQ(installer::overridePackNameFor(game, sel.name), "vintrel_a_very_long_po_2");
}

// The rows come in a fixed order of topics and not by severity: rows of severity 1 stand between
// those of severity 2. The whole list is compared, so an extra, missing or moved row fails the
// test.
TEST(InstallPlan, FindingsInOrder) {
    TempDir dir;
    const fs::path game = dir / "game";
    testsupport::makeGameFolder(game, {"dlcpacks:/mpbeach/"});
    // The pack name differs from the mod's only in case, and taxi2 is in both. As this pack is to
    // be replaced, taxi2 is listed as a model and not reported as a conflict.
    installedPack(game, "update/x64/dlcpacks", "Cars", {"cop.yft"}, {"cop", "taxi2"});
    dir.write("game/plugins/Same.dll", "old");
    {
        // The committed record is what lets the plan name an owner of plugins/Same.dll. The block
        // ends the ledger's life before the plan looks at the same game folder.
        InstallLedger ledger(game);
        ASSERT_TRUE(ledger.load());
        auto p = ledger.beginInstall("Earlier Mod", InstallType::ragePlugin, "1", "");
        std::error_code ec;
        ASSERT_TRUE(p->installFile(dir.write("e/Same.dll", "earlier"), "plugins/Same.dll", ec));
        ASSERT_FALSE(p->commit().empty());
    }
    // A mod with a pack named like the installed one (other case: its dlc.rpf
    // counts as existing, as the game folder matches names without case), a plugin
    // that exists already, a skin for an unknown model and a skipped file.
    dir.write("mod/cars/dlc.rpf", "not an archive");
    // The model names must come from this loose file, since the dlc.rpf beside it cannot be read
    // as an archive.
    dir.write("mod/cars/vehicles.meta", vehiclesMeta({"taxi2", "newcar"}));
    // This and cars/dlc.rpf are the two existing files that the overwrite row counts; only this
    // one has an owner in the ledger.
    dir.write("mod/x/plugins/Same.dll", "MZ plugin");
    dir.write("mod/x/notes.log", "n");
    dir.write("mod/skin/sultan.ytd", "s");
    InstallSelection sel = select(dir / "mod", "Mix", false);
    ModInfo info;
    const auto found = rows(installer::plan(sel, game, &info));
    const std::vector<std::string> expected = {
        "2|Skin|Base model not found: sultan|The model is not in any installed addon pack and is not a known original "
        "vehicle. Search for the base vehicle: https://www.gta5-mods.com/search/sultan (double-click to open). If you "
        "install anyway the files go into the override pack 'vintrel_mix'.",
        "2|Files|Existing files will be overwritten|2 file(s) already exist and will be overwritten (a backup is kept "
        "and restored on uninstall). Owned by: Earlier Mod",
        "2|Vehicles|The pack 'cars' already exists|The existing pack is replaced (a backup is kept).",
        "1|Vehicles|Models in cars|taxi2, newcar",
        "1|dlclist|dlclist.xml must be updated manually|The file is inside the game's update.rpf. After the "
        "installation you are shown the line to add with OpenIV.",
        "2|Prerequisite|OpenIV.asi is missing|The game only loads the mods folder and unencrypted (OPEN) archives when "
        "OpenIV.asi is installed.",
        "2|Prerequisite|ASI loader is missing|OpenIV.asi is an ASI plugin and is only loaded when dinput8.dll (the ASI "
        "loader) is in the game folder. Without it the game ignores the mods folder and the changed archives.",
        "1|Prerequisite|The mods folder is missing|Changed archives should be placed in the mods folder so that the "
        "game's original files stay untouched.",
        "2|Prerequisite|RAGE Plugin Hook is missing|",
        "1|Files|1 file(s) are skipped|See the \"Skipped\" list below.",
    };
    EXPECT_EQ(found, expected);
    // A plain plugin in a folder without GTA5.exe: the Game error first, no Skin,
    // Vehicles, dlclist or OpenIV rows; a model name taken by another pack is an error.
    TempDir other;
    other.write("mod/plugins/P.dll", "MZ");
    InstallSelection p = select(other / "mod", "P", false);
    // The folder nogame is never created, so this covers a missing path as well as one without the
    // game.
    const auto r = rows(installer::plan(p, other / "nogame", nullptr));
    ASSERT_EQ(r.size(), 2u);
    // The first 49 characters cover severity, area and title; the detail text is left out of the
    // comparison.
    EXPECT_EQ(r[0].substr(0, 49), "3|Game|GTA V was not found in the selected folder");
    EXPECT_EQ(r[1], "2|Prerequisite|RAGE Plugin Hook is missing|");
    other.write("mod2/newpack/dlc.rpf", "x");
    // COP against the installed cop shows that model names are compared without case, while the
    // message keeps the mod's spelling. The pack has another name this time, so nothing is
    // replaced and the clash is an error.
    other.write("mod2/newpack/vehicles.meta", vehiclesMeta({"COP"}));
    InstallSelection q = select(other / "mod2", "Q", false);
    const auto r2 = rows(installer::plan(q, game, nullptr));
    // Only this row matters here; the folder of the first part yields others too, so the list is
    // searched and not compared whole.
    EXPECT_NE(std::find(r2.begin(), r2.end(),
                        "3|Vehicles|Model name 'COP' already exists|The pack 'Cars' has the same model. Only one of "
                        "them will be loaded."),
              r2.end());
}

// Prerequisites are judged on the folder as the install leaves it: what the
// package brings counts, what is missing from both is reported.
TEST(InstallPlan, PrerequisitesSeeWhatThePackageBrings) {
    // The paths are relative to the game folder and the mod folder. An empty missing list means
    // that no Prerequisite row of any kind may appear.
    struct Case {
        std::vector<std::string> gameFiles;
        std::vector<std::string> modFiles;
        std::vector<std::string> missing;  // the Prerequisite titles, in order
    };
    // The rows come in contrasts. An .asi needs both ScriptHookV.dll and dinput8.dll: the loader
    // alone still gives the finding, and the two may be split between game and package. A script
    // .dll needs ScriptHookVDotNet.asi as well, which the package may bring itself.
    const std::vector<Case> cases = {
        {{}, {"ScriptHookV.dll", "dinput8.dll", "NativeTrainer.asi"}, {}},
        {{}, {"Trainer.asi"}, {"ScriptHookV/ASI loader is missing"}},
        {{}, {"dinput8.dll", "Trainer.asi"}, {"ScriptHookV/ASI loader is missing"}},
        {{"ScriptHookV.dll"}, {"dinput8.dll", "Trainer.asi"}, {}},
        {{"dinput8.dll", "ScriptHookV.dll"}, {"Trainer.asi"}, {}},
        {{"ScriptHookV.dll", "dinput8.dll"}, {"ScriptHookVDotNet.asi", "scripts/My.dll"}, {}},
        {{"ScriptHookV.dll", "dinput8.dll"}, {"scripts/My.dll"}, {"ScriptHookVDotNet is missing"}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps the files of one row from satisfying the next.
        TempDir dir;
        const fs::path game = dir / "game";
        testsupport::makeGameFolder(game, {});
        // All files get the same bytes, so the rows differ by file names and places alone.
        for (const std::string& f : c.gameFiles) dir.write("game/" + f, "MZ");
        for (const std::string& f : c.modFiles) dir.write("mod/" + f, "MZ");
        InstallSelection sel = select(dir / "mod", "M", false);
        std::vector<std::string> missing;
        for (const Finding& f : installer::plan(sel, game, nullptr))
            if (narrow(f.area) == "Prerequisite") missing.push_back(narrow(f.title));
        std::string label;
        for (const std::string& f : c.modFiles) label += f + " ";
        EXPECT_EQ(missing, c.missing) << label;
    }
}
