// Taking a full snapshot: name rules, the scan of the game folder, the base
// snapshot whose unchanged files are linked, the free-space rule, the record
// files and the copy threads.
#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "snapshots/copy_workers.h"
#include "snapshots/snapshot_internal.h"
#include "snapshots/snapshot_manager.h"

using namespace snapshot_detail;

namespace {

// Demanded on top of the estimated bytes, because the estimate leaves out files whose attributes
// are unknown as well as the manifest and the other record files.
constexpr std::uint64_t kSpaceReserve = 67108864;  // 64 MiB

// Ends the progress operation on every way out of create.
struct OperationScope {
    // What beginOperation returned: create sets progress phases only when it is true, and
    // endOperation gets it back at the end.
    bool owner;
    ~OperationScope() { endOperation(owner); }
};

}  // namespace

// Used by create and compareWithGame alike, so both leave out the same files as long as the ignore
// files stay the same. The built-in patterns go in before those read from files.
IgnoreRules SnapshotManager::ignoreRules() const {
    IgnoreRules rules;
    rules.gameDir = gameDir;
    for (const BuiltinIgnoreRule& rule : builtinIgnoreRules())
        rules.patterns.push_back(compileIgnorePattern(rule.pattern, false));
    for (const std::filesystem::path& file : ignoreFileLocations(gameDir)) readIgnoreFile(rules, file);
    return rules;
}

// Replaces the contents of files, and gives full paths where scanGameFolder gives relative ones.
void SnapshotManager::scan(const IgnoreRules& rules, std::vector<std::filesystem::path>& files,
                           std::vector<std::string>& problems) const {
    std::vector<ScannedFile> found;
    scanGameFolder(gameDir, rules, found, problems);
    files.clear();
    files.reserve(found.size());
    for (const ScannedFile& file : found) files.push_back(gameDir / file.relative);
}

// Picks the newest complete snapshot by creation time, or returns an empty string if none
// qualifies. Equal times go to the greater name, so the choice does not depend on the order of
// list(): a at 5, b at 9 and c at 9 give c.
std::string SnapshotManager::linkBase(const std::string& newName) const {
    std::string best;
    std::uint64_t bestTime = 0;
    bool have = false;
    for (const std::string& name : list()) {
        // Only the definite answer 1 rules a snapshot out; any other result of isOtherInstallation
        // lets it stay a candidate.
        if (name == newName || !isComplete(name) || isOtherInstallation(name) == 1) continue;
        const std::uint64_t time = creationTime(name);
        if (!have || time > bestTime || (time == bestTime && name > best)) {
            best = name;
            bestTime = time;
            have = true;
        }
    }
    return best;
}

// What rules a snapshot out from the start is refused; from the marker on, failures are gathered
// in report.problems and the work continues. The snapshot counts as complete only when that list
// is empty at the end. On leaving, the locals are released in reverse: the sign, then the progress
// operation, then the game folder's lock.
SnapshotReport SnapshotManager::create(const std::string& givenName, const ProgressCallback& progress,
                                       const std::atomic<bool>& cancel, std::int32_t kind,
                                       const std::string& reason) {
    // 1-3.
    SnapshotReport report;
    const std::string name = givenName.empty() ? makeTimestamp() : givenName;
    if (std::string why = snapshotNameRefusal(name); !why.empty()) refuse(why);
    report.name = name;
    if (!isFolder(gameDir)) refuse(textGameMissing(gameDir));
    // 4-5.
    std::string lockProblem;
    std::unique_ptr<FolderLock> folderLock = tryLockGameFolder(gameDir, lockProblem);
    if (!folderLock) refuse(lockProblem);
    OperationScope operation{beginOperation(name, kind)};
    // 6-7.
    const std::filesystem::path folder = snapshotDir / name;
    // The snapshot's sign is claimed before the name is looked at and held to
    // the last write: other windows and runs list the folder as being taken,
    // not as a failed one, and none of them deletes it, writes into it or
    // puts an imported snapshot of the same name in its place meanwhile (they
    // claim the sign first). Two takers of one name in one snapshot folder
    // (two installations sharing it) are kept apart the same way.
    bool signBusy = false;
    std::string signProblem;
    const std::unique_ptr<FolderLock> takingSign = claimSnapshot(folder, signBusy, signProblem);
    if (!takingSign) refuse(signProblem);
    // existsNoFollow lets a link occupy the name too, even one whose target is gone.
    if (existsNoFollow(folder)) refuse(trUtf8("A snapshot with that name already exists: ") + name);
    // A snapshot folder inside the game folder would have its own saved copies within the folder
    // being scanned.
    if (folderWithin(snapshotDir, gameDir)) refuse(trUtf8("The snapshot folder must not be inside the game folder."));
    if (folderWithin(gameDir, snapshotDir)) refuse(trUtf8("The game folder must not be inside the snapshot folder."));
    // 8-9.
    const IgnoreRules rules = ignoreRules();
    const std::string baseName = linkBase(name);
    ManifestMap baseManifest;
    // Stays true both without a base and with one whose manifest cannot be read. The snapshot is
    // then taken without linking instead of being refused.
    bool noBase = true;
    if (!baseName.empty())
        noBase = !readManifest(snapshotDir / baseName / "snapshot.manifest", baseManifest);
    // 10-13.
    if (progress) progress(0, 0, trUtf8("Counting files..."));
    std::vector<ScannedFile> files;
    std::vector<std::string> scanProblems;
    scanGameFolder(gameDir, rules, files, scanProblems);
    files.shrink_to_fit();
    report.fileCount = files.size();
    // The snapshot's folder has not been made yet, so there is nothing to clean up.
    if (cancel.load()) {
        report.cancelled = true;
        return report;
    }
    if (files.empty()) refuse(trUtf8("There are no files to save in the game folder: ") + gameDir.string());
    // 14-15.
    std::uint64_t bytesToCopy = 0;
    // Estimates what must really be copied: a file whose size and time agree with the base is
    // expected to be linked and costs nothing. With 100 MiB unchanged and 5 MiB new, the estimate
    // is 5 MiB.
    for (const ScannedFile& file : files) {
        if (!file.attributesKnown) continue;
        if (!noBase) {
            const auto it = baseManifest.find(file.relative);
            if (it != baseManifest.end() && it->second.size == file.size &&
                (it->second.modifiedFileTime != 0 ? it->second.modifiedFileTime == file.fileTime
                                                  : it->second.modifiedUnix == fileTimeToUnix(file.fileTime)))
                continue;
        }
        bytesToCopy += file.size;
    }
    if (operation.owner) setProgressPhase(1, report.fileCount, bytesToCopy);
    // 16.
    {
        std::error_code ec;
        // The folder is made first so that its volume can be asked for free space. An error is
        // passed over here, since making the snapshot's own folder below fails too and reports it.
        std::filesystem::create_directories(snapshotDir, ec);
        std::uint64_t available = 0;
        // If the free space cannot be found out, the snapshot goes ahead. Otherwise 100 MiB to
        // copy need 164 MiB free.
        if (!platform::freeSpaceOf(snapshotDir, available) && available < bytesToCopy + kSpaceReserve)
            refuse(trUtf8("Not enough free disk space for the snapshot. Needed: ") +
                   formatSize(bytesToCopy + kSpaceReserve) + trUtf8(", free: ") + formatSize(available));
    }
    // 17-18.
    {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec || !isFolder(folder)) {
            // Gives the message a reason to show when no error was reported and yet no folder is
            // there.
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            refuse(trUtf8("Could not create the snapshot folder: ") + folder.string() + " - " + errorText(ec));
        }
    }
    // Written before the first file is copied, so a run that is cut off leaves a folder marked as
    // incomplete. Without the marker it could pass for a finished snapshot.
    if (!writeIncompleteMarker(folder, {})) {
        removeTree(folder);
        refuse(trUtf8("Could not create the snapshot folder: ") + folder.string() + " - snapshot.incomplete");
    }
    // 19-20.
    report.problems = std::move(scanProblems);
    // A failure here does not stop the copying, but as an entry in problems it keeps the snapshot
    // incomplete.
    if (!writeSnapshotInfo(folder, kind, reason, gameFolderIdentity()))
        report.problems.push_back("snapshot.info: " + trUtf8("could not be written"));
    // 21.
    CopyJob job;
    job.cancel = &cancel;
    job.fileCount = files.size();
    job.files = &files;
    job.gameDir = gameDir;
    job.snapshotFolder = folder;
    job.report = &report;
    job.noBase = noBase;
    job.baseFolder = noBase ? std::filesystem::path() : snapshotDir / baseName;
    job.baseManifest = &baseManifest;
    job.progressOwner = operation.owner;
    job.progress.attach(&progress);
    job.saved.resize(files.size());
    orderLargeFilesFirst(job);
    {
        // Never more threads than files; files is not empty here.
        const unsigned threads =
            static_cast<unsigned>(std::min<std::uint64_t>(copyThreadCount(gameDir, folder), files.size()));
        std::vector<std::thread> pool;
        pool.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this, &job] { copyWorker(job); });
        for (std::thread& t : pool) t.join();
    }
    // 22.
    report.linked = job.linked.load();
    report.copied = job.copied.load();
    report.bytesCopied = job.copiedBytes.load();
    std::sort(report.problems.begin(), report.problems.end());
    // 23.
    if (cancel.load()) {
        report.cancelled = true;
        bool removed = false;
        // Up to 20 tries with 100 ms between them, about two seconds, in case something still
        // holds a file in the folder for a moment.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::error_code ec = removeTree(folder);
            if (!ec && !existsNoFollow(folder)) {
                removed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!removed) {
            report.problems.push_back(trUtf8("The unfinished snapshot could not be removed: ") + folder.string());
            std::sort(report.problems.begin(), report.problems.end());
        }
        return report;
    }
    // 24-25.
    if (operation.owner) setProgressPhase(2);
    if (progress) progress(report.fileCount, report.fileCount, trUtf8("Saving manifest..."));
    job.order = {};
    // Written after the copying, when the outcome of each file is known, and also when there were
    // problems.
    if (!writeJobManifest(folder / "snapshot.manifest", job) || !isRegularTarget(folder / "snapshot.manifest"))
        report.problems.push_back("snapshot.manifest: " + trUtf8("could not be written"));
    // 26-27.
    if (report.problems.empty()) {
        // Taking the marker away is what turns the folder into a complete snapshot, so it comes
        // after the manifest and only with no problem from the scan, the info file, the copying or
        // the manifest.
        if (const int err = platform::removeFile(folder / "snapshot.incomplete"))
            report.problems.push_back("snapshot.incomplete: " + errorText(platform::errorFromErrno(err)));
    }
    // A separate test and not an else, because a failed removal of the marker has just added a
    // problem of its own.
    if (!report.problems.empty()) {
        std::sort(report.problems.begin(), report.problems.end());
        // Replaces the empty marker from the start with one that holds the problems, sorted again
        // because some were added after the first sort.
        writeIncompleteMarker(folder, report.problems);
    }
    // 28.
    if (progress)
        progress(report.fileCount, report.fileCount,
                 trUtf8("Done: ") + std::to_string(report.linked) + trUtf8(" linked, ") +
                     std::to_string(report.copied) + trUtf8(" copied"));
    return report;
}
