// The AI Repair answer job.
#include "online/ai_repair_job.h"

#include <chrono>
#include <thread>

#include "foundation/helpers.h"
#include "online/ai_repair_connection.h"

namespace airepair {
namespace {

// Waits 2 seconds as 20 steps of 100 ms; false when the flag was raised. A
// real step sleeps 20 ms at a time, so that a stop is seen within 20 ms.
bool waitBetweenPolls(const std::atomic<bool>& cancel, const JobTiming* timing) {
    for (int i = 0; i < 20; ++i) {
        if (cancel.load()) return false;
        if (timing && timing->sleep) {
            timing->sleep(100);
            continue;
        }
        for (int j = 0; j < 5 && !cancel.load(); ++j) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !cancel.load();
}

}  // namespace

Answer runJob(AiConnection& connection, WaitingAnalysis& waiting, int limitSeconds, const std::atomic<bool>& cancel,
              const PartialFunction& partial, const JobTiming* timing) {
    Answer answer;
    answer.keepWaiting = true;
    auto monotonic = [&]() -> std::int64_t {
        if (timing && timing->monotonicSeconds) return timing->monotonicSeconds();
        return connection.clock().monotonicSeconds();
    };

    // 1. Find a request that may have reached the service before.
    if (waiting.analysisId.empty() && !waiting.notSent) {
        std::string found;
        std::string error;
        const CallResult result = connection.findByKey(waiting.key, found, error, &cancel);
        if (result.kind == aiapi::none) {
            if (toLower(found) != toLower(waiting.followupOf)) {
                waiting.analysisId = found;
                saveWaitingAnalysis(waiting);
            }
        } else if (result.kind == aiapi::noConnection) {
            if (!cancel.load()) answer.error = error;
            return answer;
        }
    }

    // 2. Submit it once.
    if (waiting.analysisId.empty()) {
        waiting.notSent = false;
        std::string made;
        std::string error;
        const CallResult result = connection.submit(waiting, made, error, &cancel);
        if (result.kind != aiapi::none) {
            // Stopped by the user: the request simply keeps waiting.
            if (cancel.load() && result.kind == aiapi::noConnection) return answer;
            answer.error = error;
            switch (result.kind) {
                case aiapi::invalidRequest:
                case aiapi::idempotencyConflict:
                    answer.keepWaiting = false;
                    break;
                case aiapi::contextMismatch:
                case aiapi::conversationClosed:
                    answer.keepWaiting = false;
                    answer.closesConversation = true;
                    break;
                case aiapi::notFound:
                    answer.keepWaiting = false;
                    answer.closesConversation = !waiting.followupOf.empty();
                    break;
                default: break;
            }
            return answer;
        }
        waiting.analysisId = made;
        saveWaitingAnalysis(waiting);
    }

    // 3. The answer while it is written; what the stream says is not relied on.
    if (partial && !cancel.load()) {
        std::string ignored;
        connection.stream(waiting.analysisId, partial, &cancel, ignored);
    }

    // 4. Poll until the analysis is final, the limit is reached or the user stops.
    const std::int64_t start = monotonic();
    for (;;) {
        aiapi::Analysis analysis;
        std::string error;
        const CallResult result = connection.getAnalysis(waiting.analysisId, analysis, error, &cancel);
        if (result.kind != aiapi::none) {
            if (cancel.load() && result.kind == aiapi::noConnection) return answer;
            answer.error = error;
            if (result.kind == aiapi::notFound) answer.keepWaiting = false;
            return answer;
        }
        if (analysis.status == "succeeded" || analysis.status == "failed") {
            answer.finished = true;
            answer.succeeded = analysis.status == "succeeded";
            answer.analysis = std::move(analysis);
            answer.keepWaiting = false;
            break;
        }
        if (cancel.load() || monotonic() - start >= limitSeconds) break;
        if (!waitBetweenPolls(cancel, timing)) break;
    }
    return answer;
}

}  // namespace airepair
