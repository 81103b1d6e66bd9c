// The install ledger part of the conflict checks.
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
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
// The files' states are read by up to this many threads, one for each
// kFilesPerThread files, taking runs of folders of about kFilesPerRun files.
constexpr std::size_t kMostThreads = 4;
constexpr std::size_t kFilesPerThread = 512;
constexpr std::size_t kFilesPerRun = 128;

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
    const auto parentOf = [&](std::size_t i) {
        const std::string_view path = entries[i]->path;
        const std::size_t slash = path.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    };
    // The files grouped by folder (folders in the order first met, files in
    // the ledger's order within each), the paths refused left out.
    constexpr std::size_t kRefused = static_cast<std::size_t>(-1);
    std::vector<std::size_t> folderOf(entries.size(), kRefused);
    std::vector<std::string_view> folders;
    std::vector<std::size_t> firstOf;  // where each folder's files begin in `order`; counts at first
    std::unordered_map<std::string_view, std::size_t> numbers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!isSafeRelativePath(entries[i]->path)) continue;
        const auto [it, added] = numbers.try_emplace(parentOf(i), folders.size());
        if (added) {
            folders.push_back(it->first);
            firstOf.push_back(0);
        }
        folderOf[i] = it->second;
        ++firstOf[it->second];
    }
    std::size_t total = 0;
    for (std::size_t& first : firstOf) total += std::exchange(first, total);
    firstOf.push_back(total);
    std::vector<std::size_t> order(total);
    {
        std::vector<std::size_t> next(firstOf.begin(), firstOf.end() - 1);
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (folderOf[i] != kRefused) order[next[folderOf[i]]++] = i;
    }

    int err = 0;
    const platform::UniqueFd root = platform::openPath(gameDir, platform::Open::read | platform::Open::folder, err);
    // The folders from `begin` to `end` looked at (their files' states set).
    const auto lookAt = [&](std::size_t begin, std::size_t end) {
        platform::ResolveOptions options;
        options.refuseLinks = false;
        options.allowNew = true;
        int openError = 0;
        std::string parentText;
        std::filesystem::path folderPath;
        for (std::size_t f = begin; f < end; ++f) {
            const std::string_view parent = folders[f];
            platform::UniqueFd held;
            int folderFd = -1;  // -1: look at the folder's files alone
            if (!root) {
            } else if (parent.empty()) {
                folderFd = root.get();
                folderPath = gameDir;
            } else {
                parentText.assign(parent);
                // Held only as the place of its names (cheaper to open and close
                // than a folder opened for reading; a lookup that must list it
                // opens it for that itself).
                held = platform::openAt(root.get(), parentText, platform::Open::pathOnly | platform::Open::folder,
                                        openError);
                if (held) {
                    // Every component there under its own name: what the resolution finds first.
                    folderFd = held.get();
                    folderPath = gameDir / platform::pathFromUtf8(parent);
                } else {
                    const platform::Resolution r = platform::resolveAt(root.get(), gameDir, parent, options);
                    if (r.ok() && !r.exists()) continue;  // nothing below it can be found
                    if (r.ok() && r.isFolder) {
                        held = platform::openPath(r.path, platform::Open::read | platform::Open::folder, openError);
                        if (held) {
                            folderFd = held.get();
                            folderPath = r.path;
                        }
                    }
                }
            }
            for (std::size_t k = firstOf[f]; k < firstOf[f + 1]; ++k) {
                const std::size_t i = order[k];
                const InstallLedger::FileEntry& entry = *entries[i];
                if (folderFd < 0) {
                    states[i] = stateOf(gameDir, entry);
                    continue;
                }
                // The file's name: the end of its recorded path.
                const char* const name = entry.path.c_str() + (parent.empty() ? 0 : parent.size() + 1);
                platform::FileStatus st;
                if (platform::statAt(folderFd, name, st, platform::Follow::yes) == 0) {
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
                states[i] =
                    stateOfStatus(platform::statAt(folderFd, r.names.back(), st, platform::Follow::yes), st, entry);
            }
        }
    };
    // Each status read costs a call into the system that waits for nothing
    // but the processor (and its memory: with thousands of files the
    // system's records of them no longer stay in its caches, and each file
    // costs more): many files are looked at by a few threads at once. The
    // folders are taken in runs of about kFilesPerRun files, each by the first
    // thread free, this one too, so that threads the system does not run
    // soon (a busy machine) leave their runs to those it does; each file's
    // state is written by the one thread that took its folder.
    const std::size_t threads = std::min<std::size_t>(
        {kMostThreads, std::max(1u, std::thread::hardware_concurrency()), total / kFilesPerThread});
    if (threads <= 1) {
        lookAt(0, folders.size());
        return states;
    }
    std::vector<std::size_t> runs{0};  // where each run of folders begins, then the end
    for (std::size_t f = 0; f < folders.size(); ++f)
        if (firstOf[f + 1] - firstOf[runs.back()] >= kFilesPerRun) runs.push_back(f + 1);
    if (runs.back() != folders.size()) runs.push_back(folders.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t r; (r = next.fetch_add(1)) + 1 < runs.size();) lookAt(runs[r], runs[r + 1]);
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        while (pool.size() + 1 < threads) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: those there are (and this one) take every run.
    }
    work();
    for (std::thread& thread : pool) thread.join();
    return states;
}

}  // namespace

fileops::Status ConflictChecker::checkInstallLedger(std::vector<Finding>& findings) const {
    const std::wstring area = translateWide("Installations");
    InstallLedger ledger(*ops_, gameDir);
    if (!ledger.load(InstallLedger::LoadFor::reading)) {
        appendFinding(findings, makeFinding(kSeverityError, area, translateWide("installs.json is damaged"),
                                            translateWide("The install ledger could not be read. Uninstalling does "
                                                          "not work until the file has been restored (e.g. from a "
                                                          "snapshot).")));
        return fileops::Status::ok();
    }
    if (ledger.installs.empty()) return fileops::Status::ok();

    const std::vector<InstallLedger::Installation>& installs = ledger.installs;
    std::size_t fileCount = 0;
    for (const InstallLedger::Installation& inst : installs) fileCount += inst.files.size();
    // The first installation of each id (as the ledger finds one by its id).
    std::unordered_map<std::string_view, const InstallLedger::Installation*> byId;
    byId.reserve(installs.size());
    for (const InstallLedger::Installation& inst : installs) byId.try_emplace(inst.id, &inst);
    // The installation that owns each path now: the last one listing it.
    // Each entry keeps its path's place in the map (which stays where it is
    // as the map grows), so that it is looked up once.
    std::unordered_map<std::string_view, const InstallLedger::Installation*> owners;
    owners.reserve(fileCount);
    std::vector<const InstallLedger::Installation**> ownerOf;
    ownerOf.reserve(fileCount);
    for (const InstallLedger::Installation& inst : installs)
        for (const InstallLedger::FileEntry& entry : inst.files) {
            const InstallLedger::Installation*& owner = owners[entry.path];
            owner = &inst;
            ownerOf.push_back(&owner);
        }
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> clashes;
    // The files each installation owns now (the later installation looks at a
    // file two have written), in the ledger's order.
    std::vector<std::pair<const InstallLedger::Installation*, const InstallLedger::FileEntry*>> owned;
    std::vector<const InstallLedger::FileEntry*> ownedEntries;
    owned.reserve(fileCount);
    ownedEntries.reserve(fileCount);
    std::size_t at = 0;
    for (const InstallLedger::Installation& inst : installs) {
        for (const InstallLedger::FileEntry& entry : inst.files) {
            if (!entry.prevOwner.empty() && byId.count(entry.prevOwner))
                clashes[{inst.id, entry.prevOwner}].push_back(entry.path);
            const InstallLedger::Installation* owner = *ownerOf[at++];
            if (owner != &inst && owner->id != inst.id) continue;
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
        const auto byIt = byId.find(pair.first);
        const auto fromIt = byId.find(pair.second);
        const InstallLedger::Installation* by = byIt == byId.end() ? nullptr : byIt->second;
        const InstallLedger::Installation* from = fromIt == byId.end() ? nullptr : fromIt->second;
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
