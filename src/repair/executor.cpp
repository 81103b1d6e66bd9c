/*
 * Carries a list of confirmed file changes into a game folder as one transaction and fills a
 * RunResult with what came of it. execute wraps executeSteps, a fixed series of gates in which a
 * failed one ends the run with a refusal. The two share a Reached record: executeSteps moves it
 * forward as it goes, and when something throws, execute reads it to tell whether the apply may
 * have begun. If so, the result is taken from the journal and the files on disk. The other
 * functions are helpers, some of them also used by the operations that build the changes.
 */
#include "repair/executor.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>

#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/heldfolder.h"
#include "platform/pathrules.h"
#include "platform/userdirs.h"
#include "repair/preview.h"
#include "repair/snapshot_road.h"
#include "snapshots/safetysnap.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

// Every change's work folder ends so: the next change in the same work root
// removes those that no process holds any more (what killed changes left),
// whatever their kind.
constexpr const char* kWorkFolderSuffix = ".change";

// Gives both sides of a folder comparison one spelling. weakly_canonical resolves links in the
// part of the path that exists and accepts a tail that does not, so a folder not made yet can be
// compared too. If it fails, the absolute, lexically tidied path has to do, in which links stay
// unresolved.
std::string upperNormalForm(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec || p.empty()) {
        p = fs::absolute(path, ec);
        if (ec) p = path;
        p = p.lexically_normal();
    }
    return platform::asciiUpper(p.string());
}

std::string lowerHex(const std::string& text) { return platform::asciiLower(text); }

}  // namespace

// `own_` is filled only when the caller gives no layer, and `ops_` points at whichever one is
// used. A given layer is not owned and has to outlive this object.
CallFileOps::CallFileOps(fileops::FileOps* given) {
    if (given) {
        ops_ = given;
    } else {
        own_ = std::make_unique<fileops::WindowsFileOps>();
        ops_ = own_.get();
    }
}

CallFileOps::~CallFileOps() = default;

// The user's list has to be read before findBlocking, or its programs would not count. A status
// that tests true means that nothing blocks; executeSteps refuses on a false one.
fileops::Status blockingPrograms(const fs::path& gameDir, procguard::ProcessLister* lister) {
    procguard::Guard guard(gameDir, lister);
    guard.readUserList(procguard::userListPath(gameDir));
    return procguard::toStatus(guard.findBlocking());
}

std::int32_t outcomeOfTransaction(const txengine::TxResult& tx) {
    switch (tx.kind) {
        case txengine::TxResult::made: return Verified;
        case txengine::TxResult::notMade: return NotMade;
        case txengine::TxResult::undone: return Reversed;
        case txengine::TxResult::interrupted: return Interrupted;
        case txengine::TxResult::notSurelyRestored: return Uncertain;
    }
    // Reached only by a value outside the enumerators. It becomes Interrupted, so an unknown
    // result is not taken for a success or for an untouched folder.
    return Interrupted;
}

std::string timeStamp() { return makeTimestamp(); }

// An out-of-range value falls back to 30 and is not pulled to the nearer end: 365 stays 365, 0
// gives 30, and 400 gives 30 as well.
std::int32_t clampSnapshotDays(std::int32_t days) { return days >= 1 && days <= 365 ? days : 30; }

// A bare prefix test would take a sibling for a child, so the character after the prefix decides.
// With the folder "/GAMES/GTA" (10 characters), "/GAMES/GTA/MODS" has '/' at index 10 and is
// inside, while "/GAMES/GTA-OLD" has '-' there and is not.
bool isSameOrInside(const fs::path& path, const fs::path& folder) {
    const std::string p = upperNormalForm(path);
    // Not const because trailing separators are cut off it next; otherwise "/GAMES/GTA/" would not
    // match "/GAMES/GTA". The last character is kept, so the root stays "/" and does not become an
    // empty prefix that fits everything.
    std::string f = upperNormalForm(folder);
    while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
    if (p.size() < f.size() || p.compare(0, f.size(), f) != 0) return false;
    if (p.size() == f.size()) return true;
    const char next = p[f.size()];
    // The root folder ends in its separator already.
    return next == '/' || next == '\\' || f == "/";
}

std::string describeIssues(const std::vector<Issue>& issues) {
    std::string text;
    for (const Issue& issue : issues) {
        const std::string one = describeIssue(issue);
        if (one.empty()) continue;
        if (!text.empty()) text += '\n';
        text += one;
    }
    return text;
}

fs::path defaultWorkRoot(const std::string& name) {
    fs::path out;
    // A true value from workSubfolder means failure. The empty path returned then is refused by
    // executeSteps at the work folder step, so callers may pass it on unchecked.
    if (platform::workSubfolder(name, out)) return {};
    return out;
}

// Creates the target exclusively, then fills it from one of the two origins; a non-empty `source`
// wins over `data`. On failure a partly written target can stay behind.
bool writeFreshFile(const fs::path& target, const fs::path& source, const std::string* data, bool& created,
                    bool flush) {
    created = false;
    int err = 0;
    platform::UniqueFd out = platform::openPath(
        target, platform::Open::write | platform::Open::create | platform::Open::exclusive | platform::Open::noFollow,
        err, 0600);
    if (!out) return false;
    // Set only once the exclusive open has succeeded. When the target existed before, `created`
    // stays false, and a caller that cleans up by it leaves that file alone.
    created = true;
    bool ok = true;
    if (!source.empty()) {
        // The type of the source is known only after it is open, so the open must not hang on a
        // pipe without a writer; the status check below then turns away whatever is not a regular
        // file.
        const platform::UniqueFd in = platform::openPath(
            source, platform::Open::read | platform::Open::noTerminal | platform::Open::nonBlocking, err);
        platform::FileStatus before;
        if (!in || platform::statFd(in.get(), before) != 0 || !before.isFile()) return false;
        platform::adviseSequential(in.get());
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[fileops::kPieceSize]);
        if (!buffer) return false;
        std::uint64_t copied = 0;
        for (;;) {
            const std::int64_t n = platform::readSome(in.get(), buffer.get(), fileops::kPieceSize);
            if (n < 0) return false;
            if (n == 0) break;
            if (platform::writeAll(out.get(), buffer.get(), static_cast<std::size_t>(n))) return false;
            copied += static_cast<std::uint64_t>(n);
        }
        // Another program writing to the source meanwhile: the sharing rule.
        platform::FileStatus after;
        // Status before and after must agree, and the bytes copied must add up to the first size.
        // A source of 100 bytes that grows to 120 during the copy fails on the size; one rewritten
        // at the same length is caught by its times.
        if (platform::statFd(in.get(), after) != 0 || after.size != before.size ||
            after.modifiedNs != before.modifiedNs || after.changedNs != before.changedNs || copied != before.size)
            ok = false;
    } else if (data) {
        // Empty data skips the loop with `ok` still true: an empty file is a valid result, unlike
        // a call that gives neither source nor data, which fails below.
        for (std::size_t done = 0; done < data->size() && ok;) {
            const std::size_t piece = std::min(fileops::kPieceSize, data->size() - done);
            ok = !platform::writeAll(out.get(), data->data() + done, piece);
            done += piece;
        }
    } else {
        ok = false;
    }
    if (ok && flush) ok = !platform::fsyncFd(out.get());
    return ok;
}

std::vector<StepDigest> stepDigestsOfPlan(const txengine::Plan& plan) {
    std::vector<StepDigest> out;
    out.reserve(plan.steps.size());
    for (const txengine::Step& step : plan.steps) {
        StepDigest d;
        const auto type = static_cast<std::int32_t>(step.type);
        // Uses the same numbers as FileChange::kind, so that the two can be compared directly. A
        // type other than 1 or 2 counts as a replace.
        d.kind = type == 2 ? 2 : type == 1 ? 1 : 0;
        d.path = step.path;
        d.beforeSha256 = step.before;
        d.beforeSize = step.beforeSize;
        d.afterSha256 = step.after;
        d.afterSize = step.afterSize;
        out.push_back(std::move(d));
    }
    return out;
}

// Compares position by position, so the same changes in another order do not match. executeSteps
// builds its request in the order of the confirmed changes, which is the order expected here.
std::vector<Issue> matchesApprovedSteps(const std::vector<FileChange>& confirmed, const txengine::Plan& plan) {
    const std::vector<StepDigest> steps = stepDigestsOfPlan(plan);
    bool match = steps.size() == confirmed.size();
    for (std::size_t i = 0; match && i < steps.size(); ++i) {
        const StepDigest& s = steps[i];
        const FileChange& c = confirmed[i];
        match = s.kind == c.kind && s.path == c.path;
        if (!match) break;
        // The engine writes no real digest for the side a kind lacks.
        if (s.kind != 1) match = lowerHex(s.beforeSha256) == c.beforeSha256 && s.beforeSize == c.beforeSize;
        // A replace has both sides compared, a create only the after side, a remove only the
        // before side. Only the engine's digests are lower-cased here, so those in a FileChange
        // must be lower-case already.
        if (match && s.kind != 2) match = lowerHex(s.afterSha256) == c.afterSha256 && s.afterSize == c.afterSize;
    }
    if (match) return {};
    // One issue stands for whatever difference was found. What matters to executeSteps is that the
    // list is not empty, since that is what makes it refuse the plan.
    return {Issue{22, -1, {}}};
}

bool findCarriedOut(fileops::FileOps& fileOps, const fs::path& gameDir, const std::string& planId, bool& found) {
    found = false;
    std::vector<txjournal::JournalInfo> journals;
    if (!txjournal::listJournals(fileOps, gameDir, journals)) return false;
    // An earlier run is recognised by the kind and name in its journal. An AI repair therefore has
    // to be executed with the kind "ai_repair" and the label "AI Repair " plus the plan id; under
    // another label it would not be found here.
    const std::string key = platform::asciiLower("AI Repair " + planId);
    for (const txjournal::JournalInfo& journal : journals) {
        // One damaged journal makes the whole answer unknown, since it might be the one looked
        // for. `found` may already be true by then and means nothing when false is returned.
        if (journal.kind == txjournal::JournalKind::damaged) return false;
        if (journal.kind != txjournal::JournalKind::present) continue;
        // The loop goes on after a match so that a damaged journal further on is still noticed.
        // The state of the transaction is not looked at: a repair that was rolled back counts as
        // carried out too.
        if (journal.plan.kind == "ai_repair" && platform::asciiLower(journal.plan.name) == key) found = true;
    }
    return true;
}

// For asking outside a run. The answer can be out of date by the time a run starts, which is why
// executeSteps asks findCarriedOut again for itself.
bool alreadyCarriedOut(const fs::path& gameDir, const std::string& planId, bool& found) {
    fileops::WindowsFileOps ops;
    return findCarriedOut(ops, gameDir, planId, found);
}

namespace {

// Whether every change reads back as it should: removed files gone, the
// others with their new content.
bool readsBack(const fs::path& gameDir, const std::vector<FileChange>& changes, std::string& first) {
    // Each folder on the way is read once for all the changes, as the
    // change left it.
    FolderNames names;
    for (const FileChange& change : changes) {
        bool as = false;
        if (change.kind == 2) {
            as = isAbsentInGame(gameDir, change.path, &names);
        } else {
            std::string sha;
            std::uint64_t size = 0;
            as = hashGameFile(gameDir, change.path, sha, size, &names) && size == change.afterSize &&
                 sha == change.afterSha256;
        }
        if (!as) {
            first = change.path;
            return false;
        }
    }
    return true;
}

// How far one call of the executor got, for the report of an exception.
struct Reached {
    std::int32_t stage = ProgramsRunning;  // the reason a refusal at this point would carry
    std::string transaction;               // the plan's transaction id, once planned
    bool applying = false;                 // the transaction may have begun
};

// Each refusal is a plain return, so the locals give back the work folder, the lock file and the
// mutex on every way out, exceptions included. `reached.stage` is set ahead of the work it stands
// for; a new step that can throw needs its stage set first, or the exception is reported under the
// reason of the step before.
void executeSteps(RunResult& result, const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                  const std::string& kind, const std::string& label, const std::string& workPrefix,
                  const std::string& snapshotPrefix, const std::vector<FileChange>& changes,
                  const PlanCheckFn& planCheck, const Confirmation& confirmation, bool pruneOld,
                  const RunOptions& options, const std::string& planId, Reached& reached) {
    const auto refuse = [&](std::int32_t reason, const std::string& message) {
        result.outcome = NotMade;
        result.reason = reason;
        result.message = message;
    };

    // 1. Programs that use the game folder.
    if (const fileops::Status blocked = blockingPrograms(gameDir, options.processLister); !blocked) {
        refuse(ProgramsRunning, fileops::describe(blocked));
        return;
    }

    // Declared in the order of release: the work folder first, then the
    // engine (the lock file), then the folder's mutex, then the file layer.
    CallFileOps files(options.fileOps);
    fileops::FileOps& ops = files.get();
    // The engine is opened on `ops`, so `files` has to be declared above it and be destroyed after
    // it.
    std::unique_ptr<FolderLock> mutex;
    std::unique_ptr<txengine::Engine> engine;
    platform::HeldFolder work;

    reached.stage = EngineRefused;
    if (options.beforeOpen) options.beforeOpen();
    const txengine::OpenResult opened = txengine::Engine::open(ops, gameDir, engine, options.processLister);
    result.folderState = opened.kind;
    if (opened.kind != 0 || !engine) {
        engine.reset();
        refuse(EngineRefused, txengine::blockedText(opened));
        return;
    }
    // The folder's mutex as well: a snapshot taken now (it holds only the
    // mutex) would otherwise save half of this change as complete. The
    // owning thread may hold it already (a plugin installation).
    std::string lockProblem;
    mutex = tryLockGameFolder(gameDir, lockProblem);
    if (!mutex) {
        engine.reset();
        refuse(ProgramsRunning, lockProblem);
        return;
    }

    reached.stage = AlreadyCarriedOut;
    // 5. An AI repair runs at most once per game folder.
    if (!planId.empty()) {
        // Asked only now, with the lock file and the mutex held, so that no second run can carry
        // out the same repair between this answer and the apply.
        bool found = false;
        if (!findCarriedOut(ops, gameDir, planId, found)) {
            refuse(AlreadyCarriedOut,
                   trUtf8("The record of earlier changes in the game folder could not be read, so the repair was not made."));
            return;
        }
        if (found) {
            refuse(AlreadyCarriedOut,
                   trUtf8("This repair has already been carried out in this game folder. It is never carried out twice."));
            return;
        }
    }

    reached.stage = WorkCopies;
    // 6. The work folder, outside the game folder.
    if (workRoot.empty() || isSameOrInside(workRoot, gameDir) || isSameOrInside(gameDir, workRoot)) {
        // Tested both ways round: a work root that contains the game folder is refused as well,
        // because the sweep below deletes folders inside the work root.
        refuse(WorkCopies, trUtf8("The working folder must be outside the game folder."));
        return;
    }
    {
        // A fresh name each time, held while this change lives.
        std::error_code ec;
        fs::create_directories(workRoot, ec);
        platform::removeUnheldFolders(workRoot, {}, kWorkFolderSuffix);
        if (work.make(workRoot, workPrefix + "_" + timeStamp() + "_", kWorkFolderSuffix)) {
            refuse(WorkCopies, trUtf8("The working folder could not be prepared: ") + pathText(workRoot));
            return;
        }
    }

    // 7. Work copies, each proved by its SHA-256, and the engine's request.
    txengine::ChangeRequest request;
    request.kind = kind;
    request.name = label;
    int number = 0;
    for (const FileChange& change : changes) {
        if (change.kind == 2) {
            // A removal has no content and so no work copy, but it keeps its place in the request;
            // the plan check compares by position.
            request.steps.push_back(txengine::RequestStep{2, change.path, {}});
            continue;
        }
        // Numbered names avoid clashes between files of the same name from different folders.
        // Removals take no number: for remove, replace, create the copies are "1.src" and "2.src".
        const fs::path file = work.path() / (std::to_string(++number) + ".src");
        if (options.onWorkFile) options.onWorkFile(file);
        bool created = false;
        // The copy is proved by its hash below and copied again into the
        // engine's staging, which is flushed: a flush of its own buys nothing.
        const bool written = writeFreshFile(file, change.fromData ? fs::path() : change.source,
                                            change.fromData ? &change.data : nullptr, created, false);
        if (!written) {
            refuse(WorkCopies, trUtf8("The file could not be read, or another program is writing to it: ") + change.path);
            return;
        }
        Sha256Digest digest{};
        std::error_code error;
        std::uint64_t size = 0;
        // The copy is hashed, not the source, because the copy is what the engine receives.
        // Whatever happens to the source after this point no longer matters.
        if (!sha256File(file, digest, error, &size) || size != change.afterSize ||
            sha256ToHex(digest) != change.afterSha256) {
            refuse(WorkCopies,
                   trUtf8("The files or the repair plan have changed since the repair was approved. Approve it again."));
            return;
        }
        request.steps.push_back(txengine::RequestStep{change.kind == 1 ? 1 : 0, change.path, file});
    }

    reached.stage = PlanRefused;
    // 8. The engine's plan.
    txengine::Plan plan;
    if (const fileops::Status st = engine->makePlan(request, plan); !st) {
        refuse(PlanRefused, fileops::describe(st));
        return;
    }

    reached.stage = PlanDiffers;
    // Kept outside this function so that execute can still find the transaction's journal after an
    // exception has destroyed `plan`.
    reached.transaction = plan.id;
    // 9. The operation's check of the plan.
    std::vector<Issue> issues = planCheck(plan);
    if (!issues.empty()) {
        // The text has to be made before the issues are moved into the result.
        const std::string text = describeIssues(issues);
        result.issues = std::move(issues);
        refuse(PlanDiffers, text);
        return;
    }

    reached.stage = SafetySnapshot;
    // 10. The snapshot folder.
    if (snapshotDir.empty() || isSameOrInside(snapshotDir, gameDir)) {
        refuse(SafetySnapshot, trUtf8("The safety snapshot could not be made: ") +
                                   trUtf8("The snapshot folder must not be inside the game folder."));
        return;
    }

    // 11.
    const std::int64_t now = options.now != 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));

    if (options.snapshotMode == 1) {
        // 12. Targeted safety snapshot.
        if (pruneOld) {
            // Pruning comes before the new snapshot is made and uses the same `now`, so the
            // snapshot this run relies on is not yet there to be pruned.
            result.prune = safetysnap::prune(ops, *engine, snapshotDir, confirmation.installation,
                                             clampSnapshotDays(options.snapshotDays), now);
        }
        // Ties the snapshot to this installation and this confirmed preview. The same identity
        // goes to make and to applyApproved and must not differ between them.
        const safetysnap::ApprovalIdentity identity{confirmation.installation, confirmation.digest};
        result.targetedSnapshot = safetysnap::make(ops, gameDir, snapshotDir, plan, identity, now);
        if (!result.targetedSnapshot.ok) {
            refuse(SafetySnapshot, safetysnap::describeMake(result.targetedSnapshot));
            return;
        }
        result.snapshotFolder = result.targetedSnapshot.folder;
        result.snapshotName = "_repair/" + plan.id;
        // Set before the call, not after it: an exception from inside the apply may leave the
        // folder half changed, and execute would otherwise report NotMade.
        reached.applying = true;
        result.transaction =
            safetysnap::applyApproved(ops, *engine, plan, result.snapshotFolder, identity, result.snapshotCheck);
    } else {
        // 13. Full safety snapshot.
        const std::string id = plan.id;
        // The last four characters of the plan id tell apart snapshots made within the same
        // second: an id ending in "7f3a" adds "_7f3a". An id of four characters or fewer is used
        // whole.
        result.snapshotName = snapshotPrefix + timeStamp() + "_" + (id.size() > 4 ? id.substr(id.size() - 4) : id);
        std::atomic<bool> localCancel{false};
        const std::atomic<bool>& cancel = options.cancel ? *options.cancel : localCancel;
        try {
            SnapshotManager store(gameDir, snapshotDir);
            result.snapshotReport = store.create(result.snapshotName, options.progress, cancel, 1, "ai-repair");
        } catch (const std::exception& e) {
            // The name is cleared so that the result does not point to a snapshot that was not
            // made. With a merely incomplete snapshot, further down, name and folder stay in the
            // result.
            result.snapshotName.clear();
            refuse(SafetySnapshot, trUtf8("The safety snapshot could not be made: ") + e.what());
            return;
        }
        result.snapshotFolder = snapshotDir / result.snapshotName;
        if (result.snapshotReport.cancelled) {
            result.snapshotName.clear();
            refuse(SafetySnapshot, trUtf8("The safety snapshot was cancelled."));
            return;
        }
        if (!result.snapshotReport.problems.empty()) {
            refuse(SafetySnapshot, trUtf8("The safety snapshot is not complete: ") + result.snapshotReport.problems.front());
            return;
        }
        reached.applying = true;
        result.transaction = safetysnap::applyChecked(ops, *engine, plan, result.snapshotFolder, result.snapshotCheck);
    }

    // 14.
    result.folderState = engine->state();
    // Looked at before the transaction's own result: the plan is applied only when the snapshot
    // passes its check, so a failed check means a refusal and not a transaction outcome.
    if (!result.snapshotCheck.ok) {
        refuse(SnapshotNotProven, safetysnap::describeCheck(result.snapshotCheck));
        return;
    }

    // 15.
    result.reason = Transaction;
    result.outcome = outcomeOfTransaction(result.transaction);
    if (result.outcome != Verified) {
        result.message = txengine::resultText(result.transaction);
        return;
    }

    // 16. Read-back of every change, never through a link.
    if (std::string first; !readsBack(gameDir, changes, first)) {
        // The transaction has already committed here, so a mismatch is reported and nothing is
        // rolled back.
        result.outcome = NotAsExpected;
        result.reason = ReadBack;
        result.message = trUtf8("The file does not look as expected: ") + first;
        return;
    }
    result.reason = Done;
    result.message.clear();
}

}  // namespace

// When executeSteps returns normally, its result stands. The catch block works out a result only
// for exceptions, and it must stay outside executeSteps so that the locks are free when the folder
// is examined.
void execute(RunResult& result, const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
             const std::string& kind, const std::string& label, const std::string& workPrefix,
             const std::string& snapshotPrefix, const std::vector<FileChange>& changes, const PlanCheckFn& planCheck,
             const Confirmation& confirmation, bool pruneOld, const RunOptions& options, const std::string& planId) {
    Reached reached;
    try {
        executeSteps(result, gameDir, snapshotDir, workRoot, kind, label, workPrefix, snapshotPrefix, changes,
                     planCheck, confirmation, pruneOld, options, planId, reached);
        return;
    } catch (...) {
        result.message = caughtText(std::current_exception());
    }
    // The engine, the folder's mutex and the work folder are released by now.
    // Before the apply began nothing in the game folder was changed; from then
    // on the result is what the folder shows.
    if (!reached.applying) {
        result.outcome = NotMade;
        // The stage is the last one entered. An exception thrown by the operation's plan check,
        // for example, is reported as NotMade with PlanDiffers.
        result.reason = reached.stage;
        return;
    }
    result.reason = Transaction;
    try {
        ChangeHooks hooks;
        hooks.processLister = options.processLister;
        hooks.fileOps = options.fileOps;
        // Asked before the journal is opened, because an unfinished change outranks what a single
        // journal says. 0 means nothing is pending, 1 becomes Interrupted, and other values become
        // Uncertain.
        const std::int32_t pending = unfinishedChangeState(gameDir, hooks);
        result.folderState = pending;
        if (pending != 0) {
            result.outcome = pending == 1 ? Interrupted : Uncertain;
            return;
        }
        CallFileOps files(options.fileOps);
        const txjournal::JournalInfo journal = txjournal::Journal::open(files.get(), gameDir, reached.transaction);
        const bool ended = journal.kind == txjournal::JournalKind::present;
        // A committed journal shows that the exception came after the change was complete. The
        // files are still read back, and if they fit, the exception's message is dropped and the
        // run counts as Verified.
        if (ended && journal.plan.state == txjournal::TxState::committed) {
            std::string first;
            if (readsBack(gameDir, changes, first)) {
                result.outcome = Verified;
                result.reason = Done;
                result.message.clear();
            } else {
                result.outcome = NotAsExpected;
                result.reason = ReadBack;
                result.message = trUtf8("The file does not look as expected: ") + first;
            }
        } else if (ended && journal.plan.state == txjournal::TxState::rolledBack) {
            result.outcome = Reversed;
        } else if (journal.kind == txjournal::JournalKind::none) {
            // No journal under this id means that the transaction never got as far as recording
            // itself.
            result.outcome = NotMade;
        } else {
            result.outcome = Uncertain;
        }
    } catch (...) {
        // Not even the folder could be asked: nothing is claimed about it.
        result.outcome = Uncertain;
    }
}

}  // namespace repair
