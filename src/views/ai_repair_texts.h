#pragma once
// Pure rules and texts of the AI Repair view that need no window: whether the
// next question is a follow-up, the lines around a finding added to the log
// excerpt, whether a suggestion can be approved, and local times. The view
// (ai_repair_panel.cpp) calls these; they are tested as tables.
#include <cstdint>
#include <filesystem>
#include <string>

#include "online/ai_repair_store.h"

namespace airepair {

// A loaded conversation that is not closed, has fewer than 10 follow-ups and
// was created at most 86399 seconds before `now` (and not after it).
bool canFollowUp(const Conversation& conversation, bool loaded, std::int64_t now);

// "\n\n--- Lines around the finding ---\n" and the context masked for the
// game folder.
std::string contextBlock(const std::string& context, const std::filesystem::path& gameFolder);
// The log excerpt cut to 16384 - block bytes, the block after it, and all of
// it cut to its last 16384 bytes.
std::string excerptWithContext(const std::string& excerpt, const std::string& block);

// Readable plan, no saved approval, not carried out, register readable, the
// plan's check in this folder passed, and approvable at `now`.
bool isUsable(const Suggestion& suggestion, bool checkPassed, std::int64_t now);

// Local time "%Y-%m-%d %H:%M", or "" for 0 or less.
std::string formatLocalMinute(std::int64_t seconds);

}  // namespace airepair
