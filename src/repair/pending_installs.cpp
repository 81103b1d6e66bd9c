/*
 * Settles pending installation records from two sources: the transaction journals of the game
 * folder and, where no journal matches, the files on disk. The folder lock is taken first and held
 * until the function returns, so ledger, journals and files are read under one lock. The ledger
 * has to load before its pending records are read. Each record that reaches the main loop adds to
 * exactly one of the three counters.
 */
#include "repair/pending_installs.h"

#include <vector>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "game/install_ledger.h"
#include "repair/preview.h"
#include "txn/txjournal.h"

namespace repair {
namespace {

// Every file of the record is in the game folder with its recorded content.
bool filesInPlace(const std::filesystem::path& gameDir, const InstallLedger::Installation& record) {
    // Without this check an empty list would run through the loop to `true`, and a record that
    // proves nothing would be committed.
    if (record.files.empty()) return false;
    for (const InstallLedger::FileEntry& entry : record.files) {
        std::string sha;
        std::uint64_t size = 0;
        if (!hashGameFile(gameDir, entry.path, sha, size)) return false;
        if (size != entry.size || sha != entry.sha256) return false;
    }
    return true;
}

}  // namespace

PendingInstallsResult recordPendingInstalls(const std::filesystem::path& gameDir) {
    PendingInstallsResult result;
    const std::unique_ptr<FolderLock> mutex = tryLockGameFolder(gameDir, result.refusal);
    if (!mutex) return result;
    fileops::WindowsFileOps ops;
    InstallLedger ledger(ops, gameDir);
    if (!ledger.load()) return result;

    std::vector<InstallLedger::PendingRecord> kept;
    // Records that are invalid or name no journal are passed over: they are neither settled nor
    // counted.
    for (auto& pending : ledger.loadPending())
        if (pending.valid && !pending.journal.empty()) kept.push_back(std::move(pending));
    if (kept.empty()) return result;

    std::vector<txjournal::JournalInfo> journals;
    // Without the journals no outcome can be told, so all kept records count as unresolved and
    // none is discarded.
    if (!txjournal::listJournals(ops, gameDir, journals)) {
        result.unresolved = kept.size();
        return result;
    }

    for (const InstallLedger::PendingRecord& pending : kept) {
        const auto commit = [&] {
            if (ledger.commitRecord(pending.record))
                ++result.committed;
            else
                ++result.unresolved;
        };
        if (pending.inLedger) {
            commit();
            continue;
        }
        bool uncertain = false;
        const txjournal::JournalInfo* match = nullptr;
        for (const txjournal::JournalInfo& journal : journals) {
            // A damaged journal might belong to this record, so it raises doubt but does not end
            // the search. A readable match found before or after it still decides.
            if (journal.kind == txjournal::JournalKind::damaged) {
                uncertain = true;
                continue;
            }
            if (journal.kind != txjournal::JournalKind::present) continue;
            if (journal.plan.kind == "install" && journal.plan.name == pending.journal) match = &journal;
        }
        if (match) {
            switch (match->plan.state) {
                case txjournal::TxState::committed: commit(); break;
                case txjournal::TxState::rolledBack:
                    ledger.discardPending(pending.record.id);
                    ++result.discarded;
                    break;
                default: ++result.unresolved; break;
            }
            continue;
        }
        // With a damaged journal about, the files are not consulted: neither a commit nor a
        // discard would be certain.
        if (uncertain) {
            ++result.unresolved;
        } else if (filesInPlace(gameDir, pending.record)) {
            commit();
        } else {
            ledger.discardPending(pending.record.id);
            ++result.discarded;
        }
    }
    return result;
}

}  // namespace repair
