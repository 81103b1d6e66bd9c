#include "game/install_ledger.h"

#include "foundation/crypto.h"
#include "foundation/folder_mutex.h"
#include "support/links.h"
#include "support/folder_lock.h"
#include "foundation/sha256.h"
#include "ledger_fixture.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace ledgertest;
using Ledger = InstallLedger;
using Paths = std::vector<std::string>;

class UninstallTest : public LedgerTest {
protected:
    void SetUp() override {
        LedgerTest::SetUp();
        put("GTA5.exe", "game");
        put("shared.dll", "original");
    }
    // Writes installs.json with one hand-made installation.
    void writeRecord(const Ledger::Installation& inst) {
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        ledger.installs.push_back(inst);
        ASSERT_TRUE(ledger.save());
    }
};

TEST_F(UninstallTest, VerifyStates) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const std::string a = installMod(ledger, "A", {{"same.asi", "s"}, {"edited.asi", "e"}, {"gone.asi", "g"},
                                                   {"off.dll", "o"}, {"offedited.dll", "x"}, {"shared.dll", "a"}});
    installMod(ledger, "B", {{"shared.dll", "b"}});
    put("edited.asi", "changed");
    fs::remove(game() / "gone.asi");
    fs::rename(game() / "off.dll", game() / "off.dll.disabled");
    fs::remove(game() / "offedited.dll");
    put("offedited.dll.disabled", "changed");
    ASSERT_TRUE(ledger.load());
    const auto checks = ledger.verify(*ledger.find(a));
    ASSERT_EQ(checks.size(), 6u);
    const std::int32_t states[] = {0, 2, 3, 1, 2, 4};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(checks[i].state, states[i]) << checks[i].path;
    EXPECT_EQ(checks[5].owner, "B");  // replaced later, even though the content is not checked

    // Older records: MD5 entries, and entries with no hash at all.
    Ledger::Installation old;
    old.id = "20200101_000000_0001";
    old.name = "Old";
    Ledger::FileEntry m;
    m.path = "same.asi";
    m.md5 = md5File(game() / "same.asi");
    Ledger::FileEntry none;
    none.path = "edited.asi";
    Ledger::FileEntry hostile;
    hostile.path = "../../etc/passwd";
    hostile.sha256 = "00";
    old.files = {m, none, hostile};
    const auto oldChecks = ledger.verify(old);
    EXPECT_EQ(oldChecks[0].state, 4);  // same.asi belongs to A
    old.files[0].path = "edited.asi";
    old.files[0].md5 = md5File(game() / "edited.asi");
    EXPECT_EQ(ledger.verify(old)[0].state, 4);
    ledger.installs.clear();
    const auto plain = ledger.verify(old);
    EXPECT_EQ(plain[0].state, 0);
    EXPECT_EQ(plain[1].state, 5);
    EXPECT_EQ(plain[2].state, 5);
}

TEST_F(UninstallTest, RestoresReplacedRemovesAddedAndForgetsTheRecord) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const FolderState before = stateOf(game());
    const std::string id = installMod(ledger, "A", {{"shared.dll", "a"}, {"mods/deep/new.asi", "n"}});
    EXPECT_TRUE(ledger.uninstall("20990101_000000_0000").left.empty());  // unknown id: nothing
    EXPECT_FALSE(fs::exists(work() / "uninstalling"));
    const auto r = ledger.uninstall(id);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.restored, Paths{"shared.dll"});
    EXPECT_EQ(r.removed, Paths{"mods/deep/new.asi"});
    EXPECT_TRUE(r.left.empty());
    EXPECT_EQ(stateOf(game()), before);
    EXPECT_FALSE(fs::exists(work() / "backup"));
    EXPECT_FALSE(fs::exists(work() / "uninstalling"));
    Ledger again(game());
    ASSERT_TRUE(again.load());
    EXPECT_TRUE(again.installs.empty());
}

TEST_F(UninstallTest, FilesChangedSinceAreLeftAndKeepTheirBackup) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const std::string id = installMod(ledger, "A", {{"added.asi", "n"}});
    put("added.asi", "edited by the user");
    auto r = ledger.uninstall(id);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.left, Paths{"added.asi"});
    EXPECT_EQ(read("added.asi"), "edited by the user");
    EXPECT_EQ(ledger.find(id), nullptr);  // nothing else to keep: the record goes

    // A replaced file that changed since keeps its entry and the only copy of the original.
    const std::string id2 = installMod(ledger, "B", {{"shared.dll", "b"}, {"other.asi", "o"}});
    put("shared.dll", "edited");
    r = ledger.uninstall(id2);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.left, Paths{"shared.dll"});
    EXPECT_EQ(r.removed, Paths{"other.asi"});
    ASSERT_NE(ledger.find(id2), nullptr);
    EXPECT_EQ(ledger.find(id2)->files.size(), 1u);
    EXPECT_EQ(testsupport::readAll(work() / "backup" / id2 / "shared.dll"), "original");
    // Once the user puts the installed content back, the next uninstall restores.
    put("shared.dll", "b");
    r = ledger.uninstall(id2);
    EXPECT_EQ(r.restored, Paths{"shared.dll"});
    EXPECT_EQ(read("shared.dll"), "original");
    EXPECT_EQ(ledger.find(id2), nullptr);
}

TEST_F(UninstallTest, ThreeInstallationsOverOneFileInEveryOrder) {
    const char* contents[] = {"a", "b", "c"};
    std::vector<int> order = {0, 1, 2};
    do {
        SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
        testsupport::removeTree(game());
        fs::create_directories(game());
        put("shared.dll", "original");
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        std::vector<std::string> ids;
        for (int i = 0; i < 3; ++i)
            ids.push_back(installMod(ledger, std::string(1, 'A' + i), {{"shared.dll", contents[i]}, {"own" + std::to_string(i), "x"}}));
        std::vector<bool> present = {true, true, true};
        for (int k : order) {
            const auto r = ledger.uninstall(ids[k]);
            ASSERT_TRUE(r.ok);
            present[k] = false;
            std::string expected = "original";
            for (int i = 0; i < 3; ++i)
                if (present[i]) expected = contents[i];
            EXPECT_EQ(read("shared.dll"), expected) << "after uninstalling " << k;
            EXPECT_FALSE(exists("own" + std::to_string(k)));
            EXPECT_EQ(ledger.find(ids[k]), nullptr);
        }
        EXPECT_TRUE(ledger.installs.empty());
        EXPECT_FALSE(fs::exists(work() / "backup"));
    } while (std::next_permutation(order.begin(), order.end()));
}

// Another program (a virus scanner, an indexer, a file window) may have a
// file or folder open for a moment when the uninstallation removes it. Where a
// removed name stays until its last handle closes (Windows without POSIX
// delete), the folders it leaves empty still go once the other handle is
// closed.
TEST_F(UninstallTest, WhatIsHeldOpenForAMomentDoesNotKeepTheFoldersItLeaves) {
    struct Case {
        const char* name;
        const char* held;  // below the game folder; <id> stands for the installation's id
        bool folder;       // what is held is a folder
        const char* gone;  // the folder that must not remain
    };
    const Case cases[] = {
        {"a file of the backup", ".vintrel/backup/<id>/notes.txt", false, ".vintrel/backup"},
        {"the installation's backup folder", ".vintrel/backup/<id>", true, ".vintrel/backup"},
        {"an installed file in folders of its own", "own/sub/a.asi", false, "own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::removeTree(game());
        put("GTA5.exe", "game");
        put("shared.dll", "original");
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        const std::string id = installMod(ledger, "A", {{"shared.dll", "a"}, {"own/sub/a.asi", "x"}});
        // What else the backup folder holds goes with it.
        { std::ofstream(work() / "backup" / id / "notes.txt") << "left by an earlier version"; }
        std::string held = c.held;
        if (const auto at = held.find("<id>"); at != std::string::npos) held.replace(at, 4, id);
        int err = 0;
        platform::UniqueFd holder =
            platform::openPath(game() / held, c.folder ? platform::Open::folder : platform::Open::read, err);
        ASSERT_TRUE(holder) << err;
        std::thread closer([&holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            holder.reset();
        });
        const auto r = ledger.uninstall(id);
        closer.join();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(read("shared.dll"), "original");
        EXPECT_FALSE(fs::exists(game() / c.gone));
    }
}

TEST_F(UninstallTest, HandOverMovesTheOriginalToTheLaterInstallation) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const std::string a = installMod(ledger, "A", {{"shared.dll", "a"}});
    const std::string b = installMod(ledger, "B", {{"shared.dll", "b"}});
    const auto r = ledger.uninstall(a);
    EXPECT_EQ(r.left, Paths{"shared.dll"});
    EXPECT_EQ(read("shared.dll"), "b");
    const auto& q = ledger.find(b)->files.at(0);
    EXPECT_EQ(q.backup, "backup/" + b + "/shared.dll");
    EXPECT_EQ(q.replacedSha256, sha256BufferHex("original"));
    EXPECT_TRUE(q.prevOwner.empty());
    EXPECT_EQ(testsupport::readAll(work() / "backup" / b / "shared.dll"), "original");
    EXPECT_FALSE(fs::exists(work() / "backup" / a));
}

TEST_F(UninstallTest, UnknownHashKindsAndOlderMd5Records) {
    Ledger::Installation odd;
    odd.id = "20200101_000000_0001";
    odd.name = "Odd";
    odd.hash = "?";
    Ledger::FileEntry e;
    e.path = "odd.asi";
    e.sha256 = sha256BufferHex("o");
    odd.files = {e};
    put("odd.asi", "o");
    writeRecord(odd);
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    auto r = ledger.uninstall(odd.id);
    EXPECT_EQ(r.left, Paths{"odd.asi"});
    EXPECT_TRUE(exists("odd.asi"));

    Ledger::Installation old;
    old.id = "20200101_000000_0002";
    old.name = "Old";
    Ledger::FileEntry plain;
    plain.path = "plain.asi";
    Ledger::FileEntry md5;
    md5.path = "md5.asi";
    md5.md5 = md5File(put("md5.asi", "m"));
    put("plain.asi", "anything");
    old.files = {plain, md5};
    writeRecord(old);
    ASSERT_TRUE(ledger.load());
    r = ledger.uninstall(old.id);
    EXPECT_EQ(r.removed, (Paths{"plain.asi", "md5.asi"}));
    EXPECT_FALSE(exists("plain.asi"));
}

TEST_F(UninstallTest, HostileRecordsTouchNothingOutsideTheirOwnFiles) {
    put("plugins/keep.dll", "keep");
    put(".vintrel/keep.txt", "keep");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside/victim.dll") << "victim";
    Ledger::Installation bad;
    bad.id = "20200101_000000_0003";
    bad.name = "Bad";
    bad.hash = "sha256";
    const std::string victim = sha256BufferHex("victim");
    for (const char* p : {".vintrel/keep.txt", "../outside/victim.dll"}) {
        Ledger::FileEntry e;
        e.path = p;
        e.sha256 = std::string(p) == ".vintrel/keep.txt" ? sha256BufferHex("keep") : victim;
        bad.files.push_back(e);
    }
    // A backup path that leaves the installation's backup folder.
    Ledger::FileEntry stray;
    stray.path = "shared.dll";
    stray.sha256 = sha256BufferHex("original");
    stray.replacedSha256 = victim;
    stray.backup = "backup/" + bad.id + "/../../../../outside/victim.dll";
    bad.files.push_back(stray);
    writeRecord(bad);
    // An id that would climb out of the working folder is never used in a path.
    dir.write("game/.vintrel/installs.json.extra", "");
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    ledger.installs[0].id = "../../plugins";
    EXPECT_FALSE(ledger.uninstall("../../plugins").ok);
    EXPECT_TRUE(exists("plugins/keep.dll"));
    ASSERT_TRUE(ledger.load());

    const auto r = ledger.uninstall(bad.id);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.left, (Paths{".vintrel/keep.txt", "../outside/victim.dll", "shared.dll"}));
    EXPECT_EQ(testsupport::readAll(dir / "outside/victim.dll"), "victim");
    EXPECT_EQ(read(".vintrel/keep.txt"), "keep");
    EXPECT_EQ(read("shared.dll"), "original");
    ASSERT_NE(ledger.find(bad.id), nullptr);  // every entry stays recorded
    EXPECT_EQ(ledger.find(bad.id)->files.size(), 3u);
}

TEST_F(UninstallTest, ARecordedFileBehindALinkIsLeft) {
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside/victim.dll") << "victim";
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", game() / "linked"));
    Ledger::Installation bad;
    bad.id = "20200101_000000_0004";
    bad.name = "Bad";
    bad.hash = "sha256";
    Ledger::FileEntry e;
    e.path = "linked/victim.dll";
    e.sha256 = sha256BufferHex("victim");
    bad.files.push_back(e);
    writeRecord(bad);
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const auto r = ledger.uninstall(bad.id);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.left, (Paths{"linked/victim.dll"}));
    EXPECT_EQ(testsupport::readAll(dir / "outside/victim.dll"), "victim");
}

TEST_F(UninstallTest, AHandOverNeverBuildsAPathFromALaterRecordsBadId) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const std::string a = installMod(ledger, "A", {{"shared.dll", "a"}});
    installMod(ledger, "B", {{"shared.dll", "b"}});
    ASSERT_TRUE(ledger.load());
    ledger.installs[1].id = "../../x";  // as a hand-edited installs.json could hold it
    ASSERT_TRUE(ledger.save());
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const auto r = ledger.uninstall(a);
    fs::current_path(cwd);
    EXPECT_EQ(r.left, Paths{"shared.dll"});
    EXPECT_EQ(read("shared.dll"), "b");
    EXPECT_FALSE(fs::exists(dir / "shared.dll"));
    // A's entry and the only copy of the original stay.
    ASSERT_NE(ledger.find(a), nullptr);
    EXPECT_EQ(testsupport::readAll(work() / "backup" / a / "shared.dll"), "original");
}

TEST_F(UninstallTest, BackupsAreProvenBeforeTheyAreRestored) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const std::string id = installMod(ledger, "A", {{"shared.dll", "a"}});
    put(".vintrel/backup/" + id + "/shared.dll", "tampered");
    const auto r = ledger.uninstall(id);
    EXPECT_EQ(r.left, Paths{"shared.dll"});
    EXPECT_EQ(read("shared.dll"), "a");
    EXPECT_EQ(testsupport::readAll(work() / "backup" / id / "shared.dll"), "tampered");
    ASSERT_NE(ledger.find(id), nullptr);
}

TEST_F(UninstallTest, FailedRestoreKeepsEntryAndBackupAndAFailedSaveKeepsTheMarker) {
    fileops::WindowsFileOps real;
    LedgerSaveRefusing refusing(real);
    testsupport::FaultyFileOps faulty(refusing);
    Ledger ledger(faulty, game());
    ASSERT_TRUE(ledger.load());
    const std::string id = installMod(ledger, "A", {{"shared.dll", "a"}, {"new.asi", "n"}});
    // The copy of the backup over the target fails, as for a locked file.
    faulty.failAt(fileops::Slot::copyFile, faulty.calls(fileops::Slot::copyFile) + 1,
                  fileops::Status::fromWin32(fileops::Op::copyFile, 32));
    auto r = ledger.uninstall(id);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.left, Paths{"shared.dll"});
    EXPECT_EQ(r.removed, Paths{"new.asi"});
    ASSERT_NE(ledger.find(id), nullptr);
    EXPECT_EQ(ledger.find(id)->files.size(), 1u);
    EXPECT_TRUE(fs::exists(work() / "backup" / id / "shared.dll"));

    // The save fails at the end: the marker stays for the next start.
    refusing.armed = true;
    r = ledger.uninstall(id);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(refusing.refused, 1);
    EXPECT_TRUE(fs::exists(ledger.uninstallingPath(id)));
    Ledger next(game());
    ASSERT_TRUE(next.load());
    const auto markers = next.listInterruptedUninstalls();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_TRUE(markers[0].known);
    EXPECT_EQ(markers[0].name, "A");
    r = next.uninstall(id);  // finishing it
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(read("shared.dll"), "original");
    EXPECT_TRUE(next.listInterruptedUninstalls().empty());
    EXPECT_TRUE(next.installs.empty());
}

// Another process that holds the game folder's lock until it is killed.
const testsupport::ChildBody kHoldGameFolder("uninstall-hold-folder", [](const testsupport::ChildArgs& args) -> int {
    const auto lock = testsupport::holdFolderLock(fs::path(args.at(0)));
    testsupport::holderReady(static_cast<bool>(lock));
});

TEST_F(UninstallTest, RefusesWhileAnotherRunHoldsTheFolder) {
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    const std::string id = installMod(ledger, "A", {{"shared.dll", "a"}});
    testsupport::HolderChild holder(kHoldGameFolder, {game().string()});
    ASSERT_TRUE(holder.took());
    const auto r = ledger.uninstall(id);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.busy);
    EXPECT_EQ(read("shared.dll"), "a");
    EXPECT_FALSE(fs::exists(work() / "uninstalling"));
}

// The second version of a mod over the first (one file the same in both, one
// changed, one over the game's own, one new), installed in a child through a
// file layer that ends the process at its n-th call.
int installSecondVersionInChild(const fs::path& game, const fs::path& mod, int crashAt, int* calls = nullptr) {
    fileops::WindowsFileOps real;
    testsupport::CrashingFileOps crashing(real, crashAt);
    Ledger ledger(crashing, game);
    if (!ledger.load()) return 2;
    auto pending = ledger.beginInstall("Mod", InstallType::asi, "2.0", "test");
    std::error_code ec;
    for (const char* name : {"same.asi", "changed.asi", "shared.dll", "new.asi"})
        if (!pending->installFile(mod / name, name, ec)) return 3;
    if (pending->commit().empty()) return 4;
    if (calls) *calls = crashing.calls();
    return 0;
}

const testsupport::ChildBody kSecondVersionEnded("uninstall-second-version-ended", [](const testsupport::ChildArgs& args) {
    return installSecondVersionInChild(fs::path(args.at(0)), fs::path(args.at(1)), std::stoi(args.at(2)));
});

// Killed while version 2 overwrote version 1; at the next start the user
// answers Later, uninstalls version 1, and at the start after that chooses
// Undo. The uninstall refuses while the unfinished installation holds
// version 1's content in its backups (removing the files first would leave
// its undo short of them for ever); once that is undone, the question is
// settled and the uninstall goes through. Whatever the moment of the kill,
// the folder ends as it was before either version.
TEST_F(UninstallTest, AnUnfinishedInstallationOverThisOneIsUndoneFirstAndTheQuestionSettles) {
    const FolderState original = stateOf(game());
    std::string v1;
    {
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        v1 = installMod(ledger, "Mod", {{"same.asi", "same"}, {"changed.asi", "v1"}, {"shared.dll", "v1 dll"}});
        ASSERT_FALSE(v1.empty());
    }
    const fs::path mod = dir / "v2";
    for (const auto& [name, content] : {std::pair{"same.asi", "same"}, std::pair{"changed.asi", "v2"},
                                        std::pair{"shared.dll", "v2 dll"}, std::pair{"new.asi", "new"}})
        dir.write(fs::path("v2") / name, content);
    const fs::path saved = dir / "with-v1";
    fs::copy(game(), saved, fs::copy_options::recursive);
    const auto reset = [&] {
        testsupport::removeTree(game());
        fs::copy(saved, game(), fs::copy_options::recursive);
    };
    const std::vector<std::string> v1Files = {"same.asi", "changed.asi", "shared.dll"};
    const auto touchesV1 = [&](const Ledger::PendingRecord& r) {
        const auto inV1 = [&](const std::string& p) {
            return std::find(v1Files.begin(), v1Files.end(), p) != v1Files.end();
        };
        return inV1(r.inFlight.path) ||
               std::any_of(r.record.files.begin(), r.record.files.end(), [&](const auto& f) { return inV1(f.path); });
    };

    int total = 0;
    {
        testsupport::TempDir probe;
        fs::copy(saved, probe / "game", fs::copy_options::recursive);
        ASSERT_EQ(installSecondVersionInChild(probe / "game", mod, 0, &total), 0);
        ASSERT_GT(total, 20);
    }
    std::size_t refused = 0;
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n));
        reset();
        const auto end = testsupport::runChild(kSecondVersionEnded, {game().string(), mod.string(), std::to_string(n)});
        ASSERT_TRUE(end.crashed()) << end.exitCode;

        // The next start: a committed version 2 only loses its journal; the
        // question about an unfinished one is answered Later.
        bool unfinishedOverV1 = false;
        {
            Ledger start(game());
            ASSERT_TRUE(start.load());
            EXPECT_TRUE(start.removeStaleSideFiles());
            for (const auto& record : start.loadPending()) {
                ASSERT_TRUE(record.valid);
                if (record.inLedger)
                    EXPECT_TRUE(start.undoPending(record.id).done);
                else
                    unfinishedOverV1 = unfinishedOverV1 || touchesV1(record);
            }
        }

        // Version 1 is uninstalled.
        const FolderState beforeUninstall = stateOf(game(), true);
        {
            Ledger ledger(game());
            ASSERT_TRUE(ledger.load());
            const auto r = ledger.uninstall(v1);
            if (unfinishedOverV1) {
                ++refused;
                EXPECT_FALSE(r.ok);
                EXPECT_NE(r.refusal.find("did not finish and changed files of this installation"), std::string::npos)
                    << r.refusal;
                EXPECT_EQ(stateOf(game(), true), beforeUninstall);
            } else {
                EXPECT_TRUE(r.ok) << r.refusal;
            }
        }

        // The start after that: Undo. The question does not come back.
        {
            Ledger start(game());
            ASSERT_TRUE(start.load());
            for (const auto& record : start.loadPending()) {
                const auto undo = start.undoPending(record.id);
                EXPECT_TRUE(undo.done);
                EXPECT_TRUE(undo.left.empty()) << undo.left.front();
            }
            EXPECT_TRUE(start.loadPending().empty());
        }

        // What is still installed goes; the folder is as before either version.
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        while (!ledger.installs.empty()) {
            const std::string id = ledger.installs.back().id;
            EXPECT_TRUE(ledger.uninstall(id).ok) << id;
            ASSERT_TRUE(ledger.load());
        }
        EXPECT_EQ(stateOf(game()), original);
    }
    EXPECT_GT(refused, 0u);
}

// Two installations over one file, and A's own file; A is uninstalled in a
// child through a file layer that ends the process at its n-th call.
int uninstallInChild(const fs::path& game, const std::string& id, int crashAt, int* calls = nullptr) {
    fileops::WindowsFileOps real;
    testsupport::CrashingFileOps crashing(real, crashAt);
    Ledger ledger(crashing, game);
    if (!ledger.load()) return 2;
    if (!ledger.uninstall(id).ok) return 3;
    if (calls) *calls = crashing.calls();
    return 0;
}

const testsupport::ChildBody kUninstallEnded("uninstall-ended", [](const testsupport::ChildArgs& args) {
    return uninstallInChild(fs::path(args.at(0)), args.at(1), std::stoi(args.at(2)));
});

// With a later installation over the uninstalled one's file, and alone; each
// a case of its own, so that sharded runs take them side by side.
class UninstallWalk : public UninstallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UninstallWalk, AnUninstallKilledAtEveryCallIsFinishedAtTheNextStart) {
    const bool handOver = GetParam();
    const auto setUp = [&](const fs::path& root, std::string& a) {
        testsupport::removeTree(root);
        fs::create_directories(root);
        std::ofstream(root / "shared.dll") << "original";
        Ledger ledger(root);
        EXPECT_TRUE(ledger.load());
        a = installMod(ledger, "A", {{"shared.dll", "a"}, {"own/a.asi", "x"}, {"disabled.dll", "d"}});
        if (handOver) installMod(ledger, "B", {{"shared.dll", "b"}});
        fs::rename(root / "disabled.dll", root / "disabled.dll.disabled");
    };
    // The uninterrupted result, and the number of calls it makes.
    testsupport::TempDir probe;
    std::string a;
    setUp(probe / "game", a);
    const FolderState before = stateOf(probe / "game");
    int total = 0;
    ASSERT_EQ(uninstallInChild(probe / "game", a, 0, &total), 0);
    const FolderState expected = stateOf(probe / "game");
    Ledger expectedLedger(probe / "game");
    ASSERT_TRUE(expectedLedger.load());
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("crash at call " + std::to_string(n));
        setUp(game(), a);
        const auto end = testsupport::runChild(kUninstallEnded, {game().string(), a, std::to_string(n)});
        ASSERT_TRUE(end.crashed());
        Ledger ledger(game());
        ASSERT_TRUE(ledger.load());
        EXPECT_TRUE(ledger.removeStaleSideFiles());
        const auto markers = ledger.listInterruptedUninstalls();
        if (markers.empty()) {
            // Stopped before its marker was in place (nothing was changed),
            // or after the saved ledger while the marker went.
            const bool finished = ledger.installs.size() == expectedLedger.installs.size();
            EXPECT_EQ(stateOf(game()), finished ? expected : before);
            EXPECT_EQ(ledger.installs.size(), finished ? expectedLedger.installs.size() : (handOver ? 2u : 1u));
            EXPECT_FALSE(fs::exists(work() / "uninstalling"));
            continue;
        }
        for (const auto& marker : markers) {
            if (marker.known) {
                EXPECT_TRUE(ledger.uninstall(marker.id).ok);
            } else {
                ledger.removeUninstallMarker(marker.id);
            }
        }
        EXPECT_EQ(stateOf(game()), expected);
        ASSERT_EQ(ledger.installs.size(), expectedLedger.installs.size());
        for (std::size_t i = 0; i < ledger.installs.size(); ++i) {
            EXPECT_EQ(Ledger::serializeInstallation(ledger.installs[i], 0)
                          .find("\"backup\": \"backup/" + ledger.installs[i].id),
                      Ledger::serializeInstallation(expectedLedger.installs[i], 0)
                          .find("\"backup\": \"backup/" + expectedLedger.installs[i].id));
            EXPECT_EQ(ledger.installs[i].files.at(0).replacedSha256,
                      expectedLedger.installs[i].files.at(0).replacedSha256);
            EXPECT_EQ(ledger.installs[i].files.at(0).prevOwner, expectedLedger.installs[i].files.at(0).prevOwner);
        }
        if (handOver) {
            EXPECT_EQ(testsupport::readAll(work() / "backup" / ledger.installs.at(0).id / "shared.dll"), "original");
        }
        EXPECT_FALSE(fs::exists(work() / "uninstalling"));
    }
}

INSTANTIATE_TEST_SUITE_P(Later, UninstallWalk, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "WithALaterInstallation" : "Alone");
});

}  // namespace

namespace {

// Two installations of one add-on pack: the line follows the pack's file, and
// goes only with the last installation that records the pack.
TEST_F(UninstallTest, APacksDlclistLineGoesOnlyWithItsLastInstallation) {
    const std::string line = "dlcpacks:/mypack/";
    const std::string pack = "mods/update/x64/dlcpacks/MyPack/dlc.rpf";
    Ledger ledger(game());
    ASSERT_TRUE(ledger.load());
    std::string older;
    {
        auto pending = ledger.beginInstall("Older", InstallType::asi, "1.0", "test");
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(src("older/dlc", "pack one"), pack, ec)) << ec.message();
        ASSERT_TRUE(pending->installFile(src("older/asi", "plain"), "older.asi", ec)) << ec.message();
        ASSERT_TRUE(pending->journalDlcEntry(line));
        older = pending->commit();
    }
    // The newer one finds the line in the list already and records none.
    const std::string newer = installMod(ledger, "Newer", {{pack, "pack two"}});
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());

    auto r = ledger.uninstall(older);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.dlcLinesToRemove.empty());
    EXPECT_EQ(read(pack), "pack two");
    {
        Ledger reread(game());
        ASSERT_TRUE(reread.load());
        ASSERT_NE(reread.find(newer), nullptr);
        EXPECT_EQ(reread.find(newer)->dlcEntries, Paths{line});
    }
    r = ledger.uninstall(newer);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.dlcLinesToRemove, Paths{line});
    EXPECT_FALSE(fs::exists(game() / pack));

    // A single installation's line goes with it.
    std::string single;
    {
        auto pending = ledger.beginInstall("Single", InstallType::asi, "1.0", "test");
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(src("single/dlc", "pack"), pack, ec)) << ec.message();
        ASSERT_TRUE(pending->journalDlcEntry(line));
        single = pending->commit();
    }
    r = ledger.uninstall(single);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.dlcLinesToRemove, Paths{line});
}

}  // namespace
