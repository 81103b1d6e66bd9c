// Every operation that needs the game folder's mutex tells the user what is
// wrong with a lock folder that cannot be used, never that another operation
// is running.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/folder_mutex.h"
#include "game/install_ledger.h"
#include "guarded_fixture.h"
#include "install/dlclist_edit.h"
#include "install/installer.h"
#include "repair/pending_installs.h"
#include "repair/snapshot_road.h"
#include "platform/testing_process.h"
#include "snapshots/snapshot_manager.h"
#include "support/crash.h"
#include "support/game_fixture.h"
#include "support/lock_folder.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::LockFolderFault;

// Begins an installation in the game folder args[0] of the file args[1] and
// ends the process before its commit, which leaves its journal.
const testsupport::ChildBody kCutShort("lock-roads-cut-short", [](const testsupport::ChildArgs& args) {
    // Exit codes 2 and 3 set a failed load and a failed file installation apart from the planned
    // end with code 0, the only one that the Folder constructor accepts.
    InstallLedger ledger{fs::path(args.at(0))};
    if (!ledger.load()) return 2;
    auto pending = ledger.beginInstall("Cut short", InstallType::asi, "1", "");
    std::error_code ec;
    if (!pending->installFile(fs::path(args.at(1)), "cut.asi", ec)) return 3;
    // The process ends while `pending` is still in scope. A plain return would first run its
    // destructor, so the folder might not look as it does after a crash.
    platform::endProcessNow(0);
});

// A game folder with one recorded installation, one that a crash cut short,
// a loose dlclist.xml with a line to remove, and a change for the safety
// snapshot road.
struct Folder {
    testsupport::TempDir dir;
    fs::path game = dir / "game";
    fs::path snaps = dir / "snaps";
    std::string installed;
    std::string unfinished;
    guardedtest::SwitchLister lister;

    Folder() {
        dir.write("game/GTA5.exe", "MZ game");
        dir.write("game/update/update.rpf", "rpf");
        dir.write("game/a.txt", "old a");
        // The pack listed here is the same one that the last road asks to remove, so that road has
        // a real line to work on.
        dir.write("game/mods/common/data/dlclist.xml", testsupport::dlclistXml({"dlcpacks:/a/"}));
        dir.write("work/a.new", "new a");
        lister.game = game;
        {
            // The block ends this ledger before the child process opens its own on the same
            // folder.
            InstallLedger ledger(game);
            EXPECT_TRUE(ledger.load());
            auto pending = ledger.beginInstall("Done", InstallType::asi, "1", "");
            std::error_code ec;
            EXPECT_TRUE(pending->installFile(dir.write("mod/done.asi", "done"), "done.asi", ec)) << ec.message();
            // The id that commit returns is what the uninstall road passes on later.
            installed = pending->commit();
            EXPECT_FALSE(installed.empty());
        }
        // A run that ends before its commit leaves its journal.
        const auto end =
            testsupport::runChild(kCutShort, {game.string(), dir.write("mod/cut.asi", "cut").string()});
        EXPECT_TRUE(end.exited && end.exitCode == 0);
        // A fresh ledger reads what the child left on disk. The installation above was committed,
        // so exactly one pending record is expected; with none, `unfinished` stays empty and the
        // expectation has already failed.
        InstallLedger ledger(game);
        EXPECT_TRUE(ledger.load());
        const auto records = ledger.loadPending();
        EXPECT_EQ(records.size(), 1u);
        if (!records.empty()) unfinished = records[0].id;
    }
};

// One operation that needs the lock. `run` reduces its result to a single text: the refusal or
// exception message, or a marker such as "taken" when it was not refused.
struct Road {
    const char* name;
    std::function<std::string(Folder&)> run;
};

// The list is built on the first call and then shared. Its functions capture nothing and take
// their state from the Folder they are given, so each run can have a new one.
const std::vector<Road>& roads() {
    static const std::vector<Road> list = {
        {"snapshot",
         [](Folder& f) {
             std::atomic<bool> cancel{false};
             // This road reports trouble by throwing, so the text comes from the exception.
             try {
                 SnapshotManager(f.game, f.snaps).create("manual", {}, cancel, 0, "");
             } catch (const std::exception& e) {
                 return std::string(e.what());
             }
             return std::string("taken");
         }},
        {"change behind a safety snapshot",
         [](Folder& f) {
             repair::SnapshotRoadRequest request;
             request.change.kind = "repair";
             request.change.name = "fix";
             request.change.steps.push_back({0, "a.txt", f.dir / "work/a.new"});
             request.snapshotPrefix = "before_fix_";
             request.snapshotReason = "repair";
             repair::ChangeHooks hooks;
             hooks.processLister = &f.lister;
             return repair::runBehindFullSnapshot(f.game, f.snaps, request, hooks).message;
         }},
        {"uninstall",
         [](Folder& f) {
             InstallLedger ledger(f.game);
             // A failed load returns its own marker, so the output of a failing test shows that
             // the uninstall was never tried.
             if (!ledger.load()) return std::string("<no ledger>");
             return ledger.uninstall(f.installed).refusal;
         }},
        {"undo of an unfinished installation",
         [](Folder& f) {
             InstallLedger ledger(f.game);
             if (!ledger.load()) return std::string("<no ledger>");
             return ledger.undoPending(f.unfinished).refusal;
         }},
        {"start-up undo of one installation",
         [](Folder& f) { return installer::undoInterruptedInstall(f.game, f.unfinished).refusal; }},
        {"start-up undo of every installation",
         [](Folder& f) {
             std::string refusal;
             // The refusal comes back through the pointer; the return value is not looked at.
             installer::undoInterruptedInstalls(f.game, &refusal);
             return refusal;
         }},
        {"settling guarded installations", [](Folder& f) { return repair::recordPendingInstalls(f.game).refusal; }},
        {"new installation",
         [](Folder& f) {
             InstallLedger ledger(f.game);
             if (!ledger.load()) return std::string("<no ledger>");
             // The problem is read from the object that beginInstall returns, and the return
             // copies it before that object goes. No file is installed and no commit follows.
             return ledger.beginInstall("New", InstallType::asi, "1", "")->lockProblem;
         }},
        {"dlclist.xml lines of an uninstall",
         [](Folder& f) {
             std::string why;
             const auto kept = installer::removePacksFromDlclist(f.game, {"dlcpacks:/a/"}, why);
             // An empty `kept` is taken as success; otherwise `why` holds the reason the lines
             // stayed.
             return kept.empty() ? std::string("<removed>") : why;
         }},
    };
    return list;
}

TEST(LockFolderRoads, EveryRoadNamesTheLockFoldersFaultNeverABusyFolder) {
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "the program's locks on Windows are named mutexes, with no lock folder";
    bool ranOne = false;
    for (const LockFolderFault fault : {LockFolderFault::openToOthers, LockFolderFault::aFile,
                                        LockFolderFault::aLink, LockFolderFault::anotherOwner}) {
        for (const Road& road : roads()) {
            SCOPED_TRACE(std::string(testsupport::lockFolderFaultName(fault)) + " / " + road.name);
            // Each pair gets a new folder, since a road that went through would change it. It is
            // built before the fault is set up, because its own installations need a working lock.
            Folder folder;
            const auto text = testsupport::textWithLockFolderFault(fault, [&] { return road.run(folder); });
            // Without a text there is nothing to judge for this pair; `ranOne` records that at
            // least one pair was really tested.
            if (!text) continue;
            ranOne = true;
            EXPECT_NE(text->find(testsupport::lockFolderFaultText(fault)), std::string::npos) << *text;
            EXPECT_EQ(text->find(folderBusyMessage()), std::string::npos) << *text;
            // The ownership wording fits just one of the four faults; for the other three it would
            // send the user after the wrong cause.
            if (fault != LockFolderFault::anotherOwner) {
                EXPECT_EQ(text->find("belongs to another user"), std::string::npos) << *text;
            }
        }
    }
    // Without this the test would pass although no road had been tried.
    if (!ranOne) GTEST_SKIP() << "no mount namespace for a lock folder of the test's own";
}

}  // namespace
