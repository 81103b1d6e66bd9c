// A snapshot that another process is taking: nothing deletes it, writes into
// it or puts another snapshot in its place meanwhile, and a clean-up passes it
// by. The other process is a real child paused in the middle of its copy.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "foundation/folder_mutex.h"
#include "snapshots/snaparchive.h"
#include "store_fixture.h"
#include "support/crash.h"

namespace {

using namespace storetest;
using Names = std::vector<std::string>;

const std::string kTakenText =
    "The snapshot \"taking\" is being taken by another Vintrel window or a scheduled snapshot. Wait until it has "
    "finished, then try again.";

// Every regular file below `folder`, by its relative path, with its content.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[it->path().lexically_relative(folder).generic_string()] = testsupport::readAll(it->path());
    return out;
}

// Enough files that the paused child has a snapshot half taken.
void fill(Store& s) {
    for (int i = 0; i < 50; ++i) s.write("f" + std::to_string(1000 + i), std::string(100, 'x'));
}

// Claims the name args[0] as a window that deletes it does, and holds it.
const testsupport::ChildBody kClaimHeld("snapshot-claim-held", [](const testsupport::ChildArgs& args) -> int {
    static std::unique_ptr<FolderLock> claim;
    bool busy = false;
    std::string why;
    claim = claimSnapshot(fs::path(args.at(0)), busy, why);
    testsupport::holderReady(claim != nullptr);
});

// Deleting it and rewriting its record (which a restore does to bind a
// snapshot to the game folder) are refused with the text that says why;
// nothing the taker wrote changes. Once the taker is gone, the abandoned
// snapshot can be deleted.
TEST(SnapshotTakenElsewhereTest, ItIsNeitherDeletedNorWrittenInto) {
    Store s;
    fill(s);
    testsupport::HolderChild child(kPausedCreate, {s.game.string(), s.snaps.string()});
    ASSERT_TRUE(child.took());
    const fs::path folder = s.snaps / "taking";
    const std::map<std::string, std::string> before = filesIn(folder);
    ASSERT_TRUE(before.count("snapshot.incomplete"));
    ASSERT_TRUE(before.count("snapshot.info"));
    ASSERT_GT(before.size(), 2u);

    // Another installation sharing the snapshot folder: its identity differs,
    // so a rewrite of the record would show.
    fs::create_directories(s.dir / "other game");
    s.dir.write("other game/g.txt", "g");
    const SnapshotManager here = s.manager();
    const SnapshotManager other(s.dir / "other game", s.snaps);
    struct Writer {
        const char* what;
        std::function<bool(std::string&)> write;
    };
    const Writer writers[] = {
        {"delete here", [&](std::string& e) { return here.remove("taking", e); }},
        {"delete from another installation", [&](std::string& e) { return other.remove("taking", e); }},
        {"bind to another installation", [&](std::string& e) { return other.bindToInstallation("taking", e); }},
    };
    for (const Writer& w : writers) {
        std::string error;
        EXPECT_FALSE(w.write(error)) << w.what;
        EXPECT_EQ(error, kTakenText) << w.what;
        const std::map<std::string, std::string> now = filesIn(folder);
        // The taker's record stays as it was. Its copies may still grow: the
        // child is paused on one thread, and a copy on another may finish a
        // file meanwhile; but none is removed or written over.
        for (const auto& [path, content] : before) {
            const auto it = now.find(path);
            ASSERT_NE(it, now.end()) << w.what << ": " << path;
            if (path.rfind("snapshot.", 0) == 0)
                EXPECT_EQ(it->second, content) << w.what << ": " << path;
            else
                EXPECT_EQ(it->second.compare(0, content.size(), content), 0) << w.what << ": " << path;
        }
    }

    child.kill();
    std::string error;
    EXPECT_TRUE(here.remove("taking", error)) << error;
    EXPECT_FALSE(fs::exists(folder));
}

// The other half of the same guard: while a deleting window holds the name,
// a taker or an import of that name is refused before it writes anything, so
// the delete can never remove what they wrote. Both go ahead once it is let go.
TEST(SnapshotTakenElsewhereTest, ATakerOrAnImportOfANameBeingDeletedWritesNothing) {
    Store s;
    fill(s);
    ASSERT_TRUE(s.take("base").problems.empty());
    std::atomic<bool> noCancel{false};
    const snaparchive::Result exported = snaparchive::exportSnapshot(s.snaps, "base", {}, noCancel);
    ASSERT_TRUE(exported.ok) << exported.message;

    const fs::path folder = s.snaps / "taking";
    testsupport::HolderChild child(kClaimHeld, {folder.string()});
    ASSERT_TRUE(child.took());
    EXPECT_EQ(refusal([&] { s.take("taking"); }), kTakenText);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    const snaparchive::Result imported =
        snaparchive::importArchive(exported.archivePath, s.snaps, "taking", {}, noCancel);
    EXPECT_FALSE(imported.ok);
    EXPECT_EQ(imported.message, kTakenText);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));

    child.kill();
    const SnapshotReport report = s.take("taking");
    EXPECT_TRUE(report.problems.empty());
    EXPECT_TRUE(s.manager().isComplete("taking"));
}

// A clean-up chosen before a snapshot of the same name was started again
// elsewhere removes the others and passes that one by, with the reason; a
// clean-up chosen meanwhile never proposes it.
TEST(SnapshotTakenElsewhereTest, ACleanUpPassesByASnapshotBeingTaken) {
    Store s;
    fill(s);
    for (const char* n : {"old1", "old2", "old3"}) ASSERT_TRUE(s.take(n).problems.empty());
    const SnapshotManager store = s.manager();
    const PrunePlan chosen = store.prunePlan(1, 1);
    ASSERT_EQ(chosen.toRemove, (Names{"old1", "old2"}));

    fs::remove_all(s.snaps / "old1");
    // Changed files are copied, not linked to the newest snapshot: the child
    // pauses at its first copy.
    for (int i = 0; i < 50; ++i) s.write("f" + std::to_string(1000 + i), std::string(100, 'y'));
    testsupport::HolderChild child(kPausedCreate, {s.game.string(), s.snaps.string(), "old1"});
    ASSERT_TRUE(child.took());
    EXPECT_EQ(store.prunePlan(1, 1).toRemove, (Names{"old2"}));

    std::map<std::string, std::string> refused;
    for (const std::string& name : chosen.toRemove) {
        std::string error;
        if (!store.remove(name, error)) refused[name] = error;
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused["old1"],
              "The snapshot \"old1\" is being taken by another Vintrel window or a scheduled snapshot. Wait until it "
              "has finished, then try again.");
    EXPECT_TRUE(fs::exists(s.snaps / "old1" / "snapshot.incomplete"));
    EXPECT_TRUE(fs::exists(s.snaps / "old1" / "snapshot.info"));
    EXPECT_FALSE(fs::exists(s.snaps / "old2"));
    EXPECT_TRUE(store.isComplete("old3"));
    child.kill();
}

}  // namespace
