/*
 * Exercises disabling, enabling and removing a plugin through the repair calls, each test on
 * GuardedScene folders of its own. The first two tests compare the files, the journal label and
 * the sentence for the user, and show how a removal picks its name in _backup. The refusals are
 * table driven: refusalCases pairs an action with the expected reason and message, and
 * expectRefused builds the scene, runs the action and compares the game folder before and after.
 * Order matters there, because the tree has to be captured after the scene is arranged and before
 * the action runs.
 */
#include "repair/plugin_change.h"

#include <gtest/gtest.h>


#include "foundation/helpers.h"
#include "repair/guarded_fixture.h"
#include "support/links.h"
#include "support/local_time.h"
#include "support/special_files.h"
#include "support/game_fixture.h"
#include "txn/txjournal.h"

namespace {

namespace fs = std::filesystem;
using guardedtest::GuardedScene;

// The name of a transaction in the journal folder.
std::string labelOf(GuardedScene& s, const repair::RunResult& r) {
    // Reads the label back from disk through the run's transaction id, so it fits a run that made
    // a change. A refused run leaves no journal folder to open.
    return txjournal::Journal::open(s.real, s.game, r.transaction.id).plan.name;
}

TEST(PluginChange, DisableEnableAndRemove) {
    GuardedScene s;
    s.write("plugins/Foo.dll", "foo-bytes");
    repair::RunResult r = repair::setPluginEnabled(s.game, s.snaps, s.work, "plugins/Foo.dll", false, s.options());
    EXPECT_TRUE(r.isPluginChange);
    EXPECT_FALSE(r.isPluginRemoval);
    ASSERT_EQ(r.outcome, 0) << r.message;
    EXPECT_FALSE(s.exists("plugins/Foo.dll"));
    EXPECT_EQ(s.read("plugins/Foo.dll.disabled"), "foo-bytes");
    EXPECT_EQ(labelOf(s, r), "Disable plugin plugins/Foo.dll");
    // This is an exact match, so r.message has to be empty here. describeResult would otherwise
    // put it on a line between these two.
    EXPECT_EQ(repair::describeResult(r),
              "The plugin was changed and the result verified.\nSafety snapshot: " + r.snapshotName);

    r = repair::setPluginEnabled(s.game, s.snaps, s.work, "plugins/Foo.dll.disabled", true, s.options());
    ASSERT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(s.read("plugins/Foo.dll"), "foo-bytes");
    // The label carries the plugin's name without the ".disabled" ending, although the call was
    // given the disabled path. The removal label below follows the same rule.
    EXPECT_EQ(labelOf(s, r), "Enable plugin plugins/Foo.dll");

    s.write("plugins/Bar.dll.disabled", "bar");
    r = repair::removePlugin(s.game, s.snaps, s.work, "plugins/Bar.dll.disabled", s.options());
    ASSERT_EQ(r.outcome, 0) << r.message;
    EXPECT_TRUE(r.isPluginRemoval);
    EXPECT_EQ(labelOf(s, r), "Remove plugin plugins/Bar.dll");
    EXPECT_FALSE(s.exists("plugins/Bar.dll.disabled"));
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(s.game / "_backup")) backups.push_back(e.path().filename().string());
    // The disable and enable above must leave nothing in _backup, so the one entry belongs to the
    // removal.
    ASSERT_EQ(backups.size(), 1u);
    // "%Y%m%d_%H%M%S" + "_" + the file name.
    ASSERT_EQ(backups[0].size(), 15u + 1u + 16u) << backups[0];
    // The stamp is 8 digits, an underscore and 6 digits, 15 characters in all, so the rest begins
    // at index 15. With the underscore and the 16 characters of "Bar.dll.disabled" the name has
    // 32.
    EXPECT_EQ(backups[0].substr(15), "_Bar.dll.disabled");
    EXPECT_EQ(backups[0][8], '_');
    EXPECT_EQ(testsupport::readAll(s.game / "_backup" / backups[0]), "bar");
    // The sentence is 86 characters long. Cutting there leaves out any line that describeResult
    // adds after it, such as the safety snapshot.
    EXPECT_EQ(repair::describeResult(r).substr(0, 86),
              "The plugin was removed and a copy kept in the _backup folder. The result was verified.");
}

TEST(PluginChange, ASecondRemovalInTheSameSecondTakesTheNextName) {
    GuardedScene s;
    s.write("plugins/Foo.dll", "one");
    // The plain names of this second and the next ones are taken, as by earlier removals.
    const std::time_t now = std::time(nullptr);
    // The removal may run a second or more after now was read. Filling now to now + 3 keeps the
    // plain name taken as long as the removal gets its stamp within those four seconds.
    for (int i = 0; i < 4; ++i) {
        const std::time_t t = now + i;
        const std::tm local = testsupport::localTime(t);
        // These names have to collide with the one the removal would choose, so they need the same
        // local time and the same format.
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
        s.write(std::string("_backup/") + stamp + "_Foo.dll", "earlier");
    }
    const repair::RunResult r = repair::removePlugin(s.game, s.snaps, s.work, "plugins/Foo.dll", s.options());
    ASSERT_EQ(r.outcome, 0) << r.message;
    int numbered = 0;
    for (const auto& e : fs::directory_iterator(s.game / "_backup")) {
        const std::string name = e.path().filename().string();
        // A plain name has 15 + 8 = 23 characters, while "_1_Foo.dll" makes it 15 + 10 = 25. The
        // size is tested first, so substr(15) cannot throw on a shorter name.
        if (name.size() == 15 + 10 && name.substr(15) == "_1_Foo.dll") {
            ++numbered;
            // The content tells the removed plugin from the files written above, which hold
            // "earlier".
            EXPECT_EQ(testsupport::readAll(e.path()), "one");
        }
    }
    // Counted outside the loop, because a loop that finds no matching name would pass without
    // checking anything.
    EXPECT_EQ(numbered, 1);
}

// What a refusal case needs in the game folder beside the files every case has.
enum class Needs { nothing, caseTwins, link };

// One call that must be refused. An empty message means that the wording is not compared, though
// expectRefused still demands some text.
struct RefusalCase {
    const char* name;
    // Receives the scene, so a case can alter it right before the call, after the folder was
    // captured.
    std::function<repair::RunResult(GuardedScene&)> act;
    std::int32_t reason;
    std::string message;
    Needs needs = Needs::nothing;
};

std::vector<RefusalCase> refusalCases() {
    // The path is captured by value, because the returned function runs after this parameter is
    // gone.
    auto disable = [](const std::string& path) {
        return [path](GuardedScene& s) {
            return repair::setPluginEnabled(s.game, s.snaps, s.work, path, false, s.options());
        };
    };
    auto enable = [](const std::string& path) {
        return [path](GuardedScene& s) {
            return repair::setPluginEnabled(s.game, s.snaps, s.work, path, true, s.options());
        };
    };
    auto remove = [](const std::string& path) {
        return [path](GuardedScene& s) { return repair::removePlugin(s.game, s.snaps, s.work, path, s.options()); };
    };
    // Reason 1 goes with a path or ending that is turned down, 3 with the state of the folders,
    // and 4 with a running game. Path rules come before the look on disk: expectRefused writes no
    // plugins/readme.txt, yet the reason is 1 and not 3. The ending is matched without regard to
    // case, as ".DISABLED" shows. The "too long" path has 8 + 229 + 4 = 241 characters, or 250
    // with the ending.
    return {
        {"enable without ending", enable("plugins/Foo.dll"), 1, "This plugin is not disabled."},
        {"enable of the bare ending", enable(".disabled"), 1, "This plugin is not disabled."},
        {"disable again", disable("plugins/Foo.dll.DISABLED"), 1, "This plugin is already disabled."},
        {"not a plugin", disable("plugins/readme.txt"), 1, "This file cannot be changed by the program: plugins/readme.txt"},
        {"remove of no plugin", remove("plugins/readme.txt"), 1,
         "This file cannot be changed by the program: plugins/readme.txt"},
        {"remove of a missing plugin", remove("plugins/Gone.dll.disabled"), 3,
         "The plugin file no longer exists: plugins/Gone.dll.disabled"},
        {"not a plugin, disabled", enable("plugins/readme.txt.disabled"), 1,
         "This file cannot be changed by the program: plugins/readme.txt.disabled"},
        {"parent path", disable("../plugins/Foo.dll"), 1, "This file cannot be changed by the program: ../plugins/Foo.dll"},
        {"backslash", disable("plugins\\Foo.dll"), 1, "This file cannot be changed by the program: plugins\\Foo.dll"},
        {"rooted", disable("/Foo.asi"), 1, "This file cannot be changed by the program: /Foo.asi"},
        {"working folder", disable(".vintrel/x.asi"), 1, "This file cannot be changed by the program: .vintrel/x.asi"},
        {"device name", disable("plugins/con.dll"), 1, "This file cannot be changed by the program: plugins/con.dll"},
        {"game's own file", disable("x64/a.dll"), 1, "This file cannot be changed by the program: x64/a.dll"},
        {"too long", disable("plugins/" + std::string(229, 'a') + ".dll"), 1, ""},
        {"missing", disable("plugins/Gone.dll"), 3, "The plugin file no longer exists: plugins/Gone.dll"},
        {"target exists", enable("plugins/Twin.dll.disabled"), 3,
         "A file with that name already exists: plugins/Twin.dll"},
        {"a folder in its place", disable("plugins/Dir.dll"), 3, "The plugin file cannot be changed: plugins/Dir.dll"},
        {"case twins", disable("plugins/Case.dll"), 3, "The plugin file cannot be changed: plugins/Case.dll",
         Needs::caseTwins},
        {"link", disable("plugins/Link.dll"), 3,
         "The game folder or the plugin's folder is reached through a link. Nothing was changed.", Needs::link},
        {"game runs",
         [](GuardedScene& s) {
             s.lister.gameRuns = true;
             return repair::setPluginEnabled(s.game, s.snaps, s.work, "plugins/Foo.dll", false, s.options());
         },
         4, ""},
        {"no snapshot folder",
         [](GuardedScene& s) {
             return repair::setPluginEnabled(s.game, {}, s.work, "plugins/Foo.dll", false, s.options());
         },
         3, "The snapshot folder must not be inside the game folder."},
        {"not a game folder",
         [](GuardedScene& s) {
             // Removed inside the action, so after the tree was captured. That is why
             // expectRefused skips the tree comparison for this case, which it finds by its name.
             fs::remove(s.game / "GTA5.exe");
             return repair::setPluginEnabled(s.game, s.snaps, s.work, "plugins/Foo.dll", false, s.options());
         },
         3, "The folder is not a GTA V Legacy installation."},
    };
}

void expectRefused(const RefusalCase& c) {
    SCOPED_TRACE(c.name);
    GuardedScene s;
    s.write("plugins/Foo.dll", "foo");
    s.write("plugins/Twin.dll", "t");
    s.write("plugins/Twin.dll.disabled", "t");
    fs::create_directories(s.game / "plugins/Dir.dll");
    if (c.needs == Needs::caseTwins) {
        // Ends the case without a failure. Where names differing in case mean the same file, the
        // second write would just overwrite the first and there would be no twins.
        if (!testsupport::caseTwinsPossible(s.dir.path())) return;
        s.write("plugins/Case.dll", "c1");
        s.write("plugins/CASE.dll", "c2");
    }
    if (c.needs == Needs::link) {
        ASSERT_TRUE(testsupport::makeLink(s.outside / "x.dll", s.game / "plugins/Link.dll"));
        ASSERT_TRUE(fs::is_symlink(s.game / "plugins/Link.dll"));
    }
    const auto before = testsupport::treeContents(s.game);
    const repair::RunResult r = c.act(s);
    EXPECT_TRUE(r.isPluginChange);
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, c.reason);
    if (!c.message.empty()) { EXPECT_EQ(r.message, c.message); }
    EXPECT_FALSE(r.message.empty());
    if (std::string(c.name) != "not a game folder") { EXPECT_EQ(testsupport::treeContents(s.game), before); }
    // A refusal has to come before a transaction is opened, so not even an empty journal folder
    // may appear.
    EXPECT_FALSE(fs::exists(s.game / ".vintrel/journal"));
}

// Case twins are made only where the file system keeps them apart.
TEST(PluginChange, Refusals) {
    for (const RefusalCase& c : refusalCases())
        if (c.needs != Needs::link) expectRefused(c);
}

// Kept apart from the other refusals, so that a system where the link cannot be made fails this
// test alone.
TEST(PluginChange, RefusalOfALink) {
    for (const RefusalCase& c : refusalCases())
        if (c.needs == Needs::link) expectRefused(c);
}

}  // namespace
