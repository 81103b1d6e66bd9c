// Listing, comparing, checking, proving single files, removing and pruning,
// the unfinished-restore notice and the store's small helpers.
#include "snapshots/snapshot_manager.h"

#include "store_fixture.h"
#include "support/crash.h"
#include "support/immutable_files.h"
#include "support/links.h"
#include "support/special_files.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace storetest;

namespace {

using Names = std::vector<std::string>;

// The helpers are tested by their edges: the last value before an answer changes and the first
// after it, or a near miss beside a match. Where an answer depends on the machine, as with the
// folder identity and the thread count, only its shape or range is tested.
TEST(SnapshotHelpersTest, SmallHelpers) {
    // A file time counts 100-nanosecond ticks, and this tick count is the start of Unix time. Part
    // seconds are dropped: 9999999 ticks later is still second 0, and 10000000 ticks later is
    // second 1.
    EXPECT_EQ(fileTimeToUnix(116444736000000000ull), 0);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ull + 9999999), 0);
    EXPECT_EQ(fileTimeToUnix(116444736000000000ull + 10000000), 1);
    EXPECT_TRUE(isProgramFile(".VINTREL/Lock"));
    EXPECT_TRUE(isProgramFile(".vintrel/journal/a.plan.json"));
    EXPECT_TRUE(isProgramFile(".vintrel/staging/x"));
    EXPECT_TRUE(isProgramFile(".vintrel/transactions.json.new"));
    // The cache and its ".new" file match by whole name in any letter case, so ".old" after the
    // name is refused. The journal folder counts only through what is in it:
    // ".vintrel/journal/a.plan.json" matches, the bare ".vintrel/journal" does not.
    EXPECT_TRUE(isProgramFile(".vintrel/journal.cache"));
    EXPECT_TRUE(isProgramFile(".vintrel/Journal.Cache.new"));
    EXPECT_FALSE(isProgramFile(".vintrel/journal.cache.old"));
    EXPECT_FALSE(isProgramFile(".vintrel/journal"));
    EXPECT_FALSE(isProgramFile(".vintrel/installs.json"));
    EXPECT_TRUE(isManifestName("snapshot.info"));
    // Letter case counts here, unlike in isProgramFile, which takes ".VINTREL/Lock".
    EXPECT_FALSE(isManifestName("Snapshot.Manifest"));
    EXPECT_EQ(pathKey("Mods/A.ASI"), "mods/a.asi");
    testsupport::TempDir dir;
    dir.write("file", "x");
    // A game folder that is missing, or that is a plain file, gives an empty identity instead of
    // an exception. bindToInstallation relies on a real identity and refuses to write without one.
    EXPECT_EQ(SnapshotManager(dir / "missing", dir / "s").gameFolderIdentity(), "");
    EXPECT_EQ(SnapshotManager(dir / "file", dir / "s").gameFolderIdentity(), "");
    const std::string id = SnapshotManager(dir.path(), dir / "s").gameFolderIdentity();
    EXPECT_NE(id.find('-'), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    const unsigned n = SnapshotManager::copyThreadCount(dir.path(), dir.path());
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 8u);
    EXPECT_EQ(relativeDisplayPath(dir.path(), dir.path()), ".");
    EXPECT_EQ(relativeDisplayPath(dir.path(), dir / "a/b"), "a/b");
    std::error_code ec;
    // A default-constructed error_code holds no error, so errorText has to supply words of its own
    // for it.
    EXPECT_EQ(errorText(ec), "unknown error");
    const SnapshotProgress idle = SnapshotManager::currentProgress();
    EXPECT_FALSE(idle.running);
    EXPECT_TRUE(idle.name.empty());
    EXPECT_EQ(idle.filesTotal + idle.filesDone + idle.bytesTotal + idle.bytesDone, 0u);
}

// A snapshot folder that cannot be listed is an error with its path, never an
// empty list (which would read as "no snapshots"); a missing one is empty.
// Lists the snapshots of the game folder args[0] in args[1] after shutting
// itself out of args[1]; 0 when that is the error with its path.
const testsupport::ChildBody kListShutOut("snapshot-list-shut-out", [](const testsupport::ChildArgs& args) {
    const fs::path game(args.at(0)), snaps(args.at(1));
    // Root lists every folder: the look is taken as another user.
    if (testsupport::runningAsRoot() && !testsupport::becomeUser(65534, 65534)) return 3;
    // An ordinary user owns the folder, and mode 0700 would still let the owner in, so all
    // permission bits are taken away. The change stays on disk after the child ends, and the
    // parent has to undo it.
    if (!testsupport::runningAsRoot()) testsupport::setModeBits(snaps, 0);
    try {
        SnapshotManager(game, snaps).list();
        // Exit codes tell the parent what went wrong: 1 means list() returned normally, 2 a
        // filesystem_error with another path or code, 3 that the child could not stop being root.
        return 1;
    } catch (const fs::filesystem_error& e) {
        return e.path1() == snaps && e.code() == std::errc::permission_denied ? 0 : 2;
    }
});

TEST(SnapshotListTest, AFolderThatCannotBeListedIsAnErrorWithItsPath) {
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "a folder that shuts its reader out by its permission bits is Linux's";
    testsupport::TempDir dir;
    fs::create_directories(dir / "game");
    fs::create_directories(dir / "snaps/one");
    // The child may run as another user, so it needs to get through the temporary folder and into
    // the game folder. Otherwise the refusal could come from one of these and not from the
    // snapshot folder, whose 0700 shuts out everyone but its owner and root.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir / "game", fs::perms(0755));
    fs::permissions(dir / "snaps", fs::perms(0700));
    const fs::path snaps = dir / "snaps";
    const fs::path game = dir / "game";
    const testsupport::ChildEnd end = testsupport::runChild(kListShutOut, {game.string(), snaps.string()});
    // The mode is put back before the first ASSERT, since a failed ASSERT leaves the test at once
    // and would leave the folder shut. The last list() below needs the access too, and shows that
    // the same folder lists normally once it can be read.
    testsupport::setModeBits(snaps, 0700);
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(SnapshotManager(game, snaps).list(), Names{"one"});
}

TEST(SnapshotListTest, ListCountKindAndCompleteness) {
    Store s;
    EXPECT_TRUE(SnapshotManager(s.game, s.dir / "none").list().empty());
    EXPECT_EQ(SnapshotManager(s.game, s.dir / "none").count(), 0u);
    s.write("a.txt", "x");
    ASSERT_TRUE(s.take("snap9").problems.empty());
    ASSERT_TRUE(s.take("snap10").problems.empty());
    ASSERT_TRUE(s.take("B", 1).problems.empty());
    ASSERT_TRUE(s.take("a").problems.empty());
    // These folders, whose names begin with an underscore or a dot, and the plain file below must
    // not show up in list(). The link to a folder and the folder without any snapshot files must.
    for (const char* own : {"_repair", "_moved_by_restore", ".hidden"}) fs::create_directories(s.snaps / own);
    s.dir.write("snaps/plain-file", "");
    s.dir.write("elsewhere/snapshot.info", "kind=safety\r\n");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere", s.snaps / "linked"));
    fs::create_directories(s.snaps / "bare");
    SnapshotManager store = s.manager();
    // Names come in byte order, not in order of number or without regard to case: "B" sorts before
    // "a", and "snap10" before "snap9" because '1' is less than '9'.
    EXPECT_EQ(store.list(), (Names{"B", "a", "bare", "linked", "snap10", "snap9"}));
    EXPECT_EQ(store.count(), 4u);  // B and linked are safety snapshots
    // Kind 2 means that no kind could be read, and count() still counts such a snapshot: of the
    // six listed, only the two of kind 1 are left out. isOtherInstallation likewise answers 2 when
    // the snapshot names no installation.
    EXPECT_EQ(store.readKind("bare"), 2);
    EXPECT_EQ(store.isOtherInstallation("bare"), 2);
    EXPECT_EQ(store.readKind("linked"), 1);
    // The value must match exactly, so a capital letter or a trailing space gives 2. The first
    // kind line decides, which makes manual followed by safety 0. An unknown line before it and a
    // missing final newline do no harm.
    const struct {
        const char* info;
        int kind;
    } kinds[] = {
        {"kind=Safety\n", 2}, {"kind=safety \n", 2}, {"kind=manual\r\nkind=safety\n", 0}, {"x\nkind=safety", 1}, {"", 2},
    };
    for (const auto& row : kinds) {
        s.dir.write("snaps/bare/snapshot.info", row.info);
        EXPECT_EQ(store.readKind("bare"), row.kind) << row.info;
    }
    // A complete snapshot needs a manifest that runs to its end line and must not hold the
    // incomplete marker. "bare" and "linked" have an info file but no manifest, so they fail.
    EXPECT_TRUE(store.isComplete("a"));
    EXPECT_FALSE(store.isComplete("bare"));
    EXPECT_FALSE(store.isComplete("linked"));
    s.dir.write("snaps/a/snapshot.incomplete", "x\n");
    EXPECT_FALSE(store.isComplete("a"));
    // The marker goes first, so that the last refusal can come only from the manifest that was cut
    // off before its end line.
    fs::remove(s.snaps / "a/snapshot.incomplete");
    const std::string manifest = testsupport::readAll(s.snaps / "a/snapshot.manifest");
    s.dir.write("snaps/a/snapshot.manifest", manifest.substr(0, manifest.find("<end>")));
    EXPECT_FALSE(store.isComplete("a"));
}

TEST(SnapshotListTest, BindToInstallationKeepsOtherLines) {
    Store s;
    s.write("a.txt", "x");
    ASSERT_TRUE(s.take("s").problems.empty());
    // The text mixes line endings and holds a blank line and two installation lines. Binding drops
    // both installation lines and the blank one, ends each line with a plain newline, and appends
    // a single new installation line after the others, which keep their order.
    s.dir.write("snaps/s/snapshot.info", "kind=safety\r\ninstallation=1-1\r\n\r\nreason=x\ninstallation=2-2\n");
    SnapshotManager store = s.manager();
    // 1 means the snapshot names another installation and 0 that it names this one; binding moves
    // the answer from 1 to 0.
    EXPECT_EQ(store.isOtherInstallation("s"), 1);
    std::string error;
    ASSERT_TRUE(store.bindToInstallation("s", error)) << error;
    EXPECT_EQ(testsupport::readAll(s.snaps / "s/snapshot.info"),
              "kind=safety\nreason=x\ninstallation=" + store.gameFolderIdentity() + "\n");
    EXPECT_EQ(store.isOtherInstallation("s"), 0);
    EXPECT_EQ(readInstallationId(s.snaps / "missing"), "");
    // Without a game folder the identity is empty, and binding fails with a message instead of
    // writing an empty installation line.
    EXPECT_FALSE(SnapshotManager(s.dir / "nogame", s.snaps).bindToInstallation("s", error));
    EXPECT_EQ(error, "The game folder's identity could not be read.");
}

TEST(SnapshotListTest, InsideFolderTable) {
    testsupport::TempDir dir;
    dir.write("snap/a/b.txt", "x");
    dir.write("snap/top.txt", "x");
    dir.write("outside/c.txt", "x");
    fs::create_directories(dir / "snap/folder");
    // Both links lead to things that exist, so their refusal in the table comes from the link
    // itself and not from a missing target.
    ASSERT_TRUE(testsupport::makeLink(dir / "outside", dir / "snap/junction"));
    ASSERT_TRUE(testsupport::makeLink(dir / "outside/c.txt", dir / "snap/filelink.txt"));
    // Only a regular file reached through real folders counts as inside. The other rows each break
    // one rule: climbing out, an empty path part, a colon, a file used as a folder, a folder as
    // the target, a link on the way or at the end, a missing file, an empty path.
    const struct {
        const char* path;
        bool inside;
    } rows[] = {
        {"a/b.txt", true},   {"top.txt", true},      {"../outside/c.txt", false}, {"a//b.txt", false},
        {"c:a/b.txt", false}, {"top.txt/x", false},  {"folder", false},          {"junction/c.txt", false},
        {"filelink.txt", false}, {"missing", false}, {"", false},
    };
    for (const auto& row : rows) {
        fs::path out;
        EXPECT_EQ(isInsideFolder(dir / "snap", row.path, out), row.inside) << row.path;
        if (row.inside) EXPECT_EQ(out, dir / "snap" / row.path);
        else EXPECT_TRUE(out.empty());
    }
}

TEST(SnapshotCompareTest, WithGameFolder) {
    Store s;
    s.write("Readme.txt", "readme");
    s.write("touched.txt", "same content");
    s.write("grown.txt", "small");
    s.write("gone.txt", "x");
    s.write("notes.md", "notes");
    s.write("moved/inside.txt", "in");
    s.write("keep.txt", "keep");
    ASSERT_TRUE(s.take("s").problems.empty());
    fs::rename(s.game / "Readme.txt", s.game / "README.TXT");
    // Size and content stay the same and only the time moves, so the comparison has to go on to
    // the digest before it can call the file identical.
    Store::setTime(s.game / "touched.txt", 1234567890);
    s.write("grown.txt", "bigger now");
    fs::remove(s.game / "gone.txt");
    s.write("new.txt", "new");
    s.write(".corvaneignore", "*.md\n");  // notes.md is now left out
    // The linked file has the same content as the saved one. It can be reported as changed only
    // because a link stands where its folder was.
    s.dir.write("elsewhere/inside.txt", "in");
    fs::remove_all(s.game / "moved");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere", s.game / "moved"));
    // The seven saved files are each reported once: one removed, two changed, one excluded and
    // three identical. notes.md is still in the game folder, but the new ignore rule puts it under
    // excluded, not under removed or identical.
    const SnapshotDiff d = s.manager().compareWithGame("s", {}, s.noCancel);
    EXPECT_EQ(d.added, (Names{".corvaneignore", "new.txt"}));
    EXPECT_EQ(d.removed, (Names{"gone.txt"}));
    // A file behind a link where its folder belongs is not the saved file in its place.
    EXPECT_EQ(d.changed, (Names{"grown.txt", "moved/inside.txt"}));
    EXPECT_EQ(d.excluded, (Names{"notes.md"}));
    EXPECT_EQ(d.identical, 3u);  // Readme by case, touched by digest, keep
    EXPECT_TRUE(d.problems.empty());
    EXPECT_FALSE(d.cancelled);

    // The flag is set before the comparison starts. A comparison cut short has not seen the whole
    // game folder, so it must not report unseen files as removed.
    std::atomic<bool> cancel{true};
    const SnapshotDiff c = s.manager().compareWithGame("s", {}, cancel);
    EXPECT_TRUE(c.cancelled);
    EXPECT_TRUE(c.removed.empty());
}

TEST(SnapshotCompareTest, RefusalsAndOlderFormats) {
    Store s;
    s.write("a.txt", "abc");
    SnapshotManager store = s.manager();
    EXPECT_EQ(refusal([&] { store.compareWithGame("x", {}, s.noCancel); }), "Snapshot does not exist: x");
    fs::create_directories(s.snaps / "old");
    EXPECT_EQ(refusal([&] { store.compareWithGame("old", {}, s.noCancel); }),
              "The snapshot has no manifest and cannot be compared: old");
    // This manifest has its header line but no end line, so it is refused as damaged and not read
    // as an empty list, which would make every game file look added.
    s.dir.write("snaps/old/snapshot.manifest", "<vintrel-manifest>\t3\n");
    EXPECT_EQ(refusal([&] { store.compareWithGame("old", {}, s.noCancel); }),
              "The snapshot's list of files is damaged or incomplete, so the snapshot cannot be used: old");
    // Format 1 with a touched time: compared byte by byte with the saved copy.
    s.dir.write("snaps/old/a.txt", "abc");
    // Without a header line the manifest is read as format 1. The size of 3 agrees but the time
    // does not, and "-" means there is no digest, so only the saved copy itself can settle it.
    // Changing that copy to "abd" keeps the size and turns the answer to changed.
    s.dir.write("snaps/old/snapshot.manifest", "a.txt\t3\t1\t-\n");
    const SnapshotDiff d = store.compareWithGame("old", {}, s.noCancel);
    EXPECT_EQ(d.identical, 1u);
    s.dir.write("snaps/old/a.txt", "abd");
    EXPECT_EQ(store.compareWithGame("old", {}, s.noCancel).changed, (Names{"a.txt"}));
    EXPECT_EQ(refusal([&] { SnapshotManager(s.dir / "nogame", s.snaps).compareWithGame("old", {}, s.noCancel); }),
              "The game folder does not exist: " + (s.dir / "nogame").string());
}

TEST(SnapshotCompareTest, TwoSnapshots) {
    Store s;
    s.write("Readme.txt", "readme");
    s.write("same.txt", "same");
    s.write("edit.txt", "one");
    s.write("gone.txt", "x");
    ASSERT_TRUE(s.take("one").problems.empty());
    fs::rename(s.game / "Readme.txt", s.game / "README.TXT");
    s.write("edit.txt", "two");
    fs::remove(s.game / "gone.txt");
    s.write("added.txt", "+");
    ASSERT_TRUE(s.take("two").problems.empty());
    // Between two snapshots, paths are compared with their letter case. The renamed file therefore
    // counts as one removed and one added, where compareWithGame takes it as identical. edit.txt
    // keeps its size of three bytes, so its size alone cannot show the change.
    const SnapshotDiff d = s.manager().compareSnapshots("one", "two", s.noCancel);
    EXPECT_EQ(d.added, (Names{"README.TXT", "added.txt"}));
    EXPECT_EQ(d.removed, (Names{"Readme.txt", "gone.txt"}));
    EXPECT_EQ(d.changed, (Names{"edit.txt"}));
    EXPECT_EQ(d.identical, 1u);
    EXPECT_TRUE(d.excluded.empty());
}

TEST(SnapshotCompareTest, FilesDiffer) {
    testsupport::TempDir dir;
    dir.write("e1", "");
    dir.write("e2", "");
    dir.write("a", std::string(70000, 'a'));
    // The second file repeats all 70000 bytes of the first and adds one, so the two differ only
    // past the end of the shorter file.
    dir.write("b", std::string(70000, 'a') + "b");
    EXPECT_EQ(filesDiffer(dir / "e1", dir / "e2"), kFilesIdentical);
    EXPECT_EQ(filesDiffer(dir / "a", dir / "b"), kFilesDifferent);
    // A file that cannot be read has an answer of its own, so callers can tell a failed comparison
    // from a real difference.
    EXPECT_EQ(filesDiffer(dir / "a", dir / "missing"), kFilesUnreadable);
}

TEST(SnapshotCheckTest, FindsMissingChangedAndLinkedCopies) {
    Store s;
    for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) s.write(f, std::string("content ") + f);
    ASSERT_TRUE(s.take("s").problems.empty());
    SnapshotManager store = s.manager();
    SnapshotCheck c = store.check("s", {}, s.noCancel);
    EXPECT_EQ(c.examined, 5u);
    EXPECT_EQ(c.matching, 5u);
    // Each text is "content " and a five-letter file name, 8 + 5 = 13 bytes, so five copies make
    // 65 bytes read.
    EXPECT_EQ(c.bytesRead, 5u * 13u);
    fs::remove(s.snaps / "s/a.txt");
    s.dir.write("snaps/s/b.txt", "short");
    // The link leads to the very content that was saved, yet the check lists c.txt as missing: a
    // link is not accepted as a saved copy.
    s.dir.write("other.txt", "content c.txt");
    fs::remove(s.snaps / "s/c.txt");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "other.txt", s.snaps / "s/c.txt"));
    std::vector<std::uint64_t> calls;
    c = store.check("s", [&](std::uint64_t done, std::uint64_t total, const std::string&) {
        // Both numbers are packed into one value: 505 stands for 5 done of 5. There are six calls
        // for five files, one for each entry with the count done before it, and a last one with
        // the full count.
        calls.push_back(done * 100 + total);
    }, s.noCancel);
    EXPECT_EQ(c.missing, (Names{"a.txt", "c.txt"}));
    EXPECT_EQ(c.changed, (Names{"b.txt"}));
    EXPECT_EQ(c.matching, 2u);
    EXPECT_EQ(calls.back(), 505u);
    EXPECT_EQ(calls.size(), 6u);
    std::atomic<bool> cancel{false};
    // The flag is raised in the first progress call. The check still counts that entry as examined
    // and then stops, so the result is 1 and not 0.
    c = store.check("s", [&](std::uint64_t, std::uint64_t, const std::string&) { cancel = true; }, cancel);
    EXPECT_TRUE(c.cancelled);
    EXPECT_EQ(c.examined, 1u);
    // Reserved names, a name with a slash and a name that is simply absent all get the same
    // message.
    for (const char* name : {"_repair", ".x", "a/b", "missing"})
        EXPECT_EQ(refusal([&] { store.check(name, {}, s.noCancel); }), std::string("Snapshot does not exist: ") + name);
}

TEST(SnapshotCheckTest, ManyCopiesGiveTheirOutcomesInPathOrder) {
    // Copies are hashed several at a time; the lists still come in path
    // order, each copy counted once, and progress runs forward one file at a time.
    Store s;
    const int count = 240;
    const auto name = [](int i) { return "d" + std::to_string(i % 7) + "/f" + std::to_string(1000 + i) + ".bin"; };
    // File 5 is 3 MiB and the others are a few hundred bytes at most, so copies hashed beside it
    // can finish first. Results gathered in order of finishing would then fall out of path order.
    for (int i = 0; i < count; ++i)
        s.write(name(i), std::string(i == 5 ? 3u << 20 : 100u + static_cast<unsigned>(i), static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(s.take("s").problems.empty());
    Names changed, missing;
    for (int i = 0; i < count; ++i) {
        const fs::path copy = s.snaps / "s" / name(i);
        // Missing wins where both rules fit, as at 66, 143 and 220. That makes 22 missing (0, 11
        // up to 231) and 32 changed (34 less those 3, and file 5), leaving 186 of 240 matching.
        if (i % 11 == 0) {
            fs::remove(copy);
            missing.push_back(name(i));
        } else if (i % 7 == 3 || i == 5) {
            std::string text = testsupport::readAll(copy);
            text[text.size() / 2] ^= 1;  // same size, other content
            fs::remove(copy);
            s.dir.write(fs::path("snaps/s") / name(i), text);
            changed.push_back(name(i));
        }
    }
    // Names were collected by number, which goes round the folders d0 to d6, while the check
    // reports them folder by folder. Sorting puts the expected lists into path order.
    std::sort(changed.begin(), changed.end());
    std::sort(missing.begin(), missing.end());
    std::vector<std::uint64_t> done;
    const SnapshotCheck c = s.manager().check(
        "s", [&](std::uint64_t d, std::uint64_t total, const std::string&) {
            EXPECT_EQ(total, static_cast<std::uint64_t>(count));
            done.push_back(d);
        },
        s.noCancel);
    EXPECT_FALSE(c.cancelled);
    EXPECT_EQ(c.examined, static_cast<std::uint64_t>(count));
    EXPECT_EQ(c.changed, changed);
    EXPECT_EQ(c.missing, missing);
    EXPECT_TRUE(c.problems.empty());
    EXPECT_EQ(c.matching, count - changed.size() - missing.size());
    // One call for each file and one closing call make 241. The size is asserted first because the
    // loop below expects the values 0 to 240 without a gap or a repeat.
    ASSERT_EQ(done.size(), static_cast<std::size_t>(count) + 1);
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i);
}

TEST(SnapshotCheckTest, LargeCopiesLastInPathOrderStillReportInPlace) {
    // Copies of 10 MiB and more are hashed before the small ones; outcomes,
    // bytes read and progress still follow path order, and a check cancelled
    // at an entry reports nothing after that entry.
    Store s;
    const std::uint64_t mib = 1u << 20;
    struct Copy {
        const char* name;
        std::uint64_t size;
        bool change;
    };
    // The table is already in path order, so copies[stopAt] further down is the entry at which the
    // check is cancelled. The sizes add up to 22 MiB and 100 bytes, all of which must be read,
    // changed copies included.
    const Copy copies[] = {
        {"a/one.txt", 10, false}, {"a/two.txt", 20, true},        {"b/three.txt", 30, false},
        {"z/big1.rpf", 10 * mib, true}, {"z/big2.rpf", 12 * mib, false}, {"z/zz.txt", 40, true},
    };
    for (const Copy& c : copies) s.write(c.name, std::string(c.size, 'x'));
    ASSERT_TRUE(s.take("s").problems.empty());
    std::uint64_t bytes = 0;
    for (const Copy& c : copies) {
        bytes += c.size;
        if (!c.change) continue;
        std::string text(c.size, 'x');
        text[c.size / 2] = 'y';
        fs::remove(s.snaps / "s" / c.name);
        s.dir.write(fs::path("snaps/s") / c.name, text);
    }
    std::vector<std::string> seen;
    const SnapshotCheck c = s.manager().check(
        "s", [&](std::uint64_t, std::uint64_t, const std::string& path) { seen.push_back(path); }, s.noCancel);
    EXPECT_FALSE(c.cancelled);
    EXPECT_EQ(c.changed, (Names{"a/two.txt", "z/big1.rpf", "z/zz.txt"}));
    EXPECT_EQ(c.matching, 3u);
    EXPECT_EQ(c.bytesRead, bytes);
    // The closing progress call carries an empty path, since no entry is left to name.
    EXPECT_EQ(seen, (Names{"a/one.txt", "a/two.txt", "b/three.txt", "z/big1.rpf", "z/big2.rpf", "z/zz.txt", ""}));

    // The stops are the first entry, the first large one and the last. At stop 0 the large copies
    // may already be hashed, but z/big1.rpf must not be listed as changed. A cancel at the last
    // entry still marks the check as cancelled.
    for (const std::size_t stopAt : {std::size_t{0}, std::size_t{3}, std::size_t{5}}) {
        std::atomic<bool> cancel{false};
        // Once set, the flag stays set: a later call with another count must not clear it.
        const SnapshotCheck cut = s.manager().check(
            "s", [&](std::uint64_t done, std::uint64_t, const std::string&) { cancel = cancel || done == stopAt; },
            cancel);
        EXPECT_TRUE(cut.cancelled) << stopAt;
        EXPECT_LE(cut.examined, stopAt + 1) << stopAt;
        for (const std::string& name : cut.changed) EXPECT_LE(name, copies[stopAt].name) << stopAt;
        EXPECT_LE(cut.matching + cut.changed.size(), stopAt + 1) << stopAt;
    }
}

TEST(SnapshotCheckTest, OlderFormatWithoutChecksums) {
    Store s;
    fs::create_directories(s.snaps / "old");
    s.dir.write("snaps/old/a.txt", "abc");
    s.dir.write("snaps/old/b.txt", "abcd");
    // a.txt has no digest in the manifest, so its size and time are all there is to compare. The
    // time on disk must equal the recorded 1500000000, or the copy would not match.
    Store::setTime(s.snaps / "old/a.txt", 1500000000);
    Store::setTime(s.snaps / "old/b.txt", 1500000000);
    s.dir.write("snaps/old/snapshot.manifest",
                "<vintrel-manifest>\t2\na.txt\t3\t1500000000\t-\nb.txt\t4\t1500000000\tE2FC714C4727EE9395F324CD2E7F331F\n<end>\t2\n");
    const SnapshotCheck c = s.manager().check("old", {}, s.noCancel);
    // withoutChecksum is a part of matching, not an addition to it: both copies match and one of
    // them did so without a digest. Only b.txt is read, hence 4 bytes.
    EXPECT_EQ(c.matching, 2u);
    EXPECT_EQ(c.withoutChecksum, 1u);
    EXPECT_EQ(c.bytesRead, 4u);
}

TEST(SnapshotRestoreFilesTest, ProvesOneSavedCopy) {
    Store s;
    s.write("Mods/Plugin.dll", "plugin");
    s.write(".vintrel/installs.json", "{}");
    ASSERT_TRUE(s.take("s").problems.empty());
    SnapshotManager store = s.manager();
    fs::path copy;
    std::uint64_t size = 99;
    std::string error;
    // The path is looked up without regard to case, and the answer has the spelling that was
    // saved. The call hands back where the proven copy lies and its size. The size starts at 99 to
    // show that it is really set.
    ASSERT_TRUE(store.restoreFiles("s", "mods/plugin.DLL", copy, size, error)) << error;
    EXPECT_EQ(copy, s.snaps / "s/Mods/Plugin.dll");
    EXPECT_EQ(size, 6u);
    EXPECT_TRUE(error.empty());
    const struct {
        const char* name;
        const char* path;
        const char* error;
    } rows[] = {
        {"s", "snapshot.info", "The file is not in the snapshot: snapshot.info"},
        {"s", ".vintrel/lock", "The file is not in the snapshot: .vintrel/lock"},
        {"s", "nothing.txt", "The file is not in the snapshot: nothing.txt"},
        {"_s", "Mods/Plugin.dll", "Snapshot does not exist: _s"},
        {"junction", "Mods/Plugin.dll", "Snapshot does not exist: junction"},
    };
    // The link leads to a good snapshot and is refused all the same, although list() does show
    // linked folders.
    ASSERT_TRUE(testsupport::makeLink(s.snaps / "s", s.snaps / "junction"));
    for (const auto& row : rows) {
        // copy and size still hold the values of the successful call, so each failure has to clear
        // them. Otherwise a caller could go on with the path of an earlier file.
        EXPECT_FALSE(store.restoreFiles(row.name, row.path, copy, size, error));
        EXPECT_EQ(error, row.error);
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(size, 0u);
    }
    // The manifest still lists the file, so the lookup succeeds and the refusal comes from the
    // state of the saved copy.
    fs::remove(s.snaps / "s/Mods/Plugin.dll");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "x", s.snaps / "s/Mods/Plugin.dll"));
    EXPECT_FALSE(store.restoreFiles("s", "Mods/Plugin.dll", copy, size, error));
    EXPECT_EQ(error, "The saved copy in the snapshot is missing or is a link: Mods/Plugin.dll");
}

TEST(SnapshotRemoveTest, RemoveMarksFirstAndRemovesOnlyALink) {
    Store s;
    s.write("a.txt", "x");
    ASSERT_TRUE(s.take("s").problems.empty());
    SnapshotManager store = s.manager();
    std::string error;
    // These names are refused for their form before any folder is looked for, which is why the
    // message differs from the one for a missing snapshot. An empty name or ".." would otherwise
    // point at the store folder or its parent.
    for (const char* bad : {"..", "a\\b", "a/b", "c:", ""}) {
        EXPECT_FALSE(store.remove(bad, error));
        EXPECT_EQ(error, "Invalid snapshot name");
    }
    EXPECT_FALSE(store.remove("missing", error));
    EXPECT_EQ(error, "Snapshot does not exist: missing");
    // A listed link to a snapshot elsewhere: the link goes, the target is untouched and unmarked.
    ASSERT_TRUE(SnapshotManager(s.game, s.dir / "other").create("t", {}, s.noCancel, 0, "").problems.empty());
    ASSERT_TRUE(testsupport::makeLink(s.dir / "other/t", s.snaps / "link"));
    EXPECT_TRUE(store.remove("link", error)) << error;
    // symlink_status looks at the link itself. A plain exists would follow the link and answer for
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.snaps / "link")));
    EXPECT_FALSE(fs::exists(s.dir / "other/t/snapshot.incomplete"));
    EXPECT_TRUE(fs::exists(s.dir / "other/t/a.txt"));
    // A link inside the snapshot is deleted as a link.
    s.dir.write("outside/keep.txt", "keep");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "outside", s.snaps / "s/inner-link"));
    EXPECT_TRUE(store.remove("s", error)) << error;
    EXPECT_FALSE(fs::exists(s.snaps / "s"));
    EXPECT_EQ(testsupport::readAll(s.dir / "outside/keep.txt"), "keep");
}

TEST(SnapshotRemoveTest, FailedRemovalLeavesAnIncompleteSnapshot) {
    Store s;
    s.write("a.txt", "x");
    s.write("b.txt", "y");
    ASSERT_TRUE(s.take("s").problems.empty());
    // An immutable file cannot be deleted, not even by root.
    const fs::path stuck = s.snaps / "s/b.txt";
    if (!testsupport::setImmutable(stuck, true)) GTEST_SKIP() << "no immutable files here";
    SnapshotManager store = s.manager();
    std::string error;
    const bool removed = store.remove("s", error);
    // The file is made deletable again before any check can end the test, because both the second
    // removal and the cleanup of the temporary folder need it.
    testsupport::setImmutable(stuck, false);
    EXPECT_FALSE(removed);
    EXPECT_EQ(error, "Access is denied.");
    EXPECT_FALSE(store.isComplete("s"));
    EXPECT_EQ(testsupport::readAll(s.snaps / "s/snapshot.incomplete"),
              "This snapshot is incomplete and must not be used to restore the game folder.\nThis snapshot was being deleted.\n");
    EXPECT_TRUE(store.prunePlan(1, 1).toRemove.empty());
    // The marker left by the failed attempt does not stop a second one, so a removal can simply be
    // repeated.
    EXPECT_TRUE(store.remove("s", error)) << error;
}

TEST(SnapshotPruneTest, KeepsNewestPerGroupAndSparesTheNotice) {
    Store s;
    s.write("a.txt", "x");
    for (const char* n : {"own1", "own2", "own3", "own4", "own5"}) ASSERT_TRUE(s.take(n).problems.empty());
    for (const char* n : {"safe1", "safe2"}) ASSERT_TRUE(s.take(n, 1).problems.empty());
    // A folder without a manifest is never planned for removal, and it takes no place among those
    // kept: own4 and own5 both stay under a limit of two.
    fs::create_directories(s.snaps / "broken");
    SnapshotManager store = s.manager();
    PrunePlan plan = store.prunePlan(2, 1);
    EXPECT_EQ(plan.toRemove, (Names{"own1", "own2", "own3", "safe1"}));
    EXPECT_TRUE(plan.keptForRestore.empty());
    // A limit of 0 still keeps the newest of each group, here own5 and safe2.
    plan = store.prunePlan(0, 0);
    EXPECT_EQ(plan.toRemove, (Names{"own1", "own2", "own3", "own4", "safe1"}));
    PendingRestore notice;
    notice.snapshot = "own2";
    notice.safety = "safe1";
    notice.state = "failed";
    ASSERT_TRUE(writeRestoreNotice(store, notice));
    plan = store.prunePlan(2, 1);
    // Snapshots named in the notice move to a list of their own and use up none of the limit: own4
    // and own5 are still the two kept, and own1 and own3 still go.
    EXPECT_EQ(plan.toRemove, (Names{"own1", "own3"}));
    EXPECT_EQ(plan.keptForRestore, (Names{"own2", "safe1"}));
}

TEST(RestoreNoticeTest, WrittenAndReadBack) {
    Store s;
    SnapshotManager store = s.manager();
    EXPECT_FALSE(store.readPendingRestore().exists);
    EXPECT_TRUE(store.readPendingRestore().state.empty());
    PendingRestore n;
    n.snapshot = "base";
    n.safety = "before_restore_20250314_093005";
    n.state = "running";
    n.started = "20250314_093005";
    n.game = "/games/GTA V";
    n.failures = 3;
    ASSERT_TRUE(writeRestoreNotice(store, n));
    // The whole text is compared, so the opening line, the order of the keys and the plain
    // newlines are all part of the format.
    EXPECT_EQ(testsupport::readAll(store.pendingRestorePath()),
              "# Vintrel: a snapshot restore that did not finish. Delete this file when the game folder has been dealt "
              "with.\nsnapshot=base\nsafety=before_restore_20250314_093005\nstate=running\nstarted=20250314_093005\n"
              "game=/games/GTA V\nfailures=3\n");
    const PendingRestore r = store.readPendingRestore();
    EXPECT_TRUE(r.exists);
    EXPECT_EQ(r.snapshot, "base");
    EXPECT_EQ(r.safety, n.safety);
    EXPECT_EQ(r.game, n.game);
    EXPECT_EQ(r.failures, 3u);
    store.clearPendingRestore();
    EXPECT_FALSE(store.readPendingRestore().exists);
    // Clearing a notice that is already gone must do nothing and must not throw.
    store.clearPendingRestore();
}

TEST(RestoreNoticeTest, ReadingTable) {
    Store s;
    SnapshotManager store = s.manager();
    const struct {
        const char* text;
        const char* snapshot;
        const char* state;
        std::uint64_t failures;
    } rows[] = {
        {"snapshot=a\r\nstate=failed\r\nfailures=2\r\n", "a", "failed", 2},
        {"snapshot=caf\xE9\n", "caf\xC3\xA9", "running", 0},
        {"failures=12abc\nstate=\n", "", "running", 12},
        {"failures=x\n", "", "running", 0},
        {"snapshot\nbogus=1\n#snapshot=z\nsnapshot=b\nsnapshot=c\n", "c", "running", 0},
        {"snapshot=../../etc\n", "", "running", 0},
        {"snapshot=_repair\n", "", "running", 0},
        {"snapshot=a/b\n", "", "running", 0},
    };
    for (const auto& row : rows) {
        s.dir.write("snaps/_restore_not_finished.txt", row.text);
        const PendingRestore r = store.readPendingRestore();
        // Whatever the text holds, the file being there means a notice exists. A name that could
        // lead out of the store or is reserved is left empty, but the unfinished restore is still
        // reported.
        EXPECT_TRUE(r.exists);
        EXPECT_EQ(r.snapshot, row.snapshot) << row.text;
        EXPECT_EQ(r.state, row.state) << row.text;
        EXPECT_EQ(r.failures, row.failures) << row.text;
    }
}

}  // namespace
