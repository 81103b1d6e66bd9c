// The scenario's guard of the snapshot folder and the layout test's example
// notice of an unfinished restore, on their own.
#include <gtest/gtest.h>

#include <wx/frame.h>

#include "selftest/gui_scenario.h"
#include "selftest/layout_test.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest_fixture.h"

using namespace selftest;
namespace fs = std::filesystem;

// Exercises two protections of a user's snapshot folder. The first test gives the guard folders in
// different states and checks whether it refuses, what it reports and what becomes of the frame.
// The second follows the example notice from creation to removal, both with and without a real
// notice in its place. Both work in the fixture's temporary folder and read the results back from
// the report and the disk.
class GuiScenarioGuard : public SelfTestFixture {};

TEST_F(GuiScenarioGuard, OnlyAnEmptyOrMarkedSnapshotFolderPasses) {
    struct Case {
        const char* what;
        // Prepares the folder, which does not exist when this is called; "missing" leaves it so.
        std::function<void(const fs::path&)> make;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, false},
        {"empty", [](const fs::path& f) { fs::create_directories(f); }, false},
        {"marked", [](const fs::path& f) {
             writeTextFile(f / "SYNTHETIC_TEST_FOLDER.txt", "x");
             writeTextFile(f / "2026-01-01_120000" / "manifest.json", "{}");
         }, false},
        {"a snapshot", [](const fs::path& f) { writeTextFile(f / "2026-01-01_120000" / "manifest.json", "{}"); },
         true},
        {"marker in other case",
         [](const fs::path& f) {
             // The marker's name must match exactly, including case, so this folder counts as
             // unmarked.
             writeTextFile(f / "Synthetic_Test_Folder.txt", "x");
             writeTextFile(f / "a.txt", "x");
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case (snaps0, snaps1, ...) keeps one case's files out of the next.
        const fs::path folder = dir.path() / ("snaps" + std::to_string(n++));
        c.make(folder);
        report() = TestReport{};
        writeReportHeader(reportPath, "GUI test");
        auto* frame = new wxFrame(nullptr, wxID_ANY, "t");
        EXPECT_EQ(refuseUnlessEmptyOrSyntheticSnapshotFolder(frame, folder), c.refused);
        // A refusal destroys the frame, and a top-level window then waits in wxPendingDelete. When
        // the folder passes, the frame is untouched and the test has to destroy it itself.
        EXPECT_EQ(wxPendingDelete.Member(frame), c.refused);
        if (c.refused) {
            EXPECT_EQ(lines(), (std::vector<std::string>{
                                   "Vintrel GUI test",
                                   "REFUSED: the snapshot folder is not empty and not marked as a synthetic test "
                                   "folder (SYNTHETIC_TEST_FOLDER.txt). Nothing was done."}));
        } else {
            // Only the header: passing writes no line.
            EXPECT_EQ(lines().size(), 1u);
            frame->Destroy();
        }
        closeReport();
        // Lets the queued frame be deleted before the next case creates its own.
        pumpEvents(20);
    }
}

TEST_F(GuiScenarioGuard, TheExampleNoticeNeverReplacesOrRemovesARealOne) {
    writeReportHeader(reportPath, "layout test");
    const fs::path snaps = dir.path() / "snaps";
    const fs::path file = snaps / "_restore_not_finished.txt";
    fs::create_directories(snaps);
    {
        ExampleRestoreNotice notice(snaps, "/games/GTA V");
        ASSERT_TRUE(notice.written());
        EXPECT_EQ(readWholeFile(file),
                  "snapshot=example\nsafety=before_restore_example\nstate=failed\nfailures=3\ngame=/games/GTA V\n");
        notice.remove();
        EXPECT_FALSE(fs::exists(file));
    }
    {
        // Left behind by a step that stopped early: removed when it goes.
        ExampleRestoreNotice notice(snaps, "/games/GTA V");
        // No call to remove() this time: the destructor has to do it at the end of this block.
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));

    const std::string real = "snapshot=2026-01-01_120000\nstate=failed\nfailures=1\ngame=/home/me/GTA V\n";
    // Same file name as the example's, with content that must survive byte for byte.
    writeTextFile(file, real);
    {
        ExampleRestoreNotice notice(snaps, "/games/GTA V");
        EXPECT_FALSE(notice.written());
        // Does nothing, because this object did not write the file. The destructor follows the
        // same rule, which is why the content is compared after the block.
        notice.remove();
    }
    EXPECT_EQ(readWholeFile(file), real);
    EXPECT_EQ(lines().back(), "    NOTE: an unfinished-restore notice is already there; the notice step was skipped");
}
