/*
 * Checks how key settings are collected from a game folder's mod files and from GTA V's own
 * control profiles, and what is then made of them. The scan tests mostly build a temporary folder,
 * scan it and compare the settings, their flags and the files listed as unreadable. The conflict
 * tests fill settings by hand and pass them to findConflicts and keyChoices. Both halves rest on
 * the same classification: the flags and base name decide which modifier belongs to which key, and
 * so which combinations collide.
 */
#include "repair/hotkey_scan.h"

#include <gtest/gtest.h>

#include "repair/hotkey_conflicts.h"
#include "repair/hotkey_ini.h"
#include "repair/hotkey_names.h"
#include "repair/hotkey_fixture.h"
#include "support/links.h"
#include "support/special_files.h"
#include "support/scoped_env.h"

namespace {

using hotkeys::Source;
using hotkeys::ValueFormat;
using hotkeytest::KeyFixture;

const char* kN1 = "The format of this file has not been verified, so it is shown but not changed here.";
const char* kN2 = "This file stores keys as numbers. It is shown but not changed here.";

struct Expect {
    Source source;
    const char* tool;
    const char* file;  // "" for GTA V's controls (full path)
    const char* section;
    const char* name;
    const char* key;
    const char* display;
    // 1 marks a modifier and 2 a controller setting, so 3 is a controller's modifier.
    int flags;
    // The name without its key, button or modifier ending. Settings of one section that share it
    // belong together, as MenuKey and MenuModifierKey do under Menu.
    const char* base;
    size_t line;
    bool always;
    bool editable;
    const char* note;
};

TEST(HotkeyScan, EverySourceInOrder) {
    KeyFixture fx;
    fx.writeAll();
    const auto settingsFolder = fx.documents / "Rockstar Games/GTA V";
    // On Windows Documents is a known folder of the system, so the lookup is checked only where
    // kPrefixDocuments holds. The scan is handed the folder directly in both cases.
    if (hotkeytest::kPrefixDocuments) {
        ASSERT_EQ(hotkeys::gameSettingsFolder(fx.game), settingsFolder);
    }
    const auto result = hotkeys::scan(fx.game, settingsFolder);
    const char* gtaNote = "GTA V's own key settings are changed in the game's settings menu, not here.";
    // Rows stand in scan order, and the conflict checks below refer to them by index: 0 to 2
    // Corvane, 3 and 4 Script Hook V .NET, 5 RAGE Plugin Hook, 6 to 15 other mods, 16 to 18 the
    // game. Within plugins, Zeta comes before alpha because capitals sort first, and the folder's
    // own files come before those of its subfolder.
    const Expect want[] = {
        {Source::Corvane, "Corvane", "Corvane/Keys.ini", "Keys", "Menu", "f6", "F6", 0, "Menu", 1, false, true, ""},
        {Source::Corvane, "Corvane", "Corvane/Keys.ini", "Keys", "MenuModifierKey", "lcontrolkey", "LControlKey", 1,
         "Menu", 2, false, true, ""},
        {Source::Corvane, "Corvane", "Corvane/Keys.ini", "Keys", "MenuKey", "f4", "F4", 0, "Menu", 3, false, true, ""},
        {Source::ScriptHookVDotNet, "Script Hook V .NET", "ScriptHookVDotNet.ini", "Console", "ConsoleKeyBinding",
         "f4", "F4", 0, "Console", 1, true, true, ""},
        {Source::ScriptHookVDotNet, "Script Hook V .NET", "ScriptHookVDotNet.ini", "Console", "ReloadKeyBinding",
         "insert", "Insert", 0, "Reload", 2, true, true, ""},
        {Source::RagePluginHook, "RAGE Plugin Hook", "RagePluginHook.ini", "Core", "ConsoleKey", "f4", "F4", 0,
         "Console", 1, true, false, kN1},
        {Source::Other, "Zeta", "plugins/Zeta.ini", "Keys", "Toggle", "f4", "F4", 0, "Toggle", 1, false, true, ""},
        {Source::Other, "Zeta", "plugins/Zeta.ini", "Keys", "ToggleModifierKey", "lcontrolkey", "LControlKey", 1,
         "Toggle", 2, false, true, ""},
        {Source::Other, "alpha", "plugins/alpha.ini", "Gamepad", "Jump", "a", "A", 2, "Jump", 1, false, true, ""},
        {Source::Other, "Other", "plugins/Corvane/Other.ini", "Settings", "ControllerButton", "a", "A", 2,
         "Controller", 1, false, true, ""},
        {Source::Other, "Other", "plugins/Corvane/Other.ini", "Settings", "OpenMenu_Key", "f5", "F5", 0, "OpenMenu",
         2, false, true, ""},
        {Source::Other, "ELS", "ELS.ini", "CONTROL", "Siren", "f3", "F3", 0, "Siren", 1, false, false, kN2},
        {Source::Other, "ELS", "ELS.ini", "CONTROL", "Takedown", "f6", "F6", 0, "Takedown", 2, false, false, kN2},
        {Source::Other, "Simple Trainer", "trainerv.ini", "Keybindings", "MenuKey", "f4", "F4", 0, "Menu", 1, true,
         false, kN2},
        {Source::Other, "Menyoo", "menyooStuff/menyooconfig.ini", "settings", "open_key", "f4", "F4", 0, "open", 1,
         true, false, kN2},
        {Source::Other, "Menyoo", "menyooStuff/menyooconfig.ini", "settings", "freecambutton", "f1", "F1", 0,
         "freecam", 2, false, false, kN2},
        {Source::Game, "GTA V", "", "", "INPUT_SPRINT", "lshiftkey", "LShiftKey", 0, "INPUT_SPRINT", 0, false, false,
         gtaNote},
        {Source::Game, "GTA V", "", "", "INPUT_SPRINT", "lshiftkey", "LShiftKey", 0, "INPUT_SPRINT", 0, false, false,
         gtaNote},
        {Source::Game, "GTA V", "", "", "INPUT_PHONE", "f6", "F6", 0, "INPUT_PHONE", 0, false, false, gtaNote},
    };
    // A mismatch must stop the test, since the loop indexes settings by the rows of want.
    ASSERT_EQ(result.settings.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const auto& s = result.settings[i];
        const auto& w = want[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.source, w.source);
        EXPECT_EQ(s.toolName, w.tool);
        // The file of a game control is a full path that depends on the temporary folder, so it is
        // checked after the loop instead.
        if (w.source == Source::Game) {
            EXPECT_FALSE(s.inGameFolder);
            EXPECT_EQ(s.format, ValueFormat::GameControls);
        } else {
            EXPECT_EQ(s.file, w.file);
            EXPECT_TRUE(s.inGameFolder);
        }
        EXPECT_EQ(s.section, w.section);
        EXPECT_EQ(s.name, w.name);
        EXPECT_EQ(s.key, w.key);
        EXPECT_EQ(s.keyDisplay, w.display);
        EXPECT_EQ(s.flags, w.flags);
        EXPECT_EQ(s.baseName, w.base);
        EXPECT_EQ(s.line, w.line);
        EXPECT_EQ(s.alwaysActive, w.always);
        EXPECT_EQ(s.editable, w.editable);
        EXPECT_EQ(s.note, w.note);
    }
    EXPECT_EQ(result.settings[16].file, (settingsFolder / "Profiles" / "A2" / "control" / "user.xml").string());
    EXPECT_EQ(result.settings[18].file, (settingsFolder / "Profiles" / "B1" / "control" / "user.xml").string());
    EXPECT_EQ(result.settings[14].format, ValueFormat::KeyCodes);
    // The raw value stays the text of the file; code 115 is F4, because 112 is F1.
    EXPECT_EQ(result.settings[14].rawValue, "115");
    EXPECT_TRUE(result.gameControlsRead);
    // One unreadable profile does not spoil the others: A2 and B1 still give their controls, and
    // C3 is only listed.
    EXPECT_EQ(result.unreadable, (std::vector<std::string>{(settingsFolder / "Profiles" / "C3" / "control" / "user.xml").string()}));

    // Conflicts and free keys of this folder.
    const auto conflicts = hotkeys::findConflicts(result);
    ASSERT_EQ(conflicts.size(), 3u);
    EXPECT_EQ(conflicts[0].label, "LControlKey + F4");
    EXPECT_EQ(conflicts[0].possibleOnly, 1);
    // Rows 2 and 6 are both F4 with LControlKey as modifier, found through the base names Menu and
    // Toggle. Neither is always active, so the clash is only a possible one.
    EXPECT_EQ(conflicts[0].settings, (std::vector<size_t>{2, 6}));
    EXPECT_EQ(conflicts[1].label, "F4");
    EXPECT_EQ(conflicts[1].possibleOnly, 0);
    // These four use F4 without a modifier and are all always active, so the clash is certain.
    EXPECT_EQ(conflicts[1].settings, (std::vector<size_t>{3, 5, 13, 14}));
    EXPECT_EQ(conflicts[2].label, "F6");
    EXPECT_EQ(conflicts[2].possibleOnly, 1);
    // Row 0 is F6 too, but its base name Menu gives it the LControlKey of row 1. That makes it a
    // different combination, so it is left out here.
    EXPECT_EQ(conflicts[2].settings, (std::vector<size_t>{12, 18}));
    // F7 to F12 give six keys, F2 is the only one left of F1 to F4, and five number pad keys fill
    // up to twelve.
    EXPECT_EQ(hotkeys::keyChoices(result.settings, 12),
              (std::vector<std::string>{"F7", "F8", "F9", "F10", "F11", "F12", "F2", "NumPad0", "NumPad1", "NumPad2",
                                        "NumPad3", "NumPad4"}));

    // Without the settings folder GTA V's own controls are not read.
    const auto modsOnly = hotkeys::scan(fx.game, {});
    EXPECT_EQ(modsOnly.settings.size(), 16u);
    EXPECT_FALSE(modsOnly.gameControlsRead);
    EXPECT_TRUE(modsOnly.unreadable.empty());
}

TEST(HotkeyScan, EmptyFolderGivesNothing) {
    KeyFixture fx;
    const auto result = hotkeys::scan(fx.game, {});
    EXPECT_TRUE(result.settings.empty());
    EXPECT_TRUE(result.unreadable.empty());
    EXPECT_FALSE(result.gameControlsRead);
}

TEST(HotkeyScan, UnreadableFiles) {
    KeyFixture fx;
    // The length is given because the zero bytes would otherwise end the text early. The first two
    // bytes are the byte order mark of little-endian UTF-16.
    fx.write("plugins/Wide.ini", std::string("\xFF\xFE[\0K\0]\0", 8));
    // The text before the padding is 12 bytes long, so the file is 12 bytes over the limit. No
    // setting may come from it, not even from the part that would fit.
    fx.write("plugins/Big.ini", "[Keys]\nA=F4\n" + std::string(hotkeys::kMaxSettingsFileBytes, ';'));
    // Case twins, where the file system keeps them apart.
    const bool twins = testsupport::caseTwinsPossible(fx.dir.path());
    // Files whose names differ only in case are both listed as unreadable, and neither F4 nor F5
    // is taken from them.
    if (twins) {
        fx.write("plugins/Twin.ini", "[Keys]\nA=F4\n");
        fx.write("plugins/TWIN.ini", "[Keys]\nA=F5\n");
    }
    const auto result = hotkeys::scan(fx.game, {});
    EXPECT_TRUE(result.settings.empty());
    const std::vector<std::string> unreadable =
        twins ? std::vector<std::string>{"plugins/Big.ini", "plugins/TWIN.ini", "plugins/Twin.ini", "plugins/Wide.ini"}
              : std::vector<std::string>{"plugins/Big.ini", "plugins/Wide.ini"};
    EXPECT_EQ(result.unreadable, unreadable);
}

TEST(HotkeyScan, LinksAreNeverFollowed) {
    KeyFixture fx;
    const auto elsewhere = fx.dir / "elsewhere";
    // The linked files hold valid keys, so a followed link would show up as a setting.
    fx.dir.write("elsewhere/keys.ini", "[Keys]\nMenuKey=F4\n");
    fx.dir.write("elsewhere/menyooconfig.ini", "open_key=115\n");
    ASSERT_TRUE(testsupport::makeLink(elsewhere, fx.game / "corvane"));
    ASSERT_TRUE(testsupport::makeLink(elsewhere, fx.game / "menyooStuff"));
    ASSERT_TRUE(testsupport::makeLink(elsewhere, fx.game / "plugins"));
    ASSERT_TRUE(testsupport::makeLink(elsewhere / "keys.ini", fx.game / "ScriptHookVDotNet.ini"));
    ASSERT_TRUE(std::filesystem::is_symlink(fx.game / "plugins"));
    const auto result = hotkeys::scan(fx.game, {});
    EXPECT_TRUE(result.settings.empty());
    // A link is not reported as unreadable either; it is passed over as if nothing stood there.
    EXPECT_TRUE(result.unreadable.empty());
}

TEST(HotkeyScan, LineRulesPerFormat) {
    KeyFixture fx;
    // Menu counts because of its section. Volume has neither a key section nor a key name, NotAKey
    // is no key, and LeftButton counts by its name, as a controller setting.
    fx.write("corvane/keys.ini", "[Keys]\nMenu = F6\n[Audio]\nVolume = F6\nMenuKey = NotAKey\nLeftButton = A\n");
    // This file takes codes only, so the key name F3 is skipped, and 1000 is no code.
    fx.write("els.ini", "[control]\nSiren=F3\nHorn=1000\nLights=0114\n");
    // 50 is the code of D2, yet volume is passed over even inside [keys].
    fx.write("menyooStuff/MenyooConfig.ini", "[keys]\nopen_key=115\nfreecambutton=112\nvolume=50\n");
    const auto r = hotkeys::scan(fx.game, {});
    ASSERT_EQ(r.settings.size(), 4u);
    EXPECT_EQ(r.settings[0].name, "Menu");
    EXPECT_EQ(r.settings[1].name, "LeftButton");
    EXPECT_EQ(r.settings[1].flags, 2);
    EXPECT_EQ(r.settings[2].name, "open_key");
    EXPECT_TRUE(r.settings[2].alwaysActive);
    EXPECT_EQ(r.settings[3].name, "freecambutton");
    EXPECT_EQ(r.settings[3].flags, 0);
    EXPECT_FALSE(r.settings[3].alwaysActive);
    // "0114" has four digits: passed over; Menyoo's free-cam button outside a
    // controller section is a plain key setting.
    KeyFixture fx2;
    fx2.write("menyooStuff/menyooconfig.ini", "[gamepad]\nfreecambutton=112\nopen_key=115\n");
    const auto r2 = hotkeys::scan(fx2.game, {});
    ASSERT_EQ(r2.settings.size(), 2u);
    // The free-cam button keeps flags 0 even inside [gamepad], while open_key becomes a controller
    // setting there and is no longer always active.
    EXPECT_EQ(r2.settings[0].flags, 0);
    EXPECT_FALSE(r2.settings[0].alwaysActive);
    EXPECT_EQ(r2.settings[1].flags, 2);
    EXPECT_FALSE(r2.settings[1].alwaysActive);
}

TEST(HotkeyScan, ControllerClassification) {
    struct Row { const char* name; const char* section; int flags; const char* base; };
    // Menu_ControllerModifierKey loses its whole ending and the underscore, leaving Menu, and gets
    // 1 + 2 = 3. Key stays Key, since cutting the ending would leave an empty base name.
    const Row rows[] = {
        {"ToggleModifierKey", "Keys", 1, "Toggle"},    {"ControllerButton", "Keys", 2, "Controller"},
        {"Jump", "Gamepad", 2, "Jump"},                {"Jump", "Buttons", 2, "Jump"},
        {"MenuKey", "Keys", 0, "Menu"},                {"OpenMenu_Key", "Keys", 0, "OpenMenu"},
        {"Menu_ControllerModifierKey", "Keys", 3, "Menu"}, {"Key", "Keys", 0, "Key"},
        {"SirenHotkey", "x", 0, "Siren"},              {"GamepadThing", "x", 2, "GamepadThing"},
        {"ACTION_KEYBINDING", "x", 0, "ACTION"},       {"ModifierButton", "x", 3, "Modifier"},
    };
    for (const auto& r : rows) {
        hotkeys::KeySetting s;
        s.name = r.name;
        s.section = r.section;
        // Called for its side effect: it fills flags and baseName from name and section, so those
        // two must be set first.
        hotkeys::isControllerSetting(s);
        EXPECT_EQ(s.flags, r.flags) << r.name;
        EXPECT_EQ(s.baseName, r.base) << r.name;
    }
    for (const char* s : {"keys", "KEYBOARD", "KeyboardConfig", "hotkeys", "keybindings", "Keybinds"})
        EXPECT_TRUE(hotkeys::isKeySection(s)) << s;
    // Section names match in any case, but the singular is not enough: neither "key" here nor
    // "button" below is accepted.
    EXPECT_FALSE(hotkeys::isKeySection("key"));
    for (const char* s : {"Buttons", "MyController", "GAMEPAD2"}) EXPECT_TRUE(hotkeys::isControllerSection(s)) << s;
    EXPECT_FALSE(hotkeys::isControllerSection("button"));
}

TEST(HotkeyScan, GameControlBlocks) {
    KeyFixture fx;
    const auto good = fx.profile("P", KeyFixture::control("INPUT_SPRINT", "IOMS_KEYBOARD", "KEY_LSHIFT"));
    hotkeys::ScanResult r;
    ASSERT_TRUE(hotkeys::scanGameControls(good, r));
    ASSERT_EQ(r.settings.size(), 1u);
    EXPECT_EQ(r.settings[0].key, "lshiftkey");
    EXPECT_EQ(r.settings[0].keyDisplay, "LShiftKey");
    EXPECT_EQ(r.settings[0].rawValue, "KEY_LSHIFT");

    // The second case holds the same three values as the good block and is still refused, so the
    // values alone do not make a control. The others have a wrong source, a value of 40
    // characters, no control name, or text that breaks off.
    const std::string cases[] = {
        KeyFixture::control("INPUT_SPRINT", "IOMS_MOUSE", "KEY_LSHIFT"),
        "<Input>INPUT_SPRINT</Input><Source>IOMS_KEYBOARD</Source><Item>KEY_LSHIFT</Item>",
        KeyFixture::control("INPUT_SPRINT", "IOMS_KEYBOARD", std::string(40, 'K')),
        KeyFixture::control("", "IOMS_KEYBOARD", "KEY_A"),
        "<Input>",
        "short",
    };
    for (const auto& text : cases) {
        hotkeys::ScanResult none;
        EXPECT_FALSE(hotkeys::scanGameControls(fx.profile("Q", text), none)) << text;
        EXPECT_TRUE(none.settings.empty());
    }
    hotkeys::ScanResult r39;
    // 39 characters is the longest value accepted, one less than the refused case above. The text
    // need not be a known key name.
    EXPECT_TRUE(hotkeys::scanGameControls(
        fx.profile("R", KeyFixture::control("INPUT_X", "IOMS_KEYBOARD", std::string(39, 'K'))), r39));
}

TEST(HotkeyScan, SettingsFolderFromXdgWithoutProton) {
    if (!hotkeytest::kPrefixDocuments) GTEST_SKIP() << "Windows has no XDG folders: Documents is its known folder";
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    // Both variables point into the temporary folder, so the Documents of the user running the
    // test cannot be found. No config folder exists there, and Documents under HOME is the one
    // expected.
    env.set("HOME", dir.path().string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    EXPECT_TRUE(hotkeys::gameSettingsFolder(dir / "game").empty());
    std::filesystem::create_directories(dir / "Documents/Rockstar Games/GTA V");
    EXPECT_EQ(hotkeys::gameSettingsFolder(dir / "game"), dir / "Documents/Rockstar Games/GTA V");
    // The same folder is moved away and linked back, so the link is the only difference from the
    // lookup that succeeded.
    std::filesystem::rename(dir / "Documents/Rockstar Games/GTA V", dir / "real");
    ASSERT_TRUE(testsupport::makeLink(dir / "real", dir / "Documents/Rockstar Games/GTA V"));
    EXPECT_TRUE(hotkeys::gameSettingsFolder(dir / "game").empty());
}

TEST(HotkeyConflicts, Examples) {
    auto make = [](const char* file, const char* section, const char* name, const char* value, bool always,
                   Source source = Source::Other) {
        hotkeys::KeySetting s;
        s.file = file;
        s.section = section;
        s.name = name;
        s.source = source;
        // Game values in the KEY_ form go through parseKeyValue, which also fills the display
        // text; a mod's key name is shown as it was written.
        if (source == Source::Game) {
            s.key = hotkeys::parseKeyValue(value, s.keyDisplay);
        } else {
            s.key = hotkeys::canonicalKeyName(value);
            s.keyDisplay = value;
        }
        s.alwaysActive = always;
        // Has to come after name and section are set. Without the flags and base name it derives,
        // findConflicts could not pair a modifier with its key.
        hotkeys::isControllerSetting(s);
        return s;
    };
    hotkeys::ScanResult r;
    r.settings = {make("a.ini", "K", "OpenKey", "F4", false), make("b.ini", "K", "OpenKey", "F4", false)};
    auto c = hotkeys::findConflicts(r);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].label, "F4");
    EXPECT_EQ(c[0].possibleOnly, 1);
    r.settings[0].alwaysActive = r.settings[1].alwaysActive = true;
    EXPECT_EQ(hotkeys::findConflicts(r)[0].possibleOnly, 0);

    // Modifier pairs: lcontrolkey+f4 vs none+f4 differ; a second pair elsewhere conflicts.
    r.settings = {make("corvane/keys.ini", "Keys", "MenuKey", "F4", false),
                  make("corvane/keys.ini", "Keys", "MenuModifierKey", "LControlKey", false),
                  make("plugins/x.ini", "K", "OpenKey", "F4", false)};
    EXPECT_TRUE(hotkeys::findConflicts(r).empty());
    r.settings.push_back(make("corvane/keys.ini", "Other", "MenuKey", "F4", false));
    r.settings.push_back(make("corvane/keys.ini", "Other", "MenuModifierKey", "LControlKey", false));
    c = hotkeys::findConflicts(r);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].label, "LControlKey + F4");
    // Each MenuKey takes the modifier of its own section. The modifiers at 1 and 4 are part of the
    // combination and are not listed as settings of their own.
    EXPECT_EQ(c[0].settings, (std::vector<size_t>{0, 3}));

    // Game controls among themselves: nothing; with an ELS setting: one possible conflict.
    r.settings = {make("u1.xml", "", "INPUT_A", "KEY_F9", false, Source::Game),
                  make("u2.xml", "", "INPUT_B", "KEY_F9", false, Source::Game)};
    EXPECT_TRUE(hotkeys::findConflicts(r).empty());
    r.settings.push_back(make("els.ini", "CONTROL", "Siren", "F9", false));
    c = hotkeys::findConflicts(r);
    ASSERT_EQ(c.size(), 1u);
    // Both game controls are listed once a mod uses their key, although the two alone were no
    // conflict.
    EXPECT_EQ(c[0].settings.size(), 3u);
    EXPECT_EQ(c[0].possibleOnly, 1);

    // Synonyms, None, order by combination text.
    r.settings = {make("a.ini", "", "AKey", "Prior", false), make("b.ini", "", "BKey", "PageUp", false),
                  make("c.ini", "", "CKey", "None", false), make("d.ini", "", "DKey", "None", false),
                  make("e.ini", "", "EKey", "A", false), make("f.ini", "", "FKey", "a", false)};
    c = hotkeys::findConflicts(r);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].label, "A");
    EXPECT_EQ(c[1].label, "Prior");

    std::string display = "kept";
    // Without a modifier the result is "none" and the display argument is left alone.
    EXPECT_EQ(hotkeys::findModifier(r.settings, r.settings[0], display), "none");
    EXPECT_EQ(display, "kept");
}

TEST(HotkeyConflicts, FreeKeys) {
    using V = std::vector<std::string>;
    // The offer starts at F5, comes back to F1 after F12, and goes on with the number pad after
    // F4.
    EXPECT_EQ(hotkeys::keyChoices({}, 12), (V{"F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F1", "F2", "F3", "F4"}));
    EXPECT_TRUE(hotkeys::keyChoices({}, 0).empty());
    EXPECT_EQ(hotkeys::keyChoices({}, 100).size(), 60u);
    hotkeys::KeySetting s;
    s.key = "f6";
    // A key is taken whether it serves as key or as modifier. With flag 2, below, it is a
    // controller's and leaves the keyboard key free.
    for (int flags : {0, 1}) {
        s.flags = flags;
        EXPECT_EQ(hotkeys::keyChoices({s}, 12),
                  (V{"F5", "F7", "F8", "F9", "F10", "F11", "F12", "F1", "F2", "F3", "F4", "NumPad0"}));
    }
    s.flags = 2;
    EXPECT_EQ(hotkeys::keyChoices({s}, 12)[1], "F6");
    s.flags = 0;
    s.key = "pageup";
    const auto all = hotkeys::keyChoices({s}, 100);
    EXPECT_EQ(std::count(all.begin(), all.end(), "PageUp"), 0);
}

}  // namespace
