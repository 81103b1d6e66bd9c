#pragma once
// "--gui-test": one scripted scenario over the real main window on a
// synthetic game folder. It opens the report, refuses to touch anything that
// is not marked as a synthetic test folder, and then runs its sections in a
// fixed order, each leaving the window and the folders as the next expects.
//
// HOW TO ADD A SECTION
//   1. Write src/selftest/gui_section_<name>.cpp with one function
//        void section<Name>(GuiScenario& s);
//      that writes its "== ..." line and its checks (recordResult, waitFor,
//      pressButtonChecked ... from test_ops.h / test_report.h) and uses the
//      helpers below. Start from the view the previous section leaves shown
//      and leave what the next section expects.
//   2. Its declaration is already in the list below; if not, add it there.
//   3. Uncomment (or add) its one line in the table in gui_sections.cpp, in
//      the order in which the sections run.
//   4. Remove its lines from tests/gui/expected-fails.txt.
// A dialog answer a section queued (queueDialogAction, queueDialogPath) and
// no dialog took is written as a FAIL line at the section's end and dropped.
// A section that must end the whole run early (after writing what it must)
// sets `stopped`; the summary is written by the scenario unless a section
// already wrote it (`summaryWritten`).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

class wxFrame;
class wxListCtrl;
class wxSimplebook;
class wxWindow;

namespace ui {
class SideMenu;
}

namespace selftest {

// What the application gives the test modes besides the window: services of
// the application shell that the views' layer cannot reach by itself, and
// the settings of the run. Set once by the application before a test mode
// runs.
struct TestRunServices {
    // The main window's start-up recovery of unfinished installations; `done`
    // runs on the window's thread once the last question was answered and
    // its work has ended.
    std::function<void(wxWindow* frame, const std::filesystem::path& gameDir, std::function<void()> done)>
        recoverUnfinishedInstall;
    // The snapshot folder of the run's settings (the one the views use when
    // no "--snapshot-dir" is given).
    std::filesystem::path settingsSnapshotFolder;
};
TestRunServices& testRunServices();

// View numbers: pages of the page book and rows of the side menu.
enum GuiView : std::size_t {
    kGuiLibrary = 0,
    kGuiInstall = 1,
    kGuiVehicles = 2,
    kGuiPlugins = 3,
    kGuiSnapshots = 4,
    kGuiCheck = 5,
    kGuiTroubleshooting = 6,
    kGuiAiRepair = 7,
    kGuiAccount = 8,
    kGuiSettings = 9,
};

// The scenario's context, shared by every section.
struct GuiScenario {
    wxFrame* frame = nullptr;
    std::filesystem::path report;
    std::filesystem::path gameFolder;
    std::filesystem::path snapshotFolder;
    std::filesystem::path archivesFolder;
    std::filesystem::path picturesFolder;
    wxSimplebook* book = nullptr;
    ui::SideMenu* sideMenu = nullptr;
    std::filesystem::path pluginsFolder;  // game folder + "plugins" + "Corvane"
    wxWindow* currentView = nullptr;     // the page showView returned last
    bool stopped = false;                // a section ended the run
    bool summaryWritten = false;

    // Selects page n of the book directly, lets the loop run 10 ticks, writes
    // "== view n: <title>" and returns the page.
    wxWindow* showView(std::size_t n);
    // The first and second list control of the current view, depth first.
    wxListCtrl* firstList() const;
    wxListCtrl* secondList() const;
    // Selects every row of the current view's first list, then 3 ticks.
    void selectAllRows();
    // Entries directly in game folder + ".vintrel" + "dlclist_backups".
    int countDlclistBackups() const;
    // Entries directly in snapshot folder + "_repair".
    int countRepairEntries() const;
    // Writes the summary and closes the window, once.
    void finish();
};

// The entries of a folder, not recursive; 0 when missing or unreadable.
int countEntries(const std::filesystem::path& folder);

// A section of the scenario.
struct GuiSection {
    const char* name;
    void (*run)(GuiScenario&);
};
// The sections in the order in which they run (gui_sections.cpp).
const std::vector<GuiSection>& guiSections();

// The sections. A declaration without a definition is harmless until its
// line in the table is uncommented.
void sectionShell(GuiScenario& s);              // main window frame
void sectionSnapshots(GuiScenario& s);          // Snapshots view
void sectionInstall(GuiScenario& s);            // Install view
void sectionVehicles(GuiScenario& s);           // Vehicles view
void sectionPlugins(GuiScenario& s);            // Plugins view
void sectionLibrary(GuiScenario& s);            // Library view
void sectionCheck(GuiScenario& s);              // Check view
void sectionArchivesProfilesSchedule(GuiScenario& s);
void sectionTroubleshooting(GuiScenario& s);
void sectionClearLogs(GuiScenario& s);          // the clear-logs dialog
void sectionKeyEditor(GuiScenario& s);          // the key-settings editor
void sectionAiRepair(GuiScenario& s);
void sectionStartGame(GuiScenario& s);          // File > Start Corvane
void sectionSwitchInstallation(GuiScenario& s); // File > Switch installation...
void sectionStartupRecovery(GuiScenario& s);    // unfinished installs at start
void sectionSettings(GuiScenario& s);           // Settings view; its end

// The guard of the snapshot folder: refuses (writes the line, closes the
// report and the window; returns true) a folder that is not empty and holds
// no marker. A folder that does not exist is empty; one that cannot be read
// is refused.
bool refuseUnlessEmptyOrSyntheticSnapshotFolder(wxFrame* frame, const std::filesystem::path& snapshotFolder);

// The application calls it once, after the first turn of the event loop.
void runGuiSelfTest(wxFrame* frame, const std::filesystem::path& report, const std::filesystem::path& gameFolder,
                    const std::filesystem::path& snapshotFolder, const std::filesystem::path& archivesFolder,
                    const std::filesystem::path& picturesFolder);

}  // namespace selftest
