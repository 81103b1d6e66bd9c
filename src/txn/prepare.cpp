// Preparing a transaction: folder checks, the journal with its register
// entry, and the staged copies of every new content, each proven by SHA-256
// while it is copied and again from disk after it was flushed.
#include <set>

#include "foundation/sha256.h"
#include "txn/txengine.h"

namespace txengine {

Status Engine::prepare(const Plan& plan, CheckReport* report) {
    // While journal_ is set, a second prepare is refused here, before it can replace the first
    // one's journal and plan.
    if (journal_) return engineError(Errc::alreadyPreparing, gameFolder_);
    CheckReport local;
    if (Status st = checkFolder(plan, report ? *report : local); !st) return st;

    // Held in a local until create succeeds, so that a failure leaves journal_ empty and the
    // engine free for another prepare.
    std::unique_ptr<txjournal::Journal> created;
    // The paths as checkFolder judged them, which it has just proven with checkStep.
    if (Status st = txjournal::Journal::create(files_, gameFolder_, plan, created, planLooksFor(plan)); !st)
        return st;
    journal_ = std::move(created);
    assignWithLists(plan_, plan);

    // Recorded before the first copy, so that the journal already says staging if the work stops
    // halfway. A failure from here on goes through abandonPrepared, whose own result is dropped so
    // that the caller gets the first error.
    if (Status st = journal_->setState(txjournal::TxState::staging); !st) {
        abandonPrepared();
        return st;
    }
    if (Status st = stageNewFiles(); !st) {
        abandonPrepared();
        return st;
    }
    return Status::ok();
}

Status Engine::stageNewFiles() {
    std::set<Path> folders;
    // By index, because sources runs parallel to steps: sources[i] is the content for steps[i], so
    // a remove step takes up an index too.
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
        const Step& step = plan_.steps[i];
        if (step.type == StepType::remove) continue;
        const Path staged = join(step.staged);
        if (Status st = createFoldersDurably(staged.parent_path()); !st) return st;
        Sha256Digest digest{};
        std::uint64_t size = 0;
        if (Status st = files_.copyFile(plan_.sources[i], staged, nullptr, &digest, &size); !st) return st;
        if (size != step.afterSize || sha256ToHex(digest) != step.after)
            return engineError(Errc::stagedWrong, plan_.sources[i]);
        if (Status st = files_.flushFile(staged); !st) return st;
        // A set, so that three files staged in one folder cost one folder flush.
        folders.insert(staged.parent_path());
    }
    for (const Path& folder : folders) {
        if (Status st = files_.flushFolder(folder); !st) return st;
    }
    for (const Step& step : plan_.steps) {
        if (step.type == StepType::remove) continue;
        const Path staged = join(step.staged);
        Sha256Digest digest{};
        std::uint64_t size = 0;
        if (Status st = files_.hashFile(staged, nullptr, digest, &size); !st) return st;
        if (size != step.afterSize || sha256ToHex(digest) != step.after)
            return engineError(Errc::stagedWrong, staged);
    }
    return Status::ok();
}

Status Engine::abandonPrepared() {
    if (!journal_) return engineError(Errc::nothingPrepared, gameFolder_);
    // Past staging this way out is refused, since it runs no rollBack.
    const auto state = journal_->plan().state;
    if (state != txjournal::TxState::planned && state != txjournal::TxState::staging)
        return engineError(Errc::emptyOrContradictory, gameFolder_);
    cleanup(plan_, nullptr);
    Status result = journal_->setState(txjournal::TxState::rollingBack);
    // Tried only when the rollingBack mark was written; otherwise that error is returned. The
    // transaction is closed in memory either way.
    if (result) result = journal_->setState(txjournal::TxState::rolledBack);
    closeTransaction();
    return result;
}

void Engine::closeTransaction() {
    journal_.reset();
    planLooks_.reset();
    assignWithLists(plan_, Plan{});
    refreshStatus();
}

}  // namespace txengine
