// Recording an installation: the pending installation with its journal and
// backups, the journals of the guarded plugin installation, and their records.
#include "game/install_ledger.h"

#include <algorithm>

#include "foundation/folder_mutex.h"
#include "platform/winerror.h"

namespace {

constexpr int kJournalIndentOfEntries = 6;  // "record" at 2, its "files" items at 6

bool isNotFound(const fileops::Status& st) {
    if (st.code.category() != platform::windowsCategory()) return false;
    return st.code.value() == platform::kErrFileNotFound || st.code.value() == platform::kErrPathNotFound;
}

}  // namespace

std::unique_ptr<InstallLedger::PendingInstall> InstallLedger::beginInstall(const std::string& name, InstallType type,
                                                                           const std::string& version,
                                                                           const std::string& source) {
    Installation record = newInstallation(name, type, version, source);
    std::string why;
    std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, why);
    auto pending = std::make_unique<PendingInstall>(*this, std::move(record), std::move(lock));
    pending->lockProblem = std::move(why);
    return pending;
}

bool InstallLedger::writeInFlight(InstallLedger& ledger, const Installation& record, const FileEntry* entry,
                                  const std::string& sourceSha256) {
    const std::filesystem::path journal = ledger.pendingPath(record.id);
    if (journal.empty()) return false;
    return writeFileAtomic(ledger.ops(), journal, serializeJournal(record, entry, sourceSha256, ""));
}

bool InstallLedger::writeJournal(InstallLedger& ledger, const Installation& record, const std::string& transactionId) {
    if (record.id.empty() || transactionId.empty()) return false;
    const std::filesystem::path journal = ledger.pendingPath(record.id);
    if (journal.empty()) return false;
    return writeFileAtomic(ledger.ops(), journal, serializeJournal(record, nullptr, "", transactionId));
}

bool InstallLedger::commitRecord(const Installation& record) {
    if (record.id.empty() || !isValidLedgerId(record.id) || !load()) return false;
    if (!find(record.id)) {
        Installation added = record;
        if (added.installedAt.empty()) added.installedAt = isoLocalTime();
        installs.push_back(std::move(added));
        if (!save()) {
            installs.pop_back();
            return false;
        }
    }
    const fileops::Status removed = ops_->deleteFile(pendingPath(record.id));
    if (!removed && !isNotFound(removed)) return false;
    std::vector<fileops::DirEntry> entries;
    if (ops_->listFolder(workDir() / "pending", entries) && entries.empty()) (void)ops_->removeFolder(workDir() / "pending");
    return true;
}

void InstallLedger::discardPending(std::string_view id) {
    if (id.empty() || !isValidLedgerId(id)) return;
    removeBackupFolder(id);
    removeFileAndEmptyFolder(pendingPath(id));
}

// ---------------------------------------------------------------------------

InstallLedger::PendingInstall::PendingInstall(InstallLedger& owner, Installation rec, std::unique_ptr<FolderLock> lock)
    : ledger(owner), record(std::move(rec)), folderLock_(std::move(lock)) {}

InstallLedger::PendingInstall::~PendingInstall() {
    if (!finished) rollback();
    folderLock_.reset();
}

bool InstallLedger::PendingInstall::writeJournalNow(const FileEntry* inFlight, const std::string& sourceSha256,
                                                   bool flushFolder) {
    const std::filesystem::path journal = ledger.pendingPath(record.id);
    if (journal.empty()) return false;
    return writeFileAtomic(ledger.ops(), journal,
                           ledger_detail::journalText(record, entryTexts_, inFlight, sourceSha256, ""), flushFolder);
}

bool InstallLedger::PendingInstall::installFile(const std::filesystem::path& source, std::string_view rel,
                                                std::error_code& ec) {
    ec.clear();
    fileops::FileOps& ops = ledger.ops();
    if (!folderLock_) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        return false;
    }
    if (finished) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const std::string p = genericRelativePath(rel);
    const std::optional<std::filesystem::path> target = ledger.resolveTarget(rel);
    if (p.empty() || !target) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const auto earlier = std::find_if(record.files.begin(), record.files.end(),
                                      [&](const FileEntry& e) { return e.path == p; });
    const bool again = earlier != record.files.end();

    FileEntry e;
    e.path = p;
    std::filesystem::path backup;
    if (!again) {
        fileops::FileInfo info;
        // A target whose existence cannot be told is never overwritten without a backup.
        if (!ops.stat(*target, info)) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        if (info.exists) {
            e.replacedSha256 = info.isFolder ? "" : ledger.sha256Of(*target);
            if (e.replacedSha256.empty()) {
                ec = std::make_error_code(std::errc::io_error);
                return false;
            }
            if (const Installation* owner = ledger.ownerOf(p)) e.prevOwner = owner->id;
            backup = ledger.backupFolder(record.id) / pathFromUtf8(p);
            e.backup = "backup/" + record.id + "/" + p;
        }
    }
    const std::string h = ledger.sha256Of(source);
    if (h.empty()) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
    }
    if (!writeJournalNow(&e, h)) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
    }
    if (!backup.empty()) {
        if (fileops::Status st = createFoldersDurably(ops, backup.parent_path()); !st) {
            ec = st.code;
            return false;
        }
        // The backup must hold exactly the content that was hashed.
        if (fileops::Status st = ledger.copyDurably(*target, backup, e.replacedSha256); !st) {
            ec = st.code;
            return false;
        }
    }
    if (fileops::Status st = createFoldersDurably(ops, target->parent_path()); !st) {
        ec = st.code;
        return false;
    }
    std::uint64_t size = 0;
    // Only the content named in the journal may replace the target. Its folder
    // is flushed before the commit: until then a lost rename leaves a state
    // the journal can undo either way.
    const fileops::Status copied = ledger.copyDurably(source, *target, h, &size, false);
    const bool moved = copied.isOk();
    if (!moved) {
        ledger.pruneEmptyFolders(target->parent_path());
        ec = copied.code;
        return false;
    }
    // The target holds the new content now: it is recorded, so that a
    // rollback puts it back.
    e.sha256 = h;
    e.size = size;
    if (std::find(foldersToFlush_.begin(), foldersToFlush_.end(), target->parent_path()) == foldersToFlush_.end())
        foldersToFlush_.push_back(target->parent_path());
    if (!again) {
        record.files.push_back(e);
        entryTexts_.push_back(serializeFileEntry(e, kJournalIndentOfEntries));
    } else {
        earlier->sha256 = e.sha256;
        earlier->size = e.size;
        entryTexts_[static_cast<std::size_t>(earlier - record.files.begin())] =
            serializeFileEntry(*earlier, kJournalIndentOfEntries);
    }
    // Either this journal or the one before it describes the folder, so its
    // rename need not be flushed here; the next file's journal flushes it.
    (void)writeJournalNow(nullptr, "", false);
    return true;
}

bool InstallLedger::PendingInstall::journalDlcEntry(const std::string& line) {
    if (!folderLock_ || finished) return false;
    record.dlcEntries.push_back(line);
    if (!writeJournalNow(nullptr, "")) {
        record.dlcEntries.pop_back();
        return false;
    }
    return true;
}

std::string InstallLedger::PendingInstall::commit() {
    if (finished) return "";
    if (!folderLock_) {
        rollback();
        return "";
    }
    // Every written file's folder entry is on the disk before the record is.
    for (const auto& folder : foldersToFlush_) {
        if (!ledger.ops().flushFolder(folder)) {
            rollback();
            return "";
        }
    }
    record.installedAt = isoLocalTime();
    ledger.installs.push_back(record);
    if (!ledger.save()) {
        const auto it = std::find_if(ledger.installs.begin(), ledger.installs.end(),
                                     [&](const Installation& i) { return i.id == record.id; });
        if (it != ledger.installs.end()) ledger.installs.erase(it);
        rollback();
        return "";
    }
    finished = true;
    ledger.removeFileAndEmptyFolder(ledger.pendingPath(record.id));
    return record.id;
}

void InstallLedger::PendingInstall::rollback() {
    if (finished) return;
    finished = true;
    rollbackFailures.clear();
    fileops::FileOps& ops = ledger.ops();
    for (auto it = record.files.rbegin(); it != record.files.rend(); ++it) {
        const FileEntry& e = *it;
        const std::optional<std::filesystem::path> target = ledger.resolveTarget(e.path);
        if (!target) {
            rollbackFailures.push_back(e.path);
            continue;
        }
        if (!e.backup.empty()) {
            const auto backup = ledger.backupPathOf(e.backup, record.id);
            if (!backup || !ledger.copyDurably(*backup, *target)) rollbackFailures.push_back(e.path);
            continue;
        }
        const fileops::Status removed = ops.deleteFile(*target);
        if (!removed && !isNotFound(removed)) rollbackFailures.push_back(e.path);
        ledger.pruneEmptyFolders(target->parent_path());
    }
    if (rollbackFailures.empty()) {
        ledger.removeBackupFolder(record.id);
        ledger.removeFileAndEmptyFolder(ledger.pendingPath(record.id));
    }
    record.files.clear();
    entryTexts_.clear();
}
