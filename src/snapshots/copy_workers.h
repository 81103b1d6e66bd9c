#pragma once
// The copy phase of taking a snapshot: threads that take the scanned files one
// by one and save each as a hard link to the base snapshot's copy or as a
// fresh copy hashed while it is written.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "snapshots/snapshot_internal.h"
#include "snapshots/snapshot_manager.h"

// One scanned file: its path relative to the game folder ("/" separators).
struct ScannedFile {
    std::string relative;
    bool attributesKnown = false;
    std::uint64_t size = 0;
    std::uint64_t fileTime = 0;
};

// What a snapshot saved of one scanned file, kept small: a snapshot may save
// hundreds of thousands of files, and their record is written only at the end.
struct SavedFile {
    std::uint64_t size = 0;
    std::uint64_t fileTime = 0;
    char sha256[64] = {};  // lower-case hex, when `hashed`
    bool hashed = false;   // false: a digest of another length, which the manifest refuses
    bool saved = false;
};

struct CopyJob {
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::uint64_t> next{0};
    std::uint64_t fileCount = 0;
    const std::vector<ScannedFile>* files = nullptr;
    // The order in which the threads take the files: large files first, so
    // that no large file is left for one thread at the end.
    std::vector<std::uint64_t> order;
    std::filesystem::path gameDir;
    std::filesystem::path snapshotFolder;
    std::mutex lock;  // guards report.problems
    SnapshotReport* report = nullptr;
    std::atomic<std::uint64_t> finished{0};
    bool noBase = true;
    std::filesystem::path baseFolder;
    const ManifestMap* baseManifest = nullptr;
    bool progressOwner = false;
    std::atomic<std::uint64_t> copied{0};
    std::atomic<std::uint64_t> copiedBytes{0};
    std::atomic<std::uint64_t> linked{0};
    // By the index in `files`: each written only by the thread that took the file.
    std::vector<SavedFile> saved;
    snapshot_detail::SerialProgress progress;
    std::atomic<std::int64_t> lastProgressCall{0};
};

// Copies `source` to the new file `target` in one read that also hashes it.
// On failure nothing is left at `target`. `counter` (when given) grows by each
// block written.
bool copyAndHash(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t& size,
                 std::uint64_t& fileTime, std::string& sha256, std::error_code& error,
                 std::atomic<std::uint64_t>* counter = nullptr);

// The same, creating `targetName` in the open folder `targetDir`.
bool copyAndHashAt(const std::filesystem::path& source, int targetDir, const std::string& targetName,
                   std::uint64_t& size, std::uint64_t& fileTime, std::string& sha256, std::error_code& error,
                   std::atomic<std::uint64_t>* counter = nullptr);

// Files of 10 MiB and more first, largest first; the others in scan order.
void orderLargeFilesFirst(CopyJob& job);

// Writes the manifest of the files saved.
bool writeJobManifest(const std::filesystem::path& target, const CopyJob& job);

void addCopyProblem(CopyJob& job, const std::string& relative, const std::string& reason);

// The scan with the attributes it read (the public scan returns the paths).
// Side files of copies cut short (isCopySideFile) are never listed; with
// `sideFiles` given, those that are plain files (not links) go there.
void scanGameFolder(const std::filesystem::path& gameDir, const IgnoreRules& rules, std::vector<ScannedFile>& files,
                    std::vector<std::string>& problems, std::vector<std::string>* sideFiles = nullptr);
