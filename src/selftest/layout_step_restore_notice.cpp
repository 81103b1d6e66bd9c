// Layout test, Snapshots view: the tip of "Open folder" names the snapshot
// folder; with an unfinished-restore notice there, the view shows its notice
// (fit check, picture) and "Next steps...". The notice is written only when
// the folder has none, and only that one is removed again.
#include <wx/button.h>

#include "selftest/layout_checks.h"
#include "selftest/layout_test.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {
constexpr std::size_t kSnapshotsPage = 4;
}

void layoutRestoreNotice(LayoutRun& run) {
    wxWindow* view = run.page(kSnapshotsPage);
    wxButton* open = findByLabel(view, tr("Open folder"));
    const wxString tip = open ? open->GetToolTipText() : wxString();
    recordResult(!tip.empty() && textPath(tip).is_absolute(), "the tip of 'Open folder' is the snapshot folder");
    if (tip.empty()) return;

    ExampleRestoreNotice notice(textPath(tip), run.gameFolder);
    if (!notice.written()) return;
    pressButtonChecked(view, "Refresh", true);
    checkTextFit(run.frame, "Snapshots view with the unfinished-restore notice");
    saveScreenshot(run.frame, "snapshots_with_notice");
    pressButtonChecked(view, "Next steps...", true);
    waitForPageRead(view);
    notice.remove();
    pressButtonChecked(view, "Refresh", true);
}

}  // namespace selftest
