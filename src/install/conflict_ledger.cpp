// The install ledger part of the conflict checks.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/message.h"
#include "game/install_ledger.h"
#include "install/conflict_checker.h"
#include "install/dlclist.h"  // gamePath
#include "platform/fs.h"
#include "txn/path_policy.h"

namespace {

constexpr std::size_t kLedgerNameLimit = 4;

// What the disk holds where the ledger recorded a file.
enum class FileState { same, missing, changed };

FileState stateOf(const std::filesystem::path& gameDir, const InstallLedger::FileEntry& entry) {
    // A recorded path that a damaged or edited ledger could point anywhere
    // with is not looked at: it counts as missing.
    if (!isSafeRelativePath(entry.path)) return FileState::missing;
    platform::FileStatus st;
    if (platform::statPath(gamePath(gameDir, entry.path), st) != 0) return FileState::missing;
    if (!st.isFile() || st.size != entry.size) return FileState::changed;
    return FileState::same;
}

}  // namespace

fileops::Status ConflictChecker::checkInstallLedger(std::vector<Finding>& findings) const {
    const std::wstring area = translateWide("Installations");
    InstallLedger ledger(*ops_, gameDir);
    if (!ledger.load()) {
        appendFinding(findings, makeFinding(kSeverityError, area, translateWide("installs.json is damaged"),
                                            translateWide("The install ledger could not be read. Uninstalling does "
                                                          "not work until the file has been restored (e.g. from a "
                                                          "snapshot).")));
        return fileops::Status::ok();
    }
    if (ledger.installs.empty()) return fileops::Status::ok();

    std::map<std::pair<std::string, std::string>, std::vector<std::string>> clashes;
    std::map<std::string, std::vector<std::string>> missing, changed;
    for (const InstallLedger::Installation& inst : ledger.installs) {
        for (const InstallLedger::FileEntry& entry : inst.files) {
            if (!entry.prevOwner.empty() && ledger.find(entry.prevOwner))
                clashes[{inst.id, entry.prevOwner}].push_back(entry.path);
            const InstallLedger::Installation* owner = ledger.ownerOf(entry.path);
            if (!owner || owner->id != inst.id) continue;  // looked at for the later installation
            switch (stateOf(gameDir, entry)) {
                case FileState::missing: missing[inst.name].push_back(entry.path); break;
                case FileState::changed: changed[inst.name].push_back(entry.path); break;
                case FileState::same: break;
            }
        }
    }

    for (const auto& [pair, paths] : clashes) {
        const InstallLedger::Installation* by = ledger.find(pair.first);
        const InstallLedger::Installation* from = ledger.find(pair.second);
        std::wstring title = wideFromUtf8(by ? by->name : std::string());
        title += translateWide(" overwrote files from ");
        title += wideFromUtf8(from ? from->name : std::string());
        std::wstring detail = toWideDecimal(paths.size());
        detail += translateWide(" file(s): ");
        detail += formatNameList(paths, kLedgerNameLimit);
        detail += translateWide(". The most recently installed version is used.");
        appendFinding(findings, makeFinding(kSeverityWarning, area, std::move(title), std::move(detail)));
    }
    for (const auto& [name, paths] : missing) {
        appendFinding(findings,
                      makeFinding(kSeverityWarning, area, wideFromUtf8(name) + translateWide(": files are missing"),
                                  formatNameList(paths, kLedgerNameLimit) +
                                      translateWide(" have been removed outside the program.")));
    }
    for (const auto& [name, paths] : changed) {
        appendFinding(findings, makeFinding(kSeverityNote, area,
                                            wideFromUtf8(name) + translateWide(": files changed after installation"),
                                            formatNameList(paths, kLedgerNameLimit) +
                                                translateWide(". They are left in place when uninstalling.")));
    }
    if (clashes.empty() && missing.empty() && changed.empty()) {
        appendFinding(findings, makeFinding(kSeverityOk, area,
                                            translateWide("No clashes between registered installations (") +
                                                toWideDecimal(ledger.installs.size()) + translateWide(")"),
                                            std::wstring()));
    }
    return fileops::Status::ok();
}
