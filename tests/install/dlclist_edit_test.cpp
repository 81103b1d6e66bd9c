// Editing the effective dlclist.xml: the archive in mods/update, loose lists,
// the game's own archive refused, backups, the folder's mutex.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"
#include "support/game_fixture.h"
#include "install/dlclist_edit.h"
#include "install/vehicle_manager.h"
#include "support/links.h"
#include "support/special_files.h"
#include "support/tempdir.h"

using testsupport::dlclistXml;
using testsupport::dlclistInArchive;
using testsupport::TempDir;

namespace {

// Counts the entries of the backup folder with the error_code forms of the iterator, so a folder
// that does not exist yet counts as 0 instead of throwing. The tests rely on that when they expect
// no backup at all.
std::size_t backupCount(const std::filesystem::path& game) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(installer::dlclistBackupFolder(game), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A temporary game folder for one test. The order of the members matters: dir is built first
// because game is derived from it, and modsRpf and ownRpf are derived from game.
struct Game {
    TempDir dir;
    std::filesystem::path game = dir / "game";
    std::filesystem::path modsRpf = game / "mods/update/update.rpf";
    std::filesystem::path ownRpf = game / "update/update.rpf";
    // With withMods the archive in mods/update gets the same lines as the game's own one. Without
    // it only the game's own archive is there, the case in which an edit has to be refused.
    explicit Game(bool withMods, std::vector<std::string> lines = {"dlcpacks:/mpbeach/", "dlcpacks:/a/"}) {
        testsupport::makeGameFolder(game, lines);
        if (withMods) testsupport::writeUpdateRpf(modsRpf, dlclistXml(lines));
    }
};

}  // namespace

TEST(DlclistEdit, AddAndRemoveInTheModsArchive) {
    Game g(true);
    // Read before the first edit, so that the last check can tell whether the game's own archive
    // was touched by anything in between.
    const std::string own = dlclistInArchive(g.ownRpf);
    std::string error;
    // Of the three lines asked for, "a" is already listed and "b" comes twice, so just one "b" is
    // appended after the old lines. The whole call makes one backup, not one per line.
    ASSERT_TRUE(installer::editDlclist(g.game, {"dlcpacks:/b/", "dlcpacks:/a/", "dlcpacks:/b/"}, true, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(dlclistInArchive(g.modsRpf), dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/a/", "dlcpacks:/b/"}));
    EXPECT_EQ(backupCount(g.game), 1u);
    // Already there: nothing is backed up or written.
    ASSERT_TRUE(installer::setPackInDlclist(g.game, "dlcpacks:/b/", true, error));
    EXPECT_EQ(backupCount(g.game), 1u);
    // The flag false removes the line. This is a real change, so the backup count goes from 1 to
    // 2.
    ASSERT_TRUE(installer::setPackInDlclist(g.game, "dlcpacks:/a/", false, error)) << error;
    EXPECT_EQ(dlclistInArchive(g.modsRpf), dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/b/"}));
    EXPECT_EQ(backupCount(g.game), 2u);
    // Backups within one second: the later ones get "_2", "_3".
    testsupport::removeTree(installer::dlclistBackupFolder(g.game));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(installer::backupDlclist(g.game));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(installer::dlclistBackupFolder(g.game)))
        names.push_back(e.path().filename().string());
    // A directory iterator gives names in no set order. Sorted, the plain name comes first,
    // because '.' sorts before '_'.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    // The clock may pass into the next second during the three backups, and then no suffix is due.
    // So the suffixes are checked only if the first and last names share their first 23
    // characters; 23 plus the 4 of ".xml" gives the 27 below.
    if (names[0].substr(0, 23) == names[2].substr(0, 23)) {
        EXPECT_EQ(names[0].size(), 27u);
        EXPECT_EQ(names[1], names[0].substr(0, 23) + "_2.xml");
        EXPECT_EQ(names[2], names[0].substr(0, 23) + "_3.xml");
    }
    DlcList backup;
    ASSERT_TRUE(backup.loadFromFile(installer::dlclistBackupFolder(g.game) / names[0]));
    // The backups were made after "a" was removed, so they hold "mpbeach" and "b": two entries.
    EXPECT_EQ(backup.entries.size(), 2u);
    // The game's own archive is never written.
    EXPECT_EQ(dlclistInArchive(g.ownRpf), own);
}

// Each block has its own game folder, so the files and backups of one failure cannot change the
// counts of the next. The error string is shared and gets overwritten.
TEST(DlclistEdit, FailuresAndTheirTexts) {
    std::string error;
    {
        Game g(false);
        // The whole tree is compared, not just the archive, so a stray backup or a leftover
        // working file would show up as well.
        const auto before = testsupport::treeContents(g.game);
        EXPECT_FALSE(installer::setPackInDlclist(g.game, "dlcpacks:/a/", false, error));
        EXPECT_EQ(error,
                  "dlclist.xml is inside the game's own update.rpf, which this program never changes. With OpenIV, "
                  "copy update.rpf to mods/update first.");
        EXPECT_EQ(testsupport::treeContents(g.game), before);  // no backup either
        // The result holds the lines that are still in the list after the call. "x" was never
        // listed, so it is not reported; "a" was asked for twice and comes back twice, as
        // duplicates are not folded.
        EXPECT_EQ(installer::removePacksFromDlclist(g.game, {"dlcpacks:/x/", "dlcpacks:/a/", "dlcpacks:/a/"}, error),
                  (std::vector<std::string>{"dlcpacks:/a/", "dlcpacks:/a/"}));
        EXPECT_EQ(testsupport::treeContents(g.game), before);
    }
    {
        Game g(true);
        // The last argument writes the archive encrypted. With both archives encrypted there is no
        // list that can be read, which gives the "not found" text instead of the refusal above.
        testsupport::writeUpdateRpf(g.modsRpf, dlclistXml({"dlcpacks:/a/"}), true);
        testsupport::writeUpdateRpf(g.ownRpf, dlclistXml({"dlcpacks:/a/"}), true);
        EXPECT_FALSE(installer::setPackInDlclist(g.game, "dlcpacks:/b/", true, error));
        EXPECT_EQ(error, "dlclist.xml was not found. With OpenIV, copy update.rpf to mods/update first.");
        // With no readable list, no line is known to be left behind, so the result is empty even
        // though nothing was removed.
        EXPECT_TRUE(installer::removePacksFromDlclist(g.game, {"dlcpacks:/a/"}, error).empty());
        EXPECT_FALSE(installer::backupDlclist(g.game));
    }
    {
        Game g(true);
        const std::string mods = dlclistInArchive(g.modsRpf);
        EXPECT_FALSE(installer::setPackInDlclist(g.game, "notaline/", true, error));
        EXPECT_EQ(error, "The line could not be changed in dlclist.xml: notaline/");
        // The backup is made before the line is tried. A line that is then rejected for lacking
        // the "dlcpacks:" start therefore leaves one backup behind, while the archive keeps its
        // old list.
        EXPECT_EQ(backupCount(g.game), 1u);
        EXPECT_EQ(dlclistInArchive(g.modsRpf), mods);
    }
}

// The working folder is a link: no backup goes through it.
TEST(DlclistEdit, NoBackupThroughALinkedWorkingFolder) {
    Game g(true);
    std::string error;
    std::filesystem::create_directories(g.dir / "elsewhere");
    // The backup folder lies below this one, so a backup that followed the link would land in
    // "elsewhere". That folder has to stay empty.
    ASSERT_TRUE(testsupport::makeLink(g.dir / "elsewhere", g.game / ".vintrel"));
    // An edit depends on its backup: when that cannot be made, the edit ends there with its own
    // text and does not go on to the write.
    EXPECT_FALSE(installer::setPackInDlclist(g.game, "dlcpacks:/c/", true, error));
    EXPECT_EQ(error, "The current dlclist.xml could not be backed up, so it was not changed.");
    EXPECT_TRUE(std::filesystem::is_empty(g.dir / "elsewhere"));
}

TEST(DlclistEdit, LooseListsAreEditedAndRemovedFrom) {
    Game g(true);
    // The archive in mods/update exists too, but a loose list at this place comes before it, so
    // the edits below must go to the loose file.
    const auto loose = g.game / "mods/common/data/dlclist.xml";
    std::filesystem::create_directories(loose.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the edit reads it.
    std::ofstream(loose) << dlclistXml({"dlcpacks:/a/"});
    std::string error;
    ASSERT_TRUE(installer::setPackInDlclist(g.game, "dlcpacks:/b/", true, error)) << error;
    DlcList list;
    ASSERT_TRUE(list.loadFromFile(loose));
    EXPECT_TRUE(list.contains("dlcpacks:/b/"));
    // "zz" was never listed, which counts as removed and not as a failure. Both lines go through
    // one call, so it adds one backup to the one from the edit before.
    EXPECT_TRUE(installer::removePacksFromDlclist(g.game, {"dlcpacks:/a/", "dlcpacks:/zz/"}, error).empty());
    ASSERT_TRUE(list.loadFromFile(loose));
    EXPECT_FALSE(list.contains("dlcpacks:/a/"));
    EXPECT_TRUE(list.contains("dlcpacks:/b/"));
    EXPECT_EQ(backupCount(g.game), 2u);
    // A loose list that cannot be saved (its folder is read-only; on Windows
    // a folder's read-only mark does not stop writing in it).
    if (testsupport::kPosixFiles && !testsupport::runningAsRoot()) {
        // Reading and entering the folder stay allowed, so the list is still found and loaded.
        // Only the save can fail, which is the step this block is about.
        std::filesystem::permissions(loose.parent_path(), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec);
        EXPECT_FALSE(installer::setPackInDlclist(g.game, "dlcpacks:/c/", true, error));
        EXPECT_EQ(error, "Could not save dlclist.xml");
        // "b" was added further up and the failed save leaves it in the file, so it is reported as
        // still listed.
        EXPECT_EQ(installer::removePacksFromDlclist(g.game, {"dlcpacks:/b/"}, error),
                  std::vector<std::string>{"dlcpacks:/b/"});
    }
}

// The lock has to be held by another thread, because the thread that owns it may take it again, as
// the end of the test shows. Two promises fix the order: the holder has the lock before the edits
// start and keeps it until they are done.
TEST(DlclistEdit, ASecondHolderOfTheFolderMutexGetsTheBusyText) {
    Game g(true);
    std::promise<void> taken, done;
    std::thread holder([&] {
        auto lock = testsupport::holdFolderLock(g.game);
        ASSERT_TRUE(lock);
        taken.set_value();
        // The lock is a local of this thread function, so it is held exactly as long as this wait
        // lasts.
        done.get_future().wait();
    });
    // Without this wait the edit could run before the holder has the lock, and would then succeed.
    taken.get_future().wait();
    std::string error;
    EXPECT_FALSE(installer::setPackInDlclist(g.game, "dlcpacks:/b/", true, error));
    EXPECT_EQ(error, folderBusyMessage());
    // Being refused for the lock counts as not removed, so the line comes back to the caller.
    EXPECT_EQ(installer::removePacksFromDlclist(g.game, {"dlcpacks:/a/"}, error),
              std::vector<std::string>{"dlcpacks:/a/"});
    EXPECT_EQ(error, folderBusyMessage());
    // The lock is taken before the backup, so a refused edit leaves no backup either.
    EXPECT_EQ(backupCount(g.game), 0u);
    // This must come before the join, as the holder waits for it. After the join the lock is free
    // again.
    done.set_value();
    holder.join();
    // The holder's own thread may take it again (a running installation).
    auto lock = testsupport::holdFolderLock(g.game);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(installer::setPackInDlclist(g.game, "dlcpacks:/b/", true, error)) << error;
}

namespace {

// A dlclist.xml as pieces: what comes before the Items, one piece per line
// of the Paths element (Items, the game's own lines, comments), what comes
// after, and how this file writes a new Item's line.
struct ListForm {
    const char* name;
    std::string head;
    // Each piece carries its own blanks and line ending, so taking one out leaves the bytes of its
    // neighbours as they were.
    std::vector<std::string> pieces;
    std::string tail;
    // Together with eol this is what surrounds an added Item. Both are empty for a list written on
    // one line, where a new Item follows the last piece directly.
    std::string indent;
    std::string eol;

    std::string text() const {
        std::string out = head;
        for (const std::string& p : pieces) out += p;
        return out + tail;
    }
    // New lines go after the last piece. In the CRLF form, adding "dlcpacks:/newcar/" gives two
    // tabs, the Item and "\r\n".
    void add(const std::string& line) { pieces.push_back(indent + "<Item>" + line + "</Item>" + eol); }
    // Takes out only the first piece with exactly this line, letter case included:
    // "dlcpacks:/mycar/" passes over "dlcpacks:/MyCar/" and takes the next piece together with its
    // trailing blanks.
    void remove(const std::string& line) {
        const auto it = std::find_if(pieces.begin(), pieces.end(), [&](const std::string& p) {
            return p.find("<Item>" + line + "</Item>") != std::string::npos;
        });
        // Leaves the method when nothing matches, since erasing the end iterator is undefined.
        ASSERT_NE(it, pieces.end()) << line;
        pieces.erase(it);
    }
};

// The test that uses these forms needs "dlcpacks:/mycar/" exactly once in each, in this letter
// case, and "dlcpacks:/newcar/" in none. A new form has to keep to that.
std::vector<ListForm> realListForms() {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    return {
        {"the game's own lines, CRLF, tabs",
         decl + "\r\n<SMandatoryPacksData>\r\n\t<Paths>\r\n",
         {"\t\t<Item>platform:/dlcPacks/mpbeach/</Item>\r\n", "\t\t<Item>dlcpacks:/mycar/</Item>\r\n",
          "\t\t<!-- patch days -->\r\n", "\t\t<Item>platform:/dlcPacks/patchday1ng/</Item>\r\n"},
         "\t</Paths>\r\n</SMandatoryPacksData>\r\n",
         "\t\t",
         "\r\n"},
        {"comments, odd blanks, a line twice, other letter case, no last line feed",
         decl + "\n<!-- made by hand -->\n<SMandatoryPacksData>\n  <Paths>\n",
         {"    <Item>platform:/dlcPacks/mpbeach/</Item>\n", "   <Item>dlcpacks:/MyCar/</Item>\n",
          "    <Item>dlcpacks:/mycar/</Item> \t\n", "    <Item>dlcpacks:/twice/</Item>\n",
          "    <Item>dlcpacks:/twice/</Item>\n", "    <Item>dlcpacks:/mypack</Item>\n"},
         "  </Paths>\n</SMandatoryPacksData>",
         "    ",
         "\n"},
        {"all on one line",
         "<SMandatoryPacksData><Paths>",
         {"<Item>platform:/dlcPacks/mpbeach/</Item>", "<!-- x -->", "<Item>dlcpacks:/mycar/</Item>"},
         "</Paths></SMandatoryPacksData>\n",
         "",
         ""},
    };
}

// Gives the names as a sorted set, so that two snapshots can be subtracted and the smallest name
// is found at begin(). A missing folder gives an empty set.
std::set<std::string> backupNames(const std::filesystem::path& game) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(installer::dlclistBackupFolder(game), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

}  // namespace

// Runs three forms in two places, six rounds in all. The ListForm named want is changed by hand
// alongside the real file, and the two must agree byte for byte after each step.
TEST(DlclistEdit, EveryChangeKeepsTheOtherLinesAndBacksUpTheBytes) {
    for (const ListForm& form : realListForms()) {
        for (const bool inArchive : {true, false}) {
            SCOPED_TRACE(std::string(form.name) + (inArchive ? ", in mods/update/update.rpf" : ", loose"));
            TempDir dir;
            const auto game = dir / "game";
            testsupport::makeGameFolder(game, {"platform:/dlcPacks/mpbeach/"});
            const auto archive = game / "mods/update/update.rpf";
            const auto loose = game / "mods/common/data/dlclist.xml";
            // Only one of the two places is filled, so the effective list is the one this round is
            // about.
            if (inArchive)
                testsupport::writeUpdateRpf(archive, form.text());
            else
                dir.write("game/mods/common/data/dlclist.xml", form.text());
            auto current = [&] { return inArchive ? dlclistInArchive(archive) : testsupport::readAll(loose); };
            ASSERT_EQ(current(), form.text());

            ListForm want = form;
            VehicleManager vm(game);
            std::string error;
            // Each change: the file afterwards, and one new backup holding the bytes before it.
            auto step = [&](const char* what, const std::function<bool()>& change) {
                SCOPED_TRACE(what);
                const std::string before = current();
                const std::set<std::string> old = backupNames(game);
                // The steps report problems in two ways, through the error string or through the
                // manager, so both are printed.
                ASSERT_TRUE(change()) << error << vm.lastError;
                EXPECT_EQ(current(), want.text());
                std::set<std::string> added = backupNames(game);
                // What remains after the old names are taken out is what this step added. It must
                // be one file: none would mean a change without a backup, two a change that was
                // backed up twice.
                for (const std::string& n : old) added.erase(n);
                ASSERT_EQ(added.size(), 1u);
                EXPECT_EQ(testsupport::readAll(installer::dlclistBackupFolder(game) / *added.begin()), before);
            };
            // The expected text has to be changed before the step runs, since step compares the
            // file with it.
            want.add("dlcpacks:/newcar/");
            step("add", [&] { return installer::editDlclist(game, {"dlcpacks:/newcar/"}, true, error); });
            want.remove("dlcpacks:/mycar/");
            // The manager takes the pack's name and not its line: "mycar" stands for
            // "dlcpacks:/mycar/".
            step("disable", [&] { return vm.setPacksEnabled({"mycar"}, false); });
            // An enabled pack does not return to its former position. It is appended, here after
            // "newcar".
            want.add("dlcpacks:/mycar/");
            step("enable", [&] { return vm.setPacksEnabled({"mycar"}, true); });
            want.remove("dlcpacks:/newcar/");
            step("remove", [&] {
                std::string lockProblem;
                return installer::removePacksFromDlclist(game, {"dlcpacks:/newcar/", "dlcpacks:/gone/"}, lockProblem)
                    .empty();
            });
            // A backup brings the file back as it was.
            DlcList restored;
            // The smallest name is the backup of the first step, made before any change, so it
            // must hold the starting text.
            const auto first = *backupNames(game).begin();
            ASSERT_TRUE(restored.loadFromFile(installer::dlclistBackupFolder(game) / first));
            EXPECT_EQ(restored.bytes, form.text());
        }
    }
}
