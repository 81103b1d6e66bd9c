/*
 * Makes archives of snapshots and lets the user check, import or delete them. The disk work runs
 * in lambdas handed to startTask, checkThen or changeThen, and a second lambda or a returned
 * function then shows the outcome. A shared Result carries what the worker found to that second
 * step. For existing archives the list is read first; archivesRead then shows the dialog and acts
 * on its answer.
 */
#include "views/snapshot_panel.h"

#include <wx/msgdlg.h>

#include "ui/control_helpers.h"
#include "ui/text.h"
#include "views/snapshot_dialogs.h"
#include "views/snapshot_texts.h"
#include "platform/pathtext.h"

using snapview::tr;
using ui::utf8;

namespace {

// Every box of this view is a modal message box over it.
constexpr auto& box = ui::messageBox;

}  // namespace

// ---- archives

void SnapshotPanel::onMakeArchive(wxCommandEvent&) {
    const std::string name = selectedSnapshot();
    if (name.empty()) return;
    // Both lambdas hold this pointer: the worker fills the Result, and the closing step reads it
    // after this method has returned.
    auto result = std::make_shared<snaparchive::Result>();
    const std::filesystem::path folder = snapshotFolder();
    startTask(
        [this, folder, name, result](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
            return wxString(snapview::runExport(folder, name, progress, cancel, *result));
        },
        [this, result] {
            // A cancelled export gets no box, since exportDoneText has already put the
            // cancellation into the text the worker returns.
            if (result->cancelled) return;
            if (result->ok)
                box(this,
                    wxString::Format(tr("The archive was made and checked: %s\n%llu files, %s."),
                                     utf8(platform::utf8OfPath(result->archivePath.filename())),
                                     static_cast<unsigned long long>(result->files), utf8(formatSize(result->bytes))),
                    tr("Archive made"), wxOK | wxICON_INFORMATION);
            else
                box(this, utf8(result->message), tr("The archive was not made"), wxOK | wxICON_WARNING);
        });
}

void SnapshotPanel::onArchives(wxCommandEvent&) {
    // One task at a time: an import asked for during a restore would be lost
    // (or would take the restore's report and help away).
    if (warnWhenBusy()) return;
    // The archives are listed on a worker; the dialog comes with them.
    const std::filesystem::path folder = snapshotFolder();
    const bool started = checkThen(
        [this, folder]() -> std::function<void()> {
            // The list is shared so that the returned function stays cheap to copy however many
            // archives there are.
            auto archives = std::make_shared<std::vector<snapview::ArchiveEntry>>(snapview::readArchiveEntries(folder));
            return [this, archives] { archivesRead(*archives); };
        });
    if (!started) checkRefused();
}

// Acts on the dialog's action: 0 does nothing, 3 deletes, 2 imports, and any other value checks
// the archive.
void SnapshotPanel::archivesRead(const std::vector<snapview::ArchiveEntry>& archives) {
    const snapview::ArchiveChoice choice = snapview::runArchiveDialog(this, archives);
    if (choice.action == 0) return;
    if (choice.action == 3) {
        const std::filesystem::path archive = choice.path;
        const bool started = changeThen(
            [this, archive]() -> std::function<void()> {
                std::error_code ec;
                // remove gives false without an error when the file is already gone, so that case
                // is also reported as not deleted.
                const bool removed = std::filesystem::remove(archive, ec) && !ec;
                return [this, removed] {
                    const snapview::ArchiveDeleted shown = snapview::archiveDeleteResult(removed);
                    showStatus(shown.status);
                    if (shown.box) box(this, shown.status, tr("Delete archive"), wxOK | wxICON_WARNING);
                };
            });
        if (!started) checkRefused();
        return;
    }
    // The busy state is tested again because the modal dialog still handles events, so a task may
    // have begun since onArchives tested it.
    if (warnWhenBusy()) return;
    const bool import = choice.action == 2;
    auto result = std::make_shared<snaparchive::Result>();
    const std::filesystem::path folder = snapshotFolder(), archive = choice.path;
    startTask(
        [this, folder, archive, import, result](const std::atomic<bool>& cancel, const ProgressCallback& progress) {
            // Only the import needs the snapshot folder; a check is given the archive alone.
            return wxString(import ? snapview::runImport(folder, archive, progress, cancel, *result)
                                : snapview::runVerify(archive, progress, cancel, *result));
        },
        [this, import, result] {
            // Cancelled is tested before ok, so a stopped run is not shown as a failed check.
            if (result->cancelled) return;
            if (result->ok && import)
                box(this,
                    wxString::Format(tr("The archive was imported as the snapshot '%s'.\n\nThe game folder was not "
                                        "changed. Restore the snapshot yourself if you want to."),
                                     utf8(result->importedName)),
                    tr("Archive imported"), wxOK | wxICON_INFORMATION);
            else if (result->ok)
                box(this,
                    wxString::Format(tr("The archive is whole: all %llu files match the manifest."),
                                     static_cast<unsigned long long>(result->files)),
                    tr("Archive checked"), wxOK | wxICON_INFORMATION);
            else
                box(this, snapview::archiveFailureText(*result),
                    import ? tr("The archive was not imported") : tr("The archive did not pass the check"),
                    wxOK | wxICON_WARNING);
        });
}
