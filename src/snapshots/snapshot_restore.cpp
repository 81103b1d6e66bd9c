// Restoring the whole game folder from a complete snapshot, behind every guard:
// installation, blocking programs, folder mutex, lock file, transaction
// status, optional safety snapshot and the unfinished-restore notice. Every
// change of the game folder goes through the store's file layer.
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "foundation/lockfile.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"
#include "snapshots/snapshot_internal.h"
#include "snapshots/snapshot_manager.h"
#include "txn/folder_status.h"

using namespace snapshot_detail;

struct RestoreJob {
    const std::atomic<bool>* cancel = nullptr;
    std::filesystem::path snapshotFolder;
    const ManifestMap* manifest = nullptr;
    const std::vector<std::string>* work = nullptr;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> progressCount{0};
    std::atomic<std::uint64_t> written{0};
    std::uint64_t total = 0;
    std::mutex lock;  // guards failures and folders
    std::vector<std::string>* failures = nullptr;
    // Folders that received a file; each is flushed once when the threads end.
    std::set<std::filesystem::path> folders;
    // Added files already moved with what stood in a saved file's way.
    std::set<std::string> movedWithObstacle;
    SerialProgress progress;
    // One step of the restore's file work done: every 20th and the last are shown.
    void step(const std::string& rel) {
        const std::uint64_t n = progressCount.fetch_add(1) + 1;
        if (n % 20 == 0 || n == total) progress.report(n, total, rel);
    }
};

namespace {

constexpr const char* kSideSuffix = ".vintrel_tmp";

// Whether the game folder's transactions allow a change: the register and the
// journals are read and reconciled without changing anything.
bool transactionsAllowChanges(fileops::FileOps& ops, const std::filesystem::path& gameDir) {
    txregistry::FolderStatus status;
    return txregistry::readFolderStatus(ops, gameDir, status).isOk() && status.changesAllowed;
}

// Where a relative path of the snapshot lies in the game folder: each
// component found without regard to case, no link on the way (a link at the
// end is replaced, never written through).
bool resolveTarget(const std::filesystem::path& gameDir, const std::string& rel, platform::Resolution& where,
                   std::string& failure) {
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    options.pathRules.windowsNameRules = false;
    where = platform::resolvePath(gameDir, rel, options);
    if (where.ok()) return true;
    if (where.link && where.linkAt + 1 == where.names.size() && !where.names.empty()) {
        // Only the file itself is a link: resolve its folder alone.
        const std::size_t slash = rel.rfind('/');
        platform::Resolution parent;
        if (slash != std::string::npos) {
            parent = platform::resolvePath(gameDir, rel.substr(0, slash), options);
            if (!parent.ok()) {
                failure = rel + ": " + trUtf8("a folder on the way is a link, so nothing was written there");
                return false;
            }
        }
        return true;
    }
    if (where.link) failure = rel + ": " + trUtf8("a folder on the way is a link, so nothing was written there");
    else failure = rel + ": " + errorText(where.error);
    return false;
}

// What stands where a saved file, or a folder on its way, belongs.
enum class Obstacle { none, linkOnTheWay, fileOnTheWay, folderInPlace, otherInPlace };

struct InTheWay {
    Obstacle kind = Obstacle::none;
    std::string rel;  // the obstacle's path in the game folder, as found on disk
};

// Looks along a relative path of the snapshot the way the copy-back resolves
// it. A link at the file's own place is not in the way: the copy replaces it.
InTheWay inTheWay(const std::filesystem::path& gameDir, const std::string& rel) {
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    options.pathRules.windowsNameRules = false;
    const platform::Resolution where = platform::resolvePath(gameDir, rel, options);
    // The resolution stops at a link or a file on the way: its names end there.
    const std::size_t components = static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
    const auto leading = [&where](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count && i < where.names.size(); ++i) out += (i ? "/" : "") + where.names[i];
        return out;
    };
    if (where.link) {
        if (where.linkAt + 1 < components) return {Obstacle::linkOnTheWay, leading(where.linkAt + 1)};
        return {};
    }
    if (where.error && platform::toWinError(where.error) == platform::kErrDirectory && where.existing > 0 &&
        where.existing < components)
        return {Obstacle::fileOnTheWay, leading(where.existing)};
    if (!where.exists()) return {};
    platform::FileStatus inPlace;
    if (platform::statPath(where.path, inPlace, platform::Follow::no) != 0) return {};
    if (inPlace.isFolder()) return {Obstacle::folderInPlace, leading(where.names.size())};
    if (!inPlace.isFile() && !inPlace.isLink())
        return {Obstacle::otherInPlace, leading(where.names.size())};
    return {};
}

// The failure line of a saved file that something stands in the way of.
std::string obstacleFailure(const std::string& rel, const InTheWay& obstacle) {
    switch (obstacle.kind) {
        case Obstacle::linkOnTheWay:
            return rel + ": " +
                   trUtf8("a link stands where a folder on the way belongs, so the file was not put back: ") +
                   obstacle.rel;
        case Obstacle::fileOnTheWay:
            return rel + ": " +
                   trUtf8("a file stands where a folder on the way belongs, so the file was not put back: ") +
                   obstacle.rel;
        case Obstacle::folderInPlace:
            return rel + ": " + trUtf8("a folder stands where the saved file belongs, so the file was not put back");
        case Obstacle::otherInPlace:
            return rel + ": " +
                   trUtf8("something that is not a file (such as a pipe) stands where the saved file belongs, so "
                          "the file was not put back");
        case Obstacle::none: break;
    }
    return {};
}

bool isSameOrBelow(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

}  // namespace

void SnapshotManager::verifyWorker(RestoreJob& job) const {
    fileops::FileOps& files = ops();
    const auto addFailure = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(job.lock);
        job.failures->push_back(line);
    };
    while (!job.cancel->load()) {
        const std::uint64_t index = job.next.fetch_add(1);
        if (index >= job.work->size()) break;
        const std::string& rel = (*job.work)[index];
        const auto it = job.manifest->find(rel);
        std::filesystem::path source;
        if (it == job.manifest->end() || !isInsideFolder(job.snapshotFolder, rel, source)) {
            addFailure(trUtf8("The saved copy in the snapshot is missing or is a link: ") + rel);
            job.step(rel);
            continue;
        }
        const ManifestEntry& entry = it->second;
        const InTheWay obstacle = inTheWay(gameDir, rel);
        if (obstacle.kind != Obstacle::none) {
            addFailure(obstacleFailure(rel, obstacle));
            job.step(rel);
            continue;
        }
        platform::Resolution where;
        std::string failure;
        if (!resolveTarget(gameDir, rel, where, failure)) {
            addFailure(failure);
            job.step(rel);
            continue;
        }
        const std::filesystem::path target = where.path;
        const auto failWith = [&](const fileops::Status& st) {
            addFailure(rel + ": " + errorText(st.code));
            job.step(rel);
        };
        // Missing folders on the way, made one by one.
        fileops::Status st;
        std::filesystem::path folder = gameDir;
        for (std::size_t i = 0; st && i + 1 < where.names.size(); ++i) {
            folder /= where.names[i];
            if (!where.isNew(i)) continue;
            st = files.createFolder(folder);
            // Another copy-back thread may have just made the same folder.
            platform::FileStatus made;
            if (!st && platform::statPath(folder, made, platform::Follow::no) == 0 && made.isFolder())
                st = fileops::Status::ok();
        }
        if (!st) {
            failWith(st);
            continue;
        }
        // The copy goes to a side file whose content is proven from the same
        // read before it replaces the game file.
        const std::filesystem::path side = target.string() + kSideSuffix;
        fileops::FileInfo leftover;
        if (files.stat(side, leftover) && leftover.exists) files.deleteFile(side);
        Sha256Digest digest{};
        std::uint64_t copied = 0;
        st = files.copyFile(source, side, nullptr, &digest, &copied);
        if (!st) {
            failWith(st);
            continue;
        }
        if ((!entry.sha256.empty() && sha256ToHex(digest) != entry.sha256) || copied != entry.size) {
            files.deleteFile(side);
            addFailure(trUtf8("The saved copy in the snapshot has changed since the snapshot was taken: ") + rel);
            job.step(rel);
            continue;
        }
        st = files.flushFile(side);
        if (st) st = files.moveFile(side, target, true);
        if (!st) {
            files.deleteFile(side);
            failWith(st);
            continue;
        }
        job.written.fetch_add(1);
        {
            std::lock_guard<std::mutex> guard(job.lock);
            job.folders.insert(target.parent_path());
        }
        job.step(rel);
    }
}

bool SnapshotManager::moveOutOfGame(const std::string& rel, const std::filesystem::path& movedRoot,
                                    RestoreReport& report) const {
    fileops::FileOps& files = ops();
    const std::filesystem::path source = gameDir / platform::pathFromUtf8(rel);
    const std::filesystem::path target = movedRoot / platform::pathFromUtf8(rel);
    platform::Resolution where;
    std::string failure;
    fileops::FileInfo info;
    if (files.stat(source, info) && !info.exists) return true;  // gone already
    if (!resolveTarget(gameDir, rel, where, failure)) {
        report.failures.push_back(failure);
        return false;
    }
    fileops::Status st = fileops::createFolders(files, target.parent_path());
    if (st) {
        st = files.moveFile(source, target, true);
        if (!st && platform::toWinError(st.code) == platform::kErrNotSameDevice) {
            st = files.copyFile(source, target, nullptr, nullptr, nullptr);
            if (st) {
                if (filesDiffer(source, target) == kFilesIdentical) st = files.deleteFile(source);
                else st = fileops::Status::fromWin32(fileops::Op::copyFile, 1117, source, target);
            }
        }
    }
    if (st) ++report.movedAway;
    else report.failures.push_back(rel + ": " + errorText(st.code));
    return static_cast<bool>(st);
}

void SnapshotManager::clearTheWay(RestoreJob& job, const std::vector<std::string>& work,
                                  const std::vector<std::string>& added, RestoreReport& report) const {
    std::set<std::string> obstacles;
    for (const std::string& rel : work) {
        const InTheWay obstacle = inTheWay(gameDir, rel);
        if (obstacle.kind != Obstacle::none) obstacles.insert(obstacle.rel);
    }
    if (obstacles.empty()) return;
    if (report.movedFolder.empty())
        report.movedFolder = uniquePath(snapshotDir / "_moved_by_restore" / makeTimestamp());
    const std::filesystem::path movedRoot = report.movedFolder;
    fileops::FileOps& files = ops();
    std::string last;  // an obstacle inside one moved before went with it
    for (const std::string& obstacle : obstacles) {
        if (!last.empty() && isSameOrBelow(obstacle, last)) continue;
        last = obstacle;
        std::vector<std::string> inside;
        for (const std::string& rel : added)
            if (isSameOrBelow(rel, obstacle)) inside.push_back(rel);
        const std::filesystem::path source = gameDir / obstacle;
        const std::filesystem::path target = movedRoot / obstacle;
        // The obstacle goes whole, as it is (a link as a link), and keeps its
        // place below the moved files' folder.
        fileops::Status st = fileops::createFolders(files, target.parent_path());
        if (st) st = files.moveFile(source, target, false);
        if (st) {
            report.movedAway += std::max<std::size_t>(inside.size(), 1);
            job.movedWithObstacle.insert(inside.begin(), inside.end());
            continue;
        }
        platform::FileStatus what;
        const bool otherVolume = platform::toWinError(st.code) == platform::kErrNotSameDevice &&
                                 platform::statPath(source, what, platform::Follow::no) == 0;
        if (otherVolume && what.isFile()) {
            // A file on the way is an added file: copied over and proven.
            moveOutOfGame(obstacle, movedRoot, report);
            job.movedWithObstacle.insert(inside.begin(), inside.end());
            continue;
        }
        if (otherVolume && what.isFolder()) {
            // Another volume: the folder's files go one by one, as added files
            // do, and the folders they leave empty are removed.
            for (const std::string& rel : inside) {
                moveOutOfGame(rel, movedRoot, report);
                job.movedWithObstacle.insert(rel);
            }
            std::vector<std::filesystem::path> folders;
            for (const std::string& rel : inside)
                for (std::filesystem::path p = platform::pathFromUtf8(rel).parent_path();
                     !p.empty() && isSameOrBelow(p.generic_string(), obstacle); p = p.parent_path())
                    folders.push_back(gameDir / p);
            std::sort(folders.begin(), folders.end(),
                      [](const auto& a, const auto& b) { return a.native().size() > b.native().size(); });
            folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
            for (const auto& folder : folders) files.removeFolder(folder);
            files.removeFolder(source);
            continue;
        }
        report.failures.push_back(obstacle + ": " + trUtf8("could not be moved out of the way: ") +
                                  errorText(st.code));
    }
}

void SnapshotManager::moveAddedFiles(RestoreJob& job, const std::vector<std::string>& added, RestoreReport& report,
                                     const std::atomic<bool>& cancel) const {
    fileops::FileOps& files = ops();
    if (report.movedFolder.empty())
        report.movedFolder = uniquePath(snapshotDir / "_moved_by_restore" / makeTimestamp());
    const std::filesystem::path movedRoot = report.movedFolder;
    std::vector<std::string> sorted = added;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& rel : sorted) {
        if (cancel.load()) {
            report.cancelled = true;
            break;
        }
        if (!job.movedWithObstacle.count(rel)) moveOutOfGame(rel, movedRoot, report);
        job.step(rel);
    }
    // Folders emptied by the moves go too, deepest first; never the game folder.
    std::vector<std::filesystem::path> folders;
    for (const std::string& rel : sorted) {
        std::filesystem::path p = platform::pathFromUtf8(rel).parent_path();
        while (!p.empty()) {
            folders.push_back(p);
            p = p.parent_path();
        }
    }
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        const auto depth = [](const std::filesystem::path& p) { return std::distance(p.begin(), p.end()); };
        return depth(a) != depth(b) ? depth(a) > depth(b) : a < b;
    });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const auto& rel : folders) {
        platform::FileStatus st;
        const std::filesystem::path full = gameDir / rel;
        if (platform::statPath(full, st, platform::Follow::no) == 0 && st.isFolder()) files.removeFolder(full);
    }
}

RestoreReport SnapshotManager::restore(const std::string& name, const RestoreOptions& options,
                                       const ProgressCallback& progress, const std::atomic<bool>& cancel) {
    RestoreReport report;
    const std::filesystem::path folder = snapshotDir / name;
    // 1-4.
    if (!isPlainSnapshotName(name) || !isFolder(folder)) refuse(textNoSnapshot(name));
    if (!isComplete(name))
        refuse(trUtf8("The snapshot is incomplete and cannot be used to restore the game folder: ") + name);
    if (!isFolder(gameDir)) refuse(textGameMissing(gameDir));
    if (foldersOverlap(snapshotDir, gameDir))
        refuse(trUtf8("The snapshot folder and the game folder must not lie inside each other, so nothing was "
                      "restored."));
    const std::int32_t other = isOtherInstallation(name);
    if (other == 1 && !options.restoreOtherInstallation)
        refuse(trUtf8("The snapshot was taken of another game installation (or of this game folder before it was "
                      "moved, copied or reinstalled), so nothing was restored."));
    // 5-8.
    refuseWhileBlocked();
    std::string lockProblem;
    std::unique_ptr<FolderLock> folderLock = tryLockGameFolder(gameDir, lockProblem);
    if (!folderLock) refuse(lockProblem);
    std::unique_ptr<gamelock::Lock> gameLock;
    const gamelock::Result locked = gamelock::acquire(gameDir, gameLock);
    if (locked.kind != gamelock::kAcquired) refuse(gamelock::describe(locked));
    if (!transactionsAllowChanges(ops(), gameDir))
        refuse(trUtf8("A change made by this program in the game folder has not been finished or undone, so nothing "
                      "was restored. Open Check to deal with it first."));
    // 9.
    if (other == 1) {
        std::string error;
        if (!bindToInstallation(name, error))
            refuse(trUtf8("The snapshot could not be bound to this game installation, so nothing was restored: ") +
                   error);
    }
    // The side files that an earlier restore of this folder left when it was
    // cut short go before anything else is looked at or recorded.
    removeRestoreSideFiles();
    // 10.
    const SnapshotDiff diff = compareWithGame(name, progress, cancel);
    if (diff.cancelled) {
        report.cancelled = true;
        return report;
    }
    if (!diff.problems.empty())
        refuse(trUtf8("The game folder could not be compared with the snapshot, so nothing was restored. First "
                      "problem: ") +
               diff.problems.front());
    report.identical = diff.identical;
    report.excluded = diff.excluded;
    // 11.
    ManifestMap manifest;
    if (!readManifest(folder / "snapshot.manifest", manifest)) refuse(textDamagedList(name));
    // 12.
    std::vector<std::string> work = diff.changed;
    work.insert(work.end(), diff.removed.begin(), diff.removed.end());
    const bool moving = options.moveAddedFiles && !diff.added.empty();
    if (work.empty() && !moving) {
        // Nothing differs: an earlier unfinished restore is finished too.
        if (readPendingRestore().exists) clearPendingRestore();
        return report;
    }
    // 13.
    if (options.saveCurrentFirst) {
        const std::string safetyName =
            uniquePath(snapshotDir / ("before_restore_" + makeTimestamp())).filename().string();
        if (progress) progress(0, 0, trUtf8("Saving the current state first..."));
        const SnapshotReport safety = create(safetyName, progress, cancel, 1, "restore");
        if (safety.cancelled) {
            report.cancelled = true;
            return report;
        }
        if (!safety.problems.empty())
            refuse(trUtf8("The current state could not be saved first, so nothing was restored. First problem: ") +
                   safety.problems.front());
        report.safetySnapshot = safetyName;
        report.safetySnapshotPath = snapshotDir / safetyName;
    }
    // 14-16.
    PendingRestore notice;
    notice.snapshot = name;
    notice.safety = report.safetySnapshot;
    if (notice.safety.empty()) {
        // A restore that saves nothing first (finishing an unfinished one)
        // keeps the way back that the earlier restore of this folder saved.
        const PendingRestore earlier = readPendingRestore();
        if (earlier.exists && std::filesystem::path(earlier.game) == gameDir) notice.safety = earlier.safety;
    }
    notice.state = "running";
    notice.started = makeTimestamp();
    notice.game = gameDir.string();
    refuseWhileBlocked();
    if (!writeRestoreNotice(*this, notice))
        refuse(trUtf8("The restore could not record that it has started, so nothing was restored: ") +
               pendingRestorePath().string());
    // 17-18.
    RestoreJob job;
    job.cancel = &cancel;
    job.snapshotFolder = folder;
    job.manifest = &manifest;
    job.work = &work;
    job.total = work.size() + (moving ? diff.added.size() : 0);
    job.failures = &report.failures;
    job.progress.attach(&progress);
    // With moving, whatever stands in a saved file's way goes first, so that
    // the file is put back in this run.
    if (options.moveAddedFiles && !work.empty()) clearTheWay(job, work, diff.added, report);
    if (!work.empty()) {
        const unsigned threads =
            static_cast<unsigned>(std::min<std::uint64_t>(copyThreadCount(folder, gameDir), work.size()));
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this, &job] { verifyWorker(job); });
        for (std::thread& t : pool) t.join();
    }
    // The new names on the disk: each folder that received a file, once.
    for (const std::filesystem::path& written : job.folders) {
        const fileops::Status flushed = ops().flushFolder(written);
        if (!flushed) report.failures.push_back(relativeDisplayPath(gameDir, written) + ": " + errorText(flushed.code));
    }
    report.restored = job.written.load();
    report.notRestored = work.size() - report.restored;
    // 19-22.
    const auto rewriteNotice = [&](const char* state) {
        notice.state = state;
        notice.failures = report.failures.size();
        if (!writeRestoreNotice(*this, notice))
            report.failures.push_back(pendingRestorePath().string() + ": " + trUtf8("could not be written"));
    };
    if (cancel.load()) {
        report.cancelled = true;
        std::sort(report.failures.begin(), report.failures.end());
        rewriteNotice("cancelled");
        return report;
    }
    if (moving) moveAddedFiles(job, diff.added, report, cancel);
    std::sort(report.failures.begin(), report.failures.end());
    if (report.cancelled || !report.failures.empty()) rewriteNotice(report.cancelled ? "cancelled" : "failed");
    else clearPendingRestore();
    return report;
}
