#pragma once
// What a finished job's answer leaves in the AI Repair store, and what the
// view then says: the store half of `AiRepairView::showResult`. No window
// code here; the view calls storeResult and shows the texts it gives.
//
// A paid answer is never lost: for a finished analysis the waiting-analysis
// file is removed only after the conversation and the received plan were
// written; when a write failed it stays, so the answer is fetched again, and a
// follow-up exchange already in the conversation is not appended twice.
#include <cstdint>
#include <string>

#include "online/ai_repair_job.h"
#include "online/ai_repair_store.h"

namespace airepair {

struct StoredResult {
    bool waitingRemoved = false;      // the waiting-analysis file was removed
    bool conversationSaved = false;   // the answer is in the conversation ("saved")
    bool conversationClosed = false;  // a follow-up's conversation was marked closed
    bool hasPlan = false;
    bool planReadable = false;
    bool planStored = false;  // the plan is in "received"
    std::string planId;       // of a readable plan, to select after the reload
    std::string answerText;   // "Cause: ...\n" (when a cause) + explanation
    // What to show (translated; empty: leave as it is). Tones: 0 green,
    // 1 blue, 2 orange, 3 red, 4 secondary.
    std::string statusText;
    int statusTone = 4;
    std::string mainStatus;   // the main window's status bar
    std::string answerNote;   // set: the answer note (its flag set)
};

// Stores the answer of `waiting` and removes its file when it is done with.
// `quiet`: an unfinished answer says nothing (the fetch of waiting answers).
StoredResult storeResult(const Answer& answer, const WaitingAnalysis& waiting, bool quiet);

}  // namespace airepair
