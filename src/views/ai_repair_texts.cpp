// Pure rules and texts of the AI Repair view.
#include "views/ai_repair_texts.h"


#include "foundation/helpers.h"
#include "foundation/message.h"
#include "online/aiapi.h"
#include "repair/plan_contract.h"

namespace airepair {

namespace {
constexpr std::size_t kExcerptBytes = 16384;
}

bool canFollowUp(const Conversation& conversation, bool loaded, std::int64_t now) {
    if (!loaded || conversation.closed || conversation.followups.size() >= kMaxFollowups) return false;
    // A createdAt later than now, as after the clock was set back, allows no follow-up. With
    // createdAt 1000 and a window of 86400 seconds, now 87399 gives 999 and passes; 87400 gives
    // 1000 and fails.
    if (now < conversation.createdAt) return false;
    // Written so that no subtraction overflows for any stored createdAt.
    return now - kFollowupWindowSeconds < conversation.createdAt;
}

std::string contextBlock(const std::string& context, const std::filesystem::path& gameFolder) {
    return "\n\n--- " + trUtf8("Lines around the finding") + " ---\n" + aiapi::redact(context, gameFolder);
}

std::string excerptWithContext(const std::string& excerpt, const std::string& block) {
    // Held at 0 because the unsigned subtraction would wrap for a larger block. A block of 384
    // bytes leaves 16000 for the excerpt; one above 16384 leaves none and loses its own start.
    const std::size_t room = block.size() >= kExcerptBytes ? 0 : kExcerptBytes - block.size();
    return aiapi::cleanTail(aiapi::cleanTail(excerpt, room) + block, kExcerptBytes);
}

// A saved approval makes this false, so suggestionView tests hasApproval beside it to keep Repair
// enabled.
bool isUsable(const Suggestion& suggestion, bool checkPassed, std::int64_t now) {
    return suggestion.planReadable && !suggestion.hasApproval && !suggestion.carriedOut &&
           !suggestion.registerUnreadable && checkPassed &&
           repair::contract::isApprovable(suggestion.plan.createdAt, suggestion.plan.expiresAt, now);
}

std::string formatLocalMinute(std::int64_t seconds) {
    if (seconds <= 0) return {};
    return localMinuteText(seconds);
}

}  // namespace airepair
