/*
 * Pins down the rules behind the txjournal records: which state may follow which, how enum values
 * are named, what an id may hold, which marks fit a step, when a plan satisfies the guard of a
 * state, how errors and paths are built, and how records are ordered. The tests go through tables
 * or whole ranges of values, so a changed rule shows as one row that no longer matches. States are
 * also addressed by number, so renumbering them breaks these tests even when the names stay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "txn/tx_records.h"
#include "txn_fixture.h"

using txengine::StepType;
using txjournal::FolderMark;
using txjournal::Mark;
using txjournal::TxState;

TEST(TxRecords, StateMachineTable) {
    // The numbers are positions in the list of state names of the next test, such as 4 for
    // committed and 7 for blocked. A pair missing here must be refused: no row starts with 4, 6 or
    // 8, so the three final states have no way out, and no pair repeats a number, so a state never
    // follows itself.
    const std::set<std::pair<int, int>> allowed = {
        {0, 1}, {0, 5},          // planned
        {1, 2}, {1, 5},          // staging
        {2, 3}, {2, 5}, {2, 7},  // applying
        {3, 4}, {3, 5}, {3, 7},  // verifying
        {5, 6}, {5, 7},          // rolling_back
        {7, 5}, {7, 8},          // blocked
    };
    for (int from = 0; from < txjournal::kTxStateCount; ++from)
        for (int to = 0; to < txjournal::kTxStateCount; ++to)
            EXPECT_EQ(txjournal::isAllowedTransition(static_cast<TxState>(from), static_cast<TxState>(to)),
                      allowed.count({from, to}) == 1)
                << txjournal::stateName(from) << " -> " << txjournal::stateName(to);
    EXPECT_TRUE(txjournal::isFinalState(TxState::committed));
    EXPECT_TRUE(txjournal::isFinalState(TxState::rolledBack));
    EXPECT_TRUE(txjournal::isFinalState(TxState::overrideAccepted));
    // Blocked still has two ways out, back to rolling_back (7 to 5) and on to override_accepted (7
    // to 8), which is why it does not count as final.
    EXPECT_FALSE(txjournal::isFinalState(TxState::blocked));
}

TEST(TxRecords, NamesAndUnknownValues) {
    const char* states[] = {"planned",   "staging",     "applying", "verifying",        "committed",
                            "rolling_back", "rolled_back", "blocked", "override_accepted"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(txjournal::stateName(i), states[i]);
        TxState parsed{};
        ASSERT_TRUE(txjournal::parseStateName(states[i], parsed));
        EXPECT_EQ(static_cast<int>(parsed), i);
    }
    // Nine states take the numbers 0 to 8, so 9 and -1 lie just outside on either side and must
    // give a placeholder instead of reading past the names.
    EXPECT_EQ(txjournal::stateName(9), "?");
    EXPECT_EQ(txjournal::stateName(-1), "?");
    EXPECT_EQ(txjournal::stepTypeName(StepType::remove), "remove");
    EXPECT_EQ(txjournal::stepTypeName(3), "?");
    EXPECT_EQ(txjournal::folderMarkName(FolderMark::left), "left");
    EXPECT_EQ(txjournal::folderMarkName(5), "?");
    EXPECT_EQ(txjournal::markLetter(static_cast<Mark>(7)), 'd');
    EXPECT_EQ(txjournal::damageName(11), "unproven");
    EXPECT_EQ(txjournal::damageName(12), "?");
}

TEST(TxRecords, IdRule) {
    EXPECT_TRUE(txjournal::isValidId("20260101_120000_abcd"));
    EXPECT_TRUE(txjournal::isValidId("A-z_09"));
    EXPECT_TRUE(txjournal::isValidId(std::string(80, 'a')));
    EXPECT_FALSE(txjournal::isValidId(std::string(81, 'a')));
    EXPECT_FALSE(txjournal::isValidId(""));
    for (const char* bad : {"a.b", "a b", "a/b", "..", "a\\b", "\xc3\xa9"}) EXPECT_FALSE(txjournal::isValidId(bad)) << bad;
    // Each byte alone, between two allowed ones, and last: the neighbours of
    // each allowed range ("/", ":", "@", "[", "`", "{", ...) are refused.
    const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // A string built with a count keeps the zero byte, so b = 0 tests a NUL inside an id and not
    // the empty id. The 79 letters plus one byte make exactly the longest allowed length of 80, so
    // only that last byte can cause a refusal.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool ok = allowed.find(c) != std::string::npos;
        EXPECT_EQ(txjournal::isValidId(std::string(1, c)), ok) << b;
        EXPECT_EQ(txjournal::isValidId(std::string("a") + c + "b"), ok) << b;
        EXPECT_EQ(txjournal::isValidId(std::string(79, 'a') + c), ok) << b;
    }
}

TEST(TxRecords, MarksFitTheStepType) {
    struct Row {
        StepType type;
        Mark backup, next;
        bool fits;
    };
    // A create has nothing to back up, so its backup mark stays pending; a remove writes nothing
    // new, so its new mark does. A replace needs its backup done before the new mark may leave
    // pending: done with intent fits, intent with intent does not.
    const Row rows[] = {
        {StepType::create, Mark::pending, Mark::done, true},
        {StepType::create, Mark::intent, Mark::pending, false},
        {StepType::remove, Mark::done, Mark::pending, true},
        {StepType::remove, Mark::done, Mark::intent, false},
        {StepType::replace, Mark::intent, Mark::intent, false},
        {StepType::replace, Mark::done, Mark::intent, true},
        {StepType::replace, Mark::intent, Mark::pending, true},
        {StepType::replace, Mark::pending, Mark::done, false},
    };
    for (const auto& row : rows) {
        txengine::Step step;
        step.type = row.type;
        step.backupMark = row.backup;
        step.newMark = row.next;
        EXPECT_EQ(txjournal::marksFit(step), row.fits);
    }
}

TEST(TxRecords, GuardsOnTheRecord) {
    txengine::Plan plan = txtest::samplePlan();
    EXPECT_FALSE(txjournal::guardHolds(plan, TxState::verifying));
    EXPECT_TRUE(txjournal::guardHolds(plan, TxState::rolledBack));  // nothing touched
    // The marks now say that all three steps were carried out: the first backed up and written,
    // the second only written, the third only backed up. The folder's mark is left alone, so the
    // next check fails for that reason only.
    plan.steps[0].backupMark = plan.steps[0].newMark = Mark::done;
    plan.steps[1].newMark = Mark::done;
    plan.steps[2].backupMark = Mark::done;
    EXPECT_FALSE(txjournal::guardHolds(plan, TxState::committed));  // the folder is not done
    plan.dirs[0].mark = FolderMark::done;
    EXPECT_TRUE(txjournal::guardHolds(plan, TxState::verifying));
    EXPECT_TRUE(txjournal::guardHolds(plan, TxState::committed));
    EXPECT_FALSE(txjournal::guardHolds(plan, TxState::rolledBack));
    plan.steps[1].restoreMark = Mark::intent;
    EXPECT_FALSE(txjournal::guardHolds(plan, TxState::committed));  // touched by a roll-back
    // Restoring the steps is not enough for rolledBack: a folder that the plan made must be marked
    // removed as well.
    for (auto& step : plan.steps) step.restoreMark = Mark::done;
    EXPECT_FALSE(txjournal::guardHolds(plan, TxState::rolledBack));  // folder still done
    plan.dirs[0].mark = FolderMark::removed;
    EXPECT_TRUE(txjournal::guardHolds(plan, TxState::rolledBack));
}

TEST(TxRecords, PlanAssignmentTakesThePersistentMembersOnly) {
    txengine::Plan made = txtest::samplePlan();
    made.sources = {"/work/a", "/work/b", {}};
    made.newBytes = 10;
    txengine::Plan journalCopy;
    // Assigned after construction on purpose: initialising from made would call the copy
    // constructor and not the assignment operator under test.
    journalCopy = made;
    EXPECT_TRUE(journalCopy.samePersistent(made));
    EXPECT_TRUE(journalCopy.sources.empty());
    EXPECT_EQ(journalCopy.newBytes, 0u);
    EXPECT_TRUE(made.persistent().sources.empty());
    EXPECT_EQ(journalCopy.stepCount(), 3u);
}

TEST(TxRecords, ErrorCategory) {
    const fileops::Status status = txjournal::journalError(txjournal::Errc::exists, "/g/x.plan.json");
    EXPECT_EQ(status.op, 20);
    EXPECT_STREQ(status.code.category().name(), "txjournal");
    EXPECT_EQ(status.code.message(), "a transaction journal with that id already exists");
    EXPECT_EQ(status.path, "/g/x.plan.json");
    EXPECT_TRUE(status.path2.empty());
    EXPECT_EQ(txjournal::makeErrorCode(9).message(), "unknown error");
    EXPECT_TRUE(txjournal::isJournalError(status, txjournal::Errc::exists));
    EXPECT_EQ(txjournal::planPath("/g", "x"), "/g/.vintrel/journal/x.plan.json");
    EXPECT_EQ(txjournal::statePath("/g", "x"), "/g/.vintrel/journal/x.state.json");
    EXPECT_EQ(txjournal::backupFolder("/g", "x"), "/g/.vintrel/backup/x");
    // An id that breaks the id rule is not put into the path; the fixed name "invalid" takes its
    // place, so the result stays below the working folder.
    EXPECT_EQ(txjournal::backupFolder("/g", "../.."), "/g/.vintrel/backup/invalid");
    EXPECT_EQ(txjournal::stagingFolder("/g", "a/../../b"), "/g/.vintrel/staging/invalid");
}

// Newest first puts records in the order a stable sort by descending id gives,
// whatever order they came in, moving records with their contents.
TEST(TxRecords, NewestFirstIsAStableSortByDescendingId) {
    struct Record {
        std::string id;
        std::string payload;
    };
    const std::vector<std::vector<std::string>> orders = {
        {},
        {"a"},
        {"c", "b", "a"},                                   // already in order
        {"a", "b", "c", "d", "e"},                         // reversed
        {"2026", "20260101", "20260101_1"},                // reversed, each id the beginning of the next
        {"a", "b", "b", "c"},                              // oldest first, but an id twice
        {"a", "b", "d", "c"},                              // oldest first but for the last two
        {"b", "c", "a"},                                   // oldest first but for the last
        {"b", "a", "b", "c", "a", "b"},                    // equal ids keep their order
        {"20260101_1", "20260101_10", "20260101", "2026"}, // a longer id before its beginning
        {"d", "a", "e", "c", "b", "f", "a", "z", "m"},     // several cycles
    };
    for (const auto& ids : orders) {
        std::vector<Record> records, expected;
        // The payload carries the input position, which shows whether equal ids changed places.
        // The ids a, b, b, c become a#0, b#1, b#2, c#3 and must come out as c#3, b#1, b#2, a#0.
        for (std::size_t i = 0; i < ids.size(); ++i) records.push_back({ids[i], ids[i] + "#" + std::to_string(i)});
        expected = records;
        std::stable_sort(expected.begin(), expected.end(), [](const Record& a, const Record& b) { return a.id > b.id; });
        txjournal::sortNewestFirst(records);
        ASSERT_EQ(records.size(), expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].id, expected[i].id);
            EXPECT_EQ(records[i].payload, expected[i].payload);
        }
    }
}
