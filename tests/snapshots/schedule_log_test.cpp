/*
 * Runs the schedule log's writer and reader on real files in a temporary folder and compares the
 * bytes on disk as well as the entries read back. Appends add one JSON line at the end and trim
 * from the front to a line cap, while reads go from the newest line backwards up to a limit. Lines
 * from elsewhere must survive an append yet give no trouble to a read. The FIFO case runs in a
 * child process, so that a call that blocks cannot hang the test run.
 */
#include "snapshots/schedule_log.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <fstream>

#include "support/crash.h"
#include "support/special_files.h"
#include "support/tempdir.h"

using namespace snapshots;
using testsupport::TempDir;

namespace {
std::string readAll(const std::filesystem::path& p) {
    // Binary mode keeps line ends as they are on disk, so the exact comparisons and the newline
    // count below mean the same on every platform.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(ScheduleLog, LinesAreCompactSortedJsonAndReadBackNewestFirst) {
    TempDir dir;
    // Neither folder exists yet, so the first append has to create both.
    auto log = dir / "deep" / "er" / "scheduled_snapshots.log";
    ScheduleLogEntry a{1741921200, ScheduleOutcome::done, "The snapshot was taken.", "scheduled_20250314_030000"};
    ScheduleLogEntry b{1741924800, ScheduleOutcome::gameRunning, "Läuft: \"GTA5.exe\"", ""};
    ASSERT_TRUE(appendScheduleLog(log, a, 200));
    ASSERT_TRUE(appendScheduleLog(log, b, 200));
    EXPECT_EQ(readAll(log),
              "{\"message\":\"The snapshot was taken.\",\"outcome\":\"done\",\"snapshot\":\"scheduled_20250314_030000\","
              "\"time\":1741921200}\n"
              "{\"message\":\"Läuft: \\\"GTA5.exe\\\"\",\"outcome\":\"game_running\",\"snapshot\":\"\",\"time\":"
              "1741924800}\n");
    auto entries = readScheduleLog(log, 20);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].outcome, ScheduleOutcome::gameRunning);
    EXPECT_EQ(entries[0].message, "Läuft: \"GTA5.exe\"");
    EXPECT_EQ(entries[1].snapshot, "scheduled_20250314_030000");
    EXPECT_EQ(readScheduleLog(log, 1).size(), 1u);
    EXPECT_TRUE(readScheduleLog(dir / "missing.log", 20).empty());

    // The last pair holds a value outside the enum. It must still give a code, and shares "failed"
    // with the real failure.
    const std::pair<ScheduleOutcome, const char*> codes[] = {
        {ScheduleOutcome::done, "done"},           {ScheduleOutcome::incomplete, "incomplete"},
        {ScheduleOutcome::noGameFolder, "no_game_folder"}, {ScheduleOutcome::notIncluded, "not_included"},
        {ScheduleOutcome::gameRunning, "game_running"},   {ScheduleOutcome::alreadyRunning, "already_running"},
        {ScheduleOutcome::failed, "failed"},       {static_cast<ScheduleOutcome>(42), "failed"}};
    for (const auto& [outcome, text] : codes) EXPECT_EQ(outcomeCode(outcome), text);
}

TEST(ScheduleLog, ForeignLinesAreKeptByTheWriterSkippedByTheReaderAndTheCapHolds) {
    TempDir dir;
    auto log = dir.write("run.log",
                         "not json\r\n\n{\"time\":\"5\",\"outcome\":\"done\"}\n{\"time\":7}\n"
                         "{\"time\":18446744073709551615,\"outcome\":\"odd\"}\n{\"time\":-3,\"outcome\":\"done\"}\r\n");
    auto entries = readScheduleLog(log, 20);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].time, -3);
    EXPECT_EQ(entries[0].outcome, ScheduleOutcome::done);
    EXPECT_EQ(entries[1].outcome, ScheduleOutcome::failed);  // unknown outcome text

    ASSERT_TRUE(appendScheduleLog(log, {1, ScheduleOutcome::done, "m", "s"}, 200));
    std::string text = readAll(log);
    EXPECT_EQ(text.rfind("not json\n{\"time\":\"5\"", 0), 0u) << text;  // CR dropped, empty line dropped
    // Five foreign lines and entry 1 make six lines, and these 204 appends bring the total to 210.
    // The cap of 200 drops the ten oldest, which are the five foreign lines and entries 1 to 5, so
    // entry 6 is the oldest left.
    for (int i = 2; i <= 205; ++i) ASSERT_TRUE(appendScheduleLog(log, {i, ScheduleOutcome::failed, "", ""}, 200));
    std::string capped = readAll(log);
    EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 200);
    EXPECT_EQ(capped.find("not json"), std::string::npos);
    EXPECT_EQ(readScheduleLog(log, 1000).back().time, 6);
    EXPECT_EQ(readScheduleLog(log, 1000).front().time, 205);
}

TEST(ScheduleLog, ALogThatCannotBeWrittenReportsIt) {
    TempDir dir;
    auto blocker = dir.write("file", "x");
    std::filesystem::create_directories(dir / "folder" / "inside");
    EXPECT_FALSE(appendScheduleLog(blocker / "run.log", {2, ScheduleOutcome::done, "", ""}, 200));
    // Here the target itself is a folder with content. The append must fail without clearing it
    // out of the way, although a FIFO in the same place is replaced.
    EXPECT_FALSE(appendScheduleLog(dir / "folder", {2, ScheduleOutcome::done, "", ""}, 200));
    EXPECT_TRUE(std::filesystem::exists(dir / "folder" / "inside"));
    EXPECT_EQ(readAll(blocker), "x");
}

// A FIFO where the log lies is never waited on (no writer would ever come):
// the reader refuses what is not a regular file, the writer replaces it.
const testsupport::ChildBody kFifoLog("schedule-log-fifo", [](const testsupport::ChildArgs& args) {
    const std::filesystem::path log(args.at(0));
    // Exit code 1 means the reader returned entries from the FIFO, 2 that the append failed, and 0
    // that both did as they should.
    if (!readScheduleLog(log, 10).empty()) return 1;
    return appendScheduleLog(log, {5, ScheduleOutcome::done, "", "s"}, 200) ? 0 : 2;
});

TEST(ScheduleLog, AFifoInPlaceOfTheLogIsNeverWaitedOn) {
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "FIFOs are Linux's";
    TempDir dir;
    const std::filesystem::path log = dir / "run.log";
    ASSERT_TRUE(testsupport::makeFifo(log));
    // A reader that waits is ended after 20 seconds, failing the test.
    const testsupport::ChildEnd end = testsupport::runChild(kFifoLog, {log.string()}, 20);
    ASSERT_TRUE(end.exited) << "the reader waited on the FIFO";
    EXPECT_EQ(end.exitCode, 0);
    const auto entries = readScheduleLog(log, 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].snapshot, "s");
}
