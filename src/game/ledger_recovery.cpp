// Recovery of installations and uninstalls that a crash interrupted.
#include "game/install_ledger.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/folder_mutex.h"
#include "platform/jsontext.h"

namespace {

constexpr std::uint64_t kMaxJournalSize = 256ull * 1024 * 1024;

// The regular files with the extension ".json" of a folder, links left out.
std::vector<std::pair<std::string, std::filesystem::path>> jsonFilesIn(fileops::FileOps& ops,
                                                                       const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::filesystem::path>> out;
    std::vector<fileops::DirEntry> entries;
    if (!ops.listFolder(folder, entries)) return out;
    for (const auto& e : entries) {
        if (e.isFolder) continue;
        const std::filesystem::path path = folder / e.name;
        if (path.extension().string() != ".json") continue;
        fileops::FileIdentity id;
        if (!ops.identity(path, id) || id.isReparsePoint || id.isFolder) continue;
        out.emplace_back(path.stem().string(), path);
    }
    return out;
}

// "version" reads as the integer 1: a number is truncated, true reads as 1.
bool versionIsOne(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
    if (v.is_number_float()) return std::trunc(v.get<double>()) == 1.0;
    return false;
}

}  // namespace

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
        if (!valid) {
            // What an invalid journal holds is never acted upon.
            r.record = Installation{};
            r.inFlight = FileEntry{};
            r.inFlightSha256.clear();
            r.journal.clear();
        }
        r.valid = valid;
        r.inLedger = valid && find(stem) != nullptr;
        list.push_back(std::move(r));
    }
    std::sort(list.begin(), list.end(), [](const PendingRecord& a, const PendingRecord& b) { return a.id < b.id; });
    return list;
}

InstallLedger::UndoResult InstallLedger::undoPending(std::string_view id) {
    UndoResult result;
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir);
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
        result.done = ops_->deleteFile(r.journalPath).isOk();
        std::vector<fileops::DirEntry> entries;
        if (ops_->listFolder(workDir() / "pending", entries) && entries.empty()) (void)ops_->removeFolder(workDir() / "pending");
        return result;
    }
    if (!r.journal.empty()) return result;  // the guarded plugin installation reconciles these

    const std::string& flightPath = r.inFlight.path;
    if (!flightPath.empty() && std::none_of(r.record.files.begin(), r.record.files.end(),
                                             [&](const FileEntry& e) { return e.path == flightPath; }))
        undoPendingFile(r.inFlight, {r.inFlightSha256}, r.inFlight.replacedSha256, r.inFlight.backup, r.id, result);
    for (auto e = r.record.files.rbegin(); e != r.record.files.rend(); ++e) {
        std::vector<std::string> hashes;
        if (!e->sha256.empty()) hashes.push_back(e->sha256);
        if (!flightPath.empty() && e->path == flightPath) hashes.push_back(r.inFlightSha256);
        if (hashes.empty()) {
            result.left.push_back(e->path);
            continue;
        }
        undoPendingFile(*e, hashes, e->replacedSha256, e->backup, r.id, result);
    }
    if (result.left.empty()) {
        removeBackupFolder(r.id);
        result.done = ops_->deleteFile(r.journalPath).isOk();
        std::vector<fileops::DirEntry> entries;
        if (ops_->listFolder(workDir() / "pending", entries) && entries.empty()) (void)ops_->removeFolder(workDir() / "pending");
    }
    return result;
}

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
        if (current.empty()) {
            result.left.push_back(entry.path);
            return;
        }
    }
    if (!exists) {
        if (!replaced.empty())
            result.left.push_back(entry.path);
        else
            pruneEmptyFolders(target->parent_path());  // folders made for it before the crash
        return;
    }
    if (current == replaced) return;
    if (std::find(hashes.begin(), hashes.end(), current) == hashes.end()) {
        result.left.push_back(entry.path);
        return;
    }
    if (replaced.empty()) {
        if (!ops_->deleteFile(*target)) {
            result.left.push_back(entry.path);
            return;
        }
        pruneEmptyFolders(target->parent_path());
        result.undone.push_back(entry.path);
        return;
    }
    const std::optional<std::filesystem::path> backup =
        backupRel.empty() ? std::nullopt : backupPathOf(backupRel, ownerId);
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
    if (!isValidLedgerId(id)) return;
    removeFileAndEmptyFolder(uninstallingPath(id));
}

bool InstallLedger::removeStaleSideFiles() {
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir);
    if (!lock) return false;
    for (const char* sub : {"pending", "uninstalling"}) {
        const std::filesystem::path folder = workDir() / sub;
        std::vector<fileops::DirEntry> entries;
        if (!ops_->listFolder(folder, entries)) continue;
        for (const auto& e : entries) {
            const std::string& name = e.name;
            if (e.isFolder || name.size() <= 9 || name.compare(name.size() - 9, 9, ".json.tmp") != 0) continue;
            if (!isValidLedgerId(std::string_view(name).substr(0, name.size() - 9))) continue;
            (void)ops_->deleteFile(folder / name);
        }
        if (ops_->listFolder(folder, entries) && entries.empty()) (void)ops_->removeFolder(folder);
    }
    std::filesystem::path tmp = ledgerPath();
    tmp += ".tmp";
    fileops::FileInfo info;
    if (ops_->stat(tmp, info) && info.exists && !info.isFolder) (void)ops_->deleteFile(tmp);
    return true;
}
