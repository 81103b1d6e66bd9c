#pragma once
// The result records of the targeted safety snapshots of guarded changes:
// making one, proving that it holds every file of a change, and removing old
// ones. The records are shared with the guarded-change executor, whose result
// holds one of each.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/status.h"

namespace safetysnap {

struct MakeResult {
    bool ok = false;
    std::int32_t code = 1;  // 0 success, 1 to 8 the reason of a failure
    std::filesystem::path folder;
    std::uint64_t filesCopied = 0;
    std::uint64_t filesAbsent = 0;
    std::uint64_t bytesCopied = 0;
    std::string path;  // the file a failure names, else empty
    fileops::Status status;
};

struct FileProblem {
    std::string path;
    std::int32_t reason = 0;  // 0 not in the snapshot ... 4 could not be read
    fileops::Status status;
};

struct CheckResult {
    bool ok = false;
    std::int32_t reason = 1;  // 0 when ok; 1 no usable snapshot ... 4 a file not covered
    std::filesystem::path snapshot;
    std::uint64_t examined = 0;
    std::uint64_t matched = 0;
    std::vector<FileProblem> problems;
    fileops::Status status;
};

struct PruneEntry {
    std::string name;
    std::int32_t verdict = 5;
    bool ownerOnly = false;
    std::uint64_t bytes = 0;
    fileops::Status status;
};

struct PruneResult {
    bool ok = false;
    std::uint64_t removed = 0;
    std::uint64_t bytesFreed = 0;
    std::vector<PruneEntry> entries;
    fileops::Status status;
};

}  // namespace safetysnap
