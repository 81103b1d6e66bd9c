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
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "foundation/sha256.h"
#include "txn/canonical_json.h"
#include "txn/folder_status.h"
#include "txn/journal_cache.h"
#include "txn/journal_read_ahead.h"
#include "txn/plan_files.h"
#include "txn/txengine.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"
#include "judgement_text.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using txjournal::JournalInfo;
using txjournal::Mark;
using txjournal::TxState;

namespace {

using txtest::judgementText;
using txtest::statusText;

class JournalCacheTest : public ::testing::Test {
protected:
    void SetUp() override { txjournal::JournalCache::setSettleTime(30'000'000); }
    void TearDown() override { txjournal::JournalCache::setSettleTime(3'000'000'000LL); }
};

// File calls cost many times more on Windows than on Linux: one history there.
#ifdef _WIN32
constexpr unsigned kHistories = 1;
#else
constexpr unsigned kHistories = 3;
#endif

TEST_F(JournalCacheTest, KeptJudgementsAgreeWithAFullReadOverRandomHistories) {
    for (unsigned seed = 1; seed <= kHistories; ++seed) {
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

// A history long enough to be read on several threads at the first read in
// this process (its journals read ahead, its register judged beside them):
// finished, interrupted and never started transactions, journals damaged in
// every way a kill or a hand can damage them, files that are no journal, and
// a register that lists most of them (some with another plan) and some that
// have no journal. The status equals a full read, one journal after the other,
// through a layer that keeps nothing; so do later reads after a hundred hand
// edits and after every journal was written again.
TEST_F(JournalCacheTest, FirstReadOfALongHistoryAgreesWithAFullRead) {
    if (std::thread::hardware_concurrency() > 1) ASSERT_GT(txjournal::ReadAheads::workersFor(300), 0u);
    txtest::Game game;
    const fs::path folder = txjournal::journalFolder(game.dir);
    fs::create_directories(folder);
    std::vector<std::string> ids;
    std::vector<txregistry::Entry> entries;
    const TxState states[] = {TxState::committed, TxState::rolledBack, TxState::applying, TxState::planned};
    const auto writeJournal = [&](const std::string& id, TxState state, std::string* checksum) {
        txengine::Plan plan = txtest::samplePlan(id);
        const std::string planText = txjournal::writePlan(plan, checksum);
        plan.state = state;
        plan.seq = state == TxState::planned ? 1 : 4;
        if (state == TxState::committed || state == TxState::applying) {
            for (auto& step : plan.steps) {
                step.backupMark = Mark::done;
                step.newMark = Mark::done;
            }
            for (auto& dir : plan.dirs) dir.mark = txjournal::FolderMark::done;
        }
        std::ofstream(txjournal::planPath(game.dir, id), std::ios::binary) << planText;
        std::ofstream(txjournal::statePath(game.dir, id), std::ios::binary) << txjournal::writeState(plan, *checksum);
    };
    const auto editInPlace = [](const fs::path& file, std::size_t at, char c) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(c);
    };
    for (int i = 0; i < 300; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "20260201_%06d_%04x", i, static_cast<unsigned>((i * 7919) & 0xffff));
        ids.push_back(id);
        std::string checksum;
        writeJournal(id, states[i % 4], &checksum);
        const fs::path plan = txjournal::planPath(game.dir, id), state = txjournal::statePath(game.dir, id);
        std::error_code ec;
        switch (i % 13) {
            case 4: fs::resize_file(plan, fs::file_size(plan) / 2); break;           // torn plan
            case 5: editInPlace(state, fs::file_size(state) / 2, '#'); break;        // a byte of the state
            case 6: fs::remove(state); break;                                        // state lost
            case 7: fs::remove(plan); break;                                         // plan lost
            case 8: std::ofstream(txjournal::withNewSuffix(state), std::ios::binary) << "{"; break;  // killed save
            case 9:  // another journal's state moved over this one
                // Written into the same file, as a copy over it does.
                if (i > 13)
                    std::ofstream(state, std::ios::binary | std::ios::trunc)
                        << testsupport::readAll(txjournal::statePath(game.dir, ids[i - 13]));
                break;
            case 10: {  // a plan that is no longer in compact form
                std::string text = testsupport::readAll(plan);
                text.insert(1, " ");
                std::ofstream(plan, std::ios::binary | std::ios::trunc) << text;
                break;
            }
            case 11:  // a folder in the place of the state file
                fs::remove(state);
                fs::create_directory(state);
                break;
            case 12: std::ofstream(state, std::ios::binary | std::ios::trunc) << std::string(40, '\0'); break;
            default: break;
        }
        if (i % 5 == 4) continue;  // not registered
        txregistry::Entry entry;
        entry.id = id;
        entry.plan = i % 23 == 0 ? txtest::shaOf("another plan") : checksum;
        entry.phase = i % 4 == 0 ? txregistry::Phase::closed : txregistry::Phase::active;
        entry.created = "2026-02-01T00:00:00";
        if (entry.phase == txregistry::Phase::closed) entry.outcome = "committed";
        entries.push_back(entry);
    }
    for (int i = 0; i < 6; ++i) {  // registered, without a journal
        txregistry::Entry entry;
        entry.id = "20260101_00000" + std::to_string(i) + "_0000";
        entry.plan = txtest::shaOf(entry.id);
        entry.phase = i % 2 ? txregistry::Phase::closed : txregistry::Phase::active;
        entry.created = "2026-01-01T00:00:00";
        if (entry.phase == txregistry::Phase::closed) entry.outcome = "rolled back";
        entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::ofstream(txregistry::registerPath(game.dir), std::ios::binary) << txregistry::serializeRegister(entries, 9);
    ASSERT_GE(fs::file_size(txregistry::registerPath(game.dir)), 16384u);  // long enough to be judged beside
    std::ofstream(folder / "notes.json", std::ios::binary) << "{}";
    std::ofstream(folder / "bad id.plan.json", std::ios::binary) << "{}";

    testsupport::ForwardingFileOps fresh(game.ops);
    const auto compare = [&](const std::string& when) {
        SCOPED_TRACE(when);
        txregistry::FolderStatus ours, full;
        ASSERT_TRUE(txregistry::readFolderStatus(game.ops, game.dir, ours));
        ASSERT_TRUE(txregistry::readFolderStatus(fresh, game.dir, full));
        ASSERT_EQ(ours.transactions.size(), full.transactions.size());
        for (std::size_t t = 0; t < ours.transactions.size(); ++t)
            ASSERT_EQ(judgementText(*ours.transactions[t].journal), judgementText(*full.transactions[t].journal));
        EXPECT_EQ(statusText(ours), statusText(full));
        std::vector<JournalInfo> listed, listedFull;
        ASSERT_TRUE(txjournal::listJournals(game.ops, game.dir, listed));
        ASSERT_TRUE(txjournal::listJournals(fresh, game.dir, listedFull));
        ASSERT_EQ(listed.size(), listedFull.size());
        for (std::size_t j = 0; j < listed.size(); ++j) EXPECT_EQ(judgementText(listed[j]), judgementText(listedFull[j]));
    };
    txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(game.ops, game.dir);
    ASSERT_NE(cache, nullptr);
    compare("first read");
    EXPECT_GE(cache->judged(), 250u);

    // Settled and read again (the journals judged are kept), then a hundred
    // edited by hand: a byte in place, a torn file, a lost file, a killed save.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    compare("settled");
    for (int i = 0; i < 100; ++i) {
        const std::string& id = ids[static_cast<std::size_t>(i * 3)];
        const fs::path file = i % 2 ? txjournal::planPath(game.dir, id) : txjournal::statePath(game.dir, id);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) < 4) continue;
        switch (i % 4) {
            case 0: editInPlace(file, fs::file_size(file) / 3, '7'); break;
            case 1: fs::resize_file(file, fs::file_size(file) - 3, ec); break;
            case 2: fs::remove(file, ec); break;
            default: std::ofstream(txjournal::withNewSuffix(file), std::ios::binary) << "{"; break;
        }
    }
    compare("after hand edits");

    // Every journal written again, as by another process: each is judged
    // afresh.
    const std::size_t judgedBefore = cache->judged();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string checksum;
        std::error_code ec;
        fs::remove(txjournal::withNewSuffix(txjournal::planPath(game.dir, ids[i])), ec);
        fs::remove(txjournal::withNewSuffix(txjournal::statePath(game.dir, ids[i])), ec);
        fs::remove_all(txjournal::statePath(game.dir, ids[i]), ec);
        writeJournal(ids[i], states[(i + 1) % 4], &checksum);
    }
    compare("all written again");
    EXPECT_GE(cache->judged() - judgedBefore, ids.size());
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

// How a status read was answered.
enum class Answer { full, kept, keptWithWritesReadAgain };

const char* answerName(Answer answer) {
    switch (answer) {
        case Answer::full: return "a full read";
        case Answer::kept: return "the kept status";
        case Answer::keptWithWritesReadAgain: return "the kept status with the written files read again";
    }
    return "?";
}

// Reads the status through the program's file layer and through another
// (a full read), expects both to agree and tells how the first was answered.
Answer readAndCompare(fileops::FileOps& ops, const fs::path& game, const std::string& where) {
    testsupport::ForwardingFileOps fresh(ops);
    txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(ops, game);
    EXPECT_NE(cache, nullptr);
    if (!cache) return Answer::full;
    const std::size_t reused = cache->statusesReused(), updated = cache->statusesUpdated(),
                      readings = cache->readings();
    txregistry::FolderStatus kept, full;
    EXPECT_TRUE(txregistry::readFolderStatus(ops, game, kept)) << where;
    EXPECT_TRUE(txregistry::readFolderStatus(fresh, game, full)) << where;
    EXPECT_EQ(statusText(kept), statusText(full)) << where;
    if (cache->statusesReused() != reused) return Answer::kept;
    if (cache->statusesUpdated() == updated) return Answer::full;
    // The kept status with the written files read again: no listing.
    EXPECT_EQ(cache->readings(), readings) << where;
    return Answer::keptWithWritesReadAgain;
}

// Within a hold a status read is answered from the last one as it was while
// the program has written neither a journal nor the register since; after a
// write of the register or of one journal it is answered from the kept
// status with that file read again, after any other write (the journal folder
// created) by a full read. Every read agrees with a full read through
// another file layer.
TEST_F(JournalCacheTest, StatusKeptWithinAHoldFollowsEachWriteOfTheProgram) {
    txtest::Game game;
    ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
    txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(game.ops, game.dir);
    ASSERT_NE(cache, nullptr);
    auto hold = txjournal::JournalCache::hold(game.ops, game.dir);
    const auto read = [&](const std::string& where) { return readAndCompare(game.ops, game.dir, where); };
    EXPECT_EQ(read("first read"), Answer::full);
    EXPECT_EQ(read("nothing written"), Answer::kept);

    const std::string other = "20250101_000000_0001", checksum = sha256BufferHex("another plan");
    std::unique_ptr<txjournal::Journal> journal;
    struct Write {
        const char* what;
        std::function<fileops::Status()> write;
        Answer next;  // how the next read is answered
    };
    const std::vector<Write> writes = {
        {"a register entry added",
         [&] {
             std::unique_ptr<txregistry::OpenRegister> reg;
             if (auto st = txregistry::openRegister(game.ops, game.dir, reg); !st) return st;
             return reg->add(other, checksum);
         },
         Answer::keptWithWritesReadAgain},
        {"a register entry closed",
         [&] {
             std::unique_ptr<txregistry::OpenRegister> reg;
             if (auto st = txregistry::openRegister(game.ops, game.dir, reg); !st) return st;
             return reg->close(other, checksum, "rolledBack");
         },
         Answer::keptWithWritesReadAgain},
        // The journal folder is made with the first journal.
        {"a journal created", [&] { return txjournal::Journal::create(game.ops, game.dir, txtest::samplePlan(), journal); },
         Answer::full},
        {"a journal's state saved", [&] { return journal->setState(TxState::staging); },
         Answer::keptWithWritesReadAgain},
        {"a journal's state saved twice, the register written between",
         [&] {
             if (auto st = journal->setState(TxState::rollingBack); !st) return st;
             std::unique_ptr<txregistry::OpenRegister> reg;
             if (auto st = txregistry::openRegister(game.ops, game.dir, reg); !st) return st;
             if (auto st = reg->add("20250101_000000_0002", checksum); !st) return st;
             return journal->setState(TxState::rolledBack);
         },
         Answer::keptWithWritesReadAgain},
    };
    for (const Write& write : writes) {
        ASSERT_TRUE(write.write()) << write.what;
        const Answer next = read(std::string("after ") + write.what);
        EXPECT_EQ(next, write.next) << write.what << ": answered by " << answerName(next);
        EXPECT_EQ(read(std::string("again after ") + write.what), Answer::kept) << write.what;
    }
    // A status that rests on more than the records is not kept: a journal
    // whose state file is gone is judged by the game folder's files too.
    fs::remove(journal->statePath());
    hold.reset();
    hold = txjournal::JournalCache::hold(game.ops, game.dir);
    EXPECT_EQ(read("journal without its state file"), Answer::full);
    EXPECT_EQ(read("again, journal without its state file"), Answer::full);
    // Nothing is kept once the hold ends.
    hold.reset();
    EXPECT_EQ(read("no hold"), Answer::full);
    EXPECT_EQ(read("again, no hold"), Answer::full);
}

// Overwrites one byte of a file in place and gives it back its modification
// time: the same file, the same size, the same modification time.
void editInPlace(const fs::path& file, std::size_t at, char value) {
    const fs::file_time_type modified = fs::last_write_time(file);
    std::string text = testsupport::readAll(file);
    ASSERT_LT(at, text.size());
    ASSERT_NE(text[at], value);
    text[at] = value;
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(at));
        out.put(value);
    }
    fs::last_write_time(file, modified);
    ASSERT_EQ(testsupport::readAll(file), text);
}

// The register or a journal edited by hand between the program's own write
// of it and the next status read within the hold: the read that takes the
// kept status reads the written files again and finds the edit as a full
// read does, whether the edit keeps the file, its size and its modification
// time or not; so does every read after it. Each own write is also tried with
// no edit: then the read is answered from the kept status.
TEST_F(JournalCacheTest, HandEditsBetweenAnOwnWriteAndTheNextReadShow) {
    const std::string id = "20260101_120000_abcd", other = "20250101_000000_0001";
    const std::string checksum = sha256BufferHex("another plan");
    struct OwnWrite {
        const char* what;
        bool reg, journal;  // what it writes
        std::function<fileops::Status(txtest::Game&, txjournal::Journal&)> write;
    };
    const std::vector<OwnWrite> writes = {
        {"a register entry added", true, false,
         [&](txtest::Game& game, txjournal::Journal&) {
             std::unique_ptr<txregistry::OpenRegister> reg;
             if (auto st = txregistry::openRegister(game.ops, game.dir, reg); !st) return st;
             return reg->add(other, checksum);
         }},
        {"the journal's state saved", false, true,
         [](txtest::Game&, txjournal::Journal& journal) { return journal.setState(TxState::staging); }},
        {"the journal's state saved and the register closing it", true, true,
         [](txtest::Game&, txjournal::Journal& journal) {
             if (auto st = journal.setState(TxState::rollingBack); !st) return st;
             return journal.setState(TxState::rolledBack);
         }},
    };
    struct HandEdit {
        const char* what;
        bool reg, journal;  // what it edits
        std::function<void(const txtest::Game&)> make;
    };
    const auto registerFile = [](const txtest::Game& game) { return txregistry::registerPath(game.dir); };
    const auto stateFile = [&](const txtest::Game& game) { return txjournal::statePath(game.dir, id); };
    const auto planFile = [&](const txtest::Game& game) { return txjournal::planPath(game.dir, id); };
    const std::vector<HandEdit> edits = {
        {"none", false, false, [](const txtest::Game&) {}},
        {"the register's checksum, one byte in place", true, false,
         [&](const txtest::Game& game) {
             const std::string text = testsupport::readAll(registerFile(game));
             const std::size_t at = text.find("\"sha256\":\"") + 10;
             editInPlace(registerFile(game), at, text[at] == '0' ? '1' : '0');
         }},
        {"the register's sequence number, one digit in place", true, false,
         [&](const txtest::Game& game) {
             const std::string text = testsupport::readAll(registerFile(game));
             const std::size_t at = text.find("\"seq\":") + 6;
             editInPlace(registerFile(game), at, text[at] == '9' ? '8' : '9');
         }},
        {"the register replaced by a copy of itself", true, false,
         [&](const txtest::Game& game) {
             const fs::path copy = registerFile(game).string() + ".copy";
             fs::copy_file(registerFile(game), copy);
             fs::rename(copy, registerFile(game));
         }},
        {"the register's side file", true, false,
         [&](const txtest::Game& game) {
             std::ofstream(txjournal::withNewSuffix(registerFile(game)), std::ios::binary) << "{";
         }},
        {"the register removed", true, false, [&](const txtest::Game& game) { fs::remove(registerFile(game)); }},
        {"the journal's state, one byte in place", false, true,
         [&](const txtest::Game& game) {
             const std::string text = testsupport::readAll(stateFile(game));
             const std::size_t at = text.find("\"state\":\"") + 9;
             editInPlace(stateFile(game), at, text[at] == 'X' ? 'Y' : 'X');
         }},
        {"the journal's state file's side file", false, true,
         [&](const txtest::Game& game) {
             std::ofstream(txjournal::withNewSuffix(stateFile(game)), std::ios::binary) << "{";
         }},
        {"the journal's state file removed", false, true, [&](const txtest::Game& game) { fs::remove(stateFile(game)); }},
        {"the journal's plan, one byte in place", false, true,
         [&](const txtest::Game& game) {
             const std::string text = testsupport::readAll(planFile(game));
             const std::size_t at = text.find("Test change");
             editInPlace(planFile(game), at, 't');
         }},
    };
    for (const OwnWrite& write : writes) {
        for (const HandEdit& edit : edits) {
            // Only the files the program wrote since the last read are read
            // again: an edit of any other file within the hold is no case here.
            if ((edit.reg && !write.reg) || (edit.journal && !write.journal)) continue;
            SCOPED_TRACE(std::string(write.what) + ", then by hand: " + edit.what);
            txtest::Game game;
            ASSERT_TRUE(txregistry::ensureRegister(game.ops, game.dir));
            auto hold = txjournal::JournalCache::hold(game.ops, game.dir);
            std::unique_ptr<txjournal::Journal> journal;
            ASSERT_TRUE(txjournal::Journal::create(game.ops, game.dir, txtest::samplePlan(id), journal));
            EXPECT_EQ(readAndCompare(game.ops, game.dir, "before"), Answer::full);
            ASSERT_TRUE(write.write(game, *journal));
            edit.make(game);
            const Answer next = readAndCompare(game.ops, game.dir, "after the edit");
            if (!edit.reg && !edit.journal)
                EXPECT_EQ(next, Answer::keptWithWritesReadAgain) << "answered by " << answerName(next);
            else
                EXPECT_NE(next, Answer::kept) << "answered by " << answerName(next);
            readAndCompare(game.ops, game.dir, "again after the edit");
        }
    }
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
    // Ids made within one second are ordered by their random tails, not by
    // when they were made: the journal edited is the oldest committed one by
    // its state, wherever the interrupted change's journal sorts.
    const auto committed = std::find_if(journals.rbegin(), journals.rend(), [](const JournalInfo& journal) {
        return journal.plan.state == TxState::committed;
    });
    ASSERT_NE(committed, journals.rend());
    const fs::path state = committed->statePath;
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

// The scene's change under args[0], ended before call args[1].
const testsupport::ChildBody kChangeEndedAt("journal-cache-ended-change", [](const testsupport::ChildArgs& args) {
    enginetest::FakeLister nothingRuns;
    const enginetest::SceneFolders s(args.at(0));
    fileops::WindowsFileOps real;
    testsupport::NoFlushFileOps fast(real);
    testsupport::CrashingFileOps crashing(fast, std::stoi(args.at(1)));
    std::unique_ptr<txengine::Engine> engine;
    if (txengine::Engine::open(crashing, s.game, engine, &nothingRuns).kind != 0) return 2;
    txengine::Plan plan;
    if (!engine->makePlan(s.request(), plan)) return 3;
    return engine->run(plan).kind == txengine::TxResult::made ? 0 : 1;
});

// A change ended by the process's end in the middle of each write of the
// register or of its journal (each call of those writes, from outside the
// program's cache: in a child process), then, in this process, the engine
// opened on what it left, the recovery it asks for and one more change: each
// status read of this process (after each of its own writes, through the kept
// status with the written files read again) agrees with a full read.
TEST_F(JournalCacheTest, ReadsAfterOwnWritesAgreeWithAFullReadAfterAChangeEndedMidWrite) {
    enginetest::FakeLister nothingRuns;
    std::vector<int> ends;
    {
        enginetest::Scene dry;
        testsupport::NoFlushFileOps fast(dry.real);
        testsupport::FaultyFileOps counting(fast);
        std::unique_ptr<txengine::Engine> engine;
        ASSERT_EQ(txengine::Engine::open(counting, dry.game, engine, &nothingRuns).kind, 0);
        txengine::Plan plan;
        ASSERT_TRUE(engine->makePlan(dry.request(), plan));
        ASSERT_EQ(engine->run(plan).kind, txengine::TxResult::made);
        engine.reset();
        const auto& log = counting.log();
        const fs::path records = txjournal::workingFolder(dry.game);
        const auto isRecord = [&](const fs::path& path) {
            const std::string text = path.string();
            return text.rfind(txjournal::journalFolder(dry.game).string(), 0) == 0 ||
                   text.rfind(txregistry::registerPath(dry.game).string(), 0) == 0 || path == records;
        };
        std::vector<int> all;
        for (const int n : testsupport::distinctEnds(log))
            if (n <= static_cast<int>(log.size()) && isRecord(log[static_cast<std::size_t>(n) - 1].path))
                all.push_back(n);
        // A spread of about 24 of them: each costs a child and two engines.
        const std::size_t stride = all.size() / 24 + 1;
        for (std::size_t i = 0; i < all.size(); i += stride) ends.push_back(all[i]);
        if (ends.back() != all.back()) ends.push_back(all.back());
    }
    ASSERT_GT(ends.size(), 10u);
    std::size_t readAgain = 0;
    for (const int n : ends) {
        SCOPED_TRACE("ended before call " + std::to_string(n));
        enginetest::Scene s;
        const auto end = testsupport::runChild(kChangeEndedAt, {s.dir.path().string(), std::to_string(n)});
        ASSERT_TRUE(end.crashed());
        ComparingLister lister;
        lister.game = s.game;
        lister.real = &s.real;
        txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(s.real, s.game);
        const std::size_t updatedBefore = cache->statusesUpdated();
        {
            std::unique_ptr<txengine::Engine> engine;
            const int opened = txengine::Engine::open(s.real, s.game, engine, &lister).kind;
            ASSERT_TRUE(engine) << opened;
            lister.compare("opened");
            if (opened == 1) {
                engine->recoverInterrupted();
                lister.compare("recovered");
            }
            if (engine->state() == 2) {
                engine->retryBlocked();
                lister.compare("retried");
            }
            ASSERT_EQ(engine->state(), 0) << txregistry::describeFolderStatus(engine->folderStatus());
            const fs::path source = s.work / "again.new";
            std::ofstream(source, std::ios::binary) << "once more";
            txengine::Plan plan;
            ASSERT_TRUE(engine->makePlan({"repair", "again", {{0, "data/a.txt", source}}}, plan));
            EXPECT_EQ(engine->run(plan).kind, txengine::TxResult::made);
            lister.compare("after the next change");
        }
        readAgain += cache->statusesUpdated() - updatedBefore;
        for (const auto& difference : lister.differences) ADD_FAILURE() << difference;
        if (HasFailure()) return;
    }
    RecordProperty("ends", static_cast<int>(ends.size()));
    EXPECT_GE(readAgain, 2 * ends.size());
}

}  // namespace
