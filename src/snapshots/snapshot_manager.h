#pragma once
// The snapshot store of one game folder: full snapshots in a snapshot folder
// outside it, taken, listed, compared, checked, restored and pruned, and the
// small helpers its parts share.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>
#include <unordered_map>

#include "foundation/helpers.h"
#include "snapshots/ignore_rules.h"
#include "snapshots/manifest.h"

namespace fileops {
class FileOps;
}

// Progress of a long operation: (done, total, text). Called on worker threads,
// at times from two copy threads at nearly the same moment; may be empty.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& text)>;

// The process-wide progress of the snapshot being taken (one per process).
struct SnapshotProgress {
    bool running = false;
    std::string name;
    std::int32_t kind = 0;   // 1: a safety snapshot
    std::int32_t phase = 0;  // 0 counting, 1 copying, 2 saving the file list
    std::uint64_t filesTotal = 0;
    std::uint64_t filesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::uint64_t bytesDone = 0;
};

struct SnapshotReport {
    std::string name;
    std::uint64_t fileCount = 0;
    std::uint64_t linked = 0;
    std::uint64_t copied = 0;
    std::uint64_t bytesCopied = 0;
    bool cancelled = false;
    std::vector<std::string> problems;  // "path: reason", sorted by bytes
};

struct SnapshotDiff {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> changed;
    std::vector<std::string> excluded;
    std::uint64_t identical = 0;
    bool cancelled = false;
    std::vector<std::string> problems;
};

struct SnapshotCheck {
    std::uint64_t examined = 0;
    std::uint64_t matching = 0;
    std::uint64_t withoutChecksum = 0;
    std::uint64_t bytesRead = 0;
    bool cancelled = false;
    std::vector<std::string> missing;
    std::vector<std::string> changed;
    std::vector<std::string> problems;
};

struct RestoreOptions {
    bool saveCurrentFirst = false;
    bool moveAddedFiles = false;
    bool restoreOtherInstallation = false;
};

struct RestoreReport {
    std::uint64_t restored = 0;
    std::uint64_t identical = 0;
    std::uint64_t movedAway = 0;
    std::uint64_t notRestored = 0;
    bool cancelled = false;
    std::string safetySnapshot;
    std::filesystem::path safetySnapshotPath;
    std::filesystem::path movedFolder;
    std::vector<std::string> excluded;
    std::vector<std::string> failures;
};

struct PrunePlan {
    std::vector<std::string> toRemove;        // oldest first
    std::vector<std::string> keptForRestore;  // named by the unfinished-restore notice
};

// The reading of "_restore_not_finished.txt".
struct PendingRestore {
    bool exists = false;
    std::string snapshot;
    std::string safety;
    std::string state;  // "running", "cancelled" or "failed"
    std::string started;
    std::string game;
    std::uint64_t failures = 0;
};

struct CopyJob;
struct RestoreJob;

// Full snapshots of one game folder in a snapshot folder outside it. Built
// per use; holds no lock of its own (the per-folder mutex keeps two
// operations on one game folder apart).
class SnapshotManager {
public:
    // Creates the snapshot folder (when not empty) with its parents; failures
    // surface in the first operation that writes there. The file layer, when
    // given, carries the restore's changes to the game folder; it must outlive
    // the store.
    SnapshotManager(std::filesystem::path gameDir, std::filesystem::path snapshotDir,
                    fileops::FileOps* ops = nullptr);

    std::filesystem::path gameDir;
    std::filesystem::path snapshotDir;

    // Takes a full snapshot; refuses by throwing std::runtime_error with the user's text.
    SnapshotReport create(const std::string& name, const ProgressCallback& progress,
                          const std::atomic<bool>& cancel, std::int32_t kind, const std::string& reason);

    // The snapshot names, sorted by their bytes; none when the snapshot folder
    // does not exist. A folder that cannot be opened for listing, or whose
    // listing stops with an error, throws std::filesystem::filesystem_error
    // with the folder's path.
    std::vector<std::string> list() const;
    std::size_t count() const;
    bool isComplete(const std::string& name) const;
    std::int32_t readKind(const std::string& name) const;  // 0 manual, 1 safety, 2 unmarked
    bool bindToInstallation(const std::string& name, std::string& error) const;
    std::int32_t isOtherInstallation(const std::string& name) const;  // 0 this, 1 another, 2 unknown

    SnapshotDiff compareWithGame(const std::string& name, const ProgressCallback& progress,
                                 const std::atomic<bool>& cancel) const;
    SnapshotDiff compareSnapshots(const std::string& first, const std::string& second,
                                  const std::atomic<bool>& cancel) const;
    SnapshotCheck check(const std::string& name, const ProgressCallback& progress,
                        const std::atomic<bool>& cancel) const;
    RestoreReport restore(const std::string& name, const RestoreOptions& options, const ProgressCallback& progress,
                          const std::atomic<bool>& cancel);
    bool restoreFiles(const std::string& name, const std::string& relativePath, std::filesystem::path& savedCopy,
                      std::uint64_t& size, std::string& error) const;
    bool remove(const std::string& name, std::string& error) const;
    PrunePlan prunePlan(std::uint64_t keepOwn, std::uint64_t keepSafety) const;

    std::filesystem::path pendingRestorePath() const;
    PendingRestore readPendingRestore() const;
    void clearPendingRestore() const;
    // Removes the side files that a restore of this game folder, cut short
    // while it ran, left beside the game files: only files named as the
    // restore names them (a file of the snapshot that the notice names, with
    // ".vintrel_tmp" appended), never anything else. Does nothing without a
    // notice for this game folder, or while another operation holds the
    // folder's mutex; false then, or when a side file could not be removed.
    bool removeRestoreSideFiles() const;
    // The user's "dealt with" of the notice: the restore's side files go
    // first, then the notice.
    void dismissPendingRestore() const;

    // Throws std::runtime_error with the text that lists the programs that block changes.
    void refuseWhileBlocked() const;
    static SnapshotProgress currentProgress();
    std::string gameFolderIdentity() const;

    // Internal operations, public for the tests.
    IgnoreRules ignoreRules() const;
    void scan(const IgnoreRules& rules, std::vector<std::filesystem::path>& files,
              std::vector<std::string>& problems) const;
    std::string linkBase(const std::string& newName) const;
    static unsigned copyThreadCount(const std::filesystem::path& gameDir, const std::filesystem::path& other);
    // The creation time of a snapshot's folder as a file time; 0 when unknown.
    std::uint64_t creationTime(const std::string& name) const;

private:
    void copyWorker(CopyJob& job) const;
    void verifyWorker(RestoreJob& job) const;
    void moveAddedFiles(RestoreJob& job, const std::vector<std::string>& added, RestoreReport& report,
                        const std::atomic<bool>& cancel) const;
    void clearTheWay(RestoreJob& job, const std::vector<std::string>& work, const std::vector<std::string>& added,
                     RestoreReport& report) const;
    bool moveOutOfGame(const std::string& rel, const std::filesystem::path& movedRoot, RestoreReport& report) const;
    fileops::FileOps& ops() const;

    fileops::FileOps* ops_ = nullptr;
};

// The saved copies of one complete snapshot, for finding many of them: the
// snapshot is judged and its manifest read once, its case-insensitive index
// built on the first lookup that needs it. restoreFiles asks it for one file.
class SavedCopies {
public:
    SavedCopies(const SnapshotManager& store, const std::string& name);
    ~SavedCopies();
    SavedCopies(const SavedCopies&) = delete;
    SavedCopies& operator=(const SavedCopies&) = delete;

    // Empty when the snapshot can be used; else why not (translated).
    const std::string& refusal() const { return refusal_; }

    // Finds the saved copy of a relative path (exactly, else without regard to
    // case, the first in path order) and proves it: a regular file reached
    // without a link, of the manifest's size; with `proveContent` also of the
    // manifest's SHA-256. Older entries without one are proved by time and
    // MD5. `sha256` receives the manifest's digest (empty for older entries)
    // for a caller that hashes the copy itself; `entryPath` (when given) the
    // path as the manifest spells it.
    bool find(const std::string& relativePath, bool proveContent, std::filesystem::path& savedCopy,
              std::uint64_t& size, std::string& sha256, std::string& error, std::string* entryPath = nullptr) const;

private:
    std::string name_;
    std::filesystem::path folder_;
    std::string refusal_;
    ManifestMap manifest_;
    mutable std::unordered_map<std::string, std::string> folded_;  // case key -> first path
    mutable bool indexed_ = false;
};

// Seconds since 1970 of a file time, truncated toward zero.
std::int64_t fileTimeToUnix(std::uint64_t fileTime);

// Size and last-write time of a file (links followed). False with the error
// for a failed query, or with the generic "is a directory" for a folder.
bool fileAttributes(const std::filesystem::path& path, std::uint64_t& size, std::int64_t& seconds,
                    std::error_code& error, std::uint64_t* fileTime = nullptr);

// SHA-256 of a file as hex; "" with `error` set when it cannot be read.
std::string sha256Hex(const std::filesystem::path& path, std::error_code& error);

// The case-insensitive key of a relative path.
std::string pathKey(std::string_view path);

// The path an item has now, opened without following a link at its end.
bool resolveFinalPath(const std::filesystem::path& path, bool folder, std::filesystem::path& out);

// The program's own files in ".vintrel" that no snapshot restores.
bool isProgramFile(std::string_view path);
// A name ending in ".vintrel_tmp": the side file that a copy into the game
// folder writes before it takes the file's place. Such a file is a copy cut
// short, never a game file: no snapshot saves it and no comparison counts it.
bool isCopySideFile(std::string_view name);
// "snapshot.manifest", "snapshot.incomplete" or "snapshot.info", exactly.
bool isManifestName(std::string_view name);

// Writes "snapshot.incomplete" with the problem lines; true only when all was written.
bool writeIncompleteMarker(const std::filesystem::path& snapshotFolder, const std::vector<std::string>& problems);

// The value of the first "installation=" line of a "snapshot.info"; "" when none.
std::string readInstallationId(const std::filesystem::path& infoFile);

// Finds the saved copy of a manifest path inside a snapshot's folder without
// passing through any link, and proves that it lies inside the folder.
bool isInsideFolder(const std::filesystem::path& snapshotFolder, std::string_view manifestPath,
                    std::filesystem::path& out);

// The user text of an error code; "unknown error" (translated) for 0.
std::string errorText(const std::error_code& error);

// The path relative to the game folder, "/" separators, "." for the folder itself.
std::string relativeDisplayPath(const std::filesystem::path& gameDir, const std::filesystem::path& path);

// The snapshot name rules; "" when the name passes, else the refusal text (translated).
std::string snapshotNameRefusal(const std::string& name);

// Writes the unfinished-restore notice in place; true when written and closed without error.
bool writeRestoreNotice(const SnapshotManager& store, const PendingRestore& notice);

// 1 when the volume holding the path is a rotating disk, 0 when not, -1 when unknown.
int volumeHasSeekPenalty(const std::filesystem::path& path);

// Compares two files by content: 0 identical, 1 different, 2 unreadable.
enum FilesDiffer : int { kFilesIdentical = 0, kFilesDifferent = 1, kFilesUnreadable = 2 };
int filesDiffer(const std::filesystem::path& a, const std::filesystem::path& b);
