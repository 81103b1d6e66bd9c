/*
 * Decides whether a completed repair can be reversed, builds the reversing file changes and
 * carries them out. buildUndo() does the judging: it compares the journal, the transaction
 * register, the safety snapshot and the files as they are now, and gives either a refusal with a
 * message or a plan with a digest. planUndoFor() and planUndo() use it for previews. undo() builds
 * the plan afresh, goes on only when its digest equals the confirmed one, and passes the changes
 * to execute() with a callback that compares the engine's plan with them. No state is kept between
 * calls, so a preview can go stale and the digest is what shows it.
 */
#include "repair/ai_undo.h"

#include <optional>

#include "foundation/message.h"
#include "platform/pathrules.h"
#include "repair/ai_repair.h"
#include "repair/approval.h"
#include "repair/plan_check.h"
#include "repair/snapshot_road.h"
#include "txn/canonical_json.h"
#include "txn/path_policy.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

constexpr const char* kNoSuchRepair = "There is no such repair in the repair history.";
constexpr const char* kFolderUnreadable = "The game folder could not be read.";
constexpr const char* kRecordDamaged =
    "The record of this repair in the game folder is missing or damaged, so it cannot be undone.";
constexpr const char* kDisabledSuffix = ".disabled";

// The id becomes part of journal and snapshot paths, so it is limited to 1 to 64 ASCII letters,
// digits, '-' and '_', and may not begin with either sign. "ab_1" passes; "../x" and "_a" do not.
bool isRepairId(const std::string& id) {
    if (id.empty() || id.size() > 64 || id.front() == '-' || id.front() == '_') return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// The kind numbers used by the preview and change records: 1 creates, 2 removes, and a step type
// other than those two counts as a replace, 0.
std::int32_t stepKind(txengine::StepType type) {
    switch (type) {
        case txengine::StepType::create: return 1;
        case txengine::StepType::remove: return 2;
        default: return 0;
    }
}

// The repair's own steps in journal order, hex digits lower-cased.
std::vector<PreviewStep> journalSteps(const txengine::Plan& plan) {
    std::vector<PreviewStep> steps;
    for (const txengine::Step& s : plan.steps) {
        PreviewStep p;
        p.kind = stepKind(s.type);
        p.path = s.path;
        // One letter case lets buildUndo() compare digests with plain ==.
        p.beforeSha256 = platform::asciiLower(s.before);
        p.beforeSize = s.beforeSize;
        p.afterSha256 = platform::asciiLower(s.after);
        p.afterSize = s.afterSize;
        steps.push_back(std::move(p));
    }
    return steps;
}

// A journal that no longer reads because a file of its plan is now a link (the
// plan rules refuse a target reached through one): the first such file,
// found from the plan file's own step paths, or empty.
std::string stepNowALink(fileops::FileOps& ops, const fs::path& gameDir, const std::string& id) {
    // Journal::open has already turned this plan down, so its file is parsed directly and each
    // part is tested for its type before use. Each failure gives an empty string, on which
    // buildUndo() falls back to its general message about a damaged record.
    fileops::Bytes bytes;
    if (!ops.readFile(txjournal::planPath(gameDir, id), 67108864, bytes)) return {};
    txjournal::Json inner;
    std::string checksum;
    if (!txjournal::loadCanonical(std::string(bytes.begin(), bytes.end()), "plan", inner, checksum).ok()) return {};
    const auto steps = inner.find("steps");
    if (steps == inner.end() || !steps->is_array()) return {};
    for (const auto& step : *steps) {
        if (!step.is_object()) continue;
        const auto path = step.find("path");
        if (path == step.end() || !path->is_string()) continue;
        const std::string relative = path->get<std::string>();
        // The path comes from a plan that did not pass as a whole, so it is tested before it is
        // joined to the game folder.
        if (!isSafeRelativePath(relative)) continue;
        fs::path where;
        if (fix::checkPathTypes(gameDir, relative, where)) return relative;
    }
    return {};
}

// Returns the plan it was given, so that a caller can refuse in one statement. The digest is
// cleared, but what was filled in before the refusal, such as the label or the snapshot check,
// stays for the caller.
UndoPlan& refuse(UndoPlan& plan, const std::string& message) {
    plan.ok = false;
    plan.digest.clear();
    plan.message = message;
    return plan;
}

}  // namespace

// A disabled plugin is judged by the name it would have when enabled, and neither name may be one
// of the game's own files. "X.asi.DISABLED" has 14 characters; without the 9 of the suffix,
// "X.asi" is what isTogglablePlugin() sees.
bool isRestorablePluginFile(const std::string& path) {
    if (!isSafeRelativePath(path) || isGameOwnFile(path)) return false;
    const std::string lower = platform::asciiLower(path);
    const std::string suffix = kDisabledSuffix;
    // The strict size test keeps a path that is just ".disabled" from being cut to an empty name.
    if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string enabled = path.substr(0, path.size() - suffix.size());
        return !isGameOwnFile(enabled) && isTogglablePlugin(enabled);
    }
    return isTogglablePlugin(path);
}

bool isRestorableOivFile(const std::string& path) {
    if (!isSafeRelativePath(path)) return false;
    // Comes before the isGameOwnFile() test on purpose: a path under "mods/" is accepted whatever
    // that test would say. The folder's letter case does not matter, so "Mods/a" passes too.
    if (platform::asciiLower(path).rfind("mods/", 0) == 0) return true;
    return !isGameOwnFile(path);
}

// One setting that is editable, lies in the game folder and is not a controller setting is enough
// to accept its file. Both paths are upper-cased, so the scan may spell the file in another letter
// case.
bool isEditableKeyFile(const hotkeys::ScanResult& scan, const std::string& path) {
    if (!isSafeRelativePath(path) || isGameOwnFile(path)) return false;
    const std::string wanted = upperWide(path);
    for (const hotkeys::KeySetting& s : scan.settings) {
        if (s.editable && s.inGameFolder && (s.flags & hotkeys::kControllerFlag) == 0 && upperWide(s.file) == wanted)
            return true;
    }
    return false;
}

// The order of the tests matters: the id is checked before a path is made from it, and the journal
// is read first because the register, the snapshot and the files are all compared with its plan.
// Steps and changes are filled in only after every test has passed, and the digest comes last.
UndoPlan buildUndo(fileops::FileOps& ops, const fs::path& gameDir, const fs::path& snapshotDir,
                   const std::string& repairId) {
    UndoPlan plan;
    plan.id = repairId;
    if (!isRepairId(repairId)) return refuse(plan, trUtf8(kNoSuchRepair));
    if (!installationId(gameDir, plan.installation)) return refuse(plan, trUtf8(kFolderUnreadable));

    const txjournal::JournalInfo journal = txjournal::Journal::open(ops, gameDir, repairId);
    if (journal.kind != txjournal::JournalKind::present) {
        if (journal.kind == txjournal::JournalKind::damaged) {
            // Only a damaged journal is looked into further, so that the user learns which file is
            // in the way; a journal that is absent gets the general message.
            if (const std::string link = stepNowALink(ops, gameDir, repairId); !link.empty())
                return refuse(plan, trUtf8("A file of this repair is now a symbolic link, or lies in a folder that is "
                                           "one, so the repair cannot be undone: ") +
                                        link);
        }
        return refuse(plan, trUtf8(kRecordDamaged));
    }
    plan.kind = journal.plan.kind;
    plan.label = journal.plan.name;
    if (journal.plan.state != txjournal::TxState::committed)
        return refuse(plan, trUtf8("This repair was never completed, so there is nothing to undo."));
    const bool oiv = plan.kind == "oiv_install";
    if (plan.kind != "ai_repair" && !oiv) return refuse(plan, trUtf8("Only a completed AI repair can be undone."));

    const txregistry::Register reg = txregistry::loadRegister(ops, gameDir);
    // A register that did not load fully is treated as one without the entry, and the next test
    // refuses both.
    const std::optional<txregistry::Entry> entry =
        reg.condition == txregistry::kLoaded ? reg.find(repairId) : std::nullopt;
    // The register is a second record of the same transaction and must agree with the journal:
    // closed, committed, and with the same plan checksum. A journal whose plan was exchanged
    // afterwards fails here.
    if (!entry || entry->phase != txregistry::Phase::closed || entry->outcome != "committed" ||
        platform::asciiLower(entry->plan) != platform::asciiLower(journal.planChecksum))
        return refuse(plan, trUtf8(kRecordDamaged));

    // Filled at most once, and only when a replace step is not a plugin file, so most of the cost
    // of a scan is avoided where no key file is involved.
    std::optional<hotkeys::ScanResult> scan;
    for (const txengine::Step& step : journal.plan.steps) {
        bool restorable = false;
        if (oiv) {
            restorable = isRestorableOivFile(step.path);
        } else {
            restorable = isRestorablePluginFile(step.path);
            // A key file may only have been replaced. If the repair created or removed one, the
            // undo is refused.
            if (!restorable && step.type == txengine::StepType::replace) {
                if (!scan) scan = hotkeys::scan(gameDir, {});
                restorable = isEditableKeyFile(*scan, step.path);
            }
        }
        if (!restorable)
            return refuse(plan, trUtf8("This repair touched a file that AI Repair cannot restore: ") + step.path);
    }

    // The safety snapshot must belong to this transaction, plan and
    // installation and prove every saved copy.
    const txengine::Plan repairPlan = journal.plan;
    const fs::path snapshot = safetysnap::repairFolder(snapshotDir) / repairId;
    // Both values are filled in by checkForUndo() and go into the digest below, which ties the
    // user's confirmation to this very snapshot.
    std::string confirmed;
    std::int64_t created = 0;
    plan.snapshotCheck =
        safetysnap::checkForUndo(ops, gameDir, snapshot, repairPlan, plan.installation, &confirmed, &created);
    if (!plan.snapshotCheck.ok)
        return refuse(plan, trUtf8("The safety snapshot of this repair cannot be used to undo it.") + "\n" +
                                safetysnap::describeCheck(plan.snapshotCheck));

    // Nothing the repair wrote or removed may have changed since.
    plan.repairSteps = journalSteps(repairPlan);
    // The loop does not stop at the first difference, so the message can name all the changed
    // files at once.
    std::vector<std::string> changed;
    for (const PreviewStep& step : plan.repairSteps) {
        const GameFile now = inspectGameFile(ops, gameDir, step.path);
        // A path the repair removed must still be empty, so a file put there since counts as a
        // change. For the other kinds a regular file must be there, with the size and digest the
        // repair left.
        const bool same = step.kind == 2 ? now.state == GameFile::missing
                                         : now.state == GameFile::file && now.size == step.afterSize &&
                                               now.sha256 == step.afterSha256;
        if (!same) changed.push_back(step.path);
    }
    if (!changed.empty()) {
        std::string message =
            trUtf8("These files have changed since the repair, so it cannot be undone. Nothing is overwritten:");
        for (const std::string& path : changed) message += "\n  " + path;
        return refuse(plan, message);
    }

    // The undo: the repair's steps from the last to the first, each reversed.
    std::string text = "vintrel-ai-repair-undo\t1\n";
    // One item per line in a fixed order. Changing the order, the form or the items gives other
    // digests, so a confirmation made with the former layout is no longer accepted.
    text += repairId + "\n";
    text += plan.installation + "\n";
    text += safetysnap::planDigest(repairPlan) + "\n";
    text += confirmed + "\n";
    text += std::to_string(created) + "\n";
    for (auto it = plan.repairSteps.rbegin(); it != plan.repairSteps.rend(); ++it) {
        PreviewStep step;
        step.path = it->path;
        // Before and after trade places: a replace that took a file from 100 to 120 bytes becomes
        // one from 120 to 100.
        step.beforeSha256 = it->afterSha256;
        step.beforeSize = it->afterSize;
        step.afterSha256 = it->beforeSha256;
        step.afterSize = it->beforeSize;
        switch (it->kind) {
            case 1:  // created by the repair: removed again
                step.kind = 2;
                // A removed file has no state afterwards, so the fields are emptied whatever the
                // journal recorded; the opposite case below does the same for the state before.
                step.afterSha256.clear();
                step.afterSize = 0;
                break;
            case 2:  // removed by the repair: brought back from the saved copy
                step.kind = 1;
                step.beforeSha256.clear();
                step.beforeSize = 0;
                break;
            default: step.kind = 0; break;
        }
        if (step.kind != 2) step.source = "files/" + step.path;

        FileChange change;
        copyChangeState(change, step);
        // The same saved copy as step.source, which is relative to the snapshot folder, but with
        // the full path.
        if (step.kind != 2) change.source = snapshot / "files" / fs::path(step.path);

        // Must come before the move below, which may leave the step's strings empty. The source is
        // left out of the line because it follows from the path.
        text += stepLine(step.kind, step.path, step.beforeSha256, step.beforeSize, step.afterSha256, step.afterSize);
        plan.steps.push_back(std::move(step));
        plan.changes.push_back(std::move(change));
    }

    plan.snapshotCreated = created;
    plan.digest = textDigest(text);
    // An undo without a digest could not be confirmed, since undo() refuses an empty one.
    if (plan.digest.empty()) return refuse(plan, trUtf8(kFolderUnreadable));
    plan.ok = true;
    plan.message.clear();
    return plan;
}

UndoPlan planUndoFor(const fs::path& gameDir, const fs::path& snapshotDir, const std::string& repairId,
                     const RunOptions& options) {
    return buildOrRefuse<UndoPlan>([&] {
        CallFileOps files(options.fileOps);
        return buildUndo(files.get(), gameDir, snapshotDir, repairId);
    });
}

std::vector<RepairHistoryEntry> planUndo(const fs::path& gameDir, const fs::path& snapshotDir,
                                         const RunOptions& options) {
    std::vector<RepairHistoryEntry> history;
    CallFileOps files(options.fileOps);
    fileops::FileOps& ops = files.get();
    std::string installation;
    // An empty history is also what the caller gets when the game folder or the snapshot list
    // cannot be read.
    if (!installationId(gameDir, installation)) return history;
    std::vector<safetysnap::ListEntry> snapshots;
    if (!safetysnap::list(ops, snapshotDir, snapshots)) return history;

    for (const safetysnap::ListEntry& listed : snapshots) {
        // The snapshot list may cover several installations; only entries with a sound manifest
        // that belong to this one are followed to their journal.
        if (!listed.manifestOk || listed.installation != installation) continue;
        const txjournal::JournalInfo journal = txjournal::Journal::open(ops, gameDir, listed.transaction);
        if (journal.kind != txjournal::JournalKind::present ||
            journal.plan.state != txjournal::TxState::committed)
            continue;
        const std::string& kind = journal.plan.kind;
        if (kind != "ai_repair" && kind != "ai_repair_undo" && kind != "oiv_install") continue;

        RepairHistoryEntry entry;
        entry.id = listed.transaction;
        entry.kind = kind;
        entry.label = journal.plan.name;
        entry.created = listed.created;
        entry.steps = journalSteps(journal.plan);
        if (kind == "ai_repair_undo") {
            entry.message = trUtf8("This is an undo. It cannot itself be undone.");
        } else {
            // Runs the same tests as undo(), including the look at each file of the repair, so the
            // answer is what undo() would decide at this moment. The price is a full pass per
            // repair.
            const UndoPlan preview =
                buildOrRefuse<UndoPlan>([&] { return buildUndo(ops, gameDir, snapshotDir, listed.transaction); });
            entry.undoable = preview.ok;
            entry.message = preview.message;
        }
        history.push_back(std::move(entry));
    }
    // A repair that an undo has put back says so, rather than why it cannot
    // be undone once more (its files no longer hold what it wrote).
    const std::string undoPrefix = "Undo AI Repair ";
    // A second pass over the finished list, so an undo may stand before or after its repair.
    for (const RepairHistoryEntry& undo : history) {
        if (undo.kind != "ai_repair_undo" || undo.label.rfind(undoPrefix, 0) != 0) continue;
        // "Undo AI Repair r7" yields "r7", the id that undo() put at the end of the name.
        const std::string undoneId = undo.label.substr(undoPrefix.size());
        // The undo must not be older than the repair: an undo made at 60 marks a repair made at
        // 50, one made at 40 does not.
        for (RepairHistoryEntry& entry : history)
            if (entry.kind == "ai_repair" && entry.id == undoneId && entry.created <= undo.created) {
                entry.undoable = false;
                entry.undone = true;
                entry.message = trUtf8("This repair was undone.");
            }
    }
    return history;
}

RunResult undo(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
               const std::string& repairId, const std::string& confirmedDigest, const RunOptions& options) {
    RunResult result;
    result.isUndo = true;
    const auto refused = [&](const std::string& message) {
        result.outcome = NotMade;
        result.reason = PreviewChanged;
        result.message = message;
        return result;
    };
    // Built anew instead of taken from the caller, because files may have changed since the
    // preview was shown.
    const UndoPlan preview = buildOrRefuse<UndoPlan>([&] {
        CallFileOps files(options.fileOps);
        return buildUndo(files.get(), gameDir, snapshotDir, repairId);
    });
    if (!preview.ok) return refused(preview.message);
    // preview.digest is compared as it is, so only the confirmed text is lower-cased.
    if (confirmedDigest.empty() || platform::asciiLower(confirmedDigest) != preview.digest)
        return refused(
            trUtf8("The files or the repair history have changed since you confirmed. Confirm the undo again."));

    // Refers into preview, which therefore has to outlive the execute() call and its callback.
    const std::vector<FileChange>& changes = preview.changes;
    const PlanCheckFn sameSteps = [&changes](const txengine::Plan& plan) { return matchesApprovedSteps(changes, plan); };
    // planUndo() recognises an undo by this kind and by a name that starts with "Undo AI Repair "
    // directly followed by the id. Change them only together with that search, or undone repairs
    // will no longer be marked as undone.
    execute(result, gameDir, snapshotDir, workRoot, "ai_repair_undo", "Undo AI Repair " + repairId,
            "ai_undo_" + repairId, "before_ai_undo_", changes, sameSteps,
            Confirmation{preview.installation, preview.digest}, false, options, "");
    return result;
}

}  // namespace repair
