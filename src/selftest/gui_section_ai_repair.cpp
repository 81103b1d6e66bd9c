// The AI Repair view without the online service: four synthetic plans in a
// folder of sample answers, worked through the view's buttons. A plan that is
// not in the contract's form and an expired one are refused; a usable plan is
// carried out, listed and undone; a second plan is approved for later and
// that saved approval carried out. After each step the game folder itself is
// looked at, so each check tests what the guarded change did.
#include <system_error>

#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/textctrl.h>

#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/layout_checks.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "ui/drawn_list.h"
#include "views/ai_repair_panel.h"
#include "online/ai_repair_store.h"

namespace selftest {

namespace {

namespace fs = std::filesystem;

// Looks at the entry itself and not at a link's target, so a dangling link counts as present. An
// error counts as absent.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

wxString aiRepairViewText(wxWindow* view) {
    wxString text;
    collectWindowText(view, text);
    return text;
}

// A missing list or row gives an empty text, so the comparison in a check fails instead of the
// list control being asked for a row it does not have. The column is not checked.
wxString cell(wxListCtrl* list, int row, int column) {
    return list && row >= 0 && row < rowCount(list) ? list->GetItemText(row, column) : wxString();
}

// The text control whose window name is `name` (the last one found).
wxTextCtrl* namedText(const std::vector<wxTextCtrl*>& texts, const wxString& name) {
    wxTextCtrl* found = nullptr;
    for (wxTextCtrl* t : texts)
        if (t->GetName() == name) found = t;
    return found;
}

// SetValue changes the box without sending an event. The click's event is therefore built by hand,
// with the box as its source and the new state as its value, and given to the view's handlers.
void toggle(wxCheckBox* box, bool on) {
    box->SetValue(on);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(on ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(event);
    for (int i = 0; i < 3; ++i) {
        wxYield();
        pumpEvents(20);
    }
    wxLog::FlushActive();
    wxYield();
}

// Presses a button of the view and waits until what it started has ended: the
// look for a running game, the question, the work in the game folder and its
// result.
void pressAndWait(wxWindow* view, const char* label) {
    // If the press failed, nothing was started and there is nothing to wait for. Dialogs that come
    // up on the way are answered by the modal-dialog hook.
    if (!pressButtonChecked(view, label, true)) return;
    auto* panel = dynamic_cast<AiRepairPanel*>(view);
    if (!panel) {
        recordResult(false, "the AI Repair page is the AI Repair view");
        return;
    }
    // isBusy is polled because the work goes on after the button's handler has returned; checking
    // the folder straight away could see it half changed.
    waitFor([panel] { return !panel->isBusy(); }, wxString("the end of what ") + tr(label) + " started");
}

// The numbered checks build on each other: each starts from the selection, the fold state and the
// files the one before left. Suggestion rows 0 to 3 are expected in the order of the plan files
// 1_now to 4_invalid, and column 3 holds a plan's state.
void checkAiRepairView(wxWindow* view, const fs::path& gameFolder, wxFrame* frame) {
    const fs::path plugins = gameFolder / "plugins";
    // Hidden controls must be found too, since the list of earlier repairs is folded away at this
    // point and check 1 still expects two lists.
    std::vector<wxListCtrl*> lists = listControlsOf(view);
    std::vector<wxTextCtrl*> texts;
    findChildOfType(view, texts);
    wxTextCtrl* repairText = namedText(texts, tr("What the repair does"));
    wxTextCtrl* conversation = namedText(texts, tr("Conversation"));
    // 1
    if (!recordResult(lists.size() == 2 && texts.size() == 3 && repairText && conversation,
                      "AI Repair: has the conversation, the question, the suggestions, what a repair does and the "
                      "earlier repairs"))
        return;
    // Indexing is allowed because check 1 returned unless there were exactly two lists.
    wxListCtrl* suggestions = lists[0];
    wxListCtrl* earlier = lists[1];
    // 2
    recordResult(!conversation->IsShownOnScreen() && !isControlShown(view, "New analysis...") &&
                     !isControlShown(view, "Stop waiting"),
                 "AI Repair: without a conversation the conversation box, New analysis and Stop waiting are hidden");
    // 3
    recordResult(dynamic_cast<ui::CardList*>(suggestions) != nullptr, "AI Repair: the suggestions are shown as cards");
    std::vector<wxCheckBox*> boxes;
    findChildOfType(view, boxes);
    // The view's first check box is taken as the one that unfolds the earlier repairs. Without it
    // check 4 fails, and the toggles further down are skipped.
    wxCheckBox* fold = boxes.empty() ? nullptr : boxes.front();
    // 4
    recordResult(fold && !fold->GetValue() && !earlier->IsShownOnScreen(),
                 "AI Repair: earlier repairs are folded away from the start");
    // 5
    recordResult(rowCount(suggestions) == 4 && rowCount(earlier) == 0,
                 "AI Repair: lists the four synthetic plans, and no repair has been made");
    // 6
    selectRowByText(suggestions, tr("Plan file %s").BeforeFirst('%'));
    // The row was picked by the fixed start of its text, "Plan file " in English, so the file name
    // does not matter. Its plan has a title too, but the extra field "unknown" makes the view
    // refuse it.
    recordResult(aiRepairViewText(view).Contains(tr("This suggestion cannot be used.")) &&
                     !isButtonEnabled(view, "Repair...") && !isButtonEnabled(view, "Save for later..."),
                 "AI Repair: a plan that is not in the contract's form cannot be approved");
    // 7
    selectRowByText(suggestions, "An expired plan");
    // This plan names the same plugin as the usable one in row 1, so the refusal must come from
    // its age and not from the file it would change.
    recordResult(!isButtonEnabled(view, "Repair...") && !isButtonEnabled(view, "Save for later...") &&
                     cell(suggestions, 2, 3) == tr("Expired"),
                 "AI Repair: an expired plan cannot be approved");
    // 8
    selectRowByText(suggestions, "AiNow crashes");
    // Turning a plugin off renames it by adding ".disabled", so the preview has to name both the
    // old and the new path.
    const wxString preview = repairText->GetValue();
    recordResult(preview.Contains("plugins/AiNow.dll") && preview.Contains("plugins/AiNow.dll.disabled") &&
                     preview.Contains(tr("Files that are changed in the game folder (checked on this computer):")),
                 "AI Repair: the preview shows the files that are changed, checked locally");
    // 9
    recordResult(isButtonEnabled(view, "Repair...") && isButtonEnabled(view, "Save for later...") &&
                     !isButtonEnabled(view, "Remove saved...") && !isButtonEnabled(view, "Undo..."),
                 "AI Repair: a new valid plan can be carried out or approved for later");
    // 10
    pressAndWait(view, "Repair...");
    // The content is compared as well as the names, which shows that the plugin was kept and not
    // just deleted. Check 11 reads lastText, so no other dialog may come up between the press and
    // that check.
    recordResult(!pathExists(plugins / "AiNow.dll") && readWholeFile(plugins / "AiNow.dll.disabled") == "ai now plugin",
                 "AI Repair: the approved plan was carried out - the plugin is turned off");
    // 11
    recordResult(dialogScript().lastText.Contains("_repair/"),
                 "AI Repair: the result names the targeted safety snapshot: " + dialogScript().lastText.Left(200));
    // 12
    recordResult(rowCount(earlier) == 1 && cell(suggestions, 0, 3) == tr("Carried out"),
                 "AI Repair: the repair is listed, and the plan is marked as carried out");
    // 13
    selectRowByText(suggestions, "AiNow crashes");
    // The button states belong to the selected plan, so its row is selected again before they are
    // read.
    recordResult(!isButtonEnabled(view, "Repair...") && !isButtonEnabled(view, "Save for later..."),
                 "AI Repair: a plan that has been carried out cannot be carried out again");
    // 14
    if (fold) toggle(fold, true);
    recordResult(earlier->IsShownOnScreen() && !suggestions->IsShownOnScreen(),
                 "AI Repair: the earlier repairs are shown in place of the suggestions when asked for");
    // 15
    selectRowByText(earlier, wxString());
    // recordResult hands back the outcome of the check. If undo is not offered, checks 16 and 17
    // are left out and the rest still runs.
    const bool undoable = recordResult(isButtonEnabled(view, "Undo..."), "AI Repair: the repair can be undone");
    if (undoable) {
        pressAndWait(view, "Undo...");
        // 16
        recordResult(readWholeFile(plugins / "AiNow.dll") == "ai now plugin" && !pathExists(plugins / "AiNow.dll.disabled"),
                     "AI Repair: undo put the plugin back");
        // 17
        recordResult(rowCount(earlier) == 2, "AI Repair: the undo is listed too");
    }
    // Checked and photographed while the earlier repairs are unfolded; the suggestions get their
    // own pass at the end.
    checkTextFit(frame, "AI Repair view with the earlier repairs");
    saveScreenshot(frame, "gui_ai_repair_history");
    // Folded again because the remaining steps work on the suggestions, which are hidden while the
    // earlier repairs show.
    if (fold) toggle(fold, false);
    // 18
    recordResult(!earlier->IsShownOnScreen() && suggestions->IsShownOnScreen(),
                 "AI Repair: the suggestions come back when the earlier repairs are hidden");
    // 19
    selectRowByText(suggestions, "AiNow crashes");
    // Undo has put AiNow.dll back, so the folder looks as it did before check 10. What blocks the
    // button must be the record that this plan was carried out.
    recordResult(!isButtonEnabled(view, "Repair..."), "AI Repair: after undo, the same plan is still never carried out twice");
    // 20
    selectRowByText(suggestions, "AiLater is out");
    pressAndWait(view, "Save for later...");
    // The plugin must still have its plain name, as only the approval is stored at this stage.
    recordResult(pathExists(plugins / "AiLater.dll"), "AI Repair: approving for later changes nothing in the game folder");
    // 21
    selectRowByText(suggestions, "AiLater is out");
    // Unlike a plan that was carried out, a saved one keeps Repair enabled, and Remove saved
    // becomes available.
    recordResult(cell(suggestions, 1, 3) == tr("Saved for later") && isButtonEnabled(view, "Remove saved...") &&
                     isButtonEnabled(view, "Repair..."),
                 "AI Repair: the saved approval is shown, and can be carried out or removed");
    // 22
    pressAndWait(view, "Repair...");
    // The same button now works from the saved approval. The plan must go from "Saved for later"
    // to "Carried out", and the file must change its name just as in the direct repair.
    recordResult(!pathExists(plugins / "AiLater.dll") && pathExists(plugins / "AiLater.dll.disabled") &&
                     cell(suggestions, 1, 3) == tr("Carried out"),
                 "AI Repair: the saved approval was carried out");
    checkTextFit(frame, "AI Repair view");
    saveScreenshot(frame, "gui_ai_repair");
}

}  // namespace

// Plugins and plans are written before the view is shown, so that it finds them when it reads its
// plans. Afterwards the section takes its plugins away again for the sections that follow.
void sectionAiRepair(GuiScenario& s) {
    const fs::path plugins = s.gameFolder / "plugins";
    const fs::path plans = s.archivesFolder / "ai_plans";
    // These exact texts are compared after the repair and after the undo; change them here and in
    // checks 10 and 16 together.
    writeTextFile(plugins / "AiNow.dll", "ai now plugin");
    writeTextFile(plugins / "AiLater.dll", "ai later plugin");
    // The leading digit of the file name fixes the row: 1_now is expected in row 0, 2_later in row
    // 1 and 3_expired in row 2.
    writeSyntheticAiPlan(plans / "1_now.json", "11111111-1111-4111-8111-111111111111", "plugins/AiNow.dll",
                         "AiNow crashes the game", 60, 3600, std::string());
    writeSyntheticAiPlan(plans / "2_later.json", "22222222-2222-4222-8222-222222222222", "plugins/AiLater.dll",
                         "AiLater is out of date", 60, 3600, std::string());
    writeSyntheticAiPlan(plans / "3_expired.json", "33333333-3333-4333-8333-333333333333", "plugins/AiLater.dll",
                         "An expired plan", 172800, 3600, std::string());
    // The last argument starts with a comma because it is added behind other members of the plan's
    // JSON.
    writeSyntheticAiPlan(plans / "4_invalid.json", "44444444-4444-4444-8444-444444444444", "plugins/AiLater.dll",
                         "A plan with an unknown field", 60, 3600, ",\"unknown\":1");
    // Must come before showView, or the view would read its plans from elsewhere.
    airepair::setAiRepairSampleDir(plans);
    // Without the page the checks are skipped, but the clean-up below still runs.
    if (wxWindow* view = s.showView(kGuiAiRepair)) checkAiRepairView(view, s.gameFolder, s.frame);
    std::error_code ec;
    // After a full pass AiLater is turned off and AiNow is back under its plain name, hence the
    // two different endings. The error code is ignored, since a file may be missing after a failed
    // check.
    fs::remove(plugins / "AiLater.dll.disabled", ec);
    fs::remove(plugins / "AiNow.dll", ec);
    airepair::setAiRepairSampleDir(fs::path());
}

}  // namespace selftest
