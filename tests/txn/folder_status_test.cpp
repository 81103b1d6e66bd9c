/*
 * Checks how a game folder's transaction register and its journals are judged together, and what
 * text the user gets for each judgement. The first two tests feed hand-built entries and journals
 * straight to the judging and describing functions, without touching a disk. The others build a
 * real game folder, change it step by step through the register and journal classes or behind
 * their backs, and read the whole status again after each change. Steps within such a test build
 * on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "txn/folder_status.h"
#include "txn/txjournal.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using txjournal::JournalInfo;
using txjournal::JournalKind;
using txjournal::Mark;
using txjournal::TxState;
using txregistry::Entry;
using txregistry::Phase;
using txregistry::Severity;
using txregistry::Verdict;
using txtest::Game;

namespace {

// Shared by the journals and entries built below, so their checksums agree unless a row passes
// another one on purpose.
const std::string kPlan = txtest::shaOf("plan");

// Fills in the id and a full plan whatever the kind, even for a journal that is absent or damaged.
// A row therefore differs from its neighbours only in what it names: kind, state or checksum.
JournalInfo journal(JournalKind kind, TxState state = TxState::planned, std::string checksum = kPlan) {
    JournalInfo info;
    info.kind = kind;
    info.id = "t1";
    info.plan = txtest::samplePlan("t1");
    info.plan.state = state;
    info.planChecksum = std::move(checksum);
    return info;
}

// Uses the same id and checksum as journal(), so that only the phase decides. Returns an optional
// because the rows for unregistered journals hold std::nullopt in the same column.
std::optional<Entry> entry(Phase phase) { return Entry{"t1", kPlan, phase, "2026-01-01T00:00:00", ""}; }

}  // namespace

// Runs one row per case through reconcile. The rule numbers are labels for failure messages;
// reconcile never sees them. Several rows show which finding wins: a damaged journal is reported
// as damaged even when its entry is closed, where a committed one would count as finished.
TEST(FolderStatus, ReconcileTable) {
    // The same checksum in upper case. The second row of rule 4 expects interrupted for it and not
    // planMismatch, so the comparison must ignore case.
    std::string upper = kPlan;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    JournalInfo marked = journal(JournalKind::present, TxState::staging);
    // A prepared entry with a staging journal is merely interrupted (rule 9). One mark on a step
    // turns the same pair into a contradiction (rule 7), since the register doesn't yet say that
    // changes had begun.
    marked.plan.steps[0].backupMark = Mark::done;
    JournalInfo restoreMarked = journal(JournalKind::present, TxState::rollingBack);
    // Sits on the last step used here, in the restore mark, and is only an intent. This catches a
    // check that looks at the first step alone, at backup marks alone, or only at marks that are
    // done.
    restoreMarked.plan.steps[2].restoreMark = Mark::intent;
    struct Row {
        int rule;
        std::optional<Entry> entry;
        JournalInfo journal;
        Verdict verdict;
    };
    // A phase value cast from a bare number. Its row pairs it with a committed journal, which
    // would be awaitingClose under active and finished under closed, so contradiction shows that
    // the odd phase isn't taken for either.
    const std::optional<Entry> odd = Entry{"t1", kPlan, static_cast<Phase>(7), "", ""};
    const Row rows[] = {
        {1, std::nullopt, journal(JournalKind::damaged), Verdict::journalDamaged},
        {2, std::nullopt, journal(JournalKind::present, TxState::committed), Verdict::unregisteredJournal},
        {2, std::nullopt, journal(JournalKind::neverStarted), Verdict::unregisteredJournal},
        {3, entry(Phase::closed), journal(JournalKind::damaged), Verdict::journalDamaged},
        {4, entry(Phase::active), journal(JournalKind::present, TxState::applying, txtest::shaOf("x")),
         Verdict::planMismatch},
        {4, entry(Phase::active), journal(JournalKind::present, TxState::applying, upper), Verdict::interrupted},
        {5, entry(Phase::prepared), journal(JournalKind::none), Verdict::neverStarted},
        {5, entry(Phase::prepared), journal(JournalKind::neverStarted), Verdict::neverStarted},
        {6, entry(Phase::prepared), journal(JournalKind::present, TxState::applying), Verdict::contradiction},
        {6, entry(Phase::prepared), journal(JournalKind::present, TxState::verifying), Verdict::contradiction},
        {6, entry(Phase::prepared), journal(JournalKind::present, TxState::committed), Verdict::contradiction},
        {6, entry(Phase::prepared), journal(JournalKind::present, TxState::blocked), Verdict::contradiction},
        {6, entry(Phase::prepared), journal(JournalKind::present, TxState::overrideAccepted), Verdict::contradiction},
        {7, entry(Phase::prepared), marked, Verdict::contradiction},
        {7, entry(Phase::prepared), restoreMarked, Verdict::contradiction},
        {8, entry(Phase::prepared), journal(JournalKind::present, TxState::rolledBack), Verdict::awaitingClose},
        {9, entry(Phase::prepared), journal(JournalKind::present, TxState::planned), Verdict::interrupted},
        {9, entry(Phase::prepared), journal(JournalKind::present, TxState::staging), Verdict::interrupted},
        {9, entry(Phase::prepared), journal(JournalKind::present, TxState::rollingBack), Verdict::interrupted},
        {10, entry(Phase::active), journal(JournalKind::none), Verdict::journalLost},
        {10, entry(Phase::active), journal(JournalKind::neverStarted), Verdict::journalLost},
        {11, entry(Phase::active), journal(JournalKind::present, TxState::blocked), Verdict::blocked},
        {12, entry(Phase::active), journal(JournalKind::present, TxState::committed), Verdict::awaitingClose},
        {12, entry(Phase::active), journal(JournalKind::present, TxState::rolledBack), Verdict::awaitingClose},
        {12, entry(Phase::active), journal(JournalKind::present, TxState::overrideAccepted), Verdict::awaitingClose},
        {13, entry(Phase::active), journal(JournalKind::present, TxState::verifying), Verdict::interrupted},
        {13, entry(Phase::active), journal(JournalKind::present, TxState::rollingBack), Verdict::interrupted},
        {14, entry(Phase::closed), journal(JournalKind::none), Verdict::finished},
        {15, entry(Phase::closed), journal(JournalKind::present, TxState::committed), Verdict::finished},
        {15, entry(Phase::closed), journal(JournalKind::present, TxState::overrideAccepted), Verdict::finished},
        {16, entry(Phase::closed), journal(JournalKind::neverStarted), Verdict::contradiction},
        {16, entry(Phase::closed), journal(JournalKind::present, TxState::staging), Verdict::contradiction},
        {17, odd, journal(JournalKind::present, TxState::committed), Verdict::contradiction},
    };
    for (const auto& row : rows) {
        const auto status = txregistry::reconcile(row.entry, row.journal);
        EXPECT_EQ(status.verdict, row.verdict) << "rule " << row.rule;
        // Compares with severityOf itself, so this proves only that reconcile passes the matching
        // severity on. The fixed expectations after the loop pin down what severityOf returns for
        // four verdicts.
        EXPECT_EQ(status.severity, txregistry::severityOf(row.verdict)) << "rule " << row.rule;
        EXPECT_EQ(status.registered, row.entry.has_value());
        // Holds for rows without an entry too, where the id can come only from the journal.
        EXPECT_EQ(status.id, "t1");
    }
    EXPECT_EQ(txregistry::severityOf(Verdict::finished), Severity::fine);
    EXPECT_EQ(txregistry::severityOf(Verdict::neverStarted), Severity::fine);
    EXPECT_EQ(txregistry::severityOf(Verdict::awaitingClose), Severity::needsRecovery);
    EXPECT_EQ(txregistry::severityOf(Verdict::journalLost), Severity::blocksChanges);
}

TEST(FolderStatus, EntryTexts) {
    JournalInfo present = journal(JournalKind::present, TxState::applying);
    // Builds the status by hand instead of through reconcile, so any verdict can be paired with
    // any journal. The status shares ownership of its own copy of the info, and later changes to
    // the original don't reach it.
    auto text = [&](Verdict verdict, const JournalInfo& info) {
        txregistry::EntryStatus status;
        status.id = "t1";
        status.verdict = verdict;
        status.journal = std::make_shared<const JournalInfo>(info);
        return txregistry::describeEntry(status);
    };
    EXPECT_EQ(text(Verdict::interrupted, present), "Interrupted and waiting to be restored: Test change");
    // The info passed here carries the same named plan as the one above, yet the text ends in the
    // id: with no journal found, the plan's name isn't used.
    EXPECT_EQ(text(Verdict::journalLost, journal(JournalKind::none)),
              "A transaction that had started changing the game folder has lost its journal. No changes are "
              "allowed until this is resolved: t1");
    // An empty plan name falls back to the id, so the text never ends in nothing after the colon.
    JournalInfo unnamed = present;
    unnamed.plan.name.clear();
    EXPECT_EQ(text(Verdict::awaitingClose, unnamed), "Finished, waiting to be closed in the register: t1");
    // For a damaged journal the text points at the faulty file and adds the kind of damage in
    // brackets, in place of the plan's name or the id.
    JournalInfo damaged = journal(JournalKind::damaged);
    damaged.damage = txjournal::Damage::mismatch;
    damaged.faultPath = "/g/.vintrel/journal/t1.state.json";
    EXPECT_EQ(text(Verdict::journalDamaged, damaged),
              "The transaction journal is damaged and was left untouched. No changes are allowed until it has been "
              "dealt with: /g/.vintrel/journal/t1.state.json (mismatch)");
}

// A folder without a register is a normal state and not an error: the read succeeds and changes
// are allowed. The folder's description is empty because there is nothing to report, while the
// register's own description still has a sentence.
TEST(FolderStatus, UntouchedFolderAllowsChanges) {
    Game game;
    txregistry::FolderStatus status;
    ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
    EXPECT_TRUE(status.changesAllowed);
    EXPECT_EQ(status.reg.condition, txregistry::kAbsent);
    EXPECT_TRUE(status.transactions.empty());
    EXPECT_EQ(txregistry::describeFolderStatus(status), "");
    EXPECT_EQ(txregistry::describeRegister(status.reg), "No transactions have been registered for this game folder.");
}

TEST(FolderStatus, RegisteredAndJournalledTransactions) {
    Game game;
    // t3 prepared without journal files: never started and fine.
    {
        // Lives only inside this block, so the register is no longer held open when the status is
        // read and the journals are created below.
        std::unique_ptr<txregistry::OpenRegister> reg;
        ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
        ASSERT_TRUE(reg->add("20260101_090000_0003", kPlan));
    }
    txregistry::FolderStatus status;
    ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
    ASSERT_EQ(status.transactions.size(), 1u);
    EXPECT_EQ(status.transactions[0].verdict, Verdict::neverStarted);
    // The journal pointer is set even though no journal files exist; it then holds kind none and
    // the id taken from the entry.
    EXPECT_EQ(status.transactions[0].journal->kind, JournalKind::none);
    EXPECT_EQ(status.transactions[0].journal->id, "20260101_090000_0003");
    EXPECT_TRUE(status.changesAllowed);
    EXPECT_EQ(txregistry::describeFolderStatus(status), "");

    // Two live journals that stop in states needing recovery: newer first, no trailing line end.
    for (const char* id : {"20260101_100000_0001", "20260101_110000_0002"}) {
        // Each plan gets a name with its id in it, so the description checked below shows which
        // transaction it speaks of.
        txengine::Plan plan = txtest::samplePlan(id);
        plan.name = std::string("Change ") + id;
        std::unique_ptr<txjournal::Journal> journal;
        // The first journal blocks the second one's creation until it is set aside.
        ASSERT_TRUE(txjournal::Journal::create(game.ops, game.dir, plan, journal)) << id;
        ASSERT_TRUE(journal->setState(TxState::staging));
        // True for the id ending in 0001 only. The second journal stays in staging when its object
        // goes away, which is what an interrupted run leaves on disk.
        if (std::string(id).back() == '1') {
            // Let it finish rolling back and close it, so the second may be created.
            ASSERT_TRUE(journal->setState(TxState::rollingBack));
            ASSERT_TRUE(journal->setState(TxState::rolledBack));
        }
    }
    ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
    // Three and not four: reading into a status that already held one transaction replaces its
    // list instead of adding to it.
    ASSERT_EQ(status.transactions.size(), 3u);
    EXPECT_EQ(status.transactions[0].id, "20260101_110000_0002");
    EXPECT_EQ(status.transactions[0].verdict, Verdict::interrupted);
    // A rolled back journal is awaitingClose while its entry is prepared or active, so finished
    // shows that reaching rolledBack also closed the entry in the register.
    EXPECT_EQ(status.transactions[1].verdict, Verdict::finished);
    EXPECT_EQ(status.transactions[2].verdict, Verdict::neverStarted);
    EXPECT_TRUE(status.changesAllowed);
    // Only the interrupted transaction gets a line; the finished one and the one never started add
    // nothing.
    EXPECT_EQ(txregistry::describeFolderStatus(status),
              "Interrupted and waiting to be restored: Change 20260101_110000_0002");

    // A journal without a register entry blocks every change, even a complete one; so do stray files.
    {
        std::unique_ptr<txregistry::OpenRegister> reg;
        ASSERT_TRUE(txregistry::openRegister(game.ops, game.dir, reg));
        // The register is saved whole, so leaving one entry out of the list removes it. The
        // journal files of that transaction stay where they are.
        std::vector<Entry> kept;
        for (const auto& e : reg->entries())
            if (e.id != "20260101_100000_0001") kept.push_back(e);
        ASSERT_TRUE(reg->saveRegister(kept));
    }
    game.write(".vintrel/journal/x.json", "{}");
    ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
    EXPECT_FALSE(status.changesAllowed);
    ASSERT_EQ(status.transactions.size(), 4u);
    // The stray file is listed under its file name. Ids run in descending order and a letter sorts
    // after digits, so x.json comes before 110000, 100000 and 090000, which puts the unregistered
    // journal at index 2.
    EXPECT_EQ(status.transactions[0].id, "x.json");
    EXPECT_EQ(status.transactions[0].verdict, Verdict::journalDamaged);
    EXPECT_EQ(status.transactions[2].id, "20260101_100000_0001");
    EXPECT_EQ(status.transactions[2].verdict, Verdict::unregisteredJournal);
    EXPECT_EQ(status.transactions[2].journal->plan.state, TxState::rolledBack);
}

TEST(FolderStatus, UnusableRegisterComesFirst) {
    Game game;
    txengine::Plan plan = txtest::samplePlan("20260101_100000_0001");
    std::unique_ptr<txjournal::Journal> journal;
    ASSERT_TRUE(txjournal::Journal::create(game.ops, game.dir, plan, journal));
    ASSERT_TRUE(journal->setState(TxState::staging));
    // Creating the journal also made the register. With only the register removed, its absence
    // counts as lost and not as kAbsent, as it did for the untouched folder.
    fs::remove(game.dir / ".vintrel/transactions.json");

    txregistry::FolderStatus status;
    ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
    EXPECT_FALSE(status.changesAllowed);
    EXPECT_EQ(status.reg.damage, txregistry::kDamageLost);
    // Joined part by part so that the separators are the platform's own, as in the expected text.
    const std::string registerPath = (game.dir / ".vintrel" / "transactions.json").string();
    // The register's line comes first, then one line per transaction. The journal stopped in
    // staging, but without an entry it is reported as unregistered and not as interrupted.
    EXPECT_EQ(txregistry::describeFolderStatus(status),
              "The transaction register is missing although transactions have been run here. No changes are "
              "allowed until this has been dealt with: " +
                  registerPath +
                  " (lost)\nA journal exists for a transaction that is not in the register. No changes are allowed "
                  "until this is resolved: Test change");

    // An empty register file is told apart from a missing one: it is called damaged, with its own
    // word in brackets.
    game.write(".vintrel/transactions.json", "");
    ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, status));
    EXPECT_EQ(txregistry::describeRegister(status.reg),
              "The transaction register is damaged and was left untouched. No changes are allowed until it has been "
              "dealt with: " +
                  registerPath + " (empty)");
}

TEST(FolderStatus, ListingFailureIsTheOnlyFailure) {
    Game game;
    // A plain file where the journal folder belongs makes listing impossible. Damage to single
    // journals or to the register is reported inside a successful read; here the call itself
    // fails.
    game.write(".vintrel/journal", "a file in the folder's place");
    txregistry::FolderStatus status;
    const fileops::Status result = txregistry::readFolderStatus(game.ops, game.dir, status);
    EXPECT_TRUE(txjournal::isJournalError(result, txjournal::Errc::damaged));
    // A failed read still leaves changes forbidden, so a caller that looks only at the status
    // doesn't go ahead.
    EXPECT_FALSE(status.changesAllowed);
    EXPECT_TRUE(status.transactions.empty());
}
