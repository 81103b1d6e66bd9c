// Running changes through the engine: made, refused, undone, interrupted and
// left uncertain, with recovery and every user text reached through the engine.
#include <gtest/gtest.h>


#include <fstream>

#include "engine_fixture.h"
#include "support/crash.h"
#include "support/special_files.h"

namespace enginetest {
namespace {

using txengine::TxResult;

struct Opened {
    std::unique_ptr<txengine::Engine> engine;
    txengine::OpenResult result;
};

Opened openOn(fileops::FileOps& ops, const Path& game, procguard::ProcessLister* lister = nullptr) {
    Opened o;
    o.result = txengine::Engine::open(ops, game, o.engine, lister);
    return o;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kMade = "The change was made and verified.";
const std::string kNotMade = "The change was not made. None of the game's files were changed.";
const std::string kUndone = "The change failed and was undone. The game's files are as they were before.";
const std::string kUndoneExcept =
    "The change failed and was undone, except for files that another program changed in the meantime. Those were "
    "not moved and are as that program left them.";
const std::string kInterruptedStarted =
    "The change was interrupted after the game folder had started to change. Nothing more was changed. The "
    "journal, the backups and the prepared files have been kept so that the earlier state can be restored. No new "
    "changes can be made until that has been done.";
const std::string kInterruptedNotStarted =
    "The change was interrupted. None of the game's files were moved, but the journal could not be closed. No new "
    "changes can be made until that has been dealt with.";
const std::string kNotSure =
    "The change failed, and one or more files could not be restored with certainty. They have been left "
    "untouched. The journal, the backups and the prepared files have been kept. No new changes can be made until "
    "this has been dealt with.";
const std::string kRecoverNothing = "Nothing was waiting to be restored.";
const std::string kRecoverDone = "The interrupted change has been dealt with. The game folder can be changed again.";
const std::string kRecoverBusy =
    "The interrupted change could not be undone right now, because the game or another program is using the "
    "files. Nothing was moved. Close the program and try again.";
const std::string kRecoverUncertain =
    "One or more files could not be restored with certainty and have been left untouched. The journal, the "
    "backups and the prepared files have been kept. No new changes can be made until this has been dealt with.";
const std::string kRecoverFailed = "The state of the interrupted change could not be read or recorded. Nothing was changed.";
const std::string kInterruptedOpen =
    "An earlier change to the game folder was interrupted. It must be recovered before anything new can be done.";

TEST(EngineRunTest, ChangeIsMadeVerifiedCommittedAndCleanedUp) {
    Scene s;
    auto o = openOn(s.real, s.game);
    ASSERT_EQ(o.result.kind, 0);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    ASSERT_EQ(plan.steps.size(), 3u);
    ASSERT_EQ(plan.dirs.size(), 2u);
    EXPECT_EQ(plan.dirs[0].path, "newdir");
    EXPECT_EQ(plan.dirs[1].path, "newdir/sub");
    txengine::CheckReport report;
    const TxResult result = o.engine->run(plan, &report);
    ASSERT_EQ(result.kind, TxResult::made) << txengine::resultText(result);
    EXPECT_EQ(txengine::resultText(result), kMade);
    EXPECT_EQ(result.stepsApplied, 3);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.id, plan.id);
    EXPECT_TRUE(s.isApplied());
    // Six passed lines, one per check.
    ASSERT_EQ(report.problems.size(), 6u);
    for (const auto& line : report.problems) EXPECT_TRUE(line.ok);
    // Staged copies are gone, the backups stay.
    EXPECT_TRUE(s.filesIn("staging").empty());
    EXPECT_EQ(readAll(s.game / ".vintrel" / "backup" / plan.id / "data/a.txt"), kOldA);
    EXPECT_EQ(readAll(s.game / ".vintrel" / "backup" / plan.id / "old/c.txt"), kOldC);
    // The engine is free for the next change.
    EXPECT_EQ(o.engine->state(), 0);
    EXPECT_FALSE(o.engine->hasOpenJournal());
    // And a recovery finds nothing to do.
    const auto recovered = o.engine->recoverInterrupted();
    EXPECT_EQ(recovered.kind, 0);
    EXPECT_EQ(txengine::recoveryText(recovered), kRecoverNothing);
}

// The refusals of the folder checks: nothing is created, the reason is given.
TEST(EngineRunTest, RefusedChangesLeaveTheFolderUntouchedAndSayWhy) {
    struct Case {
        const char* name;
        std::function<void(Scene&, ScriptedFileOps&, FakeLister&, const txengine::Plan&)> arrange;
        int problemKind;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"running program",
         [](Scene&, ScriptedFileOps&, FakeLister& lister, const txengine::Plan&) { lister.blockFrom = 1; }, 0,
         "GTA5.exe"},
        {"changed source",
         [](Scene& s, ScriptedFileOps&, FakeLister&, const txengine::Plan&) {
             s.dir.write("work/a.new", "someone changed the source");
         },
         4, "The file has changed since the change was prepared: "},
        {"file in use",
         [](Scene&, ScriptedFileOps& ops, FakeLister&, const txengine::Plan&) {
             ops.rule = [](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
                 if (slot == Slot::checkExclusive && path.filename() == "a.txt")
                     return windowsError(fileops::Op::checkExclusive, 32, path);
                 return std::nullopt;
             };
         },
         5, "The file is in use by another program or is write-protected: "},
        {"too little space",
         [](Scene&, ScriptedFileOps& ops, FakeLister&, const txengine::Plan& plan) {
             // The 64 MiB reserve alone is more than this.
             ops.free = 64ull * 1024 * 1024;
         },
         3, "Not enough free disk space for the change. Needed (MB): 65, free (MB): 64"},
        {"not a journalling drive",
         [](Scene&, ScriptedFileOps& ops, FakeLister&, const txengine::Plan&) {
             fileops::VolumeInfo fat;
             fat.fileSystem = "FAT32";
             fat.driveKind = 1;
             fat.clusterSize = 4096;
             ops.volume = fat;
         },
         1, "The game folder is on a drive that is not NTFS. Changes cannot be made safely there: "},
        {"removable drive",
         [](Scene&, ScriptedFileOps& ops, FakeLister&, const txengine::Plan&) {
             fileops::VolumeInfo usb;
             usb.fileSystem = "NTFS";
             usb.driveKind = 1;
             ops.volume = usb;
         },
         1, "The game folder is on a network or removable drive. Changes cannot be made safely there: "},
        {"read-only drive",
         [](Scene&, ScriptedFileOps& ops, FakeLister&, const txengine::Plan&) {
             fileops::VolumeInfo locked;
             locked.fileSystem = "NTFS";
             locked.driveKind = 0;
             locked.readOnly = true;
             ops.volume = locked;
         },
         1, "The drive with the game folder is read-only: "},
        {"lower-case ntfs",
         [](Scene&, ScriptedFileOps& ops, FakeLister&, const txengine::Plan&) {
             fileops::VolumeInfo odd;
             odd.fileSystem = "ntfs";
             odd.driveKind = 0;
             ops.volume = odd;
         },
         1, "The game folder is on a drive that is not NTFS."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        ScriptedFileOps ops(s.real);
        FakeLister lister;
        lister.game = s.game;
        auto o = openOn(ops, s.game, &lister);
        ASSERT_EQ(o.result.kind, 0);
        txengine::Plan plan;
        ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
        c.arrange(s, ops, lister, plan);
        txengine::CheckReport report;
        const TxResult result = o.engine->run(plan, &report);
        EXPECT_EQ(result.kind, TxResult::notMade);
        EXPECT_TRUE(txengine::isEngineError(result.error, txengine::Errc::cannotChangeNow));
        const std::string text = txengine::resultText(result);
        EXPECT_EQ(text.rfind(kNotMade + "\n", 0), 0u) << text;
        EXPECT_TRUE(contains(text, "the change cannot be made right now; nothing was changed")) << text;
        bool found = false;
        for (const auto& line : report.problems) {
            if (!line.ok && line.kind == c.problemKind && contains(line.message, c.says)) found = true;
        }
        EXPECT_TRUE(found) << c.says;
        EXPECT_TRUE(s.isOriginal());
        EXPECT_TRUE(s.filesIn("journal").empty());
        EXPECT_TRUE(s.filesIn("staging").empty());
        EXPECT_EQ(o.engine->state(), 0);
    }
}

// A file that another program lets go of a moment later (one that has just
// ended: its handles close a moment after its end) does not refuse the change:
// the checks are asked again for a short, bounded time while every refusal
// says "in use". Anything else refuses at once, and a file kept in use still
// refuses after that time, with nothing changed.
TEST(EngineRunTest, FilesInUseForAMomentAreAskedAgainBeforeTheChangeIsRefused) {
    struct Case {
        const char* name;
        int inUseAsks;  // checkExclusive of a.txt answers `error` this many times (-1: always)
        int error;
        bool programRuns;
        bool made;
        int asks;  // checkExclusive calls of a.txt in all
    };
    const std::vector<Case> cases = {
        {"let go after the first ask", 1, 32, false, true, 2},
        {"let go after three asks", 3, 32, false, true, 4},
        {"kept in use", -1, 32, false, false, 6},
        {"kept locked", -1, 33, false, false, 6},
        {"write-protected", -1, 5, false, false, 1},
        {"in use while the game runs", -1, 32, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        ScriptedFileOps ops(s.real);
        FakeLister lister;
        lister.game = s.game;
        auto o = openOn(ops, s.game, &lister);
        ASSERT_EQ(o.result.kind, 0);
        txengine::Plan plan;
        ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
        int asks = 0;
        ops.rule = [&](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
            if (slot != Slot::checkExclusive || path.filename() != "a.txt") return std::nullopt;
            if (c.inUseAsks >= 0 && asks >= c.inUseAsks) {
                ++asks;
                return std::nullopt;
            }
            ++asks;
            return windowsError(fileops::Op::checkExclusive, c.error, path);
        };
        if (c.programRuns) lister.blockFrom = 1;
        txengine::CheckReport report;
        const TxResult result = o.engine->run(plan, &report);
        EXPECT_EQ(asks, c.asks);
        if (c.made) {
            EXPECT_EQ(result.kind, TxResult::made) << txengine::resultText(result);
            EXPECT_TRUE(s.isApplied());
            continue;
        }
        EXPECT_EQ(result.kind, TxResult::notMade);
        EXPECT_TRUE(txengine::isEngineError(result.error, txengine::Errc::cannotChangeNow));
        bool inUse = false;
        for (const auto& line : report.problems) {
            if (!line.ok && line.kind == 5 && line.status.code.value() == c.error &&
                contains(line.message, "The file is in use by another program or is write-protected: "))
                inUse = true;
        }
        EXPECT_TRUE(inUse);
        EXPECT_TRUE(s.isOriginal());
        EXPECT_TRUE(s.filesIn("journal").empty());
        EXPECT_TRUE(s.filesIn("staging").empty());
        EXPECT_EQ(o.engine->state(), 0);
    }
}

TEST(EngineRunTest, FreeSpaceRuleCountsTheReserve) {
    Scene s;
    ScriptedFileOps ops(s.real);
    auto o = openOn(ops, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    txengine::CheckReport report;
    ops.free = ~std::uint64_t{0};
    ASSERT_TRUE(o.engine->checkFolder(plan, report));
    const std::uint64_t needed = report.neededBytes;
    EXPECT_GE(needed, 64ull * 1024 * 1024);
    ops.free = needed - 1;
    EXPECT_FALSE(o.engine->checkFolder(plan, report));
    ops.free = needed;
    EXPECT_TRUE(o.engine->checkFolder(plan, report));
}

// The staged and backup files must stay on the mount of the game file they
// stand for: a folder on their way bind-mounted (the same file system at a
// second mount, which a rename cannot cross) refuses exactly the steps whose
// files lie under it, whether that folder is the file's own folder or one
// above folders that do not exist yet, shared by several steps.
TEST(EngineRunTest, StagedAndBackupFilesOnAnotherMountAreRefusedStepByStep) {
    struct Case {
        const char* name;
        std::string mounted;  // relative to the game folder; {id} is the plan's id
        std::vector<std::string> refused;
    };
    const std::vector<Case> cases = {
        {"nothing mounted", "", {}},
        {"the staging folder", ".vintrel/staging", {"data/a.txt", "newdir/sub/b.txt"}},
        {"the backup folder", ".vintrel/backup", {"data/a.txt", "old/c.txt"}},
        {"the staged file's own folder", ".vintrel/staging/{id}/data", {"data/a.txt"}},
        {"the game file's folder", "data", {"data/a.txt", "data/a.txt"}},
    };
    if (!testsupport::kForkedChildren) GTEST_SKIP() << "bind mounts are Linux's";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const auto end = testsupport::runInChild([&] {
            if (!testsupport::enterPrivateMounts()) return 77;
            auto o = openOn(s.real, s.game);
            if (o.result.kind != 0) return 1;
            txengine::Plan plan;
            if (!o.engine->makePlan(s.request(), plan)) return 2;
            if (!c.mounted.empty()) {
                std::string relative = c.mounted;
                if (const auto at = relative.find("{id}"); at != std::string::npos) relative.replace(at, 4, plan.id);
                const Path folder = s.game / relative;
                fs::create_directories(folder);
                if (!testsupport::bindMount(folder, folder)) return 77;
            }
            txengine::CheckReport report;
            const bool ok = o.engine->checkFolder(plan, report).isOk();
            std::vector<std::string> refused;
            // Only the lines of this check: a mount point on the way may also
            // be a changed way to the later checks.
            for (const auto& line : report.problems) {
                if (line.ok || line.kind != 2) continue;
                if (!line.status.isOk() ||
                    !contains(line.message, "The file and the tool's working folder are on different drives: "))
                    return 3;
                refused.push_back(line.path.lexically_relative(s.game).generic_string());
            }
            if (refused != c.refused) {
                for (const auto& r : refused) std::fprintf(stderr, "refused %s\n", r.c_str());
                return 4;
            }
            return ok == c.refused.empty() ? 0 : 5;
        });
        if (end.exited && end.exitCode == 77) GTEST_SKIP() << "cannot make a bind mount here";
        EXPECT_TRUE(end.exited && end.exitCode == 0) << end.exitCode;
    }
}

TEST(EngineRunTest, SpaceEstimateFollowsTheRule) {
    txengine::Plan plan;
    plan.id = "20260101_000000_abcd";
    // Three creates of one byte, paths summing to 150 bytes, three folder identities each.
    const std::vector<std::string> paths = {std::string(10, 'a'), std::string(10, 'b'), std::string(10, 'c')};
    std::size_t length = 0;
    for (int i = 0; i < 3; ++i) {
        txengine::Step step;
        step.n = i + 1;
        step.type = txengine::StepType::create;
        step.path = paths[i];
        step.staged = std::string(40, 's');
        step.afterSize = 1;
        step.place.assign(3, txengine::FolderIdentity{1, 2});
        length += step.path.size() + step.staged.size();
        plan.steps.push_back(step);
    }
    ASSERT_EQ(length, 150u);
    const auto e = txengine::estimateSpace(plan, 4096, 1000, false);
    EXPECT_EQ(e.data, 12288u);
    EXPECT_EQ(e.metadata, 49152u);
    EXPECT_EQ(e.journalBytes, 10856u);
    EXPECT_EQ(e.registerBytes, 6096u);
    EXPECT_EQ(e.reserve, 67108864u);
    EXPECT_EQ(e.total, 67187256u);
    EXPECT_FALSE(e.overflow);
    // Cluster size 0 counts as 4096; written staged data leaves only the reserve.
    EXPECT_EQ(txengine::estimateSpace(plan, 0, 1000, false).total, e.total);
    const auto staged = txengine::estimateSpace(plan, 4096, 1000, true);
    EXPECT_EQ(staged.data, 0u);
    EXPECT_EQ(staged.reserve, 67108864u);
    // A twentieth of very large data outgrows the reserve; sizes that cannot be summed overflow.
    plan.steps[0].afterSize = 4096ull * 1024 * 1024 * 1024;
    EXPECT_EQ(txengine::estimateSpace(plan, 4096, 0, false).reserve, plan.steps[0].afterSize / 20 + 4096 * 2 / 20);
    plan.steps[1].afterSize = ~std::uint64_t{0} - 10;
    const auto huge = txengine::estimateSpace(plan, 4096, 0, false);
    EXPECT_TRUE(huge.overflow);
    EXPECT_EQ(huge.total, ~std::uint64_t{0});
}

TEST(EngineRunTest, BusyTellsFilesInUseFromRealFailures) {
    EXPECT_FALSE(txengine::isBusy(Status::ok()));
    EXPECT_TRUE(txengine::isBusy(windowsError(fileops::Op::moveFile, 32)));
    EXPECT_TRUE(txengine::isBusy(windowsError(fileops::Op::moveFile, 33)));
    EXPECT_FALSE(txengine::isBusy(windowsError(fileops::Op::moveFile, 5)));
    EXPECT_TRUE(txengine::isBusy(Status(0, procguard::makeErrorCode(procguard::Errc::cannotCheck))));
    EXPECT_FALSE(txengine::isBusy(txengine::engineError(txengine::Errc::wayChanged, "/x")));
}

// The third step's move fails: the two steps before it are undone.
TEST(EngineRunTest, FailureAfterTheStartIsUndone) {
    Scene s;
    testsupport::FaultyFileOps faulty(s.real);
    faulty.failAt(Slot::moveChecked, 4, windowsError(fileops::Op::moveChecked, 5));
    auto o = openOn(faulty, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    const TxResult result = o.engine->run(plan);
    ASSERT_EQ(result.kind, TxResult::undone) << txengine::resultText(result);
    EXPECT_EQ(result.failedStep, 3);
    EXPECT_EQ(result.stepsApplied, 2);
    EXPECT_EQ(result.rollback.kind, txengine::RollbackReport::done);
    EXPECT_EQ(result.rollback.filesRestored, 3);  // the failed step's intent counts as touched
    EXPECT_EQ(result.rollback.foldersRemoved, (std::vector<std::string>{"newdir/sub", "newdir"}));
    const std::string text = txengine::resultText(result);
    EXPECT_EQ(text, kUndone + "\n" + fileops::describe(result.error)) << text;
    EXPECT_TRUE(s.isOriginal());
    EXPECT_TRUE(s.filesIn("staging").empty());
    EXPECT_EQ(o.engine->state(), 0);
}

// A game file that another program rewrites between the journal's intent and
// the move is left as that program left it.
TEST(EngineRunTest, FileChangedByAnotherProgramIsLeftAsItIs) {
    Scene s;
    bool changed = false;
    s.real.moveStartHook = [&](const Path& source, const Path&) {
        if (!changed && source.filename() == "a.txt" && source.parent_path().filename() == "data") {
            changed = true;
            s.dir.write("game/data/a.txt", "rewritten by the user's editor");
        }
    };
    auto o = openOn(s.real, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    const TxResult result = o.engine->run(plan);
    ASSERT_EQ(result.kind, TxResult::undone) << txengine::resultText(result);
    EXPECT_EQ(result.rollback.filesLeftChanged, std::vector<std::string>{"data/a.txt"});
    const std::string text = txengine::resultText(result);
    EXPECT_EQ(text.rfind(kUndoneExcept, 0), 0u) << text;
    EXPECT_TRUE(contains(text, "A file was changed by another program after the change was prepared, so it was not "
                               "moved and has been left as it is: data/a.txt"))
        << text;
    EXPECT_EQ(readAll(s.game / "data/a.txt"), "rewritten by the user's editor");
    EXPECT_EQ(o.engine->state(), 0);
}

// A blocking program that starts after the last read-back undoes the change;
// while it still runs the roll-back cannot move anything and the change stays
// interrupted until a recovery after it ended.
TEST(EngineRunTest, ProgramStartedDuringTheChangeInterruptsItUntilRecovery) {
    int total = 0;
    {
        Scene dry;
        FakeLister counting;
        auto o = openOn(dry.real, dry.game, &counting);
        txengine::Plan plan;
        ASSERT_TRUE(o.engine->makePlan(dry.request(), plan));
        ASSERT_EQ(o.engine->run(plan).kind, TxResult::made);
        total = counting.calls;
    }
    Scene s;
    FakeLister lister;
    lister.game = s.game;
    lister.blockFrom = total;  // the check after the last read-back
    {
        auto o = openOn(s.real, s.game, &lister);
        txengine::Plan plan;
        ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
        const TxResult result = o.engine->run(plan);
        ASSERT_EQ(result.kind, TxResult::interrupted) << txengine::resultText(result);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.rollback.kind, txengine::RollbackReport::notNow);
        EXPECT_EQ(txengine::resultText(result).rfind(kInterruptedStarted + "\n", 0), 0u);
        EXPECT_EQ(o.engine->state(), 1);
    }
    EXPECT_FALSE(s.isOriginal());

    // A new change is refused while the interrupted one waits.
    auto o = openOn(s.real, s.game, &lister);
    ASSERT_EQ(o.result.kind, 1);
    const std::string refusal = txengine::blockedText(o.result);
    EXPECT_EQ(refusal.rfind(kInterruptedOpen + "\n", 0), 0u) << refusal;
    EXPECT_TRUE(contains(refusal, "Interrupted and waiting to be restored: three steps")) << refusal;
    txengine::Plan plan;
    EXPECT_TRUE(txengine::isEngineError(o.engine->makePlan(s.request(), plan), txengine::Errc::notReady));

    // Recovery while the game still runs moves nothing.
    const auto busy = o.engine->recoverInterrupted();
    EXPECT_EQ(busy.kind, 2);
    EXPECT_EQ(txengine::recoveryText(busy).rfind(kRecoverBusy, 0), 0u) << txengine::recoveryText(busy);
    EXPECT_EQ(o.engine->retryBlocked().kind, 2);  // the folder needs recovery, not a retry

    // Once the game has ended, recovery puts everything back.
    lister.blockFrom = 0;
    const auto done = o.engine->recoverInterrupted();
    EXPECT_EQ(done.kind, 1) << txengine::recoveryText(done);
    EXPECT_EQ(txengine::recoveryText(done), kRecoverDone);
    ASSERT_EQ(done.transactions.size(), 1u);
    EXPECT_EQ(done.transactions[0].kind, 1);
    EXPECT_TRUE(s.isOriginal());
    EXPECT_EQ(o.engine->state(), 0);
}

// The journal cannot record the first move's intent, nor anything after:
// nothing moved, but the journal could not be closed.
TEST(EngineRunTest, JournalThatCannotBeWrittenInterruptsBeforeAnythingMoves) {
    Scene s;
    ScriptedFileOps ops(s.real);
    int stateWrites = 0;
    bool failing = false;
    ops.rule = [&](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
        if (slot == Slot::writeNewFile && path.filename().string().ends_with(".state.json.new")) {
            // planned, staging, applying; the fourth write is the first intent.
            if (++stateWrites == 4) failing = true;
        }
        if (failing && slot == Slot::writeNewFile) return windowsError(fileops::Op::writeNewFile, 112, path);
        return std::nullopt;
    };
    {
        auto o = openOn(ops, s.game);
        txengine::Plan plan;
        ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
        const TxResult result = o.engine->run(plan);
        ASSERT_EQ(result.kind, TxResult::interrupted) << txengine::resultText(result);
        EXPECT_FALSE(result.started);
        EXPECT_EQ(txengine::resultText(result).rfind(kInterruptedNotStarted + "\n", 0), 0u)
            << txengine::resultText(result);
    }
    EXPECT_TRUE(s.isOriginal());
    // Recovery with a working disk closes it.
    auto o = openOn(s.real, s.game);
    ASSERT_EQ(o.result.kind, 1);
    const auto recovered = o.engine->recoverInterrupted();
    EXPECT_EQ(recovered.kind, 1) << txengine::recoveryText(recovered);
    EXPECT_TRUE(s.isOriginal());
    EXPECT_EQ(o.engine->state(), 0);
}

// A backup deleted by hand while the change ran: that file cannot be restored
// with certainty, the transaction is blocked until the backup is back.
TEST(EngineRunTest, MissingBackupBlocksTheFolderUntilRetried) {
    Scene s;
    ScriptedFileOps ops(s.real);
    int moves = 0;
    std::string id;
    ops.rule = [&](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
        if (slot == Slot::moveChecked && ++moves == 4) {
            fs::remove(s.game / ".vintrel" / "backup" / id / "data/a.txt");
            return windowsError(fileops::Op::moveChecked, 5, path);
        }
        return std::nullopt;
    };
    {
        auto o = openOn(ops, s.game);
        txengine::Plan plan;
        ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
        id = plan.id;
        const TxResult result = o.engine->run(plan);
        ASSERT_EQ(result.kind, TxResult::notSurelyRestored) << txengine::resultText(result);
        ASSERT_EQ(result.rollback.uncertain.size(), 1u);
        EXPECT_EQ(result.rollback.uncertain[0].path, "data/a.txt");
        const std::string text = txengine::resultText(result);
        EXPECT_EQ(text.rfind(kNotSure + "\n", 0), 0u) << text;
        EXPECT_TRUE(contains(text, "\ndata/a.txt: ")) << text;
        EXPECT_EQ(o.engine->state(), 2);
    }
    // The other steps are back; the uncertain file, the created folders and
    // the staged copies stay as they are.
    EXPECT_EQ(readAll(s.game / "data/a.txt"), kNewA);
    EXPECT_EQ(readAll(s.game / "old/c.txt"), kOldC);
    EXPECT_TRUE(fs::is_directory(s.game / "newdir/sub"));
    EXPECT_FALSE(fs::exists(s.game / "newdir/sub/b.txt"));

    auto o = openOn(s.real, s.game);
    ASSERT_EQ(o.result.kind, 2);
    const std::string refusal = txengine::blockedText(o.result);
    EXPECT_EQ(refusal, "Could not be restored. No changes are allowed until this is resolved: three steps");
    EXPECT_EQ(o.engine->recoverInterrupted().kind, 3);  // blocked is for the retry

    const auto still = o.engine->retryBlocked();
    EXPECT_EQ(still.kind, 3);
    const std::string stillText = txengine::recoveryText(still);
    EXPECT_EQ(stillText.rfind(kRecoverUncertain, 0), 0u) << stillText;
    EXPECT_TRUE(contains(stillText, "the file could not be restored with certainty")) << stillText;
    EXPECT_EQ(readAll(s.game / "data/a.txt"), kNewA);

    // The user puts the backup back; the retry now restores everything.
    s.dir.write("game/.vintrel/backup/" + id + "/data/a.txt", kOldA);
    const auto retried = o.engine->retryBlocked();
    EXPECT_EQ(retried.kind, 1) << txengine::recoveryText(retried);
    EXPECT_TRUE(s.isOriginal());
    EXPECT_EQ(o.engine->state(), 0);
}

// The register cannot be closed after the commit, but the journal on disk
// proves the commit: the change counts as made, with the failure as a note,
// and a later recovery only closes the register entry.
TEST(EngineRunTest, CommitProvenOnDiskCountsAsMadeWithANote) {
    Scene s;
    ScriptedFileOps ops(s.real);
    // After the last of the four moves, the register cannot be written: the
    // commit's state file is saved, the register entry is not closed.
    int moves = 0;
    ops.rule = [&](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
        if (slot == Slot::moveChecked) ++moves;
        if (moves >= 4 && slot == Slot::writeNewFile && path.filename() == "transactions.json.new")
            return windowsError(fileops::Op::writeNewFile, 112, path);
        return std::nullopt;
    };
    {
        auto o = openOn(ops, s.game);
        txengine::Plan plan;
        ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
        const TxResult result = o.engine->run(plan);
        ASSERT_EQ(result.kind, TxResult::made) << txengine::resultText(result);
        ASSERT_EQ(result.notes.size(), 1u);
        EXPECT_EQ(txengine::resultText(result), kMade + "\n" + result.notes[0]);
        EXPECT_TRUE(contains(result.notes[0], "transactions.json")) << result.notes[0];
        EXPECT_TRUE(s.isApplied());
        EXPECT_TRUE(s.filesIn("staging").empty());
        EXPECT_EQ(o.engine->state(), 1);  // waiting to be closed in the register
    }
    auto o = openOn(s.real, s.game);
    ASSERT_EQ(o.result.kind, 1);
    EXPECT_TRUE(contains(txengine::blockedText(o.result), "Finished, waiting to be closed in the register: three steps"))
        << txengine::blockedText(o.result);
    const auto closed = o.engine->recoverInterrupted();
    EXPECT_EQ(closed.kind, 1) << txengine::recoveryText(closed);
    ASSERT_EQ(closed.transactions.size(), 1u);
    EXPECT_EQ(closed.transactions[0].kind, 0);
    EXPECT_TRUE(s.isApplied());
    EXPECT_EQ(o.engine->state(), 0);
}

// The last step's read-back cannot be made: the whole change is rolled back.
TEST(EngineRunTest, FailedReadBackOfTheLastStepUndoesTheChange) {
    Scene s;
    ScriptedFileOps ops(s.real);
    int moves = 0;
    bool failed = false;
    ops.rule = [&](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
        if (slot == Slot::moveChecked) ++moves;
        // The read-back of the remove step hashes its backup.
        if (!failed && moves == 4 && slot == Slot::hashFile && path.filename() == "c.txt" &&
            path.parent_path().parent_path().filename() != "game") {
            failed = true;
            return windowsError(fileops::Op::hashFile, 5, path);
        }
        return std::nullopt;
    };
    auto o = openOn(ops, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    const TxResult result = o.engine->run(plan);
    ASSERT_TRUE(failed);
    ASSERT_EQ(result.kind, TxResult::undone) << txengine::resultText(result);
    EXPECT_EQ(result.failedStep, 3);
    EXPECT_EQ(result.stepsApplied, 3);
    EXPECT_TRUE(s.isOriginal());
    EXPECT_EQ(o.engine->state(), 0);
}

// The first step's swap refuses at its own checks (the game file was changed
// in place after preparing): nothing was moved, so nothing is undone.
TEST(EngineRunTest, SwapRefusedBeforeItsFirstMoveIsNotMade) {
    Scene s;
    auto o = openOn(s.real, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    ASSERT_TRUE(o.engine->prepare(plan));
    {
        std::ofstream rewrite(s.game / "data/a.txt", std::ios::binary | std::ios::trunc);
        rewrite << "changed in place";
    }
    const TxResult result = o.engine->apply();
    ASSERT_EQ(result.kind, TxResult::notMade) << txengine::resultText(result);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.failedStep, 1);
    EXPECT_EQ(result.rollback.kind, txengine::RollbackReport::done);
    EXPECT_EQ(readAll(s.game / "data/a.txt"), "changed in place");
    EXPECT_FALSE(fs::exists(s.game / "newdir"));
    EXPECT_TRUE(s.filesIn("staging").empty());
    EXPECT_EQ(o.engine->state(), 0);
}

TEST(EngineRunTest, UnreadableStatusDuringRecoveryIsReported) {
    Scene s;
    ScriptedFileOps ops(s.real);
    auto o = openOn(ops, s.game);
    ASSERT_EQ(o.result.kind, 0);
    ops.rule = [&](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
        if (slot == Slot::stat && path.filename() == "journal") return windowsError(fileops::Op::stat, 5, path);
        return std::nullopt;
    };
    const auto recovered = o.engine->recoverInterrupted();
    EXPECT_EQ(recovered.kind, 4);
    EXPECT_EQ(txengine::recoveryText(recovered), kRecoverFailed + "\n" + fileops::describe(recovered.error));
}

TEST(EngineRunTest, PrepareAndApplyKeepTheirOrder) {
    Scene s;
    auto o = openOn(s.real, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    // Nothing prepared yet.
    const TxResult early = o.engine->apply();
    EXPECT_EQ(early.kind, TxResult::notMade);
    EXPECT_TRUE(early.id.empty());
    EXPECT_TRUE(txengine::isEngineError(early.error, txengine::Errc::nothingPrepared));
    // Preparing twice is refused; the first stays.
    ASSERT_TRUE(o.engine->prepare(plan));
    EXPECT_TRUE(txengine::isEngineError(o.engine->prepare(plan), txengine::Errc::alreadyPreparing));
    EXPECT_EQ(s.filesIn("staging").size(), 2u);
    // Recovery refuses while a change is under way.
    EXPECT_TRUE(txengine::isEngineError(o.engine->recoverInterrupted().error, txengine::Errc::alreadyPreparing));
    EXPECT_EQ(o.engine->apply().kind, TxResult::made);
    EXPECT_TRUE(s.isApplied());
}

TEST(EngineRunTest, SourceChangedAfterTheChecksIsCaughtWhileStaging) {
    Scene s;
    ScriptedFileOps ops(s.real);
    auto o = openOn(ops, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    ops.rule = [&](Slot slot, const Path& path, const Path&) -> std::optional<Status> {
        if (slot == Slot::copyFile && path.filename() == "a.new") s.dir.write("work/a.new", "changed at the last moment");
        return std::nullopt;
    };
    const TxResult result = o.engine->run(plan);
    EXPECT_EQ(result.kind, TxResult::notMade);
    EXPECT_TRUE(txengine::isEngineError(result.error, txengine::Errc::stagedWrong));
    EXPECT_EQ(result.error.path, s.work / "a.new");
    EXPECT_TRUE(s.isOriginal());
    EXPECT_TRUE(s.filesIn("staging").empty());
    EXPECT_EQ(o.engine->state(), 0);
}

// The volume is asked once a transaction (each question is several calls to
// the system, costly under Wine): the apply's space estimate takes the
// cluster size its folder check read, and still counts it.
TEST(EngineRunTest, ATransactionAsksItsVolumeOnceAndTheApplyCountsItsClusters) {
    Scene s;
    ScriptedFileOps ops(s.real);
    int asked = 0;
    ops.rule = [&](Slot slot, const Path&, const Path&) -> std::optional<Status> {
        if (slot == Slot::volumeInfo) ++asked;
        return std::nullopt;
    };
    fileops::VolumeInfo large;
    large.fileSystem = "NTFS";
    large.driveKind = 0;
    large.clusterSize = 64ull << 20;  // every file takes 64 MiB
    ops.volume = large;
    auto o = openOn(ops, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    ASSERT_TRUE(o.engine->prepare(plan));
    EXPECT_EQ(asked, 1);
    // Past the 64 MiB reserve, room for the change's files in small clusters
    // but not in these.
    ops.free = 96ull << 20;
    const TxResult refused = o.engine->apply();
    EXPECT_EQ(refused.kind, TxResult::notMade);
    EXPECT_TRUE(txengine::isEngineError(refused.error, txengine::Errc::noSpaceNow));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(s.isOriginal());

    ops.volume.reset();
    ops.free.reset();
    asked = 0;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    EXPECT_EQ(o.engine->run(plan).kind, TxResult::made);
    EXPECT_EQ(asked, 1);
}

TEST(EngineRunTest, FreeSpaceThatShrankBeforeApplyingStopsTheChange) {
    Scene s;
    ScriptedFileOps ops(s.real);
    auto o = openOn(ops, s.game);
    txengine::Plan plan;
    ASSERT_TRUE(o.engine->makePlan(s.request(), plan));
    ASSERT_TRUE(o.engine->prepare(plan));
    ops.free = 1024;
    const TxResult result = o.engine->apply();
    EXPECT_EQ(result.kind, TxResult::notMade);
    EXPECT_TRUE(txengine::isEngineError(result.error, txengine::Errc::noSpaceNow));
    EXPECT_TRUE(s.isOriginal());
    EXPECT_TRUE(s.filesIn("staging").empty());
    EXPECT_EQ(o.engine->state(), 0);
}


// The journal of a change of many files: its state file is saved once per
// move intent, each move's done mark riding on the next save (a save costs
// three flushes: the new state's data, and the journal folder before and after
// it takes the place of the old). So the journal's flushes stay a small fixed
// number per step whatever the change's size, and every move is still marked
// intent on disk before it is made.
TEST(EngineRunTest, JournalFlushesPerStepStayBounded) {
    for (const int steps : {1, 8, 40}) {
        SCOPED_TRACE(steps);
        TempDir dir;
        const Path game = dir / "game", work = dir / "work";
        dir.write("game/GTA5.exe", "not really the game");
        txengine::ChangeRequest request;
        request.kind = "repair";
        request.name = "many files";
        for (int i = 0; i < steps; ++i) {
            const std::string rel = "data/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
            dir.write("game/" + rel, "old " + rel);
            dir.write("work/" + std::to_string(i) + ".new", "new " + rel);
            request.steps.push_back({0, rel, work / (std::to_string(i) + ".new")});
        }
        fileops::WindowsFileOps real;
        ScriptedFileOps ops(real);
        int journalFlushes = 0, intentsOnDisk = 0, moves = 0;
        std::string id;
        const Path journal = game / ".vintrel" / "journal";
        ops.rule = [&](Slot slot, const Path& path, const Path& path2) -> std::optional<Status> {
            const bool inJournal = path == journal || path.parent_path() == journal;
            if ((slot == Slot::flushFile || slot == Slot::flushFolder) && inJournal) ++journalFlushes;
            if (slot != Slot::moveChecked && slot != Slot::moveFile) return std::nullopt;
            // A move of a game file out (0) or of its new content in (1).
            const std::string from = fs::relative(path, game).generic_string();
            const std::string to = fs::relative(path2, game).generic_string();
            const bool out = from.rfind("data/", 0) == 0, in = to.rfind("data/", 0) == 0;
            if (!out && !in) return std::nullopt;
            ++moves;
            const txjournal::JournalInfo info = txjournal::Journal::open(real, game, id);
            for (const txengine::Step& step : info.plan.steps) {
                if (step.path == (out ? from : to) &&
                    (out ? step.backupMark : step.newMark) == txjournal::Mark::intent)
                    ++intentsOnDisk;
            }
            return std::nullopt;
        };
        auto o = openOn(ops, game);
        ASSERT_EQ(o.result.kind, 0);
        txengine::Plan plan;
        ASSERT_TRUE(o.engine->makePlan(request, plan));
        id = plan.id;
        const TxResult result = o.engine->run(plan);
        ASSERT_EQ(result.kind, TxResult::made) << txengine::resultText(result);
        EXPECT_EQ(result.stepsApplied, steps);
        EXPECT_EQ(moves, 2 * steps);
        EXPECT_EQ(intentsOnDisk, moves);
        // Two saves per step (the intent of each move), and the journal's
        // creation and its states before and after.
        EXPECT_LE(journalFlushes, 2 * 3 * steps + 24);
        for (int i = 0; i < steps; ++i) {
            const std::string rel = "data/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
            EXPECT_EQ(readAll(game / rel), "new " + rel);
        }
    }
}

}  // namespace
}  // namespace enginetest
