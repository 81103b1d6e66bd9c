// Outcome reports of AI repair plans: the queue and the send loop.
#include "online/ai_repair_reports.h"

#include "foundation/fileops.h"
#include "repair/executor.h"
#include "repair/run_result.h"
#include "online/ai_repair_connection.h"
#include "online/ai_repair_store.h"

namespace airepair {
namespace {

// A file over kMaxOutcomeBytes and a text that does not parse give the same false, so callers
// cannot tell a missing report from a damaged one.
bool readReport(const std::filesystem::path& path, aiapi::OutcomeReport& report) {
    std::string text;
    return readFileLimited(path, kMaxOutcomeBytes, text) && aiapi::OutcomeReport::parse(text, report);
}

}  // namespace

// Looks at the delivered record first, then at the queued one. A final report in either place
// blocks the new one. An interim one blocks it only when it was delivered with the same outcome,
// so a queued interim report is simply replaced by the write at the end.
bool queueOutcome(const std::filesystem::path& outcomesFolder, const aiapi::OutcomeReport& report) {
    const std::string text = report.toJson();
    if (text.empty()) return false;
    const std::filesystem::path delivered = outcomesFolder / (report.planId + ".sent");
    const std::filesystem::path queued = outcomesFolder / (report.planId + ".json");
    for (const auto* candidate : {&delivered, &queued}) {
        aiapi::OutcomeReport earlier;
        // A missing or unreadable earlier report does not block the new one.
        if (!readReport(*candidate, earlier)) continue;
        if (!earlier.isInterim()) return false;
        if (candidate == &delivered && earlier.outcome == report.outcome) return false;
    }
    return writeJsonFileAtomic(queued, text);
}

bool reportOfRun(const repair::RunResult& result, const std::filesystem::path& gameDir, const std::string& planId,
                 std::int32_t actionCount, aiapi::OutcomeReport& out) {
    bool carriedOut = false;
    // When the register gives no answer, the plan counts as not carried out, whatever the call
    // left in the flag.
    if (!repair::alreadyCarriedOut(gameDir, planId, carriedOut)) carriedOut = false;
    return aiapi::OutcomeReport::fromRun(result, planId, actionCount, carriedOut, out);
}

bool hasQueuedReports(const std::filesystem::path& outcomesFolder) {
    return !listFiles(outcomesFolder, ".json").empty();
}

int sendReport(AiConnection& connection, const std::filesystem::path& outcomesFolder,
               const std::atomic<bool>* cancel) {
    int finished = 0;
    fileops::FileOps& ops = storeFileOps();
    for (const auto& path : listFiles(outcomesFolder, ".json")) {
        if (cancel && cancel->load()) return finished;
        aiapi::OutcomeReport report;
        // The file name must match the plan id inside, because queueOutcome looks up earlier
        // reports by that name.
        if (!readReport(path, report) || path.stem().string() != report.planId) {
            removeStoreFile(path);
            continue;
        }
        bool recorded = false;
        bool final = false;
        std::string error;
        const CallResult result = connection.reportOutcome(report, recorded, final, error, cancel);
        switch (result.kind) {
            // These four kinds end the matter, since the report was either taken or refused for
            // good. Sending it again would bring nothing new, so it leaves the queue and counts as
            // finished.
            case aiapi::none:
            case aiapi::invalidRequest:
            case aiapi::outcomeConflict:
            case aiapi::planNotFound: {
                std::filesystem::path sent = path;
                sent.replace_extension(".sent");
                // One rename over the earlier record: no moment without either.
                if (ops.moveFile(path, sent, true))
                    ops.flushFolder(outcomesFolder);
                else
                    removeStoreFile(path);
                ++finished;
                break;
            }
            // Without a connection the remaining reports would fail too, so they stay queued for a
            // later call. Other failures concern this report alone, and the loop goes on to the
            // next.
            case aiapi::noConnection: return finished;
            default: break;
        }
    }
    return finished;
}

}  // namespace airepair
