/*
 * Rebuilds by hand what an interrupted installation or uninstallation leaves under .vintrel
 * (journals in pending, copies in backup, markers in uninstalling) and checks how InstallLedger
 * recovers. The tests put these files in a temporary game folder, load a ledger there, and list or
 * undo the leftovers. Undoing rests on hashes: a file is removed or restored when its content
 * matches what the journal says was installed, and a backup is used when it matches the replaced
 * content.
 */
#include "game/install_ledger.h"

#include "foundation/sha256.h"
#include "ledger_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace ledgertest;
using Ledger = InstallLedger;
using Paths = std::vector<std::string>;

// Starts with shared.dll holding "original", a file that was there before the mod; tests keep,
// overwrite or delete it to choose the state the crash left.
class RecoveryTest : public LedgerTest {
protected:
    void SetUp() override {
        LedgerTest::SetUp();
        put("shared.dll", "original");
    }
    // A journal as an installation of `id` leaves it: `files` completed, and
    // optionally one file in flight.
    void journal(const std::string& id, const std::vector<Ledger::FileEntry>& files,
                 const Ledger::FileEntry* inFlight = nullptr, const std::string& inFlightSha = "") {
        Ledger ledger(game());
        Ledger::Installation rec;
        rec.id = id;
        rec.name = "Mod";
        rec.hash = "sha256";
        rec.files = files;
        dir.write("game/.vintrel/pending/" + id + ".json", Ledger::serializeJournal(rec, inFlight, inFlightSha, ""));
    }
    // Builds the record alone and writes nothing to disk: a backup it names exists only if the
    // test puts one there. Empty content leaves sha256 empty, the form used for a file in flight,
    // whose new hash goes to journal() separately. A non-empty `replaced` adds the old content's
    // hash and the backup path, so entry("shared.dll", "", "original", id) names
    // backup/<id>/shared.dll.
    static Ledger::FileEntry entry(const std::string& path, const std::string& content, const std::string& replaced = "",
                                   const std::string& id = "") {
        Ledger::FileEntry e;
        e.path = path;
        e.sha256 = content.empty() ? "" : sha256BufferHex(content);
        if (!replaced.empty()) {
            e.replacedSha256 = sha256BufferHex(replaced);
            e.backup = "backup/" + id + "/" + path;
        }
        return e;
    }
    const std::string id = "20250101_120000_00aa";
};

TEST_F(RecoveryTest, JournalValidityAndOrder) {
    // Written with 0002 before 0001, while the list below is expected by id and not by time of
    // writing.
    journal("20250101_120000_0002", {});
    journal("20250101_120000_0001", {});
    dir.write("game/.vintrel/pending/20250101_120000_0003.json",
              Ledger::serializeJournal(Ledger::Installation{}, nullptr, "", ""));  // id differs from the name
    std::string v2 = testsupport::readAll(work() / "pending/20250101_120000_0001.json");
    v2.replace(v2.rfind("\"version\": 1"), 12, "\"version\": 2");
    dir.write("game/.vintrel/pending/20250101_120000_0004.json", v2);
    // A file in flight without the hash of its new content makes the journal invalid: undoing
    // could not recognise that content on disk.
    Ledger::FileEntry flight = entry("a.asi", "");
    Ledger::Installation rec;
    rec.id = "20250101_120000_0005";
    dir.write("game/.vintrel/pending/20250101_120000_0005.json", Ledger::serializeJournal(rec, &flight, "", ""));
    rec.id = "20250101_120000_0006";
    // Journals serialized with an empty last argument are valid, as 0001 shows, so a field that is
    // present but empty has to be made by editing the text.
    std::string withTx = Ledger::serializeJournal(rec, nullptr, "", "x");
    withTx.replace(withTx.find("\"journal\": \"x\""), 14, "\"journal\": \"\"");
    dir.write("game/.vintrel/pending/20250101_120000_0006.json", withTx);
    // Both true and 1.9 pass as version 1, and a record with nothing but its id is enough.
    dir.write("game/.vintrel/pending/20250101_120000_0007.json", "{\"version\": true, \"record\": {\"id\": \"20250101_120000_0007\"}}");
    dir.write("game/.vintrel/pending/20250101_120000_0008.json", "{\"version\": 1.9, \"record\": {\"id\": \"20250101_120000_0008\"}}");
    // File name and record id agree here, but the id lacks the required form, so the journal is
    // listed as invalid. The text file and the folder below must not be listed at all.
    dir.write("game/.vintrel/pending/not-an-id.json", "{\"version\": 1, \"record\": {\"id\": \"not-an-id\"}}");
    dir.write("game/.vintrel/pending/notes.txt", "x");
    fs::create_directories(work() / "pending/folder.json");
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const auto list = ledger.loadPending();
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& r : list) seen.emplace_back(r.id, r.valid);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"20250101_120000_0001", true},
                                                                {"20250101_120000_0002", true},
                                                                {"20250101_120000_0003", false},
                                                                {"20250101_120000_0004", false},
                                                                {"20250101_120000_0005", false},
                                                                {"20250101_120000_0006", false},
                                                                {"20250101_120000_0007", true},
                                                                {"20250101_120000_0008", true},
                                                                {"not-an-id", false}}));
    // An invalid journal is never acted upon.
    EXPECT_FALSE(ledger.undoPending("20250101_120000_0003").done);
    EXPECT_FALSE(ledger.undoPending("not-an-id").done);
    EXPECT_TRUE(fs::exists(work() / "pending/not-an-id.json"));
}

// The journal already names the file in flight, but shared.dll still hashes to replacedSha256, so
// there is nothing to put back and the backup, never made here, isn't missed.
TEST_F(RecoveryTest, CrashBeforeTheTargetWasTouchedChangesNothing) {
    const auto flight = entry("shared.dll", "", "original", id);
    journal(id, {}, &flight, sha256BufferHex("new"));
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const auto r = ledger.undoPending(id);
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.undone.empty() && r.left.empty());
    EXPECT_EQ(read("shared.dll"), "original");
    EXPECT_FALSE(fs::exists(work() / "pending"));
}

// shared.dll matches the in-flight hash, so the installation wrote it; the backup matches the hash
// of "original", so it may go back.
TEST_F(RecoveryTest, CrashAfterTheOverwriteRestoresFromTheProvenBackup) {
    put("shared.dll", "new");
    put(".vintrel/backup/" + id + "/shared.dll", "original");
    const auto flight = entry("shared.dll", "", "original", id);
    journal(id, {entry("added.asi", "added")}, &flight, sha256BufferHex("new"));
    put("added.asi", "added");
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const auto r = ledger.undoPending(id);
    EXPECT_TRUE(r.done);
    // The file in flight comes first, then the completed one: the latest step is undone first.
    EXPECT_EQ(r.undone, (Paths{"shared.dll", "added.asi"}));
    EXPECT_EQ(read("shared.dll"), "original");
    EXPECT_FALSE(exists("added.asi"));
    EXPECT_FALSE(fs::exists(work() / "backup"));
}

// Each file fails a different check: edited.asi no longer hashes to "installed", shared.dll is
// gone, and replaced.dll is as installed but its backup doesn't hash to "before".
TEST_F(RecoveryTest, ChangedMissingAndUnprovenFilesAreLeftWithJournalAndBackups) {
    put("edited.asi", "edited by the user");
    put("replaced.dll", "new");
    put(".vintrel/backup/" + id + "/replaced.dll", "damaged backup");
    journal(id, {entry("edited.asi", "installed"), entry("shared.dll", "x", "before", id),
                 entry("replaced.dll", "new", "before", id)});
    fs::remove(game() / "shared.dll");  // the user deleted a file the installation had replaced
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const auto r = ledger.undoPending(id);
    EXPECT_FALSE(r.done);
    // The reverse of the journal's order.
    EXPECT_EQ(r.left, (Paths{"replaced.dll", "shared.dll", "edited.asi"}));
    EXPECT_EQ(read("edited.asi"), "edited by the user");
    EXPECT_EQ(read("replaced.dll"), "new");
    // While files are left, the journal and backup are the remaining record of what was replaced,
    // so both must outlive the failed undo.
    EXPECT_TRUE(fs::exists(ledger.pendingPath(id)));
    EXPECT_TRUE(fs::exists(work() / "backup" / id / "replaced.dll"));
}

// The state after a crash between saving the ledger and removing the journal. The id found in the
// ledger decides: undoing the files here would break an installation that is complete.
TEST_F(RecoveryTest, CommittedInstallationOnlyLosesItsJournal) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const std::string committed = installMod(ledger, "A", {{"shared.dll", "a"}});
    Ledger::Installation rec = *ledger.find(committed);
    dir.write("game/.vintrel/pending/" + committed + ".json", Ledger::serializeJournal(rec, nullptr, "", ""));
    const auto list = ledger.loadPending();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].inLedger);
    const auto r = ledger.undoPending(committed);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(read("shared.dll"), "a");
    // This copy holds the "original" that the committed installation replaced, and its ledger
    // record still counts on it.
    EXPECT_TRUE(fs::exists(work() / "backup" / committed / "shared.dll"));
    EXPECT_FALSE(fs::exists(work() / "pending"));
}

TEST_F(RecoveryTest, TransactionBackupsUnderTheSameIdAreNeverRemoved) {
    // A transaction owns backup/<id> (its journal names it); a ledger journal
    // with the same id must not take its backups with it.
    put("new.asi", "n");
    put(".vintrel/backup/" + id + "/plugins/tx.dll", "a transaction's backup");
    put(".vintrel/journal/" + id + ".plan.json", "{}");
    // The entry replaced nothing, so this journal names no backup; only the shared id links it to
    // the folder above.
    journal(id, {entry("new.asi", "n")});
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    EXPECT_TRUE(ledger.undoPending(id).done);
    EXPECT_FALSE(exists("new.asi"));
    EXPECT_EQ(read(".vintrel/backup/" + id + "/plugins/tx.dll"), "a transaction's backup");
    // A second route that could clear backup/<id>; it must spare the transaction's copy too.
    ledger.discardPending(id);
    EXPECT_TRUE(exists(".vintrel/backup/" + id + "/plugins/tx.dll"));
}

TEST_F(RecoveryTest, InterruptedUninstallMarkers) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const std::string known = installMod(ledger, "Known", {{"k.asi", "k"}});
    put(".vintrel/uninstalling/20250101_000000_0001.json", "{}");
    // The file name alone identifies the uninstallation, so unreadable content doesn't hide the
    // marker; the name "Known" comes from the ledger. The next marker's stem is just ".", which is
    // no id, and is left out.
    put(".vintrel/uninstalling/" + known + ".json", "not even JSON");
    put(".vintrel/uninstalling/..json", "{}");
    const auto list = ledger.listInterruptedUninstalls();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "20250101_000000_0001");
    EXPECT_FALSE(list[0].known);
    EXPECT_EQ(list[1].id, known);
    EXPECT_TRUE(list[1].known);
    EXPECT_EQ(list[1].name, "Known");
    ledger.removeUninstallMarker(list[0].id);
    // Joined to the uninstalling folder with ".json" added, this would name the ledger's own
    // installs.json, so the call must do nothing.
    ledger.removeUninstallMarker("../installs");
    EXPECT_EQ(ledger.listInterruptedUninstalls().size(), 1u);
    EXPECT_TRUE(fs::exists(work() / "installs.json"));
}

}  // namespace
