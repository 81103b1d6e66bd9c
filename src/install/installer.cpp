#include "install/installer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/procguard.h"
#include "game/install_ledger.h"
#include "install/dlclist.h"
#include "install/dlclist_edit.h"
#include "install/dlclist_undo.h"
#include "install/override_pack.h"
#include "install/vehicle_manager.h"
#include "install/vehicle_targets.h"
#include "install/work_folder.h"
#include "rpf/rpf_writer.h"

namespace installer {
namespace {

std::string rolledBack() { return trUtf8(". The installation was rolled back."); }

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class Run {
public:
    Run(const std::filesystem::path& gameDir, const Progress& progress, const std::atomic<bool>& cancel,
        InstallOutcome& out)
        : gameDir_(gameDir), progress_(progress), cancel_(cancel), out_(out) {}

    bool cancelled() {
        if (!cancel_.load()) return false;
        out_.message = trUtf8("Cancelled - the installation was rolled back.");
        return true;
    }

    void report(std::uint64_t done, std::uint64_t total, const std::string& text) {
        if (progress_) progress_(done, total, text);
    }

    bool ensureWork() { return work_.path().empty() ? work_.make() : true; }
    const std::filesystem::path& work() const { return work_.path(); }
    void dropWork() { work_.remove(); }

    // Adds the pack's dlclist.xml line, or hands it to the user.
    void addDlcLine(InstallLedger::PendingInstall& pending, const std::string& name) {
        const std::string line = dlcPackLine(name);
        DlcList list;
        if (VehicleManager::readDlcList(gameDir_, list)) {
            if (list.contains(line)) return;
            // A list in a mods folder that is a link is not written through it.
            const bool throughLink =
                isInLinkedModsFolder(gameDir_, list.path.lexically_relative(gameDir_).generic_string());
            if (!throughLink && list.fromArchive) {
                if (list.isModsUpdateRpf(gameDir_) && addToModsArchive(pending, list, line)) return;
            } else if (!throughLink && addToLooseList(pending, list, line)) {
                return;
            }
        }
        out_.manualSteps.push_back(trUtf8("Add the line  <Item>") + line +
                                   trUtf8("</Item>  to mods/update/update.rpf/common/data/dlclist.xml (with OpenIV)."));
        out_.dlclistLines.push_back("<Item>" + line + "</Item>");
    }

    std::vector<std::string> writtenLines;

private:
    bool addToModsArchive(InstallLedger::PendingInstall& pending, DlcList& list, const std::string& line) {
        if (!list.add(line, true)) return false;
        // Journalled first, and the archive's state kept, so that a crash from
        // here on is undone exactly at the next start.
        if (!pending.journalDlcEntry(line)) return false;
        if (!keepArchiveState(gameDir_, pending.record.id, list.archivePath())) return false;
        std::string error;
        if (!backupDlclist(gameDir_) || !writeDlclistToUpdateRpf(list, error)) return false;
        writtenLines.push_back(line);
        return true;
    }

    bool addToLooseList(InstallLedger::PendingInstall& pending, DlcList& list, const std::string& line) {
        const std::string rel = list.path.lexically_relative(gameDir_).generic_string();
        if (rel.empty() || rel[0] == '.') return false;
        if (!list.add(line, true) || !ensureWork()) return false;
        const std::filesystem::path temp = uniquePath(work() / ("vintrel_dlclist_" + makeTimestamp() + ".xml"));
        bool ok = list.saveTo(temp);
        if (ok) ok = pending.journalDlcEntry(line);
        std::error_code ec;
        if (ok) ok = pending.installFile(temp, rel, ec);
        std::filesystem::remove(temp, ec);
        return ok;
    }

    std::filesystem::path gameDir_;
    const Progress& progress_;
    const std::atomic<bool>& cancel_;
    InstallOutcome& out_;
    WorkFolder work_;
};

// A file of the selection goes into the mods folder, which is a link.
bool intoLinkedModsFolder(const InstallSelection& sel, const std::filesystem::path& gameDir) {
    std::vector<std::string> targets;
    for (const ClassifiedFile& f : sel.files)
        targets.push_back(f.modelName.empty() ? f.target : f.archivePath);
    if (!sel.overridePackName.empty()) targets.push_back(packTargetPrefix(gameDir) + sel.overridePackName + "/dlc.rpf");
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& target) { return isInLinkedModsFolder(gameDir, target); });
}

}  // namespace

InstallOutcome install(const InstallSelection& selection, const ModInfo& info, const std::filesystem::path& gameDir,
                       const Progress& progress, const std::atomic<bool>& cancel, fileops::FileOps* ops) {
    InstallOutcome out;
    if (std::string blocking = blockingProcessesMessage(gameDir); !blocking.empty()) {
        out.message = blocking;
        return out;
    }
    InstallSelection sel = selection;
    vehicleReplacementTargets(sel, gameDir);
    // Nothing is written through a mods folder that is a link, and nothing at
    // all when a file would go there.
    if (intoLinkedModsFolder(sel, gameDir)) {
        out.message = modsLinkMessage();
        return out;
    }

    std::unique_ptr<InstallLedger> ledger =
        ops ? std::make_unique<InstallLedger>(*ops, gameDir) : std::make_unique<InstallLedger>(gameDir);
    if (!ledger->load()) {
        out.message = trUtf8("The install ledger (installs.json) could not be read.");
        return out;
    }
    auto pending = ledger->beginInstall(sel.name, sel.kind, info.version,
                                        info.pageLink.empty() ? info.downloadLink : info.pageLink);
    if (!pending->holdsFolderLock()) {
        out.message = pending->lockProblem;
        return out;
    }
    Run run(gameDir, progress, cancel, out);
    // Progress counts bytes, so that one large file moves the gauge as it is
    // copied; every file weighs at least one.
    const auto weightOf = [](const std::filesystem::path& source) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(source, ec);
        return ec ? std::uint64_t{1} : std::max<std::uint64_t>(size, 1);
    };
    std::uint64_t total = 0;
    for (const ClassifiedFile& f : sel.files) total += weightOf(f.source);
    std::uint64_t done = 0;

    std::map<std::string, std::vector<rpf::FileChange>> archives;
    std::map<std::string, std::uint64_t> archiveWeights;
    std::uint64_t overrideWeight = 0;
    std::vector<rpf::FileChange> overrideChanges;
    std::vector<const ClassifiedFile*> plain;
    for (const ClassifiedFile& f : sel.files) {
        if (f.modelName.empty()) {
            plain.push_back(&f);
            continue;
        }
        rpf::FileChange change;
        change.path = f.pathInArchive;
        change.source = f.source;
        if (f.archivePath.empty()) {
            overrideChanges.push_back(std::move(change));
            overrideWeight += weightOf(f.source);
        } else {
            archives[f.archivePath].push_back(std::move(change));
            archiveWeights[f.archivePath] += weightOf(f.source);
        }
    }
    if ((!archives.empty() || !overrideChanges.empty()) && !run.ensureWork()) {
        out.message = trUtf8("Could not create a work folder.") + rolledBack();
        return out;
    }

    int rebuilt = 0;
    for (const auto& [archive, changes] : archives) {
        if (run.cancelled()) return out;
        run.report(done, total, trUtf8("Rebuilding ") + archive + "...");
        const std::filesystem::path copy = run.work() / ("rebuilt_" + std::to_string(++rebuilt) + ".rpf");
        std::string error;
        std::vector<std::string> warnings;
        const std::optional<std::filesystem::path> source = ledger->resolveTarget(archive);
        if (!source) {
            out.message = trUtf8("Could not modify ") + archive + ": " + trUtf8("The path is not allowed") + rolledBack();
            return out;
        }
        // The archive as it is is hashed for its backup while its new copy
        // is written (both read it, mostly from the cache); the copy is
        // hashed as it is written. installFile reads both back all the same
        // (the backup's check, the check of the move into place).
        InstallLedger::PendingInstall::HashedAhead ahead;
        std::jthread hashing;  // joined as it goes out of scope, a return included
        try {
            hashing = std::jthread([&] {
                try {
                    ahead = pending->hashAhead(archive, &cancel);
                } catch (...) {  // none: installFile hashes it then
                }
            });
        } catch (const std::system_error&) {  // no thread to be had: installFile hashes it
        }
        std::string copySha256;
        if (!rpf::copyWithChanges(*source, changes, copy, error, &cancel, &warnings, nullptr, &copySha256)) {
            out.message = trUtf8("Could not modify ") + archive + ": " + error + rolledBack();
            return out;
        }
        if (hashing.joinable()) hashing.join();
        for (const auto& w : warnings) out.warnings.push_back(archive + ": " + w);
        std::error_code ec;
        if (!pending->installFile(copy, archive, ec, true, {}, &ahead, copySha256)) {
            out.message = trUtf8("Could not replace ") + archive + ": " + ec.message() + rolledBack();
            return out;
        }
        std::filesystem::remove(copy, ec);
        done += archiveWeights[archive];
    }

    if (!overrideChanges.empty()) {
        if (run.cancelled()) return out;
        const std::string target = packTargetPrefix(gameDir) + sel.overridePackName + "/dlc.rpf";
        run.report(done, total, trUtf8("Creating ") + target + "...");
        overrideChanges.push_back({"content.xml", {}, bytesOf(contentXml(sel.overridePackName)), false});
        overrideChanges.push_back({"setup2.xml", {}, bytesOf(setup2Xml(sel.overridePackName)), false});
        const std::filesystem::path staged = run.work() / "override.rpf";
        std::string error;
        std::vector<std::string> warnings;
        if (!rpf::createArchive(staged, overrideChanges, error, &cancel, &warnings)) {
            out.message = trUtf8("Could not create ") + target + ": " + error + rolledBack();
            return out;
        }
        for (const auto& w : warnings) out.warnings.push_back(target + ": " + w);
        std::error_code ec;
        if (!pending->installFile(staged, target, ec, true)) {
            out.message = trUtf8("Could not copy ") + target + ": " + ec.message() + rolledBack();
            return out;
        }
        std::filesystem::remove(staged, ec);
        done += overrideWeight;
    }

    // Small files go in batches, each flushed at once rather than file by
    // file; a file of two copy pieces or more goes alone, its progress told
    // within the file (about once per thousandth of the whole). A cancel is
    // looked at between them.
    constexpr std::size_t kFilesPerStep = 256;
    constexpr std::uint64_t kAloneFrom = 2 * std::uint64_t{fileops::kPieceSize};
    std::vector<std::uint64_t> plainWeights;
    plainWeights.reserve(plain.size());
    for (const ClassifiedFile* f : plain) plainWeights.push_back(weightOf(f->source));
    for (std::size_t at = 0; at < plain.size();) {
        if (run.cancelled()) return out;
        if (plainWeights[at] >= kAloneFrom) {
            const ClassifiedFile* f = plain[at];
            const std::uint64_t weight = plainWeights[at];
            run.report(done, total, f->target);
            std::uint64_t told = done;
            const auto within = [&](std::uint64_t fileDone, std::uint64_t fileWork) {
                if (fileWork == 0) return;
                const std::uint64_t now = done + static_cast<std::uint64_t>(static_cast<long double>(weight) *
                                                                             fileDone / fileWork);
                if (now - told < total / 1000 + 1) return;
                told = now;
                run.report(now, total, f->target);
            };
            std::error_code ec;
            if (!pending->installFile(f->source, f->target, ec, false, within)) {
                out.message = trUtf8("Could not copy ") + f->target + ": " + ec.message() + rolledBack();
                return out;
            }
            done += weight;
            ++at;
            continue;
        }
        std::vector<std::pair<std::filesystem::path, std::string>> step;
        std::uint64_t stepWeight = 0;
        std::size_t end = at;
        while (end < plain.size() && step.size() < kFilesPerStep && plainWeights[end] < kAloneFrom) {
            run.report(done + stepWeight, total, plain[end]->target);
            step.emplace_back(plain[end]->source, plain[end]->target);
            stepWeight += plainWeights[end];
            ++end;
        }
        std::error_code ec;
        std::size_t written = 0;
        if (!pending->installFiles(step, ec, written)) {
            const std::string& failed = plain[std::min(at + written, end - 1)]->target;
            out.message = trUtf8("Could not copy ") + failed + ": " + ec.message() + rolledBack();
            return out;
        }
        for (std::size_t i = at; i < at + written; ++i) done += plainWeights[i];
        at = end;
    }

    std::vector<std::string> packs = sel.packNames;
    if (!sel.overridePackName.empty()) packs.push_back(sel.overridePackName);
    for (const std::string& name : packs) run.addDlcLine(*pending, name);

    run.report(done, total, trUtf8("Saving the install ledger..."));
    const std::string id = pending->commit();
    if (id.empty()) {
        // commit() has rolled the files back; the lines written in place go too.
        // This run holds the folder: the lines are never kept for want of it.
        std::string lockProblem;
        if (!restoreArchiveState(gameDir, pending->record.id) && !run.writtenLines.empty())
            removePacksFromDlclist(gameDir, run.writtenLines, lockProblem);
        dropArchiveState(gameDir, pending->record.id);
        out.message = trUtf8("The install ledger could not be saved - the installation was rolled back.");
        return out;
    }
    // The kept archive state stays until the next start: should the record not
    // reach the disk after all, that start still puts the archive back exactly.
    out.ok = true;
    out.id = id;
    out.fileCount = sel.files.size();
    return out;
}

namespace {

// Undoes one interrupted installation while the caller holds the folder: the
// archive's exact state, the ledger's files, then the journal's dlclist lines.
InstallLedger::UndoResult undoOneInterrupted(InstallLedger& ledger, const std::filesystem::path& gameDir,
                                             const InstallLedger::PendingRecord& rec) {
    if (rec.inLedger) {
        // Committed before the crash: the record stands; only its journal
        // and leftovers go.
        InstallLedger::UndoResult r = ledger.undoPending(rec.id);
        dropArchiveState(gameDir, rec.id);
        return r;
    }
    const bool exact = restoreArchiveState(gameDir, rec.id);
    InstallLedger::UndoResult r = ledger.undoPending(rec.id);
    if (r.busy) return r;
    std::string lockProblem;  // the caller holds the folder
    if (!exact && !rec.record.dlcEntries.empty()) removePacksFromDlclist(gameDir, rec.record.dlcEntries, lockProblem);
    dropArchiveState(gameDir, rec.id);
    return r;
}

std::vector<std::string> unfinishedIds(const std::vector<InstallLedger::PendingRecord>& records) {
    std::vector<std::string> unfinished;
    for (const auto& rec : records)
        if (!rec.inLedger) unfinished.push_back(rec.id);
    return unfinished;
}

}  // namespace

std::vector<std::string> undoInterruptedInstalls(const std::filesystem::path& gameDir, std::string* refusal,
                                                 fileops::FileOps* ops) {
    std::vector<std::string> undone;
    std::string why;
    // Held for the whole undo, so that nothing is put back while another run
    // works on the folder (the ledger's own recovery takes it again).
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, why);
    if (refusal) *refusal = why;
    if (!lock) return undone;
    std::unique_ptr<InstallLedger> ledger =
        ops ? std::make_unique<InstallLedger>(*ops, gameDir) : std::make_unique<InstallLedger>(gameDir);
    if (!ledger->load()) return undone;
    const std::vector<InstallLedger::PendingRecord> pendingRecords = ledger->loadPending();
    dropArchiveStatesExcept(gameDir, unfinishedIds(pendingRecords));
    for (const InstallLedger::PendingRecord& rec : pendingRecords) {
        if (!rec.valid) continue;
        const InstallLedger::UndoResult r = undoOneInterrupted(*ledger, gameDir, rec);
        if (r.busy && !rec.inLedger) {
            if (refusal) *refusal = r.refusal;
            continue;
        }
        if (!rec.inLedger && r.done) undone.push_back(rec.id);
    }
    return undone;
}

InstallLedger::UndoResult undoInterruptedInstall(const std::filesystem::path& gameDir, const std::string& id,
                                                 fileops::FileOps* ops) {
    InstallLedger::UndoResult result;
    const std::unique_ptr<FolderLock> lock = tryLockGameFolder(gameDir, result.refusal);
    if (!lock) {
        result.busy = true;
        return result;
    }
    std::unique_ptr<InstallLedger> ledger =
        ops ? std::make_unique<InstallLedger>(*ops, gameDir) : std::make_unique<InstallLedger>(gameDir);
    if (!ledger->load()) return result;
    const std::vector<InstallLedger::PendingRecord> pendingRecords = ledger->loadPending();
    dropArchiveStatesExcept(gameDir, unfinishedIds(pendingRecords));
    for (const InstallLedger::PendingRecord& rec : pendingRecords)
        if (rec.valid && rec.id == id) return undoOneInterrupted(*ledger, gameDir, rec);
    return result;
}

}  // namespace installer
