// The Snapshots view's listing: the state of each row read from snapshot.info
// and the manifest's ends, and the disk space of hard-linked snapshots.
#include "snapshots/snapshot_listing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "store_fixture.h"
#include "support/crash.h"
#include "support/links.h"

using namespace storetest;

namespace {

// Runs computeSizes to its end, with a stop flag that stays false, and files each record under its
// name. The 7 is the generation that has to come back in the records.
std::map<std::string, SnapshotSizes> sizesOf(const fs::path& snaps, const std::vector<std::string>& names) {
    std::map<std::string, SnapshotSizes> out;
    std::atomic<bool> stop{false};
    computeSizes(snaps, names, 7, stop, [&](const SnapshotSizes& s) { out[s.name] = s; });
    return out;
}

// Makes the parent folders first, because ofstream does not create them. The temporary stream
// closes at the end of the statement, so the full size is on the disk when this returns.
void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

TEST(SnapshotListingTest, SizesCountSharedFilesByTheirLinks) {
    Store s;
    const fs::path a = s.snaps / "a", b = s.snaps / "b", c = s.snaps / "c";
    // One file of 300 bytes under three names: its link count is 3, so each snapshot bears 300 / 3
    // = 100 bytes of it.
    writeFile(a / "shared.bin", std::string(300, 's'));
    fs::create_directories(b);
    fs::create_directories(c);
    fs::create_hard_link(a / "shared.bin", b / "shared.bin");
    fs::create_hard_link(a / "shared.bin", c / "shared.bin");
    writeFile(a / "own.bin", std::string(50, 'o'));
    // The snapshot's own files count only below its top level.
    writeFile(a / "snapshot.info", "kind=manual\n");
    // At 1000 bytes the manifest would stand out in each sum below if it were counted at the top
    // level.
    writeFile(a / "snapshot.manifest", std::string(1000, 'm'));
    writeFile(a / "sub/snapshot.info", std::string(7, 'i'));
    // If this link were followed, b would gain the 5000 bytes of big.bin as well.
    ASSERT_TRUE(testsupport::makeLink(s.game, b / "link_to_game"));
    s.write("big.bin", std::string(5000, 'g'));

    const auto sizes = sizesOf(s.snaps, {"a", "b", "c"});
    ASSERT_EQ(sizes.size(), 3u);
    const SnapshotSizes& sa = sizes.at("a");
    EXPECT_EQ(sa.generation, 7);
    // The three files are shared.bin, own.bin and sub/snapshot.info: 300 + 50 + 7 = 357 bytes.
    // Without the shared file 57 bytes are left, and the disk share adds a third of it: 57 + 100 =
    // 157.
    EXPECT_EQ(sa.files, 3u);
    EXPECT_EQ(sa.contents, 357u);
    EXPECT_EQ(sa.onlyInThis, 57u);
    EXPECT_EQ(sa.diskShare, 157u);
    const SnapshotSizes& sb = sizes.at("b");
    EXPECT_EQ(sb.files, 1u);  // the link to a folder is not followed
    EXPECT_EQ(sb.contents, 300u);
    EXPECT_EQ(sb.onlyInThis, 0u);
    EXPECT_EQ(sb.diskShare, 100u);
    // All three together count the shared file once.
    EXPECT_EQ(sa.diskShare + sb.diskShare + sizes.at("c").diskShare, 357u);
}

TEST(SnapshotListingTest, StopEndsThePassWithoutARecordForTheSnapshotInWork) {
    Store s;
    for (int i = 0; i < 20; ++i) writeFile(s.snaps / "a" / ("f" + std::to_string(i)), "x");
    // The flag is set before the pass begins, so even the first snapshot has to end without a
    // record instead of with a partial sum.
    std::atomic<bool> stop{true};
    int records = 0;
    computeSizes(s.snaps, {"a"}, 1, stop, [&](const SnapshotSizes&) { ++records; });
    EXPECT_EQ(records, 0);
    SnapshotSizes partial;
    // The single-folder function tells a stopped count by returning false, so the partial sums are
    // not to be used.
    EXPECT_FALSE(snapshotSizes(s.snaps / "a", stop, partial));
    // A snapshot folder that is gone gives an empty record.
    stop = false;
    const auto sizes = sizesOf(s.snaps, {"gone"});
    // The record has to be there although the folder is not, so a caller waiting for one record
    // per name still gets it.
    ASSERT_EQ(sizes.count("gone"), 1u);
    EXPECT_EQ(sizes.at("gone").files, 0u);
}

TEST(SnapshotListingTest, FolderSizeCountsEveryRegularFile) {
    Store s;
    writeFile(s.snaps / "a" / "snapshot.manifest", "12345");
    writeFile(s.snaps / "a" / "d" / "e" / "f.bin", std::string(10, 'f'));
    // The pair is bytes first, then files: 5 + 10 = 15 bytes in 2 files. Unlike the sizes above,
    // the manifest at the top level counts here.
    EXPECT_EQ(folderSize(s.snaps / "a"), std::make_pair(std::uint64_t(15), std::uint64_t(2)));
    EXPECT_EQ(folderSize(s.snaps / "missing"), std::make_pair(std::uint64_t(0), std::uint64_t(0)));
}

TEST(SnapshotListingTest, RowsTellStateKindAndInstallation) {
    Store s;
    s.write("GTA5.exe", "exe");
    s.write("mods/a.asi", "a");
    ASSERT_TRUE(s.take("manual").problems.empty());
    ASSERT_TRUE(s.take("safety", 1).problems.empty());
    ASSERT_TRUE(s.take("other").problems.empty());
    // Another installation recorded in "other"; "broken" has no manifest.
    std::string info = testsupport::readAll(s.snaps / "other" / "snapshot.info");
    // Everything from this key to the end of the text is replaced, so the file keeps the lines
    // before it and names a foreign installation.
    const std::size_t at = info.find("installation=");
    ASSERT_NE(at, std::string::npos);
    info = info.substr(0, at) + "installation=ffff-ffff\n";
    writeFile(s.snaps / "other" / "snapshot.info", info);
    fs::create_directories(s.snaps / "broken");

    const SnapshotManager store = s.manager();
    // The rows come in name order: broken, manual, other, safety. The indexes below depend on it.
    const auto rows = readSnapshotRows(store, store.list());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "broken");
    EXPECT_FALSE(rows[0].complete);
    EXPECT_TRUE(rows[1].complete);
    EXPECT_EQ(rows[1].kind, 0);
    EXPECT_EQ(rows[1].otherInstallation, 0);
    EXPECT_NE(rows[1].created, 0u);
    EXPECT_EQ(rows[2].otherInstallation, 1);
    EXPECT_EQ(rows[3].kind, 1);
    // The listing judges completeness from little reading, so its answer has to agree with the
    // manager's own for each row.
    for (const auto& row : rows) EXPECT_EQ(row.complete, store.isComplete(row.name)) << row.name;
}

namespace storetest {
// Runs in a child process: create is held inside its progress callback, once something has been
// copied, so the snapshot stays unfinished for as long as the parent looks at it. Optional args[2]
// is the snapshot name.
const testsupport::ChildBody kPausedCreate("snapshot-create-paused", [](const testsupport::ChildArgs& args) -> int {
    std::atomic<bool> no{false};
    SnapshotManager(fs::path(args.at(0)), fs::path(args.at(1)))
        .create(args.size() > 2 ? args[2] : "taking", [&](std::uint64_t done, std::uint64_t, const std::string& t) {
            if (done > 0 && t.find("copied") != std::string::npos) testsupport::holderReady(true);
        }, no, 0, "");
    // Comes after create has returned, so it reports false: a finished snapshot is no use to a
    // parent that wants one in the making.
    testsupport::holderReady(false);
});
}  // namespace storetest

// A snapshot that another process is taking right now and one whose taker is
// gone look the same on the disk (both unfinished); only the first is being
// taken. Asking never disturbs the taker.
TEST(SnapshotListingTest, ASnapshotAnotherProcessTakesIsToldFromAnAbandonedOne) {
    Store s;
    for (int i = 0; i < 50; ++i) s.write("f" + std::to_string(1000 + i), std::string(100, 'x'));
    testsupport::HolderChild child(kPausedCreate, {s.game.string(), s.snaps.string()});
    ASSERT_TRUE(child.took());
    const SnapshotManager store = s.manager();
    // Asked many times, because a question that disturbed the taker might only show in a later
    // answer.
    for (int ask = 0; ask < 20; ++ask) {
        const auto rows = readSnapshotRows(store, store.list());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].name, "taking");
        EXPECT_FALSE(rows[0].complete);
        ASSERT_TRUE(rows[0].takingNow) << ask;
    }
    EXPECT_TRUE(fs::exists(s.snaps / "taking" / "snapshot.incomplete"));
    // The kill leaves the unfinished folder where it is, so the row stays and stays incomplete;
    // what changes is the answer to takingNow.
    child.kill();
    const auto rows = readSnapshotRows(store, store.list());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].complete);
    EXPECT_FALSE(rows[0].takingNow);
    // A finished snapshot is never asked about.
    ASSERT_TRUE(s.take("done").problems.empty());
    // Covers both rows, the abandoned snapshot and the finished one.
    for (const auto& row : readSnapshotRows(store, store.list())) EXPECT_FALSE(row.takingNow) << row.name;
}
