// The start-up questions about an installation or an uninstall that a killed
// run left unfinished, answered through the dialog hook.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "game/install_ledger.h"
#include "support/crash.h"

namespace apptest {
namespace {

class GuiRecovery : public AppTest {
protected:
    // A child process starts an installation of two files and dies after
    // them, leaving its journal behind.
    void killedInstall(const fs::path& game) {
        dir.write("mod/a.asi", "new a");
        dir.write("mod/b.asi", "new b");
        const auto end = testsupport::runInChild([&] {
            InstallLedger ledger(game);
            if (!ledger.load()) return 1;
            auto pending = ledger.beginInstall("Fast Cars", InstallType::asi, "1.0", "test");
            if (!pending) return 2;
            std::error_code ec;
            if (!pending->installFile(dir / "mod/a.asi", "a.asi", ec)) return 3;
            if (!pending->installFile(dir / "mod/b.asi", "scripts/b.asi", ec)) return 4;
            ::_exit(0);  // as if killed: no commit, no roll-back
        });
        ASSERT_TRUE(end.exited);
        ASSERT_EQ(end.exitCode, 0);
        ASSERT_TRUE(fs::exists(game / "a.asi"));
    }
    // Opens the window; the question that start-up posts is answered "Later".
    void openAnsweringLater(const fs::path& game) {
        guitest::DialogScript startup(wxID_NO);
        open({"--game-dir", game.string()});
        guitest::pump(100);
    }
};

TEST_F(GuiRecovery, UnfinishedInstallationIsUndoneOnlyWhenTheUserSaysUndo) {
    const fs::path game = legacyFolder();
    killedInstall(game);
    openAnsweringLater(game);
    {
        // "Later": nothing changes, and the question comes back next time.
        guitest::DialogScript dialogs(wxID_NO);
        recoverUnfinishedInstall(frame, game);
        ASSERT_EQ(dialogs.seen.size(), 1u);
        EXPECT_EQ(dialogs.seen[0].title, "An installation did not finish");
        EXPECT_NE(dialogs.seen[0].message.find("The installation of 'Fast Cars' did not finish"), std::string::npos);
        EXPECT_NE(dialogs.seen[0].message.find("Up to 2 file(s)"), std::string::npos);
        EXPECT_TRUE(fs::exists(game / "a.asi"));
    }
    {
        guitest::DialogScript dialogs(wxID_OK);
        dialogs.push(wxID_YES);
        recoverUnfinishedInstall(frame, game);
        ASSERT_EQ(dialogs.seen.size(), 2u);
        EXPECT_EQ(dialogs.seen[1].message, "The installation was undone: 2 file(s) removed or put back.");
        EXPECT_FALSE(fs::exists(game / "a.asi"));
        EXPECT_FALSE(fs::exists(game / "scripts/b.asi"));
    }
    {
        guitest::DialogScript dialogs(wxID_YES);
        recoverUnfinishedInstall(frame, game);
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
    recoverUnfinishedInstall(frame, game);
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
    recoverUnfinishedInstall(frame, game);
    ASSERT_EQ(dialogs.seen.size(), 2u);
    EXPECT_EQ(dialogs.seen[0].title, "An uninstall did not finish");
    EXPECT_NE(dialogs.seen[0].message.find("The uninstall of 'Siren Pack' did not finish"), std::string::npos);
    EXPECT_EQ(dialogs.seen[1].message, "The uninstall was finished: 1 removed, 0 restored, 0 left in place.");
    EXPECT_FALSE(fs::exists(game / "a.asi"));
    EXPECT_FALSE(fs::exists(game / ".vintrel/uninstalling/20200101_000000_beef.json"));
}

TEST_F(GuiRecovery, StartUpPostsTheRecoveryForALegacyFolder) {
    const fs::path game = legacyFolder();
    killedInstall(game);
    guitest::DialogScript dialogs(wxID_NO);
    open({"--game-dir", game.string()});
    EXPECT_TRUE(guitest::pumpUntil([&] { return !dialogs.seen.empty(); }));
    EXPECT_EQ(dialogs.seen[0].title, "An installation did not finish");
}

}  // namespace
}  // namespace apptest
