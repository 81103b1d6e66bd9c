/*
 * Checks a byte search in files and a listing of files by extension, both against real files on
 * disk. The search cases place the text around the 1 MiB piece boundaries and the 32 MiB size cap,
 * using sparse files so that large sizes cost little. Things that cannot be read as regular files,
 * such as folders, pipes and missing paths, must give a plain "not found" or an empty list and
 * must not block.
 */
#include "foundation/file_probe.h"

#include <gtest/gtest.h>

#include "support/links.h"
#include "support/tempdir.h"
#include "platform/fs.h"
#include "support/special_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A sparse file of `size` bytes with `text` written at `at`.
fs::path sparseWith(const fs::path& file, std::uint64_t size, std::uint64_t at, const std::string& text) {
    int err = 0;
    // Truncating on open matters because callers reuse one file name: text left from an earlier
    // case could otherwise be found. The checks below are EXPECT and not ASSERT, since ASSERT
    // needs a function that returns void.
    const platform::UniqueFd fd =
        platform::openPath(file, platform::Open::write | platform::Open::create | platform::Open::truncate, err);
    EXPECT_TRUE(fd.valid()) << err;
    EXPECT_EQ(platform::truncateFd(fd.get(), size), 0);
    EXPECT_EQ(platform::pwriteFull(fd.get(), text.data(), text.size(), at), 0);
    return file;
}

TEST(FileProbeTest, SearchesFilesUpToTheCap) {
    TempDir dir;
    const std::string needle = "Corvane";
    // At 1048576 - 3 the first piece ends with "Cor" and the next begins with "vane"; at 3 *
    // 1048576 - 1 only the "C" comes before the boundary. The cap is inclusive: 33554432 bytes are
    // searched to the end, and one byte more means no search, even with the text at the start.
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint64_t at;
        bool found;
    } cases[] = {
        {"exactly 32 MiB, text at the very end", 33554432, 33554432 - 7, true},
        {"32 MiB and one byte, text at the start", 33554433, 0, false},
        {"across the first piece boundary", 4 * 1048576, 1048576 - 3, true},
        {"across a later piece boundary", 4 * 1048576, 3 * 1048576 - 1, true},
        {"exactly at a piece start", 4 * 1048576, 2 * 1048576, true},
        {"a file as long as the text", 7, 0, true},
    };
    for (const auto& c : cases) {
        const fs::path file = sparseWith(dir / "plugin.dll", c.size, c.at, needle);
        EXPECT_EQ(fileContainsBytes(file, needle), c.found) << c.what;
    }
    // Exact case only; an empty byte string is found in any searchable file.
    const fs::path small = dir.write("small.dll", "MZ...corvane...");
    EXPECT_FALSE(fileContainsBytes(small, needle));
    EXPECT_TRUE(fileContainsBytes(small, ""));
    EXPECT_TRUE(fileContainsBytes(dir.write("empty.dll", ""), ""));
    EXPECT_FALSE(fileContainsBytes(dir.write("short.dll", "Corv"), needle));
    // An empty text is no shortcut past the other checks: a file above the cap, a missing file and
    // a folder still give false.
    EXPECT_FALSE(fileContainsBytes(sparseWith(dir / "big.dll", 33554433, 0, needle), ""));
    EXPECT_FALSE(fileContainsBytes(dir / "missing.dll", ""));
    EXPECT_FALSE(fileContainsBytes(dir.path(), ""));
    // A FIFO is never opened for a blocking read.
    if (testsupport::kPosixFiles) {
        const fs::path fifo = dir / "fifo.dll";
        ASSERT_TRUE(testsupport::makeFifo(fifo));
        EXPECT_FALSE(fileContainsBytes(fifo, ""));
        EXPECT_FALSE(fileContainsBytes(fifo, needle));
    }
    // A link is followed, as a reader would.
    ASSERT_TRUE(testsupport::makeLink(small, dir / "link.dll"));
    EXPECT_TRUE(fileContainsBytes(dir / "link.dll", "corvane"));
}

TEST(FileProbeTest, ListsRegularFilesByWholeExtension) {
    TempDir dir;
    // The names cover the edges of the comparison: mixed case counts, "x.dll.disabled" ends in
    // another extension, and ".dll" is a name without an extension.
    for (const char* name : {"c.dll", "B.DLL", "a.dll", "x.dll.disabled", ".dll", "noext", "d.dl", "e.Dll"})
        dir.write(name, "MZ");
    fs::create_directories(dir / "folder.dll");
    ASSERT_TRUE(testsupport::makeLink(dir / "a.dll", dir / "linked.dll"));
    ASSERT_TRUE(testsupport::makeLink(dir / "gone", dir / "dangling.dll"));
    if (testsupport::kPosixFiles) ASSERT_TRUE(testsupport::makeFifo(dir / "fifo.dll"));
    std::vector<std::string> names;
    for (const fs::path& p : listFilesWithExtension(dir.path(), ".dll")) {
        EXPECT_EQ(p.parent_path(), dir.path());
        names.push_back(p.filename().string());
    }
    // The order ignores case; by byte values B.DLL would come first. The link to a file is listed,
    // while the dangling link, the folder and the pipe are not.
    EXPECT_EQ(names, (std::vector<std::string>{"a.dll", "B.DLL", "c.dll", "e.Dll", "linked.dll"}));
    EXPECT_TRUE(listFilesWithExtension(dir / "missing", ".dll").empty());
    EXPECT_TRUE(listFilesWithExtension(dir / "a.dll", ".dll").empty());

    EXPECT_EQ(fileNameExtension("a.tar.gz"), ".gz");
    EXPECT_EQ(fileNameExtension(".xml"), "");
    EXPECT_EQ(fileNameExtension(".."), "");
    // A dot at the end gives "." and not an empty string, so this name differs from one without an
    // extension.
    EXPECT_EQ(fileNameExtension("name."), ".");
    EXPECT_EQ(fileNameExtension(".hidden.xml"), ".xml");
}

}  // namespace
