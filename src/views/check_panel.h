#pragma once
// The Check view: the prerequisite and conflict checks of the installation in
// one list, worst first, with their details and download pages, and the
// repair of a repairable row after a preview, behind a safety snapshot. An
// earlier repair that did not finish shows a banner with "Restore...".
//
// The view's task runs one job at a time in the view's progress row with
// Cancel: a check run, a repair's preparation, the repair itself, a restore.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "repair/fix_plan.h"
#include "repair/fix_run.h"
#include "ui/view_task.h"
#include "views/check_texts.h"
#include "views/installation_context.h"

// The browser of "Open page", Enter and a double-click; while it holds a
// function that function gets the address instead (the GUI self-test).
void setCheckPageOpenerOverride(std::function<void(const wxString&)> opener);

class CheckPanel : public wxPanel, public InstallationView {
public:
    explicit CheckPanel(wxWindow* parent);
    ~CheckPanel() override;

    void setInstallation(const InstallationContext& context) override;
    // The look for a running game and the view's task (a check run too) have ended.
    bool isSettled() const override { return !task_->busy(); }
    const InstallationContext& installation() const { return installation_; }

    // Starts a check run; during a run asks for one more (the running one's
    // results are dropped); during a repair or a restore does nothing.
    void runChecks();

    // (running, errors, warnings) after every start and end of a run.
    std::function<void(bool, std::size_t, std::size_t)> onStateChanged;
    // A repair took a safety snapshot.
    std::function<void()> onSnapshotTaken;

    // The view's task runs: a repair being prepared or made, or a restore
    // (the look for a running game before it and a check run do not count).
    bool isBusy() const { return task_->busy() && !task_->looking() && !checking_; }
    bool isChecking() const { return checking_; }
    // Repair selected or Restore looks for a running game first.
    bool isLookingForGame() const { return task_->looking(); }
    int pendingRepairState() const { return pendingRepairState_; }
    const std::vector<checkview::TaggedResult>& results() const { return results_; }
    // Runs started since the view was made (for the tests).
    int runsStarted() const { return runsStarted_; }

    wxListCtrl* resultList() const { return list_; }
    wxButton* runButton() const { return runButton_; }
    wxButton* repairButton() const { return repairButton_; }
    wxButton* openPageButton() const { return openPageButton_; }
    wxButton* restoreButton() const { return restoreButton_; }
    wxStaticText* bannerLabel() const { return bannerText_; }
    wxStaticText* summaryLabel() const { return summary_; }
    wxStaticText* detailsLabel() const { return details_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }
    wxChoice* areaChoice() const { return area_; }
    wxCheckBox* showOkBox() const { return showOk_; }

    // Test seam: replaces the run of the checks (game folder, stop flag) ->
    // rows; empty: the real checks.
    std::function<std::vector<checkview::TaggedResult>(const std::filesystem::path&, const std::atomic<bool>&)>
        checksOverride;
    // Test seam: the free space the estimate reports (empty: the real one).
    std::function<void(fix::SnapshotEstimate&)> estimateOverride;
    // Test seam: the hooks (file layer) of a run's read of the folder's
    // change state; empty members: the system's.
    fix::Options stateReadHooks;

private:
    void buildControls();
    void fillResults();
    void onSelectionChanged();
    // What a check run hands to the view: its rows and the state of an
    // earlier repair, both read on the worker.
    struct CheckRun {
        std::vector<checkview::TaggedResult> results;
        int pendingState = 0;
    };
    // A check run of `gameDir` ended; nothing when it was cancelled.
    void checksDone(const std::filesystem::path& gameDir, std::optional<CheckRun> run);
    void busyChanged();
    void onOpenPage();
    void openRowPage(long row);
    void onFix();
    void onRestore();
    // After the look for a running game.
    void fixChecked(const Finding& finding);
    // The plan and the estimate are made: the preview, then the repair.
    void prepared(const wxString& problem, fix::Plan plan, fix::SnapshotEstimate estimate);
    void restoreChecked();
    void startRun();
    void runDone(const fix::RunResult& r);
    void restored(const fix::RestoreResult& r);
    void updateRestoreBanner();
    void wrapDetails();
    // Puts the banner's text into its label, wrapped beside "Restore...".
    void wrapBanner();
    const Finding* selectedFinding() const;
    void readPendingState();

    InstallationContext installation_;
    std::vector<checkview::TaggedResult> results_;
    // The game folder the rows are of.
    std::filesystem::path resultsFolder_;
    bool checking_ = false;
    bool rerunRequested_ = false;
    int pendingRepairState_ = 0;
    int runsStarted_ = 0;
    fix::Plan pendingPlan_;
    wxString detailsText_;
    // What the last repair or restore came to; leads the summary until the
    // next one or another game folder.
    wxString lastChange_;

    wxButton* runButton_ = nullptr;
    wxChoice* area_ = nullptr;
    wxCheckBox* showOk_ = nullptr;
    wxStaticText* summary_ = nullptr;
    wxListCtrl* list_ = nullptr;
    wxStaticText* details_ = nullptr;
    wxButton* repairButton_ = nullptr;
    wxButton* openPageButton_ = nullptr;
    ui::ProgressRow* progressRow_ = nullptr;
    wxStaticText* bannerText_ = nullptr;
    wxButton* restoreButton_ = nullptr;
    wxBoxSizer* bannerRow_ = nullptr;
    // Last: it goes (waiting for a running repair or restore) before what the task uses.
    std::unique_ptr<ui::ViewTask> task_;
};
