#pragma once
// The AI Repair answer job: makes sure the service has a saved request exactly
// once (found by its idempotency key, else submitted), shows the answer while
// it is written, and polls until the analysis has succeeded or failed, the
// time limit is reached or the cancel flag is raised. No window code here:
// the view runs `runJob` as the task in its progress row (180 s for an
// analysis, 15 s for a fetch), and gets the answer while it is written
// through the partial function.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "online/aiapi.h"
#include "online/ai_repair_store.h"

namespace airepair {

class AiConnection;

// The result of one job.
struct Answer {
    bool finished = false;            // the analysis reached "succeeded" or "failed"
    bool succeeded = false;           // it was "succeeded"
    bool keepWaiting = true;          // the request stays waiting, to be fetched later
    bool closesConversation = false;  // kinds 14 and 15, and 12 for a follow-up
    std::string error;                // the user's text of the last failed call
    aiapi::Analysis analysis;         // the finished analysis
};

// How the job tells time and waits; the program's own unless a test gives one.
struct JobTiming {
    std::function<std::int64_t()> monotonicSeconds;  // empty: the connection's clock
    std::function<void(int milliseconds)> sleep;     // empty: a real sleep
};

inline constexpr int kJobSeconds = 180;
inline constexpr int kFetchSeconds = 15;

using PartialFunction = std::function<void(const std::string& cause, const std::string& explanation)>;

// Runs the job for `waiting` (its analysis id is set and the record written
// again when the service names the analysis). `partial` may be empty.
Answer runJob(AiConnection& connection, WaitingAnalysis& waiting, int limitSeconds, const std::atomic<bool>& cancel,
              const PartialFunction& partial, const JobTiming* timing = nullptr);

}  // namespace airepair
