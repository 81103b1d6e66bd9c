#pragma once
// A small game folder with one change of three steps (replace a file, create
// one in two new folders, remove one) and the file layers and process lists
// the engine tests steer it with.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/procguard.h"
#include "support/faulty_fileops.h"
#include "support/tempdir.h"
#include "txn/txengine.h"

namespace enginetest {

namespace fs = std::filesystem;
using fileops::Path;
using fileops::Slot;
using fileops::Status;
using testsupport::readAll;
using testsupport::TempDir;

inline const std::string kOldA = "original content of a";
inline const std::string kNewA = "new content of a, somewhat longer than before";
inline const std::string kNewB = "brand new file b";
inline const std::string kOldC = "file c that the change removes";

// Path -> content ("<dir>" for a folder) of everything outside ".vintrel".
using Listing = std::map<std::string, std::string>;

inline Listing listFolder(const Path& root) {
    Listing out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        if (rel == ".vintrel") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) {
            out[rel] = "<link>";
        } else if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = readAll(it->path());
        }
    }
    return out;
}

// The folders of a scene and its change: what a child process needs to work
// in a scene its parent made.
struct SceneFolders {
    Path game;
    Path work;

    SceneFolders() = default;
    explicit SceneFolders(const Path& root) : game(root / "game"), work(root / "work") {}

    txengine::ChangeRequest request() const {
        txengine::ChangeRequest r;
        r.kind = "repair";
        r.name = "three steps";
        r.steps.push_back({0, "data/a.txt", work / "a.new"});
        r.steps.push_back({1, "newdir/sub/b.txt", work / "b.new"});
        r.steps.push_back({2, "old/c.txt", Path()});
        return r;
    }

};

struct Scene : SceneFolders {
    TempDir dir;
    fileops::WindowsFileOps real;

    Scene() {
        game = dir / "game";
        work = dir / "work";
        fs::create_directories(game);
        fs::create_directories(work);
        writeOriginal();
        dir.write("work/a.new", kNewA);
        dir.write("work/b.new", kNewB);
    }

    void writeOriginal() const {
        dir.write("game/GTA5.exe", "not really the game");
        dir.write("game/data/a.txt", kOldA);
        dir.write("game/old/c.txt", kOldC);
    }


    static Listing original() {
        return {{"GTA5.exe", "not really the game"},
                {"data", "<dir>"},
                {"data/a.txt", kOldA},
                {"old", "<dir>"},
                {"old/c.txt", kOldC}};
    }
    static Listing applied() {
        return {{"GTA5.exe", "not really the game"},
                {"data", "<dir>"},
                {"data/a.txt", kNewA},
                {"newdir", "<dir>"},
                {"newdir/sub", "<dir>"},
                {"newdir/sub/b.txt", kNewB},
                {"old", "<dir>"}};
    }

    Listing listing() const { return listFolder(game); }
    bool isOriginal() const { return listing() == original(); }
    bool isApplied() const { return listing() == applied(); }

    // Files below ".vintrel/<area>" (journal, staging, backup).
    std::vector<std::string> filesIn(const std::string& area) const {
        std::vector<std::string> out;
        std::error_code ec;
        const Path root = game / ".vintrel" / area;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).generic_string());
        }
        return out;
    }
};

// A process list that tests change while the engine runs.
class FakeLister : public procguard::ProcessLister {
public:
    // When set, a running "GTA5.exe" from the game folder is listed from the
    // `blockFrom`-th listing on (1-based); 0 never.
    int blockFrom = 0;
    int calls = 0;
    Path game;

    bool list(std::vector<procguard::ProcessInfo>& out, std::error_code& error) override {
        ++calls;
        out.clear();
        out.push_back({1, "init", true, "/sbin/init"});
        if (blockFrom > 0 && calls >= blockFrom) out.push_back({4242, "GTA5.exe", true, game / "GTA5.exe"});
        return true;
    }
};

// A file layer whose answers a test scripts: `rule` sees each call first and
// may answer it; `volume` and `free` replace what the volume reports.
class ScriptedFileOps : public testsupport::ForwardingFileOps {
public:
    using Rule = std::function<std::optional<Status>(Slot slot, const Path& path, const Path& path2)>;
    explicit ScriptedFileOps(fileops::FileOps& inner) : ForwardingFileOps(inner) {}

    Rule rule;
    std::optional<fileops::VolumeInfo> volume;
    std::optional<std::uint64_t> free;
    int fsyncs = 0;

    Status volumeInfo(const Path& path, fileops::VolumeInfo& info) override {
        Status st = ForwardingFileOps::volumeInfo(path, info);
        if (st && volume) info = *volume;
        return st;
    }
    Status freeSpace(const Path& path, std::uint64_t& bytes) override {
        Status st = ForwardingFileOps::freeSpace(path, bytes);
        if (st && free) bytes = *free;
        return st;
    }

protected:
    std::optional<Status> before(Slot slot, const Path& path, const Path& path2) override {
        if (slot == Slot::flushFile || slot == Slot::flushFolder) ++fsyncs;
        if (rule) return rule(slot, path, path2);
        return std::nullopt;
    }
};

inline Status windowsError(fileops::Op op, int number, const Path& path = {}) {
    return Status::fromWin32(op, number, path);
}

}  // namespace enginetest
