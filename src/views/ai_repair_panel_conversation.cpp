/*
 * Takes a question to the AI service and brings the answer back into the view, together with
 * feedback on it and reports on repairs. A question first asks the service for its limits, then
 * becomes a new analysis or a follow-up, is stored as a waiting request and goes out through
 * startJob. Because the request is stored first, fetchWaiting can collect an answer that the job
 * did not bring back. running_ marks the job under way: it is set before the task starts and
 * cleared by jobEnded or jobNotRun. The display is derived from that flag, the stored conversation
 * and the partly written exchange, so state is changed first and drawn afterwards.
 */
#include "views/ai_repair_view.h"

#include "foundation/settings_store.h"
#include "ui/text.h"

using ui::utf8;

namespace aiview {

// The current time goes into the answer, so it can differ between two calls although the
// conversation is the same. Callers therefore ask again after a wait instead of keeping an earlier
// result.
bool AiRepairView::canFollowUp() const {
    return airepair::canFollowUp(conversationRecord_, conversationLoaded_, nowSeconds());
}

// Rebuilds the text and the controls from the current state and keeps no state of its own but
// lastKey_, so it can be called after any change, also several times during one job.
void AiRepairView::renderConversation() {
    std::vector<aiview::ExchangeText> exchanges;
    if (conversationLoaded_) {
        // The first exchange is stored apart from the follow-ups. A record with two follow-ups
        // thus gives three exchanges, oldest first.
        exchanges.push_back(conversationRecord_.first);
        exchanges.insert(exchanges.end(), conversationRecord_.followups.begin(), conversationRecord_.followups.end());
    }
    const bool followUp = canFollowUp();
    // The last argument is true for a loaded conversation that takes no more follow-ups, and false
    // when there is no conversation at all.
    const aiview::ConversationText text =
        aiview::conversationText(exchanges, running_, writing_, conversationLoaded_ && !followUp);
    const wxString shown = utf8(text.text);
    // Partial answers lead here again and again, so the control is left alone when its text is
    // already right, which keeps the reader's place and selection.
    if (conversation_->GetValue() != shown) {
        // lastExchangeStart counts UTF-8 bytes while the control counts characters, so the text
        // before it is converted and measured. If "é:" stands before the last exchange, the offset
        // 3 becomes position 2. The key comparison tells whether this is still the text shown last
        // time.
        ui::native::setTextKeepingScroll(conversation_, shown, text.key == lastKey_,
                                         static_cast<long>(wxString::FromUTF8(text.text.substr(0, text.lastExchangeStart)).length()));
        lastKey_ = text.key;
    }
    const wxString label = followUp ? tr("Ask...") : tr("Analyse...");
    questionLabel_->SetLabel(followUp ? tr("Follow-up question") : tr("What is the problem?"));
    ui::native::setAccessibleName(question_, followUp ? tr("Follow-up question") : tr("What is the problem?"));
    analyseButton_->SetToolTip(followUp ? tr("Sends the follow-up question to the AI service.")
                                        : tr("Sends the problem to the AI service."));
    // GetLabelText leaves out the mnemonic marks that assignMnemonics puts into the label.
    // Comparing with GetLabel would find a difference where only the mark differs.
    if (analyseButton_->GetLabelText() != label) {
        analyseButton_->SetLabel(label);
        ui::assignMnemonics(this);
    }
    // The stop button and the two buttons for a finished conversation exclude each other through
    // running_, matching the checks in their handlers.
    stopButton_->Show(running_);
    newButton_->Show(conversationLoaded_ && !running_);
    feedbackButton_->Show(hasClient_ && conversationLoaded_ && !running_);
    // During a first analysis no conversation is loaded yet, so running_ alone must also show the
    // control, or the partial answer would stay hidden.
    conversation_->Show(conversationLoaded_ || running_);
    Layout();
}

// One button serves both kinds of question, and canFollowUp decides at the click which it is. The
// typed text stays in the field until the request has been saved, so a refusal on the way loses
// nothing.
void AiRepairView::onAnalyse() {
    if (!connection_ || changing() || running_) return;
    const std::string question = question_->GetValue().Strip(wxString::both).utf8_string();
    // npos covers the empty question as well as one made of blanks, tabs and line breaks; neither
    // reaches the service.
    if (question.find_first_not_of(" \t\r\n") == std::string::npos) return;
    if (canFollowUp()) {
        askFollowUp(question);
        return;
    }
    // Passing true has the worker collect the diagnostics. A follow-up passes false, as its body
    // is built from the stored analysis.
    fetchLimits(question, true, [this](const aiapi::Limits& limits, aiapi::AnalysisRequest request) {
        analyseWith(limits, std::move(request));
    });
}

// The order matters here: context is added, the user confirms, the body is built, the request is
// saved, and then the input is cleared and the job started. A return at any earlier step leaves
// the question and context in place for another try. The request is taken by value because
// confirmSend writes the chosen model and the sharing choice into it.
void AiRepairView::analyseWith(const aiapi::Limits& limits, aiapi::AnalysisRequest request) {
    // The limits arrive some time after the click, so the state is tested again here.
    if (running_) return;
    // The context must be in the excerpt before confirmSend, which shows the request to the user.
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
    // The two empty strings stand where followUpAllowed passes the analysis id and the masked
    // question.
    if (!airepair::newWaitingAnalysis(body, nowSeconds(), std::string(), std::string(), waiting)) return;
    // Without a stored request a lost answer could not be fetched later, so a failed save ends the
    // attempt before anything is sent.
    if (!airepair::saveWaitingAnalysis(waiting)) {
        box(this, utf8(airepair::requestNotSavedText()), tr("AI Repair"), wxOK | wxICON_WARNING);
        return;
    }
    // From here the request is on disk. The note of the former answer goes, and with its flag
    // cleared fillSuggestions selects a row again. The context is used for one analysis and then
    // dropped.
    question_->ChangeValue(wxString());
    answerNote_.clear();
    answerNoteFlag_ = false;
    context_.clear();
    startJob(waiting, request.question);
}

// Gets the limits on a worker and calls "then" in the view when the call succeeded, was not
// cancelled and the game folder is still the same. With collect false, "then" receives a
// default-made request that its caller must not use.
void AiRepairView::fetchLimits(const std::string& question, bool collect,
                               std::function<void(const aiapi::Limits&, aiapi::AnalysisRequest)> then) {
    struct LimitsAnswer {
        airepair::CallResult result;
        aiapi::Limits limits;
        std::string error;
        aiapi::AnalysisRequest request;
    };
    // The worker gets copies of the connection, folder and locale, so it does not read the view's
    // members while the GUI thread may change them.
    auto connection = connection_;
    const std::filesystem::path gameDir = gameDir_;
    const std::string locale = airepair::aiRequestLocale();
    auto failed = [this](const std::string& error) { box(this, utf8(error), tr("AI Repair"), wxOK | wxICON_WARNING); };
    // The game folder's log and plugin names are read on the worker too.
    callService<LimitsAnswer>(
        tr("Contacting the AI service..."),
        [=](const std::atomic<bool>& cancel) {
            LimitsAnswer a;
            a.result = connection->limits(a.limits, a.error, &cancel);
            // The files are read after a successful limits call, so a refused or cancelled call
            // costs no time on the log.
            if (a.result.kind == aiapi::none && collect && !cancel.load())
                a.request = aiapi::collectDiagnostics(gameDir, question, locale);
            return a;
        },
        [this, gameDir, then, failed](LimitsAnswer a, bool cancelled) {
            // Diagnostics collected in one game folder must not be sent after another was chosen.
            // Both cases end without a message.
            if (cancelled || gameDir_ != gameDir) return;
            if (a.result.kind != aiapi::none) {
                failed(a.error);
                return;
            }
            then(a.limits, std::move(a.request));
        },
        failed);
}

// Shows what will be sent and returns true for Send alone. The request, lastModel_ and the stored
// sharing setting are written after that answer, so Cancel leaves all three as they were.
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
    // When the service names no models, the pointer stays null and the request later gets an empty
    // model name.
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
            // Entry 0 is the service's own choice, so each model sits one place further down. The
            // model at index 2 becomes entry 3 and is read back below as models[3 - 1]. If the
            // model used last is no longer offered, entry 0 stays selected.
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
    // Get(false) does not create a configuration object. Without one, the box starts unticked.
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
    // Cancel is the default button and also gets the focus below, so an Enter pressed out of habit
    // sends nothing.
    cancel->SetDefault();
    dialog.SetEscapeId(wxID_CANCEL);
    ui::assignMnemonics(&dialog);
    auto refit = [&dialog] {
        // The old minimum is released before fitting; otherwise the dialog could not shrink again
        // when the pane is folded. The fitted size then becomes the new minimum.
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
    // Entry 0, no selection and a missing list all give an empty model name.
    request.model = model && model->GetSelection() > 0
                        ? limits.models[static_cast<std::size_t>(model->GetSelection() - 1)]
                        : std::string();
    lastModel_ = request.model;
    request.shareDiagnostics = share->GetValue();
    if (wxConfigBase* config = wxConfigBase::Get()) {
        config->Write("AiShareDiagnostics", request.shareDiagnostics);
        settings::saveStore();
    }
    return true;
}

void AiRepairView::askFollowUp(const std::string& question) {
    // The limits are asked first: without a token or a service nothing is sent.
    fetchLimits(question, false, [this, question](const aiapi::Limits&, aiapi::AnalysisRequest) {
        // The time for follow-ups may have run out, or a job may have begun, while the limits were
        // fetched.
        if (!running_ && canFollowUp()) followUpAllowed(question);
    });
}

// Masks the question, builds a body from the stored analysis and the earlier questions, saves it
// as a waiting request and starts the job. The analysis body itself is taken from the record and
// not collected anew from the game folder.
void AiRepairView::followUpAllowed(const std::string& question) {
    // The number shown to the user counts from one: with two stored follow-ups this is number 3.
    const std::size_t n = conversationRecord_.followups.size() + 1;
    const std::string masked = aiapi::redact(question, gameDir_);
    // The user is asked when masking changed the text, and sees the changed form. A question with
    // nothing to mask goes on without a dialog.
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
    // The stored order is kept, so the earlier questions stand in the body as they were asked.
    for (const auto& e : conversationRecord_.followups) previous.push_back(e.question);
    std::string body, error;
    if (!aiapi::buildFollowUpBody(conversationRecord_.body, previous, masked, airepair::aiRequestLocale(), body,
                                  error)) {
        box(this, utf8(error), tr("AI Repair"), wxOK | wxICON_WARNING);
        return;
    }
    airepair::WaitingAnalysis waiting;
    // The analysis id links the request to its conversation. The masked text, not the typed one,
    // is stored and later shown as the question.
    if (!airepair::newWaitingAnalysis(body, nowSeconds(), conversationRecord_.analysisId, masked, waiting)) return;
    if (!airepair::saveWaitingAnalysis(waiting)) {
        box(this, utf8(airepair::requestNotSavedText()), tr("AI Repair"), wxOK | wxICON_WARNING);
        return;
    }
    question_->ChangeValue(wxString());
    startJob(waiting, masked);
}

// Starts the task for a request that the caller has already saved, and links worker and view
// through a shared WrittenSoFar. If a job or change is under way or there is no connection, it
// returns without touching any state.
void AiRepairView::startJob(const airepair::WaitingAnalysis& waiting, const std::string& question) {
    if (running_ || changing() || !connection_) return;
    // Worker, posted functions and view share this object, so a function that runs late still
    // finds it alive. jobEnded and jobNotRun set its view pointer to null, which turns late posts
    // into no-ops. The pointer needs no lock as it is used on the GUI thread alone.
    auto written = std::make_shared<WrittenSoFar>();
    written->view = this;
    written_ = written;
    jobWaiting_ = waiting;
    writing_ = airepair::Exchange{question, std::string(), std::string()};
    // Set before the start, which tells the buttons.
    running_ = true;
    // What the service has written so far reaches the GUI thread ahead of the
    // job's end (both are posted in order).
    const airepair::PartialFunction partial = [written](const std::string& cause, const std::string& explanation) {
        {
            // The lock covers the text and the posted mark together, so at most one update is on
            // its way. If five pieces arrive before the GUI thread runs, the first posts, the
            // other four replace the text, and one redraw shows the fifth.
            std::lock_guard<std::mutex> hold(written->lock);
            written->cause = cause;
            written->explanation = explanation;
            if (written->posted) return;
            written->posted = true;
        }
        ui::postToGuiThread([written] {
            std::string cause, explanation;
            {
                // Clearing the mark in the same locked step as the copy means a piece that comes
                // later posts again. The redraw happens after the lock is released, so the worker
                // is not held up by it.
                std::lock_guard<std::mutex> hold(written->lock);
                written->posted = false;
                cause = written->cause;
                explanation = written->explanation;
            }
            if (written->view) written->view->showWritten(cause, explanation);
        });
    };
    auto connection = connection_;
    // "Stop waiting" and Cancel raise the task's flag: the job ends within a
    // moment, a stalled call too, and the request stays saved.
    const bool started = callService<airepair::Answer>(
        tr("Waiting for the answer..."),
        [connection, waiting, partial](const std::atomic<bool>& cancel) {
            // Values captured by this lambda are const, so runJob is given a copy of its own.
            airepair::WaitingAnalysis w = waiting;
            try {
                return airepair::runJob(*connection, w, airepair::kJobSeconds, cancel, partial);
            } catch (const std::exception&) {
                // The request stays waiting and is fetched again later.
                return airepair::Answer();
            }
        },
        [this](airepair::Answer answer, bool) { jobEnded(answer); },
        [this](const std::string& error) { jobNotRun(error); });
    // The empty text makes jobNotRun undo the running state without changing the status line.
    if (!started) {
        jobNotRun(std::string());
        return;
    }
    // No worker could be made: jobNotRun has said why.
    if (!running_) return;
    // The row says what the view waits for.
    setStatusText(wxString(), ui::Muted);
    // onStopWaiting disables the button, so each new job has to enable it again.
    stopButton_->Enable();
    updateButtons();
    renderConversation();
}

void AiRepairView::showWritten(const std::string& cause, const std::string& explanation) {
    // A late piece must not refill writing_ after the job's end has emptied it.
    if (!running_) return;
    writing_.cause = cause;
    writing_.explanation = explanation;
    renderConversation();
}

// Takes the view out of the running state, stores what came back and redraws. The shared object is
// cut off first, so updates still in the queue can no longer reach the view.
void AiRepairView::jobEnded(const airepair::Answer& answer) {
    if (written_) written_->view = nullptr;
    written_.reset();
    running_ = false;
    // What an unfinished job had written is kept as a note, which has to be made before writing_
    // is emptied below. showResult runs later and may put its own note in this place.
    if (!answer.finished && (!writing_.cause.empty() || !writing_.explanation.empty())) {
        answerNote_ = utf8(aiview::partialAnswerNote(writing_.cause, writing_.explanation));
        answerNoteFlag_ = true;
    }
    writing_ = airepair::Exchange{};
    airepair::WaitingAnalysis waiting = jobWaiting_;
    airepair::WaitingAnalysis reread;
    // The stored file may have changed since startJob took its copy, so it is preferred. If it
    // cannot be read, the copy from the start is used.
    if (airepair::readWaitingAnalysis(waiting.file, reread)) waiting = reread;
    showResult(answer, waiting, false);
    renderConversation();
    updateButtons();
    reloadState();
}

// Clears the same state as jobEnded, but stores no answer and leaves the saved request alone, so
// fetchWaiting can still pick it up.
void AiRepairView::jobNotRun(const std::string& error) {
    if (written_) written_->view = nullptr;
    written_.reset();
    running_ = false;
    writing_ = airepair::Exchange{};
    if (!error.empty()) setStatusText(utf8(error), ui::Warning);
    renderConversation();
    updateButtons();
}

// Stores the answer and shows the texts that come back. An empty text means the present one stays.
// The plan to select is merely remembered, as its row has to be in the list before
// selectPendingSuggestion can find it. jobEnded passes quiet as false, fetchWaiting as true.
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
    // While the task runs the answers wait for the next reload or F5.
    if (!connection_ || changing() || running_) return;
    const std::vector<airepair::WaitingAnalysis> list = waiting_;
    // With no answers to fetch, the queued reports can go out at once. Otherwise they follow after
    // the answers, since both use the service.
    if (list.empty()) {
        sendQueuedReports();
        return;
    }
    struct Fetched {
        airepair::Answer answer;
        airepair::WaitingAnalysis used;
    };
    auto connection = connection_;
    // One after the other; Cancel ends the one under way, and the rest stay
    // waiting.
    callService<std::vector<Fetched>>(
        tr("Getting the answer from the AI service..."),
        [connection, list](const std::atomic<bool>& cancel) {
            std::vector<Fetched> fetched;
            for (const airepair::WaitingAnalysis& item : list) {
                // The request as listed is the fallback for a file that cannot be read again after
                // the job.
                Fetched f{airepair::Answer{}, item};
                try {
                    airepair::WaitingAnalysis w = item;
                    f.answer = airepair::runJob(*connection, w, airepair::kFetchSeconds, cancel, nullptr);
                } catch (const std::exception& e) {
                    // An exception becomes the error of this one request, and the loop goes on
                    // with the next.
                    f.answer.error = e.what();
                }
                airepair::WaitingAnalysis reread;
                if (airepair::readWaitingAnalysis(item.file, reread)) f.used = reread;
                fetched.push_back(std::move(f));
                // The test comes after the push, so the request under way at a cancel is handed
                // over too. With three waiting and a cancel during the second, two results reach
                // showResult.
                if (cancel.load()) break;
            }
            return fetched;
        },
        [this](std::vector<Fetched> fetched, bool) {
            for (const Fetched& f : fetched) showResult(f.answer, f.used, true);
            sendQueuedReports();
            updateButtons();
            reloadState();
        },
        [this](const std::string& error) {
            setStatusText(utf8(error), ui::Warning);
            reloadState();
        });
}

void AiRepairView::queueOutcome(const aiapi::OutcomeReport& report) {
    // Without a client the report is dropped, not queued.
    if (!hasClient_) return;
    airepair::queueOutcome(airepair::outcomesDir(), report);
}

// Both callbacks of the call are empty, so neither a delivery nor a failure is announced.
void AiRepairView::sendQueuedReports() {
    // While the task runs the reports stay queued for the next send.
    if (!connection_ || running_ || changing()) return;
    const std::filesystem::path outcomes = airepair::outcomesDir();
    // An empty queue starts no task, and no waiting text appears for nothing.
    if (!airepair::hasQueuedReports(outcomes)) return;
    auto connection = connection_;
    // A report not delivered (or cancelled) stays queued for the next send.
    callService<int>(
        tr("Sending the result to the AI service..."),
        [connection, outcomes](const std::atomic<bool>& cancel) {
            return airepair::sendReport(*connection, outcomes, &cancel);
        },
        {}, {});
}

// Reports a repair run under its plan id. Suggestions without an id or a shown plan give no
// report, nor do results that reportOfRun turns down. The report is queued before sending is
// tried, so it is kept when sending is not possible now.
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
    // As the row's Cancel: the job ends at its flag, and its end is posted to
    // the view at once; the answer is fetched later by the request's key.
    if (running_) task_->cancel();
    // One click is enough; the next startJob enables the button again.
    stopButton_->Disable();
}

// Asks whether the answer helped and sends yes or no for this analysis. The choice is noted in the
// conversation after the service has accepted it, so a failed call leaves the record unchanged.
void AiRepairView::onFeedback() {
    if (!connection_ || !conversationLoaded_ || running_ || changing()) return;
    wxMessageDialog ask(this,
                        tr("Did this answer solve the problem?\n\nOnly the answer Yes or No is sent, together with "
                           "which analysis it is about. Nothing in the game folder is changed."),
                        tr("AI Repair"), wxYES_NO | wxCANCEL | wxCANCEL_DEFAULT | wxICON_QUESTION);
    ask.SetYesNoCancelLabels(tr("It solved it"), tr("It did not"), tr("Cancel"));
    const int answer = ask.ShowModal();
    if (answer != wxID_YES && answer != wxID_NO) return;
    const bool solved = answer == wxID_YES;
    auto connection = connection_;
    // The id is copied because another conversation may be loaded by the time the call returns.
    const std::string id = conversationRecord_.analysisId;
    struct Sent {
        airepair::CallResult result;
        std::string error;
    };
    callService<Sent>(
        tr("Contacting the AI service..."),
        [connection, id, solved](const std::atomic<bool>& cancel) {
            Sent s;
            s.result = connection->feedback(id, solved, s.error, &cancel);
            return s;
        },
        [this, id, solved](Sent sent, bool cancelled) {
            if (cancelled) return;
            if (sent.result.kind != aiapi::none) {
                setStatusText(utf8(sent.error), ui::Warning);
                return;
            }
            // The conversation it was about (a reload may have read it again meanwhile).
            if (conversationLoaded_ && conversationRecord_.analysisId == id) {
                conversationRecord_.feedback = solved ? 1 : 0;
                airepair::saveConversation(conversationRecord_);
            }
            setStatusText(solved ? tr("Thank you. The AI service was told that the answer solved the problem.")
                                 : tr("Thank you. The AI service was told that the answer did not solve the problem."),
                          ui::Info);
            renderConversation();
        },
        [this](const std::string& error) { setStatusText(utf8(error), ui::Warning); });
}

void AiRepairView::onNewAnalysis() {
    if (!conversationLoaded_ || running_) return;
    if (!askYesNo(this,
                  tr("Start a new analysis?\n\nThis conversation ends and cannot be continued. Nothing in the game "
                     "folder is changed."),
                  tr("New analysis")))
        return;
    // Deleting the file and clearing the flag ends the conversation. The record in memory keeps
    // its old content, so code that uses it has to test conversationLoaded_ first.
    airepair::removeStoreFile(conversationRecord_.file);
    conversationLoaded_ = false;
    setStatusText(wxString(), ui::Muted);
    renderConversation();
    updateButtons();
    question_->SetFocus();
}

}  // namespace aiview
