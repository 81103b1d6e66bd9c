/*
 * Removes old safety snapshots and turns the outcome, or the space such snapshots take, into
 * something a view can show. A pruning run goes in a fixed order: the folder's id, the transaction
 * engine, then the prune itself; a step that fails ends the run with a text in message. The
 * describing function returns that text alone when it is set and gives counts only without it. The
 * storage query opens no engine.
 */
#include "repair/safety_pruning.h"

#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "repair/approval.h"
#include "txn/txengine.h"

namespace repair {

PruneRun pruneSnapshots(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                        std::int32_t days, const RunOptions& options) {
    PruneRun run;
    std::string installation;
    if (!installationId(gameDir, installation)) {
        run.message = trUtf8("The game folder could not be read.");
        return run;
    }
    CallFileOps files(options.fileOps);
    // Declared after files, so that it is destroyed before the file layer it was opened on.
    std::unique_ptr<txengine::Engine> engine;
    const txengine::OpenResult opened = txengine::Engine::open(files.get(), gameDir, engine, options.processLister);
    run.openKind = opened.kind;
    const std::string refused = trUtf8(
        "Old safety snapshots for repairs were not removed, because the state of earlier changes could not be "
        "confirmed.");
    if (opened.kind != 0 || !engine) {
        run.message = refused + "\n" + txengine::blockedText(opened);
        return run;
    }
    // Zero in the options means that the clock is read here.
    const std::int64_t now = options.now != 0 ? options.now : static_cast<std::int64_t>(std::time(nullptr));
    run.result = safetysnap::prune(files.get(), *engine, snapshotDir, installation, days, now);
    if (!run.result.ok) {
        run.message = refused;
        if (!run.result.status) run.message += "\n" + fileops::describe(run.result.status);
    }
    return run;
}

namespace {

// Puts each value where the translation has its placeholder, in order; the
// translated text is never used as a format string.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    // The search goes on behind each inserted value, so a value that itself holds "%s" is not
    // filled again: with 3 and "5 MB", "%zu (%s)" becomes "3 (5 MB)". When the translation lacks a
    // placeholder, its value and the later ones are appended at the end.
    std::size_t from = 0;
    for (const auto& [placeholder, value] : values) {
        const std::size_t at = text.find(placeholder, from);
        if (at == std::string::npos) {
            text += ' ' + value;
            from = text.size();
            continue;
        }
        text.replace(at, placeholder.size(), value);
        from = at + value.size();
    }
    return text;
}

}  // namespace

std::string describePrune(const PruneRun& run) {
    if (!run.message.empty()) return run.message;
    std::string text = fill(trUtf8("Removed: %zu (%s)."),
                            {{"%zu", std::to_string(run.result.removed)}, {"%s", formatSize(run.result.bytesFreed)}});
    std::size_t kept = 0;
    for (const auto& entry : run.result.entries)
        if (entry.verdict != 0) ++kept;
    if (kept > 0) {
        text += '\n';
        text += fill(trUtf8("Kept: %zu. They are still needed for a change that has not finished, belong to another "
                            "game folder, or could not be identified with certainty."),
                     {{"%zu", std::to_string(kept)}});
    }
    return text;
}

SnapshotStorage repairSnapshotStorage(const std::filesystem::path& snapshotDir) {
    SnapshotStorage storage;
    fileops::WindowsFileOps ops;
    std::vector<safetysnap::ListEntry> entries;
    // A list that cannot be read leaves ok false, which tells it from one that was read and is
    // empty.
    if (!safetysnap::list(ops, snapshotDir, entries)) return storage;
    storage.ok = true;
    storage.count = entries.size();
    for (const auto& entry : entries) storage.bytes += entry.bytes;
    return storage;
}

}  // namespace repair
