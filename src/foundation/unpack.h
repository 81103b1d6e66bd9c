#pragma once
// Unpacking of downloaded archives (ZIP, RAR 4 and 5, 7z) under fixed safety
// limits.
//
// Every entry name is checked strictly before anything is written for it
// ("\" counts as a separator; rooted, drive, ".." and reserved names are
// refused), links and special files are never unpacked, encrypted entries and
// names that differ only in letter case are refused, and the bytes written are
// capped by the limits below, by the free space of the destination and by a
// test for archive bombs. The first failure stops the unpacking and gives one
// user text; files already written stay, the file being written is deleted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

struct ArchiveLimits {
    std::uint64_t maxTotalBytes = 68719476736ull;  // 64 GiB written in all
    std::uint64_t maxEntries = 200000;             // files and folders
    // An unpacked size up to this is never taken for an archive bomb; also the
    // ratio cap when the archive's size cannot be read.
    std::uint64_t bombFloorBytes = 1073741824ull;
    std::uint64_t bombRatio = 1000;                // bytes unpacked per archive byte
    std::uint64_t keepFreeBytes = 536870912ull;    // left free on the destination
};

using EntryNameCheck = std::function<bool(const std::string& name)>;
using EntryTargetFn = std::function<std::filesystem::path(const std::filesystem::path& destination,
                                                          const std::string& name)>;

// The effective caps handed to the two readers.
struct UnpackCaps {
    std::uint64_t byteCap = 0;
    std::uint64_t entryCap = 0;
    std::uint64_t ratioCap = 0;
    std::uint64_t bombFloorBytes = 0;
    EntryNameCheck nameCheck;
};

enum ArchiveFormat : int { kArchiveUnknown = 0, kArchiveZip = 1, kArchiveRar = 2, kArchive7z = 3 };

// Unpacks with the default limits. True on success; otherwise false with the
// user text in `error`.
bool extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    std::string& error);
bool extractArchiveWithLimits(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              std::string& error, const ArchiveLimits& limits);

// The caps for an archive of `archiveSize` bytes (nothing: unknown) unpacked
// onto a volume with `freeSpace` bytes available (nothing: unknown). Sums and
// products saturate.
UnpackCaps makeUnpackCaps(std::optional<std::uint64_t> archiveSize, std::optional<std::uint64_t> freeSpace,
                          const ArchiveLimits& limits);

// The format by the first bytes, else by the extension.
int detectArchiveFormat(const std::filesystem::path& archive);
// The lower-case extension is ".zip", ".rar" or ".7z".
bool isArchiveFileName(const std::filesystem::path& path);
// The lower-case extension of the file name with its dot, or "".
std::string archiveExtension(const std::filesystem::path& path);

// What the end records of a ZIP say, read from its last 64 KiB and the ZIP64
// record a locator points to; nothing else of the archive is read.
struct ZipEndRecord {
    std::uint64_t entries = 0;        // of the last end record (ZIP64 when present)
    std::uint64_t directorySize = 0;
    std::uint64_t directoryEnd = 0;   // where the central directory ends (the end record it belongs to)
    // The largest count that any end record in that tail declares: a reader
    // that tries each candidate may believe any of them.
    std::uint64_t largestEntries = 0;
};
// False when the descriptor holds no end record.
bool readZipEndRecord(int fd, ZipEndRecord& out);

// The entry-name test (UTF-8 names).
bool isSafeArchiveEntryName(const std::string& name);
// Where an entry goes under `destination`; empty when the name is refused.
std::filesystem::path safeEntryTarget(const std::filesystem::path& destination, const std::string& name);

// The two readers.
bool extractZip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                std::string& error, const UnpackCaps& caps);
bool extractWithLibarchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                           std::string& error, const EntryTargetFn& targetOf, const UnpackCaps& caps);
