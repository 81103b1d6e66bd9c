// Layout test, Vehicles and Plugins views: "Scan", then the first row
// selected, so that the pictures show cards and the details below them.
#include <wx/listctrl.h>

#include "selftest/layout_test.h"
#include "selftest/test_ops.h"

namespace selftest {

void layoutScanView(LayoutRun& run, std::size_t page) {
    wxWindow* view = run.page(page);
    if (!view) return;
    if (isButtonEnabled(view, "Scan")) {
        pressButtonChecked(view, "Scan", true);
        waitFor([view] { return !isCancelEnabled(view); }, "scan finished");
    }
    const std::vector<wxListCtrl*> lists = listControlsOf(view);
    if (!lists.empty() && lists.front()->GetItemCount() > 0) {
        const long states = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;
        lists.front()->SetItemState(0, states, states);
        ticks(3);
    }
}

}  // namespace selftest
