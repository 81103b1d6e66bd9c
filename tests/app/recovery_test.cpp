// The start-up questions about an installation or an uninstall that a killed
// run left unfinished, answered through the dialog hook.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "game/install_ledger.h"
#include "platform/testing_process.h"
#include "repair/guarded_fixture.h"
#include "repair/plugin_install.h"
#include "support/crash.h"
#include "txn/txengine.h"
#include "ui/view_task.h"
#include "views/installs_panel.h"

namespace apptest {
namespace {

// Starts an installation of the two files of the folder args[1] into the
// game folder args[0] and ends the process after them, leaving its journal
// behind.
const testsupport::ChildBody kKilledInstall("recovery-killed-install", [](const testsupport::ChildArgs& args) {
    const fs::path game = args.at(0);
    const fs::path mod = args.at(1);
    InstallLedger ledger(game);
    if (!ledger.load()) return 1;
    auto pending = ledger.beginInstall("Fast Cars", InstallType::asi, "1.0", "test");
    if (!pending) return 2;
    std::error_code ec;
    if (!pending->installFile(mod / "a.asi", "a.asi", ec)) return 3;
    if (!pending->installFile(mod / "b.asi", "scripts/b.asi", ec)) return 4;
    platform::endProcessNow(0);  // as if killed: no commit, no roll-back
});

class GuiRecovery : public AppTest {
protected:
    // A child process starts an installation of two files and dies after
    // them, leaving its journal behind.
    void killedInstall(const fs::path& game) {
        dir.write("mod/a.asi", "new a");
        dir.write("mod/b.asi", "new b");
        const auto end = testsupport::runChild(kKilledInstall, {game.string(), (dir / "mod").string()});
        ASSERT_TRUE(end.exited);
        ASSERT_EQ(end.exitCode, 0);
        ASSERT_TRUE(fs::exists(game / "a.asi"));
    }
    // Opens the window; the question that start-up posts is answered "Later".
    // Start-up asks only once the window is mapped and its size holds, so the
    // answer waits for the question itself rather than for a fixed time.
    // Asks about what the run left and waits until the last answer's work,
    // which runs in the Library view, has ended.
    void recover(const fs::path& game) {
        bool done = false;
        recoverUnfinishedInstall(frame, game, [&] { done = true; });
        ASSERT_TRUE(guitest::pumpUntil([&] { return done; }, 20000));
    }
    void openAnsweringLater(const fs::path& game) {
        guitest::DialogScript startup(wxID_NO);
        open({"--game-dir", game.string()});
        ASSERT_TRUE(guitest::pumpUntil([&] { return !startup.seen.empty(); }, 10000));
    }
};

TEST_F(GuiRecovery, UnfinishedInstallationIsUndoneOnlyWhenTheUserSaysUndo) {
    const fs::path game = legacyFolder();
    killedInstall(game);
    openAnsweringLater(game);
    {
        // "Later": nothing changes, and the question comes back next time.
        guitest::DialogScript dialogs(wxID_NO);
        recover(game);
        ASSERT_EQ(dialogs.seen.size(), 1u);
        EXPECT_EQ(dialogs.seen[0].title, "An installation did not finish");
        EXPECT_NE(dialogs.seen[0].message.find("The installation of 'Fast Cars' did not finish"), std::string::npos);
        EXPECT_NE(dialogs.seen[0].message.find("Up to 2 file(s)"), std::string::npos);
        EXPECT_TRUE(fs::exists(game / "a.asi"));
    }
    {
        guitest::DialogScript dialogs(wxID_OK);
        dialogs.push(wxID_YES);
        recover(game);
        ASSERT_EQ(dialogs.seen.size(), 2u);
        EXPECT_EQ(dialogs.seen[1].message, "The installation was undone: 2 file(s) removed or put back.");
        EXPECT_FALSE(fs::exists(game / "a.asi"));
        EXPECT_FALSE(fs::exists(game / "scripts/b.asi"));
    }
    {
        guitest::DialogScript dialogs(wxID_YES);
        recover(game);
        EXPECT_TRUE(dialogs.seen.empty());  // nothing left to ask about
    }
}

TEST_F(GuiRecovery, ChangedFileIsLeftAndTheUndoIsPartial) {
    const fs::path game = legacyFolder();
    killedInstall(game);
    dir.write("game/a.asi", "changed by the user");
    openAnsweringLater(game);
    guitest::DialogScript dialogs(wxID_OK);
    dialogs.push(wxID_YES);
    recover(game);
    ASSERT_EQ(dialogs.seen.size(), 2u);
    EXPECT_NE(dialogs.seen[1].message.find("undone in part: 1 file(s)"), std::string::npos) << dialogs.seen[1].message;
    EXPECT_NE(dialogs.seen[1].message.find("    a.asi\n"), std::string::npos);
    EXPECT_EQ(testsupport::readAll(game / "a.asi"), "changed by the user");
}

TEST_F(GuiRecovery, InterruptedUninstallIsFinishedOnRequest) {
    const fs::path game = legacyFolder();
    dir.write("mod/a.asi", "new a");
    std::string id;
    {
        InstallLedger ledger(game);
        ASSERT_TRUE(ledger.load());
        auto pending = ledger.beginInstall("Siren Pack", InstallType::asi, "1.0", "test");
        std::error_code ec;
        ASSERT_TRUE(pending->installFile(dir / "mod/a.asi", "a.asi", ec));
        id = pending->commit();
        ASSERT_FALSE(id.empty());
    }
    // The marker an uninstall writes first; the run died right after it.
    dir.write("game/.vintrel/uninstalling/" + id + ".json",
              nlohmann::json{{"id", id}, {"name", "Siren Pack"}, {"version", 1}}.dump(2));
    // A marker whose installation is gone is removed without a question.
    dir.write("game/.vintrel/uninstalling/20200101_000000_beef.json", "{}");
    openAnsweringLater(game);
    guitest::DialogScript dialogs(wxID_OK);
    dialogs.push(wxID_YES);
    {
        // The finish runs in the Library view, without Cancel; its result
        // comes after it.
        guitest::HeldJobs held;
        bool done = false;
        recoverUnfinishedInstall(frame, game, [&] { done = true; });
        ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
        auto* library = static_cast<InstallsPanel*>(frame->view(kLibraryView));
        EXPECT_EQ(frame->book()->GetSelection(), kLibraryView);
        EXPECT_EQ(library->progressRow()->statusLine()->GetLabel(), "Finishing the uninstall...");
        EXPECT_FALSE(library->progressRow()->cancelButton()->IsEnabled());
        EXPECT_EQ(dialogs.seen.size(), 1u);
        EXPECT_TRUE(fs::exists(game / "a.asi"));
        held.release();
        ASSERT_TRUE(guitest::pumpUntil([&] { return done; }, 20000));
    }
    ASSERT_EQ(dialogs.seen.size(), 2u);
    EXPECT_EQ(dialogs.seen[0].title, "An uninstall did not finish");
    EXPECT_NE(dialogs.seen[0].message.find("The uninstall of 'Siren Pack' did not finish"), std::string::npos);
    EXPECT_EQ(dialogs.seen[1].message, "The uninstall was finished: 1 removed, 0 restored, 0 left in place.");
    EXPECT_FALSE(fs::exists(game / "a.asi"));
    EXPECT_FALSE(fs::exists(game / ".vintrel/uninstalling/20200101_000000_beef.json"));
}

// The undo of an installation runs in the Library view, which comes up with
// the work's progress and without Cancel (an undo is not stopped half-way)
// while the window answers; the result comes once it has ended. Light and
// dark, at the window's default and smallest size.
TEST_F(GuiRecovery, TheUndoRunsInTheLibraryViewWhileTheWindowAnswers) {
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        const fs::path game = legacyFolder("game_" + theme);
        killedInstall(game);
        {
            guitest::DialogScript startup(wxID_NO);
            open({"--game-dir", game.string()}, theme);
            ASSERT_TRUE(guitest::pumpUntil([&] { return !startup.seen.empty(); }, 10000));
        }
        frame->selectView(kSnapshotsView);
        auto* library = static_cast<InstallsPanel*>(frame->view(kLibraryView));
        ASSERT_TRUE(guitest::pumpUntil([&] { return library->isSettled(); }, 20000));
        ui::ProgressRow* row = library->progressRow();
        guitest::DialogScript dialogs(wxID_OK);
        dialogs.push(wxID_YES);
        bool done = false;
        {
            guitest::HeldJobs held;
            // Reads are held too: a list read started by the undo stays under way where the test sees it.
            guitest::HeldReads reads;
            recoverUnfinishedInstall(frame, game, [&] { done = true; });
            // The find itself is a read: let it go, and hold the reads after it
            // before its answer can reach the window.
            ASSERT_TRUE(guitest::pumpUntil([&] { return reads.holding(); }));
            reads.release();
            for (int i = 0; i < 5000 && reads.holding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_FALSE(reads.holding());
            reads.hold();
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
            EXPECT_EQ(frame->book()->GetSelection(), kLibraryView);
            EXPECT_TRUE(row->IsShownOnScreen());
            EXPECT_EQ(row->statusLine()->GetLabel(), "Undoing the installation...");
            EXPECT_FALSE(row->cancelButton()->IsEnabled());
            EXPECT_FALSE(library->verifyButton()->IsEnabled());
            // The list is not read half-way through the undo: Refresh is off,
            // and F5 reads nothing.
            EXPECT_FALSE(library->refreshButton()->IsEnabled());
            wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
            frame->GetEventHandler()->ProcessEvent(f5);
            EXPECT_FALSE(library->isReadingLedger());
            // The window's events run meanwhile.
            bool answered = false;
            frame->CallAfter([&] { answered = true; });
            EXPECT_TRUE(guitest::pumpUntil([&] { return answered; }, 1000));
            EXPECT_EQ(dialogs.seen.size(), 1u);
            EXPECT_FALSE(done);
            EXPECT_TRUE(fs::exists(game / "a.asi"));
            guitest::expectRunningRowAtEverySize(frame, row, "recovery_undo_" + theme + "_running");
            EXPECT_FALSE(library->isReadingLedger());
            reads.release();
            held.release();
            ASSERT_TRUE(guitest::pumpUntil([&] { return done; }, 20000));
        }
        ASSERT_EQ(dialogs.seen.size(), 2u);
        EXPECT_EQ(dialogs.seen[1].message, "The installation was undone: 2 file(s) removed or put back.");
        EXPECT_FALSE(fs::exists(game / "a.asi"));
        EXPECT_FALSE(row->IsShown());
        EXPECT_TRUE(library->refreshButton()->IsEnabled());
        guitest::destroyFrame(frame);
    }
}

// What a killed run left is read on a worker: while the read is held the
// window answers and nothing is asked yet; the question follows the read.
// Closing the window while the read is held does not wait for it, and the
// question of a closed window never comes.
TEST_F(GuiRecovery, TheFindRunsOffTheWindowThreadAndClosingDoesNotWaitForIt) {
    const fs::path game = legacyFolder();
    killedInstall(game);
    for (const bool closeMeanwhile : {false, true}) {
        SCOPED_TRACE(closeMeanwhile ? "the window closes during the read" : "the read ends");
        openAnsweringLater(game);
        guitest::DialogScript dialogs(wxID_NO);
        bool done = false;
        auto reads = std::make_unique<guitest::HeldReads>();
        recoverUnfinishedInstall(frame, game, [&] { done = true; });
        ASSERT_TRUE(guitest::pumpUntil([&] { return reads->holding(); }, 10000));
        bool answered = false;
        frame->CallAfter([&] { answered = true; });
        EXPECT_TRUE(guitest::pumpUntil([&] { return answered; }, 1000));
        EXPECT_TRUE(dialogs.seen.empty());
        EXPECT_FALSE(done);
        EXPECT_FALSE(reads->onWindowThread());
        if (closeMeanwhile) {
            const long long took = guitest::closeAndWait(frame, 10000);
            ASSERT_GE(took, 0) << "the window did not close";
            EXPECT_LT(took, 1000);
            EXPECT_TRUE(reads->holding());  // the read outlived the window
            reads.reset();                  // lets it go and waits for it
            guitest::pump(200);
            EXPECT_TRUE(dialogs.seen.empty());
            EXPECT_FALSE(done);
        } else {
            reads->release();
            ASSERT_TRUE(guitest::pumpUntil([&] { return done; }, 10000));
            ASSERT_EQ(dialogs.seen.size(), 1u);
            EXPECT_EQ(dialogs.seen[0].title, "An installation did not finish");
            reads.reset();
            guitest::destroyFrame(frame);
        }
        EXPECT_TRUE(fs::exists(game / "a.asi"));  // "Later" changes nothing
    }
}

TEST_F(GuiRecovery, StartUpPostsTheRecoveryForALegacyFolder) {
    const fs::path game = legacyFolder();
    killedInstall(game);
    guitest::DialogScript dialogs(wxID_NO);
    open({"--game-dir", game.string()});
    EXPECT_TRUE(guitest::pumpUntil([&] { return !dialogs.seen.empty(); }));
    EXPECT_EQ(dialogs.seen[0].title, "An installation did not finish");
}

void setUpPluginInstallation(guardedtest::GuardedScene& s) {
    s.write("update/update.rpf", "rpf");
    s.write("plugins/Foo.dll", "old-foo");
    s.writeOutside("Foo.dll", "new-foo, longer");
}

void installFoo(guardedtest::GuardedScene& s, fileops::FileOps& ops) {
    auto options = s.options(&ops);
    options.now = 1'800'000'000;
    repair::installPlugin(s.game, s.snaps, s.work, {"Foo", InstallType::unknown, "1", ""},
                          {{"plugins/Foo.dll", s.outside / "Foo.dll"}}, options);
}

// The plugin installation in the scene made in args[0], ended before its
// file call args[1].
const testsupport::ChildBody kEndedPluginInstall("recovery-ended-plugin-install", [](const testsupport::ChildArgs& args) {
    guardedtest::GuardedScene s{fs::path(args.at(0))};
    testsupport::NoFlushFileOps fast(s.real);
    testsupport::CrashingFileOps crashing(fast, std::stoi(args.at(1)));
    installFoo(s, crashing);
    return 0;
});

// A guarded plugin installation ended at each file call that leaves a
// different state (through the executor's file layer, in a child process):
// wherever the installation's fate is already decided on disk (the folder
// has no unfinished transaction), the next start settles its pending note.
TEST_F(GuiRecovery, StartUpSettlesThePendingNoteOfAKilledPluginInstallation) {
    std::vector<int> ends;
    {
        guardedtest::GuardedScene dry;
        setUpPluginInstallation(dry);
        testsupport::NoFlushFileOps fast(dry.real);
        testsupport::FaultyFileOps counting(fast);
        installFoo(dry, counting);
        ends = testsupport::distinctEnds(counting.log());
    }
    int settled = 0;
    for (int n : ends) {
        SCOPED_TRACE("ended before file call " + std::to_string(n));
        guardedtest::GuardedScene s;
        setUpPluginInstallation(s);
        const auto end = testsupport::runChild(kEndedPluginInstall, {s.dir.path().string(), std::to_string(n)});
        ASSERT_TRUE(end.crashed());
        if (InstallLedger(s.game).loadPending().empty()) continue;
        {
            std::unique_ptr<txengine::Engine> engine;
            const auto opened = txengine::Engine::open(s.real, s.game, engine, &s.lister);
            ASSERT_TRUE(engine);
            if (opened.kind != 0) continue;  // unfinished: the user settles it from the Check view
        }
        guitest::DialogScript dialogs(wxID_NO);
        if (settled == 0) {
            // The first such end goes through a real start of the window;
            // the others through the start-up step itself, which keeps the
            // walk inside its time on a loaded machine.
            open({"--game-dir", s.game.string(), "--snapshot-dir", s.snaps.string(), "--test-installations", "none"});
            EXPECT_TRUE(guitest::pumpUntil([&] { return InstallLedger(s.game).loadPending().empty(); }, 10000))
                << "the pending note is still there after the start";
            guitest::destroyFrame(frame);
        } else {
            bool done = false;
            recoverUnfinishedInstall(nullptr, s.game, [&] { done = true; });
            ASSERT_TRUE(guitest::pumpUntil([&] { return done; }, 10000));
            EXPECT_TRUE(InstallLedger(s.game).loadPending().empty()) << "the pending note is still there";
        }
        EXPECT_TRUE(dialogs.seen.empty());
        ++settled;
    }
    EXPECT_GT(settled, 0) << "no end left a pending note whose fate was decided";
}

}  // namespace
}  // namespace apptest
