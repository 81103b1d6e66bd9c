/*
 * Shows the snapshots of one folder in a list and runs the work on them, from creating and
 * comparing to deleting and cleaning up, while the slow parts stay off the window's thread. Work
 * takes one of two ways through task_: runThen runs a check or a small change that answers with a
 * function for the window's thread, and startTask runs a long job, lists the folder on the same
 * worker and ends in taskEnded. checking_ marks the first way and busy_ the second, and neither
 * starts while the other is on. Listings reach the screen through showListing, which refills
 * rows_, takenRows_ and createdTexts_ in step with the control's rows and then starts the size
 * counts. Smaller reads have readers of their own and work on copies of the folders, so that a
 * change of folder on the window's thread does not reach into them.
 */
#include "views/snapshot_panel.h"

#include <algorithm>

#include <wx/choicdlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/wrapsizer.h>

#include "foundation/folder_mutex.h"
#include "foundation/helpers.h"
#include "foundation/procguard.h"
#include "platform/openurl.h"
#include "platform/pathtext.h"
#include "snapshots/ignore_rules.h"
#include "snapshots/profiles.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/job_read.h"
#include "ui/mnemonics.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/profile_schedule_texts.h"
#include "views/schedule_dialog.h"
#include "views/snapshot_dialogs.h"
#include "views/snapshot_texts.h"

using snapview::tr;
using ui::utf8;

namespace {

// The plain message boxes below go through this one name; confirmOtherInstallation builds its own
// dialog because it needs its own button labels.
constexpr auto& box = ui::messageBox;

// The path goes through UTF-8 because the narrow code page on Windows cannot hold every character
// a folder name may have.
wxString pathText(const std::filesystem::path& p) { return wxString::FromUTF8(platform::utf8OfPath(p)); }

// False when no file manager could be started for it.
bool openFolder(const std::filesystem::path& folder) {
    // A failure to make the folder is not looked at here: the answer of the opening call below is
    // what the caller gets.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return platform::openFolder(folder);
}

}  // namespace

// True means go on. An installation that needs no question passes at once; otherwise "No", shown
// as "Cancel", is the default button, so that pressing Enter by habit does not restore.
bool confirmOtherInstallation(wxWindow* parent, std::int32_t otherInstallation, const std::string& name,
                              const wxString& caption) {
    if (!snapview::asksOtherInstallation(otherInstallation)) return true;
    wxMessageDialog dialog(parent, snapview::otherInstallationQuestion(name), caption,
                           wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    dialog.SetYesNoLabels(tr("Restore anyway"), tr("Cancel"));
    return dialog.ShowModal() == wxID_YES;
}

// The order matters: buildControls makes progressRow_, which the task is given, and refreshList
// comes last because it ends in controls and callbacks that must exist by then.
SnapshotPanel::SnapshotPanel(wxWindow* parent, std::unique_ptr<SnapshotManager> manager)
    : wxPanel(parent, wxID_ANY), manager_(std::move(manager)) {
    buildControls();
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    task_->onBusyChanged = [this] { busyChanged(); };
    // Cancel gives a check up at once; a task stops at its next safe point.
    progressRow_->onCancel = [this] {
        if (checking_ && checkIsChange_) return;  // a change finishes what it began
        if (checking_) dropCheck();
        task_->cancel();
    };
    refreshList();
}

SnapshotPanel::~SnapshotPanel() {
    // A check is left behind at once; a task stops at its next safe point and
    // the window waits for it: a half-made change must finish.
    task_->cancel();
    // Goes before the other members: a job under way may still use manager_ through this panel, so
    // the panel must stay whole until the job is over.
    task_.reset();
    stopSizeWorker();
    // From here on no listing can call back into the owner, which may be closing as well.
    snapshotsChanged = nullptr;
}

// The label is the untranslated text, which tr looks up here, so callers pass the English words. A
// null handler leaves the button unbound for the caller to bind.
wxButton* SnapshotPanel::addButton(wxWindow* parent, const char* label,
                                   void (SnapshotPanel::*handler)(wxCommandEvent&)) {
    auto* button = new wxButton(parent, wxID_ANY, tr(label));
    if (handler) button->Bind(wxEVT_BUTTON, handler, this);
    return button;
}

// Makes the controls row by row from top to bottom. Windows get their place in the Tab order as
// they are created, so moving a creation line also moves the control for keyboard users, even
// where the sizers stay the same.
void SnapshotPanel::buildControls() {
    // Sizes are written for a screen at 100 % and scaled here: at 150 %, D(10) gives 15 pixels.
    auto D = [this](int n) { return FromDIP(n); };
    auto* column = new wxBoxSizer(wxVERTICAL);

    auto* row1 = new wxBoxSizer(wxHORIZONTAL);
    openFolderButton_ = addButton(this, "Open folder", &SnapshotPanel::onOpenFolder);
    openFolderButton_->SetToolTip(pathText(snapshotFolder()));
    row1->Add(openFolderButton_, 0, wxRIGHT, D(6));
    row1->Add(addButton(this, "What is not saved?", &SnapshotPanel::onWhatIsNotSaved), 0);
    column->Add(row1, 0, wxALL, D(10));

    auto* row2 = new wxBoxSizer(wxHORIZONTAL);
    noticeText_ = new wxStaticText(this, wxID_ANY, wxString());
    ui::setToneColour(noticeText_, ui::Error);
    row2->Add(noticeText_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
    nextStepsButton_ = addButton(this, "Next steps...", &SnapshotPanel::onNextSteps);
    row2->Add(nextStepsButton_, 0);
    column->Add(row2, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));

    auto* row3 = new wxBoxSizer(wxHORIZONTAL);
    row3->Add(new wxStaticText(this, wxID_ANY, tr("New snapshot:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    nameField_ = new wxTextCtrl(this, wxID_ANY, wxString());
    nameField_->SetHint(tr("Optional name, otherwise a timestamp"));
    nameField_->SetName(tr("New snapshot:"));
    row3->Add(nameField_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(8));
    createButton_ = addButton(this, "Create", &SnapshotPanel::onCreateSnapshot);
    createButton_->SetToolTip(tr("Files that have not changed are shared with the previous snapshot, so a new snapshot "
                                 "takes little space."));
    compareButton_ = addButton(this, "Compare...", &SnapshotPanel::onCompareSnapshot);
    restoreButton_ = addButton(this, "Restore...", &SnapshotPanel::onRestoreSnapshot);
    deleteButton_ = addButton(this, "Delete", &SnapshotPanel::onDeleteSnapshot);
    cleanUpButton_ = addButton(this, "Clean up...", &SnapshotPanel::onPruneSnapshots);
    cleanUpButton_->SetToolTip(tr("Removes old snapshots and keeps the newest ones, after showing which. Snapshots "
                                  "that an unfinished restore needs are kept."));
    auto* refresh = addButton(this, "Refresh", &SnapshotPanel::onRefresh);
    // The name field and "Create" have a row of their own, and the buttons
    // that work on the list the next one, so that everything fits the
    // smallest window.
    row3->Add(createButton_, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(row3, 0, wxEXPAND | wxLEFT | wxRIGHT, D(10));
    auto* row3b = new wxBoxSizer(wxHORIZONTAL);
    for (wxButton* b : {compareButton_, restoreButton_, deleteButton_, cleanUpButton_, refresh})
        row3b->Add(b, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    column->Add(row3b, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    // The buttons for one snapshot and the way to the archives, profiles and
    // schedule; where a wider font or a longer translation leaves them no room
    // in the smallest window, the last ones go on to a line of their own.
    auto* row4 = new wxWrapSizer(wxHORIZONTAL, wxREMOVE_LEADING_SPACES);
    restoreFilesButton_ = addButton(this, "Restore single files...", &SnapshotPanel::onRestoreFile);
    restoreFilesButton_->SetToolTip(tr("Restores one file that differs from the selected snapshot, after a preview. A "
                                       "safety snapshot of the file is taken first."));
    checkFilesButton_ = addButton(this, "Check files", &SnapshotPanel::onCheckSnapshot);
    checkFilesButton_->SetToolTip(tr("Reads every file in the selected snapshot and compares it with what was saved, so "
                                     "that a damaged or changed copy is found before it is needed. Nothing is "
                                     "changed."));
    makeArchiveButton_ = addButton(this, "Make archive", &SnapshotPanel::onMakeArchive);
    makeArchiveButton_->SetToolTip(tr("Makes a ZIP archive of the selected snapshot, with a SHA-256 manifest. The "
                                      "archive is checked before it is kept."));
    archivesButton_ = addButton(this, "Archives...", &SnapshotPanel::onArchives);
    archivesButton_->SetToolTip(tr("Shows the archives, and lets you verify or import one, or delete it."));
    profilesButton_ = addButton(this, "Profiles...", &SnapshotPanel::onProfiles);
    profilesButton_->SetToolTip(tr("Mod profiles: save the game folder as a profile, and switch between profiles."));
    scheduleButton_ = addButton(this, "Schedule...", &SnapshotPanel::onSchedule);
    scheduleButton_->SetToolTip(snapview::scheduleButtonTip());
    // Created among the buttons but placed in the bottom line further down, beside the total.
    scheduleText_ = new wxStaticText(this, wxID_ANY, wxString());
    scheduleText_->SetMinSize(wxSize(D(100), -1));  // its width is what the line leaves it
    // Each button keeps 6 DIP above it, the space between two lines, and 6 to
    // its right; a group ends with 10 more. Spacers, unlike borders, are
    // dropped at the start of a line.
    for (wxButton* b : {restoreFilesButton_, checkFilesButton_, makeArchiveButton_, archivesButton_, profilesButton_}) {
        row4->Add(b, 0, wxRIGHT | wxTOP, D(6));
        // Adds the wider gap after "Check files", "Archives..." and "Profiles...". Inside a pair
        // the gap is 6, as between "Make archive" and "Archives..."; after a pair it is 6 + 10 =
        // 16.
        if (b != restoreFilesButton_ && b != makeArchiveButton_) row4->AddSpacer(D(10));
    }
    row4->Add(scheduleButton_, 0, wxTOP, D(6));
    // The row should stand 10 below the one above it, and its buttons already bring 6 at their
    // top, so 4 are left to add.
    column->AddSpacer(D(10 - 6));
    column->Add(row4, 0, wxEXPAND | wxLEFT | wxRIGHT, D(10));

    auto* row5 = new wxBoxSizer(wxVERTICAL);
    // The job's row keeps its room while hidden: the list does not move
    // when a job starts or ends.
    progressRow_ = new ui::ProgressRow(this);
    row5->Add(progressRow_, 0, wxEXPAND | wxBOTTOM | wxRESERVE_SPACE_EVEN_IF_HIDDEN, D(4));
    // The label keeps the width the sizer gives it whatever text is set, and a text too long for
    // it loses its middle, so that both the start and the end of a message stay readable.
    statusText_ = new wxStaticText(this, wxID_ANY, tr("Ready."), wxDefaultPosition, wxDefaultSize,
                                   wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
    row5->Add(statusText_, 0, wxEXPAND);
    column->Add(row5, 0, wxEXPAND | wxALL, D(10));

    // With a single selection, selectedSnapshot and selectedBeingTaken can speak of the one
    // selected row.
    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    list_->SetName(tr("Snapshots"));
    // The order of these columns is fixed by number elsewhere: showListing fills 0, 1 and 5 and
    // puts dots in 2 to 4, showSizes fills 2 to 4, and names are read back from column 0. A column
    // put in between means changing those too.
    list_->AppendColumn(tr("Name"), wxLIST_FORMAT_LEFT, D(220));
    list_->AppendColumn(tr("Status"), wxLIST_FORMAT_LEFT, D(210));
    list_->AppendColumn(tr("Only in this"), wxLIST_FORMAT_RIGHT, D(100));
    list_->AppendColumn(tr("Contents"), wxLIST_FORMAT_RIGHT, D(100));
    list_->AppendColumn(tr("Files"), wxLIST_FORMAT_RIGHT, D(60));
    list_->AppendColumn(tr("Created"), wxLIST_FORMAT_LEFT, D(140));
    ui::stretchColumn(list_, 0, 170);
    ui::showRowTips(list_);
    column->Add(list_, 1, wxEXPAND | wxLEFT | wxRIGHT, D(10));

    // The total takes the width of its text (it is short, but longer in some
    // languages); the schedule's line takes the rest, wrapped to it, its
    // whole text also in its tooltip.
    totalText_ = new wxStaticText(this, wxID_ANY, wxString());
    ui::setToneColour(totalText_, ui::Muted);
    totalText_->SetToolTip(tr("Files that are the same in several snapshots are stored once (hard links). This is the "
                              "disk space all snapshots take together; \"Only in this\" is what removing one snapshot "
                              "frees."));
    // The schedule's line shares the bottom line with the total, where it has
    // room at the smallest window size; the button row has none to spare.
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->Add(totalText_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(16));
    bottom->Add(scheduleText_, 1, wxALIGN_CENTER_VERTICAL);
    column->Add(bottom, 0, wxEXPAND | wxALL, D(10));
    SetSizer(column);

    // Nothing is selected yet, so the buttons that need a snapshot start off; updateButtons turns
    // them on. "Create" and "Clean up..." need no selection and are left as they are.
    for (wxButton* b : {compareButton_, restoreButton_, deleteButton_, restoreFilesButton_, checkFilesButton_,
                        makeArchiveButton_})
        b->Disable();
    // Hidden until a read of the folder finds an unfinished restore; showPendingNotice then shows
    // both together.
    noticeText_->Hide();
    nextStepsButton_->Hide();

    // Both events are needed: a click on empty space takes the selection away without selecting
    // another row, and the buttons must go off then too.
    list_->Bind(wxEVT_LIST_ITEM_SELECTED, &SnapshotPanel::onSelectionChanged, this);
    list_->Bind(wxEVT_LIST_ITEM_DESELECTED, &SnapshotPanel::onSelectionChanged, this);
    // The hook sees a key before the focused child does, which lets Delete work on the list
    // without a handler on the control itself.
    Bind(wxEVT_CHAR_HOOK, &SnapshotPanel::onCharHook, this);
    // The schedule's line is wrapped to the new width first, since its number of lines decides the
    // height that the layout must give it.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        wrapScheduleLine();
        event.Skip();  // then laid out
    });
}

// ---- the main window's side

void SnapshotPanel::setInstallation(const InstallationContext& context) {
    installation_ = context;
    // Reads under way were started for the old game folder, and their answers would lead to
    // questions and restores for the wrong one. A context with the same folder leaves them
    // running.
    if (manager_->gameDir != context.gameDir) dropReads();
    manager_->gameDir = context.gameDir;
}

void SnapshotPanel::setSnapshotFolder(const std::filesystem::path& folder) {
    // A running task works with *manager_ on its worker, and replacing the manager further down
    // would destroy it under that task. So the folder stays as it is while busy_ is set.
    if (busy_ || !snapview::isOtherFolder(snapshotFolder(), folder)) return;
    dropReads();
    makeFolder_ = true;  // on the listing's worker: its drive may be asleep
    stopSizeWorker();
    // Checks and reads do not stand in the way of this: they were given copies of the paths and
    // build their own SnapshotManager.
    manager_ = std::make_unique<SnapshotManager>(manager_->gameDir, folder);
    openFolderButton_->SetToolTip(pathText(folder));
    refreshList();
}

// Ends the chain of size counts that countSizes runs. It may be called when no count is going on.
void SnapshotPanel::stopSizeWorker() {
    // The walk under way ends at its next file; its answer is dropped.
    if (stopSizes_) stopSizes_->store(true);
    // The walk still running holds its own reference to the flag, which stays true for it. The
    // next countSizes finds no flag and makes a new one that is false, so a new chain cannot set
    // an old walk going again.
    stopSizes_.reset();
    // Without this a late answer would put sizes into a list that may have been refilled, and
    // would start the next count of the old chain.
    sizesReader_.forget();
}

// Reads what showListing needs in one go and touches no member of the panel, because it runs on a
// worker: refreshList's reader or the end of a task. A failed list() is kept as text in the
// result; an exception from a later step goes on to the caller's error handler.
SnapshotPanel::Listing SnapshotPanel::readListing(const std::filesystem::path& gameDir,
                                                  const std::filesystem::path& snapshotDir, ScheduleLineRead schedule,
                                                  std::int32_t scheduleId) {
    Listing listing;
    const SnapshotManager store(gameDir, snapshotDir);
    // The progress is noted before and again after the rows are read. A snapshot that ends in
    // between is found in the first note and one that begins in between in the second, so
    // showListing can tell either from a failed one.
    listing.taking.push_back(SnapshotManager::currentProgress());
    try {
        listing.names = store.list();
    } catch (const std::exception& e) {
        // The folder could not be listed: no rows, and the reason instead.
        listing.error = e.what();
    }
    listing.rows = readSnapshotRows(store, listing.names);
    listing.taking.push_back(SnapshotManager::currentProgress());
    listing.pending = store.readPendingRestore();
    readScheduleLine(schedule);
    listing.schedule = std::move(schedule);
    listing.scheduleId = scheduleId;
    return listing;
}

void SnapshotPanel::refreshList() {
    // The folder may be slow (a sleeping disk, a network share): it is read
    // on a worker; the rows shown stay until the new ones come. A refresh
    // while a read is still going drops that read's answer for a new read.
    stopSizeWorker();
    listing_ = true;
    // The paths are copied here, on the window's thread, so the worker does not read manager_,
    // which may be replaced before it is done.
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    const bool make = makeFolder_;  // until a listing that made it answers
    const ScheduleLineRead schedule = startScheduleLineRead();
    const std::int32_t scheduleId = nextScheduleRead();
    listingReader_.request(
        [gameDir, folder, make, schedule, scheduleId] {
            if (make) {
                std::error_code ec;
                std::filesystem::create_directories(folder, ec);  // a failure shows in the listing
            }
            return readListing(gameDir, folder, schedule, scheduleId);
        },
        [this, make](const Listing& listing) {
            // Cleared once a listing that tried to make the folder has answered. If that read is
            // dropped for a newer one, the flag is still set and the newer read makes the folder.
            if (make) makeFolder_ = false;
            showListing(listing);
        },
        [this](const std::string& error) {
            // Even a read that failed outright goes through showListing, with no rows and the
            // reason, so the list does not go on showing the rows of an earlier read.
            Listing listing;
            listing.error = error;
            showListing(listing);
        });
}

// Forgetting the read also means that neither of its answers will come to clear listing_, so it is
// cleared here. Left set, it would keep watchTaking from ever looking.
void SnapshotPanel::dropListing() {
    listingReader_.forget();
    listing_ = false;
}

// Replaces the whole content of the view with one listing, on the window's thread. Row i of the
// control, rows_[i], takenRows_[i] and createdTexts_[i] describe the same snapshot afterwards, and
// other methods count on that.
void SnapshotPanel::showListing(const Listing& listing) {
    stopSizeWorker();
    listingReader_.forget();  // an older read's rows never follow these
    listing_ = false;
    // The total is built up again from zero as the sizes come in; without this a refresh would add
    // the same shares a second time.
    totalDiskShare_ = 0;
    totalText_->SetLabel(wxString());
    // The control is not redrawn between clearing and the last row, so the list does not flicker
    // while it is filled.
    list_->Freeze();
    list_->DeleteAllItems();
    createdTexts_.clear();
    takenRows_.clear();
    rows_ = listing.rows;
    // A snapshot that this program is taking (now, or while its row was
    // read) is listed as being taken, never as a failed one.
    std::vector<SnapshotProgress> taking = listing.taking;
    // A third look, at the moment of showing: a snapshot may have begun after the worker's second
    // one.
    taking.push_back(SnapshotManager::currentProgress());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const SnapshotRowInfo& info = rows_[i];
        const bool beingTaken = snapview::isBeingTaken(info, taking);
        takenRows_.push_back(beingTaken);
        const long row = list_->InsertItem(static_cast<long>(i), utf8(info.name));
        list_->SetItem(row, 1, snapview::statusWord(info, beingTaken));
        // Sizes take a walk through every file, so the three columns show dots until showSizes has
        // the numbers for that row.
        for (int c = 2; c <= 4; ++c) list_->SetItem(row, c, "...");
        const wxString created = snapview::createdText(info.created);
        list_->SetItem(row, 5, created);
        createdTexts_.push_back(created);
        const int tone = snapview::rowTone(info, beingTaken);
        if (tone >= 0) ui::setRowTextTone(list_, row, tone);
    }
    list_->Thaw();
    // The old selection went with the old rows, so this sets the buttons for the new content.
    // While a task, a check or outside progress is on, it leaves them off.
    updateButtons();
    showPendingNotice(listing.pending);
    // Comes after updateButtons, which may write to the same line, so that the reason for an empty
    // list is what stays there.
    if (!listing.error.empty()) showStatusLine(utf8(listing.error));
    showScheduleLine(listing.schedule, listing.scheduleId);
    if (snapshotsChanged) snapshotsChanged();
    countSizes(snapshotFolder(), listing.names, 0);
}

// Counts one snapshot at a time: the answer for names[next] is shown and then asks for next + 1.
// With three names it runs for 0, 1 and 2, and the call with 3 returns at once. An empty list ends
// the same way.
void SnapshotPanel::countSizes(const std::filesystem::path& folder, std::vector<std::string> names, std::size_t next) {
    if (next >= names.size()) return;
    // Made by the first call of a chain and shared by the later ones, so one store in
    // stopSizeWorker ends the count wherever it has got to.
    if (!stopSizes_) stopSizes_ = std::make_shared<std::atomic<bool>>(false);
    // The worker gets its own reference, because stopSizeWorker lets go of the member while the
    // walk may still be reading the flag.
    const std::shared_ptr<std::atomic<bool>> stop = stopSizes_;
    const std::string name = names[next];
    sizesReader_.request(
        [folder, name, stop] {
            SnapshotSizes sizes;
            sizes.name = name;
            snapshotSizes(folder / name, *stop, sizes);
            return sizes;
        },
        [this, folder, names, next](const SnapshotSizes& sizes) {
            showSizes(sizes);
            countSizes(folder, names, next + 1);
        });
}

// Finds the row by name, not by position, and leaves the list as it is when no row has that name.
void SnapshotPanel::showSizes(const SnapshotSizes& sizes) {
    const wxString name = utf8(sizes.name);
    for (long row = 0; row < list_->GetItemCount(); ++row) {
        if (list_->GetItemText(row, 0) != name) continue;
        list_->SetItem(row, 2, utf8(formatSize(sizes.onlyInThis)));
        list_->SetItem(row, 3, utf8(formatSize(sizes.contents)));
        list_->SetItem(row, 4, wxString::Format("%zu", static_cast<std::size_t>(sizes.files)));
        // Each answer adds its share, so the total grows while the counts run: shares of 300 MB
        // and 200 MB show first 300 MB, then 500 MB.
        totalDiskShare_ += sizes.diskShare;
        totalText_->SetLabel(snapview::totalText(totalDiskShare_));
        // A longer total leaves less width in the bottom line, so the schedule's text beside it is
        // wrapped again before the layout.
        wrapScheduleLine();
        Layout();
        return;
    }
}

// Gathers name, time and "being taken" for each row from what is on show, without a look at the
// disk. A row beyond the stored lists counts as having no time and not being taken.
wxString SnapshotPanel::latestSnapshotText() const {
    std::vector<snapview::CreatedRow> rows;
    for (long row = 0; row < list_->GetItemCount(); ++row) {
        const auto i = static_cast<std::size_t>(row);
        rows.push_back({list_->GetItemText(row, 0), i < createdTexts_.size() ? createdTexts_[i] : wxString(),
                        i < takenRows_.size() && takenRows_[i]});
    }
    return snapview::latestSnapshotText(rows);
}

void SnapshotPanel::showOutsideProgress(const SnapshotProgress& progress) {
    // The view's own task shows itself through task_ in the same row, and two writers would
    // overwrite each other.
    if (busy_) return;
    if (progress.running) {
        // Done on the first report of a snapshot, not on the later ones: without the flag each
        // report would stop the counts and start a new read for as long as the snapshot runs.
        if (!showingOutsideProgress_) {
            showingOutsideProgress_ = true;
            stopSizeWorker();
            // A read still under way may have looked before the snapshot
            // began: it is read again (the newest read wins), so the rows it
            // shows list the snapshot being taken. Its end reads again too.
            if (listing_) refreshList();
            // They stay off through listings that arrive meanwhile, because updateButtons returns
            // early while showingOutsideProgress_ is set.
            setSnapshotButtons(false);
        }
        // The row shows it unless a check has it; it has no Cancel here.
        if (task_->busy()) return;
        const wxString text = snapshotProgressText(progress);
        // Reached on the first report, and again when a check that held the row has ended while
        // the snapshot still runs. The row is then begun anew for the snapshot.
        if (!progressRow_->IsShown()) {
            progressRow_->begin(text);
            progressRow_->cancelButton()->Disable();
            statusText_->SetLabel(wxString());  // the row says it
        }
        const int percent = snapshotProgressPercent(progress);
        // A negative percentage stands for a share that is not known, so the bar moves without
        // showing one.
        if (percent < 0)
            progressRow_->gauge()->Pulse();
        else
            progressRow_->gauge()->SetValue(percent);
        // Reports often repeat the same text; the label and its tooltip are set when it differs,
        // which spares a redraw each time.
        if (progressRow_->statusLine()->GetLabel() != text) {
            progressRow_->statusLine()->SetLabel(text);
            progressRow_->statusLine()->SetToolTip(text);
        }
    } else if (showingOutsideProgress_) {
        // Must be cleared before updateButtons below, which does nothing while it is set and would
        // leave the buttons off.
        showingOutsideProgress_ = false;
        if (!task_->busy()) progressRow_->end();
        statusText_->SetLabel(tr("Ready."));
        // The new snapshot's row still says that it is being taken, and its sizes were not
        // counted; a new read brings both up to date.
        refreshList();
        updateButtons();
    } else {
        watchTaking();
    }
}

// Looks after rows that were being taken when they were read although this program reports no
// snapshot running. Nothing tells the view when such a snapshot ends, so it asks the disk now and
// then and refreshes the list when it is over.
void SnapshotPanel::watchTaking() {
    // Looks at the eighth call at the earliest. The counter is reset after this test, so when a
    // read is in the way at call 8 the look is made up for at call 9 or as soon as the read is
    // over, not eight calls later.
    if (++takingTicks_ < 8 || listing_ || takingWatch_.running()) return;
    takingTicks_ = 0;
    std::vector<std::filesystem::path> taken;
    for (const SnapshotRowInfo& row : rows_)
        if (!row.complete && row.takingNow) taken.push_back(snapshotFolder() / row.name);
    if (taken.empty()) return;
    takingWatch_.request(
        [taken] {
            // One snapshot still being taken is enough to wait on: with two such rows the list is
            // read again after both have ended.
            for (const std::filesystem::path& folder : taken)
                if (snapshotBeingTaken(folder)) return true;
            return false;
        },
        [this](bool stillTaken) {
            // A refresh that began while this look was under way brings the new state itself, so
            // no second one is started.
            if (!stillTaken && !listing_) refreshList();
        });
}

// ---- buttons and the busy state

void SnapshotPanel::setSnapshotButtons(bool enable) {
    // These are the buttons that go off together while a job or an outside snapshot runs. The ones
    // for the folder, the archives, the profiles, the schedule and "Refresh" are not among them.
    for (wxButton* b : {createButton_, compareButton_, restoreButton_, deleteButton_, makeArchiveButton_,
                        restoreFilesButton_, checkFilesButton_, cleanUpButton_})
        b->Enable(enable);
}

// Sets the buttons for the selected row. It works from rows_ and takenRows_ as last shown and does
// not read the disk, so it is cheap enough for each change of selection.
void SnapshotPanel::updateButtons() {
    // While one of these is on, the buttons stay off whatever is selected. The code that ends such
    // a state has to clear its flag first and then call this again, as busyChanged and
    // showOutsideProgress do.
    if (busy_ || showingOutsideProgress_ || checking_ || task_->busy()) return;
    const std::string name = selectedSnapshot();
    bool complete = false, beingTaken = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].name != name) continue;
        complete = rows_[i].complete;
        beingTaken = i < takenRows_.size() && takenRows_[i];
    }
    const snapview::ButtonStates s = snapview::buttonStates(!name.empty(), complete, beingTaken);
    // Why the buttons of a row being taken are off; the store refuses it too.
    const wxString hint = snapview::beingTakenHint();
    // The reason goes to the tooltip and the status line. When the selection moves on, the line
    // goes back to "Ready." if it still holds this hint, so another message written meanwhile is
    // not lost.
    deleteButton_->SetToolTip(beingTaken ? hint : wxString());
    if (beingTaken)
        showStatusLine(hint);
    else if (statusText_->GetLabel() == hint)
        showStatusLine(tr("Ready."));
    createButton_->Enable(s.create);
    compareButton_->Enable(s.compare);
    restoreButton_->Enable(s.restore);
    deleteButton_->Enable(s.remove);
    restoreFilesButton_->Enable(s.restoreFiles);
    makeArchiveButton_->Enable(s.makeArchive);
    checkFilesButton_->Enable(s.checkFiles);
    cleanUpButton_->Enable(s.cleanUp);
}

// Called when the job begins or ends. The status line is emptied for the job and its text kept; an
// empty line is not stored, so a second call during the same job does not lose the text kept by
// the first.
void SnapshotPanel::busyChanged() {
    if (task_->busy()) {
        // The job's progress is in its row; the line below says nothing meanwhile.
        if (!statusText_->GetLabel().empty()) statusBeforeJob_ = statusText_->GetLabel();
        statusText_->SetLabel(wxString());
        setSnapshotButtons(false);
        return;
    }
    // A check's end puts the line back; a task's end says how it ended.
    if (!busy_ && statusText_->GetLabel().empty())
        statusText_->SetLabel(statusBeforeJob_.empty() ? tr("Ready.") : statusBeforeJob_);
    // Dropped at the end of the job, so that a later one cannot bring back a line from before this
    // one.
    statusBeforeJob_.clear();
    if (showingOutsideProgress_) return;
    updateButtons();
}

// Empty when no row is selected. The text of column 0 is the snapshot's name as inserted by
// showListing, so it can be compared with rows_ and handed to the store.
std::string SnapshotPanel::selectedSnapshot() const {
    const long row = ui::selectedRow(list_);
    return row < 0 ? std::string() : list_->GetItemText(row, 0).utf8_string();
}

// Runs then on the window's thread if the game folder is there, or else asks the user to choose
// one. The look at the disk is made as a check, since a sleeping drive would hold up the window.
void SnapshotPanel::gameFolderThen(std::function<void()> then) {
    const std::filesystem::path gameDir = manager_->gameDir;
    const bool started = checkThen([this, gameDir, then = std::move(then)]() -> std::function<void()> {
        std::error_code ec;
        // An error while looking, such as a drive that is gone, counts as no folder because the
        // form with an error code does not throw. The test for an empty path catches a folder that
        // was not set.
        const bool there = !gameDir.empty() && std::filesystem::is_directory(gameDir, ec);
        return [this, there, then] {
            if (there)
                then();
            else
                noGameFolderBox();
        };
    });
    if (!started) checkRefused();
}

void SnapshotPanel::showStatusLine(const wxString& text) { statusText_->SetLabel(text); }

void SnapshotPanel::onSelectionChanged(wxListEvent&) { updateButtons(); }

void SnapshotPanel::onCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_DELETE && event.GetModifiers() == wxMOD_NONE) {
        wxWindow* focus = wxWindow::FindFocus();
        // The focus may sit on the list or on a window inside it, as some platforms build the
        // control from several. Elsewhere, such as in the name field, Delete goes on to the
        // control that has the focus.
        if (focus && (focus == list_ || focus->GetParent() == list_)) {
            // The key does what the button would: where the button is off, no deletion starts,
            // which keeps the key from getting past a running job.
            if (deleteButton_->IsEnabled()) {
                wxCommandEvent click;
                onDeleteSnapshot(click);
                return;
            }
            // The key follows the button; on a row being taken it says why.
            if (selectedBeingTaken()) {
                showStatusLine(snapview::beingTakenHint());
                return;
            }
        }
    }
    // Without Skip the hook would swallow the key, and typing and moving about in the view would
    // stop working.
    event.Skip();
}

// Tells whether the selected row is a snapshot still being made, by the position shared between
// the list, rows_ and takenRows_. A row beyond either vector gives false.
bool SnapshotPanel::selectedBeingTaken() const {
    const long row = ui::selectedRow(list_);
    if (row < 0) return false;
    const auto i = static_cast<std::size_t>(row);
    return i < rows_.size() && i < takenRows_.size() && takenRows_[i] && !rows_[i].complete;
}

void SnapshotPanel::onRefresh(wxCommandEvent&) { refreshList(); }

// ---- the view's job

bool SnapshotPanel::startTask(TaskWork work, std::function<void()> continuation, const wxString& status) {
    // Runs work on the worker, lists the folder there and then calls continuation on the window's
    // thread. False means that nothing was started. The continuation also runs after a cancelled
    // job, as long as work returned normally, so each one must look at its own result for that;
    // after an exception it does not run.
    if (busy_ || checking_ || task_->busy()) return false;
    stopSizeWorker();
    dropListing();  // the task's end brings the list as it is then
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    const ScheduleLineRead schedule = startScheduleLineRead();
    const std::int32_t scheduleId = nextScheduleRead();
    // Set before the start, so that whatever the start sets off already finds the view busy. If
    // the start is refused it is taken back below.
    busy_ = true;
    const bool started = task_->start<TaskEnd>(
        status.empty() ? tr("Starting...") : status,
        [work = std::move(work), gameDir, folder, schedule, scheduleId](ui::ViewTask::Job& job) {
            // What happened and the new listing travel back together, so the view does not show
            // the end of a task beside an old list.
            TaskEnd end;
            const ProgressCallback progress = [&job](std::uint64_t done, std::uint64_t total,
                                                     const std::string& text) { job.progress({done, total, text}); };
            try {
                end.text = work(job.cancel, progress);
            } catch (...) {
                // Whatever work throws is turned into text here. If it left this function, the
                // listing below would be skipped, and after a failure the state of the folder
                // matters most.
                end.failed = true;
                end.error = ui::readErrorText(std::current_exception());
            }
            // The list is read on this worker before the end is reported: it
            // is up to date when the task's end is shown.
            end.listing = readListing(gameDir, folder, schedule, scheduleId);
            return end;
        },
        [this, continuation = std::move(continuation)](TaskEnd end) { taskEnded(std::move(end), continuation); },
        [this](const std::string& error) {
            // The folder could not be listed again either: it is read anew.
            busy_ = false;
            busyChanged();
            showStatusLine(tr("Error."));
            refreshList();
            box(this, utf8(error), tr("Snapshots"), wxOK | wxICON_ERROR);
        });
    if (!started) {
        // Puts back what was changed for the start: the listing was dropped above, so without a
        // new read the list could stay as it was before.
        busy_ = false;
        showStatusLine(tr("Error."));
        refreshList();
    }
    return started;
}

// The window's side of a finished task. busy_ goes first, because showListing, updateButtons and a
// continuation that starts another task all look at it.
void SnapshotPanel::taskEnded(TaskEnd end, const std::function<void()>& continuation) {
    busy_ = false;
    busyChanged();
    if (end.failed) {
        showStatusLine(tr("Error."));
        // Shown before the message box, which is modal: the list behind it is already the new one.
        showListing(end.listing);
        box(this, utf8(end.error), tr("Snapshots"), wxOK | wxICON_ERROR);
        // A task that failed may have left a restore unfinished. The notice read after the failure
        // decides whether help is offered, whichever task it was.
        if (end.listing.pending.exists) showPendingRestoreHelp({});
        return;
    }
    showStatusLine(end.text);
    showStatus(end.text);
    showListing(end.listing);
    // Comes last, since it may open a dialog or start the next task and would otherwise do so over
    // an old list.
    if (continuation) continuation();
}

// True tells the caller to stop, and the user has then been told why. A check that was given up
// still counts until its job has ended.
bool SnapshotPanel::warnWhenBusy() {
    if (!busy_ && !checking_ && !task_->busy()) return false;
    box(this, tr("Wait until the running snapshot task has finished."), tr("Snapshots"), wxOK | wxICON_INFORMATION);
    return true;
}

// ---- reads off the window's thread

bool SnapshotPanel::isReading() const {
    // The first part also covers a check already dropped whose job has not ended: checking_ is
    // false by then, but task_ is still busy. A long task does not count as reading, nor do the
    // listing, the size counts and the watch on rows being taken.
    return (task_->busy() && !busy_) || checking_ || noticeReader_.running() || pendingReader_.running() ||
           helpReader_.running() || scheduleReader_.running() || openReader_.running();
}

// The function given runs on the worker and returns another, which runs on the window's thread.
// What touches the disk belongs in the first and what touches controls in the second. False means
// that nothing ran.
bool SnapshotPanel::checkThen(std::function<std::function<void()>()> read, const wxString& status) {
    return runThen(std::move(read), status, false);
}

// As checkThen, for work that writes: it cannot be cancelled, and closing the view waits for it.
bool SnapshotPanel::changeThen(std::function<std::function<void()>()> change, const wxString& status) {
    return runThen(std::move(change), status, true);
}

bool SnapshotPanel::runThen(std::function<std::function<void()>()> read, const wxString& status, bool change) {
    if (busy_ || checking_ || task_->busy()) return false;
    // Each run has its own number, so that an answer can tell whether it is still the one waited
    // for.
    const std::int32_t id = ++checkId_;
    checking_ = true;
    checkIsChange_ = change;
    using Then = std::function<void()>;
    const bool started = task_->start<std::optional<Then>>(
        status,
        [read = std::move(read), change](ui::ViewTask::Job& job) -> std::optional<Then> {
            // A change finishes what it began: closing waits for it.
            if (change) return read();
            // A check is a read: Cancel or closing leaves it behind.
            return ui::readOrAbandon<Then>(job.cancel, [read](const std::atomic<bool>&) { return read(); });
        },
        [this, id](std::optional<Then> then) {
            // Both tests are needed. Say check 4 is dropped, which makes the number 5, and a new
            // one starts as 6: checking_ is true again when the answer of 4 arrives, and the
            // number alone shows that it is too old.
            if (id != checkId_ || !checking_) return;  // given up
            // Must come before the answer is run: it often calls startTask, which refuses while
            // checking_ is set.
            checking_ = false;
            busyChanged();
            // Empty in two cases: the read was abandoned, or it returned a function with nothing
            // in it.
            if (then && *then) (*then)();
        },
        [this, id](const std::string& error) {
            if (id != checkId_ || !checking_) return;
            checking_ = false;
            busyChanged();
            box(this, utf8(error), tr("Snapshots"), wxOK | wxICON_ERROR);
        });
    if (!started) {
        checking_ = false;
        return false;
    }
    // Goes with the test in onCancel, which ignores Cancel during a change: the button shows that
    // a click would do nothing.
    if (change) progressRow_->cancelButton()->Disable();
    return true;
}

void SnapshotPanel::dropCheck() {
    if (!checking_) return;
    // Makes the number of the run under way out of date, so its answer and its error are both
    // ignored when they come.
    ++checkId_;
    checking_ = false;
    task_->cancel();
    // The buttons come back when the job has let the read go (at once).
}

// Gives up the answers that belong to the present folders, before one of them changes. The listing
// and the size counts are not in here; setSnapshotFolder stops those by stopSizeWorker and a new
// refreshList.
void SnapshotPanel::dropReads() {
    noticeReader_.forget();
    pendingReader_.forget();
    helpReader_.forget();
    scheduleReader_.forget();
    openReader_.forget();
    dropCheck();
}

void SnapshotPanel::checkRefused() {
    box(this, tr("Wait until the running snapshot task has finished."), tr("Snapshots"), wxOK | wxICON_INFORMATION);
}

void SnapshotPanel::noGameFolderBox() {
    box(this, tr("Choose your GTA V folder in Settings first."), tr("No game folder"), wxOK | wxICON_INFORMATION);
}

// Reads on a worker what a restore has to know about a snapshot and hands it to then on the
// window's thread. If a job is already running, the user is told and then is not called.
void SnapshotPanel::checkSnapshot(const std::string& name, bool readOther,
                                  std::function<void(const snapview::RestoreCheck&)> then, const wxString& status) {
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    const bool started = checkThen(
        [gameDir, folder, name, readOther, then = std::move(then)]() -> std::function<void()> {
            snapview::RestoreCheck check;
            std::error_code ec;
            check.gameFolder = !gameDir.empty() && std::filesystem::is_directory(gameDir, ec);
            // Without a game folder the other fields keep their defaults, so the receiver has to
            // look at gameFolder first.
            if (check.gameFolder) {
                const SnapshotManager store(gameDir, folder);
                check.complete = store.isComplete(name);
                // Read on request, so callers that do not ask this question do not wait for it.
                // Without the request the field says nothing about the snapshot.
                if (readOther) check.otherInstallation = store.isOtherInstallation(name);
            }
            return [then, check] { then(check); };
        },
        status);
    if (!started) checkRefused();
}

// ---- small commands

void SnapshotPanel::onOpenFolder(wxCommandEvent&) { openFolderOffThread(snapshotFolder()); }

void SnapshotPanel::openFolderOffThread(const std::filesystem::path& folder) {
    // Making a missing folder waits on its drive, which may be asleep.
    openReader_.request(
        [folder] { return openFolder(folder); },
        [this, folder](bool opened) {
            if (!opened) ui::sayFolderNotOpened(this, folder, tr("Open folder"));
        });
}

void SnapshotPanel::onWhatIsNotSaved(wxCommandEvent&) {
    showLines(this, tr("What is not saved in a snapshot"),
              tr("The files below are left out of every snapshot. They are created again by the game and its tools, "
                 "and are not needed to get a working installation back. They are NOT restored when you restore a "
                 "snapshot.\n\nEverything else in the game folder is saved - the game's own archives, your mods, your "
                 "settings and this program's installation history.\n\nTo leave out more (for example the game's "
                 "large original archives, to save disk space), or to bring one of these back, put a file named "
                 ".corvaneignore in the game folder. See corvaneignore.example next to the program. A line that "
                 "starts with ! brings a file back."),
              snapview::notSavedLines(ignoreFileLocations(manager_->gameDir)));
}

// ---- the unfinished-restore notice

void SnapshotPanel::updatePendingRestoreNotice() {
    // Reads the notice alone, for when the rows need not be listed again.
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    noticeReader_.request(
        [gameDir, folder] { return SnapshotManager(gameDir, folder).readPendingRestore(); },
        [this](const PendingRestore& notice) { showPendingNotice(notice); });
}

// Gives the notice as it is on the disk to then, on the window's thread. With removeSideFiles the
// request also deletes files, so it is then more than a read.
void SnapshotPanel::readPendingNotice(std::function<void(const PendingRestore&)> then, bool removeSideFiles) {
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    pendingReader_.request(
        [gameDir, folder, removeSideFiles] {
            const SnapshotManager store(gameDir, folder);
            // What a restore cut short left beside the game files goes first.
            if (removeSideFiles) store.removeRestoreSideFiles();
            return store.readPendingRestore();
        },
        [then = std::move(then)](const PendingRestore& notice) { then(notice); });
}

void SnapshotPanel::showPendingNotice(const PendingRestore& notice) {
    noticeText_->SetLabel(snapview::noticeLine(notice));
    const bool shown = notice.exists;
    if (noticeText_->IsShown() != shown || nextStepsButton_->IsShown() != shown) {
        noticeText_->Show(shown);
        nextStepsButton_->Show(shown);
    }
    // The text and the button come and go, and the rows below have to move up or down with them.
    Layout();
}

void SnapshotPanel::onNextSteps(wxCommandEvent&) { showPendingRestoreHelp({}); }

// Reads the notice and the two snapshots it names on a worker, then opens the dialog. failedFiles
// is passed along for the text and may be empty.
void SnapshotPanel::showPendingRestoreHelp(const std::vector<std::string>& failedFiles) {
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    helpReader_.request(
        [gameDir, folder] {
            const SnapshotManager store(gameDir, folder);
            snapview::HelpCheck check;
            check.notice = store.readPendingRestore();
            if (check.notice.exists) {
                // A notice may lack a name, and an empty one counts as not complete without asking
                // the store. The answers decide in helpButtons which ways out are offered.
                check.snapshotComplete = !check.notice.snapshot.empty() && store.isComplete(check.notice.snapshot);
                check.safetyComplete = !check.notice.safety.empty() && store.isComplete(check.notice.safety);
            }
            return check;
        },
        [this, failedFiles](const snapview::HelpCheck& check) { showHelp(check, failedFiles); });
}

void SnapshotPanel::showHelp(const snapview::HelpCheck& check, const std::vector<std::string>& failedFiles) {
    const PendingRestore& notice = check.notice;
    // The notice may have gone since the button was shown; there is nothing to help with then, and
    // no dialog opens.
    if (!notice.exists) return;
    snapview::HelpChoices c;
    c.text = snapview::pendingHelpText(notice, snapshotFolder(), failedFiles);
    c.snapshot = utf8(notice.snapshot);
    c.safety = utf8(notice.safety);
    c.hasSafety = !notice.safety.empty();
    // The dialog can also open while a job runs, and neither restore could start then, so the
    // buttons are told about it.
    const snapview::HelpButtons buttons = snapview::helpButtons(check, busy_ || checking_);
    c.finishEnabled = buttons.finish;
    c.goBackEnabled = buttons.goBack;
    c.markEnabled = buttons.mark;
    const std::filesystem::path folder = snapshotFolder();
    c.openFolder = [this, folder] { openFolderOffThread(folder); };
    const int result = snapview::runPendingHelpDialog(this, c);
    // Clearing reads the notice again itself, so this way leaves before the refresh below.
    if (result == snapview::kMarkDealtWith) {
        clearNotice();
        return;
    }
    // The notice as it is now; a restore started here shows it again when it
    // ends.
    const std::string snapshot = notice.snapshot, safety = notice.safety;
    updatePendingRestoreNotice();
    // The restore is checked first, then runs: both show here, with Cancel.
    if ((result == snapview::kFinishRestore || result == snapview::kGoBack) && showThisView) showThisView();
    if (result == snapview::kFinishRestore) {
        startRestore(snapshot, RestoreOptions{});
    } else if (result == snapview::kGoBack) {
        // Going back restores the safety snapshot with moveAddedFiles on, while finishing restores
        // the snapshot first asked for with the default options.
        RestoreOptions options;
        options.moveAddedFiles = true;
        startRestore(safety, options);
    }
}

// Runs as a change, not a check, because it removes something from the disk: once begun it must
// not be dropped half-way.
void SnapshotPanel::clearNotice() {
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    const bool started = changeThen([this, gameDir, folder]() -> std::function<void()> {
        const SnapshotManager store(gameDir, folder);
        store.dismissPendingRestore();
        // Read back from the disk instead of taken as gone: if the removal did not work, the
        // notice stays in view.
        const PendingRestore notice = store.readPendingRestore();
        return [this, notice] { showPendingNotice(notice); };
    });
    if (!started) checkRefused();
}

// ---- create, compare, check

void SnapshotPanel::onCreateSnapshot(wxCommandEvent&) {
    // The name is taken before the folder is looked for, so typing in the field meanwhile does not
    // change the snapshot being made. It may be empty, as the field's hint says.
    const std::string name = nameField_->GetValue().utf8_string();
    gameFolderThen([this, name] {
        // Shared by the work, which fills it on the worker, and the continuation, which reads it
        // after the work has ended. The two do not use it at the same time, so it needs no lock.
        auto report = std::make_shared<SnapshotReport>();
        startTask(
        [this, name, report](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
                return wxString(snapview::runCreate(*manager_, name, progress, cancel, *report));
            },
            [this, report] {
                // The name stays in the field after a cancel or a snapshot with problems, so
                // another try does not mean typing it again; a full success clears it.
                if (report->cancelled) return;
                if (report->problems.empty()) {
                    nameField_->Clear();
                    return;
                }
                const snapview::LinesText t = snapview::incompleteSnapshotLines(*report);
                showLines(this, t.title, t.intro, t.lines);
            });
    });
}

// Asks what to compare with, then runs the comparison as a task. An empty other stands for the
// game folder as it is now.
void SnapshotPanel::onCompareSnapshot(wxCommandEvent&) {
    const std::string name = selectedSnapshot();
    if (name.empty()) return;
    // The snapshots as last read, the ones the list shows.
    std::vector<std::string> others;
    for (const SnapshotRowInfo& row : rows_)
        if (row.name != name) others.push_back(row.name);
    const std::vector<wxString> choices = snapview::compareChoices(others, name);
    wxArrayString items;
    for (const wxString& c : choices) items.Add(c);
    wxSingleChoiceDialog dialog(this, wxString::Format(tr("Compare snapshot '%s' with:"), utf8(name)), tr("Compare"),
                                items);
    dialog.SetSelection(0);
    // Room for several snapshots without scrolling.
    dialog.SetSize(FromDIP(wxSize(520, 400)));
    dialog.CentreOnParent();
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return;
    const int chosen = dialog.GetSelection();
    // The first choice is the game folder, so the snapshots are one place further down than in
    // others. With A, B and C, choice 0 gives an empty name and choice 2 gives others[1], which is
    // B. No selection is -1 and falls to the game folder as well.
    const std::string other =
        chosen <= 0 || static_cast<std::size_t>(chosen) > others.size() ? std::string() : others[chosen - 1];
    // Held as a function because it runs either at once or after the look for the game folder.
    const auto compare = [this, name, other] {
        auto diff = std::make_shared<SnapshotDiff>();
        startTask(
        [this, name, other, diff](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
                return wxString(snapview::runCompare(*manager_, name, other, progress, cancel, *diff));
            },
            [this, name, other, diff] {
                if (diff->cancelled) return;
                if (snapview::compareFoundNothing(*diff)) {
                    box(this, snapview::compareSameText(*diff, name, other), tr("Compare"), wxOK | wxICON_INFORMATION);
                    return;
                }
                const snapview::LinesText t = snapview::compareLines(*diff, name, other);
                showLines(this, t.title, t.intro, t.lines);
            });
    };
    // Only a compare with the game folder needs it.
    if (other.empty())
        gameFolderThen(compare);
    else
        compare();
}

void SnapshotPanel::onCheckSnapshot(wxCommandEvent&) {
    const std::string name = selectedSnapshot();
    if (name.empty()) {
        wxLogWarning("%s", tr("Select a snapshot in the list."));
        return;
    }
    auto check = std::make_shared<SnapshotCheck>();
    auto error = std::make_shared<std::string>();
    // Needs no look for the game folder first, unlike create: it reads the saved copies and
    // compares them with what was noted when they were saved.
    startTask(
        [this, name, check, error](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
            return wxString(snapview::runCheck(*manager_, name, progress, cancel, *check, *error));
        },
        [this, name, check, error] {
            // Looked at before the result: with an error there may be no result worth showing, and
            // a check without findings must not be reported as a good one.
            if (!error->empty()) {
                box(this, utf8(*error), tr("Check files"), wxOK | wxICON_WARNING);
                return;
            }
            if (check->cancelled) return;
            if (snapview::checkFoundNothing(*check)) {
                box(this, snapview::checkWellText(*check, name), tr("Check files"), wxOK | wxICON_INFORMATION);
                return;
            }
            const snapview::LinesText t = snapview::checkLines(*check, name);
            showLines(this, t.title, t.intro, t.lines);
        });
}

// ---- delete and clean up

void SnapshotPanel::onDeleteSnapshot(wxCommandEvent&) {
    const std::string name = selectedSnapshot();
    // Matters for more than the message: with an empty name the path below would be the snapshot
    // folder itself.
    if (name.empty()) {
        wxLogWarning("%s", tr("Select a snapshot in the list."));
        return;
    }
    // The files are counted on a worker, as a check: the buttons that start a
    // task are off and Cancel drops the count meanwhile; the question comes
    // with what it found.
    const std::filesystem::path folder = snapshotFolder() / name;
    const bool started = checkThen(
        [this, name, folder]() -> std::function<void()> {
            std::pair<std::uint64_t, std::uint64_t> counted{0, 0};
            try {
                // The pair holds bytes first and files second, and deleteCounted takes them the
                // other way round: 1500 files of 3,000,000 bytes come back as {3000000, 1500}. If
                // the count fails it stays at 0 and 0 and the question is asked all the same.
                counted = folderSize(folder);
            } catch (const std::exception&) {
            }
            return [this, name, counted] { deleteCounted(name, counted.second, counted.first); };
        },
        tr("Counting the files..."));
    if (!started) checkRefused();
}

// Runs on the window's thread once the count is in. The question names the snapshot that was
// selected when the deletion was asked for, even if the selection has moved since.
void SnapshotPanel::deleteCounted(const std::string& name, std::uint64_t files, std::uint64_t bytes) {
    if (box(this, snapview::deleteQuestion(name, files, bytes), tr("Confirm deletion"),
            wxYES_NO | wxNO_DEFAULT | wxICON_WARNING) != wxID_YES)
        return;
    // The removal cannot stop half-way: it runs as the view's task without
    // Cancel, and the task's end lists the folder again.
    struct Removed {
        bool ok = false;
        std::string error;
    };
    // Filled on the worker and read in the continuation. An exception becomes text in here, so the
    // task itself does not count as failed and the user gets the message about deleting instead of
    // the general one.
    auto removed = std::make_shared<Removed>();
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    const bool started = startTask(
        [name, gameDir, folder, removed](const std::atomic<bool>&, const ProgressCallback&) {
            try {
                removed->ok = SnapshotManager(gameDir, folder).remove(name, removed->error);
            } catch (const std::exception& e) {
                removed->error = e.what();
            }
            return wxString(removed->ok ? tr("Snapshot deleted: ") + utf8(name) : tr("Error."));
        },
        [this, removed] {
            if (removed->ok) return;
            box(this, wxString::Format(tr("Could not delete snapshot: %s"), utf8(removed->error)), tr("Delete"),
                wxOK | wxICON_ERROR);
        },
        tr("Deleting snapshot..."));
    // Another job may have started while the question was open. Nothing has been removed then, and
    // the Cancel button below would belong to that other job, so this returns first.
    if (!started) {
        checkRefused();
        return;
    }
    // Its row pulses: no share done is known.
    progressRow_->cancelButton()->Disable();
}

void SnapshotPanel::onPruneSnapshots(wxCommandEvent&) {
    // The numbers the dialog starts with; it writes the user's choice back into the same
    // variables.
    std::uint64_t keepOwn = 10, keepSafety = 5;
    if (!snapview::askCleanUpNumbers(this, keepOwn, keepSafety)) return;
    // Every snapshot's manifest and information and the profiles are read on
    // a worker; the question comes with what they held.
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    const bool started = checkThen(
        [this, gameDir, folder, keepOwn, keepSafety]() -> std::function<void()> {
            snapview::CleanUpCheck check;
            try {
                // Works out what would go without removing it, so the user can be asked first.
                check.plan = SnapshotManager(gameDir, folder).prunePlan(keepOwn, keepSafety);
                check.planMade = true;
            } catch (const std::exception& e) {
                check.planError = e.what();
            }
            // Without a plan there is nothing to ask about, so the profiles are not read. Whether
            // reading them worked is kept apart from the plan's error, for cleanUpNext to weigh
            // both.
            if (check.planMade)
                check.profilesRead = profiles::loadProfiles(folder, check.profiles, check.profilesError);
            return [this, check] { cleanUpChecked(check); };
        });
    if (!started) checkRefused();
}

// Goes on from the check: an error or an empty plan ends in a message, and otherwise the user is
// asked and the removal runs as a task.
void SnapshotPanel::cleanUpChecked(const snapview::CleanUpCheck& check) {
    const snapview::CleanUpNext next = snapview::cleanUpNext(check);
    if (next.step == snapview::CleanUpStep::Error) {
        box(this, utf8(next.error), tr("Clean up snapshots"), wxOK | wxICON_ERROR);
        return;
    }
    if (next.step == snapview::CleanUpStep::NothingToRemove) {
        box(this, tr("There is nothing to remove: no more snapshots than you chose to keep."), tr("Clean up snapshots"),
            wxOK | wxICON_INFORMATION);
        return;
    }
    const snapview::CleanUpPlan& kept = next.plan;
    if (box(this, snapview::cleanUpQuestion(kept), tr("Clean up snapshots"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING) !=
        wxID_YES)
        return;
    auto failures = std::make_shared<std::vector<std::string>>();
    auto removed = std::make_shared<std::uint64_t>(0);
    // The removal gets the very names the question was about and makes no new plan, so a snapshot
    // that appears in the meantime is not drawn in.
    const std::vector<std::string> names = kept.remove;
    startTask(
        [this, names, failures, removed](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
            return wxString(snapview::runCleanUp(*manager_, names, progress, cancel, *removed, *failures));
        },
        [this, failures, removed] {
            // One snapshot that cannot be removed does not hide the others: the closing text gives
            // the number removed and lists each failure with it.
            if (failures->empty()) {
                box(this, snapview::cleanUpDoneText(*removed), tr("Clean up snapshots"), wxOK | wxICON_INFORMATION);
                return;
            }
            std::vector<wxString> lines;
            for (const std::string& f : *failures) lines.push_back(utf8(f));
            showLines(this, tr("Clean up snapshots"),
                      wxString::Format(tr("%zu snapshot(s) were removed. These could not be removed:"),
                                       static_cast<std::size_t>(*removed)),
                      lines);
        });
}
