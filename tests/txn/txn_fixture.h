#pragma once
// A small game folder and a plan that replaces, creates and removes one file
// each, for the journal, register and status tests.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "foundation/fileops.h"
#include "foundation/sha256.h"
#include "support/tempdir.h"
#include "txn/canonical_json.h"
#include "txn/plan_files.h"
#include "txn/tx_records.h"

namespace txtest {

namespace fs = std::filesystem;

inline std::string shaOf(const std::string& text) { return sha256BufferHex(text); }

struct Game {
    testsupport::TempDir tmp;
    fs::path dir = tmp / "game";
    fileops::WindowsFileOps ops;

    Game() {
        tmp.write("game/GTA5.exe", "MZ");
        tmp.write("game/scripts/a.dll", "old-a");
        tmp.write("game/c.ini", "old-c");
    }
    fs::path path(const std::string& rel) const { return dir / rel; }
    void write(const std::string& rel, const std::string& content) const { tmp.write(fs::path("game") / rel, content); }
    std::string read(const std::string& rel) const { return testsupport::readAll(dir / rel); }
    bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(dir / rel)); }
};

// Step 1 replaces scripts/a.dll, step 2 creates newdir/b.txt (the folder
// newdir is listed), step 3 removes c.ini.
inline txengine::Plan samplePlan(const std::string& id = "20260101_120000_abcd") {
    using txengine::Step;
    using txengine::StepType;
    txengine::Plan plan;
    plan.id = id;
    plan.kind = "repair";
    plan.name = "Test change";
    plan.created = "2026-01-01T12:00:00";
    Step replace;
    replace.n = 1;
    replace.type = StepType::replace;
    replace.path = "scripts/a.dll";
    replace.staged = ".vintrel/staging/" + id + "/scripts/a.dll";
    replace.backup = ".vintrel/backup/" + id + "/scripts/a.dll";
    replace.before = shaOf("old-a");
    replace.after = shaOf("new-a");
    replace.beforeSize = 5;
    replace.afterSize = 5;
    replace.place = {{11, 100}, {11, 101}};
    Step create;
    create.n = 2;
    create.type = StepType::create;
    create.path = "newdir/b.txt";
    create.staged = ".vintrel/staging/" + id + "/newdir/b.txt";
    create.after = shaOf("new-b");
    create.afterSize = 5;
    create.place = {{11, 100}};
    Step remove;
    remove.n = 3;
    remove.type = StepType::remove;
    remove.path = "c.ini";
    remove.backup = ".vintrel/backup/" + id + "/c.ini";
    remove.before = shaOf("old-c");
    remove.beforeSize = 5;
    remove.place = {{11, 100}};
    plan.steps = {replace, create, remove};
    txengine::PlanFolder folder;
    folder.path = "newdir";
    plan.dirs = {folder};
    return plan;
}

// Writes the staged copies of the sample plan into the staging folder of the
// game folder `dir`.
inline void stageSample(const fs::path& dir, const txengine::Plan& plan) {
    for (const auto& [rel, content] : {std::pair{plan.steps[0].staged, "new-a"}, std::pair{plan.steps[1].staged, "new-b"}}) {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary) << content;
    }
}
inline void stageSample(const Game& game, const txengine::Plan& plan) { stageSample(game.dir, plan); }

// The inner object of a document text (which must be accepted).
inline txjournal::Json innerOf(const std::string& text, const std::string& kind) {
    txjournal::Json inner;
    std::string sum;
    txjournal::loadCanonical(text, kind, inner, sum);
    return inner;
}

// A document of the kind around an inner object that was edited by hand.
inline std::string documentOf(const std::string& kind, const txjournal::Json& inner) {
    return txjournal::serializeCanonical(kind, inner);
}

}  // namespace txtest
