/*
 * Shows the suggested and the earlier repairs and lets the user save, remove or decline a
 * suggestion. A row number is also the index into suggestions_, checks_ and checked_, or into
 * history_ for the earlier list, so rows and data must keep the same order. The fill methods
 * rebuild the rows, and showSuggestion then derives the details, the note and the buttons from the
 * selection. Saving, removing and declining copy the suggestion, ask the user and leave the file
 * work to changeAndReload.
 */
#include "views/ai_repair_view.h"

#include "ui/text.h"

using ui::utf8;

namespace aiview {

void AiRepairView::fillSuggestions() {
    // Read before the rows are deleted, since the selection goes with them.
    const long selected = ui::selectedRow(suggestionList_);
    suggestionList_->Freeze();
    suggestionList_->DeleteAllItems();
    const std::int64_t now = nowSeconds();
    for (std::size_t i = 0; i < suggestions_.size(); ++i) {
        // A row whose check is not there yet is drawn without one. The sizes are compared first
        // because the check lists may be shorter than the suggestions.
        const bool checked = i < checked_.size() && i < checks_.size() && checked_[i];
        const aiview::SuggestionRow row = aiview::suggestionRow(suggestions_[i], now, checked ? &checks_[i] : nullptr);
        const long at = suggestionList_->InsertItem(static_cast<long>(i), row.cause);
        suggestionList_->SetItem(at, 1, row.risk);
        suggestionList_->SetItem(at, 2, row.changes);
        suggestionList_->SetItem(at, 3, row.state);
        // A negative tone means that the row keeps its normal look.
        if (row.rowTone >= 0) ui::setRowTone(suggestionList_, at, row.rowTone);
        if (row.textTone >= 0) ui::setRowTextTone(suggestionList_, at, row.textTone);
    }
    suggestionList_->Thaw();
    // Room for two whole cards where there are two, also in the smallest
    // window; more scroll.
    const int cards = std::min(suggestionList_->GetItemCount(), 2);
    // With FromDIP returning its argument and rows 60 high, two or more rows give 2 * 60 + 4 =
    // 124, while one row gives 64 and is raised to the floor of 76.
    const int height = std::max(FromDIP(76), cards * suggestionList_->rowHeight() + FromDIP(4));
    // The layout is redone when the height really changes, not at each refill.
    if (suggestionList_->GetMinSize().GetHeight() != height) {
        suggestionList_->SetMinSize(wxSize(-1, height));
        Layout();
    }
    // While an answer note stands no row is selected here, so the note is not pushed aside by a
    // suggestion.
    if (answerNoteFlag_ || suggestionList_->GetItemCount() == 0) return;
    // Keeps the row number if it still exists and takes the first row otherwise: with row 3
    // selected before and two rows left, row 0 is chosen.
    const long row = selected >= 0 && selected < suggestionList_->GetItemCount() ? selected : 0;
    suggestionList_->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                  wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

void AiRepairView::fillEarlierRepairs() {
    earlierList_->Freeze();
    earlierList_->DeleteAllItems();
    // Rows go in at the index of their entry, which selectedEarlierRepair relies on.
    for (std::size_t i = 0; i < history_.size(); ++i) {
        const aiview::EarlierRow row = aiview::earlierRow(history_[i]);
        const long at = earlierList_->InsertItem(static_cast<long>(i), row.when);
        earlierList_->SetItem(at, 1, row.change);
        earlierList_->SetItem(at, 2, row.files);
        earlierList_->SetItem(at, 3, row.undoable);
    }
    earlierList_->Thaw();
}

// Returns null without a valid selection. The pointer leads into suggestions_, so callers copy the
// suggestion before they ask the user or start a task.
const aiview::Suggestion* AiRepairView::selectedSuggestion() const {
    const long row = ui::selectedRow(suggestionList_);
    if (row < 0 || static_cast<std::size_t>(row) >= suggestions_.size()) return nullptr;
    return &suggestions_[static_cast<std::size_t>(row)];
}

// The pointer leads into history_ and is meant for use at once; onUndo keeps the id instead.
const repair::RepairHistoryEntry* AiRepairView::selectedEarlierRepair() const {
    const long row = ui::selectedRow(earlierList_);
    if (row < 0 || static_cast<std::size_t>(row) >= history_.size()) return nullptr;
    return &history_[static_cast<std::size_t>(row)];
}

// A plan that has not been checked is not usable, whatever its entry in checks_ says. The time
// also goes into the answer, so handlers ask again at the click and do not go by the button's
// state.
bool AiRepairView::selectionUsable() const {
    const long row = ui::selectedRow(suggestionList_);
    if (row < 0 || static_cast<std::size_t>(row) >= suggestions_.size()) return false;
    const auto i = static_cast<std::size_t>(row);
    return checked_[i] && airepair::isUsable(suggestions_[i], checks_[i].ok, nowSeconds());
}

// Redraws everything that depends on the selection. It also runs when the task changes, so the
// buttons follow changing() too.
void AiRepairView::showSuggestion() {
    const long row = ui::selectedRow(suggestionList_);
    const bool has = row >= 0 && static_cast<std::size_t>(row) < suggestions_.size();
    // Without a selection the index is 0 merely to have a value; each use below is guarded by
    // "has", so an empty list is not read.
    const auto i = static_cast<std::size_t>(has ? row : 0);
    // Gives the call below a check to refer to when no row is selected.
    static const repair::PlanCheck none;
    const aiview::SuggestionView v =
        aiview::suggestionView(has ? &suggestions_[i] : nullptr, has ? checks_[i] : none, has && checked_[i],
                               answerNote_, hasClient_, nowSeconds());
    // The selected card is scrolled into sight, also after the list's height
    // changes with what shows below it.
    if (has) {
        suggestionList_->EnsureVisible(row);
        // Deferred so that the layout changes made further down are in place. The selection is
        // read anew because it may have moved by then.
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

    // Showing the earlier repairs folds the whole suggestion area away, whatever the selection
    // says.
    const bool folded = showEarlier_->GetValue();
    const bool listShown = !folded && suggestionList_->GetItemCount() > 0;
    heading_->Show(!folded);
    note_->Show(!folded && !v.note.empty());
    suggestionList_->Show(listShown);
    emptyHint_->Show(!folded && suggestionList_->GetItemCount() == 0);
    details_->Show(!folded && !v.details.empty());

    repairButton_->Show(listShown);
    // Kept without the passing conditions, so onGameLookChanged can combine it with them later.
    repairEnabled_ = v.repairEnabled;
    const bool busy = changing();
    repairButton_->Enable(v.repairEnabled && !gameCheck_.running() && !busy);
    saveButton_->Show(listShown && v.saveShown);
    // Saving, removing and declining wait for a running change but not for the game look, as they
    // work on stored plans and not on the game's files.
    saveButton_->Enable(v.saveEnabled && !busy);
    removeButton_->Show(listShown && v.removeShown);
    removeButton_->Enable(v.removeShown && !busy);
    declineButton_->Show(listShown && v.declineShown);
    declineButton_->Enable(v.declineEnabled && !busy);
    wrapTexts();
    if (v.queueRefusal && has) {
        const std::string& planId = suggestions_[i].planId;
        // This method runs often for the same row. The list of refused plans makes sure that the
        // view queues one refusal for a plan and not one for each redraw.
        if (std::find(refusedPlans_.begin(), refusedPlans_.end(), planId) == refusedPlans_.end()) {
            refusedPlans_.push_back(planId);
            queueOutcome(aiapi::OutcomeReport::refused(planId, v.refusalCode));
        }
    }
}

void AiRepairView::showEarlierRepair() {
    const repair::RepairHistoryEntry* e = selectedEarlierRepair();
    earlierDetail_->SetLabel(e ? aiview::earlierRepairDetail(*e) : wxString());
    undoButton_->Enable(e && e->undoable && !gameCheck_.running() && !changing());
}

// Selects the plan that showResult remembered. The id is cleared even when no row matches, so a
// later reload does not suddenly move the selection.
void AiRepairView::selectPendingSuggestion() {
    if (pendingSelectPlan_.empty()) return;
    for (std::size_t i = 0; i < suggestions_.size(); ++i)
        if (suggestions_[i].planId == pendingSelectPlan_)
            suggestionList_->SetItemState(static_cast<long>(i), wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                          wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    pendingSelectPlan_.clear();
}

void AiRepairView::onShowEarlierRepairs() {
    // Both halves follow the same toggle: the earlier repairs appear here, and showSuggestion
    // hides the suggestions.
    inner_->Show(earlierArea_, showEarlier_->GetValue());
    showSuggestion();
    Layout();
}

void AiRepairView::onSaveForLater() {
    const long row = ui::selectedRow(suggestionList_);
    // The plan may have become unusable since the button was enabled.
    if (row < 0 || !selectionUsable()) return;
    const auto i = static_cast<std::size_t>(row);
    // The question and the worker use copies, as the lists may be reloaded meanwhile.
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
    // Taken after the user has agreed, so the approval does not carry the time of the click.
    const std::int64_t now = nowSeconds();
    changeAndReload<std::string>(
        tr("Saving the repair..."),
        [s, check, now, pendingDir] {
            repair::ApprovedPlan approved;
            std::string e;
            // The approval is written if it could be made. Either step reports through the same
            // string, and an empty string is what the end callback takes as success.
            if (repair::contract::approve(s.plan, check, now, approved, e)) repair::saveApproval(pendingDir, approved, e);
            return e;
        },
        trUtf8("The repair was not saved."),
        [this](std::string error) {
            if (error.empty()) {
                showStatus(tr("The repair was saved for later."));
            } else {
                showStatus(tr("The repair was not saved."));
                box(this, utf8(error), tr("The repair was not saved"), wxOK | wxICON_WARNING);
            }
        });
}

// Takes back an approval that was saved for later. The selection must have one, and the copy keeps
// its data through the question and the task.
void AiRepairView::onRemoveSaved() {
    const aiview::Suggestion* selected = selectedSuggestion();
    if (!selected || !selected->hasApproval) return;
    const aiview::Suggestion s = *selected;
    if (!askYesNo(this, tr("Remove the saved approval of this repair? Nothing in the game folder is changed."),
                  tr("AI Repair")))
        return;
    const std::filesystem::path pendingDir = pendingDir_;
    // A plan that was already carried out is not reported as cancelled.
    const bool report = hasClient_ && !s.carriedOut;
    changeAndReload<bool>(
        tr("Removing the saved repair..."),
        [s, pendingDir, report] {
            // If the approval cannot be discarded, nothing is reported and the received file stays
            // where it is.
            if (!repair::discardPending(pendingDir, s.planId)) return false;
            if (report) {
                // Queued through the free function because this runs on the worker, away from the
                // view.
                airepair::queueOutcome(airepair::outcomesDir(), aiapi::OutcomeReport::cancelled(s.planId));
                if (!s.receivedFile.empty()) airepair::removeStoreFile(s.receivedFile);
            }
            return true;
        },
        false,
        [](bool removed) {
            showStatus(removed ? tr("The saved repair was removed.") : tr("The saved repair could not be removed."));
        });
}

// Applies to a plan that came as a received file and has been neither approved nor carried out. A
// saved approval has to be removed with onRemoveSaved instead.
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
    // An unreadable plan can be declined too, but no report is queued for it.
    if (s.planReadable) queueOutcome(aiapi::OutcomeReport::cancelled(s.planId));
    changeAndReload<bool>(
        tr("Declining the repair plan..."),
        [s] {
            // With an error code, remove reports a failure through its result and does not throw
            // in the worker.
            std::error_code ec;
            return std::filesystem::remove(s.receivedFile, ec);
        },
        false,
        [this](bool) {
            showStatus(tr("The repair plan was declined."));
            // Sending is refused while a change runs, so the report queued above goes out from
            // this end callback.
            sendQueuedReports();
        });
}

}  // namespace aiview
