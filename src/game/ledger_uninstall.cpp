// Verifying and uninstalling recorded installations.
#include "game/install_ledger.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "foundation/folder_mutex.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/pathtext.h"

namespace {

bool isDisabledCandidate(fileops::FileOps& ops, const std::filesystem::path& path) {
    fileops::FileInfo info;
    if (!ops.stat(path, info) || !info.exists || info.isFolder) return false;
    fileops::FileIdentity id;
    return ops.identity(path, id) && !id.isReparsePoint;  // a link is never taken for the file
}

// The file to look at for an entry: the file itself, or its ".disabled" form
// when only that exists. `exists` is false when neither does.
std::filesystem::path fileToCheck(fileops::FileOps& ops, const std::filesystem::path& target, bool& exists,
                                  bool& disabled) {
    exists = disabled = false;
    fileops::FileInfo info;
    if (ops.stat(target, info) && info.exists) {
        exists = true;
        return target;
    }
    std::filesystem::path d = target;
    d += ".disabled";
    if (isDisabledCandidate(ops, d)) {
        exists = disabled = true;
        return d;
    }
    return target;
}

// A relative path that can be joined to the game folder lexically.
bool lexicallySafe(const std::string& p) {
    if (p.empty() || p[0] == '/' || (p.size() >= 2 && p[1] == ':')) return false;
    const std::filesystem::path path(p);
    if (path.is_absolute()) return false;
    return std::none_of(path.begin(), path.end(), [](const std::filesystem::path& e) { return e == ".."; });
}

// The pack a dlclist.xml line names ("dlcpacks:/<pack>/"), lower-cased; empty
// for another line.
std::string packOfDlcLine(std::string_view line) {
    constexpr std::string_view kHead = "dlcpacks:";
    if (line.substr(0, kHead.size()) != kHead) return {};
    std::string_view name = line.substr(kHead.size());
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return {};
    return toLower(std::string(name));
}

// Whether an entry's path lies in the pack's folder, in the game's dlcpacks
// folder or in the copy below "mods".
bool isFileOfPack(const std::string& path, const std::string& pack) {
    std::string p = toLower(genericRelativePath(path));
    if (p.rfind("mods/", 0) == 0) p.erase(0, 5);
    const std::string folder = "update/x64/dlcpacks/" + pack + "/";
    return p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0;
}

// The name of an installation that did not finish (its journal is still
// pending, its record not in the ledger) and wrote to one of `inst`'s files.
std::optional<std::string> unfinishedInstallOver(const std::vector<InstallLedger::PendingRecord>& pending,
                                                 const InstallLedger::Installation& inst) {
    const auto touches = [&](const std::string& path) {
        if (path.empty()) return false;
        const std::string wanted = toLower(path);
        return std::any_of(inst.files.begin(), inst.files.end(),
                           [&](const InstallLedger::FileEntry& f) { return toLower(f.path) == wanted; });
    };
    for (const InstallLedger::PendingRecord& r : pending) {
        // A guarded installation's files follow its transaction, not an undo.
        if (!r.valid || r.inLedger || !r.journal.empty() || r.id == inst.id) continue;
        const bool overlaps = touches(r.inFlight.path) ||
                              std::any_of(r.record.files.begin(), r.record.files.end(),
                                          [&](const InstallLedger::FileEntry& f) { return touches(f.path); });
        if (overlaps) return r.record.name.empty() ? r.id : r.record.name;
    }
    return std::nullopt;
}

}  // namespace

std::vector<InstallLedger::FileCheck> InstallLedger::verify(const Installation& inst) const {
    std::vector<FileCheck> checks;
    for (const FileEntry& e : inst.files) {
        FileCheck c;
        c.path = e.path;
        c.state = 5;
        if (const Installation* o = ownerOf(e.path); o && o->id != inst.id) {
            c.state = 4;
            c.owner = o->name;
            checks.push_back(std::move(c));
            continue;
        }
        const std::string p = genericRelativePath(e.path);
        if (!lexicallySafe(p)) {
            checks.push_back(std::move(c));
            continue;
        }
        bool exists = false, disabled = false;
        const std::filesystem::path file = fileToCheck(*ops_, gameDir / pathFromUtf8(p), exists, disabled);
        if (!exists) {
            c.state = 3;
        } else if (!e.sha256.empty() || !e.md5.empty()) {
            const std::string actual = !e.sha256.empty() ? sha256Of(file) : md5File(file);
            const std::string& expected = !e.sha256.empty() ? e.sha256 : e.md5;
            if (!actual.empty()) c.state = toLower(actual) == toLower(expected) ? (disabled ? 1 : 0) : 2;
        }
        checks.push_back(std::move(c));
    }
    return checks;
}

InstallLedger::UninstallResult InstallLedger::uninstall(std::string_view id) {
    UninstallResult result;
    if (!isValidLedgerId(id)) return result;  // never joined into a path
    const auto index = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < installs.size(); ++i)
            if (installs[i].id == id) return i;
        return std::nullopt;
    }();
    if (!index) return result;
    // Another run may not install into or restore the folder meanwhile.
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, result.refusal);
    if (!lock) {
        result.busy = true;
        return result;
    }
    const Installation J = installs[*index];
    // An installation that did not finish and wrote over files of this one
    // holds their content in its backups: its undo puts that content back, so
    // removing the files first would leave the undo without what it needs for
    // ever. It is undone (or settled) first.
    if (const std::optional<std::string> name = unfinishedInstallOver(loadPending(), J)) {
        result.refusal = trUtf8("The installation of '") + *name +
                         trUtf8("' did not finish and changed files of this installation. Undo that installation "
                                "first (the program offers it at its next start), then uninstall this one.");
        return result;
    }
    nlohmann::json marker = {{"id", J.id}, {"name", J.name}, {"version", 1}};
    if (!writeFileAtomic(*ops_, uninstallingPath(J.id),
                         marker.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)))
        return result;

    const HashAlgorithm kind = parseHashAlgorithm(J.hash);
    std::vector<FileEntry> kept;
    bool somethingKept = false;
    const auto keep = [&](const FileEntry& p) {
        kept.push_back(p);
        somethingKept = true;
    };

    for (const FileEntry& p : J.files) {
        const std::optional<std::filesystem::path> target = resolveTarget(p.path);
        if (!target) {
            result.left.push_back(p.path);
            keep(p);
            continue;
        }
        std::optional<std::filesystem::path> backup;
        if (!p.backup.empty()) {
            backup = backupPathOf(p.backup, J.id);
            if (!backup) {  // a backup path that is not this installation's: damage, nothing is touched
                result.left.push_back(p.path);
                keep(p);
                continue;
            }
        }

        // Hand-over to the latest later installation that overwrote this file.
        FileEntry* q = nullptr;
        const Installation* later = nullptr;
        for (std::size_t i = installs.size(); i-- > *index + 1 && !q;) {
            for (FileEntry& candidate : installs[i].files)
                if (candidate.path == p.path && candidate.prevOwner == J.id) {
                    q = &candidate;
                    later = &installs[i];
                    break;
                }
        }
        if (q) {
            const std::optional<std::filesystem::path> laterBackup =
                q->backup.empty() ? std::nullopt : backupPathOf(q->backup, later->id);
            // A later record whose id breaks the id rule never gets a path built from it.
            const std::filesystem::path laterFolder = backupFolder(later->id);
            const std::filesystem::path dest =
                laterFolder.empty() ? std::filesystem::path() : laterFolder / pathFromUtf8(genericRelativePath(p.path));
            if (!backup) {
                // Before J there was no file: the later one's backup of J's content goes.
                if (laterBackup) (void)ops_->deleteFile(*laterBackup);
                q->backup.clear();
            } else {
                // A run interrupted after the move finds the content from before J there already.
                const bool alreadyMoved = !p.replacedSha256.empty() && sha256Of(dest) == p.replacedSha256;
                if (!alreadyMoved) {
                    fileops::Status st = dest.empty()
                                             ? fileops::Status::fromWin32(fileops::Op::moveFile, 87)
                                             : fileops::createFolders(*ops_, dest.parent_path());
                    if (st) st = ops_->moveFile(*backup, dest, true);
                    if (!st) {
                        // The content from before J stays in J's backup, with its entry.
                        result.left.push_back(p.path);
                        keep(p);
                        continue;
                    }
                    (void)ops_->flushFolder(dest.parent_path());
                    if (laterBackup && *laterBackup != dest) (void)ops_->deleteFile(*laterBackup);
                }
                q->backup = "backup/" + later->id + "/" + genericRelativePath(p.path);
            }
            q->replacedMd5 = p.replacedMd5;
            q->replacedSha256 = p.replacedSha256;
            q->prevOwner = p.prevOwner;
            result.left.push_back(p.path);
            continue;
        }

        bool exists = false, disabled = false;
        const std::filesystem::path file = fileToCheck(*ops_, *target, exists, disabled);
        if (!exists) {
            pruneEmptyFolders(target->parent_path());  // a repeated run finishes what an interrupted one began
            result.removed.push_back(p.path);
            continue;
        }
        // A file that is left keeps its entry while a backup of what it replaced exists.
        const auto leave = [&] {
            result.left.push_back(p.path);
            if (backup) keep(p);
        };
        if (kind == HashAlgorithm::unknown) {
            leave();
            continue;
        }
        bool same = false;
        std::string current;
        if (!p.sha256.empty()) {
            current = sha256Of(file);
            same = !current.empty() && toLower(current) == toLower(p.sha256);
        } else if (kind == HashAlgorithm::sha256) {
            leave();
            continue;
        } else if (p.md5.empty()) {
            same = true;
        } else {
            same = md5File(file) == p.md5;
        }
        if (!same) {
            // An earlier, interrupted run restored it already.
            if (backup && !disabled && !p.replacedSha256.empty() && current == p.replacedSha256) {
                removeFileAndEmptyFolder(*backup);
                result.restored.push_back(p.path);
                continue;
            }
            leave();
            continue;
        }
        fileops::FileInfo backupInfo;
        if (backup && ops_->stat(*backup, backupInfo) && backupInfo.exists) {
            // The backup is restored only when it still holds the recorded content.
            bool proven = false;
            if (!p.replacedSha256.empty())
                proven = sha256Of(*backup) == p.replacedSha256;
            else if (!p.replacedMd5.empty())
                proven = md5File(*backup) == p.replacedMd5;
            if (!proven || !copyDurably(*backup, *target, p.replacedSha256)) {
                result.left.push_back(p.path);
                keep(p);
                continue;
            }
            removeFileAndEmptyFolder(*backup);
            if (disabled) (void)ops_->deleteFile(file);
            result.restored.push_back(p.path);
            continue;
        }
        if (!ops_->deleteFile(file)) {
            result.left.push_back(p.path);
            continue;
        }
        pruneEmptyFolders(file.parent_path(), platform::utf8OfPath(file.filename()));
        result.removed.push_back(p.path);
    }

    // A pack's dlclist.xml line goes with the last of the pack's files: while
    // a remaining installation records files of the pack (one that took them
    // over, or this one's entries that stay), the line stays and is handed to
    // the latest of them, so that its own uninstall removes it.
    std::vector<std::string> ownLines;
    for (const std::string& line : J.dlcEntries) {
        const std::string pack = packOfDlcLine(line);
        Installation* holder = nullptr;
        for (std::size_t i = installs.size(); i-- > 0 && !holder && !pack.empty();) {
            const std::vector<FileEntry>& files = i == *index ? kept : installs[i].files;
            for (const FileEntry& f : files)
                if (isFileOfPack(f.path, pack)) {
                    holder = &installs[i];
                    break;
                }
        }
        if (!holder) {
            result.dlcLinesToRemove.push_back(line);
        } else if (holder == &installs[*index]) {
            ownLines.push_back(line);
        } else if (std::find(holder->dlcEntries.begin(), holder->dlcEntries.end(), line) ==
                   holder->dlcEntries.end()) {
            holder->dlcEntries.push_back(line);
        }
    }

    if (!somethingKept) {
        removeBackupFolder(J.id);
        installs.erase(installs.begin() + static_cast<std::ptrdiff_t>(*index));
    } else {
        installs[*index].files = std::move(kept);
        installs[*index].dlcEntries = std::move(ownLines);
    }
    result.ok = save();
    if (result.ok) removeFileAndEmptyFolder(uninstallingPath(J.id));
    return result;
}
