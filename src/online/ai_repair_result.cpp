// What a finished job's answer leaves in the AI Repair store.
#include "online/ai_repair_result.h"

#include "foundation/message.h"
#include "repair/plan_contract.h"

namespace airepair {
namespace {

// Compares all three texts, since an exchange carries no id of its own. storeResult uses it to
// recognise an answer that an earlier call already appended.
bool sameExchange(const Exchange& a, const Exchange& b) {
    return a.question == b.question && a.cause == b.cause && a.explanation == b.explanation;
}

}  // namespace

// Works in a fixed order: the conversation is written first, then the plan, and the waiting file
// is removed last. An interruption in between leaves the waiting file, so the answer can be
// fetched and stored once more. Each step therefore has to bear being repeated: an exchange
// already kept is recognised, and a plan is written again under the same name.
StoredResult storeResult(const Answer& answer, const WaitingAnalysis& waiting, bool quiet) {
    StoredResult out;
    const bool followUp = !waiting.followupOf.empty();
    // A write that failed: the answer is fetched again later.
    bool writeFailed = false;

    Conversation conversation;
    bool conversationRead = false;
    if (followUp) {
        // A follow-up carries the id of the conversation's first analysis, which is also that
        // conversation's file name.
        conversationRead = readConversation(conversationsDir() / (waiting.followupOf + ".json"), conversation);
        // Closing does not depend on a finished answer, so a follow-up that was refused can close
        // its conversation too. The flag is also set in the copy in memory, so a later save of an
        // appended exchange keeps it.
        if (answer.closesConversation && conversationRead && !conversation.closed) {
            conversation.closed = true;
            out.conversationClosed = saveConversation(conversation);
        }
    }

    // Sets a status text and its tone. When the conversation does not hold the answer, the answer
    // text also goes into the note, so that the user still sees it.
    auto note = [&](const std::string& text, int tone) {
        if (!out.conversationSaved) out.answerNote = out.answerText;
        out.statusText = text;
        out.statusTone = tone;
    };

    if (answer.finished && answer.succeeded) {
        const aiapi::Analysis& analysis = answer.analysis;
        Exchange exchange;
        // A follow-up's question is stored in its waiting record, while a first request has it
        // only inside its JSON body.
        exchange.question = followUp ? waiting.question : questionFromBody(waiting.body);
        exchange.cause = analysis.cause;
        exchange.explanation = analysis.explanation;
        // With the cause "A" and the explanation "B" the text becomes "Cause: A", a line break and
        // "B"; without a cause it is "B" alone.
        if (!analysis.cause.empty()) out.answerText = trUtf8("Cause: ") + analysis.cause + "\n";
        out.answerText += analysis.explanation;

        if (followUp) {
            if (conversationRead) {
                // Only the last exchange is compared, because a repeated showing of an answer can
                // only have appended it at the end.
                if (!conversation.followups.empty() && sameExchange(conversation.followups.back(), exchange)) {
                    // Kept by an earlier showing of this answer whose other writes failed.
                    out.conversationSaved = true;
                } else if (conversation.followups.size() < kMaxFollowups) {
                    conversation.followups.push_back(exchange);
                    out.conversationSaved = saveConversation(conversation);
                    writeFailed = !out.conversationSaved;
                }
            }
        } else if (!waiting.analysisId.empty()) {
            Conversation made;
            made.file = conversationsDir() / (waiting.analysisId + ".json");
            Conversation existing;
            // The id inside the file is compared as well as the name, so a file that holds another
            // analysis is not taken for this one.
            if (readConversation(made.file, existing) && existing.analysisId == waiting.analysisId) {
                // Kept before (and perhaps continued since): never overwritten.
                out.conversationSaved = true;
            } else {
                made.analysisId = waiting.analysisId;
                made.body = waiting.body;
                made.createdAt = waiting.startedAt;
                made.first = exchange;
                out.conversationSaved = saveConversation(made);
                writeFailed = !out.conversationSaved;
            }
            // The other conversations go only after this one is on disk, so a failed write does
            // not cost the user the earlier conversation.
            if (out.conversationSaved) removeOtherConversations(made.file);
        }

        if (analysis.hasPlan) {
            out.hasPlan = true;
            repair::contract::ContractPlan plan;
            std::string error;
            if (repair::contract::parsePlan(analysis.planJson, plan, error)) {
                out.planReadable = true;
                // The file is named after the id inside the plan, so storing the same plan again
                // replaces the file instead of adding a second.
                if (writeJsonFileAtomic(receivedDir() / (plan.plan.planId + ".json"), analysis.planJson)) {
                    out.planStored = true;
                    out.planId = plan.plan.planId;
                    out.statusText = trUtf8("A repair is suggested below. Nothing is changed until you choose Repair.");
                    out.statusTone = 1;
                    out.mainStatus = trUtf8("A repair was suggested. Nothing is changed until you approve it.");
                } else {
                    // Keeps the waiting file, so a later fetch can try to store the plan again.
                    writeFailed = true;
                    note(trUtf8("The suggested repair could not be saved on this computer."), 2);
                }
            } else {
                // An unreadable plan is not a failed write, so writeFailed stays as it was and
                // this case alone does not hold back the removal of the waiting file.
                if (!out.conversationSaved) out.answerNote = out.answerText;
                out.statusText =
                    trUtf8("The suggested repair could not be read, so it cannot be used:") + " " + error;
                out.statusTone = 2;
            }
        } else {
            out.mainStatus = trUtf8("The AI service answered without a repair.");
            if (out.conversationSaved) {
                out.statusText = trUtf8("No change to the game folder is suggested. You can ask a follow-up question.");
            } else {
                out.answerNote = out.answerText;
                out.statusText = trUtf8("No change to the game folder is suggested. The answer is shown below.");
            }
            out.statusTone = 1;
        }
    } else if (answer.finished) {
        out.mainStatus = trUtf8("The analysis did not succeed.");
        out.statusText = trUtf8("The analysis did not succeed.");
        out.statusTone = 2;
    } else if (!quiet) {
        // The text of a failed call goes before the general message, which is for an answer that
        // is merely not ready yet.
        if (!answer.error.empty()) {
            out.statusText = answer.error;
            out.statusTone = 2;
        } else {
            out.statusText = trUtf8(
                "The answer is not ready yet. It is fetched when you open the view again or press F5. No new "
                "analysis is started for it.");
            out.statusTone = 1;
        }
    }

    // Last: the request leaves the waiting list only once its answer is kept.
    if (!answer.keepWaiting && !writeFailed) out.waitingRemoved = removeStoreFile(waiting.file);
    // For a quiet, unfinished answer the status texts are still empty here, which tells the view
    // to leave what it shows.
    return out;
}

}  // namespace airepair
