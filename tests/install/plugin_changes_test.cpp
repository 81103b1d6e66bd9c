// Plugin changes through the plugin manager: records found by their path,
// the texts of failures, the rescan after a change that may have touched
// files, and a change killed at every file-layer call.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "install/plugin_manager.h"
#include "repair/guarded_fixture.h"
#include "support/crash.h"
#include "txn/txengine.h"

namespace fs = std::filesystem;
using guardedtest::GuardedScene;

namespace {

struct Plugins {
    GuardedScene s;
    PluginManager pm;
    std::atomic<bool> cancel{false};
    std::vector<std::string> texts;
    Plugins() {
        pm.gameDir = s.game;
        pm.configFile = s.dir / "vintrel_config.ini";
        pm.processLister = &s.lister;
    }
    void scan() { pm.scan(nullptr, cancel); }
    PluginManager::Progress progress() {
        return [this](std::uint64_t, std::uint64_t, const std::string& t) { texts.push_back(t); };
    }
};

}  // namespace

TEST(PluginChanges, RecordsAreFoundByPath) {
    Plugins p;
    p.s.write("plugins/Foo.dll", "rph");
    p.s.write("scripts/Foo.dll", "script");
    p.scan();
    ASSERT_EQ(p.pm.plugins.size(), 2u);
    std::string message;
    // Acting on the second Foo changes that one, not the first.
    ASSERT_TRUE(p.pm.setEnabled(p.s.game / "scripts/Foo.dll", false, p.s.snaps, p.s.work, message)) << message;
    EXPECT_TRUE(p.s.exists("plugins/Foo.dll"));
    EXPECT_TRUE(p.s.exists("scripts/Foo.dll.disabled"));
    EXPECT_FALSE(p.pm.plugins[1].enabled);
    EXPECT_EQ(p.pm.plugins[1].path, p.s.game / "scripts/Foo.dll.disabled");
    EXPECT_TRUE(p.pm.plugins[0].enabled);
    // Already in that state: true, nothing done.
    EXPECT_TRUE(p.pm.setEnabled(p.s.game / "scripts/Foo.dll.disabled", false, p.s.snaps, p.s.work, message));
    ASSERT_TRUE(p.pm.setEnabled(p.s.game / "scripts/Foo.dll.disabled", true, p.s.snaps, p.s.work, message)) << message;
    EXPECT_EQ(p.s.read("scripts/Foo.dll"), "script");

    ASSERT_TRUE(p.pm.removePlugin(p.s.game / "scripts/Foo.dll", p.s.snaps, p.s.work, p.progress(), p.cancel));
    EXPECT_EQ(p.texts, (std::vector<std::string>{"Removing: Foo", "Removed: Foo"}));
    EXPECT_TRUE(p.s.exists("plugins/Foo.dll"));
    EXPECT_FALSE(p.s.exists("scripts/Foo.dll"));
    ASSERT_EQ(p.pm.plugins.size(), 1u);
    EXPECT_EQ(p.pm.plugins[0].path, p.s.game / "plugins/Foo.dll");
}

TEST(PluginChanges, FailureTexts) {
    Plugins p;
    p.s.write("plugins/Foo.dll", "rph");
    p.scan();
    std::string message = "old";
    EXPECT_FALSE(p.pm.setEnabled(p.s.game / "plugins/Nope.dll", false, p.s.snaps, p.s.work, message));
    EXPECT_EQ(message, "Plugin not found.");
    EXPECT_FALSE(p.pm.removePlugin(p.s.game / "plugins/Nope.dll", p.s.snaps, p.s.work, p.progress(), p.cancel));
    EXPECT_EQ(p.texts, std::vector<std::string>{"Plugin not found."});

    // Cancelled before it starts: no text, nothing changed.
    p.texts.clear();
    p.cancel = true;
    EXPECT_FALSE(p.pm.removePlugin(p.s.game / "plugins/Foo.dll", p.s.snaps, p.s.work, p.progress(), p.cancel));
    EXPECT_TRUE(p.texts.empty());
    p.cancel = false;

    // The game runs: refused with the executor's text, nothing rescanned or changed.
    p.s.lister.gameRuns = true;
    EXPECT_FALSE(p.pm.setEnabled(p.s.game / "plugins/Foo.dll", false, p.s.snaps, p.s.work, message));
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(p.s.exists("plugins/Foo.dll"));
    EXPECT_FALSE(p.pm.removePlugin(p.s.game / "plugins/Foo.dll", p.s.snaps, p.s.work, p.progress(), p.cancel));
    ASSERT_EQ(p.texts.size(), 2u);
    EXPECT_EQ(p.texts[0], "Removing: Foo");
    EXPECT_FALSE(p.texts[1].empty());
    EXPECT_TRUE(p.s.exists("plugins/Foo.dll"));
    ASSERT_EQ(p.pm.plugins.size(), 1u);
}

// A call that only reads leaves the disk as the call that changed it last,
// and so does a flush once the process ends (what was written stays):
// ending the process before each call that changes the disk reaches every
// state that ending it before any call could leave.
const std::set<fileops::Slot> kChangingSlots = [] {
    std::set<fileops::Slot> slots;
    for (int slot = 1; slot <= fileops::kSlotCount; ++slot)
        if (testsupport::changesDisk(static_cast<fileops::Slot>(slot))) slots.insert(static_cast<fileops::Slot>(slot));
    return slots;
}();

// In the scene of the folder args[1], disables ("disable") or removes
// ("remove") plugins/Foo.dll, ending the process before the changing file
// call args[2].
const testsupport::ChildBody kEndedChange("plugin-changes-ended", [](const testsupport::ChildArgs& args) {
    const fs::path root(args.at(1));
    guardedtest::SwitchLister lister;
    lister.game = root / "game";
    fileops::WindowsFileOps real;
    testsupport::NoFlushFileOps fast(real);
    testsupport::CrashingFileOps crashing(fast, std::stoi(args.at(2)), kChangingSlots);
    PluginManager pm;
    pm.gameDir = root / "game";
    pm.configFile = root / "vintrel_config.ini";
    pm.processLister = &lister;
    std::atomic<bool> cancel{false};
    pm.scan(nullptr, cancel);
    pm.fileOps = &crashing;
    std::string message;
    const fs::path foo = root / "game" / "plugins" / "Foo.dll";
    const bool ok = args.at(0) == "remove" ? pm.removePlugin(foo, root / "snaps", root / "work", nullptr, cancel)
                                           : pm.setEnabled(foo, false, root / "snaps", root / "work", message);
    return ok ? 0 : 1;
});

// Each end has a scene of its own, so several children run at once: starting
// a process is most of what an end costs (under Wine above all).
constexpr int kEndsAtOnce = 4;

TEST(PluginChanges, KilledAtEveryFileCallLeavesOneName) {
    for (const bool removal : {false, true}) {
        int finishedAt = 0;
        for (int first = 1; first < 2000 && finishedAt == 0; first += kEndsAtOnce) {
            std::vector<std::unique_ptr<Plugins>> scenes;
            std::vector<std::unique_ptr<testsupport::RunningChild>> children;  // ended before their scenes go
            for (int n = first; n < first + kEndsAtOnce; ++n) {
                auto p = std::make_unique<Plugins>();
                p->s.write("plugins/Foo.dll", "foo-bytes");
                p->scan();
                children.push_back(std::make_unique<testsupport::RunningChild>(
                    kEndedChange,
                    testsupport::ChildArgs{removal ? "remove" : "disable", p->s.dir.path().string(), std::to_string(n)}));
                scenes.push_back(std::move(p));
            }
            for (int i = 0; i < kEndsAtOnce; ++i) {
                const int n = first + i;
                SCOPED_TRACE(std::string(removal ? "remove " : "disable ") + std::to_string(n));
                Plugins& p = *scenes[i];
                const testsupport::ChildEnd end = children[i]->wait();
                ASSERT_TRUE(end.exited);
                // Recovery as the user starts it.
                std::unique_ptr<txengine::Engine> engine;
                const txengine::OpenResult opened = txengine::Engine::open(p.s.real, p.s.game, engine, &p.s.lister);
                if (opened.kind == 1 && engine) engine->recoverInterrupted();
                engine.reset();
                int names = 0;
                for (const char* rel : {"plugins/Foo.dll", "plugins/Foo.dll.disabled"})
                    if (p.s.exists(rel)) {
                        ++names;
                        EXPECT_EQ(p.s.read(rel), "foo-bytes");
                    }
                std::error_code ec;
                int kept = 0;
                for (fs::directory_iterator it(p.s.game / "_backup", ec), e; !ec && it != e; it.increment(ec)) {
                    ++kept;
                    EXPECT_EQ(testsupport::readAll(it->path()), "foo-bytes");
                }
                EXPECT_EQ(names + kept, 1);
                if (!end.crashed()) {
                    // Ran to its end: the ends after it would too.
                    EXPECT_EQ(end.exitCode, 0);
                    finishedAt = n;
                    break;
                }
            }
        }
        EXPECT_GT(finishedAt, 0);
        RecordProperty(removal ? "remove ends" : "disable ends", finishedAt);
    }
}
