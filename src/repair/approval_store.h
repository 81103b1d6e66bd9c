#pragma once
// Approved repair plans saved for later: one file "<planId>.pending" per plan
// in a folder the caller names (the AI Repair view's "pending" folder).
//
// The file holds the approved plan as compact JSON with sorted keys, sealed
// with the data protection for the current user (`protectForUser`): a file of
// another user, or one changed in any byte, does not open. A save never
// replaces a file: the sealed bytes go to a fresh side file that is flushed
// and then moved to its name with RENAME_NOREPLACE, and the folder is flushed,
// so a reader sees no file or the whole file. The reader opens the name once,
// without following a link and without waiting on a FIFO, and judges what it
// opened by fstat: only a regular file of 1 to 65,536 bytes is read. Every
// operation refuses a malformed plan id before it touches a file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "repair/repair_plan.h"

namespace repair {

// The largest saved-approval file, in bytes.
inline constexpr std::size_t kMaxApprovalFileBytes = 65536;

// folder / (planId + ".pending").
std::filesystem::path pendingPath(const std::filesystem::path& folder, const std::string& planId);

// Saves an approved plan; false with the user's text when it was not saved.
bool saveApproval(const std::filesystem::path& folder, const ApprovedPlan& approved, std::string& error);

// The points of a save at which a test may stop it: the folder exists, the
// side file is written and flushed, it was moved to its name.
enum class SaveStep { folderReady = 1, sideWritten = 3, moved = 4 };
// The same save, calling `observe` at each of those points.
bool saveApproval(const std::filesystem::path& folder, const ApprovedPlan& approved, std::string& error,
                  const std::function<void(SaveStep)>& observe);

// Reads and tests a saved approval; false with the user's text and an empty
// `approved` on any fault.
bool readApproval(const std::filesystem::path& folder, const std::string& planId, ApprovedPlan& approved,
                  std::string& error);

// The sorted ids of the saved approvals (files are not opened). A folder that
// does not exist gives true and no ids; false when it could not be listed
// completely (the ids found are still given).
bool listPendingApprovals(const std::filesystem::path& folder, std::vector<std::string>& planIds);

// Removes "<planId>.pending"; true only when a file was removed.
bool discardPending(const std::filesystem::path& folder, const std::string& planId);

// The plain text sealed in a saved-approval file; empty when the plan holds
// text that is not UTF-8.
std::string approvalFileText(const ApprovedPlan& approved);
// Reads the plain text of a saved approval of `planId` (the reader's part
// after the seal was opened): true with the approved plan, else false and
// `approved` empty.
bool parseApprovalFileText(std::string_view text, const std::string& planId, ApprovedPlan& approved);

}  // namespace repair
