/*
 * Checks the naming helpers makeTimestamp and uniquePath against the real clock and a real
 * temporary folder. The stamp is compared with the same format built here from the clock read just
 * before and just after the call. For the path table the folder is first filled with taken names,
 * then each row asks for one path and compares the answer. The rows share that folder, so they
 * rely on uniquePath creating nothing.
 */
#include "snapshots/snapshot_manager.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

std::string formatLocal(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    // strftime returns the number of characters written, which becomes the length of the string: 8
    // + 1 + 6 = 15.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm));
}

TEST(SnapshotHelpersTest, TimestampForm) {
    const std::time_t before = std::time(nullptr);
    const std::string stamp = makeTimestamp();
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(stamp.size(), 15u);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        if (i == 8) EXPECT_EQ(stamp[i], '_');
        else EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    }
    // Fixed-width fields from year down to second sort as text in time order, so comparing strings
    // is enough. Two bounds are needed because the second may change during the call.
    EXPECT_LE(formatLocal(before), stamp);
    EXPECT_GE(formatLocal(after), stamp);
}

TEST(SnapshotHelpersTest, UniquePathTable) {
    TempDir dir;
    // Both a.txt and a_2.txt are taken, so the answer for a.txt has to go on to a_3.txt.
    dir.write("a.txt", "");
    dir.write("a_2.txt", "");
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "before_restore_20250314_093005");
    dir.write("archive.tar.gz", "");
    dir.write(".corvaneignore", "");
    dir.write("notes", "");
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);  // a broken link is taken
    const struct {
        const char* name;
        fs::path in;
        fs::path out;
    } rows[] = {
        {"free", dir / "free.txt", dir / "free.txt"},
        {"next free number", dir / "a.txt", dir / "a_3.txt"},
        {"folder", dir / "x", dir / "x_2"},
        {"timestamped folder", dir / "before_restore_20250314_093005", dir / "before_restore_20250314_093005_2"},
        {"last extension only", dir / "archive.tar.gz", dir / "archive.tar_2.gz"},
        {"leading dot is no extension", dir / ".corvaneignore", dir / ".corvaneignore_2"},
        {"no extension", dir / "notes", dir / "notes_2"},
        {"broken link", dir / "dangling", dir / "dangling_2"},
        {"missing parent", dir / "nofolder/a.txt", dir / "nofolder/a.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(uniquePath(row.in), row.out);
    }
}

}  // namespace
