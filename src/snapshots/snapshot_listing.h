#pragma once
// What the Snapshots view shows of each snapshot: its state read cheaply
// (snapshot.info and the manifest's first and last line, the installation
// worked out once per listing), and the disk space the snapshots take, with
// files that several snapshots share through hard links counted once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class SnapshotManager;

struct SnapshotRowInfo {
    std::string name;
    bool complete = false;
    std::int32_t kind = 2;           // 0 manual, 1 safety, 2 unmarked
    std::int32_t otherInstallation = 2;  // 0 this, 1 another, 2 unknown
    std::uint64_t created = 0;       // creation time as a file time; 0 unknown
    bool takingNow = false;          // not complete, and a process (this one or another) is taking it
};

// One row per name, in the given order.
std::vector<SnapshotRowInfo> readSnapshotRows(const SnapshotManager& store, const std::vector<std::string>& names);

struct SnapshotSizes {
    std::int32_t generation = 0;
    std::string name;
    std::uint64_t onlyInThis = 0;  // files without another hard link
    std::uint64_t contents = 0;    // all counted files
    std::uint64_t diskShare = 0;   // sum of size / link count
    std::uint64_t files = 0;
};

// Walks one snapshot's folder (links to folders are not followed) and counts
// its regular files; the snapshot's own files at its top level are left out.
// False when `stop` was raised during the walk (the record is then partial).
bool snapshotSizes(const std::filesystem::path& folder, const std::atomic<bool>& stop, SnapshotSizes& sizes);

// The size pass of the Snapshots view: each name of the snapshot folder in
// turn, one record handed to `sink` per finished snapshot, until `stop`.
void computeSizes(const std::filesystem::path& snapshotDir, const std::vector<std::string>& names,
                  std::int32_t generation, const std::atomic<bool>& stop,
                  const std::function<void(const SnapshotSizes&)>& sink);

// Bytes and regular files below a folder, all levels (links to folders not
// followed); the walk ends at the first folder it cannot read.
std::pair<std::uint64_t, std::uint64_t> folderSize(const std::filesystem::path& folder);
