// The kept judgements of journals against a fresh full read, over random
// histories of finished, interrupted and damaged transactions, files left by
// killed writes, and journals edited by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/faulty_fileops.h"
#include "txn/canonical_json.h"
#include "txn/folder_status.h"
#include "txn/journal_cache.h"
#include "txn/plan_files.h"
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

std::string statusText(const txregistry::FolderStatus& status) {
    std::string text = status.changesAllowed ? "allowed\n" : "refused\n";
    for (const auto& t : status.transactions)
        text += std::to_string(static_cast<int>(t.verdict)) + " " + judgementText(t.journal) + "\n";
    return text;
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

}  // namespace
