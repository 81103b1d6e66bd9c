// Names beyond ASCII on every system: folder and file names given as UTF-8
// text reach the same files through the engines' calls and come back as the
// same text; case mapping and calendar times do not depend on the process
// locale or the system.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "foundation/file_probe.h"
#include "foundation/helpers.h"
#include "foundation/sha256.h"
#include "platform/clock.h"
#include "platform/pathtext.h"
#include "platform/text_case.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

const char* const kNames[] = {"\xC3\x85sa",                        // Åsa
                              "\xC3\x86r\xC3\xB8",                 // Ærø
                              "\xC5\x81\xC3\xB3\x64\xC5\xBA",      // Łódź
                              "\xE6\x97\xA5\xE6\x9C\xAC",          // 日本
                              "bil \xF0\x9F\x9A\x97"};             // a character beyond the first plane

TEST(Utf8PathTest, NamesRoundTripThroughTheEngines) {
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string folderText = std::string("Spel/") + name;
        const fs::path folder = dir.path() / platform::pathFromUtf8(folderText);
        const std::string content = std::string("vehicles of ") + name;
        dir.write(platform::pathFromUtf8(folderText + "/" + name + ".meta"), content);
        EXPECT_EQ(platform::utf8OfPath(platform::pathFromUtf8(name)), name);

        // Looked up by its UTF-8 name, exactly and without regard to ASCII case.
        const auto exact = entriesNamed(dir.path() / "Spel", name);
        ASSERT_EQ(exact.size(), 1u);
        EXPECT_EQ(platform::utf8OfPath(exact[0].filename()), name);
        std::string upper = name;
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        const auto folded = entriesNamed(dir.path() / "Spel", upper);
        ASSERT_EQ(folded.size(), 1u);
        EXPECT_EQ(platform::utf8OfPath(folded[0].filename()), name);

        // Listed by the folder's files, hashed through the listed path.
        const auto files = listFilesWithExtension(folder, ".meta");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(platform::utf8OfPath(files[0].filename()), std::string(name) + ".meta");
        EXPECT_EQ(sha256FileHex(files[0]), sha256BufferHex(content));

        // Joined from UTF-8 text below the root.
        const auto joined = safeJoin(dir.path(), folderText + "/" + name + ".meta");
        ASSERT_TRUE(joined);
        EXPECT_EQ(platform::utf8OfPath(joined->parent_path().filename()), name);
        EXPECT_EQ(sha256FileHex(*joined), sha256BufferHex(content));
    }
}

TEST(TextCaseTest, MapsSingleCharactersAsUnicodeDoes) {
    struct Case {
        char32_t c, lower, upper;
    } cases[] = {
        {U'A', U'a', U'A'},          {U'z', U'z', U'Z'},          {U'7', U'7', U'7'},
        {0xC5, 0xE5, 0xC5},          {0xE5, 0xE5, 0xC5},          // Å å
        {0xD8, 0xF8, 0xD8},          {0xC6, 0xE6, 0xC6},          // Ø Æ
        {0x141, 0x142, 0x141},       {0x17A, 0x17A, 0x179},       // Ł ź
        {0x3A3, 0x3C3, 0x3A3},       {0x3C3, 0x3C3, 0x3A3},       // Σ σ
        {0x416, 0x436, 0x416},       {0x436, 0x436, 0x416},       // Ж ж
        {0xDF, 0xDF, 0xDF},                                       // ß has no one-character upper case
        {0x65E5, 0x65E5, 0x65E5},                                 // 日 has no case
        {0x10400, 0x10428, 0x10400}, {0x10428, 0x10428, 0x10400}, // beyond the first plane
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(static_cast<unsigned>(platform::lowerCaseOf(c.c)), static_cast<unsigned>(c.lower));
        EXPECT_EQ(static_cast<unsigned>(platform::upperCaseOf(c.c)), static_cast<unsigned>(c.upper));
    }
}

TEST(ClockTest, BreaksMomentsIntoCalendarTimes) {
    struct Case {
        std::time_t t;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0},
        {951782400, 2000, 2, 29, 0, 0, 0},            // a leap day
        {2147483647, 2038, 1, 19, 3, 14, 7},          // the last second of 32-bit time
        {4102444799, 2099, 12, 31, 23, 59, 59},       // past it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<long long>(c.t));
        std::tm utc{};
        ASSERT_TRUE(platform::utcCalendarTime(c.t, utc));
        EXPECT_EQ(utc.tm_year + 1900, c.year);
        EXPECT_EQ(utc.tm_mon + 1, c.month);
        EXPECT_EQ(utc.tm_mday, c.day);
        EXPECT_EQ(utc.tm_hour, c.hour);
        EXPECT_EQ(utc.tm_min, c.minute);
        EXPECT_EQ(utc.tm_sec, c.second);
        // The local form names the same moment.
        std::tm local{};
        ASSERT_TRUE(platform::localCalendarTime(c.t, local));
        EXPECT_EQ(std::mktime(&local), c.t);
    }
}

}  // namespace
