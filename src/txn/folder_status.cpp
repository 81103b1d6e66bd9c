#include "txn/folder_status.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/pathrules.h"
#include "txn/journal_cache.h"
#include "txn/txjournal.h"

namespace txregistry {

namespace {

using txjournal::JournalKind;
using txjournal::Mark;
using txjournal::TxState;

EntryStatus judged(Verdict verdict) {
    EntryStatus status;
    status.verdict = verdict;
    status.severity = severityOf(verdict);
    return status;
}

bool anyMarkSet(const txengine::Plan& plan) {
    for (const auto& step : plan.steps)
        if (step.backupMark != Mark::pending || step.newMark != Mark::pending || step.restoreMark != Mark::pending)
            return true;
    return false;
}

Verdict verdictOf(const Entry* entry, const txjournal::JournalInfo& journal) {
    const JournalKind kind = journal.kind;
    const TxState state = journal.plan.state;
    if (!entry) return kind == JournalKind::damaged ? Verdict::journalDamaged : Verdict::unregisteredJournal;
    if (kind == JournalKind::damaged) return Verdict::journalDamaged;
    // Both checksums are written in lower case by this program: equal bytes
    // answer without folding each letter.
    if (kind == JournalKind::present && journal.planChecksum != entry->plan &&
        !platform::equalsFolded(journal.planChecksum, entry->plan))
        return Verdict::planMismatch;
    const bool absent = kind == JournalKind::none || kind == JournalKind::neverStarted;
    switch (entry->phase) {
        case Phase::prepared:
            if (absent) return Verdict::neverStarted;
            if (state == TxState::applying || state == TxState::verifying || state == TxState::committed ||
                state == TxState::blocked || state == TxState::overrideAccepted)
                return Verdict::contradiction;
            if (anyMarkSet(journal.plan)) return Verdict::contradiction;
            if (state == TxState::rolledBack) return Verdict::awaitingClose;
            if (state == TxState::planned || state == TxState::staging || state == TxState::rollingBack)
                return Verdict::interrupted;
            return Verdict::contradiction;
        case Phase::active:
            if (absent) return Verdict::journalLost;
            if (state == TxState::blocked) return Verdict::blocked;
            if (txjournal::isFinalState(state)) return Verdict::awaitingClose;
            return Verdict::interrupted;
        case Phase::closed:
            if (kind == JournalKind::none) return Verdict::finished;
            if (kind == JournalKind::present && txjournal::isFinalState(state)) return Verdict::finished;
            return Verdict::contradiction;
    }
    return Verdict::contradiction;
}

std::string utf8Of(const std::filesystem::path& path) { return platform::toDisplayUtf8(path.string()); }

// `entry` is null for a transaction that is not registered.
EntryStatus reconcileSharing(std::shared_ptr<const Entry> entry, std::shared_ptr<const txjournal::JournalInfo> journal) {
    EntryStatus status = judged(verdictOf(entry.get(), *journal));
    status.registered = entry != nullptr;
    // The view is of a string that the status itself keeps alive.
    status.id = entry ? std::string_view(entry->id) : std::string_view(journal->id);
    if (entry) status.entry = std::move(entry);
    status.journal = std::move(journal);
    return status;
}

// While the folder's lock is held in this program, the journals of the
// transactions this first read of the hold found finished stay as they are
// for the rest of the hold: nothing else writes them.
void keepFinishedWhileHeld(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                           const std::vector<EntryStatus>& transactions, const std::vector<std::size_t>& journalOf,
                           std::size_t journalCount) {
    txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(ops, gameFolder);
    if (!cache) return;
    std::lock_guard<std::mutex> lock(cache->mutex());
    if (!cache->wantsFinished()) return;
    std::vector<std::shared_ptr<const txjournal::JournalInfo>> finished;
    for (std::size_t t = 0; t < transactions.size(); ++t) {
        const EntryStatus& status = transactions[t];
        if (journalOf[t] < journalCount && status.verdict == Verdict::finished &&
            status.journal->kind == JournalKind::present)
            finished.push_back(status.journal);
    }
    cache->takeFinished(std::move(finished));
}

}  // namespace

const std::shared_ptr<const Entry>& noEntry() {
    static const std::shared_ptr<const Entry> none = std::make_shared<const Entry>();
    return none;
}

const std::shared_ptr<const txjournal::JournalInfo>& noJournal() {
    static const std::shared_ptr<const txjournal::JournalInfo> none =
        std::make_shared<const txjournal::JournalInfo>();
    return none;
}

Severity severityOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::finished:
        case Verdict::neverStarted: return Severity::fine;
        case Verdict::interrupted:
        case Verdict::awaitingClose: return Severity::needsRecovery;
        default: return Severity::blocksChanges;
    }
}

EntryStatus reconcile(const std::optional<Entry>& entry, const txjournal::JournalInfo& journal) {
    return reconcileSharing(entry ? std::make_shared<const Entry>(*entry) : nullptr,
                            std::make_shared<const txjournal::JournalInfo>(journal));
}

namespace {

using Journals = txjournal::JournalCache::Journals;

// A register this long (some hundred entries) is worth a thread of its own.
constexpr std::size_t kLongRegister = 16384;

// Whether a status rests on the register and the journal files alone: the
// register loaded, changes allowed (so no journal is damaged) and every
// journal complete (an incomplete one is judged by the game folder's files
// too).
bool restsOnRecordsAlone(const FolderStatus& status) {
    return status.reg.condition == kLoaded && status.changesAllowed &&
           std::all_of(status.transactions.begin(), status.transactions.end(), [](const EntryStatus& t) {
               return t.journal->kind == JournalKind::present || t.journal->kind == JournalKind::none;
           });
}

// Whether a listing sorted by id, highest first, holds the journal `id`;
// `at` gets its place, or where it would go (found by halving).
bool findJournal(const Journals& journals, const std::string& id, std::size_t& at) {
    const auto it = std::lower_bound(journals.begin(), journals.end(), id,
                                     [](const auto& journal, const std::string& value) { return journal->id > value; });
    at = static_cast<std::size_t>(it - journals.begin());
    return it != journals.end() && (*it)->id == id;
}

// Reconciles each transaction of the loaded register `out.reg` with the
// judged journals of one listing (sorted by id, highest first).
void reconcileAll(fileops::FileOps& ops, const std::filesystem::path& gameFolder, const Journals& journals,
                  FolderStatus& out) {
    std::vector<bool> matched(journals.size(), false);
    std::vector<std::size_t> takenBy(journals.size(), 0);
    std::vector<std::size_t> journalOf;  // per transaction, its journal or journals.size()
    out.transactions.clear();
    out.transactions.reserve(out.reg.entries.size() + journals.size());
    journalOf.reserve(out.transactions.capacity());
    // The register lists its entries oldest first and the listing holds the
    // journals highest first: the next entry's journal is most often the one
    // before the last found, which is looked at before any search.
    std::size_t next = journals.size();
    for (std::size_t e = 0; e < out.reg.entries.size(); ++e) {
        const Entry& entry = out.reg.entries[e];
        std::size_t found = 0;
        if (next > 0 && journals[next - 1]->id == entry.id) found = next - 1;
        else if (!findJournal(journals, entry.id, found)) found = journals.size();
        if (found < journals.size()) next = found;
        if (found < journals.size()) {
            // Ids in a loaded register are unique; should one come twice, it
            // gets the same journal again.
            if (matched[found]) {
                out.transactions.push_back(
                    reconcileSharing(out.reg.entries.share(e), out.transactions[takenBy[found]].journal));
            } else {
                matched[found] = true;
                takenBy[found] = out.transactions.size();
                out.transactions.push_back(reconcileSharing(out.reg.entries.share(e), journals[found]));
            }
        } else {
            // Entries passed the id rule when the register was read, so this path is safe to build.
            txjournal::JournalInfo none;
            none.id = entry.id;
            none.planPath = txjournal::planPath(gameFolder, entry.id);
            none.statePath = txjournal::statePath(gameFolder, entry.id);
            none.faultPath = none.statePath;
            out.transactions.push_back(reconcileSharing(out.reg.entries.share(e),
                                                        std::make_shared<const txjournal::JournalInfo>(std::move(none))));
        }
        journalOf.push_back(found);
    }
    for (std::size_t i = 0; i < journals.size(); ++i) {
        if (!matched[i]) {
            out.transactions.push_back(reconcileSharing(nullptr, journals[i]));
            journalOf.push_back(i);
        }
    }
    keepFinishedWhileHeld(ops, gameFolder, out.transactions, journalOf, journals.size());
    txjournal::sortNewestFirst(out.transactions);
    out.changesAllowed = out.reg.condition != kUnusable &&
                         std::none_of(out.transactions.begin(), out.transactions.end(), [](const EntryStatus& t) {
                             return t.severity == Severity::blocksChanges;
                         });
}

// Loads the register, lists and judges the journals, reconciles each
// transaction; `journals` gets the judged journals of the listing.
fileops::Status readFolderStatusAfresh(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                       FolderStatus& out, Journals& journals) {
    out = FolderStatus{};
    RegisterRead read = readRegister(ops, gameFolder);
    // Through the program's own file layer a long register is judged on a
    // thread of its own while the journals are read and judged here; judging
    // it reads no file, so the files are read in the same order.
    std::future<Register> judging;
    if (read.toJudge && read.bytes.size() >= kLongRegister && txjournal::JournalCache::forFolder(ops, gameFolder)) {
        try {
            judging = std::async(std::launch::async, [&read] { return judgeRegister(std::move(read)); });
        } catch (const std::system_error&) {
        }
    }
    if (!judging.valid()) out.reg = judgeRegister(std::move(read));
    const fileops::Status listed = txjournal::listJournals(ops, gameFolder, journals);
    if (judging.valid()) out.reg = judging.get();
    if (!listed) return listed;
    reconcileAll(ops, gameFolder, journals, out);
    return fileops::Status::ok();
}

// The kept status with the files that the program wrote since read again:
// the register loaded as any read loads it, each written journal listed and
// judged afresh, everything else as the kept read found it. False when the
// journal folder cannot be looked at (a full read tells why).
bool readKeptStatusAgain(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                         const txjournal::JournalCache::KeptStatus& kept, FolderStatus& out, Journals& journals) {
    out.reg = kept.registerWritten ? loadRegister(ops, gameFolder) : kept.status->reg;
    journals = *kept.journals;
    for (const std::string& id : kept.written) {
        std::shared_ptr<const txjournal::JournalInfo> judged;
        if (!txjournal::listOneJournal(ops, gameFolder, id, judged)) return false;
        std::size_t at = 0;
        const bool listed = findJournal(journals, id, at);
        const auto place = journals.begin() + static_cast<std::ptrdiff_t>(at);
        if (judged && listed) *place = std::move(judged);
        else if (judged) journals.insert(place, std::move(judged));
        else if (listed) journals.erase(place);
    }
    reconcileAll(ops, gameFolder, journals, out);
    return true;
}

}  // namespace

fileops::Status readFolderStatus(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                 std::shared_ptr<const FolderStatus>& out) {
    // While this program holds the folder's lock, nothing but the program
    // writes the journal folder or the register: what the last read found
    // stands, but for the files the program wrote since.
    txjournal::JournalCache* cache = txjournal::JournalCache::forFolder(ops, gameFolder);
    if (cache) {
        const txjournal::JournalCache::KeptStatus kept = cache->keptStatus();
        if (kept.status && kept.written.empty() && !kept.registerWritten) {
            out = kept.status;
            return fileops::Status::ok();
        }
        if (kept.status) {
            auto status = std::make_shared<FolderStatus>();
            auto journals = std::make_shared<Journals>();
            if (readKeptStatusAgain(ops, gameFolder, kept, *status, *journals)) {
                if (restsOnRecordsAlone(*status)) cache->keepStatus(kept.seen, status, std::move(journals));
                else cache->keepStatus(kept.seen, nullptr, nullptr);
                out = std::move(status);
                return fileops::Status::ok();
            }
        }
    }
    const txjournal::JournalCache::WritesSeen seen = txjournal::JournalCache::writesSeen();
    auto status = std::make_shared<FolderStatus>();
    auto journals = std::make_shared<Journals>();
    const fileops::Status read = readFolderStatusAfresh(ops, gameFolder, *status, *journals);
    if (read && cache && cache->held() && restsOnRecordsAlone(*status))
        cache->keepStatus(seen, status, std::move(journals));
    out = std::move(status);
    return read;
}

fileops::Status readFolderStatus(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                                 FolderStatus& out) {
    std::shared_ptr<const FolderStatus> status;
    const fileops::Status read = readFolderStatus(ops, gameFolder, status);
    out = *status;
    return read;
}

std::string describeEntry(const EntryStatus& status) {
    const txjournal::JournalInfo& journal = *status.journal;
    if (status.verdict == Verdict::journalDamaged) return txjournal::describeJournal(journal);
    const std::string_view label =
        journal.kind == JournalKind::present && !journal.plan.name.empty() ? std::string_view(journal.plan.name)
                                                                           : status.id;
    const char* text = nullptr;
    switch (status.verdict) {
        case Verdict::finished: text = "Finished: "; break;
        case Verdict::neverStarted: text = "Prepared but never started; nothing was changed: "; break;
        case Verdict::interrupted: text = "Interrupted and waiting to be restored: "; break;
        case Verdict::awaitingClose: text = "Finished, waiting to be closed in the register: "; break;
        case Verdict::blocked:
            text = "Could not be restored. No changes are allowed until this is resolved: ";
            break;
        case Verdict::journalLost:
            text = "A transaction that had started changing the game folder has lost its journal. No changes are "
                   "allowed until this is resolved: ";
            break;
        case Verdict::planMismatch:
            text = "The journal does not hold the plan that was registered for this transaction. No changes are "
                   "allowed until this is resolved: ";
            break;
        case Verdict::unregisteredJournal:
            text = "A journal exists for a transaction that is not in the register. No changes are allowed until "
                   "this is resolved: ";
            break;
        case Verdict::contradiction:
            text = "The transaction register and the journal contradict each other. No changes are allowed until "
                   "this is resolved: ";
            break;
        default: return std::string(label);
    }
    return trUtf8(text).append(label);
}

std::string describeRegister(const Register& reg) {
    if (reg.condition == kLoaded) return trUtf8("The transaction register is intact.");
    if (reg.condition == kAbsent) return trUtf8("No transactions have been registered for this game folder.");
    std::string text =
        reg.damage == kDamageLost
            ? trUtf8("The transaction register is missing although transactions have been run here. No changes "
                     "are allowed until this has been dealt with: ")
            : trUtf8("The transaction register is damaged and was left untouched. No changes are allowed until it "
                     "has been dealt with: ");
    text += utf8Of(reg.path);
    if (reg.damage == static_cast<std::int32_t>(txjournal::Damage::unreadable))
        text += " - " + fileops::describe(reg.readStatus);
    else
        text += " (" + damageName(reg.damage) + ")";
    return text;
}

std::string describeFolderStatus(const FolderStatus& status) {
    std::string text;
    if (status.reg.condition == kUnusable) text = describeRegister(status.reg);
    for (const auto& t : status.transactions) {
        if (t.severity == Severity::fine) continue;
        if (!text.empty()) text += "\n";
        text += describeEntry(t);
    }
    return text;
}

}  // namespace txregistry
