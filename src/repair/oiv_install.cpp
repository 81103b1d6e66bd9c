/*
 * Turns a package's write plan into a list of file changes with a digest over them, and runs the
 * changes once the caller hands back that digest. buildOivInstall does the judging and comparing.
 * planOivInstall calls it for display, while installOiv calls it again on the disk as it is by
 * then and passes the fresh list to execute. Nothing is kept between the two calls, so what goes
 * into the digest text decides which differences force a new confirmation.
 */
#include "repair/oiv_install.h"

#include <set>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/pathrules.h"
#include "repair/ai_undo.h"
#include "repair/approval.h"
#include "repair/snapshot_road.h"
#include "txn/path_policy.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

// Common form for rebuilt archives, plain files and deletions. `source` is empty when `remove` is
// set; otherwise it names the work file that holds the new content.
struct Entry {
    std::string target;
    fs::path source;
    bool remove = false;
};

}  // namespace

OivInstallPlan buildOivInstall(fileops::FileOps& fileOps, const fs::path& gameDir, const fs::path& snapshotDir,
                               const std::string& packageName, const oiv::WritePlan& writePlan,
                               std::vector<FileChange>& changes) {
    OivInstallPlan plan;
    plan.packageName = packageName;
    changes.clear();
    // A refusal clears steps, digest and changes together, so a failure halfway through the loop
    // below leaves no partial list that a caller could run. An installation id that was already
    // read stays in the plan.
    const auto refuse = [&](const std::string& message) {
        plan.ok = false;
        plan.steps.clear();
        plan.digest.clear();
        changes.clear();
        plan.message = message;
        return plan;
    };
    if (!isLegacyGameExe(gameDir)) return refuse(trUtf8("The folder is not a GTA V Legacy installation."));
    if (!installationId(gameDir, plan.installation)) return refuse(trUtf8("The game folder could not be read."));
    // Nesting is refused in both directions: snapshots inside the game folder, and a game folder
    // inside the snapshot folder. An empty snapshot path ends here too.
    if (snapshotDir.empty() || isSameOrInside(snapshotDir, gameDir) || isSameOrInside(gameDir, snapshotDir))
        return refuse(trUtf8("The snapshot folder must not be inside the game folder."));

    // The order is archives, then files, then deletions. It carries over to the steps and to the
    // digest text, so reordering the entries would change the digest although the files stay the
    // same.
    std::vector<Entry> entries;
    for (const auto& archive : writePlan.rebuilds) entries.push_back({archive.target, archive.workFile, false});
    for (const auto& file : writePlan.files) entries.push_back({file.target, file.source, false});
    for (const auto& target : writePlan.deletes) entries.push_back({target, {}, true});
    if (entries.empty()) return refuse(trUtf8("The package changes nothing in this game folder."));

    // Every target is judged before any file is opened.
    std::set<std::string> seen;
    for (const Entry& entry : entries) {
        if (!isRestorableOivFile(entry.target))
            return refuse(trUtf8("This file cannot be changed by the program: ") + entry.target);
        // The set spans all three groups, so a target that is both written and deleted is refused
        // as well. "Data/A.rpf" and "data/a.rpf" share one key and count as the same file.
        if (!seen.insert(platform::asciiLower(entry.target)).second)
            return refuse(trUtf8("The package changes the same file twice: ") + entry.target);
        if (!entry.remove && (entry.source.empty() || isSameOrInside(entry.source, gameDir)))
            return refuse(trUtf8("The working folder must be outside the game folder."));
    }

    // Installation id and package name open the digest text, so a digest confirmed for another
    // game folder or package does not fit here even when the file steps are equal.
    std::string text = "vintrel-oiv-install\t1\n" + plan.installation + "\n" + packageName + "\n";
    for (const Entry& entry : entries) {
        FileChange change;
        if (!entry.remove) {
            Sha256Digest digest{};
            std::uint64_t size = 0;
            // The work file is hashed on each build, so content altered between preview and
            // installation leads to a different digest and is caught there.
            if (!fileOps.hashFile(entry.source, nullptr, digest, &size))
                return refuse(trUtf8("The file could not be read, or another program is writing to it: ") +
                              pathText(entry.source));
            change.afterSha256 = sha256ToHex(digest);
            change.afterSize = size;
            change.source = entry.source;
        }
        const GameFile current = inspectGameFile(fileOps, gameDir, entry.target);
        change.path = current.path;
        switch (current.state) {
            case GameFile::missing:
                // Deleting a file that is already gone is no change. The `continue` belongs to the
                // loop, not the switch, so the entry reaches neither the steps nor the digest.
                if (entry.remove) continue;
                change.kind = 1;
                break;
            case GameFile::notChangeable:
                return refuse(trUtf8("The file in the game folder cannot be replaced: ") + entry.target);
            case GameFile::unreadable:
                return refuse(trUtf8("The file could not be read, or another program is writing to it: ") +
                              entry.target);
            case GameFile::file:
                change.beforeSha256 = current.sha256;
                change.beforeSize = current.size;
                if (entry.remove) {
                    change.kind = 2;
                } else if (current.sha256 == change.afterSha256 && current.size == change.afterSize) {
                    // Already in place, so the entry is dropped. If one of three files matches in
                    // hash and size and the other two differ, the plan has two steps.
                    continue;
                } else {
                    change.kind = 0;
                }
                break;
        }
        PreviewStep step;
        step.kind = change.kind;
        step.path = change.path;
        step.beforeSha256 = change.beforeSha256;
        step.beforeSize = change.beforeSize;
        step.afterSha256 = change.afterSha256;
        step.afterSize = change.afterSize;
        step.source = packageName;
        // The line holds kind, path, hashes and sizes but not the path of the work file. Another
        // work folder with the same content keeps the digest, while a changed byte on either side
        // breaks it.
        text += stepLine(step.kind, step.path, step.beforeSha256, step.beforeSize, step.afterSha256, step.afterSize);
        plan.steps.push_back(std::move(step));
        // Step and change are added together, so the same index in `plan.steps` and `changes`
        // means the same file.
        changes.push_back(std::move(change));
    }
    // There were entries, but each one was dropped above as already done.
    if (changes.empty())
        return refuse(trUtf8("The game folder is already as the package would leave it. Nothing needs to be installed."));
    plan.digest = textDigest(text);
    if (plan.digest.empty()) return refuse(trUtf8("The game folder could not be read."));
    plan.message.clear();
    plan.ok = true;
    return plan;
}

OivInstallPlan planOivInstall(const fs::path& gameDir, const fs::path& snapshotDir, const std::string& packageName,
                              const oiv::WritePlan& writePlan, const RunOptions& options) {
    // The change list is local and is thrown away, because it describes the disk only at this
    // moment; installOiv makes its own.
    return buildOrRefuse<OivInstallPlan>([&] {
        CallFileOps files(options.fileOps);
        std::vector<FileChange> changes;
        return buildOivInstall(files.get(), gameDir, snapshotDir, packageName, writePlan, changes);
    });
}

RunResult installOiv(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                     const std::string& packageName, const oiv::WritePlan& writePlan,
                     const std::string& confirmedDigest, const RunOptions& options) {
    RunResult result;
    result.isOivInstall = true;
    std::vector<FileChange> changes;
    const OivInstallPlan plan = buildOrRefuse<OivInstallPlan>([&] {
        CallFileOps files(options.fileOps);
        return buildOivInstall(files.get(), gameDir, snapshotDir, packageName, writePlan, changes);
    });
    // A plan that can no longer be built counts as a changed preview too, but it keeps the
    // builder's own message.
    if (!plan.ok) {
        result.reason = PreviewChanged;
        result.message = plan.message;
        return result;
    }
    // An empty confirmation is refused before the comparison. The confirmed digest may be in upper
    // case, but plan.digest is compared as it stands.
    if (confirmedDigest.empty() || platform::asciiLower(confirmedDigest) != plan.digest) {
        result.reason = PreviewChanged;
        result.message =
            trUtf8("The files or the package have changed since you confirmed. Confirm the installation again.");
        return result;
    }
    // The callback compares a transaction plan with `changes`, which it holds by reference, so the
    // list must stay alive and unaltered for as long as execute may call it.
    execute(result, gameDir, snapshotDir, workRoot, "oiv_install", "Install OpenIV package " + packageName,
            "oiv_install", "before_oiv_install_", changes,
            [&changes](const txengine::Plan& p) { return matchesApprovedSteps(changes, p); },
            Confirmation{plan.installation, plan.digest}, true, options, {});
    return result;
}

}  // namespace repair
