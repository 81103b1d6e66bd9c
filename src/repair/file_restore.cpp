/*
 * Restores one or several files of a game folder from a snapshot, in two rounds. The plan
 * functions build a preview with a digest for the user to confirm; the restore functions build the
 * same preview again from disk, compare its digest with the confirmed one, and only then pass the
 * changes to execute. Both rounds go through RestoreSource::build, which proves the saved copy,
 * inspects the present file and yields a PreviewStep for the digest and a matching FileChange for
 * the executor. Whatever changes a step between the rounds changes the digest, so the restore is
 * refused and has to be confirmed again.
 */
#include "repair/file_restore.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/pathrules.h"
#include "repair/approval.h"
#include "repair/snapshot_road.h"
#include "snapshots/snapshot_manager.h"
#include "txn/path_policy.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

// What one preview build reads once for all its files: the game folder's
// state and the snapshot's manifest.
class RestoreSource {
public:
    // Reads nothing yet. The snapshot is opened by the first build call, where a failure can be
    // turned into a refusal with a message. `ops` is held by reference and has to outlive this
    // object.
    RestoreSource(fileops::FileOps& ops, const fs::path& gameDir, const fs::path& snapshotDir,
                  const std::string& snapshotName)
        : ops_(ops), gameDir_(gameDir), snapshotDir_(snapshotDir), name_(snapshotName) {}

    // One file's preview; `same` tells a refusal because the file is already as saved.
    bool build(const std::string& path, std::string& installation, PreviewStep& step, FileChange& change,
               std::string& message, bool& same) {
        // Cleared first because the caller uses it to tell a harmless refusal from a real one;
        // only the branch for an identical file sets it.
        same = false;
        const auto refuse = [&](const std::string& text) {
            message = text;
            return false;
        };
        if (!isRestorableFile(path)) return refuse(trUtf8("This file cannot be restored by the program: ") + path);
        if (!isLegacyGameExe(gameDir_)) return refuse(trUtf8("The folder is not a GTA V Legacy installation."));
        if (!installationId(gameDir_, installation)) return refuse(trUtf8("The game folder could not be read."));
        // Neither folder may contain the other. This is stricter than the executor, which refuses
        // only a snapshot folder inside the game folder.
        if (snapshotDir_.empty() || isSameOrInside(snapshotDir_, gameDir_) || isSameOrInside(gameDir_, snapshotDir_))
            return refuse(trUtf8("The snapshot folder must not be inside the game folder."));

        fs::path saved;
        std::uint64_t savedSize = 0;
        std::string manifestSha, entryPath, error;
        try {
            // Runs once for a whole list of files. If opening throws, `copies_` stays null, so the
            // next call tries again from the start instead of using a half-opened snapshot.
            if (!copies_) {
                store_ = std::make_unique<SnapshotManager>(gameDir_, snapshotDir_);
                copies_ = std::make_unique<SavedCopies>(*store_, name_);
            }
            // The content is proved below by the one hash this preview takes.
            if (!copies_->find(path, false, saved, savedSize, manifestSha, error, &entryPath)) return refuse(error);
        } catch (const std::exception& e) {
            return refuse(e.what());
        }
        Sha256Digest digest{};
        std::uint64_t size = 0;
        if (!ops_.hashFile(saved, nullptr, digest, &size) || size != savedSize)
            return refuse(trUtf8("The saved copy in the snapshot could not be read: ") + path);
        const std::string afterSha = sha256ToHex(digest);
        // An empty `manifestSha` means that there is no recorded hash to compare with; the size
        // check above is then the only test of the saved copy.
        if (!manifestSha.empty() && afterSha != manifestSha)
            return refuse(trUtf8("The saved copy in the snapshot has changed since the snapshot was taken: ") +
                          entryPath);

        const GameFile current = inspectGameFile(ops_, gameDir_, path, &folders_);
        step = PreviewStep{};
        switch (current.state) {
            // With no file in place the restore becomes a create. The before side keeps the empty
            // values of the fresh PreviewStep, as a create has none.
            case GameFile::missing: step.kind = 1; break;
            case GameFile::notChangeable:
                return refuse(trUtf8("The file in the game folder cannot be replaced: ") + path);
            case GameFile::unreadable:
                return refuse(trUtf8("The file could not be read, or another program is writing to it: ") + path);
            case GameFile::file:
                if (current.sha256 == afterSha && current.size == size) {
                    // Lets buildFilesRestore skip this file and carry on, where any other refusal
                    // ends the whole list. For a single file it is simply a refusal.
                    same = true;
                    return refuse(trUtf8(
                        "The file in the game folder is already the same as in the snapshot. Nothing needs to be "
                        "restored."));
                }
                step.kind = 0;
                step.beforeSha256 = current.sha256;
                step.beforeSize = current.size;
                break;
        }
        // The path comes from the inspection of the game folder, while `source` below keeps the
        // path that was asked for: snapshot "S1" and "mods/a.dll" give "S1/mods/a.dll".
        step.path = current.path;
        step.afterSha256 = afterSha;
        step.afterSize = size;
        step.source = name_ + "/" + path;
        // The change repeats the step field by field, so that what is executed is what the digest
        // covers. A field added to one that affects the restore has to be carried into the other
        // and into the digest line.
        change = FileChange{};
        change.kind = step.kind;
        change.path = step.path;
        change.beforeSha256 = step.beforeSha256;
        change.beforeSize = step.beforeSize;
        change.afterSha256 = step.afterSha256;
        change.afterSize = step.afterSize;
        // Points straight into the snapshot. The executor makes its own copy and checks it against
        // `afterSha256`, so a saved file that changes after this preview is still caught.
        change.source = saved;
        return true;
    }

private:
    fileops::FileOps& ops_;
    fs::path gameDir_;
    fs::path snapshotDir_;
    std::string name_;
    // Has to stay above `copies_`, which is built on the manager it points to: members are
    // destroyed in reverse order, so the manager goes last.
    std::unique_ptr<SnapshotManager> store_;
    std::unique_ptr<SavedCopies> copies_;
    FolderNames folders_;  // the game folder's folders, each read once for all the files
};

std::string line(const PreviewStep& s) {
    return stepLine(s.kind, s.path, s.beforeSha256, s.beforeSize, s.afterSha256, s.afterSize);
}

// An empty confirmation does not match, whatever the digest is. Only the confirmed side is
// lower-cased, so `digest` has to be lower-case already.
bool sameDigest(const std::string& confirmed, const std::string& digest) {
    return !confirmed.empty() && platform::asciiLower(confirmed) == digest;
}

}  // namespace

// The snapshot's own records are excluded only as whole paths at its top: "mods/snapshot.info" is
// not caught by these comparisons.
bool isRestorableFile(const std::string& path) {
    return isSafeRelativePath(path) && !isGameOwnFile(path) && path != "snapshot.manifest" &&
           path != "snapshot.incomplete" && path != "snapshot.info";
}

FileRestorePlan buildFileRestore(fileops::FileOps& fileOps, const fs::path& gameDir, const fs::path& snapshotDir,
                                 const std::string& snapshotName, const std::string& path, FileChange& change) {
    FileRestorePlan plan;
    plan.snapshot = snapshotName;
    plan.path = path;
    RestoreSource source(fileOps, gameDir, snapshotDir, snapshotName);
    PreviewStep step;
    bool same = false;
    if (!source.build(path, plan.installation, step, change, plan.message, same)) return plan;
    // The first line differs from the one used for several files, so a digest confirmed for one
    // kind of preview cannot pass for the other. A change to this text makes digests confirmed
    // earlier fail.
    const std::string digest =
        textDigest("vintrel-file-restore\t1\n" + plan.installation + "\n" + snapshotName + "\n" + line(step));
    if (digest.empty()) {
        plan.message = trUtf8("The game folder could not be read.");
        return plan;
    }
    plan.step = std::move(step);
    plan.digest = digest;
    plan.ok = true;
    return plan;
}

FilesRestorePlan buildFilesRestore(fileops::FileOps& fileOps, const fs::path& gameDir, const fs::path& snapshotDir,
                                   const std::string& snapshotName, const std::vector<std::string>& paths,
                                   std::vector<FileChange>& changes) {
    FilesRestorePlan plan;
    plan.snapshot = snapshotName;
    changes.clear();
    // All or nothing: steps and changes gathered so far are dropped, so a refused plan cannot be
    // carried out in part. `plan.unchanged` is left as it is.
    const auto refuse = [&](const std::string& message) {
        plan.ok = false;
        plan.digest.clear();
        plan.paths.clear();
        plan.steps.clear();
        changes.clear();
        plan.message = message;
        return plan;
    };
    std::vector<std::string> sorted = paths;
    // Sorting makes the digest independent of the order in which files were chosen, and exact
    // repeats are dropped: "b", "a", "b" becomes "a", "b". The limit below counts what is left.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.empty()) return refuse(trUtf8("No file was chosen."));
    if (sorted.size() > kMaxRestoreFiles) return refuse(trUtf8("Too many files at once. Restore the whole snapshot instead."));
    {
        std::vector<std::pair<std::string, std::size_t>> folded;
        folded.reserve(sorted.size());
        // Finds paths that differ only in ASCII case and would name one file twice. "A.dll" and
        // "a.dll" both survive the exact comparison above but fold to the same text; the index
        // leads back to the spelling for the message, here "a.dll", the later in sorted order.
        for (std::size_t i = 0; i < sorted.size(); ++i) folded.emplace_back(platform::asciiLower(sorted[i]), i);
        std::sort(folded.begin(), folded.end());
        for (std::size_t i = 1; i < folded.size(); ++i) {
            if (folded[i].first == folded[i - 1].first)
                return refuse(trUtf8("The same file was chosen twice: ") +
                              sorted[std::max(folded[i].second, folded[i - 1].second)]);
        }
    }
    RestoreSource source(fileOps, gameDir, snapshotDir, snapshotName);
    std::string text;
    for (const std::string& path : sorted) {
        std::string installation, message;
        PreviewStep step;
        FileChange change;
        bool same = false;
        if (!source.build(path, installation, step, change, message, same)) {
            if (same) {
                plan.unchanged.push_back(path);
                continue;
            }
            return refuse(message);
        }
        // The first file that needs restoring sets the installation id and the others must agree
        // with it, because the digest and the confirmation carry just one.
        if (plan.installation.empty()) {
            plan.installation = installation;
        } else if (installation != plan.installation) {
            return refuse(trUtf8("The game folder could not be read."));
        }
        // The line has to be taken before the step is moved away. From here `paths`, `steps` and
        // `changes` grow together, so one index means the same file in all three.
        text += line(step);
        plan.paths.push_back(path);
        plan.steps.push_back(std::move(step));
        changes.push_back(std::move(change));
    }
    if (plan.steps.empty())
        return refuse(trUtf8(
            "Every chosen file in the game folder is already the same as in the snapshot. Nothing needs to be "
            "restored."));
    // Files that are already the same are not in this text. If one of them is altered before the
    // restore, it turns into a step, the digest changes and the confirmation no longer holds.
    const std::string digest =
        textDigest("vintrel-files-restore\t1\n" + plan.installation + "\n" + snapshotName + "\n" + text);
    if (digest.empty()) return refuse(trUtf8("The game folder could not be read."));
    plan.digest = digest;
    plan.message.clear();
    plan.ok = true;
    return plan;
}

FileRestorePlan planFileRestore(const fs::path& gameDir, const fs::path& snapshotDir, const std::string& snapshotName,
                                const std::string& path, const RunOptions& options) {
    return buildOrRefuse<FileRestorePlan>([&] {
        CallFileOps files(options.fileOps);
        // Needed only to satisfy the builder and then thrown away; restoreFile builds its change
        // afresh.
        FileChange change;
        return buildFileRestore(files.get(), gameDir, snapshotDir, snapshotName, path, change);
    });
}

FilesRestorePlan planFilesRestore(const fs::path& gameDir, const fs::path& snapshotDir,
                                  const std::string& snapshotName, const std::vector<std::string>& paths,
                                  const RunOptions& options) {
    return buildOrRefuse<FilesRestorePlan>([&] {
        CallFileOps files(options.fileOps);
        std::vector<FileChange> changes;
        return buildFilesRestore(files.get(), gameDir, snapshotDir, snapshotName, paths, changes);
    });
}

RunResult restoreFile(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                      const std::string& snapshotName, const std::string& path, const std::string& confirmedDigest,
                      const RunOptions& options) {
    RunResult result;
    result.isFileRestore = true;
    // Sized to one element up front so that the builder can write into changes[0]. It is used only
    // if the plan is ok.
    std::vector<FileChange> changes(1);
    const FileRestorePlan plan = buildOrRefuse<FileRestorePlan>([&] {
        CallFileOps files(options.fileOps);
        return buildFileRestore(files.get(), gameDir, snapshotDir, snapshotName, path, changes[0]);
    });
    // Covers both early returns below; it is put back to Done before execute, which then sets its
    // own reason.
    result.reason = PreviewChanged;
    if (!plan.ok) {
        result.message = plan.message;
        return result;
    }
    if (!sameDigest(confirmedDigest, plan.digest)) {
        result.message = trUtf8("The file or the snapshot has changed since you confirmed. Confirm the restore again.");
        return result;
    }
    result.reason = Done;
    // The empty plan id at the end skips the once-only check, so the same file may be restored any
    // number of times. The lambda holds `changes` by reference, which is fine because execute
    // calls it before returning.
    execute(result, gameDir, snapshotDir, workRoot, "file_restore", "Restore file from snapshot " + snapshotName,
            "file_restore", "before_file_restore_", changes,
            [&changes](const txengine::Plan& p) { return matchesApprovedSteps(changes, p); },
            Confirmation{plan.installation, plan.digest}, true, options, {});
    return result;
}

RunResult restoreFiles(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                       const std::string& snapshotName, const std::vector<std::string>& paths,
                       const std::string& confirmedDigest, const RunOptions& options) {
    RunResult result;
    // Until the plan is accepted this is the number of files asked for, so a refusal reports that.
    // Later it becomes the number of changes: five chosen files of which two are already the same
    // end up as 3.
    result.restoredFileCount = paths.size();
    std::vector<FileChange> changes;
    const FilesRestorePlan plan = buildOrRefuse<FilesRestorePlan>([&] {
        CallFileOps files(options.fileOps);
        return buildFilesRestore(files.get(), gameDir, snapshotDir, snapshotName, paths, changes);
    });
    result.reason = PreviewChanged;
    if (!plan.ok) {
        result.message = plan.message;
        return result;
    }
    if (!sameDigest(confirmedDigest, plan.digest)) {
        result.message =
            trUtf8("The files or the snapshot have changed since you confirmed. Confirm the restore again.");
        return result;
    }
    result.reason = Done;
    result.restoredFileCount = changes.size();
    // `changes` is in the sorted order of the preview, and the plan check relies on the engine's
    // steps keeping that order.
    execute(result, gameDir, snapshotDir, workRoot, "file_restore", "Restore files from snapshot " + snapshotName,
            "file_restore", "before_file_restore_", changes,
            [&changes](const txengine::Plan& p) { return matchesApprovedSteps(changes, p); },
            Confirmation{plan.installation, plan.digest}, true, options, {});
    return result;
}

}  // namespace repair
