#pragma once
// The status of a game folder: every transaction that ever ran there judged
// by what its register entry and its journal say together, and whether
// changes are allowed. Nothing is kept between calls and nothing is repaired.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fileops.h"
#include "txn/tx_records.h"
#include "txn/txregistry.h"

namespace txregistry {

enum class Severity : std::int32_t { fine = 0, needsRecovery = 1, blocksChanges = 2 };

enum class Verdict : std::int32_t {
    finished = 0,
    neverStarted = 1,
    interrupted = 2,
    awaitingClose = 3,
    blocked = 4,
    journalLost = 5,
    journalDamaged = 6,
    planMismatch = 7,
    unregisteredJournal = 8,
    contradiction = 9,
};

// The severity that always goes with a verdict.
Severity severityOf(Verdict verdict);

// An empty register entry and a journal judgement of kind none, shared.
const std::shared_ptr<const Entry>& noEntry();
const std::shared_ptr<const txjournal::JournalInfo>& noJournal();

// The judgement of one transaction. The register entry and the journal's
// judgement are shared with the loaded register and the kept judgements and
// never changed through here: copying a status copies no entry, id or plan.
struct EntryStatus {
    // The transaction's id: a view of the id of its entry when registered,
    // else of its journal's, which the status keeps alive itself. One set by
    // hand must outlive the status.
    std::string_view id;
    Severity severity = Severity::fine;
    Verdict verdict = Verdict::finished;
    bool registered = false;
    std::shared_ptr<const Entry> entry = noEntry();  // an empty entry when not registered; never null
    std::shared_ptr<const txjournal::JournalInfo> journal = noJournal();  // never null
};

struct FolderStatus {
    bool changesAllowed = false;
    Register reg;  // the register as loaded
    std::vector<EntryStatus> transactions;  // sorted by id, newest first
};

// Loads the register, lists and judges the journals, reconciles each
// transaction. Fails only when the journal folder cannot be listed.
fileops::Status readFolderStatus(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                 FolderStatus& out);
// The same, shared and never changed: while the folder's lock is held it may
// be the status kept from an earlier read (see JournalCache), handed out
// without a copy. Never null.
fileops::Status readFolderStatus(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                 std::shared_ptr<const FolderStatus>& out);

// Judges one transaction from its register entry (or none) and its journal.
EntryStatus reconcile(const std::optional<Entry>& entry, const txjournal::JournalInfo& journal);

// The user's texts.
std::string describeFolderStatus(const FolderStatus& status);
std::string describeEntry(const EntryStatus& status);
std::string describeRegister(const Register& reg);

}  // namespace txregistry
