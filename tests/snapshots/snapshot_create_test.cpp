/*
 * Checks how SnapshotManager saves a game folder as a named snapshot, and when it hard-links a
 * file to an earlier snapshot instead of copying it. The usual path is to write files into a
 * temporary game folder, take a snapshot, then compare the returned report with the files,
 * manifest, info text and incomplete marker on disk. The progress callback doubles as a hook into
 * the running copy: through it tests cancel, delete a source file, end the process or start a
 * second snapshot. Order matters, since a base must exist before the snapshot that links to it.
 * The progress record is static and shared by the whole process, so it must be idle again after an
 * operation. The last tests cover copyAndHash on its own and the serialised callbacks of create
 * and restore.
 */
#include "snapshots/snapshot_manager.h"

#include "store_fixture.h"
#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"
#include "foundation/sha256.h"
#include "snapshots/copy_workers.h"
#include "platform/fs.h"
#include "platform/testing_process.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "support/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace storetest;

namespace {

std::string infoOf(const Store& s, const std::string& name) { return testsupport::readAll(s.snaps / name / "snapshot.info"); }

// Six files are written and four are kept: the log and the lock file are left out, while
// installs.json in the same .vintrel folder is saved. With no earlier snapshot to link to, all
// four have to be copied.
TEST(SnapshotCreateTest, SavesKeptFilesWithManifestAndRecords) {
    Store s;
    s.write("GTA5.exe", "game");
    s.write("mods/a.asi", "plugin");
    s.write("mods/sub/big.bin", std::string(300000, 'x'));
    s.write("ScriptHookV.log", "log");                 // left out
    s.write(".vintrel/lock", "lock");                  // left out
    s.write(".vintrel/installs.json", "{}");           // kept
    // Seconds plus a fraction of 123456700 ns. The fraction is a whole number of 100 ns units
    // (1234567), so it can come through both the file copy and the manifest without rounding.
    Store::setTime(s.game / "GTA5.exe", 1700000000, 123456700);
    std::vector<std::string> texts;
    std::mutex m;
    SnapshotManager store = s.manager();
    const SnapshotReport r = store.create("first", [&](std::uint64_t, std::uint64_t, const std::string& t) {
        std::lock_guard<std::mutex> g(m);
        texts.push_back(t);
    }, s.noCancel, 0, "sched uled!");
    EXPECT_EQ(r.name, "first");
    EXPECT_EQ(r.fileCount, 4u);
    EXPECT_EQ(r.copied, 4u);
    EXPECT_EQ(r.linked, 0u);
    // The sizes of the four kept files: "game" 4, "plugin" 6, big.bin 300000 and "{}" 2, 300012
    // bytes in all.
    EXPECT_EQ(r.bytesCopied, 4u + 6u + 300000u + 2u);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_FALSE(r.cancelled);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Counting files...");
    // The last two texts have a fixed order: the manifest is saved after the copying, and the
    // summary comes last.
    EXPECT_EQ(texts[texts.size() - 2], "Saving manifest...");
    EXPECT_EQ(texts.back(), "Done: 0 linked, 4 copied");

    const fs::path folder = s.snaps / "first";
    // The marker exists while a snapshot is being taken, as the killed-process test shows, so a
    // successful create has to take it away. If it stayed, isComplete would reject the snapshot.
    EXPECT_FALSE(fs::exists(folder / "snapshot.incomplete"));
    EXPECT_FALSE(fs::exists(folder / "ScriptHookV.log"));
    EXPECT_FALSE(fs::exists(folder / ".vintrel/lock"));
    EXPECT_EQ(testsupport::readAll(folder / "mods/a.asi"), "plugin");
    platform::FileStatus st;
    ASSERT_EQ(platform::statPath(folder / "GTA5.exe", st), 0);
    EXPECT_EQ(st.modifiedNs / 1000000000, 1700000000);
    EXPECT_EQ(st.modifiedNs % 1000000000, 123456700);
    EXPECT_TRUE(store.isComplete("first"));
    ManifestMap manifest;
    ASSERT_TRUE(readManifest(folder / "snapshot.manifest", manifest));
    ASSERT_EQ(manifest.size(), 4u);
    // Manifest keys are paths relative to the game folder with forward slashes, and the hash is
    // the one of the file's content.
    EXPECT_EQ(manifest.at("mods/a.asi").sha256, sha256BufferHex("plugin"));
    // The manifest time counts 100 ns ticks from 1601. The first term is the distance to the Unix
    // epoch, the second turns 1700000000 seconds into ticks, and 123456700 ns adds 1234567.
    EXPECT_EQ(manifest.at("GTA5.exe").modifiedFileTime, 116444736000000000ull + 1700000000ull * 10000000ull + 1234567);

    const std::string info = infoOf(s, "first");
    // rfind with position 0 matches only at the very start, so this fixes the order of the first
    // three lines. The reason was passed as "sched uled!" and is stored without its space and
    // exclamation mark.
    EXPECT_EQ(info.rfind("kind=manual\nreason=scheduled\ncreated=", 0), 0u) << info;
    // The identity written here is what isOtherInstallation relies on to tell snapshots of this
    // game folder from those of another one.
    EXPECT_NE(info.find("\ninstallation=" + store.gameFolderIdentity() + "\n"), std::string::npos);
    EXPECT_EQ(store.readKind("first"), 0);
    EXPECT_EQ(store.isOtherInstallation("first"), 0);
    EXPECT_EQ(SnapshotManager::currentProgress().running, false);
}

TEST(SnapshotCreateTest, SecondSnapshotLinksEveryUnchangedFile) {
    Store s;
    // Each file gets its own size, 1000 to 1049 bytes. Letters repeat after 26 files, so f0 and
    // f26 are both filled with 'a' but are 1000 and 1026 bytes long.
    for (int i = 0; i < 50; ++i) s.write("data/f" + std::to_string(i) + ".bin", std::string(1000 + i, 'a' + i % 26));
    ASSERT_TRUE(s.take("one").problems.empty());
    const SnapshotReport r = s.take("two");
    EXPECT_EQ(r.fileCount, 50u);
    EXPECT_EQ(r.linked, 50u);
    EXPECT_EQ(r.copied, 0u);
    EXPECT_EQ(r.bytesCopied, 0u);
    for (int i = 0; i < 50; ++i) {
        const std::string rel = "data/f" + std::to_string(i) + ".bin";
        // The report's count alone would not prove sharing. Equal inodes show that both names lead
        // to one file on disk, so the second snapshot takes no space for the contents.
        EXPECT_TRUE(sameInode(s.snaps / "one" / rel, s.snaps / "two" / rel)) << rel;
    }
    EXPECT_TRUE(s.manager().isComplete("two"));
    // Of two complete snapshots the later one is chosen as the base.
    EXPECT_EQ(s.manager().linkBase("three"), "two");
}

// What is linked and what is copied when a file changed since the base.
TEST(SnapshotCreateTest, LinkRulesForChangedFiles) {
    Store s;
    // The two sizes lie on either side of the limit for files with a new time but the same
    // content: at 1 MiB the file is still linked, at 10 MiB it is copied.
    const std::string mib(1048576, 'm');
    const std::string tenMib(10485760, 't');
    s.write("same-size-same-time.txt", "aaaa");
    s.write("touched-small.bin", mib);
    s.write("touched-big.bin", tenMib);
    s.write("edited.txt", "hello");
    // All four start from one known time, so that each later setTime decides alone whether a file
    // counts as touched.
    for (const char* f : {"same-size-same-time.txt", "touched-small.bin", "touched-big.bin", "edited.txt"})
        Store::setTime(s.game / f, 1600000000);
    ASSERT_TRUE(s.take("base").problems.empty());
    s.write("same-size-same-time.txt", "bbbb");  // content changed, size and time not
    // Writing the file again moves its time, so it is set back. Size and time then match the base,
    // and the file is linked without its content being noticed: the new snapshot holds "aaaa", not
    // "bbbb".
    Store::setTime(s.game / "same-size-same-time.txt", 1600000000);
    Store::setTime(s.game / "touched-small.bin", 1600000100);
    Store::setTime(s.game / "touched-big.bin", 1600000100);
    // "world" is as long as "hello", so size cannot reveal the edit. The changed time makes the
    // content count, and the difference leads to a copy.
    s.write("edited.txt", "world");
    Store::setTime(s.game / "edited.txt", 1600000100);
    const SnapshotReport r = s.take("next");
    EXPECT_TRUE(r.problems.empty());
    // Linked are the file with unchanged size and time and the touched 1 MiB file. Copied are the
    // touched 10 MiB file and the edited one.
    EXPECT_EQ(r.linked, 2u);
    EXPECT_EQ(r.copied, 2u);
    EXPECT_TRUE(sameInode(s.snaps / "base/same-size-same-time.txt", s.snaps / "next/same-size-same-time.txt"));
    EXPECT_TRUE(sameInode(s.snaps / "base/touched-small.bin", s.snaps / "next/touched-small.bin"));
    EXPECT_FALSE(sameInode(s.snaps / "base/touched-big.bin", s.snaps / "next/touched-big.bin"));
    EXPECT_EQ(testsupport::readAll(s.snaps / "next/edited.txt"), "world");
    ManifestMap m;
    ASSERT_TRUE(readManifest(s.snaps / "next/snapshot.manifest", m));
    // The linked small file records its new time.
    EXPECT_EQ(m.at("touched-small.bin").modifiedUnix, 1600000100);
}

// A base of the first format: MD5 "-" links only files whose seconds are unchanged, hashed from the link.
TEST(SnapshotCreateTest, OldFormatBase) {
    Store s;
    s.write("a.txt", "same");
    s.write("b.txt", "diff");
    Store::setTime(s.game / "a.txt", 1500000000);
    Store::setTime(s.game / "b.txt", 1500000050);
    fs::create_directories(s.snaps / "old");
    s.dir.write("snaps/old/a.txt", "same");
    s.dir.write("snaps/old/b.txt", "diff");
    // The fields are path, size, time in seconds and hash. b.txt is recorded at 1500000000 but
    // stands at 1500000050 in the game folder, and with "-" there is no hash to prove the content
    // equal, so it is copied although both hold "diff".
    s.dir.write("snaps/old/snapshot.manifest", "a.txt\t4\t1500000000\t-\nb.txt\t4\t1500000000\t-\n");
    const SnapshotReport r = s.take("new");
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.linked, 1u);
    EXPECT_EQ(r.copied, 1u);
    EXPECT_TRUE(sameInode(s.snaps / "old/a.txt", s.snaps / "new/a.txt"));
    ManifestMap m;
    ASSERT_TRUE(readManifest(s.snaps / "new/snapshot.manifest", m));
    // The base had no hash for this file, yet the new manifest must have a real one, so that the
    // next snapshot no longer depends on the old format.
    EXPECT_EQ(m.at("a.txt").sha256, sha256BufferHex("same"));
}

// A base whose saved copy is a link leading out of it is never linked to.
TEST(SnapshotCreateTest, BaseCopyOutsideTheBaseIsCopiedInstead) {
    Store s;
    s.write("mods/a.bin", "content");
    ASSERT_TRUE(s.take("base").problems.empty());
    s.dir.write("elsewhere/a.bin", "content");
    Store::setTime(s.dir / "elsewhere/a.bin", 1);
    // The saved folder is replaced by a link of the same name. The path base/mods/a.bin still
    // opens and has the right content, but it now leads to a file the snapshot does not own.
    fs::remove_all(s.snaps / "base/mods");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere", s.snaps / "base/mods"));
    const SnapshotReport r = s.take("next");
    EXPECT_TRUE(r.problems.empty());
    // Falling back to a copy is not a problem to report. A hard link here would tie the snapshot
    // to a file that can change outside the snapshot folder.
    EXPECT_EQ(r.linked, 0u);
    EXPECT_EQ(r.copied, 1u);
    EXPECT_FALSE(sameInode(s.dir / "elsewhere/a.bin", s.snaps / "next/mods/a.bin"));
}

TEST(SnapshotCreateTest, NameRulesAndRefusals) {
    Store s;
    s.write("a.txt", "x");
    // Not a folder and so not a snapshot, but it still occupies the name.
    s.dir.write("snaps/plainfile", "");
    ASSERT_TRUE(s.take("taken").problems.empty());
    const std::string forbidden = "Invalid snapshot name: contains forbidden characters";
    const struct {
        std::string name;
        std::string text;
    } rows[] = {
        {"a/b", forbidden},
        {"a:b", forbidden},
        {"x|y", forbidden},
        {"a\\b", forbidden},
        {"q?", forbidden},
        {"_old", "Invalid snapshot name"},
        {".hidden", "Invalid snapshot name"},
        {"name.", "Invalid snapshot name"},
        {"name ", "Invalid snapshot name"},
        {"..", "Invalid snapshot name"},
        {"taken", "A snapshot with that name already exists: taken"},
        {"plainfile", "A snapshot with that name already exists: plainfile"},
    };
    // Forbidden characters get the longer text. A leading underscore or dot, or a trailing dot or
    // space, gets the short one, and so does "..".
    for (const auto& row : rows) {
        EXPECT_EQ(refusal([&] { s.take(row.name); }), row.text) << row.name;
    }
    // An empty name is no error: create makes one up and returns it in the report. It has 15
    // characters, eight before the underscore and six after it, so callers must read the name from
    // the report.
    const SnapshotReport stamped = s.take("");
    EXPECT_EQ(stamped.name.size(), 15u);
    EXPECT_EQ(stamped.name[8], '_');
    EXPECT_TRUE(fs::is_directory(s.snaps / stamped.name));
}

TEST(SnapshotCreateTest, FoldersInsideEachOtherAreRefused) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "game");
    dir.write("game/a.txt", "x");
    const std::atomic<bool> no{false};
    const std::string inside = "The snapshot folder must not be inside the game folder.";
    // The same folder for both counts as inside.
    EXPECT_EQ(refusal([&] { SnapshotManager(dir / "game", dir / "game").create("s", {}, no, 0, ""); }), inside);
    EXPECT_EQ(refusal([&] { SnapshotManager(dir / "game", dir / "game/snaps").create("s", {}, no, 0, ""); }), inside);
    // Differs from the game folder only in case and is refused as well, so the comparison of the
    // two paths must ignore case.
    EXPECT_EQ(refusal([&] { SnapshotManager(dir / "game", dir / "GAME/snaps").create("s", {}, no, 0, ""); }), inside);
    // The game folder inside the snapshot folder: refused, never listed, never removed.
    fs::create_directories(dir / "snaps/mygame");
    dir.write("snaps/mygame/a.txt", "x");
    SnapshotManager store(dir / "snaps/mygame", dir / "snaps");
    EXPECT_EQ(refusal([&] { store.create("s", {}, no, 0, ""); }),
              "The game folder must not be inside the snapshot folder.");
    // mygame is a direct subfolder of the snapshot folder and would look like a snapshot. Keeping
    // it out of list and remove is what stops the game itself from being deleted as one.
    EXPECT_TRUE(store.list().empty());
    std::string error;
    EXPECT_FALSE(store.remove("mygame", error));
    EXPECT_TRUE(fs::exists(dir / "snaps/mygame/a.txt"));
    // A link in the snapshot folder that leads to the game folder is not listed either.
    fs::create_directories(dir / "snaps2");
    ASSERT_TRUE(testsupport::makeLink(dir / "game", dir / "snaps2/looks-like-a-snapshot"));
    EXPECT_TRUE(SnapshotManager(dir / "game", dir / "snaps2").list().empty());
}

TEST(SnapshotCreateTest, NothingToSaveAndMissingGame) {
    Store s;
    s.write("a.log", "x");
    s.write("sub/b.tmp", "x");
    // Both files fall under the ignore rules, so a folder that is not empty can still have nothing
    // to save. The refusal must leave no snapshot folder behind.
    EXPECT_EQ(refusal([&] { s.take("s"); }), "There are no files to save in the game folder: " + s.game.string());
    EXPECT_FALSE(fs::exists(s.snaps / "s"));
    const std::atomic<bool> no{false};
    EXPECT_EQ(refusal([&] { SnapshotManager(s.dir / "nogame", s.snaps).create("s", {}, no, 0, ""); }),
              "The game folder does not exist: " + (s.dir / "nogame").string());
}

TEST(SnapshotCreateTest, BusyWhileAnotherThreadHoldsTheFolderMutex) {
    Store s;
    s.write("a.txt", "x");
    std::string text;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        auto lock = testsupport::holdFolderLock(s.game);
        // Tells the main thread that the lock is taken. Without this wait, take could run first
        // and find the folder free.
        held = lock != nullptr;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Runs on the main thread while the holder thread owns the lock. It has to come back with a
    // refusal rather than wait, because release is set only afterwards.
    text = refusal([&] { s.take("s"); });
    // Must come before join: the holder loops until it sees this flag, and its lock is let go when
    // the lambda ends.
    release = true;
    holder.join();
    EXPECT_EQ(text, "Another snapshot, restore or installation is running for this game folder. Try again when it has finished.");
    // The thread that holds it may take it again.
    auto lock = testsupport::holdFolderLock(s.game);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(s.take("s").problems.empty());
}

TEST(SnapshotCreateTest, CancelDuringCopyRemovesTheSnapshot) {
    Store s;
    for (int i = 0; i < 200; ++i) s.write("f" + std::to_string(1000 + i), std::string(100, 'x'));
    std::atomic<bool> cancel{false};
    const SnapshotReport r = s.manager().create("c", [&](std::uint64_t, std::uint64_t, const std::string& t) {
        // Texts containing "copied" come from the copy phase, so the cancel arrives after copying
        // has begun and before all 200 files are done.
        if (t.find("copied") != std::string::npos) cancel = true;
    }, cancel, 0, "");
    EXPECT_TRUE(r.cancelled);
    EXPECT_LT(r.copied, 200u);
    // Files skipped because of a cancel are not failures. The result is told by the cancelled flag
    // and the missing folder, not by problem lines.
    EXPECT_TRUE(r.problems.empty());
    EXPECT_FALSE(fs::exists(s.snaps / "c"));
    EXPECT_FALSE(SnapshotManager::currentProgress().running);
}

TEST(SnapshotCreateTest, CancelBeforeCopyWritesNothing) {
    Store s;
    s.write("a.txt", "x");
    std::atomic<bool> cancel{false};
    const SnapshotReport r = s.manager().create("c", [&](std::uint64_t, std::uint64_t, const std::string&) {
        // Set on the very first call, which comes while files are being counted. The count is
        // still finished and reported as 1, but no folder remains.
        cancel = true;
    }, cancel, 0, "");
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.fileCount, 1u);
    EXPECT_FALSE(fs::exists(s.snaps / "c"));
}

// Takes the snapshot "killed" of the game folder args[0] into args[1] and
// ends the process once the first file is copied.
const testsupport::ChildBody kKilledCreate("snapshot-create-killed", [](const testsupport::ChildArgs& args) {
    std::atomic<bool> no{false};
    SnapshotManager(fs::path(args.at(0)), fs::path(args.at(1)))
        .create("killed", [&](std::uint64_t done, std::uint64_t, const std::string& t) {
            // Ends the process from inside the callback, while create is still running, so create
            // never reaches the step that removes the marker.
            if (done > 0 && t.find("copied") != std::string::npos)
                testsupport::endAtCrashPoint(testsupport::kCrashExitCode);
        }, no, 0, "");
    // Reached only if the process was not ended on the way. The parent then sees a normal exit and
    // its crashed() check fails.
    return 0;
});

// A process killed while it takes a snapshot leaves a folder that is never used.
TEST(SnapshotCreateTest, KilledMidwayLeavesTheIncompleteMarker) {
    Store s;
    for (int i = 0; i < 100; ++i) s.write("f" + std::to_string(1000 + i), std::string(100, 'x'));
    ASSERT_TRUE(s.take("good").problems.empty());
    // One byte longer than in "good", so this file cannot be linked and the killed run has
    // something to copy.
    s.write("f1000", std::string(101, 'y'));
    const testsupport::ChildEnd end = testsupport::runChild(kKilledCreate, {s.game.string(), s.snaps.string()});
    ASSERT_TRUE(end.crashed());
    SnapshotManager store = s.manager();
    EXPECT_TRUE(fs::exists(s.snaps / "killed/snapshot.incomplete"));
    EXPECT_FALSE(store.isComplete("killed"));
    // "killed" is newer than "good", but an incomplete snapshot is passed over as a base. Linking
    // to it could carry half-written files into later snapshots.
    EXPECT_EQ(store.linkBase("next"), "good");
    EXPECT_EQ(refusal([&] { store.check("killed", {}, s.noCancel); }),
              "This snapshot is incomplete: some files could not be saved when it was created. It cannot be used to "
              "restore the game folder.");
}

// A file that disappears after the scan: its line, the other files saved, the snapshot incomplete.
TEST(SnapshotCreateTest, FileThatCannotBeSavedMakesItIncomplete) {
    Store s;
    for (int i = 0; i < 200; ++i) s.write("f" + std::to_string(1000 + i), std::string(10, 'x'));
    std::once_flag once;
    const SnapshotReport r = s.manager().create("s", [&](std::uint64_t, std::uint64_t, const std::string& t) {
        // The scan has already listed f1199 when the first copy is reported, so its absence shows
        // up only when its turn to be copied comes.
        if (t.find("copied") != std::string::npos) std::call_once(once, [&] { fs::remove(s.game / "f1199"); });
    }, s.noCancel, 0, "");
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].rfind("f1199: ", 0), 0u) << r.problems[0];
    // One lost file does not stop the run: the other 199 of 200 are still saved.
    EXPECT_EQ(r.copied, 199u);
    const std::string marker = testsupport::readAll(s.snaps / "s/snapshot.incomplete");
    // The marker is a fixed first line followed by the problem lines, so the reason stays readable
    // in the folder after the report is gone.
    EXPECT_EQ(marker, "This snapshot is incomplete and must not be used to restore the game folder.\n" + r.problems[0] + "\n");
    EXPECT_FALSE(s.manager().isComplete("s"));
    // The manifest is written even for an incomplete snapshot, so its presence does not prove
    // completeness; the marker decides.
    EXPECT_TRUE(fs::exists(s.snaps / "s/snapshot.manifest"));
}

TEST(SnapshotCreateTest, OtherInstallationIsNoBase) {
    Store s;
    s.write("a.txt", "x");
    ASSERT_TRUE(s.take("older").problems.empty());
    ASSERT_TRUE(s.take("newer").problems.empty());
    // Replaces the info text with a foreign identity. The snapshot is otherwise complete, so only
    // the installation line can rule it out as a base.
    s.dir.write("snaps/newer/snapshot.info", "kind=manual\ninstallation=ffff-1\n");
    SnapshotManager store = s.manager();
    EXPECT_EQ(store.isOtherInstallation("newer"), 1);
    EXPECT_EQ(store.linkBase("x"), "older");
    const SnapshotReport r = s.take("third", 1);
    EXPECT_EQ(r.linked, 1u);
    EXPECT_TRUE(sameInode(s.snaps / "older/a.txt", s.snaps / "third/a.txt"));
    // The kind given to take is read back from the info file: 1 here, against 0 for a manual
    // snapshot.
    EXPECT_EQ(store.readKind("third"), 1);
}

TEST(SnapshotCreateTest, ReadOnlySourceGivesReadOnlyCopy) {
    Store s;
    s.write("ro.txt", "x");
    fs::permissions(s.game / "ro.txt", fs::perms(0444));
    ASSERT_TRUE(s.take("s").problems.empty());
    platform::FileStatus st;
    ASSERT_EQ(platform::statPath(s.snaps / "s/ro.txt", st), 0);
    // The octal mask 0222 covers the write bits of owner, group and others, and none of them may
    // be set on the copy.
    EXPECT_EQ(st.permissions & 0222, 0u);
}

TEST(SnapshotCreateTest, ScanSkipsLinksToFoldersAndBrokenLinks) {
    Store s;
    s.write("real/a.txt", "a");
    s.dir.write("outside/b.txt", "b");
    ASSERT_TRUE(testsupport::makeLink(s.dir / "outside", s.game / "linked"));
    ASSERT_TRUE(testsupport::makeLink(s.dir / "missing", s.game / "broken"));
    ASSERT_TRUE(testsupport::makeLink(s.dir / "outside/b.txt", s.game / "file-link.txt"));
    std::vector<fs::path> files;
    std::vector<std::string> problems;
    SnapshotManager store = s.manager();
    store.scan(store.ignoreRules(), files, problems);
    // Links to folders and broken links are passed over silently. Reporting them as problems would
    // make every snapshot of such a game folder incomplete.
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(files.size(), 2u);
    // A link to a file is kept under its own path in the game folder, not under the path it leads
    // to. The result is also in path order, "file-link.txt" before "real/a.txt".
    EXPECT_EQ(files[0], s.game / "file-link.txt");
    EXPECT_EQ(files[1], s.game / "real/a.txt");
}

// Progress of two snapshots at once in one process: only the first one's is shown.
TEST(SnapshotCreateTest, ProgressRecordBelongsToTheFirstOperation) {
    Store a, b;
    for (int i = 0; i < 40; ++i) a.write("f" + std::to_string(i), "x");
    b.write("one", "x");
    EXPECT_FALSE(SnapshotManager::currentProgress().running);
    SnapshotProgress seenInside, seenAfterSecond;
    std::once_flag once;
    a.manager().create("first", [&](std::uint64_t, std::uint64_t, const std::string& t) {
        if (t.find("copied") == std::string::npos) return;
        std::call_once(once, [&] {
            seenInside = SnapshotManager::currentProgress();
            // Runs a whole second snapshot inside the first one's callback. It has its own game
            // folder, so the folder lock does not refuse it, and it starts and ends while the
            // first still owns the record.
            b.take("second");
            seenAfterSecond = SnapshotManager::currentProgress();
        });
    }, a.noCancel, 1, "");
    EXPECT_TRUE(seenInside.running);
    EXPECT_EQ(seenInside.name, "first");
    EXPECT_EQ(seenInside.kind, 1);
    EXPECT_EQ(seenInside.phase, 1);
    EXPECT_EQ(seenInside.filesTotal, 40u);
    EXPECT_GE(seenInside.filesDone, 1u);
    // If the second snapshot had taken over the record or cleared it at its end, the name here
    // would be "second" or empty.
    EXPECT_EQ(seenAfterSecond.name, "first");
    const SnapshotProgress after = SnapshotManager::currentProgress();
    EXPECT_FALSE(after.running);
    // Not only the running flag is reset, so a later reader sees no leftover name or count.
    EXPECT_TRUE(after.name.empty());
    EXPECT_EQ(after.filesDone, 0u);
}

}  // namespace

namespace {

// The copy of one file, hashed from the same pieces, on one volume and across two.
TEST(CopyAndHashTest, CopiesHashesAndKeepsTheTime) {
    testsupport::TempDir dir;
    testsupport::OtherVolumeDir other;
    // Three whole MiB plus 17 bytes, so a copy that works in power-of-two pieces ends with a short
    // one.
    std::string content(3 * 1048576 + 17, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power of two, so pieces swapped
    // or written twice change the content. Byte 0 is 0, for example, while byte 1048576 is 231.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
    std::vector<fs::path> sources{dir.write("src.bin", content)};
    if (other.available()) {
        sources.push_back(other.path() / "src.bin");
        // The stream is a temporary and closes at the end of this statement, so the content is on
        // file before the copy reads it.
        std::ofstream(sources.back(), std::ios::binary) << content;
    }
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.string());
        // The extra 5 ns are less than one 100 ns tick, so the expected file time below has no
        // fraction.
        Store::setTime(source, 1650000000, 5);
        const fs::path target = dir / "copy.bin";
        // Clears the copy left by the previous source, because copyAndHash refuses a target that
        // exists. Removing a missing file is no error, so the first round passes too.
        fs::remove(target);
        std::uint64_t size = 0, fileTime = 0;
        std::string hex;
        std::error_code ec;
        std::atomic<std::uint64_t> counter{0};
        ASSERT_TRUE(copyAndHash(source, target, size, fileTime, hex, ec, &counter)) << ec.message();
        EXPECT_EQ(size, content.size());
        EXPECT_EQ(counter.load(), content.size());
        EXPECT_EQ(hex, sha256BufferHex(content));
        EXPECT_EQ(testsupport::readAll(target), content);
        EXPECT_EQ(fileTime, 116444736000000000ull + 1650000000ull * 10000000ull);
        // An existing target is never replaced.
        EXPECT_FALSE(copyAndHash(source, target, size, fileTime, hex, ec));
        EXPECT_EQ(ec.value(), 80);
        EXPECT_EQ(testsupport::readAll(target), content);
        // A source that cannot be opened must leave no empty target behind, which could later be
        // mistaken for a saved file.
        EXPECT_FALSE(copyAndHash(dir / "missing", dir / "copy2.bin", size, fileTime, hex, ec));
        EXPECT_FALSE(fs::exists(dir / "copy2.bin"));
    }
}

}  // namespace

// The copy threads of a snapshot and of a restore hand their progress to the
// callback one call at a time, each count above the one before within a phase:
// a callback written for one thread (a list, a view's progress line) is safe.
TEST(SnapshotProgressTest, WorkerThreadsCallTheCallbackOneAtATimeInRisingOrder) {
    Store s;
    for (int i = 0; i < 400; ++i) s.write("data/f" + std::to_string(i), std::string(2000 + i, 'a'));
    // inside counts the callbacks running at this moment. The other two members have no lock of
    // their own and rely on the promise under test, that calls never overlap.
    struct Seen {
        std::atomic<int> inside{0};
        bool overlapped = false;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;  // (total, done)
    };
    // The returned callback holds seen by reference, so the Seen object must outlive the create or
    // restore call it is passed to.
    const auto watcher = [](Seen& seen) {
        return [&seen](std::uint64_t done, std::uint64_t total, const std::string&) {
            // fetch_add returns the value before the addition: 0 for a caller that is alone, 1 or
            // more if another call has not left yet.
            if (seen.inside.fetch_add(1) != 0) seen.overlapped = true;
            seen.counts.emplace_back(total, done);  // unguarded on purpose
            // Keeps each call open for 2 ms, so that a second thread would very likely run into it
            // if calls were not serialised.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            seen.inside.fetch_sub(1);
        };
    };
    // How often the count went back within one total: once where a new phase
    // of the same size begins (a restore compares the folder first), never
    // within a phase.
    const auto drops = [](const Seen& seen) {
        // Counts neighbours with the same nonzero total whose done value falls. (400, 400)
        // followed by (400, 1) counts once, while a step from total 0 to 400 is not compared.
        int n = 0;
        for (std::size_t i = 1; i < seen.counts.size(); ++i)
            if (seen.counts[i].first == seen.counts[i - 1].first && seen.counts[i].first != 0 &&
                seen.counts[i].second < seen.counts[i - 1].second)
                ++n;
        return n;
    };
    Seen created;
    SnapshotManager store = s.manager();
    ASSERT_EQ(store.create("base", watcher(created), s.noCancel, 0, "").copied, 400u);
    EXPECT_FALSE(created.overlapped);
    EXPECT_EQ(drops(created), 0);
    EXPECT_GE(created.counts.size(), 5u);  // enough calls to meet each other unserialised

    // Seven bytes instead of 2000 or more, so no file matches the snapshot and restore has to
    // bring back all 400.
    for (int i = 0; i < 400; ++i) s.write("data/f" + std::to_string(i), "changed");
    Seen restored;
    const RestoreReport r = store.restore("base", RestoreOptions{}, watcher(restored), s.noCancel);
    std::string failures;
    for (const std::string& f : r.failures) failures += "\n  " + f;
    EXPECT_EQ(r.restored, 400u) << "identical " << r.identical << ", not restored " << r.notRestored << failures;
    EXPECT_FALSE(restored.overlapped);
    // Creating allows no drop at all. Restoring allows one, where the comparison of 400 files
    // gives way to the copying of the same 400.
    EXPECT_LE(drops(restored), 1);
    // The pair is (total, done), so this asks that the callback was told of the finished state and
    // did not stop at a lower count.
    EXPECT_NE(std::find(restored.counts.begin(), restored.counts.end(), std::make_pair<std::uint64_t, std::uint64_t>(400, 400)),
              restored.counts.end());
}
