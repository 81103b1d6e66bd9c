// Opening a game folder for changes: the engine, its error category and the
// transaction ids.
#include "txn/txengine.h"

#include "foundation/helpers.h"
#include "txn/canonical_json.h"
#include "platform/winerror.h"

#include <cstdio>
#include <random>
#include <utility>

namespace txengine {

Category::Category()
    : TableCategory("txengine",
                    {
                        {1, "the game folder is not ready for changes", true},
                        {2, "the requested change is empty or contradicts itself", true},
                        {3, "the same file occurs twice in the requested change", true},
                        {4, "the file to replace or remove does not exist", true},
                        {5, "the file to add already exists", true},
                        {6, "a folder is in the place of a file", true},
                        {7, "the file with the new content does not exist", true},
                        {8, "the change cannot be made right now; nothing was changed", true},
                        {9, "another change is already being prepared", true},
                        {10, "there is no prepared change to continue with", true},
                        {11, "a prepared file did not get the expected content; the game files were not changed", true},
                        {12, "a file did not have the expected content after the change", true},
                        {13, "the file could not be restored with certainty, so it was left untouched", true},
                        {14, "the journal says the change was completed, but the files on disk show something else",
                         true},
                        {15, "there is no approved safety snapshot for this change", true},
                        {16,
                         "the game folder, or a folder on the way to the file, is a link to another place; changes "
                         "are not made through links",
                         true},
                        {17,
                         "the journal does not record which folders the file lay in, so it cannot be proven that "
                         "they are the same; nothing was moved",
                         true},
                        {18, "the file is a link to another file and cannot be changed safely", true},
                        {19, "a folder or link on the way to the file has changed since the change was prepared", true},
                        {20, "there is no longer enough free disk space to make the change safely", true},
                    }) {}

const std::error_category& category() {
    static const Category instance;
    return instance;
}

std::error_code makeErrorCode(int value) { return {value, category()}; }

Status engineError(int code, const Path& path) {
    return Status(fileops::Op::journal, makeErrorCode(code), path);
}

bool isEngineError(const Status& status, Errc code) {
    return !status.isOk() && status.code.category() == category() && status.code.value() == static_cast<int>(code);
}

bool isMissingPath(const Status& status) {
    if (status.isOk() || status.code.category() != platform::windowsCategory()) return false;
    return status.code.value() == platform::kErrFileNotFound || status.code.value() == platform::kErrPathNotFound;
}

std::string newTransactionId() {
    std::random_device device;
    char tail[8] = {};
    std::snprintf(tail, sizeof tail, "%04x", static_cast<unsigned>(device() & 0xFFFFu));
    return makeTimestamp() + "_" + tail;
}

void assignWithLists(Plan& to, const Plan& from) {
    to = from;
    to.sources = from.sources;
    to.places = from.places;
    to.newFolders = from.newFolders;
    to.newBytes = from.newBytes;
    to.oldBytes = from.oldBytes;
}

namespace {

// Discards a transaction that ended while its journal files were written
// (see discardUnstarted): its side files and plan file go, then its register
// entry is closed as rolled back. False when anything stands in the way.
bool discardIncompleteJournal(fileops::FileOps& files, const Path& gameFolder, const txregistry::EntryStatus& entry) {
    const txjournal::JournalInfo& info = *entry.journal;
    if (info.kind == txjournal::JournalKind::damaged && info.damage == txjournal::Damage::unreadable) return false;
    const std::string id(entry.id);
    const Path planFile = txjournal::planPath(gameFolder, id);
    const Path stateFile = txjournal::statePath(gameFolder, id);
    // A state file makes the journal complete: whatever it says is left to
    // the folder status and the user.
    fileops::FileInfo state;
    if (!files.stat(stateFile, state) || state.exists) return false;
    bool holds = false;
    if (!txregistry::folderHoldsFiles(files, txjournal::backupFolder(gameFolder, id), holds) || holds)
        return false;
    // The plan file first: without it, what is left proves nothing either way
    // and still reads as never started, should this end half-way.
    const txjournal::JournalCache::Writing writing;
    bool deleted = false;
    for (const Path& file : {planFile, txjournal::withNewSuffix(planFile), txjournal::withNewSuffix(stateFile)}) {
        fileops::FileInfo found;
        if (!files.stat(file, found) || found.isFolder) return false;
        if (!found.exists) continue;
        if (!files.deleteFile(file)) return false;
        deleted = true;
    }
    if (deleted && !files.flushFolder(txjournal::journalFolder(gameFolder))) return false;
    std::unique_ptr<txregistry::OpenRegister> reg;
    if (!txregistry::openRegister(files, gameFolder, reg)) return false;
    return reg->close(id, entry.entry->plan, txjournal::stateName(txjournal::TxState::rolledBack)).isOk();
}

// A transaction whose register entry is still "prepared" never moved a game
// file: the entry is marked active before its journal may say "applying", and
// nothing moves before that. When its journal is incomplete (no state file: it
// ended while its journal files were written) or still planned or staging, it
// is discarded here, so that it never waits for a recovery the user has to
// ask for, and never turns into damage once a later change touches the files
// its plan names. This runs only while the engine holds the folder's lock, so
// no other process can be writing that journal.
bool discardUnstarted(Engine& engine, fileops::FileOps& files, const Path& gameFolder,
                      const txregistry::FolderStatus& status) {
    if (engine.hasOpenJournal() || status.reg.condition != txregistry::kLoaded) return false;
    bool discarded = false;
    // A copy of the prepared ones: discarding one reads the status again.
    std::vector<txregistry::EntryStatus> transactions;
    for (const auto& entry : status.transactions)
        if (entry.registered && entry.entry->phase == txregistry::Phase::prepared) transactions.push_back(entry);
    for (const auto& entry : transactions) {
        if (entry.journal->kind == txjournal::JournalKind::present) {
            const txjournal::TxState state = entry.journal->plan.state;
            if (entry.verdict != txregistry::Verdict::interrupted ||
                (state != txjournal::TxState::planned && state != txjournal::TxState::staging))
                continue;
            std::unique_ptr<txjournal::Journal> journal;
            if (!txjournal::Journal::reopen(files, gameFolder, std::string(entry.id), journal, nullptr)) continue;
            if (journal->plan().state != state) continue;
            engine.rollBack(journal);
            discarded = true;
        } else if (discardIncompleteJournal(files, gameFolder, entry)) {
            discarded = true;
        }
    }
    return discarded;
}

}  // namespace

Engine::Engine(fileops::FileOps& files, Path gameFolder, std::unique_ptr<gamelock::Lock> lock,
               procguard::ProcessLister* lister)
    : files_(files),
      gameFolder_(std::move(gameFolder)),
      volumePin_(gameFolder_),
      lock_(std::move(lock)),
      statusHold_(lock_ ? txjournal::JournalCache::hold(files_, gameFolder_) : nullptr),
      processLister_(lister) {}

Engine::~Engine() = default;

Path Engine::join(const std::string& relative) const {
    if (relative.empty()) return gameFolder_;
    return gameFolder_ / Path(relative);
}

Status Engine::createFoldersDurably(const Path& folder) {
    std::vector<Path> created;
    if (Status st = fileops::createFolders(files_, folder, &created); !st) return st;
    for (const Path& made : created) {
        if (Status st = files_.flushFolder(made.parent_path()); !st) return st;
    }
    return Status::ok();
}

OpenResult Engine::open(fileops::FileOps& files, const Path& gameFolder, std::unique_ptr<Engine>& engine,
                        procguard::ProcessLister* lister) {
    // An engine the caller still holds goes first, so that its lock is free.
    engine.reset();
    OpenResult result;

    std::unique_ptr<gamelock::Lock> lock;
    result.lock = gamelock::acquire(gameFolder, lock);
    if (result.lock.kind != gamelock::kAcquired || !lock) {
        result.kind = result.lock.kind == gamelock::kHeldElsewhere ? 3 : 4;
        lock.reset();
        return result;
    }

    std::unique_ptr<Engine> built(new Engine(files, gameFolder, std::move(lock), lister));
    const auto fail = [&](const Status& status) {
        result.kind = 4;
        result.error = status;
        result.status = *built->folderStatus_;
        built.reset();
        return result;
    };
    if (Status st = built->refreshStatus(); !st) return fail(st);
    if (built->folderStatus_->reg.condition == txregistry::kAbsent) {
        if (Status st = txregistry::ensureRegister(files, gameFolder); !st) return fail(st);
        if (Status st = built->refreshStatus(); !st) return fail(st);
    }
    if (const auto opened = built->folderStatus_; discardUnstarted(*built, files, gameFolder, *opened)) {
        if (Status st = built->refreshStatus(); !st) return fail(st);
    }
    result.kind = built->state_;
    result.status = *built->folderStatus_;
    if (result.kind != notDetermined) {
        engine = std::move(built);
    } else {
        built.reset();
    }
    return result;
}

Status Engine::refreshStatus() {
    state_ = notDetermined;
    if (Status st = txregistry::readFolderStatus(files_, gameFolder_, folderStatus_); !st) return st;
    if (!folderStatus_->changesAllowed) {
        state_ = blocked;
        return Status::ok();
    }
    for (const auto& entry : folderStatus_->transactions) {
        if (entry.severity == txregistry::Severity::needsRecovery) {
            state_ = recoveryNeeded;
            return Status::ok();
        }
    }
    state_ = folderStatus_->reg.condition == txregistry::kLoaded ? ready : notDetermined;
    return Status::ok();
}

}  // namespace txengine
