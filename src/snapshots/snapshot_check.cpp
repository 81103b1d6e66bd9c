// Proving saved copies against their manifest: the whole snapshot (check) and
// one file for a single-file restore (restoreFiles).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/crypto.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "snapshots/snapshot_internal.h"
#include "snapshots/snapshot_manager.h"

using namespace snapshot_detail;

namespace {

// Copies of this size and more are hashed first.
constexpr std::uint64_t kLargeCopy = 10485760;  // 10 MiB

// Shared by check and SavedCopies, so an incomplete snapshot is turned away in the same words
// whether it is checked or restored from.
std::string incompleteText() {
    return trUtf8(
        "This snapshot is incomplete: some files could not be saved when it was created. It cannot be used to "
        "restore the game folder.");
}

}  // namespace

// Works in three steps: this thread settles what it can from attributes, times and MD5, a pool
// hashes the copies that have a SHA-256, and this thread then walks the entries in path order and
// counts the outcomes. A snapshot that cannot be checked at all is refused up front. A damaged
// copy is no refusal, it ends up in one of the result's lists.
SnapshotCheck SnapshotManager::check(const std::string& name, const ProgressCallback& progress,
                                     const std::atomic<bool>& cancel) const {
    SnapshotCheck result;
    const std::filesystem::path folder = snapshotDir / name;
    // The name is tested first, so a name that is not plain never gets as far as a look at the
    // disk.
    if (!isPlainSnapshotName(name) || !isFolder(folder)) refuse(textNoSnapshot(name));
    if (!isComplete(name)) refuse(incompleteText());
    ManifestMap manifest;
    if (!readManifest(folder / "snapshot.manifest", manifest)) refuse(textDamagedList(name));

    std::vector<std::string> work;
    work.reserve(manifest.size());
    // Program files and manifest names are left out here, so they appear in none of the counts or
    // lists.
    for (const auto& item : manifest)
        if (!isProgramFile(item.first) && !isManifestName(item.first)) work.push_back(item.first);
    std::sort(work.begin(), work.end());

    // The entries are looked at first (attributes, place, size); the copies
    // whose content is proven by their SHA-256 are then hashed by a few
    // workers (bounded by the cores, fewer on a disk that seeks), the large
    // ones first so that no large copy is left to one worker at the end.
    // This thread follows in path order, reporting progress on each entry
    // once it is settled, and each entry's outcome is kept in its place, so
    // the progress and the lists come out in path order as before.
    enum class Outcome { notLooked, matching, withoutChecksum, missing, changed, problem };
    // One slot for each entry, sized before any thread starts. A worker writes only the slots of
    // the jobs it has taken, so these vectors need no lock, but they must not be resized while the
    // pool runs.
    std::vector<Outcome> outcomes(work.size(), Outcome::notLooked);
    std::vector<std::string> problemTexts(work.size());
    std::vector<std::filesystem::path> copies(work.size());
    std::vector<std::size_t> large, small;
    std::atomic<std::uint64_t> bytesRead{0};
    // Kept after the loop: entries from this index on were never looked at because of a cancel,
    // and the progress loop below must stop there.
    std::size_t looked = 0;
    for (; looked < work.size(); ++looked) {
        if (cancel.load()) break;
        const std::size_t i = looked;
        const std::string& rel = work[i];
        const ManifestEntry& entry = manifest.at(rel);
        std::filesystem::path copy;
        // Covers more than an absent copy: find words the same failure as missing or a link.
        if (!isInsideFolder(folder, rel, copy)) {
            outcomes[i] = Outcome::missing;
            continue;
        }
        std::uint64_t size = 0;
        std::int64_t seconds = 0;
        std::error_code ec;
        if (!fileAttributes(copy, size, seconds, ec)) {
            problemTexts[i] = rel + ": " + errorText(ec);
            outcomes[i] = Outcome::problem;
            continue;
        }
        // A wrong size already proves a change, so such a copy is never read.
        if (size != entry.size) {
            outcomes[i] = Outcome::changed;
            continue;
        }
        // With a SHA-256 the time is not compared: a copy whose time moved but whose content is
        // the same still matches. The entries further down have no such proof, so their time has
        // to agree before the MD5 is tried.
        if (!entry.sha256.empty()) {
            copies[i] = std::move(copy);
            (size >= kLargeCopy ? large : small).push_back(i);
            continue;
        }
        if (seconds != entry.modifiedUnix) {
            outcomes[i] = Outcome::changed;
        } else if (entry.md5.empty() || entry.md5 == "-") {
            outcomes[i] = Outcome::withoutChecksum;
        } else {
            // Runs on this thread before the pool exists. Both sides are lowered, so the case of
            // the hex digits in the manifest does not matter.
            const std::string md5 = platform::asciiLower(md5File(copy));
            if (md5.empty()) {
                problemTexts[i] = rel;
                outcomes[i] = Outcome::problem;
                continue;
            }
            bytesRead += size;
            outcomes[i] = md5 == platform::asciiLower(entry.md5) ? Outcome::matching : Outcome::changed;
        }
    }
    // Largest first, and stable so that equal sizes keep their path order: entries 0, 1 and 2 of
    // 12, 30 and 12 MiB are queued as 1, 0, 2. The small ones follow in path order.
    std::stable_sort(large.begin(), large.end(),
                     [&](std::size_t a, std::size_t b) { return manifest.at(work[a]).size > manifest.at(work[b]).size; });
    std::vector<std::size_t> jobs = std::move(large);
    jobs.insert(jobs.end(), small.begin(), small.end());
    // hashed[i] is set, under the lock, once entry i needs no more work.
    std::vector<char> hashed(work.size(), 1);
    // Entries settled by the first pass keep their 1, so the progress loop goes past them without
    // waiting.
    for (const std::size_t i : jobs) hashed[i] = 0;
    std::mutex lock;
    std::condition_variable settled;
    std::atomic<std::size_t> nextJob{0};
    std::atomic<bool> skipped{false};
    // Each worker draws job numbers until they run out, and fetch_add gives a number to one worker
    // only. After a cancel the remaining jobs are still drawn and marked as settled, only without
    // hashing, so the thread waiting below is woken.
    const auto hashWorker = [&] {
        for (;;) {
            const std::size_t j = nextJob.fetch_add(1);
            if (j >= jobs.size()) return;
            const std::size_t i = jobs[j];
            if (cancel.load()) {  // left as not looked at
                skipped = true;
            } else {
                Sha256Digest digest{};
                std::error_code ec;
                if (!sha256File(copies[i], digest, ec)) {
                    problemTexts[i] = work[i] + ": " + errorText(ec);
                    outcomes[i] = Outcome::problem;
                } else {
                    const ManifestEntry& entry = manifest.at(work[i]);
                    // The first pass found the copy's size equal to entry.size, so the manifest's
                    // figure stands for the bytes read.
                    bytesRead += entry.size;
                    outcomes[i] = sha256ToHex(digest) == entry.sha256 ? Outcome::matching : Outcome::changed;
                }
            }
            {
                // Setting the flag under the lock keeps the wake-up from falling between the
                // waiter's test of the flag and its going to sleep.
                std::lock_guard<std::mutex> guard(lock);
                hashed[i] = 1;
            }
            settled.notify_all();
        }
    };
    // No more threads than jobs, and never more than 64: with 3 jobs and a copyThreadCount of 8
    // there are 3. Without jobs this gives 1, but the pool is then not started.
    const unsigned hashers = std::max(1u, std::min<unsigned>(copyThreadCount(folder, folder),
                                                              static_cast<unsigned>(std::min<std::size_t>(
                                                                  jobs.size(), std::size_t{64}))));
    std::vector<std::thread> pool;
    // Destroying a std::thread that is still joinable ends the program, so each way out has to
    // join. It is declared after the data the workers refer to and is therefore destroyed before
    // it. On the normal way the pool is already joined and empty by then.
    struct Joiner {
        std::vector<std::thread>& pool;
        std::atomic<std::size_t>& next;
        std::size_t end;
        ~Joiner() {
            // Leaving early (a progress callback that throws): no worker
            // takes another copy.
            next = end;
            for (std::thread& t : pool) t.join();
        }
    } joiner{pool, nextJob, jobs.size()};
    if (!jobs.empty()) {
        pool.reserve(hashers);
        for (unsigned t = 0; t < hashers; ++t) pool.emplace_back(hashWorker);
    }

    std::size_t reached = 0;
    for (; reached < looked; ++reached) {
        if (cancel.load()) break;
        // Called before the lock is taken, so a slow callback does not hold up the workers.
        if (progress) progress(reached, work.size(), work[reached]);
        ++result.examined;
        std::unique_lock<std::mutex> guard(lock);
        // Setting cancel wakes nobody by itself. The wake-up comes from a worker, which notifies
        // after each job, hashed or passed over.
        settled.wait(guard, [&] { return hashed[reached] != 0 || cancel.load(); });
        if (!hashed[reached]) break;
    }
    // Also covers a cancel during the first pass, where looked, and so reached, stayed below the
    // number of entries.
    if (reached < work.size() || cancel.load()) result.cancelled = true;
    for (std::thread& t : pool) t.join();
    pool.clear();
    // Read after the join, when no worker can set it any more. One copy passed over is enough to
    // make the result a cancelled one.
    if (skipped.load()) result.cancelled = true;
    // Only entries the progress loop got past are counted. Copies the workers finished further on
    // stay out of the lists, though their bytes are in bytesRead.
    for (std::size_t i = 0; i < reached; ++i) {
        switch (outcomes[i]) {
            case Outcome::notLooked: break;
            case Outcome::matching: ++result.matching; break;
            case Outcome::withoutChecksum:
                // Counted in both: size and time agree, but there was no checksum to compare.
                // withoutChecksum is thus a part of matching, not an addition to it.
                ++result.matching;
                ++result.withoutChecksum;
                break;
            case Outcome::missing: result.missing.push_back(work[i]); break;
            case Outcome::changed: result.changed.push_back(work[i]); break;
            case Outcome::problem: result.problems.push_back(std::move(problemTexts[i])); break;
        }
    }
    result.bytesRead = bytesRead.load();
    if (!result.cancelled && progress) progress(work.size(), work.size(), std::string());
    return result;
}

// Does not refuse as check does: the reason is kept in refusal_ and each find returns it as its
// error. An empty refusal_ means that manifest_ was read and can be used. Reading it once here
// serves any number of finds.
SavedCopies::SavedCopies(const SnapshotManager& store, const std::string& name)
    : name_(name), folder_(store.snapshotDir / name) {
    if (!isPlainSnapshotName(name)) {
        refusal_ = textNoSnapshot(name);
        return;
    }
    // Follow::no looks at the entry itself and not at what a link in its place points to.
    platform::FileStatus st;
    if (platform::statPath(folder_, st, platform::Follow::no) != 0 || !st.isFolder()) {
        refusal_ = textNoSnapshot(name);
        return;
    }
    if (!store.isComplete(name)) {
        refusal_ = incompleteText();
        return;
    }
    if (!readManifest(folder_ / "snapshot.manifest", manifest_)) refusal_ = textDamagedList(name);
}

SavedCopies::~SavedCopies() = default;

// Looks the path up as given, then by its pathKey, and tests the copy before naming it. When it
// returns false only error is filled. proveContent matters only for entries with a SHA-256; the
// others have their time, and their MD5 if there is one, tested in any case. The method is const
// but builds folded_ on demand without a lock, so calls on one object must not overlap.
bool SavedCopies::find(const std::string& relativePath, bool proveContent, std::filesystem::path& savedCopy,
                       std::uint64_t& size, std::string& sha256, std::string& error,
                       std::string* entryPathOut) const {
    savedCopy.clear();
    size = 0;
    sha256.clear();
    error.clear();
    const auto fail = [&](const std::string& text) {
        error = text;
        return false;
    };
    if (!refusal_.empty()) return fail(refusal_);
    const std::string notInSnapshot = trUtf8("The file is not in the snapshot: ");
    if (relativePath.empty() || isProgramFile(relativePath) || isManifestName(relativePath))
        return fail(notInSnapshot + relativePath);

    auto it = manifest_.find(relativePath);
    if (it == manifest_.end()) {
        // Built at the first path not found as written, and kept for later calls. Exact hits never
        // pay for it.
        if (!indexed_) {
            // The first match in path order, so the answer does not depend on the map's order.
            for (const auto& item : manifest_) {
                auto [slot, added] = folded_.emplace(pathKey(item.first), item.first);
                if (!added && item.first < slot->second) slot->second = item.first;
            }
            indexed_ = true;
        }
        const auto hit = folded_.find(pathKey(relativePath));
        if (hit != folded_.end()) it = manifest_.find(hit->second);
    }
    if (it == manifest_.end()) return fail(notInSnapshot + relativePath);
    const std::string& entryPath = it->first;
    const ManifestEntry& entry = it->second;
    // Tested again because a hit by key may be an entry spelled differently from the path tested
    // above.
    if (isProgramFile(entryPath) || isManifestName(entryPath)) return fail(notInSnapshot + relativePath);

    const std::string changed = trUtf8("The saved copy in the snapshot has changed since the snapshot was taken: ");
    const std::string unreadable = trUtf8("The saved copy in the snapshot could not be read: ");
    std::filesystem::path copy;
    if (!isInsideFolder(folder_, entryPath, copy))
        return fail(trUtf8("The saved copy in the snapshot is missing or is a link: ") + entryPath);
    std::uint64_t copySize = 0;
    std::int64_t seconds = 0;
    std::error_code ec;
    if (!fileAttributes(copy, copySize, seconds, ec)) return fail(unreadable + entryPath);
    if (copySize != entry.size) return fail(changed + entryPath);
    if (!entry.sha256.empty()) {
        if (proveContent) {
            Sha256Digest digest{};
            if (!sha256File(copy, digest, ec)) return fail(unreadable + entryPath);
            if (sha256ToHex(digest) != entry.sha256) return fail(changed + entryPath);
        }
        // Handed out without proveContent too. It is then only what the manifest says, and the
        // copy has been compared by size alone.
        sha256 = entry.sha256;
    } else {
        if (seconds != entry.modifiedUnix) return fail(changed + entryPath);
        if (!entry.md5.empty() && entry.md5 != "-") {
            const std::string md5 = platform::asciiLower(md5File(copy));
            if (md5.empty() || md5 != platform::asciiLower(entry.md5)) return fail(changed + entryPath);
        }
    }
    savedCopy = folder_ / entryPath;
    size = copySize;
    // The manifest's spelling, which can differ from relativePath when the entry was found by its
    // key.
    if (entryPathOut) *entryPathOut = entryPath;
    return true;
}

// Opens the snapshot for this one file, so the manifest is read on each call; for many files one
// SavedCopies object saves that. The content is always proven, and a snapshot that cannot be used
// comes back as false with error set.
bool SnapshotManager::restoreFiles(const std::string& name, const std::string& relativePath,
                                   std::filesystem::path& savedCopy, std::uint64_t& size, std::string& error) const {
    const SavedCopies copies(*this, name);
    std::string sha256;
    return copies.find(relativePath, true, savedCopy, size, sha256, error);
}
