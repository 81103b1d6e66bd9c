/*
 * Maps a journal's step to the paths and hashes of a swap, and uses that mapping to compare a plan
 * with the files on disk, step by step, to tell whether anything has been applied.
 */
#include "txn/journal_checks.h"

#include "foundation/helpers.h"
#include "foundation/sha256.h"

namespace txjournal {

fileops::Swap swapForStep(const std::filesystem::path& gameFolder, const txengine::Step& step) {
    fileops::Swap swap;
    swap.gamePath = gameFolder / step.path;
    // An empty text leaves the path empty; joined, it would name the game folder itself.
    if (!step.staged.empty()) swap.newPath = gameFolder / step.staged;
    if (!step.backup.empty()) swap.backupPath = gameFolder / step.backup;
    swap.hasOriginal = step.type != txengine::StepType::create;
    swap.originalSha256 = step.before;
    swap.newSha256 = step.after;
    return swap;
}

fileops::Status isUntouched(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                            const txengine::Plan& plan, bool& untouched) {
    // Set first, so that each early return, the ones for a failure included, answers false.
    untouched = false;
    for (const auto& step : plan.steps) {
        const fileops::Swap swap = swapForStep(gameFolder, step);
        fileops::FileInfo game;
        if (auto status = ops.stat(swap.gamePath, game); !status) return status;
        if (step.type == txengine::StepType::create) {
            if (game.exists) return fileops::Status::ok();
            continue;
        }
        fileops::FileInfo backup;
        if (auto status = ops.stat(swap.backupPath, backup); !status) return status;
        // An existing backup is enough to show that the step had begun, so the file is not hashed.
        if (backup.exists || !game.exists || game.isFolder) return fileops::Status::ok();
        Sha256Digest digest{};
        if (auto status = ops.hashFile(swap.gamePath, nullptr, digest, nullptr); !status) return status;
        if (sha256ToHex(digest) != toLower(step.before)) return fileops::Status::ok();
    }
    untouched = true;
    return fileops::Status::ok();
}

}  // namespace txjournal
