/*
 * Builds the controls of the AI Repair view, gathers the stored state they show, and copies that
 * state into them. For a game folder of kind gamedir::kLegacy, configure starts a reload; for
 * other kinds it empties the view. A reload runs gatherAll twice, first without the history on the
 * GUI thread, then in full through reader_, and both results go through applyState. applyState
 * stores the data in members first, because the fill, render and show functions it then calls take
 * no arguments. The status line joins two separately kept parts, statusText_ and storeNotes_, so a
 * reload can change the notes without losing the message.
 */
#include "views/ai_repair_view.h"

#include "ui/text.h"

using ui::utf8;

AiRepairPanel::AiRepairPanel(wxWindow* parent)
    : wxScrolled<wxPanel>(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                          wxTAB_TRAVERSAL | wxNO_BORDER | wxVSCROLL) {
    // A horizontal rate of 0 turns sideways scrolling off; texts are wrapped to the width instead.
    SetScrollRate(0, FromDIP(10));
    ShowScrollbars(wxSHOW_SB_NEVER, wxSHOW_SB_DEFAULT);
}

AiRepairPanel::~AiRepairPanel() = default;

AiRepairPanel* createAiRepairPanel(wxWindow* parent) { return new aiview::AiRepairView(parent); }

namespace aiview {

// Works only from `in` and the airepair folders, never from the view's members, so the same
// function can run on the GUI thread and on the worker. The waiting analyses, the conversation and
// the queued reports are looked at only with a client; without one they keep the defaults of
// StoreState.
std::shared_ptr<StoreState> gatherAll(const GatherInput& in) {
    auto state = std::make_shared<aiview::StoreState>(aiview::gatherState(
        in.gameDir, in.snapshotDir, in.sampleDir, in.withClient ? airepair::receivedDir() : std::filesystem::path(),
        in.pendingDir, in.withHistory));
    if (in.withClient) {
        for (const auto& file : airepair::listFiles(airepair::analysesDir(), ".json")) {
            // The request of the analysis now running is still saved on disk and would be counted
            // as waiting. With two request files, one of them running, only the other is listed.
            if (!in.skipWaiting.empty() && file == in.skipWaiting) continue;
            airepair::WaitingAnalysis w;
            // A request that cannot be read is left out and the loop goes on, so one bad file does
            // not hide the others.
            if (airepair::readWaitingAnalysis(file, w)) state->waiting.push_back(std::move(w));
        }
        state->conversationLoaded = airepair::loadLatestConversation(state->conversation, nowSeconds());
        state->queuedReports = airepair::hasQueuedReports(airepair::outcomesDir());
    }
    return state;
}

// Adds the controls to inner_ from top to bottom, while outer supplies the side margins. The order
// matters towards the end: task_ is given progressRow_, so the row must exist by then, and the
// three calls that bring the view up to date come last because they work on the controls.
AiRepairView::AiRepairView(wxWindow* parent) : AiRepairPanel(parent) {
    auto D = [this](int n) { return FromDIP(n); };
    auto* outer = new wxBoxSizer(wxVERTICAL);
    inner_ = new wxBoxSizer(wxVERTICAL);
    // The proportion decides how spare height is shared. With the conversation shown (4), the list
    // (3), the details (3) and the earlier repairs closed, 500 pixels for these three are split
    // into 200, 150 and 150, as long as no least height is larger.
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
    // Banner and button are shown and hidden together: applyState shows them while bannerText
    // gives a text.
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
    // The fixed size and the ellipsis let the hint shrink in a narrow window instead of pushing
    // the buttons out of the row.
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
    // Hidden controls take no room in a sizer, so the Analyse button keeps its place at the right
    // edge whichever of these three are shown.
    for (wxButton* b : {stopButton_, newButton_, feedbackButton_}) {
        actions->Add(b, 0, wxRIGHT, D(6));
        b->Hide();
    }
    actions->Add(analyseButton_, 0);
    gapSizer(actions, 0, 4);

    status_ = text(wxString(), ui::Muted);
    gap(status_, 0, 10);
    status_->Hide();
    // A change to the files, the check before an undo and a request to the
    // AI service show here.
    progressRow_ = new ui::ProgressRow(this);
    gap(progressRow_, 0, 6);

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
    // The spacer takes the free width: Repair and Decline stay at the left, the buttons for saved
    // repairs at the right.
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
    // The area has to be in inner_ already, because the sizer looks the item up among its own
    // before hiding it.
    inner_->Show(earlierArea_, false);
    inner_->AddSpacer(D(10));

    outer->Add(inner_, 1, wxEXPAND | wxLEFT | wxRIGHT, D(10));
    SetSizer(outer);

    // Skip lets the normal handling of the new size go on. The wrapping waits until the event is
    // over, since it sets labels and calls Layout, which should work with the final size.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        CallAfter([this] { wrapTexts(); });
    });
    suggestionList_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) {
        // Cleared before showSuggestion runs, so that it sees the new value. Deselecting a card
        // leaves the flag as it is.
        answerNoteFlag_ = false;
        showSuggestion();
    });
    suggestionList_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { showSuggestion(); });
    earlierList_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { showEarlierRepair(); });
    earlierList_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { showEarlierRepair(); });
    showEarlier_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { onShowEarlierRepairs(); });
    question_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { updateButtons(); });
    gameCheck_.onRunningChanged = [this] { onGameLookChanged(); };
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    task_->onBusyChanged = [this] { onTaskChanged(); };
    // Cancel (or Esc) during an analysis stops waiting as "Stop waiting" does.
    progressRow_->onCancel = [this, cancel = progressRow_->onCancel] {
        // `cancel` is the handler the row had before this one, copied when the lambda was made. It
        // may be empty, hence the test, and a handler set on the row later would replace both
        // steps.
        if (cancel) cancel();
        if (running_) stopButton_->Disable();
    };

    showSuggestion();
    showEarlierRepair();
    updateButtons();
}

// The pointer in written_ is cleared first, so that whatever still looks there for the view finds
// null. task_ is reset here rather than left to the members' own destruction, so it ends while the
// other members and the controls still exist.
AiRepairView::~AiRepairView() {
    // A request to the service (an analysis too) ends at its cancel flag, and
    // the request of an analysis stays saved; a running change ends first. A
    // reload is not waited for: its answer is dropped.
    if (written_) written_->view = nullptr;
    if (calling()) task_->cancel();
    task_.reset();
}

// Translates label and tip itself, so callers pass the untranslated words; text() below expects
// its label translated already. The handler is a method of this view without an event argument.
wxButton* AiRepairView::button(wxWindow* parent, const char* label, const char* tip,
                               void (AiRepairView::*handler)()) {
    auto* b = new wxButton(parent, wxID_ANY, tr(label));
    // Some buttons are made with a null tip, which must not reach tr.
    if (tip) b->SetToolTip(tr(tip));
    b->Bind(wxEVT_BUTTON, [this, handler](wxCommandEvent&) { (this->*handler)(); });
    return b;
}

// A negative tone, as the headings use, keeps the default text colour.
wxStaticText* AiRepairView::text(const wxString& label, int tone, long style) {
    auto* t = new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, style);
    if (tone >= 0) ui::setToneColour(t, tone);
    return t;
}

// ---- configuration

void AiRepairView::configure(const std::filesystem::path& gameFolder, const std::filesystem::path& snapshotFolder,
                             int snapshotDays, const std::filesystem::path& stateFile, int gameFolderKind) {
    // The folders and the connection are set before reloadState is called, because gatherInput
    // copies them into what the worker reads.
    gameDir_ = gameFolder;
    snapshotDir_ = snapshotFolder;
    dataDir_ = airepair::aiRepairDataDir();
    workDir_ = dataDir_ / "work";
    pendingDir_ = dataDir_ / "pending";
    options_.snapshotMode = 1;
    options_.snapshotDays = repair::clampSnapshotDays(snapshotDays);
    testStore_ = airepair::aiRepairDataDirOverridden();
    // Dropped first, so that without a state file, or when the constructor below throws, the view
    // has no connection instead of one on the previous state file.
    connection_.reset();
    if (!testStore_ && !stateFile.empty()) {
        try {
            connection_ = std::make_shared<airepair::AiConnection>(stateFile);
        } catch (const std::exception& e) {
            // A failed connection is only reported: configure goes on without a client, and the
            // locally stored state is still shown.
            setStatusText(utf8(e.what()), ui::Warning);
        }
    }
    hasClient_ = connection_ != nullptr;
    declineButton_->Show(hasClient_);
    if (gameFolderKind < 0) gameFolderKind = gamedir::folderKind(gameDir_);
    legacy_ = gameFolderKind == gamedir::kLegacy;
    if (legacy_) {
        // Set before the reload, because stateRead uses the flag up. A later reloadState by itself
        // therefore fetches nothing.
        fetchAfterReload_ = true;
        reloadState();
        return;
    }
    // For other folder kinds the view is emptied here, since reloadState and stateRead return at
    // once while legacy_ is false and would leave the previous folder's entries standing.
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
    // ChangeValue sends no text event, so the handler that refreshes the buttons does not run and
    // updateButtons is called by hand.
    question_->ChangeValue(question);
    context_ = context;
    updateButtons();
    question_->SetFocus();
    question_->SetInsertionPointEnd();
}

// ---- the state

GatherInput AiRepairView::gatherInput() const {
    // Takes copies of the members on the GUI thread, so that the worker needs nothing from the
    // view.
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
    // Without the history, applyState leaves the earlier repairs as they are until the worker's
    // answer replaces them.
    quick.withHistory = false;
    applyState(*gatherAll(quick));
    readState(in);
}

// Both `in` and its paths are captured by value, because the gathering can run after the caller's
// object is gone. On failure the view keeps what it shows and only the status text changes.
void AiRepairView::readState(const GatherInput& in) {
    // A read under way read the state before this request: its answer is
    // dropped, and this one is read after it.
    reader_.request([in] { return gatherAll(in); },
                    [this](std::shared_ptr<aiview::StoreState> state) { stateRead(state); },
                    [this](const std::string& error) {
                        setStatusText(tr("The view could not be read again:") + " " + utf8(error), ui::Warning);
                    });
}

void AiRepairView::stateRead(const std::shared_ptr<aiview::StoreState>& state) {
    // A configure may have switched to another kind of folder while the worker was reading; its
    // answer must not fill the emptied view.
    if (!state || !legacy_) return;
    applyState(*state);
    if (fetchAfterReload_) {
        // Used up even when the conditions below do not hold, so each configure leads to one
        // attempt at most.
        fetchAfterReload_ = false;
        // waiting_ is the list applyState has just stored. Queued reports count as well: with no
        // waiting analysis but one queued report, fetchWaiting is still called, after this
        // callback has returned.
        if (connection_ && !changing() && !running_ && IsShownOnScreen() &&
            (!waiting_.empty() || state->queuedReports))
            CallAfter([this] { fetchWaiting(); });
    }
}

// Runs on the GUI thread, up to twice for each reload. Members are stored first and the controls
// follow between Freeze and Thaw, so the user sees one change; a return added in between would
// leave the view frozen.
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
    // The record is replaced only when one was loaded, so conversationLoaded_ has to be checked
    // before relying on it.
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
        // The check box is about to be hidden, and an open area could then no longer be closed by
        // the user. SetValue sends no event, so the area is hidden here directly.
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
    // Comes after the list has been filled, since there is nothing to select before.
    selectPendingSuggestion();
    Thaw();
}

// With both parts present, the message comes first and the notes start on a new line, all in the
// message's tone. Notes alone are shown muted, and with neither the control is hidden.
void AiRepairView::updateStatusLine() {
    wxString shown = statusText_;
    if (!statusText_.empty() && !storeNotes_.empty()) shown += "\n";
    shown += storeNotes_;
    ui::setToneColour(status_, statusText_.empty() ? ui::Muted : statusTone_);
    status_->SetLabel(shown);
    status_->Show(!shown.empty());
    // SetLabel has put back the unwrapped text, so it must be wrapped again.
    if (!shown.empty()) wrapTexts();
}

void AiRepairView::setStatusText(const wxString& text, int tone) {
    statusText_ = text;
    statusTone_ = tone;
    updateStatusLine();
}

void AiRepairView::wrapTexts() {
    // Subtracts the left and right margins that outer adds: a client width of 500 with unscaled
    // margins of 10 leaves 480.
    const int width = GetClientSize().GetWidth() - 2 * FromDIP(10);
    // Before the window has its first real size there is no width to wrap to.
    if (width < 1) return;
    // Wrap writes line breaks into the label itself. The full text is therefore set again each
    // time; otherwise the breaks for a narrow window would remain after it is widened.
    auto wrap = [width](wxStaticText* t, const wxString& label) {
        if (!t->IsShown()) return;
        t->SetLabel(label);
        t->Wrap(width);
    };
    // Must be put together exactly as in updateStatusLine, or resizing the window would change the
    // text.
    wxString shown = statusText_;
    if (!statusText_.empty() && !storeNotes_.empty()) shown += "\n";
    shown += storeNotes_;
    wrap(status_, shown);
    wrap(emptyHint_, tr("No suggestions yet. Describe the problem above, or choose Ask AI Repair on a finding under "
                        "Troubleshooting."));
    wrap(note_, noteText_);
    wrap(banner_, aiview::bannerText(pendingChange_));
    // Wrapping changes the heights of the texts, so the controls below them have to be moved.
    Layout();
}

bool AiRepairView::Layout() {
    // A sizer shares a height shorter than its least one among its
    // stretching controls below their least heights: the list would show a
    // part of a card, with what the repair does over the rest. The view
    // scrolls instead: its width follows the window, its height is the
    // window's or all it shows at its least heights, whichever is more.
    const int content = GetSizer() ? GetSizer()->CalcMin().GetHeight() : 0;
    // Setting the virtual size calls Layout again, and settingHeight_ sends that inner call
    // straight to the base class instead of round in a circle. With 520 pixels of content in a
    // window 400 high the view scrolls; with 300 the window's height is used. A width of 0 means
    // the window's own.
    if (!settingHeight_ && m_virtualSize != wxSize(0, content)) {
        // Shows or hides the scroll bar and lays the view out again.
        settingHeight_ = true;
        SetVirtualSize(0, content);
        settingHeight_ = false;
        return true;
    }
    return AiRepairPanel::Layout();
}

void AiRepairView::updateButtons() {
    // One task at a time: a change to the files keeps the service waiting too.
    const bool idle = !changing() && !running_;
    // Spaces and line breaks alone do not count as a question. Strip works on a copy, so the typed
    // text is not altered.
    analyseButton_->Enable(hasClient_ && legacy_ && idle && !question_->GetValue().Strip(wxString::both).empty());
    // Asks calling() instead of changing(), unlike the buttons that need `idle`.
    newButton_->Enable(!calling() && !running_);
    feedbackButton_->Enable(hasClient_ && idle);
    question_->Enable(legacy_);
    // Only fills an empty status line, so an earlier message is not overwritten. setStatusText
    // does not call updateButtons, so the two cannot call each other endlessly.
    if (!hasClient_ && statusText_.empty() && testStore_)
        setStatusText(tr("The AI service is not contacted in this run."), ui::Muted);
}

}  // namespace aiview
