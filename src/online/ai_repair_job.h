#pragma once
// The AI Repair answer job: makes sure the service has a saved request exactly
// once (found by its idempotency key, else submitted), shows the answer while
// it is written, and polls until the analysis has succeeded or failed, the
// time limit is reached or the cancel flag is raised. No window code here:
// the view starts `runJobThread` on a thread of its own (180 s) or runs
// `runJob` as the task in its progress row (15 s), and reads the shared `Job`
// record on its timer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Shared by the view and the job thread.
struct Job {
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};  // set after `result` was written
    std::mutex lock;                // guards the partial texts and their flag
    std::string partialCause;
    std::string partialExplanation;
    bool partialChanged = false;
    Answer result;  // read by the view only after it has seen `done`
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

// The job thread's body: runJob with the job's cancel flag and a partial
// function that fills the job's partial texts, then the result and `done`.
void runJobThread(const std::shared_ptr<Job>& job, const std::shared_ptr<AiConnection>& connection,
                  WaitingAnalysis waiting, int limitSeconds = kJobSeconds, const JobTiming* timing = nullptr);

// The timer's read: takes and clears the changed flag and copies the partial
// texts; true when they had changed.
bool takePartial(Job& job, std::string& cause, std::string& explanation);

}  // namespace airepair
