/*
 * Takes planFromPackage from a ZIP file to a finished plan, over a game folder in a temporary
 * directory. PackageScene supplies the game, the version table and the work root; scriptHookV()
 * and corvane() supply the package entries, which zip() writes and plan() hands to the planner. A
 * plan that goes through keeps its unpacked files in a folder of its own under the work root,
 * while a refused one has to leave nothing there, which workFolders() counts. Whether a Script
 * Hook V or Corvane that is too old blocks the plan or only earns a note depends on the basis
 * written in the table.
 */
#include "repair/fix_planner.h"

#include <gtest/gtest.h>

#include "repair/fix_plan.h"
#include "support/archives.h"
#include "support/pe_builder.h"
#include "support/links.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::ZipFile;
using Version = std::array<std::uint16_t, 4>;

namespace {

// Without a version the PE file is built with none, which leads the planner to its "no version
// information" notes.
std::string peBytes(std::optional<Version> version) {
    testsupport::PeSpec spec;
    spec.fileVersion = version;
    const testsupport::PeFile pe = testsupport::buildPe(spec);
    return std::string(pe.bytes.begin(), pe.bytes.end());
}

// A game folder of build 3095 and a version table whose documented basis is
// chosen by the test.
struct PackageScene {
    TempDir game;
    // Packages, version table and work root live here, apart from the game, because the planner
    // refuses a work root inside the game folder.
    TempDir outside;
    fs::path workRoot;
    fs::path compat;

    // The third part of the exe's version, 3095, is the key under "builds" in the table. With the
    // defaults, a Script Hook V that is too old blocks the plan, while a Corvane that is too old
    // gives a note.
    explicit PackageScene(bool scriptHookVDocumented = true, bool corvaneDocumented = false) {
        testsupport::writeVersionedExe(game / "GTA5.exe", Version{1, 0, 3095, 0});
        fs::create_directories(game / "update");
        // The folder is not created here, so the planner has to make it when it first unpacks
        // something.
        workRoot = outside / "vintrel_fix";
        compat = outside.write("compat.json", std::string("{\"version\":1,\"basis\":{\"scripthookv_min\":\"") +
                                                   (scriptHookVDocumented ? "documented" : "version history") +
                                                   "\",\"corvane_min\":\"" +
                                                   (corvaneDocumented ? "documented" : "version history") +
                                                   "\"},\"builds\":{\"3095\":{\"scripthookv_min\":\"1.0.3095.0\","
                                                   "\"rph_min\":\"1.108\",\"corvane_min\":\"0.4.9032\"}}}");
    }
    // Uses EXPECT because the ASSERT macros of GoogleTest return without a value and so cannot
    // stand in a function that returns a path.
    fs::path zip(const std::string& name, const std::vector<ZipFile>& files) {
        const fs::path p = outside / name;
        EXPECT_TRUE(testsupport::writeZip(p, files));
        return p;
    }
    // Kind 2 marks a repair that needs a package. A repair other than "scripthookv" gets the
    // Corvane finding.
    fix::Plan plan(const std::string& repair, const fs::path& package) {
        Finding f;
        f.id = repair == "scripthookv" ? "scripthookv.missing" : "corvane.missing";
        f.repairKind = 2;
        f.repairArg = repair;
        return fix::planFromPackage(game.path(), f, package, workRoot, compat);
    }
    // Errors go into ec instead of being thrown, so a work root that was never created counts as
    // 0, the same as an empty one.
    std::size_t workFolders() const {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(workRoot, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
};

// The folder name says 3095 whatever version is passed in. A test with 2944 therefore shows that
// the planner reads the version from the DLL and not from the path. The trainer and the readme are
// the two files that are not installed.
std::vector<ZipFile> scriptHookV(std::optional<Version> version = Version{1, 0, 3095, 0}) {
    return {{"ScriptHookV_1.0.3095.0/bin/ScriptHookV.dll", peBytes(version)},
            {"ScriptHookV_1.0.3095.0/bin/dinput8.dll", "loader"},
            {"ScriptHookV_1.0.3095.0/bin/NativeTrainer.asi", "trainer"},
            {"ScriptHookV_1.0.3095.0/readme.txt", "read me"}};
}

// The package spells the folder once as "Plugins" and once as "plugins"; the plan is expected to
// show a single spelling. The root is put in front of each entry, so the same set can sit at the
// top of the archive or deep inside it.
std::vector<ZipFile> corvane(const std::string& root, std::optional<Version> corvaneVersion,
                             std::optional<Version> rphVersion) {
    return {{root + "RAGEPluginHook.exe", peBytes(rphVersion)},
            {root + "Plugins/Corvane.dll", peBytes(corvaneVersion)},
            {root + "plugins/Corvane/settings.ini", "[General]\n"},
            {root + "Corvane/keys.ini", "[Keys]\n"}};
}

}  // namespace

TEST(FixPackagePlan, ScriptHookVFromASubfolderIsPlannedWithItsVersion) {
    PackageScene s;
    const fix::Plan p = s.plan("scripthookv", s.zip("shv.zip", scriptHookV()));
    ASSERT_TRUE(p.blockers.empty()) << fix::describePlan(p);
    EXPECT_TRUE(p.hasWork());
    EXPECT_EQ(p.looksLike, "Script Hook V 1.0.3095");
    EXPECT_FALSE(p.workFolder.empty());
    EXPECT_TRUE(fs::is_directory(p.workFolder));
    EXPECT_EQ(p.workFolder.parent_path(), s.workRoot);
    // The digest comes from the plan because it depends on the bytes of the archive just written.
    // The count of 2 stands for the trainer and the readme.
    EXPECT_EQ(fix::describePlan(p),
              "Package: shv.zip\n"
              "Looks like: Script Hook V 1.0.3095\n"
              "No mark of where the file was downloaded from.\n"
              "This program cannot prove that the package is genuine.\n"
              "SHA-256: " + p.packageSha256 + "\n"
              "Note: The file carries no mark of where it was downloaded from. This program cannot tell where it "
              "comes from.\n"
              "Add: ScriptHookV.dll (- -> 1.0.3095)\n"
              "Add: dinput8.dll\n"
              "2 other file(s) in the package are not installed (for example the trainer and the documentation).\n");
    // The folders of the package are dropped on unpacking: bin/dinput8.dll lies directly in the
    // work folder.
    EXPECT_EQ(testsupport::readAll(p.workFolder / "dinput8.dll"), "loader");
    // Consent is needed even though the plan has no blocker.
    EXPECT_TRUE(p.needsConsent);
}

TEST(FixPackagePlan, ScriptHookVLeavesAnInstalledLoaderAndNotesADowngrade) {
    PackageScene s;
    // The other spelling still counts as an installed loader, so the one in the package is not
    // planned over it.
    s.game.write("DINPUT8.dll", "someone's loader");
    testsupport::writeVersionedExe(s.game / "ScriptHookV.dll", Version{1, 0, 3100, 0});
    const fix::Plan p = s.plan("scripthookv", s.zip("shv.zip", scriptHookV()));
    ASSERT_TRUE(p.blockers.empty());
    ASSERT_EQ(p.actions.size(), 2u);
    EXPECT_EQ(p.actions[0].kind, fix::Replace);
    EXPECT_EQ(p.actions[1].kind, fix::Leave);
    // A downgrade does not stop the plan; it remains a Replace with a note. The last note is read
    // because the one about the missing download mark may stand before it.
    EXPECT_EQ(p.notes.back(),
              "ScriptHookV.dll: the installed file is newer (1.0.3100) than the one in the package (1.0.3095).");
    const std::string text = fix::describePlan(p);
    EXPECT_NE(text.find("Replace: ScriptHookV.dll (1.0.3100 -> 1.0.3095)\n"
                        "Leave as it is: dinput8.dll - An ASI loader is already installed and is left as it is.\n"),
              std::string::npos)
        << text;
}

TEST(FixPackagePlan, ScriptHookVVersionsAgainstTheBuild) {
    {
        // With a documented basis, 2944 against the required 3095 is a blocker.
        PackageScene documented(true);
        const fix::Plan p = documented.plan("scripthookv", documented.zip("old.zip", scriptHookV(Version{1, 0, 2944, 0})));
        EXPECT_EQ(p.blockers, std::vector<std::string>{
                                  "The package holds ScriptHookV 1.0.2944, but this game build requires 1.0.3095.0."});
        EXPECT_TRUE(p.workFolder.empty());
        EXPECT_EQ(documented.workFolders(), 0u);
        // The work folder is gone, so a source that was still set would name a file that no longer
        // exists.
        for (const fix::Action& a : p.actions) EXPECT_TRUE(a.source.empty());
    }
    {
        // The same package against the same build, but the basis is only the version history, so
        // the blocker turns into a note.
        PackageScene history(false);
        const fix::Plan p = history.plan("scripthookv", history.zip("old.zip", scriptHookV(Version{1, 0, 2944, 0})));
        EXPECT_TRUE(p.blockers.empty());
        EXPECT_EQ(p.notes.back(), "The package holds ScriptHookV 1.0.2944, which is older than the game (1.0.3095.0). "
                                  "It may not work with it.");
    }
    {
        // A missing version cannot be compared, so it gives a note even under a documented basis,
        // and the look is told without a number.
        PackageScene s;
        const fix::Plan p = s.plan("scripthookv", s.zip("nover.zip", scriptHookV(std::nullopt)));
        EXPECT_TRUE(p.blockers.empty());
        EXPECT_EQ(p.looksLike, "Script Hook V");
        EXPECT_EQ(p.notes.back(), "ScriptHookV.dll in the package has no version information, so it cannot be "
                                  "compared with the game.");
    }
}

TEST(FixPackagePlan, ScriptHookVRefusals) {
    PackageScene s;
    auto files = scriptHookV();
    // Names are matched without regard to case or folder, which makes this a second dinput8.dll.
    files.push_back({"other/DINPUT8.DLL", "second"});
    EXPECT_EQ(s.plan("scripthookv", s.zip("twice.zip", files)).blockers,
              std::vector<std::string>{
                  "The package holds the same file in several places, so it is not clear which one to use."});
    // Both missing files are reported together, so the user does not find out about the second one
    // only after solving the first.
    EXPECT_EQ(s.plan("scripthookv", s.zip("none.zip", {{"readme.txt", "x"}})).blockers,
              (std::vector<std::string>{
                  "The package does not hold ScriptHookV.dll. It does not look like Script Hook V.",
                  "The package does not hold dinput8.dll (the ASI loader). It does not look like Script Hook V."}));
    EXPECT_EQ(s.workFolders(), 0u);
}

TEST(FixPackagePlan, CorvaneFromARootSubfolder) {
    PackageScene s;
    s.game.write("plugins/Corvane/settings.ini", "mine");
    testsupport::writeVersionedExe(s.game / "RAGEPluginHook.exe", Version{1, 107, 0, 0});
    auto files = corvane("Corvane 0.4.9100/Grand Theft Auto V/", Version{0, 4, 9100, 0}, Version{1, 109, 0, 0});
    files.push_back({"Corvane 0.4.9100/Manual.pdf", "manual"});
    files.push_back({"Corvane 0.4.9100/Licences/x.txt", "licence"});
    const fix::Plan p = s.plan("corvane", s.zip("corvane.zip", files));
    ASSERT_TRUE(p.blockers.empty()) << fix::describePlan(p);
    EXPECT_EQ(p.looksLike, "Corvane 0.4.9100, RAGE Plugin Hook 1.109");
    const std::string text = fix::describePlan(p);
    const std::string tail =
        "Replace: RAGEPluginHook.exe (1.107 -> 1.109)\n"
        "Add: plugins/Corvane.dll (- -> 0.4.9100)\n"
        "Leave as it is: plugins/Corvane/settings.ini - Your own file is left as it is.\n"
        "Add: Corvane/keys.ini\n"
        "2 file(s) outside the Corvane folder of the package are not installed.\n";
    // The sizes are unsigned: with a shorter text the subtraction below would wrap round and
    // substr would throw instead of showing the text.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // Paths below the root are kept in the work folder, unlike the part in front of it.
    EXPECT_EQ(testsupport::readAll(p.workFolder / "Corvane/keys.ini"), "[Keys]\n");
}

TEST(FixPackagePlan, CorvaneVersionsAndRefusals) {
    {
        PackageScene s(true, false);
        // 0.4.8000 lies below 0.4.9032 and gives the note. RAGE Plugin Hook 1.108 is exactly the
        // minimum, which is enough.
        const fix::Plan p =
            s.plan("corvane", s.zip("c.zip", corvane("", Version{0, 4, 8000, 0}, Version{1, 108, 0, 0})));
        EXPECT_TRUE(p.blockers.empty());
        EXPECT_EQ(p.notes.back(), "The package holds Corvane 0.4.8000. The version history of Corvane lists 0.4.9032 "
                                  "for this game build. An older Corvane may not work with it.");
    }
    {
        PackageScene s(true, true);
        // Both versions are too low, and each gets a blocker of its own. The table states no basis
        // for rph_min, and 1.100 against 1.108 blocks here all the same.
        const fix::Plan p = s.plan("corvane", s.zip("c.zip", corvane("", Version{0, 4, 8000, 0}, Version{1, 100, 0, 0})));
        EXPECT_EQ(p.blockers, (std::vector<std::string>{
                                  "The package holds Corvane 0.4.8000, but this game build requires 0.4.9032.",
                                  "The package holds RAGE Plugin Hook 1.100, but this game build requires 1.108."}));
        EXPECT_EQ(s.workFolders(), 0u);
    }
    {
        PackageScene s;
        const fix::Plan p = s.plan("corvane", s.zip("c.zip", corvane("", std::nullopt, Version{1, 108, 0, 0})));
        EXPECT_TRUE(p.blockers.empty());
        EXPECT_EQ(p.looksLike, "Corvane, RAGE Plugin Hook 1.108");
        EXPECT_EQ(p.notes.back(),
                  "Corvane.dll in the package has no version information, so it cannot be compared with the game.");
    }
    {
        PackageScene s;
        auto files = corvane("a/", Version{0, 4, 9100, 0}, Version{1, 109, 0, 0});
        // Two complete roots leave no way to choose between them, even though their files are
        // alike.
        for (auto& f : corvane("b/", Version{0, 4, 9100, 0}, Version{1, 109, 0, 0})) files.push_back(f);
        EXPECT_EQ(s.plan("corvane", s.zip("two.zip", files)).blockers,
                  std::vector<std::string>{
                      "The package holds the same file in several places, so it is not clear which one to use."});
        // Corvane.dll beside the exe is not enough: it has to be in the plugins folder to mark a
        // root.
        EXPECT_EQ(s.plan("corvane", s.zip("not.zip", {{"RAGEPluginHook.exe", "x"}, {"Corvane.dll", "y"}})).blockers,
                  std::vector<std::string>{"The package does not hold RAGEPluginHook.exe with plugins/Corvane.dll next "
                                           "to it. It does not look like Corvane."});
    }
    {
        PackageScene s;
        s.game.write("plugins/Corvane/settings.ini", "mine");
        s.game.write("Corvane/keys.ini", "mine");
        // One file that is left alone does not take the work out of the plan, as the exe and the
        // DLL still have to be added.
        const fix::Plan p = s.plan("corvane", s.zip("c.zip", {{"RAGEPluginHook.exe", "x"},
                                                              {"plugins/Corvane.dll", "y"},
                                                              {"plugins/Corvane/settings.ini", "z"}}));
        EXPECT_TRUE(p.hasWork());
    }
}

// The loader is already installed and the place of the hook is taken by a folder, so no file can
// be put in place. The plan is blocked and the unpacked files must not stay behind.
TEST(FixPackagePlan, NothingToInstallRemovesTheWorkFolder) {
    PackageScene s;
    s.game.write("dinput8.dll", "loader");
    s.game.write("ScriptHookV.dll", "blocked place");
    fs::remove(s.game / "ScriptHookV.dll");
    fs::create_directories(s.game / "ScriptHookV.dll");  // a folder where the file goes
    const fix::Plan p = s.plan("scripthookv", s.zip("shv.zip", scriptHookV()));
    EXPECT_EQ(p.blockers.front(), "A folder is in the place of a file: ScriptHookV.dll");
    EXPECT_TRUE(p.workFolder.empty());
    EXPECT_EQ(s.workFolders(), 0u);
}

TEST(FixPackagePlan, WorkRootAndPackagePlaceRefusals) {
    PackageScene s;
    const fs::path package = s.zip("shv.zip", scriptHookV());
    Finding f;
    f.id = "scripthookv.missing";
    f.repairKind = 2;
    f.repairArg = "scripthookv";
    // Besides an empty path and places inside the game, the parent is refused too: it is not in
    // the game folder but contains it.
    for (const fs::path& root : {fs::path(), s.game / "work", s.game.path(), s.game.path().parent_path()}) {
        const fix::Plan p = fix::planFromPackage(s.game.path(), f, package, root, s.compat);
        EXPECT_EQ(p.blockers, std::vector<std::string>{"The working folder must be outside the game folder."})
            << root;
    }
    // The bytes are those of a good package, so the place alone, the program's own folder in the
    // game, is the reason for the refusal.
    const fs::path inOwn = s.game.write(".vintrel/x.zip", testsupport::readAll(package));
    EXPECT_EQ(s.plan("scripthookv", inOwn).blockers,
              std::vector<std::string>{"The file does not exist: " + inOwn.string()});

    // The argument names a package repair but kind 1 does not, and the two have to agree.
    Finding moveKind = f;
    moveKind.repairKind = 1;
    EXPECT_EQ(fix::planFromPackage(s.game.path(), moveKind, package, s.workRoot, s.compat).blockers,
              std::vector<std::string>{"This problem cannot be repaired by the program."});

    testsupport::writeBytes(s.outside / "bad.zip", "not a zip");
    EXPECT_EQ(s.plan("scripthookv", s.outside / "bad.zip").blockers,
              std::vector<std::string>{"The file is not a valid ZIP archive."});
    // Counted once at the end, for the refusals above together.
    EXPECT_EQ(s.workFolders(), 0u);
}

// The link itself lies outside the game, so looking at the given path alone would let it pass. The
// message names the link and not the file behind it.
TEST(FixPackagePlan, APackageReachedThroughALinkIsRefused) {
    PackageScene s;
    const fs::path package = s.zip("shv.zip", scriptHookV());
    const fs::path inOwn = s.game.write(".vintrel/x.zip", testsupport::readAll(package));
    ASSERT_TRUE(testsupport::makeLink(inOwn, s.outside / "link.zip"));
    ASSERT_TRUE(fs::is_symlink(s.outside / "link.zip"));
    EXPECT_EQ(s.plan("scripthookv", s.outside / "link.zip").blockers,
              std::vector<std::string>{"The file does not exist: " + (s.outside / "link.zip").string()});
    EXPECT_EQ(s.workFolders(), 0u);
}

TEST(FixPackagePlan, AnEntryThatLiesAboutItsSizeIsRefusedAndNothingStays) {
    PackageScene s;
    testsupport::RawZipEntry hook;
    hook.name = "ScriptHookV.dll";
    hook.data = std::string(1 << 20, 'h');
    // The entry declares 16 bytes but unpacks to 1,048,576. The loader beside it is honest, so the
    // refusal can only come from this entry, and whatever was unpacked by then has to go.
    hook.declaredSize = 16;
    testsupport::RawZipEntry loader;
    loader.name = "dinput8.dll";
    loader.data = "loader";
    testsupport::writeBytes(s.outside / "lie.zip", testsupport::rawZip({hook, loader}));
    const fix::Plan p = s.plan("scripthookv", s.outside / "lie.zip");
    EXPECT_EQ(p.blockers,
              std::vector<std::string>{"A file in the archive could not be unpacked. The archive may be damaged."});
    EXPECT_EQ(s.workFolders(), 0u);
}

TEST(FixPackagePlan, WorkFoldersOfLivingPlansStayAndAbandonedOnesGo) {
    PackageScene s;
    const fs::path package = s.zip("shv.zip", scriptHookV());
    fix::Plan first = s.plan("scripthookv", package);
    ASSERT_TRUE(first.blockers.empty());
    // The subfolder makes sure that clearing works on a folder that is not empty.
    fs::create_directories(s.workRoot / "fix_abandoned/sub");
    s.game.write("unrelated", "x");
    // Planning again clears what no living plan holds. The first plan is still alive, so its files
    // stay, and together with the new folder that makes two.
    fix::Plan second = s.plan("scripthookv", package);
    ASSERT_TRUE(second.blockers.empty());
    EXPECT_TRUE(fs::exists(first.workFolder / "ScriptHookV.dll"));
    EXPECT_FALSE(fs::exists(s.workRoot / "fix_abandoned"));
    EXPECT_EQ(s.workFolders(), 2u);
    const fs::path firstFolder = first.workFolder;
    first = fix::Plan();  // the plan goes: its folder is free to be cleared
    // With the first plan gone, this call removes its folder, while the second plan still keeps
    // its own.
    fix::Plan third = s.plan("scripthookv", package);
    EXPECT_FALSE(fs::exists(firstFolder));
    fix::removeWorkFolder(second);
    fix::removeWorkFolder(third);
    EXPECT_EQ(s.workFolders(), 0u);
}
