/*
 * Checks the restoring of one or several files from a snapshot in its two stages: a preview that
 * plans the steps and yields a digest, and a run that accepts only that digest. The digest covers
 * a plain text with the installation, the snapshot and each file's state before and after, so the
 * tests rebuild this text by hand and hash it. The run makes a preview of its own and refuses when
 * the digests differ, which ties it to what the user confirmed. Each scene starts with a snapshot
 * and a game folder changed since, and further changes are made between the stages to provoke the
 * refusals.
 */
#include "repair/file_restore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/sha256.h"
#include "repair/approval.h"
#include "repair/guarded_fixture.h"
#include "support/game_fixture.h"
#include "support/links.h"
#include "support/special_files.h"

namespace {

namespace fs = std::filesystem;
using guardedtest::GuardedScene;

std::string sha(const std::string& text) { return sha256BufferHex(text); }

// A game folder with a snapshot "snap" of it; the folder is changed afterwards.
struct RestoreScene : GuardedScene {
    // Afterwards plugins/a.dll differs from the snapshot, scripts/deep/c.dll is missing together
    // with its folders, and plugins/b.dll and same.asi are unchanged. That offers a replacement, a
    // create and files with nothing to do, without further setup.
    RestoreScene() {
        write("plugins/a.dll", "saved-a");
        write("plugins/b.dll", "saved-b");
        write("scripts/deep/c.dll", "saved-c");
        write("same.asi", "same");
        takeSnapshot("snap");
        write("plugins/a.dll", "changed-a");
        // Retried under Wine, which now and then refuses a folder whose files
        // the snapshot has only just closed.
        testsupport::removeTree(game / "scripts");
    }
};

// Goes through the whole life of a confirmation: preview, refusal without a digest, refusal after
// the file changed, a new preview and the restore itself.
TEST(FileRestore, OneFileCanonicalTextAndRun) {
    RestoreScene s;
    std::string installation;
    ASSERT_TRUE(repair::installationId(s.game, installation));

    const auto plan = repair::planFileRestore(s.game, s.snaps, "snap", "plugins/a.dll", s.options());
    ASSERT_TRUE(plan.ok) << plan.message;
    EXPECT_EQ(plan.installation, installation);
    EXPECT_EQ(plan.step.kind, 0);
    EXPECT_EQ(plan.step.source, "snap/plugins/a.dll");
    // After the three heading lines comes one line for each step, split by tabs: kind, path,
    // digest and size before, digest and size after. "changed-a" has 9 bytes and "saved-a" has 7.
    // Any change to this layout makes every digest different.
    const std::string text = "vintrel-file-restore\t1\n" + installation + "\nsnap\nreplace\tplugins/a.dll\t" +
                             sha("changed-a") + "\t9\t" + sha("saved-a") + "\t7\n";
    EXPECT_EQ(plan.digest, sha(text));

    // A missing file is a create, its folder made new.
    const auto create = repair::planFileRestore(s.game, s.snaps, "snap", "scripts/deep/c.dll", s.options());
    ASSERT_TRUE(create.ok) << create.message;
    // A missing file has an empty digest and size 0 before, so the tabs stand next to each other;
    // the columns stay in place.
    EXPECT_EQ(create.digest, sha("vintrel-file-restore\t1\n" + installation + "\nsnap\ncreate\tscripts/deep/c.dll\t\t0\t" +
                                 sha("saved-c") + "\t7\n"));

    // Stale and empty confirmations are refused; one in capitals is accepted.
    std::string upper = plan.digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = repair::restoreFile(s.game, s.snaps, s.work, "snap", "plugins/a.dll", "", s.options());
    EXPECT_TRUE(r.isFileRestore);
    EXPECT_EQ(r.reason, 3);
    EXPECT_EQ(r.message, "The file or the snapshot has changed since you confirmed. Confirm the restore again.");
    s.write("plugins/a.dll", "changed-again");
    // The digest was right when it was given, and the snapshot is still the same. The new content
    // of the game file alone makes it stale, and that content must survive the refusal.
    r = repair::restoreFile(s.game, s.snaps, s.work, "snap", "plugins/a.dll", plan.digest, s.options());
    EXPECT_EQ(r.reason, 3);
    EXPECT_EQ(s.read("plugins/a.dll"), "changed-again");
    // A new preview takes in "changed-again", so its digest fits the file as it is now. It is
    // turned into capitals to show that letter case does not matter in a confirmation.
    const auto again = repair::planFileRestore(s.game, s.snaps, "snap", "plugins/a.dll", s.options());
    std::string upperAgain = again.digest;
    for (char& c : upperAgain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r = repair::restoreFile(s.game, s.snaps, s.work, "snap", "plugins/a.dll", upperAgain, s.options());
    EXPECT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(s.read("plugins/a.dll"), "saved-a");
    EXPECT_EQ(repair::describeResult(r).rfind("The file was restored from the snapshot and the result verified.", 0), 0u);
}

// Every refused preview must carry a message and no digest, so there is nothing that could be
// confirmed, and it still names the path and snapshot that were asked for.
TEST(FileRestore, OneFileRefusals) {
    struct Case {
        std::string path;
        std::string message;
        bool twins = false;  // made only where the file system keeps case twins apart
    };
    const std::string notRestorable = "This file cannot be restored by the program: ";
    // The paths refused as not restorable are judged by their text before the snapshot is
    // searched: most of them are not in it either, yet they do not get the message of
    // not/there.dll. The later cases have acceptable paths and fail on what the snapshot or the
    // game folder holds.
    const std::vector<Case> cases = {
        {"plugins\\a.dll", notRestorable + "plugins\\a.dll"},
        {"/plugins/a.dll", notRestorable + "/plugins/a.dll"},
        {"../a.dll", notRestorable + "../a.dll"},
        {"C:/a.dll", notRestorable + "C:/a.dll"},
        {"plugins/nul.dll", notRestorable + "plugins/nul.dll"},
        {"x.rpf", notRestorable + "x.rpf"},
        {"update/x.dll", notRestorable + "update/x.dll"},
        {".vintrel/x", notRestorable + ".vintrel/x"},
        {"snapshot.manifest", notRestorable + "snapshot.manifest"},
        {"snapshot.info", notRestorable + "snapshot.info"},
        {"snapshot.incomplete", notRestorable + "snapshot.incomplete"},
        {std::string(241, 'a'), notRestorable + std::string(241, 'a')},
        {"same.asi",
         "The file in the game folder is already the same as in the snapshot. Nothing needs to be restored."},
        {"not/there.dll", "The file is not in the snapshot: not/there.dll"},
        {"plugins/twin.dll", "The file in the game folder cannot be replaced: plugins/twin.dll", true},
        {"plugins/dir.dll", "The file in the game folder cannot be replaced: plugins/dir.dll"},
    };
    RestoreScene s;
    s.write("plugins/twin.dll", "t1");
    s.write("plugins/dir.dll", "d");
    // Taken while both files are ordinary, so the snapshot has a good copy of each. Only then does
    // twin.dll get its twin and dir.dll give way to a folder, which puts the fault in the game
    // folder alone.
    s.takeSnapshot("snap2");
    const bool twins = testsupport::caseTwinsPossible(s.dir.path());
    if (twins) s.write("plugins/TWIN.dll", "t2");
    fs::remove(s.game / "plugins/dir.dll");
    fs::create_directories(s.game / "plugins/dir.dll");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.twins && !twins) continue;
        const auto plan = repair::planFileRestore(s.game, s.snaps, "snap2", c.path, s.options());
        EXPECT_FALSE(plan.ok);
        EXPECT_TRUE(plan.digest.empty());
        EXPECT_EQ(plan.message, c.message);
        EXPECT_EQ(plan.path, c.path);
        EXPECT_EQ(plan.snapshot, "snap2");
    }
    // An empty snapshot root gets the same message as one that lies inside the game folder.
    EXPECT_EQ(repair::planFileRestore(s.game, {}, "snap2", "plugins/a.dll", s.options()).message,
              "The snapshot folder must not be inside the game folder.");
    EXPECT_EQ(repair::planFileRestore(s.game, s.snaps, "nope", "plugins/a.dll", s.options()).message,
              "Snapshot does not exist: nope");
    // Comes last because without this file the folder no longer passes as an installation, and
    // every preview after it would be refused for that.
    fs::remove(s.game / "GTA5.exe");
    EXPECT_EQ(repair::planFileRestore(s.game, s.snaps, "snap2", "plugins/a.dll", s.options()).message,
              "The folder is not a GTA V Legacy installation.");
}

// The path is fine and the snapshot has a copy, but the name in the game folder now leads
// elsewhere. The old file is removed first because the link needs its name.
TEST(FileRestore, AFileThatIsNowALinkIsRefused) {
    RestoreScene s;
    fs::remove(s.game / "plugins/b.dll");
    ASSERT_TRUE(testsupport::makeLink(s.outside / "b", s.game / "plugins/b.dll"));
    ASSERT_TRUE(fs::is_symlink(s.game / "plugins/b.dll"));
    const auto plan = repair::planFileRestore(s.game, s.snaps, "snap", "plugins/b.dll", s.options());
    EXPECT_FALSE(plan.ok);
    EXPECT_TRUE(plan.digest.empty());
    EXPECT_EQ(plan.message, "The file in the game folder cannot be replaced: plugins/b.dll");
}

TEST(FileRestore, SeveralFiles) {
    RestoreScene s;
    std::string installation;
    ASSERT_TRUE(repair::installationId(s.game, installation));
    // Out of order on purpose, with one unchanged file and one exact duplicate. Of the four
    // entries two remain: the plan sorts the paths, merges the duplicate and lists same.asi apart
    // as unchanged.
    const std::vector<std::string> chosen = {"scripts/deep/c.dll", "same.asi", "plugins/a.dll", "plugins/a.dll"};
    const auto plan = repair::planFilesRestore(s.game, s.snaps, "snap", chosen, s.options());
    ASSERT_TRUE(plan.ok) << plan.message;
    EXPECT_EQ(plan.paths, (std::vector<std::string>{"plugins/a.dll", "scripts/deep/c.dll"}));
    EXPECT_EQ(plan.unchanged, std::vector<std::string>{"same.asi"});
    // The heading differs from that of a single file ("files" instead of "file"), so a digest
    // confirmed for one kind of restore does not fit the other. The steps follow in the sorted
    // order, not in the order chosen.
    const std::string text = "vintrel-files-restore\t1\n" + installation + "\nsnap\nreplace\tplugins/a.dll\t" +
                             sha("changed-a") + "\t9\t" + sha("saved-a") + "\t7\ncreate\tscripts/deep/c.dll\t\t0\t" +
                             sha("saved-c") + "\t7\n";
    EXPECT_EQ(plan.digest, sha(text));

    // A digest one digit off (never the confirmed one, whatever its first digit).
    const std::string stale = (plan.digest[0] == '0' ? "1" : "0") + plan.digest.substr(1);
    auto r = repair::restoreFiles(s.game, s.snaps, s.work, "snap", chosen, stale, s.options());
    // On a refusal the count is that of the entries asked for, with the duplicate and the
    // unchanged file included. After success it is 2, the files really written.
    EXPECT_EQ(r.restoredFileCount, 4u);
    EXPECT_EQ(r.message, "The files or the snapshot have changed since you confirmed. Confirm the restore again.");
    r = repair::restoreFiles(s.game, s.snaps, s.work, "snap", chosen, plan.digest, s.options());
    ASSERT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(r.restoredFileCount, 2u);
    EXPECT_EQ(s.read("plugins/a.dll"), "saved-a");
    EXPECT_EQ(s.read("scripts/deep/c.dll"), "saved-c");
    EXPECT_TRUE(s.workEmpty());
}

TEST(FileRestore, SeveralFilesRefusals) {
    RestoreScene s;
    // Checks that a refused plan holds no paths, steps or digest, and returns the message for the
    // caller to compare.
    const auto refused = [&](const std::vector<std::string>& paths) {
        const auto plan = repair::planFilesRestore(s.game, s.snaps, "snap", paths, s.options());
        EXPECT_FALSE(plan.ok);
        EXPECT_TRUE(plan.paths.empty() && plan.steps.empty() && plan.digest.empty());
        return plan.message;
    };
    EXPECT_EQ(refused({}), "No file was chosen.");
    // Two spellings that differ in letter case are refused, whereas an exact repeat is merged, as
    // in SeveralFiles. The message names the later spelling.
    EXPECT_EQ(refused({"plugins/A.dll", "plugins/a.dll"}), "The same file was chosen twice: plugins/a.dll");
    EXPECT_EQ(refused({"same.asi"}),
              "Every chosen file in the game folder is already the same as in the snapshot. Nothing needs to be restored.");
    // One bad path refuses the whole choice; the good file beside it is not planned on its own.
    EXPECT_EQ(refused({"plugins/a.dll", "x/../y"}), "This file cannot be restored by the program: x/../y");
    std::vector<std::string> many;
    // One more than the 2,000 allowed. None of these names is in the snapshot, so the message also
    // shows that the count is checked before the files are looked up.
    for (int i = 0; i < 2001; ++i) many.push_back("f" + std::to_string(i));
    EXPECT_EQ(refused(many), "Too many files at once. Restore the whole snapshot instead.");
    // 2,000 are looked at (and fail at the first one not in the snapshot).
    many.pop_back();
    EXPECT_EQ(refused(many), "The file is not in the snapshot: f0");
    // A choice with nothing to restore ends the run with reason 3, like a stale digest. The count
    // of 2 includes the repeat.
    const auto r = repair::restoreFiles(s.game, s.snaps, s.work, "snap", {"same.asi", "same.asi"}, "x", s.options());
    EXPECT_EQ(r.restoredFileCount, 2u);
    EXPECT_EQ(r.reason, 3);
}

// Both chosen files share the folder plugins, so what was read for a.dll can serve again for
// b.dll. A twin of b.dll has to be noticed even then. A twin of the folder itself already stops
// the first file.
TEST(FileRestore, ATwinInCaseIsFoundInAFolderAlreadyReadForAnEarlierFile) {
    struct Case {
        const char* twin;      // made in the game folder after the snapshot
        const char* refused;   // the file whose preview refuses
    };
    const std::vector<Case> cases = {
        {"plugins/B.DLL", "plugins/b.dll"},     // a twin of the later file in the shared folder
        {"Plugins/x.dll", "plugins/a.dll"},     // a twin of the shared folder itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.twin);
        RestoreScene s;
        if (!testsupport::caseTwinsPossible(s.dir.path())) GTEST_SKIP() << "the file system folds letter case";
        // Makes b.dll differ from its saved copy, so both files would need a replacement if there
        // were no twin.
        s.write("plugins/b.dll", "changed-b");
        s.write(c.twin, "twin");
        const std::string message = std::string("The file in the game folder cannot be replaced: ") + c.refused;
        const auto plan = repair::planFilesRestore(s.game, s.snaps, "snap", {"plugins/a.dll", "plugins/b.dll"},
                                                   s.options());
        EXPECT_FALSE(plan.ok);
        EXPECT_EQ(plan.message, message);
        // The digest "0" is wrong too, but the message is the one about the twin: a preview that
        // fails is reported before the digests are compared.
        const auto r = repair::restoreFiles(s.game, s.snaps, s.work, "snap", {"plugins/a.dll", "plugins/b.dll"},
                                            "0", s.options());
        EXPECT_EQ(r.reason, 3);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(s.read("plugins/a.dll"), "changed-a");
    }
}

// The rewrite falls between the run's own preview and the preparation of the change, so the
// confirmed digest still fits and reason 3 does not apply. The plan check has to notice it, with
// reason 8. Both contents have 9 bytes, so the size cannot give it away; a hash kept from the
// preview would hide it.
TEST(FileRestore, AGameFileRewrittenAfterTheRunsPreviewIsHashedAgain) {
    RestoreScene s;
    // Old enough that the run's preview keeps its hash of the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto plan = repair::planFileRestore(s.game, s.snaps, "snap", "plugins/a.dll", s.options());
    ASSERT_TRUE(plan.ok) << plan.message;
    auto options = s.options();
    // Same size, other bytes, written after the run's preview looked at it.
    options.onWorkFile = [&](const fs::path&) { s.write("plugins/a.dll", "CHANGED-A"); };
    const auto r = repair::restoreFile(s.game, s.snaps, s.work, "snap", "plugins/a.dll", plan.digest, options);
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, 8);
    EXPECT_EQ(s.read("plugins/a.dll"), "CHANGED-A");
    EXPECT_TRUE(s.workEmpty());
}

// Writes straight into the snapshot's folder. "tampered" has 8 bytes where the saved "saved-b" has
// 7, so the size already shows the change; "SAVED-B" has 7 as well and is found by its content.
// The game's b.dll is still unchanged, and the altered copy is reported all the same.
TEST(FileRestore, ASavedCopyChangedInTheSnapshotIsRefused) {
    RestoreScene s;
    s.dir.write("snaps/snap/plugins/b.dll", "tampered");
    EXPECT_EQ(repair::planFileRestore(s.game, s.snaps, "snap", "plugins/b.dll", s.options()).message,
              "The saved copy in the snapshot has changed since the snapshot was taken: plugins/b.dll");
    s.dir.write("snaps/snap/plugins/b.dll", "SAVED-B");  // same size, other content
    EXPECT_EQ(repair::planFileRestore(s.game, s.snaps, "snap", "plugins/b.dll", s.options()).message,
              "The saved copy in the snapshot has changed since the snapshot was taken: plugins/b.dll");
}

}  // namespace
