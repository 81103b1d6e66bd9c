/*
 * Handles mod profiles and the line that tells about scheduled snapshots. For profiles, a worker
 * reads the game folder and the list, the dialog returns an action, and that action becomes a
 * removal, a save or a switch; saves and switches both end in startProfileTask. A switch is first
 * checked on a worker for blocking programs and for a snapshot of another installation. The
 * schedule line is read in the background too, and numbered reads keep an older answer from
 * replacing a newer one.
 */
#include "views/snapshot_panel.h"

#include <wx/msgdlg.h>

#include "snapshots/profiles.h"
#include "ui/control_helpers.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/profile_dialog.h"
#include "views/profile_schedule_texts.h"
#include "views/schedule_dialog.h"
#include "views/snapshot_dialogs.h"
#include "views/snapshot_texts.h"

using snapview::tr;
using ui::utf8;

namespace {

// Every box of this view is a modal message box over it.
constexpr auto& box = ui::messageBox;

}  // namespace

// ---- mod profiles and scheduled snapshots

void SnapshotPanel::onProfiles(wxCommandEvent&) {
    // One task at a time: a profile removed while a switch runs would be
    // written over by the switch's own list.
    if (warnWhenBusy()) return;
    // The game folder and the list of profiles are read on a worker; the
    // dialog comes with what was read.
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    const bool started = checkThen(
        [this, gameDir, folder]() -> std::function<void()> {
            std::error_code ec;
            // An empty path is ruled out first, and the error_code overload makes a path that
            // cannot be looked at count as absent instead of throwing.
            const bool there = !gameDir.empty() && std::filesystem::is_directory(gameDir, ec);
            auto listing = std::make_shared<ProfileListing>();
            if (there) listing->loaded = profiles::loadProfiles(folder, listing->list, listing->error);
            return [this, there, listing] {
                if (there)
                    profilesRead(*listing);
                else
                    noGameFolderBox();
            };
        });
    if (!started) checkRefused();
}

// The dialog's action picks the path: 0 does nothing, 3 removes, 1 saves, and any other value
// switches to the profile.
void SnapshotPanel::profilesRead(const ProfileListing& listing) {
    const ProfileChoice choice = showProfileDialog(this, listing, manager_->gameDir);
    if (choice.action == 0) return;
    // Tested again after the dialog, because events are handled while it is open and another task
    // may have started.
    if (warnWhenBusy()) return;
    const std::string name = choice.name;
    if (choice.action == 3) {
        const std::filesystem::path folder = snapshotFolder();
        const bool started = changeThen(
            [this, folder, name]() -> std::function<void()> {
                std::string message;
                const bool removed = profiles::removeProfile(folder, name, message);
                return [this, removed, message] {
                    const snapview::RemovedProfile shown = snapview::removeProfileResult(removed, message);
                    showStatus(shown.status);
                    if (shown.box.show)
                        box(this, shown.box.text, shown.box.title,
                            wxOK | (shown.box.warning ? wxICON_WARNING : wxICON_INFORMATION));
                };
            });
        if (!started) checkRefused();
        return;
    }
    const bool save = choice.action == 1;
    if (save) {
        // A save skips the check for blocking programs and the question about another
        // installation; here both belong to a switch.
        startProfileTask(true, name, false);
        return;
    }
    // The running programs, the profiles and the profile's snapshot are
    // looked at on a worker; the question and the switch come after.
    const std::filesystem::path gameDir = manager_->gameDir, folder = snapshotFolder();
    const bool started = checkThen(
        [this, gameDir, folder, name]() -> std::function<void()> {
            // found stays false when the list cannot be loaded or lacks the name. With nothing
            // blocking, switchStep then gives Go, and the switch task itself supplies the outcome
            // to show.
            snapview::SwitchCheck check;
            check.blocking = blockingProcessesMessage(gameDir);
            if (check.blocking.empty()) {
                profiles::ProfileList list;
                std::string error;
                if (profiles::loadProfiles(folder, list, error)) {
                    if (const profiles::Profile* p = profiles::findProfile(list, name)) {
                        check.found = true;
                        check.otherInstallation = SnapshotManager(gameDir, folder).isOtherInstallation(p->snapshot);
                        // The snapshot's name is copied into the capture because p points into the
                        // worker's local list.
                        return [this, check, name, snapshot = p->snapshot] {
                            if (snapview::switchStep(check) == snapview::SwitchStep::AskOtherInstallation &&
                                !confirmOtherInstallation(this, check.otherInstallation, snapshot,
                                                          tr("Switch profile")))
                                return;
                            // State 1 gets here only if confirmOtherInstallation returned true, so
                            // the switch may cross installations just when the user agreed to it.
                            startProfileTask(false, name, snapview::asksOtherInstallation(check.otherInstallation));
                        };
                    }
                }
            }
            return [this, check, name] {
                if (snapview::switchStep(check) == snapview::SwitchStep::Blocked) {
                    box(this, utf8(check.blocking), tr("Close the game first"), wxOK | wxICON_WARNING);
                    return;
                }
                startProfileTask(false, name, false);
            };
        });
    if (!started) checkRefused();
}

void SnapshotPanel::startProfileTask(bool save, const std::string& name, bool allowOther) {
    auto result = std::make_shared<profiles::Result>();
    // Filled only by a switch, after it has run; for a save the closing step does not look at it.
    auto noticeLeft = std::make_shared<snapview::NoticeAfter>();
    const bool started = startTask(
        [this, save, name, allowOther, result, noticeLeft](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
            if (save) {
                *result = profiles::saveCurrentAsProfile(*manager_, name, progress, cancel);
            } else {
                *result = profiles::switchToProfile(*manager_, name, progress, cancel, allowOther);
                *noticeLeft = snapview::readNoticeAfter(*manager_);
            }
            return wxString(snapview::profileTaskStatus(save, *result));
        },
        [this, save, name, result, noticeLeft] {
            // An unfinished switch gets its own warning and the help for the pending restore, in
            // place of the usual result box.
            if (!save && snapview::switchDidNotFinish(noticeLeft->exists, result->restore)) {
                box(this, snapview::switchUnfinishedText(result->restore, noticeLeft->savedState), tr("Switch profile"),
                    wxOK | wxICON_WARNING);
                showPendingRestoreHelp(result->restore.failures);
                return;
            }
            const snapview::ResultBox shown = snapview::profileResultBox(save, name, *result);
            if (shown.show)
                box(this, shown.text, shown.title, wxOK | (shown.warning ? wxICON_WARNING : wxICON_INFORMATION));
        });
    if (!started)
        box(this, tr("Wait until the running snapshot task has finished."), tr("Snapshots"), wxOK | wxICON_INFORMATION);
}

void SnapshotPanel::onSchedule(wxCommandEvent&) {
    if (runScheduleDialog(this)) updateScheduleLine();
}

void SnapshotPanel::updateScheduleLine() {
    // The run log and the task's state may wait on a slow disk or on systemd.
    ScheduleLineRead read = startScheduleLineRead();
    const std::int32_t id = nextScheduleRead();
    scheduleReader_.request(
        [read]() mutable {
            readScheduleLine(read);
            return read;
        },
        [this, id](const ScheduleLineRead& done) { showScheduleLine(done, id); });
}

void SnapshotPanel::showScheduleLine(const ScheduleLineRead& read, std::int32_t id) {
    // With reads 4 and 5 under way, 5 finishing first sets scheduleShown_ to 5, and 4 is then
    // dropped because 4 < 5. An equal number passes.
    if (id < scheduleShown_) return;
    scheduleShown_ = id;
    const snapview::StatusText status =
        snapview::scheduleStatusText(read.schedule, read.state, read.latest, read.program);
    const wxString& text = status.text;
    // The unwrapped text is kept, so wrapScheduleLine can start from it again whenever the width
    // changes.
    scheduleFull_ = text.empty() ? tr("Scheduled snapshots: Off") : text;
    wrapScheduleLine();
    if (text.empty())
        scheduleText_->UnsetToolTip();
    else
        scheduleText_->SetToolTip(text);
    ui::setToneColour(scheduleText_, status.warn ? ui::Warning : ui::Muted);
    Layout();
}

void SnapshotPanel::wrapScheduleLine() {
    // The bottom line's room beside the total (the margins as laid out).
    const int room = GetClientSize().GetWidth() - FromDIP(20) - totalText_->GetBestSize().GetWidth() - FromDIP(16);
    // Wrap writes line breaks into the label, so the full text is set again first; otherwise
    // breaks for an old width would remain.
    scheduleText_->SetLabel(scheduleFull_);
    // At 100% scaling, a width of 800 and a total of 200 leave 800 - 20 - 200 - 16 = 564 to wrap
    // at. With room of 100 or less the text is not wrapped.
    if (room > FromDIP(100)) scheduleText_->Wrap(room);
}
