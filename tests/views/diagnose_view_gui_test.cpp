// The Troubleshooting view, the clear-logs dialog and the Account view in the
// real main window under Xvfb: an analysis on F5 with its findings, details,
// the question for AI Repair, copy and save; a held analysis in the view's
// row, cancelled and closed over; opening the log; clearing logs
// into the real Trash of a test home, with a file changed after the preview,
// a running program of the game folder, launcher logs alone, Cancel and the
// File menu; and the sign-in against a loopback sign-in server with a fake
// browser, Cancel, sign-out, closing the window while waiting, a test run.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/listctrl.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/app_fixture.h"
#include "gui_support/gui_test.h"
#include "game/gamedir.h"
#include "platform/processes.h"
#include "support/crash.h"
#include "support/oidc_fixture.h"
#include "support/test_pki.h"
#include "support/tls_server.h"
#include "ui/control_helpers.h"
#include "ui/native.h"
#include "ui/status_bar.h"
#include "views/account_panel.h"
#include "ui/view_task.h"
#include "views/clear_logs_dialog.h"
#include "views/diagnose_panel.h"
#include "views/diagnose_texts.h"

namespace apptest {
namespace {

// Both texts end with a line end, so joining them gives a log of two lines, the second of which
// the engine reports as a finding.
const char* const kFirstLine = "[1/1/2026 10:00:00.000] Started new log on 1/1/2026 10:00:00.000\n";
const char* const kOutOfMemory = "[1/1/2026 10:00:01.000] System.OutOfMemoryException: test\n";

// Binary mode keeps each byte as it was saved, so line ends and bad UTF-8 can be compared exactly.
// A file that is missing reads as an empty string, so comparing with known content also proves
// that the file is there.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using guitest::buttonLabelled;

template <class T>
T* childOfType(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* t = dynamic_cast<T*>(child)) return t;
        if (T* found = childOfType<T>(child)) return found;
    }
    return nullptr;
}

// The label goes through the same translation as the view's own texts. The ASSERT leaves just this
// helper, not the calling test, so a missing button is reported and the test goes on with its next
// line.
void press(wxWindow* view, const char* label) {
    wxButton* b = buttonLabelled(view, diagview::tr(label));
    ASSERT_NE(b, nullptr) << label;
    guitest::click(b);
}

// Compares the whole label and looks at the label's own shown flag. A label inside a hidden parent
// still counts as shown, so tests that care about real visibility use IsShownOnScreen on the
// control.
bool textShown(wxWindow* window, const wxString& text) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* t = dynamic_cast<wxStaticText*>(child); t && t->IsShown() && t->GetLabel() == text) return true;
        if (textShown(child, text)) return true;
    }
    return false;
}

// For checks where the title alone says enough; the script's own saw() takes a message as well.
bool sawTitle(const guitest::DialogScript& script, const std::string& title) {
    for (const auto& d : script.seen)
        if (d.title == title) return true;
    return false;
}

// ---- Troubleshooting

class GuiTroubleshooting : public AppTest {
protected:
    // Builds a new game folder and window and then selects the view. The cast is unchecked, so it
    // relies on kTroubleshootingView being the page that holds the DiagnosePanel.
    void openView(const std::string& theme = "light") {
        game = legacyFolder();
        open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()}, theme);
        frame->selectView(kTroubleshootingView);
        guitest::pump(50);
        view = static_cast<DiagnosePanel*>(frame->view(kTroubleshootingView));
        list = childOfType<wxListCtrl>(view);
    }
    // Sends the command that F5 is bound to, not the key itself. ProcessEvent returns after the
    // handlers have run, so the analysis must already count as running on the next line; its end
    // is awaited by pumping events. The last short pump lets the selection and the details settle
    // before a test reads them.
    void analyseByF5() {
        wxCommandEvent f5(wxEVT_MENU, kIdRefresh);
        frame->GetEventHandler()->ProcessEvent(f5);
        ASSERT_TRUE(view->isAnalysing());
        ASSERT_TRUE(guitest::pumpUntil([this] { return !view->isAnalysing(); }, 20000));
        guitest::pump(30);
    }
    // The advice of the first finding wraps inside the details: its end is
    // on a later line than its start and within the box's width.
    void expectAdviceWraps() {
        ASSERT_NE(view->report(), nullptr);
        ASSERT_FALSE(view->report()->findings.empty());
        auto* details = childOfType<wxTextCtrl>(view);
        const std::string advice = view->report()->findings.front().advice;
        // A shorter advice could fit on one line even in a correct view, and the check for a later
        // line would then fail for the wrong reason.
        ASSERT_GT(advice.size(), 150u);
        const wxString shown = details->GetValue();
        // Find and length() both count in wxString characters. Counting the UTF-8 bytes of the
        // std::string would put the end too far on as soon as the advice holds a non-ASCII letter.
        const int start = shown.Find(wxString::FromUTF8(advice));
        ASSERT_NE(start, wxNOT_FOUND);
        const wxPoint first = details->PositionToCoords(start);
        const wxPoint last =
            details->PositionToCoords(start + static_cast<long>(wxString::FromUTF8(advice).length()) - 1);
        // PositionToCoords gives wxDefaultPosition when it cannot place the character; its -1
        // would pass the width check below without proving anything.
        ASSERT_NE(last, wxDefaultPosition);
        EXPECT_LT(last.x, details->GetClientSize().GetWidth());
        EXPECT_GT(last.y, first.y);
    }
    fs::path game;
    DiagnosePanel* view = nullptr;
    wxListCtrl* list = nullptr;
};

// The first half runs once per theme. What follows the loop goes on with the window of the last
// pass, the dark one.
TEST_F(GuiTroubleshooting, F5AnalysesAndTheFirstFindingIsExplainedAndHandedToAiRepair) {
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        guitest::destroyFrame(frame);
        openView(theme);
        // Before the first analysis there is no report to copy or save and no finding to ask
        // about.
        EXPECT_FALSE(buttonLabelled(view, "Copy report")->IsEnabled());
        EXPECT_FALSE(buttonLabelled(view, "Save report...")->IsEnabled());
        EXPECT_FALSE(buttonLabelled(view, "Ask AI Repair...")->IsEnabled());
        dir.write("game/RagePluginHook.log", std::string(kFirstLine) + kOutOfMemory);
        analyseByF5();
        ASSERT_NE(view->report(), nullptr);
        // A lower limit, because the engine may report more about the folder than this one log
        // line; the test needs just the first row.
        ASSERT_GE(list->GetItemCount(), 1);
        EXPECT_EQ(ui::selectedRow(list), 0);
        EXPECT_TRUE(buttonLabelled(view, "Ask AI Repair...")->IsEnabled());
        EXPECT_TRUE(buttonLabelled(view, "Copy report")->IsEnabled());
        const DiagnosticFinding& first = view->report()->findings.front();
        auto* details = childOfType<wxTextCtrl>(view);
        // The selection of row 0 came from the analysis, not from a click, so this shows that the
        // details follow a selection made by the program too.
        EXPECT_EQ(details->GetValue().utf8_string(), diagview::detailsText(first));

        // FromDIP scales the size for the screen. The pump afterwards lets the resize and its
        // layout happen before the picture is taken.
        frame->SetClientSize(frame->FromDIP(wxSize(1100, 720)));
        guitest::pump(150);
        EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / (std::string("troubleshooting_") + theme + ".png")));
        frame->SetClientSize(frame->FromDIP(wxSize(940, 600)));
        guitest::pump(150);
        EXPECT_TRUE(
            guitest::savePicture(frame, guitest::shotsFolder() / (std::string("troubleshooting_min_") + theme + ".png")));
    }

    // No selection: "Ask AI Repair..." is disabled; a row again enables it.
    list->SetItemState(0, 0, wxLIST_STATE_SELECTED);
    guitest::pump(30);
    EXPECT_FALSE(buttonLabelled(view, "Ask AI Repair...")->IsEnabled());
    // The last argument is the mask of the bits to change and the one before it their new values;
    // the call that cleared the row passed 0 under the same mask.
    list->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    guitest::pump(30);
    ASSERT_TRUE(buttonLabelled(view, "Ask AI Repair...")->IsEnabled());

    // The main window's callback shows AI Repair; the question names the log.
    wxString question;
    std::string context;
    // Keeps the main window's own callback so that the wrapper can pass the question on. Replacing
    // it outright would record the question but never switch to AI Repair, and the page check
    // below would fail.
    auto windowsCallback = view->askAiRepair;
    view->askAiRepair = [&](const wxString& q, const std::string& c) {
        question = q;
        context = c;
        windowsCallback(q, c);
    };
    press(view, "Ask AI Repair...");
    guitest::pump(50);
    EXPECT_EQ(frame->book()->GetSelection(), kAiRepairView);
    EXPECT_TRUE(question.Contains("RagePluginHook.log")) << question;
    EXPECT_NE(context.find("OutOfMemoryException"), std::string::npos);

    // Copy report: the masked text report on the clipboard, read back.
    frame->selectView(kTroubleshootingView);
    guitest::pump(30);
    press(view, "Copy report");
    guitest::pump(50);
    EXPECT_TRUE(textShown(view, "The report was copied (user name and computer name removed)."));
    wxString copied;
    // The clipboard is closed again before anything is checked, so that other programs are not
    // locked out. If it cannot be opened, the text stays empty and the length check reports it.
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) copied = data.GetText();
        wxTheClipboard->Close();
    }
    EXPECT_GT(copied.length(), 50u);
    EXPECT_TRUE(copied.Contains("OutOfMemoryException")) << copied;
}

// The advice of a finding is read without scrolling sideways: the details
// wrap at the view's width, also in the smallest window.
TEST_F(GuiTroubleshooting, TheAdviceWrapsToTheViewsWidth) {
    openView();
    frame->SetClientSize(frame->FromDIP(wxSize(940, 600)));
    dir.write("game/RagePluginHook.log", std::string(kFirstLine) + kOutOfMemory);
    analyseByF5();
    ASSERT_NE(view->report(), nullptr);
    ASSERT_GE(list->GetItemCount(), 1);
    guitest::pump(150);
    expectAdviceWraps();
}

// The analysis is the view's job: held, it shows in the row with Cancel while
// Analyse logs is off (its focus goes on) and the last report stays in view,
// its advice still wrapped. Cancel and Esc end it within a second and the
// report stays. Pictured light and dark at the default and the smallest size.
TEST_F(GuiTroubleshooting, AHeldAnalysisRunsInTheRowAndCancelAndEscEndItWithinASecond) {
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        guitest::destroyFrame(frame);
        openView(theme);
        dir.write("game/RagePluginHook.log", std::string(kFirstLine) + kOutOfMemory);
        analyseByF5();
        // Kept to compare with the view's report after the cancel: being equal means that the view
        // still has the very same report, not a new one with like content.
        const auto report = view->report();
        ASSERT_NE(report, nullptr);
        const int rows = list->GetItemCount();
        ASSERT_GE(rows, 1);
        ui::ProgressRow* row = view->progressRow();
        for (const bool escape : {false, true}) {
            SCOPED_TRACE(escape ? "Esc" : "Cancel");
            // Made anew for each way of cancelling, so the count of jobs checked at the end starts
            // from zero each time. While it holds, the analysis has started and cannot finish,
            // which makes the running state steady enough to look at.
            guitest::HeldJobs held;
            // The focus is put on the button first because pressing it disables it. Without this,
            // the checks further down would not show that the focus moves on.
            view->analyseButton()->SetFocus();
            guitest::pump(20);
            guitest::click(view->analyseButton());
            ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
            guitest::pump(50);
            EXPECT_TRUE(view->isAnalysing());
            EXPECT_TRUE(row->IsShownOnScreen());
            EXPECT_EQ(row->statusLine()->GetLabel(), "Analysing...");
            EXPECT_TRUE(row->cancelButton()->IsEnabled());
            EXPECT_FALSE(view->analyseButton()->IsEnabled());
            // The focus must land on an enabled control of the same window, or key presses such as
            // Esc would no longer reach the view.
            wxWindow* focus = wxWindow::FindFocus();
            ASSERT_NE(focus, nullptr);
            EXPECT_TRUE(focus->IsEnabled());
            EXPECT_EQ(wxGetTopLevelParent(focus), frame);
            // Once per theme is enough for the pictures, as the running row looks the same
            // whichever way it is ended afterwards.
            if (!escape) {
                guitest::expectRunningRowAtEverySize(frame, row, "troubleshooting_" + theme + "_analysing");
                expectAdviceWraps();
            }

            const auto start = std::chrono::steady_clock::now();
            if (escape) {
                // wxEVT_CHAR_HOOK travels from the control up through its parents, so sending it
                // to the list tests that the view catches Esc from a child that has the focus.
                wxKeyEvent esc(wxEVT_CHAR_HOOK);
                esc.m_keyCode = WXK_ESCAPE;
                esc.SetEventObject(list);
                list->GetEventHandler()->ProcessEvent(esc);
            } else {
                guitest::click(row->cancelButton());
            }
            // Read before any event is pumped: the row has to answer the press at once, not when
            // the worker notices the cancel.
            EXPECT_EQ(row->statusLine()->GetLabel(), "Cancelling...");
            // The ten seconds just keep a hung run from blocking the tests; the limit that matters
            // is the second checked on the next line.
            ASSERT_TRUE(guitest::pumpUntil([&] { return !view->isAnalysing(); }, 10000));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_FALSE(row->IsShown());
            EXPECT_TRUE(textShown(view, "Cancelled."));
            EXPECT_EQ(view->report(), report);
            EXPECT_EQ(list->GetItemCount(), rows);
            EXPECT_TRUE(view->analyseButton()->IsEnabled());
            // A cancel that started the analysis again, or a press that had started it twice,
            // would show here as a second job.
            EXPECT_EQ(held.jobs(), 1);
        }
    }
}

// Closing the window while the analysis is held returns within a second.
TEST_F(GuiTroubleshooting, ClosingTheWindowDuringAnAnalysisDoesNotWaitForIt) {
    // Any question asked on closing would be answered with Cancel and noted in "seen", so the
    // empty list at the end proves that the window closed without asking.
    guitest::DialogScript script(wxID_CANCEL);
    openView();
    dir.write("game/RagePluginHook.log", std::string(kFirstLine) + kOutOfMemory);
    guitest::HeldJobs held;
    view->runAnalysis();
    ASSERT_TRUE(guitest::pumpUntil([&] { return held.holding(); }));
    ASSERT_TRUE(view->isAnalysing());
    // A negative result means that the window did not go away. From here on the view is gone with
    // it, so nothing below may use "view" or "list".
    const long long closing = guitest::closeAndWait(frame);
    ASSERT_GE(closing, 0) << "the window is still there";
    EXPECT_LT(closing, 1000);
    EXPECT_TRUE(script.seen.empty());
}

// Has two halves: the saved report's form for several names and filters, and "Open the log" for
// things that carry the log's name without being a file.
TEST_F(GuiTroubleshooting, ReportsSaveTheEngineBytesAndALogThatIsNotAFileIsNotFound) {
    openView();
    guitest::DialogScript script(wxID_OK);
    // The single byte F6 is not valid UTF-8. It sits on the line that becomes the finding, so the
    // JSON cases also pass through the replacement of bad bytes.
    dir.write("game/RagePluginHook.log", std::string(kFirstLine) + "[1/1/2026 10:00:01.000] J\xf6rg: " + kOutOfMemory);
    analyseByF5();
    ASSERT_NE(view->report(), nullptr);
    // Refers to the view's current report, so no second analysis is run while the saved files are
    // compared with it.
    const DiagnosticReport& report = *view->report();

    struct Case {
        const char* name;
        int filter;
        bool json;
    } cases[] = {{"r.json", 0, true}, {"r.JSON", 0, false}, {"r.txt", 1, true}, {"r.txt", 0, false}};
    for (const Case& c : cases) {
        const fs::path file = dir / "out" / c.name;
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(view->saveReport(file, c.filter)) << c.name;
        const std::string bytes = readFile(file);
        if (c.json) {
            EXPECT_EQ(bytes, DiagnosticEngine::toJson(report).dump(2, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace));
            EXPECT_TRUE(nlohmann::json::parse(bytes).is_object());
        } else {
            EXPECT_EQ(bytes.rfind("{", 0), std::string::npos) << c.name;
            EXPECT_GT(bytes.size(), 50u);
        }
        EXPECT_NE(bytes.substr(0, 3), "\xef\xbb\xbf");
    }
    EXPECT_TRUE(script.seen.empty());
    // The missing folder is not created: the save returns false and says so in a box, after the
    // good saves have shown none.
    EXPECT_FALSE(view->saveReport(dir / "no-such-folder" / "r.txt", 0));
    EXPECT_TRUE(script.saw("Error", "Could not save the report."));

    // Open the log: a file opens; a folder or a link of that name does not.
    std::vector<fs::path> opened;
    // The opener is set for the whole class, not for this view, and it refers to a local vector.
    // It is therefore reset at the end of the test, before that vector goes away.
    DiagnosePanel::setFileOpener([&](const fs::path& p) {
        opened.push_back(p);
        return true;
    });
    press(view, "Open the log");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], game / "RagePluginHook.log");
    script.seen.clear();
    fs::remove(game / "RagePluginHook.log");
    // Shape 0 has nothing under the name, shape 1 a folder, shape 2 a link. The link leads to a
    // real file, so a check that follows links would accept it; the expected refusal needs a check
    // of the name itself.
    for (int shape = 0; shape < 3; ++shape) {
        if (shape == 1) fs::create_directory(game / "RagePluginHook.log");
        if (shape == 2) {
            // Takes away the empty folder of shape 1, as a link cannot be created under a name
            // that is in use.
            fs::remove(game / "RagePluginHook.log");
            dir.write("elsewhere.log", "x");
            fs::create_symlink(dir / "elsewhere.log", game / "RagePluginHook.log");
        }
        press(view, "Open the log");
        EXPECT_TRUE(script.saw("Log not found", "RagePluginHook.log does not exist in the game folder.")) << shape;
        script.seen.clear();
    }
    // Still the one call from before the loop: none of the three shapes reached the opener.
    EXPECT_EQ(opened.size(), 1u);
    DiagnosePanel::setFileOpener({});
}

// ---- Clear logs

class GuiClearLogs : public AppTest {
protected:
    // The launcher folder is pointed into the test's own folder before the window opens, so no
    // launcher log of the machine running the tests is listed or moved. The empty recycle folder
    // means the real Trash, which for the test lies under its data folder.
    void SetUp() override {
        AppTest::SetUp();
        game = legacyFolder();
        launcher = dir / "launcher";
        fs::create_directories(launcher);
        setClearLogsLauncherDirOverride(launcher);
        setClearLogsRecycleDirOverride({});
        open({"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()});
    }
    // Both settings are global and would carry over into the next test, so they are cleared even
    // for tests that changed just one of them.
    void TearDown() override {
        setClearLogsLauncherDirOverride({});
        setClearLogsRecycleDirOverride({});
        AppTest::TearDown();
    }
    // The desktop Trash keeps the moved files in "files" and, for each, a description in "info"; a
    // moved log has to show up in both.
    fs::path trashFiles() const { return dir / "data" / "Trash" / "files"; }
    fs::path trashInfo() const { return dir / "data" / "Trash" / "info"; }
    fs::path game, launcher;
};

// The preview's list and summary, read while the dialog is up.
struct Preview {
    int rows = -1;
    std::vector<std::string> lines;
    std::string summary;
    bool cancelIsDefault = false;
};

// The look for the logs, the preview and the move it started have ended.
bool clearLogsEnded() {
    return guitest::pumpUntil([] { return !clearLogsRunningForTesting(); }, 20000);
}

// Reads the preview; `answer` wxID_OK presses "Move to the Trash", which
// moves the logs in the shown preview's row and ends it.
guitest::DialogScript::Answer readPreview(Preview& out, int answer, std::function<void(wxListCtrl*)> change = {}) {
    return [&out, answer, change](wxDialog* dialog) {
        if (auto* list = childOfType<wxListCtrl>(dialog)) {
            out.rows = list->GetItemCount();
            // Column 2, the place, is left out of the line; the owner and the file name tell the
            // rows apart.
            for (int i = 0; i < out.rows; ++i)
                out.lines.push_back((list->GetItemText(i, 0) + " " + list->GetItemText(i, 1) + " " +
                                     list->GetItemText(i, 3) + (list->IsItemChecked(i) ? " [x]" : " [ ]"))
                                        .utf8_string());
            if (change) change(list);
        }
        for (wxWindow* child : dialog->GetChildren())
            if (auto* t = dynamic_cast<wxStaticText*>(child); t && t->GetLabel().StartsWith("Selected files"))
                out.summary = t->GetLabel().utf8_string();
        auto* cancel = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL));
        // Asks that Cancel is enabled and also the default, so that pressing Enter in a fresh
        // preview moves nothing.
        out.cancelIsDefault = cancel && cancel->IsThisEnabled() && dialog->GetDefaultItem() == cancel;
        if (answer != wxID_OK) return answer;
        // For OK the dialog gets its own button event, because the move runs inside the dialog
        // that is still up. Returning wxID_NONE then leaves the ending to the dialog; returning
        // wxID_OK would end it from outside.
        wxCommandEvent move(wxEVT_BUTTON, wxID_OK);
        move.SetEventObject(dialog);
        dialog->GetEventHandler()->ProcessEvent(move);
        return static_cast<int>(wxID_NONE);
    };
}

// Two known game logs, one unknown log, one settings file and one launcher log: the first two are
// moved, the launcher log is listed without a tick, and the other two are not listed at all.
TEST_F(GuiClearLogs, ApprovedLogsGoToTheTrashWithInfoFilesAndOthersStay) {
    dir.write("game/RagePluginHook.log", "rage log");
    dir.write("game/ScriptHookV.log", std::string(2048, 's'));
    dir.write("game/Unknown.log", "unknown");
    dir.write("game/RagePluginHook.ini", "[Miscellaneous]\n");
    dir.write("launcher/launcher.log", "launcher");
    guitest::DialogScript script(wxID_OK);
    Preview preview;
    // The answer is queued before the button is pressed, as the preview can come up while the
    // press is still being handled.
    script.push(readPreview(preview, wxID_OK));
    auto* view = frame->view(kTroubleshootingView);
    frame->selectView(kTroubleshootingView);
    guitest::pump(30);
    press(view, "Clear logs...");
    ASSERT_TRUE(clearLogsEnded());

    // An ASSERT, since the lines are read by index below and a shorter list would be read past its
    // end.
    ASSERT_EQ(preview.rows, 3);
    std::sort(preview.lines.begin(), preview.lines.end());  // listed in the folder's order
    EXPECT_EQ(preview.lines[0], "RagePluginHook.log RAGE Plugin Hook / Corvane 8 B [x]");
    EXPECT_EQ(preview.lines[1], "ScriptHookV.log Script Hook V 2 KB [x]");
    EXPECT_EQ(preview.lines[2], "launcher.log Rockstar Games Launcher 8 B [ ]");
    // The ticked files are 8 and 2048 bytes, together 2056, which reads "2 KB". The launcher log
    // counts in the "of 3" but not in the size.
    EXPECT_EQ(preview.summary, "Selected files: 2 of 3, 2 KB in all. The space is freed when the Trash is emptied.");
    EXPECT_TRUE(preview.cancelIsDefault);

    EXPECT_TRUE(script.saw("Logs cleared", "2 log file(s) were moved to the Trash, 2 KB in all."));
    EXPECT_EQ(frame->toneStatusBar()->GetStatusText(0), "2 log file(s) were moved to the Trash, 2 KB in all.");
    EXPECT_FALSE(fs::exists(game / "RagePluginHook.log"));
    EXPECT_FALSE(fs::exists(game / "ScriptHookV.log"));
    EXPECT_EQ(readFile(trashFiles() / "RagePluginHook.log"), "rage log");
    EXPECT_EQ(readFile(trashFiles() / "ScriptHookV.log"), std::string(2048, 's'));
    // Without its .trashinfo file the desktop does not know where a file in the Trash came from
    // and cannot put it back.
    EXPECT_TRUE(fs::exists(trashInfo() / "RagePluginHook.log.trashinfo"));
    EXPECT_TRUE(fs::exists(trashInfo() / "ScriptHookV.log.trashinfo"));
    EXPECT_EQ(readFile(game / "Unknown.log"), "unknown");
    EXPECT_EQ(readFile(game / "RagePluginHook.ini"), "[Miscellaneous]\n");
    EXPECT_EQ(readFile(launcher / "launcher.log"), "launcher");

    // With nothing known left: said plainly, no preview.
    script.seen.clear();
    // Removes the last log that the first round left. Unknown.log is still in the game folder and
    // must not count as a known one.
    fs::remove(launcher / "launcher.log");
    press(view, "Clear logs...");
    ASSERT_TRUE(clearLogsEnded());
    // Exactly one box: the message itself, with no empty preview before it.
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Clear logs");
    EXPECT_NE(script.seen[0].message.find("No known log files were found"), std::string::npos);
    EXPECT_NE(script.seen[0].message.find("Other files are never touched."), std::string::npos);
}

// Goes through the File menu twice, first cancelling and then agreeing. The menu's command checks
// the game folder first, so each round waits for that check and then for the clearing to end.
TEST_F(GuiClearLogs, AFileChangedAfterThePreviewIsLeftWithItsReasonAndCancelMovesNothing) {
    dir.write("game/RagePluginHook.log", "rage log");
    dir.write("game/ScriptHookV.log", "script hook");
    guitest::DialogScript script(wxID_OK);
    Preview cancelled;
    script.push(readPreview(cancelled, wxID_CANCEL));
    wxCommandEvent menu(wxEVT_MENU, kIdClearLogs);
    frame->GetEventHandler()->ProcessEvent(menu);  // File > Clear logs...
    EXPECT_TRUE(guitest::pumpUntil([&] { return !frame->isCheckingGameFolder(); }, 10000));
    ASSERT_TRUE(clearLogsEnded());
    EXPECT_EQ(cancelled.rows, 2);
    EXPECT_TRUE(sawTitle(script, "Clear logs - preview"));
    // The preview is the one box shown: after Cancel no result is reported.
    EXPECT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(readFile(game / "RagePluginHook.log"), "rage log");
    EXPECT_EQ(readFile(game / "ScriptHookV.log"), "script hook");

    script.seen.clear();
    Preview changed;
    script.push(readPreview(changed, wxID_OK, [this](wxListCtrl*) {
        // Runs while the preview is up, after its rows were read. The temporary stream closes at
        // the end of the statement, so the file has grown from 11 to 20 bytes before the move is
        // started.
        std::ofstream(game / "ScriptHookV.log", std::ios::app) << " and more";
    }));
    frame->GetEventHandler()->ProcessEvent(menu);
    EXPECT_TRUE(guitest::pumpUntil([&] { return !frame->isCheckingGameFolder(); }, 10000));
    ASSERT_TRUE(clearLogsEnded());
    // Both checks match parts of the same message: the other log still goes although this one is
    // held back.
    EXPECT_TRUE(script.saw("Not all logs were cleared", "1 log file(s) were moved to the Trash"));
    EXPECT_TRUE(script.saw("Not all logs were cleared", "ScriptHookV.log - the file has changed since it was shown"));
    EXPECT_EQ(readFile(game / "ScriptHookV.log"), "script hook and more");
    EXPECT_FALSE(fs::exists(game / "RagePluginHook.log"));
}

// The body that a child process of this test program runs. It sleeps far longer than the test
// needs, yet ends by itself after a minute if it is never killed.
const testsupport::ChildBody kSleeper("clear-logs-sleeper", [](const testsupport::ChildArgs&) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
});

// Two rounds with the program running: with the game's log ticked nothing is moved, and with just
// the launcher's log ticked the move goes through.
TEST_F(GuiClearLogs, ARunningProgramOfTheGameFolderBlocksButLauncherLogsAloneAreMoved) {
    dir.write("game/ScriptHookV.log", "script hook");
    dir.write("launcher/launcher.log", "launcher");
    // This test program runs from the game folder until it is ended: a copy
    // of it there, or on Linux, where a process is known by the name it was
    // started under, a second name of its file when the temp folder is on
    // the same volume (under Wine a process started through a second name
    // is not seen as one of the game folder's).
    const fs::path self = platform::currentProgramPath();
    const fs::path program = game / "bin" / ("sleeper" + self.extension().string());
    fs::create_directories(program.parent_path());
    // Starts out as an error, so where the link is not tried, the copy below is made. Where it is
    // tried, the call clears the error on success or replaces it, for example when the two paths
    // are on different volumes.
    std::error_code linked(ENOTSUP, std::generic_category());
#ifndef _WIN32
    fs::create_hard_link(self, program, linked);
#endif
    if (linked) fs::copy_file(self, program);
    testsupport::RunningChild child(kSleeper, {}, program);
    ASSERT_TRUE(child.started());
    guitest::pump(200);  // the child's image is in place
    guitest::DialogScript script(wxID_OK);
    Preview all, launcherOnly;
    script.push(readPreview(all, wxID_OK));
    wxCommandEvent menu(wxEVT_MENU, kIdClearLogs);
    frame->GetEventHandler()->ProcessEvent(menu);
    EXPECT_TRUE(guitest::pumpUntil([&] { return !frame->isCheckingGameFolder(); }, 10000));
    ASSERT_TRUE(clearLogsEnded());
    // The launcher log is unticked by default, so this round asked for the game log alone, and the
    // running program stops it.
    EXPECT_TRUE(sawTitle(script, "No logs were cleared"));
    EXPECT_EQ(readFile(game / "ScriptHookV.log"), "script hook");

    script.seen.clear();
    script.push(readPreview(launcherOnly, wxID_OK, [](wxListCtrl* list) {
        // Sets the tick of every row: on for the launcher log and off for all others. That leaves
        // no file of the game folder in the move.
        for (int i = 0; i < list->GetItemCount(); ++i) list->CheckItem(i, list->GetItemText(i, 0) == "launcher.log");
    }));
    frame->GetEventHandler()->ProcessEvent(menu);
    EXPECT_TRUE(guitest::pumpUntil([&] { return !frame->isCheckingGameFolder(); }, 10000));
    ASSERT_TRUE(clearLogsEnded());
    EXPECT_TRUE(script.saw("Logs cleared", "1 log file(s) were moved to the Trash")) << script.seen.back().message;
    EXPECT_FALSE(fs::exists(launcher / "launcher.log"));
    EXPECT_EQ(readFile(game / "ScriptHookV.log"), "script hook");
    // Ends the child before the fixture clears the folder that its program file lies in.
    child.kill();
}

// A folder set for test runs stands in for the Trash. A name that is taken there is not
// overwritten and gets no new number: the log stays in the game folder and is reported with its
// reason, while the other log is moved.
TEST_F(GuiClearLogs, TheTestRunsFolderTakesTheLogsInsteadOfTheTrash) {
    dir.write("game/RagePluginHook.log", "rage log");
    dir.write("game/ScriptHookV.log", "script hook");
    dir.write("recycled/ScriptHookV.log", "an older one");  // a name already there stays there
    setClearLogsRecycleDirOverride(dir / "recycled");
    guitest::DialogScript script(wxID_OK);
    Preview preview;
    script.push(readPreview(preview, wxID_OK));
    wxCommandEvent menu(wxEVT_MENU, kIdClearLogs);
    frame->GetEventHandler()->ProcessEvent(menu);
    EXPECT_TRUE(guitest::pumpUntil([&] { return !frame->isCheckingGameFolder(); }, 10000));
    ASSERT_TRUE(clearLogsEnded());
    EXPECT_EQ(readFile(dir / "recycled" / "RagePluginHook.log"), "rage log");
    EXPECT_EQ(readFile(dir / "recycled" / "ScriptHookV.log"), "an older one");
    EXPECT_EQ(readFile(game / "ScriptHookV.log"), "script hook");
    EXPECT_TRUE(script.saw("Not all logs were cleared", "ScriptHookV.log - a file of that name is already in the Trash folder"));
    // With the other folder set, the real Trash must not even be created.
    EXPECT_FALSE(fs::exists(trashFiles()));
}

// "Move to the Trash" moves the logs in the shown preview's progress row:
// meanwhile the list and the buttons are off, the row has no Cancel (the
// move cannot be left half-way), and Esc and the close box leave the preview
// up; it ends with the move. Pictured light and dark at both sizes.
TEST_F(GuiClearLogs, TheMoveRunsInThePreviewsRowAndCannotBeLeftHalfWay) {
    for (const std::string theme : {"light", "dark"}) {
        ui::theme::apply(theme);
        dir.write("game/RagePluginHook.log", "rage log");
        guitest::DialogScript script(wxID_OK);
        guitest::HeldJobs held;
        bool looked = false;
        // Lives outside the answer because the answer returns before the timer fires.
        wxTimer timer;
        // The answer starts the move and returns at once, so the dialog's own event loop goes on.
        // The checks run later from the timer inside that loop, while the held job keeps the move
        // from touching the file.
        script.push([&](wxDialog* dialog) {
            wxCommandEvent move(wxEVT_BUTTON, wxID_OK);
            move.SetEventObject(dialog);
            dialog->GetEventHandler()->ProcessEvent(move);
            // The dialog pointer is captured by value, since the parameter is gone when the timer
            // fires. The rest is captured by reference and outlives the dialog, as the loop body
            // waits for the clearing to end.
            timer.Bind(wxEVT_TIMER, [&, dialog](wxTimerEvent&) {
                auto* row = childOfType<ui::ProgressRow>(dialog);
                EXPECT_TRUE(held.holding());
                // An ASSERT leaves the timer's handler early; "looked" then stays false and the
                // test reports that the checks did not run to their end.
                ASSERT_NE(row, nullptr);
                EXPECT_TRUE(row->IsShown());
                EXPECT_EQ(row->statusLine()->GetLabel(), "Moving the logs to the Trash...");
                EXPECT_FALSE(row->cancelButton()->IsEnabled());
                for (int id : {wxID_OK, wxID_CANCEL}) EXPECT_FALSE(dialog->FindWindow(id)->IsEnabled()) << id;
                EXPECT_FALSE(childOfType<wxListCtrl>(dialog)->IsEnabled());
                wxKeyEvent esc(wxEVT_CHAR_HOOK);
                esc.m_keyCode = WXK_ESCAPE;
                esc.SetEventObject(dialog);
                dialog->GetEventHandler()->ProcessEvent(esc);
                // Close() asks the dialog as the close box does, so this tests that the request is
                // turned down and not just that a button is off.
                dialog->Close();
                guitest::pump(50);
                EXPECT_TRUE(dialog->IsShown());
                EXPECT_EQ(readFile(game / "RagePluginHook.log"), "rage log");
                guitest::expectRunningRowAtEverySize(dialog, row, "clear_logs_" + theme + "_moving");
                looked = true;
                // Comes last, since the move finishes and the dialog ends soon after it; any check
                // placed below would race with that.
                held.release();
            });
            timer.StartOnce(300);
            return static_cast<int>(wxID_NONE);
        });
        showClearLogs(frame, game);
        // The timer, the script and the held job belong to this pass, so the clearing has to be
        // over before the next theme starts.
        ASSERT_TRUE(clearLogsEnded());
        EXPECT_TRUE(looked);
        EXPECT_TRUE(script.saw("Logs cleared", "1 log file(s) were moved to the Trash"));
        EXPECT_FALSE(fs::exists(game / "RagePluginHook.log"));
    }
}

TEST_F(GuiClearLogs, PicturesOfThePreview) {
    dir.write("game/RagePluginHook.log", "rage log");
    dir.write("game/ScriptHookV.log", std::string(2048, 's'));
    dir.write("launcher/launcher.log", "launcher");
    dir.write("launcher/prelauncher.log", "prelauncher");
    for (const char* theme : {"light", "dark"}) {
        ui::theme::apply(theme);
        guitest::DialogScript script(wxID_CANCEL);
        bool shot = false;
        // The dialog is shown for the picture, given time to paint, and hidden again before the
        // answer ends it with Cancel, so no log is moved and the second theme finds the same four
        // files.
        script.push([&](wxDialog* dialog) {
            dialog->Show();
            guitest::pump(200);
            shot = guitest::savePicture(dialog, guitest::shotsFolder() / (std::string("clear_logs_") + theme + ".png"));
            dialog->Hide();
            return wxID_CANCEL;
        });
        showClearLogs(frame, game);
        ASSERT_TRUE(clearLogsEnded());
        EXPECT_TRUE(shot);
    }
}

// ---- Account

const char* const kIssuer = "https://id.vintrel.test/realms/vintrel";

// The key is made on first use and then kept. Signing the tokens and publishing the key set must
// use the same key, or the sign-in could not verify its own test token.
const testsupport::RealmKey& realm() {
    static testsupport::RealmKey key("realm-key");
    return key;
}

// Builds the signed token for one sign-in. The nonce is copied from the authorization address,
// which ties the token to that request; a fixed value would not match. It is valid for 300 seconds
// from now.
std::string idToken(const std::string& url, const std::string& name) {
    const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
    return realm().token({{"iss", kIssuer}, {"aud", "vintrel-desktop"}, {"sub", "sub-42"},
                          {"nonce", testsupport::queryValue(url, "nonce")}, {"exp", now + 300}, {"iat", now},
                          {"preferred_username", name}});
}

// A browser that answers the authorization address with the redirect to the
// loopback listener (or, with `stay`, never comes back).
struct FakeBrowser {
    testsupport::TlsTestServer* server = nullptr;
    std::string name = "Ann";
    bool stay = false;
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;

    // The returned function keeps a pointer to this object, which therefore has to outlive the
    // services that hold the function.
    std::function<bool(const std::string&)> opener() {
        return [this](const std::string& url) {
            ++opened;
            // The call is counted before this return, so tests can wait for the count to learn
            // that the sign-in has reached the browser.
            if (stay) return true;
            nlohmann::json tokens = {{"access_token", "access-1"}, {"token_type", "Bearer"}, {"expires_in", 300},
                                     {"refresh_token", "refresh-secret"}, {"id_token", idToken(url, name)}};
            // The server gives its answers in the order they are pushed: the tokens first, then
            // the key set that verifies them. Both are queued before the redirect is sent, so they
            // are ready when the sign-in asks.
            server->push(testsupport::answer(200, tokens.dump()));
            server->push(testsupport::answer(200, realm().keySet()));
            // The redirect comes from a thread of its own, so the opener can return first, as a
            // real browser start does. The address is copied in, because the caller's string may
            // be gone by then.
            threads.emplace_back([url] {
                const std::string redirect = testsupport::queryValue(url, "redirect_uri");
                // Cuts off the 17 characters of the scheme and host; stoi then reads digits up to
                // the slash, so "50123/callback" gives port 50123.
                const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
                // The state from the address is sent back unchanged, as the sign-in compares it to
                // tell its own redirect from a stray request.
                testsupport::browserRequest(port, "GET /callback?code=the-code&state=" +
                                                      testsupport::queryValue(url, "state") +
                                                      " HTTP/1.1\r\nHost: 127.0.0.1");
            });
            return true;
        };
    }
    ~FakeBrowser() {
        // A std::thread destroyed while still joinable ends the whole program, so each one is
        // awaited here.
        for (auto& t : threads) t.join();
    }
};

// Runs the real sign-in code against a local TLS server, with the transport, the settings and the
// browser replaced through the panel's test services.
class GuiAccount : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        server = std::make_unique<testsupport::TlsTestServer>(pki.server);
        const nethttp::TestRoute route = server->route(pki.ca);
        services.transport = [route] { return std::make_unique<nethttp::WinHttpTransport>(route); };
        services.config.issuer = kIssuer;
        // A full minute for the browser, so a test that ends a wait within seconds shows that
        // something stopped it and not that the time ran out.
        services.config.signInWaitMs = 60000;
        services.config.lockWaitMs = 5000;
        browser.server = server.get();
        services.browser = browser.opener();
        // Has to come before a window is opened, as the panel made then uses these services. A
        // test that changes "services" calls this again before its own openView.
        AccountPanel::setTestServices(services);
    }
    void TearDown() override {
        // The window is taken down first, while its services are still set; the tests' services
        // are removed after it is gone.
        AppTest::TearDown();
        AccountPanel::setTestServices(std::nullopt);
        setClearLogsRecycleDirOverride({});  // a test run's window sets it
    }
    void openView(std::vector<std::string> extra = {}, const std::string& theme = "light") {
        game = legacyFolder();
        std::vector<std::string> args = {"--game-dir", game.string(), "--snapshot-dir", (dir / "snaps").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        open(args, theme);
        frame->selectView(kAccountView);
        view = static_cast<AccountPanel*>(frame->view(kAccountView));
        // At the start the view is busy reading the stored sign-in, and "Sign in..." is off for
        // that time. Pressing it sooner would do nothing.
        ASSERT_TRUE(idle());
    }
    bool idle() { return guitest::pumpUntil([this] { return !view->isBusy(); }, 30000); }
    // Relies on the title being the first static text in the view.
    wxString title() { return childOfType<wxStaticText>(view)->GetLabel(); }
    wxString statusText() { return frame->toneStatusBar()->GetStatusText(0); }

    // Members are destroyed from the last to the first, so the browser joins its threads while the
    // server is still there to be used.
    testsupport::TestPki pki{"id.vintrel.test"};
    std::unique_ptr<testsupport::TlsTestServer> server;
    FakeBrowser browser;
    AccountPanel::TestServices services;
    fs::path game;
    AccountPanel* view = nullptr;
};

// One long run through the states: signed out, signed in with a name, sign-out refused and then
// confirmed, signed in without a name, and a second view that reads the stored sign-in.
TEST_F(GuiAccount, SignInSignOutAndTheHeaderFollows) {
    openView();
    EXPECT_EQ(title(), "Not signed in");
    EXPECT_TRUE(buttonLabelled(view, "Sign in...")->IsShown());
    EXPECT_FALSE(buttonLabelled(view, "Sign out")->IsShown());
    EXPECT_FALSE(buttonLabelled(view, "Cancel")->IsShown());
    // No is the answer to any box that has no other answer queued, which is what the first press
    // of "Sign out" below relies on.
    guitest::DialogScript script(wxID_NO);

    // The main window's listener brings the header in line with the folder:
    // the folder loses its game between the start and the sign-in.
    fs::remove(game / "GTA5.exe");
    press(view, "Sign in...");
    EXPECT_FALSE(buttonLabelled(view, "Sign in...")->IsEnabled());
    ASSERT_TRUE(idle());
    EXPECT_EQ(title(), "Signed in as Ann");
    EXPECT_EQ(browser.opened.load(), 1);
    EXPECT_TRUE(script.seen.empty());
    // The window looks at the folder on a worker: the header follows its answer.
    auto looked = [this] { return guitest::pumpUntil([this] { return !frame->lookingAtGameFolder(); }, 10000); };
    ASSERT_TRUE(looked());
    // Both checks are needed: the first says that the label fits the folder as it is now, the
    // second that it really changed from the state it had at the start.
    EXPECT_EQ(frame->folderStateLabel()->GetLabel(), describeGameFolder(gamedir::folderKind(game)));
    EXPECT_NE(frame->folderStateLabel()->GetLabel(), describeGameFolder(gamedir::kLegacy));
    dir.write("game/GTA5.exe", "exe");
    frame->updateGameFolderHeader();
    ASSERT_TRUE(looked());
    frame->selectView(kAccountView);
    guitest::pump(30);

    // One call of the listener per operation, signed-in status for a sign-in.
    std::vector<account::Status> told;
    // Takes the place of the main window's listener, so the header no longer follows from here on;
    // that part has been checked above.
    view->setStatusListener([&](const account::Status& s) { told.push_back(s); });
    frame->SetClientSize(frame->FromDIP(wxSize(940, 600)));
    guitest::pump(150);
    EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / "account_signed_in.png"));

    // Sign out: No changes nothing; Yes signs out.
    press(view, "Sign out");
    EXPECT_TRUE(script.saw("Sign out", "Sign out from this computer?"));
    EXPECT_FALSE(view->isBusy());
    EXPECT_EQ(title(), "Signed in as Ann");
    EXPECT_TRUE(told.empty());
    // Queued for the next box alone; after it the script goes back to No.
    script.push(wxID_YES);
    press(view, "Sign out");
    ASSERT_TRUE(idle());
    EXPECT_EQ(title(), "Not signed in");
    EXPECT_EQ(statusText(), "Signed out.");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].state, 0);
    guitest::pump(50);
    EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / "account_signed_out.png"));

    // A sign-in with an empty name.
    browser.name = "";
    press(view, "Sign in...");
    ASSERT_TRUE(idle());
    EXPECT_EQ(title(), "Signed in");
    EXPECT_EQ(statusText(), "Signed in.");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].state, 1);

    // A second window starts signed in from the state file.
    AccountPanel other(frame->book(), view->stateFile(), true);
    ASSERT_TRUE(guitest::pumpUntil([&] { return !other.isBusy(); }, 30000));
    EXPECT_EQ(other.status().state, 1);
    // No token in the view's texts.
    wxString all;
    // Walks the whole window and gathers the labels. It is a std::function because the lambda has
    // to call itself by name.
    std::function<void(wxWindow*)> collect = [&](wxWindow* w) {
        all += w->GetLabel() + "\n";
        for (wxWindow* c : w->GetChildren()) collect(c);
    };
    collect(frame);
    EXPECT_FALSE(all.Contains("refresh-secret"));
    EXPECT_FALSE(all.Contains("access-1"));
}

TEST_F(GuiAccount, CancelDuringTheWaitSaysSoInTheStatusBarWithoutABox) {
    openView({}, "dark");
    browser.stay = true;
    guitest::DialogScript script(wxID_OK);
    int calls = 0;
    view->setStatusListener([&](const account::Status&) { ++calls; });
    press(view, "Sign in...");
    // Once the opener has been called, the sign-in is in its wait for the redirect, which with
    // "stay" never comes.
    ASSERT_TRUE(guitest::pumpUntil([&] { return browser.opened.load() == 1; }, 10000));
    guitest::pump(50);
    EXPECT_TRUE(buttonLabelled(view, "Cancel")->IsShown());
    EXPECT_TRUE(buttonLabelled(view, "Cancel")->IsEnabled());
    EXPECT_TRUE(textShown(view, "Waiting for the sign-in in your browser..."));
    frame->SetClientSize(frame->FromDIP(wxSize(1100, 720)));
    guitest::pump(150);
    EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / "account_waiting_dark.png"));
    // The counts at the end prove this press had no effect: the browser was opened once and the
    // listener told once.
    press(view, "Sign in...");  // refused while busy
    press(view, "Cancel");
    // Checked before events are pumped: Cancel goes off with the press itself, so it cannot be
    // pressed again while the sign-in winds down.
    EXPECT_FALSE(buttonLabelled(view, "Cancel")->IsEnabled());
    ASSERT_TRUE(idle());
    EXPECT_EQ(statusText(), "The sign-in was not completed in the browser.");
    EXPECT_TRUE(script.seen.empty());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(browser.opened.load(), 1);
    EXPECT_EQ(title(), "Not signed in");
    EXPECT_FALSE(buttonLabelled(view, "Cancel")->IsShown());
}

// "Sign in..." pressed from the keyboard disables itself while the sign-in
// waits: the focus goes on to a control that takes it, and Esc stops the wait.
TEST_F(GuiAccount, EscStopsASignInStartedFromTheKeyboard) {
    openView();
    browser.stay = true;
    guitest::DialogScript script(wxID_OK);
    // The simulator sends keys through the system to whatever has the focus, so the window has to
    // be in front and the button has to hold the focus before a key is sent.
    ui::native::present(frame);
    guitest::pump(150);
    wxButton* signIn = buttonLabelled(view, "Sign in...");
    signIn->SetFocus();
    ASSERT_TRUE(guitest::pumpUntil([&] { return wxWindow::FindFocus() == signIn; }, 3000));
    wxUIActionSimulator keys;
    // Space presses the focused button, so the sign-in starts by the path a keyboard user takes.
    keys.Char(' ');
    ASSERT_TRUE(guitest::pumpUntil([&] { return browser.opened.load() == 1; }, 10000));
    guitest::pump(150);
    EXPECT_FALSE(signIn->IsEnabled());
    wxWindow* focus = wxWindow::FindFocus();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(focus->IsEnabled());
    EXPECT_EQ(wxGetTopLevelParent(focus), frame);
    // Goes to the control that took over the focus. If the focus had been lost with the disabled
    // button, this key would reach nobody and the wait for idle would fail.
    keys.Char(WXK_ESCAPE);
    ASSERT_TRUE(idle());
    EXPECT_EQ(statusText(), "The sign-in was not completed in the browser.");
    EXPECT_TRUE(script.seen.empty());
}

TEST_F(GuiAccount, ClosingTheWindowDuringTheWaitEndsIt) {
    openView();
    browser.stay = true;
    press(view, "Sign in...");
    ASSERT_TRUE(guitest::pumpUntil([&] { return browser.opened.load() == 1; }, 10000));
    const auto start = std::chrono::steady_clock::now();
    // Deletes the window while the sign-in still waits; "view" is gone afterwards and is not used
    // again.
    guitest::destroyFrame(frame);
    // The wait is 60 s: ending well before it shows the cancel flag ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Pictures of the view while a sign-in waits for the browser, light and
// dark, at the window's default and smallest size: the wait's line and
// Cancel show whole.
TEST_F(GuiAccount, PicturesWhileASignInWaits) {
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        guitest::destroyFrame(frame);
        openView({}, theme);
        browser.stay = true;
        // The count runs on over both themes, so each pass waits for one more than it found: 0 to
        // 1, then 1 to 2. Waiting for a fixed 1 would let the second pass through too early.
        const int opened = browser.opened.load();
        press(view, "Sign in...");
        ASSERT_TRUE(guitest::pumpUntil([&] { return browser.opened.load() == opened + 1; }, 10000));
        for (const auto& size : {std::make_pair("default", wxSize(1120, 720)), std::make_pair("minimum", wxSize(940, 600))}) {
            frame->SetClientSize(frame->FromDIP(size.second));
            guitest::pump(150);
            wxButton* cancel = buttonLabelled(view, "Cancel");
            EXPECT_TRUE(cancel->IsShownOnScreen());
            EXPECT_TRUE(cancel->IsEnabled());
            EXPECT_TRUE(textShown(view, "Waiting for the sign-in in your browser..."));
            // A button cut off at the side still counts as shown on screen, so its right edge is
            // compared with the view's.
            EXPECT_LE(cancel->GetScreenRect().GetRight(), view->GetScreenRect().GetRight());
            EXPECT_TRUE(guitest::savePicture(
                frame, guitest::shotsFolder() / ("account_signing_in_" + theme + "_" + size.first + ".png")));
        }
        // Ends the wait through the view before the next pass destroys the window, so no sign-in
        // is left running behind it.
        press(view, "Cancel");
        ASSERT_TRUE(idle());
        // Back to the normal browser; the next pass turns it on again once its window is open.
        browser.stay = false;
    }
}

// The network held at the sign-out's call to the service: closing the window
// does not wait for it (it goes within a second); the sign-out goes on by
// itself once the network answers, and the stored sign-in is gone.
TEST_F(GuiAccount, ClosingTheWindowDuringAHeldSignOutDoesNotWaitForTheNetwork) {
    // A transport that holds every call while `hold` is set; it outlives the
    // view that made it, as the operation owns it.
    struct Held {
        std::atomic<bool> hold{false};
        std::atomic<int> inside{0}, answered{0};
    };
    auto held = std::make_shared<Held>();
    struct HeldTransport : nethttp::Transport {
        std::unique_ptr<nethttp::Transport> inner;
        std::shared_ptr<Held> held;
        void wait() {
            if (!held->hold.load()) return;
            ++held->inside;
            // Gives up after 30 seconds, so a test that fails before letting go does not leave the
            // operation hanging for good.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (held->hold.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --held->inside;
        }
        nethttp::Response request(const nethttp::Request& r) override {
            wait();
            // The wait comes before the real request, so nothing is sent while the network is
            // held, and "answered" goes up after the reply is in.
            nethttp::Response answer = inner->request(r);
            ++held->answered;
            return answer;
        }
        nethttp::Response requestStreaming(const nethttp::Request& r, const nethttp::Sink& sink,
                                           const std::atomic<bool>* cancel) override {
            wait();
            nethttp::Response answer = inner->requestStreaming(r, sink, cancel);
            ++held->answered;
            return answer;
        }
    };
    // The original factory is copied first. Calling services.transport from inside its own
    // replacement would call the replacement again without end.
    const auto plain = services.transport;
    services.transport = [plain, held] {
        auto t = std::make_unique<HeldTransport>();
        t->inner = plain();
        t->held = held;
        return std::unique_ptr<nethttp::Transport>(std::move(t));
    };
    AccountPanel::setTestServices(services);
    openView();
    guitest::DialogScript script(wxID_YES);
    press(view, "Sign in...");
    ASSERT_TRUE(idle());
    ASSERT_EQ(title(), "Signed in as Ann");
    const fs::path stateFile = view->stateFile();
    account::State stored;
    // Makes sure that there is a stored token to lose; without it the check at the end would pass
    // even if the sign-out did nothing.
    ASSERT_TRUE(account::StateFile(stateFile).load(stored));
    ASSERT_FALSE(stored.refreshToken.empty());

    // Set after the sign-in, which needs the same transport to work freely.
    held->hold = true;
    const int answeredBefore = held->answered.load();
    press(view, "Sign out");
    // Waits until the sign-out really is inside a network call; closing sooner would not test the
    // held case.
    ASSERT_TRUE(guitest::pumpUntil([&] { return held->inside.load() > 0; }, 10000));
    EXPECT_TRUE(view->isBusy());
    const auto start = std::chrono::steady_clock::now();
    guitest::destroyFrame(frame);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_GT(held->inside.load(), 0);  // still held: the window did not wait for it

    // Let go, the sign-out left behind finishes on its own.
    held->hold = false;
    const auto signedOut = [&] {
        account::State now;
        // Three things together: a reply has come since the sign-out began, no call is still held,
        // and the state file is gone or holds no refresh token. The first keeps a cleared file
        // alone from passing before the service was told.
        return held->answered.load() > answeredBefore && held->inside.load() == 0 &&
               (!account::StateFile(stateFile).load(now) || now.refreshToken.empty());
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Sleeps without pumping events, as the window is gone; the sign-out has to finish without an
    // event loop to help it.
    while (!signedOut() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(signedOut());
    // The lock of the state file is let go with the operation's end.
    EXPECT_TRUE(account::lockStateFile(stateFile, 5000).has_value());
}

TEST_F(GuiAccount, WithoutABrowserTheAddressShowsToCopyAndTheSignInWaitsForIt) {
    std::string address;
    // Keeps the address that the sign-in wanted to open and reports failure, so the view's text
    // can be compared with it later.
    services.browser = [&address](const std::string& url) {
        address = url;
        return false;
    };
    AccountPanel::setTestServices(services);
    openView();
    guitest::DialogScript script(wxID_OK);
    press(view, "Sign in...");
    auto* field = childOfType<wxTextCtrl>(view);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(guitest::pumpUntil([&] { return field->IsShownOnScreen(); }, 10000));
    // The field must hold the exact address, since it carries the state and nonce of this one
    // sign-in.
    EXPECT_EQ(field->GetValue().utf8_string(), address);
    EXPECT_EQ(address.rfind(std::string(kIssuer), 0), 0u);
    EXPECT_FALSE(field->IsEditable());
    EXPECT_TRUE(textShown(view, "The browser could not be opened. Open this address in a browser to sign in:"));
    // A browser that cannot be opened does not end the sign-in here: it stays busy and listens for
    // the redirect.
    EXPECT_TRUE(view->isBusy());
    EXPECT_TRUE(script.seen.empty());
    for (const char* theme : {"light", "dark"}) {
        ui::theme::apply(theme);
        // The window exists already, so a new theme has to be put on its controls by hand before
        // it is painted again.
        ui::theme::styleWindowTree(frame);
        frame->Refresh();
        guitest::pump(150);
        EXPECT_TRUE(guitest::savePicture(frame, guitest::shotsFolder() / (std::string("account_address_") + theme + ".png")));
    }

    press(view, "Copy");
    wxString copied;
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    if (wxTheClipboard->GetData(data)) copied = data.GetText();
    wxTheClipboard->Close();
    EXPECT_EQ(copied.utf8_string(), address);
    EXPECT_EQ(statusText(), "The address was copied.");

    // The address opened by hand completes the sign-in.
    browser.opener()(address);
    ASSERT_TRUE(idle());
    EXPECT_EQ(title(), "Signed in as Ann");
    EXPECT_FALSE(field->IsShownOnScreen());
    EXPECT_TRUE(script.seen.empty());
}

// The system's opener is there but has no browser to hand the address to
// (xdg-open gives up at once): the address shows to copy, as when no opener
// can be started at all, and the sign-in waits for it.
TEST_F(GuiAccount, AnOpenerThatGivesUpShowsTheAddress) {
    dir.write("bin/xdg-open", "#!/bin/sh\nexit 3\n");
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    // The test's folder comes first in the path, so its xdg-open is found before one of the
    // system.
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    services.browser = nullptr;  // the program's own opener
    AccountPanel::setTestServices(services);
    openView();
    guitest::DialogScript script(wxID_OK);
    press(view, "Sign in...");
    auto* field = childOfType<wxTextCtrl>(view);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(guitest::pumpUntil([&] { return field->IsShownOnScreen(); }, 10000));
    const std::string address = field->GetValue().utf8_string();
    EXPECT_EQ(address.rfind(std::string(kIssuer), 0), 0u) << address;
    EXPECT_FALSE(field->IsEditable());
    EXPECT_TRUE(buttonLabelled(view, "Copy")->IsShownOnScreen());
    EXPECT_TRUE(view->isBusy());
    EXPECT_TRUE(script.seen.empty());

    browser.opener()(address);
    ASSERT_TRUE(idle());
    EXPECT_EQ(title(), "Signed in as Ann");
    EXPECT_TRUE(script.seen.empty());
}

TEST_F(GuiAccount, ATestRunNeverOpensTheBrowser) {
    const fs::path report = dir / "report.txt";
    // The option makes this a test run. Its state file is named after the report, here
    // "report.txt.account.dat", so a stored sign-in of the user is not touched.
    openView({"--layout-test", report.string()});
    EXPECT_EQ(view->stateFile(), fs::path(report.string() + ".account.dat"));
    EXPECT_FALSE(view->keepsState());
    guitest::DialogScript script(wxID_OK);
    press(view, "Sign in...");
    ASSERT_TRUE(idle());
    // The fake browser is set as in the other tests, yet its opener is never called: a test run
    // turns down the opening before it gets that far.
    EXPECT_EQ(browser.opened.load(), 0);
    // Here the failure ends the sign-in with a box and a line in the status bar, where a normal
    // run shows the address and goes on waiting.
    EXPECT_TRUE(script.saw("Sign in", "The browser could not be opened."));
    EXPECT_EQ(statusText(), "The browser could not be opened.");
}

}  // namespace
}  // namespace apptest
