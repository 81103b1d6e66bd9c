#pragma once
// The AI Repair view's own logic without a window: the texts of a plan's
// actions and titles, the rows of both lists, the state of a suggestion, the
// details of a selected suggestion and earlier repair, the confirmation
// pane's text, the conversation text with its scroll key, what the buttons
// allow, and the data the view's reload gathers from the store and the game
// folder (run on a worker, so the GUI thread never reads the disk for it).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <wx/string.h>

#include "online/aiapi.h"
#include "repair/ai_undo.h"
#include "repair/plan_check.h"
#include "repair/plan_contract.h"
#include "repair/repair_plan.h"
#include "online/ai_repair_store.h"
#include "ui/text.h"

namespace aiview {

// A message id translated (UTF-8 catalogue to the toolkit's string).
using ui::tr;

// ---- one row of "Suggested repairs"

using Suggestion = airepair::Suggestion;
using ExchangeText = airepair::Exchange;

// "Turn off the plugin %s", "Turn on the plugin %s", "Set the key %s to %s in %s"; empty for another kind.
wxString describeAction(const repair::Action& action);
// The title of a plan: its first action (with "and %zu more"), else "Repair" and the id's first eight characters.
wxString planTitle(const repair::Plan& plan);
// The plan a suggestion's title and changes come from: the saved approval's, else the received one; null when none.
const repair::Plan* shownPlan(const Suggestion& s);
wxString planTitle(const Suggestion& s);
// "Change: %s", "Create: %s", "Remove: %s"; empty for another kind.
wxString changeLine(std::int32_t kind, const std::string& path);
// The "State" column at `now`.
wxString suggestionStateText(const Suggestion& s, std::int64_t now);

struct SuggestionRow {
    wxString cause, risk, changes, state;
    int rowTone = -1;   // ui::setRowTone, -1 none
    int textTone = -1;  // ui::setRowTextTone, -1 none
};
// `check`: the suggestion's checked plan, null when it was not checked. The
// "Changes" column counts the files the plan changes when its check passed
// (the count the Repair question names); otherwise the plan's actions.
SuggestionRow suggestionRow(const Suggestion& s, std::int64_t now, const repair::PlanCheck* check = nullptr);

struct EarlierRow {
    wxString when, change, files, undoable;
};
EarlierRow earlierRow(const repair::RepairHistoryEntry& e);
// The detail line of the selected earlier repair.
wxString earlierRepairDetail(const repair::RepairHistoryEntry& e);

// ---- the selected suggestion

struct SuggestionView {
    wxString details;
    wxString note;
    bool repairEnabled = false;
    bool saveShown = false, saveEnabled = false;
    bool removeShown = false;
    bool declineShown = false, declineEnabled = false;
    bool queueRefusal = false;  // report the plan as refused with `refusalCode`
    std::int32_t refusalCode = 0;
};
// What the details box, the note and the buttons show for a selection (null:
// none) with its check in the game folder; `answerNote` stands in for no selection.
SuggestionView suggestionView(const Suggestion* s, const repair::PlanCheck& check, bool checked,
                              const wxString& answerNote, bool hasClient, std::int64_t now);

// The lines "\n  - " + changeLine of each step, joined.
wxString changeLines(const std::vector<repair::ChangeStep>& steps);

// ---- asking

// The text of "Show exactly what is sent".
std::string confirmPaneText(const aiapi::AnalysisRequest& request);

// The conversation box's text, its scroll key and where the last exchange starts.
struct ConversationText {
    std::string text;
    std::string key;
    std::size_t lastExchangeStart = 0;
};
// `exchanges` are the loaded conversation's (none when not loaded); `running`
// adds the question being answered with the partial answer; `closedNotice`
// ends a loaded conversation that takes no follow-up with the closed notice.
ConversationText conversationText(const std::vector<ExchangeText>& exchanges, bool running,
                                  const ExchangeText& writing, bool closedNotice);

// The answer note of an answer that was not fetched in full.
std::string partialAnswerNote(const std::string& cause, const std::string& explanation);
// "Cause: " + cause + "\n" (when a cause is given) and the explanation.
std::string answerText(const std::string& cause, const std::string& explanation);

// ---- the reload, gathered on a worker

struct StoreState {
    std::vector<Suggestion> suggestions;
    std::vector<repair::PlanCheck> checks;  // of each suggestion's plan in the game folder
    std::vector<bool> checked;              // whether it had a plan to check
    std::vector<repair::RepairHistoryEntry> history;
    bool hasHistory = false;  // `history` was listed
    bool pendingListed = true;
    std::int32_t pendingChange = 0;  // fix::pendingChangeState
    // With a service client only: the waiting requests and the conversation.
    std::vector<airepair::WaitingAnalysis> waiting;
    airepair::Conversation conversation;
    bool conversationLoaded = false;
    bool queuedReports = false;  // outcome reports wait in "outcomes"
};
// The suggestions (sample plans, received plans, saved approvals, carried-out
// flags), the earlier repairs and the unfinished-change state of the folder.
// Without `withHistory` the earlier repairs are not listed (`hasHistory` stays false).
StoreState gatherState(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                       const std::filesystem::path& sampleDir, const std::filesystem::path& receivedDir,
                       const std::filesystem::path& pendingDir, bool withHistory = true);

// Called by gatherState just before it lists the earlier repairs (which
// hashes every file of every listed repair): the tests' seam that shows it
// never runs on the GUI thread. Empty: nothing is called.
void setHistoryListedHook(std::function<void()> hook);

// Banner text of an unfinished change (0: empty).
wxString bannerText(std::int32_t pendingChange);
// The store notes under the status line.
wxString storeNotes(std::size_t waiting, bool pendingListed);

}  // namespace aiview
