// Recovery of installations and uninstalls that a crash interrupted.
#include "game/install_ledger.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "foundation/folder_mutex.h"
#include "foundation/sha256.h"
#include "platform/jsontext.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"

namespace {

// 256 MiB, the limit passed to readFile for a journal's base file. The numbered records beside it
// have their own, much smaller limit.
constexpr std::uint64_t kMaxJournalSize = 256ull * 1024 * 1024;

// The regular files with the extension ".json" of a folder, links left out.
std::vector<std::pair<std::string, std::filesystem::path>> jsonFilesIn(fileops::FileOps& ops,
                                                                       const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::filesystem::path>> out;
    std::vector<fileops::DirEntry> entries;
    // A folder that cannot be listed gives an empty list, the same as one without journals.
    if (!ops.listFolder(folder, entries)) return out;
    for (const auto& e : entries) {
        if (e.isFolder) continue;
        const std::filesystem::path path = folder / platform::pathFromUtf8(e.name);
        if (path.extension().string() != ".json") continue;
        fileops::FileIdentity id;
        // Identity is asked of the path itself because the listing does not tell links apart. An
        // entry whose identity cannot be read is left out too.
        if (!ops.identity(path, id) || id.isReparsePoint || id.isFolder) continue;
        // The stem serves as the id, so "abc.json" yields "abc". Callers still have to check it
        // with isValidLedgerId.
        out.emplace_back(path.stem().string(), path);
    }
    return out;
}

// "version" reads as the integer 1: a number is truncated, true reads as 1.
bool versionIsOne(const nlohmann::json& v) {
    // Booleans are tested first because the JSON library does not count them as numbers; without
    // this line true would fall through to false.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
    // Truncation drops the fraction, so 1.9 is accepted as 1 while 0.9 and 2.0 are not.
    if (v.is_number_float()) return std::trunc(v.get<double>()) == 1.0;
    return false;
}

constexpr std::uint64_t kMaxRecordSize = 1024 * 1024;

// The numeric codes mean something only within the Windows category, so an error of another
// category is never taken for a missing file.
bool isNotFound(const fileops::Status& st) {
    if (st.code.category() != platform::windowsCategory()) return false;
    return st.code.value() == platform::kErrFileNotFound || st.code.value() == platform::kErrPathNotFound;
}

// One record's JSON text when its checksum holds; false for a torn record.
bool checkedRecord(const fileops::Bytes& bytes, nlohmann::json& doc) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto cut = text.find('\n');
    // A record is 64 hex digits of SHA-256, a newline, then the JSON body. The first newline must
    // therefore sit at offset 64; a shorter or empty file fails here, before substr is used.
    if (cut != 64) return false;
    const std::string_view body = text.substr(cut + 1);
    if (sha256BufferHex(body) != text.substr(0, 64)) return false;
    return platform::parseJsonLimited(body, doc) && doc.is_object();
}

// Applies one record to the journal read so far, as the installation kept
// its own account: the file written before, a dlclist.xml line, the file now
// in flight. False when the record does not hold what a record holds.
bool applyRecord(const nlohmann::json& doc, InstallLedger::PendingRecord& r,
                 std::unordered_map<std::string, std::size_t>& index) {
    // Changes are made to r step by step, so a false return can leave it half updated. The caller
    // must then discard it, as loadPending does.
    const auto done = doc.find("done");
    InstallLedger::FileEntry e;
    if (done != doc.end() && (!ledger_detail::readFileEntry(*done, e) || e.path.empty())) return false;
    // A file still in flight that this record does not mark written was
    // written in a batch with the files journalled after it: it may hold its
    // new content, and is undone as a written one.
    if (!r.inFlight.path.empty() && (done == doc.end() || e.path != r.inFlight.path)) {
        InstallLedger::FileEntry flown = std::move(r.inFlight);
        // The entry takes the hash of the content that was being written, so that undo can
        // recognise that content on disk.
        flown.sha256 = r.inFlightSha256;
        const auto it = index.find(flown.path);
        if (it == index.end()) {
            index.emplace(flown.path, r.record.files.size());
            r.record.files.push_back(std::move(flown));
        } else {
            // The path was journalled before, so its entry stays and gets the newer hash. Its
            // backup and replacedSha256 still describe the file as it was before the first write.
            r.record.files[it->second].sha256 = flown.sha256;
        }
    }
    // Cleared before the record's own "inFlight" is read, so a record without one ends with
    // nothing in flight.
    r.inFlight = InstallLedger::FileEntry{};
    r.inFlightSha256.clear();
    if (done != doc.end()) {
        const auto it = index.find(e.path);
        if (it == index.end()) {
            // The position is taken before the push, when size() is still the index of the new
            // element, and the path is copied before e is moved away.
            index.emplace(e.path, r.record.files.size());
            r.record.files.push_back(std::move(e));
        } else {
            // A second write updates hash and size but not what was replaced. If A was overwritten
            // by B and then by C, sha256 becomes C while replacedSha256 stays A, so undo returns
            // to A and not to B.
            r.record.files[it->second].sha256 = e.sha256;
            r.record.files[it->second].size = e.size;
        }
    }
    // New files written together: each may hold its new content from here on.
    if (const auto written = doc.find("batch"); written != doc.end()) {
        if (!written->is_array()) return false;
        for (const auto& file : *written) {
            InstallLedger::FileEntry b;
            // A batch may name only paths not journalled yet. Since the index grows inside the
            // loop, a path given twice in one batch is refused as well. The hash is required
            // because undo later compares the file on disk with it.
            if (!ledger_detail::readFileEntry(file, b) || b.path.empty() || b.sha256.empty() || index.count(b.path))
                return false;
            index.emplace(b.path, r.record.files.size());
            r.record.files.push_back(std::move(b));
        }
    }
    if (const auto dlc = doc.find("dlc"); dlc != doc.end()) {
        if (!dlc->is_string()) return false;
        r.record.dlcEntries.push_back(dlc->get<std::string>());
    }
    if (const auto flight = doc.find("inFlight"); flight != doc.end()) {
        if (!flight->is_object()) return false;
        const auto file = flight->find("file");
        const auto sha = flight->find("sha256");
        if (file == flight->end() || sha == flight->end() || !sha->is_string() ||
            !ledger_detail::readFileEntry(*file, r.inFlight))
            return false;
        r.inFlightSha256 = sha->get<std::string>();
        // Both values are needed: an empty path is how the rest of the code reads "nothing in
        // flight", and without the hash a half-finished write could not be recognised.
        if (r.inFlight.path.empty() || r.inFlightSha256.empty()) return false;
    }
    return true;
}

// Reads the records added to a journal, in order, up to the first one that is
// missing or torn (not written). False when the records cannot be listed, or
// when records follow a missing or torn one: a journal with a gap is damaged.
bool readRecords(fileops::FileOps& ops, const std::filesystem::path& folder, InstallLedger::PendingRecord& r) {
    std::vector<fileops::DirEntry> entries;
    // A missing folder means that no records were added, so the base file stands alone. Another
    // listing error makes the journal invalid, because records might exist unseen.
    if (const fileops::Status listed = ops.listFolder(folder, entries); !listed) return isNotFound(listed);
    std::unordered_map<std::size_t, std::string> numbered;
    std::size_t highest = 0;
    for (const auto& e : entries) {
        std::size_t n = 0;
        if (e.isFolder || !ledger_detail::recordNumber(e.name, n)) continue;
        numbered.emplace(n, e.name);
        highest = std::max(highest, n);
    }
    std::unordered_map<std::string, std::size_t> index;
    // Seeded with the base file's entries, so that a record naming one of those paths updates it
    // instead of adding a second entry.
    for (std::size_t i = 0; i < r.record.files.size(); ++i) index.emplace(r.record.files[i].path, i);
    std::size_t n = 1;
    for (; n <= highest; ++n) {
        const auto it = numbered.find(n);
        if (it == numbered.end()) break;
        fileops::Bytes bytes;
        nlohmann::json doc;
        // A record that exists but cannot be read fails the whole journal, unlike a torn one: its
        // content may be complete, and skipping it would lose track of a written file.
        if (!ops.readFile(folder / it->second, kMaxRecordSize, bytes)) return false;
        if (!checkedRecord(bytes, doc)) break;
        if (!applyRecord(doc, r, index)) return false;
    }
    // With highest 5, a full read ends at n = 6 and a torn last record at n = 5; both pass. A stop
    // at n = 3 leaves records 4 and 5 behind the gap and fails. Without records, n is 1 and
    // highest 0, which passes.
    return n >= highest;
}

}  // namespace

// Checks run in stages, and the first failure makes the later ones be skipped. An invalid journal
// still appears in the list with its id and path, but emptied of content, so it can be reported
// while undoPending refuses it.
std::vector<InstallLedger::PendingRecord> InstallLedger::loadPending() const {
    std::vector<PendingRecord> list;
    for (const auto& [stem, path] : jsonFilesIn(*ops_, workDir() / "pending")) {
        PendingRecord r;
        r.id = stem;
        r.journalPath = path;
        fileops::Bytes bytes;
        nlohmann::json doc;
        const bool read =
            ops_->readFile(path, kMaxJournalSize, bytes) &&
            platform::parseJsonLimited(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), doc);
        bool valid = read && doc.is_object() && isValidLedgerId(stem);
        if (valid) {
            const auto version = doc.find("version");
            valid = version != doc.end() && versionIsOne(*version);
        }
        if (valid) {
            const auto record = doc.find("record");
            // The id inside the record must equal the file name, so a renamed or copied journal is
            // not applied under another installation's id.
            valid = record != doc.end() && ledger_detail::readInstallation(*record, r.record) && r.record.id == stem;
        }
        if (valid) {
            if (const auto flight = doc.find("inFlight"); flight != doc.end()) {
                valid = flight->is_object();
                if (valid) {
                    const auto file = flight->find("file");
                    const auto sha = flight->find("sha256");
                    valid = file != flight->end() && sha != flight->end() && sha->is_string() &&
                            ledger_detail::readFileEntry(*file, r.inFlight);
                    if (valid) r.inFlightSha256 = sha->get<std::string>();
                    valid = valid && !r.inFlight.path.empty() && !r.inFlightSha256.empty();
                }
            }
        }
        if (valid) {
            if (const auto journal = doc.find("journal"); journal != doc.end()) {
                valid = journal->is_string() && !journal->get<std::string>().empty();
                if (valid) r.journal = journal->get<std::string>();
            }
        }
        // Numbered records are read only for a journal without its own "journal" text. They are
        // applied last, on top of the base record and its in-flight file.
        if (valid && r.journal.empty()) valid = readRecords(*ops_, pendingRecordsFolder(stem), r);
        if (!valid) {
            // What an invalid journal holds is never acted upon.
            r.record = Installation{};
            r.inFlight = FileEntry{};
            r.inFlightSha256.clear();
            r.journal.clear();
        }
        r.valid = valid;
        // An id already in the ledger means the installation was committed before the crash;
        // undoPending then leaves its files alone.
        r.inLedger = valid && find(stem) != nullptr;
        list.push_back(std::move(r));
    }
    std::sort(list.begin(), list.end(), [](const PendingRecord& a, const PendingRecord& b) { return a.id < b.id; });
    return list;
}

// Takes the folder lock, reads the journals afresh, then undoes the files from last to first. The
// journal goes only once nothing is left over, so a partial undo can be run again.
InstallLedger::UndoResult InstallLedger::undoPending(std::string_view id) {
    UndoResult result;
    // Held until the function returns, so the journals are read and the files changed under the
    // same lock.
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, result.refusal);
    if (!lock) {
        result.busy = true;
        return result;
    }
    if (!isValidLedgerId(id)) return result;
    const std::vector<PendingRecord> records = loadPending();
    const auto it = std::find_if(records.begin(), records.end(), [&](const PendingRecord& r) { return r.id == id; });
    if (it == records.end() || !it->valid) return result;
    const PendingRecord& r = *it;
    if (r.inLedger) {
        // Committed: only the journal's removal was missing.
        result.done = removePendingJournal(r.id);
        return result;
    }
    if (!r.journal.empty()) return result;  // the guarded plugin installation reconciles these

    const std::string& flightPath = r.inFlight.path;
    // A file in flight that has no entry of its own is undone first, being the latest write. If it
    // has one, the loop below handles it, so it is not undone twice.
    if (!flightPath.empty() && std::none_of(r.record.files.begin(), r.record.files.end(),
                                             [&](const FileEntry& e) { return e.path == flightPath; }))
        undoPendingFile(r.inFlight, {r.inFlightSha256}, r.inFlight.replacedSha256, r.inFlight.backup, r.id, result);
    for (auto e = r.record.files.rbegin(); e != r.record.files.rend(); ++e) {
        std::vector<std::string> hashes;
        if (!e->sha256.empty()) hashes.push_back(e->sha256);
        // The crash may have come before or after this rewrite. With B journalled and C in flight,
        // the file may hold either, so both hashes count as the installation's content.
        if (!flightPath.empty() && e->path == flightPath) hashes.push_back(r.inFlightSha256);
        // Without a hash nothing shows whether the file on disk came from the installation, so it
        // is left and reported.
        if (hashes.empty()) {
            result.left.push_back(e->path);
            continue;
        }
        undoPendingFile(*e, hashes, e->replacedSha256, e->backup, r.id, result);
    }
    // Backups are dropped only when no file is left over, since a later attempt would need them.
    // They go before the journal, so a crash in between leaves the journal to start from again.
    if (result.left.empty()) {
        removeBackupFolder(r.id);
        result.done = removePendingJournal(r.id);
    }
    return result;
}

// Decides by the content on disk, not by how far the journal says the write got. A file already
// back in its earlier state returns without being reported, which makes repeated runs harmless.
void InstallLedger::undoPendingFile(const FileEntry& entry, const std::vector<std::string>& hashes,
                                    const std::string& replaced, const std::string& backupRel,
                                    const std::string& ownerId, UndoResult& result) {
    const std::optional<std::filesystem::path> target = resolveTarget(entry.path);
    if (!target) {
        result.left.push_back(entry.path);
        return;
    }
    // What a crash left of a durable copy beside the target.
    std::filesystem::path side = *target;
    side += ".vintrel-ledger.tmp";
    fileops::FileInfo sideInfo;
    if (ops_->stat(side, sideInfo) && sideInfo.exists && !sideInfo.isFolder) (void)ops_->deleteFile(side);

    fileops::FileInfo info;
    const bool exists = ops_->stat(*target, info).isOk() && info.exists;
    std::string current;
    if (exists) {
        current = info.isFolder ? "" : sha256Of(*target);
        // A folder in the file's place, or a file whose hash cannot be computed, gives an empty
        // string. This must be caught here: an empty replaced hash would otherwise match it below
        // and the entry would pass as restored.
        if (current.empty()) {
            result.left.push_back(entry.path);
            return;
        }
    }
    if (!exists) {
        // A missing file that had replaced nothing is already undone. One that had replaced
        // another is reported and not restored from its backup.
        if (!replaced.empty())
            result.left.push_back(entry.path);
        else
            pruneEmptyFolders(target->parent_path());  // folders made for it before the crash
        return;
    }
    // The earlier content is still there, or back already: the crash came before the write, or a
    // previous undo restored it.
    if (current == replaced) return;
    // Content that matches neither the earlier file nor a journalled hash was changed by something
    // else, so it is kept and reported.
    if (std::find(hashes.begin(), hashes.end(), current) == hashes.end()) {
        result.left.push_back(entry.path);
        return;
    }
    // No earlier hash means the installation created the file, so undoing it is a deletion.
    if (replaced.empty()) {
        if (!ops_->deleteFile(*target)) {
            result.left.push_back(entry.path);
            return;
        }
        pruneEmptyFolders(target->parent_path(), platform::utf8OfPath(target->filename()));
        result.undone.push_back(entry.path);
        return;
    }
    const std::optional<std::filesystem::path> backup =
        backupRel.empty() ? std::nullopt : backupPathOf(backupRel, ownerId);
    // The order matters: the backup is hashed before the copy, so a missing or altered backup
    // never overwrites the target.
    if (!backup || sha256Of(*backup) != replaced || !copyDurably(*backup, *target, replaced)) {
        result.left.push_back(entry.path);
        return;
    }
    result.undone.push_back(entry.path);
}

std::vector<InstallLedger::InterruptedUninstall> InstallLedger::listInterruptedUninstalls() const {
    std::vector<InterruptedUninstall> list;
    for (const auto& [stem, path] : jsonFilesIn(*ops_, workDir() / "uninstalling")) {
        if (!isValidLedgerId(stem)) continue;  // not a marker this program wrote
        InterruptedUninstall u;
        u.id = stem;
        // An id absent from the ledger is still listed, but with no name taken over, so the caller
        // can tell a leftover marker from an uninstall to resume.
        if (const Installation* inst = find(stem)) {
            u.known = true;
            u.name = inst->name;
        }
        list.push_back(std::move(u));
    }
    std::sort(list.begin(), list.end(),
              [](const InterruptedUninstall& a, const InterruptedUninstall& b) { return a.id < b.id; });
    return list;
}

void InstallLedger::removeUninstallMarker(std::string_view id) {
    // The id becomes part of a path that is deleted, so it is checked before the path is built.
    if (!isValidLedgerId(id)) return;
    removeFileAndEmptyFolder(uninstallingPath(id));
}

bool InstallLedger::removeStaleSideFiles() {
    // Nothing is lost by leaving them: the next start tries again.
    std::string lockProblem;
    // Without the lock, a temporary file found here could belong to a write still in progress.
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, lockProblem);
    if (!lock) return false;
    for (const char* sub : {"pending", "uninstalling"}) {
        const std::filesystem::path folder = workDir() / sub;
        std::vector<fileops::DirEntry> entries;
        if (!ops_->listFolder(folder, entries)) continue;
        for (const auto& e : entries) {
            const std::string& name = e.name;
            // ".json.tmp" has 9 characters, and a name must be longer to have an id in front.
            // "ab.json.tmp" has 11, which leaves "ab" to be checked as an id; other names stay
            // untouched.
            if (e.isFolder || name.size() <= 9 || name.compare(name.size() - 9, 9, ".json.tmp") != 0) continue;
            if (!isValidLedgerId(std::string_view(name).substr(0, name.size() - 9))) continue;
            (void)ops_->deleteFile(folder / name);
        }
        // Listed again because the deletions changed the content. The folder goes only when this
        // second listing succeeds and is empty, so a journal or marker keeps it in place.
        if (ops_->listFolder(folder, entries) && entries.empty()) (void)ops_->removeFolder(folder);
    }
    for (const char* side : {"installs.json.tmp", "installs.json.changes.tmp", "installs.json.bak.tmp"}) {
        const std::filesystem::path tmp = workDir() / side;
        fileops::FileInfo info;
        if (ops_->stat(tmp, info) && info.exists && !info.isFolder) (void)ops_->deleteFile(tmp);
    }
    return true;
}
