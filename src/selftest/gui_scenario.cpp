/*
 * Runs the GUI test from the opening of the report to its summary. runGuiSelfTest fills one
 * GuiScenario, passes the guards and then hands that same object to each section in table order.
 * The list helpers work on currentView, so a section calls showView first to point them at its
 * page. A section ends the run by setting stopped or by having the summary written.
 */
#include "selftest/gui_scenario.h"

#include <system_error>

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/simplebook.h>

#include "selftest/dialog_script.h"
#include "selftest/test_ops.h"
#include "selftest/test_report.h"

namespace selftest {

namespace fs = std::filesystem;

TestRunServices& testRunServices() {
    static TestRunServices services;
    return services;
}

// An error on opening the folder or in the middle of the walk gives 0, not the part counted so
// far: three entries and then a failure still return 0.
int countEntries(const fs::path& folder) {
    std::error_code ec;
    int count = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
    return ec ? 0 : count;
}

wxWindow* GuiScenario::showView(std::size_t n) {
    // A bad page number also clears currentView, so that later helpers do not go on working on the
    // page shown before.
    if (!book || n >= book->GetPageCount()) return currentView = nullptr;
    book->SetSelection(n);  // with the page-change events: the title and the side menu follow
    ticks(10);
    settle();
    waitForPageRead(book->GetPage(n));
    logLine(wxString::Format("== view %zu: ", n) + book->GetPageText(n));
    return currentView = book->GetPage(n);
}

wxListCtrl* GuiScenario::firstList() const {
    const auto lists = listControlsOf(currentView);
    return lists.empty() ? nullptr : lists[0];
}

wxListCtrl* GuiScenario::secondList() const {
    const auto lists = listControlsOf(currentView);
    return lists.size() < 2 ? nullptr : lists[1];
}

void GuiScenario::selectAllRows() {
    wxListCtrl* list = firstList();
    if (list) {
        const long states = wxLIST_STATE_SELECTED;
        for (int row = 0; row < list->GetItemCount(); ++row) list->SetItemState(row, states, states);
    }
    ticks(3);
}

int GuiScenario::countDlclistBackups() const { return countEntries(gameFolder / ".vintrel" / "dlclist_backups"); }

int GuiScenario::countRepairEntries() const { return countEntries(snapshotFolder / "_repair"); }

// The flag is set before the summary is written, so a second call, even one made while the window
// closes, does nothing.
void GuiScenario::finish() {
    if (summaryWritten) return;
    summaryWritten = true;
    writeSummary(frame);
}

bool refuseUnlessEmptyOrSyntheticSnapshotFolder(wxFrame* frame, const fs::path& snapshotFolder) {
    std::error_code ec;
    bool empty = true;
    // symlink_status does not follow a link. A link to a missing folder thus counts as present,
    // fails to open and needs the marker.
    if (fs::exists(fs::symlink_status(snapshotFolder, ec))) {
        fs::directory_iterator it(snapshotFolder, ec);
        empty = !ec && it == fs::directory_iterator();
        if (ec) empty = false;  // unreadable: it might hold anything
    }
    if (empty || isSyntheticTestFolder(snapshotFolder)) return false;
    stopRun(frame,
            "REFUSED: the snapshot folder is not empty and not marked as a synthetic test folder "
            "(SYNTHETIC_TEST_FOLDER.txt). Nothing was done.");
    return true;
}

void runGuiSelfTest(wxFrame* frame, const fs::path& report, const fs::path& gameFolder, const fs::path& snapshotFolder,
                    const fs::path& archivesFolder, const fs::path& picturesFolder) {
    GuiScenario s;
    s.frame = frame;
    s.report = report;
    s.gameFolder = gameFolder;
    // Without "--snapshot-dir" the views use the settings' folder: guard that one.
    s.snapshotFolder = snapshotFolder.empty() ? testRunServices().settingsSnapshotFolder : snapshotFolder;
    s.archivesFolder = archivesFolder;
    s.picturesFolder = picturesFolder;
    s.pluginsFolder = gameFolder / "plugins" / "Corvane";

    pumpEvents(300);
    writeReportHeader(report, "GUI test");
    selftest::report().picturesFolder = picturesFolder;
    if (!picturesFolder.empty()) {
        std::error_code ec;
        fs::create_directories(picturesFolder, ec);  // a failure shows as pictures not saved
    }
    // The guards run once the report is open, so a refusal can be written into it, and before any
    // section touches the folders.
    if (refuseUnlessSyntheticFolder(frame, gameFolder)) return;
    if (refuseUnlessEmptyOrSyntheticSnapshotFolder(frame, s.snapshotFolder)) return;
    if (tr("Create") != "Create") {
        stopRun(frame, "REFUSED: run with VINTREL_LANG=en - the test compares texts in English.");
        return;
    }
    s.book = findPageBook(frame);
    s.sideMenu = findSideMenu(frame);
    if (!s.book || !s.sideMenu) {
        stopRun(frame, "FAILED: no views");
        return;
    }
    // A wrong header is recorded as a failure but does not keep the sections from running.
    recordResult(firstTextValue(frame) == pathText(gameFolder), "the header shows the game folder");

    for (const GuiSection& section : guiSections()) {
        section.run(s);
        // The section's answers are its own: one that no dialog took is a
        // FAIL line of the section and never answers a later section's
        // dialog, with what it captured gone. A run that stopped has said
        // why: what it left queued goes without a line.
        const bool ended = s.stopped || s.summaryWritten;
        dropLeftoverAnswers(ended ? LeftoverAnswers::DropQuietly : LeftoverAnswers::Report);
        if (ended) break;
    }
    // Covers a full run and one ended by stopped; it has no effect when a section has already
    // written the summary.
    s.finish();
}

}  // namespace selftest
