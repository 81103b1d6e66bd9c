/*
 * Checks the game folder, lists the findings, opens a finding's page and carries out previewed
 * repairs and restores. The work runs as jobs of one ViewTask, and the methods test its busy state
 * so that a check, a preparation, a repair and a restore do not overlap. A repair passes through
 * onFix, fixChecked, prepared, startRun and runDone, a restore through onRestore, restoreChecked
 * and restored; both end with a new check run. checksDone replaces results_ and refills the list,
 * whose rows refer back to results_ by index. lastChange_ carries the outcome of a repair or
 * restore into the summary of the checks that follow.
 */
#include "views/check_panel.h"

#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "foundation/procguard.h"
#include "foundation/status.h"
#include "foundation/message.h"
#include "game/compat.h"
#include "game/compat_table.h"
#include "install/conflict_checker.h"
#include "platform/openurl.h"
#include "platform/pathtext.h"
#include "repair/fix_planner.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/job_read.h"
#include "ui/mnemonics.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/severity.h"

using checkview::tr;

namespace {

using ui::utf8;

// Returned by reference, so that the setter below and openRowPage share one function object. While
// it is empty, pages open in the web browser.
std::function<void(const wxString&)>& pageOpener() {
    static std::function<void(const wxString&)> opener;
    return opener;
}

// Rows of the compatibility checks are tagged 0, rows of the conflict run 1. An exception does not
// lose what was found before it: the rows gathered so far stay and a failed-run row is added. Only
// the conflict run receives the stop flag; the compatibility checks run to their end.
std::vector<checkview::TaggedResult> runAllChecks(const std::filesystem::path& gameDir, const std::atomic<bool>& stop,
                                                  const std::function<void(const ui::Progress&)>& progress) {
    std::vector<checkview::TaggedResult> results;
    try {
        compat::Request request;
        request.gameFolder = gameDir;
        request.compatJson = compatJsonPath();
        for (const Finding& f : compat::runAll(request)) results.push_back({f, 0});
        ConflictChecker checker(gameDir);
        // The conflict run reports text alone, so done and total are passed on as 0.
        const ConflictCheckRun run =
            checker.runConflictChecks([&progress](const std::string& text) { progress({0, 0, text}); }, stop);
        for (const Finding& f : run.findings) results.push_back({f, 1});
        // A run can end with both findings and an error; the findings stay listed beside the
        // failed-run row.
        if (!run.error.isOk()) results.push_back(checkview::failedRunRow(fileops::describe(run.error)));
    } catch (const std::exception& e) {
        results.push_back(checkview::failedRunRow(e.what()));
    }
    return results;
}

using ui::messageBox;

// The preview of a repair: what the plan changes, the estimate of the safety
// snapshot, and Repair only when it can run.
class FixPreviewDialog : public wxDialog {
public:
    // Closes with wxID_OK only through the Repair button, which is hidden when the plan cannot run
    // and, where consent is needed, disabled until the box is ticked. The caller still tests the
    // same condition after the dialog has closed.
    FixPreviewDialog(wxWindow* parent, const wxString& problem, const fix::Plan& plan,
                     const fix::SnapshotEstimate& estimate)
        : wxDialog(parent, wxID_ANY, tr("Repair - preview"), wxDefaultPosition, wxDefaultSize,
                   wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
        auto D = [this](int n) { return FromDIP(n); };
        SetFont(ui::bodyFont(this));
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(new wxStaticText(this, wxID_ANY, tr("Problem: ") + problem), 0, wxLEFT | wxRIGHT | wxTOP, D(12));
        column->Add(new wxStaticText(this, wxID_ANY, tr("Planned changes in the game folder:")), 0,
                    wxLEFT | wxRIGHT | wxTOP, D(12));
        const std::string planText = fix::describePlan(plan);
        auto* text = new wxTextCtrl(this, wxID_ANY, utf8(planText), wxDefaultPosition, wxDefaultSize,
                                    wxTE_MULTILINE | wxTE_READONLY);
        text->SetFont(ui::monoFont(this));
        // The font is set first because GetCharHeight measures the control's current font. That
        // height is already in pixels, so only the fixed 14 goes through D().
        text->SetMinSize(wxSize(D(720), D(14) + checkview::previewLineCount(planText) * text->GetCharHeight()));
        column->Add(text, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(12));

        const bool canRun = checkview::previewCanRun(plan.hasWork(), estimate.ok, estimate.enough);
        auto* estimateText = new wxStaticText(this, wxID_ANY, checkview::estimateLine(fix::describeEstimate(estimate)));
        // An estimate that failed and one that finds too little room are both shown in the error
        // tone.
        ui::setToneColour(estimateText, estimate.ok && estimate.enough ? ui::Muted : ui::Error);
        estimateText->Wrap(D(720));
        column->Add(estimateText, 0, wxLEFT | wxRIGHT | wxTOP, D(12));

        // consent_ stays null when no consent is asked for, and the button logic below relies on
        // that.
        if (checkview::previewNeedsConsent(canRun, plan.needsConsent)) {
            consent_ = new wxCheckBox(this, wxID_ANY,
                                      tr("I chose this file myself and want to use it, although the program cannot "
                                         "tell where it comes from."));
            column->Add(consent_, 0, wxLEFT | wxRIGHT | wxTOP, D(12));
        }

        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->AddStretchSpacer();
        // With the standard ids wxDialog ends the modal loop itself, so neither button needs a
        // handler.
        repair_ = new wxButton(this, wxID_OK, tr("Repair"));
        auto* cancel = new wxButton(this, wxID_CANCEL, canRun ? tr("Cancel") : tr("Close"));
        buttons->Add(repair_, 0, wxRIGHT, D(8));
        buttons->Add(cancel, 0);
        column->Add(buttons, 0, wxEXPAND | wxALL, D(12));
        if (!canRun) {
            repair_->Disable();
            repair_->Hide();
        } else if (consent_) {
            // Repair follows the box both ways: taking the tick out again disables it.
            repair_->Disable();
            consent_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { repair_->Enable(consent_->IsChecked()); });
        }
        SetSizer(column);
        SetEscapeId(wxID_CANCEL);
        // Enter in the freshly opened dialog closes it without a change, since Cancel is the
        // default and also gets the focus below. Repair has to be chosen on purpose.
        SetDefaultItem(cancel);
        ui::assignMnemonics(this);
        ui::theme::styleWindowTree(this);
        // Fit comes after the last control, the captions and the styling, as they decide the size.
        // The result becomes the minimum, so the dialog can be enlarged but not shrunk below its
        // content.
        Fit();
        SetMinSize(GetSize());
        CentreOnParent();
        cancel->SetFocus();
    }
    ~FixPreviewDialog() override = default;

private:
    wxCheckBox* consent_ = nullptr;
    wxButton* repair_ = nullptr;
};

}  // namespace

// Passing an empty function brings the web browser back.
void setCheckPageOpenerOverride(std::function<void(const wxString&)> opener) { pageOpener() = std::move(opener); }

// The order matters: ViewTask needs the progress row that buildControls creates, and runChecks
// needs the task with its busy callback in place. Until setInstallation is called, the checks run
// against the placeholder folder.
CheckPanel::CheckPanel(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
    installation_.gameDir = noGameFolderPlaceholder();
    buildControls();
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    task_->onBusyChanged = [this] { busyChanged(); };
    runChecks();
}

CheckPanel::~CheckPanel() {
    // A check run is left to its worker and a preparation stops early; a
    // repair or a restore finishes what it began.
    task_->cancel();
    // The task goes while the child controls still exist, because its callbacks capture this and
    // use them. The children are destroyed later, in the base class destructor.
    task_.reset();
    onStateChanged = nullptr;
    onSnapshotTaken = nullptr;
}

void CheckPanel::buildControls() {
    auto D = [this](int n) { return FromDIP(n); };
    auto* column = new wxBoxSizer(wxVERTICAL);

    auto* row1 = new wxBoxSizer(wxHORIZONTAL);
    runButton_ = new wxButton(this, wxID_ANY, tr("Run checks"));
    row1->Add(runButton_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(10));
    wxArrayString areas;
    // The position in this list is what filterResults receives as the area: 0 for All, 1 for
    // Prerequisites, 2 for Conflicts. A change of order has to be made there too.
    for (const char* a : {"All", "Prerequisites", "Conflicts"}) areas.Add(tr(a));
    area_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, areas);
    area_->SetSelection(0);
    area_->SetName(tr("Area"));
    row1->Add(area_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(10));
    showOk_ = new wxCheckBox(this, wxID_ANY, tr("Show OK results too"));
    showOk_->SetValue(true);
    row1->Add(showOk_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(16));
    summary_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    row1->Add(summary_, 1, wxALIGN_CENTER_VERTICAL);
    column->Add(row1, 0, wxEXPAND | wxALL, D(10));

    // Single selection, because the details line, Open page and Repair work on one row.
    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    list_->SetName(tr("Check results"));
    list_->AppendColumn(tr("Status"), wxLIST_FORMAT_LEFT, D(70));
    list_->AppendColumn(tr("Area"), wxLIST_FORMAT_LEFT, D(110));
    list_->AppendColumn(tr("Check"), wxLIST_FORMAT_LEFT, D(300));
    list_->AppendColumn(tr("Details"), wxLIST_FORMAT_LEFT, D(460));
    ui::stretchColumn(list_, 3, 200);
    ui::showRowTips(list_);
    column->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, D(10));

    details_ = new wxStaticText(this, wxID_ANY, tr("Select a row for details."));
    column->Add(details_, 0, wxEXPAND | wxALL, D(10));

    auto* row4 = new wxBoxSizer(wxHORIZONTAL);
    repairButton_ = new wxButton(this, wxID_ANY, tr("Repair selected..."));
    repairButton_->SetToolTip(tr("Shows what would be changed first. Nothing is changed until you approve it, and a "
                                 "safety snapshot is always taken before."));
    openPageButton_ = new wxButton(this, wxID_ANY, tr("Open page"));
    openPageButton_->SetToolTip(
        tr("Opens the download page for the selected row in the web browser. Double-click and Enter do the same."));
    progressRow_ = new ui::ProgressRow(this);
    row4->Add(repairButton_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(10));
    row4->Add(openPageButton_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(10));
    row4->Add(progressRow_, 1, wxALIGN_CENTER_VERTICAL);
    repairButton_->Disable();
    openPageButton_->Disable();
    column->Add(row4, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));

    // The banner row starts hidden; updateRestoreBanner shows it when a check run has found an
    // unfinished change.
    bannerRow_ = new wxBoxSizer(wxHORIZONTAL);
    bannerText_ = new wxStaticText(this, wxID_ANY, wxString());
    restoreButton_ = new wxButton(this, wxID_ANY, tr("Restore..."));
    bannerRow_->Add(bannerText_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(10));
    bannerRow_->Add(restoreButton_, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(bannerRow_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));
    bannerText_->Hide();
    restoreButton_->Hide();
    restoreButton_->Disable();
    SetSizer(column);

    runButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { runChecks(); });
    area_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { fillResults(); });
    showOk_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { fillResults(); });
    list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { onSelectionChanged(); });
    list_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { onSelectionChanged(); });
    list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) { openRowPage(e.GetIndex()); });
    ui::onRowDoubleClick(list_, [this](long row) { openRowPage(row); });
    openPageButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onOpenPage(); });
    repairButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onFix(); });
    restoreButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onRestore(); });
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        // Skip lets the normal layout handle the event. The wrapping is put off with CallAfter, so
        // that it measures the widths that the new size has produced.
        e.Skip();
        if (!detailsText_.empty() || bannerText_->IsShown())
            CallAfter([this] {
                wrapBanner();
                wrapDetails();
                Layout();
            });
    });
}

void CheckPanel::setInstallation(const InstallationContext& context) {
    // "Repair made." and the like speak of the old folder, so they must not stand before the new
    // folder's counts. With the same folder the text is kept.
    if (context.gameDir != installation_.gameDir) lastChange_.clear();
    // Stored before runChecks, which reads the folder from here. If a repair or restore is under
    // way, runChecks does nothing now, and the check run at that job's end picks up the new
    // folder.
    installation_ = context;
    runChecks();
}

// ---- the check run

void CheckPanel::runChecks() {
    // A request during a run is only noted: checksDone sees the flag and starts again with the
    // folder set by then. Two folder changes during one run therefore lead to one new run, for the
    // last folder.
    if (checking_) {
        // The running one's rows are dropped: it is let go at once.
        rerunRequested_ = true;
        task_->cancel();
        return;
    }
    // Another job holds the task. A repair and a restore call runChecks themselves when they are
    // done.
    if (task_->busy()) return;
    const std::filesystem::path gameDir = installation_.gameDir;
    // The worker gets copies and must not capture this, since a run that was let go can outlive
    // the panel.
    auto seam = checksOverride;
    const fix::Options stateHooks = stateReadHooks;
    // Set before the start, so that button states worked out while the task starts already count
    // as checking.
    checking_ = true;
    rerunRequested_ = false;
    // The checks only read: Cancel, Esc and closing the window leave a run
    // that does not stop at once to its own worker.
    const bool started = task_->start<std::optional<CheckRun>>(
        tr("Checking..."),
        [gameDir, seam, stateHooks](ui::ViewTask::Job& job) {
            // Yields an empty optional when the run was let go, which checksDone takes as
            // cancelled.
            return ui::readOrAbandon<CheckRun>(
                job.cancel, [gameDir, seam, stateHooks, progress = job.progress](const std::atomic<bool>& stop) {
                    CheckRun run;
                    try {
                        // A run let go says nothing more: the row may show the next one.
                        const auto say = [&progress, &stop](const ui::Progress& p) {
                            if (!stop.load()) progress(p);
                        };
                        run.results = seam ? seam(gameDir, stop) : runAllChecks(gameDir, stop, say);
                    } catch (const std::exception& e) {
                        // runAllChecks turns its own exceptions into a row; this does the same for
                        // the seam.
                        run.results.push_back(checkview::failedRunRow(e.what()));
                    }
                    // Has its own try, so that a failure here keeps the findings. The state then
                    // counts as 0, no unfinished change.
                    try {
                        run.pendingState = fix::pendingChangeState(gameDir, stateHooks);
                    } catch (const std::exception&) {
                        run.pendingState = 0;
                    }
                    return run;
                });
        },
        [this, gameDir](std::optional<CheckRun> run) { checksDone(gameDir, std::move(run)); },
        [this, gameDir](const std::string& error) {
            // A failed job takes the same way as a finished one: its error becomes a row of the
            // list.
            CheckRun run;
            run.results.push_back(checkview::failedRunRow(error));
            checksDone(gameDir, std::move(run));
        });
    if (!started) {
        // Without this reset, later calls would only ask for a rerun of a run that does not exist,
        // and no check would start again.
        checking_ = false;
        busyChanged();
        showStatus(tr("Wait until the running check has finished."));
        return;
    }
    ++runsStarted_;
    summary_->SetLabel(tr("Checking..."));
    updateRestoreBanner();
    // The start is reported with zero counts; checksDone reports the end with the real ones.
    if (onStateChanged) onStateChanged(true, 0, 0);
}

void CheckPanel::checksDone(const std::filesystem::path& gameDir, std::optional<CheckRun> run) {
    // The rows belong to an outdated request and are dropped, even if the run was completed.
    // runChecks clears the flag and reports the new start, so no end is reported in between.
    if (rerunRequested_) {
        runChecks();
        return;
    }
    if (run) {
        // Replaced and sorted before fillResults, because the list's rows hold positions in the
        // sorted vector.
        results_ = std::move(run->results);
        pendingRepairState_ = run->pendingState;
        resultsFolder_ = gameDir;
        checkview::sortResults(results_);
    } else {
        showStatus(tr("Cancelled."));
        // The last run's rows stay when they are of this folder.
        if (resultsFolder_ != installation_.gameDir) {
            // Example: folder A was checked, the panel moves to folder B and B's run is cancelled.
            // A's rows would otherwise offer repairs that act on B.
            results_.clear();
            pendingRepairState_ = 0;
        }
    }
    fillResults();
    // These totals cover all results, whatever the area choice and the OK box hide from the list.
    std::size_t errors = 0, warnings = 0;
    checkview::countAll(results_, errors, warnings);
    if (onStateChanged) onStateChanged(false, errors, warnings);
    if (ui::selectedRow(list_) < 0) {
        detailsText_.clear();
        details_->SetLabel(tr("Select a row for details."));
    }
    updateRestoreBanner();
}

// Rebuilds the list from results_ without running a check, so the filter controls can call it at
// any time, also during a run.
void CheckPanel::fillResults() {
    const checkview::Filtered shown =
        checkview::filterResults(results_, area_->GetSelection(), showOk_->IsChecked());
    list_->Freeze();
    list_->DeleteAllItems();
    for (std::size_t index : shown.rows) {
        const Finding& f = results_[index].finding;
        const long row = list_->InsertItem(list_->GetItemCount(), views::severityText(f.severity));
        list_->SetItem(row, 1, wxString(f.area));
        list_->SetItem(row, 2, wxString(f.title));
        list_->SetItem(row, 3, wxString(f.detail));
        // The row number is no index into results_ once a filter hides something. With results 1
        // and 3 shown, row 0 stores 1 and row 1 stores 3.
        list_->SetItemData(row, static_cast<long>(index));
        ui::setRowTone(list_, row, views::severityTone(f.severity));
    }
    list_->Thaw();
    // The Check column is as wide as its longest title (within reason; a
    // longer one ends in an ellipsis and shows whole in the row's tip and
    // the details line). The Status and Area columns fit their short texts
    // (up to their first widths), so that a font wider than the one the
    // widths were chosen for leaves the title its room.
    if (list_->GetItemCount() > 0) {
        ui::setPreferredColumnWidth(list_, 0, ui::textColumnWidth(list_, 0, 48, 70));
        ui::setPreferredColumnWidth(list_, 1, ui::textColumnWidth(list_, 1, 48, 110));
    }
    ui::setPreferredColumnWidth(list_, 2, ui::textColumnWidth(list_, 2, 300, 560));
    // During a run the summary keeps its "Checking..." text. Otherwise the last outcome stands
    // before the counts.
    if (!checking_) {
        const wxString counts = checkview::summaryText(shown.errors, shown.warnings);
        summary_->SetLabel(lastChange_.empty() ? counts : lastChange_ + "  " + counts);
    }
    // Refilling drops the selection, so the details line and the buttons have to be brought up to
    // date.
    onSelectionChanged();
}

// Null without a selection or when the stored index is out of range. The pointer leads into
// results_ and is valid only until the next run replaces it; code that goes on later must copy the
// finding, as onFix does.
const Finding* CheckPanel::selectedFinding() const {
    const long row = ui::selectedRow(list_);
    if (row < 0) return nullptr;
    const auto index = static_cast<std::size_t>(list_->GetItemData(row));
    return index < results_.size() ? &results_[index].finding : nullptr;
}

void CheckPanel::onSelectionChanged() {
    if (const Finding* f = selectedFinding()) {
        detailsText_ = checkview::detailsText(*f);
        wrapDetails();
    } else if (!detailsText_.empty()) {
        // Runs only if a text was showing, which spares a needless layout.
        detailsText_.clear();
        details_->SetLabel(tr("Select a row for details."));
        Layout();
    }
    updateRestoreBanner();
}

// detailsText_ keeps the text without line breaks, so that each resize wraps the original and not
// an already wrapped label.
void CheckPanel::wrapDetails() {
    if (detailsText_.empty()) return;
    ui::setWrappedLabel(details_, detailsText_, 20);
    Layout();
}

void CheckPanel::wrapBanner() {
    if (pendingRepairState_ == 0) return;
    // The banner shares its row with "Restore...": it wraps beside it (the
    // margins, the gap and a little room to spare).
    const int reserve = 40 + ToDIP(restoreButton_->GetBestSize().GetWidth());
    // The reserve is in DIP, hence the ToDIP. Where 100 DIP are 150 pixels, a button 150 pixels
    // wide counts as 100 and keeps 140 back.
    ui::setWrappedLabel(bannerText_, checkview::bannerText(pendingRepairState_), reserve);
}

// The one place that sets the Repair, Open page and Restore buttons and the banner. Code that
// changes the selection, the busy state or the pending state has to call it afterwards.
void CheckPanel::updateRestoreBanner() {
    const checkview::ButtonStates s =
        checkview::buttonStates(selectedFinding(), checking_, task_ && task_->busy(), pendingRepairState_);
    repairButton_->Enable(s.repair);
    openPageButton_->Enable(s.openPage);
    const bool wasShown = bannerText_->IsShown();
    if (s.bannerShown) {
        // The caption comes before the wrapping, because wrapBanner measures the button's best
        // width.
        restoreButton_->SetLabel(checkview::restoreLabel(pendingRepairState_));
        wrapBanner();
        ui::setToneColour(bannerText_, checkview::bannerTone(pendingRepairState_));
    }
    bannerText_->Show(s.bannerShown);
    restoreButton_->Show(s.bannerShown);
    restoreButton_->Enable(s.restore);
    // The test of the earlier state covers a banner that has just disappeared: its space must be
    // given back as well.
    if (s.bannerShown || wasShown) {
        ui::assignMnemonics(this);
        Layout();
    }
}

// ---- opening a row's page

void CheckPanel::onOpenPage() { openRowPage(ui::selectedRow(list_)); }

void CheckPanel::openRowPage(long row) {
    // Also catches the negative row that stands for no selection.
    if (row < 0 || row >= list_->GetItemCount()) return;
    const auto index = static_cast<std::size_t>(list_->GetItemData(row));
    if (index >= results_.size()) return;
    const std::string& link = results_[index].finding.helpUrl;
    if (link.empty()) return;
    if (pageOpener()) {
        pageOpener()(utf8(link));
        return;
    }
    ui::openWebPageOrSay(this, link, tr("Open page"));
}

// ---- repairs

void CheckPanel::busyChanged() {
    // A check run has ended (its rows follow).
    if (!task_->busy()) checking_ = false;
    // With the task idle, checking_ has to be false by now, before the rows arrive: only then can
    // checksDone start a requested rerun and fillResults write the counts.
    runButton_->Enable(!task_->busy());
    updateRestoreBanner();
}

void CheckPanel::onFix() {
    const Finding* selected = selectedFinding();
    if (!selected || !fix::isKnownProblem(*selected) || task_->busy() || checking_) return;
    // Copied by value, as the step after the look for the game runs later, when results_ may have
    // been replaced.
    const Finding finding = *selected;
    const std::filesystem::path gameDir = installation_.gameDir;
    task_->lookThen(tr("Repair"), gameDir, [this, finding, gameDir] {
        // The folder changed or a run began while the game was looked for.
        if (task_->busy() || checking_ || installation_.gameDir != gameDir) return;
        fixChecked(finding);
    });
}

void CheckPanel::fixChecked(const Finding& finding) {
    const std::filesystem::path gameDir = installation_.gameDir, snapshotDir = installation_.snapshotDir;
    std::filesystem::path package;
    // A finding that names an expected host is repaired from a package the user picks. For others
    // the package path stays empty, which selects the plan that moves plugins.
    if (fix::hasExpectedHost(finding.repairArg)) {
        wxFileDialog choose(this,
                            wxString::Format(tr("Choose the package you downloaded from %s"),
                                             utf8(fix::expectedHost(finding.repairArg))),
                            wxString(), wxString(), tr("ZIP archives (*.zip)|*.zip"), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        const int answer = choose.ShowModal();
        // Leaving the file dialog ends the repair here; no work folder exists yet.
        if (answer != wxID_OK) return;
        package = platform::pathFromUtf8(choose.GetPath().utf8_string());
    }
    // The plan (a package is unpacked and checked) and the estimate of the
    // safety snapshot read the game folder: both run as the view's task.
    struct Prepared {
        // The plan may come with a work folder on disk. From here on, each way out must either
        // remove that folder or hand the plan on.
        fix::Plan plan;
        fix::SnapshotEstimate estimate;
        std::string error;
        bool cancelled = false;
    };
    const wxString estimating = tr("Estimating the safety snapshot...");
    const wxString problem(finding.title);
    task_->start<Prepared>(
        package.empty() ? estimating : tr("Checking the package..."),
        [gameDir, snapshotDir, finding, package, estimating](ui::ViewTask::Job& job) {
            Prepared p;
            try {
                p.plan = package.empty() ? fix::planMovePlugins(gameDir, finding)
                                         : fix::planFromPackage(gameDir, finding, package, fix::defaultWorkRoot(),
                                                                compatJsonPath());
                // A cancel during planning skips the estimate.
                if (!job.cancel.load()) {
                    job.progress({0, 0, estimating.utf8_string()});
                    p.estimate = fix::estimateSnapshot(gameDir, snapshotDir);
                }
            } catch (const std::exception& e) {
                p.error = e.what();
            }
            // An error wins over a cancel, so a failure is still reported if both occur. The flag
            // is read after the estimate, so a cancel during that step counts too.
            p.cancelled = p.error.empty() && job.cancel.load();
            // Cleared here because the finishing callback drops the plan in both cases. If
            // planning itself threw, the plan is still the empty one.
            if (!p.error.empty() || p.cancelled) fix::removeWorkFolder(p.plan);
            return p;
        },
        [this, problem](Prepared p) {
            if (p.cancelled) {
                showStatus(tr("Cancelled."));
                return;
            }
            if (!p.error.empty()) {
                messageBox(this, utf8(p.error), tr("Repair not made"), wxOK | wxICON_WARNING);
                return;
            }
            prepared(problem, std::move(p.plan), std::move(p.estimate));
        },
        [this](const std::string& error) { messageBox(this, utf8(error), tr("Repair not made"), wxOK | wxICON_WARNING); });
}

void CheckPanel::prepared(const wxString& problem, fix::Plan plan, fix::SnapshotEstimate estimate) {
    // Applied before the dialog, so that the preview and the test after it judge the same
    // estimate.
    if (estimateOverride) estimateOverride(estimate);
    int answer = wxID_CANCEL;
    {
        // The inner block destroys the dialog before the run starts.
        FixPreviewDialog preview(this, problem, plan, estimate);
        answer = preview.ShowModal();
    }
    const bool canRun = checkview::previewCanRun(plan.hasWork(), estimate.ok, estimate.enough);
    // The busy state is tested again because the modal dialog keeps handling events, so another
    // job may have begun meanwhile. A declined plan takes its work folder with it.
    if (answer != wxID_OK || !canRun || task_->busy() || checking_) {
        fix::removeWorkFolder(plan);
        return;
    }
    // The panel keeps the plan until runDone, which needs it to remove the work folder.
    pendingPlan_ = std::move(plan);
    startRun();
}

void CheckPanel::startRun() {
    const std::filesystem::path gameDir = installation_.gameDir, snapshotDir = installation_.snapshotDir;
    // The worker gets its own copy; pendingPlan_ stays with the GUI thread.
    const fix::Plan plan = pendingPlan_;
    const bool started = task_->start<fix::RunResult>(
        tr("Taking the safety snapshot..."),
        [gameDir, snapshotDir, plan](ui::ViewTask::Job& job) {
            fix::RunResult result;
            try {
                fix::Options options;
                options.progress = [&job](std::uint64_t done, std::uint64_t total, const std::string& text) {
                    // While the safety snapshot is taken its own step says what runs.
                    const SnapshotProgress p = SnapshotManager::currentProgress();
                    job.progress({done, total, p.running ? snapshotProgressText(p).utf8_string() : text});
                };
                // Points into the job, which is still there because fix::run returns before the
                // job ends.
                options.cancel = &job.cancel;
                result = fix::run(plan, gameDir, snapshotDir, options);
            } catch (const std::exception& e) {
                // An exception becomes an ordinary NotMade result, so runDone handles both
                // endings.
                result.outcome = fix::NotMade;
                result.message = e.what();
            }
            return result;
        },
        [this](fix::RunResult r) { runDone(r); },
        [this](const std::string& error) {
            fix::RunResult r;
            r.outcome = fix::NotMade;
            r.message = error;
            runDone(r);
        });
    if (!started) {
        // runDone will not be called for a run that did not start, so its cleanup is done here.
        fix::removeWorkFolder(pendingPlan_);
        pendingPlan_ = fix::Plan();
        return;
    }
    summary_->SetLabel(tr("Taking the safety snapshot..."));
}

void CheckPanel::runDone(const fix::RunResult& r) {
    // The work folder is removed whatever the outcome, and pendingPlan_ is emptied so that no
    // later step uses it.
    fix::removeWorkFolder(pendingPlan_);
    pendingPlan_ = fix::Plan();
    const bool made = r.outcome == fix::Made;
    const wxString text = utf8(fix::describeRunResult(r));
    // The summary says how the repair ended.
    lastChange_ = made ? tr("Repair made.") : tr("Repair not made.");
    summary_->SetLabel(lastChange_);
    showStatus(lastChange_);
    // Depends on the snapshot's name and not on success: a repair that was not made may still have
    // left a snapshot to list.
    if (!r.snapshotName.empty() && onSnapshotTaken) onSnapshotTaken();
    messageBox(this, text, made ? tr("Repair made") : tr("Repair not made"),
        wxOK | (made ? wxICON_INFORMATION : wxICON_WARNING));
    // Comes after the message has been closed. The new run refreshes the rows, and fillResults
    // puts lastChange_ before the counts.
    runChecks();
}

void CheckPanel::onRestore() {
    // Tested here and again after the look for the game, since a job or a folder change can come
    // in between.
    if (task_->busy() || checking_) return;
    const std::filesystem::path gameDir = installation_.gameDir;
    task_->lookThen(tr("Restore"), gameDir, [this, gameDir] {
        if (task_->busy() || checking_ || installation_.gameDir != gameDir) return;
        restoreChecked();
    });
}

void CheckPanel::restoreChecked() {
    const std::filesystem::path gameDir = installation_.gameDir;
    // No is the default answer, so Enter alone restores nothing.
    if (messageBox(this, checkview::restoreQuestion(pendingRepairState_), tr("Restore"),
            wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION) != wxID_YES)
        return;
    // The job's cancel flag and progress are not passed to fix::restore, in keeping with the
    // disabled Cancel button below.
    const bool started = task_->start<fix::RestoreResult>(
        tr("Restoring..."), [gameDir](ui::ViewTask::Job&) { return fix::restore(gameDir, fix::Options{}); },
        [this](fix::RestoreResult r) { restored(r); },
        [this](const std::string& error) {
            fix::RestoreResult r;
            r.ok = false;
            r.message = error;
            restored(r);
        });
    // A restore cannot stop half-way: the row's Cancel stays off.
    if (started) progressRow_->cancelButton()->Disable();
}

void CheckPanel::restored(const fix::RestoreResult& r) {
    lastChange_ = r.ok ? tr("Restored.") : tr("Not restored.");
    summary_->SetLabel(lastChange_);
    showStatus(lastChange_);
    messageBox(this, utf8(r.message), r.ok ? tr("Restored") : tr("Not restored"),
        wxOK | (r.ok ? wxICON_INFORMATION : wxICON_WARNING));
    // The new run reads the pending state again, and that decides whether the banner goes or
    // stays. It runs after a failed restore as well.
    runChecks();
}
