#pragma once
// "snapshot.manifest": the list of the files a snapshot saved, with their
// sizes, last-write times and SHA-256 digests. Format 3 is written; the
// older formats 1 and 2 (seconds and MD5) are still read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// One saved file of a snapshot.
struct ManifestEntry {
    std::uint64_t size = 0;
    std::int64_t modifiedUnix = 0;          // seconds since 1970-01-01 UTC
    std::uint64_t modifiedFileTime = 0;     // 100 ns ticks since 1601-01-01 UTC; 0 when unknown
    std::string md5;                        // formats 1 and 2: the hash field as written ("-" for none)
    std::string sha256;                     // format 3: 64 lower-case hex digits
};

// Relative path ("/" separators, exact bytes) -> entry.
using ManifestMap = std::unordered_map<std::string, ManifestEntry>;

// Not empty, no leading or trailing "/", no empty, "." or ".." component, no
// byte below 0x20, ":" or backslash in any component.
bool isSafeManifestPath(std::string_view path);

// Writes the manifest in format 3 through a ".tmp" side file that is flushed
// and then moved over `target`. False (and nothing changed) when an entry has
// an unsafe path or a malformed SHA-256, or when writing fails.
bool writeManifest(const std::filesystem::path& target, const ManifestMap& entries);

// One file of a manifest being written: its relative path, size, last-write
// time (100 ns ticks since 1601-01-01 UTC) and SHA-256 (64 lower-case hex digits).
struct ManifestRow {
    std::string_view path;
    std::uint64_t size = 0;
    std::uint64_t modifiedFileTime = 0;
    std::string_view sha256;
};

// Writes the same manifest as writeManifest from `count` rows, `row(i)`
// giving each (in any order, with views that stay valid until it returns),
// without ever holding the whole text: it goes to the side file a piece at a
// time. For the record of a large snapshot, whose entries are kept in a form
// of the caller's own. The same refusals as writeManifest.
bool writeManifestRows(const std::filesystem::path& target, std::size_t count,
                       const std::function<ManifestRow(std::size_t)>& row);

// Reads a manifest of any format. A saved copy is the snapshot folder joined
// with the entry's relative path. False, with `entries` empty, for anything
// that does not pass every test.
bool readManifest(const std::filesystem::path& file, ManifestMap& entries);

// Quick test that a format-2 or format-3 manifest was written to its end:
// reads only the first line and the last 64 bytes.
bool isManifestWhole(const std::filesystem::path& file);

// The text of a format-3 manifest (what writeManifest writes), with the given
// time of writing ("%04u-%02u-%02uT%02u:%02u:%02uZ"). Empty when an entry is refused.
std::string manifestText(const ManifestMap& entries, const std::string& utcTime, bool& ok);
