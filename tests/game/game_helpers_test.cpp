/*
 * Checks small helpers used around the game folder: the local time stamp, lower-casing, the test
 * for a regular file and the test for a legacy game folder. Each case feeds fixed input or builds
 * a fresh temporary folder and compares the answer. Links, folders and case variants get the most
 * attention, because they decide which file counts as the game.
 */
#include "game/dotnet_refs.h"
#include "game/gamedir.h"
#include "game/install_ledger.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

TEST(GameHelpersTest, IsoLocalTimeForm) {
    const std::time_t before = std::time(nullptr);
    const std::string now = isoLocalTime();
    const std::time_t after = std::time(nullptr);
    // Formats a time in the same local form, so the two clock readings around the call can be
    // compared with its result as text. Fields run from year to second with fixed widths, so text
    // order is time order.
    auto format = [](std::time_t t) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char buf[32];
        return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
    };
    // 10 characters of date, the "T" and 8 of time.
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_LE(format(before), now);
    EXPECT_GE(format(after), now);
}

TEST(GameHelpersTest, ToLowerChangesOnlyAsciiLetters) {
    // "@", "[", "`" and "{" are the ASCII neighbours of A, Z, a and z, and catch a range that is
    // off by one. The string with a zero byte passes its length, as the constructor would
    // otherwise stop at the zero.
    const struct {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"ABCxyz-09_Z", "abcxyz-09_z"},
        {"E3B0C44298FC1C14", "e3b0c44298fc1c14"},
        {"Mods/\xC3\x84rger.ASI", "mods/\xC3\x84rger.asi"},       // Ä stays as it is
        {"\xD0\x9C\xD0\x9E\xD0\x94", "\xD0\x9C\xD0\x9E\xD0\x94"},  // Cyrillic, unchanged
        {std::string("A\0B", 3), std::string("a\0b", 3)},
        {"@[`{", "@[`{"},
    };
    for (const auto& row : rows) EXPECT_EQ(toLower(row.in), row.out);
}

TEST(GameHelpersTest, IsRegularFileDoesNotFollowLinks) {
    TempDir dir;
    const auto file = dir.write("a.dll", "x");
    fs::create_directories(dir / "folder");
    fs::create_symlink(file, dir / "link.dll");
    EXPECT_TRUE(isRegularFile(file));
    // The link leads to a regular file, so only its being a link makes the answer false.
    EXPECT_FALSE(isRegularFile(dir / "link.dll"));
    EXPECT_FALSE(isRegularFile(dir / "folder"));
    EXPECT_FALSE(isRegularFile(dir / "missing.dll"));
}

TEST(GameHelpersTest, IsLegacyGameExeTable) {
    using Setup = std::function<void(const TempDir&)>;
    // The returned step copies the pointer, not the text, which is fine for string literals as
    // they live as long as the program.
    const auto file = [](const char* name) { return [=](const TempDir& d) { d.write(name, "MZ"); }; };
    const auto folder = [](const char* name) {
        return [=](const TempDir& d) { fs::create_directories(d / name); };
    };
    // The target is a real file outside the folder's top level, so the row turns on the link
    // alone.
    const auto link = [](const char* name) {
        return [=](const TempDir& d) {
            d.write("elsewhere/real.exe", "MZ");
            fs::create_symlink(d / "elsewhere/real.exe", d / name);
        };
    };
    // Legacy needs one regular file that matches GTA5.exe in any case, and no regular file that
    // matches GTA5_Enhanced.exe. A link or folder under the Enhanced name does not count against
    // it. Two case variants, neither spelled exactly, leave the choice open and give false.
    const struct {
        const char* name;
        std::vector<Setup> setup;
        bool legacy;
    } rows[] = {
        {"exe only", {file("GTA5.exe")}, true},
        {"exe with other case", {file("gta5.EXE")}, true},
        {"nothing", {}, false},
        {"exe is a link", {link("GTA5.exe")}, false},
        {"exe is a folder", {folder("GTA5.exe")}, false},
        {"Enhanced present", {file("GTA5.exe"), file("GTA5_Enhanced.exe")}, false},
        {"Enhanced in other case", {file("GTA5.exe"), file("gta5_enhanced.exe")}, false},
        {"Enhanced is a folder", {file("GTA5.exe"), folder("GTA5_Enhanced.exe")}, true},
        {"Enhanced is a link", {file("GTA5.exe"), link("GTA5_Enhanced.exe")}, true},
        {"Enhanced only", {file("GTA5_Enhanced.exe")}, false},
        {"launcher only", {file("PlayGTAV.exe")}, false},
        {"two case variants of the exe", {file("gta5.exe"), file("Gta5.Exe")}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        for (const auto& step : row.setup) step(dir);
        EXPECT_EQ(isLegacyGameExe(dir.path()), row.legacy);
    }
    // An empty path and a missing folder give false rather than an exception.
    EXPECT_FALSE(isLegacyGameExe(""));
    EXPECT_FALSE(isLegacyGameExe("/nonexistent/vintrel/game"));
}

}  // namespace
