/*
 * Exercises installing a plugin from files outside the game folder: which targets are accepted,
 * what lands on disk, what the install ledger records, and what is left after a refusal or a
 * failure. Successful runs are judged by loading a new InstallLedger from the game folder, so the
 * saved record counts and not the returned result alone. Refusals come from a table that
 * expectRefused runs one by one. Failures are made by wrapping the scene's real file operations
 * and passing the wrapper through the options. Across the tests, the files in .vintrel/pending
 * show whether an installation is still waiting to be settled.
 */
#include "repair/plugin_install.h"

#include <gtest/gtest.h>

#include "foundation/folder_mutex.h"
#include "foundation/sha256.h"
#include "game/install_ledger.h"
#include "repair/approval.h"
#include "repair/guarded_fixture.h"
#include "support/links.h"
#include "support/special_files.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/game_fixture.h"

namespace {

namespace fs = std::filesystem;
using guardedtest::GuardedScene;

// The same details serve every installation here. The ledger test looks for the name "Foo" and the
// version "1.2" again in the saved record.
repair::InstallInfo info() { return repair::InstallInfo{"Foo", InstallType::unknown, "1.2", "https://example.invalid/foo"}; }

std::vector<std::string> pendingJournals(const GuardedScene& s) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms keep a folder that does not exist from throwing: the iterator then
    // equals end and the list stays empty. An error while stepping ends the loop as well, with the
    // names found so far.
    for (fs::directory_iterator it(s.game / ".vintrel/pending", ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

// The files of the game folder; folders the ledger made and left empty do not count.
std::vector<std::pair<std::string, std::string>> gameFiles(const GuardedScene& s) {
    auto tree = testsupport::treeContents(s.game);
    // Folder entries end in '/', and that mark is what removes them. The test for an empty name
    // has to come first, since back() on an empty string is undefined.
    std::erase_if(tree, [](const auto& e) { return !e.first.empty() && e.first.back() == '/'; });
    return tree;
}

TEST(PluginInstall, InstallableFiles) {
    const std::vector<std::string> targets = {"plugins/Foo.ini", "plugins/foo.dll", "scripts/bar.xml", "baz.json"};
    // The second argument is the full list of targets in the installation, because some files are
    // accepted just on account of another one. The source is the same throughout, so the answers
    // differ by target and list.
    const auto ok = [&](const std::string& t, const std::vector<std::string>& all) {
        return repair::isInstallableFile(repair::InstallItem{t, "/x"}, all);
    };
    // A .dll or .asi stands on its own, as "thing.asi" does with an empty list. An .ini or .json
    // needs a plugin of the same folder and base name beside it, compared without regard to case:
    // plugins/Foo.ini passes through plugins/foo.dll, but not through itself. scripts/bar.xml has
    // no such partner, and .txt is turned down even with one. In "a.b/ini" the dot belongs to the
    // folder, so there is no extension.
    EXPECT_TRUE(ok("plugins/foo.dll", targets));
    EXPECT_TRUE(ok("plugins/Foo.ini", targets));
    EXPECT_FALSE(ok("plugins/Foo.ini", {"plugins/Foo.ini"}));
    EXPECT_FALSE(ok("plugins/Foo.txt", targets));
    EXPECT_FALSE(ok("scripts/bar.xml", targets));
    EXPECT_TRUE(ok("Plugins/Corvane/Unit.json", {"plugins/corvane/unit.dll"}));
    EXPECT_TRUE(ok("thing.asi", {}));
    EXPECT_FALSE(ok("noext", {"noext"}));
    EXPECT_FALSE(ok("a.b/ini", {"a.b/ini"}));
}

TEST(PluginInstall, ReplaceAndCreateWithALedgerRecord) {
    GuardedScene s;
    s.write("plugins/Foo.dll", "old-foo");
    const auto dll = s.writeOutside("Foo.dll", "new-foo");
    const auto ini = s.writeOutside("Foo.ini", "[Keys]\n");
    const auto r = repair::installPlugin(s.game, s.snaps, s.work, info(),
                                         {{"plugins/Foo.dll", dll}, {"plugins/Foo.ini", ini}}, s.options());
    ASSERT_EQ(r.outcome, 0) << r.message;
    EXPECT_TRUE(r.isPluginInstall);
    // Reason 13 is also the value a fresh RunResult starts with, so success is read from the
    // outcome and not from the reason.
    EXPECT_EQ(r.reason, 13);
    ASSERT_FALSE(r.installId.empty());
    EXPECT_EQ(s.read("plugins/Foo.dll"), "new-foo");
    EXPECT_EQ(s.read("plugins/Foo.ini"), "[Keys]\n");
    // A separate ledger object is loaded from disk, which proves that the record was saved before
    // installPlugin returned.
    InstallLedger ledger(s.game);
    ASSERT_TRUE(ledger.load());
    const auto* rec = ledger.find(r.installId);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->name, "Foo");
    EXPECT_EQ(rec->version, "1.2");
    EXPECT_EQ(rec->hash, "sha256");
    EXPECT_FALSE(rec->installedAt.empty());
    ASSERT_EQ(rec->files.size(), 2u);
    EXPECT_EQ(rec->files[0].path, "plugins/Foo.dll");
    EXPECT_EQ(rec->files[0].sha256, sha256BufferHex("new-foo"));
    // Both hashes are kept: sha256 for the file now in place and replacedSha256 for the one that
    // was there before.
    EXPECT_EQ(rec->files[0].replacedSha256, sha256BufferHex("old-foo"));
    // The path is relative to .vintrel, so the read below has to put that folder in front. The
    // install id keeps the copies of different installations apart.
    EXPECT_EQ(rec->files[0].backup, "backup/" + r.installId + "/plugins/Foo.dll");
    EXPECT_TRUE(rec->files[0].md5.empty());
    EXPECT_EQ(testsupport::readAll(s.game / ".vintrel" / rec->files[0].backup), "old-foo");
    // The .ini did not exist before, so it has no copy. For such a file, undoing means deletion,
    // as the last check of this test shows.
    EXPECT_TRUE(rec->files[1].backup.empty());
    EXPECT_TRUE(pendingJournals(s).empty());
    // The ledger can undo it like any other installation.
    const auto undone = ledger.uninstall(r.installId);
    EXPECT_TRUE(undone.ok);
    EXPECT_EQ(s.read("plugins/Foo.dll"), "old-foo");
    EXPECT_FALSE(s.exists("plugins/Foo.ini"));
}

// With the same bytes already in place there is nothing to move, so neither a transaction id nor a
// journal folder appears. The installation is still recorded, with a copy of the file that was
// found there.
TEST(PluginInstall, EverythingInPlaceRunsNoTransaction) {
    GuardedScene s;
    s.write("plugins/Foo.dll", "same");
    const auto dll = s.writeOutside("Foo.dll", "same");
    const auto r = repair::installPlugin(s.game, s.snaps, s.work, info(), {{"plugins/Foo.dll", dll}}, s.options());
    ASSERT_EQ(r.outcome, 0) << r.message;
    EXPECT_EQ(r.reason, 13);
    EXPECT_TRUE(r.transaction.id.empty());
    EXPECT_FALSE(fs::exists(s.game / ".vintrel/journal"));
    InstallLedger ledger(s.game);
    ASSERT_TRUE(ledger.load());
    const auto* rec = ledger.find(r.installId);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(testsupport::readAll(s.game / ".vintrel" / rec->files[0].backup), "same");
}

// What a refusal case puts in the game folder.
enum class Needs { nothing, caseTwins, link };

// One installation that must be refused. An empty message leaves the wording unchecked.
struct RefusalCase {
    const char* name;
    std::function<std::vector<repair::InstallItem>(GuardedScene&)> items;
    std::int32_t reason;
    std::string message;
    // Runs before items, so a case can put the scene in order before its source files are written.
    // May be empty.
    std::function<void(GuardedScene&)> arrange = {};
    Needs needs = Needs::nothing;
};

std::vector<RefusalCase> refusalCases() {
    using Case = RefusalCase;
    // The source has the same name and content whatever the target is, so these cases turn on the
    // target path or on the arranged scene.
    const auto one = [](const std::string& target) {
        return [target](GuardedScene& s) {
            return std::vector<repair::InstallItem>{{target, s.writeOutside("src.dll", "x")}};
        };
    };
    const std::string cannot = "This file cannot be installed by the program: ";
    // Reason 1 goes with the list of items itself, 3 with the state of the folders or the ledger,
    // and 4 with a running game. "twice" shows that targets are compared without regard to case
    // and that the message names the second one as it was spelled.
    return {
        {"nothing", [](GuardedScene&) { return std::vector<repair::InstallItem>{}; }, 1, "There is nothing to install."},
        {"ini alone", one("plugins/Foo.ini"), 1, cannot + "plugins/Foo.ini"},
        {"txt", one("plugins/Foo.txt"), 1, cannot + "plugins/Foo.txt"},
        {"dot dot", one("plugins/../x.asi"), 1, cannot + "plugins/../x.asi"},
        {"backslash", one("plugins\\x.dll"), 1, cannot + "plugins\\x.dll"},
        {"rooted", one("/x.asi"), 1, cannot + "/x.asi"},
        {"working folder", one(".vintrel/x.asi"), 1, cannot + ".vintrel/x.asi"},
        {"device", one("aux.asi"), 1, cannot + "aux.asi"},
        {"game's own", one("x64/a.asi"), 1, cannot + "x64/a.asi"},
        {"twice",
         [](GuardedScene& s) {
             return std::vector<repair::InstallItem>{{"plugins/A.dll", s.writeOutside("a", "1")},
                                                     {"PLUGINS/a.dll", s.writeOutside("b", "2")}};
         },
         1, "The same file is in the installation twice: PLUGINS/a.dll"},
        {"source empty", [](GuardedScene&) { return std::vector<repair::InstallItem>{{"plugins/A.dll", {}}}; }, 1,
         "The file to install must be outside the game folder: plugins/A.dll"},
        {"source inside",
         [](GuardedScene& s) { return std::vector<repair::InstallItem>{{"plugins/A.dll", s.write("src.dll", "x")}}; }, 1,
         "The file to install must be outside the game folder: plugins/A.dll"},
        {"not a game", one("plugins/A.dll"), 3, "The folder is not a GTA V Legacy installation.",
         [](GuardedScene& s) { fs::remove(s.game / "GTA5.exe"); }},
        {"link on the way", one("plugins/A.dll"), 3,
         "A folder on the way to the file is a link to another place: plugins/A.dll",
         [](GuardedScene& s) {
             // The whole plugins folder is the link here, not the file. A failed ASSERT leaves
             // just this function, so expectRefused has to check for it afterwards.
             ASSERT_TRUE(testsupport::makeLink(s.outside, s.game / "plugins"));
             ASSERT_TRUE(fs::is_symlink(s.game / "plugins"));
         },
         Needs::link},
        {"no snapshot folder", one("plugins/A.dll"), 3, "The snapshot folder must not be inside the game folder.",
         [](GuardedScene& s) { s.snaps.clear(); }},
        {"damaged ledger", one("plugins/A.dll"), 3, "The install ledger (installs.json) could not be read.",
         [](GuardedScene& s) { s.write(".vintrel/installs.json", "{not json"); }},
        {"a folder in the place", one("plugins/A.dll"), 3,
         "The file in the game folder cannot be replaced: plugins/A.dll",
         [](GuardedScene& s) { fs::create_directories(s.game / "plugins/A.dll"); }},
        {"case twins", one("plugins/A.dll"), 3, "The file in the game folder cannot be replaced: plugins/A.dll",
         [](GuardedScene& s) {
             // Neither spelling equals the target plugins/A.dll, so the refusal also has to cover
             // twins that match it by case alone.
             s.write("plugins/a.dll", "1");
             s.write("plugins/A.DLL", "2");
         },
         Needs::caseTwins},
        {"game runs", one("plugins/A.dll"), 4, "", [](GuardedScene& s) { s.lister.gameRuns = true; }},
    };
}

void expectRefused(const RefusalCase& c) {
    SCOPED_TRACE(c.name);
    GuardedScene s;
    if (c.needs == Needs::caseTwins && !testsupport::caseTwinsPossible(s.dir.path())) return;
    if (c.arrange) c.arrange(s);
    // Stops when arrange failed. Going on would report a wrong refusal on top of the real cause.
    if (::testing::Test::HasFatalFailure()) return;
    const auto items = c.items(s);
    // Captured after items has run, because "source inside" writes its source into the game folder
    // and that file must not count as a change.
    const auto before = gameFiles(s);
    const auto r = repair::installPlugin(s.game, s.snaps, s.work, info(), items, s.options());
    EXPECT_TRUE(r.isPluginInstall);
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, c.reason);
    if (!c.message.empty()) { EXPECT_EQ(r.message, c.message); }
    EXPECT_TRUE(r.installId.empty());
    EXPECT_EQ(gameFiles(s), before);
    EXPECT_TRUE(pendingJournals(s).empty());
}

// Case twins are made only where the file system keeps them apart.
TEST(PluginInstall, Refusals) {
    for (const RefusalCase& c : refusalCases())
        if (c.needs != Needs::link) expectRefused(c);
}

TEST(PluginInstall, RefusalOfALinkOnTheWay) {
    for (const RefusalCase& c : refusalCases())
        if (c.needs == Needs::link) expectRefused(c);
}

TEST(PluginInstall, TheFolderMutexHeldElsewhereRefuses) {
    GuardedScene s;
    // The holder has to live until after the call, as the mutex is meant to be taken the whole
    // time. took() is asserted first, since otherwise the installation would simply go through.
    const auto holder = guardedtest::mutexHeldElsewhere(s.game);
    ASSERT_TRUE(holder->took());
    const auto r = repair::installPlugin(s.game, s.snaps, s.work, info(),
                                         {{"plugins/A.dll", s.writeOutside("a", "1")}}, s.options());
    // The reason is the same as for a running game, so the message is what tells the two apart.
    EXPECT_EQ(r.reason, 4);
    EXPECT_EQ(r.message, "Another change to the game folder is running. Nothing was changed.");
}

TEST(PluginInstall, AFailedCopyOfAReplacedFileRemovesTheCopiesMade) {
    GuardedScene s;
    s.write("plugins/A.dll", "old-a");
    s.write("plugins/B.dll", "old-b");
    testsupport::FaultyFileOps faulty(s.real);
    // The second copy fails with Win32 error 112, a full disk. The copy of A.dll has been made by
    // then and B.dll is the one reported. The whole backup folder must be gone again and A.dll
    // must still hold its old bytes.
    faulty.failAt(fileops::Slot::copyFile, 2, fileops::Status::fromWin32(fileops::Op::copyFile, 112));
    const auto r = repair::installPlugin(
        s.game, s.snaps, s.work, info(),
        {{"plugins/A.dll", s.writeOutside("a", "new-a")}, {"plugins/B.dll", s.writeOutside("b", "new-b")}},
        s.options(&faulty));
    EXPECT_EQ(r.reason, 6);
    EXPECT_EQ(r.message, "A copy of the file to be replaced could not be made: plugins/B.dll");
    EXPECT_FALSE(fs::exists(s.game / ".vintrel/backup"));
    EXPECT_TRUE(pendingJournals(s).empty());
    EXPECT_EQ(s.read("plugins/A.dll"), "old-a");
}

TEST(PluginInstall, StateByExecutorOutcome) {
    // Outcome 3: reversed, and the record goes with its copies.
    {
        GuardedScene s;
        s.write("plugins/A.dll", "old-a");
        testsupport::FaultyFileOps faulty(s.real);
        // The second checked move fails with Win32 error 5, access denied, so the change is
        // already under way and has to be reversed.
        faulty.failAt(fileops::Slot::moveChecked, 2, fileops::Status::fromWin32(fileops::Op::moveChecked, 5));
        const auto r = repair::installPlugin(s.game, s.snaps, s.work, info(),
                                             {{"plugins/A.dll", s.writeOutside("a", "new-a")},
                                              {"plugins/B.dll", s.writeOutside("b", "new-b")}},
                                             s.options(&faulty));
        EXPECT_EQ(r.outcome, 3) << r.message;
        EXPECT_TRUE(pendingJournals(s).empty());
        // Only the transaction's own folder may remain in "backup": the saved copies went with the record.
        std::error_code ec;
        // If there is no backup folder, the loop does not run and the check passes.
        for (fs::directory_iterator it(s.game / ".vintrel/backup", ec), end; !ec && it != end; it.increment(ec))
            EXPECT_EQ(it->path().filename().string(), r.transaction.id);
        // load() must still succeed with no installations: the reversed one may not leave a record
        // behind.
        InstallLedger ledger(s.game);
        ASSERT_TRUE(ledger.load());
        EXPECT_TRUE(ledger.installs.empty());
        EXPECT_EQ(s.read("plugins/A.dll"), "old-a");
    }
    // A commit that fails after a verified change: the outcome stays, the
    // user is told, and the journal waits for the next start.
    {
        GuardedScene s;
        guardedtest::HookedFileOps hooked(s.real);
        // A returned status makes the operation fail in place of the real one, and nullopt lets it
        // through.
        hooked.hook = [](fileops::Slot slot, const fs::path& path) -> std::optional<fileops::Status> {
            // Reads and stat pass, so the ledger can be loaded while every other operation on it
            // fails. The prefix match also catches a temporary file whose name starts with
            // "installs.json".
            if (slot != fileops::Slot::stat && slot != fileops::Slot::readFile &&
                path.filename().string().rfind("installs.json", 0) == 0)
                return fileops::Status::fromWin32(fileops::Op::writeNewFile, 112, path);
            return std::nullopt;
        };
        const auto r = repair::installPlugin(s.game, s.snaps, s.work, info(),
                                             {{"plugins/A.dll", s.writeOutside("a", "new-a")}}, s.options(&hooked));
        EXPECT_EQ(r.outcome, 0);
        // The id stays empty although the outcome is 0, so a caller must not take success to mean
        // that there is an id to look up in the ledger.
        EXPECT_TRUE(r.installId.empty());
        EXPECT_EQ(r.message,
                  "The install ledger could not be saved. The installation is recorded the next time the program starts.");
        EXPECT_EQ(pendingJournals(s).size(), 1u);
        EXPECT_EQ(s.read("plugins/A.dll"), "new-a");
    }
}

}  // namespace
