// Making a plan and the step checks that prove it still holds.
#include <gtest/gtest.h>


#include "engine_fixture.h"
#include "foundation/sha256.h"

namespace enginetest {
namespace {

using txengine::Errc;

// Tests the path from a request to a plan and the checks that later decide whether the plan still
// fits the folder. Planner opens an engine on its own Scene, so every case starts from the same
// files and none sees another's changes. makePlan only reads: it records hashes, file identities
// and the folders to create, and on failure hands back an empty plan. checkStep, checkFolder and
// run then compare that record with the disk, while checkPlanConsistency looks for contradictions
// inside the plan.
struct Planner {
    Scene s;
    std::unique_ptr<txengine::Engine> engine;
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // The engine is declared after the scene and so is destroyed before it.
    Planner() { EXPECT_EQ(txengine::Engine::open(s.real, s.game, engine).kind, 0); }
    Status plan(const txengine::ChangeRequest& request, txengine::Plan& out) { return engine->makePlan(request, out); }
    // Builds a request with a single step. Type 0 replaces a file, 1 creates one and 2 removes
    // one; a remove takes an empty source.
    txengine::ChangeRequest one(int type, const std::string& path, const Path& source) {
        txengine::ChangeRequest r;
        r.kind = "repair";
        r.name = "test";
        r.steps.push_back({type, path, source});
        return r;
    }
};

TEST(EnginePlanTest, RefusesRequestsThatCannotBeMade) {
    struct Case {
        const char* name;
        std::function<txengine::ChangeRequest(Planner&)> request;
        Errc error;
        // The request and the expected path are functions because each case has its own temporary
        // folder, known only once its Planner exists.
        std::function<Path(Planner&)> path;
    };
    // Two forms of error path are expected. A refusal judged from the request alone gives the path
    // as requested, through rel; one found by looking at the disk gives the full path, through
    // full.
    const auto rel = [](const char* p) { return [p](Planner&) { return Path(p); }; };
    const auto full = [](const char* p) { return [p](Planner& t) { return t.s.game / p; }; };
    const std::vector<Case> cases = {
        {"no steps", [](Planner&) { return txengine::ChangeRequest{"repair", "x", {}}; }, Errc::emptyOrContradictory,
         [](Planner& t) { return t.s.game; }},
        {"remove with a source",
         [](Planner& t) { return t.one(2, "old/c.txt", t.s.work / "a.new"); }, Errc::emptyOrContradictory,
         rel("old/c.txt")},
        {"create without a source", [](Planner& t) { return t.one(1, "x.txt", Path()); },
         Errc::emptyOrContradictory, rel("x.txt")},
        {"trailing dot", [](Planner& t) { return t.one(1, "mods2/readme.txt.", t.s.work / "b.new"); },
         Errc::emptyOrContradictory, rel("mods2/readme.txt.")},
        {"folder ending in a blank", [](Planner& t) { return t.one(1, "dir /x.txt", t.s.work / "b.new"); },
         Errc::emptyOrContradictory, rel("dir /x.txt")},
        {"same path in two cases",
         [](Planner& t) {
             // The two paths differ only in case and so name one file under Windows rules. The
             // second step is the one reported.
             auto r = t.one(1, "A/b.txt", t.s.work / "b.new");
             r.steps.push_back({1, "a/B.TXT", t.s.work / "b.new"});
             return r;
         },
         Errc::sameFileTwice, rel("a/B.TXT")},
        {"file on the way of another",
         [](Planner& t) {
             // Here "data" would have to be a file and a folder at once. The clash is found before
             // the disk is asked, or the answer would be folderInPlace, as in the later case that
             // removes "data".
             auto r = t.one(0, "data", t.s.work / "a.new");
             r.steps.push_back({1, "data/x.dat", t.s.work / "b.new"});
             return r;
         },
         Errc::sameFileTwice, rel("data/x.dat")},
        {"replace a missing file", [](Planner& t) { return t.one(0, "data/none.txt", t.s.work / "a.new"); },
         Errc::fileMissing, full("data/none.txt")},
        {"create an existing file", [](Planner& t) { return t.one(1, "data/a.txt", t.s.work / "a.new"); },
         Errc::fileExists, full("data/a.txt")},
        {"folder in the file's place", [](Planner& t) { return t.one(2, "data", Path()); }, Errc::folderInPlace,
         full("data")},
        {"missing source", [](Planner& t) { return t.one(1, "x.txt", t.s.work / "none"); }, Errc::sourceMissing,
         [](Planner& t) { return t.s.work / "none"; }},
        {"source is a folder", [](Planner& t) { return t.one(1, "x.txt", t.s.work); }, Errc::folderInPlace,
         [](Planner& t) { return t.s.work; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planner t;
        txengine::Plan plan;
        // A leftover id shows that a failed makePlan clears the output, so a caller cannot go on
        // with an older plan.
        plan.id = "left over";
        const Status st = t.plan(c.request(t), plan);
        EXPECT_TRUE(txengine::isEngineError(st, c.error)) << fileops::describe(st);
        EXPECT_EQ(st.path, c.path(t));
        EXPECT_TRUE(plan.id.empty());
        EXPECT_TRUE(plan.steps.empty());
        EXPECT_TRUE(t.s.isOriginal());
        // Planning writes no journal, so a refused request leaves nothing to recover.
        EXPECT_TRUE(t.s.filesIn("journal").empty());
    }
}

TEST(EnginePlanTest, LinksAreRefused) {
    {
        Planner t;
        // The link's target is an ordinary file inside the game folder; the step is refused
        // because its file is a link, wherever that leads.
        fs::create_symlink(t.s.game / "old" / "c.txt", t.s.game / "data" / "link.txt");
        txengine::Plan plan;
        const Status st = t.plan(t.one(0, "data/link.txt", t.s.work / "a.new"), plan);
        EXPECT_TRUE(txengine::isEngineError(st, Errc::fileIsLink)) << fileops::describe(st);
    }
    {
        // A link inside the game folder on the way to the file.
        Planner t;
        fs::create_directory_symlink(t.s.game / "old", t.s.game / "elsewhere");
        txengine::Plan plan;
        const Status st = t.plan(t.one(2, "elsewhere/c.txt", Path()), plan);
        EXPECT_TRUE(txengine::isEngineError(st, Errc::linkToOtherPlace)) << fileops::describe(st);
        // The error names the folder that is the link, not the file behind it.
        EXPECT_EQ(st.path, t.s.game / "elsewhere");
    }
    {
        // One that leads out of the game folder breaks the plan rules first.
        Planner t;
        fs::create_directory_symlink(t.s.work, t.s.game / "elsewhere");
        txengine::Plan plan;
        const Status st = t.plan(t.one(2, "elsewhere/a.new", Path()), plan);
        // This refusal comes from the journal's path rules, so its error belongs to the journal's
        // category and not the engine's.
        EXPECT_TRUE(txjournal::isJournalError(st, txjournal::Errc::unsafePlan)) << fileops::describe(st);
        EXPECT_TRUE(plan.steps.empty());
    }
    {
        // A game folder reached through a link.
        Scene s;
        fs::create_directory_symlink(s.game, s.dir / "linked");
        std::unique_ptr<txengine::Engine> engine;
        // Opening through the linked folder succeeds; only planning refuses it.
        ASSERT_EQ(txengine::Engine::open(s.real, s.dir / "linked", engine).kind, 0);
        txengine::ChangeRequest r{"repair", "x", {{2, "old/c.txt", Path()}}};
        txengine::Plan plan;
        const Status st = engine->makePlan(r, plan);
        EXPECT_TRUE(txengine::isEngineError(st, Errc::linkToOtherPlace)) << fileops::describe(st);
    }
}

TEST(EnginePlanTest, HardLinkedNamesOfOneFileAreOneFile) {
    Planner t;
    // The two names share no spelling a text comparison could match. Only the file identity read
    // from disk shows that both steps would replace the same file.
    fs::create_hard_link(t.s.game / "data" / "a.txt", t.s.game / "data" / "a2.txt");
    auto r = t.one(0, "data/a.txt", t.s.work / "a.new");
    r.steps.push_back({0, "data/a2.txt", t.s.work / "b.new"});
    txengine::Plan plan;
    const Status st = t.plan(r, plan);
    EXPECT_TRUE(txengine::isEngineError(st, Errc::sameFileTwice));
    EXPECT_EQ(st.path, t.s.game / "data/a2.txt");
}

TEST(EnginePlanTest, RecordsHashesIdentitiesAndTheFoldersToCreate) {
    Planner t;
    // x exists beforehand, so of x/y only y has to be created.
    fs::create_directories(t.s.game / "x");
    auto r = t.one(1, "new/a.txt", t.s.work / "a.new");
    // "NEW" is the folder "new" in another case. It adds no second entry to dirs, and the spelling
    // of the first step is kept.
    r.steps.push_back({1, "NEW/b.txt", t.s.work / "b.new"});
    r.steps.push_back({1, "x/y/z.txt", t.s.work / "b.new"});
    r.steps.push_back({0, "data/a.txt", t.s.work / "b.new"});
    txengine::Plan plan;
    ASSERT_TRUE(t.plan(r, plan));
    EXPECT_EQ(plan.format, 3);
    EXPECT_EQ(plan.kind, "repair");
    EXPECT_EQ(plan.state, txjournal::TxState::planned);
    ASSERT_EQ(plan.dirs.size(), 2u);
    EXPECT_EQ(plan.dirs[0].path, "new");
    EXPECT_EQ(plan.dirs[1].path, "x/y");
    // Each step has a list of indices into dirs. Steps 0 and 1 both need entry 0 ("new"), step 2
    // needs entry 1 ("x/y"), and step 3 needs none because data exists.
    ASSERT_EQ(plan.newFolders.size(), 4u);
    EXPECT_EQ(plan.newFolders[0].size(), 1u);
    EXPECT_EQ(plan.newFolders[1], plan.newFolders[0]);
    ASSERT_EQ(plan.newFolders[2].size(), 1u);
    EXPECT_EQ(plan.newFolders[2][0], 1u);
    EXPECT_TRUE(plan.newFolders[3].empty());
    // x/y/z.txt: the game folder and x exist.
    ASSERT_EQ(plan.steps[2].place.size(), 2u);
    fileops::FileIdentity x;
    ASSERT_TRUE(t.s.real.identity(t.s.game / "x", x));
    // place holds the identities of the existing folders on the way, starting with the game
    // folder, so index 1 is x. Step checks can later tell x from another folder of the same name.
    EXPECT_EQ(plan.steps[2].place[1].volume, x.volumeSerial);
    EXPECT_EQ(plan.steps[2].place[1].index, x.fileIndex);
    EXPECT_EQ(plan.steps[2].staged, ".vintrel/staging/" + plan.id + "/x/y/z.txt");
    // A create has no old file, so there is nothing to back up.
    EXPECT_TRUE(plan.steps[2].backup.empty());
    // The replace step: hashes of both files, sizes, backup name.
    const auto& step = plan.steps[3];
    EXPECT_EQ(step.before, sha256BufferHex(kOldA));
    EXPECT_EQ(step.after, sha256BufferHex(kNewB));
    EXPECT_EQ(step.beforeSize, kOldA.size());
    EXPECT_EQ(step.backup, ".vintrel/backup/" + plan.id + "/data/a.txt");
    EXPECT_TRUE(plan.places[3].hasFile);
    EXPECT_EQ(plan.oldBytes, kOldA.size());
    // b.new is the source of three steps and is counted once for each, since every step gets its
    // own staged copy.
    EXPECT_EQ(plan.newBytes, kNewA.size() + 3 * kNewB.size());
    // Nothing was written.
    Listing expected = Scene::original();
    expected["x"] = "<dir>";
    EXPECT_EQ(t.s.listing(), expected);
}

// Things that change between the plan and the change are caught by the step checks.
// A change made to the game folder after planning, and what the step checks
// must then refuse.
struct WayChange {
    const char* name;
    std::function<void(Scene&)> change;
    // Index from 0 of the step whose check has to refuse.
    std::size_t step;
    Errc error;
    // Where the error must point, relative to the game folder; often a folder on the way and not
    // the step's file.
    const char* path;
};

void expectStepChecksRefuse(const std::vector<WayChange>& cases) {
    for (const WayChange& c : cases) {
        SCOPED_TRACE(c.name);
        Planner t;
        txengine::Plan plan;
        ASSERT_TRUE(t.plan(t.s.request(), plan));
        // Every step must pass first, so that the refusal below can only come from the change.
        for (std::size_t i = 0; i < plan.steps.size(); ++i) ASSERT_TRUE(t.engine->checkStep(plan, i));
        c.change(t.s);
        const Status st = t.engine->checkStep(plan, c.step);
        EXPECT_TRUE(txengine::isEngineError(st, c.error)) << fileops::describe(st);
        EXPECT_EQ(st.path, t.s.game / c.path);
        // The folder checks refuse it too.
        txengine::CheckReport report;
        EXPECT_FALSE(t.engine->checkFolder(plan, report).isOk());
        // And so does the change, whose path rules take the paths as planning
        // found them: no journal, nothing staged, the game's files as changed.
        const Listing before = t.s.listing();
        const txengine::TxResult result = t.engine->run(plan);
        EXPECT_EQ(result.kind, txengine::TxResult::notMade);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(fs::exists(txjournal::planPath(t.s.game, plan.id)));
        // In the case where staging is a link into the work folder, staged files would land here
        // under the plan's id.
        EXPECT_FALSE(fs::exists(t.s.work / plan.id));
        EXPECT_EQ(t.s.listing(), before);
    }
}

TEST(EnginePlanTest, StepChecksCatchChangedWays) {
    expectStepChecksRefuse({
        {"folder made again", [](Scene& s) {
             // The folder and file come back with the same names and content, so no hash could
             // tell them apart; the folder's identity differs.
             fs::rename(s.game / "data", s.game / "data.old");
             s.dir.write("game/data/a.txt", kOldA);
         }, 0, Errc::wayChanged, "data"},
        {"file replaced by another", [](Scene& s) {
             // The new file has the old content too. The rename puts another file under the old
             // name, and only its identity gives that away.
             s.dir.write("game/data/a2.txt", kOldA);
             fs::rename(s.game / "data/a2.txt", s.game / "data/a.txt");
         }, 0, Errc::wayChanged, "data/a.txt"},
        {"new file's place taken by a folder", [](Scene& s) { fs::create_directories(s.game / "newdir/sub/b.txt"); }, 1,
         Errc::wayChanged, "newdir"},
    });
}

TEST(EnginePlanTest, StepChecksCatchLinksPutInTheWay) {
    expectStepChecksRefuse({
        {"folder swapped for a link", [](Scene& s) {
             // The link leads to the very folder that was planned, so a check that followed it
             // would find every identity unchanged. It has to notice the link itself.
             fs::rename(s.game / "data", s.game / "data.old");
             fs::create_directory_symlink(s.game / "data.old", s.game / "data");
         }, 0, Errc::wayChanged, "data"},
        {"file swapped for a link to itself", [](Scene& s) {
             fs::rename(s.game / "data/a.txt", s.game / "data/a.old.txt");
             fs::create_symlink(s.game / "data/a.old.txt", s.game / "data/a.txt");
         }, 0, Errc::wayChanged, "data/a.txt"},
        {"staging reached through a link", [](Scene& s) {
             fs::create_directories(s.game / ".vintrel");
             fs::create_directory_symlink(s.work, s.game / ".vintrel" / "staging");
         }, 0, Errc::wayChanged, ".vintrel/staging"},
    });
}

TEST(EnginePlanTest, ConsistencyCheckRefusesPlansThatDisagree) {
    Planner t;
    txengine::Plan good;
    ASSERT_TRUE(t.plan(t.s.request(), good));
    // The untouched plan passes, so each failure below is due to its single altered field.
    ASSERT_TRUE(t.engine->checkPlanConsistency(good));
    const std::vector<std::pair<const char*, std::function<void(txengine::Plan&)>>> breaks = {
        {"a source missing", [](txengine::Plan& p) { p.sources.pop_back(); }},
        {"new folders out of order", [](txengine::Plan& p) { std::swap(p.newFolders[1][0], p.newFolders[1][1]); }},
        {"a folder nobody needs", [](txengine::Plan& p) { p.newFolders[1].clear(); }},
        {"a mark already set", [](txengine::Plan& p) { p.steps[0].backupMark = txjournal::Mark::intent; }},
        {"not planned", [](txengine::Plan& p) { p.state = txjournal::TxState::staging; }},
        {"a source for a remove", [](txengine::Plan& p) { p.sources[2] = "/x"; }},
        {"identity that differs", [](txengine::Plan& p) { p.steps[0].place[0].index += 1; }},
    };
    for (const auto& [name, change] : breaks) {
        SCOPED_TRACE(name);
        // Each case alters a fresh copy, so the breaks do not add up.
        txengine::Plan plan(good);
        change(plan);
        const Status st = t.engine->checkPlanConsistency(plan);
        EXPECT_FALSE(st.isOk());
    }
    // An id already run in this folder is not new.
    ASSERT_EQ(t.engine->run(good).kind, txengine::TxResult::made);
    EXPECT_TRUE(txengine::isEngineError(t.engine->checkPlanConsistency(good), Errc::emptyOrContradictory));
}

TEST(EnginePlanTest, FileUnchangedNeedsSizeAndContent) {
    Planner t;
    const std::string sha = sha256BufferHex(kOldA);
    txengine::FileProblem problem;
    // The result is true when there is a problem, so false means the file is unchanged.
    EXPECT_FALSE(t.engine->checkFileUnchanged(t.s.game / "data/a.txt", sha, kOldA.size(), problem));
    std::string same = kOldA;
    // One byte changes and the size stays the same, so only the hash can tell.
    same[0] = 'O';
    t.s.dir.write("game/data/a.txt", same);
    ASSERT_TRUE(t.engine->checkFileUnchanged(t.s.game / "data/a.txt", sha, kOldA.size(), problem));
    EXPECT_EQ(problem.message, "The file has changed since the change was prepared: " + (t.s.game / "data/a.txt").string());
    // The file could be read, so the status is ok; the message alone carries the finding.
    EXPECT_TRUE(problem.status.isOk());
    ASSERT_TRUE(t.engine->checkFileUnchanged(t.s.game / "none", sha, 1, problem));
    EXPECT_FALSE(problem.message.empty());
}

}  // namespace
}  // namespace enginetest
