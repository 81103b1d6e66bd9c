#pragma once
// Moving one file into the Recycle Bin, which is the freedesktop Trash here
// (platform/trash.h): never a deletion, never a copy.
//
// What Windows checks before its shell moves a file is done the Linux way:
// "in use by another program" is the file layer's check of exclusive access
// (a write lease that the kernel does not grant while another process has the
// file open). The per-volume
// Recycle Bin settings (switched off, maximum size) do not exist for the
// Trash: the limits are always unknown, and a test seam sets them so that the
// refusals they lead to can be tested.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace recyclebin {

enum class Outcome { Moved = 0, Left = 1, Failed = 2, Removed = 3 };

struct MoveResult {
    Outcome outcome = Outcome::Failed;
    std::string reason;  // UTF-8, empty for a move
};

struct VolumeLimits {
    bool known = false;
    bool switchedOff = false;
    std::uint64_t maxBytes = 0;
};

MoveResult moveToRecycleBin(const std::filesystem::path& path);
VolumeLimits volumeLimits(const std::filesystem::path& path);

namespace detail {
// Test seam: limits for every path instead of "unknown" (nullopt: unknown).
void setVolumeLimitsOverride(std::optional<VolumeLimits> limits);
}  // namespace detail

}  // namespace recyclebin
