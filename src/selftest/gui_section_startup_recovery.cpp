// "== start-up recovery": builds through the install ledger the state that a
// crash in the middle of an installation leaves, then that of an uninstall
// that stopped half-way, and each time runs the main window's start-up
// recovery, which must offer to undo or finish the change and carry it out
// (the dialog hook answers yes: Undo, Finish).
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "game/install_ledger.h"
#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace fs = std::filesystem;

namespace {

bool entryExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void runRecovery(GuiScenario& s) {
    dialogScript().lastText.clear();
    const auto& recover = testRunServices().recoverUnfinishedInstall;
    if (!recover) return;
    // The undo or the finish runs in the Library view; the results follow it.
    auto done = std::make_shared<bool>(false);
    recover(s.frame, s.gameFolder, [done] { *done = true; });
    waitFor([done] { return *done; }, "the start-up recovery has ended");
    pumpEvents(100);
}

// Part one: an installation that did not finish.
void interruptedInstallation(GuiScenario& s, const fs::path& interrupted) {
    const fs::path pendingFolder = s.gameFolder / ".vintrel" / "pending";
    InstallLedger ledger(s.gameFolder);
    if (!recordResult(ledger.load(), "the install ledger can be read")) return;

    std::string id, note;
    std::vector<std::pair<std::string, std::string>> records;  // the journal's file records, by name
    {
        auto pending = ledger.beginInstall("Crashed Mod", InstallType::other, "", "");
        std::error_code ec;
        const bool installed = pending && pending->installFile(interrupted / "Crashed.asi", "Crashed.asi", ec);
        recordResult(pending && installed, "an installation was started");
        if (pending) {
            id = pending->record.id;
            note = readWholeFile(pendingFolder / (id + ".json"));
            std::error_code listed;
            for (const auto& e : fs::directory_iterator(pendingFolder / (id + ".records"), listed))
                records.emplace_back(e.path().filename().string(), readWholeFile(e.path()));
        }
        // Dropped without commit: it undoes itself.
    }
    if (!recordResult(!id.empty() && !note.empty(), "the note of a running installation is written before its file"))
        return;

    // What a crash leaves: the note and the file.
    writeTextFile(pendingFolder / (id + ".json"), note);
    for (const auto& [name, bytes] : records) writeTextFile(pendingFolder / (id + ".records") / name, bytes);
    writeTextFile(s.gameFolder / "Crashed.asi", "crashed mod");
    runRecovery(s);
    InstallLedger after(s.gameFolder);
    const bool loaded = after.load();
    recordResult(loaded && after.loadPending().empty() && !entryExists(s.gameFolder / "Crashed.asi"),
                 "at start an interrupted installation is offered, and Undo removes its file and its note");
    recordResult(dialogScript().lastText.StartsWith(tr("An installation did not finish")),
                 "the result of Undo is shown in words");
}

// Part two: an uninstall that did not finish.
void interruptedUninstall(GuiScenario& s, const fs::path& interrupted) {
    std::string halfId;
    {
        InstallLedger ledger(s.gameFolder);
        if (ledger.load()) {
            if (auto pending = ledger.beginInstall("Half Uninstalled", InstallType::other, "", "")) {
                std::error_code ec;
                if (pending->installFile(interrupted / "HalfA.asi", "HalfA.asi", ec) &&
                    pending->installFile(interrupted / "HalfB.asi", "HalfB.asi", ec))
                    halfId = pending->commit();
            }
        }
    }
    if (!recordResult(!halfId.empty() && entryExists(s.gameFolder / "HalfB.asi"), "a small mod was installed")) return;

    const fs::path uninstalling = s.gameFolder / ".vintrel" / "uninstalling";
    writeTextFile(uninstalling / (halfId + ".json"), "{\"version\": 1}");
    std::error_code ec;
    fs::remove(s.gameFolder / "HalfA.asi", ec);
    runRecovery(s);
    InstallLedger after(s.gameFolder);
    const bool loaded = after.load();
    recordResult(loaded && !after.find(halfId) && !entryExists(s.gameFolder / "HalfB.asi") && !entryExists(uninstalling),
                 "at start an interrupted uninstall is offered, and Finish removes the rest of its files, its record "
                 "and the note");
    recordResult(dialogScript().lastText.StartsWith(tr("An uninstall did not finish")),
                 "the result of Finish is shown in words");
}

}  // namespace

void sectionStartupRecovery(GuiScenario& s) {
    logLine("== start-up recovery");
    const fs::path interrupted = s.archivesFolder / "interrupted";
    writeTextFile(interrupted / "Crashed.asi", "crashed mod");
    writeTextFile(interrupted / "HalfA.asi", "half a");
    writeTextFile(interrupted / "HalfB.asi", "half b");
    interruptedInstallation(s, interrupted);
    interruptedUninstall(s, interrupted);
}

}  // namespace selftest
