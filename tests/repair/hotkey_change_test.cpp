/*
 * Checks how a key setting found by a scan is turned into the new text of its file. Apart from the
 * path table at the end, the tests fill a temporary game folder, scan it and hand a setting from
 * that scan to prepareChange, in several cases after altering the disk in between. prepareChange
 * returns the old and new text and leaves the file as it was, so one scan result serves several
 * calls. A refusal comes back with ok false and a message that is compared word for word.
 */
#include "repair/hotkey_change.h"

#include <gtest/gtest.h>

#include "repair/hotkey_fixture.h"
#include "support/links.h"
#include "support/special_files.h"
#include "repair/hotkey_ini.h"
#include "repair/hotkey_scan.h"

namespace {

using hotkeytest::KeyFixture;

// Gives the first setting of that name, or null. The pointer leads into r.settings, so the scan
// result has to outlive it.
const hotkeys::KeySetting* find(const hotkeys::ScanResult& r, const std::string& name) {
    for (const auto& s : r.settings)
        if (s.name == name) return &s;
    return nullptr;
}

const char* kChanged = "The settings file has changed since it was read. Read the keys again.";
const char* kUnreadable = "The settings file could not be read.";

TEST(HotkeyChange, OnlyTheValueBytesChange) {
    KeyFixture fx;
    const std::string old = "\xEF\xBB\xBF; settings\r\n[Keys]\r\nOther = F2\r\nMenuKey = F6 ; open the menu\r\nLast=F9";
    fx.write("Corvane/Keys.ini", old);
    const auto scan = hotkeys::scan(fx.game, {});
    const auto* menu = find(scan, "MenuKey");
    ASSERT_NE(menu, nullptr);
    // Lines count from 0: the comment, the header and Other come before MenuKey.
    ASSERT_EQ(menu->line, 3u);

    auto p = hotkeys::prepareChange(fx.game, *menu, "F7");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_FALSE(p.unchanged);
    EXPECT_EQ(p.file, "Corvane/Keys.ini");
    EXPECT_EQ(p.oldText, old);
    std::string expected = old;
    // The first "F6" in the text is MenuKey's value, since Other holds F2, so this turns just its
    // digit into 7. Comparing whole texts also proves that the BOM, the CRLF endings and the
    // trailing comment survive.
    expected[expected.find("F6") + 1] = '7';
    EXPECT_EQ(p.newText, expected);

    p = hotkeys::prepareChange(fx.game, *menu, "NumPad7");
    ASSERT_TRUE(p.ok);
    EXPECT_NE(p.newText.find("MenuKey = NumPad7 ; open the menu\r\nLast=F9"), std::string::npos);
    // NumPad7 has seven characters where F6 had two, so the file grows by five.
    EXPECT_EQ(p.newText.size(), old.size() + 5);

    // A key name is accepted in lower case and written as it was typed.
    p = hotkeys::prepareChange(fx.game, *menu, "f4");
    ASSERT_TRUE(p.ok);
    EXPECT_NE(p.newText.find("MenuKey = f4 ;"), std::string::npos);

    p = hotkeys::prepareChange(fx.game, *menu, "F6");
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.unchanged);
    EXPECT_EQ(p.newText, p.oldText);
    // F6 and f6 name the same key, but unchanged goes by the exact spelling, so this still counts
    // as a change.
    p = hotkeys::prepareChange(fx.game, *menu, "f6");
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.unchanged);

    const auto* last = find(scan, "Last");
    ASSERT_NE(last, nullptr);
    p = hotkeys::prepareChange(fx.game, *last, "Escape");
    ASSERT_TRUE(p.ok);
    // Last ends the file without a line break, so its value runs to the last byte. The tail
    // compared is 11 characters: five for "Last=" and six for "Escape".
    EXPECT_EQ(p.newText.substr(p.newText.size() - 11), "Last=Escape");
}

TEST(HotkeyChange, Refusals) {
    KeyFixture fx;
    fx.writeAll();
    // INPUT_PHONE comes from the profiles under this folder; the other names in the table come
    // from files in the game folder.
    const auto scan = hotkeys::scan(fx.game, fx.documents / "Rockstar Games/GTA V");
    struct Row { const char* name; const char* key; const char* error; };
    const Row rows[] = {
        {"ConsoleKey", "F4",
         "The format of this file has not been verified, so it is shown but not changed here."},
        {"Siren", "F4", "This file stores keys as numbers. It is shown but not changed here."},
        {"INPUT_PHONE", "F4", "GTA V's own key settings are changed in the game's settings menu, not here."},
        {"MenuKey", "Esc", "That is not a key name this program knows."},
    };
    for (const auto& r : rows) {
        const auto* s = find(scan, r.name);
        ASSERT_NE(s, nullptr) << r.name;
        const auto p = hotkeys::prepareChange(fx.game, *s, r.key);
        EXPECT_FALSE(p.ok) << r.name;
        EXPECT_EQ(p.error, r.error) << r.name;
        EXPECT_EQ(p.file, s->file);
        EXPECT_TRUE(p.oldText.empty() && p.newText.empty());
    }
    // A copy is altered so that one condition fails at a time. Without a note to give as the
    // reason, the refusal falls back to a general sentence.
    hotkeys::KeySetting bare = *find(scan, "MenuKey");
    bare.editable = false;
    bare.note.clear();
    EXPECT_EQ(hotkeys::prepareChange(fx.game, bare, "F4").error, "This setting cannot be changed here.");
    // Starts again from the editable setting, so that the file path alone causes the refusal.
    bare = *find(scan, "MenuKey");
    bare.file = "keys.ini";
    EXPECT_EQ(hotkeys::prepareChange(fx.game, bare, "F4").error, "That file is not one of the key settings files.");
}

TEST(HotkeyChange, FileChangedSinceTheScan) {
    KeyFixture fx;
    const auto file = fx.write("plugins/Mod.ini", "[Keys]\nOpenKey = F6\n");
    const auto scan = hotkeys::scan(fx.game, {});
    ASSERT_EQ(scan.settings.size(), 1u);
    const auto setting = scan.settings[0];
    for (const std::string text : {"[Keys]\nOpenKey = F8\n", "; new\n[Keys]\nOpenKey = F6\n", "[Keys]\n",
                                   "[Keys]\nopenkey = F6\n"}) {
        fx.write("plugins/Mod.ini", text);
        const auto p = hotkeys::prepareChange(fx.game, setting, "F7");
        EXPECT_FALSE(p.ok) << text;
        EXPECT_EQ(p.error, kChanged) << text;
    }
    // A change elsewhere in the file is carried into the new text.
    fx.write("plugins/Mod.ini", "[Keys]\nOpenKey = F6\nAdded = 1\n");
    const auto p = hotkeys::prepareChange(fx.game, setting, "F7");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.newText, "[Keys]\nOpenKey = F7\nAdded = 1\n");
    (void)file;
}

TEST(HotkeyChange, UnreadableFiles) {
    KeyFixture fx;
    fx.write("plugins/Mod.ini", "[Keys]\nOpenKey = F6\n");
    // The setting is copied, because the scan result it comes from is a temporary that ends with
    // this statement.
    const auto setting = hotkeys::scan(fx.game, {}).settings.at(0);
    auto expectUnreadable = [&](const char* what) {
        const auto p = hotkeys::prepareChange(fx.game, setting, "F7");
        EXPECT_FALSE(p.ok) << what;
        EXPECT_EQ(p.error, kUnreadable) << what;
    };
    // The length is given because the text ends in a zero byte, at which a plain literal would be
    // cut to three bytes.
    fx.write("plugins/Mod.ini", std::string("\xFF\xFE[\0", 4));
    expectUnreadable("utf-16");
    // The header and setting take 20 bytes, so the file is 20 bytes over the limit. OpenKey still
    // stands unchanged on its line, which leaves size as the only reason to refuse.
    fx.write("plugins/Mod.ini", "[Keys]\nOpenKey = F6\n" + std::string(hotkeys::kMaxSettingsFileBytes, ';'));
    expectUnreadable("over 4 MiB");
    fx.write("plugins/Mod.ini", "[Keys]\nOpenKey = F6\n");
    // Case twins, where the file system keeps them apart.
    if (testsupport::caseTwinsPossible(fx.dir.path())) {
        // Both files hold the same text, yet two names that differ only in case are refused rather
        // than one being picked.
        fx.write("plugins/MOD.ini", "[Keys]\nOpenKey = F6\n");
        expectUnreadable("case twins");
        std::filesystem::remove(fx.game / "plugins/MOD.ini");
    }
    // With the plain file back, the same setting works, so the refusals above came from the state
    // of the disk.
    ASSERT_TRUE(hotkeys::prepareChange(fx.game, setting, "F7").ok);
}

TEST(HotkeyChange, FilesReachedThroughLinksAreUnreadable) {
    KeyFixture fx;
    fx.write("plugins/Mod.ini", "[Keys]\nOpenKey = F6\n");
    const auto setting = hotkeys::scan(fx.game, {}).settings.at(0);
    auto expectUnreadable = [&](const char* what) {
        const auto p = hotkeys::prepareChange(fx.game, setting, "F7");
        EXPECT_FALSE(p.ok) << what;
        EXPECT_EQ(p.error, kUnreadable) << what;
    };
    // The file replaced by a link to a copy elsewhere.
    fx.dir.write("outside/Mod.ini", "[Keys]\nOpenKey = F6\n");
    std::filesystem::remove(fx.game / "plugins/Mod.ini");
    // The link's target has the very text that was scanned, so nothing but the link can cause the
    // refusal.
    ASSERT_TRUE(testsupport::makeLink(fx.dir / "outside/Mod.ini", fx.game / "plugins/Mod.ini"));
    ASSERT_TRUE(std::filesystem::is_symlink(fx.game / "plugins/Mod.ini"));
    expectUnreadable("file link");
    // The folder replaced by a link.
    std::filesystem::remove_all(fx.game / "plugins");
    // Here Mod.ini is a regular file and its parent folder is the link, so a check of the last
    // path component alone would miss it.
    ASSERT_TRUE(testsupport::makeLink(fx.dir / "outside", fx.game / "plugins"));
    expectUnreadable("folder link");
    // The game folder itself reached as a link.
    std::filesystem::remove(fx.game / "plugins");
    // The link had to go first, or this write would pass through it into the outside folder.
    fx.write("plugins/Mod.ini", "[Keys]\nOpenKey = F6\n");
    ASSERT_TRUE(testsupport::makeLink(fx.game, fx.dir / "gamelink"));
    const auto p = hotkeys::prepareChange(fx.dir / "gamelink", setting, "F7");
    EXPECT_EQ(p.error, kUnreadable);
    ASSERT_TRUE(hotkeys::prepareChange(fx.game, setting, "F7").ok);
}

TEST(HotkeyChange, KeySettingsFiles) {
    struct Row { const char* path; bool ok; };
    const Row rows[] = {
        {"corvane/keys.ini", true},     {"CORVANE/Keys.INI", true},    {"scripthookvdotnet.ini", true},
        {"plugins/MyPlugin.ini", true}, {"plugins/Corvane/Other.ini", true}, {"plugins/a/b.ini", false},
        {"plugins/.ini", false},        {"plugins/x..y.ini", false},   {"../keys.ini", false},
        {"C:/x.ini", false},            {"plugins\\x.ini", false},     {"keys.ini", false},
        {"", false},                    {"/plugins/x.ini", false},     {"plugins/corvane/.ini", false},
        {"plugins/x.txt", false},       {"ragepluginhook.ini", false}, {"plugins/corvane/a/b.ini", false},
    };
    // Case does not matter, but depth does: an ini file may lie directly in plugins or in
    // plugins/corvane, not deeper elsewhere. Names with nothing before ".ini", two dots in a row,
    // backslashes and absolute paths are refused.
    for (const auto& r : rows) EXPECT_EQ(hotkeys::isKeySettingsFile(r.path), r.ok) << r.path;
}

}  // namespace
