/*
 * Changes one key binding in a settings file, and puts back a change that was cut short. write()
 * prepares the new text, checks running programs and folders, stores the text in a work file
 * outside the game folder and hands a one-step change to runBehindFullSnapshot(). What comes back
 * is boiled down to an outcome number, which describe() turns into text for the player. restore()
 * opens the transaction engine itself and lets the state it finds there choose the kind of
 * recovery.
 */
#include "repair/hotkey_write.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>

#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/userdirs.h"
#include "repair/executor.h"
#include "repair/hotkey_change.h"
#include "repair/snapshot_road.h"
#include "snapshots/safetysnap.h"
#include "txn/txengine.h"

namespace fs = std::filesystem;

namespace hotkeys {
namespace {

// The outcome of a change whose end is not known. It must stay different from 0 to 5, which
// describe() explains one by one.
constexpr std::int32_t kUnknown = 6;

// Removes the work file on every way out once it exists.
struct RemoveWorkFile {
    fs::path workFile;
    ~RemoveWorkFile() {
        if (!workFile.empty()) platform::removeFile(workFile);
    }
};

}  // namespace

std::string timeStamp() { return repair::timeStamp(); }

// The root itself counts as inside, so a work or snapshot folder equal to the game folder is
// refused as well.
bool isInside(const fs::path& path, const fs::path& root) { return repair::isSameOrInside(path, root); }

// Empty when no work root can be had; write() refuses an empty work folder, so that failure ends
// in a message there.
fs::path defaultWorkFolder() {
    fs::path root;
    if (platform::workRoot(root)) return {};
    return root / "vintrel_hotkeys";
}

// The refusals before the change set just the message and leave `outcome` at its initial value. An
// exception from any of the steps comes back as a result too.
WriteResult write(const fs::path& gameFolder, const fs::path& snapshotFolder, const fs::path& workFolder,
                  const KeySetting& setting, const std::string& newKey, const repair::ChangeHooks& hooks) {
    WriteResult result;
    RemoveWorkFile cleanup;
    try {
        const PreparedChange prepared = prepareChange(gameFolder, setting, newKey);
        if (!prepared.ok) {
            result.message = prepared.error;
            return result;
        }
        // Settled before the program check, so asking for the key already set gets this answer
        // even while a blocking program runs.
        if (prepared.unchanged) {
            result.outcome = 1;
            return result;
        }
        if (const fileops::Status blocked = repair::blockingPrograms(gameFolder, hooks.processLister); !blocked) {
            result.message = fileops::describe(blocked);
            return result;
        }
        if (workFolder.empty() || isInside(workFolder, gameFolder)) {
            result.message = trUtf8("The work folder must be outside the game folder.");
            return result;
        }
        if (snapshotFolder.empty() || isInside(snapshotFolder, gameFolder)) {
            result.message = trUtf8("The safety snapshot could not be made: ") +
                             trUtf8("The snapshot folder must not be inside the game folder.");
            return result;
        }

        std::error_code ec;
        fs::create_directories(workFolder, ec);
        // The name holds both the time and the process id, so two processes writing at the same
        // moment do not share a work file.
        const fs::path workFile =
            workFolder / ("hotkey_" + timeStamp() + "_" + std::to_string(platform::currentProcessId()) + ".new");
        bool created = false;
        if (!repair::writeFreshFile(workFile, {}, &prepared.newText, created)) {
            platform::removeFile(workFile);
            // The name is unlinked as it stands: whatever sits there (our partial
            // file, or a planted file or link) goes, never a link's target.
            result.message = trUtf8("The new settings file could not be prepared.");
            return result;
        }
        // Set once the write has succeeded, as the branch above removes its own file. `cleanup`
        // stands outside the try, so the file lasts until the change is over; the step names it by
        // path and needs it until then.
        cleanup.workFile = workFile;

        repair::SnapshotRoadRequest request;
        request.change.kind = "hotkey";
        request.change.name = setting.name;
        request.change.steps.push_back(txengine::RequestStep{0, prepared.file, workFile});
        request.snapshotPrefix = "before_hotkey_";
        request.snapshotReason = "hotkey";
        // The plan records the file as it is now; if that is no longer the
        // text the change was made from (the mod's own tool wrote it in the
        // meantime), writing would throw that change away.
        request.checkPlan = [&prepared](const txengine::Plan& plan) -> std::string {
            // The size is compared first, which spares the hash when it already differs. The hash
            // catches a change of equal length, such as F4 to F5. An empty text means that the
            // plan fits.
            if (plan.steps.size() != 1 || plan.steps[0].beforeSize != prepared.oldText.size() ||
                plan.steps[0].before != sha256BufferHex(prepared.oldText))
                return trUtf8("The settings file has changed since it was read. Read the keys again.");
            return {};
        };
        const repair::SnapshotRoadResult road =
            repair::runBehindFullSnapshot(gameFolder, snapshotFolder, request, hooks);
        // Copied before the stage is looked at, so a change that broke off still names its
        // snapshot if there is one.
        result.snapshotName = road.snapshotName;
        result.message = road.message;
        switch (road.stage) {
            case repair::SnapshotRoadResult::refused: return result;
            case repair::SnapshotRoadResult::brokeOff:
                // The transaction may have begun: report what the folder shows
                // rather than claim that nothing was changed.
                result.outcome = road.pending == 1 ? 4 : road.pending == 2 ? 5 : kUnknown;
                return result;
            case repair::SnapshotRoadResult::ran: break;
        }
        result.outcome = repair::outcomeOfTransaction(road.tx);
        // Decides the wording of outcome 3 in describe(): a file left as another program wrote it
        // must not be reported as put back.
        result.changedByOtherProgram = !road.tx.rollback.filesLeftChanged.empty();
        // On success the road's message stays; otherwise the text of the transaction replaces it.
        if (result.outcome != 0) result.message = txengine::resultText(road.tx);
        return result;
    } catch (...) {
        // The road catches what escapes once it was taken; before it nothing
        // in the game folder was changed.
        result.outcome = 2;
        result.message = repair::caughtText(std::current_exception());
        return result;
    }
}

std::string describe(const WriteResult& result) {
    std::string text;
    switch (result.outcome) {
        case 0: text = trUtf8("The key was changed and the file was checked afterwards."); break;
        case 1: text = trUtf8("The setting already has that key. Nothing was changed."); break;
        case 2: text = trUtf8("The key was not changed. Nothing in the game folder was changed."); break;
        case 3:
            text = result.changedByOtherProgram
                       ? trUtf8("The change was not made. Another program changed the file in the meantime, and it "
                                "has been left as that program left it.")
                       : trUtf8("The change failed and was undone. The file is as it was before.");
            break;
        case 4:
            text = trUtf8(
                "The change was interrupted and could not be undone right now. Close the game and other programs "
                "that use the files, then choose to restore. No new change can be made until then.");
            break;
        case 5:
            text = trUtf8(
                "The change failed, and the file could not be restored with certainty. It has been left untouched. "
                "No new changes can be made until this has been dealt with.");
            break;
        case kUnknown:
            text = trUtf8("The change broke off, and it is not known whether the key was changed. Read the keys "
                          "again to see the file as it is now.");
            break;
        default: break;
    }
    // Added for any outcome, so a refusal shows its reason below the general sentence.
    if (!result.message.empty()) text += "\n" + result.message;
    if (!result.snapshotName.empty()) text += "\n" + trUtf8("Safety snapshot: ") + result.snapshotName;
    return text;
}

std::int32_t pendingRestore(const fs::path& gameFolder, const repair::ChangeHooks& hooks) {
    return repair::shownChangeState(gameFolder, hooks);
}

RestoreResult restore(const fs::path& gameFolder, const repair::ChangeHooks& hooks) {
    RestoreResult result;
    if (const fileops::Status blocked = repair::blockingPrograms(gameFolder, hooks.processLister); !blocked) {
        result.message = fileops::describe(blocked);
        return result;
    }
    // Declared before `engine` and therefore destroyed after it, because the engine is opened with
    // files.get().
    repair::CallFileOps files(hooks.fileOps);
    std::unique_ptr<txengine::Engine> engine;
    const txengine::OpenResult opened = txengine::Engine::open(files.get(), gameFolder, engine, hooks.processLister);
    if (!engine) {
        result.message = txengine::blockedText(opened);
        return result;
    }
    txengine::RecoveryResult recovery;
    // Kind 1 leads to recoverInterrupted() and kind 2 to retryBlocked(). With any other kind
    // nothing is pending, which counts as success.
    if (opened.kind == 1) {
        recovery = engine->recoverInterrupted();
    } else if (opened.kind == 2) {
        recovery = engine->retryBlocked();
    } else {
        result.ok = true;
        result.message = trUtf8("There is nothing to restore.");
        return result;
    }
    // Recovery kinds 0 and 1 count as success; the message is filled in either way.
    result.ok = recovery.kind == 0 || recovery.kind == 1;
    result.message = txengine::recoveryText(recovery);
    return result;
}

}  // namespace hotkeys
