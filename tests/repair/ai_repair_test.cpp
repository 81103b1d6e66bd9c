#include "repair/ai_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "foundation/sha256.h"
#include "platform/pathrules.h"
#include "repair/ai_undo.h"
#include "repair/approval.h"
#include "repair/approval_store.h"
#include "repair/guarded_fixture.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/scoped_env.h"
#include "support/special_files.h"
#include "txn/txengine.h"
#include "txn/txjournal.h"

namespace fs = std::filesystem;

namespace {

using guardedtest::GuardedScene;
using repair::Action;
using repair::ActionKind;

const std::string kPlanId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kKeys = "[Keys]\nMenuKey = F4\nMenuModifierKey = LControlKey\n";
const std::string kKeysAfter = "[Keys]\nMenuKey = F7\nMenuModifierKey = LControlKey\n";
const std::string kAlready = "This repair has already been carried out in this game folder. It is never carried out twice.";
const std::string kJournalsUnreadable =
    "The record of earlier changes in the game folder could not be read, so the repair was not made.";
const std::string kUnsupported = "This repair contains an action that this version cannot carry out.";

struct AiScene : GuardedScene {
    testsupport::ScopedEnv env;
    fs::path approvals;
    AiScene() {
        env.userFoldersIn(dir.path());
        fs::create_directories(dir / "data");
        approvals = dir / "data/vintrel/ai_repair/pending";
        write("Foo.asi", "foo plugin");
        write("corvane/keys.ini", kKeys);
    }
    // The scene a test made in `root`, seen from its child process (which
    // has the test's per-user folders from its environment).
    explicit AiScene(const fs::path& root) : GuardedScene(root) { approvals = dir / "data/vintrel/ai_repair/pending"; }

    static repair::Plan plan(const std::string& id = kPlanId) {
        repair::Plan p;
        p.planId = id;
        p.actions.push_back(Action{ActionKind::PluginDisable, "Foo.asi", "", "", ""});
        p.actions.push_back(Action{ActionKind::HotkeySet, "corvane/keys.ini", "Keys", "MenuKey", "F7"});
        return p;
    }
    repair::Approval approve(const repair::Plan& p) const {
        const repair::PlanCheck c = repair::check(game, p);
        EXPECT_TRUE(c.ok);
        repair::Approval a;
        EXPECT_TRUE(repair::makeApprovalKey(p.planId, c, a));
        a.createdAt = 1765713600;
        a.expiresAt = a.createdAt + 600;
        a.approvedAt = a.createdAt + 5;
        return a;
    }
    repair::RunResult run(const repair::Plan& p, const repair::Approval& a, fileops::FileOps* ops = nullptr) {
        return repair::run(game, snaps, work, p, a, options(ops));
    }
    repair::RunResult run() {
        const repair::Plan p = plan();
        return run(p, approve(p));
    }
    void saveApproved() {
        repair::ApprovedPlan ap{plan(), approve(plan())};
        std::string error;
        ASSERT_TRUE(repair::saveApproval(approvals, ap, error)) << error;
    }
    bool savedExists() const { return fs::exists(repair::pendingPath(approvals, kPlanId)); }
    bool carriedOut(const std::string& id = kPlanId) const {
        bool found = false;
        EXPECT_TRUE(repair::alreadyCarriedOut(game, id, found));
        return found;
    }
    bool unchanged() const {
        return read("Foo.asi") == "foo plugin" && !exists("Foo.asi.disabled") && read("corvane/keys.ini") == kKeys;
    }
    bool repaired() const {
        return !exists("Foo.asi") && read("Foo.asi.disabled") == "foo plugin" && read("corvane/keys.ini") == kKeysAfter;
    }
    // The transaction id of the one AI repair made.
    std::string repairId() const {
        for (const auto& e : repair::planUndo(game, snaps, {}))
            if (e.kind == "ai_repair") return e.id;
        return {};
    }
    // Recovers an interrupted change the way the views offer it.
    void recover() {
        std::unique_ptr<txengine::Engine> engine;
        const auto opened = txengine::Engine::open(real, game, engine, &lister);
        if (opened.kind == 1 && engine) engine->recoverInterrupted();
        if (opened.kind == 2 && engine) engine->retryBlocked();
    }
};

TEST(AiRepairRun, CarriesOutAPluginDisableAndAKeySetting) {
    AiScene s;
    const repair::RunResult r = s.run();
    EXPECT_EQ(r.outcome, repair::Verified) << r.message;
    EXPECT_EQ(r.reason, repair::Done);
    EXPECT_TRUE(r.message.empty());
    EXPECT_TRUE(s.repaired());
    EXPECT_EQ(r.snapshotName, "_repair/" + r.transaction.id);
    EXPECT_TRUE(s.carriedOut());
    EXPECT_TRUE(s.carriedOut(platform::asciiUpper(kPlanId)));
    EXPECT_TRUE(s.workEmpty());

    const auto journal = txjournal::Journal::open(s.real, s.game, r.transaction.id);
    ASSERT_EQ(journal.kind, txjournal::JournalKind::present);
    EXPECT_EQ(journal.plan.kind, "ai_repair");
    EXPECT_EQ(journal.plan.name, "AI Repair " + kPlanId);
}

TEST(AiRepairRun, ActionsBecomeTheExecutorsChanges) {
    AiScene s;
    const repair::PlanCheck c = repair::check(s.game, AiScene::plan());
    ASSERT_TRUE(c.ok);
    std::vector<repair::FileChange> changes;
    ASSERT_TRUE(repair::changesOfCheck(s.game, c, changes));
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, 2);
    EXPECT_EQ(changes[0].path, "Foo.asi");
    EXPECT_EQ(changes[1].kind, 1);
    EXPECT_EQ(changes[1].path, "Foo.asi.disabled");
    EXPECT_EQ(changes[1].source, s.game / "Foo.asi");
    EXPECT_FALSE(changes[1].fromData);
    EXPECT_EQ(changes[2].kind, 0);
    EXPECT_TRUE(changes[2].fromData);
    EXPECT_EQ(changes[2].data, kKeysAfter);
    EXPECT_EQ(changes[2].beforeSha256, c.steps[2].beforeSha256);

    // A step the executor cannot take refuses the whole.
    for (const auto& edit : std::vector<std::function<void(repair::PlanCheck&)>>{
             [](auto& x) { x.steps[0].kind = 3; }, [](auto& x) { x.steps[2].content.clear(); },
             [](auto& x) { x.steps[1].source.clear(); }}) {
        repair::PlanCheck bad = c;
        edit(bad);
        EXPECT_FALSE(repair::changesOfCheck(s.game, bad, changes));
    }
}

TEST(AiRepairRun, Refusals) {
    struct Row {
        std::string name;
        std::function<void(AiScene&, repair::Plan&, repair::Approval&)> setup;
        std::int32_t reason;
        std::string message;        // empty: given by the issues
        std::vector<int> issues;
    };
    const Row rows[] = {
        {"unknown action kind, journals not read",
         [](AiScene& s, repair::Plan& p, repair::Approval&) {
             p.actions[0].kind = static_cast<ActionKind>(7);
             s.write(".vintrel/journal/stray.json", "x");
         },
         1, kUnsupported, {}},
        {"journals unreadable",
         [](AiScene& s, repair::Plan&, repair::Approval&) { s.write(".vintrel/journal/stray.json", "x"); }, 2,
         kJournalsUnreadable, {}},
        {"plugin renamed by hand",
         [](AiScene& s, repair::Plan&, repair::Approval&) { fs::rename(s.game / "Foo.asi", s.game / "Bar.asi"); }, 3,
         "", {13, 21}},
        {"another installation",
         [](AiScene&, repair::Plan&, repair::Approval& a) { a.installation = std::string(64, 'e'); }, 3, "", {20}},
        {"digest one character off",
         [](AiScene&, repair::Plan&, repair::Approval& a) { a.digest.back() = a.digest.back() == '0' ? '1' : '0'; },
         3, "", {21}},
        {"approval of another plan",
         [](AiScene&, repair::Plan&, repair::Approval& a) { a.planId = "other"; }, 3, "", {21}},
        {"approval without digest", [](AiScene&, repair::Plan&, repair::Approval& a) { a.digest.clear(); }, 3, "",
         {21}},
        {"game running",
         [](AiScene& s, repair::Plan&, repair::Approval&) { s.lister.gameRuns = true; }, 4, "", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        AiScene s;
        repair::Plan p = AiScene::plan();
        repair::Approval a = s.approve(p);
        r.setup(s, p, a);
        const repair::RunResult result = s.run(p, a);
        EXPECT_EQ(result.outcome, repair::NotMade);
        EXPECT_EQ(result.reason, r.reason) << result.message;
        if (!r.message.empty()) {
            EXPECT_EQ(result.message, r.message);
        }
        std::vector<int> codes;
        for (const auto& i : result.issues) codes.push_back(i.code);
        if (r.reason == 3) {
            EXPECT_EQ(codes, r.issues);
            EXPECT_EQ(result.message, repair::describeIssues(result.issues));
            EXPECT_FALSE(result.message.empty());
        }
        EXPECT_FALSE(s.exists("Foo.asi.disabled"));
        EXPECT_EQ(s.read("corvane/keys.ini"), kKeys);
        EXPECT_EQ(s.safetySnapshots(), 0u);
        EXPECT_TRUE(s.workEmpty());
    }
}

// Targets named in other upper and lower case than on disk are carried out on
// the files as they are spelled there; a target beside a twin that differs
// only in case is refused before approval, naming both files.
TEST(AiRepairRun, LetterCaseOfTargets) {
    {
        AiScene s;
        repair::Plan p;
        p.planId = kPlanId;
        p.actions.push_back(Action{ActionKind::PluginDisable, "FOO.ASI", "", "", ""});
        p.actions.push_back(Action{ActionKind::HotkeySet, "Corvane/KEYS.ini", "Keys", "MenuKey", "F7"});
        const repair::RunResult r = s.run(p, s.approve(p));
        EXPECT_EQ(r.outcome, repair::Verified) << r.message;
        EXPECT_TRUE(s.repaired());
        // The new name is spelled as the file was on disk (a listing tells,
        // where the file system finds names without regard to case).
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(s.game)) names.insert(e.path().filename().string());
        EXPECT_EQ(names.count("Foo.asi.disabled"), 1u);
        EXPECT_EQ(names.count("FOO.ASI.disabled"), 0u);
    }
    // Twins, where the file system keeps them apart.
    if (!testsupport::caseTwinsPossible(testsupport::TempDir().path())) return;
    {
        AiScene s;
        s.write("foo.asi", "the other foo");
        const repair::Plan p = AiScene::plan();
        const repair::PlanCheck c = repair::check(s.game, p);
        EXPECT_FALSE(c.ok);
        ASSERT_FALSE(c.issues.empty());
        const std::string text = repair::describeIssue(c.issues[0]);
        EXPECT_NE(text.find("Foo.asi, foo.asi"), std::string::npos) << text;
        EXPECT_NE(text.find("differ only in upper and lower case"), std::string::npos) << text;
    }
    {
        AiScene s;
        s.write("corvane/Keys.ini", kKeys);
        const repair::Plan p = AiScene::plan();
        const repair::PlanCheck c = repair::check(s.game, p);
        EXPECT_FALSE(c.ok);
        ASSERT_EQ(c.issues.size(), 1u);
        const std::string text = repair::describeIssue(c.issues[0]);
        EXPECT_NE(text.find("corvane/Keys.ini, corvane/keys.ini"), std::string::npos) << text;
        EXPECT_TRUE(s.unchanged());
    }
}

TEST(AiRepairRun, NeverTwice) {
    AiScene s;
    ASSERT_EQ(s.run().outcome, repair::Verified);
    // Put the files back by hand: the plan would check and approve again, yet it never runs twice.
    fs::rename(s.game / "Foo.asi.disabled", s.game / "Foo.asi");
    s.write("corvane/keys.ini", kKeys);
    const repair::Plan p = AiScene::plan();
    const repair::RunResult again = s.run(p, s.approve(p));
    EXPECT_EQ(again.reason, repair::AlreadyCarriedOut);
    EXPECT_EQ(again.message, kAlready);
    EXPECT_TRUE(s.unchanged());
}

TEST(AiRepairRun, KeyFileChangedBetweenCheckAndPlanIsRefusedByThePlanCheck) {
    AiScene s;
    const repair::Plan p = AiScene::plan();
    const repair::Approval a = s.approve(p);
    repair::RunOptions o = s.options();
    o.beforeOpen = [&] { s.write("corvane/keys.ini", kKeys + "; edited\n"); };
    const repair::RunResult r = repair::run(s.game, s.snaps, s.work, p, a, o);
    EXPECT_EQ(r.outcome, repair::NotMade);
    EXPECT_EQ(r.reason, repair::PlanDiffers) << r.message;
    ASSERT_FALSE(r.issues.empty());
    EXPECT_EQ(r.issues[0].code, 22);
    EXPECT_EQ(s.read("corvane/keys.ini"), kKeys + "; edited\n");
    EXPECT_TRUE(s.exists("Foo.asi"));
    // No journal was written: the plan is not counted as carried out.
    EXPECT_FALSE(s.carriedOut());
}

TEST(AiRepairRunSaved, ReadRunAndRemove) {
    AiScene s;
    const repair::ApprovedPlan approved{AiScene::plan(), s.approve(AiScene::plan())};
    s.saveApproved();
    const repair::RunResult r = repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options());
    EXPECT_EQ(r.outcome, repair::Verified) << r.message;
    EXPECT_TRUE(s.repaired());
    EXPECT_FALSE(s.savedExists());
    // Run again from a second save of the same plan: refused, and that file goes too.
    std::string error;
    ASSERT_TRUE(repair::saveApproval(s.approvals, approved, error));
    const repair::RunResult again = repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options());
    EXPECT_EQ(again.reason, repair::AlreadyCarriedOut);
    EXPECT_EQ(again.message, kAlready);
    EXPECT_FALSE(s.savedExists());
}

TEST(AiRepairRunSaved, UnreadableApprovalTouchesNothing) {
    AiScene s;
    s.saveApproved();
    const fs::path file = repair::pendingPath(s.approvals, kPlanId);
    std::string bytes = testsupport::readAll(file);
    bytes[bytes.size() / 2] ^= 0x20;
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }
    const repair::RunResult r = repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options());
    EXPECT_EQ(r.outcome, repair::NotMade);
    EXPECT_EQ(r.reason, repair::PreviewChanged);
    EXPECT_EQ(r.message, "The saved repair could not be read, or it has been changed. Approve the repair again.");
    EXPECT_EQ(testsupport::readAll(file), bytes);
    EXPECT_TRUE(s.unchanged());
    EXPECT_FALSE(fs::exists(s.game / ".vintrel"));
}

TEST(AiRepairRunSaved, KeptWhenRefusedBeforeTheJournalRemovedOnceItExists) {
    AiScene s;
    s.saveApproved();
    // The game runs: refused before the transaction; the approval stays for later.
    s.lister.gameRuns = true;
    repair::RunResult r = repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options());
    EXPECT_EQ(r.reason, repair::ProgramsRunning);
    EXPECT_TRUE(s.savedExists());
    EXPECT_TRUE(s.unchanged());
    s.lister.gameRuns = false;

    // The transaction starts and fails while applying: rolled back, and yet
    // the plan counts as carried out and the approval is removed.
    testsupport::FaultyFileOps faulty(s.real);
    faulty.failAt(fileops::Slot::moveChecked, 2, fileops::Status::fromWin32(fileops::Op::moveChecked, 5));
    r = repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options(&faulty));
    EXPECT_EQ(r.reason, repair::Transaction) << r.message;
    EXPECT_NE(r.outcome, repair::Verified);
    EXPECT_FALSE(s.savedExists());
    EXPECT_TRUE(s.carriedOut());
    s.recover();
    EXPECT_TRUE(s.unchanged());
    const repair::Plan p = AiScene::plan();
    EXPECT_EQ(s.run(p, s.approve(p)).message, kAlready);
}

// ---- undo ----

const std::string kNoSuchRepair = "There is no such repair in the repair history.";
const std::string kRecordDamaged =
    "The record of this repair in the game folder is missing or damaged, so it cannot be undone.";
const std::string kChanged = "These files have changed since the repair, so it cannot be undone. Nothing is overwritten:";
const std::string kNowALink =
    "A file of this repair is now a symbolic link, or lies in a folder that is one, so the repair cannot be undone: ";
const std::string kConfirmAgain =
    "The files or the repair history have changed since you confirmed. Confirm the undo again.";

std::vector<std::string> kindsAndPaths(const std::vector<repair::PreviewStep>& steps) {
    std::vector<std::string> out;
    for (const auto& st : steps) out.push_back(std::string(repair::changeKindName(st.kind)) + " " + st.path);
    return out;
}

TEST(AiRepairUndo, UndoesFromTheLastStepToTheFirst) {
    AiScene s;
    ASSERT_EQ(s.run().outcome, repair::Verified);
    const std::string id = s.repairId();
    ASSERT_FALSE(id.empty());

    const repair::UndoPlan u = repair::planUndoFor(s.game, s.snaps, id, s.options());
    ASSERT_TRUE(u.ok) << u.message;
    EXPECT_TRUE(u.message.empty());
    EXPECT_EQ(u.kind, "ai_repair");
    EXPECT_EQ(u.label, "AI Repair " + kPlanId);
    EXPECT_EQ(u.digest.size(), 64u);
    EXPECT_EQ(kindsAndPaths(u.repairSteps),
              (std::vector<std::string>{"remove Foo.asi", "create Foo.asi.disabled", "replace corvane/keys.ini"}));
    EXPECT_EQ(kindsAndPaths(u.steps),
              (std::vector<std::string>{"replace corvane/keys.ini", "remove Foo.asi.disabled", "create Foo.asi"}));
    EXPECT_EQ(u.steps[0].source, "files/corvane/keys.ini");
    EXPECT_EQ(u.steps[0].beforeSha256, u.repairSteps[2].afterSha256);
    EXPECT_EQ(u.steps[0].afterSha256, u.repairSteps[2].beforeSha256);
    EXPECT_TRUE(u.steps[1].source.empty() && u.steps[1].afterSha256.empty() && u.steps[1].afterSize == 0);
    EXPECT_TRUE(u.steps[2].beforeSha256.empty() && u.steps[2].beforeSize == 0);
    ASSERT_EQ(u.changes.size(), 3u);
    EXPECT_EQ(u.changes[2].source, s.snaps / "_repair" / id / "files/Foo.asi");
    EXPECT_FALSE(u.changes[0].fromData);

    auto history = repair::planUndo(s.game, s.snaps, s.options());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].undoable);
    EXPECT_EQ(history[0].id, id);

    // An upper-case form of the confirmed digest is the same digest.
    const repair::RunResult r = repair::undo(s.game, s.snaps, s.work, id, platform::asciiUpper(u.digest), s.options());
    EXPECT_EQ(r.outcome, repair::Verified) << r.message;
    EXPECT_TRUE(r.isUndo);
    EXPECT_TRUE(s.unchanged());

    // The undo is listed and cannot itself be undone; the repair says it was undone.
    history = repair::planUndo(s.game, s.snaps, s.options());
    ASSERT_EQ(history.size(), 2u);
    const auto undoEntry = std::find_if(history.begin(), history.end(), [](auto& e) { return e.kind == "ai_repair_undo"; });
    ASSERT_NE(undoEntry, history.end());
    EXPECT_FALSE(undoEntry->undoable);
    EXPECT_EQ(undoEntry->message, "This is an undo. It cannot itself be undone.");
    EXPECT_EQ(undoEntry->label, "Undo AI Repair " + id);
    EXPECT_EQ(repair::planUndoFor(s.game, s.snaps, undoEntry->id, s.options()).message,
              "Only a completed AI repair can be undone.");
    const auto repairEntry = std::find_if(history.begin(), history.end(), [](auto& e) { return e.kind == "ai_repair"; });
    EXPECT_FALSE(repairEntry->undoable);
    EXPECT_TRUE(repairEntry->undone);
    EXPECT_EQ(repairEntry->message, "This repair was undone.");
    // And the plan itself stays carried out.
    EXPECT_TRUE(s.carriedOut());
}

TEST(AiRepairUndo, EnableIsUndoneByRemovingTheEnabledNameFirst) {
    AiScene s;
    s.write("Bar.asi.disabled", "bar");
    repair::Plan p;
    p.planId = "bar-plan";
    p.actions.push_back(Action{ActionKind::PluginEnable, "Bar.asi.disabled", "", "", ""});
    ASSERT_EQ(s.run(p, s.approve(p)).outcome, repair::Verified);
    const repair::UndoPlan u = repair::planUndoFor(s.game, s.snaps, s.repairId(), s.options());
    ASSERT_TRUE(u.ok) << u.message;
    EXPECT_EQ(kindsAndPaths(u.repairSteps), (std::vector<std::string>{"remove Bar.asi.disabled", "create Bar.asi"}));
    EXPECT_EQ(kindsAndPaths(u.steps), (std::vector<std::string>{"remove Bar.asi", "create Bar.asi.disabled"}));
    EXPECT_EQ(repair::undo(s.game, s.snaps, s.work, u.id, u.digest, s.options()).outcome, repair::Verified);
    EXPECT_EQ(s.read("Bar.asi.disabled"), "bar");
    EXPECT_FALSE(s.exists("Bar.asi"));
}

struct UndoRefusal {
    std::string name;
    std::function<std::string(AiScene&, const std::string& id)> setup;  // gives the id to ask for
    std::string message;  // the message begins with it
    bool link = false;    // the setup makes a link
};

void expectUndoRefused(const UndoRefusal& r) {
    SCOPED_TRACE(r.name);
    AiScene s;
    ASSERT_EQ(s.run().outcome, repair::Verified);
    const std::string id = r.setup(s, s.repairId());
    const repair::UndoPlan u = repair::planUndoFor(s.game, s.snaps, id, s.options());
    EXPECT_FALSE(u.ok);
    EXPECT_TRUE(u.digest.empty());
    EXPECT_EQ(u.message.rfind(r.message, 0), 0u) << u.message;
    const repair::RunResult result = repair::undo(s.game, s.snaps, s.work, id, std::string(64, 'a'), s.options());
    EXPECT_EQ(result.outcome, repair::NotMade);
    EXPECT_EQ(result.reason, repair::PreviewChanged);
    EXPECT_TRUE(result.isUndo);
    EXPECT_EQ(result.message, u.message);
}

std::vector<UndoRefusal> undoRefusals() {
    return {
        {"id beginning with _", [](AiScene&, const std::string&) { return "_x"; }, kNoSuchRepair},
        {"id beginning with -", [](AiScene&, const std::string&) { return "-x"; }, kNoSuchRepair},
        {"id with a dot", [](AiScene&, const std::string& id) { return id + ".x"; }, kNoSuchRepair},
        {"id of 65", [](AiScene&, const std::string&) { return std::string(65, 'a'); }, kNoSuchRepair},
        {"empty id", [](AiScene&, const std::string&) { return std::string(); }, kNoSuchRepair},
        {"no journal of that id", [](AiScene&, const std::string&) { return "20260101_000000_abcd"; }, kRecordDamaged},
        {"register gone",
         [](AiScene& s, const std::string& id) {
             fs::remove(s.game / ".vintrel/transactions.json");
             return id;
         },
         kRecordDamaged},
        {"key file edited by hand",
         [](AiScene& s, const std::string& id) {
             s.write("corvane/keys.ini", kKeysAfter + "; mine\n");
             return id;
         },
         kChanged + "\n  corvane/keys.ini"},
        {"removed file back",
         [](AiScene& s, const std::string& id) {
             s.write("Foo.asi", "new");
             return id;
         },
         kChanged + "\n  Foo.asi"},
        {"written file now a folder",
         [](AiScene& s, const std::string& id) {
             fs::rename(s.game / "Foo.asi.disabled", s.dir / "aside");
             fs::create_directory(s.game / "Foo.asi.disabled");
             return id;
         },
         kChanged + "\n  Foo.asi.disabled"},
        {"written file now a link",
         [](AiScene& s, const std::string& id) {
             fs::rename(s.game / "Foo.asi.disabled", s.dir / "aside");
             EXPECT_TRUE(testsupport::makeLink(s.dir / "aside", s.game / "Foo.asi.disabled"));
             return id;
         },
         // The journal reader itself refuses a plan whose target is now a
         // link; the refusal names the file.
         kNowALink + "Foo.asi.disabled", true},
        {"folder of a written file now a link",
         [](AiScene& s, const std::string& id) {
             fs::rename(s.game / "corvane", s.dir / "aside");
             EXPECT_TRUE(testsupport::makeLink(s.dir / "aside", s.game / "corvane"));
             return id;
         },
         kNowALink + "corvane/keys.ini", true},
        {"safety snapshot pruned",
         [](AiScene& s, const std::string& id) {
             fs::remove_all(s.snaps / "_repair" / id);
             return id;
         },
         "The safety snapshot of this repair cannot be used to undo it.\n"},
        {"saved copy changed",
         [](AiScene& s, const std::string& id) {
             std::ofstream(s.snaps / "_repair" / id / "files/corvane/keys.ini", std::ios::app) << "x";
             return id;
         },
         "The safety snapshot of this repair cannot be used to undo it.\n"},
    };
}

TEST(AiRepairUndo, Refusals) {
    for (const auto& r : undoRefusals())
        if (!r.link) expectUndoRefused(r);
}

TEST(AiRepairUndo, RefusalsOfLinks) {
    for (const auto& r : undoRefusals())
        if (r.link) expectUndoRefused(r);
}

TEST(AiRepairUndo, ConfirmedDigestMustMatch) {
    AiScene s;
    ASSERT_EQ(s.run().outcome, repair::Verified);
    const repair::UndoPlan u = repair::planUndoFor(s.game, s.snaps, s.repairId(), s.options());
    ASSERT_TRUE(u.ok);
    for (const std::string& digest : {std::string(), std::string(64, '0'), u.digest.substr(1)}) {
        const repair::RunResult r = repair::undo(s.game, s.snaps, s.work, u.id, digest, s.options());
        EXPECT_EQ(r.reason, repair::PreviewChanged);
        EXPECT_EQ(r.message, kConfirmAgain);
        EXPECT_TRUE(s.repaired());
    }
}

TEST(AiRepairUndo, HistoryLeavesOutWhatIsNotAnUndoableKind) {
    AiScene s;
    ASSERT_EQ(s.run().outcome, repair::Verified);
    // A snapshot that no longer matches drops its repair from the history.
    const std::string id = s.repairId();
    fs::remove_all(s.snaps / "_repair" / id);
    EXPECT_TRUE(repair::planUndo(s.game, s.snaps, s.options()).empty());
    // Nothing for a folder that is not the game folder's installation.
    EXPECT_TRUE(repair::planUndo(s.dir / "missing", s.snaps, s.options()).empty());
}

// Guarded changes of other kinds, made directly through the executor.
repair::RunResult executeAs(AiScene& s, const std::string& kind, const std::string& label,
                            const std::vector<repair::FileChange>& changes) {
    repair::RunResult r;
    std::string installation;
    EXPECT_TRUE(repair::installationId(s.game, installation));
    repair::execute(r, s.game, s.snaps, s.work, kind, label, "t_", "before_t_", changes,
                    [&](const txengine::Plan& plan) { return repair::matchesApprovedSteps(changes, plan); },
                    repair::Confirmation{installation, std::string(64, 'd')}, true, s.options(), "");
    return r;
}

repair::FileChange createFrom(AiScene& s, const std::string& path, const std::string& text) {
    repair::FileChange c;
    c.kind = 1;
    c.path = path;
    c.fromData = true;
    c.data = text;
    c.afterSha256 = sha256BufferHex(text);
    c.afterSize = text.size();
    (void)s;
    return c;
}

TEST(AiRepairUndo, KindsAndFilesAnUndoMayNotTouch) {
    struct Row {
        std::string name;
        std::string kind;
        std::string path;
        std::string message;
    };
    const Row rows[] = {
        {"another kind of change", "plugin_toggle", "New.asi", "Only a completed AI repair can be undone."},
        {"AI repair that created a key file", "ai_repair", "plugins/New.ini",
         "This repair touched a file that AI Repair cannot restore: plugins/New.ini"},
        {"AI repair that created a text file", "ai_repair", "readme.txt",
         "This repair touched a file that AI Repair cannot restore: readme.txt"},
        {"OpenIV installation under mods", "oiv_install", "mods/x/new.meta", ""},
        {"OpenIV installation of a loose file", "oiv_install", "scripts/new.txt", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        AiScene s;
        const repair::RunResult made = executeAs(s, r.kind, "Change", {createFrom(s, r.path, "new")});
        ASSERT_EQ(made.outcome, repair::Verified) << made.message;
        const repair::UndoPlan u = repair::planUndoFor(s.game, s.snaps, made.transaction.id, s.options());
        EXPECT_EQ(u.ok, r.message.empty());
        EXPECT_EQ(u.message, r.message);
        if (u.ok) {
            EXPECT_EQ(repair::undo(s.game, s.snaps, s.work, u.id, u.digest, s.options()).outcome, repair::Verified);
            EXPECT_FALSE(s.exists(r.path));
        }
    }
}

TEST(AiRepairUndo, RestorableFileRules) {
    struct Row {
        std::string path;
        bool plugin;
        bool oiv;
    };
    const Row rows[] = {
        {"Foo.asi", true, true},
        {"Foo.asi.disabled", true, true},
        {"FOO.ASI.DISABLED", true, true},
        {".disabled", false, true},
        {"plugins/X.dll", true, true},
        {"plugins/corvane.dll", false, true},
        {"plugins/Corvane.dll.disabled", false, true},
        {"OpenIV.asi", false, true},
        {"readme.txt", false, true},
        {"mods/update/update.rpf", false, true},
        {"update/update.rpf", false, false},
        {"x64/a.txt", false, false},
        {"../Foo.asi", false, false},
        {"a\\Foo.asi", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(repair::isRestorablePluginFile(r.path), r.plugin) << r.path;
        EXPECT_EQ(repair::isRestorableOivFile(r.path), r.oiv) << r.path;
    }
    AiScene s;
    const hotkeys::ScanResult scan = hotkeys::scan(s.game, {});
    EXPECT_TRUE(repair::isEditableKeyFile(scan, "corvane/keys.ini"));
    EXPECT_TRUE(repair::isEditableKeyFile(scan, "CORVANE/Keys.INI"));
    EXPECT_FALSE(repair::isEditableKeyFile(scan, "corvane/other.ini"));
    EXPECT_FALSE(repair::isEditableKeyFile(scan, "../corvane/keys.ini"));
}

}  // namespace

// ---- crashes ----

namespace {

// Every file outside ".vintrel", with its content.
std::map<std::string, std::string> folderState(const AiScene& s) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(s.game); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(s.game).generic_string();
        if (rel == ".vintrel" || rel.rfind(".vintrel/", 0) == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) continue;
        out[rel] = testsupport::readAll(it->path());
    }
    return out;
}

const std::map<std::string, std::string> kBefore{
    {"GTA5.exe", "MZ-game"}, {"Foo.asi", "foo plugin"}, {"corvane/keys.ini", kKeys}};
const std::map<std::string, std::string> kAfter{
    {"GTA5.exe", "MZ-game"}, {"Foo.asi.disabled", "foo plugin"}, {"corvane/keys.ini", kKeysAfter}};

// The calls that change something on disk: a process end before any other
// call leaves the same disk as an end before the next of these. Flushes are
// not among them, since a process end keeps what was written without one.
const std::set<fileops::Slot> kChanging{fileops::Slot::writeNewFile, fileops::Slot::appendFile,
                                         fileops::Slot::copyFile,     fileops::Slot::moveFile,
                                         fileops::Slot::moveChecked,  fileops::Slot::deleteFile,
                                         fileops::Slot::createFolder, fileops::Slot::removeFolder};

// The crash walks' child, on the scene under args[1]:
//   "run"   the saved plan carried out, ended before changing call args[2]
//           (flushes answered at once);
//   "undo"  the undo of repair args[3] with digest args[4], ended the same way;
//   "run-killed", "undo-killed"  the same whole, with every flush, until a
//           kill from outside; the file args[2] is made when it begins.
const testsupport::ChildBody kAiChange("ai-repair-change", [](const testsupport::ChildArgs& args) {
    const std::string& what = args.at(0);
    AiScene s{fs::path(args.at(1))};
    if (what == "run-killed" || what == "undo-killed") {
        std::ofstream(fs::path(args.at(2))) << "started";
        if (what == "undo-killed") return repair::undo(s.game, s.snaps, s.work, args.at(3), args.at(4), s.options()).outcome;
        return repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options()).outcome == repair::Verified ? 0 : 1;
    }
    // A process end keeps what was written without a flush, so the flushes
    // are not made.
    testsupport::NoFlushFileOps fast(s.real);
    testsupport::CrashingFileOps crashing(fast, std::stoi(args.at(2)), kChanging);
    if (what == "undo") return repair::undo(s.game, s.snaps, s.work, args.at(3), args.at(4), s.options(&crashing)).outcome;
    return repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options(&crashing)).outcome;
});

// Starts the child `what` on `s` and kills it at a random moment of its
// work, up to 120 ms after it began.
void killedAtRandom(AiScene& s, std::mt19937& random, const std::string& what, const std::string& id = {},
                    const std::string& digest = {}) {
    const fs::path started = s.dir / ("started-" + what);
    std::error_code ec;
    fs::remove(started, ec);
    testsupport::RunningChild child(kAiChange, {what, s.dir.path().string(), started.string(), id, digest});
    ASSERT_TRUE(child.started());
    // The moment counts from the start of the work, not of the process.
    for (int i = 0; i < 600000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(fs::exists(started));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 120000)(random)));
    const testsupport::ChildEnd end = child.kill();
    ASSERT_TRUE(end.signaled || (end.exited && end.exitCode == 0)) << end.exitCode;
}

// A transaction killed while its journal files were being written leaves a
// journal that never started; the next open of the engine discards it, and
// the walks go on from there through later changes of the same files.
bool neverStartedLeft(AiScene& s) {
    std::vector<txjournal::JournalInfo> journals;
    EXPECT_TRUE(txjournal::listJournals(s.real, s.game, journals).isOk());
    for (const auto& j : journals)
        if (j.kind == txjournal::JournalKind::neverStarted) return true;
    return false;
}

// What a killed runSaved must leave, checked and then carried on from.
void checkAfterKilledRun(AiScene& s, const repair::Approval& approval) {
    // A killed change may leave its work folder, named to the second; later
    // changes here use another work root.
    s.work = s.dir / "work-again";
    const bool journal = s.carriedOut();
    if (neverStartedLeft(s)) {
        EXPECT_FALSE(journal);
        EXPECT_TRUE(folderState(s) == kBefore);
        EXPECT_TRUE(s.savedExists());
    }
    // A later run while the game runs: the saved approval goes exactly when
    // the plan's journal exists (and then it is refused as carried out).
    const bool hadSaved = s.savedExists();
    s.lister.gameRuns = true;
    const repair::RunResult refused = repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options());
    EXPECT_EQ(s.savedExists(), !journal);
    EXPECT_EQ(refused.reason, !hadSaved  ? repair::PreviewChanged
                              : journal ? repair::AlreadyCarriedOut
                                        : repair::ProgramsRunning)
        << refused.message;
    s.lister.gameRuns = false;

    s.recover();
    const auto state = folderState(s);
    EXPECT_TRUE(state == kBefore || state == kAfter);
    if (!journal) {
        EXPECT_TRUE(state == kBefore);
        // Never started: it can be carried out now. The killed run may have
        // left its safety snapshot, named by the change's id to the second,
        // which a run in the same second would meet and refuse to reuse:
        // this one keeps its snapshots in another folder.
        s.snaps = s.dir / "snaps-again";
        fs::create_directories(s.snaps);
        const repair::RunResult r = repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options());
        EXPECT_EQ(r.outcome, repair::Verified) << r.message;
        EXPECT_TRUE(folderState(s) == kAfter);
        EXPECT_FALSE(s.savedExists());
    } else {
        // Never twice, whatever became of the first.
        const repair::RunResult again = s.run(AiScene::plan(), approval);
        EXPECT_EQ(again.reason, repair::AlreadyCarriedOut);
        EXPECT_TRUE(folderState(s) == state);
    }
}

}  // namespace

TEST(AiRepairCrash, RunEndedAtEveryFileCall) {
    int total = 0;
    {
        AiScene s;
        s.saveApproved();
        testsupport::CrashingFileOps counting(s.real, 0, kChanging);
        ASSERT_EQ(repair::runSaved(s.game, s.snaps, s.work, s.approvals, kPlanId, s.options(&counting)).outcome,
                  repair::Verified);
        total = counting.calls();
    }
    ASSERT_GT(total, 10);
    std::cerr << "changing calls of a run: " << total << "\n";
    int journals = 0, without = 0;
    std::vector<int> points;
    for (int n = 1; n <= total + 1; ++n) points.push_back(n);
    struct Point {
        AiScene s;
        repair::Approval approval;
        std::unique_ptr<testsupport::RunningChild> child;
    };
    testsupport::walkAhead<Point>(
        points,
        [](int n) {
            auto p = std::make_unique<Point>();
            p->s.saveApproved();
            p->approval = p->s.approve(AiScene::plan());
            p->child = std::make_unique<testsupport::RunningChild>(
                kAiChange, testsupport::ChildArgs{"run", p->s.dir.path().string(), std::to_string(n)});
            // The per-user folders are the point's while it is made and
            // while it is checked, not while other points are.
            p->s.env.restore();
            return p;
        },
        [&](Point& p, int n) {
            SCOPED_TRACE(n);
            testsupport::ScopedEnv env;
            env.userFoldersIn(p.s.dir.path());
            const auto end = p.child->wait();
            ASSERT_TRUE(testsupport::endedAtItsPointOrFinished(end));
            (p.s.carriedOut() ? journals : without)++;
            checkAfterKilledRun(p.s, p.approval);
        });
    if (HasFatalFailure()) return;
    EXPECT_GT(journals, 0);
    EXPECT_GT(without, 0);
}

TEST(AiRepairCrash, RunKilledFromOutsideAtRandomMoments) {
    std::mt19937 random(2311);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        AiScene s;
        s.saveApproved();
        const repair::Approval approval = s.approve(AiScene::plan());
        killedAtRandom(s, random, "run-killed");
        if (HasFatalFailure()) return;
        checkAfterKilledRun(s, approval);
    }
}

namespace {

// After a killed undo: the repair's state or the state before it, and an
// undo that did not finish can be made again.
void checkAfterKilledUndo(AiScene& s, const std::string& id) {
    s.work = s.dir / "work-again";
    if (neverStartedLeft(s)) EXPECT_TRUE(folderState(s) == kAfter);
    s.recover();
    const auto state = folderState(s);
    ASSERT_TRUE(state == kBefore || state == kAfter);
    if (state == kAfter) {
        const repair::UndoPlan u = repair::planUndoFor(s.game, s.snaps, id, s.options());
        ASSERT_TRUE(u.ok) << u.message;
        const repair::RunResult r = repair::undo(s.game, s.snaps, s.work, id, u.digest, s.options());
        EXPECT_EQ(r.outcome, repair::Verified) << r.message;
        EXPECT_TRUE(folderState(s) == kBefore);
    }
    EXPECT_TRUE(s.carriedOut());
}

}  // namespace

namespace {

// The undo's state before its crash walk: the repair carried out and the
// undo planned.
void preparedUndo(AiScene& s, std::string& id, std::string& digest) {
    testsupport::NoFlushFileOps fast(s.real);
    const repair::Plan p = AiScene::plan();
    const repair::RunResult made = s.run(p, s.approve(p), &fast);
    ASSERT_EQ(made.outcome, repair::Verified) << made.reason << " " << made.message;
    id = s.repairId();
    const repair::UndoPlan u = repair::planUndoFor(s.game, s.snaps, id, s.options());
    ASSERT_TRUE(u.ok) << u.message;
    digest = u.digest;
}

}  // namespace

// Two cases, the odd and the even changing calls: the walk reruns the repair
// and the undo for every call, and cases of their own run side by side in a
// sharded run.
class AiRepairUndoEnded : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Halves, AiRepairUndoEnded, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 1 ? "OddCalls" : "EvenCalls");
                         });

TEST_P(AiRepairUndoEnded, AtEveryFileCall) {
    int total = 0;
    {
        AiScene s;
        std::string id, digest;
        preparedUndo(s, id, digest);
        if (HasFatalFailure()) return;
        testsupport::CrashingFileOps counting(s.real, 0, kChanging);
        ASSERT_EQ(repair::undo(s.game, s.snaps, s.work, id, digest, s.options(&counting)).outcome, repair::Verified);
        total = counting.calls();
    }
    ASSERT_GT(total, 10);
    std::cerr << "changing calls of an undo: " << total << "\n";
    int undone = 0, kept = 0;
    std::vector<int> points;
    for (int n = GetParam(); n <= total + 1; n += 2) points.push_back(n);
    struct Point {
        AiScene s;
        std::string id;
        std::unique_ptr<testsupport::RunningChild> child;
    };
    testsupport::walkAhead<Point>(
        points,
        [](int n) {
            auto p = std::make_unique<Point>();
            std::string digest;
            preparedUndo(p->s, p->id, digest);
            if (!::testing::Test::HasFatalFailure())
                p->child = std::make_unique<testsupport::RunningChild>(
                    kAiChange,
                    testsupport::ChildArgs{"undo", p->s.dir.path().string(), std::to_string(n), p->id, digest});
            // The per-user folders are the point's while it is made and
            // while it is checked, not while other points are.
            p->s.env.restore();
            return p;
        },
        [&](Point& p, int n) {
            SCOPED_TRACE(n);
            testsupport::ScopedEnv env;
            env.userFoldersIn(p.s.dir.path());
            const auto end = p.child->wait();
            ASSERT_TRUE(testsupport::endedAtItsPointOrFinished(end));
            p.s.recover();
            (folderState(p.s) == kBefore ? undone : kept)++;
            checkAfterKilledUndo(p.s, p.id);
        });
    if (HasFatalFailure()) return;
    EXPECT_GT(undone, 0);
    EXPECT_GT(kept, 0);
}

TEST(AiRepairCrash, UndoKilledFromOutsideAtRandomMoments) {
    std::mt19937 random(2312);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        AiScene s;
        std::string id, digest;
        preparedUndo(s, id, digest);
        if (HasFatalFailure()) return;
        killedAtRandom(s, random, "undo-killed", id, digest);
        if (HasFatalFailure()) return;
        checkAfterKilledUndo(s, id);
    }
}

// Four cases, each taking every fourth call from its own first one: the walk
// reruns the repair and the undo for every call, which under Wine (every file
// call a round trip to the server) takes longer than one shard may run; cases
// of their own run side by side in a sharded run.
class AiRepairUndoThrown : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(EveryFourthCall, AiRepairUndoThrown, ::testing::Range(1, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return "From" + std::to_string(info.param); });

// An exception from the file layer at any call of an undo, the building of its
// plan included, never leaves it: before the undo's transaction began it is
// refused and the repair stays in place; from then on the result says what
// the folder shows, and the folder recovers to one of its two states.
TEST_P(AiRepairUndoThrown, AnExceptionAtEveryFileCallNeverEscapes) {
    const auto prepared = [](AiScene& s, std::string& id, std::string& digest) {
        testsupport::NoFlushFileOps fast(s.real);
        const repair::Plan p = AiScene::plan();
        ASSERT_EQ(s.run(p, s.approve(p), &fast).outcome, repair::Verified);
        id = s.repairId();
        const repair::UndoPlan u = repair::planUndoFor(s.game, s.snaps, id, s.options());
        ASSERT_TRUE(u.ok) << u.message;
        digest = u.digest;
    };
    int total = 0, beforeOpen = -1;
    {
        AiScene s;
        std::string id, digest;
        prepared(s, id, digest);
        guardedtest::HookedFileOps counting(s.real);
        counting.hook = [&total](fileops::Slot, const fs::path&) -> std::optional<fileops::Status> {
            ++total;
            return std::nullopt;
        };
        repair::RunOptions o = s.options(&counting);
        o.beforeOpen = [&] { beforeOpen = total; };
        ASSERT_EQ(repair::undo(s.game, s.snaps, s.work, id, digest, o).outcome, repair::Verified);
    }
    ASSERT_GT(beforeOpen, 0);
    ASSERT_GT(total, beforeOpen);
    for (int n = GetParam(); n <= total; n += 4) {
        SCOPED_TRACE("thrown at call " + std::to_string(n));
        AiScene s;
        std::string id, digest;
        prepared(s, id, digest);
        testsupport::NoFlushFileOps fast(s.real);
        guardedtest::HookedFileOps throwing(fast);
        int calls = 0;
        throwing.hook = [&calls, n](fileops::Slot, const fs::path&) -> std::optional<fileops::Status> {
            if (++calls == n) throw std::runtime_error("thrown by the file layer");
            return std::nullopt;
        };
        repair::RunResult r;
        try {
            r = repair::undo(s.game, s.snaps, s.work, id, digest, s.options(&throwing));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "escaped: " << e.what();
            continue;
        }
        if (n <= beforeOpen) {
            EXPECT_EQ(r.outcome, repair::NotMade);
            EXPECT_EQ(r.message, "thrown by the file layer");
            EXPECT_TRUE(folderState(s) == kAfter);
        }
        if (r.outcome != repair::Verified) {
            EXPECT_FALSE(r.message.empty());
        }
        s.recover();
        const auto state = folderState(s);
        EXPECT_TRUE(state == kBefore || state == kAfter);
    }
}
