// The key-settings editor's logic without a window: key names, combinations,
// clash levels, summary, free keys, filter and search, rows, details,
// buttons and the question before a change.
#include "views/hotkey_texts.h"

#include <gtest/gtest.h>

#include "repair/hotkey_names.h"
#include "ui/theme.h"

using namespace hotkeyview;
using hotkeys::KeySetting;

namespace {

// Builds one setting with its key already parsed from the raw value, the way the functions under
// test expect it. The `group` argument lands in `baseName`, which ties a modifier to its main key.
// The defaults describe an ordinary editable key without section, so a test row spells out only
// what differs.
KeySetting setting(const char* owner, const char* file, const char* name, const char* raw, int flags = 0,
                   const char* group = "", bool always = false, bool editable = true, const char* section = "") {
    KeySetting s;
    s.toolName = owner;
    s.file = file;
    s.name = name;
    s.rawValue = raw;
    std::string display;
    // `parseKeyValue` returns the key and fills `display` through its second parameter, so
    // `keyDisplay` can only be copied after this call.
    s.key = hotkeys::parseKeyValue(raw, display);
    s.keyDisplay = display;
    s.flags = flags;
    s.baseName = group;
    s.alwaysActive = always;
    s.editable = editable;
    s.section = section;
    // The note ends up as the reason after "Read only - cannot be changed here:" in the details
    // text.
    if (!editable) s.note = "only read";
    return s;
}

// The eight settings of five files that the GUI test writes.
std::vector<KeySetting> sample() {
    // The order counts: the conflicts below and the tests refer to these rows by index. Rows 0 and
    // 4 share F9, rows 2 and 3 share E, rows 6 and 7 share F4, and row 5 is the read-only one. Add
    // new rows at the end only.
    return {
        setting("Corvane", "corvane/keys.ini", "OPEN_MENU_Key", "F9", 0, "OPEN_MENU"),
        setting("Corvane", "corvane/keys.ini", "OPEN_MENU_ModifierKey", "None", hotkeys::kModifierFlag, "OPEN_MENU"),
        setting("Corvane", "corvane/keys.ini", "INTERACT_Key", "E", 0, "INTERACT"),
        setting("Corvane", "corvane/keys.ini", "TALK_Key", "E", 0, "TALK"),
        setting("Other", "plugins/Corvane/Other.ini", "MenuKey", "F9", 0, "Menu", false, true, "Keys"),
        setting("Menyoo", "menyooStuff/menyooConfig.ini", "open_key", "F8", 0, "open", false, false),
        setting("Script Hook V .NET", "ScriptHookVDotNet.ini", "ConsoleKeyBinding", "F4", 0, "Console", true),
        setting("RAGE Plugin Hook", "RagePluginHook.ini", "ConsoleKey", "F4", 0, "Console", true, true,
                "Miscellaneous"),
    };
}

// The conflicts are written by hand instead of being computed from `sample()`, so they must be
// kept in step with its row numbers. Only F4 is certain (`possibleOnly` 0), because rows 6 and 7
// are both marked as always active.
std::vector<hotkeys::Conflict> sampleConflicts() {
    hotkeys::Conflict f9, e, f4;
    f9.possibleOnly = 1;
    f9.settings = {0, 4};
    e.possibleOnly = 1;
    e.settings = {2, 3};
    f4.possibleOnly = 0;
    f4.settings = {6, 7};
    return {f9, e, f4};
}

// Turns row indices into setting names in the order given, so a comparison checks the order of the
// rows as well as their choice, and a failure prints readable names.
std::vector<std::string> names(const std::vector<KeySetting>& settings, const std::vector<std::size_t>& rows) {
    std::vector<std::string> out;
    for (std::size_t i : rows) out.push_back(settings[i].name);
    return out;
}

}  // namespace

TEST(HotkeyTexts, KeyDisplayNames) {
    // The lookup ignores case ("d0", "numpad9", "PRIOR"). A D or NumPad prefix is rewritten only
    // before a single digit, so "D10" and "NumPadX" stay as they are, and an unknown name such as
    // "Oem5" comes back unchanged.
    struct Case {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"D5", "5"},          {"d0", "0"},          {"D10", "D10"},       {"NumPad3", "Numpad 3"},
        {"numpad9", "Numpad 9"}, {"NumPadX", "NumPadX"}, {"LControlKey", "Left Ctrl"}, {"F10", "F10"},
        {"Return", "Enter"},  {"PRIOR", "Page Up"}, {"Next", "Page Down"}, {"Decimal", "Numpad decimal point"},
        {"XButton2", "Mouse button 5"}, {"Apps", "Menu key"}, {"None", "None"}, {"Oem5", "Oem5"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(keyDisplayName(c.raw), wxString::FromUTF8(c.shown)) << c.raw;

    // Every name of the table reads differently from its raw form, and each
    // of the 45 names is known.
    const char* table[] = {"none",     "lcontrolkey", "rcontrolkey", "controlkey", "control",   "lshiftkey",
                           "rshiftkey", "shiftkey",   "shift",       "lmenu",      "rmenu",     "menu",
                           "alt",      "lwin",        "rwin",        "apps",       "back",      "return",
                           "enter",    "escape",      "space",       "tab",        "pageup",    "prior",
                           "pagedown", "next",        "left",        "right",      "up",        "down",
                           "capslock", "capital",     "numlock",     "scroll",     "printscreen", "add",
                           "subtract", "multiply",    "divide",      "decimal",    "lbutton",   "rbutton",
                           "mbutton",  "xbutton1",    "xbutton2"};
    // Guards the list above: a name dropped from it by accident would otherwise just go untested.
    EXPECT_EQ(sizeof table / sizeof table[0], 45u);
    // An unknown name comes back as given, so any difference from the raw form shows that the name
    // was found. The comparison is case sensitive, so a change of case is difference enough.
    for (const char* name : table) EXPECT_NE(keyDisplayName(name), wxString(name)) << name;

    // The raw name follows in brackets only when it differs from the shown one; F10 reads the same
    // both ways and stands alone.
    EXPECT_EQ(keyChoiceItem("D1"), "1  (D1)");
    EXPECT_EQ(keyChoiceItem("LControlKey"), "Left Ctrl  (LControlKey)");
    EXPECT_EQ(keyChoiceItem("F10"), "F10");
}

TEST(HotkeyTexts, KeyCombinationTakesTheModifiersOfItsGroup) {
    // Only row 1 adds to the key in row 0: its group matches apart from case. Each of the others
    // fails on one point: row 2 has another group, row 3 is set to None, row 4 is in another file
    // and row 5 in another section.
    std::vector<KeySetting> s = {
        setting("A", "a.ini", "Menu_Key", "F6", 0, "Menu", false, true, "Keys"),
        setting("A", "a.ini", "Menu_Modifier", "LControlKey", hotkeys::kModifierFlag, "menu", false, true, "Keys"),
        setting("A", "a.ini", "Other_Modifier", "LShiftKey", hotkeys::kModifierFlag, "Other", false, true, "Keys"),
        setting("A", "a.ini", "Menu_Alt", "None", hotkeys::kModifierFlag, "Menu", false, true, "Keys"),
        setting("A", "b.ini", "Menu_Modifier", "RMenu", hotkeys::kModifierFlag, "Menu", false, true, "Keys"),
        setting("A", "a.ini", "Menu_Modifier", "RShiftKey", hotkeys::kModifierFlag, "Menu", false, true, "Other"),
    };
    EXPECT_EQ(keyText(s, 0, true), "Left Ctrl + F6");
    // With the last argument false the names are those written in the file, for the modifier as
    // well as for the key.
    EXPECT_EQ(keyText(s, 0, false), "LControlKey + F6");
    EXPECT_EQ(keyText(s, 1, true), "Left Ctrl");  // a modifier alone
    // Left Shift is appended last yet comes out before Left Ctrl, so the modifiers are not joined
    // in list order.
    s.push_back(setting("A", "a.ini", "Menu_Second", "LShiftKey", hotkeys::kModifierFlag, "MENU", false, true, "Keys"));
    EXPECT_EQ(keyText(s, 0, true), "Left Shift + Left Ctrl + F6");
}

TEST(HotkeyTexts, ClashLevelsAndOtherSettings) {
    const std::vector<KeySetting> s = sample();
    std::vector<hotkeys::Conflict> conflicts = sampleConflicts();
    // TALK_Key also in a certain group with ConsoleKey: certain wins.
    hotkeys::Conflict both;
    both.possibleOnly = 0;
    both.settings = {3, 7};
    conflicts.push_back(both);
    const Clashes c = clashesOf(s, conflicts);
    // These count conflict groups, not settings: F4 and the added group are certain, F9 and E
    // possible.
    EXPECT_EQ(c.certain, 2u);
    EXPECT_EQ(c.possible, 2u);
    // Level 0 is no clash, 1 possible and 2 certain. Row 3 is in the possible E group and in the
    // added certain one and gets 2, while its partner row 2 is only in the E group and stays at 1.
    EXPECT_EQ(c.level, (std::vector<int>{1, 0, 1, 2, 1, 0, 2, 2}));
    EXPECT_EQ(c.alsoUsedBy[0], "Other: MenuKey");
    EXPECT_EQ(c.alsoUsedBy[2], "Corvane: TALK_Key");
    // The others are listed group by group in the order of the conflicts, leaving out the setting
    // itself. Row 3 gets row 2 from the E group and then row 7 from the added one; row 7 likewise
    // names row 6 before row 3.
    EXPECT_EQ(c.alsoUsedBy[3], "Corvane: INTERACT_Key, RAGE Plugin Hook: ConsoleKey");
    EXPECT_EQ(c.alsoUsedBy[7], "Script Hook V .NET: ConsoleKeyBinding, Corvane: TALK_Key");
    EXPECT_EQ(c.alsoUsedBy[1], "");
}

// While read and when the read failed the summary keeps its number of lines
// (the search row below must not move), and a failure says why on one line
// and what to do on the next.
TEST(HotkeyTexts, ReadingAndFailedSummariesKeepTheSummarysLines) {
    // Measured from the real summary instead of a fixed number, so the three texts are held to the
    // same height even if the summary's wording changes.
    const int lines = summaryText(8, 1, 2, 0).Freq('\n');
    const wxString reading = readingSummaryText();
    EXPECT_TRUE(reading.StartsWith("Reading the key settings...\n")) << reading;
    EXPECT_EQ(reading.Freq('\n'), lines);
    const wxString next = "\nCheck that the game folder is there and can be read, then press Read again.";
    // A line break inside the error becomes a space and those at its end are dropped, since each
    // one left in would add a line to the summary. An error with nothing left after that gets the
    // general sentence.
    const struct {
        const char* error;
        const char* shown;
    } cases[] = {
        {"Permission denied: plugins/Corvane/Other.ini", "Permission denied: plugins/Corvane/Other.ini"},
        {"Input/output error:\nplugins\r\n", "Input/output error: plugins"},
        {"", "An unknown error occurred."},
        {"\n", "An unknown error occurred."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const wxString failed = readFailedSummaryText(c.error);
        EXPECT_EQ(failed, wxString("The key settings could not be read: ") + c.shown + next);
        EXPECT_EQ(failed.Freq('\n'), lines);
    }
}

TEST(HotkeyTexts, SummaryToneAndFreeKeys) {
    const wxString tail = "\nThe game's own default keys are not read, so a key can be taken in the game without "
                          "showing here.";
    // The arguments are the settings, the certain conflicts, the possible conflicts and the files
    // that could not be read. The last gets its sentence only when it is not zero, and without any
    // settings the counts are left out.
    EXPECT_EQ(summaryText(8, 1, 2, 0), "8 key settings. Certain conflicts: 1. Possible conflicts: 2." + tail);
    EXPECT_EQ(summaryText(8, 1, 2, 3),
              "8 key settings. Certain conflicts: 1. Possible conflicts: 2. 3 file(s) could not be read." + tail);
    EXPECT_EQ(summaryText(0, 0, 0, 0), "No key settings were found in the files this program can read." + tail);
    EXPECT_EQ(summaryTone(1, 1), ui::Error);
    EXPECT_EQ(summaryTone(1, 0), ui::Warning);
    EXPECT_EQ(summaryTone(0, 0), ui::Info);

    const wxString free = freeKeysText(sample());
    EXPECT_TRUE(free.StartsWith("Not used by any of the settings above: F1, F2, F3, F5")) << free;
    // F8 is set only by the read-only Menyoo row, so settings that cannot be edited here still
    // make a key count as used.
    EXPECT_FALSE(free.Contains("F4,") || free.Contains("F8,") || free.Contains("F9,")) << free;
}

TEST(HotkeyTexts, FilterAndSearch) {
    const std::vector<KeySetting> s = sample();
    // Without the extra group of the clash test, TALK_Key is only a possible conflict here, which
    // is why `kCertainOnly` leaves it out.
    const Clashes c = clashesOf(s, sampleConflicts());
    // A row must pass both the filter and the search. "menyoo" finds open_key among all settings
    // but nothing under `kCertainOnly`, as that row has no clash. The search ignores case and also
    // looks at the key: "f8" finds open_key by its value.
    struct Case {
        int filter;
        const char* search;
        std::vector<std::string> shown;
    } cases[] = {
        {kAllSettings, "", {"OPEN_MENU_Key", "OPEN_MENU_ModifierKey", "INTERACT_Key", "TALK_Key", "MenuKey", "open_key",
                            "ConsoleKeyBinding", "ConsoleKey"}},
        {kUsedMoreThanOnce, "", {"OPEN_MENU_Key", "INTERACT_Key", "TALK_Key", "MenuKey", "ConsoleKeyBinding",
                                 "ConsoleKey"}},
        {kCertainOnly, "", {"ConsoleKeyBinding", "ConsoleKey"}},
        {kEditableOnly, "", {"OPEN_MENU_Key", "OPEN_MENU_ModifierKey", "INTERACT_Key", "TALK_Key", "MenuKey",
                             "ConsoleKeyBinding", "ConsoleKey"}},
        {kAllSettings, "menyoo", {"open_key"}},
        {kAllSettings, "talk_key", {"INTERACT_Key", "TALK_Key"}},  // also found by "Also used by"
        {kCertainOnly, "rage", {"ConsoleKeyBinding", "ConsoleKey"}},
        {kCertainOnly, "menyoo", {}},
        {kAllSettings, "f8", {"open_key"}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(names(s, visibleSettings(s, c, k.filter, k.search)), k.shown) << k.filter << k.search;
}

TEST(HotkeyTexts, RowsAndDetails) {
    std::vector<KeySetting> s = sample();
    // Appended as rows 8 and 9, so the indices in `sampleConflicts()` still point at the same
    // settings.
    s.push_back(setting("Pad", "pad.ini", "PadKey", "A", hotkeys::kControllerFlag));
    s.push_back(setting("Pad", "pad.ini", "PadMod", "B", hotkeys::kControllerFlag | hotkeys::kModifierFlag));
    const Clashes c = clashesOf(s, sampleConflicts());
    EXPECT_EQ(rowCells(s, c, 2),
              (std::vector<wxString>{"Corvane", "INTERACT_Key", "E", "Possible", "Corvane: TALK_Key", "Yes"}));
    EXPECT_EQ(rowCells(s, c, 6)[3], "Certain");
    EXPECT_EQ(rowCells(s, c, 1)[1], "OPEN_MENU_ModifierKey (modifier)");
    EXPECT_EQ(rowCells(s, c, 8)[1], "PadKey (controller button)");
    // Both flags together give one joint suffix, not the modifier and the controller one after the
    // other.
    EXPECT_EQ(rowCells(s, c, 9)[1], "PadMod (controller modifier)");
    EXPECT_EQ(rowCells(s, c, 5)[5], "No, read only");

    EXPECT_EQ(detailsText(s, c, 2, "corvane/keys.ini"),
              "Corvane:  INTERACT_Key\nKey combination: E   (in the file: E)\nFile: corvane/keys.ini\nPossible "
              "conflict, not a confirmed one - the same key is also set for (they clash only if both listen at the "
              "same time): Corvane: TALK_Key");
    // The section in brackets appears only for a setting that has one; row 2 above has none.
    EXPECT_EQ(detailsText(s, c, 7, "RagePluginHook.ini"),
              "RAGE Plugin Hook:  ConsoleKey\nKey combination: F4   (in the file: F4)\nFile: RagePluginHook.ini  "
              "[Miscellaneous]\nCertain conflict - more than one of these listen all the time, so one press triggers "
              "them: Script Hook V .NET: ConsoleKeyBinding");
    // The file holds a number here, and the key is set by hand so the test does not depend on how
    // "119" is parsed. As the raw value is not the key's name, the details add "- F8" after it.
    KeySetting code = setting("Menyoo", "m.ini", "open_key", "119", 0, "open", false, false);
    code.key = "f8";
    code.keyDisplay = "F8";
    const std::vector<KeySetting> one = {code};
    EXPECT_EQ(detailsText(one, clashesOf(one, {}), 0, "m.ini"),
              "Menyoo:  open_key\nKey combination: F8   (in the file: 119) - F8\nFile: m.ini\nRead only - cannot be "
              "changed here: only read");
}

TEST(HotkeyTexts, ButtonsAndNote) {
    const std::vector<KeySetting> s = sample();
    const KeySetting* editable = &s[4];
    const KeySetting* readOnly = &s[5];
    // Change needs everything at once: no job running, nothing pending, an editable setting and a
    // chosen key that is not empty and not the present one (F9 for row 4). Restore needs something
    // pending and no running job; Read again is off only while busy.
    struct Case {
        bool busy;
        int pending;
        const KeySetting* setting;
        const char* key;
        bool change, restore, readAgain;
    } cases[] = {
        {false, 0, editable, "F10", true, false, true},   {false, 0, editable, "", false, false, true},
        {false, 0, editable, "F9", false, false, true},   {false, 0, readOnly, "F10", false, false, true},
        {false, 0, nullptr, "F10", false, false, true},   {true, 0, editable, "F10", false, false, false},
        {false, 1, editable, "F10", false, true, true},   {false, 2, editable, "F10", false, true, true},
        {true, 1, editable, "F10", false, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const Buttons b = buttonStates(c.busy, c.pending, c.setting, c.key);
        EXPECT_EQ(b.change, c.change) << n;
        EXPECT_EQ(b.restore, c.restore) << n;
        EXPECT_EQ(b.readAgain, c.readAgain) << n;
        // Close depends on `busy` alone, so the table has no column for it.
        EXPECT_EQ(b.close, !c.busy) << n;
        ++n;
    }
    EXPECT_EQ(pendingNote(0), "");
    EXPECT_TRUE(pendingNote(1).Contains("was interrupted"));
    EXPECT_TRUE(pendingNote(2).Contains("could not be undone with certainty"));
    EXPECT_EQ(pendingTone(1), ui::Warning);
    EXPECT_EQ(pendingTone(2), ui::Error);
}

TEST(HotkeyTexts, ChangeQuestionNamesTheOthersWithThatKey) {
    std::vector<KeySetting> s = sample();
    // The question gets no clash data; it finds the users of the new key among the settings
    // themselves. F4 is held by rows 6 and 7, so both are named, in list order.
    const wxString q = changeQuestion(s, 4, "F4", "plugins/Corvane/Other.ini");
    EXPECT_EQ(q,
              "Change MenuKey from F9 to F4?\n(in the file: F9) -> F4\n\nFile: plugins/Corvane/Other.ini\nOnly this "
              "value is changed. A safety snapshot of the game folder is taken first; the first one can take a long "
              "time and needs as much space as the game.\n\nNote: that key is already set for: Script Hook V .NET: "
              "ConsoleKeyBinding, RAGE Plugin Hook: ConsoleKey");
    // The setting itself is never named, and a free key has no note.
    EXPECT_FALSE(changeQuestion(s, 0, "F9", "corvane/keys.ini").Contains("Corvane: OPEN_MENU_Key"));
    // Row 0 already has F9, so asking for F9 again matches it as well as row 4, and only row 4 may
    // be named.
    EXPECT_TRUE(changeQuestion(s, 0, "F9", "corvane/keys.ini").Contains("Other: MenuKey"));
    EXPECT_FALSE(changeQuestion(s, 4, "F11", "x").Contains("Note:"));
    // The question itself shows the friendly name, though the new key is passed in its raw form.
    EXPECT_TRUE(changeQuestion(s, 2, "LControlKey", "x").StartsWith("Change INTERACT_Key from E to Left Ctrl?"));
}
