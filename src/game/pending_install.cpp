// Recording an installation: the pending installation with its journal and
// backups, the journals of the guarded plugin installation, and their records.
#include "game/install_ledger.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/folder_mutex.h"
#include "foundation/moves.h"
#include "foundation/sha256.h"
#include "platform/winerror.h"

namespace {

bool isNotFound(const fileops::Status& st) {
    if (st.code.category() != platform::windowsCategory()) return false;
    return st.code.value() == platform::kErrFileNotFound || st.code.value() == platform::kErrPathNotFound;
}

// From this size on, the replaced file and the new one are hashed at the same
// time, and a source moved into place is flushed meanwhile.
constexpr std::uint64_t kHashTogetherSize = 64ull * 1024 * 1024;

// The SHA-256 (hex, empty when unreadable) of the replaced file (`replaced`
// empty: none) and of the new one; on two threads when both are large.
// `sourceInfo` is the status of the new one when the caller has read it.
void hashReplacedAndNew(const InstallLedger& ledger, const std::filesystem::path* replaced,
                        std::uint64_t replacedSize, const std::filesystem::path& source,
                        const fileops::FileInfo* sourceInfo, std::string& replacedSha256, std::string& sourceSha256,
                        const fileops::PieceProgress& sourceProgress) {
    fileops::FileInfo read;
    if (replaced && replacedSize >= kHashTogetherSize && !sourceInfo && ledger.ops().stat(source, read))
        sourceInfo = &read;
    if (replaced && replacedSize >= kHashTogetherSize && sourceInfo && sourceInfo->size >= kHashTogetherSize) {
        std::jthread other;  // joined as it goes out of scope, a throw included
        try {
            other = std::jthread([&] {
                try {
                    replacedSha256 = ledger.sha256Of(*replaced);
                } catch (...) {  // left empty: unreadable
                }
            });
        } catch (const std::system_error&) {  // no thread to be had: one after the other
        }
        if (other.joinable()) {
            sourceSha256 = ledger.sha256Of(source, sourceProgress);
            other.join();
            return;
        }
    }
    if (replaced) {
        replacedSha256 = ledger.sha256Of(*replaced);
        if (replacedSha256.empty()) return;
    }
    sourceSha256 = ledger.sha256Of(source, sourceProgress);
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
    return removePendingJournal(record.id);
}

void InstallLedger::discardPending(std::string_view id) {
    if (id.empty() || !isValidLedgerId(id)) return;
    removeBackupFolder(id);
    (void)removePendingJournal(id);
}

std::filesystem::path InstallLedger::pendingRecordsFolder(std::string_view id) const {
    if (!isValidLedgerId(id)) return {};
    return workDir() / "pending" / (std::string(id) + ".records");
}

bool InstallLedger::removePendingJournal(std::string_view id) const {
    const std::filesystem::path journal = pendingPath(id);
    const std::filesystem::path records = pendingRecordsFolder(id);
    if (journal.empty()) return false;
    std::vector<fileops::DirEntry> entries;
    if (ops_->listFolder(records, entries)) {
        // The last record first: a crash leaves the journal as it was before
        // its last records, never one with a gap.
        std::vector<std::pair<std::size_t, std::string>> numbered;
        for (const auto& e : entries) {
            std::size_t n = 0;
            if (!e.isFolder && ledger_detail::recordNumber(e.name, n)) numbered.emplace_back(n, e.name);
        }
        std::sort(numbered.rbegin(), numbered.rend());
        std::vector<fileops::DirEntry> deleted;
        for (const auto& [n, name] : numbered) {
            (void)ops_->deleteFile(records / name);
            deleted.push_back({name});
        }
        // A record that a scanner holds for a moment keeps its name after its
        // deletion (Windows without POSIX delete): waited for, within bounds.
        if (!fileops::removeEmptiedFolder(*ops_, records, deleted)) return false;
    }
    const fileops::Status removed = ops_->deleteFile(journal);
    if (!removed && !isNotFound(removed)) return false;
    if (ops_->listFolder(workDir() / "pending", entries) && entries.empty())
        (void)ops_->removeFolder(workDir() / "pending");
    return true;
}

namespace ledger_detail {

std::string recordName(std::size_t n) { return std::to_string(n) + ".rec"; }

bool recordNumber(std::string_view name, std::size_t& n) {
    if (name.size() < 5 || name.size() > 14 || name.substr(name.size() - 4) != ".rec" || name[0] == '0') return false;
    n = 0;
    for (const char c : name.substr(0, name.size() - 4)) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n > 0;
}

std::string recordText(const InstallLedger::FileEntry* done, const InstallLedger::FileEntry* inFlight,
                       const std::string& inFlightSha256, const std::string* dlcLine,
                       const std::vector<InstallLedger::FileEntry>* batch) {
    std::string body = "{";
    const auto member = [&](const char* name, const std::string& value) {
        if (body.size() > 1) body += ",";
        body += "\n  \"";
        body += name;
        body += "\": ";
        body += value;
    };
    if (batch) {
        std::string list = "[";
        for (const InstallLedger::FileEntry& e : *batch) {
            list += list.size() > 1 ? ",\n    " : "\n    ";
            list += InstallLedger::serializeFileEntry(e, 4);
        }
        list += batch->empty() ? "]" : "\n  ]";
        member("batch", list);
    }
    if (dlcLine) member("dlc", nlohmann::json(*dlcLine).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (done) member("done", InstallLedger::serializeFileEntry(*done, 2));
    if (inFlight)
        member("inFlight", "{\n    \"file\": " + InstallLedger::serializeFileEntry(*inFlight, 4) +
                               ",\n    \"sha256\": " + nlohmann::json(inFlightSha256).dump() + "\n  }");
    body += "\n}\n";
    return sha256BufferHex(body) + "\n" + body;
}

}  // namespace ledger_detail

// ---------------------------------------------------------------------------

InstallLedger::PendingInstall::PendingInstall(InstallLedger& owner, Installation rec, std::unique_ptr<FolderLock> lock)
    : ledger(owner), record(std::move(rec)), folderLock_(std::move(lock)) {}

InstallLedger::PendingInstall::~PendingInstall() {
    if (!finished) rollback();
    folderLock_.reset();
}

bool InstallLedger::PendingInstall::addRecord(const FileEntry* inFlight, const std::string& sourceSha256,
                                              const std::string* dlcLine) {
    fileops::FileOps& ops = ledger.ops();
    const std::filesystem::path journal = ledger.pendingPath(record.id);
    const std::filesystem::path records = ledger.pendingRecordsFolder(record.id);
    if (journal.empty() || records.empty()) return false;
    if (!writeJournalOnce()) return false;
    const std::string text =
        ledger_detail::recordText(unrecorded_ ? &*unrecorded_ : nullptr, inFlight, sourceSha256, dlcLine);
    const std::filesystem::path path = records / ledger_detail::recordName(records_ + 1);
    (void)ops.deleteFile(path);  // left by a failed attempt
    if (!ops.writeNewFile(path, text.data(), text.size())) return false;
    std::size_t failedAt = 0;
    if (!ops.flushBatch({path}, {records}, failedAt)) {
        (void)ops.deleteFile(path);
        return false;
    }
    ++records_;
    unrecorded_.reset();
    return true;
}

bool InstallLedger::PendingInstall::writeJournalOnce() {
    if (journalWritten_) return true;
    fileops::FileOps& ops = ledger.ops();
    const std::filesystem::path journal = ledger.pendingPath(record.id);
    const std::filesystem::path records = ledger.pendingRecordsFolder(record.id);
    if (journal.empty() || records.empty()) return false;
    // The journal names the installation; what it writes follows as records.
    Installation named = record;
    named.files.clear();
    named.dlcEntries.clear();
    if (!writeFileAtomic(ops, journal, serializeJournal(named, nullptr, "", ""))) return false;
    if (!createFoldersDurably(ops, records)) return false;
    journalWritten_ = true;
    return true;
}

const std::string* InstallLedger::PendingInstall::previousOwner(const std::string& rel) {
    if (!owners_) {
        owners_.emplace();
        for (const auto& inst : ledger.installs)
            for (const auto& e : inst.files) (*owners_)[e.path] = inst.id;
    }
    const auto it = owners_->find(rel);
    return it == owners_->end() ? nullptr : &it->second;
}

fileops::Status InstallLedger::PendingInstall::moveIntoPlace(const std::filesystem::path& source,
                                                             const std::filesystem::path& target,
                                                             const std::string& sha256, std::uint64_t& size,
                                                             bool& attempted,
                                                             const std::function<std::error_code()>& beforeRename) {
    attempted = false;
    fileops::FileOps& ops = ledger.ops();
    bool same = false;
    fileops::FileInfo info;
    fileops::MoveCheck check;
    if (!ops.sameVolume(source.parent_path(), target.parent_path(), same) || !same || !ops.stat(source, info) ||
        !info.exists || info.isFolder || !ops.identity(source.parent_path(), check.sourceFolder) ||
        !ops.identity(target.parent_path(), check.destinationFolder))
        return fileops::Status::ok();
    // The content is on the disk before its name is, as with a copy's side file.
    if (!ops.flushFile(source)) return fileops::Status::ok();
    check.sha256 = sha256;
    check.beforeRename = beforeRename;
    const fileops::Status moved = ops.moveChecked(source, target, true, check);
    // Refused before the rename (another volume, a link on the way, another
    // file or content): the copy decides. An unconfirmed rename is a failure
    // that the journal's undo covers either way.
    if (!moved && !fileops::isMoveUnconfirmed(moved)) return fileops::Status::ok();
    attempted = true;
    if (!moved) return moved;
    size = info.size;
    // The name left the source's folder: that folder is flushed too, so that
    // the move is whole on the disk once the target's folder is (at commit).
    return ops.flushFolder(source.parent_path());
}

fileops::Status InstallLedger::PendingInstall::linkBackup(const std::filesystem::path& target,
                                                          const std::filesystem::path& backup,
                                                          const std::string& sha256, fileops::FileInfo& hashed,
                                                          bool& linked, bool flush, bool checkLater) {
    linked = false;
    hashed = {};
    fileops::FileOps& ops = ledger.ops();
    // Only a file with no other name is linked: with one elsewhere (a second
    // copy of the game, a folder of the user's), a write there would be a
    // write to the backup as well. Such a file gets a copy.
    fileops::FileIdentity before;
    if (!ops.identity(target, before) || before.isFolder || before.isReparsePoint || before.linkCount != 1)
        return fileops::Status::ok();
    if (!ops.linkFile(target, backup)) return fileops::Status::ok();
    linked = true;
    const auto fail = [&](fileops::Status st) {
        (void)ops.deleteFile(backup);
        return st;
    };
    // A name made meanwhile is found the same way: the link goes, a copy follows.
    fileops::FileIdentity after;
    if (fileops::Status st = ops.identity(backup, after); !st) return fail(st);
    if (!after.sameObject(before) || after.linkCount != 2) {
        if (fileops::Status st = ops.deleteFile(backup); !st) return st;
        linked = false;
        return fileops::Status::ok();
    }
    // The time and size as hashed: a later write to the file changes them.
    if (fileops::Status st = ops.stat(backup, hashed); !st) return fail(st);
    if (checkLater) return fileops::Status::ok();
    return checkLinkedBackup(target, backup, sha256, hashed, flush);
}

fileops::Status InstallLedger::PendingInstall::checkLinkedBackup(const std::filesystem::path& target,
                                                                 const std::filesystem::path& backup,
                                                                 const std::string& sha256,
                                                                 const fileops::FileInfo& hashed, bool flush) {
    fileops::FileOps& ops = ledger.ops();
    const auto fail = [&](fileops::Status st) {
        (void)ops.deleteFile(backup);
        return st;
    };
    Sha256Digest digest{};
    if (fileops::Status st = ops.hashFile(backup, nullptr, digest, nullptr); !st) return fail(st);
    if (!hashed.exists || hashed.isFolder || sha256ToHex(digest) != sha256)
        return fail(fileops::Status(fileops::Op::copyFile, fileops::makeErrorCode(fileops::Errc::wrongContent), target,
                                    backup));
    // As with a copy, the backup's content and name are on the disk before
    // anything replaces the target.
    if (!flush) return fileops::Status::ok();
    if (fileops::Status st = ops.flushFile(backup); !st) return fail(st);
    if (fileops::Status st = ops.flushFolder(backup.parent_path()); !st) return fail(st);
    return fileops::Status::ok();
}

InstallLedger::PendingInstall::HashedAhead InstallLedger::PendingInstall::hashAhead(
    std::string_view rel, const std::atomic<bool>* cancel) const {
    HashedAhead ahead;
    fileops::FileOps& ops = ledger.ops();
    const std::optional<std::filesystem::path> target = ledger.resolveTarget(rel);
    fileops::FileInfo before, after;
    fileops::FileIdentity identity;
    if (!target || !ops.stat(*target, before) || !before.exists || before.isFolder || !ops.identity(*target, identity))
        return ahead;
    Sha256Digest digest{};
    if (!ops.hashFile(*target, cancel, digest, nullptr) || !ops.stat(*target, after)) return ahead;
    // Written to while it was read: no hash to go by.
    if (!after.exists || after.size != before.size || after.lastWriteTime != before.lastWriteTime) return ahead;
    ahead.sha256 = sha256ToHex(digest);
    ahead.identity = identity;
    ahead.stamp = before;
    return ahead;
}

bool InstallLedger::PendingInstall::installFile(const std::filesystem::path& source, std::string_view rel,
                                                std::error_code& ec, bool moveSource,
                                                const FileProgress& progress, const HashedAhead* ahead,
                                                const std::string& sourceSha256) {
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
    const auto earlierAt = fileIndex_.find(p);
    const bool again = earlierAt != fileIndex_.end();

    FileEntry e;
    e.path = p;
    std::filesystem::path backup;
    std::uint64_t replacedSize = 0;
    bool linkedBackup = false;
    fileops::FileInfo linkedStamp;
    std::string hashedAhead;
    // The check of a linked backup running beside the move's own check.
    fileops::Status backupCheck = fileops::Status::ok();
    std::jthread backupChecking;  // joined as it goes out of scope, a return included
    const auto backupChecked = [&]() -> std::error_code {
        if (backupChecking.joinable()) backupChecking.join();
        return backupCheck ? std::error_code() : backupCheck.code;
    };
    if (!again) {
        fileops::FileInfo info;
        // A target whose existence cannot be told is never overwritten without a backup.
        if (!ops.stat(*target, info)) {
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        if (info.exists) {
            if (info.isFolder) {
                ec = std::make_error_code(std::errc::io_error);
                return false;
            }
            if (const std::string* owner = previousOwner(p)) e.prevOwner = *owner;
            backup = ledger.backupFolder(record.id) / pathFromUtf8(p);
            e.backup = "backup/" + record.id + "/" + p;
            // The hash made ahead stands for the file only while it is the
            // same file, unchanged as far as its size and time tell.
            fileops::FileIdentity identity;
            if (ahead && !ahead->sha256.empty() && info.size == ahead->stamp.size &&
                info.lastWriteTime == ahead->stamp.lastWriteTime && ops.identity(*target, identity) &&
                identity.sameObject(ahead->identity))
                hashedAhead = ahead->sha256;
        }
        replacedSize = info.size;
    }
    // A source moved into place is flushed before its rename: a large one is
    // on its way to the disk already while the hashes and the backup are made.
    // Its status serves the hashes below as well.
    std::jthread earlyFlush;
    fileops::FileInfo sourceInfo;
    bool sourceRead = false;
    if (moveSource) {
        sourceRead = ops.stat(source, sourceInfo).isOk();
        if (sourceRead && sourceInfo.size >= kHashTogetherSize) {
            try {
                earlyFlush = std::jthread([&ops, &source] { (void)ops.flushFile(source); });
            } catch (const std::system_error&) {  // flushed before the rename all the same
            }
        }
    }
    const bool checkBackupMeanwhile = moveSource && !backup.empty() && replacedSize >= kHashTogetherSize &&
                                      sourceRead && sourceInfo.size >= kHashTogetherSize;
    // The file's work for `progress`: its content read once to check it, then
    // once more to copy it.
    std::uint64_t work = 0;
    if (progress) {
        std::error_code sizeError;
        const std::uintmax_t sourceSize = sourceRead ? sourceInfo.size : std::filesystem::file_size(source, sizeError);
        work = sizeError ? 0 : 2 * static_cast<std::uint64_t>(sourceSize);
        progress(0, work);
    }
    const fileops::PieceProgress hashed = [&](std::uint64_t done) {
        if (progress) progress(std::min(done, work / 2), work);
    };
    const fileops::PieceProgress copiedSoFar = [&](std::uint64_t done) {
        if (progress) progress(std::min(work / 2 + done, work), work);
    };
    std::string h;
    const std::filesystem::path* replaced = backup.empty() || !hashedAhead.empty() ? nullptr : &*target;
    if (sourceSha256.empty()) {
        hashReplacedAndNew(ledger, replaced, replacedSize, source, sourceRead ? &sourceInfo : nullptr,
                           e.replacedSha256, h, hashed);
    } else {
        h = sourceSha256;
        if (replaced) e.replacedSha256 = ledger.sha256Of(*replaced);
    }
    if (!hashedAhead.empty()) e.replacedSha256 = hashedAhead;
    if ((!backup.empty() && e.replacedSha256.empty()) || h.empty()) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
    }
    if (!addRecord(&e, h, nullptr)) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
    }
    if (!backup.empty()) {
        if (fileops::Status st = createFoldersDurably(ops, backup.parent_path()); !st) {
            ec = st.code;
            return false;
        }
        // The backup must hold exactly the content that was hashed. The
        // target is replaced below by a rename, never written in place, so a
        // link keeps the old content as well as a copy would.
        fileops::Status st = linkBackup(*target, backup, e.replacedSha256, linkedStamp, linkedBackup, true,
                                        checkBackupMeanwhile);
        if (!linkedBackup) st = ledger.copyDurably(*target, backup, e.replacedSha256);
        if (!st) {
            ec = st.code;
            return false;
        }
        // A large linked backup is read back while the new file is read
        // back for its move; the rename waits for both checks.
        if (linkedBackup && checkBackupMeanwhile) {
            const auto check = [this, &target, &backup, &e, &linkedStamp, &backupCheck] {
                backupCheck = checkLinkedBackup(*target, backup, e.replacedSha256, linkedStamp, true);
            };
            try {
                backupChecking = std::jthread(check);
            } catch (const std::system_error&) {  // no thread to be had: checked now
                check();
            }
            if (!backupChecking.joinable() && !backupCheck) {
                ec = backupCheck.code;
                return false;
            }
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
    bool attempted = false;
    if (earlyFlush.joinable()) earlyFlush.join();
    fileops::Status copied = moveSource ? moveIntoPlace(source, *target, h, size, attempted,
                                                        backupChecking.joinable() ? backupChecked
                                                                                  : std::function<std::error_code()>())
                                        : fileops::Status::ok();
    // Nothing replaces the target unless its backup was proven (a move that
    // was refused for it was not made).
    if (const std::error_code backupError = backupChecked()) {
        ledger.pruneEmptyFolders(target->parent_path());
        ec = backupError;
        return false;
    }
    if (!attempted) copied = ledger.copyDurably(source, *target, h, &size, false, copiedSoFar);
    const bool moved = copied.isOk();
    if (!moved) {
        ledger.pruneEmptyFolders(target->parent_path());
        ec = copied.code;
        return false;
    }
    // Until the target was replaced, a write to it was a write to its linked
    // backup: the backup must still be the file that was hashed.
    bool backupChanged = false;
    if (linkedBackup) {
        fileops::FileInfo now;
        backupChanged = !ops.stat(backup, now) || !now.exists || now.isFolder || now.size != linkedStamp.size ||
                        now.lastWriteTime != linkedStamp.lastWriteTime;
    }
    // The target holds the new content now: it is recorded, so that a
    // rollback puts it back.
    e.sha256 = h;
    e.size = size;
    if (folderSet_.insert(target->parent_path().string()).second) foldersToFlush_.push_back(target->parent_path());
    if (!again) {
        fileIndex_.emplace(p, record.files.size());
        record.files.push_back(e);
        unrecorded_ = e;
    } else {
        FileEntry& earlier = record.files[earlierAt->second];
        earlier.sha256 = e.sha256;
        earlier.size = e.size;
        unrecorded_ = earlier;
    }
    if (backupChanged) {
        ec = fileops::makeErrorCode(fileops::Errc::wrongContent);
        return false;
    }
    if (progress) progress(work, work);
    // Until the next record says so, the journal has this file in flight,
    // which its undo takes for written or not written alike.
    return true;
}

namespace {

// A batch of files ends at this many files or bytes: the records and
// copies of one batch are flushed together, and each stays open meanwhile.
constexpr std::size_t kBatchFiles = 256;
constexpr std::uint64_t kBatchBytes = 64ull * 1024 * 1024;

}  // namespace

bool InstallLedger::PendingInstall::installFiles(
    const std::vector<std::pair<std::filesystem::path, std::string>>& files, std::error_code& ec,
    std::size_t& written) {
    ec.clear();
    written = 0;
    if (!folderLock_) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        return false;
    }
    fileops::FileOps& ops = ledger.ops();
    std::vector<BatchItem> batch;
    std::unordered_set<std::string> inBatch;
    std::uint64_t batchBytes = 0;
    const auto flushBatch = [&] {
        std::size_t n = 0;
        const bool ok = batch.empty() || writeBatch(batch, ec, n);
        written += n;
        batch.clear();
        inBatch.clear();
        batchBytes = 0;
        return ok;
    };
    for (const auto& [source, rel] : files) {
        const std::string p = genericRelativePath(rel);
        const std::optional<std::filesystem::path> target = ledger.resolveTarget(rel);
        fileops::FileInfo info, sourceInfo;
        // Only a file of a path not yet written, over nothing or over a
        // file, joins a batch; anything else (and anything that cannot be
        // told) is left to installFile.
        const bool batched = !finished && !p.empty() && target && !fileIndex_.count(p) && !inBatch.count(p) &&
                             ops.stat(*target, info).isOk() && !info.isFolder &&
                             ops.stat(source, sourceInfo).isOk() && sourceInfo.exists && !sourceInfo.isFolder;
        if (!batched) {
            if (!flushBatch()) return false;
            if (!installFile(source, rel, ec)) return false;
            ++written;
            continue;
        }
        BatchItem item;
        item.source = source;
        item.target = *target;
        item.side = *target;
        item.side += ".vintrel-ledger.tmp";
        item.entry.path = p;
        if (info.exists) {
            if (const std::string* owner = previousOwner(p)) item.entry.prevOwner = *owner;
            item.backup = ledger.backupFolder(record.id) / pathFromUtf8(p);
            item.entry.backup = "backup/" + record.id + "/" + p;
            batchBytes += info.size;  // hashed, and copied where no link can be made
        }
        batch.push_back(std::move(item));
        inBatch.insert(p);
        batchBytes += sourceInfo.size;
        if (batch.size() >= kBatchFiles || batchBytes >= kBatchBytes) {
            if (!flushBatch()) return false;
        }
    }
    return flushBatch();
}

bool InstallLedger::PendingInstall::writeBatch(std::vector<BatchItem>& batch, std::error_code& ec,
                                               std::size_t& written) {
    written = 0;
    fileops::FileOps& ops = ledger.ops();
    const auto failWith = [&](std::error_code code) {
        ec = code;
        return false;
    };
    for (BatchItem& item : batch) {
        if (!item.backup.empty()) {
            item.entry.replacedSha256 = ledger.sha256Of(item.target);
            if (item.entry.replacedSha256.empty()) return failWith(std::make_error_code(std::errc::io_error));
        }
        item.sha256 = ledger.sha256Of(item.source);
        if (item.sha256.empty()) return failWith(std::make_error_code(std::errc::io_error));
    }
    // Every file of the batch is in the journal, on the disk, before any of
    // them or their backups is written: one record names them all (with the
    // content each replaces and its backup), with the file written last
    // before the batch marked written.
    const std::filesystem::path records = ledger.pendingRecordsFolder(record.id);
    if (records.empty() || !writeJournalOnce()) return failWith(std::make_error_code(std::errc::io_error));
    std::vector<FileEntry> named;
    named.reserve(batch.size());
    for (const BatchItem& item : batch) {
        named.push_back(item.entry);
        named.back().sha256 = item.sha256;
    }
    const std::string text =
        ledger_detail::recordText(unrecorded_ ? &*unrecorded_ : nullptr, nullptr, "", nullptr, &named);
    const std::filesystem::path recordPath = records / ledger_detail::recordName(records_ + 1);
    (void)ops.deleteFile(recordPath);  // left by a failed attempt
    std::size_t failedAt = 0;
    if (!ops.writeNewFile(recordPath, text.data(), text.size()) ||
        !ops.flushBatch({recordPath}, {records}, failedAt)) {
        (void)ops.deleteFile(recordPath);
        return failWith(std::make_error_code(std::errc::io_error));
    }
    ++records_;
    unrecorded_.reset();

    // The backups of the files replaced and the copies beside their targets,
    // each proven to hold what was hashed. A backup left by a failure stays
    // until the rollback removes the backup folder.
    std::vector<std::filesystem::path> sides, durable;
    std::vector<std::uint64_t> sizes(batch.size(), 0);
    const auto dropSides = [&](std::size_t from, fileops::Status st) {
        for (std::size_t i = from; i < sides.size(); ++i) (void)ops.deleteFile(sides[i]);
        for (std::size_t i = from; i < batch.size(); ++i) ledger.pruneEmptyFolders(batch[i].target.parent_path());
        return failWith(st.code);
    };
    // Folders made for the batch have their entries flushed with the copies,
    // as have the folders that the backups were put in.
    std::vector<std::filesystem::path> made, madeIn;
    const auto flushEntriesOf = [&](const std::filesystem::path& folder) {
        if (std::find(madeIn.begin(), madeIn.end(), folder) == madeIn.end()) madeIn.push_back(folder);
    };
    const auto makeFolders = [&](const std::filesystem::path& folder) {
        made.clear();
        fileops::Status st = fileops::createFolders(ops, folder, &made);
        for (const auto& f : made) flushEntriesOf(f.parent_path());
        return st;
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
        BatchItem& item = batch[i];
        if (!item.backup.empty()) {
            if (fileops::Status st = makeFolders(item.backup.parent_path()); !st) return dropSides(0, st);
            // The target is replaced below by a rename, never written in
            // place, so a link keeps the old content as well as a copy would.
            fileops::Status st = linkBackup(item.target, item.backup, item.entry.replacedSha256, item.linkedStamp,
                                            item.linkedBackup, false);
            if (st && !item.linkedBackup) {
                (void)ops.deleteFile(item.backup);
                Sha256Digest digest{};
                st = ops.copyFile(item.target, item.backup, nullptr, &digest, nullptr);
                if (st && sha256ToHex(digest) != item.entry.replacedSha256)
                    st = fileops::Status(fileops::Op::copyFile, fileops::makeErrorCode(fileops::Errc::wrongContent),
                                         item.target, item.backup);
            }
            if (!st) return dropSides(0, st);
            durable.push_back(item.backup);
            flushEntriesOf(item.backup.parent_path());
        }
        if (fileops::Status st = makeFolders(item.target.parent_path()); !st) return dropSides(0, st);
        (void)ops.deleteFile(item.side);
        Sha256Digest digest{};
        if (fileops::Status st = ops.copyFile(item.source, item.side, nullptr, &digest, &sizes[i]); !st)
            return dropSides(0, st);
        sides.push_back(item.side);
        if (sha256ToHex(digest) != item.sha256)
            return dropSides(0, fileops::Status(fileops::Op::copyFile,
                                                fileops::makeErrorCode(fileops::Errc::wrongContent), item.source,
                                                item.target));
    }
    // Each file's content, and the folders made for it, are on the disk
    // before its name is; each backup, with its name, before the file it
    // keeps is replaced.
    durable.insert(durable.end(), sides.begin(), sides.end());
    if (fileops::Status st = ops.flushBatch(durable, madeIn, failedAt); !st) return dropSides(0, st);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        BatchItem& item = batch[i];
        if (fileops::Status st = ops.moveFile(item.side, item.target, true); !st) return dropSides(i, st);
        // The target holds the new content now: it is recorded, so that a
        // rollback takes it out again. Its folder is flushed before the commit.
        item.entry.sha256 = item.sha256;
        item.entry.size = sizes[i];
        const std::filesystem::path folder = item.target.parent_path();
        if (folderSet_.insert(folder.string()).second) foldersToFlush_.push_back(folder);
        fileIndex_.emplace(item.entry.path, record.files.size());
        record.files.push_back(item.entry);
        // Until the target was replaced, a write to it was a write to its
        // linked backup: the backup must still be the file that was hashed.
        // Recorded all the same, so that a rollback sees to it.
        if (item.linkedBackup) {
            fileops::FileInfo now;
            if (!ops.stat(item.backup, now) || !now.exists || now.isFolder || now.size != item.linkedStamp.size ||
                now.lastWriteTime != item.linkedStamp.lastWriteTime)
                return dropSides(i + 1, fileops::Status(fileops::Op::copyFile,
                                                        fileops::makeErrorCode(fileops::Errc::wrongContent),
                                                        item.target, item.backup));
        }
        ++written;
    }
    // The batch's record names each file with its new content already: no
    // later record needs to mark any of them written.
    return true;
}

bool InstallLedger::PendingInstall::journalDlcEntry(const std::string& line) {
    if (!folderLock_ || finished) return false;
    record.dlcEntries.push_back(line);
    if (!addRecord(nullptr, "", &line)) {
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
    std::size_t failedAt = 0;
    if (!foldersToFlush_.empty() && !ledger.ops().flushBatch({}, foldersToFlush_, failedAt)) {
        rollback();
        return "";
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
    (void)ledger.removePendingJournal(record.id);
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
            // Only a backup that still holds the replaced content is put back.
            if (!backup || !ledger.copyDurably(*backup, *target, e.replacedSha256))
                rollbackFailures.push_back(e.path);
            continue;
        }
        const fileops::Status removed = ops.deleteFile(*target);
        if (!removed && !isNotFound(removed)) rollbackFailures.push_back(e.path);
        ledger.pruneEmptyFolders(target->parent_path());
    }
    if (rollbackFailures.empty()) {
        ledger.removeBackupFolder(record.id);
        (void)ledger.removePendingJournal(record.id);
    }
    record.files.clear();
    fileIndex_.clear();
    unrecorded_.reset();
}
