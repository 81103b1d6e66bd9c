#pragma once
// The AI Repair view behind `AiRepairPanel`, shared by its source files: the
// panel with its layout and state (ai_repair_panel.cpp), the conversation
// with the service (ai_repair_panel_conversation.cpp), the suggestions and
// earlier repairs (ai_repair_panel_suggestions.cpp) and the repair actions
// (ai_repair_panel_repairs.cpp). Only those files include it.
#include "views/ai_repair_panel.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "foundation/message.h"
#include "game/gamedir.h"
#include "repair/ai_repair.h"
#include "repair/ai_undo.h"
#include "repair/approval_store.h"
#include "repair/executor.h"
#include "repair/fix_run.h"
#include "repair/plan_contract.h"
#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/game_check.h"
#include "ui/mnemonics.h"
#include "ui/native.h"
#include "ui/reader.h"
#include "ui/side_menu.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/view_task.h"
#include "foundation/crypto.h"
#include "online/ai_repair_connection.h"
#include "online/ai_repair_job.h"
#include "online/ai_repair_reports.h"
#include "online/ai_repair_result.h"
#include "views/ai_repair_texts.h"
#include "views/ai_repair_view_texts.h"

namespace aiview {

inline std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The view's boxes: modal message boxes over it.
inline constexpr auto& box = ui::messageBox;

inline bool askYesNo(wxWindow* parent, const wxString& text, const wxString& caption) {
    return box(parent, text, caption, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION) == wxID_YES;
}

// The inputs of one reload, copied for the worker.
struct GatherInput {
    std::filesystem::path gameDir, snapshotDir, sampleDir, pendingDir;
    bool withClient = false;
    std::filesystem::path skipWaiting;  // the file of the request the running job answers
    bool withHistory = true;
};

// Reads the view's state and, with the client, the analyses still awaited,
// the latest conversation and whether outcome reports wait to be sent.
std::shared_ptr<StoreState> gatherAll(const GatherInput& in);

class AiRepairView;

// The answer while the service writes it, handed from the analysis's worker
// to the GUI thread: the newest texts wait here, and one call to show them is
// posted at a time, so a fast stream does not flood the window.
struct WrittenSoFar {
    std::mutex lock;
    std::string cause;
    std::string explanation;
    bool posted = false;  // a call to show them is on its way
    // GUI thread only: the view while this is its running analysis.
    AiRepairView* view = nullptr;
};

class AiRepairView : public AiRepairPanel {
public:
    explicit AiRepairView(wxWindow* parent);
    ~AiRepairView() override;

    void configure(const std::filesystem::path& gameFolder, const std::filesystem::path& snapshotFolder,
                   int snapshotDays, const std::filesystem::path& stateFile, int gameFolderKind) override;
    void askAbout(const wxString& question, const std::string& context) override;
    // Lays the view out over the window's height, or over all it shows at
    // its least heights where that is more: the view then scrolls.
    bool Layout() override;
    bool isBusy() const override {
        return reader_.running() || running_ || gameCheck_.running() || changing();
    }
    // The view's task, shown in its progress row: a change to the files (or
    // the check before an undo) with the reload after it, or a request to the
    // AI service.
    bool changing() const { return task_ && task_->busy(); }
    // The task is a request to the AI service.
    bool calling() const { return changing() && calling_; }
    bool isChangingFiles() const override { return changing() && !calling_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }

private:
    wxButton* button(wxWindow* parent, const char* label, const char* tip, void (AiRepairView::*handler)());
    wxStaticText* text(const wxString& label, int tone, long style = 0);

    // The state: the quick part at once, the whole (with the earlier repairs)
    // read by the view's reader; closing the view never waits for it.
    void reloadState();
    void readState(const GatherInput& in);
    void stateRead(const std::shared_ptr<aiview::StoreState>& state);
    GatherInput gatherInput() const;
    void applyState(const aiview::StoreState& state);
    // Runs `change` and then the reload as the view's task, shown with
    // `message` in its progress row (without Cancel: a change is not stopped
    // half-way); on the GUI thread the new state shows and `then` gets what
    // `change` returned, or `failed` when it threw. False, with a box, while
    // the task runs.
    template <typename T>
    bool changeAndReload(const wxString& message, std::function<T()> change, const T& failed,
                         std::function<void(T)> then);
    // Runs `call`, a request to the AI service given the task's cancel flag,
    // as the view's task, shown with `message` in its progress row with
    // Cancel, which ends the request under way. On the GUI thread `then` gets
    // what it returned and whether Cancel was pressed, or `failed` the text of
    // what it threw; neither when the view is gone. Nothing is started (false)
    // while the task runs.
    template <typename T>
    bool callService(const wxString& message, std::function<T(const std::atomic<bool>&)> call,
                     std::function<void(T, bool cancelled)> then, std::function<void(const std::string&)> failed);

    void fillSuggestions();
    void fillEarlierRepairs();
    void showSuggestion();
    void showEarlierRepair();
    void renderConversation();
    void updateButtons();
    void updateStatusLine();
    void setStatusText(const wxString& text, int tone);
    void wrapTexts();
    bool settingHeight_ = false;  // within Layout's SetVirtualSize
    void selectPendingSuggestion();
    const aiview::Suggestion* selectedSuggestion() const;
    const repair::RepairHistoryEntry* selectedEarlierRepair() const;
    bool selectionUsable() const;

    void onShowEarlierRepairs();
    void onAnalyse();
    // Asks the service for its limits as the view's task (with `collect`,
    // the game folder's log and plugin names are read there too for a new
    // analysis of `question`); then `then` gets them on the GUI thread,
    // unless Cancel was pressed, the game folder changed meanwhile or the
    // call failed (a box says why).
    void fetchLimits(const std::string& question, bool collect,
                     std::function<void(const aiapi::Limits&, aiapi::AnalysisRequest)> then);
    void analyseWith(const aiapi::Limits& limits, aiapi::AnalysisRequest request);
    bool confirmSend(aiapi::AnalysisRequest& request, const aiapi::Limits& limits);
    void askFollowUp(const std::string& question);
    void followUpAllowed(const std::string& question);
    // Runs the analysis of the saved request `waiting` (submitted once, found
    // by its key when it may have reached the service before) as the view's
    // task; the answer shows while it is written.
    void startJob(const airepair::WaitingAnalysis& waiting, const std::string& question);
    void showWritten(const std::string& cause, const std::string& explanation);
    void jobEnded(const airepair::Answer& answer);
    // No worker could run the analysis: the request stays saved, to be fetched later.
    void jobNotRun(const std::string& error);
    void showResult(const airepair::Answer& answer, const airepair::WaitingAnalysis& waiting, bool quiet);
    void fetchWaiting();
    void sendQueuedReports();
    void queueOutcome(const aiapi::OutcomeReport& report);
    void queueOutcomeFromRun(const aiview::Suggestion& s, const repair::RunResult& result);
    bool canFollowUp() const;
    void onStopWaiting();
    void onNewAnalysis();
    void onFeedback();
    void onRepair();
    void onDecline();
    void onSaveForLater();
    void onRemoveSaved();
    void onUndo();
    void onRestore();
    // Looks for a running game on a worker, then calls `then` unless a
    // repair began or the folder changed meanwhile.
    void lookForGameThen(std::function<void()> then);
    // Turns Repair, Undo and Restore off while the game is looked for.
    void onGameLookChanged();
    // After the look for a running game.
    void repairChecked(std::size_t i);
    void undoChecked();
    void restoreChecked();
    void runRepairStep(std::function<repair::RunResult()> task, std::function<void(repair::RunResult)> then);
    // After the files were checked for an undo: the question, then the undo.
    void undoPlanned(const std::string& id, const repair::UndoPlan& preview);
    // Turns off the buttons that start a change, and those that send to the
    // service, while the task runs.
    void onTaskChanged();
    void showRunResult(const repair::RunResult& result, const wxString& doneTitle, const wxString& failedTitle);

    // Configuration.
    std::filesystem::path gameDir_, snapshotDir_, workDir_, pendingDir_, dataDir_;
    repair::RunOptions options_;
    bool legacy_ = false;
    bool hasClient_ = false;
    bool testStore_ = false;
    std::shared_ptr<airepair::AiConnection> connection_;
    std::string lastModel_;
    bool fetchAfterReload_ = false;

    // The running analysis.
    std::shared_ptr<WrittenSoFar> written_;
    airepair::WaitingAnalysis jobWaiting_;
    std::vector<airepair::WaitingAnalysis> waiting_;
    airepair::Conversation conversationRecord_;

    // State shown.
    std::vector<aiview::Suggestion> suggestions_;
    std::vector<repair::PlanCheck> checks_;
    std::vector<bool> checked_;
    std::vector<repair::RepairHistoryEntry> history_;
    std::int32_t pendingChange_ = 0;
    bool pendingListed_ = true;
    std::size_t waitingCount_ = 0;
    std::string pendingSelectPlan_;
    std::string context_;
    wxString statusText_;
    int statusTone_ = ui::Muted;
    wxString storeNotes_;
    wxString answerNote_;
    wxString noteText_;
    bool answerNoteFlag_ = false;
    bool conversationLoaded_ = false;
    std::string lastKey_;
    // The view's task is an analysis (a request to the AI service too).
    bool running_ = false;
    // The view's task is a request to the AI service.
    bool calling_ = false;
    // Whether the selected suggestion may be carried out (Repair... is off
    // while the game is looked for all the same).
    bool repairEnabled_ = false;
    aiview::ExchangeText writing_;
    std::vector<std::string> refusedPlans_;

    // The newest reload wins; an older one's answer is dropped.
    ui::Reader<std::shared_ptr<aiview::StoreState>> reader_{this};

    // Controls.
    wxStaticText* banner_ = nullptr;
    wxButton* restoreButton_ = nullptr;
    wxTextCtrl* conversation_ = nullptr;
    wxStaticText* questionLabel_ = nullptr;
    wxTextCtrl* question_ = nullptr;
    wxStaticText* hint_ = nullptr;
    wxButton* stopButton_ = nullptr;
    wxButton* newButton_ = nullptr;
    wxButton* feedbackButton_ = nullptr;
    wxButton* analyseButton_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxStaticText* heading_ = nullptr;
    wxStaticText* emptyHint_ = nullptr;
    ui::CardList* suggestionList_ = nullptr;
    wxTextCtrl* details_ = nullptr;
    wxStaticText* note_ = nullptr;
    wxButton* repairButton_ = nullptr;
    wxButton* declineButton_ = nullptr;
    wxButton* saveButton_ = nullptr;
    wxButton* removeButton_ = nullptr;
    wxCheckBox* showEarlier_ = nullptr;
    wxBoxSizer* earlierArea_ = nullptr;
    wxListCtrl* earlierList_ = nullptr;
    wxButton* undoButton_ = nullptr;
    wxStaticText* earlierDetail_ = nullptr;
    wxBoxSizer* inner_ = nullptr;
    ui::GameRunCheck gameCheck_{this};
    ui::ProgressRow* progressRow_ = nullptr;
    // Reset first in the destructor: it waits for a running change.
    std::unique_ptr<ui::ViewTask> task_;
};

template <typename T>
bool AiRepairView::changeAndReload(const wxString& message, std::function<T()> change, const T& failed,
                                   std::function<void(T)> then) {
    // A reload started earlier is not waited for: its result is replaced by
    // the one gathered here.
    struct Out {
        T result;
        std::shared_ptr<aiview::StoreState> state;
    };
    auto land = [this, then](Out out) {
        // A reload that was under way read the state before this change: its
        // result is dropped and the state read once more.
        if (reader_.running()) readState(gatherInput());
        if (out.state) applyState(*out.state);
        if (then) then(std::move(out.result));
    };
    const bool started = task_->start<Out>(
        message,
        [in = gatherInput(), change, failed](ui::ViewTask::Job&) {
            Out o{failed, nullptr};
            if (change) o.result = change();
            o.state = gatherAll(in);
            return o;
        },
        land,
        [this, land, failed](const std::string& error) {
            setStatusText(ui::utf8(error), ui::Warning);
            land(Out{failed, nullptr});
        });
    // A change is not stopped half-way.
    if (started) progressRow_->cancelButton()->Disable();
    return started;
}

template <typename T>
bool AiRepairView::callService(const wxString& message, std::function<T(const std::atomic<bool>&)> call,
                               std::function<void(T, bool)> then, std::function<void(const std::string&)> failed) {
    if (changing()) return false;
    struct Out {
        T result;
        bool cancelled = false;
    };
    // Set before the start, which tells the buttons; cleared when the task ends.
    calling_ = true;
    const bool started = task_->start<Out>(
        message,
        [call](ui::ViewTask::Job& job) {
            Out o{call(job.cancel), false};
            o.cancelled = job.cancel.load();
            return o;
        },
        [then](Out out) {
            if (then) then(std::move(out.result), out.cancelled);
        },
        std::move(failed));
    if (!started) calling_ = false;
    return started;
}

}  // namespace aiview
