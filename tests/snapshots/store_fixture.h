#pragma once
// A game folder and a snapshot folder side by side in a fresh temporary folder.
#include <atomic>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "snapshots/snapshot_manager.h"
#include "support/crash.h"
#include "support/tempdir.h"

namespace storetest {

namespace fs = std::filesystem;

struct Store {
    testsupport::TempDir dir;
    fs::path game = dir / "game";
    fs::path snaps = dir / "snaps";
    std::atomic<bool> noCancel{false};

    Store() { fs::create_directories(game); }

    fs::path write(const std::string& rel, const std::string& content) const {
        return dir.write(fs::path("game") / rel, content);
    }
    std::string read(const std::string& rel) const { return testsupport::readAll(game / rel); }

    // Sets a file's modification time (seconds since 1970, nanoseconds).
    // A file that is not open to writing (read-only) is set through a read.
    static void setTime(const fs::path& p, std::int64_t seconds, std::int64_t nanos = 0) {
        int err = 0;
        platform::UniqueFd fd = platform::openPath(p, platform::Open::write, err);
        if (!fd.valid()) fd = platform::openPath(p, platform::Open::read, err);
        if (fd.valid()) platform::setModifiedTime(fd.get(), seconds * 1000000000 + nanos);
    }

    SnapshotManager manager() const { return SnapshotManager(game, snaps); }

    SnapshotReport take(const std::string& name, std::int32_t kind = 0) {
        return manager().create(name, {}, noCancel, kind, "");
    }
};

// A child that takes the snapshot args[2] ("taking" when not given) of the
// game folder args[0] into the snapshot folder args[1] and stops once a file
// is copied, holding everything until it is killed (a HolderChild body).
extern const testsupport::ChildBody kPausedCreate;

inline bool sameInode(const fs::path& a, const fs::path& b) {
    platform::FileStatus x, y;
    return platform::statPath(a, x) == 0 && platform::statPath(b, y) == 0 && x.sameObject(y);
}

// The runtime error text that a call throws, or "" when it does not throw.
template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

}  // namespace storetest
