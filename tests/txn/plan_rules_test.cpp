/*
 * Checks which plans are refused before anything is done with them, and that a path gets the same
 * answer however it is looked up. The first tests change a sample plan in one respect at a time
 * and hand it to `checkPlanRules`, which accepts or refuses the plan as a whole. The later ones
 * build folders and links on disk and ask `PathChecker` directly, alone or on top of a
 * `GameFolderLooks` that several checkers share. What was asked earlier, and in which order, must
 * not turn a refusal into a pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "txn/plan_rules.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using txengine::Plan;
using txengine::StepType;
using txjournal::checkPlanRules;
using txtest::Game;

namespace {

// Builds a step that is sound on its own, so that a refusal in the tests below comes from the
// folder list. The staged file has to lie in the staging folder of the plan's own transaction,
// which is why `id` must be that of the plan the step goes into. Nothing is replaced, so there is
// no backup and no earlier hash. The new file's hash is simply made from the text of the path.
txengine::Step createStep(int n, const std::string& path, const std::string& id = "20260101_120000_abcd") {
    txengine::Step step;
    step.n = n;
    step.type = StepType::create;
    step.path = path;
    step.staged = ".vintrel/staging/" + id + "/" + path;
    step.after = txtest::shaOf(path);
    return step;
}

}  // namespace

TEST(PlanRules, SamplePlanPassesAndRulesRefuseAsAWhole) {
    Game game;
    // The unchanged sample must pass, or the rows that expect a refusal would prove nothing about
    // their edit.
    ASSERT_TRUE(checkPlanRules(game.dir, txtest::samplePlan()));

    using E = std::function<void(Plan&)>;
    struct Row {
        const char* name;
        E edit;
        bool passes;
    };
    // Steps must be numbered 1, 2, 3 without a gap or a repeat. Paths are compared without letter
    // case, also between staged files and backups of different steps. A staged file or backup must
    // lie below the folder of the plan's own id, not be that folder. "broken utf-8 folder" changes
    // the folder list and the step together, so that they still agree and the bad byte is the only
    // fault. A third identity is too many for a path of two elements.
    const Row rows[] = {
        {"format 4", E([](Plan& p) { p.format = 4; }), false},
        {"format 1 with folder list", E([](Plan& p) { p.format = 1; }), false},
        {"format 2 step with place", E([](Plan& p) { p.format = 2; }), false},
        {"format 2 without place", E([](Plan& p) { p.format = 2; for (auto& s : p.steps) s.place.clear(); }), true},
        {"empty kind", E([](Plan& p) { p.kind.clear(); }), false},
        {"kind of 65", E([](Plan& p) { p.kind = std::string(65, 'k'); }), false},
        {"name of 513", E([](Plan& p) { p.name = std::string(513, 'n'); }), false},
        {"steps 2, 3, 4", E([](Plan& p) { for (auto& s : p.steps) s.n += 1; }), false},
        {"steps 1, 1, 3", E([](Plan& p) { p.steps[1].n = 1; }), false},
        {"paths differing in case", E([](Plan& p) { p.steps[2].path = "SCRIPTS/A.DLL"; }), false},
        {"staged equals another backup", E([](Plan& p) { p.steps[1].staged = p.steps[0].backup; }), false},
        {"path of 1025", E([](Plan& p) { p.steps[2].path = std::string(1025, 'x'); }), false},
        {"leading slash", E([](Plan& p) { p.steps[2].path = "/c.ini"; }), false},
        {"trailing slash", E([](Plan& p) { p.steps[2].path = "c.ini/"; }), false},
        {"dot dot", E([](Plan& p) { p.steps[2].path = "x/../c.ini"; }), false},
        {"empty element", E([](Plan& p) { p.steps[2].path = "x//c.ini"; }), false},
        {"colon", E([](Plan& p) { p.steps[2].path = "c:ini"; }), false},
        {"backslash", E([](Plan& p) { p.steps[2].path = "x\\c.ini"; }), false},
        {"utf-8 letters", E([](Plan& p) { p.steps[2].path = "caf\xc3\xa9.ini"; }), true},
        {"broken utf-8", E([](Plan& p) { p.steps[2].path = "caf\xc3.ini"; }), false},
        {"broken utf-8 folder", E([](Plan& p) { p.dirs[0].path = "new\xffdir"; p.steps[1].path = "new\xffdir/b.txt"; }), false},
        {"working folder in capitals", E([](Plan& p) { p.steps[2].path = ".VINTREL/x"; }), false},
        {"working folder alone", E([](Plan& p) { p.steps[2].path = ".vintrel"; }), false},
        {"staged outside working folder", E([](Plan& p) { p.steps[1].staged = "staging/b.txt"; }), false},
        {"staged in another transaction's folder",
         E([](Plan& p) { p.steps[1].staged = ".vintrel/staging/other/b.txt"; }), false},
        {"backup on the register", E([](Plan& p) { p.steps[2].backup = ".vintrel/transactions.json"; }), false},
        {"backup in the journal", E([](Plan& p) { p.steps[2].backup = ".vintrel/journal/x.plan.json"; }), false},
        {"backup folder itself", E([](Plan& p) { p.steps[2].backup = ".vintrel/backup/20260101_120000_abcd"; }), false},
        {"backup folder in capitals",
         E([](Plan& p) { p.steps[2].backup = ".VINTREL/BACKUP/20260101_120000_ABCD/c.ini"; }), true},
        {"create with backup", E([](Plan& p) { p.steps[1].backup = ".vintrel/backup/20260101_120000_abcd/b"; }), false},
        {"remove with after", E([](Plan& p) { p.steps[2].after = txtest::shaOf("x"); }), false},
        {"before in capitals",
         E([](Plan& p) { for (auto& c : p.steps[0].before) c = static_cast<char>(std::toupper(c)); }), true},
        {"before not a sha", E([](Plan& p) { p.steps[0].before = "abc"; }), false},
        {"marks that do not fit", E([](Plan& p) { p.steps[1].backupMark = txjournal::Mark::intent; }), false},
        {"identity pair of zeros", E([](Plan& p) { p.steps[0].place[1] = {0, 0}; }), false},
        {"three identities for a/b", E([](Plan& p) { p.steps[0].place.push_back({1, 1}); }), false},
        {"pending folder with identity", E([](Plan& p) { p.dirs[0].index = 5; }), false},
        {"done folder with identity",
         E([](Plan& p) {
             // Only the volume is set and the index stays 0. One number other than zero is enough
             // for an identity; the pair 0, 0 is what counts as having none.
             p.dirs[0].mark = txjournal::FolderMark::done;
             p.dirs[0].volume = 1;
         }),
         true},
        {"invalid id", E([](Plan& p) { p.id = "a.b"; }), false},
    };
    for (const auto& row : rows) {
        // Each row starts from a fresh sample, so that no edit carries over into the next row.
        Plan plan = txtest::samplePlan();
        row.edit(plan);
        const fileops::Status status = checkPlanRules(game.dir, plan);
        EXPECT_EQ(status.isOk(), row.passes) << row.name;
        if (!row.passes) {
            EXPECT_TRUE(txjournal::isJournalError(status, txjournal::Errc::unsafePlan)) << row.name;
            // A refusal names the state file of the plan's transaction. An id that is itself
            // invalid must not become part of a file name, so "invalid" takes its place: for the
            // id "a.b" the expected path is the state path of "invalid".
            const std::string id = txjournal::isValidId(plan.id) ? plan.id : "invalid";
            EXPECT_EQ(status.path, txjournal::statePath(game.dir, id)) << row.name;
        }
    }
}

TEST(PlanRules, FolderList) {
    Game game;
    Plan empty = txtest::samplePlan();
    empty.steps.clear();
    empty.dirs.clear();
    // A plan without steps is allowed, but then it must not list folders either: the folder "a"
    // added next serves no step and gets the plan refused.
    EXPECT_TRUE(checkPlanRules(game.dir, empty));
    empty.dirs.push_back({"a", txjournal::FolderMark::pending, 0, 0});
    EXPECT_FALSE(checkPlanRules(game.dir, empty));

    // Keeps the id, format and names of the sample plan and swaps only its steps and folders. The
    // folders are pending, so their identity has to be 0, 0.
    auto planWith = [](std::vector<std::string> folders, std::vector<txengine::Step> steps) {
        Plan plan = txtest::samplePlan();
        plan.steps = std::move(steps);
        plan.dirs.clear();
        for (auto& f : folders) plan.dirs.push_back({f, txjournal::FolderMark::pending, 0, 0});
        return plan;
    };
    // Starts from the sample's first step because that one replaces a file and already has valid
    // hashes. The staged file and the backup move along with the new path, each below the folder
    // of the sample's id. The copied identities belonged to the folders of the old path, so they
    // are dropped.
    auto replaceStep = [](int n, const std::string& path) {
        txengine::Step step = txtest::samplePlan().steps[0];
        step.n = n;
        step.path = path;
        step.staged = ".vintrel/staging/20260101_120000_abcd/" + path;
        step.backup = ".vintrel/backup/20260101_120000_abcd/" + path;
        step.place.clear();
        return step;
    };
    EXPECT_TRUE(checkPlanRules(game.dir, planWith({"a"}, {createStep(1, "a/b.txt")})));
    // With nested new folders the parent has to be listed before the child. The next line lists
    // the same two the other way round, so "a/b" would have to be made before "a" exists, and is
    // refused.
    EXPECT_TRUE(checkPlanRules(game.dir, planWith({"a", "a/b"}, {createStep(1, "a/b/c.txt")})));
    EXPECT_FALSE(checkPlanRules(game.dir, planWith({"a/b", "a"}, {createStep(1, "a/b/c.txt")})));
    // The plan lists "a" as a folder that it has yet to make, so there cannot already be a file in
    // it to replace.
    EXPECT_FALSE(checkPlanRules(game.dir, planWith({"a"}, {createStep(1, "a/b.txt"), replaceStep(2, "a/c.txt")})));
    // Every listed folder must lead to a file of some step, and "z" leads to none.
    EXPECT_FALSE(checkPlanRules(game.dir, planWith({"a", "z"}, {createStep(1, "a/b.txt")})));
    // "a" and "A" name one folder where letter case does not count, so this is a repeat.
    EXPECT_FALSE(checkPlanRules(game.dir, planWith({"a", "A"}, {createStep(1, "a/b.txt")})));
    // Only the folders above a file may be listed, not the path of the file itself.
    EXPECT_FALSE(checkPlanRules(game.dir, planWith({"a/b.txt"}, {createStep(1, "a/b.txt")})));
    EXPECT_FALSE(checkPlanRules(game.dir, planWith({".vintrel"}, {createStep(1, ".vintrel/b.txt")})));
    // Each name is used as the folder in both the list and the step, so the two agree and only the
    // name can be the fault. Device names are caught with an ending and in any letter case, and a
    // trailing dot is refused as well.
    for (const char* bad : {"con", "AUX.txt", "com1", "lpt9.x", "dot."}) {
        EXPECT_FALSE(checkPlanRules(game.dir, planWith({bad}, {createStep(1, std::string(bad) + "/f.txt")}))) << bad;
    }
    // The counterpart to the loop above: names that only begin like a device name must still pass.
    for (const char* good : {"console", "com10"}) {
        EXPECT_TRUE(checkPlanRules(game.dir, planWith({good}, {createStep(1, std::string(good) + "/f.txt")}))) << good;
    }
}

TEST(PlanRules, PathsThatLeaveTheGameFolderThroughLinks) {
    Game game;
    fs::create_directories(game.tmp / "outside");
    // Two links with different ends: "out" leads outside the game folder and "in" leads to "inner"
    // within it. Being a link is not the fault here; where it ends decides.
    fs::create_directory_symlink(game.tmp / "outside", game.dir / "out");
    fs::create_directories(game.dir / "inner");
    fs::create_directory_symlink(game.dir / "inner", game.dir / "in");
    Plan plan = txtest::samplePlan();
    plan.steps[2].path = "out/c.ini";
    EXPECT_FALSE(checkPlanRules(game.dir, plan));
    plan.steps[2].path = "in/c.ini";
    EXPECT_TRUE(checkPlanRules(game.dir, plan));
    // The file itself is a link that leads out.
    fs::create_symlink(game.tmp / "outside", game.dir / "c2.ini");
    plan.steps[2].path = "c2.ini";
    EXPECT_FALSE(checkPlanRules(game.dir, plan));
}

// Below a folder found missing a path is new, so it is no link; a path in a
// folder that exists is looked at, however many folders beside it were found
// missing before, by one plan's checker, by looks shared with other plans or
// by a checker of its own: a link out of the game folder there is refused.
TEST(PlanRules, ALinkBesideFoldersFoundMissingIsStillRefused) {
    Game game;
    fs::create_directories(game.tmp / "outside");
    fs::create_directories(game.dir / "real/sub");
    fs::create_directory_symlink(game.tmp / "outside", game.dir / "real/lnk");
    fs::create_symlink(game.tmp / "outside", game.dir / "real/sub/file.lnk");
    fs::create_directories(game.dir / ".vintrel/staging/20260101_000000_0001");
    fs::create_directory_symlink(game.tmp / "outside", game.dir / ".vintrel/staging/20260101_000000_0002");
    struct Row {
        const char* path;
        bool passes;
    };
    // Neighbouring rows ask for missing names in one folder before the links beside them come up:
    // staging 0003, 0004 and 0005 do not exist, then 0002 is a link that leads out. If "missing"
    // were remembered for too much, for all of staging, say, 0002 would pass unseen.
    const Row rows[] = {
        {"real/new/x.txt", true},
        {"real/new/y.txt", true},
        {"real/lnk", false},
        {"real/lnk/x.txt", false},
        {"real/sub/new/x.txt", true},
        {"real/sub/file.lnk", false},
        {"real/sub/x.txt", true},
        {"gone/a/x.txt", true},
        {"gone/b/x.txt", true},
        {".vintrel/staging/20260101_000000_0003/data/f", true},
        {".vintrel/staging/20260101_000000_0004/data/f", true},
        {".vintrel/staging/20260101_000000_0005/data/f", true},
        {".vintrel/staging/20260101_000000_0002/data/f", false},
        {".vintrel/staging/20260101_000000_0001/data/f", true},
    };
    // Going backwards asks for the links and existing folders before the missing ones, so both
    // kinds of remembered answer are put to use.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        // Made anew for each direction; otherwise the second pass would be answered from what the
        // first one had looked up.
        txjournal::GameFolderLooks looks(game.dir);
        txjournal::PathChecker onePlan(looks);
        for (std::size_t k = 0; k < std::size(rows); ++k) {
            const Row& row = rows[reversed ? std::size(rows) - 1 - k : k];
            // Three checkers with different memories: `onePlan` lives through all rows, `beside`
            // is new for each row but draws on the shared looks, and `ofItsOwn` knows nothing from
            // before. All three must give the answer in the table.
            txjournal::PathChecker ofItsOwn(game.dir), beside(looks);
            EXPECT_EQ(onePlan.checkRelativePath(row.path), row.passes) << row.path;
            EXPECT_EQ(beside.checkRelativePath(row.path), row.passes) << row.path;
            EXPECT_EQ(ofItsOwn.checkRelativePath(row.path), row.passes) << row.path;
        }
    }
}

// Paths checked through looks shared by many plans (the status read checks
// every journal's plan against one) get the answers that a checker of their
// own gets, whichever path was looked at first: links out of and within the
// game folder, names that differ in letter case only (one folder, or two that
// make the name ambiguous), files on the way, and paths below folders that
// are missing, in the work folder as in the game's own. A folder in which
// names were found missing twice is listed once and answers later missing
// names from that listing: the transaction folders beside them that do exist,
// lead out through a link, or differ from the name asked only in letter case,
// and a folder with a name outside ASCII, must answer as a look on disk does.
TEST(PlanRules, LooksSharedByPlansAnswerAsEachPlanAlone) {
    Game game;
    fs::create_directories(game.tmp / "outside");
    fs::create_directories(game.dir / "inner");
    fs::create_directories(game.dir / "data");
    // This needs a file system that tells letter case apart, where "data" and "DATA" are two
    // folders. Then "data/file.txt" matches one of them exactly and passes, while "Data/file.txt"
    // could mean either and is refused.
    fs::create_directories(game.dir / "DATA");
    fs::create_directories(game.dir / "deep/a/b");
    fs::create_directories(game.dir / ".vintrel/backup/old");
    game.write("data/file.txt", "x");
    game.write("afile", "x");
    fs::create_directory_symlink(game.tmp / "outside", game.dir / "out");
    fs::create_directory_symlink(game.dir / "inner", game.dir / "in");
    fs::create_directory_symlink(game.tmp / "outside", game.dir / "deep/a/lnk");
    fs::create_symlink(game.tmp / "outside", game.dir / "c2.ini");
    // Transaction folders of kept backups.
    const fs::path backups = game.dir / ".vintrel/backup";
    fs::create_directories(backups / "20260101_000000_0001/data");
    fs::create_directory_symlink(game.tmp / "outside", backups / "20260101_000000_0002");
    // Asked for below as "20260101_000000_ABCD". The name differs only in letter case, so the link
    // must be found and the path refused.
    fs::create_directory_symlink(game.tmp / "outside", backups / "20260101_000000_abcd");
    fs::create_directories(game.dir / ".vintrel/staging/20260101_000000_0001");
    fs::create_directories(game.dir / ".vintrel/staging/20260101_000000_\xc3\xa9t\xc3\xa9");
    fs::create_directory_symlink(game.tmp / "outside", game.dir / ".vintrel/staging/20260101_000000_0002");
    // The checks on `alone` further down use the positions in this list, counted from 0. A new
    // path belongs at the end, or those numbers must be moved along with it.
    const std::string paths[] = {
        "data/file.txt", "Data/file.txt", "data/new/x.txt", "DATA/x.txt",
        "missing/a/b.txt", "missing/a/c.txt", "missing/a", "missing", "MISSING/a/b.txt",
        "out/c.ini", "OUT/c.ini", "out", "in/c.ini", "IN/new/c.ini", "Inner/x.txt",
        "c2.ini", "C2.INI", "afile", "afile/x", "AFILE/x",
        ".vintrel/staging/id/data/file.txt", ".vintrel/staging/id2/data/file.txt", ".vintrel/Staging/id/x",
        ".vintrel/staging", ".vintrel/backup/id/data/file.txt", ".vintrel/BACKUP/old/x", ".vintrel/backup/old/x",
        "deep/a/b/c.txt", "deep/A/b/c.txt", "deep/a/missing/c", "deep/a/missing/d", "deep/a/lnk/x", "deep/a/LNK/x",
        "deep/a/lnk", "con/x", "a//b", "inner/../x", "./x",
        ".vintrel/backup/20260101_000000_0003/data/f", ".vintrel/backup/20260101_000000_0004/data/f",
        ".vintrel/backup/20260101_000000_0002/data/f", ".vintrel/backup/20260101_000000_ABCD/data/f",
        ".vintrel/backup/20260101_000000_0001/data/f", ".vintrel/backup/20260101_000000_0001/new/f",
        ".vintrel/backup/20260101_000000_0005/data/f", ".vintrel/backup/20260101_000000_0005/data/g",
        ".vintrel/staging/20260101_000000_0003/data/f", ".vintrel/staging/20260101_000000_0004/data/f",
        ".vintrel/staging/20260101_000000_0002/data/f", ".vintrel/staging/20260101_000000_0005/data/f",
    };
    const std::size_t count = std::size(paths);
    std::vector<bool> alone(count);
    std::size_t inside = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A new checker for each path, so that no earlier path can influence the answers that the
        // shared ones are measured against.
        txjournal::PathChecker own(game.dir);
        alone[i] = own.checkRelativePath(paths[i]);
        inside += alone[i];
    }
    // What the fixture is meant to show.
    EXPECT_TRUE(alone[0] && alone[4] && alone[12] && alone[20] && alone[27]);
    // In order: the ambiguous "Data", the folder link "out", the file link "c2.ini" and the link
    // "lnk" three levels down.
    EXPECT_FALSE(alone[1] || alone[9] || alone[15] || alone[31]);
    // Positions 38, 39 and 44 are backups of transactions that do not exist, 42 is one that does,
    // and 46 and 49 are missing staging folders.
    EXPECT_TRUE(alone[38] && alone[39] && alone[42] && alone[44] && alone[46] && alone[49]);
    // The links named 0002 below backup and staging, and "ABCD", which has to be matched with the
    // link "abcd".
    EXPECT_FALSE(alone[40] || alone[41] || alone[48]);
    // Enough paths must be refused; otherwise a checker that accepts everything would pass most of
    // the comparisons below.
    EXPECT_GT(count - inside, 8u);
    // Each order of looking, each path checked twice, a plan's checker per
    // path or one plan's for all of them (which answers a parent folder
    // once whatever its letter case, with or without looks shared).
    for (const bool reversed : {false, true}) {
        for (const bool onePlan : {false, true}) {
            SCOPED_TRACE(std::string(reversed ? "reversed" : "in order") + (onePlan ? ", one plan" : ", a plan each"));
            // These three live through both rounds, so in the second round each path is asked
            // again after every other path has left its trace in them.
            txjournal::GameFolderLooks looks(game.dir);
            txjournal::PathChecker shared(looks);
            txjournal::PathChecker planAlone(game.dir);
            for (int round = 0; round < 2; ++round) {
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t i = reversed ? count - 1 - k : k;
                    txjournal::PathChecker each(looks);
                    // One checker for all paths answers a parent folder once, whatever its letter
                    // case, so its answer for "Data/file.txt" may depend on whether
                    // "data/file.txt" came first. It is therefore compared with an unshared
                    // checker that saw the same paths in the same order, not with `alone`. A
                    // checker that is new for each path has no such memory and must match `alone`.
                    if (onePlan)
                        EXPECT_EQ(shared.checkRelativePath(paths[i]), planAlone.checkRelativePath(paths[i])) << paths[i];
                    else
                        EXPECT_EQ(each.checkRelativePath(paths[i]), alone[i]) << paths[i];
                }
            }
        }
    }
    // The looks asked directly, after folders were found missing, about
    // paths whose leading parts the path check gives otherwise than the text
    // between its "/" (a "\\" for a "/", "." elements) and about paths beside
    // and below the missing ones: as looks that never saw them answer.
    {
        txjournal::GameFolderLooks seen(game.dir);
        txjournal::PathChecker primer(seen);
        // The answers are not used; the calls only fill `seen`. Three different names are asked
        // for and found missing in the staging folder, more than the two after which a folder is
        // listed.
        for (const char* path : {"missing/a/b.txt", ".vintrel/staging/id/data/file.txt",
                                 ".vintrel/staging/20260101_000000_0003/data/f",
                                 ".vintrel/staging/20260101_000000_0004/data/f"})
            primer.checkRelativePath(path);
        // "missings/a" and "missin/a" share their first letters with "missing" but do not lie
        // below it, and "idx" stands to "id" in the same way. They would get a wrong answer if
        // remembered folders were compared as bare text rather than by whole elements.
        const std::string asked[] = {
            "missing", "missing/a", "missing/z", "missing\\a", "missing\\z\\y", "./missing/a", "missing/./a",
            "missing/.", "missings/a", "missin/a", "data/missing/a", ".vintrel/staging/id", ".vintrel/staging/id/x",
            ".vintrel\\staging\\id\\x", ".vintrel/staging/./id/x", ".vintrel/staging/idx/y",
            ".vintrel/staging/20260101_000000_0006/data/f", ".vintrel/staging/20260101_000000_0002/data/f",
            ".vintrel\\staging/20260101_000000_0002\\data", "out", "out\\x", "in/./x", "c2.ini", "./c2.ini",
        };
        for (const std::string& path : asked) {
            // One fresh object for each question, so that the answer of `isLink` cannot rest on
            // something `joins` has just looked up.
            txjournal::GameFolderLooks fresh(game.dir), fresh2(game.dir);
            EXPECT_EQ(seen.joins(path), fresh.joins(path)) << path;
            EXPECT_EQ(seen.isLink(path), fresh2.isLink(path)) << path;
        }
    }
    // Whole plans: the sample plan alone and beside others sharing looks.
    txjournal::GameFolderLooks looks(game.dir);
    // The four plans use the same looks one after the other, so each comes after what the plans
    // before it left there. The call without looks gives the answer to compare with: two of the
    // paths lead out of the game folder, one stays within it and one does not exist yet.
    for (const char* path : {"out/c.ini", "in/c.ini", "missing/c.ini", "c2.ini"}) {
        Plan plan = txtest::samplePlan();
        plan.steps[2].path = path;
        EXPECT_EQ(checkPlanRules(game.dir, plan, &looks).isOk(), checkPlanRules(game.dir, plan).isOk()) << path;
    }
}
