// The install ledger part of the conflict checks.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/message.h"
#include "game/install_ledger.h"
#include "install/conflict_checker.h"
#include "install/dlclist.h"  // gamePath
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "txn/path_policy.h"

namespace {

constexpr std::size_t kLedgerNameLimit = 4;

// What the disk holds where the ledger recorded a file.
enum class FileState { same, missing, changed };

FileState stateOfStatus(int statError, const platform::FileStatus& st, const InstallLedger::FileEntry& entry) {
    if (statError != 0) return FileState::missing;
    if (!st.isFile() || st.size != entry.size) return FileState::changed;
    return FileState::same;
}

// One file looked at alone: its path resolved from the game folder.
FileState stateOf(const std::filesystem::path& gameDir, const InstallLedger::FileEntry& entry) {
    platform::FileStatus st;
    const int err = platform::statPath(gamePath(gameDir, entry.path), st);
    return stateOfStatus(err, st, entry);
}

// What the disk holds for each recorded file, looked at a folder at a time:
// each folder is resolved (as gamePath resolves it: case as Windows would,
// links followed) and opened once, and each file's status is read there:
// one call a file that is there under its recorded name. A folder or name that does not
// resolve cleanly that way is looked at alone, as gamePath and a status read
// of its result would. A recorded path that a damaged or edited ledger could
// point anywhere with is not looked at: it counts as missing.
std::vector<FileState> statesOf(const std::filesystem::path& gameDir,
                                const std::vector<const InstallLedger::FileEntry*>& entries) {
    std::vector<FileState> states(entries.size(), FileState::missing);
    std::vector<std::size_t> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (isSafeRelativePath(entries[i]->path)) order.push_back(i);
    const auto parentOf = [&](std::size_t i) {
        const std::string_view path = entries[i]->path;
        const std::size_t slash = path.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return parentOf(a) < parentOf(b); });

    platform::ResolveOptions options;
    options.refuseLinks = false;
    options.allowNew = true;
    int err = 0;
    const platform::UniqueFd root = platform::openPath(gameDir, platform::Open::read | platform::Open::folder, err);
    platform::UniqueFd held;
    int folderFd = -1;  // -1: look at the folder's files alone
    bool folderMissing = false;
    std::filesystem::path folderPath;
    std::string_view folderRel;
    bool first = true;
    for (const std::size_t i : order) {
        const InstallLedger::FileEntry& entry = *entries[i];
        const std::string_view parent = parentOf(i);
        if (first || parent != folderRel) {
            first = false;
            folderRel = parent;
            held.reset();
            folderFd = -1;
            folderMissing = false;
            if (!root) {
            } else if (parent.empty()) {
                folderFd = root.get();
                folderPath = gameDir;
            } else if ((held = platform::openAt(root.get(), std::string(parent),
                                                 platform::Open::read | platform::Open::folder, err))) {
                // Every component there under its own name: what the resolution finds first.
                folderFd = held.get();
                folderPath = gameDir / platform::pathFromUtf8(parent);
            } else {
                const platform::Resolution r = platform::resolveAt(root.get(), gameDir, parent, options);
                if (r.ok() && !r.exists()) {
                    folderMissing = true;  // nothing below it can be found
                } else if (r.ok() && r.isFolder) {
                    held = platform::openPath(r.path, platform::Open::read | platform::Open::folder, err);
                    if (held) {
                        folderFd = held.get();
                        folderPath = r.path;
                    }
                }
            }
        }
        if (folderMissing) continue;
        if (folderFd < 0) {
            states[i] = stateOf(gameDir, entry);
            continue;
        }
        const std::string_view name = parent.empty() ? std::string_view(entry.path)
                                                     : std::string_view(entry.path).substr(parent.size() + 1);
        platform::FileStatus st;
        if (platform::statAt(folderFd, std::string(name), st, platform::Follow::yes) == 0) {
            // The name itself is there: what the resolution finds first.
            states[i] = stateOfStatus(0, st, entry);
            continue;
        }
        const platform::Resolution r = platform::resolveAt(folderFd, folderPath, name, options);
        if (!r.ok()) {
            states[i] = stateOf(gameDir, entry);
            continue;
        }
        if (!r.exists()) continue;
        states[i] = stateOfStatus(platform::statAt(folderFd, r.names.back(), st, platform::Follow::yes), st, entry);
    }
    return states;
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

    std::unordered_set<std::string_view> ids;
    for (const InstallLedger::Installation& inst : ledger.installs) ids.insert(inst.id);
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> clashes;
    // The files each installation owns now (the later installation looks at a
    // file two have written), in the ledger's order.
    std::vector<std::pair<const InstallLedger::Installation*, const InstallLedger::FileEntry*>> owned;
    std::vector<const InstallLedger::FileEntry*> ownedEntries;
    for (const InstallLedger::Installation& inst : ledger.installs) {
        for (const InstallLedger::FileEntry& entry : inst.files) {
            if (!entry.prevOwner.empty() && ids.count(entry.prevOwner))
                clashes[{inst.id, entry.prevOwner}].push_back(entry.path);
            const InstallLedger::Installation* owner = ledger.ownerOf(entry.path);
            if (!owner || owner->id != inst.id) continue;
            owned.emplace_back(&inst, &entry);
            ownedEntries.push_back(&entry);
        }
    }
    const std::vector<FileState> states = statesOf(gameDir, ownedEntries);
    std::map<std::string, std::vector<std::string>> missing, changed;
    for (std::size_t i = 0; i < owned.size(); ++i) {
        const auto& [inst, entry] = owned[i];
        switch (states[i]) {
            case FileState::missing: missing[inst->name].push_back(entry->path); break;
            case FileState::changed: changed[inst->name].push_back(entry->path); break;
            case FileState::same: break;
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
