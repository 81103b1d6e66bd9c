// Making the live journal of an existing transaction again, and comparing its
// steps with the files on disk.
#include "foundation/swap.h"
#include "txn/folder_status.h"
#include "txn/journal_checks.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"

namespace txjournal {

namespace {

using txengine::StepType;

// Tells whether a step's marks can explain the stage found on disk. A mark at intent means the
// move may or may not have happened, so it admits the stage before and the stage after. A restore
// in progress may have stopped anywhere, so it admits all three stages; a finished one must be
// back at 0.
bool stageAllowed(const txengine::Step& step, int stage) {
    auto oneOf = [stage](std::initializer_list<int> stages) {
        for (int s : stages)
            if (s == stage) return true;
        return false;
    };
    if (step.restoreMark == Mark::done) return stage == 0;
    if (step.restoreMark == Mark::intent) return oneOf({0, 1, 2});
    // A create or a remove is a single move with one mark, so it goes from stage 0 straight to 2
    // and stage 1 is refused.
    if (step.type == StepType::create || step.type == StepType::remove) {
        const Mark mark = step.type == StepType::create ? step.newMark : step.backupMark;
        switch (mark) {
            case Mark::pending: return stage == 0;
            case Mark::intent: return oneOf({0, 2});
            case Mark::done: return stage == 2;
        }
        return false;
    }
    // A replace makes two moves, the backup first. Until the backup is done, stage 2 is refused
    // whatever newMark says.
    if (step.backupMark != Mark::done) {
        return step.backupMark == Mark::pending ? stage == 0 : oneOf({0, 1});
    }
    switch (step.newMark) {
        case Mark::pending: return stage == 1;
        case Mark::intent: return oneOf({1, 2});
        case Mark::done: return stage == 2;
    }
    return false;
}

}  // namespace

// Steps are counted from 1. An ok status only means the comparison could be made; a disagreement
// with the disk is reported in out.verdict, so callers must read both.
fileops::Status Journal::inspectStep(int step, StepCheck& out) {
    out = StepCheck{};
    out.step = step;
    if (step < 1 || static_cast<std::size_t>(step) > plan_.steps.size())
        return journalError(Errc::badTransition, statePath_);
    const txengine::Step& s = plan_.steps[static_cast<std::size_t>(step) - 1];
    const fileops::Swap swap = swapForStep(gameFolder_, s);
    if (auto status = fileops::inspectSwap(ops_, swap, out.inspection); !status) return status;
    const int stage = out.inspection.stage;
    if (stage == fileops::kStageNone || !out.inspection.contentProven || !stageAllowed(s, stage)) {
        out.verdict = StepVerdict::contradicts;
        return fileops::Status::ok();
    }
    out.verdict = StepVerdict::fits;
    // Once a restore has begun, the forward marks are not corrected any more, so a fitting stage
    // is the whole answer.
    if (s.restoreMark != Mark::pending) return fileops::Status::ok();
    if (s.type == StepType::create && s.newMark == Mark::intent && stage == 2) {
        out.verdict = StepVerdict::moveHappened;
        out.which = 1;
    } else if (s.type != StepType::create && s.backupMark == Mark::intent && stage != 0) {
        out.verdict = StepVerdict::moveHappened;
        out.which = 0;
    } else if (s.type == StepType::replace && s.newMark == Mark::intent && stage == 2) {
        out.verdict = StepVerdict::moveHappened;
        out.which = 1;
    }
    return fileops::Status::ok();
}

// On failure out stays null, but infoOut is filled in even then. That copy has to be taken before
// info.plan is moved away below.
fileops::Status Journal::reopen(fileops::FileOps& ops, const std::filesystem::path& gameFolder, const std::string& id,
                                std::unique_ptr<Journal>& out, JournalInfo* infoOut) {
    out.reset();
    JournalInfo info = Journal::open(ops, gameFolder, id);
    if (infoOut) *infoOut = info;
    if (info.kind == JournalKind::none || info.kind == JournalKind::neverStarted)
        return journalError(Errc::missing, info.faultPath);
    if (info.kind == JournalKind::damaged) {
        if (info.damage == Damage::unreadable) return info.status;
        return journalError(Errc::damaged, info.faultPath);
    }
    const txregistry::Register reg = txregistry::loadRegister(ops, gameFolder);
    if (reg.condition == txregistry::kUnusable) {
        if (!reg.readStatus) return reg.readStatus;
        return txregistry::registerError(txregistry::Errc::unusable, reg.path);
    }
    // A readable journal is not enough: the register entry for this id must agree with it. The
    // three verdicts below refuse, and any other lets the journal be rebuilt.
    const txregistry::EntryStatus judged = txregistry::reconcile(reg.find(id), info);
    switch (judged.verdict) {
        case txregistry::Verdict::planMismatch: return txregistry::registerError(txregistry::Errc::otherPlan, reg.path);
        case txregistry::Verdict::unregisteredJournal:
            return txregistry::registerError(txregistry::Errc::notRegistered, reg.path);
        case txregistry::Verdict::contradiction:
            return txregistry::registerError(txregistry::Errc::contradiction, reg.path);
        default: break;
    }
    auto journal = std::make_unique<Journal>(ops, gameFolder, info.planPath, info.statePath);
    journal->plan_ = std::move(info.plan);
    journal->planChecksum_ = info.planChecksum;
    out = std::move(journal);
    return fileops::Status::ok();
}

fileops::Status Journal::inspectSteps(std::vector<StepCheck>& out) {
    out.clear();
    if (broken_) return journalError(Errc::broken, statePath_);
    std::vector<StepCheck> checks;
    for (std::size_t k = 0; k < plan_.steps.size(); ++k) {
        StepCheck check;
        if (auto status = inspectStep(static_cast<int>(k + 1), check); !status) return status;
        checks.push_back(std::move(check));
    }
    // Handed over before contradictions are looked for, so the caller gets the verdicts along with
    // diskMismatch. One contradicting step stops the correction before any mark is changed.
    out = checks;
    for (const auto& check : checks)
        if (check.verdict == StepVerdict::contradicts) return journalError(Errc::diskMismatch, statePath_);
    if (plan_.state != TxState::applying) return fileops::Status::ok();
    // Marks are raised on a copy, which goes to saveState. For example, a replace with backupMark
    // done, newMark at intent and stage 2 gives which 1, so its newMark becomes done.
    txengine::Plan copy = plan_;
    bool changed = false;
    for (const auto& check : checks) {
        if (check.verdict != StepVerdict::moveHappened) continue;
        txengine::Step& step = copy.steps[static_cast<std::size_t>(check.step) - 1];
        (check.which == 0 ? step.backupMark : step.newMark) = Mark::done;
        changed = true;
    }
    if (!changed) return fileops::Status::ok();
    return saveState(std::move(copy));
}

}  // namespace txjournal
