#include "game/install_ledger.h"

#include "foundation/folder_mutex.h"
#include "ledger_fixture.h"
#include "support/durable_fileops.h"
#include "support/faulty_fileops.h"

#include <gtest/gtest.h>


namespace {

using namespace ledgertest;
using Ledger = InstallLedger;

class PowerLossTest : public LedgerTest {
protected:
    void reset(Prior prior) {
        testsupport::removeTree(game());
        fs::create_directories(game());
        put("GTA5.exe", "game");
        put("dinput8.dll", "original loader");
        writePrior(game(), prior);
    }
    // One installation of four files (one replaced, one written twice) through
    // `ops`; the replaced one's backup a link unless `noLinks`, the file
    // replacing it moved into place with `moveSource`. `batched`: the files
    // given to installFiles at once, with two more new ones among them, so
    // that the replaced file and several new ones share a batch's flushes.
    bool install(fileops::FileOps& ops, bool noLinks, bool moveSource, bool batched = false) {
        testsupport::FaultyFileOps refusing(ops);
        if (noLinks)
            refusing.failAt(fileops::Slot::linkFile, 1, fileops::Status::fromWin32(fileops::Op::copyFile, 1), true);
        Ledger ledger(refusing, game());
        if (!ledger.load()) return false;
        fs::path loader = dir / "mod" / "d";
        if (moveSource) {
            loader = dir / "d.staged";
            fs::remove(loader);  // MinGW-w64's copy_file cannot replace a file
            fs::copy_file(dir / "mod" / "d", loader);
        }
        auto pending = ledger.beginInstall("Power", InstallType::asi, "1", "");
        std::error_code ec;
        if (batched) {
            const std::vector<std::pair<fs::path, std::string>> files = {
                {dir / "mod" / "a", "scripts/new/a.asi"},  {dir / "mod" / "b", "scripts/new/b.asi"},
                {dir / "mod" / "c", "scripts/c.asi"},      {loader, "dinput8.dll"},
                {dir / "mod" / "e", "scripts/new/e.asi"},  {dir / "mod" / "a2", "scripts/new/a.asi"}};
            std::size_t written = 0;
            if (!pending->installFiles(files, ec, written)) return false;
            if (written != files.size()) return false;
            linked = refusing.calls(fileops::Slot::linkFile) > 0 && !noLinks;
            return !pending->commit().empty();
        }
        if (!pending->installFile(loader, "dinput8.dll", ec, moveSource)) return false;
        for (const auto& [source, rel] : std::vector<std::pair<std::string, std::string>>{
                 {"a", "scripts/new/a.asi"}, {"b", "scripts/new/b.asi"}, {"a2", "scripts/new/a.asi"}})
            if (!pending->installFile(dir / "mod" / source, rel, ec)) return false;
        linked = refusing.calls(fileops::Slot::linkFile) > 0 && !noLinks;
        return !pending->commit().empty();
    }
    bool linked = false;
};

// How the walk's installation backs up and places the replaced file; each a
// case of its own, so that sharded runs take them side by side.
// `prior`: what the ledger holds before, and so how the commit saves it.
struct PowerMode {
    const char* name;
    bool noLinks, moveSource, batched;
    Prior prior = Prior::none;
};
const PowerMode kPowerModes[] = {
    {"LinkedBackup", false, false, false},
    {"LinkedBackupMovedIntoPlace", false, true, false},
    {"CopiedBackup", true, false, false},
    {"NewFilesInABatch", false, false, true},
    {"NewFilesInABatchCopiedBackup", true, false, true},
    {"SavedAsTheFirstChangeRecord", false, false, false, Prior::base},
    {"SavedAsAnAppendedChangeRecord", false, false, true, Prior::changes},
    {"SavedWholeAsTheChangesPassTheirBound", false, false, false, Prior::atBound},
};

class PowerLossWalk : public PowerLossTest, public ::testing::WithParamInterface<PowerMode> {};

// Every call of an installation in turn is the last to reach the disk; what
// survives is only what was flushed. The next start must find either the
// committed installation or, after the undo, the folder exactly as before.

TEST_P(PowerLossWalk, OnlyFlushedChangesSurviveAndTheNextStartUndoesTheRest) {
    const auto [name, noLinks, moveSource, batched, prior] = GetParam();
    const auto earlier = Ledger::serializeLedger(priorInstalls(prior));
    const std::size_t priorCount = priorInstalls(prior).size();
    src("d", "new loader");
    src("a", "a first");
    src("b", "b");
    src("a2", "a second");
    src("c", "c");
    src("e", "e");
    reset(prior);
    const FolderState before = stateOf(game());
    int total = 0;
    FolderState after;
    {
        fileops::WindowsFileOps real;
        testsupport::FaultyFileOps counting(real);
        ASSERT_TRUE(install(counting, noLinks, moveSource, batched));
        EXPECT_EQ(linked, !noLinks);  // the walk covers the link
        // The walk covers the save it names.
        EXPECT_EQ(counting.calls(fileops::Slot::appendFile) > 0, prior == Prior::changes);
        EXPECT_EQ(fs::exists(work() / "installs.json.changes"), prior == Prior::base || prior == Prior::changes);
        total = counting.totalCalls();
        after = stateOf(game());
        reset(prior);
    }
    for (int n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE("power lost at call " + std::to_string(n));
        reset(prior);
        bool committed = false;
        {
            fileops::WindowsFileOps real;
            testsupport::FaultyFileOps faulty(real);
            faulty.failAllFrom(n);
            testsupport::DurableFileOps durable(faulty, game());
            committed = install(durable, noLinks, moveSource, batched);
            if (committed) {
                EXPECT_EQ(durable.pendingData(), 0u);
            }
            durable.crash();
        }
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        // The earlier installations survive whatever was lost, and the new
        // one is there exactly when the commit said so.
        ASSERT_GE(ledger.installs.size(), priorCount);
        ASSERT_LE(ledger.installs.size(), priorCount + 1);
        EXPECT_EQ(Ledger::serializeLedger({ledger.installs.begin(), ledger.installs.begin() + priorCount}), earlier);
        if (committed) {
            ASSERT_EQ(ledger.installs.size(), priorCount + 1);
        }
        for (const auto& record : ledger.loadPending()) {
            ASSERT_TRUE(record.valid) << record.id;
            const auto undo = ledger.undoPending(record.id);
            EXPECT_TRUE(undo.done);
            EXPECT_TRUE(undo.left.empty()) << (undo.left.empty() ? "" : undo.left[0]);
        }
        if (!ledger.removeStaleSideFiles()) {
            // The sweep could not take the folder's lock, which nothing here
            // holds any longer: say what taking it answers now.
            std::string why;
            const auto lock = tryLockGameFolder(game(), why);
            ADD_FAILURE() << "the side files' sweep found the folder locked; taking the lock now "
                          << (lock ? std::string("succeeds") : "fails: " + why);
        }
        if (ledger.installs.size() > priorCount) {
            EXPECT_EQ(stateOf(game()), after);
            EXPECT_EQ(testsupport::readAll(work() / "backup" / ledger.installs.back().id / "dinput8.dll"),
                      "original loader");
        } else {
            EXPECT_EQ(stateOf(game()), before);
        }
        // The ledger as the crash left it takes the next change, whatever
        // remains of its changes file (a torn record, changes of the
        // "installs.json" before).
        Ledger next(game());
        ASSERT_TRUE(next.load());
        if (next.installs.empty()) continue;
        next.installs.erase(next.installs.begin());
        ASSERT_TRUE(next.save());
        Ledger last(game());
        ASSERT_TRUE(last.load());
        EXPECT_EQ(Ledger::serializeLedger(last.installs), Ledger::serializeLedger(next.installs));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLossWalk, ::testing::ValuesIn(kPowerModes),
                         [](const ::testing::TestParamInfo<PowerMode>& info) { return std::string(info.param.name); });

}  // namespace
