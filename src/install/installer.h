#pragma once
// Installation of a selection of a prepared mod through the install ledger:
// archives that receive replacement models rebuilt in a work folder and put in
// place, the override pack created, plain files copied, the packs' dlclist.xml
// lines added where possible (else handed to the user), and everything undone
// on failure, cancellation or, at the next start, after a crash.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "game/install_ledger.h"
#include "install/install_selection.h"
#include "install/prepare.h"

namespace fileops {
class FileOps;
}

struct InstallOutcome {
    bool ok = false;
    std::string id;
    std::string message;
    std::uint64_t fileCount = 0;
    std::vector<std::string> manualSteps;
    std::vector<std::string> dlclistLines;
    std::vector<std::string> warnings;
};

namespace installer {

// `ops` (null: the program's own file layer) is the file layer of the ledger.
InstallOutcome install(const InstallSelection& selection, const ModInfo& info, const std::filesystem::path& gameDir,
                       const Progress& progress, const std::atomic<bool>& cancel, fileops::FileOps* ops = nullptr);

// The undo at start-up of installations that a crash interrupted: for each
// one, an in-place change of mods/update/update.rpf is put back exactly, the
// ledger's recovery puts back every file, and dlclist.xml lines the journal
// lists that are still in the list are removed. Returns the ids undone;
// `refusal` is set to why the folder could not be held (another run holds it,
// or what is wrong with the lock folder), empty when it was.
std::vector<std::string> undoInterruptedInstalls(const std::filesystem::path& gameDir, std::string* refusal = nullptr,
                                                 fileops::FileOps* ops = nullptr);

// The same undo for the one interrupted installation `id` (the start-up asks
// about each in turn): its ledger result, `busy` set and `refusal` saying why
// when the folder could not be held; nothing done (done false, nothing
// listed) when it is not pending.
InstallLedger::UndoResult undoInterruptedInstall(const std::filesystem::path& gameDir, const std::string& id,
                                                 fileops::FileOps* ops = nullptr);

}  // namespace installer
