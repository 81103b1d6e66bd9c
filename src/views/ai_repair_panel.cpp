#include "views/ai_repair_panel.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <thread>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/progdlg.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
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
#include "ui/side_menu.h"
#include "ui/theme.h"
#include "foundation/crypto.h"
#include "views/ai_repair_cancellable.h"
#include "views/ai_repair_connection.h"
#include "views/ai_repair_job.h"
#include "views/ai_repair_reports.h"
#include "views/ai_repair_result.h"
#include "views/ai_repair_texts.h"
#include "views/ai_repair_view_texts.h"

wxDEFINE_EVENT(EVT_AI_RELOADED, wxThreadEvent);
wxDEFINE_EVENT(EVT_AI_RELOAD_FAILED, wxThreadEvent);

namespace {

using aiview::tr;

wxString utf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

int box(wxWindow* parent, const wxString& text, const wxString& caption, long style) {
    wxMessageDialog dialog(parent, text, caption, style);
    return dialog.ShowModal();
}

bool askYesNo(wxWindow* parent, const wxString& text, const wxString& caption) {
    return box(parent, text, caption, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION) == wxID_YES;
}

// A modal progress dialog with Cancel over a worker: Cancel only raises the
// task's flag, and the dialog stays until the task has returned.
template <typename T>
T runCancellable(wxWindow* parent, const wxString& title, const wxString& message,
                 typename airepair::CancellableRun<T>::Task task) {
    airepair::CancellableRun<T> run(std::move(task));
    {
        wxProgressDialog dialog(title, message, 100, parent, wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_SMOOTH);
        while (!run.waitFor(100))
            if (!dialog.Pulse()) run.cancel();
    }
    return run.take();
}

// The inputs of one reload, copied for the worker.
struct GatherInput {
    std::filesystem::path gameDir, snapshotDir, sampleDir, pendingDir;
    bool withClient = false;
    std::filesystem::path skipWaiting;  // the file of the request the running job answers
    bool withHistory = true;
};

std::shared_ptr<aiview::StoreState> gatherAll(const GatherInput& in) {
    auto state = std::make_shared<aiview::StoreState>(aiview::gatherState(
        in.gameDir, in.snapshotDir, in.sampleDir, in.withClient ? airepair::receivedDir() : std::filesystem::path(),
        in.pendingDir, in.withHistory));
    if (in.withClient) {
        for (const auto& file : airepair::listFiles(airepair::analysesDir(), ".json")) {
            if (!in.skipWaiting.empty() && file == in.skipWaiting) continue;
            airepair::WaitingAnalysis w;
            if (airepair::readWaitingAnalysis(file, w)) state->waiting.push_back(std::move(w));
        }
        state->conversationLoaded = airepair::loadLatestConversation(state->conversation, nowSeconds());
        state->queuedReports = airepair::hasQueuedReports(airepair::outcomesDir());
    }
    return state;
}

}  // namespace

AiRepairPanel::AiRepairPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {}

AiRepairPanel::~AiRepairPanel() = default;

namespace {

class AiRepairView : public AiRepairPanel {
public:
    explicit AiRepairView(wxWindow* parent);
    ~AiRepairView() override;

    void configure(const std::filesystem::path& gameFolder, const std::filesystem::path& snapshotFolder,
                   int snapshotDays, const std::filesystem::path& stateFile, int gameFolderKind) override;
    void askAbout(const wxString& question, const std::string& context) override;
    bool isBusy() const override { return reload_.running() || running_ || fetching_; }

private:
    wxButton* button(wxWindow* parent, const char* label, const char* tip, void (AiRepairView::*handler)());
    wxStaticText* text(const wxString& label, int tone, long style = 0);

    // The state: read on a worker, applied on the GUI thread.
    void reloadState();
    void onReloaded(wxThreadEvent& event);
    void onReloadFailed(wxThreadEvent& event);
    GatherInput gatherInput() const;
    void applyState(const aiview::StoreState& state);
    // Runs `change` and then the reload behind the progress dialog, and shows
    // the new state; the lists are complete when it returns.
    template <typename T>
    T changeAndReload(const wxString& title, const wxString& message, std::function<T()> change, const T& failed);

    void fillSuggestions();
    void fillEarlierRepairs();
    void showSuggestion();
    void showEarlierRepair();
    void renderConversation();
    void updateButtons();
    void updateStatusLine();
    void setStatusText(const wxString& text, int tone);
    void wrapTexts();
    void selectPendingSuggestion();
    const aiview::Suggestion* selectedSuggestion() const;
    const repair::RepairHistoryEntry* selectedEarlierRepair() const;
    bool selectionUsable() const;

    void onShowEarlierRepairs();
    void onAnalyse();
    bool fetchLimits(aiapi::Limits& limits, aiapi::AnalysisRequest* request, const std::string& question);
    bool confirmSend(aiapi::AnalysisRequest& request, const aiapi::Limits& limits);
    void askFollowUp(const std::string& question);
    void startJob(const airepair::WaitingAnalysis& waiting, const std::string& question);
    void pollJob();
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
    repair::RunResult runRepairStep(std::function<repair::RunResult()> task);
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

    // The running job.
    std::shared_ptr<airepair::Job> job_;
    std::thread jobThread_;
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
    bool running_ = false, fetching_ = false;
    // Whether the selected suggestion may be carried out (Repair... is off
    // while the game is looked for all the same).
    bool repairEnabled_ = false;
    aiview::ExchangeText writing_;
    std::vector<std::string> refusedPlans_;

    BackgroundTask reload_;
    bool reloadAgain_ = false;
    wxTimer pollTimer_;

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
};

AiRepairView::AiRepairView(wxWindow* parent) : AiRepairPanel(parent), pollTimer_(this) {
    auto D = [this](int n) { return FromDIP(n); };
    auto* outer = new wxBoxSizer(wxVERTICAL);
    inner_ = new wxBoxSizer(wxVERTICAL);
    auto gap = [&](wxWindow* w, int proportion, int border) { inner_->Add(w, proportion, wxEXPAND | wxTOP, D(border)); };
    auto gapSizer = [&](wxSizer* s, int proportion, int border) {
        inner_->Add(s, proportion, wxEXPAND | wxTOP, D(border));
    };

    auto* bannerRow = new wxBoxSizer(wxHORIZONTAL);
    banner_ = text(wxString(), ui::Warning);
    restoreButton_ = button(this, "Restore...", nullptr, &AiRepairView::onRestore);
    bannerRow->Add(banner_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(10));
    bannerRow->Add(restoreButton_, 0);
    gapSizer(bannerRow, 0, 10);
    banner_->Hide();
    restoreButton_->Hide();

    conversation_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, D(160)),
                                   wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    conversation_->SetName(tr("Conversation"));
    // Six lines at least: in the smallest window the plan's card and what it
    // does below need their room too.
    conversation_->SetMinSize(wxSize(-1, D(96)));
    gap(conversation_, 4, 10);
    conversation_->Hide();

    questionLabel_ = text(tr("What is the problem?"), -1);
    inner_->Add(questionLabel_, 0, wxTOP, D(10));
    question_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, D(52)), wxTE_MULTILINE);
    question_->SetName(tr("What is the problem?"));
    question_->SetMaxLength(2000);
    question_->SetToolTip(tr("Describe what happens, for example that the game crashes when Corvane starts. You see "
                             "exactly what is sent before anything is sent."));
    gap(question_, 0, 10);

    auto* actions = new wxBoxSizer(wxHORIZONTAL);
    hint_ = text(tr("Nothing is sent until you have seen exactly what is sent."), ui::Muted,
                 wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    actions->Add(hint_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
    stopButton_ = button(this, "Stop waiting",
                         "Stops waiting for the answer. The answer is fetched when you open the view again or press "
                         "F5. No new analysis is started for it.",
                         &AiRepairView::onStopWaiting);
    newButton_ = button(this, "New analysis...",
                        "Ends this conversation, so that the next question starts a new analysis.",
                        &AiRepairView::onNewAnalysis);
    feedbackButton_ = button(this, "Did it help?...",
                             "Tells the AI service whether this answer solved the problem. Answers that solved "
                             "problems for several users help others with the same problem. Nothing is changed in "
                             "the game folder.",
                             &AiRepairView::onFeedback);
    analyseButton_ = button(this, "Analyse...", "Sends the problem to the AI service.", &AiRepairView::onAnalyse);
    for (wxButton* b : {stopButton_, newButton_, feedbackButton_}) {
        actions->Add(b, 0, wxRIGHT, D(6));
        b->Hide();
    }
    actions->Add(analyseButton_, 0);
    gapSizer(actions, 0, 4);

    status_ = text(wxString(), ui::Muted);
    gap(status_, 0, 10);
    status_->Hide();

    gap(new ui::Divider(this, wxSize(-1, D(1)), ui::theme::palette().border), 0, 10);

    heading_ = text(tr("Suggested repairs"), -1);
    inner_->Add(heading_, 0, wxTOP, D(10));
    emptyHint_ = text(tr("No suggestions yet. Describe the problem above, or choose Ask AI Repair on a finding under "
                         "Troubleshooting."),
                      ui::Muted);
    gap(emptyHint_, 0, 4);

    suggestionList_ = new ui::CardList(this, wxLC_REPORT | wxLC_SINGLE_SEL);
    suggestionList_->SetName(tr("Suggested repairs"));
    const std::pair<const char*, int> columns[] = {{"Cause", 200}, {"Risk", 80}, {"Changes", 70}, {"State", 200}};
    for (const auto& [heading, width] : columns)
        suggestionList_->AppendColumn(tr(heading), wxLIST_FORMAT_LEFT, D(width));
    suggestionList_->setLayout(1, {{3, false}, {2, true}});
    suggestionList_->rowIcon = [](long) { return static_cast<int>(ui::Plugin); };
    suggestionList_->SetMinSize(wxSize(-1, D(76)));
    // The list takes its share of the height beside the details, so the view
    // fits the smallest window with three plans too.
    gap(suggestionList_, 3, 4);

    details_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, D(60)),
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    details_->SetName(tr("What the repair does"));
    gap(details_, 3, 4);
    // Four lines at least; a longer text wraps and scrolls in it.
    details_->SetMinSize(wxSize(-1, 4 * details_->GetCharHeight() + D(12)));
    note_ = text(wxString(), ui::Error);
    gap(note_, 0, 4);

    auto* suggestionButtons = new wxBoxSizer(wxHORIZONTAL);
    repairButton_ = button(this, "Repair...",
                           "Carries out this repair now. A safety snapshot of exactly the files it changes is taken "
                           "first, and it can be undone.",
                           &AiRepairView::onRepair);
    declineButton_ = button(this, "Decline...", "Declines this suggestion. Nothing in the game folder is changed.",
                            &AiRepairView::onDecline);
    saveButton_ = button(this, "Save for later...",
                         "Approves this repair and saves it, so that it can be carried out later, also without a "
                         "connection.",
                         &AiRepairView::onSaveForLater);
    removeButton_ = button(this, "Remove saved...", nullptr, &AiRepairView::onRemoveSaved);
    suggestionButtons->Add(repairButton_, 0, wxRIGHT, D(6));
    suggestionButtons->Add(declineButton_, 0, wxRIGHT, D(6));
    suggestionButtons->AddStretchSpacer(1);
    suggestionButtons->Add(saveButton_, 0, wxLEFT, D(6));
    suggestionButtons->Add(removeButton_, 0, wxLEFT, D(6));
    gapSizer(suggestionButtons, 0, 4);

    showEarlier_ = new wxCheckBox(this, wxID_ANY, tr("Show earlier repairs"));
    inner_->Add(showEarlier_, 0, wxTOP, D(10));

    earlierArea_ = new wxBoxSizer(wxVERTICAL);
    earlierList_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    earlierList_->SetName(tr("Earlier repairs"));
    earlierList_->SetMinSize(wxSize(-1, D(84)));
    earlierList_->AppendColumn(tr("When"), wxLIST_FORMAT_LEFT, D(140));
    earlierList_->AppendColumn(tr("Change"), wxLIST_FORMAT_LEFT, D(300));
    earlierList_->AppendColumn(tr("Files"), wxLIST_FORMAT_RIGHT, D(60));
    earlierList_->AppendColumn(tr("Can be undone"), wxLIST_FORMAT_LEFT, D(300));
    ui::stretchColumn(earlierList_, 3, 160);
    ui::showRowTips(earlierList_);
    earlierArea_->Add(earlierList_, 1, wxEXPAND | wxTOP, D(4));
    auto* undoRow = new wxBoxSizer(wxHORIZONTAL);
    undoButton_ = button(this, "Undo...",
                         "Puts the files this repair changed back exactly as they were. Nothing is overwritten that "
                         "has changed since.",
                         &AiRepairView::onUndo);
    earlierDetail_ = text(wxString(), -1, wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    undoRow->Add(undoButton_, 0, wxRIGHT, D(10));
    undoRow->Add(earlierDetail_, 1, wxALIGN_CENTER_VERTICAL);
    earlierArea_->Add(undoRow, 0, wxEXPAND | wxTOP, D(4));
    inner_->Add(earlierArea_, 1, wxEXPAND);
    inner_->Show(earlierArea_, false);
    inner_->AddSpacer(D(10));

    outer->Add(inner_, 1, wxEXPAND | wxLEFT | wxRIGHT, D(10));
    SetSizer(outer);

    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this] { wrapTexts(); });
    });
    suggestionList_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) {
        answerNoteFlag_ = false;
        showSuggestion();
    });
    suggestionList_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { showSuggestion(); });
    earlierList_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { showEarlierRepair(); });
    earlierList_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { showEarlierRepair(); });
    showEarlier_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { onShowEarlierRepairs(); });
    question_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { updateButtons(); });
    Bind(EVT_AI_RELOADED, &AiRepairView::onReloaded, this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { pollJob(); }, pollTimer_.GetId());
    Bind(EVT_AI_RELOAD_FAILED, &AiRepairView::onReloadFailed, this);
    gameCheck_.onRunningChanged = [this] { onGameLookChanged(); };

    showSuggestion();
    showEarlierRepair();
    updateButtons();
}

AiRepairView::~AiRepairView() {
    pollTimer_.Stop();
    if (job_) job_->cancel = true;
    if (jobThread_.joinable()) jobThread_.join();
    reload_.cancel = true;
    reload_.join();
}

wxButton* AiRepairView::button(wxWindow* parent, const char* label, const char* tip,
                               void (AiRepairView::*handler)()) {
    auto* b = new wxButton(parent, wxID_ANY, tr(label));
    if (tip) b->SetToolTip(tr(tip));
    b->Bind(wxEVT_BUTTON, [this, handler](wxCommandEvent&) { (this->*handler)(); });
    return b;
}

wxStaticText* AiRepairView::text(const wxString& label, int tone, long style) {
    auto* t = new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, style);
    if (tone >= 0) ui::setToneColour(t, tone);
    return t;
}

// ---- configuration

void AiRepairView::configure(const std::filesystem::path& gameFolder, const std::filesystem::path& snapshotFolder,
                             int snapshotDays, const std::filesystem::path& stateFile, int gameFolderKind) {
    gameDir_ = gameFolder;
    snapshotDir_ = snapshotFolder;
    dataDir_ = airepair::aiRepairDataDir();
    workDir_ = dataDir_ / "work";
    pendingDir_ = dataDir_ / "pending";
    options_.snapshotMode = 1;
    options_.snapshotDays = repair::clampSnapshotDays(snapshotDays);
    testStore_ = airepair::aiRepairDataDirOverridden();
    connection_.reset();
    if (!testStore_ && !stateFile.empty()) {
        try {
            connection_ = std::make_shared<airepair::AiConnection>(stateFile);
        } catch (const std::exception& e) {
            setStatusText(utf8(e.what()), ui::Warning);
        }
    }
    hasClient_ = connection_ != nullptr;
    declineButton_->Show(hasClient_);
    if (gameFolderKind < 0) gameFolderKind = gamedir::folderKind(gameDir_);
    legacy_ = gameFolderKind == gamedir::kLegacy;
    if (legacy_) {
        fetchAfterReload_ = true;
        reloadState();
        return;
    }
    fetchAfterReload_ = false;
    suggestions_.clear();
    checks_.clear();
    checked_.clear();
    history_.clear();
    waiting_.clear();
    suggestionList_->DeleteAllItems();
    earlierList_->DeleteAllItems();
    storeNotes_.clear();
    answerNote_.clear();
    answerNoteFlag_ = false;
    conversationLoaded_ = false;
    renderConversation();
    updateStatusLine();
    banner_->Hide();
    restoreButton_->Hide();
    showSuggestion();
    showEarlierRepair();
    updateButtons();
}

void AiRepairView::askAbout(const wxString& question, const std::string& context) {
    question_->ChangeValue(question);
    context_ = context;
    updateButtons();
    question_->SetFocus();
    question_->SetInsertionPointEnd();
}

// ---- the state

GatherInput AiRepairView::gatherInput() const {
    GatherInput in;
    in.gameDir = gameDir_;
    in.snapshotDir = snapshotDir_;
    in.sampleDir = airepair::aiRepairSampleDir();
    in.pendingDir = pendingDir_;
    in.withClient = hasClient_;
    if (running_) in.skipWaiting = jobWaiting_.file;
    return in;
}

void AiRepairView::reloadState() {
    if (!legacy_) return;
    // The suggestions, the conversation and the notes at once; the earlier
    // repairs (their listing hashes every file of every repair) on a worker,
    // which then brings the whole state once more. The worker gets copies: a
    // later configure does not change what it reads.
    const GatherInput in = gatherInput();
    GatherInput quick = in;
    quick.withHistory = false;
    applyState(*gatherAll(quick));
    if (reload_.running()) {
        reloadAgain_ = true;
        return;
    }
    reloadAgain_ = false;
    auto job = [this, in] {
        auto gathered = gatherAll(in);
        auto* event = new wxThreadEvent(EVT_AI_RELOADED);
        event->SetPayload(gathered);
        wxQueueEvent(this, event);
    };
    bool started = false;
    try {
        started = reload_.start(job, [this](const std::string& error) {
            auto* event = new wxThreadEvent(EVT_AI_RELOAD_FAILED);
            event->SetString(utf8(error));
            wxQueueEvent(this, event);
        });
    } catch (const std::exception&) {
        started = false;
    }
    if (!started) setStatusText(tr("Wait until the running task has finished, then press F5."), ui::Warning);
}

void AiRepairView::onReloaded(wxThreadEvent& event) {
    reload_.join();
    auto state = event.GetPayload<std::shared_ptr<aiview::StoreState>>();
    if (reloadAgain_) {
        reloadState();
        return;
    }
    if (!state || !legacy_) return;
    applyState(*state);
    if (fetchAfterReload_) {
        fetchAfterReload_ = false;
        if (connection_ && !fetching_ && !running_ && IsShownOnScreen() &&
            (!waiting_.empty() || state->queuedReports))
            CallAfter([this] { fetchWaiting(); });
    }
}

void AiRepairView::onReloadFailed(wxThreadEvent& event) {
    reload_.join();
    setStatusText(tr("The view could not be read again:") + " " + event.GetString(), ui::Warning);
    if (reloadAgain_) reloadState();
}

template <typename T>
T AiRepairView::changeAndReload(const wxString& title, const wxString& message, std::function<T()> change,
                                const T& failed) {
    // The worker of a reload started earlier is not waited for: its result is
    // replaced by the one gathered here.
    struct Out {
        T result;
        std::shared_ptr<aiview::StoreState> state;
    };
    Out out{failed, nullptr};
    try {
        out = runWithProgressDialog<Out>(this, title, message, [in = gatherInput(), change, failed] {
            Out o{failed, nullptr};
            if (change) o.result = change();
            o.state = gatherAll(in);
            return o;
        });
    } catch (const std::exception& e) {
        setStatusText(utf8(e.what()), ui::Warning);
    }
    // A reload that was under way read the state before this change: its
    // result is dropped and the state read once more.
    if (reload_.running()) reloadAgain_ = true;
    if (out.state) applyState(*out.state);
    return out.result;
}

void AiRepairView::applyState(const aiview::StoreState& state) {
    suggestions_ = state.suggestions;
    checks_ = state.checks;
    checked_ = state.checked;
    if (state.hasHistory) history_ = state.history;
    pendingChange_ = state.pendingChange;
    pendingListed_ = state.pendingListed;
    waiting_ = state.waiting;
    waitingCount_ = waiting_.size();
    conversationLoaded_ = state.conversationLoaded;
    if (conversationLoaded_) conversationRecord_ = state.conversation;
    Freeze();
    fillSuggestions();
    if (state.hasHistory) fillEarlierRepairs();
    const wxString banner = aiview::bannerText(pendingChange_);
    banner_->SetLabel(banner);
    banner_->Show(!banner.empty());
    restoreButton_->Show(!banner.empty());
    storeNotes_ = aiview::storeNotes(waitingCount_, pendingListed_);
    if (history_.empty()) {
        showEarlier_->SetLabel(tr("Show earlier repairs"));
        if (showEarlier_->GetValue()) {
            showEarlier_->SetValue(false);
            inner_->Show(earlierArea_, false);
        }
    } else {
        showEarlier_->SetLabel(wxString::Format(tr("Show earlier repairs (%zu)"), history_.size()));
    }
    showEarlier_->Show(!history_.empty());
    renderConversation();
    updateStatusLine();
    showSuggestion();
    showEarlierRepair();
    updateButtons();
    selectPendingSuggestion();
    Thaw();
}

void AiRepairView::fillSuggestions() {
    const long selected = ui::selectedRow(suggestionList_);
    suggestionList_->Freeze();
    suggestionList_->DeleteAllItems();
    const std::int64_t now = nowSeconds();
    for (std::size_t i = 0; i < suggestions_.size(); ++i) {
        const bool checked = i < checked_.size() && i < checks_.size() && checked_[i];
        const aiview::SuggestionRow row = aiview::suggestionRow(suggestions_[i], now, checked ? &checks_[i] : nullptr);
        const long at = suggestionList_->InsertItem(static_cast<long>(i), row.cause);
        suggestionList_->SetItem(at, 1, row.risk);
        suggestionList_->SetItem(at, 2, row.changes);
        suggestionList_->SetItem(at, 3, row.state);
        if (row.rowTone >= 0) ui::setRowTone(suggestionList_, at, row.rowTone);
        if (row.textTone >= 0) ui::setRowTextTone(suggestionList_, at, row.textTone);
    }
    suggestionList_->Thaw();
    // Room for two whole cards where there are two, also in the smallest
    // window; more scroll.
    const int cards = std::min(suggestionList_->GetItemCount(), 2);
    const int height = std::max(FromDIP(76), cards * suggestionList_->rowHeight() + FromDIP(4));
    if (suggestionList_->GetMinSize().GetHeight() != height) {
        suggestionList_->SetMinSize(wxSize(-1, height));
        Layout();
    }
    if (answerNoteFlag_ || suggestionList_->GetItemCount() == 0) return;
    const long row = selected >= 0 && selected < suggestionList_->GetItemCount() ? selected : 0;
    suggestionList_->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                  wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

void AiRepairView::fillEarlierRepairs() {
    earlierList_->Freeze();
    earlierList_->DeleteAllItems();
    for (std::size_t i = 0; i < history_.size(); ++i) {
        const aiview::EarlierRow row = aiview::earlierRow(history_[i]);
        const long at = earlierList_->InsertItem(static_cast<long>(i), row.when);
        earlierList_->SetItem(at, 1, row.change);
        earlierList_->SetItem(at, 2, row.files);
        earlierList_->SetItem(at, 3, row.undoable);
    }
    earlierList_->Thaw();
}

const aiview::Suggestion* AiRepairView::selectedSuggestion() const {
    const long row = ui::selectedRow(suggestionList_);
    if (row < 0 || static_cast<std::size_t>(row) >= suggestions_.size()) return nullptr;
    return &suggestions_[static_cast<std::size_t>(row)];
}

const repair::RepairHistoryEntry* AiRepairView::selectedEarlierRepair() const {
    const long row = ui::selectedRow(earlierList_);
    if (row < 0 || static_cast<std::size_t>(row) >= history_.size()) return nullptr;
    return &history_[static_cast<std::size_t>(row)];
}

bool AiRepairView::selectionUsable() const {
    const long row = ui::selectedRow(suggestionList_);
    if (row < 0 || static_cast<std::size_t>(row) >= suggestions_.size()) return false;
    const auto i = static_cast<std::size_t>(row);
    return checked_[i] && airepair::isUsable(suggestions_[i], checks_[i].ok, nowSeconds());
}

void AiRepairView::showSuggestion() {
    const long row = ui::selectedRow(suggestionList_);
    const bool has = row >= 0 && static_cast<std::size_t>(row) < suggestions_.size();
    const auto i = static_cast<std::size_t>(has ? row : 0);
    static const repair::PlanCheck none;
    const aiview::SuggestionView v =
        aiview::suggestionView(has ? &suggestions_[i] : nullptr, has ? checks_[i] : none, has && checked_[i],
                               answerNote_, hasClient_, nowSeconds());
    // The selected card is scrolled into sight, also after the list's height
    // changes with what shows below it.
    if (has) {
        suggestionList_->EnsureVisible(row);
        CallAfter([this] {
            const long now = ui::selectedRow(suggestionList_);
            if (now >= 0) suggestionList_->EnsureVisible(now);
        });
    }
    details_->ChangeValue(v.details);
    details_->SetInsertionPoint(0);
    details_->ShowPosition(0);
    noteText_ = v.note;
    note_->SetLabel(v.note);

    const bool folded = showEarlier_->GetValue();
    const bool listShown = !folded && suggestionList_->GetItemCount() > 0;
    heading_->Show(!folded);
    note_->Show(!folded && !v.note.empty());
    suggestionList_->Show(listShown);
    emptyHint_->Show(!folded && suggestionList_->GetItemCount() == 0);
    details_->Show(!folded && !v.details.empty());

    repairButton_->Show(listShown);
    repairEnabled_ = v.repairEnabled;
    repairButton_->Enable(v.repairEnabled && !gameCheck_.running());
    saveButton_->Show(listShown && v.saveShown);
    saveButton_->Enable(v.saveEnabled);
    removeButton_->Show(listShown && v.removeShown);
    removeButton_->Enable(v.removeShown);
    declineButton_->Show(listShown && v.declineShown);
    declineButton_->Enable(v.declineEnabled);
    wrapTexts();
    if (v.queueRefusal && has) {
        const std::string& planId = suggestions_[i].planId;
        if (std::find(refusedPlans_.begin(), refusedPlans_.end(), planId) == refusedPlans_.end()) {
            refusedPlans_.push_back(planId);
            queueOutcome(aiapi::OutcomeReport::refused(planId, v.refusalCode));
        }
    }
}

void AiRepairView::showEarlierRepair() {
    const repair::RepairHistoryEntry* e = selectedEarlierRepair();
    earlierDetail_->SetLabel(e ? aiview::earlierRepairDetail(*e) : wxString());
    undoButton_->Enable(e && e->undoable && !gameCheck_.running());
}

void AiRepairView::selectPendingSuggestion() {
    if (pendingSelectPlan_.empty()) return;
    for (std::size_t i = 0; i < suggestions_.size(); ++i)
        if (suggestions_[i].planId == pendingSelectPlan_)
            suggestionList_->SetItemState(static_cast<long>(i), wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                          wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    pendingSelectPlan_.clear();
}

bool AiRepairView::canFollowUp() const {
    return airepair::canFollowUp(conversationRecord_, conversationLoaded_, nowSeconds());
}

void AiRepairView::renderConversation() {
    std::vector<aiview::ExchangeText> exchanges;
    if (conversationLoaded_) {
        exchanges.push_back(conversationRecord_.first);
        exchanges.insert(exchanges.end(), conversationRecord_.followups.begin(), conversationRecord_.followups.end());
    }
    const bool followUp = canFollowUp();
    const aiview::ConversationText text =
        aiview::conversationText(exchanges, running_, writing_, conversationLoaded_ && !followUp);
    const wxString shown = utf8(text.text);
    if (conversation_->GetValue() != shown) {
        ui::native::setTextKeepingScroll(conversation_, shown, text.key == lastKey_,
                                         static_cast<long>(wxString::FromUTF8(text.text.substr(0, text.lastExchangeStart)).length()));
        lastKey_ = text.key;
    }
    const wxString label = followUp ? tr("Ask...") : tr("Analyse...");
    questionLabel_->SetLabel(followUp ? tr("Follow-up question") : tr("What is the problem?"));
    ui::native::setAccessibleName(question_, followUp ? tr("Follow-up question") : tr("What is the problem?"));
    analyseButton_->SetToolTip(followUp ? tr("Sends the follow-up question to the AI service.")
                                        : tr("Sends the problem to the AI service."));
    if (analyseButton_->GetLabelText() != label) {
        analyseButton_->SetLabel(label);
        ui::assignMnemonics(this);
    }
    stopButton_->Show(running_);
    newButton_->Show(conversationLoaded_ && !running_);
    feedbackButton_->Show(hasClient_ && conversationLoaded_ && !running_);
    conversation_->Show(conversationLoaded_ || running_);
    Layout();
}

void AiRepairView::updateStatusLine() {
    wxString shown = statusText_;
    if (!statusText_.empty() && !storeNotes_.empty()) shown += "\n";
    shown += storeNotes_;
    ui::setToneColour(status_, statusText_.empty() ? ui::Muted : statusTone_);
    status_->SetLabel(shown);
    status_->Show(!shown.empty());
    if (!shown.empty()) wrapTexts();
}

void AiRepairView::setStatusText(const wxString& text, int tone) {
    statusText_ = text;
    statusTone_ = tone;
    updateStatusLine();
}

void AiRepairView::wrapTexts() {
    const int width = GetClientSize().GetWidth() - 2 * FromDIP(10);
    if (width < 1) return;
    auto wrap = [width](wxStaticText* t, const wxString& label) {
        if (!t->IsShown()) return;
        t->SetLabel(label);
        t->Wrap(width);
    };
    wxString shown = statusText_;
    if (!statusText_.empty() && !storeNotes_.empty()) shown += "\n";
    shown += storeNotes_;
    wrap(status_, shown);
    wrap(emptyHint_, tr("No suggestions yet. Describe the problem above, or choose Ask AI Repair on a finding under "
                        "Troubleshooting."));
    wrap(note_, noteText_);
    wrap(banner_, aiview::bannerText(pendingChange_));
    // Where the view is shorter than all it shows (a conversation, a status
    // line and a note in a small window), the sizer shares what is left among
    // the stretching controls and ignores their least heights: what the
    // repair does then keeps its four lines, and the conversation and the
    // list, which scroll, give the room.
    if (wxSizerItem* item = inner_->GetItem(details_)) {
        item->SetProportion(0);
        const bool short_ = inner_->CalcMin().GetHeight() > GetClientSize().GetHeight();
        item->SetProportion(short_ ? 0 : 3);
    }
    Layout();
}

void AiRepairView::updateButtons() {
    const bool idle = !fetching_ && !running_;
    analyseButton_->Enable(hasClient_ && legacy_ && idle && !question_->GetValue().Strip(wxString::both).empty());
    newButton_->Enable(idle);
    feedbackButton_->Enable(hasClient_ && idle);
    question_->Enable(legacy_);
    if (!hasClient_ && statusText_.empty() && testStore_)
        setStatusText(tr("The AI service is not contacted in this run."), ui::Muted);
}

// ---- the buttons

void AiRepairView::onShowEarlierRepairs() {
    inner_->Show(earlierArea_, showEarlier_->GetValue());
    showSuggestion();
    Layout();
}

void AiRepairView::onAnalyse() {
    if (!connection_ || fetching_ || running_) return;
    const std::string question = question_->GetValue().Strip(wxString::both).utf8_string();
    if (question.find_first_not_of(" \t\r\n") == std::string::npos) return;
    if (canFollowUp()) {
        askFollowUp(question);
        return;
    }
    aiapi::Limits limits;
    aiapi::AnalysisRequest request;
    if (!fetchLimits(limits, &request, question)) return;
    if (!context_.empty())
        request.logExcerpt =
            airepair::excerptWithContext(request.logExcerpt, airepair::contextBlock(context_, gameDir_));
    if (!confirmSend(request, limits)) return;
    std::string body, error;
    if (!request.toJson(body, error)) {
        box(this, utf8(error), tr("AI Repair"), wxOK | wxICON_WARNING);
        return;
    }
    airepair::WaitingAnalysis waiting;
    if (!airepair::newWaitingAnalysis(body, nowSeconds(), std::string(), std::string(), waiting)) return;
    if (!airepair::saveWaitingAnalysis(waiting)) {
        box(this, utf8(airepair::requestNotSavedText()), tr("AI Repair"), wxOK | wxICON_WARNING);
        return;
    }
    question_->ChangeValue(wxString());
    answerNote_.clear();
    answerNoteFlag_ = false;
    context_.clear();
    startJob(waiting, request.question);
}

bool AiRepairView::fetchLimits(aiapi::Limits& limits, aiapi::AnalysisRequest* request, const std::string& question) {
    struct LimitsAnswer {
        airepair::CallResult result;
        aiapi::Limits limits;
        std::string error;
        aiapi::AnalysisRequest request;
    };
    auto connection = connection_;
    const std::filesystem::path gameDir = gameDir_;
    const bool collect = request != nullptr;
    const std::string locale = airepair::aiRequestLocale();
    LimitsAnswer answer;
    try {
        // The task does not watch the flag: Cancel keeps the dialog until the
        // call has returned. The game folder's log and plugin names are read
        // here too, off the GUI thread.
        answer = runCancellable<LimitsAnswer>(this, tr("AI Repair"), tr("Contacting the AI service..."),
                                              [=](const std::atomic<bool>&) {
                                                  LimitsAnswer a;
                                                  a.result = connection->limits(a.limits, a.error);
                                                  if (a.result.kind == aiapi::none && collect)
                                                      a.request = aiapi::collectDiagnostics(gameDir, question, locale);
                                                  return a;
                                              });
    } catch (const std::exception& e) {
        answer.result.kind = aiapi::unreadable;
        answer.error = e.what();
    }
    if (answer.result.kind != aiapi::none) {
        box(this, utf8(answer.error), tr("AI Repair"), wxOK | wxICON_WARNING);
        return false;
    }
    limits = answer.limits;
    if (request) *request = answer.request;
    return true;
}

bool AiRepairView::confirmSend(aiapi::AnalysisRequest& request, const aiapi::Limits& limits) {
    auto D = [this](int n) { return FromDIP(n); };
    wxDialog dialog(this, wxID_ANY, tr("Send to the AI service?"), wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    dialog.SetFont(ui::bodyFont(this));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* questionText =
        new wxStaticText(&dialog, wxID_ANY, wxString::Format(tr("Question: %s"), utf8(request.question)));
    questionText->Wrap(D(560));
    sizer->Add(questionText, 0, wxLEFT | wxRIGHT | wxTOP, D(12));
    auto* sent = new wxStaticText(&dialog, wxID_ANY,
                                  wxString::Format(tr("The game build, the Corvane version, the names of %zu plugin "
                                                      "files and the end of RagePluginHook.log are sent with it. "
                                                      "Names, addresses and keys are masked."),
                                                   request.plugins.size()));
    sent->Wrap(D(560));
    ui::setToneColour(sent, ui::Muted);
    sizer->Add(sent, 0, wxLEFT | wxRIGHT | wxTOP, D(6));
    auto* pane = new wxCollapsiblePane(&dialog, wxID_ANY, tr("Show exactly what is sent"));
    auto* paneSizer = new wxBoxSizer(wxVERTICAL);
    auto* paneText = new wxTextCtrl(pane->GetPane(), wxID_ANY, utf8(aiview::confirmPaneText(request)),
                                    wxDefaultPosition, wxSize(D(560), D(220)),
                                    wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    paneText->SetFont(ui::monoFont(this));
    paneText->SetName(tr("This is sent (names, addresses and keys are masked):"));
    paneSizer->Add(paneText, 1, wxEXPAND);
    pane->GetPane()->SetSizer(paneSizer);
    sizer->Add(pane, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(6));
    wxChoice* model = nullptr;
    if (!limits.models.empty()) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(&dialog, wxID_ANY, tr("AI model:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
        model = new wxChoice(&dialog, wxID_ANY);
        model->SetName(tr("AI model:"));
        model->SetToolTip(tr("Follow-up questions always use the service's model."));
        model->Append(tr("The service's choice"));
        int selected = 0;
        for (std::size_t i = 0; i < limits.models.size(); ++i) {
            model->Append(utf8(limits.models[i]));
            if (limits.models[i] == lastModel_) selected = static_cast<int>(i + 1);
        }
        model->SetSelection(selected);
        row->Add(model, 1);
        sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(12));
    }
    auto* share =
        new wxCheckBox(&dialog, wxID_ANY, tr("Let the service keep the log line the answer rests on for 90 days"));
    share->SetToolTip(tr("Masked as above, used only to improve the answers to the same problem, and removed after 90 "
                         "days or when the account is deleted. Without this nothing of the log is kept."));
    bool shareSetting = false;
    if (wxConfigBase* config = wxConfigBase::Get(false)) config->Read("AiShareDiagnostics", &shareSetting, false);
    share->SetValue(shareSetting);
    sizer->Add(share, 0, wxLEFT | wxRIGHT | wxTOP, D(12));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer(1);
    auto* send = new wxButton(&dialog, wxID_OK, tr("Send"));
    auto* cancel = new wxButton(&dialog, wxID_CANCEL, tr("Cancel"));
    buttons->Add(send, 0, wxRIGHT, D(8));
    buttons->Add(cancel, 0);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, D(12));
    dialog.SetSizer(sizer);
    cancel->SetDefault();
    dialog.SetEscapeId(wxID_CANCEL);
    ui::assignMnemonics(&dialog);
    auto refit = [&dialog] {
        dialog.SetMinSize(wxDefaultSize);
        dialog.Fit();
        dialog.SetMinSize(dialog.GetSize());
    };
    refit();
    pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [&](wxCollapsiblePaneEvent&) { refit(); });
    dialog.CentreOnParent();
    ui::theme::styleWindowTree(&dialog);
    cancel->SetFocus();
    if (dialog.ShowModal() != wxID_OK) return false;
    request.model = model && model->GetSelection() > 0
                        ? limits.models[static_cast<std::size_t>(model->GetSelection() - 1)]
                        : std::string();
    lastModel_ = request.model;
    request.shareDiagnostics = share->GetValue();
    if (wxConfigBase* config = wxConfigBase::Get()) {
        config->Write("AiShareDiagnostics", request.shareDiagnostics);
        config->Flush();
    }
    return true;
}

void AiRepairView::askFollowUp(const std::string& question) {
    aiapi::Limits limits;
    if (!fetchLimits(limits, nullptr, question)) return;
    const std::size_t n = conversationRecord_.followups.size() + 1;
    const std::string masked = aiapi::redact(question, gameDir_);
    if (masked != question) {
        const wxString text =
            wxString::Format(tr("Follow-up question %d of %d (names, addresses and keys are masked):"),
                             static_cast<int>(n), static_cast<int>(airepair::kMaxFollowups)) +
            "\n\n" + utf8(masked) + "\n\n" +
            tr("The analysis's question and log excerpt and the earlier follow-up questions are sent again with it, "
               "exactly as before.");
        if (!askYesNo(this, text, tr("Send to the AI service?"))) return;
    }
    std::vector<std::string> previous;
    for (const auto& e : conversationRecord_.followups) previous.push_back(e.question);
    std::string body, error;
    if (!aiapi::buildFollowUpBody(conversationRecord_.body, previous, masked, airepair::aiRequestLocale(), body,
                                  error)) {
        box(this, utf8(error), tr("AI Repair"), wxOK | wxICON_WARNING);
        return;
    }
    airepair::WaitingAnalysis waiting;
    if (!airepair::newWaitingAnalysis(body, nowSeconds(), conversationRecord_.analysisId, masked, waiting)) return;
    if (!airepair::saveWaitingAnalysis(waiting)) {
        box(this, utf8(airepair::requestNotSavedText()), tr("AI Repair"), wxOK | wxICON_WARNING);
        return;
    }
    question_->ChangeValue(wxString());
    startJob(waiting, masked);
}

void AiRepairView::startJob(const airepair::WaitingAnalysis& waiting, const std::string& question) {
    if (running_ || !connection_) return;
    job_ = std::make_shared<airepair::Job>();
    jobWaiting_ = waiting;
    writing_ = airepair::Exchange{question, std::string(), std::string()};
    running_ = true;
    try {
        jobThread_ = std::thread(airepair::runJobThread, job_, connection_, waiting, airepair::kJobSeconds, nullptr);
    } catch (const std::exception& e) {
        // No thread: the request stays saved and is fetched later.
        job_.reset();
        running_ = false;
        setStatusText(utf8(e.what()), ui::Warning);
        updateButtons();
        return;
    }
    setStatusText(tr("Waiting for the answer..."), ui::Muted);
    stopButton_->Enable();
    updateButtons();
    renderConversation();
    pollTimer_.Start(150);
}

void AiRepairView::pollJob() {
    if (!job_) {
        pollTimer_.Stop();
        return;
    }
    std::string cause, explanation;
    if (airepair::takePartial(*job_, cause, explanation)) {
        writing_.cause = cause;
        writing_.explanation = explanation;
        renderConversation();
    }
    if (!job_->done.load()) return;
    pollTimer_.Stop();
    if (jobThread_.joinable()) jobThread_.join();
    const airepair::Answer answer = job_->result;
    job_.reset();
    running_ = false;
    if (!answer.finished && (!writing_.cause.empty() || !writing_.explanation.empty())) {
        answerNote_ = utf8(aiview::partialAnswerNote(writing_.cause, writing_.explanation));
        answerNoteFlag_ = true;
    }
    writing_ = airepair::Exchange{};
    airepair::WaitingAnalysis waiting = jobWaiting_;
    airepair::WaitingAnalysis reread;
    if (airepair::readWaitingAnalysis(waiting.file, reread)) waiting = reread;
    showResult(answer, waiting, false);
    renderConversation();
    updateButtons();
    reloadState();
}

void AiRepairView::showResult(const airepair::Answer& answer, const airepair::WaitingAnalysis& waiting, bool quiet) {
    const airepair::StoredResult r = airepair::storeResult(answer, waiting, quiet);
    if (!r.mainStatus.empty()) showStatus(utf8(r.mainStatus));
    if (!r.answerNote.empty()) {
        answerNote_ = utf8(r.answerNote);
        answerNoteFlag_ = true;
    }
    if (!r.statusText.empty()) setStatusText(utf8(r.statusText), r.statusTone);
    if (r.planStored && !r.planId.empty()) pendingSelectPlan_ = r.planId;
}

void AiRepairView::fetchWaiting() {
    if (!connection_ || fetching_ || running_) return;
    fetching_ = true;
    updateButtons();
    const std::vector<airepair::WaitingAnalysis> list = waiting_;
    for (const airepair::WaitingAnalysis& item : list) {
        auto connection = connection_;
        airepair::Answer answer;
        airepair::WaitingAnalysis used = item;
        try {
            answer = runCancellable<airepair::Answer>(
                this, tr("AI Repair"), tr("Getting the answer from the AI service..."),
                [connection, item](const std::atomic<bool>& cancel) {
                    airepair::WaitingAnalysis w = item;
                    return airepair::runJob(*connection, w, airepair::kFetchSeconds, cancel, nullptr);
                });
        } catch (const std::exception& e) {
            answer.error = e.what();
        }
        airepair::WaitingAnalysis reread;
        if (airepair::readWaitingAnalysis(item.file, reread)) used = reread;
        showResult(answer, used, true);
    }
    fetching_ = false;
    sendQueuedReports();
    updateButtons();
    reloadState();
}

void AiRepairView::queueOutcome(const aiapi::OutcomeReport& report) {
    if (!hasClient_) return;
    airepair::queueOutcome(airepair::outcomesDir(), report);
}

void AiRepairView::sendQueuedReports() {
    if (!connection_ || running_) return;
    const std::filesystem::path outcomes = airepair::outcomesDir();
    if (!airepair::hasQueuedReports(outcomes)) return;
    auto connection = connection_;
    try {
        runCancellable<int>(this, tr("AI Repair"), tr("Sending the result to the AI service..."),
                            [connection, outcomes](const std::atomic<bool>&) {
                                return airepair::sendReport(*connection, outcomes);
                            });
    } catch (const std::exception&) {
        // The reports stay queued for the next send.
    }
}

void AiRepairView::queueOutcomeFromRun(const aiview::Suggestion& s, const repair::RunResult& result) {
    if (!hasClient_ || s.planId.empty()) return;
    const repair::Plan* plan = aiview::shownPlan(s);
    if (!plan) return;
    aiapi::OutcomeReport report;
    if (!airepair::reportOfRun(result, gameDir_, s.planId, static_cast<std::int32_t>(plan->actions.size()), report))
        return;
    queueOutcome(report);
    sendQueuedReports();
}

void AiRepairView::onStopWaiting() {
    if (job_) {
        job_->cancel = true;
        // The job ends within about 100 ms of its flag: look for its end
        // often, so the view is ready again as soon as it has.
        pollTimer_.Start(10);
    }
    stopButton_->Disable();
}

void AiRepairView::onFeedback() {
    if (!connection_ || !conversationLoaded_ || running_ || fetching_) return;
    wxMessageDialog ask(this,
                        tr("Did this answer solve the problem?\n\nOnly the answer Yes or No is sent, together with "
                           "which analysis it is about. Nothing in the game folder is changed."),
                        tr("AI Repair"), wxYES_NO | wxCANCEL | wxCANCEL_DEFAULT | wxICON_QUESTION);
    ask.SetYesNoCancelLabels(tr("It solved it"), tr("It did not"), tr("Cancel"));
    const int answer = ask.ShowModal();
    if (answer != wxID_YES && answer != wxID_NO) return;
    const bool solved = answer == wxID_YES;
    auto connection = connection_;
    const std::string id = conversationRecord_.analysisId;
    struct Sent {
        airepair::CallResult result;
        std::string error;
    };
    Sent sent;
    try {
        sent = runCancellable<Sent>(this, tr("AI Repair"), tr("Contacting the AI service..."),
                                    [connection, id, solved](const std::atomic<bool>&) {
                                        Sent s;
                                        s.result = connection->feedback(id, solved, s.error);
                                        return s;
                                    });
    } catch (const std::exception& e) {
        sent.result.kind = aiapi::unreadable;
        sent.error = e.what();
    }
    if (sent.result.kind != aiapi::none) {
        setStatusText(utf8(sent.error), ui::Warning);
        return;
    }
    conversationRecord_.feedback = solved ? 1 : 0;
    airepair::saveConversation(conversationRecord_);
    setStatusText(solved ? tr("Thank you. The AI service was told that the answer solved the problem.")
                         : tr("Thank you. The AI service was told that the answer did not solve the problem."),
                  ui::Info);
    renderConversation();
}

void AiRepairView::onNewAnalysis() {
    if (!conversationLoaded_ || running_) return;
    if (!askYesNo(this,
                  tr("Start a new analysis?\n\nThis conversation ends and cannot be continued. Nothing in the game "
                     "folder is changed."),
                  tr("New analysis")))
        return;
    airepair::removeStoreFile(conversationRecord_.file);
    conversationLoaded_ = false;
    setStatusText(wxString(), ui::Muted);
    renderConversation();
    updateButtons();
    question_->SetFocus();
}

repair::RunResult AiRepairView::runRepairStep(std::function<repair::RunResult()> task) {
    repair::RunResult failed;
    failed.outcome = repair::NotMade;
    return changeAndReload<repair::RunResult>(tr("AI Repair"), tr("Taking a safety snapshot and changing the files..."),
                                              std::move(task), failed);
}

void AiRepairView::showRunResult(const repair::RunResult& result, const wxString& doneTitle,
                                 const wxString& failedTitle) {
    const bool done = result.outcome == repair::Verified;
    showStatus((done ? doneTitle : failedTitle) + ".");
    box(this, utf8(repair::describeResult(result)), done ? doneTitle : failedTitle,
        wxOK | (done ? wxICON_INFORMATION : wxICON_WARNING));
}

void AiRepairView::lookForGameThen(std::function<void()> then) {
    const std::filesystem::path gameDir = gameDir_;
    gameCheck_.start(gameDir, [this, gameDir, then] {
        // A repair began or the folder changed while the game was looked for.
        if (running_ || gameDir_ != gameDir) return;
        then();
    });
}

void AiRepairView::onGameLookChanged() {
    const bool looking = gameCheck_.running();
    repairButton_->Enable(repairEnabled_ && !looking);
    showEarlierRepair();
    restoreButton_->Enable(!looking);
}

void AiRepairView::onRepair() {
    const long row = ui::selectedRow(suggestionList_);
    if (row < 0 || static_cast<std::size_t>(row) >= suggestions_.size()) return;
    const std::string planId = suggestions_[static_cast<std::size_t>(row)].planId;
    lookForGameThen([this, planId] {
        // The selected suggestion must still be the one clicked for.
        const long now = ui::selectedRow(suggestionList_);
        if (now < 0 || static_cast<std::size_t>(now) >= suggestions_.size() ||
            suggestions_[static_cast<std::size_t>(now)].planId != planId)
            return;
        repairChecked(static_cast<std::size_t>(now));
    });
}

void AiRepairView::repairChecked(std::size_t i) {
    const aiview::Suggestion s = suggestions_[i];
    const repair::PlanCheck check = checks_[i];
    if (!s.hasApproval && !selectionUsable()) return;
    if (!askYesNo(this,
                  wxString::Format(tr("Repair now? %zu files are changed, and the repair can be undone."),
                                   check.steps.size()) +
                      "\n" + aiview::changeLines(check.steps),
                  tr("AI Repair")))
        return;
    const std::filesystem::path gameDir = gameDir_, snapshotDir = snapshotDir_, workDir = workDir_,
                                pendingDir = pendingDir_;
    const repair::RunOptions options = options_;
    repair::RunResult result;
    if (s.hasApproval) {
        result = runRepairStep([=] {
            return repair::runSaved(gameDir, snapshotDir, workDir, pendingDir, s.planId, options);
        });
    } else {
        repair::ApprovedPlan approved;
        std::string error;
        if (repair::contract::approve(s.plan, check, nowSeconds(), approved, error)) {
            result = runRepairStep([=] {
                return repair::run(gameDir, snapshotDir, workDir, approved.plan, approved.approval, options);
            });
        } else {
            result.outcome = repair::NotMade;
            result.message = error;
            reloadState();
        }
    }
    showRunResult(result, tr("The repair was carried out"), tr("The repair was not carried out"));
    if (result.outcome == repair::Verified)
        setStatusText(tr("The repair was carried out. Start the game again, then analyse the logs under "
                         "Troubleshooting to see whether the problem is gone."),
                      ui::Ok);
    else
        setStatusText(tr("The repair was not carried out.") + " " + utf8(repair::describeResult(result)),
                      ui::Warning);
    queueOutcomeFromRun(s, result);
}

void AiRepairView::onSaveForLater() {
    const long row = ui::selectedRow(suggestionList_);
    if (row < 0 || !selectionUsable()) return;
    const auto i = static_cast<std::size_t>(row);
    const aiview::Suggestion s = suggestions_[i];
    const repair::PlanCheck check = checks_[i];
    if (!askYesNo(this,
                  tr("Save this repair for later? Nothing is changed now.") + "\n" +
                      aiview::changeLines(check.steps) + "\n\n" +
                      tr("When you carry it out, everything is checked again, and nothing is done if the files "
                         "have changed."),
                  tr("AI Repair")))
        return;
    const std::filesystem::path pendingDir = pendingDir_;
    const std::int64_t now = nowSeconds();
    std::string error = changeAndReload<std::string>(
        tr("AI Repair"), tr("Saving the repair..."),
        [s, check, now, pendingDir] {
            repair::ApprovedPlan approved;
            std::string e;
            if (repair::contract::approve(s.plan, check, now, approved, e)) repair::saveApproval(pendingDir, approved, e);
            return e;
        },
        trUtf8("The repair was not saved."));
    if (error.empty()) {
        showStatus(tr("The repair was saved for later."));
    } else {
        showStatus(tr("The repair was not saved."));
        box(this, utf8(error), tr("The repair was not saved"), wxOK | wxICON_WARNING);
    }
}

void AiRepairView::onRemoveSaved() {
    const aiview::Suggestion* selected = selectedSuggestion();
    if (!selected || !selected->hasApproval) return;
    const aiview::Suggestion s = *selected;
    if (!askYesNo(this, tr("Remove the saved approval of this repair? Nothing in the game folder is changed."),
                  tr("AI Repair")))
        return;
    const std::filesystem::path pendingDir = pendingDir_;
    const bool report = hasClient_ && !s.carriedOut;
    const bool removed = changeAndReload<bool>(
        tr("AI Repair"), tr("Removing the saved repair..."),
        [s, pendingDir, report] {
            if (!repair::discardPending(pendingDir, s.planId)) return false;
            if (report) {
                airepair::queueOutcome(airepair::outcomesDir(), aiapi::OutcomeReport::cancelled(s.planId));
                if (!s.receivedFile.empty()) airepair::removeStoreFile(s.receivedFile);
            }
            return true;
        },
        false);
    showStatus(removed ? tr("The saved repair was removed.") : tr("The saved repair could not be removed."));
}

void AiRepairView::onDecline() {
    const aiview::Suggestion* selected = selectedSuggestion();
    if (!selected || !hasClient_ || selected->receivedFile.empty() || selected->hasApproval ||
        selected->carriedOut)
        return;
    const aiview::Suggestion s = *selected;
    if (!askYesNo(this,
                  tr("Decline this repair plan? Nothing in the game folder is changed, and the plan cannot be "
                     "carried out afterwards."),
                  tr("AI Repair")))
        return;
    if (s.planReadable) queueOutcome(aiapi::OutcomeReport::cancelled(s.planId));
    changeAndReload<bool>(
        tr("AI Repair"), tr("Declining the repair plan..."),
        [s] {
            std::error_code ec;
            return std::filesystem::remove(s.receivedFile, ec);
        },
        false);
    showStatus(tr("The repair plan was declined."));
    sendQueuedReports();
}

void AiRepairView::onUndo() {
    const repair::RepairHistoryEntry* selected = selectedEarlierRepair();
    if (!selected || !selected->undoable) return;
    const std::string clicked = selected->id;
    lookForGameThen([this, clicked] {
        const repair::RepairHistoryEntry* now = selectedEarlierRepair();
        if (!now || !now->undoable || now->id != clicked) return;
        undoChecked();
    });
}

void AiRepairView::undoChecked() {
    const std::string id = selectedEarlierRepair()->id;
    const std::filesystem::path gameDir = gameDir_, snapshotDir = snapshotDir_, workDir = workDir_;
    repair::RunOptions previewOptions;
    previewOptions.snapshotMode = 1;
    previewOptions.snapshotDays = 30;
    repair::UndoPlan preview;
    try {
        preview = runWithProgressDialog<repair::UndoPlan>(this, tr("AI Repair"), tr("Checking the files..."), [=] {
            return repair::planUndoFor(gameDir, snapshotDir, id, previewOptions);
        });
    } catch (const std::exception& e) {
        preview.ok = false;
        preview.message = e.what();
    }
    if (!preview.ok) {
        box(this, utf8(preview.message), tr("The repair cannot be undone"), wxOK | wxICON_WARNING);
        reloadState();
        return;
    }
    wxString question = tr("Undo this repair?") + "\n";
    for (const repair::PreviewStep& step : preview.steps) question += "\n  - " + aiview::changeLine(step.kind, step.path);
    question += "\n\n" + tr("The files are put back exactly as they were before the repair. A safety snapshot is "
                            "taken first.");
    if (!askYesNo(this, question, tr("AI Repair"))) return;
    const std::string digest = preview.digest;
    const repair::RunOptions options = options_;
    const repair::RunResult result =
        runRepairStep([=] { return repair::undo(gameDir, snapshotDir, workDir, id, digest, options); });
    showRunResult(result, tr("The repair was undone"), tr("The repair was not undone"));
    // The line under the suggestions tells what happened last, not the repair before.
    if (result.outcome == repair::Verified)
        setStatusText(tr("The repair was undone. The files are back as they were before it."), ui::Ok);
    else
        setStatusText(tr("The repair was not undone.") + " " + utf8(repair::describeResult(result)), ui::Warning);
}

void AiRepairView::onRestore() {
    lookForGameThen([this] { restoreChecked(); });
}

void AiRepairView::restoreChecked() {
    if (!askYesNo(this,
                  tr("Undo the earlier change that did not finish?\n\nThe files it had started to change are put "
                     "back as they were. Nothing is changed unless every file can be restored with certainty."),
                  tr("Restore")))
        return;
    const std::filesystem::path gameDir = gameDir_;
    fix::RestoreResult failed;
    const fix::RestoreResult r = changeAndReload<fix::RestoreResult>(
        tr("Restore"), tr("Restoring..."), [gameDir] { return fix::restore(gameDir, fix::Options{}); }, failed);
    showStatus(r.ok ? tr("Restored.") : tr("Not restored."));
    box(this, utf8(r.message), r.ok ? tr("Restored") : tr("Not restored"),
        wxOK | (r.ok ? wxICON_INFORMATION : wxICON_WARNING));
}

}  // namespace

AiRepairPanel* createAiRepairPanel(wxWindow* parent) { return new AiRepairView(parent); }
