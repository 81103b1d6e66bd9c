// Layout test, Settings view: at each window size, pictures of the top and
// the bottom of its scroll area while it holds a change that is not saved
// (a game folder that is not GTA V, its state red), then "Undo changes", so
// that the view's own picture shows the saved values with the state green.
#include <wx/frame.h>
#include <wx/scrolwin.h>
#include <wx/textctrl.h>

#include "selftest/layout_checks.h"
#include "selftest/layout_test.h"
#include "selftest/screenshot.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "platform/pathtext.h"

namespace selftest {

void layoutSettingsView(LayoutRun& run, std::size_t page) {
    wxWindow* view = run.page(page);
    if (!view) return;
    std::vector<wxTextCtrl*> fields;
    findChildOfType(view, fields);
    std::vector<wxScrolledWindow*> areas;
    findChildOfType(view, areas);
    if (fields.empty() || areas.empty()) return;
    const wxSize size = run.frame->GetSize();
    const wxString saved = fields[0]->GetValue();
    fields[0]->SetValue(wxString::FromUTF8(platform::utf8OfPath((run.gameFolder.parent_path() / "no such game folder"))));
    waitForPageRead(view);
    ticks(10);
    settle();
    const wxString label = wxString::Format("Settings with a change not saved at %dx%d", size.x, size.y);
    checkTextFit(run.frame, label);
    saveScreenshot(run.frame, wxString::Format("view%zu_settings_changed_top_%dx%d", page, size.x, size.y));
    areas[0]->Scroll(0, areas[0]->GetVirtualSize().y);
    ticks(10);
    settle();
    saveScreenshot(run.frame, wxString::Format("view%zu_settings_changed_bottom_%dx%d", page, size.x, size.y));
    areas[0]->Scroll(0, 0);
    pressButtonChecked(view, "Undo changes", false);
    waitForPageRead(view);
    ticks(10);
    settle();
    recordResult(fields[0]->GetValue() == saved, "Settings: 'Undo changes' puts the saved game folder back (" + label + ")");
}

}  // namespace selftest
