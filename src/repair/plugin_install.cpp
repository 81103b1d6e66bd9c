/*
 * Copies a set of outside files into the game folder as one transaction and keeps the install
 * ledger in step with it. The items are tested first, without touching the ledger; then the folder
 * lock is taken, the ledger loaded and each file compared with what is in place. Backups and the
 * journal entry are written before execute runs, and the record is committed only after it. A
 * failure between the first backup and the transaction discards the pending record, and so does a
 * transaction that was not made or was reversed.
 */
#include "repair/plugin_install.h"

#include <memory>
#include <set>

#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "game/install_ledger.h"
#include "platform/pathrules.h"
#include "repair/approval.h"
#include "repair/plan_check.h"
#include "repair/preview.h"
#include "txn/path_policy.h"

namespace fs = std::filesystem;

namespace repair {
namespace {

// The lower-cased text before the last ".", or "" when the last "." is not in the file name.
std::string stemOf(const std::string& lower) {
    // The folder stays part of the result: "plugins/foo.dll" gives "plugins/foo". For
    // "my.mod/readme" the last dot belongs to the folder, so the result is empty.
    const auto dot = lower.rfind('.');
    const auto slash = lower.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return lower.substr(0, dot);
}

}  // namespace

// Accepts a plugin file, or a settings file that has the same folder and base name as a plugin in
// the same installation. "scripts/Foo.ini" passes next to "scripts/foo.dll", but "plugins/foo.ini"
// does not.
bool isInstallableFile(const InstallItem& item, const std::vector<std::string>& targets) {
    if (isPluginFile(item.target)) return true;
    const std::string lower = platform::asciiLower(item.target);
    const auto dot = lower.rfind('.');
    const auto slash = lower.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = lower.substr(dot);
    if (ext != ".ini" && ext != ".xml" && ext != ".json") return false;
    const std::string stem = lower.substr(0, dot);
    for (const std::string& target : targets) {
        // The target must itself be a plugin file, so two settings files cannot vouch for each
        // other.
        if (isPluginFile(target) && stemOf(platform::asciiLower(target)) == stem) return true;
    }
    return false;
}

RunResult installPlugin(const fs::path& gameDir, const fs::path& snapshotDir, const fs::path& workRoot,
                        const InstallInfo& info, const std::vector<InstallItem>& items, const RunOptions& options) {
    RunResult result;
    result.isPluginInstall = true;
    // Returns a copy of `result`, so each refusal can be a single return statement and keeps
    // isPluginInstall set.
    const auto refuse = [&](std::int32_t reason, const std::string& message) {
        result.outcome = NotMade;
        result.reason = reason;
        result.message = message;
        return result;
    };

    if (items.empty()) return refuse(RequestRefused, trUtf8("There is nothing to install."));
    std::vector<std::string> targets;
    targets.reserve(items.size());
    // All targets are gathered before the first test, because a settings file may stand ahead of
    // its plugin in the list.
    for (const InstallItem& item : items) targets.push_back(item.target);
    std::set<std::string> seen;
    for (const InstallItem& item : items) {
        if (!isSafeRelativePath(item.target) || isGameOwnFile(item.target) || !isInstallableFile(item, targets))
            return refuse(RequestRefused, trUtf8("This file cannot be installed by the program: ") + item.target);
        // Compared in lower case, since Windows treats "A.dll" and "a.dll" as one file; two steps
        // for it would contradict each other.
        if (!seen.insert(platform::asciiLower(item.target)).second)
            return refuse(RequestRefused, trUtf8("The same file is in the installation twice: ") + item.target);
        // A source inside the game folder could be one of the files this installation replaces.
        if (item.source.empty() || isSameOrInside(item.source, gameDir))
            return refuse(RequestRefused, trUtf8("The file to install must be outside the game folder: ") + item.target);
    }
    if (!isLegacyGameExe(gameDir)) return refuse(PreviewChanged, trUtf8("The folder is not a GTA V Legacy installation."));
    fs::path where;
    if (fix::linkOnTheWay(gameDir, where))
        return refuse(PreviewChanged, trUtf8("The game folder is reached through a link. Nothing was changed."));
    // Tested for each item, as every target can lead through different folders.
    for (const InstallItem& item : items) {
        if (fix::checkPathTypes(gameDir, item.target, where))
            return refuse(PreviewChanged,
                          trUtf8("A folder on the way to the file is a link to another place: ") + item.target);
    }
    if (snapshotDir.empty() || isSameOrInside(snapshotDir, gameDir) || isSameOrInside(gameDir, snapshotDir))
        return refuse(PreviewChanged, trUtf8("The snapshot folder must not be inside the game folder."));
    std::string installation;
    if (!installationId(gameDir, installation)) return refuse(PreviewChanged, trUtf8("The game folder could not be read."));

    // Held until the return: a snapshot, a restore or another installation
    // of this folder cannot run meanwhile. The executor takes it again.
    std::string lockProblem;
    std::unique_ptr<FolderLock> mutex = tryLockGameFolder(gameDir, lockProblem);
    // lockProblem tells why there is no lock: the general busy text is exchanged for one that fits
    // an installation, any other text is passed on.
    if (!mutex)
        return refuse(ProgramsRunning, lockProblem == folderBusyMessage()
                                           ? trUtf8("Another change to the game folder is running. Nothing was changed.")
                                           : lockProblem);

    CallFileOps files(options.fileOps);
    fileops::FileOps& ops = files.get();
    // Loaded only under the lock, so the owners read below cannot be changed by another holder of
    // the lock before the record is committed.
    InstallLedger ledger(ops, gameDir);
    if (!ledger.load()) return refuse(PreviewChanged, trUtf8("The install ledger (installs.json) could not be read."));
    // The record's id goes into the backup paths, the transaction label and the digest, so it must
    // be fixed before any of them is built.
    InstallLedger::Installation record = ledger.newInstallation(info.name, info.type, info.version, info.source);

    // Two lists grow side by side: record.files gets every item, `changes` only those whose bytes
    // differ from the file in place.
    std::vector<FileChange> changes;
    for (const InstallItem& item : items) {
        Sha256Digest digest{};
        std::error_code error;
        std::uint64_t size = 0;
        if (!sha256File(item.source, digest, error, &size))
            return refuse(WorkCopies, trUtf8("The file could not be read, or another program is writing to it: ") +
                                          pathText(item.source));
        const GameFile current = inspectGameFile(ops, gameDir, item.target);
        InstallLedger::FileEntry entry;
        FileChange change;
        entry.path = current.path;
        entry.size = size;
        entry.sha256 = sha256ToHex(digest);
        change.path = current.path;
        change.afterSha256 = entry.sha256;
        change.afterSize = size;
        change.source = item.source;
        switch (current.state) {
            case GameFile::missing: change.kind = 1; break;
            case GameFile::notChangeable:
                // Returning from this loop needs no discardPending, because no backup or journal
                // entry has been written yet.
                return refuse(PreviewChanged, trUtf8("The file in the game folder cannot be replaced: ") + item.target);
            case GameFile::unreadable:
                return refuse(PreviewChanged,
                              trUtf8("The file could not be read, or another program is writing to it: ") + item.target);
            case GameFile::file:
                change.kind = 0;
                change.beforeSha256 = current.sha256;
                change.beforeSize = current.size;
                // The hash of the old file is kept in the record and is also what the backup copy
                // is checked against further down.
                entry.replacedSha256 = current.sha256;
                if (const auto* owner = ledger.ownerOf(current.path)) entry.prevOwner = owner->id;
                // For "plugins/foo.dll" this is "backup/", the id and "/plugins/foo.dll", relative
                // to the ledger's work folder. A filled backup field is also the mark of a
                // replaced file.
                entry.backup = "backup/" + record.id + "/" + current.path;
                break;
        }
        record.files.push_back(entry);
        // A file that already has the wanted hash and size needs no step, but it stays in the
        // record and still gets a backup.
        if (!(change.kind == 0 && change.beforeSha256 == change.afterSha256 && change.beforeSize == change.afterSize))
            changes.push_back(std::move(change));
    }

    // Proven copies of the files that will be replaced, before anything changes.
    for (const InstallLedger::FileEntry& entry : record.files) {
        // A newly created file has no earlier content to keep.
        if (entry.backup.empty()) continue;
        const fs::path copy = ledger.workDir() / entry.backup;
        if (!createFoldersDurably(ops, copy.parent_path()) ||
            !ledger.copyDurably(gameDir / entry.path, copy, entry.replacedSha256)) {
            // Copies of earlier files may already exist at this point, so from here on a refusal
            // discards the pending record first.
            ledger.discardPending(record.id);
            return refuse(WorkCopies, trUtf8("A copy of the file to be replaced could not be made: ") + entry.path);
        }
    }
    const std::string label = "Install " + record.id;
    // The journal must be written before execute starts, so that an interrupted run leaves a trace
    // to reconcile. It is also written when no step is needed.
    if (!InstallLedger::writeJournal(ledger, record, label)) {
        ledger.discardPending(record.id);
        return refuse(WorkCopies, trUtf8("The install ledger could not be written. Nothing was changed."));
    }

    if (changes.empty()) {
        // Every file is in place already: nothing for a transaction to do.
        result.outcome = Verified;
        result.reason = Done;
    } else {
        // Besides the steps, the text holds the record's id, so installing the same files again
        // under a new id gives a different digest.
        std::string text = "vintrel-install\t1\n" + installation + "\n" + record.id + "\n";
        for (const FileChange& c : changes)
            text += stepLine(c.kind, c.path, c.beforeSha256, c.beforeSize, c.afterSha256, c.afterSize);
        const std::string digest = textDigest(text);
        if (digest.empty()) {
            ledger.discardPending(record.id);
            return refuse(PreviewChanged, trUtf8("The game folder could not be read."));
        }
        // The callback reads `changes` by reference while the transaction is prepared, so the list
        // must stay as it was when the digest was made.
        execute(result, gameDir, snapshotDir, workRoot, "install", label, "install", "before_install_", changes,
                [&changes](const txengine::Plan& p) { return matchesApprovedSteps(changes, p); },
                Confirmation{installation, digest}, true, options, {});
        // In both cases the new files are not in place, so the pending record must not be
        // committed.
        if (result.outcome == NotMade || result.outcome == Reversed) {
            ledger.discardPending(record.id);
            return result;
        }
        // Interrupted or left uncertain: the start-up reconciliation decides
        // once the transaction's fate is known.
        if (result.outcome == Interrupted || result.outcome == Uncertain) return result;
    }

    // Reached only when the files are in place. A failed save therefore leaves the outcome as it
    // is, adds a note to the message and leaves installId unset.
    if (ledger.commitRecord(record)) {
        result.installId = record.id;
    } else {
        // Keeps a message that execute has left and puts the note on a line of its own.
        if (!result.message.empty()) result.message += '\n';
        result.message +=
            trUtf8("The install ledger could not be saved. The installation is recorded the next time the program starts.");
    }
    return result;
}

}  // namespace repair
