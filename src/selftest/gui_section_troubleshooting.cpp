// The "--gui-test" section of the Troubleshooting view: an ordinary RAGE
// Plugin Hook log analysed, its report saved through the file dialog and
// copied to the clipboard; a log with an out-of-memory exception analysed and
// its finding handed to AI Repair through "Ask AI Repair...".
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/simplebook.h>
#include <wx/textctrl.h>

#include "selftest/dialog_script.h"
#include "selftest/gui_scenario.h"
#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace {

// Both test logs begin with this line and differ only in their second one, so a different result
// of the analysis comes from that second line.
const char* const kStarted = "[1/1/2026 10:00:00.000] Started new log on 1/1/2026 10:00:00.000\n";

// Nothing here tests whether the analysis has ended; it gets a fixed time to process events, and
// callers read the view's state right afterwards.
void analyse(wxWindow* view) {
    pressButtonChecked(view, "Analyse logs", true);
    pumpEvents(2500);
}

}  // namespace

void sectionTroubleshooting(GuiScenario& s) {
    wxWindow* view = s.showView(kGuiTroubleshooting);
    if (!view) return;
    const std::filesystem::path log = s.gameFolder / "RagePluginHook.log";

    writeTextFile(log, std::string(kStarted) + "[1/1/2026 10:00:01.000] Corvane: test line\n");
    analyse(view);
    logLine("    status: " + windowTextSummary(view));

    const std::filesystem::path reportFile = s.archivesFolder / "report.txt";
    // The path is queued first because the file dialog asks for it while the button press is being
    // handled.
    queueDialogPath(reportFile);
    pressButtonChecked(view, "Save report...", true);
    // 1
    recordResult(readWholeFile(reportFile).size() > 50, "'Save report...' wrote the report to the chosen file");

    // Empties the clipboard so that text from before can't pass for the report, then closes it so
    // that the view can open it for the copy.
    if (wxTheClipboard->Open()) {
        wxTheClipboard->Clear();
        wxTheClipboard->Close();
    }
    pressButtonChecked(view, "Copy report", true);
    wxString clipboard;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        // If the clipboard holds no text, the string stays empty and fails the length check below.
        if (wxTheClipboard->GetData(data)) clipboard = data.GetText();
        wxTheClipboard->Close();
    }
    wxString texts;
    collectWindowText(view, texts);
    // 2
    recordResult(clipboard.length() > 50 &&
                     texts.Contains(tr("The report was copied (user name and computer name removed).")),
                 "'Copy report' put the report on the clipboard and says so");

    saveScreenshot(s.frame, "gui_troubleshooting");
    // Replaces the first log under the same name, so the second analysis sees only the exception.
    writeTextFile(log, std::string(kStarted) + "[1/1/2026 10:00:01.000] System.OutOfMemoryException: test\n");
    analyse(view);
    wxListCtrl* findings = s.firstList();
    // A state of 0 with the selected mask clears the selection of each row and leaves its other
    // states alone. The disabled button is tested only after the resulting events have been
    // handled.
    if (findings)
        for (int row = 0; row < findings->GetItemCount(); ++row) findings->SetItemState(row, 0, wxLIST_STATE_SELECTED);
    pumpEvents(60);
    // 3
    recordResult(!isButtonEnabled(view, "Ask AI Repair..."),
                 "Troubleshooting: 'Ask AI Repair...' is disabled while no finding is selected");
    // 4
    const bool selected = findings && findings->GetItemCount() > 0 && selectRowByText(findings, wxString());
    // False if there is no list, if it is empty or if no row could be selected.
    recordResult(selected, "Troubleshooting: the log gives a finding to ask about");

    if (isButtonEnabled(view, "Ask AI Repair...")) {
        pressButtonChecked(view, "Ask AI Repair...", true);
        pumpEvents(300);
        // 5
        recordResult(s.book->GetSelection() == static_cast<int>(kGuiAiRepair),
                     "Troubleshooting: 'Ask AI Repair...' opens the AI Repair view");
        // 6
        wxWindow* page = s.book->GetPage(kGuiAiRepair);
        // Searched by its translated window name within the AI Repair page only; a missing window
        // or one of another type gives null.
        auto* field = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName(tr("What is the problem?"), page));
        recordResult(field && field->GetValue().Contains("RagePluginHook.log"),
                     "Troubleshooting: the question is filled in with the finding and its log");
        // Clears the question for whatever uses the field next. ChangeValue, unlike SetValue,
        // sends no text event.
        if (field) field->ChangeValue(wxString());
    } else {
        // 7
        recordResult(false, "Troubleshooting: 'Ask AI Repair...' is enabled for a selected finding");
    }
    // Returns to the Troubleshooting page whichever branch was taken.
    s.book->SetSelection(kGuiTroubleshooting);
    pumpEvents(200);
}

}  // namespace selftest
