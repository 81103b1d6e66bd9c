#pragma once
// Where a journal meets the game folder: the file triple of one step as the
// verified swap expects it, and whether a transaction has not touched the
// game folder at all yet.
#include <filesystem>

#include "foundation/fileops.h"
#include "foundation/swap.h"
#include "txn/tx_records.h"

namespace txjournal {

// The swap of one step: game, staged and backup paths joined to the game
// folder, the expected hashes as the step holds them; no identity checks.
fileops::Swap swapForStep(const std::filesystem::path& gameFolder, const txengine::Step& step);

// Whether nothing of the plan has happened yet: every create target absent,
// every replace or remove target a file with its "before" content and no
// backup. Success with the answer, or the first file-layer failure (the
// answer then false).
fileops::Status isUntouched(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                            const txengine::Plan& plan, bool& untouched);

}  // namespace txjournal
