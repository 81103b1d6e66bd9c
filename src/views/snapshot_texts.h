#pragma once
// The Snapshots view's own logic without a window: the state, tone and
// buttons of its rows, the texts of its results, questions and help, the
// file chooser of single-file restores, the name of an imported archive, and
// the worker bodies of its tasks as plain functions of their inputs, the
// cancel flag and a progress callback.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <wx/string.h>

#include "repair/file_restore.h"
#include "repair/run_result.h"
#include "snapshots/profiles.h"
#include "snapshots/snaparchive.h"
#include "snapshots/snapshot_listing.h"
#include "snapshots/snapshot_manager.h"
#include "ui/text.h"

namespace snapview {

// A message id translated (UTF-8 catalogue to the toolkit's string).
using ui::tr;

// ---- rows, buttons, status line

// `beingTaken`: the store is taking this snapshot now (it is not yet complete,
// and not yet failed either).
wxString statusWord(const SnapshotRowInfo& row, bool beingTaken = false);
// The row's text tone (ui::Tone), or -1 for the default colour.
int rowTone(const SnapshotRowInfo& row, bool beingTaken = false);
// True when `row` is the snapshot that `progress` reports as being taken.
bool isBeingTaken(const SnapshotRowInfo& row, const SnapshotProgress& progress);
// True when any of `seen` reports `row` as being taken, or when another
// window or run holds its sign (SnapshotRowInfo::takingNow).
bool isBeingTaken(const SnapshotRowInfo& row, const std::vector<SnapshotProgress>& seen);
// "%Y-%m-%d %H:%M" in local time of a file time; empty for 0.
wxString createdText(std::uint64_t fileTime);

struct ButtonStates {
    bool create = true, compare = false, restore = false, remove = false, makeArchive = false,
         restoreFiles = false, checkFiles = false, cleanUp = true;
};
// A row being taken (by this program or another) can be neither used nor
// deleted until it has finished: its buttons are off.
ButtonStates buttonStates(bool rowSelected, bool selectedComplete, bool selectedBeingTaken = false);
// Why a row being taken has its buttons off (status line, Delete's tooltip).
wxString beingTakenHint();

struct CreatedRow {
    wxString name;
    wxString created;
    bool beingTaken = false;  // never the latest
};
wxString latestSnapshotText(const std::vector<CreatedRow>& rows);

wxString totalText(std::uint64_t diskShare);

// True when `folder` names another snapshot folder than `current` ("\" and
// "/" the same separator, runs of separators one, letter case counting).
bool isOtherFolder(const std::filesystem::path& current, const std::filesystem::path& folder);

// ---- texts of results and questions

struct LinesText {
    wxString title;
    wxString intro;
    std::vector<wxString> lines;
};

wxString createDoneText(const SnapshotReport& report);
// The lines window of an incomplete new snapshot (problems cut at 500).
LinesText incompleteSnapshotLines(const SnapshotReport& report);

wxString compareDoneText(const SnapshotDiff& diff);
std::vector<wxString> compareChoices(const std::vector<std::string>& names, const std::string& selected);
// The other side's label: "the game folder" for an empty name, else 'name'.
wxString compareLabel(const std::string& other);
bool compareFoundNothing(const SnapshotDiff& diff);
wxString compareSameText(const SnapshotDiff& diff, const std::string& name, const std::string& other);
// Added, removed and changed cut at 2000 each, problems at 200.
LinesText compareLines(const SnapshotDiff& diff, const std::string& name, const std::string& other);

wxString checkDoneText(const SnapshotCheck& check);
bool checkFoundNothing(const SnapshotCheck& check);
wxString checkWellText(const SnapshotCheck& check, const std::string& name);
LinesText checkLines(const SnapshotCheck& check, const std::string& name);
void appendFileList(std::vector<wxString>& lines, const wxString& title, const std::vector<std::string>& paths);

wxString deleteQuestion(const std::string& name, std::uint64_t files, std::uint64_t bytes);

// Clean up: the plan without the snapshots that mod profiles use.
struct CleanUpPlan {
    std::vector<std::string> remove;
    std::vector<std::string> keptForRestore;
    std::size_t keptForProfiles = 0;
};
CleanUpPlan keepProfileSnapshots(const PrunePlan& plan, const profiles::ProfileList& profiles);
wxString cleanUpQuestion(const CleanUpPlan& plan);  // names cut at 25
wxString cleanUpDoneText(std::uint64_t removed);

wxString restoreDoneText(const RestoreReport& report);
bool restoreUnfinished(const RestoreReport& report);
// The unfinished-restore notice as read after a restore or a profile switch:
// whether it is there, and whether the state that it names as saved before
// the change is there too (a complete snapshot) for its help to point at.
struct NoticeAfter {
    bool exists = false;
    bool savedState = false;
};
// Reads the notice and its saved state (on a worker: it waits on the disk).
NoticeAfter readNoticeAfter(const SnapshotManager& store);
// The box of a restore that did not finish; it promises the saved state only
// when there is one.
wxString restoreUnfinishedText(const RestoreReport& report, const NoticeAfter& notice);
// The result box's text (excluded paths cut at 10).
wxString restoreReportText(const RestoreReport& report);
bool restoreChangedSomething(const RestoreReport& report);
wxString restoreQuestion(const std::string& name, const std::filesystem::path& gameDir);
wxString otherInstallationQuestion(const std::string& name);

// ---- what is read off the window's thread before an action

// What the check before a restore of a snapshot read.
struct RestoreCheck {
    bool gameFolder = false;              // the game folder is there
    bool complete = false;                // the snapshot is complete
    std::int32_t otherInstallation = 0;   // as SnapshotManager::isOtherInstallation
};
enum class RestoreStep { NoGameFolder, Incomplete, Go };
// What follows the check: the box of a missing game folder, the box of an
// incomplete snapshot (only when `needComplete`), or the restore itself.
RestoreStep restoreStep(const RestoreCheck& check, bool needComplete);
// A snapshot of another installation is restored only after its question,
// and then with the restore allowed to take it.
bool asksOtherInstallation(std::int32_t otherInstallation);

// What the check before a clean-up read.
struct CleanUpCheck {
    bool planMade = false;
    PrunePlan plan;
    std::string planError;       // why the plan could not be made
    bool profilesRead = false;   // read only once there is a plan
    profiles::ProfileList profiles;
    std::string profilesError;
};
enum class CleanUpStep { Error, NothingToRemove, Ask };
struct CleanUpNext {
    CleanUpStep step = CleanUpStep::Error;
    std::string error;  // the error box's text
    CleanUpPlan plan;   // the snapshots to ask about
};
CleanUpNext cleanUpNext(const CleanUpCheck& check);

// What the check before a switch to a profile read.
struct SwitchCheck {
    std::string blocking;                // programs that keep the game folder busy
    bool found = false;                  // the profile is in the list that could be read
    std::int32_t otherInstallation = 0;  // of the profile's snapshot, when found
};
enum class SwitchStep { Blocked, AskOtherInstallation, Go };
SwitchStep switchStep(const SwitchCheck& check);

// What the help of an unfinished restore read, and its buttons: finishing
// needs the snapshot complete, going back the safety snapshot, and all that
// change something a view that runs no task.
struct HelpCheck {
    PendingRestore notice;
    bool snapshotComplete = false;
    bool safetyComplete = false;
};
struct HelpButtons {
    bool finish = false, goBack = false, mark = false;
};
HelpButtons helpButtons(const HelpCheck& check, bool busy);

// ---- archives

// One archive of the snapshot folder as read off the window's thread.
struct ArchiveEntry {
    std::filesystem::path path;
    bool statOk = false;  // its size and time could be read
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since 1970
};
// The cells of its row: file name, size, time made (local "%Y-%m-%d %H:%M");
// size and time empty when they could not be read.
struct ArchiveRow {
    wxString name, size, created;
};
ArchiveRow archiveRow(const ArchiveEntry& entry);
// The status line after deleting an archive, and whether its box shows.
struct ArchiveDeleted {
    wxString status;
    bool box = false;
};
ArchiveDeleted archiveDeleteResult(bool removed);

// ---- unfinished-restore help

wxString noticeLine(const PendingRestore& notice);
// The help text; failed files cut at 200.
wxString pendingHelpText(const PendingRestore& notice, const std::filesystem::path& snapshotFolder,
                         const std::vector<std::string>& failedFiles);
wxString noticeGameText(const std::string& game);

// ---- single files

struct FileChooser {
    std::vector<std::string> candidates;
    std::vector<wxString> rows;
    std::vector<std::vector<std::size_t>> groups;
};
FileChooser buildFileChooser(const SnapshotDiff& diff);
// The candidates of the chosen rows, each once, in ascending order.
std::vector<std::size_t> chosenCandidates(const FileChooser& chooser, const std::vector<int>& selections);
wxString shortHash(const std::string& sha256);
wxString oneFileQuestion(const repair::FileRestorePlan& plan, const std::string& name);
wxString filesQuestion(const repair::FilesRestorePlan& plan, const std::string& name);  // rows cut at 20

// ---- archives

wxString exportDoneText(const snaparchive::Result& result);
wxString archiveDoneText(const snaparchive::Result& result, bool import);
// The warning box's text of a failed archive task (problems cut at 10).
wxString archiveFailureText(const snaparchive::Result& result);
// The first free one of X, X_imported, X_imported_2, X_imported_3 ...
std::string importName(const std::string& name, const std::function<bool(const std::string&)>& taken);

// ---- what is not saved

std::vector<wxString> notSavedLines(const std::vector<std::filesystem::path>& ruleFiles);

// ---- worker bodies: each fills its record and returns the done text

using Progress = ProgressCallback;

wxString runCreate(SnapshotManager& store, const std::string& name, const Progress& progress,
                   const std::atomic<bool>& cancel, SnapshotReport& out);
// An empty `other` compares with the game folder.
wxString runCompare(SnapshotManager& store, const std::string& name, const std::string& other,
                    const Progress& progress, const std::atomic<bool>& cancel, SnapshotDiff& out);
// A standard exception of the check becomes `error` and the done text "Check files".
wxString runCheck(SnapshotManager& store, const std::string& name, const Progress& progress,
                  const std::atomic<bool>& cancel, SnapshotCheck& out, std::string& error);
wxString runRestore(SnapshotManager& store, const std::string& name, const RestoreOptions& options,
                    const Progress& progress, const std::atomic<bool>& cancel, RestoreReport& out);
wxString runCleanUp(SnapshotManager& store, const std::vector<std::string>& names, const Progress& progress,
                    const std::atomic<bool>& cancel, std::uint64_t& removed, std::vector<std::string>& failures);
wxString runExport(const std::filesystem::path& snapshotDir, const std::string& name, const Progress& progress,
                   const std::atomic<bool>& cancel, snaparchive::Result& out);
wxString runVerify(const std::filesystem::path& archive, const Progress& progress, const std::atomic<bool>& cancel,
                   snaparchive::Result& out);
wxString runImport(const std::filesystem::path& snapshotDir, const std::filesystem::path& archive,
                   const Progress& progress, const std::atomic<bool>& cancel, snaparchive::Result& out);

struct FileRestoreJob {
    std::filesystem::path gameDir;
    std::filesystem::path snapshotDir;
    std::string snapshot;
    std::vector<std::string> paths;  // one path: the one-file chain
    std::int32_t days = 30;
};
std::filesystem::path restoreWorkRoot();
wxString runPreviewOne(const FileRestoreJob& job, repair::FileRestorePlan& out);
wxString runPreviewMany(const FileRestoreJob& job, repair::FilesRestorePlan& out);
wxString runRestoreOne(const FileRestoreJob& job, const std::string& digest, repair::RunResult& out);
wxString runRestoreMany(const FileRestoreJob& job, const std::string& digest, repair::RunResult& out);

}  // namespace snapview
