#pragma once
// "--layout-test": shows every view of the main window at the default and at
// the minimum window size, then the main dialogs at the default size, and
// checks that every text fits, every control lies inside its window, the Tab
// order follows the reading order and the keyboard alone reaches everything;
// a picture of each. Meant to be run once per language. It works on a
// synthetic game folder and removes again the files its steps write.
//
// HOW TO ADD A STEP (the three tables are in layout_steps.cpp)
//   - start steps run once after the report's first lines (e.g. making sure a
//     snapshot exists);
//   - view steps run for one page at both sizes, right after the page was
//     selected and before its checks (e.g. pressing "Scan");
//   - dialog steps run in order after "== dialogs", at the default size, with
//     the fit, tab-order and keyboard checks of every dialog of the program's
//     own turned on (the hook runs them; queue a Cancel action for a dialog
//     that must not do its work: queueDialogAction(its title, cancelDialog)).
// An answer a step queued and no dialog took is a FAIL line of that step,
// and it is dropped before the next step runs.
// Write the step as a function in src/selftest/layout_step_<name>.cpp,
// declare it below and add (or uncomment) its line in the table. A step
// removes what it wrote; it never removes what it did not write.
#include <cstddef>
#include <filesystem>
#include <vector>

#include <wx/gdicmn.h>

class wxDialog;
class wxFrame;
class wxSimplebook;
class wxWindow;

namespace selftest {

// The run's values, shared by the steps.
struct LayoutRun {
    wxFrame* frame = nullptr;
    wxSimplebook* book = nullptr;
    std::filesystem::path gameFolder;   // as the header shows it
    std::filesystem::path plansFolder;  // "layout_ai_plans" beside the game folder
    wxSize defaultSize;
    wxSize minimumSize;

    // Page i of the book; null when there is none.
    wxWindow* page(std::size_t i) const;
    // Selects page i (with the page-change events), then pumps `ms`.
    wxWindow* selectPage(std::size_t i, int ms);
};

struct LayoutStep {
    const char* name;
    void (*run)(LayoutRun&);
};
struct LayoutViewStep {
    std::size_t page;
    void (*run)(LayoutRun&, std::size_t page);
};
const std::vector<LayoutStep>& layoutStartSteps();
const std::vector<LayoutViewStep>& layoutViewSteps();
const std::vector<LayoutStep>& layoutDialogSteps();

// The steps. A declaration without a definition is harmless until its line
// in a table is uncommented.
void layoutStartSnapshot(LayoutRun& run);              // Snapshots: "Create", wait
void layoutScanView(LayoutRun& run, std::size_t page); // Vehicles, Plugins: "Scan", wait
void layoutSnapshotsDialogs(LayoutRun& run);           // Snapshots: what is not saved, compare, restore
void layoutRestoreNotice(LayoutRun& run);              // Snapshots: the unfinished-restore notice
void layoutArchivesProfiles(LayoutRun& run);           // Snapshots: archives, profiles
void layoutCheckRepair(LayoutRun& run);                // Check: a repairable row, its preview
void layoutKeyEditor(LayoutRun& run);                  // key-settings editor
void layoutAiRepair(LayoutRun& run);                   // AI Repair with a plan
void layoutClearLogs(LayoutRun& run);                  // clear-logs dialog
void layoutSchedule(LayoutRun& run);                   // schedule dialog
void layoutSettingsView(LayoutRun& run, std::size_t page);  // Settings: a change not saved, top and bottom

// A dialog action that presses Cancel.
void cancelDialog(wxDialog* dialog);

// The example notice of an unfinished restore that the Snapshots view's
// notice is shown with. It is written only when the snapshot folder has no
// notice yet (else the report gets a NOTE line and nothing is written), and
// remove() takes away only a notice that this object wrote.
class ExampleRestoreNotice {
public:
    ExampleRestoreNotice(const std::filesystem::path& snapshotFolder, const std::filesystem::path& gameFolder);
    ~ExampleRestoreNotice();
    ExampleRestoreNotice(const ExampleRestoreNotice&) = delete;
    ExampleRestoreNotice& operator=(const ExampleRestoreNotice&) = delete;

    bool written() const { return written_; }
    void remove();

private:
    std::filesystem::path file_;
    bool written_ = false;
};

// The application calls it once, after the first turn of the event loop.
void runLayoutTest(wxFrame* frame, const std::filesystem::path& report, const std::filesystem::path& picturesFolder);

}  // namespace selftest
