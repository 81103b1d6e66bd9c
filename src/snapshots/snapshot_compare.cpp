// Comparing a snapshot with the game folder, or two snapshots with each
// other: size and time first, content only where the time differs.
#include <algorithm>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "foundation/message.h"
#include "platform/fileid.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"
#include "snapshots/copy_workers.h"
#include "snapshots/snapshot_internal.h"
#include "snapshots/snapshot_manager.h"

using namespace snapshot_detail;

namespace {

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sortUnique(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Duplicates are dropped from the path lists but kept among the problems.
void finishDiff(SnapshotDiff& diff) {
    sortUnique(diff.added);
    sortUnique(diff.removed);
    sortUnique(diff.changed);
    sortUnique(diff.excluded);
    std::sort(diff.problems.begin(), diff.problems.end());
}

// The refusals shared by both comparisons, then the manifest.
void openSnapshot(const std::filesystem::path& snapshotDir, const std::string& name, ManifestMap& manifest,
                  const std::filesystem::path* gameDir) {
    // Completeness is not asked for, unlike in check: a snapshot with failed files can be compared
    // as long as its manifest can be read.
    const std::filesystem::path folder = snapshotDir / name;
    if (!isPlainSnapshotName(name) || !isFolder(folder)) refuse(textNoSnapshot(name));
    platform::FileStatus st;
    // Looked for separately so that an absent manifest and a damaged one get different messages.
    if (platform::statPath(folder / "snapshot.manifest", st) != 0)
        refuse(trUtf8("The snapshot has no manifest and cannot be compared: ") + name);
    if (gameDir && !isFolder(*gameDir)) refuse(textGameMissing(*gameDir));
    if (!readManifest(folder / "snapshot.manifest", manifest)) refuse(textDamagedList(name));
}

// True when both paths lead to one file object, as with unchanged files linked from an earlier
// snapshot. False also when an identity cannot be read, so it means "not known to be the same" and
// the caller must go on comparing.
bool sameFileOnDisk(const std::filesystem::path& a, const std::filesystem::path& b) {
    platform::FileId x, y;
    if (platform::identityOfPath(a, x, platform::Follow::no) || platform::identityOfPath(b, y, platform::Follow::no))
        return false;
    return !x.isLink && !y.isLink && x.sameObject(y);
}

}  // namespace

// Reads both files in step, 64 KiB at a time, and stops at the first block that differs in length
// or content. Files of 65536 and 65537 bytes agree in the first block and then give 0 against 1
// byte: different. Two equal files of 100000 bytes give 65536, 34464 and 0: identical.
int filesDiffer(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (!isRegularTarget(a) || !isRegularTarget(b)) return kFilesUnreadable;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return kFilesUnreadable;
    std::vector<char> bx(65536), by(65536);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        // Only bad() counts as a read error. The short block at the end sets the eof and fail bits
        // as well, and that is normal.
        if (x.bad() || y.bad()) return kFilesUnreadable;
        const std::streamsize nx = x.gcount(), ny = y.gcount();
        if (nx != ny || !std::equal(bx.begin(), bx.begin() + nx, by.begin())) return kFilesDifferent;
        // The counts are equal at this point, so both files ended together.
        if (nx == 0) return kFilesIdentical;
    }
}

// Goes both ways: each scanned game file is looked up in the manifest, then the manifest paths
// that no scanned file matched are looked for on disk. Paths are matched by pathKey. Added files
// carry the game folder's spelling; changed, removed and excluded ones carry the manifest's.
SnapshotDiff SnapshotManager::compareWithGame(const std::string& name, const ProgressCallback& progress,
                                              const std::atomic<bool>& cancel) const {
    SnapshotDiff diff;
    ManifestMap manifest;
    openSnapshot(snapshotDir, name, manifest, &gameDir);
    if (progress) progress(0, 0, trUtf8("Counting files..."));
    std::vector<ScannedFile> files;
    scanGameFolder(gameDir, ignoreRules(), files, diff.problems);

    // The pointers refer to keys inside manifest, which must stay unchanged while lookup is in
    // use. If two manifest paths share a key, emplace keeps the first one met.
    std::unordered_map<std::string, const std::string*> lookup;  // key -> manifest path
    lookup.reserve(manifest.size());
    for (const auto& item : manifest)
        if (!isProgramFile(item.first)) lookup.emplace(pathKey(item.first), &item.first);
    std::unordered_set<std::string> seen;
    seen.reserve(files.size());

    std::uint64_t taken = 0;
    for (const ScannedFile& file : files) {
        if (cancel.load()) {
            diff.cancelled = true;
            break;
        }
        const std::string& rel = file.relative;
        if (isProgramFile(rel)) continue;
        const std::string key = pathKey(rel);
        // Noted before the file is examined, so one whose attributes cannot be read is reported as
        // a problem and not a second time by the pass over unmatched paths.
        seen.insert(key);
        ++taken;
        // With 450 files this reports at 200 and 400.
        if (progress && taken % 200 == 0) progress(taken, files.size(), rel);
        const auto found = lookup.find(key);
        if (found == lookup.end()) {
            diff.added.push_back(rel);
            continue;
        }
        const std::string& manifestPath = *found->second;
        const ManifestEntry& entry = manifest.at(manifestPath);
        std::uint64_t size = 0, fileTime = 0;
        std::int64_t seconds = 0;
        std::error_code ec;
        if (!fileAttributes(gameDir / rel, size, seconds, ec, &fileTime)) {
            diff.problems.push_back(rel + ": " + errorText(ec));
            continue;
        }
        if (size != entry.size) {
            diff.changed.push_back(manifestPath);
            continue;
        }
        // A modifiedFileTime of 0 means the entry has no such time, and the whole seconds are
        // compared instead.
        const bool sameTime = entry.modifiedFileTime != 0 ? entry.modifiedFileTime == fileTime
                                                           : entry.modifiedUnix == seconds;
        // Equal size and time are taken as identical without reading the content.
        if (sameTime) {
            ++diff.identical;
        } else if (!entry.sha256.empty()) {
            // Only the game's file is read here; the manifest's SHA-256 stands in for the saved
            // copy.
            const std::string hex = sha256Hex(gameDir / platform::pathFromUtf8(rel), ec);
            if (hex.empty()) diff.problems.push_back(rel + ": " + trUtf8("could not be read"));
            else if (hex == entry.sha256) ++diff.identical;
            else diff.changed.push_back(manifestPath);
        } else {
            // Without a SHA-256 in the manifest the saved copy itself has to be read beside the
            // game's file.
            const int outcome = filesDiffer(gameDir / platform::pathFromUtf8(rel), snapshotDir / name / manifestPath);
            if (outcome == kFilesIdentical) ++diff.identical;
            else if (outcome == kFilesDifferent) diff.changed.push_back(manifestPath);
            else diff.problems.push_back(rel + ": " + trUtf8("could not be read"));
        }
    }
    // After a cancel seen is only partly filled, and files not reached yet would wrongly turn up
    // as removed or excluded.
    if (!diff.cancelled) {
        for (const auto& item : lookup) {
            if (seen.count(item.first)) continue;
            const std::string& manifestPath = *item.second;
            // A link where a folder on the file's way belongs: what lies
            // behind it is not the saved file's place, so the file differs.
            bool linkOnTheWay = false;
            const std::filesystem::path folder = std::filesystem::path(manifestPath).parent_path();
            // When hasLinkBelow itself fails, the path is not judged here; the statPath below
            // decides, and reports its own error if it has one. A file directly in the game folder
            // has no folder on its way to test.
            if (!folder.empty() && !platform::hasLinkBelow(gameDir, folder, linkOnTheWay) && linkOnTheWay) {
                diff.changed.push_back(manifestPath);
                continue;
            }
            platform::FileStatus st;
            const int err = platform::statPath(gameDir / manifestPath, st);
            if (err == 0) {
                // A file the scan leaves out (by an ignore rule) stays as it
                // is; anything else where the saved file belongs (a folder, a
                // pipe) differs from it.
                (st.isFile() ? diff.excluded : diff.changed).push_back(manifestPath);
            } else if (err == ENOENT || err == ENOTDIR) {
                // ENOTDIR belongs here as well: a file now stands where one of the folders on the
                // way was, so the saved file is gone.
                diff.removed.push_back(manifestPath);
            } else {
                diff.problems.push_back(manifestPath + ": " + errorText(platform::errorFromErrno(err)));
            }
        }
    }
    // lookup is walked in no fixed order, so the lists get their order only here.
    finishDiff(diff);
    return diff;
}

// The first snapshot is the starting point: added means only in the second, removed only in the
// first. Paths are looked up as they are written, without pathKey. The cheap evidence from the
// manifests and file identities is used first, and the copies are read only when it settles
// nothing.
SnapshotDiff SnapshotManager::compareSnapshots(const std::string& first, const std::string& second,
                                               const std::atomic<bool>& cancel) const {
    SnapshotDiff diff;
    ManifestMap a, b;
    openSnapshot(snapshotDir, first, a, nullptr);
    openSnapshot(snapshotDir, second, b, nullptr);
    for (const auto& item : b) {
        if (cancel.load()) {
            diff.cancelled = true;
            break;
        }
        const auto found = a.find(item.first);
        if (found == a.end()) {
            diff.added.push_back(item.first);
            continue;
        }
        const ManifestEntry& x = found->second;
        const ManifestEntry& y = item.second;
        const std::filesystem::path savedX = snapshotDir / first / item.first, savedY = snapshotDir / second / item.first;
        if (x.size != y.size) {
            diff.changed.push_back(item.first);
        } else if (sameFileOnDisk(savedX, savedY)) {
            // One file object under both names cannot differ from itself, whatever the two
            // manifests say about checksums or times.
            ++diff.identical;
        } else if (!x.sha256.empty() && !y.sha256.empty()) {
            // Two recorded checksums decide alone: the times are not consulted, and neither copy
            // is read.
            if (x.sha256 == y.sha256) ++diff.identical;
            else diff.changed.push_back(item.first);
        } else if (x.modifiedFileTime != 0 && y.modifiedFileTime != 0 ? x.modifiedFileTime == y.modifiedFileTime
                                                                       : x.modifiedUnix == y.modifiedUnix) {
            // The finer times are compared only if both entries have one. If either is 0, both are
            // compared by their seconds.
            ++diff.identical;
        } else {
            const int outcome = filesDiffer(savedX, savedY);
            if (outcome == kFilesIdentical) ++diff.identical;
            else if (outcome == kFilesDifferent) diff.changed.push_back(item.first);
            else diff.problems.push_back(item.first + ": " + trUtf8("could not be read"));
        }
    }
    // A cancelled comparison lists no removed files, and its other lists cover only the entries
    // walked so far.
    if (!diff.cancelled)
        for (const auto& item : a)
            if (!b.count(item.first)) diff.removed.push_back(item.first);
    finishDiff(diff);
    return diff;
}
