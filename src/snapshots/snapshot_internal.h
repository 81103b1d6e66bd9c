#pragma once
// Pieces the store's own files share: the process-wide progress record, the
// record files of a snapshot and the folder tests used by several operations.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace snapshot_detail {

// Hands the progress of several worker threads to one callback, one call at a
// time and never back to a smaller count, so a callback written for one thread
// (a view's progress line, a test's list) works unchanged.
class SerialProgress {
public:
    using Callback = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& text)>;
    // The callback stays the caller's; an empty one reports nothing.
    void attach(const Callback* callback) { callback_ = callback && *callback ? callback : nullptr; }
    bool wanted() const { return callback_ != nullptr; }
    void report(std::uint64_t done, std::uint64_t total, const std::string& text) {
        if (!callback_) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (done < last_) return;
        last_ = done;
        (*callback_)(done, total, text);
    }

private:
    const Callback* callback_ = nullptr;
    std::mutex lock_;
    std::uint64_t last_ = 0;
};

// Counts one snapshot operation; true when it owns the progress record.
bool beginOperation(const std::string& name, std::int32_t kind);
// Ends one operation; the owner clears the record.
void endOperation(bool owner);
// The owner's phase and totals.
void setProgressPhase(std::int32_t phase, std::uint64_t filesTotal, std::uint64_t bytesTotal);
void setProgressPhase(std::int32_t phase);
// The counters the owner's copy threads raise without the lock.
std::atomic<std::uint64_t>& progressFiles();
std::atomic<std::uint64_t>& progressBytes();

// Writes "snapshot.info": kind, the filtered reason, the creation time and the installation.
bool writeSnapshotInfo(const std::filesystem::path& folder, std::int32_t kind, const std::string& reason,
                       const std::string& installation);
// The reason with every byte that is not an ASCII letter, digit, "-" or "_" dropped.
std::string filterReason(const std::string& reason);

// A folder, links followed.
bool isFolder(const std::filesystem::path& path);
// Anything there at all, a broken link included.
bool existsNoFollow(const std::filesystem::path& path);
// A regular file, links followed (what a stream open reads).
bool isRegularTarget(const std::filesystem::path& path);

// A name that can only name a folder directly in the snapshot folder and not
// one of the store's own entries: not empty, not beginning with "." or "_",
// no "/", "\\" or ":".
bool isPlainSnapshotName(const std::string& name);

// Either folder lies inside the other, or they are the same (compared on
// their canonical forms, letter case ignored).
bool foldersOverlap(const std::filesystem::path& a, const std::filesystem::path& b);
// `inner` is `outer` or lies inside it (same comparison).
bool folderWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Removes a folder and everything in it, never following links. The entry
// named `keepLast` (when given) is removed only after all others were.
std::error_code removeTree(const std::filesystem::path& folder, const char* keepLast = nullptr);

[[noreturn]] inline void refuse(const std::string& text) { throw std::runtime_error(text); }

// "Snapshot does not exist: " + name, and the other texts used by several operations.
// Windows FILETIME ticks of a time in nanoseconds since 1970 (a status's).
std::uint64_t fileTimeOfNs(std::int64_t ns);

std::string textNoSnapshot(const std::string& name);
std::string textDamagedList(const std::string& name);
std::string textGameMissing(const std::filesystem::path& gameDir);

}  // namespace snapshot_detail
