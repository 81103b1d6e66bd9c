/*
 * Tries to move one ordinary file to the Trash and reports an outcome with a reason text. Refusals
 * come first: the file's kind, then the volume limits, then exclusive access. Only after these is
 * the move requested, and a second look at the path, weighed with the call's own answer, decides
 * the outcome. The limits sit in one mutex-guarded value.
 */
#include "diagnostics/recyclebin.h"


#include <mutex>

#include "foundation/fileops.h"
#include "foundation/message.h"
#include "platform/fs.h"
#include "platform/trash.h"
#include "platform/winerror.h"

namespace recyclebin {

namespace {

std::mutex& limitsMutex() {
    static std::mutex m;
    return m;
}
std::optional<VolumeLimits>& limitsOverride() {
    static std::optional<VolumeLimits> limits;
    return limits;
}

// A null reason, used for a successful move, becomes an empty string and never reaches trUtf8.
MoveResult result(Outcome outcome, const char* reason) { return {outcome, reason ? trUtf8(reason) : std::string()}; }

}  // namespace

VolumeLimits volumeLimits(const std::filesystem::path&) {
    std::lock_guard<std::mutex> lock(limitsMutex());
    // Without an override the default has `known` false, so moveToRecycleBin skips both limit
    // checks.
    return limitsOverride().value_or(VolumeLimits{});
}

namespace detail {
void setVolumeLimitsOverride(std::optional<VolumeLimits> limits) {
    std::lock_guard<std::mutex> lock(limitsMutex());
    limitsOverride() = limits;
}
}  // namespace detail

MoveResult moveToRecycleBin(const std::filesystem::path& given) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(given, ec);
    if (ec) path = given;
    path = path.lexically_normal();

    platform::FileStatus st;
    // With Follow::no a link is examined itself, so the next check refuses it instead of judging
    // its target.
    if (platform::statPath(path, st, platform::Follow::no) != 0) return result(Outcome::Left, "the file is no longer there");
    if (st.isFolder() || st.isLink())
        return result(Outcome::Left, "the file is no longer an ordinary file");

    const VolumeLimits limits = volumeLimits(path);
    if (limits.known) {
        if (limits.switchedOff)
            return result(Outcome::Left, "the Trash is switched off for this file system, so the file was left");
        // A maximum of 0 means no maximum. With 100, a file of 100 bytes passes and one of 101 is
        // left.
        if (limits.maxBytes > 0 && limits.maxBytes < st.size)
            return result(Outcome::Left, "the file is larger than the Trash may hold, so it was left");
    }

    // Nobody else may have the file open: the file layer's proof of
    // exclusive access (a write lease, which the kernel grants only then).
    {
        fileops::WindowsFileOps ops;
        const fileops::Status exclusive = ops.checkExclusive(path);
        if (!exclusive) {
            const int win = platform::toWinError(exclusive.code);
            if (win == platform::kErrSharingViolation || win == platform::kErrLockViolation)
                return result(Outcome::Left, "the file is in use by another program");
            return result(Outcome::Left, "the file may not be moved");
        }
    }

    const platform::TrashResult moved = platform::moveToTrash(path);
    platform::FileStatus after;
    const bool stillThere = platform::statPath(path, after, platform::Follow::no) == 0;
    if (!stillThere) {
        // The path is gone although no move was reported, so this must not count as Moved.
        if (moved.outcome != platform::TrashOutcome::moved)
            return result(Outcome::Removed, "the system removed the file without putting it in the Trash");
        return result(Outcome::Moved, nullptr);
    }
    if (moved.outcome == platform::TrashOutcome::noTrash)
        return result(Outcome::Left, "the system would not use the Trash for this file, so it was left");
    // Also reached when a move was reported but the path still exists.
    return result(Outcome::Failed, "the system could not move the file to the Trash");
}

}  // namespace recyclebin
