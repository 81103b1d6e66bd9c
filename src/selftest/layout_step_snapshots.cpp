// Layout test, Snapshots view: the snapshot taken at the start, and the
// view's dialogs (what is not saved, compare, the restore options, the
// archives, profiles and the schedule), each shown and closed by the hook.
#include <system_error>

#include "selftest/dialog_script.h"
#include "selftest/layout_test.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {
constexpr std::size_t kSnapshotsPage = 4;

wxListCtrl* firstListOf(wxWindow* view) {
    const std::vector<wxListCtrl*> lists = listControlsOf(view);
    return lists.empty() ? nullptr : lists.front();
}
}  // namespace

void layoutStartSnapshot(LayoutRun& run) {
    wxWindow* view = run.selectPage(kSnapshotsPage, 200);
    pressButtonChecked(view, "Create", true);
    waitForTaskEnd(view, "snapshot created");
}

void layoutSnapshotsDialogs(LayoutRun& run) {
    wxWindow* view = run.selectPage(kSnapshotsPage, 200);
    pressButtonChecked(view, "What is not saved?", true);
    selectRowByText(firstListOf(view), wxString());
    dialogScript().choice = 0;
    const std::filesystem::path added = run.gameFolder / "layout_added.txt";
    writeTextFile(added, "x");
    pressButtonChecked(view, "Compare...", true);
    waitForTaskEnd(view, "compare");
    selectRowByText(firstListOf(view), wxString());
    if (isButtonEnabled(view, "Restore...")) queueDialogAction(tr("Restore snapshot"), &cancelDialog);
    pressButtonChecked(view, "Restore...", true);
    waitForPageRead(view);
    pumpEvents(300);
    std::error_code ec;
    std::filesystem::remove(added, ec);
}

void layoutArchivesProfiles(LayoutRun& run) {
    wxWindow* view = run.selectPage(kSnapshotsPage, 150);
    if (isButtonEnabled(view, "Archives...")) queueDialogAction(tr("Snapshot archives"), &cancelDialog);
    pressButtonChecked(view, "Archives...", true);
    waitForPageRead(view);
    pumpEvents(300);
    // A Cancel is queued only for a button that opens its dialog.
    if (isButtonEnabled(view, "Profiles...")) queueDialogAction(tr("Mod profiles"), &cancelDialog);
    pressButtonChecked(view, "Profiles...", true);
    waitForPageRead(view);
    pumpEvents(300);
}

void layoutSchedule(LayoutRun& run) {
    wxWindow* view = run.selectPage(kSnapshotsPage, 0);
    ticks(7);
    if (isButtonEnabled(view, "Schedule...")) queueDialogAction(tr("Scheduled snapshots"), &cancelDialog);
    pressButtonChecked(view, "Schedule...", true);
    ticks(15);
}

}  // namespace selftest
