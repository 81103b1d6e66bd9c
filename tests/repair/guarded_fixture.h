#pragma once
// A Legacy game folder beside a snapshot folder and a work root, a process
// list that tests switch, and the options of a guarded change.
#include <filesystem>
#include <string>
#include <vector>

#include <atomic>
#include <functional>
#include <optional>

#include <memory>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"
#include "foundation/procguard.h"
#include "repair/executor.h"
#include "snapshots/snapshot_manager.h"
#include "support/crash.h"
#include "support/faulty_fileops.h"
#include "txn/txengine.h"
#include "support/tempdir.h"

namespace guardedtest {

namespace fs = std::filesystem;

class SwitchLister : public procguard::ProcessLister {
public:
    bool gameRuns = false;
    fs::path game;
    bool list(std::vector<procguard::ProcessInfo>& out, std::error_code&) override {
        out.clear();
        out.push_back({1, "init", true, "/sbin/init"});
        if (gameRuns) out.push_back({4242, "GTA5.exe", true, game / "GTA5.exe"});
        return true;
    }
};

// A file layer that lets a test act before a chosen call.
class HookedFileOps : public testsupport::ForwardingFileOps {
public:
    using Hook = std::function<std::optional<fileops::Status>(fileops::Slot, const fs::path&)>;
    explicit HookedFileOps(fileops::FileOps& inner) : ForwardingFileOps(inner) {}
    Hook hook;

protected:
    std::optional<fileops::Status> before(fileops::Slot slot, const fs::path& path, const fs::path&) override {
        return hook ? hook(slot, path) : std::nullopt;
    }
};

struct GuardedScene {
    testsupport::TempDir dir;
    fs::path game;
    fs::path snaps;
    fs::path work;
    fs::path outside;  // files to install come from here
    SwitchLister lister;
    fileops::WindowsFileOps real;

    GuardedScene() {
        setPaths();
        fs::create_directories(game);
        fs::create_directories(snaps);
        fs::create_directories(outside);
        write("GTA5.exe", "MZ-game");
    }
    // The scene that a test made in `root`, as its child process sees it:
    // nothing is written, and the folder stays when the scene goes.
    explicit GuardedScene(const fs::path& root) : dir(root, testsupport::TempDir::Borrowed{}) { setPaths(); }

    fs::path write(const std::string& rel, const std::string& text) const {
        return dir.write(fs::path("game") / rel, text);
    }
    fs::path writeOutside(const std::string& rel, const std::string& text) const {
        return dir.write(fs::path("outside") / rel, text);
    }
    std::string read(const std::string& rel) const { return testsupport::readAll(game / rel); }
    bool exists(const std::string& rel) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(game / rel, ec));
    }

    // A complete manual snapshot of the game folder as it is now.
    void takeSnapshot(const std::string& name) {
        std::atomic<bool> cancel{false};
        SnapshotManager(game, snaps).create(name, {}, cancel, 0, "");
    }

    repair::RunOptions options(fileops::FileOps* ops = nullptr) {
        repair::RunOptions o;
        o.processLister = &lister;
        o.fileOps = ops;
        return o;
    }

    // The work root holds nothing (the work folder and its copies are gone).
    bool workEmpty() const {
        std::error_code ec;
        return !fs::exists(work, ec) || fs::is_empty(work, ec);
    }
    void setPaths() {
        game = dir / "game";
        snaps = dir / "snaps";
        work = dir / "work";
        outside = dir / "outside";
        lister.game = game;
    }

    // Number of targeted safety snapshots in "_repair".
    std::size_t safetySnapshots() const {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(snaps / "_repair", ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
};

// Holds the named mutex of the game folder args[0] until killed.
inline const testsupport::ChildBody kHoldFolderMutex("guarded-hold-mutex", [](const testsupport::ChildArgs& args) -> int {
    const std::unique_ptr<FolderLock> lock = testsupport::holdFolderLock(args.at(0));
    testsupport::holderReady(lock != nullptr);
});

// Opens an engine on the game folder args[0], which holds its lock file, until killed.
inline const testsupport::ChildBody kHoldEngine("guarded-hold-engine", [](const testsupport::ChildArgs& args) -> int {
    fileops::WindowsFileOps ops;
    std::unique_ptr<txengine::Engine> engine;
    testsupport::holderReady(txengine::Engine::open(ops, args.at(0), engine).kind == 0 && engine != nullptr);
});

// Another process that holds the folder's named mutex (as a snapshot, a
// restore or an installation does) until the child goes.
inline std::unique_ptr<testsupport::HolderChild> mutexHeldElsewhere(const fs::path& game) {
    return std::make_unique<testsupport::HolderChild>(kHoldFolderMutex, testsupport::ChildArgs{game.string()});
}

// Another process whose engine holds the folder's lock file (another window's change).
inline std::unique_ptr<testsupport::HolderChild> lockHeldElsewhere(const fs::path& game) {
    return std::make_unique<testsupport::HolderChild>(kHoldEngine, testsupport::ChildArgs{game.string()});
}

}  // namespace guardedtest
