// Crash proof of the guarded changes: a several-file restore, a plugin
// removal, an OpenIV installation and a plugin installation are each ended
// at every call of the file layer, by a power loss that keeps only what was
// flushed, and by SIGKILL from outside at random moments. A fresh process
// then settles the pending installations, recovers the folder when it asks
// for it and settles them again: outside ".vintrel" the game folder must be
// byte for byte as it was or as the change leaves it, never a mix, and the
// install ledger must list a plugin installation exactly when its files are
// in place, with whole saved copies of what it replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "foundation/sha256.h"
#include "game/install_ledger.h"
#include "repair/file_restore.h"
#include "repair/guarded_fixture.h"
#include "repair/oiv_install.h"
#include "repair/pending_installs.h"
#include "repair/plugin_change.h"
#include "repair/plugin_install.h"
#include "support/crash.h"
#include "support/durable_fileops.h"
#include "support/game_fixture.h"
#include "txn/txengine.h"

namespace {

namespace fs = std::filesystem;
using fileops::Path;
using fileops::Slot;
using fileops::Status;
using guardedtest::GuardedScene;
using Tree = std::map<std::string, std::string>;
using testsupport::changesDisk;
using testsupport::distinctEnds;
using testsupport::NoFlushFileOps;

// The game folder outside ".vintrel"; a removed plugin's copy in "_backup"
// is named by the second it was made in, which the comparison leaves out.
Tree gameTree(const GuardedScene& s) {
    Tree tree;
    for (auto& [path, content] : testsupport::treeContents(s.game)) {
        if (path.rfind(".vintrel/", 0) == 0) continue;
        std::string key = path;
        if (key.rfind("_backup/", 0) == 0 && key.size() > 8 + 16) key = "_backup/" + key.substr(8 + 16);
        tree[key] = content;
    }
    return tree;
}

struct Scenario {
    const char* name;
    std::function<void(GuardedScene&)> setup;
    // Runs the change through `ops`; what it returns is not looked at.
    std::function<void(GuardedScene&, fileops::FileOps&)> run;
    bool ledger = false;
};

repair::RunOptions quiet(GuardedScene& s, fileops::FileOps& ops) {
    auto o = s.options(&ops);
    o.now = 1'800'000'000;
    return o;
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;
    out.push_back({"several-file restore",
                   [](GuardedScene& s) {
                       s.write("plugins/a.dll", "saved-a");
                       s.write("scripts/new/b.dll", "saved-b");
                       s.takeSnapshot("snap");
                       s.write("plugins/a.dll", "changed-a, longer");
                       // Retried under Wine, which now and then refuses a folder
                       // whose files the snapshot has only just closed.
                       testsupport::removeTree(s.game / "scripts");
                   },
                   [](GuardedScene& s, fileops::FileOps& ops) {
                       const std::vector<std::string> paths = {"plugins/a.dll", "scripts/new/b.dll"};
                       const auto plan = repair::planFilesRestore(s.game, s.snaps, "snap", paths, quiet(s, ops));
                       repair::restoreFiles(s.game, s.snaps, s.work, "snap", paths, plan.digest, quiet(s, ops));
                   }});
    out.push_back({"plugin removal", [](GuardedScene& s) { s.write("plugins/Foo.dll", "foo-bytes"); },
                   [](GuardedScene& s, fileops::FileOps& ops) {
                       repair::removePlugin(s.game, s.snaps, s.work, "plugins/Foo.dll", quiet(s, ops));
                   }});
    out.push_back({"OpenIV installation",
                   [](GuardedScene& s) {
                       s.write("mods/update/update.rpf", "old-archive");
                       s.write("scripts/gone.dll", "gone");
                       s.writeOutside("archive_1.rpf", "new-archive, longer");
                       s.writeOutside("new.dll", "new-file");
                   },
                   [](GuardedScene& s, fileops::FileOps& ops) {
                       oiv::WritePlan plan;
                       oiv::ArchiveRebuild archive;
                       archive.target = "mods/update/update.rpf";
                       archive.workFile = s.outside / "archive_1.rpf";
                       plan.rebuilds.push_back(archive);
                       plan.files.push_back({"scripts/new.dll", s.outside / "new.dll", false});
                       plan.deletes.push_back("scripts/gone.dll");
                       const auto preview = repair::planOivInstall(s.game, s.snaps, "Pack", plan, quiet(s, ops));
                       repair::installOiv(s.game, s.snaps, s.work, "Pack", plan, preview.digest, quiet(s, ops));
                   }});
    out.push_back({"plugin installation",
                   [](GuardedScene& s) {
                       s.write("plugins/Foo.dll", "old-foo");
                       s.writeOutside("Foo.dll", "new-foo, longer");
                       s.writeOutside("Foo.ini", "[Keys]\n");
                   },
                   [](GuardedScene& s, fileops::FileOps& ops) {
                       repair::installPlugin(s.game, s.snaps, s.work, {"Foo", InstallType::unknown, "1", ""},
                                             {{"plugins/Foo.dll", s.outside / "Foo.dll"},
                                              {"plugins/Foo.ini", s.outside / "Foo.ini"}},
                                             quiet(s, ops));
                   },
                   true});
    return out;
}

// The old and the new state of a scenario, from a run that is not cut short.
struct Ends {
    Tree before;
    Tree after;
};

Ends endsOf(const Scenario& scenario) {
    GuardedScene s;
    scenario.setup(s);
    Ends ends;
    ends.before = gameTree(s);
    scenario.run(s, s.real);
    ends.after = gameTree(s);
    return ends;
}

// What a fresh process finds after settling and recovering.
void expectWhole(GuardedScene& s, const Scenario& scenario, const Ends& ends, const std::string& where) {
    SCOPED_TRACE(where);
    repair::recordPendingInstalls(s.game);
    {
        // A fresh process needs no flushes to see what the ended one left.
        NoFlushFileOps fast(s.real);
        std::unique_ptr<txengine::Engine> engine;
        const auto opened = txengine::Engine::open(fast, s.game, engine, &s.lister);
        ASSERT_TRUE(engine) << txengine::blockedText(opened);
        if (opened.kind == 0) {
            const Tree now = gameTree(s);
            ASSERT_TRUE(now == ends.before || now == ends.after) << "a mixed folder reads as fine";
        }
        if (opened.kind == 1) engine->recoverInterrupted();
        if (engine->state() == 2) engine->retryBlocked();
        ASSERT_EQ(engine->state(), 0) << txregistry::describeFolderStatus(engine->folderStatus());
        // A change ended while its journal was written is discarded by the
        // open, not left to turn into damage once the files change again.
        for (const auto& t : engine->folderStatus().transactions)
            EXPECT_EQ(t.verdict, txregistry::Verdict::finished) << t.id;
    }
    repair::recordPendingInstalls(s.game);
    const Tree now = gameTree(s);
    const bool old = now == ends.before, made = now == ends.after;
    ASSERT_TRUE(old || made) << "the folder is mixed after recovery";
    if (!scenario.ledger) return;
    InstallLedger ledger(s.game);
    ASSERT_TRUE(ledger.load());
    ASSERT_LE(ledger.installs.size(), 1u);
    const bool listed = !ledger.installs.empty();
    EXPECT_EQ(listed, made) << (listed ? "listed without its files" : "files in place but not listed");
    if (listed) {
        for (const auto& entry : ledger.installs[0].files) {
            if (entry.backup.empty()) continue;
            EXPECT_EQ(testsupport::readAll(s.game / ".vintrel" / entry.backup), ends.before.at(entry.path))
                << "the saved copy of " << entry.path;
        }
    }
    // Nothing stays pending once the folder is settled.
    EXPECT_TRUE(ledger.loadPending().empty());
}

// The walks' child: on the scene under args[1], runs scenario args[0] with
// flushes answered at once, and ends the process before call args[2] of it
// (0: never). With args[3], that file is made when the change begins, and
// the change runs until its end or a kill from outside; with args[4] too, the
// change waits for that file to appear before it begins.
const testsupport::ChildBody kEndedChange("guarded-ended-change", [](const testsupport::ChildArgs& args) {
    const Scenario scenario = scenarios().at(std::stoul(args.at(0)));
    GuardedScene s(fs::path(args.at(1)));
    NoFlushFileOps fast(s.real);
    testsupport::CrashingFileOps crashing(fast, std::stoi(args.at(2)));
    if (args.size() > 4) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::kChildDeadlineSeconds);
        while (!fs::exists(fs::path(args.at(4)))) {
            if (std::chrono::steady_clock::now() > giveUp) return 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (args.size() > 3) std::ofstream(fs::path(args.at(3))) << "started";
    scenario.run(s, crashing);
    return 0;
});

// A point of a walk: its scene, and the child that changes it (ended before
// the scene goes).
struct WalkPoint {
    GuardedScene s;
    std::unique_ptr<testsupport::RunningChild> child;
};

class GuardedCrash : public ::testing::TestWithParam<int> {
protected:
    Scenario scenario() const { return scenarios()[static_cast<std::size_t>(GetParam())]; }
};

std::string changeName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"SeveralFileRestore", "PluginRemoval", "OivInstall", "PluginInstall"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Changes, GuardedCrash, ::testing::Values(0, 1, 2, 3), changeName);

TEST_P(GuardedCrash, EndingTheProcessAtEveryFileCallLeavesAWholeFolder) {
    {
        const Scenario scenario = this->scenario();
        const Ends ends = endsOf(scenario);
        ASSERT_NE(ends.before, ends.after);
        std::vector<int> cut;
        int total = 0;
        {
            GuardedScene dry;
            scenario.setup(dry);
            NoFlushFileOps fast(dry.real);
            testsupport::FaultyFileOps counting(fast);
            scenario.run(dry, counting);
            total = counting.totalCalls();
            cut = distinctEnds(counting.log());
        }
        ASSERT_GT(total, 10);
        RecordProperty("calls", total);
        RecordProperty("ends", static_cast<int>(cut.size()));
        int old = 0, made = 0;
        testsupport::walkAhead<WalkPoint>(
            cut,
            [&](int n) {
                auto p = std::make_unique<WalkPoint>();
                scenario.setup(p->s);
                p->child = std::make_unique<testsupport::RunningChild>(
                    kEndedChange,
                    testsupport::ChildArgs{std::to_string(GetParam()), p->s.dir.path().string(), std::to_string(n)});
                return p;
            },
            [&](WalkPoint& p, int n) {
                const auto end = p.child->wait();
                ASSERT_TRUE(end.crashed()) << "call " << n << " of " << total;
                expectWhole(p.s, scenario, ends, "ended before call " + std::to_string(n));
                if (HasFatalFailure()) return;
                (gameTree(p.s) == ends.before ? old : made)++;
            });
        if (HasFatalFailure()) return;
        EXPECT_GT(old, 0);
        EXPECT_GT(made, 0);
    }
}

TEST_P(GuardedCrash, OnlyFlushedDataSurvivesAPowerLoss) {
    {
        const Scenario scenario = this->scenario();
        const Ends ends = endsOf(scenario);
        std::vector<int> losses;
        {
            GuardedScene dry;
            scenario.setup(dry);
            NoFlushFileOps fast(dry.real);
            testsupport::FaultyFileOps counting(fast);
            scenario.run(dry, counting);
            const auto& log = counting.log();
            for (int n = 1; n <= static_cast<int>(log.size()) + 1; ++n) {
                if (n == 1 || n == static_cast<int>(log.size()) + 1) {
                    losses.push_back(n);
                    continue;
                }
                const Slot previous = log[n - 2].slot;
                if (changesDisk(previous) || previous == Slot::flushFile || previous == Slot::flushFolder)
                    losses.push_back(n);
            }
        }
        for (int n : losses) {
            GuardedScene s;
            scenario.setup(s);
            {
                NoFlushFileOps fast(s.real);
                testsupport::FaultyFileOps faulty(fast);
                faulty.failAllFrom(n);
                testsupport::DurableFileOps durable(faulty, s.game);
                scenario.run(s, durable);
                durable.crash();
            }
            expectWhole(s, scenario, ends, "power lost at call " + std::to_string(n));
            if (HasFatalFailure()) return;
        }
    }
}

TEST_P(GuardedCrash, SigkillAtRandomMomentsLeavesAWholeFolder) {
    std::mt19937_64 random(20261214 + static_cast<unsigned>(GetParam()));
    int trials = 0;
    {
        const Scenario scenario = this->scenario();
        const Ends ends = endsOf(scenario);
        // Flushes left out here and in the children: a process end keeps what
        // was written without them, and a disk slow to flush then costs
        // nothing.
        std::chrono::nanoseconds full{};
        {
            GuardedScene s;
            scenario.setup(s);
            NoFlushFileOps fast(s.real);
            const auto start = std::chrono::steady_clock::now();
            scenario.run(s, fast);
            full = std::chrono::steady_clock::now() - start;
        }
        // A fixed number of moments: where they fall depends on the machine's
        // speed, the verdict of each does not. The next trials' children are
        // started while one is checked, and wait for their go before the
        // change begins.
        int old = 0;
        std::vector<int> moments(90);
        for (int i = 0; i < 90; ++i) moments[i] = i;
        testsupport::walkAhead<WalkPoint>(
            moments,
            [&](int) {
                auto p = std::make_unique<WalkPoint>();
                scenario.setup(p->s);
                p->child = std::make_unique<testsupport::RunningChild>(
                    kEndedChange, testsupport::ChildArgs{std::to_string(GetParam()), p->s.dir.path().string(), "0",
                                                         (p->s.dir / "started").string(), (p->s.dir / "go").string()});
                return p;
            },
            [&](WalkPoint& p, int) {
                ++trials;
                const auto delay = std::chrono::nanoseconds(random() % (full.count() + full.count() / 4 + 1));
                const fs::path started = p.s.dir / "started";
                ASSERT_TRUE(p.child->started());
                std::ofstream(p.s.dir / "go") << "go";
                // The moment counts from the start of the change, not of the process.
                for (int i = 0; i < 600000 && !fs::exists(started); ++i)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                ASSERT_TRUE(fs::exists(started));
                std::this_thread::sleep_for(delay);
                p.child->kill();
                expectWhole(p.s, scenario, ends, "SIGKILL after " + std::to_string(delay.count()) + " ns");
                if (HasFatalFailure()) return;
                if (gameTree(p.s) == ends.before) ++old;
            });
        if (HasFatalFailure()) return;
        RecordProperty("old", old);
    }
    RecordProperty("trials", trials);
}

}  // namespace

namespace {

// Throws at the n-th call of the file layer; counts the calls made before the
// executor opens the engine as well.
class ThrowingFileOps : public testsupport::ForwardingFileOps {
public:
    ThrowingFileOps(fileops::FileOps& inner, int at) : ForwardingFileOps(inner), at_(at) {}
    int calls = 0;
    int callsBeforeOpen = -1;

protected:
    std::optional<Status> before(Slot, const Path&, const Path&) override {
        if (++calls == at_) throw std::runtime_error("thrown by the file layer");
        return std::nullopt;
    }

private:
    int at_;
};

// The changes that the executor's road carries out, each returning its result.
struct RoadChange {
    const char* name;
    std::function<void(GuardedScene&)> setup;
    std::function<repair::RunResult(GuardedScene&, const repair::RunOptions&)> run;
};

std::vector<RoadChange> roadChanges() {
    // The setups of the crash walks' scenarios, with the results kept.
    const std::vector<Scenario> walked = scenarios();
    std::vector<RoadChange> out;
    out.push_back({"plugin removal", walked[1].setup, [](GuardedScene& s, const repair::RunOptions& o) {
                       return repair::removePlugin(s.game, s.snaps, s.work, "plugins/Foo.dll", o);
                   }});
    out.push_back({"several-file restore", walked[0].setup, [](GuardedScene& s, const repair::RunOptions& o) {
                       const std::vector<std::string> paths = {"plugins/a.dll", "scripts/new/b.dll"};
                       repair::RunOptions preview = o;
                       preview.fileOps = nullptr;
                       const auto plan = repair::planFilesRestore(s.game, s.snaps, "snap", paths, preview);
                       return repair::restoreFiles(s.game, s.snaps, s.work, "snap", paths, plan.digest, o);
                   }});
    out.push_back({"one-file restore", walked[0].setup, [](GuardedScene& s, const repair::RunOptions& o) {
                       repair::RunOptions preview = o;
                       preview.fileOps = nullptr;
                       const auto plan = repair::planFileRestore(s.game, s.snaps, "snap", "plugins/a.dll", preview);
                       return repair::restoreFile(s.game, s.snaps, s.work, "snap", "plugins/a.dll", plan.digest, o);
                   }});
    out.push_back({"OpenIV installation", walked[2].setup, [](GuardedScene& s, const repair::RunOptions& o) {
                       oiv::WritePlan plan;
                       oiv::ArchiveRebuild archive;
                       archive.target = "mods/update/update.rpf";
                       archive.workFile = s.outside / "archive_1.rpf";
                       plan.rebuilds.push_back(archive);
                       plan.files.push_back({"scripts/new.dll", s.outside / "new.dll", false});
                       plan.deletes.push_back("scripts/gone.dll");
                       repair::RunOptions preview = o;
                       preview.fileOps = nullptr;
                       const auto confirmed = repair::planOivInstall(s.game, s.snaps, "Pack", plan, preview);
                       return repair::installOiv(s.game, s.snaps, s.work, "Pack", plan, confirmed.digest, o);
                   }});
    return out;
}

}  // namespace

// Two cases a change, the odd and the even calls: each walk reruns its
// change up to every one of its calls, which makes it the longest of the
// repair cases (minutes under Wine, where every file call is a round trip to
// the server), and cases of their own run side by side in a sharded run.
class GuardedExceptions : public ::testing::TestWithParam<int> {};

std::string roadChangeName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"PluginRemoval", "SeveralFileRestore", "OneFileRestore", "OivInstall"};
    return std::string(names[info.param / 2]) + (info.param % 2 ? "OddCalls" : "EvenCalls");
}

INSTANTIATE_TEST_SUITE_P(Changes, GuardedExceptions, ::testing::Range(0, 8), roadChangeName);

// An exception from below at any call of the executor's road, the building of
// the change's plan included, never escapes: before the transaction began the
// change is refused, from then on the result is what the game folder shows,
// and the folder's lock is free again.
TEST_P(GuardedExceptions, AnExceptionAtEveryCallIsCaughtAndReportedAsTheFolderShowsIt) {
    const std::vector<RoadChange> changes = roadChanges();
    ASSERT_EQ(changes.size(), 4u);
    const RoadChange& change = changes[static_cast<std::size_t>(GetParam() / 2)];
    const int firstCall = GetParam() % 2 ? 1 : 2;
    SCOPED_TRACE(change.name);
    Tree before, after;
    int total = 0;
    {
        GuardedScene dry;
        change.setup(dry);
        before = gameTree(dry);
        NoFlushFileOps fast(dry.real);
        ThrowingFileOps counting(fast, 0);
        auto o = quiet(dry, counting);
        o.beforeOpen = [&counting] { counting.callsBeforeOpen = counting.calls; };
        ASSERT_EQ(change.run(dry, o).outcome, repair::Verified);
        after = gameTree(dry);
        total = counting.calls;
        ASSERT_GT(counting.callsBeforeOpen, 0) << "the plan is built through the file layer";
    }
    ASSERT_GT(total, 10);
    int interrupted = 0;
    for (int n = firstCall; n <= total; n += 2) {
        SCOPED_TRACE("thrown at call " + std::to_string(n));
        GuardedScene s;
        change.setup(s);
        NoFlushFileOps fast(s.real);
        ThrowingFileOps throwing(fast, n);
        auto o = quiet(s, throwing);
        repair::RunResult r;
        try {
            r = change.run(s, o);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "escaped: " << e.what();
            continue;
        }
        std::unique_ptr<txengine::Engine> engine;
        const auto opened = txengine::Engine::open(fast, s.game, engine, &s.lister);
        ASSERT_TRUE(engine) << txengine::blockedText(opened);
        const Tree now = gameTree(s);
        if (opened.kind == 1) {
            ++interrupted;
            EXPECT_EQ(r.outcome, repair::Interrupted) << r.message;
        } else if (opened.kind == 2) {
            EXPECT_EQ(r.outcome, repair::Uncertain) << r.message;
        } else if (now == before) {
            EXPECT_TRUE(r.outcome == repair::NotMade || r.outcome == repair::Reversed) << r.outcome;
        } else {
            EXPECT_TRUE(now == after) << "a mixed folder";
            EXPECT_TRUE(r.outcome == repair::Verified || r.outcome == repair::NotAsExpected) << r.outcome;
        }
        if (r.outcome != repair::Verified) {
            EXPECT_FALSE(r.message.empty());
        }
        // Whatever it says, the folder recovers to one of its two states.
        if (opened.kind == 1) engine->recoverInterrupted();
        if (engine->state() == 2) engine->retryBlocked();
        EXPECT_EQ(engine->state(), 0) << txregistry::describeFolderStatus(engine->folderStatus());
        engine.reset();
        const Tree recovered = gameTree(s);
        EXPECT_TRUE(recovered == before || recovered == after);
    }
    RecordProperty(std::string("interrupted ") + change.name, interrupted);
}
