// Step checks: proof that nothing on the way to a step's files has changed
// since the plan was made.
#include <algorithm>

#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/winerror.h"
#include "txn/path_policy.h"
#include "txn/plan_rules.h"
#include "txn/txengine.h"

namespace txengine {

namespace {

// A file index is unique only within its volume, so both numbers have to match.
bool sameIdentity(const fileops::FileIdentity& id, std::uint64_t volume, std::uint64_t index) {
    return id.volumeSerial == volume && id.fileIndex == index;
}

}  // namespace

Status Engine::identityIfExists(fileops::FileOps& files, const Path& path, fileops::FileIdentity& out,
                                bool& exists) {
    return files.identityIfExists(path, out, exists);
}

// Walks down from the game folder one component at a time and refuses the first link it meets, the
// last component included. It stops with ok at the first missing part, since nothing can exist
// below it. An empty path has nothing to check.
Status Engine::noLinkOnTheWay(const std::string& relative) {
    if (relative.empty()) return Status::ok();
    Path current = gameFolder_;
    for (const std::string& component : splitPathComponents(relative)) {
        current /= Path(component);
        fileops::FileIdentity id;
        bool exists = false;
        if (Status st = identityIfExists(files_, current, id, exists); !st) return st;
        if (!exists) return Status::ok();
        if (id.isReparsePoint) return engineError(Errc::wayChanged, current);
    }
    return Status::ok();
}

// Compares the disk with what planning recorded for step i: first the folders down to the file,
// then the file, then the ways to the staged copy and the backup. For "a/b/c.dll" the loop visits
// the game folder, "a" and "a/b".
Status Engine::checkStep(const Plan& plan, std::size_t i) {
    if (i >= plan.steps.size() || i >= plan.places.size()) return engineError(Errc::emptyOrContradictory, gameFolder_);
    const Step& step = plan.steps[i];
    const PlaceInfo& place = plan.places[i];
    const std::vector<std::string> components = splitPathComponents(step.path);
    const std::size_t n = components.size();

    // The open journal holds the current folder marks and identities.
    const std::vector<PlanFolder>& dirs =
        (journal_ && journal_->plan().id == plan.id) ? journal_->plan().dirs : plan.dirs;

    // Folders up to this count existed at planning time, the game folder being the first. With 2
    // recorded for "a/b/c.dll", "a/b" at k = 2 is new folder number 0 of the step.
    const std::size_t recorded = place.folders.size();
    Path folder = gameFolder_;
    bool walkEnded = false;
    for (std::size_t k = 0; k < n && !walkEnded; ++k) {
        if (k > 0) folder /= Path(components[k - 1]);
        fileops::FileIdentity id;
        bool exists = false;
        if (Status st = identityIfExists(files_, folder, id, exists); !st) return st;
        if (k < recorded) {
            // The same name is not enough: a folder that was deleted and made again has another
            // identity and is refused.
            const fileops::FileIdentity& want = place.folders[k];
            if (!exists || !id.isFolder || !id.sameObject(want) || id.isReparsePoint != want.isReparsePoint)
                return engineError(Errc::wayChanged, folder);
            continue;
        }
        // A folder that this change creates.
        const std::size_t nf = k - recorded;
        // Each index is tested before it is used, because the lists come from the plan while the
        // marks may come from the open journal.
        const bool named = i < plan.newFolders.size() && nf < plan.newFolders[i].size() &&
                           plan.newFolders[i][nf] < dirs.size();
        if (!named) {
            if (exists) return engineError(Errc::wayChanged, folder);
            return engineError(Errc::emptyOrContradictory, gameFolder_);
        }
        const PlanFolder& entry = dirs[plan.newFolders[i][nf]];
        // The journal does not yet say that this folder was created, so one that exists already
        // came from elsewhere and must not be taken over.
        if (entry.mark != txjournal::FolderMark::done) {
            if (exists) return engineError(Errc::wayChanged, folder);
            walkEnded = true;  // nothing below a missing folder can exist
            break;
        }
        // From here the transaction's own folder must be there, with the identity recorded when it
        // was created.
        if (!exists || !id.isFolder || id.isReparsePoint || !sameIdentity(id, entry.volume, entry.index))
            return engineError(Errc::wayChanged, folder);
    }

    if (!walkEnded) {
        const Path file = join(step.path);
        fileops::FileIdentity id;
        bool exists = false;
        if (Status st = identityIfExists(files_, file, id, exists); !st) return st;
        // A missing file passes here. One that exists must be a plain file, and the same object as
        // at planning time if one was recorded then.
        if (exists) {
            if (id.isFolder || id.isReparsePoint || (place.hasFile && !id.sameObject(place.file)))
                return engineError(Errc::wayChanged, file);
        }
    }

    if (!step.staged.empty()) {
        if (Status st = noLinkOnTheWay(step.staged); !st) return st;
    }
    if (!step.backup.empty()) {
        if (Status st = noLinkOnTheWay(step.backup); !st) return st;
    }
    return Status::ok();
}

// Accepts only a fresh plan in the planned state with no mark set. The order matters: part 1
// proves the list lengths that the later parts index by. It reads folderStatus_ without a test, so
// that must be loaded before the call.
Status Engine::checkPlanConsistency(const Plan& plan) {
    const Status refuse = engineError(Errc::emptyOrContradictory, gameFolder_);
    const std::size_t count = plan.steps.size();
    // 1. Parallel lists and the state.
    if (count == 0 || plan.sources.size() != count || plan.places.size() != count ||
        plan.newFolders.size() != count || plan.state != txjournal::TxState::planned)
        return refuse;
    // 2. What the plan maker recorded agrees with the steps.
    for (std::size_t i = 0; i < count; ++i) {
        const Step& step = plan.steps[i];
        const PlaceInfo& place = plan.places[i];
        if (place.folders.empty()) return refuse;
        // Refuses both wrong pairs: a create step where a file was found, and a replace or remove
        // step where none was.
        if (place.hasFile == (step.type == StepType::create)) return refuse;
        if (step.place.size() != place.folders.size()) return refuse;
        for (std::size_t j = 0; j < step.place.size(); ++j) {
            if (!sameIdentity(place.folders[j], step.place[j].volume, step.place[j].index)) return refuse;
            if (place.folders[j].isReparsePoint) return refuse;
        }
    }
    // 3. A folder list.
    if (!plan.hasFolderList) return refuse;
    // 4. The folders each step creates.
    std::vector<bool> named(plan.dirs.size(), false);
    for (std::size_t i = 0; i < count; ++i) {
        const Step& step = plan.steps[i];
        const std::vector<std::size_t>& nf = plan.newFolders[i];
        if (step.type == StepType::create) {
            const std::size_t components = splitPathComponents(step.path).size();
            const std::size_t existing = plan.places[i].folders.size();
            // The recorded folders include the game folder. "a/b/c.dll" has 3 components, so with
            // only the game folder existing, 3 - 1 = 2 folders are new: "a" and "a/b". The first
            // test keeps the unsigned subtraction from wrapping.
            if (existing > components || nf.size() != components - existing) return refuse;
        } else if (!nf.empty()) {
            return refuse;
        }
        for (std::size_t j = 0; j < nf.size(); ++j) {
            if (nf[j] >= plan.dirs.size()) return refuse;
            // Strictly rising indexes rule out duplicates and keep a parent ahead of its child,
            // which rollBack needs when it walks the list backwards.
            if (j > 0 && nf[j] <= nf[j - 1]) return refuse;
            named[nf[j]] = true;
        }
    }
    // 5. Every listed folder is needed and untouched.
    for (std::size_t d = 0; d < plan.dirs.size(); ++d) {
        if (!named[d] || plan.dirs[d].mark != txjournal::FolderMark::pending) return refuse;
    }
    // 6. The plan rules, with the paths as planning found them: checkFolder
    // proves them again with checkStep before it passes.
    if (Status st = txjournal::checkPlanRules(gameFolder_, plan, planLooksFor(plan)); !st) return st;
    // 7. Sources and marks.
    for (std::size_t i = 0; i < count; ++i) {
        const Step& step = plan.steps[i];
        // A source is empty exactly when the step removes a file.
        if (plan.sources[i].empty() != (step.type == StepType::remove)) return refuse;
        if (step.backupMark != txjournal::Mark::pending || step.newMark != txjournal::Mark::pending ||
            step.restoreMark != txjournal::Mark::pending)
            return refuse;
    }
    // 8. The id is new to the folder.
    if (folderStatus_->reg.find(plan.id).has_value()) return refuse;
    // The transactions found in the folder are searched as well as the register, so an id known to
    // just one of them is refused too.
    for (const auto& entry : folderStatus_->transactions) {
        if (entry.id == plan.id) return refuse;
    }
    return Status::ok();
}

// Returns true when there is a problem and false when the file is unchanged. A problem with a
// failed status means that the file could not be read, one with an ok status and a text means that
// it differs.
bool Engine::checkFileUnchanged(const Path& path, const std::string& sha256, std::uint64_t size,
                                FileProblem& problem) {
    problem = FileProblem{};
    fileops::FileInfo info;
    if (Status st = files_.stat(path, info); !st) {
        problem = FileProblem{path, std::string(), st};
        return true;
    }
    // The size is compared first, which spares hashing a file that can't match. A missing file or
    // a folder is reported as changed.
    if (info.exists && !info.isFolder && info.size == size) {
        Sha256Digest digest{};
        std::uint64_t hashed = 0;
        if (Status st = files_.hashFile(path, nullptr, digest, &hashed); !st) {
            problem = FileProblem{path, std::string(), st};
            return true;
        }
        // The hashed byte count is compared too, which catches a file that grew or shrank after
        // stat. The hash text must match exactly, letter case included.
        if (hashed == size && sha256ToHex(digest) == sha256) return false;
    }
    problem = FileProblem{path, trUtf8("The file has changed since the change was prepared: ") + utf8Path(path),
                          Status::ok()};
    return true;
}

}  // namespace txengine
