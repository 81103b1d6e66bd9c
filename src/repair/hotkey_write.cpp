#include "repair/hotkey_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>

#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
#include "platform/userdirs.h"
#include "repair/executor.h"
#include "repair/hotkey_change.h"
#include "snapshots/safetysnap.h"
#include "txn/txengine.h"

namespace fs = std::filesystem;

namespace hotkeys {
namespace {

constexpr std::int32_t kUnknown = 6;

// The file layer of one call: the caller's, or one made for it.
struct Files {
    explicit Files(const repair::ChangeHooks& hooks) : layer(hooks.fileOps), ops(&layer.get()) {}
    repair::CallFileOps layer;
    fileops::FileOps* ops = nullptr;
};

// Removes the work file and closes the engine (releasing the lock file) on
// every way out once they exist.
struct Cleanup {
    fs::path workFile;
    std::unique_ptr<txengine::Engine>* engine = nullptr;
    ~Cleanup() {
        if (engine) engine->reset();
        if (!workFile.empty()) ::unlink(workFile.c_str());
    }
};

}  // namespace

std::string timeStamp() { return repair::timeStamp(); }

bool isInside(const fs::path& path, const fs::path& root) { return repair::isSameOrInside(path, root); }

fs::path defaultWorkFolder() {
    fs::path root;
    if (platform::workRoot(root)) return {};
    return root / "vintrel_hotkeys";
}

WriteResult write(const fs::path& gameFolder, const fs::path& snapshotFolder, const fs::path& workFolder,
                  const KeySetting& setting, const std::string& newKey, const repair::ChangeHooks& hooks) {
    WriteResult result;
    bool applying = false;
    Files files(hooks);
    std::unique_ptr<txengine::Engine> engine;
    Cleanup cleanup;
    try {
        const PreparedChange prepared = prepareChange(gameFolder, setting, newKey);
        if (!prepared.ok) {
            result.message = prepared.error;
            return result;
        }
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
        const fs::path workFile =
            workFolder / ("hotkey_" + timeStamp() + "_" + std::to_string(::getpid()) + ".new");
        bool created = false;
        if (!repair::writeFreshFile(workFile, {}, &prepared.newText, created)) {
            ::unlink(workFile.c_str());
            // The name is unlinked as it stands: whatever sits there (our partial
            // file, or a planted file or link) goes, never a link's target.
            result.message = trUtf8("The new settings file could not be prepared.");
            return result;
        }
        cleanup.workFile = workFile;

        const txengine::OpenResult opened = txengine::Engine::open(*files.ops, gameFolder, engine, hooks.processLister);
        cleanup.engine = &engine;
        if (opened.kind != 0 || !engine) {
            result.message = txengine::blockedText(opened);
            return result;
        }

        txengine::ChangeRequest request;
        request.kind = "hotkey";
        request.name = setting.name;
        request.steps.push_back(txengine::RequestStep{0, prepared.file, workFile});
        txengine::Plan plan;
        if (const fileops::Status st = engine->makePlan(request, plan); !st) {
            result.message = fileops::describe(st);
            return result;
        }
        // The plan records the file as it is now; if that is no longer the
        // text the change was made from (the mod's own tool wrote it in the
        // meantime), writing would throw that change away.
        if (plan.steps.size() != 1 || plan.steps[0].beforeSize != prepared.oldText.size() ||
            plan.steps[0].before != sha256BufferHex(prepared.oldText)) {
            result.message = trUtf8("The settings file has changed since it was read. Read the keys again.");
            return result;
        }

        const std::string id = plan.id;
        const std::string name =
            "before_hotkey_" + timeStamp() + "_" + (id.size() > 4 ? id.substr(id.size() - 4) : id);
        result.snapshotName = name;
        std::atomic<bool> localCancel{false};
        const std::atomic<bool>& cancel = hooks.cancel ? *hooks.cancel : localCancel;
        SnapshotReport report;
        try {
            SnapshotManager store(gameFolder, snapshotFolder);
            report = store.create(name, hooks.progress, cancel, 1, "hotkey");
        } catch (const std::exception& e) {
            result.snapshotName.clear();
            result.message = trUtf8("The safety snapshot could not be made: ") + e.what();
            return result;
        }
        if (report.cancelled) {
            result.snapshotName.clear();
            result.message = trUtf8("The safety snapshot was cancelled.");
            return result;
        }
        if (!report.problems.empty()) {
            result.message = trUtf8("The safety snapshot is not complete: ") + report.problems.front();
            return result;
        }

        safetysnap::CheckResult proof;
        applying = true;
        const txengine::TxResult tx = safetysnap::applyChecked(*files.ops, *engine, plan, snapshotFolder / name, proof);
        applying = false;
        if (!proof.ok) {
            result.message = safetysnap::describeCheck(proof);
            return result;
        }
        result.outcome = repair::outcomeOfTransaction(tx);
        result.changedByOtherProgram = !tx.rollback.filesLeftChanged.empty();
        if (result.outcome != 0) result.message = txengine::resultText(tx);
        return result;
    } catch (...) {
        std::string what;
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        if (!applying) {
            result.outcome = 2;
            result.message = what.empty() ? trUtf8("An unknown error occurred.") : what;
            return result;
        }
        // The transaction may have begun: close the engine and ask the game
        // folder what is left, rather than claim that nothing was changed.
        engine.reset();
        switch (pendingRestore(gameFolder, hooks)) {
            case 1: result.outcome = 4; break;
            case 2: result.outcome = 5; break;
            default: result.outcome = kUnknown; break;
        }
        result.message = what;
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
    if (!result.message.empty()) text += "\n" + result.message;
    if (!result.snapshotName.empty()) text += "\n" + trUtf8("Safety snapshot: ") + result.snapshotName;
    return text;
}

std::int32_t pendingRestore(const fs::path& gameFolder, const repair::ChangeHooks& hooks) {
    struct stat st {};
    if (::stat((gameFolder / ".vintrel" / "transactions.json").c_str(), &st) != 0) return 0;
    Files files(hooks);
    std::unique_ptr<txengine::Engine> engine;
    const txengine::OpenResult opened = txengine::Engine::open(*files.ops, gameFolder, engine, hooks.processLister);
    engine.reset();
    if (opened.kind == 1) return 1;
    if (opened.kind == 2) return 2;
    return 0;
}

RestoreResult restore(const fs::path& gameFolder, const repair::ChangeHooks& hooks) {
    RestoreResult result;
    if (const fileops::Status blocked = repair::blockingPrograms(gameFolder, hooks.processLister); !blocked) {
        result.message = fileops::describe(blocked);
        return result;
    }
    Files files(hooks);
    std::unique_ptr<txengine::Engine> engine;
    const txengine::OpenResult opened = txengine::Engine::open(*files.ops, gameFolder, engine, hooks.processLister);
    if (!engine) {
        result.message = txengine::blockedText(opened);
        return result;
    }
    txengine::RecoveryResult recovery;
    if (opened.kind == 1) {
        recovery = engine->recoverInterrupted();
    } else if (opened.kind == 2) {
        recovery = engine->retryBlocked();
    } else {
        result.ok = true;
        result.message = trUtf8("There is nothing to restore.");
        return result;
    }
    result.ok = recovery.kind == 0 || recovery.kind == 1;
    result.message = txengine::recoveryText(recovery);
    return result;
}

}  // namespace hotkeys
