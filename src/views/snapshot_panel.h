#pragma once
// The Snapshots view: the snapshots of the snapshot folder with their state
// and disk use, and every snapshot job (take, compare, check, delete, clean
// up, restore the folder or single files, archives) as one job of the view's
// ViewTask at a time, shown in its progress row with Cancel; the notice and
// help of a restore that did not finish.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "snapshots/snapshot_listing.h"
#include "snapshots/snapshot_manager.h"
#include "ui/reader.h"
#include "ui/view_task.h"
#include "views/installation_context.h"
#include "views/schedule_dialog.h"
#include <wx/window.h>

struct ProfileListing;
namespace snapview {
struct ArchiveEntry;
struct RestoreCheck;
struct CleanUpCheck;
struct HelpCheck;
}  // namespace snapview

class SnapshotPanel : public wxPanel, public InstallationView {
public:
    // Takes the snapshot engine of the window for good.
    SnapshotPanel(wxWindow* parent, std::unique_ptr<SnapshotManager> manager);
    ~SnapshotPanel() override;

    // The main window's side.
    void setInstallation(const InstallationContext& context) override;
    bool isSettled() const override { return !isListing() && !isReading(); }
    const InstallationContext& installation() const { return installation_; }
    SnapshotManager& manager() { return *manager_; }
    const std::filesystem::path& snapshotFolder() const { return manager_->snapshotDir; }
    void setSnapshotFolder(const std::filesystem::path& folder);
    // Reads the snapshot folder again on a worker; the list shows it when
    // the read is done (isListing() until then).
    void refreshList();
    bool isListing() const { return listing_; }
    void showOutsideProgress(const SnapshotProgress& progress);
    wxString latestSnapshotText() const;
    void showPendingRestoreHelp(const std::vector<std::string>& failedFiles);
    // A task (not a check) runs.
    bool isBusy() const { return busy_; }
    // A short check before an action is read as the view's job: the buttons
    // that start a task are off and Cancel drops it meanwhile.
    bool isChecking() const { return checking_; }
    // Some read off the window's thread (a check, the help's or the notice's)
    // has not answered yet.
    bool isReading() const;
    void setSaveFirstDefault(bool on) { saveFirstDefault_ = on; }
    void setRepairSnapshotDays(std::int32_t days) { repairSnapshotDays_ = days; }
    bool saveFirstDefault() const { return saveFirstDefault_; }
    std::int32_t repairSnapshotDays() const { return repairSnapshotDays_; }
    // Called at the end of every list refresh.
    std::function<void()> snapshotsChanged;
    // Asks the main window to show this view: a restore chosen in the help
    // about an unfinished restore shows its progress and Cancel here.
    std::function<void()> showThisView;

    // What a task does on the job's worker, with the job's cancel flag and
    // its progress; it returns the text of its end.
    using TaskWork = std::function<wxString(const std::atomic<bool>& cancel, const ProgressCallback& progress)>;
    // Starts `work` as the view's task, shown in the row with `status` (empty:
    // "Starting..."): its worker lists the snapshot folder again before it
    // reports, so the list is as it is then when the task's end is shown; then
    // `continuation` runs, unless the work threw (its text in a box). False
    // (nothing started) while a task or a check runs.
    bool startTask(TaskWork work, std::function<void()> continuation, const wxString& status = wxString());

    // Checks the game folder and the snapshot on a worker, then restores.
    void startRestore(const std::string& name, const RestoreOptions& options);
    std::string selectedSnapshot() const;
    void updatePendingRestoreNotice();
    // Reads the notice of a restore that did not finish on a worker; `then`
    // gets it on the window's thread unless the view moved on meanwhile. With
    // `removeSideFiles` the side files that restore left go first.
    void readPendingNotice(std::function<void(const PendingRestore&)> then, bool removeSideFiles = false);
    // The line of scheduled snapshots, read again on a worker; it keeps its
    // text until the read answers.
    void updateScheduleLine();

    // For the tests.
    wxListCtrl* list() const { return list_; }
    wxStaticText* statusLine() const { return statusText_; }
    wxStaticText* totalLine() const { return totalText_; }
    wxStaticText* scheduleLine() const { return scheduleText_; }
    wxStaticText* noticeLine() const { return noticeText_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }
    wxButton* cancelButton() const { return progressRow_->cancelButton(); }
    wxGauge* gauge() const { return progressRow_->gauge(); }
    // The sizes of the rows shown are being counted.
    bool countingSizes() const { return sizesReader_.running(); }

private:
    // What one read of the snapshot folder found.
    struct Listing {
        std::vector<std::string> names;
        std::vector<SnapshotRowInfo> rows;
        PendingRestore pending;
        std::string error;  // the folder could not be listed
        // This program's snapshot being taken, as seen before and after the
        // rows were read: a row read unfinished while it was being taken is
        // listed as such even when it ended before the rows are shown.
        std::vector<SnapshotProgress> taking;
        // The line of scheduled snapshots, read with the folder.
        ScheduleLineRead schedule;
        std::int32_t scheduleId = 0;
    };
    // `schedule` comes from startScheduleLineRead on the window's thread,
    // with its number from nextScheduleRead.
    static Listing readListing(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                               ScheduleLineRead schedule, std::int32_t scheduleId);
    std::int32_t nextScheduleRead() { return ++scheduleReads_; }
    // Shows what a read of the schedule found, unless a later read was shown.
    void showScheduleLine(const ScheduleLineRead& read, std::int32_t id);
    void showListing(const Listing& listing);
    // Forgets a read still to be shown (a task or an outside snapshot starts).
    void dropListing();
    void showPendingNotice(const PendingRestore& notice);

    // What a task's worker ends with.
    struct TaskEnd {
        wxString text;
        bool failed = false;
        std::string error;  // what the work threw
        Listing listing;    // the snapshot folder as it is at the end
    };
    void taskEnded(TaskEnd end, const std::function<void()>& continuation);
    // A check: runs `read` as the view's job (shown in the row with `status`)
    // and `then`, the function it returns, on the window's thread, unless the
    // view moved on meanwhile (another game or snapshot folder, Cancel). The
    // read runs on a worker of its own that nothing waits for: Cancel, Esc and
    // closing the window leave it behind. Refused (false) while a task or
    // another check runs; the buttons that start a task are off until it ends.
    bool checkThen(std::function<std::function<void()>()> read, const wxString& status = wxString());
    // The same for a small change (a removal, a dismissed notice): it is not
    // given up on Cancel, and closing the window waits for its end.
    bool changeThen(std::function<std::function<void()>()> change, const wxString& status = wxString());
    bool runThen(std::function<std::function<void()>()> work, const wxString& status, bool change);
    // Called when the job starts and ends.
    void busyChanged();
    // Answers still to come are dropped (the view moved on).
    void dropReads();
    // The running check is given up (Cancel, or the view moved on).
    void dropCheck();
    // Refused checks say so with the text of a running task.
    void checkRefused();
    // The check before restoring `name`, then `then` with what it read.
    void checkSnapshot(const std::string& name, bool readOther,
                       std::function<void(const snapview::RestoreCheck&)> then, const wxString& status = wxString());
    void restoreChecked(const std::string& name, const RestoreOptions& chosen, const snapview::RestoreCheck& check);
    void showHelp(const snapview::HelpCheck& check, const std::vector<std::string>& failedFiles);
    void startProfileTask(bool save, const std::string& name, bool allowOther);
    void cleanUpChecked(const snapview::CleanUpCheck& check);
    void noGameFolderBox();
    // Looks at the game folder on a worker (as a check), then runs `then`, or
    // says that there is no game folder.
    void gameFolderThen(std::function<void()> then);
    void profilesRead(const ProfileListing& listing);
    void archivesRead(const std::vector<snapview::ArchiveEntry>& archives);
    // "Mark as dealt with": the notice is removed and read again on a worker.
    void clearNotice();
    // False (after telling why) when a restore from the checked snapshot
    // cannot start: no game folder, or an incomplete snapshot.
    bool mayRestoreFrom(const snapview::RestoreCheck& check, const wxString& title);

    void buildControls();
    wxButton* addButton(wxWindow* parent, const char* label, void (SnapshotPanel::*handler)(wxCommandEvent&));
    void updateButtons();
    void setBusy(bool busy);
    void setSnapshotButtons(bool enable);
    void stopSizeWorker();
    void showStatusLine(const wxString& text);
    // The selected row is a snapshot being taken.
    bool selectedBeingTaken() const;

    void onRefresh(wxCommandEvent& event);
    void onSelectionChanged(wxListEvent& event);
    void onCharHook(wxKeyEvent& event);

    void onOpenFolder(wxCommandEvent& event);
    // Makes the folder if it is missing and opens it in the file manager, on
    // a worker.
    void openFolderOffThread(const std::filesystem::path& folder);
    void onWhatIsNotSaved(wxCommandEvent& event);
    void onNextSteps(wxCommandEvent& event);
    void onCreateSnapshot(wxCommandEvent& event);
    void onCompareSnapshot(wxCommandEvent& event);
    void onCheckSnapshot(wxCommandEvent& event);
    void onRestoreSnapshot(wxCommandEvent& event);
    void onDeleteSnapshot(wxCommandEvent& event);
    // After the count of the snapshot's files: the question, then the removal.
    void deleteCounted(const std::string& name, std::uint64_t files, std::uint64_t bytes);
    void onPruneSnapshots(wxCommandEvent& event);
    void onRestoreFile(wxCommandEvent& event);
    void onMakeArchive(wxCommandEvent& event);
    void onArchives(wxCommandEvent& event);
    void onProfiles(wxCommandEvent& event);
    void onSchedule(wxCommandEvent& event);
    void restoreFileFrom(const std::string& name, const std::string& path);
    void restoreFilesFrom(const std::string& name, const std::vector<std::string>& paths);
    void chooseFiles(const std::string& name, const SnapshotDiff& diff);
    bool warnWhenBusy();

    InstallationContext installation_;
    std::unique_ptr<SnapshotManager> manager_;

    wxStaticText* noticeText_ = nullptr;
    wxButton* nextStepsButton_ = nullptr;
    wxButton* openFolderButton_ = nullptr;
    wxTextCtrl* nameField_ = nullptr;
    wxListCtrl* list_ = nullptr;
    wxStaticText* statusText_ = nullptr;
    wxButton* createButton_ = nullptr;
    wxButton* compareButton_ = nullptr;
    wxButton* restoreButton_ = nullptr;
    wxButton* deleteButton_ = nullptr;
    ui::ProgressRow* progressRow_ = nullptr;
    std::unique_ptr<ui::ViewTask> task_;
    wxButton* makeArchiveButton_ = nullptr;
    wxButton* restoreFilesButton_ = nullptr;
    wxButton* checkFilesButton_ = nullptr;
    wxButton* cleanUpButton_ = nullptr;
    wxButton* archivesButton_ = nullptr;
    wxButton* profilesButton_ = nullptr;
    wxButton* scheduleButton_ = nullptr;
    std::int32_t repairSnapshotDays_ = 30;
    wxStaticText* scheduleText_ = nullptr;
    // The listing and the sizes of its rows, one snapshot at a time, are
    // read through readers: the newest wins and nothing waits for them.
    ui::Reader<Listing> listingReader_{this};
    ui::Reader<SnapshotSizes> sizesReader_{this};
    // Rows that another window or run is taking are watched (about every two
    // seconds, off the window's thread): once none is taken any more, the
    // list is read again.
    ui::Reader<bool> takingWatch_{this};
    int takingTicks_ = 0;
    void watchTaking();
    std::shared_ptr<std::atomic<bool>> stopSizes_;
    void countSizes(const std::filesystem::path& folder, std::vector<std::string> names, std::size_t next);
    void showSizes(const SnapshotSizes& sizes);
    wxStaticText* totalText_ = nullptr;
    std::uint64_t totalDiskShare_ = 0;
    bool busy_ = false;
    bool showingOutsideProgress_ = false;
    wxString scheduleFull_;  // the schedule's line before it is wrapped
    void wrapScheduleLine();
    bool saveFirstDefault_ = true;
    std::vector<wxString> createdTexts_;  // per row, for the latest-snapshot text
    std::vector<bool> takenRows_;        // per row: the snapshot being taken
    std::vector<SnapshotRowInfo> rows_;   // per row, as last read
    bool listing_ = false;
    // A new snapshot folder is made by the next listing, on its worker.
    bool makeFolder_ = false;
    std::int32_t scheduleReads_ = 0;
    std::int32_t scheduleShown_ = 0;
    // Reads beside the job, each the newest of its kind; nothing waits for
    // them. The notice of an unfinished restore for its line, the same for
    // the main window's question at start, the help's, the schedule's line,
    // and the making and opening of the snapshot folder.
    ui::Reader<PendingRestore> noticeReader_{this};
    ui::Reader<PendingRestore> pendingReader_{this};
    ui::Reader<snapview::HelpCheck> helpReader_{this};
    ui::Reader<ScheduleLineRead> scheduleReader_{this};
    ui::Reader<bool> openReader_{this};
    // The number of the running check; a check given up gets a new one, so
    // its answer is dropped.
    std::int32_t checkId_ = 0;
    bool checking_ = false;
    bool checkIsChange_ = false;  // the running check is a change (changeThen)
    // The status line before the job began, shown again when a check ends.
    wxString statusBeforeJob_;
};

// The dialog for long results: an introduction, the lines in a fixed-pitch
// field, "Copy to clipboard" and "Close".
void showLines(wxWindow* parent, const wxString& title, const wxString& intro, const std::vector<wxString>& lines);

// True when the snapshot belongs to this installation, its installation cannot
// be told (`otherInstallation` as read by SnapshotManager::isOtherInstallation),
// or the user confirms the warning.
bool confirmOtherInstallation(wxWindow* parent, std::int32_t otherInstallation, const std::string& name,
                              const wxString& caption);
