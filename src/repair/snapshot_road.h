#pragma once
// The road that the key-settings changes and the Check view's fixes share
// through the transaction engine: the engine is opened (taking the game
// folder's lock file), the folder's named mutex taken and held to the end of
// the change (so that no snapshot can see half of it), the change planned, a full safety snapshot of the game
// folder taken and proved to hold every file the plan replaces or removes, and
// only then is the plan prepared, applied and verified. Also the questions
// both ask afterwards: whether an earlier change was left unfinished, and its
// recovery.
//
// An exception that escapes a lower layer is caught here. Before the proved
// apply began it is a refusal (nothing in the game folder was changed); from
// then on the engine is released and the folder's transaction state is read
// again, so that the caller reports what the folder shows rather than
// claiming that nothing changed.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/fileops.h"
#include "repair/change_hooks.h"
#include "repair/executor.h"
#include "txn/txengine.h"

namespace repair {

// 0 nothing unfinished (also while another window holds the lock), 1 an
// earlier change was interrupted, 2 an earlier change is blocked. Without a
// transaction register in ".vintrel" the engine is not opened at all.
std::int32_t unfinishedChangeState(const std::filesystem::path& gameFolder, const ChangeHooks& hooks);

// The same for a view that only shows the state: while the register and the
// journals show nothing unfinished it answers 0 without the folder's lock,
// so that showing the state never refuses a change started at that moment
// (the opening of the engine would also discard changes that never began;
// the next change's opening still does). Anything else is judged as above.
std::int32_t shownChangeState(const std::filesystem::path& gameFolder, const ChangeHooks& hooks);

// The kind of the engine's open result for the folder; the engine is released
// again at once.
txengine::OpenResult openState(const std::filesystem::path& gameFolder, const ChangeHooks& hooks);

// Blocking programs (outcome 2 with their status), the engine's open (outcome 4
// with its error when no engine comes back), then the engine's recovery of an
// interrupted change, or the retry of a blocked one.
txengine::RecoveryResult recoverChange(const std::filesystem::path& gameFolder, const ChangeHooks& hooks,
                                       bool retryBlocked);

struct SnapshotRoadRequest {
    txengine::ChangeRequest change;
    std::string snapshotPrefix;  // such as "before_fix_"
    std::string snapshotReason;  // such as "repair"
    // Looks at the engine's plan before anything is taken; a non-empty text
    // refuses the change with it.
    std::function<std::string(const txengine::Plan&)> checkPlan;
};

struct SnapshotRoadResult {
    enum Stage : std::int32_t {
        refused = 0,   // nothing in the game folder was changed; `message` says why
        ran = 1,       // the transaction ran; `tx` holds its result
        brokeOff = 2,  // an exception after the apply began; `pending` holds the folder's state
    };
    Stage stage = refused;
    std::string message;
    std::string snapshotName;  // once it was taken (kept when incomplete)
    txengine::TxResult tx;
    std::int32_t pending = 0;  // with brokeOff: unfinishedChangeState read after the engine was released
};

// The engine's open, the plan, the check of the snapshot folder, the safety
// snapshot "<prefix><YYYYmmdd_HHMMSS>_<last four characters of the
// transaction id>" and the proved apply. The engine and its lock are released
// before this returns.
SnapshotRoadResult runBehindFullSnapshot(const std::filesystem::path& gameFolder,
                                         const std::filesystem::path& snapshotFolder,
                                         const SnapshotRoadRequest& request, const ChangeHooks& hooks);

// The text of a caught exception; "An unknown error occurred." when it has none.
std::string caughtText(std::exception_ptr error);

// The plan of a guarded change as `build` makes it; an exception from below
// (the file layer's) refuses the plan with its text instead of leaving the
// change: nothing in the game folder has been changed while a plan is built.
template <typename Plan, typename Build>
Plan buildOrRefuse(Build&& build) {
    try {
        return build();
    } catch (...) {
        Plan refused;
        refused.ok = false;
        refused.message = caughtText(std::current_exception());
        return refused;
    }
}

}  // namespace repair
