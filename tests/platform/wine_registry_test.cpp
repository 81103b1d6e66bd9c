/*
 * Checks the reading of Wine's registry files and the mapping of Windows paths to host paths.
 * WineRegistryFile takes its content through parse or load and then answers reads by key and value
 * name, while PrefixRegistry chooses between a prefix's two files by root: system.reg for
 * localMachine, user.reg for currentUser. A missing key, value or file gives 2 and damaged text
 * gives 13, with the line and the reason as a message. The sample files are raw strings, so their
 * escapes reach the parser as they would stand on disk.
 */
#include "platform/wine_registry.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;
using testsupport::TempDir;

namespace {

// As Wine 8 writes system.reg of a 64-bit prefix (shortened).
const char* const kSystemReg = R"(WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full] 1700000000
#time=1da0c0e0f0a0b0c
"Install"=dword:00000001
"Release"=dword:00080ff8
"Version"="4.8.04084"

[Software\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64] 1700000001
#time=1da0c0e0f0a0b0d
"Installed"=hex(4):01,00,00,00
"Version"="v14.38.33130.00"

[Software\\Wow6432Node\\Rockstar Games\\Grand Theft Auto V] 1700000002
"InstallFolder"="C:\\Program Files\\Rockstar Games\\Grand Theft Auto V"

[Software\\Rockstar Games\\Grand Theft Auto V] 1700000003
"InstallFolder"="D:\\Games\\GTA \"V\"\ttab"
@="the default"
"Bin"=hex:de,ad,\
  be,ef
"Expand"=str(2):"%SystemRoot%\\system32"
"ExpandHex"=hex(2):25,00,41,00,25,00,00,00
"Multi"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00
"MultiStr"=str(7):"x\0yz\0"
"Unicode"="Caf\xe9 \x20ac\x65 \xd83d\xde00"
"Octal"="a\101\0b"

[Software\\Caf\xe9\\\[Odd\]] 1700000004
"Name"="found"
)";

// The Steam key stands only in this file, which lets the prefix test tell the two roots apart. Its
// name begins at Software, because the header already places all keys below the user's own branch.
const char* const kUserReg = R"(WINE REGISTRY Version 2
;; All keys relative to \\User\\S-1-5-21-0-0-0-1000

#arch=win64

[Software\\Valve\\Steam] 1700000005
"SteamPath"="c:/program files (x86)/steam"
)";

// One read and its whole expected result. The type decides which field carries the value: number
// for a dword, texts for a multi-string, text for the others, with raw bytes for binary data. The
// remaining fields are expected to stay empty or 0.
struct ReadRow {
    const char* key;
    const char* name;
    RegistryType type;
    std::string text;
    std::uint32_t number;
    std::vector<std::string> texts;
};

// Keys and value names are found without regard to case, with slashes or backslashes and with a
// trailing backslash. The empty name asks for the key's default value, written as @ in the file.
TEST(WineRegistryTest, ReadsValuesOfEveryFormAndBothViews) {
    platform::WineRegistryFile file;
    ASSERT_FALSE(file.parse(kSystemReg)) << file.problem();
    // The hex forms are little-endian: 01,00,00,00 is 1, and 25,00,41,00,25,00,00,00 is UTF-16 for
    // "%A%" with its terminator dropped. dword:00080ff8 is 524288 + 4088 = 528376. In strings,
    // \xd83d\xde00 is a surrogate pair that becomes one four-byte UTF-8 character, and \101 is
    // octal for "A". The "Octal" row gives its length of 4 because the text holds a NUL, where a
    // plain literal would end.
    const std::vector<ReadRow> rows = {
        {"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", RegistryType::dword, "", 528376, {}},
        {"software\\microsoft\\visualstudio\\14.0\\vc\\runtimes\\X64\\", "INSTALLED", RegistryType::dword, "", 1, {}},
        {"SOFTWARE\\WOW6432Node\\Rockstar Games\\Grand Theft Auto V", "InstallFolder", RegistryType::sz,
         "C:\\Program Files\\Rockstar Games\\Grand Theft Auto V", 0, {}},
        {"SOFTWARE/Rockstar Games/Grand Theft Auto V", "InstallFolder", RegistryType::sz, "D:\\Games\\GTA \"V\"\ttab", 0, {}},
        {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "", RegistryType::sz, "the default", 0, {}},
        {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "Bin", RegistryType::other, "\xde\xad\xbe\xef", 0, {}},
        {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "Expand", RegistryType::expandSz, "%SystemRoot%\\system32", 0, {}},
        {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "ExpandHex", RegistryType::expandSz, "%A%", 0, {}},
        {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "Multi", RegistryType::multiSz, "", 0, {"a", "bc"}},
        {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "MultiStr", RegistryType::multiSz, "", 0, {"x", "yz"}},
        {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "Unicode", RegistryType::sz, "Caf\xc3\xa9 \xe2\x82\xac" "e \xf0\x9f\x98\x80", 0, {}},
        {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "Octal", RegistryType::sz, std::string("aA\0b", 4), 0, {}},
        {"Software\\Caf\xc3\xa9\\[Odd]", "Name", RegistryType::sz, "found", 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " / " + row.name);
        // A fresh value for each row, so nothing from the row before can satisfy the comparisons.
        RegistryValue value;
        ASSERT_FALSE(file.read(row.key, row.name, value));
        EXPECT_EQ(value.type, row.type);
        EXPECT_EQ(value.text, row.text);
        EXPECT_EQ(value.number, row.number);
        EXPECT_EQ(value.texts, row.texts);
    }
    RegistryValue value;
    // "Rockstar Games" appears in the file only as part of longer key names, and the values of a
    // key below it are not found through it.
    EXPECT_EQ(file.read("SOFTWARE\\Rockstar Games", "InstallFolder", value).value(), 2);
    EXPECT_EQ(file.read("SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "Missing", value).value(), 2);
    // The 64-bit view does not see the 32-bit view's value.
    EXPECT_EQ(file.read("SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4", "Release", value).value(), 2);
}

TEST(WineRegistryTest, DamagedFilesAreRefusedWithWhereAndWhy) {
    const std::string head = "WINE REGISTRY Version 2\n\n[Software\\\\A] 1\n";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"REGEDIT4\n[A]\n", "line 1: not a Wine registry file"},
        {"", "line 1: not a Wine registry file"},
        {"WINE REGISTRY Version 2\n\"A\"=\"b\"\n", "line 2: a value before the first key"},
        {head + "[Software\\\\B\n", "line 4: a key without its closing \"]\""},
        {head + "\"Name=\"x\"\n", "line 4: a value name without \"=\""},
        {head + "\"Name\"=\"unterminated\n", "line 4: a string without its closing quote"},
        {head + "\"Name\"=dword:123456789\n", "line 4: a dword value that is not 1 to 8 hex digits"},
        {head + "\"Name\"=dword:xyz\n", "line 4: a dword value that is not 1 to 8 hex digits"},
        {head + "\"Name\"=hex:0g,01\n", "line 4: hex data that is not hex bytes"},
        {head + "\"Name\"=hex:01,02,\\\n", "line 4: hex data cut off at the end"},
        {head + "\"Name\"=bogus\n", "line 4: a value of unknown form"},
        {head + "garbage\n", "line 4: a line that is no key, value or comment"},
        {head + "\"Bin\"=hex:01,\\\n  02\n\"X\"=\"y\" trailing\n", "line 6: text after a string's closing quote"},
    };
    for (const auto& [text, problem] : rows) {
        SCOPED_TRACE(text);
        platform::WineRegistryFile file;
        EXPECT_EQ(file.parse(text).value(), 13);
        EXPECT_EQ(file.problem(), problem);
        RegistryValue value;
        EXPECT_EQ(file.read("Software\\A", "Name", value).value(), 2);  // nothing of it is kept
    }
}

// Constructing a PrefixRegistry reports nothing; a damaged or missing file shows up in the result
// of a read.
TEST(WineRegistryTest, PrefixRegistryReadsBothFilesAndNamesADamagedOne) {
    TempDir dir;
    const fs::path prefix = dir / "pfx";
    dir.write("pfx/system.reg", kSystemReg);
    dir.write("pfx/user.reg", kUserReg);
    fs::create_directories(prefix / "drive_c");
    const platform::PrefixRegistry registry(prefix);
    EXPECT_EQ(registry.readString(RegistryRoot::currentUser, "Software\\Valve\\Steam", "SteamPath"),
              "c:/program files (x86)/steam");
    // readString has no error code to give, so a value that is not there comes back as an empty
    // string.
    EXPECT_EQ(registry.readString(RegistryRoot::localMachine, "Software\\Valve\\Steam", "SteamPath"), "");
    RegistryValue value;
    ASSERT_FALSE(registry.read(RegistryRoot::localMachine, "Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full",
                               "Release", value));
    EXPECT_EQ(value.number, 528376u);

    // This folder gets a system.reg only, so the same object can show a damaged file under one
    // root and a missing one under the other.
    dir.write("broken/system.reg", "WINE REGISTRY Version 2\n[Software\\\\X\n");
    const platform::PrefixRegistry broken(dir / "broken");
    std::string problem;
    EXPECT_EQ(broken.read(RegistryRoot::localMachine, "Software\\X", "Y", value, &problem).value(), 13);
    // The parser's message is preceded by the path of the file, so the reader learns which of the
    // two is damaged.
    EXPECT_EQ(problem, (dir / "broken/system.reg").string() + ": line 2: a key without its closing \"]\"");
    EXPECT_EQ(broken.read(RegistryRoot::currentUser, "Software\\X", "Y", value, &problem).value(), 2);  // no user.reg
}

TEST(WineRegistryTest, AFiftyMegabyteFileIsRead) {
    TempDir dir;
    const fs::path path = dir / "system.reg";
    {
        // The inner scope closes the stream, so all buffered text is in the file before its size
        // is taken and it is loaded.
        std::ofstream out(path, std::ios::binary);
        out << "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n";
        std::size_t written = 0;
        // Counts only the blocks, so with the header and the last key the file ends up somewhat
        // above 50 MiB, or 52428800 bytes. The counter i gives each block a key of its own.
        for (int i = 0; written < 50u * 1024 * 1024; ++i) {
            // Each block mixes the forms a real file has: a default value, a string, a dword, and
            // 32 bytes of hex data continued on a second line.
            std::string block = "[Software\\\\Classes\\\\CLSID\\\\{" + std::to_string(i) + "}\\\\InprocServer32] 1700000000\n"
                                "#time=1da0c0e0f0a0b0c\n@=\"C:\\\\windows\\\\system32\\\\ole32.dll\"\n"
                                "\"ThreadingModel\"=\"Both\"\n\"Flags\"=dword:00000004\n"
                                "\"Data\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
                                "  16,17,18,19,1a,1b,1c,1d,1e,1f\n\n";
            written += block.size();
            out << block;
        }
        // The key that is read back stands last, so finding it shows that the reader got through
        // everything before it.
        out << "[Software\\\\Microsoft\\\\NET Framework Setup\\\\NDP\\\\v4\\\\Full] 1\n\"Release\"=dword:00080ff8\n";
    }
    ASSERT_GE(fs::file_size(path), 50u * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    platform::WineRegistryFile file;
    ASSERT_FALSE(file.load(path)) << file.problem();
    RegistryValue value;
    ASSERT_FALSE(file.read("Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", value));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(value.number, 528376u);
    // The time is reported, not asserted (tests hold no timing bounds); a
    // release build reads this file in a fraction of a second.
    RecordProperty("milliseconds",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(WineRegistryTest, WindowsPathsMapThroughTheDriveLinks) {
    TempDir dir;
    const fs::path prefix = dir / "pfx";
    // A header without keys is enough here. With drive_c it makes the folder count as a prefix in
    // the checks at the end, while "games" has neither.
    dir.write("pfx/system.reg", "WINE REGISTRY Version 2\n");
    fs::create_directories(prefix / "drive_c/Program Files/Rockstar Games/Grand Theft Auto V");
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(dir / "games/GTAV");
    // A relative target is resolved from the link's own folder, so this leads from dosdevices to
    // the drive_c beside it.
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    fs::create_directory_symlink(dir / "games", prefix / "dosdevices/d:");
    // Components are matched without regard to case and returned as spelled on disk, and the
    // trailing backslash is dropped. The drive's link is resolved, hence canonical on the expected
    // side.
    EXPECT_EQ(platform::hostPathInPrefix(prefix, "C:\\program files\\ROCKSTAR GAMES\\Grand Theft Auto V\\"),
              fs::canonical(prefix / "drive_c") / "Program Files/Rockstar Games/Grand Theft Auto V");
    EXPECT_EQ(platform::hostPathInPrefix(prefix, "d:/gtav"), fs::canonical(dir / "games") / "GTAV");
    EXPECT_EQ(platform::hostPathInPrefix(prefix, "E:\\x"), fs::path());  // no such drive
    // A network path and a relative path name no drive, so there is no link to follow and the
    // result is empty.
    EXPECT_EQ(platform::hostPathInPrefix(prefix, "\\\\server\\share"), fs::path());
    EXPECT_EQ(platform::hostPathInPrefix(prefix, "relative\\x"), fs::path());
    // Without dosdevices, C: is still drive_c.
    fs::remove(prefix / "dosdevices/c:");
    // Only the c: link is gone; dosdevices and its d: link remain. With no link to resolve, the
    // result starts with the prefix as it was passed in.
    EXPECT_EQ(platform::hostPathInPrefix(prefix, "C:\\Program Files"), prefix / "drive_c/Program Files");

    EXPECT_TRUE(platform::isWinePrefix(prefix));
    EXPECT_FALSE(platform::isWinePrefix(dir / "games"));
    // The prefix is found from a folder four levels below it.
    EXPECT_EQ(platform::prefixHolding(prefix / "drive_c/Program Files/Rockstar Games/Grand Theft Auto V"), prefix);
    // Being the target of the prefix's d: link does not count: only a folder that lies inside a
    // prefix belongs to it.
    EXPECT_EQ(platform::prefixHolding(dir / "games/GTAV"), fs::path());
}

}  // namespace
