/*
 * Checks how a transaction journal is read back from disk and judged. Most tests fill a temporary
 * game folder with hand-written plan and state files, open or list the journal, and compare the
 * kind, damage, blamed file and message that come back. A journal is a pair: the plan file holds
 * the fixed part, and the state file holds progress and names the plan by checksum. Pending files,
 * which carry an extra suffix, are leftovers of a save and only count as evidence. The remaining
 * tests cover the comparison of the game folder with a plan and the status texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/faulty_fileops.h"
#include "txn/journal_checks.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using txjournal::Damage;
using txjournal::JournalFile;
using txjournal::JournalInfo;
using txjournal::JournalKind;
using txjournal::Json;
using txjournal::TxState;
using txtest::Game;

namespace {

// Used both for the sample plan and for the paths built below, so files written by hand land where
// Journal::open looks for this id.
const std::string kId = "20260101_120000_abcd";

// Game::write is given paths relative to the game folder, while the txjournal path functions start
// from game.dir, so their results pass through here first.
std::string rel(const fs::path& p, const Game& game) { return p.lexically_relative(game.dir).generic_string(); }

// Writes the plan file (or its pending file) and the state file text of the sample plan by hand.
struct Files {
    // Held by reference, so the Game has to be declared before this object and outlive it.
    Game& game;
    txengine::Plan plan = txtest::samplePlan(kId);
    // Must stay declared before planText: members are initialised in declaration order, and the
    // initialiser of planText writes into this string through a pointer.
    std::string checksum;
    std::string planText = txjournal::writePlan(plan, &checksum);

    fs::path planPath() const { return txjournal::planPath(game.dir, kId); }
    fs::path statePath() const { return txjournal::statePath(game.dir, kId); }
    // Writes the stored planText and does not serialise plan again. A test that edits plan must
    // also refresh planText and checksum, as the "plan breaks the rules" row does.
    void writePlan(bool pending = false) const {
        game.write(rel(pending ? txjournal::withNewSuffix(planPath()) : planPath(), game), planText);
    }
    // The state may differ from the plan on disk, and sum replaces the checksum that ties the two
    // together. That is how a state file for another plan, or one with another letter case, is
    // made.
    void writeState(const txengine::Plan& state, bool pending = false, const std::string* sum = nullptr) const {
        game.write(rel(pending ? txjournal::withNewSuffix(statePath()) : statePath(), game),
                   txjournal::writeState(state, sum ? *sum : checksum));
    }
    // Changes a copy, so the plan behind planText stays as it was. The default of 2 stands for a
    // state saved after the first one; rows that need a first state pass 1.
    txengine::Plan at(TxState state, std::uint64_t seq = 2) const {
        txengine::Plan p = plan;
        p.state = state;
        p.seq = seq;
        return p;
    }
};

}  // namespace

// The plan text was produced before the edits below, so the marks, seq and folder identity can
// only come from the state file. The comparison with state therefore fails if open returns the
// plan file's values alone.
TEST(JournalReader, PresentJournalMergesTheStateFile) {
    Game game;
    Files files{game};
    files.writePlan();
    txengine::Plan state = files.at(TxState::applying, 5);
    // Together with the next line this is step 1 caught between its two moves: the old file is
    // backed up and the new one is about to go in.
    state.steps[0].backupMark = txjournal::Mark::done;
    state.steps[0].newMark = txjournal::Mark::intent;
    state.dirs[0].mark = txjournal::FolderMark::done;
    state.dirs[0].volume = 9;
    state.dirs[0].index = 10;
    std::string upper = files.checksum;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    files.writeState(state, false, &upper);  // another letter case still belongs to the plan

    const JournalInfo info = txjournal::Journal::open(game.ops, game.dir, kId);
    ASSERT_EQ(info.kind, JournalKind::present) << info.message;
    // The result carries the checksum as writePlan spelled it, not the upper-case form found in
    // the state file.
    EXPECT_EQ(info.planChecksum, files.checksum);
    EXPECT_TRUE(info.plan.samePersistent(state));
    EXPECT_FALSE(info.pendingFound);
    EXPECT_EQ(txjournal::describeJournal(info), "Interrupted and waiting to be restored: Test change");
}

// Every row gets its own game folder, applies one set-up and states the full verdict expected from
// Journal::open. Apart from the rows about missing files, the set-ups keep the other file sound,
// so the verdict can be put down to the one thing that was changed.
TEST(JournalReader, DamageOfOneTransaction) {
    using Make = std::function<void(Files&)>;
    // The field file says which of the two files gets the blame, and message is compared as a
    // whole, so rewording a message in the reader means changing its row here.
    struct Row {
        const char* name;
        Make make;
        JournalKind kind;
        Damage damage;
        JournalFile file;
        const char* message;
    };
    // Builds a row from a good plan file and an applying state with one edit. The edit reaches
    // only the state file, so the two files disagree exactly where the edit says. The inner lambda
    // copies edit because it runs long after this call has returned.
    auto withState = [](std::function<void(txengine::Plan&)> edit) {
        return Make([edit](Files& f) {
            f.writePlan();
            txengine::Plan s = f.at(TxState::applying);
            edit(s);
            f.writeState(s);
        });
    };
    // Several rows lean on the sample plan: step 1 replaces scripts/a.dll, step 2 adds
    // newdir/b.txt and step 3 removes c.ini. Step 2 has nothing to back up, so a finished backup
    // mark on it cannot fit, and its new file may not be marked as moving while the folder is not
    // done. A folder that is done but has no recorded identity is still accepted.
    const Row rows[] = {
        {"nothing", Make([](Files&) {}), JournalKind::none, Damage::none, JournalFile::none, ""},
        {"plan alone", Make([](Files& f) { f.writePlan(); }), JournalKind::damaged, Damage::stateMissing,
         JournalFile::state, "the plan file exists but the state file is missing"},
        {"state alone", Make([](Files& f) { f.writeState(f.at(TxState::staging)); }), JournalKind::damaged,
         Damage::planMissing, JournalFile::plan, "the state file exists but the plan file is missing"},
        {"plan folder", Make([](Files& f) { fs::create_directories(f.planPath()); }), JournalKind::damaged,
         Damage::content, JournalFile::plan, "a folder is in the place of the plan file"},
        {"state folder", Make([](Files& f) {
             // With the plan in place, the folder at the state path is the only thing wrong;
             // without it the row would also lack a plan file.
             f.writePlan();
             fs::create_directories(f.statePath());
         }),
         JournalKind::damaged, Damage::content, JournalFile::state, "a folder is in the place of the state file"},
        {"plan one space", Make([](Files& f) {
             // The extra space leaves the JSON value the same but changes the bytes. The reader
             // insists on the exact canonical text, so this counts as checksum damage and not as
             // bad content.
             f.game.write(rel(f.planPath(), f.game), f.planText + " ");
             f.writeState(f.at(TxState::staging));
         }),
         JournalKind::damaged, Damage::checksum, JournalFile::plan, "the file is not in canonical form"},
        {"state zeros", Make([](Files& f) {
             // A file of nothing but zero bytes has a damage kind of its own, so it is told apart
             // from text that fails to parse.
             f.writePlan();
             f.game.write(rel(f.statePath(), f.game), std::string(100, '\0'));
         }),
         JournalKind::damaged, Damage::zeros, JournalFile::state, "the file contains only zero bytes"},
        {"other plan", Make([](Files& f) {
             // The state itself is well formed; only the checksum it names belongs to something
             // else.
             f.writePlan();
             const std::string other = txtest::shaOf("other");
             f.writeState(f.at(TxState::staging), false, &other);
         }),
         JournalKind::damaged, Damage::mismatch, JournalFile::state, "the state file belongs to another plan"},
        {"too few marks", withState([](txengine::Plan& s) { s.steps.pop_back(); }), JournalKind::damaged,
         Damage::mismatch, JournalFile::state, "the state file does not have one set of marks per step"},
        {"folder count", withState([](txengine::Plan& s) { s.dirs.push_back(s.dirs[0]); }), JournalKind::damaged,
         Damage::mismatch, JournalFile::state, "the state file does not have one mark per folder"},
        {"marks that do not fit", withState([](txengine::Plan& s) { s.steps[1].backupMark = txjournal::Mark::done; }),
         JournalKind::damaged, Damage::content, JournalFile::state, "the marks do not fit the plan"},
        {"folder done without identity", withState([](txengine::Plan& s) { s.dirs[0].mark = txjournal::FolderMark::done; }),
         JournalKind::present, Damage::none, JournalFile::none, ""},
        {"rolled-back folder while applying", withState([](txengine::Plan& s) { s.dirs[0].mark = txjournal::FolderMark::left; }),
         JournalKind::damaged, Damage::content, JournalFile::state,
         "a folder is marked as rolled back although the transaction is not being rolled back"},
        {"folder marked while staging", Make([](Files& f) {
             // Folder marks belong to applying and later states, so even an intent is refused
             // while the transaction is still staging.
             f.writePlan();
             txengine::Plan s = f.at(TxState::staging);
             s.dirs[0].mark = txjournal::FolderMark::intent;
             f.writeState(s);
         }),
         JournalKind::damaged, Damage::content, JournalFile::state, "a folder is marked although nothing has been applied"},
        {"verifying with folder not done", withState([](txengine::Plan& s) { s.state = TxState::verifying; }),
         JournalKind::damaged, Damage::content, JournalFile::state,
         "the transaction is past applying although a folder is not done"},
        {"file moved into a folder not done", withState([](txengine::Plan& s) { s.steps[1].newMark = txjournal::Mark::intent; }),
         JournalKind::damaged, Damage::content, JournalFile::state,
         "a file is marked as moved into a folder that is not done"},
        {"plan breaks the rules", Make([](Files& f) {
             // The altered plan is serialised again and its checksum stored, so the canonical form
             // and the link to the state file both hold. Only the check of the plan's rules is
             // left to refuse it.
             txengine::Plan bad = f.plan;
             // This path is the transaction register, so backing up c.ini here would overwrite it.
             bad.steps[2].backup = ".vintrel/transactions.json";
             f.planText = txjournal::writePlan(bad, &f.checksum);
             f.writePlan();
             f.writeState(f.at(TxState::staging));
         }),
         JournalKind::damaged, Damage::content, JournalFile::plan, "the plan breaks the safety rules"},
    };
    // A new Game for each row keeps files of one row from deciding the next. The checks are
    // EXPECTs labelled with the row name, so one failing row does not hide the others.
    for (const auto& row : rows) {
        Game game;
        Files files{game};
        row.make(files);
        const JournalInfo info = txjournal::Journal::open(game.ops, game.dir, kId);
        EXPECT_EQ(info.kind, row.kind) << row.name;
        EXPECT_EQ(info.damage, row.damage) << row.name;
        EXPECT_EQ(info.file, row.file) << row.name;
        EXPECT_EQ(info.message, row.message) << row.name;
        // The path is also filled when nothing is wrong: rows with JournalFile::none, whether
        // absent or present, expect the state path.
        EXPECT_EQ(info.faultPath, row.file == JournalFile::plan ? files.planPath() : files.statePath()) << row.name;
        // A damaged journal hands out no steps, so a caller that ignores kind cannot act on a
        // half-checked plan.
        if (info.kind != JournalKind::present) EXPECT_TRUE(info.plan.steps.empty()) << row.name;
    }
}

// A refused id is handed back unchanged for display, but the paths are built from the fixed word
// "invalid". Joined to the journal folder, "../../x" would otherwise point outside it.
TEST(JournalReader, InvalidIdNeverBecomesAPath) {
    Game game;
    for (const std::string id : {std::string(81, 'a'), std::string("../../x"), std::string("a b"), std::string()}) {
        const JournalInfo info = txjournal::Journal::open(game.ops, game.dir, id);
        EXPECT_EQ(info.kind, JournalKind::damaged);
        EXPECT_EQ(info.damage, Damage::content);
        EXPECT_EQ(info.message, "not a valid journal id");
        EXPECT_EQ(info.id, id);
        EXPECT_EQ(info.statePath, txjournal::statePath(game.dir, "invalid"));
        EXPECT_EQ(info.planPath, txjournal::planPath(game.dir, "invalid"));
    }
}

// When a final file is missing, the pending files decide between neverStarted and damaged. The
// reader accepts neverStarted only if nothing on disk speaks against it; a trace of progress turns
// the result into damage.
TEST(JournalReader, PendingFilesProveOrDoNotProve) {
    struct Row {
        const char* name;
        std::function<void(Files&)> make;
        JournalKind kind;
        Damage damage;
        const char* message;
    };
    // A pending plan that cannot be parsed, with no other file beside it, still counts as never
    // started.
    const Row rows[] = {
        {"plan and pending first state", [](Files& f) {
             // State planned with seq 1 is the very first state, and it is still under its pending
             // name, so no later state was saved.
             f.writePlan();
             f.writeState(f.at(TxState::planned, 1), true);
         },
         JournalKind::neverStarted, Damage::none, ""},
        {"pending state with seq 2", [](Files& f) {
             // Seq 2 means that a state with seq 1 had been saved before. Its final file should
             // exist, so its absence is damage and not an unfinished start.
             f.writePlan();
             f.writeState(f.at(TxState::planned, 2), true);
         },
         JournalKind::damaged, Damage::stateMissing, "the plan file exists but the state file is missing"},
        {"pending state with an intent and no plan", [](Files& f) {
             // The state and seq are those of a first save, but the intent mark alone is enough to
             // show that a move may have been made.
             txengine::Plan s = f.at(TxState::planned, 1);
             s.steps[0].backupMark = txjournal::Mark::intent;
             f.writeState(s, true);
         },
         JournalKind::damaged, Damage::unproven, "the pending state file shows that the transaction had started"},
        {"only an unparsable pending plan", [](Files& f) { f.game.write(rel(txjournal::withNewSuffix(f.planPath()), f.game), "{x"); },
         JournalKind::neverStarted, Damage::none, ""},
        {"pending plan and state, backup file", [](Files& f) {
             // The file lies two folders deep, so the search of the backup folder has to go down
             // the whole tree.
             f.writePlan(true);
             f.writeState(f.at(TxState::planned, 1), true);
             f.game.write(".vintrel/backup/" + kId + "/deep/er/c.ini", "x");
         },
         JournalKind::damaged, Damage::unproven, "files exist in the transaction's backup folder"},
        {"pending plan and state, empty backup folders", [](Files& f) {
             // Folders without files prove nothing was moved, so they do not count against
             // neverStarted.
             f.writePlan(true);
             f.writeState(f.at(TxState::planned, 1), true);
             fs::create_directories(f.game.dir / ".vintrel/backup" / kId / "deep");
         },
         JournalKind::neverStarted, Damage::none, ""},
        {"pending files, game file changed", [](Files& f) {
             // The pending plan can be read here, so the game files are compared with it; c.ini no
             // longer has the content the plan expects.
             f.writePlan(true);
             f.writeState(f.at(TxState::planned, 1), true);
             f.game.write("c.ini", "changed");
         },
         JournalKind::damaged, Damage::unproven, "the game folder is not in the state the plan started from"},
        {"pending state folder", [](Files& f) {
             // A folder under the pending name is reported as unproven, although the same plan
             // with no pending entry would give stateMissing.
             f.writePlan();
             fs::create_directories(txjournal::withNewSuffix(f.statePath()));
         },
         JournalKind::damaged, Damage::unproven, "a folder is in the place of the pending state file"},
    };
    for (const auto& row : rows) {
        Game game;
        Files files{game};
        row.make(files);
        const JournalInfo info = txjournal::Journal::open(game.ops, game.dir, kId);
        EXPECT_EQ(info.kind, row.kind) << row.name;
        EXPECT_EQ(info.damage, row.damage) << row.name;
        EXPECT_EQ(info.message, row.message) << row.name;
        // Leftovers are reported in every row, whatever the verdict, including those where only
        // one pending entry exists.
        EXPECT_TRUE(info.pendingFound) << row.name;
    }
}

// The returned status tells whether the check could be made, and the last argument holds the
// answer. A changed folder is therefore a success with untouched set to false.
TEST(JournalReader, UntouchedCheck) {
    Game game;
    const txengine::Plan plan = txtest::samplePlan(kId);
    bool untouched = false;
    ASSERT_TRUE(txjournal::isUntouched(game.ops, game.dir, plan, untouched));
    EXPECT_TRUE(untouched);
    txengine::Plan upper = plan;
    // Hashes are compared without regard to letter case, so a plan with upper-case hex still
    // matches the same file.
    for (auto& c : upper.steps[0].before) c = static_cast<char>(std::toupper(c));
    ASSERT_TRUE(txjournal::isUntouched(game.ops, game.dir, upper, untouched));
    EXPECT_TRUE(untouched);

    // Each entry breaks one expectation of the plan: the target of the added file is taken by a
    // file or by a folder, the backup path is already in use, the file to replace has other
    // content, and the file to remove is gone or has become a folder.
    const std::function<void(Game&)> changes[] = {
        [](Game& g) { g.write("newdir/b.txt", "x"); },
        [](Game& g) { fs::create_directories(g.dir / "newdir/b.txt"); },
        [](Game& g) { g.write(".vintrel/backup/" + kId + "/c.ini", "old-c"); },
        [](Game& g) { g.write("scripts/a.dll", "other"); },
        [](Game& g) { fs::remove(g.dir / "c.ini"); },
        [](Game& g) {
            // The file has to go first, because create_directories cannot turn an existing file
            // into a folder.
            fs::remove(g.dir / "c.ini");
            fs::create_directories(g.dir / "c.ini");
        },
    };
    for (const auto& change : changes) {
        Game g;
        change(g);
        testsupport::FaultyFileOps counting(g.ops);
        ASSERT_TRUE(txjournal::isUntouched(counting, g.dir, plan, untouched));
        EXPECT_FALSE(untouched);
    }
    // A folder in the place of a replaced file is not hashed.
    Game g;
    fs::remove(g.dir / "scripts/a.dll");
    fs::create_directories(g.dir / "scripts/a.dll");
    testsupport::FaultyFileOps counting(g.ops);
    ASSERT_TRUE(txjournal::isUntouched(counting, g.dir, plan, untouched));
    EXPECT_FALSE(untouched);
    // The count covers all steps, so c.ini was not hashed either once scripts/a.dll had settled
    // the answer.
    EXPECT_EQ(counting.calls(fileops::Slot::hashFile), 0);
    // A failure is returned.
    counting.failAt(fileops::Slot::stat, counting.calls(fileops::Slot::stat) + 1,
                    fileops::Status::fromWin32(fileops::Op::stat, 5));
    // The counter runs on from the check above, so one past its present value is the first stat of
    // this call. Win32 error 5, access denied, must come back as a failure and not as "changed".
    EXPECT_EQ(testsupport::winErrorOf(txjournal::isUntouched(counting, g.dir, plan, untouched)), 5);
}

TEST(JournalReader, UnreadableFileTextNamesTheOperation) {
    Game game;
    Files files{game};
    files.writePlan();
    files.writeState(files.at(TxState::staging));
    testsupport::FaultyFileOps faulty(game.ops);
    // The plan is read first and the state second, so failing the second read puts the blame on
    // the state file, as checked below.
    faulty.failAt(fileops::Slot::readFile, 2, fileops::Status::fromWin32(fileops::Op::readFile, 5));
    const JournalInfo info = txjournal::Journal::open(faulty, game.dir, kId);
    EXPECT_EQ(info.damage, Damage::unreadable);
    EXPECT_EQ(info.file, JournalFile::state);
    EXPECT_EQ(testsupport::winErrorOf(info.status), 5);
    const std::string text = txjournal::describeJournal(info);
    // rfind with position 0 that returns 0 is a test for a prefix; text after the described status
    // is left open.
    EXPECT_EQ(text.rfind("The transaction journal is damaged and was left untouched. No changes are allowed until it "
                         "has been dealt with: " + files.statePath().string() + " - " + fileops::describe(info.status),
                         0),
              0u)
        << text;
}

// Covers a game without journals, a folder that mixes one journal with stray files, and a plain
// file in the place of the folder.
TEST(JournalReader, ListingTheJournalFolder) {
    Game game;
    std::vector<JournalInfo> list;
    ASSERT_TRUE(txjournal::listJournals(game.ops, game.dir, list));
    EXPECT_TRUE(list.empty());

    Files files{game};
    files.writePlan();
    files.writeState(files.at(TxState::staging));
    // An unreadable pending file beside a complete pair only sets pendingFound; the journal still
    // counts as present.
    files.game.write(rel(txjournal::withNewSuffix(files.statePath()), game), "partial");
    for (const char* name : {"notes.txt", "x.PLAN.JSON", "old.json", "bad id.plan.json", ".plan.json"})
        game.write(std::string(".vintrel/journal/") + name, "x");
    ASSERT_TRUE(txjournal::listJournals(game.ops, game.dir, list));
    // The three files of kId form one entry and three stray names get one each, which makes 4.
    // notes.txt and x.PLAN.JSON are passed over, so the extension is matched by letter case.
    ASSERT_EQ(list.size(), 4u);
    // The ids come in descending order, here 'o', 'b', '2', '.'. For ids that begin with a date
    // and time this puts the newest first.
    EXPECT_EQ(list[0].id, "old.json");
    EXPECT_EQ(list[1].id, "bad id.plan.json");
    EXPECT_EQ(list[2].id, kId);
    EXPECT_EQ(list[2].kind, JournalKind::present);
    EXPECT_TRUE(list[2].pendingFound);
    EXPECT_EQ(list[3].id, ".plan.json");
    // A stray file keeps its whole name as id, extension included, so the path of the fault can be
    // formed from it.
    for (std::size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(list[i].kind, JournalKind::damaged);
        EXPECT_EQ(list[i].damage, Damage::content);
        EXPECT_EQ(list[i].message, "a file in the journal folder is not a journal");
        EXPECT_EQ(list[i].faultPath, txjournal::journalFolder(game.dir) / list[i].id);
    }

    Game other;
    other.write(".vintrel/journal", "file");
    // A file where the folder belongs is an error, unlike the empty result for a game without
    // journals, so it cannot pass for "no transactions".
    const fileops::Status status = txjournal::listJournals(other.ops, other.dir, list);
    EXPECT_TRUE(txjournal::isJournalError(status, txjournal::Errc::damaged));
    EXPECT_EQ(status.path, txjournal::journalFolder(other.dir));
}

// The info is filled by hand and nothing is read from disk. Without a plan the text names the
// path; once the kind is present it names the plan and is chosen by its state.
TEST(JournalReader, StatusTexts) {
    JournalInfo info;
    info.faultPath = "/g/.vintrel/journal/a.state.json";
    EXPECT_EQ(txjournal::describeJournal(info), "No transaction journal: /g/.vintrel/journal/a.state.json");
    info.kind = JournalKind::neverStarted;
    EXPECT_EQ(txjournal::describeJournal(info),
              "A transaction was prepared but never started; nothing was changed: /g/.vintrel/journal/a.state.json");
    info.kind = JournalKind::present;
    info.plan.name = "Fix";
    const std::pair<TxState, const char*> rows[] = {
        {TxState::committed, "Completed: Fix"},
        {TxState::rolledBack, "Undone, the previous state was restored: Fix"},
        {TxState::blocked, "Could not be restored. No changes are allowed until this is resolved: Fix"},
        {TxState::overrideAccepted, "Not restored - the block was lifted manually: Fix"},
        {TxState::rollingBack, "Interrupted and waiting to be restored: Fix"},
    };
    for (const auto& [state, text] : rows) {
        info.plan.state = state;
        EXPECT_EQ(txjournal::describeJournal(info), text);
    }
}
