/*
 * Exercises the planning side of a repair: the lookup table of repairs, the plan with its preview
 * text, and the planner for misplaced plugins. Some plans are put together by hand through
 * action(), others come from addFile or planMovePlugins reading temporary folders. A move has no
 * action kind of its own: it is an Add and a Remove of the same file, which describePlan joins
 * into one line. Many expectations go through describePlan, because its text fixes kinds, order
 * and wording in one comparison.
 */
#include "repair/fix_plan.h"

#include <gtest/gtest.h>

#include "support/pe_builder.h"
#include "support/links.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Kind and argument have to fit together for planMovePlugins to accept the finding: kind 1 goes
// with "plugins.move". Tests change one of the two to get a refusal.
Finding moveFinding() {
    Finding f;
    f.id = "plugins.misplaced";
    f.repairKind = 1;
    f.repairArg = "plugins.move";
    return f;
}

// Fields left at their defaults stay empty, and the preview then leaves out the version bracket or
// the remark. The size is not set here, so the test that checks a size takes its plan from the
// planner.
fix::Action action(std::int32_t kind, std::string target, fs::path source = {}, std::string installed = {},
                   std::string next = {}, std::string remark = {}) {
    fix::Action a;
    a.kind = kind;
    a.target = std::move(target);
    a.source = std::move(source);
    a.installedVersion = std::move(installed);
    a.newVersion = std::move(next);
    a.remark = std::move(remark);
    return a;
}

// Two bytes under this name are enough for planMovePlugins to accept the folder; Refusals shows
// that an empty folder is turned down.
void makeGame(const TempDir& game) { game.write("GTA5.exe", "MZ"); }

}  // namespace

// Ids are compared with their case, and an unknown id gives an empty host instead of an error.
TEST(FixRepairs, TableLookupsAreExact) {
    EXPECT_TRUE(fix::findRepair("plugins.move"));
    EXPECT_FALSE(fix::findRepair("Plugins.Move"));
    EXPECT_FALSE(fix::findRepair(""));
    EXPECT_FALSE(fix::hasExpectedHost("plugins.move"));
    EXPECT_TRUE(fix::hasExpectedHost("scripthookv"));
    EXPECT_TRUE(fix::hasExpectedHost("corvane"));
    EXPECT_FALSE(fix::findRepair("corvane")->expectedHost2.empty());
    EXPECT_EQ(fix::expectedHost("nothing"), "");

    // Both halves of the finding count. The same argument is refused once the kind is 0, and kind
    // 2 does not help an id that is spelled in capitals.
    Finding f = moveFinding();
    EXPECT_TRUE(fix::isKnownProblem(f));
    f.repairKind = 0;
    EXPECT_FALSE(fix::isKnownProblem(f));
    f.repairKind = 2;
    f.repairArg = "SCRIPTHOOKV";
    EXPECT_FALSE(fix::isKnownProblem(f));

    // The override stays in force beyond the call, so the second call brings the built-in host
    // back. Without it, tests that run later in the same process would compare against 127.0.0.1.
    fix::testing::setExpectedHost("scripthookv", "127.0.0.1");
    EXPECT_EQ(fix::expectedHost("scripthookv"), "127.0.0.1");
    fix::testing::setExpectedHost("scripthookv", "");
    EXPECT_EQ(fix::expectedHost("scripthookv"), "dev-c.com");
}

// A Leave changes nothing on disk and so does not count as work, and a single blocker outweighs an
// Add that is already in the plan.
TEST(FixPlan, HasWorkOnlyWithoutBlockersAndWithMoreThanLeave) {
    fix::Plan empty;
    EXPECT_FALSE(empty.hasWork());
    fix::Plan leaveOnly;
    leaveOnly.addLeave("a.txt", "");
    EXPECT_FALSE(leaveOnly.hasWork());
    fix::Plan blocked;
    blocked.actions.push_back(action(fix::Add, "a.dll", "/w/a.dll"));
    EXPECT_TRUE(blocked.hasWork());
    blocked.addBlocker("no");
    EXPECT_FALSE(blocked.hasWork());
}

// The preview, byte for byte, for a table of plans.
TEST(FixPlan, PreviewTexts) {
    struct Case {
        const char* what;
        fix::Plan plan;
        std::string text;
    };
    std::vector<Case> cases;

    {
        fix::Plan p;
        p.actions.push_back(action(fix::Add, "plugins/Corvane/A.dll", "/games/GTA V/plugins/A.dll", "", "1.2.3.4"));
        p.actions.push_back(action(fix::Remove, "plugins/A.dll"));
        p.actions.push_back(action(fix::Add, "plugins/Corvane/B.dll", "/games/GTA V/plugins/B.dll"));
        p.actions.push_back(action(fix::Remove, "plugins/B.dll"));
        cases.push_back({"two moves",
                         p,
                         "Move: plugins/A.dll  ->  plugins/Corvane/A.dll\n"
                         "Move: plugins/B.dll  ->  plugins/Corvane/B.dll\n"});
    }
    {
        // The pairing is exact about case, so "plugins/a.dll" and "plugins/A.dll" remain two
        // lines. A planner that wants a Move shown has to spell both actions alike.
        fix::Plan p;
        p.actions.push_back(action(fix::Add, "plugins/Corvane/a.dll", "/g/plugins/a.dll"));
        p.actions.push_back(action(fix::Remove, "plugins/A.dll"));
        cases.push_back({"a pair differing only in case is no move",
                         p,
                         "Add: plugins/Corvane/a.dll\n"
                         "Remove from here: plugins/A.dll\n"});
    }
    {
        // Backslashes in the source match the forward slashes of the target. The Remove need not
        // follow its Add directly: the Move takes the place of the Add, and the unrelated Remove
        // keeps its own line.
        fix::Plan p;
        p.actions.push_back(action(fix::Add, "x/b.dll", "C:\\games\\gta\\plugins\\b.dll"));
        p.actions.push_back(action(fix::Remove, "other.dll"));
        p.actions.push_back(action(fix::Remove, "plugins/b.dll"));
        cases.push_back({"backslashes in the source; an unrelated remove stays",
                         p,
                         "Move: plugins/b.dll  ->  x/b.dll\n"
                         "Remove from here: other.dll\n"});
    }
    {
        // One missing version is printed as "-", while the bracket disappears when both are
        // missing, as for readme.txt.
        fix::Plan p;
        p.actions.push_back(action(fix::Replace, "ScriptHookV.dll", "/w/ScriptHookV.dll", "", "1.0.3095.0"));
        p.actions.push_back(action(fix::Replace, "dinput8.dll", "/w/dinput8.dll", "1.0.0.1", ""));
        p.actions.push_back(action(fix::Add, "readme.txt", "/w/readme.txt"));
        p.actions.push_back(action(fix::Leave, "plugins/Corvane/settings.ini", {}, "", "", "Your own file is left as it is."));
        cases.push_back({"versions and remarks",
                         p,
                         "Replace: ScriptHookV.dll (- -> 1.0.3095.0)\n"
                         "Replace: dinput8.dll (1.0.0.1 -> -)\n"
                         "Add: readme.txt\n"
                         "Leave as it is: plugins/Corvane/settings.ini - Your own file is left as it is.\n"});
    }
    // The value also picks the expected line from markLine: 0 for no mark, 1 for a host that is
    // accepted, 2 for another host, where the expected one is named as well.
    for (std::int32_t mark : {0, 1, 2}) {
        fix::Plan p;
        p.hasPackage = true;
        p.packagePath = "/home/u/Downloads/ScriptHookV_1.0.3095.0.zip";
        p.packageSha256 = std::string(64, 'a');
        p.downloadMark = mark;
        p.markedHost = mark == 0 ? "" : mark == 1 ? "www.dev-c.com" : "evil.example";
        p.expectedHost = "dev-c.com";
        p.looksLike = "Script Hook V 1.0.3095";
        // A blocker does not hide the rest of the preview: the notes, the actions and the extra
        // lines still follow it.
        p.addBlocker("first");
        p.notes.push_back("careful");
        p.actions.push_back(action(fix::Add, "ScriptHookV.dll", "/w/ScriptHookV.dll"));
        p.extraLines.push_back("3 other file(s) in the package are not installed (for example the trainer and the "
                               "documentation).");
        const std::string markLine[] = {"No mark of where the file was downloaded from.\n",
                                        "Marked as downloaded from: www.dev-c.com\n",
                                        "Marked as downloaded from: evil.example (expected: dev-c.com)\n"};
        cases.push_back({"package",
                         p,
                         "Package: ScriptHookV_1.0.3095.0.zip\n"
                         "Looks like: Script Hook V 1.0.3095\n" +
                             markLine[mark] +
                             "This program cannot prove that the package is genuine.\n"
                             "SHA-256: " +
                             std::string(64, 'a') +
                             "\n"
                             "Cannot be done: first\n"
                             "Note: careful\n"
                             "Add: ScriptHookV.dll\n"
                             "3 other file(s) in the package are not installed (for example the trainer and the "
                             "documentation).\n"});
    }
    {
        // An empty look or digest drops its line, but the lines about the download mark and the
        // missing proof stay.
        fix::Plan p;
        p.hasPackage = true;
        p.packagePath = "/d/pkg.zip";
        cases.push_back({"a package without look or digest",
                         p,
                         "Package: pkg.zip\n"
                         "No mark of where the file was downloaded from.\n"
                         "This program cannot prove that the package is genuine.\n"});
    }
    for (const Case& c : cases) EXPECT_EQ(fix::describePlan(c.plan), c.text) << c.what;
}

// A file already at the target makes the difference between Replace and Add. Versions are read
// from the files themselves, and a last part of zero is dropped: {1, 0, 2944, 0} becomes
// "1.0.2944". A file without version data gives an empty string.
TEST(FixPlan, AddFileTellsAddFromReplaceAndReadsVersions) {
    TempDir game;
    TempDir work;
    testsupport::writeVersionedExe(game / "ScriptHookV.dll", std::array<std::uint16_t, 4>{1, 0, 2944, 0});
    testsupport::writeVersionedExe(work / "ScriptHookV.dll", std::array<std::uint16_t, 4>{1, 0, 3095, 0});
    work.write("dinput8.dll", "no version");
    fix::Plan p;
    p.addFile(game.path(), "ScriptHookV.dll", work / "ScriptHookV.dll", 10);
    p.addFile(game.path(), "dinput8.dll", work / "dinput8.dll", 10);
    ASSERT_EQ(p.actions.size(), 2u);
    EXPECT_EQ(p.actions[0].kind, fix::Replace);
    EXPECT_EQ(p.actions[0].installedVersion, "1.0.2944");
    EXPECT_EQ(p.actions[0].newVersion, "1.0.3095");
    EXPECT_EQ(p.actions[1].kind, fix::Add);
    EXPECT_EQ(p.actions[1].newVersion, "");
    EXPECT_EQ(fix::describePlan(p), "Replace: ScriptHookV.dll (1.0.2944 -> 1.0.3095)\nAdd: dinput8.dll\n");
}

// A check that follows links would find the work file behind asi.dll and plan a Replace.
TEST(FixPlan, AddFileTakesALinkAtTheTargetForNoFile) {
    TempDir game;
    TempDir work;
    work.write("dinput8.dll", "no version");
    ASSERT_TRUE(testsupport::makeLink(work.path(), game / "linked"));
    ASSERT_TRUE(testsupport::makeLink(work / "dinput8.dll", game / "asi.dll"));
    ASSERT_TRUE(fs::is_symlink(game / "asi.dll"));
    fix::Plan p;
    p.addFile(game.path(), "asi.dll", work / "dinput8.dll", 10);
    ASSERT_EQ(p.actions.size(), 1u);
    EXPECT_EQ(p.actions[0].kind, fix::Add);  // a link at the target is no file to replace
    EXPECT_EQ(fix::describePlan(p), "Add: asi.dll\n");
}

TEST(FixMovePlugins, PlansAMovePerPluginAndLeavesOnesThatExistInTheTarget) {
    TempDir game;
    makeGame(game);
    game.write("plugins/Alpha.dll", "uses Corvane");
    game.write("plugins/Beta.dll", "uses Corvane");
    game.write("plugins/Corvane.dll", "Corvane");
    game.write("plugins/Corvane/Beta.dll", "older copy");
    const fix::Plan p = fix::planMovePlugins(game.path(), moveFinding());
    EXPECT_TRUE(p.blockers.empty());
    EXPECT_TRUE(p.hasWork());
    EXPECT_EQ(p.findingId, "plugins.misplaced");
    EXPECT_EQ(p.repairId, "plugins.move");
    // Alpha gives an Add and a Remove, Beta a Leave, and Corvane.dll itself gives no action, which
    // makes three. The size 12 is the length of "uses Corvane".
    ASSERT_EQ(p.actions.size(), 3u);
    EXPECT_EQ(p.actions[0].source, game / "plugins/Alpha.dll");
    EXPECT_EQ(p.actions[0].size, 12u);
    EXPECT_EQ(fix::describePlan(p),
              "Move: plugins/Alpha.dll  ->  plugins/Corvane/Alpha.dll\n"
              "Leave as it is: plugins/Beta.dll - A file with the same name already exists in plugins/Corvane. "
              "Decide yourself which one to keep.\n");
}

// The plan takes over the folder names as they are spelled on disk. As pairs are matched by exact
// case, a fixed "plugins" in one of the two actions would split the Move into two lines.
TEST(FixMovePlugins, FolderSpelledInAnotherCaseStillPairsAsAMove) {
    TempDir game;
    makeGame(game);
    game.write("Plugins/Alpha.dll", "uses Corvane");
    game.write("Plugins/corvane/Beta.dll", "other");
    const fix::Plan p = fix::planMovePlugins(game.path(), moveFinding());
    ASSERT_TRUE(p.blockers.empty());
    EXPECT_EQ(fix::describePlan(p), "Move: Plugins/Alpha.dll  ->  Plugins/corvane/Alpha.dll\n");
}

TEST(FixMovePlugins, Refusals) {
    TempDir game;
    makeGame(game);
    // The folder has no misplaced plugin at this point either, yet the kind is the one reason
    // given, so the finding is judged before the folder.
    Finding wrong = moveFinding();
    wrong.repairKind = 2;
    EXPECT_EQ(fix::planMovePlugins(game.path(), wrong).blockers,
              std::vector<std::string>{"This problem cannot be repaired by the program."});

    TempDir notGame;
    EXPECT_EQ(fix::planMovePlugins(notGame.path(), moveFinding()).blockers,
              std::vector<std::string>{"The folder is not a GTA V Legacy installation."});

    EXPECT_EQ(fix::planMovePlugins(game.path(), moveFinding()).blockers,
              std::vector<std::string>{"The problem is no longer there. Run the checks again."});

    // The one plugin has a namesake in the target, so nothing is left to move and the plan is
    // blocked. In the earlier test Alpha could still move, and Beta alone was left.
    game.write("plugins/A.dll", "Corvane");
    game.write("plugins/Corvane/A.dll", "x");
    const fix::Plan all = fix::planMovePlugins(game.path(), moveFinding());
    EXPECT_EQ(all.blockers, std::vector<std::string>{"None of the files can be moved without replacing another file."});
    EXPECT_FALSE(all.hasWork());
}
