/*
 * Scans a game folder into a sorted list of files and saves each listed file into a snapshot
 * folder, as a hard link to the base snapshot's copy or as a fresh copy hashed on the way.
 * scanGameFolder fills the list, orderLargeFilesFirst may set the order, several threads can run
 * copyWorker on one CopyJob, and writeJobManifest records the result once they are done. The
 * threads share the job through atomic counters, a mutex for the problem list, and one result slot
 * per file. Each thread keeps its own FolderCache, whose open folders serve as the starting points
 * for links and copies. A file that fails becomes a problem line and the work goes on with the
 * next one.
 */
#include "snapshots/copy_workers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "foundation/crypto.h"
#include "foundation/fileops.h"
#include "foundation/helpers.h"
#include "foundation/lending_pool.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"
#include "snapshots/snapshot_internal.h"

using platform::UniqueFd;

namespace {

// Also the largest piece handled per round in copyAndHashAt, so a piece the kernel copied fits
// into the buffer when it is read back.
constexpr std::size_t kCopyBuffer = 1048576;
// Used twice: from this size on, a file with a changed time is copied without first comparing its
// hash, and orderLargeFilesFirst counts it as large.
constexpr std::uint64_t kHashBeforeLinkLimit = 10485760;  // 10 MiB

// The copy buffers: a copy borrows one for its own time, so each copying
// thread has one, and they stay for the next copies (as many as copied at
// once: one per copy thread). See lending_pool.h for why not a thread_local
// holder.
struct CopyBuffer {
    std::uint8_t bytes[kCopyBuffer];
};

// The pool is allocated once and never deleted, so a thread still copying at process exit does not
// meet a destroyed pool. The nothrow new turns a lack of memory into a null pointer, which the
// caller must test for through the lease.
LendingPool<CopyBuffer>::Lease lendCopyBuffer() {
    static auto* pool = new LendingPool<CopyBuffer>;
    return pool->lend([] { return new (std::nothrow) CopyBuffer; });
}

// The size alone would miss an overwrite of equal length, so both time stamps must agree as well.
bool sameStamp(const platform::FileStatus& a, const platform::FileStatus& b) {
    return a.size == b.size && a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// A folder held only as a place to open names in, never followed when a link.
constexpr platform::Open kPlaceOfFolder = platform::Open::pathOnly | platform::Open::folder | platform::Open::noFollow;

// Splits "a/b/c" into the parent "a/b" and the name "c".
void splitRelative(const std::string& rel, std::string& parent, std::string& name) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        // A file directly in the root, such as "c", gets an empty parent, which walkFolders takes
        // as the root itself.
        parent.clear();
        name = rel;
    } else {
        parent = rel.substr(0, slash);
        name = rel.substr(slash + 1);
    }
}

// Opens (and, when asked, creates) the folders of a relative parent path
// below an open root, never following a link.
std::error_code walkFolders(int rootFd, const std::string& parent, bool create, UniqueFd& out) {
    int err = 0;
    // Works on a duplicate, so the caller's root stays open while `current` is replaced step by
    // step. An empty parent skips the loop and hands out the duplicate.
    UniqueFd current = platform::duplicateFd(rootFd, err);
    if (!current) return platform::errorFromErrno(err);
    std::size_t start = 0;
    while (start < parent.size()) {
        // For "a/b" the first round takes "a" and sets start to 2; the second finds no slash,
        // takes "b" and sets start to 4, past the end, which stops the loop.
        std::size_t slash = parent.find('/', start);
        if (slash == std::string::npos) slash = parent.size();
        const std::string part = parent.substr(start, slash - start);
        start = slash + 1;
        if (create) {
            err = platform::makeFolderAt(current.get(), part, 0777);
            // EEXIST is expected: an earlier file or another copy thread may have made the folder.
            // Whether the existing name really is a folder is decided by the open below.
            if (err != 0 && err != EEXIST) return platform::errorFromErrno(err);
        }
        // Each name is opened relative to the folder just reached, so the no-follow rule holds for
        // every component and not merely for the last one.
        UniqueFd next = platform::openAt(current.get(), part, kPlaceOfFolder, err);
        if (!next) {
            // A link or a file where a folder belongs.
            if (err == ELOOP || err == ENOTDIR) return platform::winError(platform::kErrDirectory);
            return platform::errorFromErrno(err);
        }
        current = std::move(next);
    }
    // `out` changes only on success; after an error it still holds whatever folder it held before.
    out = std::move(current);
    return {};
}

// The folders one copy thread works in, kept while consecutive files share them.
struct FolderCache {
    UniqueFd snapshotRoot;
    // Tells whether targetFd belongs to targetParent. The descriptor alone cannot tell, since it
    // keeps the former folder when a walk fails.
    bool targetValid = false;
    std::string targetParent;
    UniqueFd targetFd;
    UniqueFd baseRoot;
    // The base root is opened at most once: after a failure, later files get -1 at once and are
    // copied instead.
    bool baseTried = false;
    bool baseValid = false;
    std::string baseParent;
    UniqueFd baseFd;

    // Yields a folder descriptor that the cache still owns. The caller must not close it, and it
    // stays good until a call with another parent replaces it.
    std::error_code target(const std::filesystem::path& snapshotFolder, const std::string& parent, int& fd) {
        if (!snapshotRoot) {
            int err = 0;
            snapshotRoot = platform::openPath(snapshotFolder, kPlaceOfFolder, err);
            if (!snapshotRoot) return platform::errorFromErrno(err);
        }
        if (!targetValid || targetParent != parent) {
            // Cleared before the walk, so a failure cannot leave the old folder paired with a
            // later request for its name.
            targetValid = false;
            if (auto ec = walkFolders(snapshotRoot.get(), parent, true, targetFd)) return ec;
            targetParent = parent;
            targetValid = true;
        }
        fd = targetFd.get();
        return {};
    }

    // The folder of the base snapshot's copy, reached without any link; -1 when there is none.
    int base(const std::filesystem::path& baseFolder, const std::string& parent) {
        if (!baseTried) {
            baseTried = true;
            int err = 0;
            baseRoot = platform::openPath(baseFolder, platform::Open::pathOnly | platform::Open::folder, err);
        }
        if (!baseRoot) return -1;
        if (!baseValid || baseParent != parent) {
            baseValid = false;
            // Nothing is created on the base side. A folder missing there is no problem to report;
            // it means that this file has no copy to link.
            if (walkFolders(baseRoot.get(), parent, false, baseFd)) return -1;
            baseParent = parent;
            baseValid = true;
        }
        return baseFd.get();
    }
};

// Hard-links the base snapshot's copy: only a regular file that lies inside
// the base snapshot (no link on its way, none at its end) is linked.
bool linkFromBase(FolderCache& cache, const std::filesystem::path& baseFolder, const std::string& parent,
                  const std::string& name, int targetDir) {
    const int baseDir = cache.base(baseFolder, parent);
    if (baseDir < 0) return false;
    platform::FileStatus st;
    if (platform::statAt(baseDir, name, st, platform::Follow::no) != 0 || !st.isFile()) return false;
    // A failed link, for instance across file systems, is not reported here: the caller falls back
    // to a full copy.
    return platform::hardLinkAt(baseDir, name, targetDir, name) == 0;
}

// The steady clock does not jump when the system time is set, so differences between two readings
// can be used to space out progress calls.
std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Checks the source, creates the target exclusively, then copies and hashes piece by piece, and
// accepts the result only if the source kept its stamp throughout. The outputs are cleared first
// and filled at the very end, so a caller sees no partial values after a failure.
bool copyAndHashAt(const std::filesystem::path& source, int targetDir, const std::string& targetName,
                   std::uint64_t& size, std::uint64_t& fileTime, std::string& sha256, std::error_code& error,
                   std::atomic<std::uint64_t>* counter) {
    size = 0;
    fileTime = 0;
    sha256.clear();
    error.clear();
    // 1-2. The source, which nobody may write while it is copied.
    int err = 0;
    // The file type is known only after opening, so the open itself must do no harm: non-blocking
    // keeps a named pipe without a writer from hanging the thread, and a terminal does not become
    // the controlling one.
    UniqueFd src = platform::openPath(
        source, platform::Open::read | platform::Open::noTerminal | platform::Open::nonBlocking, err);
    if (!src) {
        error = platform::errorFromErrno(err);
        return false;
    }
    // Taken from the open descriptor, so it describes the file being read even if its name is
    // given to another file meanwhile.
    platform::FileStatus before;
    if ((err = platform::statFd(src.get(), before)) != 0) {
        error = platform::errorFromErrno(err);
        return false;
    }
    if (before.isFolder()) {
        error = std::make_error_code(std::errc::is_a_directory);
        return false;
    }
    if (!before.isFile()) {
        error = platform::winError(platform::kErrAccessDenied);
        return false;
    }
    platform::adviseSequential(src.get());
    // 3. The target, only when nothing is there.
    UniqueFd dst = platform::openAt(
        targetDir, targetName,
        platform::Open::write | platform::Open::create | platform::Open::exclusive | platform::Open::noFollow, err,
        0666);
    if (!dst) {
        error = err == EEXIST ? platform::winError(platform::kErrFileExists) : platform::errorFromErrno(err);
        return false;
    }
    // For use only once the target has been created here. The earlier error paths return directly,
    // because removing the name there could delete a file that existed before the call.
    const auto fail = [&](std::error_code ec) {
        dst.reset();
        platform::removeFileAt(targetDir, targetName);
        error = ec;
        return false;
    };
    // 4-5. The kernel copies each piece (copy_file_range, no copy through
    // this process) and the same piece is then hashed from the page cache,
    // where the copy has just put it; where the kernel cannot copy between
    // the two files, one read feeds both the hash and the write.
    Sha256Hasher hasher;
    // An empty update adds nothing to the digest but reveals a hasher that cannot work before any
    // data is copied.
    if (!hasher.update(nullptr, 0)) return fail(platform::winError(platform::kErrInvalidFunction));
    const auto lease = lendCopyBuffer();
    if (!lease) return fail(platform::winError(platform::kErrNotEnoughMemory));
    std::uint8_t* const buffer = lease.get()->bytes;
    std::uint64_t total = 0;
    bool kernelCopy = true;
    for (;;) {
        std::int64_t n = 0;
        if (kernelCopy) {
            n = platform::copyAtOffsets(src.get(), total, dst.get(), total, kCopyBuffer);
            // Falling back is allowed only at offset 0, for errors meaning that this pair of files
            // or this system has no kernel copy. Once a piece has been copied, the same errors end
            // the copy.
            if (n < 0 && total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                kernelCopy = false;
                continue;
            }
            if (n < 0) return fail(platform::lastError());
            if (n == 0) break;
            // Hash what was copied, read back from the source.
            int readErr = 0;
            const std::size_t got =
                platform::preadFull(src.get(), buffer, static_cast<std::size_t>(n), total, &readErr);
            if (readErr != 0) return fail(platform::errorFromErrno(readErr));
            // The kernel copied n bytes from this range, so reading fewer back means that the
            // source shrank; the digest would no longer cover what the target holds.
            if (got < static_cast<std::size_t>(n)) return fail(platform::winError(platform::kErrReadFault));
        } else {
            n = platform::preadSome(src.get(), buffer, kCopyBuffer, total);
            if (n < 0) return fail(platform::lastError());
            if (n == 0) break;
            if (auto ec = platform::writeAll(dst.get(), buffer, static_cast<std::size_t>(n))) return fail(ec);
        }
        if (!hasher.update(buffer, static_cast<std::size_t>(n)))
            return fail(platform::winError(platform::kErrInvalidFunction));
        total += static_cast<std::uint64_t>(n);
        // Relaxed order is enough, as the counter is a progress figure that publishes no other
        // data. Bytes of a copy that fails later stay counted.
        if (counter) counter->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    // 6. The whole file, and nobody wrote to it meanwhile.
    if (total != before.size) return fail(platform::winError(platform::kErrReadFault));
    platform::FileStatus after;
    if (platform::statFd(src.get(), after) != 0 || !sameStamp(before, after))
        return fail(platform::winError(platform::kErrSharingViolation));
    Sha256Digest digest{};
    if (!hasher.finish(digest)) return fail(platform::winError(platform::kErrInvalidFunction));
    // 7. The source's times and its read-only state.
    if ((err = platform::setFileTimes(dst.get(), before.accessedNs, before.modifiedNs)) != 0)
        return fail(platform::errorFromErrno(err));
    // With mode 0444 no write bit is set, so the target gets 0444. With 0644 the step is skipped
    // and the target keeps the mode it was created with. The mask 0555 drops write bits and
    // special bits.
    if ((before.permissions & 0222) == 0 && (err = platform::setPermissions(dst.get(), before.permissions & 0555)) != 0)
        return fail(platform::errorFromErrno(err));
    // 8. Closing the target reports a late write error.
    src.reset();
    // release() gives up ownership first, so the destructor of `dst` does not close the same
    // descriptor a second time.
    if ((err = platform::closeFdChecked(dst.release())) != 0) {
        const std::error_code ec = platform::errorFromErrno(err);
        platform::removeFileAt(targetDir, targetName);
        error = ec;
        return false;
    }
    // Reached only after the close succeeded. The time is the one read before the copy, which the
    // stamp check has confirmed.
    size = total;
    fileTime = snapshot_detail::fileTimeOfNs(before.modifiedNs);
    sha256 = sha256ToHex(digest);
    return true;
}

bool copyAndHash(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t& size,
                 std::uint64_t& fileTime, std::string& sha256, std::error_code& error,
                 std::atomic<std::uint64_t>* counter) {
    // A bare name such as "a.bin" has an empty parent path, which cannot be opened; "." stands for
    // the current folder.
    const std::filesystem::path parent = target.parent_path().empty() ? "." : target.parent_path();
    int err = 0;
    UniqueFd dir = platform::openPath(parent, platform::Open::pathOnly | platform::Open::folder, err);
    if (!dir) {
        // copyAndHashAt, which clears the outputs otherwise, is not reached on this path.
        size = 0;
        fileTime = 0;
        sha256.clear();
        error = err == ENOENT ? platform::winError(platform::kErrPathNotFound) : platform::errorFromErrno(err);
        return false;
    }
    return copyAndHashAt(source, dir.get(), target.filename().string(), size, fileTime, sha256, error, counter);
}

// Sorts indices into `files`, not the files. Sizes of 5, 20 and 10 MiB give the order 1, 2, 0, as
// exactly 10 MiB already counts as large. The rest keep their scan order, so neighbours from one
// folder can reuse the folders a thread has open.
void orderLargeFilesFirst(CopyJob& job) {
    const std::vector<ScannedFile>& files = *job.files;
    std::vector<std::uint64_t> large, rest;
    for (std::uint64_t i = 0; i < files.size(); ++i)
        (files[i].size >= kHashBeforeLinkLimit ? large : rest).push_back(i);
    std::stable_sort(large.begin(), large.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return files[a].size > files[b].size; });
    job.order = std::move(large);
    job.order.insert(job.order.end(), rest.begin(), rest.end());
}

// Goes through the slots by file index, so the rows follow the scan order however the threads
// shared out the work. It reads the slots without a lock, so the copy threads must have ended.
bool writeJobManifest(const std::filesystem::path& target, const CopyJob& job) {
    std::vector<std::size_t> savedFiles;
    for (std::size_t i = 0; i < job.saved.size(); ++i)
        if (job.saved[i].saved) savedFiles.push_back(i);
    return writeManifestRows(target, savedFiles.size(), [&](std::size_t n) {
        const std::size_t i = savedFiles[n];
        const SavedFile& saved = job.saved[i];
        // The digest array has no terminating zero, so the view takes its length from the array.
        // It points into `job.saved`, which must stay unchanged during the write.
        return ManifestRow{(*job.files)[i].relative, saved.size, saved.fileTime,
                           saved.hashed ? std::string_view(saved.sha256, sizeof saved.sha256) : std::string_view()};
    });
}

void addCopyProblem(CopyJob& job, const std::string& relative, const std::string& reason) {
    // Several copy threads can report at the same time, and growing the vector from two threads at
    // once would corrupt it.
    std::lock_guard<std::mutex> guard(job.lock);
    job.report->problems.push_back(relative + ": " + reason);
}

// Several threads may run this on one job. `saved` must already have a slot for every file, and
// `order` must be empty or hold `fileCount` indices.
void SnapshotManager::copyWorker(CopyJob& job) const {
    FolderCache cache;
    std::string parent, name;
    // Called once for each file taken, failed ones included, so `finished` reaches `fileCount`
    // unless the job is cancelled.
    const auto finish = [&](const std::string& relative) {
        const std::uint64_t n = job.finished.fetch_add(1) + 1;
        if (job.progressOwner) {
            auto& counter = snapshot_detail::progressFiles();
            std::uint64_t seen = counter.load();
            // Raises the shared figure but never lowers it. If the thread with 8 stores first, the
            // thread with 7 sees 8 and stops; a failed exchange reloads `seen` for the next test.
            while (seen < n && !counter.compare_exchange_weak(seen, n)) {
            }
        }
        if (!job.progress.wanted()) return;
        const std::int64_t now = steadyNanoseconds();
        std::int64_t last = job.lastProgressCall.load();
        // Lets through the last file, every 20th, and any file more than 100 ms after the last
        // report. File 21 finishing 50 ms after a report stays silent.
        if (n != job.fileCount && n % 20 != 0 && now - last <= 100000000) return;
        // Of several threads that read the same `last`, one wins the exchange and reports. The
        // last file reports even if it loses, so the final count is shown.
        if (!job.lastProgressCall.compare_exchange_strong(last, now) && n != job.fileCount) return;
        job.progress.report(n, job.fileCount,
                        relative + " (" + formatSize(job.copiedBytes.load()) + " " + trUtf8("copied") + ")");
    };

    // Cancelling is noticed between files; a file already begun is carried through.
    while (!job.cancel->load()) {
        // The atomic increment gives each position to one thread. The counter may run past
        // `fileCount`, as each thread draws one number too many before it stops.
        const std::uint64_t taken = job.next.fetch_add(1);
        if (taken >= job.fileCount) break;
        const std::uint64_t index = job.order.empty() ? taken : job.order[taken];
        const std::string& rel = (*job.files)[index].relative;
        // Most files of an unchanged folder are linked from the base without
        // ever naming the game's copy: build its path only when it is needed.
        std::optional<std::filesystem::path> sourcePath;
        const auto source = [&]() -> const std::filesystem::path& {
            if (!sourcePath) sourcePath.emplace(job.gameDir / platform::pathFromUtf8(rel));
            return *sourcePath;
        };
        splitRelative(rel, parent, name);

        int targetDir = -1;
        if (auto ec = cache.target(job.snapshotFolder, parent, targetDir)) {
            addCopyProblem(job, rel, errorText(ec));
            finish(rel);
            continue;
        }
        // The attributes the scan read a moment ago; a copy reads them again.
        const ScannedFile& scanned = (*job.files)[index];
        std::uint64_t size = scanned.size, fileTime = scanned.fileTime;
        std::int64_t seconds = fileTimeToUnix(fileTime);
        std::error_code ec;
        // Without attributes from the scan they are read now, replacing size, seconds and file
        // time together so that the base comparison uses one reading.
        if (!scanned.attributesKnown && !fileAttributes(source(), size, seconds, ec, &fileTime)) {
            addCopyProblem(job, rel, errorText(ec));
            finish(rel);
            continue;
        }

        ManifestEntry entry;
        bool linked = false;
        if (!job.noBase) {
            const auto it = job.baseManifest->find(rel);
            if (it != job.baseManifest->end() && it->second.size == size) {
                const ManifestEntry& base = it->second;
                // A base entry with file time 0 carries no exact time, so whole seconds are
                // compared instead.
                const bool sameTime =
                    base.modifiedFileTime != 0 ? base.modifiedFileTime == fileTime : base.modifiedUnix == seconds;
                // With equal size, an equal time counts as unchanged without reading the file.
                // Otherwise a 2 MiB file is hashed and linked if its content is the same, while a
                // 20 MiB file goes straight to the copy, which saves reading it twice when it did
                // change.
                bool tryLink = false;
                if (sameTime) {
                    tryLink = true;
                    entry.sha256 = base.sha256;
                } else if (size >= kHashBeforeLinkLimit) {
                } else if (!base.sha256.empty()) {
                    std::error_code hashError;
                    const std::string hex = sha256Hex(source(), hashError);
                    if (!hex.empty() && hex == base.sha256) {
                        tryLink = true;
                        entry.sha256 = hex;
                    }
                } else if (!base.md5.empty() && base.md5 != "-") {
                    // An MD5 match proves the content but gives no SHA-256, so entry.sha256 stays
                    // empty and is filled in after linking.
                    tryLink = md5File(source()) == base.md5;
                }
                if (tryLink) linked = linkFromBase(cache, job.baseFolder, parent, name, targetDir);
                if (!linked) entry.sha256.clear();
            }
        }
        if (linked) {
            if (entry.sha256.empty()) {
                // A base entry of an older format: hash the file just linked.
                Sha256Digest digest{};
                std::error_code hashError;
                if (!sha256File(job.snapshotFolder / rel, digest, hashError)) {
                    addCopyProblem(job, rel, readErrorText(hashError, rel));
                    finish(rel);
                    continue;
                }
                entry.sha256 = sha256ToHex(digest);
            }
            job.linked.fetch_add(1);
            entry.size = size;
            // Records the time of the game's file, not that of the linked copy. After a link made
            // on equal content, the next snapshot then finds equal times and need not hash again.
            entry.modifiedFileTime = fileTime;
        } else {
            std::uint64_t copiedSize = 0, copiedTime = 0;
            std::string hex;
            if (!copyAndHashAt(source(), targetDir, name, copiedSize, copiedTime, hex, ec,
                               job.progressOwner ? &snapshot_detail::progressBytes() : nullptr)) {
                addCopyProblem(job, rel, errorText(ec));
                finish(rel);
                continue;
            }
            job.copied.fetch_add(1);
            job.copiedBytes.fetch_add(copiedSize);
            // Size and time come from the copy, since the file may have changed after the scan.
            entry.size = copiedSize;
            entry.modifiedFileTime = copiedTime;
            entry.sha256 = std::move(hex);
        }
        // Indexed by the file and not by the position taken, to match `files`. No lock is needed
        // because no other thread gets this index.
        SavedFile& saved = job.saved[index];
        saved.size = entry.size;
        saved.fileTime = entry.modifiedFileTime;
        // 64 hex characters fit the fixed array exactly; any other length is not stored, and the
        // manifest row gets an empty digest.
        saved.hashed = entry.sha256.size() == sizeof saved.sha256;
        if (saved.hashed) std::copy(entry.sha256.begin(), entry.sha256.end(), saved.sha256);
        // The `continue` paths above leave this false, which keeps failed files out of the
        // manifest.
        saved.saved = true;
        finish(rel);
    }
}

// ---------------------------------------------------------------------------
// The scan of the game folder.

void scanGameFolder(const std::filesystem::path& gameDir, const IgnoreRules& rules, std::vector<ScannedFile>& files,
                    std::vector<std::string>& problems, std::vector<std::string>* sideFiles) {
    // Only `files` is emptied; `problems` and `sideFiles` are added to, so earlier entries remain.
    files.clear();
    if (!snapshot_detail::isFolder(gameDir)) return;
    // A stack of pending folders replaces recursion, so deep trees do not use up the call stack
    // and one folder is open at a time. The visiting order does not matter, as the list is sorted
    // at the end.
    std::vector<std::string> stack{std::string()};  // relative folders; "" is the game folder
    while (!stack.empty()) {
        const std::string folderRel = std::move(stack.back());
        stack.pop_back();
        const std::string shown = folderRel.empty() ? std::string(".") : folderRel;
        const std::filesystem::path folder = folderRel.empty() ? gameDir : gameDir / folderRel;
        // The game folder itself may be reached through a link; folders below it may not, even if
        // one is swapped for a link after it was listed.
        const platform::Open how = platform::Open::read | platform::Open::folder |
                                   (folderRel.empty() ? platform::Open::read : platform::Open::noFollow);
        int err = 0;
        const UniqueFd fd = platform::openPath(folder, how, err);
        if (!fd) {
            problems.push_back(shown + ": " + errorText(platform::errorFromErrno(err)));
            continue;
        }
        err = platform::forEachFolderEntryWhile(fd.get(), [&](std::string_view entry, platform::FileType) {
            const char* name = entry.data();  // NUL-terminated
            std::string rel = folderRel.empty() ? std::string(entry) : folderRel + "/" + name;
            platform::FileStatus st;
            if (const int statErr = platform::statAt(fd.get(), name, st, platform::Follow::no)) {
                // A file deleted between the listing and this call is simply gone and not worth a
                // problem line.
                if (statErr != ENOENT) problems.push_back(rel + ": " + errorText(platform::errorFromErrno(statErr)));
                return true;
            }
            if (st.isFolder()) {
                // Folders are queued without asking the ignore rules, so a "!" rule can still
                // bring back a file inside an otherwise ignored folder.
                stack.push_back(std::move(rel));
                return true;
            }
            if (isCopySideFile(entry)) {
                if (sideFiles && st.isFile()) sideFiles->push_back(std::move(rel));
                return true;
            }
            if (st.isLink()) {
                // Replaces `st` with the status of the link's target, so a linked file is listed
                // with the target's size and time. A link to a folder then fails the isFile test
                // below and is not entered, which also keeps link loops out.
                if (const int statErr = platform::statAt(fd.get(), name, st, platform::Follow::yes)) {
                    // A link whose target is missing is skipped without a line.
                    if (statErr != ENOENT && statErr != ELOOP)
                        problems.push_back(rel + ": " + errorText(platform::errorFromErrno(statErr)));
                    return true;
                }
            }
            if (!st.isFile()) return true;
            if (matchIgnorePatterns(rules, rel)) return true;
            ScannedFile file;
            file.relative = std::move(rel);
            file.attributesKnown = true;
            file.size = st.size;
            file.fileTime = snapshot_detail::fileTimeOfNs(st.modifiedNs);
            files.push_back(std::move(file));
            return true;
        });
        if (err != 0) problems.push_back(shown + ": " + errorText(platform::errorFromErrno(err)));
    }
    // Path order: component by component, so a folder's files stay together.
    const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    // The key puts '/' before every other byte, so "a/z" sorts before "a-b", although '-' is
    // smaller than '/' in plain byte order. The cast to unsigned places bytes above 127 after
    // ASCII.
    std::sort(files.begin(), files.end(), [&](const ScannedFile& a, const ScannedFile& b) {
        return std::lexicographical_compare(a.relative.begin(), a.relative.end(), b.relative.begin(),
                                            b.relative.end(), [&](char x, char y) { return key(x) < key(y); });
    });
}
