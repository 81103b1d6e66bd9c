#include "foundation/program_data.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Where each layout's program finds its data: the installed program from bin/
// and from libexec/vintrel/ finds share/vintrel, a program elsewhere (the
// build folder, a copy) the folder it lies in.
TEST(ProgramDataTest, DataFolderOfEachLayout) {
    TempDir dir;
    const fs::path prefix = dir.path() / "usr";
    fs::create_directories(prefix / "share" / "vintrel");
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "libexec" / "vintrel");
    fs::create_directories(dir.path() / "build" / "bin");
    const struct {
        fs::path program;
        fs::path data;
    } rows[] = {
        {prefix / "bin" / "vintrel", prefix / "share" / "vintrel"},
        {prefix / "libexec" / "vintrel" / "vintrel-gui", prefix / "share" / "vintrel"},
        {dir.path() / "build" / "bin" / "vintrel", dir.path() / "build" / "bin"},
        {dir.path() / "vintrel", dir.path()},
        {fs::path(), fs::path()},
    };
    for (const auto& row : rows) EXPECT_EQ(programDataFolderFor(row.program), row.data) << row.program;
    // The build folder's tests find the data the build copied.
    EXPECT_TRUE(missingProgramData(programDataFolder()).empty()) << programDataFolder();
    EXPECT_EQ(programDataFilesFolder(), programDataFolder() / "data");
}

// A copied program without its data says what is missing, where it looked and
// what to do; a complete folder says nothing.
TEST(ProgramDataTest, MissingDataIsNamed) {
    TempDir dir;
    const fs::path compat = dir.path() / "data" / "compat.json";
    const fs::path lang = dir.path() / "lang";
    const auto missing = missingProgramData(dir.path());
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_NE(missing[0].find(compat.string()), std::string::npos) << missing[0];
    EXPECT_NE(missing[1].find(lang.string()), std::string::npos) << missing[1];
    const std::string text = missingProgramDataText(dir.path());
    EXPECT_NE(text.find("compat.json"), std::string::npos);
    EXPECT_NE(text.find("cmake --install"), std::string::npos);

    dir.write("data/compat.json", "{}");
    ASSERT_EQ(missingProgramData(dir.path()).size(), 1u);
    EXPECT_NE(missingProgramData(dir.path())[0].find("translation"), std::string::npos);
    fs::create_directories(lang);
    EXPECT_TRUE(missingProgramData(dir.path()).empty());
    EXPECT_EQ(missingProgramDataText(dir.path()), "");
    // A folder where the file should be is not the file.
    fs::remove(compat);
    fs::create_directories(compat);
    EXPECT_EQ(missingProgramData(dir.path()).size(), 1u);
}

// The window's icon: the installed theme's PNGs when there are any, else the
// build folder's own, smallest first; none when neither is there.
TEST(ProgramDataTest, IconFilesOfEachLayout) {
    TempDir dir;
    const fs::path data = dir.path() / "share" / "vintrel";
    fs::create_directories(data);
    EXPECT_TRUE(programIconFiles(data).empty());
    dir.write("share/vintrel/icons/vintrel-256.png", "png");
    dir.write("share/vintrel/icons/vintrel-48.png", "png");
    EXPECT_EQ(programIconFiles(data),
              (std::vector<fs::path>{data / "icons" / "vintrel-48.png", data / "icons" / "vintrel-256.png"}));
    dir.write("share/icons/hicolor/128x128/apps/vintrel.png", "png");
    dir.write("share/icons/hicolor/48x48/apps/vintrel.png", "png");
    EXPECT_EQ(programIconFiles(data),
              (std::vector<fs::path>{dir.path() / "share/icons/hicolor/48x48/apps/vintrel.png",
                                     dir.path() / "share/icons/hicolor/128x128/apps/vintrel.png"}));
    EXPECT_TRUE(programIconFiles({}).empty());
}

}  // namespace
