#pragma once
// A game folder and a snapshot folder side by side in a fresh temporary folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "snapshots/snapshot_manager.h"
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
    static void setTime(const fs::path& p, long seconds, long nanos = 0) {
        const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }

    SnapshotManager manager() const { return SnapshotManager(game, snaps); }

    SnapshotReport take(const std::string& name, std::int32_t kind = 0) {
        return manager().create(name, {}, noCancel, kind, "");
    }
};

inline bool sameInode(const fs::path& a, const fs::path& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_ino == y.st_ino && x.st_dev == y.st_dev;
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
