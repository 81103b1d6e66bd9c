#pragma once
// Outcome reports of AI repair plans: queued as "<planId>.json" in the store's
// "outcomes" folder and sent from there, kept as "<planId>.sent" once
// delivered, so that each final report is delivered once and a report made
// without a connection is sent later. No window code here: the view queues on
// the GUI thread and runs `sendReport` as its task, on a worker.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "online/aiapi.h"

namespace repair {
struct RunResult;
}

namespace airepair {

class AiConnection;

// Queues one report unless a final report of the plan was queued or
// delivered, or the same interim report was delivered; true when written.
bool queueOutcome(const std::filesystem::path& outcomesFolder, const aiapi::OutcomeReport& report);

// The report of a run of `planId` with `actionCount` actions in `gameDir`
// (asks the game folder's register whether the plan is now carried out);
// false when the run makes none.
bool reportOfRun(const repair::RunResult& result, const std::filesystem::path& gameDir, const std::string& planId,
                 std::int32_t actionCount, aiapi::OutcomeReport& out);

// Whether the folder holds at least one queued report.
bool hasQueuedReports(const std::filesystem::path& outcomesFolder);

// The send loop: every queued report in path order; a delivered or finally
// refused one becomes "<planId>.sent", a damaged one is removed, no connection
// stops the loop, any other failure leaves it queued. The cancel flag (may be
// null) ends the call under way within about 100 ms and stops the loop; the
// report stays queued. Returns the number of reports finished.
int sendReport(AiConnection& connection, const std::filesystem::path& outcomesFolder,
               const std::atomic<bool>* cancel = nullptr);

}  // namespace airepair
