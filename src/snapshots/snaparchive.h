#pragma once
// Snapshot archives: one complete snapshot in one ZIP file ("snapshot/" + every
// file of the snapshot's folder, then "manifest.sha256" and "archive.json"),
// written by exportSnapshot, checked by verifyArchive and read back into a new
// snapshot by importArchive.
//
// The ZIP is written by libzip through a read/write source on the held
// ".partial" descriptor, so a kill leaves at most that one file, which the next
// export of the same snapshot removes. libzip writes ZIP64 records where they
// are needed; the readers accept both forms. Entry names are read raw and
// whole, so relative paths up to 1,000 bytes work.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "snapshots/snapshot_manager.h"

typedef struct zip zip_t;

namespace snaparchive {

inline constexpr const char* kSnapshotPrefix = "snapshot/";
inline constexpr const char* kManifestEntry = "manifest.sha256";
inline constexpr const char* kDescriptionEntry = "archive.json";
inline constexpr std::uint64_t kMaxDescriptionBytes = 65536;
inline constexpr std::uint64_t kMaxManifestBytes = 268435456;
// Kept free beyond the archive's bytes by export and import.
inline constexpr std::uint64_t kFreeSpaceReserve = 67108864;

struct ArchiveManifestEntry {
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// Relative path (after "snapshot/") -> entry; std::string orders by unsigned bytes.
using ArchiveManifest = std::map<std::string, ArchiveManifestEntry>;

struct Result {
    bool ok = false;
    bool cancelled = false;
    std::string message;
    std::vector<std::string> problems;
    std::int32_t format = 0;
    std::string snapshot;
    std::string kind;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string manifestSha256;
    std::filesystem::path archivePath;
    std::string importedName;
};

std::string buildManifestText(const ArchiveManifest& manifest);
bool parseManifestText(const std::string& text, ArchiveManifest& manifest);
bool isAllowedArchivePath(const std::string& path);
bool isValidSnapshotName(const std::string& name);

// The description "archive.json" for a manifest text.
std::string buildDescriptionText(const std::string& snapshot, const std::string& kind, std::uint64_t files,
                                 std::uint64_t bytes, const std::string& manifestSha256);

// An archive open for reading.
struct ZipReaderFile {
    int fd = -1;
    zip_t* zip = nullptr;
    bool started = false;
    ZipReaderFile() = default;
    ZipReaderFile(const ZipReaderFile&) = delete;
    ZipReaderFile& operator=(const ZipReaderFile&) = delete;
    ~ZipReaderFile();
};

using PathIndex = std::map<std::string, std::uint64_t>;

bool openZipReaderFile(ZipReaderFile& file, const std::filesystem::path& path);
bool checkArchiveStructure(ZipReaderFile& file, Result& result, ArchiveManifest& manifest, PathIndex& index);
// With a target folder every listed file is written below it while it is
// checked; with `written` as well, only the files it accepts are (the others
// are still checked).
bool extractAndCheckEntries(ZipReaderFile& file, Result& result, const ArchiveManifest& manifest,
                            const PathIndex& index, const std::filesystem::path* target,
                            const ProgressCallback& progress, const std::atomic<bool>& cancel,
                            const std::function<bool(const std::string&)>& written = {});
void damagedArchiveResult(Result& result);
bool readZipEntryCapped(ZipReaderFile& file, std::uint64_t index, std::uint64_t cap, std::string& out);

Result verifyArchive(const std::filesystem::path& archive, const ProgressCallback& progress,
                     const std::atomic<bool>& cancel);

Result exportSnapshot(const std::filesystem::path& snapshotDir, const std::string& name,
                      const ProgressCallback& progress, const std::atomic<bool>& cancel);

Result importArchive(const std::filesystem::path& archive, const std::filesystem::path& snapshotDir,
                     const std::string& name, const ProgressCallback& progress, const std::atomic<bool>& cancel);

std::vector<std::filesystem::path> listArchives(const std::filesystem::path& snapshotDir);

Result removeWorkFolderAndReturn(const std::filesystem::path& workFolder, Result result);

}  // namespace snaparchive
