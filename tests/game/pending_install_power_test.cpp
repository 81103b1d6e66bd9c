#include "game/install_ledger.h"

#include "ledger_fixture.h"
#include "support/durable_fileops.h"
#include "support/faulty_fileops.h"

#include <gtest/gtest.h>

namespace {

using namespace ledgertest;
using Ledger = InstallLedger;

class PowerLossTest : public LedgerTest {
protected:
    void reset() {
        fs::remove_all(game());
        fs::create_directories(game());
        put("GTA5.exe", "game");
        put("dinput8.dll", "original loader");
    }
    // One installation of four files (one replaced, one written twice) through `ops`.
    bool install(fileops::FileOps& ops) {
        Ledger ledger(ops, game());
        if (!ledger.load()) return false;
        auto pending = ledger.beginInstall("Power", InstallType::asi, "1", "");
        std::error_code ec;
        for (const auto& [source, rel] : std::vector<std::pair<std::string, std::string>>{
                 {"d", "dinput8.dll"}, {"a", "scripts/new/a.asi"}, {"b", "scripts/new/b.asi"}, {"a2", "scripts/new/a.asi"}})
            if (!pending->installFile(dir / "mod" / source, rel, ec)) return false;
        return !pending->commit().empty();
    }
};

// Every call of an installation in turn is the last to reach the disk; what
// survives is only what was flushed. The next start must find either the
// committed installation or, after the undo, the folder exactly as before.
TEST_F(PowerLossTest, OnlyFlushedChangesSurviveAndTheNextStartUndoesTheRest) {
    src("d", "new loader");
    src("a", "a first");
    src("b", "b");
    src("a2", "a second");
    reset();
    const FolderState before = stateOf(game());
    int total = 0;
    FolderState after;
    {
        fileops::WindowsFileOps real;
        testsupport::FaultyFileOps counting(real);
        ASSERT_TRUE(install(counting));
        total = counting.totalCalls();
        after = stateOf(game());
        reset();
    }
    for (int n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE("power lost at call " + std::to_string(n));
        reset();
        bool committed = false;
        {
            fileops::WindowsFileOps real;
            testsupport::FaultyFileOps faulty(real);
            faulty.failAllFrom(n);
            testsupport::DurableFileOps durable(faulty, game());
            committed = install(durable);
            if (committed) {
                EXPECT_EQ(durable.pendingData(), 0u);
            }
            durable.crash();
        }
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        if (committed) {
            ASSERT_EQ(ledger.installs.size(), 1u);
        }
        for (const auto& record : ledger.loadPending()) {
            ASSERT_TRUE(record.valid) << record.id;
            const auto undo = ledger.undoPending(record.id);
            EXPECT_TRUE(undo.done);
            EXPECT_TRUE(undo.left.empty()) << (undo.left.empty() ? "" : undo.left[0]);
        }
        EXPECT_TRUE(ledger.removeStaleSideFiles());
        if (!ledger.installs.empty()) {
            EXPECT_EQ(stateOf(game()), after);
            EXPECT_EQ(testsupport::readAll(work() / "backup" / ledger.installs[0].id / "dinput8.dll"), "original loader");
        } else {
            EXPECT_EQ(stateOf(game()), before);
        }
    }
}

}  // namespace
