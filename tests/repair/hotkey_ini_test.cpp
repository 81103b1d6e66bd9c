/*
 * Checks the low-level reading of settings files: loading a file under a size limit, telling text
 * from other data, cutting it into lines, and parsing one line as a section header or a setting.
 * The file tests create real entries in a temporary folder, while the parsing tests work on
 * strings in memory. Positions are byte offsets with an exclusive end, so a range can be cut from
 * the text as it stands.
 */
#include "repair/hotkey_ini.h"

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "support/file_size.h"
#include "support/links.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace {

using testsupport::TempDir;

TEST(HotkeyIni, ReadFileLimitAndKinds) {
    TempDir dir;
    std::string text;
    // The limit is inclusive: a file of exactly this size is read, and one byte more is refused.
    const auto exact = dir.write("exact.ini", std::string(hotkeys::kMaxSettingsFileBytes, 'a'));
    ASSERT_TRUE(hotkeys::readFile(exact, text));
    EXPECT_EQ(text.size(), hotkeys::kMaxSettingsFileBytes);
    const auto over = dir.write("over.ini", std::string(hotkeys::kMaxSettingsFileBytes + 1, 'a'));
    EXPECT_FALSE(hotkeys::readFile(over, text));
    const auto empty = dir.write("empty.ini", "");
    // The leftover text shows that reading an empty file succeeds and clears the output.
    text = "x";
    ASSERT_TRUE(hotkeys::readFile(empty, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(hotkeys::readFile(dir / "missing.ini", text));
    EXPECT_FALSE(hotkeys::readFile(dir.path(), text));  // a folder
    EXPECT_FALSE(hotkeys::isLink(exact));
    EXPECT_FALSE(hotkeys::isLink(dir / "nothing-here"));
}

TEST(HotkeyIni, ALinkInPlaceOfTheFileIsNotFollowed) {
    TempDir dir;
    const auto exact = dir.write("exact.ini", "[Keys]\nMenuKey=F4\n");
    // The target is a readable file, so the refusal is due to the link itself.
    ASSERT_TRUE(testsupport::makeLink(exact, dir / "link.ini"));
    std::string text;
    EXPECT_FALSE(hotkeys::readFile(dir / "link.ini", text));
    EXPECT_TRUE(hotkeys::isLink(dir / "link.ini"));
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
// plain open would hang the test run.
TEST(HotkeyIni, FifoIsRefusedWithoutHanging) {
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "Windows file systems have no FIFOs";
    TempDir dir;
    const auto fifo = dir / "keys.ini";
    ASSERT_TRUE(testsupport::makeFifo(fifo));
    std::string text;
    EXPECT_FALSE(hotkeys::readFile(fifo, text));
}

TEST(HotkeyIni, SparseHugeFileIsRefusedCheaply) {
    TempDir dir;
    const auto big = dir / "big.ini";
    dir.write("big.ini", "");
    // The size is set without writing any content. 5LL keeps the product in 64 bits, as 5 GiB does
    // not fit a 32-bit int.
    ASSERT_EQ(testsupport::setFileSize(big, 5LL * 1024 * 1024 * 1024), 0);
    std::string text;
    EXPECT_FALSE(hotkeys::readFile(big, text));
}

TEST(HotkeyIni, LooksLikeText) {
    EXPECT_TRUE(hotkeys::looksLikeText(""));
    EXPECT_TRUE(hotkeys::looksLikeText("a"));
    // Either UTF-16 byte order mark rules a file out, while the UTF-8 one is accepted.
    EXPECT_FALSE(hotkeys::looksLikeText(std::string("\xFF\xFE", 2)));
    EXPECT_FALSE(hotkeys::looksLikeText(std::string("\xFE\xFFkeys", 6)));
    EXPECT_TRUE(hotkeys::looksLikeText(std::string("\xEF\xBB\xBF[Keys]\r\n", 11)));
    // The length of 3 keeps the zero byte and the b in the string; a zero byte means the data is
    // not text.
    EXPECT_FALSE(hotkeys::looksLikeText(std::string("a\0b", 3)));
    // A lone E9 byte is not valid UTF-8 but still passes, so files in an older single-byte
    // encoding are not turned away.
    EXPECT_TRUE(hotkeys::looksLikeText("caf\xE9"));
}

TEST(HotkeyIni, SplitLines) {
    using L = std::vector<hotkeys::LineRange>;
    // The CR at 1 and LF at 2 belong to no range, so b starts at 3. The final LF opens an empty
    // last line at 5.
    EXPECT_EQ(hotkeys::splitLines("a\r\nb\n"), (L{{0, 1}, {3, 4}, {5, 5}}));
    EXPECT_EQ(hotkeys::splitLines("a\r"), (L{{0, 1}}));
    EXPECT_EQ(hotkeys::splitLines(""), (L{{0, 0}}));
    // A CR in mid-line is ordinary content; it is dropped only before an LF or, as in "a\r", at
    // the end of the text.
    EXPECT_EQ(hotkeys::splitLines("a\rb\nc"), (L{{0, 3}, {4, 5}}));
    EXPECT_EQ(hotkeys::splitLines("\r\n"), (L{{0, 0}, {2, 2}}));
    EXPECT_EQ(hotkeys::splitLines("\n\n"), (L{{0, 0}, {1, 1}, {2, 2}}));
}

TEST(HotkeyIni, SectionHeaders) {
    struct Row { std::string line; bool ok; const char* section; };
    const Row rows[] = {
        {"\xEF\xBB\xBF[Keys]", true, "Keys"},
        {"  [Main Keys] ; comment", true, "Main Keys"},
        {"[Keys", false, ""},
        {"\t[]", true, ""},
        {"x[Keys]", false, ""},
        {"", false, ""},
        {"   ", false, ""},
        {"[a]b]", true, "a"},
    };
    for (const auto& r : rows) {
        // The preset value makes the "[]" row meaningful: a successful parse has to replace it
        // with an empty name. After a failed parse the name is not checked.
        std::string section = "before";
        EXPECT_EQ(hotkeys::parseSectionHeader(r.line, section), r.ok) << r.line;
        if (r.ok) {
            EXPECT_EQ(section, r.section) << r.line;
        }
    }
    // A header without its closing bracket is not taken for a setting either.
    EXPECT_FALSE(hotkeys::parseIniLine("[Keys").ok);
}

TEST(HotkeyIni, SettingLines) {
    struct Row { std::string line; bool ok; const char* key; const char* value; size_t start; size_t end; };
    // Offsets count from the start of the raw line, with indentation and BOM included: three BOM
    // bytes and eight for "MenuKey=" put F6 at 11 to 13. The first "=" splits the line, so "a=b=c"
    // gives the value "b=c". A "#" inside a value is kept, whereas ";" and "//" end it even
    // without a space before them.
    const Row rows[] = {
        {"MenuKey=F6", true, "MenuKey", "F6", 8, 10},
        {"  MenuKey =  F6  ; note", true, "MenuKey", "F6", 13, 15},
        {"MenuKey = F6 // note", true, "MenuKey", "F6", 10, 12},
        {"MenuKey = F6 x", false, "", "", 0, 0},
        {";MenuKey = F6", false, "", "", 0, 0},
        {"#MenuKey = F6", false, "", "", 0, 0},
        {"//MenuKey = F6", false, "", "", 0, 0},
        {"  // MenuKey = F6", false, "", "", 0, 0},
        {"=F6", false, "", "", 0, 0},
        {"MenuKey=F6;x", true, "MenuKey", "F6", 8, 10},
        {"MenuKey=F6//x", true, "MenuKey", "F6", 8, 10},
        {"MenuKey=F#6", true, "MenuKey", "F#6", 8, 11},
        {"Open Menu = F6", true, "Open Menu", "F6", 12, 14},
        {"MenuKey =", false, "", "", 0, 0},
        {"MenuKey =   ; only a comment", false, "", "", 0, 0},
        {"MenuKey", false, "", "", 0, 0},
        {"\xEF\xBB\xBFMenuKey=F6", true, "MenuKey", "F6", 11, 13},
        {"a=b=c", true, "a", "b=c", 2, 5},
        {"", false, "", "", 0, 0},
        {" \t ", false, "", "", 0, 0},
    };
    for (const auto& r : rows) {
        const auto got = hotkeys::parseIniLine(r.line);
        EXPECT_EQ(got.ok, r.ok) << r.line;
        // A refused line has no key, value or offsets to compare, and a wrong verdict was already
        // reported above.
        if (!r.ok || !got.ok) continue;
        EXPECT_EQ(got.key, r.key) << r.line;
        EXPECT_EQ(got.value, r.value) << r.line;
        EXPECT_EQ(got.valueStart, r.start) << r.line;
        EXPECT_EQ(got.valueEnd, r.end) << r.line;
    }
}

}  // namespace
