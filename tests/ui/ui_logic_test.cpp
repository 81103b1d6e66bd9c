// The toolkit's logic without a window: mnemonic choice with its augmenting
// paths, progress texts, status-bar widths, column fitting and paths.
#include <filesystem>

#include <gtest/gtest.h>

#include "ui/background_task.h"
#include "ui/control_helpers.h"
#include "ui/dialog_placement.h"
#include "ui/mnemonics.h"
#include "ui/status_bar.h"

namespace {

// Label texts in the order assignMnemonics sorts them (buttons by length,
// then check boxes by length) -> labels with their mnemonics.
std::vector<std::string> assign(const std::vector<std::string>& texts, const std::string& reserved = "") {
    std::vector<wxString> labels;
    for (const std::string& t : texts) labels.push_back(wxString::FromUTF8(t));
    const std::vector<wchar_t> chosen = ui::chooseMnemonics(labels, wxString(reserved).Lower());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < labels.size(); ++i) out.push_back(ui::mnemonicLabel(labels[i], chosen[i]).utf8_string());
    return out;
}

TEST(Mnemonics, ChoiceAndAugmentingPaths) {
    struct Case {
        std::vector<std::string> labels;
        std::string reserved;
        std::vector<std::string> want;
    } cases[] = {
        {{"OK", "Open", "Overwrite"}, "", {"&OK", "O&pen", "O&verwrite"}},
        {{"As", "Save"}, "", {"&As", "&Save"}},
        {{"As", "Save"}, "s", {"&As", "Sa&ve"}},
        {{"Go", "Go"}, "g", {"G&o", "Go"}},
        // A later control moves an earlier one to its second letter.
        {{"Ab", "A"}, "", {"A&b", "&A"}},
        // Both letters of the chain are taken: nothing moves, A gets none.
        {{"Ab", "Ba", "A"}, "", {"&Ab", "&Ba", "A"}},
        {{"Save & close"}, "", {"&Save && close"}},
        {{"2"}, "", {"&2"}},
        {{"Find"}, "F", {"F&ind"}},
        // Letters outside a to z come after them.
        {{"\xC3\x84" "b"}, "", {"\xC3\x84&b"}},
        // A longer chain: C must move B, which moves A.
        {{"ab", "bc", "b"}, "", {"&ab", "b&c", "&b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(assign(c.labels, c.reserved), c.want) << c.labels[0] << "/" << c.reserved;
}

TEST(Mnemonics, LabelWithoutLetterLosesOldMarker) {
    EXPECT_EQ(ui::mnemonicLabel("Go", static_cast<wchar_t>(-1)).utf8_string(), "Go");
    EXPECT_EQ(ui::mnemonicLabel("R&D", static_cast<wchar_t>(-1)).utf8_string(), "R&&D");
}

TEST(Progress, PercentAndText) {
    struct Case {
        std::uint64_t done, total;
        std::string message;
        int percent;
        std::string text;
    } cases[] = {
        {0, 0, "Starting...", 0, "Starting..."},
        {1, 3, "Copying", 33, "33%  (1/3)  Copying"},
        {150, 100, "Over", 100, "100%  (150/100)  Over"},
        {2, 2, "", 100, "100%  (2/2)  "},
    };
    for (const Case& c : cases) {
        ui::Progress p{c.done, c.total, c.message};
        EXPECT_EQ(p.percent(), c.percent) << c.done << "/" << c.total;
        EXPECT_EQ(p.text().utf8_string(), c.text);
    }
}

TEST(Progress, SnapshotTextsAndPercent) {
    SnapshotProgress p;
    EXPECT_EQ(snapshotProgressPercent(p), -1);
    EXPECT_EQ(snapshotProgressText(p), "");
    p.running = true;
    p.phase = 0;
    EXPECT_EQ(snapshotProgressPercent(p), -1);
    EXPECT_EQ(snapshotProgressText(p), "Taking a snapshot: counting the files...");
    p.kind = 1;
    EXPECT_EQ(snapshotProgressText(p), "Taking a safety snapshot: counting the files...");
    p.phase = 2;
    EXPECT_EQ(snapshotProgressPercent(p), 100);
    EXPECT_EQ(snapshotProgressText(p), "Taking a safety snapshot: saving the file list...");
    p.kind = 0;
    p.phase = 1;
    EXPECT_EQ(snapshotProgressPercent(p), 100);  // no files at all
    p.filesTotal = 4;
    p.filesDone = 1;
    p.bytesTotal = 3ull << 30;
    p.bytesDone = 5ull << 30;  // more than in all: shown as all
    EXPECT_EQ(snapshotProgressPercent(p), 25);
    EXPECT_EQ(snapshotProgressText(p), "Taking a snapshot: 25% (1 of 4 files), 3.0 GB of 3.0 GB copied");
}

TEST(BackgroundTaskTest, ErrorsReachTheCallbackAndASecondStartIsRefusedWhileRunning) {
    BackgroundTask task;
    std::atomic<bool> release{false};
    std::string error;
    ASSERT_TRUE(task.start([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw 42;
    }, [&](const std::string& e) { error = e; }));
    EXPECT_TRUE(task.running());
    bool secondRan = false;
    EXPECT_FALSE(task.start([&] { secondRan = true; }, {}));
    release = true;
    task.join();
    EXPECT_EQ(error, "An unknown error occurred.");
    EXPECT_FALSE(secondRan);

    task.cancel = true;
    ASSERT_TRUE(task.start([&] {
        EXPECT_FALSE(task.cancel.load());
        throw std::runtime_error("disk gone");
    }, [&](const std::string& e) { error = e; }));
    task.join();
    EXPECT_EQ(error, "disk gone");
    // An exception without an error callback is dropped.
    ASSERT_TRUE(task.start([] { throw std::runtime_error("x"); }, {}));
    task.join();
}

TEST(BackgroundTaskTest, JoinOnTheWorkerItselfReturnsAtOnce) {
    BackgroundTask task;
    std::atomic<bool> joined{false};
    ASSERT_TRUE(task.start([&] {
        task.join();
        joined = true;
    }, {}));
    for (int i = 0; i < 2000 && !joined; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(joined);
    task.join();
}

TEST(StatusBarWidths, FieldsFitTheirTextWithinLimits) {
    // 1000 px bar: 38% is 380; 28 + text; at least 80.
    EXPECT_EQ(ui::statusFieldWidths(1000, {100, 500, 10}, 28, 80), (std::vector<int>{-1, 128, 380, 80}));
    // A narrow bar: the minimum wins over 38%.
    EXPECT_EQ(ui::statusFieldWidths(100, {300}, 28, 80), (std::vector<int>{-1, 80}));
}

TEST(ColumnFitting, StretchedColumnTakesWhatIsLeft) {
    // Room for all: the others keep their widths.
    EXPECT_EQ(ui::fitColumnWidths({100, 50, 80}, 1, 400, 60, 48), (std::vector<int>{100, 220, 80}));
    // Too narrow: others shrink in proportion, not below 48; the stretched keeps its minimum.
    EXPECT_EQ(ui::fitColumnWidths({200, 50, 200}, 1, 260, 60, 48), (std::vector<int>{100, 60, 100}));
    EXPECT_EQ(ui::fitColumnWidths({200, 50, 200}, 1, 100, 60, 48), (std::vector<int>{48, 60, 48}));
}

TEST(FolderNotOpened, NamesThePath) {
    // A name that is no text: bytes that are not UTF-8 on Linux, a lone
    // surrogate on Windows.
    struct Case {
        std::filesystem::path folder;
        const char* text;
    } cases[] = {
#ifdef _WIN32
        {L"C:\\games\\GTA V", "No file manager could be started to show the folder. The folder is:\nC:\\games\\GTA V"},
        {L"C:\\s\\\xd800", "No file manager could be started to show the folder. The folder is:\nC:\\s\\\xef\xbf\xbd"},
#else
        {"/games/GTA V", "No file manager could be started to show the folder. The folder is:\n/games/GTA V"},
        {"/s/\xff", "No file manager could be started to show the folder. The folder is:\n/s/\xef\xbf\xbd"},
#endif
    };
    for (const Case& c : cases) EXPECT_EQ(ui::folderNotOpenedText(c.folder).utf8_string(), c.text);
}

// Names as the system writes them: its own separators.
TEST(DisplayPathTest, RelativeOnlyInsideTheBase) {
    const struct {
        const char* path;
        const char* base;
        const char* shown;
    } rows[] = {
#ifdef _WIN32
        {"C:\\g\\mods\\a.rpf", "C:\\g", "mods\\a.rpf"},
        {"C:\\other\\a.rpf", "C:\\g", "C:\\other\\a.rpf"},
        {"D:\\g\\a.rpf", "C:\\g", "D:\\g\\a.rpf"},
        {"C:\\g", "C:\\g", "C:\\g"},
        {"C:\\g\\a", "", "C:\\g\\a"},
#else
        {"/g/mods/a.rpf", "/g", "mods/a.rpf"},
        {"/other/a.rpf", "/g", "/other/a.rpf"},
        {"/g", "/g", "/g"},
        {"/g/a", "", "/g/a"},
#endif
    };
    for (const auto& row : rows) EXPECT_EQ(displayPath(row.path, row.base), row.shown) << row.path << " in " << row.base;
}

// The main window's first size on small and scaled screens: cut to the work
// area, the minimum kept where the area allows it.
TEST(WorkAreaFitTest, SizeAndMinimumNeverExceedTheArea) {
    const struct {
        wxSize wanted, minimum, area;
        wxSize size, min;
        bool cut;
    } rows[] = {
        {{1120, 720}, {940, 600}, {1280, 994}, {1120, 720}, {940, 600}, false},
        {{1880, 1176}, {1578, 1008}, {1280, 994}, {1255, 975}, {1255, 975}, true},  // GDK_SCALE=2 on 1280x1024
        {{1120, 720}, {940, 600}, {1024, 700}, {1004, 686}, {940, 600}, true},
        {{1120, 720}, {940, 600}, {900, 1400}, {882, 720}, {882, 600}, true},
        {{1260, 720}, {940, 600}, {1280, 994}, {1255, 720}, {940, 600}, true},  // no room for the frame
        {{1120, 720}, {940, 600}, {0, 0}, {1120, 720}, {940, 600}, false},  // no monitor known
    };
    for (const auto& row : rows) {
        const ui::WorkAreaFit fit = ui::fitToWorkArea(row.wanted, row.minimum, row.area);
        EXPECT_EQ(fit.size, row.size) << row.area.x << "x" << row.area.y;
        EXPECT_EQ(fit.minimum, row.min) << row.area.x << "x" << row.area.y;
        EXPECT_EQ(fit.cut, row.cut) << row.area.x << "x" << row.area.y;
    }
}

}  // namespace
