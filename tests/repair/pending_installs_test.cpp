/*
 * Settles installations that were written down as pending but not yet listed in the ledger, and
 * checks that the result follows the fate of the transaction that carried their files.
 * PendingScene writes the pending record and a kept copy, `carry` runs the transaction with file
 * operations that work, fail or crash, and `check` lets recordPendingInstalls decide. The record
 * and the transaction find each other through the label "Install " plus the record's id, so both
 * must be given the same one. Without a transaction, the files on disk decide.
 */
#include "repair/pending_installs.h"

#include <gtest/gtest.h>

#include "foundation/folder_mutex.h"
#include "foundation/sha256.h"
#include "game/install_ledger.h"
#include "repair/executor.h"
#include "repair/guarded_fixture.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"

namespace {

namespace fs = std::filesystem;
using guardedtest::GuardedScene;

// A pending installation of "plugins/A.dll" with the content "new-a", and the
// transaction that carries it as the test arranges.
struct PendingScene : GuardedScene {
    // Its id names the pending file, the folder of kept copies and the ledger entry that the
    // checks below look for.
    InstallLedger::Installation record;
    std::string label;

    PendingScene() {
        InstallLedger ledger(real, game);
        EXPECT_TRUE(ledger.load());
        record = ledger.newInstallation("A", InstallType::unknown, "", "");
        InstallLedger::FileEntry entry;
        entry.path = "plugins/A.dll";
        // Size and hash describe "new-a", 5 bytes. They must agree with the data in `carry`,
        // because a file counts as in place by its content.
        entry.size = 5;
        entry.sha256 = sha256BufferHex("new-a");
        record.files.push_back(entry);
        label = "Install " + record.id;
    }
    // The scene a test made in `root`, whose installation has `label`, as
    // its child process sees it.
    PendingScene(const fs::path& root, std::string label) : GuardedScene(root), label(std::move(label)) {}
    // Given a name, the record is tied to the transaction of that label. An empty name writes the
    // record of an ordinary installation, which recordPendingInstalls must leave alone.
    void writePending(const std::string& journalName) {
        InstallLedger ledger(real, game);
        if (journalName.empty()) {
            EXPECT_TRUE(InstallLedger::writeInFlight(ledger, record, nullptr, ""));
        } else {
            EXPECT_TRUE(InstallLedger::writeJournal(ledger, record, journalName));
        }
        // Gives every case a kept copy, so that copiesLeft can show whether settling deleted it.
        dir.write(fs::path("game/.vintrel/backup") / record.id / "plugins/A.dll", "kept copy");
    }
    // Runs the transaction that writes plugins/A.dll; `ops` decides its fate.
    repair::RunResult carry(fileops::FileOps& ops) {
        repair::FileChange c;
        c.kind = 1;
        c.path = "plugins/A.dll";
        c.afterSha256 = sha256BufferHex("new-a");
        c.afterSize = 5;
        c.fromData = true;
        c.data = "new-a";
        const std::vector<repair::FileChange> changes = {c};
        repair::RunResult r;
        // The transaction runs under `label`, the link back to the pending record. The callback
        // approves the engine's plan only if it matches the same `changes`.
        repair::execute(r, game, snaps, work, "install", label, "install", "before_install_", changes,
                        [&](const txengine::Plan& p) { return repair::matchesApprovedSteps(changes, p); },
                        repair::Confirmation{std::string(64, 'a'), std::string(64, 'b')}, false, options(&ops), {});
        return r;
    }
    // Loads a new ledger each time, so the answer comes from what is saved on disk.
    bool listed() {
        InstallLedger ledger(real, game);
        return ledger.load() && ledger.find(record.id) != nullptr;
    }
    bool pendingLeft() const { return fs::exists(game / ".vintrel/pending" / (record.id + ".json")); }
    bool copiesLeft() const { return fs::exists(game / ".vintrel/backup" / record.id); }
};

// Three counts, then the state of the folder. For example, {1, 0, 0, true, false, true} means one
// installation committed and listed, its pending file gone and its kept copies still there.
struct Expect {
    std::uint64_t committed, discarded, unresolved;
    bool listed, pendingLeft, copiesLeft;
};

// recordPendingInstalls changes the folder, so the scene must be fully arranged before this call,
// and the state is read after it.
void check(PendingScene& s, const Expect& e) {
    const repair::PendingInstallsResult r = repair::recordPendingInstalls(s.game);
    EXPECT_EQ(r.committed, e.committed);
    EXPECT_EQ(r.discarded, e.discarded);
    EXPECT_EQ(r.unresolved, e.unresolved);
    EXPECT_EQ(s.listed(), e.listed);
    EXPECT_EQ(s.pendingLeft(), e.pendingLeft);
    EXPECT_EQ(s.copiesLeft(), e.copiesLeft);
}


// Carries the installation args[1] of the scene under args[0] and ends the
// process at its first checked move, while the transaction applies it.
const testsupport::ChildBody kCarriedUntilTheFirstMove("pending-carried-until-move", [](const testsupport::ChildArgs& args) {
    // `record` stays empty in the child, which is enough because `carry` uses only the label.
    PendingScene s(fs::path(args.at(0)), args.at(1));
    testsupport::CrashingFileOps crashing(s.real, 1, {fileops::Slot::moveChecked});
    s.carry(crashing);
    // Reached only if no checked move ended the process; the parent's check for a crash then
    // fails.
    return 0;
});

TEST(PendingInstalls, ByTheFateOfTheTransaction) {
    {
        SCOPED_TRACE("committed");
        PendingScene s;
        s.writePending(s.label);
        ASSERT_EQ(s.carry(s.real).outcome, 0);
        check(s, {1, 0, 0, true, false, true});
    }
    {
        SCOPED_TRACE("rolled back");
        PendingScene s;
        s.writePending(s.label);
        testsupport::FaultyFileOps faulty(s.real);
        // The first checked move fails and the process goes on, so the transaction can roll back;
        // outcome 3 confirms it before the record is settled.
        faulty.failAt(fileops::Slot::moveChecked, 1, fileops::Status::fromWin32(fileops::Op::moveChecked, 5));
        ASSERT_EQ(s.carry(faulty).outcome, 3);
        check(s, {0, 1, 0, false, false, false});
    }
    {
        SCOPED_TRACE("interrupted, still applying");
        PendingScene s;
        s.writePending(s.label);
        // A real end of the process leaves the transaction half applied. Its fate is still open,
        // so the pending file and the copies must stay.
        const auto end = testsupport::runChild(kCarriedUntilTheFirstMove, {s.dir.path().string(), s.label});
        ASSERT_TRUE(end.crashed());
        check(s, {0, 0, 1, false, true, true});
    }
    {
        SCOPED_TRACE("no transaction, files not in place");
        PendingScene s;
        s.writePending(s.label);
        check(s, {0, 1, 0, false, false, false});
    }
    {
        // Every file was in place already (no transaction was needed), and
        // the ledger's commit failed: listed at the next start.
        SCOPED_TRACE("no transaction, files in place");
        PendingScene s;
        s.write("plugins/A.dll", "new-a");
        s.writePending(s.label);
        check(s, {1, 0, 0, true, false, true});
    }
    {
        SCOPED_TRACE("no transaction, one file in place with other content");
        PendingScene s;
        // "new-b" is as long as "new-a", so only the hash can tell them apart.
        s.write("plugins/A.dll", "new-b");
        s.writePending(s.label);
        check(s, {0, 1, 0, false, false, false});
    }
    {
        SCOPED_TRACE("an unreadable journal makes the search uncertain");
        PendingScene s;
        s.write("plugins/A.dll", "new-a");
        s.writePending(s.label);
        // The file is in place just as in the committed case above. The stray journal alone turns
        // that into unresolved, since it might belong to this installation.
        s.write(".vintrel/journal/stray.json", "{}");
        check(s, {0, 0, 1, false, true, true});
    }
    {
        SCOPED_TRACE("already listed");
        PendingScene s;
        s.writePending(s.label);
        // The ledger already lists the record while its pending file is still there. That counts
        // as committed, and the pending file goes.
        InstallLedger ledger(s.real, s.game);
        ASSERT_TRUE(ledger.load());
        ledger.installs.push_back(s.record);
        ASSERT_TRUE(ledger.save());
        check(s, {1, 0, 0, true, false, true});
    }
    {
        SCOPED_TRACE("an ordinary mod installation is not touched");
        PendingScene s;
        s.writePending("");
        check(s, {0, 0, 0, false, true, true});
    }
    {
        SCOPED_TRACE("the folder's mutex held elsewhere");
        PendingScene s;
        s.writePending(s.label);
        // `holder` stays in scope until `check` is done. All counts are 0, so a busy folder is not
        // reported as an unresolved installation.
        const auto holder = guardedtest::mutexHeldElsewhere(s.game);
        ASSERT_TRUE(holder->took());
        check(s, {0, 0, 0, false, true, true});
    }
}

}  // namespace
