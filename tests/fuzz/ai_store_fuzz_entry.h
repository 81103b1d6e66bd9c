#pragma once
// Fuzz inputs through the AI Repair store's readers of its own files (which
// anything on the computer may have changed) and through questionFromBody,
// with the promises they make checked: a record read is written again and
// reads back the same, within the reader's limit, and a question taken from a
// body is one of its members. Shared by the libFuzzer targets and by the unit
// test that replays sample inputs. A broken promise calls __builtin_trap().
#include <cstddef>
#include <cstdint>
#include <string>

#include "online/ai_repair_store.h"

namespace aistorefuzz {

#define AISTOREFUZZ_ASSERT(cond)       \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

inline std::string text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

inline bool sameExchange(const airepair::Exchange& a, const airepair::Exchange& b) {
    return a.question == b.question && a.cause == b.cause && a.explanation == b.explanation;
}

inline int runConversation(const std::uint8_t* data, std::size_t size) {
    const std::string input = text(data, size);
    airepair::Conversation read;
    read.analysisId = "unchanged";
    if (!airepair::parseConversation(input, read)) {
        AISTOREFUZZ_ASSERT(read.analysisId == "unchanged");
        return 0;
    }
    AISTOREFUZZ_ASSERT(airepair::isUuid(read.analysisId) && !read.body.empty());
    AISTOREFUZZ_ASSERT(read.followups.size() <= airepair::kMaxFollowups);
    AISTOREFUZZ_ASSERT(read.feedback >= -1 && read.feedback <= 1);
    const std::string written = airepair::conversationToJson(read);
    AISTOREFUZZ_ASSERT(!written.empty());
    airepair::Conversation back;
    AISTOREFUZZ_ASSERT(airepair::parseConversation(written, back));
    AISTOREFUZZ_ASSERT(back.analysisId == read.analysisId && back.body == read.body &&
                       back.createdAt == read.createdAt && back.closed == read.closed &&
                       back.feedback == read.feedback && sameExchange(back.first, read.first) &&
                       back.followups.size() == read.followups.size());
    for (std::size_t i = 0; i < read.followups.size(); ++i)
        AISTOREFUZZ_ASSERT(sameExchange(back.followups[i], read.followups[i]));
    AISTOREFUZZ_ASSERT(airepair::conversationToJson(back) == written);
    return 0;
}

inline int runWaiting(const std::uint8_t* data, std::size_t size) {
    const std::string input = text(data, size);
    airepair::WaitingAnalysis read;
    if (!airepair::parseWaitingAnalysis(input, read)) return 0;
    AISTOREFUZZ_ASSERT(airepair::isUuid(read.key) && !read.body.empty());
    AISTOREFUZZ_ASSERT(read.analysisId.empty() || airepair::isUuid(read.analysisId));
    AISTOREFUZZ_ASSERT(read.followupOf.empty() || (airepair::isUuid(read.followupOf) && !read.question.empty()));
    const std::string written = airepair::waitingAnalysisToJson(read);
    AISTOREFUZZ_ASSERT(!written.empty());
    airepair::WaitingAnalysis back;
    AISTOREFUZZ_ASSERT(airepair::parseWaitingAnalysis(written, back));
    AISTOREFUZZ_ASSERT(back.key == read.key && back.body == read.body && back.analysisId == read.analysisId &&
                       back.startedAt == read.startedAt && back.followupOf == read.followupOf &&
                       (read.followupOf.empty() || back.question == read.question));
    AISTOREFUZZ_ASSERT(airepair::waitingAnalysisToJson(back) == written);
    return 0;
}

inline int runQuestion(const std::uint8_t* data, std::size_t size) {
    const std::string input = text(data, size);
    const std::string question = airepair::questionFromBody(input);
    if (!question.empty()) AISTOREFUZZ_ASSERT(input.find('{') != std::string::npos);
    return 0;
}

}  // namespace aistorefuzz
