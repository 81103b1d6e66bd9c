// The judgements of journals kept in a file between runs of the program: a
// freshly started program takes them only for journals whose files are what
// they were, and judges alike whatever was changed behind the file's back,
// whatever happened to the file itself, and whatever a write of it that was
// cut short left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "judgement_text.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/links.h"
#include "support/tempdir.h"
#include "txn/journal_cache.h"
#include "txn/journal_cache_file.h"
#include "txn/plan_files.h"
#include "txn/txjournal.h"
#include "txn_fixture.h"

namespace fs = std::filesystem;
using txjournal::JournalCache;
using txjournal::JournalInfo;
using txjournal::Mark;
using txjournal::TxState;
using txtest::judgementText;

namespace {

constexpr long long kSettle = 30'000'000;  // 30 ms

// Long enough for what was written to settle.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

// A finished transaction's journal, as the engine leaves it.
void writeFinished(const fs::path& game, const std::string& id) {
    txengine::Plan plan = txtest::samplePlan(id);
    std::string checksum;
    const std::string planText = txjournal::writePlan(plan, &checksum);
    plan.state = TxState::committed;
    plan.seq = 6;
    plan.steps[0].backupMark = Mark::done;  // replace
    plan.steps[0].newMark = Mark::done;
    plan.steps[1].newMark = Mark::done;     // create
    plan.steps[2].backupMark = Mark::done;  // remove
    plan.dirs[0].mark = txjournal::FolderMark::done;
    plan.dirs[0].volume = 11;
    plan.dirs[0].index = 102;
    fs::create_directories(txjournal::journalFolder(game));
    std::ofstream(txjournal::planPath(game, id), std::ios::binary) << planText;
    std::ofstream(txjournal::statePath(game, id), std::ios::binary) << txjournal::writeState(plan, checksum);
}

std::string idOf(int n) {
    char id[32];
    std::snprintf(id, sizeof id, "20260101_120000_%04d", n);
    return id;
}

fs::path cacheFile(const fs::path& game) { return txjournal::workingFolder(game) / txjournal::kJournalCacheName; }

// A game folder with `count` finished transactions, settled.
struct History {
    txtest::Game game;
    int count;
    explicit History(int n) : count(n) {
        for (int i = 0; i < n; ++i) writeFinished(game.dir, idOf(i));
        settle();
    }
    JournalCache& cache() { return *JournalCache::forFolder(game.ops, game.dir); }
};

// What a read through the program's file layer and a full read (through a
// layer that keeps nothing) find differ in; empty when they agree.
std::string differences(History& h) {
    testsupport::ForwardingFileOps fresh(h.game.ops);
    std::vector<JournalInfo> kept, full;
    if (!txjournal::listJournals(h.game.ops, h.game.dir, kept)) return "the program's read failed";
    if (!txjournal::listJournals(fresh, h.game.dir, full)) return "the full read failed";
    if (kept.size() != full.size()) return "the reads found " + std::to_string(kept.size()) + " and " +
                                           std::to_string(full.size()) + " journals";
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (judgementText(kept[i]) != judgementText(full[i]))
            out += "\n  kept: " + judgementText(kept[i]) + "\n  full: " + judgementText(full[i]);
    txregistry::FolderStatus keptStatus, fullStatus;
    txregistry::readFolderStatus(h.game.ops, h.game.dir, keptStatus);
    txregistry::readFolderStatus(fresh, h.game.dir, fullStatus);
    if (txtest::statusText(keptStatus) != txtest::statusText(fullStatus)) out += "\n  the statuses differ";
    return out;
}

// The journals a full read finds present with no pending file beside them:
// those whose judgements rest on their two files alone.
std::size_t plainJournals(History& h) {
    testsupport::ForwardingFileOps fresh(h.game.ops);
    std::vector<JournalInfo> full;
    txjournal::listJournals(fresh, h.game.dir, full);
    return static_cast<std::size_t>(std::count_if(full.begin(), full.end(), [](const JournalInfo& j) {
        return j.kind == txjournal::JournalKind::present && !j.pendingFound;
    }));
}

// The judgements taken from the file by one read of a freshly started program.
std::size_t restoredByAFreshRead(History& h, std::string& diff) {
    h.cache().forget();
    const std::size_t before = h.cache().restored();
    diff = differences(h);
    return h.cache().restored() - before;
}

class JournalCacheFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        JournalCache::setSettleTime(kSettle);
        // Every fresh judgement is worth writing the file for.
        JournalCache::setStoreThreshold(1);
    }
    void TearDown() override {
        JournalCache::setSettleTime(3'000'000'000LL);
        JournalCache::setStoreThreshold(32);
        txjournal::setJudgementWriteHook(nullptr);
    }
};

// A long history (read on several threads) with two journals that are no
// finished transaction: the first read judges all afresh and writes the file;
// a freshly started program takes every present journal's judgement from it,
// judges the damaged one afresh, and agrees with a full read.
TEST_F(JournalCacheFileTest, AFreshProgramTakesEachJudgementFromTheFileAndAgreesWithAFullRead) {
    History h(90);
    txtest::Game& g = h.game;
    const std::string damaged = idOf(1000), interrupted = idOf(1001);
    writeFinished(g.dir, damaged);
    std::ofstream(txjournal::statePath(g.dir, damaged), std::ios::binary | std::ios::trunc) << "{\"state\":";
    {
        txengine::Plan plan = txtest::samplePlan(interrupted);
        std::string checksum;
        std::ofstream(txjournal::planPath(g.dir, interrupted), std::ios::binary) << txjournal::writePlan(plan, &checksum);
        plan.state = TxState::applying;
        plan.seq = 2;
        plan.steps[0].backupMark = Mark::intent;
        std::ofstream(txjournal::statePath(g.dir, interrupted), std::ios::binary) << txjournal::writeState(plan, checksum);
    }
    settle();
    const std::size_t judgedBefore = h.cache().judged();
    EXPECT_EQ(differences(h), "");
    EXPECT_EQ(h.cache().judged() - judgedBefore, 92u);
    ASSERT_TRUE(fs::exists(cacheFile(g.dir)));

    std::string diff;
    const std::size_t judgedAgain = h.cache().judged();
    // The interrupted one is present too: its judgement rests on its files.
    EXPECT_EQ(restoredByAFreshRead(h, diff), 91u);
    EXPECT_EQ(diff, "");
    EXPECT_EQ(h.cache().judged() - judgedAgain, 1u);
}

// Each way a journal can change behind the file's back after the file was
// written: the journal changed is judged afresh (whatever its times say, once
// they have settled), every other one is taken from the file, and the read
// agrees with a full read.
TEST_F(JournalCacheFileTest, AJournalChangedBehindTheFilesBackIsJudgedAfresh) {
    struct Case {
        const char* what;
        // Changes journal 2 of the game folder; false when the system cannot
        // make such a change (no links without the right to make them).
        std::function<bool(const fs::path& game)> change;
        std::size_t restored;  // of 4 journals
    };
    const auto state = [](const fs::path& game) { return txjournal::statePath(game, idOf(2)); };
    const auto plan = [](const fs::path& game) { return txjournal::planPath(game, idOf(2)); };
    // One byte of the file changed in place: same file, same size; with the
    // modification time given back when `sameTime`.
    const auto editInPlace = [](const fs::path& file, const std::string& from, const std::string& to, bool sameTime) {
        const fs::file_time_type modified = fs::last_write_time(file);
        std::string text = testsupport::readAll(file);
        const std::size_t at = text.find(from);
        if (at == std::string::npos || from.size() != to.size()) return false;
        text.replace(at, from.size(), to);
        {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(at));
            out.write(to.data(), static_cast<std::streamsize>(to.size()));
        }
        if (sameTime) fs::last_write_time(file, modified);
        return testsupport::readAll(file) == text;
    };
    const std::vector<Case> cases = {
        {"state edited in place, same size", [&](const fs::path& g) { return editInPlace(state(g), "committed", "rolledBac", false); }, 3},
        {"state edited in place, same size, modification time given back",
         [&](const fs::path& g) { return editInPlace(state(g), "\"seq\":6", "\"seq\":7", true); }, 3},
        {"plan edited in place, same size, modification time given back",
         [&](const fs::path& g) { return editInPlace(plan(g), "Test change", "Test chang3", true); }, 3},
        {"state replaced by another journal's",
         [&](const fs::path& g) {
             fs::copy_file(txjournal::statePath(g, idOf(3)), state(g).string() + ".tmp");
             fs::rename(state(g).string() + ".tmp", state(g));
             return true;
         },
         3},
        {"state replaced by a new file of the same bytes",
         [&](const fs::path& g) {
             const std::string text = testsupport::readAll(state(g));
             fs::remove(state(g));
             std::ofstream(state(g), std::ios::binary) << text;
             return true;
         },
         3},
        {"state torn", [&](const fs::path& g) { fs::resize_file(state(g), fs::file_size(state(g)) / 2); return true; }, 3},
        {"plan lost", [&](const fs::path& g) { return fs::remove(plan(g)); }, 3},
        {"a pending state file beside it",
         [&](const fs::path& g) {
             std::ofstream(txjournal::withNewSuffix(state(g)), std::ios::binary) << "{";
             return true;
         },
         3},
        {"journal removed", [&](const fs::path& g) { return fs::remove(plan(g)) && fs::remove(state(g)); }, 3},
        // Where the game folder's paths lead is looked at again for every
        // journal taken from the file: a folder of every plan's first step
        // made a link out of the game folder breaks the rules of all.
        {"a folder of the plans made a link out of the game folder",
         [&](const fs::path& g) {
             const fs::path outside = g.parent_path() / "elsewhere";
             fs::create_directories(outside);
             fs::remove_all(g / "scripts");
             return testsupport::makeLink(outside, g / "scripts");
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        History h(4);
        EXPECT_EQ(differences(h), "");
        ASSERT_TRUE(fs::exists(cacheFile(h.game.dir)));
        if (!c.change(h.game.dir)) {
            std::printf("%s: cannot be made here\n", c.what);
            continue;
        }
        settle();
        std::string diff;
        EXPECT_EQ(restoredByAFreshRead(h, diff), c.restored);
        EXPECT_EQ(diff, "");
        // That reading wrote the file again: the program started next takes
        // the judgement of every journal found present from it, but for one
        // with a pending file beside it.
        EXPECT_EQ(restoredByAFreshRead(h, diff), plainJournals(h));
        EXPECT_EQ(diff, "");
    }
}

// Whatever happened to the file itself, it is no file at all: every journal
// is judged afresh, the read agrees with a full read, and the file is written
// again for the program started next.
TEST_F(JournalCacheFileTest, ADamagedOrForeignFileIsNoFile) {
    History other(4);  // the same ids in another game folder
    ASSERT_EQ(differences(other), "");
    const std::string otherFile = testsupport::readAll(cacheFile(other.game.dir));
    struct Case {
        std::string what;
        std::function<bool(const fs::path& file, const std::string& whole)> damage;
    };
    const auto write = [](const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return true;
    };
    std::vector<Case> cases = {
        {"empty", [&](const fs::path& f, const std::string&) { return write(f, ""); }},
        {"zeros of its length (power loss)",
         [&](const fs::path& f, const std::string& whole) { return write(f, std::string(whole.size(), '\0')); }},
        {"its second half zeros",
         [&](const fs::path& f, const std::string& whole) {
             return write(f, whole.substr(0, whole.size() / 2) + std::string(whole.size() - whole.size() / 2, '\0'));
         }},
        {"one byte of a judgement changed",
         [&](const fs::path& f, const std::string& whole) {
             std::string bytes = whole;
             const std::size_t at = bytes.find("Test change");
             if (at == std::string::npos) return false;
             bytes[at] = 'B';
             return write(f, bytes);
         }},
        {"one byte longer", [&](const fs::path& f, const std::string& whole) { return write(f, whole + "x"); }},
        {"another game folder's", [&](const fs::path& f, const std::string&) { return write(f, otherFile); }},
        {"a folder in its place",
         [&](const fs::path& f, const std::string&) { return fs::remove(f) && fs::create_directory(f); }},
        {"the journal folder made again (its files copied back)",
         [&](const fs::path& f, const std::string&) {
             const fs::path folder = f.parent_path() / "journal", copy = f.parent_path() / "journal.copy";
             fs::copy(folder, copy);
             fs::remove_all(folder);
             fs::rename(copy, folder);
             return true;
         }},
    };
    // Torn at points of its header, its first judgement and its last.
    for (const std::size_t keep : {1ul, 12ul, 23ul, 24ul, 60ul, 200ul}) {
        cases.push_back({"the first " + std::to_string(keep) + " bytes", [keep](const fs::path& f, const std::string& whole) {
                             std::ofstream(f, std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
                             return keep < whole.size();
                         }});
    }
    cases.push_back({"all but its last byte", [](const fs::path& f, const std::string& whole) {
                         std::ofstream(f, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 1);
                         return true;
                     }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        History h(4);
        ASSERT_EQ(differences(h), "");
        const fs::path file = cacheFile(h.game.dir);
        const std::string whole = testsupport::readAll(file);
        ASSERT_GT(whole.size(), 200u);
        ASSERT_TRUE(c.damage(file, whole));
        settle();
        std::string diff;
        EXPECT_EQ(restoredByAFreshRead(h, diff), 0u);
        EXPECT_EQ(diff, "");
        // The reading judged them afresh and wrote the file again where it
        // could (not over a folder).
        const bool written = fs::is_regular_file(file);
        if (!written) fs::remove(file);
        EXPECT_EQ(restoredByAFreshRead(h, diff), written ? 4u : 0u);
        EXPECT_EQ(diff, "");
    }
}

#ifndef _WIN32
// A link in the file's place, or in its side file's, is never followed.
TEST_F(JournalCacheFileTest, LinksInThePlaceOfTheFileAreNotFollowed) {
    History h(4);
    ASSERT_EQ(differences(h), "");
    const fs::path file = cacheFile(h.game.dir), side = file.parent_path() / txjournal::kJournalCacheSideName;
    const fs::path elsewhere = h.game.tmp / "elsewhere";
    fs::rename(file, elsewhere);
    fs::create_symlink(elsewhere, file);
    std::string diff;
    EXPECT_EQ(restoredByAFreshRead(h, diff), 0u);
    EXPECT_EQ(diff, "");
    // Written anew in the link's place; what the link led to is untouched.
    const std::string before = testsupport::readAll(elsewhere);
    EXPECT_FALSE(fs::is_symlink(file));
    fs::remove(file);
    fs::create_symlink(elsewhere, side);
    EXPECT_EQ(restoredByAFreshRead(h, diff), 0u);
    EXPECT_EQ(diff, "");
    EXPECT_EQ(testsupport::readAll(elsewhere), before);
    EXPECT_TRUE(fs::exists(file));
}
#endif

// A program ended at each point of its write of the file. It found the
// journals of an earlier program's file and one journal written since (the
// file's writer judged it afresh). Whatever it left, the program started next
// judges each journal as a full read does and takes from the file only the
// judgements of journals that are what they were.
const testsupport::ChildBody kEndedWrite("journal-cache-file-ended-write", [](const testsupport::ChildArgs& args) {
    JournalCache::setSettleTime(kSettle);
    JournalCache::setStoreThreshold(1);
    static int endAt = 0;
    endAt = std::stoi(args.at(1));
    txjournal::setJudgementWriteHook([](int point) {
        if (point == endAt) testsupport::endAtCrashPoint(testsupport::kCrashExitCode);
    });
    fileops::WindowsFileOps ops;
    std::vector<JournalInfo> journals;
    return txjournal::listJournals(ops, args.at(0), journals) ? 0 : 1;
});

// The same, a freshly started program that takes its judgements from the
// file: ends with 0 when it took `args[1]` of them and agreed with a full
// read.
const testsupport::ChildBody kFreshRead("journal-cache-file-fresh-read", [](const testsupport::ChildArgs& args) {
    JournalCache::setSettleTime(kSettle);
    fileops::WindowsFileOps ops;
    testsupport::ForwardingFileOps fresh(ops);
    std::vector<JournalInfo> kept, full;
    if (!txjournal::listJournals(ops, args.at(0), kept) || !txjournal::listJournals(fresh, args.at(0), full)) return 1;
    if (kept.size() != full.size()) return 2;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (judgementText(kept[i]) != judgementText(full[i])) return 3;
    return JournalCache::forFolder(ops, args.at(0))->restored() == std::stoul(args.at(1)) ? 0 : 4;
});

TEST_F(JournalCacheFileTest, AWriteOfTheFileEndedAtAnyPointMisleadsNoLaterProgram) {
    for (int point = 1; point <= 4; ++point) {
        SCOPED_TRACE("ended at point " + std::to_string(point));
        History h(6);
        ASSERT_EQ(differences(h), "");
        // Journal 1 changed since the file was written, journal 6 new.
        std::ofstream(txjournal::statePath(h.game.dir, idOf(1)), std::ios::binary | std::ios::app) << " ";
        writeFinished(h.game.dir, idOf(6));
        settle();
        const auto ended = testsupport::runChild(kEndedWrite, {h.game.dir.string(), std::to_string(point)});
        ASSERT_TRUE(ended.crashed());
        // Before the rename the earlier file stands (journal 1 and 6 judged
        // afresh); after it, the new one (journal 1 damaged: judged afresh).
        const std::string expected = point < 4 ? "5" : "6";
        const auto fresh = testsupport::runChild(kFreshRead, {h.game.dir.string(), expected});
        EXPECT_TRUE(fresh.exited && fresh.exitCode == 0) << "fresh read ended with " << fresh.exitCode;
        // A program that writes the file, and the one after it.
        std::string diff;
        EXPECT_EQ(restoredByAFreshRead(h, diff), std::stoul(expected));
        EXPECT_EQ(diff, "");
        EXPECT_EQ(restoredByAFreshRead(h, diff), 6u);
        EXPECT_EQ(diff, "");
    }
}

}  // namespace
