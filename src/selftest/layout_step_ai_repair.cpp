// Layout test, the AI Repair view with a plan: one synthetic plan in a sample
// folder beside the game folder, selected, so that its details, its checked
// files and its buttons are photographed and checked for fit, at the default
// and at the minimum window size, with its card whole and nothing over it.
#include <wx/frame.h>
#include <wx/listctrl.h>

#include <system_error>

#include "selftest/layout_checks.h"
#include "selftest/layout_test.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "online/ai_repair_store.h"

namespace selftest {

void layoutAiRepair(LayoutRun& run) {
    const std::filesystem::path plugin = run.gameFolder / "plugins" / "LayoutAi.dll";
    writeTextFile(plugin, "x");
    writeSyntheticAiPlan(run.plansFolder / "1.json", "55555555-5555-4555-8555-555555555555", "plugins/LayoutAi.dll",
                         "LayoutAi stops the game from starting", 60, 3600, std::string());
    airepair::setAiRepairSampleDir(run.plansFolder);
    wxWindow* view = run.selectPage(7, 0);
    ticks(15);
    const std::vector<wxListCtrl*> lists = listControlsOf(view);
    wxListCtrl* plans = lists.empty() ? nullptr : lists.front();
    if (recordResult(plans && rowCount(plans) >= 1, "AI Repair view lists the synthetic plan")) {
        const long states = wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED;
        plans->SetItemState(0, states, states);
        pumpEvents(100);
        for (const bool minimum : {false, true}) {
            run.frame->SetSize(minimum ? run.minimumSize : run.defaultSize);
            pumpEvents(200);
            const wxSize now = run.frame->GetSize();
            const wxString label = wxString::Format("AI Repair with a selected plan at %dx%d", now.x, now.y);
            checkTextFit(run.frame, label);
            checkControlsApart(view, label);
            wxRect card;
            const wxRect room(plans->GetClientSize());
            const bool whole = plans->GetItemRect(plans->GetTopItem(), card) && room.Contains(card);
            recordResult(whole,
                         label + wxString::Format(": the plan's card shows whole (%dx%d in %dx%d)", card.width,
                                                  card.height, room.width, room.height));
            saveScreenshot(run.frame, minimum ? "ai_repair_selected_minimum" : "ai_repair_selected");
        }
        run.frame->SetSize(run.defaultSize);
        pumpEvents(200);
    }
    run.selectPage(0, 0);
    ticks(5);
    airepair::setAiRepairSampleDir(std::filesystem::path());
    std::error_code ec;
    std::filesystem::remove(plugin, ec);
    std::filesystem::remove(run.plansFolder / "1.json", ec);
    std::filesystem::remove(run.plansFolder, ec);
}

}  // namespace selftest
