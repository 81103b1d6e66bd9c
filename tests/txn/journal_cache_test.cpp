// The kept judgements of journals against a fresh full read, over random
// histories of finished, interrupted and damaged transactions, files left by
// killed writes, and journals edited by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "support/faulty_fileops.h"
#include "foundation/sha256.h"
#include "txn/canonical_json.h"
#include "txn/folder_status.h"
#include "txn/journal_cache.h"
#include "txn/plan_files.h"
#include "txn/txengine.h"
#include "txn/txjournal.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using txjournal::JournalInfo;
using txjournal::Mark;
using txjournal::TxState;

namespace {

// Everything a judgement says, as one text.
std::string judgementText(const JournalInfo& info) {
    std::string text = info.id + "|" + std::to_string(static_cast<int>(info.kind)) + "|" +
                       std::to_string(static_cast<int>(info.damage)) + "|" +
                       std::to_string(static_cast<int>(info.file)) + "|" + info.message + "|" +
                       info.faultPath.string() + "|" + info.planChecksum + "|" + txjournal::describeJournal(info);
    if (info.kind == txjournal::JournalKind::present)
        text += "|" + txjournal::writePlan(info.plan) + "|" + txjournal::writeState(info.plan, info.planChecksum);
    return text;
}

// Everything a status says: the register as loaded, each transaction with
// its entry and judgement, and the user's text.
std::string statusText(const txregistry::FolderStatus& status) {
    std::string text = status.changesAllowed ? "allowed\n" : "refused\n";
    const txregistry::Register& reg = status.reg;
    text += std::to_string(reg.condition) + " " + std::to_string(reg.damage) + " " + reg.detail + " " +
            std::to_string(reg.seq) + (reg.pending ? " pending " : " ") + reg.path.string() + "\n";
    auto entryText = [](const txregistry::Entry& e) {
        return e.id + "|" + e.plan + "|" + txregistry::phaseName(e.phase) + "|" + e.created + "|" + e.outcome;
    };
    for (const auto& e : reg.entries) text += "entry " + entryText(e) + "\n";
    for (const auto& t : status.transactions)
        text += t.id + " " + std::to_string(static_cast<int>(t.verdict)) + " " +
                std::to_string(static_cast<int>(t.severity)) + (t.registered ? " registered " : " ") +
                entryText(*t.entry) + " " + judgementText(*t.journal) + "\n";
    return text + txregistry::describeFolderStatus(status);
}

class JournalCacheTest : public ::testing::Test {
protected:
    void SetUp() override { txjournal::JournalCache::setSettleTime(30'000'000); }
    void TearDown() override { txjournal::JournalCache::setSettleTime(3'000'000'000LL); }
};

TEST_F(JournalCacheTest, KeptJudgementsAgreeWithAFullReadOverRandomHistories) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        txtest::Game game;
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        const fs::path folder = txjournal::journalFolder(game.dir);
        fs::create_directories(folder);
        std::vector<std::string> ids;
        // The fresh read goes through another file layer, which keeps nothing.
        testsupport::ForwardingFileOps fresh(game.ops);
        const TxState states[] = {TxState::committed, TxState::rolledBack, TxState::applying,
                                  TxState::planned,   TxState::blocked,    TxState::rollingBack};

        for (int round = 0; round < 120; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::size_t action = ids.empty() ? 0 : pick(10);
            if (action <= 2) {
                // A transaction in some state, written as the engine writes it.
                char id[32];
                std::snprintf(id, sizeof id, "20260101_%06d_%04x", round, static_cast<unsigned>(random() & 0xffff));
                txengine::Plan plan = txtest::samplePlan(id);
                std::string checksum;
                const std::string planText = txjournal::writePlan(plan, &checksum);
                plan.state = states[pick(6)];
                plan.seq = 1 + static_cast<std::int64_t>(pick(9));
                if (plan.state == TxState::committed || plan.state == TxState::applying) {
                    for (auto& step : plan.steps) {
                        step.backupMark = Mark::done;
                        step.newMark = Mark::done;
                    }
                    for (auto& dir : plan.dirs) dir.mark = txjournal::FolderMark::done;
                }
                std::ofstream(txjournal::planPath(game.dir, id), std::ios::binary) << planText;
                std::ofstream(txjournal::statePath(game.dir, id), std::ios::binary)
                    << txjournal::writeState(plan, checksum);
                ids.push_back(id);
            } else {
                const std::string& id = ids[pick(ids.size())];
                const fs::path file = pick(2) ? txjournal::planPath(game.dir, id) : txjournal::statePath(game.dir, id);
                std::error_code ec;
                switch (action) {
                    case 3: {  // one byte changed in place: same file, same size
                        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                        if (!f) break;
                        const auto size = fs::file_size(file, ec);
                        if (ec || size == 0) break;
                        f.seekp(static_cast<std::streamoff>(pick(static_cast<std::size_t>(size))));
                        f.put(static_cast<char>('0' + pick(10)));
                        break;
                    }
                    case 4:  // a write torn by a kill
                        if (fs::exists(file)) fs::resize_file(file, fs::file_size(file) / 2, ec);
                        break;
                    case 5:  // a file lost
                        fs::remove(file, ec);
                        break;
                    case 6:  // the side file of a killed state write
                        std::ofstream(txjournal::withNewSuffix(file), std::ios::binary) << "{";
                        break;
                    case 7:  // the side file's removal
                        fs::remove(txjournal::withNewSuffix(file), ec);
                        break;
                    case 8: {  // another journal's file moved over this one
                        const std::string& other = ids[pick(ids.size())];
                        const fs::path from = file.string().find(".plan.") != std::string::npos
                                                  ? txjournal::planPath(game.dir, other)
                                                  : txjournal::statePath(game.dir, other);
                        if (fs::exists(from) && from != file) {
                            fs::copy_file(from, file.string() + ".tmp", fs::copy_options::overwrite_existing, ec);
                            fs::rename(file.string() + ".tmp", file, ec);
                        }
                        break;
                    }
                    default:  // time passes: what was written settles
                        std::this_thread::sleep_for(std::chrono::milliseconds(40));
                        break;
                }
            }
            std::vector<JournalInfo> kept, full;
            ASSERT_TRUE(txjournal::listJournals(game.ops, game.dir, kept));
            ASSERT_TRUE(txjournal::listJournals(fresh, game.dir, full));
            ASSERT_EQ(kept.size(), full.size());
            for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(judgementText(kept[i]), judgementText(full[i]));
            txregistry::FolderStatus keptStatus, fullStatus;
            ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, keptStatus));
            ASSERT_TRUE(txregistry::readFolderStatus(fresh, game.dir, fullStatus));
            ASSERT_EQ(statusText(keptStatus), statusText(fullStatus));
        }
        txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(game.ops, game.dir);
        ASSERT_NE(cache, nullptr);
        EXPECT_GT(cache->reused(), 0u);
        EXPECT_EQ(txjournal::JournalCache::forFolder(fresh, game.dir), nullptr);
    }
}

// A process list that, at each process check of a running change, reads the
// folder's status through the program's file layer (kept judgements and the
// engine's hold) and through another layer (a fresh full read), and records
// any difference and how many journals the kept read examined.
class ComparingLister : public procguard::ProcessLister {
public:
    fs::path game;
    fileops::FileOps* real = nullptr;
    int blockFrom = 0;  // from this check on (1-based) the game runs; 0 never
    int calls = 0;
    std::vector<std::string> differences;
    std::size_t mostExamined = 0;  // the most journals one kept read examined

    void compare(const std::string& where) {
        testsupport::ForwardingFileOps fresh(*real);
        txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(*real, game);
        const std::size_t before = cache->examined();
        txregistry::FolderStatus kept, full;
        const bool keptRead = txregistry::readFolderStatus(*real, game, kept).isOk();
        mostExamined = std::max(mostExamined, cache->examined() - before);
        const bool fullRead = txregistry::readFolderStatus(fresh, game, full).isOk();
        if (keptRead != fullRead || statusText(kept) != statusText(full))
            differences.push_back(where + ":\n" + statusText(kept) + "--- full read:\n" + statusText(full));
    }

    bool list(std::vector<procguard::ProcessInfo>& out, std::error_code&) override {
        ++calls;
        compare("process check " + std::to_string(calls));
        out.clear();
        out.push_back({1, "init", true, "/sbin/init"});
        if (blockFrom > 0 && calls >= blockFrom) out.push_back({4242, "GTA5.exe", true, game / "GTA5.exe"});
        return true;
    }
};

// Within a hold a status read is answered from the last one only while the
// program has written neither a journal nor the register since: the read
// after each kind of write is a fresh one, and every read agrees with a full
// read through another file layer.
TEST_F(JournalCacheTest, StatusKeptWithinAHoldIsDroppedByEachWriteOfTheProgram) {
    txtest::Game game;
    testsupport::ForwardingFileOps fresh(game.ops);
    ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
    txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(game.ops, game.dir);
    ASSERT_NE(cache, nullptr);
    auto hold = txjournal::JournalCache::hold(game.ops, game.dir);
    // Whether the read was answered from the kept status.
    const auto read = [&](const std::string& where) {
        const std::size_t before = cache->statusesReused();
        txregistry::FolderStatus kept, full;
        EXPECT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, kept)) << where;
        EXPECT_TRUE(txregistry::readFolderStatus(fresh, game.dir, full)) << where;
        EXPECT_EQ(statusText(kept), statusText(full)) << where;
        return cache->statusesReused() > before;
    };
    EXPECT_FALSE(read("first read"));
    EXPECT_TRUE(read("nothing written"));

    const std::string other = "20250101_000000_0001", checksum = sha256BufferHex("another plan");
    std::unique_ptr<txjournal::Journal> journal;
    struct Write {
        const char* what;
        std::function<fileops::Status()> write;
    };
    const std::vector<Write> writes = {
        {"a register entry added",
         [&] {
             std::unique_ptr<txregistry::OpenRegister> reg;
             if (auto st = txregistry::openRegister(game.ops, game.dir, reg); !st) return st;
             return reg->add(other, checksum);
         }},
        {"a register entry closed",
         [&] {
             std::unique_ptr<txregistry::OpenRegister> reg;
             if (auto st = txregistry::openRegister(game.ops, game.dir, reg); !st) return st;
             return reg->close(other, checksum, "rolledBack");
         }},
        {"a journal created", [&] { return txjournal::Journal::create(game.ops, game.dir, txtest::samplePlan(), journal); }},
        {"a journal's state saved", [&] { return journal->setState(TxState::staging); }},
    };
    for (const Write& write : writes) {
        ASSERT_TRUE(write.write()) << write.what;
        EXPECT_FALSE(read(std::string("after ") + write.what)) << write.what;
        EXPECT_TRUE(read(std::string("again after ") + write.what)) << write.what;
    }
    // A status that rests on more than the records is not kept: a journal
    // whose state file is gone is judged by the game folder's files too.
    fs::remove(journal->statePath());
    hold.reset();
    hold = txjournal::JournalCache::hold(game.ops, game.dir);
    EXPECT_FALSE(read("journal without its state file"));
    EXPECT_FALSE(read("again, journal without its state file"));
    // Nothing is kept once the hold ends.
    hold.reset();
    EXPECT_FALSE(read("no hold"));
    EXPECT_FALSE(read("again, no hold"));
}

// While an engine holds the folder's lock, the journals of transactions that
// were finished when it started are not looked at again, yet every status
// read inside a change, a recovery and a change after it agrees with a full
// read; once the engine is gone, a journal edited by hand is judged afresh.
TEST_F(JournalCacheTest, StatusReadsWhileTheLockIsHeldAgreeWithAFullRead) {
    enginetest::Scene s;
    ComparingLister lister;
    lister.game = s.game;
    lister.real = &s.real;
    const auto change = [&](int n) {
        const fs::path source = s.work / ("v" + std::to_string(n));
        std::ofstream(source, std::ios::binary) << "version " << n;
        std::unique_ptr<txengine::Engine> engine;
        EXPECT_EQ(txengine::Engine::open(s.real, s.game, engine, &lister).kind, 0);
        if (!engine) return txengine::TxResult{};
        lister.compare("opened for change " + std::to_string(n));
        txengine::Plan plan;
        EXPECT_TRUE(engine->makePlan({"repair", "change " + std::to_string(n), {{0, "data/a.txt", source}}}, plan));
        const txengine::TxResult result = engine->run(plan);
        lister.compare("after change " + std::to_string(n));
        return result;
    };
    int checksPerChange = 0;
    for (int n = 0; n < 6; ++n) {
        const int before = lister.calls;
        ASSERT_EQ(change(n).kind, txengine::TxResult::made);
        checksPerChange = lister.calls - before;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the history settles

    // A program that starts during the next change interrupts it; recovery
    // in a later engine undoes it.
    lister.blockFrom = lister.calls + checksPerChange;  // its last check
    ASSERT_EQ(change(6).kind, txengine::TxResult::interrupted);
    lister.blockFrom = 0;
    {
        std::unique_ptr<txengine::Engine> engine;
        ASSERT_EQ(txengine::Engine::open(s.real, s.game, engine, &lister).kind, 1);
        lister.compare("opened for recovery");
        EXPECT_EQ(engine->recoverInterrupted().kind, 1);
        lister.compare("after recovery");
    }
    lister.mostExamined = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // all of it settles
    txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(s.real, s.game);
    const std::size_t judgedBefore = cache->judged(), readingsBefore = cache->readings();
    ASSERT_EQ(change(7).kind, txengine::TxResult::made);
    // Judgements kept from before the engine serve its first read: each
    // listing of the journal folder judges at most one journal afresh (the
    // change's own, written meanwhile, or at the first read the journal of
    // the recovery, which has settled since).
    EXPECT_LE(cache->judged() - judgedBefore, cache->readings() - readingsBefore);
    for (const auto& difference : lister.differences) ADD_FAILURE() << difference;
    // The first read of each engine checks every journal; after it only the
    // change's own journal is looked at.
    EXPECT_LE(lister.mostExamined, 1u);
    EXPECT_EQ(testsupport::readAll(s.game / "data/a.txt"), "version 7");

    // No engine now: a finished journal edited by hand (same size, one byte)
    // is judged afresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::vector<JournalInfo> journals;
    ASSERT_TRUE(txjournal::listJournals(s.real, s.game, journals));
    ASSERT_EQ(journals.size(), 8u);
    const fs::path state = journals.back().statePath;
    std::string text = testsupport::readAll(state);
    const std::size_t at = text.find("committed");
    ASSERT_NE(at, std::string::npos);
    text[at] = 'C';
    std::ofstream(state, std::ios::binary | std::ios::trunc) << text;
    lister.compare("after a hand edit");
    ASSERT_EQ(lister.differences.size(), 0u) << lister.differences.front();
    txregistry::FolderStatus status;
    ASSERT_TRUE(txregistry::readFolderStatus(s.real, s.game, status));
    EXPECT_FALSE(status.changesAllowed);
}

// Within a hold the whole status is kept between reads while the program
// writes neither a journal nor the register: those reads, and every read
// after one of its writes, agree with a full read; a journal or register
// edited by hand between two changes is seen by the next engine.
TEST_F(JournalCacheTest, StatusKeptWithinAChangeAgreesWithAFullReadAndHandEditsBetweenChangesShow) {
    enginetest::Scene s;
    ComparingLister lister;
    lister.game = s.game;
    lister.real = &s.real;
    txjournal::JournalCache* cache = nullptr;
    int version = 0;
    // One change, its status compared with a full read at every process
    // check, after opening and after the change; its result and how many
    // reads were answered from a kept status.
    const auto change = [&](txengine::TxResult::Kind& kind, std::size_t& reused) {
        const fs::path source = s.work / ("w" + std::to_string(++version));
        std::ofstream(source, std::ios::binary) << "w " << version;
        std::unique_ptr<txengine::Engine> engine;
        const int opened = txengine::Engine::open(s.real, s.game, engine, &lister).kind;
        cache = txjournal::JournalCache::forFolder(s.real, s.game);
        const std::size_t reusedBefore = cache->statusesReused();
        lister.compare("opened for change " + std::to_string(version));
        if (opened != 0 || !engine) {
            kind = txengine::TxResult::notMade;
            reused = 0;
            return opened;
        }
        txengine::Plan plan;
        EXPECT_TRUE(engine->makePlan({"repair", "w " + std::to_string(version), {{0, "data/a.txt", source}}}, plan));
        kind = engine->run(plan).kind;
        lister.compare("after change " + std::to_string(version));
        reused = cache->statusesReused() - reusedBefore;
        return opened;
    };
    txengine::TxResult::Kind kind{};
    std::size_t reused = 0;
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(change(kind, reused), 0);
        ASSERT_EQ(kind, txengine::TxResult::made);
        // Between opening and the first journal write nothing is written:
        // those reads are answered from the first.
        EXPECT_GE(reused, 2u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));

    // Hand edits between two changes, each undone afterwards: a finished
    // journal's state, the register, and a journal file that appears.
    std::vector<JournalInfo> journals;
    ASSERT_TRUE(txjournal::listJournals(s.real, s.game, journals));
    ASSERT_EQ(journals.size(), 3u);
    const fs::path state = journals[1].statePath;
    const fs::path registerFile = txregistry::registerPath(s.game);
    const fs::path stray = txjournal::planPath(s.game, "20200101_000000_0001");
    std::string stateText, registerText;  // as they were before the edit
    struct Edit {
        const char* what;
        std::function<void()> make, undo;
    };
    const std::vector<Edit> edits = {
        {"a finished journal's state edited",
         [&] {
             stateText = testsupport::readAll(state);
             std::string text = stateText;
             text[text.find("committed")] = 'C';
             std::ofstream(state, std::ios::binary | std::ios::trunc) << text;
         },
         [&] { std::ofstream(state, std::ios::binary | std::ios::trunc) << stateText; }},
        {"the register edited",
         [&] {
             registerText = testsupport::readAll(registerFile);
             std::string text = registerText;
             text[text.find("closed")] = 'C';
             std::ofstream(registerFile, std::ios::binary | std::ios::trunc) << text;
         },
         [&] { std::ofstream(registerFile, std::ios::binary | std::ios::trunc) << registerText; }},
        {"a journal's plan file without its transaction",
         [&] { std::ofstream(stray, std::ios::binary) << testsupport::readAll(journals[0].planPath); },
         [&] { fs::remove(stray); }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        edit.make();
        // The next engine finds the folder blocked, as a full read does.
        ASSERT_EQ(change(kind, reused), 2);
        edit.undo();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ASSERT_EQ(change(kind, reused), 0);
        EXPECT_EQ(kind, txengine::TxResult::made);
    }
    for (const auto& difference : lister.differences) ADD_FAILURE() << difference;
    EXPECT_EQ(testsupport::readAll(s.game / "data/a.txt"), "w " + std::to_string(version));
}

}  // namespace
