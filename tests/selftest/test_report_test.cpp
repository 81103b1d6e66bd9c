// The test report, its pictures, the synthetic-folder guard and the file helpers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <set>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/button.h>

#include "selftest/screenshot.h"
#include "selftest/test_files.h"
#include "selftest/test_ops.h"
#include "selftest_fixture.h"
#include "support/game_fixture.h"

using namespace selftest;

using GuiReport = SelfTestFixture;

// The first line is logged before any report file is open, so it can only reach the file by being
// held in memory until the header is written. That is why it comes second in the expected list,
// before both results.
TEST_F(GuiReport, LinesBeforeTheHeaderFollowItAndResultsAreCounted) {
    logLine(wxString::FromUTF8("    dialog -> early ünïcode"));
    writeReportHeader(reportPath, "GUI test");
    // recordResult hands its condition back as well as logging and counting it, so a caller can
    // branch on the outcome.
    EXPECT_TRUE(recordResult(true, "first"));
    EXPECT_FALSE(recordResult(false, "second"));
    logLine("== dialogs");
    // Written and flushed line by line: readable before the report is closed.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Vintrel GUI test", "    dialog -> early ünïcode", "  PASS  first",
                                                 "  FAIL  second", "== dialogs"}));
    EXPECT_EQ(report().passed, 1);
    EXPECT_EQ(report().failed, 1);

    // The frame has to come from the heap, because writeSummary puts it up for deletion itself.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "t");
    // The dialog counters are set by hand, which gives the summary line known numbers without
    // showing a dialog.
    dialogScript().shown = 3;
    dialogScript().withoutOwner = 1;
    writeSummary(frame);
    const auto all = lines();
    // Stops the test on a short report, where size() - 3 would wrap around to a huge index.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 3], "dialogs: 3 shown or answered, 1 without an owner window");
    EXPECT_EQ(all[all.size() - 2], "RESULT: 1 passed, 1 failed");
    EXPECT_EQ(all.back(), "FAILED");
    // A destroyed top-level window is only queued in wxPendingDelete and deleted later from the
    // event loop, so the pointer can still be looked up here.
    EXPECT_TRUE(wxPendingDelete.Member(frame));
    // After the close a line stays in memory and never reaches the file.
    logLine("late");
    EXPECT_EQ(lines().back(), "FAILED");
    EXPECT_EQ(report().pending.back(), "late");
    // Lets the event loop run, so the queued frame can be deleted before the next test.
    pumpEvents(40);
}

// The whole text is compared, so a byte order mark in front or a carriage return before a line
// feed would break the match. It also shows that closeReport adds no line of its own.
TEST_F(GuiReport, NoFileByteHasACarriageReturnOrByteOrderMark) {
    writeReportHeader(reportPath, "self-test");
    recordResult(true, "x");
    closeReport();
    const std::string text = testsupport::readAll(reportPath);
    EXPECT_EQ(text, "Vintrel self-test\n  PASS  x\n");
}

// The parent folder does not exist, so the file cannot be opened. Results are still counted and
// returned, but their lines are dropped instead of piling up in pending, where a line logged after
// a close does stay.
TEST_F(GuiReport, AReportThatCannotBeOpenedLosesItsLinesQuietly) {
    writeReportHeader(dir.path() / "missing" / "report.txt", "layout test");
    EXPECT_TRUE(recordResult(true, "still counted"));
    EXPECT_EQ(report().passed, 1);
    EXPECT_TRUE(report().pending.empty());
    closeReport();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The guard looks for the marker by its exact name, directly in the game folder. On refusal it
// logs the reason and destroys the frame; on a pass it writes nothing and leaves the frame to the
// caller.
TEST_F(GuiReport, TheGuardPassesOnlyAMarkedFolder) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        // The expected return value of refuseUnlessSyntheticFolder, where true means that the run
        // must stop.
        bool refused;
    };
    // A file and a folder of the marker's name both count. The marker in other case must be
    // refused even on a file system that ignores case, where a plain existence check would find
    // it.
    const std::vector<Case> cases = {
        {"marker file", [](const auto& g) { writeTextFile(g / "SYNTHETIC_TEST_FOLDER.txt", "x"); },
         false},
        {"marker folder", [](const auto& g) { std::filesystem::create_directories(g / "SYNTHETIC_TEST_FOLDER.txt"); },
         false},
        {"marker in other case",
         [](const auto& g) { writeTextFile(g / "synthetic_test_folder.TXT", "x"); }, true},
        {"no marker", [](const auto& g) { writeTextFile(g / "GTA5.exe", "x"); }, true},
        {"marker one level down",
         [](const auto& g) { writeTextFile(g / "sub" / "SYNTHETIC_TEST_FOLDER.txt", "x"); }, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, game0 to game4, so a marker made for one case cannot
        // let the next one through.
        const auto game = dir.path() / ("game" + std::to_string(n++));
        std::filesystem::create_directories(game);
        c.make(game);
        // Drops the counts and lines of the previous round. The header then starts the same report
        // file anew, which is why a passing case finds exactly one line in it.
        report() = TestReport{};
        writeReportHeader(reportPath, "GUI test");
        auto* frame = new wxFrame(nullptr, wxID_ANY, "t");
        EXPECT_EQ(refuseUnlessSyntheticFolder(frame, game), c.refused);
        EXPECT_EQ(wxPendingDelete.Member(frame), c.refused);
        if (c.refused) {
            EXPECT_EQ(lines().back(),
                      "REFUSED: the game folder is not marked as a synthetic test folder "
                      "(SYNTHETIC_TEST_FOLDER.txt). Nothing was done.");
        } else {
            EXPECT_EQ(lines().size(), 1u);
            // After a pass the frame still belongs to the test, which has to destroy it.
            frame->Destroy();
        }
        closeReport();
        pumpEvents(20);
    }
    // An empty path and a missing folder count as unmarked, so the check fails closed.
    EXPECT_FALSE(isSyntheticTestFolder(""));
    EXPECT_FALSE(isSyntheticTestFolder(dir.path() / "does-not-exist"));
}

// Letters, digits, hyphens and underscores stay, and each other character here becomes one
// underscore with no merging: the space and the quote before Library give two. The number is
// padded to two digits, but 100 keeps all three.
TEST(PictureNameTest, EveryOtherCharacterBecomesAnUnderscore) {
    EXPECT_EQ(pictureFileName(1, "dialog_Settings"), "01_dialog_Settings.png");
    EXPECT_EQ(pictureFileName(9, "view 'Library' 800x600"), "09_view__Library__800x600.png");
    EXPECT_EQ(pictureFileName(100, "a-b.c/d"), "100_a-b_c_d.png");
}

namespace {

// A shown frame with a label and a button, laid out.
wxFrame* showFrame(const wxString& title, bool plain) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(320, 200));
    auto* panel = new wxPanel(frame);
    panel->SetBackgroundColour(*wxWHITE);
    // A plain frame shows only the white panel, so its picture has a single colour and counts as
    // blank.
    if (!plain) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(panel, wxID_ANY, "Something to see"), 0, wxALL, 10);
        sizer->Add(new wxButton(panel, wxID_ANY, "Press"), 0, wxALL, 10);
        // The panel takes ownership of the sizer and lays out the label and button whenever it is
        // resized.
        panel->SetSizer(sizer);
    }
    frame->Show();
    // The window needs its paint events handled before a picture of it can show anything.
    pumpEvents(200);
    return frame;
}

}  // namespace

// Only a saved picture uses up a number: the blank one between the two good ones takes none, so
// the third call writes 02. A null window leaves no line and no file.
TEST_F(GuiReport, PicturesAreRealNumberedAndBlankOnesAreSkipped) {
    report().picturesFolder = dir.path();
    writeReportHeader(reportPath, "layout test");
    wxFrame* plain = showFrame("plain", true);
    wxFrame* full = showFrame("full", false);
    saveScreenshot(full, "main window");
    saveScreenshot(plain, "empty");
    saveScreenshot(full, "again");
    saveScreenshot(nullptr, "none");
    EXPECT_EQ(lines(), (std::vector<std::string>{"Vintrel layout test", "    picture: 01_main_window.png",
                                                 "    picture: came out blank and was not saved (empty)",
                                                 "    picture: 02_again.png"}));
    wxImage image;
    ASSERT_TRUE(image.LoadFile(pathText(dir.path() / "01_main_window.png"), wxBITMAP_TYPE_PNG));
    // The window's own area: a window manager's frame is not the program's to draw.
    EXPECT_EQ(image.GetSize(), full->GetClientSize());
    // Not one colour: the label and the button were drawn.
    std::set<unsigned long> colours;
    // Every second pixel in each direction is enough to find the colours. The three channels are
    // packed into one number, so equal colours fall together in the set.
    for (int y = 0; y < image.GetHeight(); y += 2)
        for (int x = 0; x < image.GetWidth(); x += 2)
            colours.insert((image.GetRed(x, y) << 16) | (image.GetGreen(x, y) << 8) | image.GetBlue(x, y));
    EXPECT_GT(colours.size(), 3u);
    // 03 is the number the null window would have been given.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "03_none.png"));

    // No pictures folder: nothing at all.
    report().picturesFolder.clear();
    saveScreenshot(full, "skipped");
    EXPECT_EQ(lines().size(), 4u);
    plain->Destroy();
    full->Destroy();
    pumpEvents(40);
}

TEST(TestFilesTest, SyntheticPlanIsOneLineOfTheRepairPlanFormat) {
    testsupport::TempDir dir;
    const auto plan = dir.path() / "ai" / "plan.json";
    // The folder "ai" does not exist yet, so the writer has to create it. The 60 puts createdAt a
    // minute in the past and the 3600 puts expiresAt an hour ahead, both in seconds.
    writeSyntheticAiPlan(plan, "p-1", "plugins/Foo.dll", "Foo crashes", 60, 3600, "");
    const std::string text = testsupport::readAll(plan);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("\": "), std::string::npos);
    EXPECT_EQ(text.find(", \""), std::string::npos);
    ASSERT_TRUE(text.ends_with("\"explanation\":\"A synthetic plan for the test.\"}")) << text;
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["schemaVersion"], 1);
    EXPECT_EQ(json["planId"], "p-1");
    EXPECT_EQ(json["analysisId"], "0b1e7a52-6c1d-4f00-8d77-2a9e3c1b4f10");
    EXPECT_EQ(json["actions"][0]["type"], "plugin.disable");
    EXPECT_EQ(json["actions"][0]["target"], "plugins/Foo.dll");
    EXPECT_EQ(json["cause"], "Foo crashes");
    EXPECT_EQ(json["risk"], "low");
    // The clock is read again after the plan was written and may have moved on, hence one second
    // of slack on either side. The times can be compared as text because their fields have a fixed
    // width and run from year to second.
    const std::int64_t now = std::time(nullptr);
    EXPECT_GE(json["createdAt"].get<std::string>(), utcNowIso(now - 61));
    EXPECT_LE(json["createdAt"].get<std::string>(), utcNowIso(now - 59));
    EXPECT_GE(json["expiresAt"].get<std::string>(), utcNowIso(now + 3599));
    EXPECT_LE(json["expiresAt"].get<std::string>(), utcNowIso(now + 3601));

    // The last argument goes in unchanged before the closing brace, so it must bring its own
    // leading comma. The second plan replaces the first at the same path.
    writeSyntheticAiPlan(plan, "p-2", "x", "y", 0, 0, ",\"extra\":true");
    EXPECT_TRUE(testsupport::readAll(plan).ends_with("test.\",\"extra\":true}"));
    EXPECT_EQ(utcNowIso(0), "1970-01-01T00:00:00Z");
    // A leap day: 2000 is divisible by 400, so February has 29 days.
    EXPECT_EQ(utcNowIso(951782400), "2000-02-29T00:00:00Z");
}

// The search goes down into subfolders and takes the name part anywhere in a file name, an empty
// part fitting any name. The contents must be equal to the last byte, so one extra line feed is a
// miss.
TEST(TestFilesTest, FilesAreFoundByNamePartAndExactBytes) {
    testsupport::TempDir dir;
    writeTextFile(dir.path() / "a" / "b" / "backup_dlclist.xml", "<x/>");
    EXPECT_EQ(readWholeFile(dir.path() / "a" / "b" / "backup_dlclist.xml"), "<x/>");
    EXPECT_TRUE(hasFileWithContents(dir.path(), "dlclist", "<x/>"));
    EXPECT_TRUE(hasFileWithContents(dir.path(), "", "<x/>"));
    EXPECT_FALSE(hasFileWithContents(dir.path(), "dlclist", "<x/>\n"));
    EXPECT_FALSE(hasFileWithContents(dir.path(), "other", "<x/>"));
    EXPECT_FALSE(hasFileWithContents(dir.path() / "missing", "", "<x/>"));
    // A link to a folder is not followed.
    testsupport::TempDir outside;
    writeTextFile(outside.path() / "secret.txt", "s");
    // This overload throws where the system does not allow the link, which ends the test here.
    std::filesystem::create_directory_symlink(outside.path(), dir.path() / "link");
    EXPECT_FALSE(hasFileWithContents(dir.path(), "secret", "s"));
    // A missing file reads as empty text, so the result alone cannot tell it from an empty file.
    EXPECT_EQ(readWholeFile(dir.path() / "missing"), "");

    EXPECT_EQ(relativePathUnder(dir.path() / "a" / "b" / "c.txt", dir.path()), std::filesystem::path("a/b/c.txt"));
    // The dots are resolved first: a/../z is z, which seen from a is ../z. The result can
    // therefore lead out of the given folder.
    EXPECT_EQ(relativePathUnder(dir.path() / "a" / ".." / "z", dir.path() / "a"), std::filesystem::path("../z"));
}

TEST(TestFilesTest, DlclistPackIsReadTheWayTheVehicleManagerReadsIt) {
    testsupport::TempDir dir;
    const auto game = dir.path();
    // Here update.rpf is an ordinary folder, with dlclist.xml as a loose file below it.
    writeTextFile(game / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml",
                  testsupport::dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/mycar/"}));
    EXPECT_TRUE(dlclistHasPack(game, "mycar"));
    // Pack names are compared with case, unlike the paths in the ignore rules.
    EXPECT_FALSE(dlclistHasPack(game, "MYCAR"));
    EXPECT_FALSE(dlclistHasPack(game, "other"));
    EXPECT_FALSE(dlclistHasPack(dir.path() / "nothing", "mycar"));
}
