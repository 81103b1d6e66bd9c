// Classification of unpacked mods and the install selection, as tables over
// mods made by code.
#include <gtest/gtest.h>

#include <map>

#include "install/classifier.h"
#include "install/install_selection.h"
#include "support/links.h"
#include "support/rpf_fixture.h"
#include "support/tempdir.h"

using testsupport::TempDir;

namespace {

// These DLL bodies are plain text, not PE images: a marker string is enough for the classifier.
// kCorvaneDll holds both markers, and the loose plugin row expects it in plugins/Corvane, so that
// marker outranks RagePluginHook.
const char* kCorvaneDll = "MZ....Corvane....RagePluginHook";
const char* kRageDll = "MZ....RagePluginHook";
const char* kShvdnDll = "MZ....ScriptHookVDotNet";
const char* kNetDll = "MZ....netstandard";
const char* kNativeDll = "MZ....native";
// The vcfroot root element is what marks an XML file as an ELS configuration; the els row's
// other.xml, with root a, is skipped as unknown.
const char* kEls = "<?xml version=\"1.0\"?><vcfroot Description=\"x\"/>";

// The model name goes in unescaped, so it must hold no XML markup characters.
std::string vehiclesMeta(const std::string& model) {
    return "<CVehicleModelInfo__InitDataList><InitDatas><Item><modelName>" + model +
           "</modelName></Item></InitDatas></CVehicleModelInfo__InitDataList>";
}

// One unit as "name|kind|target,target,..." with targets in unit order.
std::string describe(const InstallUnit& u) {
    // The pack suffix is added only for a unit with a pack name, so a row without it also asserts
    // that packName is empty.
    std::string s = u.name + "|" + installTypeKey(u.kind) + "|";
    for (std::size_t i = 0; i < u.files.size(); ++i) s += (i ? "," : "") + u.files[i].target;
    if (!u.packName.empty()) s += "|pack=" + u.packName;
    return s;
}

// One mod and all that classify must return for it. The expected lists are compared whole and in
// order, so a change in the order of units or skipped lines fails the row too.
struct Case {
    const char* title;
    std::map<std::string, std::string> files;
    std::vector<std::string> units;
    std::vector<std::string> skipped;
    // Each group holds indexes into units, not names: {{1, 2}} in the game root variants row means
    // Version 1 and Version 2, with Other at index 0 in no group.
    std::vector<std::vector<std::size_t>> groups;
    std::string message;
    bool intoMods = false;
};

}  // namespace

TEST(Classifier, Table) {
    const std::string dlc = "RPF";  // not read: pack folders with valid names
    // The rows fix several finer rules: in the dll kinds row corvane.dll goes to plugins/ by its
    // name although its text holds the Corvane marker, and in game root variants X.dll and x.DLL
    // still end in one group.
    const std::vector<Case> cases = {
        {"pack folder", {{"MyCar/dlc.rpf", dlc}}, {"MyCar|addon_vehicle|update/x64/dlcpacks/MyCar/dlc.rpf|pack=MyCar"}, {}, {}, ""},
        {"pack folder into mods", {{"MyCar/dlc.rpf", dlc}}, {"MyCar|addon_vehicle|mods/update/x64/dlcpacks/MyCar/dlc.rpf|pack=MyCar"}, {}, {}, "", true},
        {"pack with extras",
         {{"MyCar/dlc.rpf", dlc}, {"MyCar/readme.txt", "r"}, {"MyCar/old.rpf", "o"}, {"MyCar/extra/a.ytd", "t"}},
         {"MyCar|addon_vehicle|update/x64/dlcpacks/MyCar/dlc.rpf|pack=MyCar", "MyCar/extra|skin|skin:a.ytd"},
         {"MyCar/old.rpf - must be added to an RPF archive by hand (only .ytd/.yft are installed automatically)"}, {}, ""},
        {"game root",
         {{"Plugins/CORVANE/Foo.dll", "x"}, {"Plugins/CORVANE/Foo/config.xml", "c"}, {"scripts/Bar.dll", "b"}, {"README.txt", "r"}},
         {"(archive root)|corvane_plugin|plugins/Corvane/Foo.dll,plugins/Corvane/Foo/config.xml,scripts/Bar.dll"}, {}, {}, ""},
        {"game root refusals",
         {{"plugins/a.dll", "x"}, {"update/update.rpf", "u"}, {"notes.log", "n"}},
         {"(archive root)|rage_plugin|plugins/a.dll"},
         {"notes.log - unknown file type in the game folder root", "update/update.rpf - located in update/ (requires OpenIV/RPF editing)"}, {}, ""},
        {"asi root with companions",
         {{"MyScript.asi", "a"}, {"MyScript/settings.ini", "s"}, {"MyScript.ini", "i"}},
         {"(archive root)|asi|MyScript.asi,MyScript.ini,MyScript/settings.ini"}, {}, {}, ""},
        {"loose corvane plugin",
         {{"Callouts.dll", kCorvaneDll}, {"Callouts.ini", "i"}, {"Callouts/data/a.xml", "d"}, {"Callouts.txt", "doc"}},
         {"(loose files)|corvane_plugin|plugins/Corvane/Callouts.dll,plugins/Corvane/Callouts.ini,plugins/Corvane/Callouts/data/a.xml"}, {}, {}, ""},
        {"dll kinds",
         {{"a/Rage.dll", kRageDll}, {"b/Net.dll", kNetDll}, {"c/Native.dll", kNativeDll}, {"d/Sh.dll", kShvdnDll}, {"e/corvane.dll", kCorvaneDll}, {"f/NAudio.dll", "x"}},
         {"a|rage_plugin|plugins/Rage.dll", "b|other|Net.dll", "d|script|scripts/Sh.dll", "e|rage_plugin|plugins/corvane.dll", "f|other|NAudio.dll"},
         {"c/Native.dll - unknown DLL - cannot tell where it belongs"}, {}, ""},
        {"skin variants",
         {{"Option A/police.ytd", "a"}, {"Option B/police.ytd", "b"}, {"Option B/police_hi.yft", "c"}},
         {"Option A|skin|skin:police.ytd", "Option B|replace_vehicle|skin:police.ytd,skin:police_hi.yft"}, {}, {{0, 1}}, ""},
        {"game root variants",
         {{"Version 1/plugins/Corvane/X.dll", "x"}, {"Version 2/plugins/Corvane/x.DLL", "y"}, {"Other/plugins/Y.dll", "z"}},
         {"Other|rage_plugin|plugins/Y.dll", "Version 1|corvane_plugin|plugins/Corvane/X.dll", "Version 2|corvane_plugin|plugins/Corvane/x.DLL"}, {}, {{1, 2}}, ""},
        {"only oiv", {{"a.oiv", "o"}, {"readme.txt", "r"}}, {},
         {"a.oiv - OpenIV package - install with the OpenIV Package Installer"}, {},
         "The mod is an OpenIV package (.oiv). Install it with the OpenIV Package Installer."},
        {"rpf content", {{"vehicles.meta", "m"}, {"car.dds", "d"}}, {},
         {"car.dds - must be added to an RPF archive by hand (only .ytd/.yft are installed automatically)",
          "vehicles.meta - must be added to an RPF archive by hand (only .ytd/.yft are installed automatically)"}, {},
         "The mod replaces files inside the game's RPF archives but contains no .ytd/.yft files. Metadata, audio and loose textures (.dds) cannot be installed automatically - use OpenIV."},
        {"only docs", {{"notes.txt", "n"}}, {}, {}, {}, "Could not work out how to install the mod - no known files were found."},
        {"els",
         {{"light.xml", kEls}, {"pack/els/car.xml", kEls}, {"pack/els/pack_default/x.xml", kEls}, {"pack/plugins/P.dll", "p"}, {"other.xml", "<a/>"}},
         {"pack|rage_plugin|ELS/pack_default/car.xml,ELS/pack_default/x.xml,plugins/P.dll", "(loose files)|els_config|ELS/pack_default/light.xml"},
         {"other.xml - unknown file"}, {}, ""},
        {"skin model names", {{"x/adder+hi.ytd", "a"}, {"x/adder_hi.yft", "b"}, {"x/+hi.ytd", "c"}}, {"x|replace_vehicle|skin:+hi.ytd,skin:adder+hi.ytd,skin:adder_hi.yft"}, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh folder for each row keeps one mod's files out of the next row's result.
        TempDir dir;
        for (const auto& [rel, content] : c.files) dir.write("mod/" + rel, content);
        // The mod lies in a subfolder and its title is passed separately, because the title can
        // become a pack name when the folder gives none.
        const ClassifyResult r = classifier::classify(dir / "mod", "mod", c.intoMods);
        std::vector<std::string> units;
        for (const auto& u : r.units) units.push_back(describe(u));
        EXPECT_EQ(units, c.units);
        EXPECT_EQ(r.skipped, c.skipped);
        EXPECT_EQ(r.groups, c.groups);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(Classifier, ModelNamesAndPackNames) {
    TempDir dir;
    dir.write("mod/x/adder+hi.ytd", "a");
    dir.write("mod/x/adder_hi.yft", "b");
    dir.write("mod/x/ab.ytd", "c");
    auto r = classifier::classify(dir / "mod", "mod", false);
    ASSERT_EQ(r.units.size(), 1u);
    std::vector<std::string> models;
    for (const auto& f : r.units[0].files) models.push_back(f.modelName);
    // Both +hi and _hi are cut from the file name, so adder+hi.ytd and adder_hi.yft belong to the
    // same model, adder. The names come in the order of the unit's files.
    EXPECT_EQ(models, (std::vector<std::string>{"ab", "adder", "adder"}));

    // Pack folder names: generic or invalid names come from the vehicles or the mod name.
    struct PackCase {
        // An empty folder name puts dlc.rpf directly at the mod's root.
        const char* folder;
        std::string meta;  // a loose vehicles.meta
        bool inRpf;        // the vehicles.meta inside dlc.rpf instead
        const char* name;
    };
    // My-Car_2 is valid and stays as it is. Addon is generic and has no vehicles, so the title
    // "Police Pack!" gives police_pack. My Car holds a blank, so its model Adder2 gives adder2,
    // and dlc takes Cruiser X from inside the archive as cruiser_x.
    const PackCase packs[] = {
        {"My-Car_2", "", false, "My-Car_2"},
        {"Addon", "", false, "police_pack"},
        {"My Car", vehiclesMeta("Adder2"), false, "adder2"},
        {"dlc", vehiclesMeta("Cruiser X"), true, "cruiser_x"},
        {"", vehiclesMeta("rootcar"), true, "rootcar"},
        {"", "", false, "police_pack"},
    };
    for (const PackCase& p : packs) {
        SCOPED_TRACE(p.folder);
        TempDir d;
        // The slash is added only after a real name, giving mod/dlc/ or just mod/.
        const std::string folder = std::string("mod/") + (p.folder[0] ? std::string(p.folder) + "/" : "");
        if (p.inRpf) {
            // This row needs a real archive, since the name has to be read out of dlc.rpf. The
            // other rows write the single letter x, from which no vehicle name can come.
            testsupport::RpfBuilder b;
            b.file("common/data/levels/x/vehicles.meta", p.meta);
            b.build().writeTo(d / (folder + "dlc.rpf"));
        } else {
            d.write(folder + "dlc.rpf", "x");
            if (!p.meta.empty()) d.write(folder + "data/vehicles.meta", p.meta);
        }
        // A file beside dlc.rpf that a root pack must leave out of its unit, as the size check
        // below shows.
        d.write(folder + "notes.ini", "n");
        const auto res = classifier::classify(d / "mod", "Police Pack!", false);
        ASSERT_FALSE(res.units.empty());
        EXPECT_EQ(res.units[0].packName, p.name);
        EXPECT_EQ(res.units[0].kind, InstallType::addonVehicle);
        if (!p.folder[0]) {
            EXPECT_EQ(res.units[0].name, "dlc.rpf");
            EXPECT_EQ(res.units[0].files.size(), 1u);  // only dlc.rpf itself at the root
        }
    }
}

TEST(Classifier, WalkFollowsNoLink) {
    TempDir dir;
    dir.write("outside/secret.asi", "s");
    dir.write("mod/real.asi", "r");
    // The links are asserted, for without them the test would pass while checking nothing. One
    // leads to a folder and one to a file; following either would add a second .asi target.
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", dir / "mod/linked"));
    ASSERT_TRUE(testsupport::makeLink(dir / "outside/secret.asi", dir / "mod/file.asi"));
    const auto r = classifier::classify(dir / "mod", "mod", false);
    ASSERT_EQ(r.units.size(), 1u);
    ASSERT_EQ(r.units[0].files.size(), 1u);
    EXPECT_EQ(r.units[0].files[0].target, "real.asi");
    // Links are passed over silently: they are not listed as skipped files either.
    EXPECT_TRUE(r.skipped.empty());
}

TEST(Classifier, WalkReportsBadNames) {
    TempDir dir;
    dir.write("mod/real.asi", "r");
    // A name that is no text: not UTF-8 on Linux, a lone surrogate on Windows.
#ifdef _WIN32
    dir.write(std::filesystem::path(L"mod/bad\xD800.ini"), "b");
#else
    // The byte 0xff occurs nowhere in valid UTF-8, so the name cannot be converted to text as it
    // stands.
    dir.write(std::string("mod/bad\xff.ini"), "b");
#endif
    const auto r = classifier::classify(dir / "mod", "mod", false);
    ASSERT_EQ(r.units.size(), 1u);
    ASSERT_EQ(r.units[0].files.size(), 1u);
    EXPECT_EQ(r.units[0].files[0].target, "real.asi");
    ASSERT_EQ(r.skipped.size(), 1u);
    // The three bytes are U+FFFD in UTF-8: the unreadable part becomes one replacement character,
    // and the file is still reported instead of ending the walk.
    EXPECT_EQ(r.skipped[0], "bad\xef\xbf\xbd.ini - unknown file");
    // A folder that does not exist gives an empty result, not an exception.
    EXPECT_TRUE(classifier::classify(dir / "missing", "mod", false).units.empty());
}

TEST(Classifier, Helpers) {
    // Letters become small and each run of other characters becomes one underscore: the blank and
    // bracket before 2024 give a single one. Runs at the ends are dropped, as the next line shows.
    EXPECT_EQ(classifier::sanitisePackName("My Car (2024) v1.2"), "my_car_2024_v1_2");
    EXPECT_EQ(classifier::sanitisePackName("Police Pack!"), "police_pack");
    // Bytes outside ASCII count as separators, so only the t in the middle is left.
    EXPECT_EQ(classifier::sanitisePackName("\xc3\xa9t\xc3\xa9"), "t");
    // With no usable character left, a fixed name stands in, so the result is not empty.
    EXPECT_EQ(classifier::sanitisePackName("!!!"), "addon_pack");
    // Names are cut at 32 characters.
    EXPECT_EQ(classifier::sanitisePackName(std::string(40, 'a')), std::string(32, 'a'));
    EXPECT_EQ(classifier::sanitisePackName("Police Pack Skins Blue"), "police_pack_skins_blue");
    EXPECT_EQ(classifier::canonicalFolderCase("Plugins/CORVANE/x.dll"), "plugins/Corvane/x.dll");
    EXPECT_EQ(classifier::canonicalFolderCase("els/Pack_Default/a.xml"), "ELS/pack_default/a.xml");
    // The last part is a file name and keeps its case; CORVANE is corrected only where it is a
    // folder with something below it.
    EXPECT_EQ(classifier::canonicalFolderCase("Plugins/CORVANE"), "plugins/CORVANE");
    // The empty part between two slashes is dropped along with the case correction.
    EXPECT_EQ(classifier::canonicalFolderCase("Scripts//a.dll"), "scripts/a.dll");
    EXPECT_EQ(classifier::canonicalFolderCase("Other/X"), "Other/X");
    struct Area {
        const char* target;
        InstallType kind;
    };
    // The depth counts for plugins: a DLL directly in plugins/Corvane is a Corvane plugin, one in
    // a subfolder is other. Scripts count at any depth shown here, and a leading mods/ does not
    // hide an add-on pack.
    for (const Area& a : {Area{"plugins/Corvane/x.dll", InstallType::corvanePlugin},
                          Area{"plugins/Corvane/sub/x.dll", InstallType::other},
                          Area{"plugins/x.DLL", InstallType::ragePlugin}, Area{"plugins/x.ini", InstallType::other},
                          Area{"scripts/a/b.cs", InstallType::script}, Area{"x.asi", InstallType::asi},
                          Area{"ELS/pack_default/a.xml", InstallType::elsConfig},
                          Area{"mods/update/x64/dlcpacks/a/dlc.rpf", InstallType::addonVehicle},
                          Area{"dinput8.dll", InstallType::other}}) {
        EXPECT_EQ(classifier::targetAreaOf(a.target), a.kind) << a.target;
    }
    // The test works on whole path parts, so ab/c is not in a. The empty folder holds everything,
    // and a path is not inside itself.
    EXPECT_TRUE(isInFolder("a/b", "a"));
    EXPECT_TRUE(isInFolder("a", ""));
    EXPECT_FALSE(isInFolder("ab/c", "a"));
    EXPECT_FALSE(isInFolder("a", "a"));
    // A title made only of generic words gives no name.
    EXPECT_EQ(classifier::packNameFromTitle("Add-On Version"), "");
    EXPECT_EQ(classifier::packNameFromTitle("Cruiser"), "Cruiser");
    // One file of each kind, so a count could not decide: rank does, and ragePlugin stands above
    // skin and unknown.
    std::vector<ClassifiedFile> files(3);
    files[0].kind = InstallType::skin;
    files[1].kind = InstallType::ragePlugin;
    files[2].kind = InstallType::unknown;
    EXPECT_EQ(classifier::dominantKind(files), InstallType::ragePlugin);
    EXPECT_EQ(classifier::dominantKind({}), InstallType::other);
}

TEST(InstallSelection, MergesChosenUnits) {
    ClassifyResult r;
    // Builds a unit whose files share its kind. relPath starts with the unit's name, which lets
    // the checks tell from which unit a merged file came.
    auto unit = [](const char* name, InstallType kind, std::vector<std::string> targets, const char* pack = "") {
        InstallUnit u;
        u.name = name;
        u.kind = kind;
        u.packName = pack;
        if (*pack) u.packFolder = std::string("/mod/") + pack;
        for (auto& t : targets) {
            ClassifiedFile f;
            f.target = t;
            f.kind = kind;
            f.relPath = std::string(name) + "/" + t;
            u.files.push_back(f);
        }
        return u;
    };
    // Unit b repeats a's X.dll in another letter case, and its Y.dll is new: the merge must drop
    // the first and keep the second.
    r.units = {unit("p", InstallType::addonVehicle, {"update/x64/dlcpacks/p/dlc.rpf"}, "p"),
               unit("a", InstallType::corvanePlugin, {"plugins/Corvane/X.dll"}),
               unit("b", InstallType::corvanePlugin, {"plugins/corvane/x.dll", "plugins/Corvane/Y.dll"}),
               unit("c", InstallType::other, {"c.ini"}), unit("d", InstallType::other, {"d.ini"})};
    r.groups = {{1, 3}};
    r.skipped = {"x - unknown file"};
    // The result is the units that are in no group: group {1, 3} takes out a and c, which leaves
    // 0, 2 and 4.
    EXPECT_EQ(collectGroupedUnits(r), (std::vector<std::size_t>{0, 2, 4}));
    // Index 5 is beyond the five units and is ignored. Units 0, 1 and 2 bring 1 + 1 + 2 files, and
    // the repeated X.dll leaves three.
    const InstallSelection s = makeInstallSelection(r, {0, 1, 2, 5}, "Mod");
    EXPECT_EQ(s.name, "Mod");
    EXPECT_EQ(s.kind, InstallType::addonVehicle);
    ASSERT_EQ(s.files.size(), 3u);
    // The copy from a is kept, so of two files with one target the earlier chosen unit wins.
    EXPECT_EQ(s.files[1].relPath, "a/plugins/Corvane/X.dll");
    EXPECT_EQ(s.files[2].target, "plugins/Corvane/Y.dll");
    EXPECT_EQ(s.packNames, std::vector<std::string>{"p"});
    EXPECT_EQ(s.packFolders, std::vector<std::filesystem::path>{"/mod/p"});
    EXPECT_EQ(s.skipped, r.skipped);
    // Choosing nothing is allowed: the kind falls back to other, and the skipped list is still
    // passed on for the user to see.
    const InstallSelection empty = makeInstallSelection(r, {}, "Mod");
    EXPECT_TRUE(empty.files.empty());
    EXPECT_EQ(empty.kind, InstallType::other);
    EXPECT_EQ(empty.skipped, r.skipped);
}
